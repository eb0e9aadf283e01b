#pragma once

// Internal to the library (not installed): the hull reducer on raw point rows, used by
// hull_vertices and by the reduced fixed-plan propagation, and its test hooks.

#include <rym/numeric/diagnostics.hpp>
#include <rym/numeric/run_options.hpp>
#include <rym/sets/hull.hpp>
#include <rym/sets/detail/qhull_run.hpp>

#include <climits>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace rym::sets::detail {

using sets::HullStatus;

struct HullIndices {
  // Indices of the kept points, increasing.
  std::vector<std::size_t> kept;
  // Every input point lies within `delta` of the convex hull of the kept points. 0 when
  // every point is kept or the answer is exact.
  double delta = 0.0;
  HullStatus status = HullStatus::Reduced;
  // Dimension of the affine hull the points were reduced in.
  std::size_t affine_dimension = 0;
  // Set exactly when status is Interrupted: Cancelled or DeadlineExpired.
  std::optional<FailureReason> interruption;
};

// Test hooks; production callers use the defaults.
struct HullSettings {
  // When false, points are handed to Qhull in their own coordinates (centred only), not
  // in the scaled singular coordinates of their affine hull.
  bool project_to_affine_hull = true;
  // When true, sets of two coordinates are reduced by the exact monotone chain, not by
  // Qhull.
  bool exact_plane = true;
  // When true, a set that is the Cartesian product of its projections onto groups of
  // coordinates is reduced factor by factor.
  bool split_products = true;
  // Qhull options of the attempts, each made only after the one before reported an error:
  // exact merges, then Qhull's default pre-merging allowing wide merges at duplicated
  // ridges (Q12), then a joggled input. The verification reads triangulated facets ("Qt";
  // a joggled hull is simplicial anyway); without them every point only a non-simplicial
  // facet could certify is kept. Any answer is verified in the caller's coordinates.
  const char* first_options = "qhull Qx Qt";
  const char* merging_options = "qhull Qt Q12";
  const char* joggle_options = "qhull QJ";
  // Most points handed to one Qhull call; above it the set is kept whole (TooManyPoints).
  std::size_t qhull_point_limit = INT_MAX;
  // Where each Qhull call runs (this thread or a worker process).
  QhullPlacement placement = {};
};

// The reduction of the points read row-major from `values`, `dimension` coordinates each;
// the point count is values.size() / dimension (0 when dimension is 0). REQUIRES:
// values.size() is a multiple of dimension. Indices refer to those rows. The stop token and
// deadline of `options` are checked before and during every Qhull call (run_qhull); when
// one fires, every point is kept with status Interrupted and `interruption` says which. A
// call over options.hull_memory_limit keeps every point with status MemoryLimit.
[[nodiscard]] HullIndices hull_point_indices(std::span<const double> values,
                                             std::size_t dimension,
                                             const RunOptions& options = {},
                                             const HullSettings& settings = {});

}  // namespace rym::sets::detail
