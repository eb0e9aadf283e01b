#pragma once

// The integrator report: x0 = 0; x(k+1) = x(k) + u(k) + w(k) for k = 0, 1; u = 0;
// w(k) in [-1, 1]; safe sets |x0| <= 3, |x1| <= bound, |x2| <= 3. Everything is built
// anew on every call.

#include <rym/analysis/fixed_plan.hpp>
#include <rym/sets/set.hpp>

#include <string>

namespace rym::driver {

// The fixed-plan request of the report with `bound` the half-width of the stage-1 safe
// interval. Throws std::runtime_error("invalid report fixture") when a library
// constructor refuses its input.
[[nodiscard]] FixedPlanRequest build_integrator_report(double bound);

// The one-dimensional V-polyhedron whose vertex rows are `lower` then `upper`, without
// rays, named `id` with the single coordinate label `label`. Throws as above.
[[nodiscard]] sets::Set make_interval_set(std::string id, double lower, double upper,
                                          std::string label);

// The one-dimensional H-polyhedron {x : x <= upper, -x <= -lower} named "safe" with the
// label "x", without equality rows. Throws as above.
[[nodiscard]] sets::Set make_safe_interval(double lower, double upper);

}  // namespace rym::driver
