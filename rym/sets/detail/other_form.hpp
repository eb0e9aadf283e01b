#pragma once

// The end of a refusal's detail when a set is refused in one representation and the other
// would be accepted, so that a box built the wrong way round says how to build it.

#include <string_view>

namespace rym::sets::detail {

// For an H-polyhedron where points are listed (initial and disturbance sets, worst cases).
inline constexpr std::string_view kVertexFormAccepted =
    "; its vertices would be accepted (make_box_vertices for a box)";

// For a V-polyhedron where inequalities are tested (safe sets).
inline constexpr std::string_view kInequalityFormAccepted =
    "; its inequalities would be accepted (make_box for a box)";

}  // namespace rym::sets::detail
