#pragma once

// Safe-set comparisons in words, built from a set's coordinate labels, so that an answer
// naming "stage 17, row 3" can also say "velocity >= -0.9".

#include <rym/sets/set.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace rym::sets {

// How many comparisons the safe-set test makes on `set`: an H-polyhedron's inequality
// rows plus two per equality row, two per coordinate of a singleton, none for any other
// representation.
[[nodiscard]] std::uint64_t comparison_count(const Set& set) noexcept;

// Comparison `comparison` of the safe-set test on `set`, in words. Comparisons count in
// the test's order: an H-polyhedron's inequality rows, then each equality row twice (its
// largest value, then its smallest), a singleton's coordinates twice each likewise.
// Coordinate j is named by the set's label j, or "x[j]" when the set has no labels;
// coefficients and bounds are written exactly (the shortest text that reads back).
// - An inequality row with one nonzero coefficient, 1 or -1: "velocity <= 2",
//   "velocity >= -0.9".
// - Any other inequality row, with its number: "row 3: 0.5 position - velocity <= 2".
// - An equality row: "equality row 1: position + velocity = 1 (largest value)", or
//   "(smallest value)" for its second comparison.
// - A singleton's coordinate: "position = 0.5 (largest value)".
// - The empty set, which no point satisfies: "the empty set".
// - A comparison the test does not make (past comparison_count, a universal set, a
//   V-polyhedron): "comparison 7 of 4".
[[nodiscard]] std::string describe_row(const Set& set, std::uint64_t comparison);

// The comparison of the safe-set test on `set` that `point` exceeds most: the largest
// value minus bound (for an equality's smallest value, bound minus value), the first in
// the test's order among equals; none when the test makes no comparison on `set`. Names a
// violation's row for a reader; whether the point is inside is the test's to decide, with
// its tolerances. REQUIRES: `point` has the set's ambient dimension.
[[nodiscard]] std::optional<std::uint64_t> most_exceeded(const Set& set,
                                                         std::span<const double> point);

}  // namespace rym::sets
