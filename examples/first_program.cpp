// A double integrator pushed by a bounded disturbance, kept inside a band: the tube of
// reached states and the largest final position.
#include <rym/rym.hpp>

#include <cstdlib>
#include <iostream>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// The value of an answer (alternative 0); any other answer, a refusal, a failure, a robust
// violation with its scenario or an empty reach, is printed and ends the program.
template <class T, class... Other>
T take(std::variant<T, Other...> answer) {
  if (answer.index() == 0) return std::get<0>(std::move(answer));
  std::visit([](const auto& why) {
    if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(why)>, T>) std::cerr << why << '\n';
  }, answer);
  std::exit(EXIT_FAILURE);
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
  std::cout << tube << '\n' << worst << '\n';
}
