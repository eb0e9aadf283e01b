/*
 * Checks the two builders that repeat one disturbance set and one safe set over a horizon, for
 * fixed plans and for plan searches. Fixture supplies the sets and scalar_system the model, with
 * 0, 1 and 3 stages for the counts and 2 for the runs. Each builder is tested first on the fields
 * of its result, then by running it against the same input written by hand. Both run tests end
 * with an input one stage short, which the builder lets through and the run refuses.
 */
#include <rym/analysis/request.hpp>

#include <rym/analysis/plan_search.hpp>
#include <rym/optimization/objective.hpp>

#include <rym/model/time_grid.hpp>
#include <rym/sets/construct.hpp>

#include <testing/values.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace rym {
namespace {

using rym::test_values::value_of;

// x' = x + u + w on `stages` unit stages.
model::System scalar_system(std::uint64_t stages) {
  model::SystemDefinition definition;
  definition.dimensions = {1, 1, 1};
  definition.dynamics = model::DynamicsInput{numeric::MatrixInput{1, 1, {1.0}},
                                             numeric::MatrixInput{1, 1, {1.0}},
                                             numeric::MatrixInput{1, 1, {1.0}}, {0.0}};
  // `stages` may be 0: the count tests start there, so an empty horizon must still give a valid
  // system.
  return value_of(model::make_system(definition, model::uniform_times(stages)));
}

// The gust is given by its two vertices, so the reachable points double at each stage: 1 at the
// start, then 2, then 4.
struct Fixture {
  sets::Set start = value_of(sets::make_singleton({"start", 1, {}}, {0.0}));
  sets::Set gust = value_of(sets::make_box_vertices({"gust", 1, {}}, {-0.5}, {0.5}));
  sets::Set band = value_of(sets::make_box({"band", 1, {}}, {-2.0}, {2.0}));
};

TEST(FixedPlanRequestBuilder, RepeatsOneSetPerStageSharingTheHandles) {
  const Fixture f;
  // At 0 stages there is no disturbance but still one safe set, the one for the initial state.
  for (const std::uint64_t stages : {0u, 1u, 3u}) {
    SCOPED_TRACE(stages);
    const FixedPlanRequest request = make_fixed_plan_request(
        scalar_system(stages), f.start, std::vector<std::vector<double>>(stages, {0.0}), f.gust,
        f.band, "r");
    EXPECT_EQ(request.disturbances.size(), stages);
    EXPECT_EQ(request.safe_sets.size(), stages + 1);
    // Comparing storage rather than contents shows that the copies share one record; an equal set
    // built anew would fail here.
    for (const auto& set : request.disturbances) {
      EXPECT_EQ(set.shared_storage(), f.gust.shared_storage());
    }
    for (const auto& set : request.safe_sets) {
      EXPECT_EQ(set.shared_storage(), f.band.shared_storage());
    }
    EXPECT_EQ(request.initial.shared_storage(), f.start.shared_storage());
    EXPECT_EQ(request.request_id, "r");
  }
}

// The built request runs exactly like the same request written out by hand.
TEST(FixedPlanRequestBuilder, RunsLikeTheRequestWrittenOut) {
  const Fixture f;
  const model::System system = scalar_system(2);
  // `system` is copied into the by-value parameter, so it can be used again for the hand-written
  // request and for the short plan below.
  const FixedPlanRequest built =
      make_fixed_plan_request(system, f.start, {{1.0}, {-1.0}}, f.gust, f.band, "same");
  const FixedPlanRequest by_hand{system, f.start, {{1.0}, {-1.0}}, {f.gust, f.gust},
                                 {f.band, f.band, f.band}, "same"};
  RunOptions options;
  const auto a = propagate_fixed_plan(built, 16, options);
  const auto b = propagate_fixed_plan(by_hand, 16, options);
  ASSERT_TRUE(std::holds_alternative<Tube>(a));
  ASSERT_TRUE(std::holds_alternative<Tube>(b));
  const auto& last_a = std::get<sets::VPolyhedron>(std::get<Tube>(a).stages.back().storage().representation);
  const auto& last_b = std::get<sets::VPolyhedron>(std::get<Tube>(b).stages.back().storage().representation);
  // From 0, control 1 gives {0.5, 1.5}; control -1 then gives -1, 0, 0 and 1. The value 0 is
  // reached twice and both rows are kept, hence 4.
  ASSERT_EQ(last_a.V.rows(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Exact and row by row, so both runs must produce their points in the same order as well as
    // with the same values.
    EXPECT_EQ(last_a.V.at(i, 0), last_b.V.at(i, 0));
  }

  // A plan of the wrong length is still the propagation's own refusal.
  const auto refused = propagate_fixed_plan(
      make_fixed_plan_request(system, f.start, {{1.0}}, f.gust, f.band, "short"), 16, options);
  ASSERT_TRUE(std::holds_alternative<DiagnosticList>(refused));
  // The full record is compared, detail included, so a change to its wording fails here too.
  EXPECT_EQ(std::get<DiagnosticList>(refused).front(),
            (Diagnostic{DiagnosticKind::Invalid, "fixed_plan.horizon",
                        "Controls, disturbances and safe sets must match the system horizon.",
                        "controls: 1 entry, the horizon needs 2"}));
}

// ---- make_plan_search (the builder of plan_search.hpp) ---------------------------------

// f(x) = x; a linear objective cannot be refused.
optimization::Objective identity_objective() {
  return std::get<optimization::Objective>(optimization::make_objective(
      optimization::LinearObjective{{1.0}, 0.0}, optimization::ObjectivePolicy{}));
}

TEST(PlanSearchBuilder, RepeatsOneSetPerStageAndKeepsTheDefaults) {
  const Fixture f;
  const optimization::Objective x = identity_objective();
  for (const std::uint64_t stages : {0u, 1u, 3u}) {
    SCOPED_TRACE(stages);
    const PlanSearch search = make_plan_search(
        scalar_system(stages), f.start,
        std::vector<std::vector<std::vector<double>>>(stages, {{1.0}, {-1.0}}), f.gust, f.band,
        "grid", x, 64, 32);
    EXPECT_EQ(search.disturbances.size(), stages);
    EXPECT_EQ(search.safe_sets.size(), stages + 1);
    for (const auto& set : search.disturbances) {
      EXPECT_EQ(set.shared_storage(), f.gust.shared_storage());
    }
    for (const auto& set : search.safe_sets) {
      EXPECT_EQ(set.shared_storage(), f.band.shared_storage());
    }
    EXPECT_EQ(search.candidates.size(), stages);
    EXPECT_EQ(search.request_id, "grid");
    // The two limits differ, so passing them on in swapped order would be noticed.
    EXPECT_EQ((std::pair{search.point_limit, search.vertex_limit}), (std::pair<std::uint64_t, std::uint64_t>{64, 32}));
    // Neither the reduction nor the tie tolerance was passed to the builder; these are the
    // defaults it leaves in place.
    EXPECT_EQ(search.reduction, Reduction::None);
    EXPECT_EQ(search.tie_tolerance, 1e-8);
  }
}

// x' = x + u + w from 0 under w in {-0.5, 0.5}, |x| <= 2 at every stage, candidates
// {1, 0, -1} twice, score the largest final x. The final states are s - 1, s and s + 1 for
// s = u0 + u1, so the plans with |s| = 2 (0 and 8) leave the band, and the smallest score,
// s + 1 = 0, belongs to s = -1: plans 5 (0, -1) and 6 (-1, 0).
TEST(PlanSearchBuilder, SearchesLikeTheSearchWrittenOut) {
  const Fixture f;
  const model::System system = scalar_system(2);
  const optimization::Objective x = identity_objective();
  const std::vector<std::vector<double>> list{{1.0}, {0.0}, {-1.0}};
  const PlanSearch built = make_plan_search(system, f.start, {list, list}, f.gust, f.band, "same", x, 16, 16);
  const PlanSearch by_hand{system, f.start, {list, list}, {f.gust, f.gust},
                           {f.band, f.band, f.band}, "same", x, 16, 16};
  const auto a = search_plans(built, RunOptions{}, {1});
  const auto b = search_plans(by_hand, RunOptions{}, {1});
  ASSERT_TRUE(std::holds_alternative<PlanSearchResult>(a));
  ASSERT_TRUE(std::holds_alternative<PlanSearchResult>(b));
  const PlanSearchResult& result = std::get<PlanSearchResult>(a);
  EXPECT_EQ(result, std::get<PlanSearchResult>(b));
  // Three candidates at each of two stages give 3 * 3 = 9 plans.
  EXPECT_EQ(result.plan_count, 9u);
  // 9 less the two plans that reach 3 or -3. Plans with s = 1 or s = -1 touch 2 or -2, and the
  // edge belongs to the band.
  EXPECT_EQ(result.feasible_plans, 7u);
  ASSERT_TRUE(result.best_plan.has_value());
  // Two plans share the score 0 and the one with the lower number is reported.
  EXPECT_EQ(*result.best_plan, 5u);
  EXPECT_EQ(result.best_worst_value, 0.0);
  // The count includes the best plan itself.
  EXPECT_EQ(result.ties, 2u);

  // Candidates for one stage short are still the search's own refusal.
  const auto refused = search_plans(
      make_plan_search(system, f.start, {list}, f.gust, f.band, "short", x, 16, 16), RunOptions{}, {1});
  ASSERT_TRUE(std::holds_alternative<DiagnosticList>(refused));
  EXPECT_EQ(std::get<DiagnosticList>(refused).front().code, "plan_search.horizon");
}

}  // namespace
}  // namespace rym
