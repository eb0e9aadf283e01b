/*
 * Exercises the search at three levels: the tie rule and reference check on hand-made values, the
 * full fixture's JSON, and single plans scored directly. The last test repeats the whole search
 * with hull-reduced stages and compares it with the unreduced run. Scores are compared with a 1e-8
 * tolerance where closeness is enough, and exactly where the test must tell which tied plan was
 * recorded.
 */
#include "b08_trial.hpp"

#include <rym/analysis/fixed_plan.hpp>
#include <rym/analysis/worst_case.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace rym::driver {
namespace {

using detail::B08Search;

// Turns both outcomes into a string so that one EXPECT_EQ covers them; an exception not derived
// from std::runtime_error still escapes to the test.
std::string reference_message(const B08Search& search) {
  try {
    detail::check_b08_reference(search);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(passed)";
}

TEST(B08Search, TieRuleKeepsTheFirstOfTheGroup) {
  struct Row {
    const char* name;
    std::vector<double> values;
    double best;
    std::uint64_t ties;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each row feeds its values in order to a fresh search. In the restart row, 70 - 5e-9 raises the
  // count to 2, then 69 becomes the best and sets it back to 1.
  const std::vector<Row> rows = {
      {"first value always sets best", {70.0}, 70.0, 1},
      {"a NaN first changes nothing", {nan}, std::numeric_limits<double>::infinity(), 0},
      {"a NaN later changes nothing", {70.0, nan}, 70.0, 1},
      // A tied smaller value never replaces the best.
      {"tie within 1e-8 below", {70.0, 70.0 - 5e-9}, 70.0, 2},
      {"tie within 1e-8 above", {70.0, 70.0 + 5e-9}, 70.0, 2},
      {"clearly smaller restarts", {70.0, 70.0 - 5e-9, 69.0}, 69.0, 1},
      {"larger changes nothing", {70.0, 71.0}, 70.0, 1},
      {"exact repeat is a tie", {70.0, 70.0, 70.0}, 70.0, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    B08Search search;
    for (const double value : row.values) search.record(value);
    // Exact equality is needed here: a tolerance of 1e-8 would hide a best that had moved to the
    // tied 70 - 5e-9.
    EXPECT_EQ(search.best, row.best);
    EXPECT_EQ(search.ties, row.ties);
  }
}

TEST(B08Search, ReferenceCheckNamesTheOneMessage) {
  // An offset of 9e-9 lies just inside the 1e-8 tolerance; the 2e-8 used below lies outside it.
  const B08Search good{625, 160000, 67.150601101407 + 9e-9, 3};
  EXPECT_EQ(reference_message(good), "(passed)");
  // Each row spoils one field and keeps the other three good, so every condition is shown to
  // reject by itself. The total 159744 is 160000 - 256, one plan's points short.
  const std::vector<B08Search> bad = {
      {624, 160000, 67.150601101407, 3},
      {625, 159744, 67.150601101407, 3},
      {625, 160000, 67.150601101407 + 2e-8, 3},
      {625, 160000, 67.150601101407, 2},
  };
  for (const B08Search& search : bad) {
    EXPECT_EQ(reference_message(search), "B08 independent rounded-reference oracle mismatch");
  }
}

TEST(B08Trial, ReturnsTheReferenceSummary) {
  const nlohmann::json result = fixture_b08_rounded();
  EXPECT_EQ(result["status"], "numerical_reference");
  EXPECT_EQ(result["plan_count"], 625u);
  EXPECT_EQ(result["disturbance_histories"], 160000u);
  EXPECT_EQ(result["ties_at_1e-8"], 3u);
  const double minimum = result["minimum_worst_value"].get<double>();
  EXPECT_LE(std::fabs(minimum - 67.150601101407), 1e-8);
  // The expected keys are in alphabetical order, as nlohmann::json's default object type sorts
  // them. The minimum is dumped by the same library, so its digits agree without being written out
  // here.
  EXPECT_EQ(result.dump(), "{\"disturbance_histories\":160000,\"minimum_worst_value\":" +
                               nlohmann::json(minimum).dump() +
                               ",\"plan_count\":625,\"status\":\"numerical_reference\","
                               "\"ties_at_1e-8\":3}");
}

}  // namespace
}  // namespace rym::driver

namespace rym::driver {
namespace {

// The recorded minimum is the score of plan 17, the first of the tie group {17, 33, 129};
// a search letting a tied smaller value replace the best would record another score.
TEST(B08Trial, MinimumIsTheFirstPlanOfTheTieGroup) {
  const detail::B08Inputs inputs = detail::build_b08_inputs();
  // These plans tie because their terminal states agree up to rounding. The first and third states
  // depend on the sum of the controls, 0.9 for all three; the second and fourth depend on 3*c0 +
  // 2*c1 + c2, which is 2.7 for all three.
  const detail::B08Score plan17 = detail::score_b08_plan(inputs, {0.6, 0.6, -0.3, 0.0}, 17);
  const detail::B08Score plan33 = detail::score_b08_plan(inputs, {0.6, 0.3, 0.3, -0.3}, 33);
  const detail::B08Score plan129 = detail::score_b08_plan(inputs, {0.3, 0.6, 0.6, -0.6}, 129);
  EXPECT_EQ(plan17.histories, 256u);
  EXPECT_LE(std::fabs(plan33.worst_value - plan17.worst_value), 1e-8);
  EXPECT_LE(std::fabs(plan129.worst_value - plan17.worst_value), 1e-8);
  // Shows that the tie is not bit for bit; without this difference the exact comparison below
  // could not tell plan 17 from plan 33.
  EXPECT_NE(plan33.worst_value, plan17.worst_value);
  EXPECT_EQ(fixture_b08_rounded()["minimum_worst_value"].get<double>(), plan17.worst_value);
}

}  // namespace
}  // namespace rym::driver

namespace rym::driver {
namespace {

// The 625-plan search with every stage reduced to its hull vertices: the worst case of a
// convex objective is reached at a vertex, so every plan scores the same value bit for bit
// as the unreduced run, and the search finds the reference minimum and tie count.
TEST(B08Trial, ReducedSearchFindsTheReferenceMinimumAndTies) {
  const detail::B08Inputs inputs = detail::build_b08_inputs();
  // Must keep the order of the fixture's own candidates, since the plan numbers and the first
  // member of the tie group depend on it.
  const std::array<double, 5> candidates{0.6, 0.3, 0.0, -0.3, -0.6};
  RunOptions options;
  options.absolute_tolerance = 1e-8;
  options.relative_tolerance = 1e-8;
  detail::B08Search search;
  std::uint64_t kept_total = 0;
  for (const double c0 : candidates) {
    for (const double c1 : candidates) {
      for (const double c2 : candidates) {
        for (const double c3 : candidates) {
          const std::uint64_t plan_number = search.plan_count++;
          const FixedPlanRequest request{inputs.system,
                                         inputs.initial,
                                         {{c0}, {c1}, {c2}, {c3}},
                                         inputs.disturbances,
                                         inputs.safe_sets,
                                         "b08-plan-" + std::to_string(plan_number)};
          const FixedPlanOutcome outcome =
              propagate_fixed_plan(request, 256, options, Reduction::ConvexHull);
          // Stops the test with the plan number before std::get would throw on another
          // alternative.
          ASSERT_EQ(outcome.index(), 0u) << plan_number;
          // Refers into outcome, which has to live until the scoring below is done.
          const sets::Set& terminal = std::get<Tube>(outcome).stages.back();
          kept_total += std::get<sets::VPolyhedron>(terminal.storage().representation).V.rows();
          const WorstCaseOutcome worst =
              evaluate_worst_case(terminal, inputs.objective, 256, options);
          ASSERT_EQ(worst.index(), 0u) << plan_number;
          const double value = std::get<WorstCaseValue>(worst).worst_value;
          // Samples 25 of the 625 plans to limit the extra unreduced runs. Multiples of 25 have c2
          // = c3 = 0.6, so the sample covers each pair of c0 and c1 once.
          if (plan_number % 25 == 0) {
            EXPECT_EQ(value,
                      detail::score_b08_plan(inputs, {c0, c1, c2, c3}, plan_number).worst_value)
                << plan_number;
          }
          search.record(value);
        }
      }
    }
  }
  EXPECT_EQ(search.plan_count, 625u);
  EXPECT_LE(std::fabs(search.best - 67.150601101407), 1e-8);
  // Exact, unlike the tolerance check above, so the reduced search must record the very same
  // double as the fixture.
  EXPECT_EQ(search.best, fixture_b08_rounded()["minimum_worst_value"].get<double>());
  EXPECT_EQ(search.ties, 3u);
  // Fewer terminal points than the 625 * 256 the unreduced search scores.
  EXPECT_LT(kept_total, 160000u);
}

}  // namespace
}  // namespace rym::driver
