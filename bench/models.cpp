/*
 * Builds the inputs the benchmarks run on: the B08 model, a plan search over a control grid,
 * fixed-plan requests of several dimensions, and the run tolerances. Library objects made here go
 * through factories that return a variant, and `take` either moves the object out or throws, so a
 * refused input stops the setup. Requests with a stage count N hold N controls, N disturbance sets
 * and N + 1 safe sets, because the initial state needs one too. The longer B08 requests start with
 * empty controls and disturbances, which append_b08_stages must fill before use. The builders
 * share no mutable state.
 */
#include "models.hpp"

#include <rym/numeric/dense.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace rym::bench {
namespace {

// Deduces T as the first alternative and selects it by index, so it fits any factory whose success
// value comes first. The contents of the other alternatives are not carried into the exception.
template <class T, class... Others>
T take(std::variant<T, Others...>&& result) {
  if (T* value = std::get_if<0>(&result)) {
    // `result` has a name and is an lvalue here, so without the move the value would be copied.
    return std::move(*value);
  }
  throw std::runtime_error("benchmark input refused");
}

// `values` holds rows * columns numbers, row after row. Zero rows with an empty list are valid
// arguments here and fill the second part of every V-polyhedron below.
numeric::Matrix matrix(std::size_t rows, std::size_t columns, std::vector<double> values) {
  return take(numeric::make_matrix(numeric::MatrixInput{rows, columns, std::move(values)}));
}

// The whole space, used as the safe set of the synthetic requests so that no state is excluded and
// propagation runs through all stages.
sets::Set universal(std::string id, std::uint64_t dimension) {
  return take(sets::make_universal(sets::SetHeader{std::move(id), dimension, {}}));
}

}  // namespace

B08Model make_b08_model() { return driver::detail::build_b08_inputs(); }

// Seven levels at each of four stages span 7^4 = 2401 plans. Each level is a vector of one entry
// because the model has a single control.
PlanSearch make_b08_grid_search(const B08Model& model) {
  const std::vector<std::vector<double>> controls{{-0.6}, {-0.4}, {-0.2}, {0.0},
                                                  {0.2},  {0.4},  {0.6}};
  return PlanSearch{model.system,     model.initial,   {controls, controls, controls, controls},
                    model.disturbances, model.safe_sets, "b08-grid",
                    model.objective,  256,             256};
}

// The array type fixes the horizon at four stages, and each scalar is wrapped in a vector of its
// own.
FixedPlanRequest make_b08_request(const B08Model& model, const std::array<double, 4>& plan) {
  return FixedPlanRequest{model.system,
                          model.initial,
                          {{plan[0]}, {plan[1]}, {plan[2]}, {plan[3]}},
                          model.disturbances,
                          model.safe_sets,
                          "b08-plan"};
}

// With unit coefficients and zero control, each stage adds one of four values to the state. Two
// stages make 16 sums but only 7 distinct values, -3 to 3, while the benchmark's successor count
// goes by the sums.
FixedPlanRequest make_scalar_chain(std::uint64_t stages) {
  model::SystemDefinition definition;
  definition.dimensions = model::SystemDimensions{1, 1, 1};
  definition.time_domain = 0;
  definition.dynamics = model::DynamicsInput{numeric::MatrixInput{1, 1, {1.0}},
                                             numeric::MatrixInput{1, 1, {1.0}},
                                             numeric::MatrixInput{1, 1, {1.0}},
                                             {0.0}};
  std::vector<double> times;
  // Inclusive bound: N stages lie between N + 1 time points, so 3 stages need the times 0, 1, 2,
  // 3.
  for (std::uint64_t k = 0; k <= stages; ++k) {
    times.push_back(static_cast<double>(k));
  }
  model::System system = take(model::make_system(definition, times));

  const std::vector<double> origin{0.0};
  sets::Set initial = take(
      sets::make_singleton(sets::SetHeader{"x0", 1, {}}, take(numeric::make_vector(origin))));
  // -0.5 and 0.5 lie inside the hull of the outer two, yet they are listed as points so that every
  // stage branches four ways.
  const sets::Set disturbance = take(sets::make_v_polyhedron(
      sets::SetHeader{"w", 1, {}},
      sets::VPolyhedron{matrix(4, 1, {-1.5, -0.5, 0.5, 1.5}), matrix(0, 1, {})}, std::nullopt));
  const sets::Set safe = universal("safe", 1);

  const auto count = static_cast<std::size_t>(stages);
  // The vectors use parentheses for "count copies of"; braces could be taken as a list of
  // elements. Three stages give 3 controls, 3 disturbances and 4 safe sets.
  return FixedPlanRequest{std::move(system),
                          std::move(initial),
                          std::vector<std::vector<double>>(count, std::vector<double>{0.0}),
                          std::vector<sets::Set>(count, disturbance),
                          std::vector<sets::Set>(count + 1, safe),
                          "chain"};
}

