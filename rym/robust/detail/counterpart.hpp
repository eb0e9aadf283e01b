#pragma once

// Internal to robust synthesis: affine expressions over the columns of a linear program
// under construction, and the exact robust counterpart of a support function in the
// uncertainty set's own form. For an expression vector d (one entry per coordinate of a
// centred set Z), support_of adds what the set needs so that one returned expression s
// satisfies s >= max over z in Z of d . z for every feasible point of the program, with
// equality attainable (the counterpart is exact, never a relaxation):
//   box (radii r):          s = sum_i r_i a_i,  a_i >= d_i,  a_i >= -d_i;
//   polytope {G z <= g}:    s = g . lambda,     G' lambda = d,  lambda >= 0 (LP duality);
//   listed points z_j:      s = e,              e >= d . z_j for every j,
//                           and beside the program |d_i| <= reach e (points_reach).
// Nothing here is installed; the analyses include it from their sources.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <map>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace rym::robust::detail {

// constant + sum of value * column over `terms` (columns may repeat until normalised).
struct Expression {
  double constant = 0.0;
  std::vector<std::pair<std::uint32_t, double>> terms;

  [[nodiscard]] bool is_constant() const noexcept { return terms.empty(); }
  // this += factor * other.
  void add(const Expression& other, double factor);
  // Sorted by column, repeated columns summed, zero coefficients dropped.
  void normalise();
};

// Columns and rows buffered before the program exists (its column count is fixed at
// construction). Rows hold normalised terms.
class ProgramBuilder {
 public:
  std::uint32_t add_column(double lower, double upper, double cost);
  // lower <= expression <= upper, the constant moved over to the bounds.
  void add_row(Expression expression, double lower, double upper);

  // lower <= expression <= upper held by every feasible point of the rows added, kept
  // beside the program for implied_bounds (never solved).
  void add_implied_row(Expression expression, double lower, double upper);

  std::vector<double> column_lower, column_upper, cost;
  struct Row {
    std::vector<std::uint32_t> index;
    std::vector<double> value;
    double lower = 0.0, upper = 0.0;
  };
  std::vector<Row> rows;
  std::vector<Row> implied_rows;
  [[nodiscard]] std::size_t nonzeros() const noexcept;
};

// A centred box {z : |z_i| <= radius_i}.
struct BoxForm {
  std::vector<double> radius;
};
// A bounded nonempty centred polytope {z : G z <= g}, G `rows` x dimension, row-major.
struct PolytopeForm {
  std::size_t rows = 0;
  std::vector<double> G;
  std::vector<double> g;
};
// Centred points, `count` of `dimension` values each, row-major.
struct PointsForm {
  std::size_t count = 0;
  std::vector<double> points;
};

// A kappa such that |d_i| <= kappa max_j d . z_j for every d and coordinate i (so that
// max_j d . z_j >= 0), from multipliers mu >= 0 with sum_j mu_j z_j = +-e_i up to a
// residual bounded in outward rounding: kappa = M / (1 - E) rounded up, M the largest sum
// of multipliers, E the largest residual's 1-norm; +inf when some +-e_i is not reached (the
// hull of the points holds no neighbourhood of 0 along that axis) or E >= 1.
[[nodiscard]] double points_reach(const PointsForm& points, std::size_t dimension);

// e - d . z_j, the row e - d . z_j >= 0 of point j.
[[nodiscard]] Expression point_row(const PointsForm& points, std::size_t dimension, std::uint32_t e,
                                   std::span<const Expression> d, std::size_t j);

// The support of a listed set too large to write out: its epigraph column `e`, the
// direction `d` (normalised expressions) and which points have their row e >= d . z_j.
struct GeneratedSupport {
  const PointsForm* points = nullptr;
  std::uint32_t e = 0;
  std::vector<Expression> d;
  std::vector<bool> written;
};

// A centred uncertainty set of `dimension` coordinates in one of the three forms.
struct CentredSet {
  std::size_t dimension = 0;
  std::variant<BoxForm, PolytopeForm, PointsForm> form;
};

// Adds the counterpart of max over z in `set` of d . z (d.size() == set.dimension) to
// `builder` and returns the expression s that bounds it (see the file comment). A box
// term whose d_i is constant adds r_i |d_i| to the constant, and the absolute-value
// columns are shared between d_i and -d_i across calls through `shared` (keyed by the
// normalised expression of d_i up to sign). A listed set with a constant d adds its
// largest value to the constant.
class Counterparts {
 public:
  // A listed set of more than `written_points` points has the rows of its most extreme
  // points in each coordinate written, the rest generated (GeneratedSupport), with
  // |d_i| <= reach e as rows of the program so that it stays bounded.
  explicit Counterparts(ProgramBuilder& builder, std::size_t written_points = static_cast<std::size_t>(-1))
      : builder_(builder), written_points_(written_points) {}
  [[nodiscard]] Expression support_of(const CentredSet& set, std::span<const Expression> d);
  // Declares columns P and N = P + 1 (both >= 0) a split pair: an entry s (P - N) of d then
  // costs s_abs (P + N) in a box's support, with no row (exact at the optimum, where one
  // of the two can be zero).
  void declare_pair(std::uint32_t positive) { pairs_.push_back(positive); }
  // Drops the shared columns' keys (their columns stay), when no later expression can
  // repeat them.
  void forget_shared() { absolute_.clear(); }
  // The first columns of the split pairs declared so far, increasing.
  [[nodiscard]] const std::vector<std::uint32_t>& pairs() const noexcept { return pairs_; }
  [[nodiscard]] std::vector<GeneratedSupport> take_generated() { return std::move(generated_); }

 private:
  Expression box_support(const BoxForm& box, std::span<const Expression> d);
  Expression polytope_support(const PolytopeForm& polytope, std::span<const Expression> d);
  Expression points_support(const PointsForm& points, std::span<const Expression> d);
  std::uint32_t absolute_column(const Expression& d);
  [[nodiscard]] bool is_pair(const Expression& d) const;

  ProgramBuilder& builder_;
  std::map<std::vector<std::pair<std::uint32_t, double>>, std::uint32_t> absolute_;
  std::vector<std::uint32_t> pairs_;  // increasing: columns are declared as they are made
  // points_reach per listed set, by its dimension and points (the stages' blocks often
  // list one set).
  std::map<std::size_t, std::map<std::vector<double>, double>> reach_;
  std::size_t written_points_;
  std::vector<GeneratedSupport> generated_;
};

}  // namespace rym::robust::detail
