#pragma once

// One way to read the points of any set that is given by finitely many points: a
// V-polyhedron without rays, a singleton or the empty set. This covers every stage of a
// fixed-plan tube (stage 0 is the caller's initial set, later stages are V-polyhedra),
// whatever layout the stored vertex matrix has.

#include <rym/numeric/dense.hpp>
#include <rym/numeric/diagnostics.hpp>
#include <rym/sets/set.hpp>

#include <cstddef>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace rym::sets {

// A read-only view of a set's points, in stored order and with repeats. A stored vertex
// matrix may be column-major or strided, so a point is not always one contiguous run of
// memory: coordinates are read one at a time with at(), or copied out whole with
// copy_point() or point(). The view shares the set's coefficients, so it stays valid after
// the Set handle it came from is gone; copies are cheap and share them too.
class PointView {
 public:
  // Number of points: the rows of V, 1 for a singleton, 0 for an empty set.
  [[nodiscard]] std::size_t count() const noexcept { return count_; }
  // Coordinates per point: the set's ambient dimension.
  [[nodiscard]] std::size_t dimension() const noexcept { return dimension_; }

  // Coordinate `coordinate` of point `index`. REQUIRES: index < count(),
  // coordinate < dimension(); unchecked.
  [[nodiscard]] double at(std::size_t index, std::size_t coordinate) const noexcept;

  // Writes point `index` into `out`. REQUIRES: index < count(), out.size() == dimension();
  // unchecked. Allocates nothing.
  void copy_point(std::size_t index, std::span<double> out) const noexcept;

  // Point `index` as a new vector of dimension() values. REQUIRES: index < count().
  [[nodiscard]] std::vector<double> point(std::size_t index) const;

 private:
  friend Result<PointView> points(const Set& set);

  using Source = std::variant<std::monostate, numeric::Matrix, numeric::Vector>;
  PointView(Source source, std::size_t count, std::size_t dimension)
      : source_(std::move(source)), count_(count), dimension_(dimension) {}

  Source source_;  // nothing for an empty set, V of a V-polyhedron, a singleton's point
  std::size_t count_ = 0;
  std::size_t dimension_ = 0;
};

// The points of `set`. Accepts a V-polyhedron without rays (its rows of V; none when V
// has no rows), a singleton (its point) and the empty set (no point). Refuses, Unsupported:
// a V-polyhedron with rays, whatever V holds ("sets.points.bounded"), and an H-polyhedron
// or universal set ("sets.points.representation"), whose points the library does not
// enumerate.
[[nodiscard]] Result<PointView> points(const Set& set);

}  // namespace rym::sets
