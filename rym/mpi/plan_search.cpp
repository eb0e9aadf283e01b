#include <rym/mpi/plan_search.hpp>

#include <rym/analysis/detail/plan_workers.hpp>
#include <rym/mpi/detail/exchange.hpp>
#include <rym/numeric/detail/progress.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace rym::mpi {

namespace {

using detail::RankFailure;
using rym::detail::PlanSummary;
using rym::detail::PlanWorkers;

constexpr std::uint64_t kNoError = std::numeric_limits<std::uint64_t>::max();
constexpr auto kStatusPeriod = std::chrono::milliseconds(1);
constexpr auto kPollPeriod = std::chrono::microseconds(100);

// One status round, the same number of rounds on every rank: {interrupted anywhere,
// failed anywhere, some rank still working, complement of the lowest failing plan}, all
// reduced by MAX. The reduction is non-blocking and polled with short sleeps, so that a
// rank waiting for slower ones leaves its cores to their workers instead of spinning in
// the library.
struct Status {
  bool interrupted = false;
  bool failed = false;
  bool working = false;
  std::uint64_t error_bound = kNoError;
};

Status exchange(MPI_Comm communicator, const Status& local) {
  std::uint64_t words[4] = {local.interrupted ? 1u : 0u, local.failed ? 1u : 0u,
                            local.working ? 1u : 0u, kNoError - local.error_bound};
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Iallreduce(MPI_IN_PLACE, words, 4, MPI_UINT64_T, MPI_MAX, communicator, &request);
  int complete = 0;
  MPI_Test(&request, &complete, MPI_STATUS_IGNORE);
  while (complete == 0) {
    std::this_thread::sleep_for(kPollPeriod);
    MPI_Test(&request, &complete, MPI_STATUS_IGNORE);
  }
  return Status{words[0] != 0, words[1] != 0, words[2] != 0, kNoError - words[3]};
}

// One pass over this rank's share of the plans (the scoring pass, or with `count_limit`
// the counting pass), with status rounds until no rank works any more. Plan 0 is scored
// on every rank (its refusal is every rank's) and counted by rank 0 only. An exception on
// this rank is kept in `failure` and halts every rank; the summary is then of no use.
PlanSummary run_pass(MPI_Comm communicator, int rank, int size,
                     const rym::detail::PreparedSearch& prepared, const RunOptions& options,
                     unsigned threads, std::optional<double> count_limit,
                     RankFailure& failure) {
  PlanSummary summary;
  std::unique_ptr<PlanWorkers> workers;
  failure.attempt([&] {
    std::atomic<std::uint64_t> bound{kNoError};
    std::atomic<bool> halt{false};
    PlanSummary first =
        rym::detail::score_plans(prepared, options, 0, 1, bound, halt, count_limit);
    if (rank == 0) {
      summary = std::move(first);
    } else {
      summary.error_plan = first.error_plan;
      summary.error = std::move(first.error);
      summary.interruption = std::move(first.interruption);
    }
    if (!summary.error_plan.has_value() && !summary.interruption.has_value()) {
      workers = std::make_unique<PlanWorkers>(prepared, options, threads,
                                              static_cast<std::uint64_t>(rank),
                                              static_cast<std::uint64_t>(size), count_limit);
    }
  });
  for (;;) {
    Status local;
    local.interrupted = summary.interruption.has_value();
    local.failed = failure.failed();
    local.error_bound = summary.error_plan.value_or(kNoError);
    if (workers != nullptr) {
      local.working = !workers->wait_for(kStatusPeriod);
      local.interrupted = local.interrupted || workers->interrupted();
      local.failed = local.failed || workers->threw();
      local.error_bound = std::min(local.error_bound, workers->error_bound());
    }
    const Status global = exchange(communicator, local);
    if (workers != nullptr) {
      workers->lower_error_bound(global.error_bound);
      if (global.interrupted || global.failed) {
        workers->halt();
      }
    }
    if (global.interrupted || global.failed || !global.working) {
      break;
    }
  }
  if (workers != nullptr) {
    failure.attempt([&] {
      rym::detail::merge_summary(summary, workers->finish(), prepared.search->tie_tolerance);
    });
  }
  return summary;
}

// Every rank's summary, merged in rank order on every rank.
PlanSummary all_merged(MPI_Comm communicator, const PlanSummary& local, double tie_tolerance,
                       RankFailure& failure) {
  std::vector<char> bytes;
  failure.attempt([&] { bytes = detail::encode_summary(local); });
  failure.agree(communicator);
  const std::vector<std::vector<char>> all =
      detail::all_gathered(communicator, bytes, detail::kMaxChunk);
  PlanSummary merged;
  failure.attempt([&] {
    for (const std::vector<char>& summary : all) {
      rym::detail::merge_summary(merged, detail::decode_summary(summary.data(), summary.size()),
                                 tie_tolerance);
    }
  });
  failure.agree(communicator);
  return merged;
}

bool ended(const PlanSummary& summary) {
  return summary.error_plan.has_value() || summary.interruption.has_value();
}

// The plans this rank scores in a pass: plan 0 (scored on every rank), and of plans 1
// onwards the blocks b with b mod size == rank.
std::uint64_t share_of(std::uint64_t plan_count, int rank, int size) {
  if (plan_count == 0) {
    return 0;
  }
  constexpr std::uint64_t kBlock = PlanWorkers::kPlanBlock;
  const std::uint64_t rest = plan_count - 1;
  const std::uint64_t blocks = rest / kBlock + (rest % kBlock != 0 ? 1 : 0);
  const auto r = static_cast<std::uint64_t>(rank);
  const auto s = static_cast<std::uint64_t>(size);
  if (blocks <= r) {
    return 1;
  }
  std::uint64_t plans = ((blocks - r - 1) / s + 1) * kBlock;
  if ((blocks - 1) % s == r && rest % kBlock != 0) {
    plans -= kBlock - rest % kBlock;  // the last block is short
  }
  return 1 + plans;
}

// A pass's progress on this rank's callback: its own share of the plans.
struct RankProgress {
  std::optional<rym::detail::ProgressReporter> reporter;
  std::optional<rym::detail::PlanProgress> plans;

