#pragma once

// The report fixtures of the driver's table. Each builds its inputs anew on every call,
// checks every library answer against literal oracles and returns its result object;
// any mismatch throws std::runtime_error with the fixture's fixed message.

#include <nlohmann/json.hpp>

namespace rym::driver {

}  // namespace rym::driver
