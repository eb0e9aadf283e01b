#include <rym/analysis/request.hpp>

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
  return value_of(model::make_system(definition, model::uniform_times(stages)));
}

struct Fixture {
  sets::Set start = value_of(sets::make_singleton({"start", 1, {}}, {0.0}));
  sets::Set gust = value_of(sets::make_box_vertices({"gust", 1, {}}, {-0.5}, {0.5}));
  sets::Set band = value_of(sets::make_box({"band", 1, {}}, {-2.0}, {2.0}));
};

TEST(FixedPlanRequestBuilder, RepeatsOneSetPerStageSharingTheHandles) {
  const Fixture f;
  for (const std::uint64_t stages : {0u, 1u, 3u}) {
    SCOPED_TRACE(stages);
    const FixedPlanRequest request = make_fixed_plan_request(
        scalar_system(stages), f.start, std::vector<std::vector<double>>(stages, {0.0}), f.gust,
        f.band, "r");
    EXPECT_EQ(request.disturbances.size(), stages);
    EXPECT_EQ(request.safe_sets.size(), stages + 1);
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
  ASSERT_EQ(last_a.V.rows(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(last_a.V.at(i, 0), last_b.V.at(i, 0));
  }

  // A plan of the wrong length is still the propagation's own refusal.
  const auto refused = propagate_fixed_plan(
      make_fixed_plan_request(system, f.start, {{1.0}}, f.gust, f.band, "short"), 16, options);
  ASSERT_TRUE(std::holds_alternative<DiagnosticList>(refused));
  EXPECT_EQ(std::get<DiagnosticList>(refused).front(),
            (Diagnostic{DiagnosticKind::Invalid, "fixed_plan.horizon",
                        "Controls, disturbances and safe sets must match the system horizon.",
                        "controls: 1 entry, the horizon needs 2"}));
}

}  // namespace
}  // namespace rym
