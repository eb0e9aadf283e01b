#pragma once

// The machinery of plan search: the validated search, scoring a run of plans on one
// thread, the pool of worker threads that scores a share of the plan blocks, and the
// outcome of a merged summary. Shared by search_plans and rym::mpi::search_plans.
// Internal; never installed.

#include <rym/analysis/detail/plan_summary.hpp>
#include <rym/analysis/plan_search.hpp>
#include <rym/numeric/detail/progress.hpp>
#include <rym/numeric/run_options.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace rym::detail {

// The plans scored so far, reported through a reporter shared by the scoring threads.
struct PlanProgress {
  ProgressReporter* reporter = nullptr;
  std::uint64_t total = 0;
  std::atomic<std::uint64_t> done{0};

  // Counts `plans` more as scored and reports when a report is due.
  void add(std::uint64_t plans) noexcept {
    reporter->advance(done.fetch_add(plans, std::memory_order_relaxed) + plans, total);
  }
};

// A validated search: the mixed-radix digits and the plan count.
struct PreparedSearch {
  const PlanSearch* search = nullptr;
  std::uint64_t plan_count = 0;
  // Disturbance histories of one feasible plan (saturated).
  std::uint64_t histories_per_plan = 0;
  // Where the scoring threads count their plans; none: no reports.
  PlanProgress* progress = nullptr;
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

}  // namespace rym::detail
