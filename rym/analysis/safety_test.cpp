// Public calls that could reach memory they do not own. Every public entry point that
// takes a length it relies on is driven with that length one too short and one too long,
// each argument a heap vector of exactly the wrong length, so that under AddressSanitizer
// (`make asan`) a read or write past it is reported even where the answer looks right.
// And every handle is used after it has been moved from.

#include <rym/analysis/fixed_plan.hpp>
#include <rym/analysis/run_control.hpp>
#include <rym/analysis/worst_case.hpp>
#include <rym/model/observation.hpp>
#include <rym/model/system.hpp>
#include <rym/numeric/dense.hpp>
#include <rym/numeric/diagnostics.hpp>
#include <rym/optimization/evaluate.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/optimization/quadratic_check.hpp>
#include <rym/sets/set.hpp>

#include <testing/values.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rym {
namespace {

using test_values::value_of;

// n = 2 states, m = 1 control, p = 1 external input; one stage.
constexpr std::size_t kN = 2;
// With a length of 1 for control and external input, one too short means an empty vector, so the
// table covers that case as well.
constexpr std::size_t kM = 1;
constexpr std::size_t kP = 1;

// The size constructor makes the vector hold exactly `length` values, none for 0. Growing it step
// by step could leave spare capacity in which a stray access would be harder to detect.
std::vector<double> filled(std::size_t length) { return std::vector<double>(length, 0.5); }

// Zero rows are allowed: matrix(0, kN) has no entries but keeps its column count, which the
// polyhedron cases use for their unused parts.
numeric::Matrix matrix(std::size_t rows, std::size_t columns) {
  return value_of(numeric::make_matrix(numeric::MatrixInput{rows, columns, filled(rows * columns)}));
}

numeric::Vector vector(std::size_t length) { return value_of(numeric::make_vector(filled(length))); }

// Everything except the offset has a fixed, matching shape, so a caller that passes another
// `offset_length` introduces exactly one error.
model::SystemDefinition definition(std::size_t offset_length = kN) {
  model::SystemDefinition made{{kN, kM, kP}, 0, {}, {}};
  // The empty initializer selects the first alternative of `dynamics`, and this get relies on that
  // being DynamicsInput.
  auto& dynamics = std::get<model::DynamicsInput>(made.dynamics);
  dynamics.A = {kN, kN, {1.0, 0.0, 0.0, 1.0}};
  dynamics.B = {kN, kM, filled(kN * kM)};
  dynamics.E = {kN, kP, filled(kN * kP)};
  dynamics.offset = filled(offset_length);
  return made;
}

// Two state times bound one stage, so the horizon T is 1 throughout the table.
const std::vector<double> kTimes{0.0, 1.0};

// Builds a new system at each call, so a test that moves from one cannot affect another.
model::System system() { return value_of(model::make_system(definition(), kTimes)); }

sets::Set singleton(std::size_t n) {
  return value_of(sets::make_singleton(sets::SetHeader{"point", n, {}}, vector(n)));
}

// Contains every point of its space, so as a safe set it never rules out a state and only the
// lengths decide the outcome.
sets::Set universal(std::size_t n) {
  return value_of(sets::make_universal(sets::SetHeader{"all", n, {}}));
}

optimization::Objective linear(std::size_t n) {
  const optimization::ObjectiveDescription description{optimization::LinearObjective{filled(n), 0.0}};
  return std::get<optimization::Objective>(optimization::make_objective(description, {}));
}

// The correct call is request(1, kM, 2): one control for the single stage, and T + 1 = 2 safe
// sets. The one disturbance is fixed and right, so a refusal comes from the arguments.
FixedPlanRequest request(std::size_t controls, std::size_t control_length,
                         std::size_t safe_sets) {
  FixedPlanRequest made{system(), singleton(kN), {}, {singleton(kP)}, {}, "lengths"};
  made.controls.assign(controls, filled(control_length));
  made.safe_sets.assign(safe_sets, universal(kN));
  return made;
}

// Reads outcomes that carry a single Diagnostic. The two analysis outcomes below refuse with a
// list instead; their plain overloads win over this template for an exact match.
std::optional<Diagnostic> refusal_of(const auto& outcome) {
  if (const auto* refused = std::get_if<Diagnostic>(&outcome)) {
    return *refused;
  }
  return std::nullopt;
}

// Gives the first entry, which relies on a refusal list not being empty. Other alternatives, a
// Failure among them, also come back as no value: it means "not refused" and not "succeeded".
std::optional<Diagnostic> refusal_of(const FixedPlanOutcome& outcome) {
  if (const auto* refused = std::get_if<DiagnosticList>(&outcome)) {
    return refused->front();
  }
  return std::nullopt;
}

// An EmptyDomain is likewise no refusal here, so a test that expects one has to look at the
// outcome itself.
std::optional<Diagnostic> refusal_of(const WorstCaseOutcome& outcome) {
  if (const auto* refused = std::get_if<DiagnosticList>(&outcome)) {
    return refused->front();
  }
  return std::nullopt;
}

// One row of the length table: an entry point, the length it needs, and the refusal it owes for
// another one.
struct Case {
  const char* entry_point;
  // Must be at least 1, because the test subtracts 1 and an unsigned 0 would wrap round to a huge
  // length.
  std::size_t correct_length;
  // Calls the entry point with the length under test in place of the correct one.
  std::function<std::optional<Diagnostic>(std::size_t)> call;
  // Kept without a detail, since that text changes with the length and the test checks it
  // separately.
  Diagnostic expected;
};

Diagnostic invalid(const char* code, const char* message, const char* detail = "") {
  return Diagnostic{DiagnosticKind::Invalid, code, message, detail};
}

// Each row varies one length and keeps the other arguments valid, so the expected code points at a
// single check. Rows that use the vectors below capture them by value, because the returned
// functions outlive these locals.
std::vector<Case> cases() {
  const std::vector<double> u = filled(kM);
  const std::vector<double> w = filled(kP);
  const std::vector<double> x = filled(kN);
  return {
      {"System::step x", kN,
       [=](std::size_t length) { return refusal_of(system().step(0, filled(length), u, w)); },
       invalid("model.step.state", "Expected a finite state vector of dimension n")},
      {"System::step u", kM,
       [=](std::size_t length) { return refusal_of(system().step(0, x, filled(length), w)); },
       invalid("model.step.control", "Expected a finite control vector of dimension m")},
      {"System::step w", kP,
       [=](std::size_t length) { return refusal_of(system().step(0, x, u, filled(length))); },
       invalid("model.step.external", "Expected a finite external vector of dimension p")},
      {"System::step_into x", kN,
       [=](std::size_t length) {
         // The output has the right size here, so the state is the only thing wrong.
         std::vector<double> out(kN);
         return refusal_of(system().step_into(0, filled(length), u, w, out));
       },
       invalid("model.step.state", "Expected a finite state vector of dimension n")},
      {"System::step_into out", kN,
       [=](std::size_t length) {
         // Here the output is under test: with one element too few, a write of all n results would
         // run past its end.
         std::vector<double> out(length);
         return refusal_of(system().step_into(0, x, u, w, out));
       },
       invalid("model.step.output", "Expected an output vector of dimension n")},
      {"make_system offset", kN,
       [](std::size_t length) {
         return refusal_of(model::make_system(definition(length), kTimes));
       },
       invalid("model.dynamics.coefficients",
               "Expected finite A(n,n), B(n,m), E(n,p), offset(n) with valid storage")},
      {"make_matrix(MatrixInput) values", kN * kN,
       [](std::size_t length) {
         // The shape stays 2 by 2, so 3 and 5 values are tried against the 4 it needs.
         return refusal_of(numeric::make_matrix(numeric::MatrixInput{kN, kN, filled(length)}));
       },
       invalid("numeric.dense.storage", "Authored dense storage must equal rows times columns.")},
      {"make_singleton point", kN,
       [](std::size_t length) {
         return refusal_of(sets::make_singleton(sets::SetHeader{"p", kN, {}}, vector(length)));
       },
       invalid("sets.singleton.shape", "Singleton point length must equal ambient dimension.")},
      {"make_h_polyhedron b", 3,
       [](std::size_t length) {
         // Three rows in two columns, so `b` needs 3 entries and gets 2 or 4. The other matrix and
         // vector have zero rows and agree with each other.
         return refusal_of(sets::make_h_polyhedron(
             sets::SetHeader{"h", kN, {}},
             sets::HPolyhedron{matrix(3, kN), vector(length), matrix(0, kN), vector(0)},
             std::nullopt));
       },
       invalid("sets.h.shape",
               "H matrices require ambient columns and one scalar per constraint row.")},
      {"make_v_polyhedron V columns", kN,
       [](std::size_t length) {
         // The vertex matrix is consistent in itself at each length, for example 2 by 3 with 6
         // values; only its column count disagrees with the ambient dimension 2.
         return refusal_of(sets::make_v_polyhedron(
             sets::SetHeader{"v", kN, {}}, sets::VPolyhedron{matrix(2, length), matrix(0, kN)},
             std::nullopt));
       },
       invalid("sets.v.shape", "V vertices and rays require ambient columns.")},
      {"check_quadratic rows", kN,
       [](std::size_t length) {
         // Has `length` rows and 2 columns, so 1 by 2 and 3 by 2 are refused as not square. The
         // zeros let the 2 by 2 case pass the quadratic check.
         const auto zeros = value_of(numeric::make_matrix(
             numeric::MatrixInput{length, kN, std::vector<double>(length * kN, 0.0)}));
         return refusal_of(optimization::check_quadratic(zeros, 0.0, 0.0));
       },
       invalid("objective.square", "Quadratic matrix must be square.")},
      {"make_objective quadratic linear term", kN,
       [](std::size_t length) {
         optimization::ObjectiveDescription description{optimization::QuadraticObjective{}};
         auto& quadratic = std::get<optimization::QuadraticObjective>(description);
         // The identity is square and positive definite, so nothing but the linear term's length
         // can be refused.
         quadratic.quadratic = {kN, kN, {1.0, 0.0, 0.0, 1.0}};
         quadratic.linear = filled(length);
         return refusal_of(optimization::make_objective(description, {}));
       },
       invalid("objective.shape", "Quadratic matrix must be square and match the linear term.")},
      {"make_objective residual target", kN,
       [](std::size_t length) {
         optimization::ObjectiveDescription description{optimization::ResidualObjective{}};
         auto& residual = std::get<optimization::ResidualObjective>(description);
         // The map has 2 rows, so the target needs 2 values whatever the number of columns.
         residual.map = {kN, kN, filled(kN * kN)};
         residual.target = filled(length);
         return refusal_of(optimization::make_objective(description, {}));
       },
       invalid("objective.shape", "Residual target must match map rows.")},
      {"evaluate point", kN,
       [](std::size_t length) {
         return refusal_of(optimization::evaluate(linear(kN), filled(length)));
       },
       invalid("objective.point", "Point dimension does not match objective.")},
      {"evaluate_worst_case objective dimension", kN,
       [](std::size_t length) {
         // The set stays in dimension 2 while the objective has 1 or 3 coefficients. Both are
         // valid alone and clash only when combined.
         return refusal_of(evaluate_worst_case(singleton(kN), linear(length), 1, RunOptions{}));
       },
       invalid("worst_case.dimension", "Set and objective dimensions differ.")},
      {"propagate_fixed_plan controls", 1,
       [](std::size_t length) {
         // Tries 0 and 2 controls for the single stage, each of them of the right length.
         return refusal_of(propagate_fixed_plan(request(length, kM, 2), 16, RunOptions{}));
       },
       invalid("fixed_plan.horizon",
               "Controls, disturbances and safe sets must match the system horizon.")},
      {"propagate_fixed_plan control length", kM,
       [](std::size_t length) {
         // One control as the horizon asks, but with 0 or 2 components. This passes the horizon
         // check and is refused at the stage, under another code.
         return refusal_of(propagate_fixed_plan(request(1, length, 2), 16, RunOptions{}));
       },
       invalid("fixed_plan.stage.dimension",
               "Control or disturbance dimension differs from model.")},
      {"propagate_fixed_plan safe sets", 2,
       [](std::size_t length) {
         // Tries 1 and 3 safe sets against T + 1 = 2; a single one would match the number of
         // stages but not the number of states.
         return refusal_of(propagate_fixed_plan(request(1, kM, length), 16, RunOptions{}));
       },
       invalid("fixed_plan.horizon",
               "Controls, disturbances and safe sets must match the system horizon.")},
  };
}

TEST(PublicLengths, OneTooShortAndOneTooLongAreRefused) {
  for (const Case& row : cases()) {
    SCOPED_TRACE(row.entry_point);
    // Without this, a row whose other arguments were invalid could be refused at every length and
    // still seem to test the length.
    EXPECT_EQ(row.call(row.correct_length), std::nullopt) << "the correct length is accepted";
    for (const std::size_t length : {row.correct_length - 1, row.correct_length + 1}) {
      SCOPED_TRACE(length);
      // A copy that can be changed, because the detail is cleared before the comparison.
      std::optional<Diagnostic> refused = row.call(length);
      ASSERT_TRUE(refused.has_value());
      // The detail names the wrong length; the rest is the row's fixed refusal.
      EXPECT_NE(refused->detail.find(std::to_string(length)), std::string::npos)
          << refused->detail;
      // The detail has been checked above, so it is dropped to let the remaining fields match the
      // row.
      refused->detail.clear();
      EXPECT_EQ(refused, row.expected);
    }
  }
}

// A channel is validated against the state times; with none there is no stage count.
TEST(PublicLengths, ChannelWithoutStateTimesIsRefused) {
  // The channel input is left at its defaults; the empty time list has to be reported whatever the
  // channel holds.
  const std::vector<double> none;
  const model::SystemDimensions dimensions{kN, kM, kP};
  EXPECT_EQ(refusal_of(model::validate_channel(model::ObservationChannelInput{}, dimensions, none)),
            invalid("model.times", "Expected at least one finite state time"));
}

// The view overload trusts no more than `count`: one short of the extent is refused before
// a coefficient is read, one beyond it is simply not read.
TEST(PublicLengths, DenseViewCountBelowTheExtentIsRefusedAndAboveItIgnored) {
  // With strides 2 and 1, entry (1, 1) of the 2 by 2 view lies at index 1 * 2 + 1 * 1 = 3, so 4
  // values are needed and 3 fall one short.
  const std::vector<double> short_values = filled(3);
  EXPECT_EQ(refusal_of(numeric::make_matrix(numeric::DenseView{
                short_values.data(), 3, 2, 2, 2, 1, numeric::DenseLayout::RowMajor})),
            invalid("numeric.dense.storage", "Dense storage does not cover the addressed extent.",
                    "3 values, the strides address 4"));
  // The fifth value, at index 4, lies beyond the last addressed index 3 and has no effect.
  const std::vector<double> long_values = filled(5);
  const auto made = numeric::make_matrix(
      numeric::DenseView{long_values.data(), 5, 2, 2, 2, 1, numeric::DenseLayout::RowMajor});
  ASSERT_TRUE(std::holds_alternative<numeric::Matrix>(made));
  EXPECT_EQ(std::get<numeric::Matrix>(made).at(1, 1), 0.5);
}

// A move hands the record over and leaves the moved-from handle on a shared empty record
// that no reference count tracks: every accessor on it answers as for an empty value.
TEST(MovedFromHandles, AreLeftOnAnEmptyRecord) {
  numeric::Matrix m = matrix(2, 3);
  const numeric::Matrix moved_m = std::move(m);
  EXPECT_EQ(moved_m.shared_storage().use_count(), 1);  // handed over, not shared
  EXPECT_EQ(moved_m.at(1, 2), 0.5);
  EXPECT_EQ(m.rows(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(m.columns(), 0u);
  EXPECT_EQ(m.shared_storage().use_count(), 0);
  // Moving from a handle that is already empty must work too: the target gives up its 1 by 1
  // matrix and both end up empty.
  numeric::Matrix reused = matrix(1, 1);
  reused = std::move(m);
  EXPECT_EQ(reused.rows(), 0u);
  EXPECT_EQ(m.rows(), 0u);

  numeric::Vector v = vector(3);
  // Vector and Objective go through move assignment, Set and System through move construction;
  // Matrix is taken through both.
  numeric::Vector assigned_v = vector(1);
  assigned_v = std::move(v);
  EXPECT_EQ(assigned_v.size(), 3u);
  EXPECT_EQ(v.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(v.values().empty());

  sets::Set set = singleton(kN);
  const sets::Set moved_set = std::move(set);
  EXPECT_EQ(moved_set.description()->id, "point");
  // Taken after the move, so this describes the record left behind: an empty set of dimension 0,
  // not the singleton.
  const auto left = set.description();  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(left->id, "");
  EXPECT_EQ(left->ambient_dimension, 0u);
  EXPECT_EQ(left->definition, "rym.empty");
  EXPECT_EQ(left->boundedness, sets::kBounded);
  EXPECT_TRUE(std::holds_alternative<sets::Empty>(set.representation()));

  model::System model = system();
  const model::System moved_model = std::move(model);
  EXPECT_EQ(moved_model.stage_count(), 1u);
  EXPECT_EQ(model.stage_count(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(model.dimensions(), model::SystemDimensions{});
  const std::vector<double> none;
  // With 0 stages the range [0, 0) holds no stage, so even stage 0 is refused. The empty vectors
  // fit the dimensions 0, 0 and 0 and are not the cause.
  EXPECT_EQ(refusal_of(model.step(0, none, none, none)),
            invalid("model.stage", "Expected a transition stage in [0,T)",
                    "stage 0, the system has 0 stages"));

  optimization::Objective objective = linear(kN);
  optimization::Objective assigned_objective = linear(1);
  assigned_objective = std::move(objective);
  EXPECT_EQ(assigned_objective.dimension(), kN);
  EXPECT_EQ(objective.dimension(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(objective.policy(), optimization::ObjectivePolicy{});
  // An objective of dimension 0 accepts the empty point, so this evaluates to 0.0 instead of being
  // refused.
  EXPECT_EQ(optimization::evaluate(objective, none), (Outcome<double>{0.0}));
}

// The analyses take moved-from handles like any others: a refusal, never a crash.
TEST(MovedFromHandles, AnalysesRefuseThemByTheirRules) {
  sets::Set set = singleton(kN);
  optimization::Objective objective = linear(kN);
  // std::move alone is only a cast. Constructing these handles is what empties `set` and
  // `objective`.
  const sets::Set kept_set = std::move(set);
  // Both moved-from handles have dimension 0, so the dimension check finds no mismatch and the
  // empty set yields an EmptyDomain, not a refusal.
  const optimization::Objective kept_objective = std::move(objective);
  // NOLINTNEXTLINE(bugprone-use-after-move)
  EXPECT_EQ(std::get<EmptyDomain>(evaluate_worst_case(set, objective, 1, RunOptions{})),
            EmptyDomain{});
  FixedPlanRequest plan = request(1, kM, 2);
  // Only the system leaves the plan. Its horizon drops to 0 while the lists still hold the entries
  // for one stage, so the lengths no longer match.
  const model::System kept_system = std::move(plan.system);
  EXPECT_EQ(refusal_of(propagate_fixed_plan(plan, 16, RunOptions{})),
            invalid("fixed_plan.horizon",
                    "Controls, disturbances and safe sets must match the system horizon.",
                    "controls: 1 entry, the horizon needs 0"));
}

}  // namespace
}  // namespace rym
