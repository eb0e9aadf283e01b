/*
 * Builds refusals, names the enumerators and supplies the small text and finiteness helpers used
 * to describe a bad input. The functions share no state, so they can be called in any order. The
 * names are views of string literals and stay valid for the whole run, while the composed texts
 * are returned as new strings.
 */
#include <rym/numeric/diagnostics.hpp>

#include <bit>
#include <cmath>
#include <utility>

namespace rym {

Diagnostic refuse(DiagnosticKind kind, std::string_view code, std::string_view message) {
  return Diagnostic{kind, std::string(code), std::string(message)};
}

Diagnostic refuse(DiagnosticKind kind, std::string_view code, std::string_view message,
                  std::string detail) {
  return Diagnostic{kind, std::string(code), std::string(message), std::move(detail)};
}

std::string_view to_string(DiagnosticKind kind) noexcept {
  switch (kind) {
    case DiagnosticKind::Invalid:
      return "Invalid";
    case DiagnosticKind::Unsupported:
      return "Unsupported";
  }
  // Reached by a value cast from an integer outside the enumeration. With no default label,
  // compilers can still warn when an enumerator is added but not handled.
  return "unknown";
}

std::string_view to_string(FailureReason reason) noexcept {
  switch (reason) {
    case FailureReason::Cancelled:
      return "Cancelled";
    case FailureReason::DeadlineExpired:
      return "DeadlineExpired";
    case FailureReason::NumericalFailure:
      return "NumericalFailure";
  }
  return "unknown";
}

namespace detail {

std::string_view nonfinite_name(double value) noexcept {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "inf" : "-inf";
  }
  return "finite";
}

std::size_t first_nonfinite(std::span<const double> values) noexcept {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      return i;
    }
  }
  return values.size();
}

bool all_finite(std::span<const double> values) noexcept {
  // A double is nonfinite exactly when its exponent field is all ones; adding one to that
  // field then carries into the sign position, and only then.
  constexpr std::uint64_t kExponent = 0x7ff0000000000000u;
  constexpr std::uint64_t kExponentOne = 0x0010000000000000u;
  std::uint64_t carries = 0;
  for (const double value : values) {
    // The mask drops the sign, so negative finite values set nothing. For 1.0 the field 0x3ff
    // becomes 0x400 and bit 63 stays clear; for an infinity or NaN 0x7ff becomes 0x800, which sets
    // it.
    carries |= (std::bit_cast<std::uint64_t>(value) & kExponent) + kExponentOne;
  }
  return (carries >> 63) == 0;
}

std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
  std::string out = std::to_string(count);
  out += ' ';
  // Zero takes the plural: "0 entries".
  out += count == 1 ? one : many;
  return out;
}

std::string shape_text(std::uint64_t rows, std::uint64_t columns) {
  return std::to_string(rows) + "x" + std::to_string(columns);
}

std::string prefixed(std::string_view prefix, std::string_view detail) {
  std::string out(prefix);
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

}  // namespace detail

}  // namespace rym
