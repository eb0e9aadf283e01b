#include <rym/optimization/quadratic_check.hpp>

#include <rym/optimization/detail/quadratic_eigenvalues.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace rym::optimization {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();
const char* const kNumerical = "Nonrepresentable objective arithmetic or eigensolver failure.";

numeric::Matrix square(std::size_t n, std::vector<double> values) {
  return std::get<numeric::Matrix>(
      numeric::make_matrix(numeric::MatrixInput{n, n, std::move(values)}));
}

struct Refusal {
  DiagnosticKind kind;
  const char* code;
  const char* message;
};

const Refusal kAsymmetric{DiagnosticKind::Invalid, "objective.symmetry",
                          "Quadratic exceeds the symmetry tolerance."};
const Refusal kIndefinite{DiagnosticKind::Invalid, "objective.psd",
                          "Negative eigenvalue exceeds the PSD tolerance; indefinite quadratic "
                          "unsupported."};
const Refusal kUnresolved{DiagnosticKind::Unsupported, "objective.psd",
                          "Negative eigenvalue within tolerance leaves PSD numerically "
                          "unresolved; coefficients were not repaired."};

void expect_refusal(const Outcome<QuadraticEvidence>& outcome, const Refusal& expected) {
  ASSERT_EQ(outcome.index(), 1u);
  const Diagnostic& d = std::get<Diagnostic>(outcome);
  EXPECT_EQ(d.kind, expected.kind);
  EXPECT_EQ(d.code, expected.code);
  EXPECT_EQ(d.message, expected.message);
}

void expect_numerical_failure(const Outcome<QuadraticEvidence>& outcome) {
  ASSERT_EQ(outcome.index(), 2u);
  EXPECT_EQ(std::get<Failure>(outcome).reason, FailureReason::NumericalFailure);
  EXPECT_EQ(std::get<Failure>(outcome).message, kNumerical);
}

struct Measured {
  double max_asymmetry;
  double min_eigenvalue;
  double spectral_radius;
};