  // The options the pass's checks read: the reporter's, or the caller's before it exists.
  const RunOptions& options(const RunOptions& caller) const {
    return reporter ? reporter->options() : caller;
  }
};

void start_progress(RankProgress& progress, rym::detail::PreparedSearch& prepared,
                    const RunOptions& options, const char* phase, int rank, int size) {
  progress.reporter.emplace(options, phase);
  progress.plans.emplace(&*progress.reporter, share_of(prepared.plan_count, rank, size));
  prepared.progress = &*progress.plans;
}

}  // namespace

PlanSearchOutcome search_plans(MPI_Comm communicator, const PlanSearch& search,
                               const RunOptions& options, const SearchOptions& search_options) {
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(communicator, &rank);
  MPI_Comm_size(communicator, &size);

  // Every path below takes part in the same collectives, so a rank that refuses, is
  // interrupted early or throws never leaves the others waiting; what a rank throws is
  // kept until the next agreement, where every rank throws it.
  RankFailure failure;
  PlanSummary summary;
  rym::detail::PreparedSearch prepared{&search, 0, 0};
  bool valid = false;
  unsigned threads = 1;
  failure.attempt([&] {
    auto validated = rym::detail::prepare_search(search);
    if (auto* refused = std::get_if<DiagnosticList>(&validated)) {
      summary.error_plan = 0;
      summary.error = std::move(*refused);
    } else {
      prepared = std::get<rym::detail::PreparedSearch>(validated);
      threads = rym::detail::worker_count(search_options, prepared.plan_count);
      valid = true;
    }
  });
  RankProgress scoring;
  if (valid) {
    failure.attempt([&] { start_progress(scoring, prepared, options, "plan search", rank, size); });
    summary = run_pass(communicator, rank, size, prepared, scoring.options(options), threads,
                       std::nullopt, failure);
  } else {
    // Refused (as every rank is, given the same search) or failed: status rounds, no work.
    Status local;
    local.failed = failure.failed();
    for (;;) {
      const Status global = exchange(communicator, local);
      if (global.interrupted || global.failed || !global.working) {
        break;
      }
    }
  }
  PlanSummary merged = all_merged(communicator, summary, search.tie_tolerance, failure);
  if (valid && !ended(merged) && scoring.plans) {
    scoring.reporter->finish(scoring.plans->total, scoring.plans->total);
  }

  // More ties than the cap keeps, the same verdict on every rank: count them in a second
  // pass up to the final limit.
  std::optional<std::uint64_t> counted;
  if (valid && !ended(merged) && rym::detail::ties_need_count(merged, search.tie_tolerance)) {
    const double limit = rym::detail::tie_limit(merged, search.tie_tolerance);
    RankProgress counting;
    failure.attempt([&] {
      start_progress(counting, prepared, options, "plan search: counting ties", rank, size);
    });
    PlanSummary count = all_merged(
        communicator,
        run_pass(communicator, rank, size, prepared, counting.options(options), threads, limit,
                 failure),
        search.tie_tolerance, failure);
    if (ended(count)) {
      merged = std::move(count);  // moves its parts, allocates nothing
    } else {
      counted = count.within;
      if (counting.plans) {
        counting.reporter->finish(counting.plans->total, counting.plans->total);
      }
    }
  }
  std::optional<PlanSearchOutcome> outcome;
  failure.attempt(
      [&] { outcome = rym::detail::finish_search(prepared, std::move(merged), counted); });
  failure.agree(communicator);
  return std::move(*outcome);
}

}  // namespace rym::mpi
