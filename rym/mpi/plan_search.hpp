#pragma once

// Plan search over the processes of an MPI communicator: every rank scores its share of
// the plan blocks on its own worker threads, the ranks exchange a status while they work
// (so that a failure or a stop on one rank reaches all of them), and the summaries are
// reduced so that every rank returns the answer of the one-process search.

#include <rym/analysis/plan_search.hpp>
#include <rym/analysis/run_control.hpp>

#include <mpi.h>

#include <cstddef>
#include <exception>
#include <vector>

namespace rym::mpi {

// Collective over `communicator`: every rank must call it with the same `search` (the
// same grid, sets, objective and limits); `options` and `search_options` may differ per
// rank (each rank's stop token, deadline and thread count are its own; the tolerances
// must agree). REQUIRES: MPI initialised with at least MPI_THREAD_FUNNELED and called on
// the thread that initialised it; only that thread makes MPI calls.
//
// Returns on every rank the outcome rym::search_plans gives in one process: the same
// refusal, the same result bit for bit, or the Failure of the lowest-index failing plan.
// Global block b of rym::detail::PlanWorkers::kPlanBlock plans goes to rank b modulo the
// communicator's size. While they work, the ranks exchange a status about once a
// millisecond: a stop or deadline seen on any rank halts every rank, which all return that
// Cancelled or DeadlineExpired failure (the lowest rank's when several are interrupted);
// a failing plan makes every rank skip the plans above it. An exception on a rank (a
// worker or the set-up out of memory, a thread that cannot be started) halts every rank
// too: every rank finishes every collective and then throws, the rank that failed its own
// exception and the others one of the same standard kind (std::bad_alloc,
// std::system_error with the same code, std::runtime_error, ...; the nearest standard
// base for other types), the lowest failing rank's when several fail. When more plans
// than the cap tie, every rank takes part in the counting pass. An MPI error is not
// caught (the communicator's error handler applies).
[[nodiscard]] PlanSearchOutcome search_plans(MPI_Comm communicator, const PlanSearch& search,
                                             const RunOptions& options,
                                             const SearchOptions& search_options);

namespace detail {

// The byte form in which summaries travel between ranks; `decode_summary` of
// `encode_summary(s)` equals s, doubles bit for bit.
[[nodiscard]] std::vector<char> encode_summary(const rym::detail::PlanSummary& summary);
[[nodiscard]] rym::detail::PlanSummary decode_summary(const char* bytes, std::size_t size);

// Bytes per MPI call, so that no count passes the range of int.
inline constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// An exception caught on this rank and held until every rank agrees on the outcome.
class RankFailure {
 public:
  // Runs `step` unless this rank has already failed, keeping what it throws.
  template <class Step>
  void attempt(Step&& step) noexcept {
    if (error_) {
      return;
    }
    try {
      step();
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  [[nodiscard]] bool failed() const noexcept { return static_cast<bool>(error_); }
  // Collective over `communicator`, allocating nothing before it throws: when some rank
  // has failed, the lowest such rank rethrows its exception and every other rank throws
  // one of the same standard kind (its message naming that rank and quoting at most 255
  // bytes of what()); otherwise returns on every rank.
  void agree(MPI_Comm communicator);

 private:
  std::exception_ptr error_;
};

// Collective: every rank's `local` bytes, in rank order, on every rank; each rank's bytes
// travel in broadcasts of at most `chunk` bytes (clamped to [1, kMaxChunk]), and lengths as
// 64-bit counts. An allocation that fails on some rank is agreed on (RankFailure::agree).
[[nodiscard]] std::vector<std::vector<char>> all_gathered(MPI_Comm communicator,
                                                          const std::vector<char>& local,
                                                          std::size_t chunk);

}  // namespace detail

}  // namespace rym::mpi