// Admissions and both refusals at and around their thresholds.
TEST(CheckQuadratic, DecisionsAtAndAroundThresholds) {
  struct Row {
    const char* name;
    std::size_t n;
    std::vector<double> values;
    double absolute;
    double relative;
    std::optional<Measured> admitted;  // empty: refused with `refusal`
    Refusal refusal;
  };
  const double below_one = std::nextafter(1.0, 0.0);
  const double below_three_quarters = std::nextafter(0.75, 0.0);
  const Row rows[] = {
      {"empty matrix", 0, {}, 0.0, 0.0, Measured{0, 0, 0}, {}},
      {"zero matrix skips the solve", 3, std::vector<double>(9, 0.0), 0.0, 0.0, Measured{0, 0, 0},
       {}},
      {"asymmetry above a zero threshold", 2, {2, 2, 0, 2}, 0.0, 0.0, std::nullopt, kAsymmetric},
      {"asymmetry equal to the relative threshold", 2, {2, 2, 0, 2}, 0.0, 1.0, Measured{2, 1, 3},
       {}},
      {"asymmetry equal to the absolute threshold", 2, {2, 2, 0, 2}, 2.0, 0.0, Measured{2, 1, 3},
       {}},
      {"asymmetry one ulp above the threshold", 2, {2, 2, 0, 2}, 0.0, below_one, std::nullopt,
       kAsymmetric},
      {"tiny negative eigenvalue within tolerance", 2, {1, 0, 0, -1e-12}, 0.0, 1e-9, std::nullopt,
       kUnresolved},
      {"tiny negative eigenvalue without tolerance", 2, {1, 0, 0, -1e-12}, 0.0, 0.0, std::nullopt,
       kIndefinite},
      {"eigenvalue equal to minus the threshold", 2, {0, 0, 0, -1}, 0.25, 0.75, std::nullopt,
       kUnresolved},
      {"eigenvalue one ulp below minus the threshold", 2, {0, 0, 0, -1}, 0.25,
       below_three_quarters, std::nullopt, kIndefinite},
      {"threshold below the eigenvalue's magnitude", 2, {0, 0, 0, -1}, 0.0, 0.5, std::nullopt,
       kIndefinite},
      {"absolute threshold above the magnitude", 2, {0, 0, 0, -1}, 2.0, 0.0, std::nullopt,
       kUnresolved},
      // A plain (x + y) / 2 overflows here and hands the solver an infinity.
      {"largest double on the diagonal", 2, {kMax, 0, 0, kMax}, 0.0, 0.0,
       Measured{0, kMax, kMax}, {}},
      {"negative zero eigenvalue passes", 2, {1, 0, 0, -0.0}, 0.0, 0.0, Measured{0, 0, 1}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto outcome = check_quadratic(square(row.n, row.values), row.absolute, row.relative);
    if (!row.admitted) {
      expect_refusal(outcome, row.refusal);
      continue;
    }
    ASSERT_EQ(outcome.index(), 0u);
    const QuadraticEvidence& evidence = std::get<QuadraticEvidence>(outcome);
    EXPECT_EQ(evidence.symmetry.max_asymmetry, row.admitted->max_asymmetry);
    EXPECT_DOUBLE_EQ(evidence.psd.min_eigenvalue, row.admitted->min_eigenvalue);
    EXPECT_DOUBLE_EQ(evidence.psd.spectral_radius, row.admitted->spectral_radius);
  }
}

TEST(CheckQuadratic, EvidenceRecordsTolerancesMethodsAndReserved) {
  const auto outcome = check_quadratic(square(2, {2, 2, 0, 2}), -0.0, 1.0);
  ASSERT_EQ(outcome.index(), 0u);
  const QuadraticEvidence& evidence = std::get<QuadraticEvidence>(outcome);
  EXPECT_EQ(evidence.symmetry.method, "rym.objectives.symmetry.v1");
  EXPECT_EQ(evidence.psd.method, "rym.objectives.eigen-3.4.0.symmetric-part.v1");
  for (const double absolute :
       {evidence.symmetry.absolute_tolerance, evidence.psd.absolute_tolerance}) {
    EXPECT_EQ(absolute, 0.0);
    EXPECT_TRUE(std::signbit(absolute));
  }
  EXPECT_EQ(evidence.symmetry.relative_tolerance, 1.0);
  EXPECT_EQ(evidence.psd.relative_tolerance, 1.0);
  EXPECT_EQ(evidence.psd.reserved, 0.0);
  EXPECT_FALSE(std::signbit(evidence.psd.reserved));
  EXPECT_EQ(evidence.symmetry.max_asymmetry, 2.0);
}

TEST(CheckQuadratic, NonrepresentableArithmeticIsANumericalFailure) {
  struct Row {
    const char* name;
    std::size_t n;
    std::vector<double> values;
    double absolute;
    double relative;
  };
  const Row rows[] = {
      // Zero tolerances: reporting a symmetry refusal here would mean b was compared first.
      {"asymmetry overflows", 2, {0, kMax, -kMax, 0}, 0.0, 0.0},
      {"symmetry threshold product overflows", 1, {1e10}, 0.0, 1e300},
      {"symmetry threshold sum overflows", 1, {kMax}, kMax, 1.0},
      {"scaled diagonal entry underflows", 2, {1e300, 0, 0, 1e-30}, 0.0, 0.0},
      {"scaled off-diagonal entry underflows", 2, {1e300, 1e-30, 1e-30, 1e300}, 0.0, 0.0},
      // The symmetric part's eigenvalues are about 0.48 and 16.5 times the smallest
      // subnormal: the smaller one is nonzero in scaled units but not representable.
      {"smallest eigenvalue underflows", 2, {8 * kTiny, 8 * kTiny, 8 * kTiny, 9 * kTiny}, 0.0,
       0.0},
      {"spectral radius overflows", 2, {kMax, kMax, kMax, kMax}, 0.0, 0.0},
      {"PSD threshold overflows", 2, {1, 1, 1, 1}, 0.0, kMax / 1.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_numerical_failure(
        check_quadratic(square(row.n, row.values), row.absolute, row.relative));
  }
}

// The midpoint of the smallest subnormal and zero rounds to zero: nothing underflowed, so
// the matrix is still judged (and found semidefinite).
TEST(CheckQuadratic, MidpointRoundingToZeroIsNotAnUnderflow) {
  const auto outcome = check_quadratic(square(2, {kTiny, kTiny, 0, kTiny}), kTiny, 0.0);
  ASSERT_EQ(outcome.index(), 0u);
}

// Solver trouble cannot be provoked through finite entries in [-1, 1]; the step after
// the solve is driven directly.
TEST(AssessSpectrum, SolverTroubleIsANumericalFailure) {
  const std::vector<double> good{0.5, 1.5};
  expect_numerical_failure(detail::assess_eigenvalues(false, good, 2.0, 0.0, 0.0, 0.0));
  const std::vector<std::vector<double>> broken{
      {kNaN, 1.0}, {0.5, kNaN}, {-kInf, 1.0}, {0.5, kInf}};
  for (std::size_t row = 0; row < broken.size(); ++row) {
    SCOPED_TRACE(row);
    expect_numerical_failure(detail::assess_eigenvalues(true, broken[row], 2.0, 0.0, 0.0, 0.0));
  }
  const auto admitted = detail::assess_eigenvalues(true, good, 2.0, 0.25, 0.0, 0.0);
  ASSERT_EQ(admitted.index(), 0u);
  EXPECT_EQ(std::get<QuadraticEvidence>(admitted).psd.min_eigenvalue, 1.0);
  EXPECT_EQ(std::get<QuadraticEvidence>(admitted).psd.spectral_radius, 3.0);
  EXPECT_EQ(std::get<QuadraticEvidence>(admitted).symmetry.max_asymmetry, 0.25);
}

// An order whose square exceeds the signed 64-bit range is refused before any coefficient
// is read, so a record that addresses a single value is enough to show it.
TEST(CheckQuadratic, OrderBeyondNativeIndexRangeIsRefusedFirst) {
  const std::size_t n = 3037000500u;  // the first n with n * n > 2^63 - 1
  static const double kOnlyValue[] = {kNaN};
  const numeric::Matrix huge(
      rym::detail::record_key(),
      std::make_shared<const numeric::detail::MatrixStorage>(
          n, n,
          numeric::detail::DenseCoefficients{0, 0, numeric::DenseLayout::Strided, kOnlyValue}));
  expect_refusal(check_quadratic(huge, 0.0, 0.0),
                 Refusal{DiagnosticKind::Unsupported, "objective.shape",
                         "Quadratic exceeds native index range."});
}

// The direct 1 x 1 path and the solver's path give the same outcome, bit for bit, over a
// large table of entries spread over every binade (subnormals, zeros of both signs and
// the largest doubles included) and tolerances from zero to beyond the entries.
TEST(CheckQuadratic, DirectScalarPathMatchesTheSolver) {
  std::mt19937_64 random(20240611);
  const double fixed_entries[] = {0.0, -0.0, kTiny, -kTiny, 1.0, -1.0, kMax, -kMax,
                                  std::numeric_limits<double>::min(), 1e-300, -1e-300};
  const double tolerances[] = {0.0, -0.0, kTiny, 1e-300, 1e-16, 1e-8, 1e-3, 0.5, 1.0, 2.0,
                               1e8, 1e300, kMax};
  const auto random_finite = [&random]() {
    for (;;) {
      const double value = std::bit_cast<double>(random());
      if (std::isfinite(value)) {
        return value;
      }
    }
  };
  const auto same = [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  };
  std::size_t admitted = 0;
  std::size_t refused = 0;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < 200000; ++i) {
    const double entry = i < std::size(fixed_entries) * 16
                             ? fixed_entries[i % std::size(fixed_entries)]
                             : (i % 3 == 0 ? std::ldexp(random_finite(), -600)
                                           : random_finite());
    const double absolute = (i % 5 == 0) ? random_finite() * (random() % 2 == 0 ? 1.0 : 0.0)
                                         : tolerances[random() % std::size(tolerances)];
    const double relative = tolerances[random() % std::size(tolerances)];
    const numeric::Matrix Q = square(1, {entry});
    const auto direct = check_quadratic(Q, std::fabs(absolute), relative);
    const auto solved = detail::check_quadratic_by_solver(Q, std::fabs(absolute), relative);
    ASSERT_EQ(direct.index(), solved.index()) << entry << " " << absolute << " " << relative;
    if (const auto* evidence = std::get_if<QuadraticEvidence>(&direct)) {
      const auto& expected = std::get<QuadraticEvidence>(solved);
      ASSERT_EQ(*evidence, expected) << entry;
      ASSERT_TRUE(same(evidence->psd.min_eigenvalue, expected.psd.min_eigenvalue)) << entry;
      ASSERT_TRUE(same(evidence->psd.spectral_radius, expected.psd.spectral_radius)) << entry;
      ASSERT_TRUE(same(evidence->symmetry.max_asymmetry, expected.symmetry.max_asymmetry));
      ++admitted;
    } else if (const auto* diagnostic = std::get_if<Diagnostic>(&direct)) {
      ASSERT_EQ(*diagnostic, std::get<Diagnostic>(solved)) << entry;
      ++refused;
    } else {
      ASSERT_EQ(std::get<Failure>(direct), std::get<Failure>(solved)) << entry;
      ++failed;
    }
  }
  // The table reaches every kind of answer.
  EXPECT_GT(admitted, 1000u);
  EXPECT_GT(refused, 1000u);
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace rym::optimization
