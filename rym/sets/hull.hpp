#pragma once

// Vertices of the convex hull of a finite point set.
//
// Contract. Every kept point is an input point, bit for bit, and every dropped point lies
// within `delta` (Euclidean distance, in the caller's coordinates) of the convex hull of
// the kept points; `delta` is measured on the result and reported, never an a-priori
// figure. Which points are dropped:
// - Repeated points: all but the first occurrence (equal coordinates, so -0.0 equals 0.0).
// - Sets of one coordinate, and sets of two coordinates whose magnitudes, scaled by a power
//   of two to at most 2, are 0 or at least 2^-300: decided exactly (Andrew's monotone chain
//   with an exact orientation predicate), so the kept points are exactly the strict
//   vertices and delta is 0 (status Exact).
// - A set that is the Cartesian product of its projections onto groups of coordinates
//   (checked exactly, by counting distinct projections) is reduced factor by factor: its
//   vertices are the products of the factors' vertices, and delta is the sum of the
//   factors' deltas.
// - Anything else goes to Qhull, in well-conditioned coordinates (centred and scaled along
//   the singular directions of the centred points; an invertible affine map does not
//   change which points are vertices), asked first with exact merges, then after an error
//   with its default merging, then with a joggled input; the two merging attempts
//   merge facets coplanar within a few units of the coordinates' round-off (a pre-merge
//   centrum radius), so that points on a face of the exact hull that round-off moved off
//   it are not reported as vertices. Qhull's answer is only a
//   proposal, verified in the caller's coordinates: each point Qhull drops is written as
//   a weighted mean of kept points (through the cone of a facet of the triangulated hull
//   from the kept points' mean), and its distance from that mean, a point of the kept
//   hull, is bounded from above with every rounding of the evaluation accounted for.
//   delta is the largest such bound (measured from a point of the set, so that it does not
//   grow with the set's distance from the origin). A dropped point whose bound exceeds
//   1e-12 x max(1, largest coordinate magnitude) (the round-off points made by arithmetic
//   carry) or 1e-9 x the set's extent (the largest distance of a coordinate from the
//   middle of its range: a small set far from the origin is not flattened) is kept after
//   all, which only enlarges the kept hull, so no true vertex is lost to Qhull's merging
//   or rounding.
//   When Qhull gives no facet to certify with, every point is kept.
// - A set whose points lie within 256 x DBL_EPSILON x (largest magnitude) of a
//   lower-dimensional affine subspace is reduced in that subspace (a line: its two ends);
//   the certified distances are measured in the full coordinates, so they cover the
//   distance from the subspace.
// A set with a nonfinite coordinate, an error of every Qhull attempt, or more points or
// coordinates than Qhull's counts hold is kept whole, and the report says why. A product
// whose factors' deltas sum over the bound is kept whole (PrecisionTooLow).

#include <rym/numeric/diagnostics.hpp>
#include <rym/numeric/run_options.hpp>
#include <rym/sets/set.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rym::sets {

// What a reduction did.
enum class HullStatus : std::uint8_t {
  Reduced,          // every dropped point certified within `delta` (by Qhull and the
                    // verification, or along a line)
  Exact,            // decided in exact arithmetic without Qhull: the strict vertices, delta 0
  Trivial,          // nothing to decide: at most one distinct point, or distinct points that
                    // are affinely independent (only repeated points dropped)
  QhullError,       // Qhull reported an error: every point kept
  PrecisionTooLow,  // a product whose factors' deltas sum over the bound: every point kept
  Nonfinite,        // a coordinate was not finite: every point kept
  TooManyPoints,    // more points or coordinates than Qhull's counts hold: every point kept
  Interrupted,      // a stop or the deadline came: every point kept (only the internal
                    // reducer reports it; hull_vertices fails instead)
  MemoryLimit,      // a Qhull call would need more than RunOptions::hull_memory_limit:
                    // every point kept (hull_vertices refuses instead)
};

// The enumerator's name ("Reduced", "PrecisionTooLow", ...).
[[nodiscard]] std::string_view to_string(HullStatus status) noexcept;

// What hull_vertices did to one set.
struct HullReport {
  std::size_t points_in = 0;    // rows of V (1 for a singleton, 0 for the empty set)
  std::size_t points_kept = 0;  // rows of the result
  double delta = 0.0;           // every dropped row lies within delta of the kept rows' hull
  HullStatus status = HullStatus::Trivial;
  std::size_t affine_dimension = 0;  // dimension of the affine hull the rows were reduced in
                                     // (a sum over factors for a product)

  friend bool operator==(const HullReport&, const HullReport&) = default;
};

struct HullReduction {
  Set set;
  HullReport report;
};

// For a V-polyhedron without rays: a new V-polyhedron with the same header (identity,
// dimension, labels) and the caller's affine record if one was stored, holding only the
// rows of V kept under the contract above, in stored order. A singleton or an Empty set
// comes back as it is (status Trivial). Anything else, a V-polyhedron with rays included,
// is refused (Unsupported, "sets.hull.representation"), before any interruption check.
// The stop token and deadline of `options` are checked before every Qhull call and every few
// milliseconds during one (a large call runs in a worker process that is killed when one
// fires), so a deadline is overrun by milliseconds, not by a Qhull call: a Failure,
// Cancelled "Hull reduction cancelled." or DeadlineExpired "Hull reduction deadline
// expired.". A Qhull call that would need more memory than options.hull_memory_limit is
// ended and the reduction refused (Unsupported, "sets.hull.memory", detail naming the
// limit). The tolerances of `options` are not read. Each call uses its own Qhull state:
// calls on different threads share nothing, and nothing is written to standard output or
// standard error.
[[nodiscard]] Outcome<HullReduction> hull_vertices(const Set& set, const RunOptions& options);

// The same without interruption and without the report.
[[nodiscard]] Result<Set> hull_vertices(const Set& set);

}  // namespace rym::sets
