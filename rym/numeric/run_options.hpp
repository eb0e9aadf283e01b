#pragma once

// The caller's options record of one run: cooperative interruption (a stop token and a
// deadline) and the safe-set tolerances. Declared here, below every subsystem, so that a
// long computation anywhere in the library can be handed the caller's interruption state.

#include <rym/numeric/diagnostics.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>

namespace rym {

// Options of one analysis call, owned by the caller for the length of the call. The
// analyses read them by const reference and keep nothing.
struct RunOptions {
  // A stop requested on this token's state ends the run at its next check point. An
  // empty token never stops.
  std::stop_token stop;
  // Absolute point of the steady clock; a reading at or after it ends the run.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Tolerances of the fixed-plan safe-set tests; must be finite and nonnegative there.
  double absolute_tolerance = 0.0;
  double relative_tolerance = 0.0;
  // Most memory, in bytes, that one Qhull call of a hull reduction may use (Qhull's own
  // count while it runs in the caller's thread, the worker's resident growth in a worker
  // process); a call that would need more is ended and reported. The default, 2 GiB, lets
  // a few reductions run side by side on a machine of 16 GB or more.
  std::size_t hull_memory_limit = std::size_t{2} << 30;
};

// No value when the run may go on; `Cancelled` when a stop was requested on `options.stop`
// (tested first, with one atomic load and no clock reading), else `DeadlineExpired` when a
// deadline is set and the steady clock has reached it. Reads the clock only when a
// deadline is set; never allocates.
[[nodiscard]] std::optional<FailureReason> interruption(const RunOptions& options) noexcept;

}  // namespace rym
