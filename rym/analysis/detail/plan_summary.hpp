#pragma once

// What a run of plans of a plan search leaves behind, and how two such summaries merge
// (in any grouping, so that threads and processes may share the plans as they like).
// Internal; never installed.

#include <rym/numeric/diagnostics.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

namespace rym::detail {

// Near-best scores kept per summary; beyond it the ties are counted by a second pass.
inline constexpr std::size_t kTieCap = 256;

// What a run of plans leaves behind; merging two is associative and commutative, so
// blocks and processes may be merged in any grouping.
struct PlanSummary {
  std::uint64_t feasible = 0;
  std::uint64_t points = 0;  // summed last-stage point counts of the feasible plans
  std::optional<std::uint64_t> best_plan;
  double best = std::numeric_limits<double>::infinity();
  // The smallest (at most kTieCap, in no particular order) feasible scores within
  // tie_tolerance of best among the plans summarised.
  std::vector<double> near_best;
  // The smallest score left out of near_best for the cap; infinity when none was. Every
  // feasible score within the tolerance that is not in near_best is at least this.
  double dropped = std::numeric_limits<double>::infinity();
  // In a counting pass (score_plans with a limit): the feasible plans scoring at most it.
  std::uint64_t within = 0;
  // The lowest-index plan that was refused or failed numerically, with its outcome.
  std::optional<std::uint64_t> error_plan;
  std::variant<DiagnosticList, Failure> error;
  // A stop or deadline; ends everything, whatever the plan.
  std::optional<Failure> interruption;
};

// Keeps the scores within tolerance of `best` (the same comparison everywhere, so that
// the kept set never depends on how the plans were grouped), and of those the kTieCap
// smallest; the least score left out for the cap joins `dropped`.
void keep_near(std::vector<double>& scores, double& dropped, double best, double tie_tolerance);

// Folds `from` into `into`: counts add, the smaller (score, plan) wins, the smallest
// kTieCap scores within `tie_tolerance` of the new best are kept (the least of the others
// joins `dropped`), the lower error plan wins, an interruption of either is kept (the one
// already in `into` first).
void merge_summary(PlanSummary& into, PlanSummary from, double tie_tolerance);

// best + tie_tolerance: a feasible score at most this is a tie.
[[nodiscard]] double tie_limit(const PlanSummary& summary, double tie_tolerance) noexcept;

// Whether the merged summary of every plan dropped a tie for the cap, so that only a
// counting pass up to tie_limit gives the tie count. The same for every grouping of the
// plans: it holds exactly when more than kTieCap feasible scores are ties.
[[nodiscard]] bool ties_need_count(const PlanSummary& summary, double tie_tolerance) noexcept;

}  // namespace rym::detail
