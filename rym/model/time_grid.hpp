#pragma once

// State-time grids for make_system that need not be written out.

#include <cstdint>
#include <vector>

namespace rym::model {

// The T + 1 state times 0, step, 2 step, ..., T step of a model with `stage_count` = T
// stages; entry k is the one product double(k) * step, so no error accumulates. Checks
// nothing itself: make_system refuses a grid that is not finite and strictly increasing
// ("model.times"), as for a step that is not positive and finite. The analyses read only
// the number of times (the stage count), never their values, so the default step of 1
// serves whenever the model's times do not matter. A count whose grid cannot be allocated
// is exhausted memory (std::bad_alloc).
[[nodiscard]] std::vector<double> uniform_times(std::uint64_t stage_count, double step = 1.0);

}  // namespace rym::model
