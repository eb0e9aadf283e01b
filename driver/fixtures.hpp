#pragma once

// The report fixtures of the driver's table. Each builds its inputs anew on every call,
// checks every library answer against literal oracles and returns its result object;
// any mismatch throws std::runtime_error with the fixture's fixed message.

#include "b08_trial.hpp"
#include "integrator_trial.hpp"

#include <nlohmann/json.hpp>

namespace rym::driver {

// The worst case of (x - 1)^2 over the vertex rows 0, 1, 2, after sampling the objective
// at the same points. Throws std::runtime_error with "invalid report fixture", "L19
// objective rejected", "L19 sample evaluation failed", "L19 sampled objective values
// mismatch", "L19 did not return a value" or "L19 literal oracle mismatch", checked in
// that order.
[[nodiscard]] nlohmann::json fixture_l19();

}  // namespace rym::driver
