#pragma once

// Value-based reporting shared by every library operation: a refused input is a
// Diagnostic, a computation that started but did not finish is a Failure. Nothing in
// the library throws for bad input; only exhausted memory propagates (std::bad_alloc).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rym {

// Class of a refusal. The kind is chosen per check, so one code may carry either kind.
enum class DiagnosticKind : std::int32_t {
  Invalid = 0,      // the input breaks a stated requirement
  Unsupported = 1,  // well formed, but beyond what the library provides or a limit
};

// One refused request: a dotted code ("numeric.dense.stride") and a fixed message.
struct Diagnostic {
  DiagnosticKind kind;
  std::string code;
  std::string message;

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// Why an accepted computation stopped. The value 2 is deliberately unassigned.
enum class FailureReason : std::int32_t {
  Cancelled = 0,
  DeadlineExpired = 1,
  NumericalFailure = 3,
};

// A computation that was accepted but did not complete. Carries no code.
struct Failure {
  FailureReason reason;
  std::string message;

  friend bool operator==(const Failure&, const Failure&) = default;
};

// Alternative 0: the value; 1: the Diagnostic of the first failed check.
template <class T>
using Result = std::variant<T, Diagnostic>;

// Alternative 0: the value; 1: a Diagnostic; 2: a Failure.
template <class T>
using Outcome = std::variant<T, Diagnostic, Failure>;

// The refusal alternative of the analyses. Every list the library builds holds exactly
// one Diagnostic.
using DiagnosticList = std::vector<Diagnostic>;

// The one way the library builds a refusal: the kind, the dotted code and the fixed
// message, copied into the Diagnostic.
[[nodiscard]] Diagnostic refuse(DiagnosticKind kind, std::string_view code,
                                std::string_view message);

// "Invalid" / "Unsupported"; "unknown" for a value outside the enumeration.
[[nodiscard]] std::string_view to_string(DiagnosticKind kind) noexcept;

// "Cancelled" / "DeadlineExpired" / "NumericalFailure"; "unknown" otherwise.
[[nodiscard]] std::string_view to_string(FailureReason reason) noexcept;

}  // namespace rym
