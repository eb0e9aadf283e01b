/*
 * Tests the integrator fixtures from both ends. The fixtures run as a whole against their literal
 * JSON, the report builders are inspected field by field, and the two checks are fed hand-made
 * outcomes, each wrong in one respect, to pin which message comes out. Outcomes that the
 * propagation would not give for this report can be tested only through that last route.
 */
#include "integrator_trial.hpp"

#include "integrator_report.hpp"

#include <rym/numeric/dense.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace rym::driver {
namespace {

// Catches std::runtime_error and its subclasses only; another exception type escapes and fails the
// test. The fallback text equals none of the expected messages, so a call that returns normally
// fails the comparison too.
std::string thrown_message(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

// Builds a one-dimensional V-polyhedron with one vertex row per value, in the given order and with
// duplicates passed on. std::get<0> throws if a constructor refuses its input, so a bad test set
// does not go unnoticed.
sets::Set interval_with_rows(std::vector<double> rows) {
  // Read before rows is moved from, since the size of a moved-from vector cannot be relied on.
  const std::size_t count = rows.size();
  numeric::Matrix V = std::get<0>(numeric::make_matrix(numeric::MatrixInput{count, 1, std::move(rows)}));
  numeric::Matrix R = std::get<0>(numeric::make_matrix(numeric::MatrixInput{0, 1, {}}));
  return std::get<0>(sets::make_v_polyhedron(sets::SetHeader{"t", 1, {}},
                                             sets::VPolyhedron{V, R}, std::nullopt));
}

TEST(IntegratorTrials, ReturnTheLiteralResults) {
  EXPECT_EQ(fixture_integrator_feasible().dump(),
            "{\"stages\":3,\"status\":\"numerical_reachable\",\"terminal_candidates\":4,"
            "\"terminal_worst_value\":4}");
  EXPECT_EQ(fixture_integrator_violation().dump(),
            "{\"stage\":1,\"status\":\"robust_violation\",\"violating_successor\":[-1.0]}");
}

TEST(IntegratorReport, VariantsDifferOnlyInTheStageOneSafeBound) {
  const FixedPlanRequest feasible = build_integrator_report(3.0);
  const FixedPlanRequest violation = build_integrator_report(0.5);
  ASSERT_EQ(feasible.safe_sets.size(), 3u);
  ASSERT_EQ(violation.safe_sets.size(), 3u);
  EXPECT_EQ(feasible.request_id, "ext01-report-integrator");
  EXPECT_EQ(feasible.controls, (std::vector<std::vector<double>>{{0.0}, {0.0}}));
  // Copies the right-hand sides into a vector so that EXPECT_EQ can compare and print them.
  // std::get throws unless the set is stored as an H-polyhedron.
  const auto b_of = [](const sets::Set& set) {
    const auto& h = std::get<sets::HPolyhedron>(set.storage().representation);
    return std::vector<double>(h.b.values().begin(), h.b.values().end());
  };
  // The right-hand side is {upper, -lower}, so a symmetric interval shows its half-width twice.
  EXPECT_EQ(b_of(feasible.safe_sets[1]), (std::vector<double>{3.0, 3.0}));
  EXPECT_EQ(b_of(violation.safe_sets[1]), (std::vector<double>{0.5, 0.5}));
  // Stages 0 and 2 must not depend on the bound.
  for (std::size_t k : {0u, 2u}) {
    EXPECT_EQ(b_of(feasible.safe_sets[k]), b_of(violation.safe_sets[k]));
  }
  // Two stages come from the three time points 0, 1, 2.
  EXPECT_EQ(feasible.system.stage_count(), 2u);
  EXPECT_EQ(feasible.initial.description()->id, "x0");
}

TEST(IntegratorReport, IntervalAndSafeSetBuilders) {
  const sets::Set w = make_interval_set("w0", -1.0, 1.0, "w");
  EXPECT_EQ(w.description()->id, "w0");
  EXPECT_EQ(w.description()->labels, (std::vector<std::string>{"w"}));
  const auto& v = std::get<sets::VPolyhedron>(w.storage().representation);
  // ASSERT, because the at() calls below need both rows to exist.
  ASSERT_EQ(v.V.rows(), 2u);
  EXPECT_EQ(v.V.at(0, 0), -1.0);
  EXPECT_EQ(v.V.at(1, 0), 1.0);
  EXPECT_EQ(v.R.rows(), 0u);

  const sets::Set safe = make_safe_interval(-3.0, 3.0);
  EXPECT_EQ(safe.description()->id, "safe");
  EXPECT_EQ(safe.description()->labels, (std::vector<std::string>{"x"}));
  const auto& h = std::get<sets::HPolyhedron>(safe.storage().representation);
  ASSERT_EQ(h.A.rows(), 2u);
  // Row 0 bounds x from above and row 1 bounds -x, which is why the lower limit -3 appears as 3 in
  // b.
  EXPECT_EQ(h.A.at(0, 0), 1.0);
  EXPECT_EQ(h.A.at(1, 0), -1.0);
  EXPECT_EQ(h.b.at(0), 3.0);
  EXPECT_EQ(h.b.at(1), 3.0);
  EXPECT_EQ(h.Aeq.rows(), 0u);
  EXPECT_EQ(h.beq.size(), 0u);
  // A refused constructor surfaces as the fixed fixture message only.
  EXPECT_EQ(thrown_message([] { (void)make_safe_interval(-1.0, std::nan("")); }),
            "invalid report fixture");
  EXPECT_EQ(thrown_message([] { (void)make_interval_set("", 0.0, 1.0, "w"); }),
            "invalid report fixture");
}

TEST(IntegratorTrials, ViolationOracleMessages) {
  struct Row {
    const char* name;
    FixedPlanOutcome outcome;
    const char* message;
  };
  // The first four rows hold other alternatives of the outcome and fail on the type; the last
  // three are violations with a wrong successor, stage or length and fail on the coordinates.
  const std::vector<Row> rows = {
      {"tube", Tube{{interval_with_rows({0.0})}, optimization::Assurance::Numerical, {}, {}},
       "integrator violation oracle mismatch"},
      {"empty reach", EmptyReach{1}, "integrator violation oracle mismatch"},
      {"failure", Failure{FailureReason::Cancelled, "Fixed-plan propagation cancelled."},
       "integrator violation oracle mismatch"},
      {"refusal", DiagnosticList{Diagnostic{DiagnosticKind::Invalid, "x", "y"}},
       "integrator violation oracle mismatch"},
      // Candidates checked in another order would report +1 first.
      {"other successor", RobustViolation{1, {1.0}, 0, {}, {}, {}, {}}, "integrator violation coordinates mismatch"},
      {"other stage", RobustViolation{2, {-1.0}, 0, {}, {}, {}, {}}, "integrator violation coordinates mismatch"},
      {"two coordinates", RobustViolation{1, {-1.0, 0.0}, 0, {}, {}, {}, {}},
       "integrator violation coordinates mismatch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The cast to void discards the [[nodiscard]] result on purpose; only the thrown message
    // matters.
    EXPECT_EQ(thrown_message([&] { (void)detail::check_integrator_violation(row.outcome); }),
              row.message);
  }
}

TEST(IntegratorTrials, FeasibleOracleMessages) {
  // A singleton, used as a filler for stage 0 and, in one row below, as a terminal set that is not
  // a V-polyhedron.
  const sets::Set initial = build_integrator_report(3.0).initial;
  // The terminal rows the check accepts. It also fills stage 1 below, which works because the
  // check looks only at the number of stages and at the last one.
  const sets::Set good = interval_with_rows({-2.0, 0.0, 0.0, 2.0});
  struct Row {
    const char* name;
    FixedPlanOutcome outcome;
    const char* message;
  };
  // Rows follow the order of the checks: type, stage count, representation, vertices. The row with
  // two stages ends in an acceptable terminal set, so only its count can fail. The deduplicated
  // set fails on having 3 rows instead of 4, the reordered one at row 2, where 2 stands in place
  // of 0.
  const std::vector<Row> rows = {
      {"violation", RobustViolation{1, {-1.0}, 0, {}, {}, {}, {}}, "integrator did not return a tube"},
      {"empty reach", EmptyReach{2}, "integrator did not return a tube"},
      {"two stages", Tube{{initial, good}, optimization::Assurance::Numerical, {}, {}},
       "integrator stage count mismatch"},
      {"singleton terminal", Tube{{initial, good, initial}, optimization::Assurance::Numerical, {}, {}},
       "integrator terminal representation mismatch"},
      // A propagation that removed duplicate candidates.
      {"deduplicated", Tube{{initial, good, interval_with_rows({-2.0, 0.0, 2.0})},
                            optimization::Assurance::Numerical, {}, {}},
       "integrator terminal vertices mismatch"},
      {"reordered", Tube{{initial, good, interval_with_rows({-2.0, 0.0, 2.0, 0.0})},
                         optimization::Assurance::Numerical, {}, {}},
       "integrator terminal vertices mismatch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(thrown_message([&] { (void)detail::check_integrator_feasible(row.outcome); }),
              row.message);
  }
  // The counterpart to the refusals: with three stages and the right terminal rows the same
  // hand-made tube passes.
  const nlohmann::json result = detail::check_integrator_feasible(
      Tube{{initial, good, good}, optimization::Assurance::Numerical, {}, {}});
  // Compared as text because 4 and 4.0 are equal as JSON numbers but print differently.
  EXPECT_EQ(result["terminal_worst_value"].dump(), "4");
}

}  // namespace
}  // namespace rym::driver
