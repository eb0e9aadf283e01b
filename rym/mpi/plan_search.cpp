#include <rym/mpi/plan_search.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace rym::mpi {
namespace detail {
namespace {

using rym::detail::PlanSummary;

class Writer {
 public:
  void word(std::uint64_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    data_.insert(data_.end(), bytes, bytes + sizeof value);
  }
  void real(double value) { word(std::bit_cast<std::uint64_t>(value)); }
  void text(const std::string& value) {
    word(value.size());
    data_.insert(data_.end(), value.begin(), value.end());
  }
  void failure(const Failure& failure) {
    word(static_cast<std::uint64_t>(static_cast<std::int64_t>(failure.reason)));
    text(failure.message);
    text(failure.detail);
  }
  std::vector<char> take() { return std::move(data_); }

 private:
  std::vector<char> data_;
};

class Reader {
 public:
  Reader(const char* bytes, std::size_t size) : at_(bytes), end_(bytes + size) {}
  std::uint64_t word() {
    std::uint64_t value = 0;
    if (end_ - at_ >= static_cast<std::ptrdiff_t>(sizeof value)) {
      std::memcpy(&value, at_, sizeof value);
      at_ += sizeof value;
    }
    return value;
  }
  double real() { return std::bit_cast<double>(word()); }
  std::string text() {
    const std::uint64_t size = word();
    const std::size_t available = static_cast<std::size_t>(end_ - at_);
    const std::size_t taken = size < available ? static_cast<std::size_t>(size) : available;
    std::string value(at_, taken);
    at_ += taken;
    return value;
  }
  Failure failure() {
    const auto reason = static_cast<FailureReason>(static_cast<std::int32_t>(word()));
    std::string message = text();
    std::string detail = text();
    return Failure{reason, std::move(message), std::move(detail)};
  }

 private:
  const char* at_;
  const char* end_;
};

}  // namespace

std::vector<char> encode_summary(const PlanSummary& summary) {
  Writer out;
  out.word(summary.feasible);
  out.word(summary.histories);
  out.word(summary.best_plan.has_value() ? 1 : 0);
  out.word(summary.best_plan.value_or(0));
  out.real(summary.best);
  out.word(summary.near_best.size());
  for (const double score : summary.near_best) {
    out.real(score);
  }
  out.word(summary.error_plan.has_value() ? 1 : 0);
  out.word(summary.error_plan.value_or(0));
  if (const auto* list = std::get_if<DiagnosticList>(&summary.error)) {
    out.word(0);
    out.word(list->size());
    for (const Diagnostic& diagnostic : *list) {
      out.word(static_cast<std::uint64_t>(static_cast<std::int64_t>(diagnostic.kind)));
      out.text(diagnostic.code);
      out.text(diagnostic.message);
      out.text(diagnostic.detail);
    }
  } else {
    out.word(1);
    out.failure(std::get<Failure>(summary.error));
  }
  out.word(summary.interruption.has_value() ? 1 : 0);
  if (summary.interruption.has_value()) {
    out.failure(*summary.interruption);
  }
  return out.take();
}

PlanSummary decode_summary(const char* bytes, std::size_t size) {
  Reader in(bytes, size);
  PlanSummary summary;
  summary.feasible = in.word();
  summary.histories = in.word();
  const bool has_best = in.word() != 0;
  const std::uint64_t best_plan = in.word();
  if (has_best) {
    summary.best_plan = best_plan;
  }
  summary.best = in.real();
  const std::uint64_t near = in.word();
  for (std::uint64_t i = 0; i < near && i < size; ++i) {
    summary.near_best.push_back(in.real());
  }
  const bool has_error = in.word() != 0;
  const std::uint64_t error_plan = in.word();
  if (has_error) {
    summary.error_plan = error_plan;
  }
  if (in.word() == 0) {
    DiagnosticList list;
    const std::uint64_t count = in.word();
    for (std::uint64_t i = 0; i < count && i < size; ++i) {
      const auto kind = static_cast<DiagnosticKind>(static_cast<std::int32_t>(in.word()));
      std::string code = in.text();
      std::string message = in.text();
      std::string detail = in.text();
      list.push_back(Diagnostic{kind, std::move(code), std::move(message), std::move(detail)});
    }
    summary.error = std::move(list);
  } else {
    summary.error = in.failure();
  }
  if (in.word() != 0) {
    summary.interruption = in.failure();
  }
  return summary;
}

}  // namespace detail

