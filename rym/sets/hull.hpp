#pragma once

// Vertices of the convex hull of a finite point set, computed with Qhull.
//
// Precision contract. A point is dropped only when it lies within δ of the convex hull of
// the kept points, where δ is the sum of Qhull's own reported bounds for the hull it
// built (the largest distance of a point above a facet, the largest distance of a
// vertex from its facet's hyperplane and twice Qhull's round-off bound for a distance),
// twice the largest distance of a point from the affine subspace the set was reduced
// in, and a round-off allowance for that projection. When δ exceeds
// 1e-12 × max(1, largest coordinate magnitude) the whole set is kept. Every kept point is
// an input point, bit for bit. Affine-hull rank: a direction is dropped only when every
// point lies within 256 × DBL_EPSILON × (largest coordinate magnitude) of the subspace
// without it, so rank errs toward more dimensions. Qhull is never asked to joggle its
// input. It is asked first with exact merges ("Qx"), then, after an error, with its
// default pre-merging; when that reports an error too, the whole set is kept.
//
// Two cases need no Qhull. Sets of two coordinates are reduced by Andrew's monotone chain
// with an exact orientation predicate (a filtered determinant, then an exact expansion):
// the kept points are exactly the strict vertices and δ is 0. (A plane inside more
// coordinates still goes to Qhull: its projected coordinates carry round-off, and an
// exact chain would keep every point within that round-off of an edge.) Coordinates whose magnitudes, scaled by a power of two to at most 2, fall below 2^-300
// (where the expansion could underflow) take the general path instead. A set that is the
// Cartesian product of its projections onto groups of coordinates (checked exactly, by
// counting distinct projections) is reduced factor by factor: its vertices are the
// products of the factors' vertices, and δ is the sum of the factors' δ.

#include <rym/numeric/diagnostics.hpp>
#include <rym/sets/set.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rym::sets {

// For a V-polyhedron without rays: a new V-polyhedron with the same header (identity,
// dimension, labels) and the caller's affine record if one was stored, holding only the
// rows of V that are vertices of its convex hull (up to the contract above), in stored
// order, the first occurrence of repeated rows kept. A singleton or an Empty set comes
// back as it is. Anything else, a V-polyhedron with rays included, is refused
// (Unsupported, "sets.hull.representation"). A set with a nonfinite coordinate is kept
// whole. Each call uses its own Qhull state: calls on different threads share nothing,
// and nothing is written to standard output or standard error.
[[nodiscard]] Result<Set> hull_vertices(const Set& set);

namespace detail {

// How a point set was reduced.
enum class HullStatus : std::uint8_t {
  Reduced,          // the kept points are the hull's vertices up to `delta`
  Trivial,          // decided without Qhull: at most one distinct point, dimension 1,
                    // or fewer distinct points than the affine hull needs to have interior
  QhullError,       // Qhull reported an error: every point kept
  PrecisionTooLow,  // delta exceeded the bound: every point kept
  Nonfinite,        // a coordinate was not finite: every point kept
};

struct HullIndices {
  // Indices of the kept points, increasing.
  std::vector<std::size_t> kept;
  // Every input point lies within `delta` of the convex hull of the kept points. 0 when
  // every point is kept or the answer is exact.
  double delta = 0.0;
  HullStatus status = HullStatus::Reduced;
  // Dimension of the affine hull the points were reduced in.
  std::size_t affine_dimension = 0;
};

// Test hooks; production callers use the defaults.
struct HullSettings {
  // When false, points are handed to Qhull in their own coordinates even when they lie in
  // a lower-dimensional affine subspace (Qhull then reports a flat simplex).
  bool project_to_affine_hull = true;
  // When true, sets of two coordinates are reduced by Andrew's monotone chain with an exact orientation predicate, not by Qhull.
  bool exact_plane = true;
  // When true, a set that is the Cartesian product of its projections onto groups of
  // coordinates is reduced factor by factor.
  bool split_products = true;
  // Qhull options of the first attempt (exact merges) and of the second, made only after
  // the first reported an error (Qhull's default pre-merging).
  const char* first_options = "qhull Qx";
  const char* merging_options = "qhull";
};

// The hull vertices of `count` points of `dimension` coordinates each, read row-major
// from `values`. REQUIRES: values.size() >= count * dimension. With dimension 0 and
// count > 0 the first point is kept. Duplicates are recognised by equal coordinates
// (so -0.0 equals +0.0); of each group the first index may be kept.
[[nodiscard]] HullIndices hull_point_indices(std::span<const double> values, std::size_t count,
                                             std::size_t dimension,
                                             const HullSettings& settings = {});

}  // namespace detail

}  // namespace rym::sets
