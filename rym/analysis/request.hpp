#pragma once

// Fixed-plan requests for the common case of one disturbance set and one safe set that
// hold at every stage, built without writing the lists out.

#include <rym/analysis/fixed_plan.hpp>
#include <rym/model/system.hpp>
#include <rym/sets/set.hpp>

#include <string>
#include <vector>

namespace rym {

// A FixedPlanRequest whose `disturbances` hold `disturbance` T times and whose
// `safe_sets` hold `safe_set` T + 1 times (T = system.stage_count(); copies of a handle
// share its set). Validates nothing: propagate_fixed_plan checks the request as it checks
// any other, so a `controls` list without T entries is still refused there with
// "fixed_plan.horizon". The fields of the result may be changed before the run, for
// example one safe set replaced by a tighter one at the last stage.
[[nodiscard]] FixedPlanRequest make_fixed_plan_request(model::System system, sets::Set initial,
                                                       std::vector<std::vector<double>> controls,
                                                       const sets::Set& disturbance,
                                                       const sets::Set& safe_set,
                                                       std::string request_id);

}  // namespace rym
