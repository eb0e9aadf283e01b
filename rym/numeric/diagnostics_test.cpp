/*
 * Pins down the reporting vocabulary: enumerator numbers, variant positions, printed names and the
 * two finiteness scans. The scans are checked against std::isfinite and against each other, so a
 * change to either one shows up here.
 */
#include <rym/numeric/diagnostics.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace rym {
namespace {

// The enumerator values and alternative indices are part of the interface: callers
// switch on them and serialise them.
TEST(Diagnostics, EnumeratorValuesAndWidthsAreFixed) {
  // The width is checked at compile time, so a changed underlying type stops the build instead of
  // failing a run.
  static_assert(std::is_same_v<std::underlying_type_t<DiagnosticKind>, std::int32_t>);
  static_assert(std::is_same_v<std::underlying_type_t<FailureReason>, std::int32_t>);
  EXPECT_EQ(static_cast<int>(DiagnosticKind::Invalid), 0);
  EXPECT_EQ(static_cast<int>(DiagnosticKind::Unsupported), 1);
  EXPECT_EQ(static_cast<int>(FailureReason::Cancelled), 0);
  EXPECT_EQ(static_cast<int>(FailureReason::DeadlineExpired), 1);
  EXPECT_EQ(static_cast<int>(FailureReason::NumericalFailure), 3);
}

TEST(Diagnostics, OutcomeShapesKeepTheirAlternativeOrder) {
  // The detail is left out and takes its empty default, so three initialisers are enough.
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
  // The enumeration has a fixed underlying type, so this cast is well defined although no
  // enumerator has the value 5.
  EXPECT_EQ(to_string(static_cast<DiagnosticKind>(5)), "unknown");
  EXPECT_EQ(to_string(FailureReason::Cancelled), "Cancelled");
  EXPECT_EQ(to_string(FailureReason::DeadlineExpired), "DeadlineExpired");
  EXPECT_EQ(to_string(FailureReason::NumericalFailure), "NumericalFailure");
  // 2 is the gap between DeadlineExpired and NumericalFailure, and it must not pick up a
  // neighbour's name.
  EXPECT_EQ(to_string(static_cast<FailureReason>(2)), "unknown");
}

// The bit test agrees with std::isfinite on every class of double, wherever the value
// sits in a run long enough to be read in vector lanes, and with first_nonfinite.
TEST(Diagnostics, AllFiniteAgreesWithIsfiniteOnEveryClassOfDouble) {
  using limits = std::numeric_limits<double>;
  const double values[] = {0.0,
                           -0.0,
                           limits::denorm_min(),
                           -limits::min(),
                           1.0,
                           limits::max(),
                           limits::lowest(),
                           limits::infinity(),
                           -limits::infinity(),
                           limits::quiet_NaN(),
                           -limits::quiet_NaN(),
                           limits::signaling_NaN(),
                           std::bit_cast<double>(std::uint64_t{0x7ff0000000000001u}),
                           std::bit_cast<double>(std::uint64_t{0xfff8000000000abcu}),
                           std::bit_cast<double>(std::uint64_t{0x7fefffffffffffffu})};
  for (const double value : values) {
    // 33 leaves one element over after vector blocks of 2, 4, 8, 16 or 32, so both the blocks and
    // the remainder loop get to hold the tested value.
    for (const std::size_t length : {1u, 2u, 7u, 33u}) {
      for (std::size_t at = 0; at < length; ++at) {
        // The filler 2.5 is finite, so the one replaced element alone decides the expected answer.
        std::vector<double> run(length, 2.5);
        run[at] = value;
        // The trace prints bits because NaNs with different payloads look the same as decimal
        // text.
        SCOPED_TRACE(testing::Message() << "bits " << std::hex << std::bit_cast<std::uint64_t>(value)
                                        << std::dec << " at " << at << " of " << length);
        EXPECT_EQ(detail::all_finite(run), static_cast<bool>(std::isfinite(value)));
        EXPECT_EQ(detail::all_finite(run), detail::first_nonfinite(run) == run.size());
      }
    }
  }
  // An empty span leaves the accumulator at zero and so counts as finite.
  EXPECT_TRUE(detail::all_finite({}));
}

}  // namespace
}  // namespace rym
