/*
 * Expands one disturbance set and one safe set into the per-stage lists of a request, taking over
 * the other arguments by move.
 */
#include <rym/analysis/request.hpp>

#include <cstddef>
#include <utility>

namespace rym {

FixedPlanRequest make_fixed_plan_request(model::System system, sets::Set initial,
                                         std::vector<std::vector<double>> controls,
                                         const sets::Set& disturbance, const sets::Set& safe_set,
                                         std::string request_id) {
  // Read before `system` is moved into the result: a moved-from System reports 0 stages.
  const auto stages = static_cast<std::size_t>(system.stage_count());
  return FixedPlanRequest{std::move(system),
                          std::move(initial),
                          std::move(controls),
                          std::vector<sets::Set>(stages, disturbance),
                          std::vector<sets::Set>(stages + 1, safe_set),
                          std::move(request_id)};
}

}  // namespace rym
