#include <rym/numeric/diagnostics.hpp>

namespace rym {

Diagnostic refuse(DiagnosticKind kind, std::string_view code, std::string_view message) {
  return Diagnostic{kind, std::string(code), std::string(message)};
}

std::string_view to_string(DiagnosticKind kind) noexcept {
  switch (kind) {
    case DiagnosticKind::Invalid:
      return "Invalid";
    case DiagnosticKind::Unsupported:
      return "Unsupported";
  }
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

}  // namespace rym
