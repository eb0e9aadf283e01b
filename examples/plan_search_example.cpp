// Searches the plans of the B08 model over every MPI rank and prints the answer as JSON:
// a four-state system with one control, starting from a single state, disturbed at every
// stage by the four corners of a box that grows with the stage, scored by the worst
// distance of its last stage to a target state. Each stage may take one of seven controls
// from -0.6 to 0.6; the stage points are reduced to their convex hull.
//
//   mpirun -np 4 --bind-to none plan_search_example [--horizon N] [--threads N] [--single-process]
//
// --horizon N (default 6: 7^6 = 117649 plans) sets the stage count, --threads N the worker
// threads per rank (default: one per hardware thread), --single-process runs the
// one-process search instead (no MPI call at all). Only rank 0 prints.

#include <rym/rym.hpp>
#include <rym/mpi/plan_search.hpp>

#include <mpi.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace {

template <class T, class... Rest>
T take(std::variant<T, Rest...> outcome, const char* what) {
  if (!std::holds_alternative<T>(outcome)) {
    std::cerr << "plan_search_example: " << what << " refused\n";
    std::exit(2);
  }
  return std::get<T>(std::move(outcome));
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) about `"w" + std::to_string(k)`.
std::string named(const char* prefix, std::uint64_t stage) {
  std::string name(prefix);
  name += std::to_string(stage);
  return name;
}

rym::PlanSearch b08_search(std::uint64_t horizon) {
  using rym::numeric::MatrixInput;
  const rym::model::SystemDefinition definition{
      rym::model::SystemDimensions{4, 1, 2},
      0,
      rym::model::DynamicsInput{
          MatrixInput{4, 4, {1.0, 0.0, 0.0, 0.0, -25.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, -25.0, 1.0}},
          MatrixInput{4, 1, {20.073, 0.0, -10.473, 0.0}},
          MatrixInput{4, 2, {1.0, 0.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0}},
          {0.0, 0.0, 0.0, 0.0}},
      {}};
  std::vector<double> times;
  for (std::uint64_t k = 0; k <= horizon; ++k) {
    times.push_back(static_cast<double>(k));
  }
  rym::PlanSearch search{
      take(rym::model::make_system(definition, times), "system"),
      take(rym::sets::make_singleton(
               {"x0", 4, {}},
               take(rym::numeric::make_vector(std::vector<double>{1182.074, 119560.0, 459.832, 45260.0}),
                    "x0")),
           "x0"),
      {},
      {},
      {},
      "b08",
      take(rym::optimization::make_objective(
               rym::optimization::ResidualObjective{
                   MatrixInput{4, 4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
                   {1200.0, 0.0, 450.0, 0.0}},
               rym::optimization::ObjectivePolicy{rym::optimization::Assurance::Numerical, 1e-8, 1e-8}),
           "objective"),
      1,
      1,
      rym::Reduction::ConvexHull};
  const std::vector<std::vector<double>> controls{{-0.6}, {-0.4}, {-0.2}, {0.0}, {0.2}, {0.4}, {0.6}};
  for (std::uint64_t stage = 0; stage < horizon; ++stage) {
    search.candidates.push_back(controls);
    const double t = static_cast<double>(stage) * 0.1 + 0.1;
    const double u = static_cast<double>(stage) * 0.3 + 0.1;
    search.disturbances.push_back(take(
        rym::sets::make_v_polyhedron(
            {named("w", stage), 2, {}},
            {take(rym::numeric::make_matrix(MatrixInput{4, 2, {-t, -u, -t, u, t, -u, t, u}}), "w"),
             take(rym::numeric::make_matrix(MatrixInput{0, 2, {}}), "w")},
            std::nullopt),
        "w"));
    search.point_limit *= 4;
  }
  for (std::uint64_t stage = 0; stage <= horizon; ++stage) {
    search.safe_sets.push_back(take(rym::sets::make_universal({named("safe", stage), 4, {}}), "safe"));
  }
  search.vertex_limit = search.point_limit;
  return search;
}

nlohmann::json to_json(const rym::PlanSearchOutcome& outcome) {
  if (const auto* refused = std::get_if<rym::DiagnosticList>(&outcome)) {
    return {{"status", "refused"}, {"code", refused->front().code}, {"message", refused->front().message}};
  }
  if (const auto* failure = std::get_if<rym::Failure>(&outcome)) {
    return {{"status", "failed"}, {"reason", std::string(rym::to_string(failure->reason))},
            {"message", failure->message}};
  }
  const auto& result = std::get<rym::PlanSearchResult>(outcome);
  nlohmann::json json{{"status", "searched"},
                      {"plan_count", result.plan_count},
                      {"feasible_plans", result.feasible_plans},
                      {"disturbance_histories", result.disturbance_histories},
                      {"terminal_points", result.terminal_points},
                      {"ties", result.ties}};
  if (result.best_plan.has_value()) {
    json["best_plan"] = *result.best_plan;
    json["best_worst_value"] = result.best_worst_value;
    json["best_controls"] = result.best_controls;
  }
  return json;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t horizon = 6;
  unsigned threads = 0;
  bool single_process = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--single-process") {
      single_process = true;
    } else if ((arg == "--horizon" || arg == "--threads") && i + 1 < argc) {
      const unsigned long value = std::strtoul(argv[++i], nullptr, 10);
      if (arg == "--horizon") {
        horizon = value;
      } else {
        threads = static_cast<unsigned>(value);
      }
    } else {
      std::cerr << "usage: plan_search_example [--horizon N] [--threads N] [--single-process]\n";
      return 2;
    }
  }
  if (horizon < 1 || horizon > 12) {
    std::cerr << "plan_search_example: the horizon must be 1 to 12\n";
    return 2;
  }
  rym::RunOptions options;
  options.absolute_tolerance = 1e-8;
  options.relative_tolerance = 1e-8;
  const rym::PlanSearch search = b08_search(horizon);
  if (single_process) {
    std::cout << to_json(rym::search_plans(search, options, {threads})).dump() << '\n';
    return 0;
  }
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const rym::PlanSearchOutcome outcome = rym::mpi::search_plans(MPI_COMM_WORLD, search, options, {threads});
  if (rank == 0) {
    std::cout << to_json(outcome).dump() << '\n';
  }
  MPI_Finalize();
  return outcome.index() == 0 ? 0 : 1;
}
