#pragma once

// The support of a bounded set, h(d) = max d.x over the set, with a maximiser and a
// rigorous bound on the rounding of the computed value, for every representation that
// describes a bounded set: listed points (a V-polyhedron without rays, a singleton), a box
// (an H-polyhedron whose rows are all unit rows +-e_j, as make_box builds it) in closed
// form, and any other bounded H-polyhedron by a linear program whose answer is checked
// before it is used. A SupportFunction is built once from a Set and then evaluated many
// times; verification's support sums evaluate one per initial and disturbance set.

#include <rym/numeric/diagnostics.hpp>
#include <rym/sets/set.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace rym::sets {

namespace detail {
struct SupportData;
}  // namespace detail

// How a SupportFunction evaluates. The values are part of the interface.
enum class SupportForm : std::uint8_t {
  // Listed points (V-polyhedron without rays, singleton, the point of R^0): the best
  // point, ties to the lowest index. Also the form of an empty set.
  Points = 0,
  // Closed form over lower <= x <= upper: sum over j of d_j * (d_j > 0 ? upper_j :
  // lower_j), summed by increasing j from +0.0. A zero d_j takes lower_j, the choice of the
  // lowest-indexed corner of make_box_vertices, so both forms give the same value and
  // point.
  Box = 1,
  // A linear program per evaluation (Clp), its answer checked: see SupportEvaluation.
  Polytope = 2,
};

// One evaluation in a direction d. `value` is the computed support and
// |value - h(d)| <= `rounding_bound`, h(d) the exact support of the exact set. For listed
// points `value` is the largest d.x_i summed by increasing coordinate from +0.0, `index`
// the first point in stored order that reaches it; `index` is 0 for the other forms. For
// a box `value` is d.x* of the corner x* named under SupportForm::Box. For a polytope
// `value` is d.x* at a point x* near the solver's optimum that satisfies every row exactly
// (A x* <= b, Aeq x* = beq, shown by the rigorous violation bound of the linear-program
// checks, so the safe-set test of the same rows accepts it with any tolerance), and
// `rounding_bound` covers the bracket [d.x* - its evaluation error, a weak-duality bound
// from the solver's multipliers corrected for their residual]. An infinite
// `rounding_bound` means that no such point was found; `value` is then not a support and
// must not be used (the maximiser written is some point of the set).
struct SupportEvaluation {
  double value = 0.0;
  double rounding_bound = 0.0;
  std::uint64_t index = 0;
};

// The precompiled support of one bounded, validated set. Copies share one immutable
// record, so a SupportFunction may be evaluated from any number of threads at once. The
// Points and Box forms evaluate without allocating; the Polytope form builds and solves a
// linear program per call.
class SupportFunction {
 public:
  [[nodiscard]] std::size_t dimension() const noexcept;
  [[nodiscard]] SupportForm form() const noexcept;
  // True for a set without points: an Empty set, a V-polyhedron without vertices, an
  // H-polyhedron shown empty (contradictory unit rows, or a Farkas certificate checked
  // outside the solver).
  [[nodiscard]] bool empty() const noexcept;
  // The listed points' count (Points form), else 0.
  [[nodiscard]] std::size_t point_count() const noexcept;
  // Upper bounds, over all points of the set, of max_j |x_j| and of the Euclidean norm
  // (0 for an empty set). Rigorous: computed from listed points or box bounds exactly and
  // rounded up, for a polytope from dual solutions checked with their rounding.
  [[nodiscard]] double magnitude() const noexcept;
  [[nodiscard]] double norm_bound() const noexcept;

  // The support in `direction`. When `maximiser` is nonempty it receives a point of the
  // set that attains `value` (listed point `index`, the box corner, the checked LP point).
  // REQUIRES: !empty(), direction.size() == dimension(), finite values, and maximiser
  // empty or of dimension() entries; unchecked.
  [[nodiscard]] SupportEvaluation evaluate(std::span<const double> direction,
                                           std::span<double> maximiser = {}) const;

  // The supports in `direction` and in its negation (the smallest value, negated) in one
  // pass: each equal bit for bit to evaluate() of the direction and of its negation, index
  // and maximiser included (each maximiser written when its span is nonempty). Same
  // REQUIRES as evaluate().
  struct Range {
    SupportEvaluation largest;
    SupportEvaluation smallest;
  };
  [[nodiscard]] Range evaluate_range(std::span<const double> direction) const;

  // The points whose computed d.x lies within `budget` (>= 0) of the computed largest, each
  // with its gap (largest - its computed d.x) and, for listed points, its index (else 0):
  // for listed points every such point in stored order; for a box every such corner (the
  // maximising corner first, then corners that flip coordinates whose |d_j| (upper_j -
  // lower_j) fits the budget); for a polytope only the checked maximiser, whose face is not
  // listed. Returns true when the list is complete: not a polytope and at most `limit`
  // points (the first `limit` are kept otherwise). Same REQUIRES as evaluate().
  struct NearMaximiser {
    std::uint64_t index = 0;
    double gap = 0.0;
    std::vector<double> point;
  };
  [[nodiscard]] bool near_maximisers(std::span<const double> direction, double budget,
                                     std::size_t limit, std::vector<NearMaximiser>& out) const;

  // Listed point `index` (Points form) written into `out`. REQUIRES: index < point_count(),
  // out.size() == dimension().
  void point(std::size_t index, std::span<double> out) const noexcept;

  // For a box, the rigorous box itself: lower_j <= x_j <= upper_j. Empty spans otherwise.
  [[nodiscard]] std::span<const double> lower() const noexcept;
  [[nodiscard]] std::span<const double> upper() const noexcept;

 private:
  friend Result<SupportFunction> make_support_function(const Set& set);
  explicit SupportFunction(std::shared_ptr<const detail::SupportData> data)
      : data_(std::move(data)) {}
  std::shared_ptr<const detail::SupportData> data_;
};

// Validates `set` for support evaluation and precompiles it. Checks, first failure wins
// (each Unsupported): a V-polyhedron with rays and vertices, or a universal set of
// dimension above 0 ("sets.support.bounded"); an H-polyhedron that is not a box and that
// the linear programs show unbounded ("sets.support.bounded") or cannot decide, empty or
// bounded, with a checked answer ("sets.support.undecided"). An empty set is accepted
// (empty()); the universal set of R^0 is its single point.
[[nodiscard]] Result<SupportFunction> make_support_function(const Set& set);

// A support with its maximiser.
struct SupportPoint {
  SupportEvaluation evaluation;
  std::vector<double> maximiser;
};

// The support of `set` in `direction`, for a single query. Checks, first failure wins:
// the checks of make_support_function; `direction` of dimension() finite values
// ("sets.support.direction", Invalid); an empty set ("sets.support.empty", Invalid: it
// has no maximiser); a polytope whose maximiser could not be checked
// ("sets.support.unchecked", Unsupported).
[[nodiscard]] Result<SupportPoint> support(const Set& set, std::span<const double> direction);

}  // namespace rym::sets
