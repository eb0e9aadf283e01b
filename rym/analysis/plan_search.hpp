#pragma once

// Plan search: every plan of a grid of candidate controls, one list per transition stage,
// is propagated through the system under every disturbance point and scored by the worst
// case of an objective over its last stage; the plan with the smallest score wins. Plans
// are scored on several threads in disjoint blocks whose summaries merge into an answer
// that does not depend on the thread count.

#include <rym/analysis/fixed_plan.hpp>
#include <rym/analysis/run_control.hpp>
#include <rym/model/system.hpp>
#include <rym/numeric/diagnostics.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/set.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace rym {

// One search, owned by the caller for the length of the call. With T the stage count of
// `system`: `candidates` holds T nonempty lists of control vectors of length m,
// `disturbances` T sets and `safe_sets` T + 1 sets as for FixedPlanRequest. Plan i takes,
// per stage, the candidate given by the digits of i in the mixed radix of the list
// lengths, stage 0 the most significant; its request id is request_id + "/" + i.
struct PlanSearch {
  model::System system;
  sets::Set initial;
  std::vector<std::vector<std::vector<double>>> candidates;
  std::vector<sets::Set> disturbances;
  std::vector<sets::Set> safe_sets;
  std::string request_id;
  optimization::Objective objective;  // scored over the last stage
  std::uint64_t point_limit = 0;      // of each propagation
  std::uint64_t vertex_limit = 0;     // of each worst-case evaluation
  Reduction reduction = Reduction::None;
  double tie_tolerance = 1e-8;
};

struct SearchOptions {
  // Worker threads; 0 takes one per hardware thread. Never more than there are blocks.
  unsigned threads = 0;
};

// The answer of a finished search. A plan is feasible when its propagation gave a Tube;
// its score is the worst value of the objective over the Tube's last stage.
// `disturbance_histories` counts the disturbance histories of the feasible plans: the
// product over the stages of the disturbance sets' point counts (duplicates included),
// times `feasible_plans`, saturating at 2^64 - 1. `terminal_points` sums the point counts
// of those last stages: with Reduction::None each initial point times every history, with
// Reduction::ConvexHull the points the reduced runs kept. `best_plan` is the feasible plan
// of smallest score, the lowest index among equal scores, and empty when no plan is
// feasible; `best_controls` are its controls. `ties` counts the feasible plans whose score
// is at most best_worst_value + tie_tolerance, the best one included.
struct PlanSearchResult {
  std::uint64_t plan_count = 0;
  std::uint64_t feasible_plans = 0;
  std::uint64_t disturbance_histories = 0;
  std::uint64_t terminal_points = 0;
  std::optional<std::uint64_t> best_plan;
  std::vector<std::vector<double>> best_controls;
  double best_worst_value = std::numeric_limits<double>::infinity();
  std::uint64_t ties = 0;

  friend bool operator==(const PlanSearchResult&, const PlanSearchResult&) = default;
};

// The alternative indices are part of the interface.
using PlanSearchOutcome = std::variant<PlanSearchResult, DiagnosticList, Failure>;

// Checks, first failure wins, before any plan is propagated (each a one-element
// DiagnosticList): every stage has a candidate ("plan_search.candidates"); every candidate
// is a finite vector of m values ("plan_search.control"); T candidate lists, T
// disturbance sets and T + 1 safe sets ("plan_search.horizon"); a finite, nonnegative
// `tie_tolerance` ("plan_search.tie_tolerance"); the plan count fits 64 bits
// ("plan_search.plan_count"). Then plan 0 is propagated and scored on the calling thread,
// so that a refusal of its request (propagation's or the worst case's) is returned as it
// is. Then the remaining plans are scored on the workers. A RobustViolation or EmptyReach
// makes a plan infeasible. A refusal or Failure of some plan ends the search with that of
// the lowest-index such plan. A stop or deadline of `options` ends it with the Failure
// "Fixed-plan propagation cancelled." or "... deadline expired.", seen by every worker
// before its next plan. The result is the same for every thread count, bit for bit.
// Memory does not grow with the plan count: each worker keeps at most
// detail::kTieCap near-best scores, and when more plans than that lie within the
// tolerance of the best, the plans are scored a second time to count the ties (a stop or
// deadline during that pass ends the search as during the first). An exception (exhausted
// memory, or std::system_error when a thread cannot be started) halts every worker before
// its next plan and leaves the call once all have been joined.
[[nodiscard]] PlanSearchOutcome search_plans(const PlanSearch& search, const RunOptions& options,
                                             const SearchOptions& search_options);