namespace {

// The same matrices at every stage, on times 0 to `stages`, with a zero constant term as long as
// the state. The matrix shapes must agree with `dimensions`: {4, 1, 2} goes with 4x4, 4x1 and 4x2.
model::System constant_model(const model::SystemDimensions& dimensions,
                             numeric::MatrixInput A, numeric::MatrixInput B,
                             numeric::MatrixInput E, std::uint64_t stages) {
  model::SystemDefinition definition;
  definition.dimensions = dimensions;
  definition.time_domain = 0;
  definition.dynamics = model::DynamicsInput{std::move(A), std::move(B), std::move(E),
                                             std::vector<double>(dimensions.state, 0.0)};
  std::vector<double> times;
  for (std::uint64_t k = 0; k <= stages; ++k) {
    times.push_back(static_cast<double>(k));
  }
  return take(model::make_system(definition, times));
}

sets::Set corners(std::string id, std::vector<double> values, std::size_t width = 2) {
  // Read before `values` is moved from below. Eight values of width 2 make 4 points; the length
  // has to be a multiple of `width`, which must not be zero.
  const std::size_t rows = values.size() / width;
  return take(sets::make_v_polyhedron(
      sets::SetHeader{std::move(id), width, {}},
      sets::VPolyhedron{matrix(rows, width, std::move(values)), matrix(0, width, {})},
      std::nullopt));
}

// The dimension comes from the number of values, so it must equal the state dimension of the model
// the point is used with.
sets::Set point(std::string id, const std::vector<double>& values) {
  return take(sets::make_singleton(sets::SetHeader{std::move(id), values.size(), {}},
                                   take(numeric::make_vector(values))));
}

// The B08 stages: the cycling plan and the widening rectangle disturbance of stage k,
// half-widths 0.1 k + 0.1 and 0.3 k + 0.1.
void append_b08_stages(FixedPlanRequest& request, std::uint64_t stages,
                       const std::array<double, 5>& plan) {
  // Here `u` is the half-width of the second disturbance coordinate, not a control. At k = 2 the
  // rectangle reaches 0.3 by 0.7, and at k = 5 the plan starts over with its first entry.
  for (std::uint64_t k = 0; k < stages; ++k) {
    const double t = static_cast<double>(k) * 0.1 + 0.1;
    const double u = static_cast<double>(k) * 0.3 + 0.1;
    request.controls.push_back({plan[k % plan.size()]});
    request.disturbances.push_back(corners("w", {-t, -u, -t, u, t, -u, t, u}));
  }
}

}  // namespace

FixedPlanRequest make_b08_horizon(std::uint64_t stages) {
  // Only the initial set is taken from the model; the dynamics are written out below so that any
  // number of stages is possible. The state falls into two pairs that share the one control, and
  // the second disturbance coordinate enters the second pair negated.
  const B08Model model = make_b08_model();
  const std::array<double, 5> plan{0.6, 0.3, 0.0, -0.3, -0.6};
  FixedPlanRequest request{
      constant_model({4, 1, 2},
                     {4, 4, {1.0, 0.0, 0.0, 0.0, -25.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0,
                             0.0, -25.0, 1.0}},
                     {4, 1, {20.073, 0.0, -10.473, 0.0}},
                     {4, 2, {1.0, 0.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0}}, stages),
      model.initial,
      {},
      {},
      std::vector<sets::Set>(static_cast<std::size_t>(stages) + 1, universal("safe", 4)),
      "b08-horizon"};
  // Appends at the end of the lists, so it has to run exactly once and with the same stage count
  // as the model and the safe sets.
  append_b08_stages(request, stages, plan);
  return request;
}

// The control matrix is zero, so only the disturbance moves the state. From the origin, the corner
// (0.1, 0.1) taken twice leads to (0.2, 0.1) + (0.1, 0.1) = (0.3, 0.2).
FixedPlanRequest make_double_integrator(std::uint64_t stages) {
  const std::vector<double> origin{0.0, 0.0};
  const auto count = static_cast<std::size_t>(stages);
  return FixedPlanRequest{
      constant_model({2, 1, 2}, {2, 2, {1.0, 1.0, 0.0, 1.0}}, {2, 1, {0.0, 0.0}},
                     {2, 2, {1.0, 0.0, 0.0, 1.0}}, stages),
      take(sets::make_singleton(sets::SetHeader{"x0", 2, {}}, take(numeric::make_vector(origin)))),
      std::vector<std::vector<double>>(count, std::vector<double>{0.0}),
      std::vector<sets::Set>(count, corners("w", {-0.1, -0.1, -0.1, 0.1, 0.1, -0.1, 0.1, 0.1})),
      std::vector<sets::Set>(count + 1, universal("safe", 2)),
      "double-integrator"};
}