namespace {

using rym::detail::PlanSummary;
using rym::detail::PlanWorkers;

constexpr std::uint64_t kNoError = std::numeric_limits<std::uint64_t>::max();
constexpr auto kStatusPeriod = std::chrono::milliseconds(1);
constexpr auto kPollPeriod = std::chrono::microseconds(100);

// One status round, the same number of rounds on every rank: {interrupted anywhere,
// some rank still working, complement of the lowest failing plan}, all reduced by MAX.
// The reduction is non-blocking and polled with short sleeps, so that a rank waiting for
// slower ones leaves its cores to their workers instead of spinning in the library.
struct Status {
  bool interrupted = false;
  bool working = false;
  std::uint64_t error_bound = kNoError;
};

Status exchange(MPI_Comm communicator, const Status& local) {
  std::uint64_t words[3] = {local.interrupted ? 1u : 0u, local.working ? 1u : 0u,
                            kNoError - local.error_bound};
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Iallreduce(MPI_IN_PLACE, words, 3, MPI_UINT64_T, MPI_MAX, communicator, &request);
  int complete = 0;
  MPI_Test(&request, &complete, MPI_STATUS_IGNORE);
  while (complete == 0) {
    std::this_thread::sleep_for(kPollPeriod);
    MPI_Test(&request, &complete, MPI_STATUS_IGNORE);
  }
  return Status{words[0] != 0, words[1] != 0, kNoError - words[2]};
}

// Every rank's summary, merged in rank order on every rank.
PlanSummary all_merged(MPI_Comm communicator, const PlanSummary& local, double tie_tolerance) {
  int size = 1;
  MPI_Comm_size(communicator, &size);
  const std::vector<char> bytes = detail::encode_summary(local);
  int length = static_cast<int>(bytes.size());
  std::vector<int> lengths(static_cast<std::size_t>(size));
  MPI_Allgather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, communicator);
  std::vector<int> offsets(static_cast<std::size_t>(size));
  int total = 0;
  for (std::size_t r = 0; r < lengths.size(); ++r) {
    offsets[r] = total;
    total += lengths[r];
  }
  std::vector<char> all(static_cast<std::size_t>(total));
  MPI_Allgatherv(bytes.data(), length, MPI_BYTE, all.data(), lengths.data(), offsets.data(),
                 MPI_BYTE, communicator);
  PlanSummary merged;
  for (std::size_t r = 0; r < lengths.size(); ++r) {
    rym::detail::merge_summary(
        merged,
        detail::decode_summary(all.data() + offsets[r], static_cast<std::size_t>(lengths[r])),
        tie_tolerance);
  }
  return merged;
}

}  // namespace

PlanSearchOutcome search_plans(MPI_Comm communicator, const PlanSearch& search,
                               const RunOptions& options, const SearchOptions& search_options) {
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(communicator, &rank);
  MPI_Comm_size(communicator, &size);

  // Every path below takes part in the same collectives, so a rank that refuses or is
  // interrupted early never leaves the others waiting.
  PlanSummary summary;
  rym::detail::PreparedSearch prepared{&search, 0};
  std::unique_ptr<PlanWorkers> workers;
  auto validated = rym::detail::prepare_search(search);
  if (auto* refused = std::get_if<DiagnosticList>(&validated)) {
    summary.error_plan = 0;
    summary.error = std::move(*refused);
  } else {
    prepared = std::get<rym::detail::PreparedSearch>(validated);
    std::atomic<std::uint64_t> bound{kNoError};
    std::atomic<bool> halt{false};
    // Plan 0 on every rank (its refusal is every rank's), counted by rank 0 only.
    PlanSummary first = rym::detail::score_plans(prepared, options, 0, 1, bound, halt);
    if (rank == 0) {
      summary = std::move(first);
    } else {
      summary.error_plan = first.error_plan;
      summary.error = std::move(first.error);
      summary.interruption = std::move(first.interruption);
    }
    if (!summary.error_plan.has_value() && !summary.interruption.has_value()) {
      workers = std::make_unique<PlanWorkers>(
          prepared, options, rym::detail::worker_count(search_options, prepared.plan_count),
          static_cast<std::uint64_t>(rank), static_cast<std::uint64_t>(size));
    }
  }

  for (;;) {
    Status local;
    local.interrupted = summary.interruption.has_value();
    local.error_bound = summary.error_plan.value_or(kNoError);
    if (workers != nullptr) {
      local.working = !workers->wait_for(kStatusPeriod);
      local.interrupted = local.interrupted || workers->interrupted();
      local.error_bound = std::min(local.error_bound, workers->error_bound());
    }
    const Status global = exchange(communicator, local);
    if (workers != nullptr) {
      workers->lower_error_bound(global.error_bound);
      if (global.interrupted) {
        workers->halt();
      }
    }
    if (global.interrupted || !global.working) {
      break;
    }
  }
  if (workers != nullptr) {
    rym::detail::merge_summary(summary, workers->finish(), search.tie_tolerance);
  }
  return rym::detail::finish_search(prepared,
                                    all_merged(communicator, summary, search.tie_tolerance));
}

}  // namespace rym::mpi
