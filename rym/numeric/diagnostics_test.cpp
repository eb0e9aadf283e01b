#include <rym/numeric/diagnostics.hpp>

#include <gtest/gtest.h>

#include <type_traits>

namespace rym {
namespace {

// The enumerator values and alternative indices are part of the interface: callers
// switch on them and serialise them.
TEST(Diagnostics, EnumeratorValuesAndWidthsAreFixed) {
  static_assert(std::is_same_v<std::underlying_type_t<DiagnosticKind>, std::int32_t>);
  static_assert(std::is_same_v<std::underlying_type_t<FailureReason>, std::int32_t>);
  EXPECT_EQ(static_cast<int>(DiagnosticKind::Invalid), 0);
  EXPECT_EQ(static_cast<int>(DiagnosticKind::Unsupported), 1);
  EXPECT_EQ(static_cast<int>(FailureReason::Cancelled), 0);
  EXPECT_EQ(static_cast<int>(FailureReason::DeadlineExpired), 1);
  EXPECT_EQ(static_cast<int>(FailureReason::NumericalFailure), 3);
}

TEST(Diagnostics, OutcomeShapesKeepTheirAlternativeOrder) {
  Result<int> refused = Diagnostic{DiagnosticKind::Unsupported, "a.b", "M."};
  EXPECT_EQ(refused.index(), 1u);
  Outcome<int> failed = Failure{FailureReason::NumericalFailure, "F."};
  EXPECT_EQ(failed.index(), 2u);
  Outcome<int> value = 7;
  EXPECT_EQ(value.index(), 0u);
  static_assert(std::is_same_v<DiagnosticList, std::vector<Diagnostic>>);
}

TEST(Diagnostics, NamesOfKindsAndReasons) {
  EXPECT_EQ(to_string(DiagnosticKind::Invalid), "Invalid");
  EXPECT_EQ(to_string(DiagnosticKind::Unsupported), "Unsupported");
  EXPECT_EQ(to_string(static_cast<DiagnosticKind>(5)), "unknown");
  EXPECT_EQ(to_string(FailureReason::Cancelled), "Cancelled");
  EXPECT_EQ(to_string(FailureReason::DeadlineExpired), "DeadlineExpired");
  EXPECT_EQ(to_string(FailureReason::NumericalFailure), "NumericalFailure");
  EXPECT_EQ(to_string(static_cast<FailureReason>(2)), "unknown");
}

}  // namespace
}  // namespace rym