// The horizon problem in rotated state coordinates, which replaces its mostly zero matrices by
// full ones. Controls and disturbances are not state coordinates and stay as they were. The
// matrices and the start point all depend on one Q, so they can only be changed together.
FixedPlanRequest make_b08_rotated(std::uint64_t stages) {
  // Q of numpy.linalg.qr(numpy.random.default_rng(0).normal(size=(4, 4))), and Q A Q^T,
  // Q B, Q E and Q x0 as numpy computes them from it, printed to round-trip.
  const std::array<double, 5> plan{0.6, 0.3, 0.0, -0.3, -0.6};
  FixedPlanRequest request{
      constant_model(
          {4, 1, 2},
          {4, 4, {11.01655589853332, 17.72418334654931, 4.255669748661576, -8.169115633128653,
                  -4.411366527826792, -4.365449991510757, 0.5629845349019879, 10.751749396828156,
                  -1.3994618983087734, -9.587725677415284, -6.69664872165877, -19.705519403305424,
                  1.9815945791886227, 5.096617749857813, 2.4300304710706913, 4.045542814636206}},
          {4, 1, {3.653210358911881, 13.023345069808416, 8.10254542911215, 16.24821075796992}},
          {4, 2, {-0.05047916295569932, 0.44557229035821955, 0.21506477395034093,
                  0.8313138415261359, 0.2825411849039954, 0.23212987916874345, 0.9334717328050309,
                  -0.23769381596729314}},
          stages),
      point("x0", {54701.117555595825, -60457.20959800664, 97807.2697033285, -11450.828938624292}),
      {},
      {},
      std::vector<sets::Set>(static_cast<std::size_t>(stages) + 1, universal("safe", 4)),
      "b08-rotated"};
  append_b08_stages(request, stages, plan);
  return request;
}

FixedPlanRequest make_triple_integrator(std::uint64_t stages) {
  const double h = 0.01;
  std::vector<double> box;
  // Lists the 8 corners of the cube as 24 numbers, three per corner, with the last coordinate
  // changing fastest.
  for (const double a : {-h, h}) {
    for (const double b : {-h, h}) {
      for (const double c : {-h, h}) {
        box.insert(box.end(), {a, b, c});
      }
    }
  }
  const auto count = static_cast<std::size_t>(stages);
  return FixedPlanRequest{
      constant_model({3, 1, 3}, {3, 3, {1.0, 1.0, 0.5, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0}},
                     {3, 1, {0.0, 0.0, 0.0}}, {3, 3, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}},
                     stages),
      point("x0", {0.0, 0.0, 0.0}),
      std::vector<std::vector<double>>(count, std::vector<double>{0.0}),
      std::vector<sets::Set>(count, corners("w", std::move(box), 3)),
      std::vector<sets::Set>(count + 1, universal("safe", 3)),
      "triple-integrator"};
}

// Takes n = 3 or n = 4 only: any value other than 3 selects the 16-entry matrix, which fits no
// other size. Each row of the matrix has length 0.98; for n = 3 the first gives 0.4669 + 0.4780 +
// 0.0155 = 0.9604 = 0.98^2.
FixedPlanRequest make_coupled(std::size_t n, std::uint64_t stages) {
  // 0.98 Q, printed by numpy with every digit.
  const std::vector<double> A =
      n == 3 ? std::vector<double>{-0.6832988551034623, -0.6913948852547841, 0.12440171726234939,
                                   0.1900890230115783,  -0.3490410582712463, -0.8957882020720033,
                                   0.6762904981920133,  -0.6004527061179858, 0.3774754426062527}
             : std::vector<double>{-0.8772744187065743,  0.1980526976387945,  -0.36386116174369326,
                                   0.13845496818665717,  0.19456804556989085, -0.3483162149389666,
                                   -0.8064732323662888,  -0.38835552723036426, 0.37190562359534823,
                                   0.7873257460552587,   -0.3719843314550801, 0.2526500225382975,
                                   0.12090937541940296,  -0.42422766643291626, -0.19807482829253392,
                                   0.8523955492407591};
  std::vector<double> box;
  // The bits of `corner` choose the signs, highest bit first. For n = 3, corner 1 is (-0.01,
  // -0.01, 0.01) and corner 4 is (0.01, -0.01, -0.01).
  for (std::size_t corner = 0; corner < (std::size_t{1} << n); ++corner) {
    for (std::size_t j = 0; j < n; ++j) {
      // itertools.product's order: the first coordinate changes slowest.
      box.push_back(((corner >> (n - 1 - j)) & 1) != 0 ? 0.01 : -0.01);
    }
  }
  std::vector<double> identity(n * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    identity[j * n + j] = 1.0;
  }
  const auto count = static_cast<std::size_t>(stages);
  // The constant control 0.3 times the entries 0.1 adds 0.03 to each coordinate per stage, so the
  // sets drift away from the origin where they start.
  return FixedPlanRequest{
      constant_model({n, 1, n}, {n, n, A}, {n, 1, std::vector<double>(n, 0.1)},
                     {n, n, identity}, stages),
      point("x0", std::vector<double>(n, 0.0)),
      std::vector<std::vector<double>>(count, std::vector<double>{0.3}),
      std::vector<sets::Set>(count, corners("w", std::move(box), n)),
      std::vector<sets::Set>(count + 1, universal("safe", n)),
      n == 3 ? "coupled-3" : "coupled-4"};
}

// Both tolerances are 1e-8, the figures kPolicy in library_bench.cpp also uses. The remaining
// options, deadline and stop token among them, keep their defaults.
RunOptions run_options() {
  RunOptions options;
  options.absolute_tolerance = 1e-8;
  options.relative_tolerance = 1e-8;
  return options;
}

}  // namespace rym::bench
