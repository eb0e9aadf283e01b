#pragma once

// Internal to the hull reducer: the pieces its sources share. Points are always given as
// row-major `values` of `dimension` coordinates and a list of row indices (`rows`) of the
// distinct points the piece works on.

#include <rym/sets/detail/hull.hpp>
#include <rym/sets/detail/hull_verify.hpp>

#include <Eigen/Dense>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace rym::sets::detail {

// A dropped point must be certified within this bound times max(1, largest magnitude),
// the round-off that points made by arithmetic carry, and within kExtentBound times the
// set's extent, so that a small set far from the origin is not flattened by the former.
inline constexpr double kRelativeBound = 1e-12;
inline constexpr double kExtentBound = 1e-9;

// min(kRelativeBound x max(1, largest), kExtentBound x extent), the extent being the
// largest distance of a coordinate of the rows from the middle of its range (the scale of
// the set in coordinates centred on it). REQUIRES: rows nonempty.
[[nodiscard]] double certification_bound(std::span<const double> values,
                                         std::size_t dimension,
                                         const std::vector<std::size_t>& rows,
                                         double largest);

// Every one of `count` points kept, with the given status.
[[nodiscard]] HullIndices keep_all(std::size_t count, HullStatus status,
                                   std::size_t affine_dimension);

// Every point kept with status Interrupted and the reason.
[[nodiscard]] HullIndices keep_all_interrupted(std::size_t count, FailureReason reason,
                                               std::size_t affine_dimension);

// The whole reduction of `count` points (hull_point_indices without the span handling);
// `split_products` is false inside a factor of a product.
[[nodiscard]] HullIndices reduce(std::span<const double> values, std::size_t count,
                                 std::size_t dimension, const RunOptions& options,
                                 const HullSettings& settings, bool split_products);

// ---- exact plane chain (hull_plane.cpp) ------------------------------------------------

// True when every coordinate is 0 or of magnitude in [2^-300, 2], where the orientation
// predicate of `plane_hull` is exact.
[[nodiscard]] bool exact_in_plane(std::span<const double> xy);

// Andrew's monotone chain with an exact orientation predicate: positions of the strict
// vertices of the hull of the points of the plane row-major in `xy`, listed in
// lexicographic order by `sorted`. A point on an edge is not a vertex. REQUIRES: at least
// two points, each coordinate as `exact_in_plane` requires.
[[nodiscard]] std::vector<std::size_t> plane_hull(std::span<const double> xy,
                                                  const std::vector<std::size_t>& sorted);

// ---- affine hull and rank (hull_affine.cpp) --------------------------------------------

// Well-conditioned coordinates of the distinct points for Qhull: centred, expressed along
// the singular directions of the centred points and scaled so that every kept direction
// spans [-1, 1] at most. A direction is dropped only while every point lies within
// 256 x DBL_EPSILON x (largest magnitude) of the subspace without it, so rank errs toward
// more dimensions. The coordinates are only a guide: results are verified in the
// caller's coordinates.
struct AffineFrame {
  std::size_t rank = 0;
  Eigen::MatrixXd coordinates;  // rows.size() x rank
  // One unit of round-off of the caller's largest coordinate magnitude, measured in frame
  // units along the frame's thinnest direction: how far rounding alone can move a point.
  double resolution = 0.0;
};

// With `project` false the centred coordinates themselves, all of them, unscaled.
[[nodiscard]] AffineFrame affine_frame(std::span<const double> values, std::size_t dimension,
                                       const std::vector<std::size_t>& rows, double largest,
                                       bool project);

// ---- verification: rym/sets/detail/hull_verify.hpp ------------------------------------

// ---- Qhull adapter (hull_qhull.cpp) ----------------------------------------------------

// The distinct points `rows` (m > frame.rank + 1, frame.rank >= 2) reduced by Qhull in the
// frame's coordinates, every dropped point then certified with HullCertifier; a point not
// certified within `bound` is kept. Kept indices are row indices, increasing.
[[nodiscard]] HullIndices qhull_reduce(std::span<const double> values, std::size_t count,
                                       std::size_t dimension,
                                       const std::vector<std::size_t>& rows,
                                       const AffineFrame& frame, double bound,
                                       const RunOptions& options, const HullSettings& settings);

// ---- product split (hull_product.cpp) --------------------------------------------------

// When the distinct points `rows` are, up to the order of coordinates, the Cartesian
// product of their projections onto groups of coordinates, the reduction factor by factor;
// nullopt when no split applies.
[[nodiscard]] std::optional<HullIndices> product_hull(std::span<const double> values,
                                                      std::size_t count, std::size_t dimension,
                                                      const RunOptions& options,
                                                      const HullSettings& settings,
                                                      const std::vector<std::size_t>& rows,
                                                      double largest);

}  // namespace rym::sets::detail
