#include <rym/rym.hpp>
#include <cstdlib>
#include <iostream>
#include <type_traits>
#include <utility>
#include <variant>
// The value of an answer (alternative 0); any other answer is printed and ends the program.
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
  const auto safe = take(sets::make_box({"safe", 2, {"position", "velocity"}}, {-3, -1}, {3, 1}));
  const auto thrust = take(sets::make_box({"thrust", 1, {}}, {-1}, {1}));  // |u| <= 1
  const auto behind =  // the worst of -position: as small as possible, as far as possible
      take(optimization::make_objective(optimization::LinearObjective{{-1, 0}, 0}, {}));
  const RunOptions options{{}, {}, 1e-9, 1e-9, {}};  // stop, deadline, tolerances, progress
  const auto guess = make_fixed_plan_request(system, start, {{1}, {1}, {1}}, push, safe, "guess");
  std::cout << to_string(verify_fixed_plan(guess, options), guess.safe_sets) << '\n';
  const auto best = take(optimize_plan(
      make_plan_optimization(system, start, thrust, push, safe, behind), options));
  std::cout << best << '\n';
  const auto check = make_fixed_plan_request(system, start, best.controls, push, safe, "best");
  std::cout << to_string(verify_fixed_plan(check, options), check.safe_sets) << '\n';
}
