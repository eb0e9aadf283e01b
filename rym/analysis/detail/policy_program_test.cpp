// The policy program against the closed loop of its own answer: with every comparison in
// it and every point of every block cut, the program is the exact robust program, so the
// policy read off its optimum must be certified by verify_policy on the stored bounds.

#include <rym/analysis/detail/policy_checks.hpp>
#include <rym/analysis/detail/policy_loop.hpp>
#include <rym/analysis/detail/policy_program.hpp>
#include <rym/analysis/policy.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/construct.hpp>
#include <testing/values.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <variant>
#include <vector>

namespace rym::detail {
namespace {

using test_values::value_of;

numeric::MatrixInput matrix(std::size_t rows, std::size_t columns, std::vector<double> values) {
  numeric::MatrixInput input;
  input.rows = rows;
  input.columns = columns;
  input.values = std::move(values);
  return input;
}

sets::Set box(std::vector<double> lower, std::vector<double> upper, bool vertices) {
  const sets::SetHeader header{"box", lower.size(), {}};
  return vertices ? value_of(sets::make_box_vertices(header, lower, upper))
                  : value_of(sets::make_box(header, lower, upper));
}

// n / 2 unit masses joined by springs (stiffness 1, damping 0.1), Euler step 0.1; the
// inputs push the end masses, the disturbances (+-0.05) the middle ones; positions within
// +-1, velocities within +-2, forces within +-1, from every mass displaced by 0.3. Far from
// the disturbances a state coordinate moves by 1e-8 or less over the first stages, so the
// gains on it may be as large as 1e11.
PolicyOptimization chain(std::size_t n, std::size_t T) {
  const std::size_t masses = n / 2;
  const double h = 0.1;
  std::vector<double> A(n * n, 0.0), B(n * 2, 0.0), E(n * 2, 0.0);
  for (std::size_t i = 0; i < masses; ++i) {
    const std::size_t x = 2 * i, v = 2 * i + 1;
    A[x * n + x] = 1.0;
    A[x * n + v] = h;
    A[v * n + v] = 1.0 - 0.1 * h;
    const double stiffness = (i > 0 ? 1.0 : 0.0) + (i + 1 < masses ? 1.0 : 0.0);
    if (i > 0) A[v * n + 2 * (i - 1)] += h;
    if (i + 1 < masses) A[v * n + 2 * (i + 1)] += h;
    A[v * n + x] -= h * stiffness;
  }
  B[1 * 2 + 0] = h;
  B[(n - 1) * 2 + 1] = h;
  E[(2 * (masses / 2) - 1) * 2 + 0] = h;
  E[(2 * (masses / 2) + 1) * 2 + 1] = h;
  model::SystemDefinition definition;
  definition.dimensions = {n, 2, 2};
  model::DynamicsInput dynamics;
  dynamics.A = matrix(n, n, std::move(A));
  dynamics.B = matrix(n, 2, std::move(B));
  dynamics.E = matrix(n, 2, std::move(E));
  dynamics.offset.assign(n, 0.0);
  definition.dynamics = std::move(dynamics);
  std::vector<double> times(T + 1);
  for (std::size_t k = 0; k <= T; ++k) times[k] = static_cast<double>(k);
  model::System system = value_of(model::make_system(definition, times));
  std::vector<double> start(n, 0.0), lower(n), upper(n), objective(n, 0.0);
  for (std::size_t i = 0; i < masses; ++i) {
    start[2 * i] = 0.3;
    lower[2 * i] = -1.0;
    upper[2 * i] = 1.0;
    lower[2 * i + 1] = -2.0;
    upper[2 * i + 1] = 2.0;
  }
  objective[n - 2] = 1.0;
  optimization::Objective linear = std::get<optimization::Objective>(optimization::make_objective(
      optimization::LinearObjective{objective, 0.0}, optimization::ObjectivePolicy{}));
  return PolicyOptimization{system,
                            value_of(sets::make_singleton(sets::SetHeader{"x0", n, {}}, start)),
                            box({-1.0, -1.0}, {1.0, 1.0}, false),
                            std::vector<sets::Set>(T, box({-0.05, -0.05}, {0.05, 0.05}, true)),
                            std::vector<sets::Set>(T + 1, box(lower, upper, false)),
                            linear,
                            "chain",
                            FullState{},
                            {},
                            1000};
}

TEST(PolicyProgram, ExactProgramOptimumIsCertifiedOnAChainWithBarelyMovingStates) {
  for (const std::size_t T : {6, 10}) {
    SCOPED_TRACE(T);
    const PolicyOptimization problem = chain(12, T);
    RunOptions options;
    options.absolute_tolerance = 1e-8;
    options.relative_tolerance = 1e-8;
    const auto checked = std::get<CheckedPolicyProblem>(check_policy_problem(problem, options, true, false));
    std::vector<std::vector<double>> centres;
    for (std::size_t b = 0; b < checked.points.size(); ++b) {
      const std::size_t d = b == 0 ? 12 : b <= T ? 2 : 0;  // a state sample has no error
      centres.push_back(box_centre(checked.points[b], checked.counts[b], d));
    }
    const PolicyModel model(problem, checked.samples, checked.points, checked.counts, centres);
    AffinePolicy skeleton{problem.system, checked.samples, {}, {}, centres[0], {}, {}};
    const auto errors = centres.begin() + 1 + static_cast<std::ptrdiff_t>(T);
    skeleton.nominal_disturbances.assign(centres.begin() + 1, errors);
    skeleton.nominal_errors.assign(errors, centres.end());
    // Every comparison of every stage with its stored bound, and the objective; every
    // point of every block cut: the exact robust program.
    std::vector<ProgramForm> forms;
    std::vector<double> uppers;
    for (std::size_t k = 0; k <= T; ++k) {
      for (const auto& c : comparisons_of(problem.safe_sets[k], false, k, 12)) {
        forms.push_back(ProgramForm{false, k, c.direction, 0.0, false});
        uppers.push_back(c.bound);
      }
      if (k == T) break;
      for (const auto& c : comparisons_of(control_set(problem, k), true, k, 2)) {
        forms.push_back(ProgramForm{true, k, c.direction, 0.0, false});
        uppers.push_back(c.bound);
      }
    }
    std::vector<double> objective(12, 0.0);
    objective[10] = 1.0;
    forms.push_back(ProgramForm{false, T, objective, 0.0, true});
    PolicyProgram program(model, checked.control_boxes, PolicyProgram::Mode::Objective, 1e6, forms, uppers);
    for (std::size_t id = 0; id < forms.size(); ++id) {
      (void)program.activate(id);
      for (std::size_t b = 0; b < model.blocks.size(); ++b) {
        for (std::size_t point = 0; point < model.blocks[b].count; ++point) (void)program.add_cut(id, b, point);
      }
    }
    ASSERT_EQ(program.lp.solve(), LinearProgram::Status::Optimal);
    const std::vector<double> x(program.lp.primal().begin(), program.lp.primal().end());
    const AffinePolicy policy = program.policy_at(x, skeleton);
    const PolicyVerifyOutcome verified = verify_policy(problem, policy, options);
    EXPECT_TRUE(std::holds_alternative<PolicyCertificate>(verified)) << "outcome " << verified.index();
  }
}

}  // namespace
}  // namespace rym::detail
