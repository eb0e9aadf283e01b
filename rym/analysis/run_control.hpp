#pragma once

// Run control shared by the analyses: the caller's options record, the cooperative
// interruption check and the one-element refusal list.

#include <rym/numeric/diagnostics.hpp>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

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
};

// Which analysis is asking; selects the message texts of an interruption.
enum class Analysis {
  FixedPlan,
  WorstCase,
};

// No value when the run may go on. Otherwise a Failure: `Cancelled` when a stop was
// requested (tested first, with one atomic load and no clock reading), else
// `DeadlineExpired` when a deadline is set and the steady clock has reached it. Reads
// the clock only when a deadline is set; allocates only to return a Failure.
[[nodiscard]] std::optional<Failure> check_interrupt(const RunOptions& options,
                                                     Analysis analysis);

// A list holding exactly one Diagnostic with the given kind, code, message and detail
// (the strings are moved in).
[[nodiscard]] DiagnosticList make_diagnostic_list(std::string code, std::string message,
                                                  DiagnosticKind kind, std::string detail = {});

}  // namespace rym
