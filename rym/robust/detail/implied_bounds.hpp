#pragma once

// Internal to robust synthesis: bounds on the columns of a linear program implied by its
// rows, so that a dual bound or an infeasibility proof checked over them
// (certified_lower_bound, proves_infeasible) holds for every feasible point, not only for
// those inside a box chosen beforehand.
//
// The bounds hold at one feasible point x* at least as good as any given feasible x (same
// objective or lower), reached from x by two moves that keep every row:
// - a split pair (P, N = P + 1, both >= 0, costs summing to >= 0) entering every row as
//   P - N, or as P + N (or one of the two alone) where shrinking both keeps the row (a
//   coefficient >= 0 on a row bounded only above, <= 0 on one bounded only below), is
//   reduced to P = max(d, 0), N = max(-d, 0) with d = P - N unchanged;
// - a column with cost >= 0 in no equality row is lowered until a row that lowering it
//   could break is tight, or to its lower bound, the columns in order, each after those its
//   tight rows read (a column in a cycle of such rows is not lowered).
// So a lower bound over the box holds for x, and a proof that nothing in the box is
// feasible shows that nothing is. Bounds are propagated row by row (the row's range and the
// other terms' ranges bound each term; a lowered column's upper bound is the most its rows
// can demand), in forward and backward sweeps until a sweep moves no bound by more than a
// 2^-20 part of its magnitude, at most 64 sweeps; every operation is rounded outwards. The
// sweep limits decide only how tight the bounds are, never whether they hold.

#include <rym/numeric/detail/linear_program.hpp>
#include <rym/robust/detail/counterpart.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace rym::robust::detail {

struct ImpliedBounds {
  // The rows and column bounds admit no point: a proof of infeasibility in itself.
  bool infeasible = false;
  // Per column, the bounds that hold at x* (see the file comment); the column's own bounds
  // where nothing tighter is implied.
  std::vector<double> lower, upper;
};

// `pairs` lists the first columns P of split pairs (P, P + 1), in any order; a pair that
// does not meet the conditions above is treated as two plain columns. `extra` rows (held
// by every feasible point of the program's rows, as ProgramBuilder::implied_rows) take
// part in the propagation as rows of the program.
[[nodiscard]] ImpliedBounds implied_bounds(const rym::detail::LinearProgram& lp,
                                           std::span<const std::uint32_t> pairs,
                                           std::span<const ProgramBuilder::Row> extra = {});

}  // namespace rym::robust::detail