namespace detail {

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

// A validated search: the mixed-radix digits and the plan count.
struct PreparedSearch {
  const PlanSearch* search = nullptr;
  std::uint64_t plan_count = 0;
  // Disturbance histories of one feasible plan (saturated).
  std::uint64_t histories_per_plan = 0;
};

// The input checks of search_plans, in its order.
[[nodiscard]] std::variant<PreparedSearch, DiagnosticList> prepare_search(const PlanSearch& search);

// Scores plans [first, last) in order on the calling thread, skipping every plan at or
// above `error_bound` (lowered when a plan fails) and stopping when `halt` is set (set here
// when a plan is interrupted). With `count_limit` the pass only counts, in `within`, the
// feasible plans scoring at most it (and records failures and interruptions); near_best
// stays empty.
[[nodiscard]] PlanSummary score_plans(const PreparedSearch& prepared, const RunOptions& options,
                                      std::uint64_t first, std::uint64_t last,
                                      std::atomic<std::uint64_t>& error_bound,
                                      std::atomic<bool>& halt,
                                      std::optional<double> count_limit = std::nullopt);

// Worker threads scoring a share of the plans [1, plan_count) in blocks of
// `kPlanBlock`: block b covers plans 1 + b * kPlanBlock onwards, and this pool takes the
// blocks share, share + shares, share + 2 * shares, ... . Each worker folds its blocks
// into one summary of its own, so memory does not grow with the plan count. With
// `count_limit` the workers run the counting pass of score_plans. Starts on construction;
// when a thread cannot be started (or memory runs out) the constructor halts and joins
// the threads already started before the exception leaves it.
class PlanWorkers {
 public:
  static constexpr std::uint64_t kPlanBlock = 8;

  PlanWorkers(const PreparedSearch& prepared, const RunOptions& options, unsigned threads,
              std::uint64_t share, std::uint64_t shares,
              std::optional<double> count_limit = std::nullopt);
  PlanWorkers(const PlanWorkers&) = delete;
  PlanWorkers& operator=(const PlanWorkers&) = delete;
  ~PlanWorkers();

  // True when every worker has finished, waiting at most `timeout` for it.
  [[nodiscard]] bool wait_for(std::chrono::nanoseconds timeout);
  // The lowest plan known to fail here; max() when none.
  [[nodiscard]] std::uint64_t error_bound() const noexcept;
  // Skip every plan at or above `plan` (a failure seen elsewhere).
  void lower_error_bound(std::uint64_t plan) noexcept;
  // Whether a worker was interrupted; then every worker stops before its next plan.
  [[nodiscard]] bool interrupted() const noexcept;
  // Whether an exception ended a worker; then every worker stops before its next plan.
  [[nodiscard]] bool threw() const noexcept;
  // Stops every worker before its next plan (an interruption seen elsewhere).
  void halt() noexcept;
  // Joins the workers and merges their summaries in worker order. An exception that ended
  // a worker (exhausted memory) stops the others before their next plan and is rethrown
  // here, as the one-thread search would have let it propagate.
  [[nodiscard]] PlanSummary finish();

 private:
  void work(std::size_t worker);
  void stop_started() noexcept;

  const PreparedSearch prepared_;
  const RunOptions& options_;
  const std::uint64_t share_;
  const std::uint64_t shares_;
  const std::optional<double> count_limit_;
  std::uint64_t block_count_ = 0;
  // One per worker, each on cache lines of its own: a worker writes its summary after
  // every block.
  struct alignas(64) WorkerSummary {
    PlanSummary summary;
  };
  std::vector<WorkerSummary> summaries_;
  // Taken by every worker once per block; kept off the line of the flags below, which
  // every worker reads before each plan.
  alignas(64) std::atomic<std::uint64_t> next_block_{0};
  alignas(64) std::atomic<std::uint64_t> error_bound_{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<bool> halt_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> threw_{false};
  alignas(64) std::mutex mutex_;
  std::condition_variable finished_;
  unsigned running_ = 0;
  std::exception_ptr thrown_;  // the first exception out of a worker, under mutex_
  std::vector<std::jthread> threads_;
};

// The worker count search_plans uses for `search_options` and `plan_count` plans.
[[nodiscard]] unsigned worker_count(const SearchOptions& search_options,
                                    std::uint64_t plan_count) noexcept;

// The outcome of a fully merged summary of all `prepared.plan_count` plans: the
// interruption, else the error, else the result. `counted_ties`, the `within` of a
// counting pass up to tie_limit, is required when ties_need_count(summary) holds and is
// the tie count then; otherwise the ties are the near_best scores within the tolerance.
[[nodiscard]] PlanSearchOutcome finish_search(const PreparedSearch& prepared, PlanSummary summary,
                                              std::optional<std::uint64_t> counted_ties = std::nullopt);

}  // namespace detail

}  // namespace rym

// ---- Building a search ----------------------------------------------------------------

namespace rym {

// A PlanSearch whose `disturbances` hold `disturbance` T times and whose `safe_sets` hold
// `safe_set` T + 1 times (T = system.stage_count(); copies of a handle share its set), with
// no reduction and the default `tie_tolerance` (1e-8). Validates nothing: search_plans
// checks the result as it checks any other, so `candidates` without T lists is still
// refused there ("plan_search.horizon"). Every field may be changed before the search:
// one safe set replaced, `reduction` or `tie_tolerance` set.
[[nodiscard]] PlanSearch make_plan_search(model::System system, sets::Set initial,
                                          std::vector<std::vector<std::vector<double>>> candidates,
                                          const sets::Set& disturbance, const sets::Set& safe_set,
                                          std::string request_id, optimization::Objective objective,
                                          std::uint64_t point_limit, std::uint64_t vertex_limit);

}  // namespace rym
