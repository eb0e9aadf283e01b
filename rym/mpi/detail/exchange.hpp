#pragma once

// What the ranks of the distributed plan search exchange: summaries in a byte form, all
// ranks' bytes gathered on every rank, and an exception held until every rank agrees on
// the outcome. Internal; never installed.

#include <rym/analysis/detail/plan_summary.hpp>

#include <mpi.h>

#include <cstddef>
#include <exception>
#include <vector>

namespace rym::mpi::detail {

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

}  // namespace rym::mpi::detail
