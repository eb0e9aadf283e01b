#pragma once

// Value-based reporting shared by every library operation: a refused input is a
// Diagnostic, a computation that started but did not finish is a Failure. Nothing in
// the library throws for bad input; only exhausted memory propagates (std::bad_alloc).

#include <cstddef>
#include <cstdint>
#include <span>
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

// One refused request: a dotted code ("numeric.dense.stride"), a fixed message, and a
// detail saying where and what was expected ("stage 3: control has 2 entries, the model
// takes 1"), empty when the message says it all. The detail is part of the value: two
// Diagnostics are equal only when their details are.
struct Diagnostic {
  DiagnosticKind kind;
  std::string code;
  std::string message;
  std::string detail{};

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// Why an accepted computation stopped. The value 2 is deliberately unassigned.
enum class FailureReason : std::int32_t {
  Cancelled = 0,
  DeadlineExpired = 1,
  NumericalFailure = 3,
};

// A computation that was accepted but did not complete. Carries no code; the detail
// says where ("stage 2") when the message does not, and is empty otherwise.
struct Failure {
  FailureReason reason;
  std::string message;
  std::string detail{};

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

// The same with a detail, taken over as it is. Build the detail only when refusing.
[[nodiscard]] Diagnostic refuse(DiagnosticKind kind, std::string_view code,
                                std::string_view message, std::string detail);

// "Invalid" / "Unsupported"; "unknown" for a value outside the enumeration.
[[nodiscard]] std::string_view to_string(DiagnosticKind kind) noexcept;

// "Cancelled" / "DeadlineExpired" / "NumericalFailure"; "unknown" otherwise.
[[nodiscard]] std::string_view to_string(FailureReason reason) noexcept;

namespace detail {

// "NaN", "inf" or "-inf" for a nonfinite value; "finite" otherwise.
[[nodiscard]] std::string_view nonfinite_name(double value) noexcept;

// Index of the first nonfinite value, or values.size() when all are finite.
[[nodiscard]] std::size_t first_nonfinite(std::span<const double> values) noexcept;

// Whether no value is an infinity or a NaN, decided on the bits in a loop without
// branches or floating-point compares, so that it vectorises; first_nonfinite finds the
// value once this says there is one.
[[nodiscard]] bool all_finite(std::span<const double> values) noexcept;

// "1 entry" / "3 entries": the count in decimal and the word that fits it.
[[nodiscard]] std::string counted(std::uint64_t count, std::string_view one,
                                  std::string_view many);

// "3x4": a shape as rows, "x" and columns in decimal.
[[nodiscard]] std::string shape_text(std::uint64_t rows, std::uint64_t columns);

// "<prefix>: <detail>", or "<prefix>" alone when the detail is empty, as a new detail.
[[nodiscard]] std::string prefixed(std::string_view prefix, std::string_view detail);

}  // namespace detail

}  // namespace rym
