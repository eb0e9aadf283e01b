// A double integrator pushed by a bounded disturbance, kept inside a band: the tube of
// reached states and the largest final position.
#include <rym/rym.hpp>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>
#include <vector>

// The value of a Result, Outcome or analysis outcome (alternative 0); anything else is
// printed and ends the program: a refusal or failure with its message and detail, a robust
// violation with its stage, point and scenario, an empty reach with its stage.
template <class T, class... Other>
T take(std::variant<T, Other...> answer) {
  if (answer.index() != 0) {
    std::visit([&](const auto& why) {
      if constexpr (requires { why.message; })
        std::fprintf(stderr, "%s %s\n", why.message.c_str(), why.detail.c_str());
      else if constexpr (requires { why.front().message; })
        std::fprintf(stderr, "%s %s\n", why.front().message.c_str(), why.front().detail.c_str());
      else if constexpr (requires { why.violating_successor; }) {
        std::fprintf(stderr, "unsafe at stage %llu:", static_cast<unsigned long long>(why.stage));
        for (const double x : why.violating_successor) std::fprintf(stderr, " %g", x);
        std::fprintf(stderr, ", from initial point %llu through disturbance points",
                     static_cast<unsigned long long>(why.initial_index));
        for (const auto l : why.disturbance_indices)
          std::fprintf(stderr, " %llu", static_cast<unsigned long long>(l));
        std::fprintf(stderr, "\n");
      } else if constexpr (requires { why.stage; })
        std::fprintf(stderr, "no point left at stage %llu\n",
                     static_cast<unsigned long long>(why.stage));
      else std::fprintf(stderr, "answer %zu instead of a value\n", answer.index());
    }, answer);
    std::exit(EXIT_FAILURE);
  }
  return std::get<0>(std::move(answer));
}

int main() {
  using namespace rym;
  using numeric::MatrixInput;
  model::SystemDefinition integrator;  // x = (position, velocity); u and w act on the velocity
  integrator.dimensions = {2, 1, 1};
  integrator.dynamics = model::DynamicsInput{MatrixInput{2, 2, {1, 1, 0, 1}},
                                             MatrixInput{2, 1, {0.5, 1}},
                                             MatrixInput{2, 1, {0, 1}}, {0, 0}};
  const auto system = take(model::make_system(integrator, model::uniform_times(3)));
  const auto start = take(sets::make_box_vertices({"start", 2, {}}, {-0.5, -0.1}, {0.5, 0.1}));
  const auto push = take(sets::make_box_vertices({"push", 1, {}}, {-0.1}, {0.1}));
  const auto A = take(numeric::make_matrix(MatrixInput{2, 2, {1, 0, -1, 0}}));
  const auto b = take(numeric::make_vector(std::vector<double>{3, 3}));
  const auto band = take(sets::make_h_polyhedron({"band", 2, {}}, A, b));  // |position| <= 3
  RunOptions options;
  options.absolute_tolerance = options.relative_tolerance = 1e-9;
  const auto tube = take(propagate_fixed_plan(
      make_fixed_plan_request(system, start, {{0.5}, {0}, {-0.5}}, push, band, "first"), 64,
      options));
  const auto position =
      take(optimization::make_objective(optimization::LinearObjective{{1, 0}, 0}, {}));
  const auto worst = take(evaluate_worst_case(tube.stages.back(), position, 64, options));
  std::printf("%zu end states, largest final position %g\n",
              take(sets::points(tube.stages.back())).count(), worst.worst_value);
}
