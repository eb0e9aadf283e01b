#include <rym/sets/hull.hpp>

#include <rym/sets/detail/hull.hpp>

#include <Eigen/Dense>

extern "C" {
#include <libqhull_r/libqhull_r.h>
}

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

namespace rym::sets {
namespace detail {
namespace {

constexpr double kRelativeBound = 1e-12;
// A direction is dropped only when every point lies this close (relative to the largest
// magnitude) to the subspace without it; a few hundred round-off units, far below the
// bound on δ, so that rank errs toward more dimensions.
constexpr double kRankTolerance = 256.0 * DBL_EPSILON;

HullIndices keep_all(std::size_t count, HullStatus status, std::size_t affine_dimension) {
  HullIndices out;
  out.kept.resize(count);
  std::iota(out.kept.begin(), out.kept.end(), std::size_t{0});
  out.status = status;
  out.affine_dimension = affine_dimension;
  return out;
}

// One Qhull run: its state and the stream its messages go to, both released on every
// path. Qhull catches its own error exits inside qh_new_qhull and returns a code, so no
// longjmp ever crosses this object.
class QhullRun {
 public:
  QhullRun() : qh_(std::make_unique<qhT>()), sink_(std::fopen("/dev/null", "w")) {
    if (sink_ != nullptr) {
      qh_zero(qh_.get(), sink_);
    }
  }
  QhullRun(const QhullRun&) = delete;
  QhullRun& operator=(const QhullRun&) = delete;
  ~QhullRun() {
    if (sink_ == nullptr) {
      return;
    }
    qh_freeqhull(qh_.get(), !qh_ALL);
    int short_memory = 0;
    int long_memory = 0;
    qh_memfreeshort(qh_.get(), &short_memory, &long_memory);
    std::fclose(sink_);
  }

  // Qhull's exit code (0 on success); nonzero also when no message stream could be opened.
  // `options` is copied, as qh_new_qhull takes a mutable string.
  int run(int dimension, int count, coordT* points, const char* options) {
    if (sink_ == nullptr) {
      return qh_ERRother;
    }
    std::string flags(options);
    return qh_new_qhull(qh_.get(), dimension, count, points, False, flags.data(), nullptr, sink_);
  }

  [[nodiscard]] qhT* qh() const { return qh_.get(); }

 private:
  std::unique_ptr<qhT> qh_;
  std::FILE* sink_;
};


// Exact arithmetic for the plane ------------------------------------------------------

// a + b = s + e exactly (no overflow assumed; the library is built without contraction).
void two_sum(double a, double b, double& s, double& e) {
  s = a + b;
  const double b_virtual = s - a;
  const double a_virtual = s - b_virtual;
  e = (a - a_virtual) + (b - b_virtual);
}

// a * b = p + e exactly while nothing underflows.
void two_product(double a, double b, double& p, double& e) {
  p = a * b;
  e = std::fma(a, b, -p);
}

// Sign of (a - c) x (b - c), exact for coordinates that are 0 or of magnitude in
// [2^-300, 2]: a fast filter with a proven error bound, then the determinant summed as a
// nonoverlapping expansion, whose sign is that of its largest component.
int orientation(const double* a, const double* b, const double* c) {
  const double left = (a[0] - c[0]) * (b[1] - c[1]);
  const double right = (a[1] - c[1]) * (b[0] - c[0]);
  const double det = left - right;
  // Shewchuk's bound for this evaluation order: (3 + 16 eps) eps (|left| + |right|).
  const double bound = (3.0 + 16.0 * (DBL_EPSILON / 2)) * (DBL_EPSILON / 2) *
                       (std::fabs(left) + std::fabs(right));
  if (det > bound) {
    return 1;
  }
  if (-det > bound) {
    return -1;
  }
  double ax[2];
  double ay[2];
  double bx[2];
  double by[2];
  two_sum(a[0], -c[0], ax[1], ax[0]);
  two_sum(a[1], -c[1], ay[1], ay[0]);
  two_sum(b[0], -c[0], bx[1], bx[0]);
  two_sum(b[1], -c[1], by[1], by[0]);
  // det = ax * by - ay * bx as sixteen exact terms, grown into an expansion of
  // increasing magnitude.
  double expansion[16];
  std::size_t size = 0;
  const auto grow = [&](double term) {
    if (term == 0.0) {
      return;
    }
    double q = term;
    for (std::size_t i = 0; i < size; ++i) {
      double s = 0.0;
      double e = 0.0;
      two_sum(q, expansion[i], s, e);
      expansion[i] = e;
      q = s;
    }
    expansion[size++] = q;
  };
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      double p = 0.0;
      double e = 0.0;
      two_product(ax[i], by[j], p, e);
      grow(e);
      grow(p);
      two_product(-ay[i], bx[j], p, e);
      grow(e);
      grow(p);
    }
  }
  for (std::size_t i = size; i > 0; --i) {
    if (expansion[i - 1] > 0.0) {
      return 1;
    }
    if (expansion[i - 1] < 0.0) {
      return -1;
    }
  }
  return 0;
}

// Magnitudes for which `orientation` is exact: every product of two coordinate
// differences and its round-off stay far from underflow.
bool exact_in_plane(std::span<const double> xy) {
  const double smallest = std::ldexp(1.0, -300);
  return std::all_of(xy.begin(), xy.end(), [&](double v) {
    const double magnitude = std::fabs(v);
    return magnitude == 0.0 || (magnitude >= smallest && magnitude <= 2.0);
  });
}

// Andrew's monotone chain with the exact orientation: positions of the strict vertices
// of the convex hull of `count` points of the plane (row-major in `xy`), listed in
// lexicographic order (x, then y) by `sorted`. A point on an edge is not a vertex.
// REQUIRES: count >= 2.
std::vector<std::size_t> plane_hull(std::span<const double> xy,
                                    const std::vector<std::size_t>& sorted) {
  const auto point = [&](std::size_t r) { return xy.data() + 2 * r; };
  std::vector<std::size_t> chain;
  chain.reserve(sorted.size() + 1);
  const auto add = [&](std::size_t r, std::size_t floor) {
    while (chain.size() >= floor + 2 &&
           orientation(point(chain[chain.size() - 2]), point(chain.back()), point(r)) <= 0) {
      chain.pop_back();
    }
    chain.push_back(r);
  };
  for (const std::size_t r : sorted) {
    add(r, 0);
  }
  const std::size_t lower = chain.size();
  for (std::size_t k = sorted.size() - 1; k > 0; --k) {
    add(sorted[k - 1], lower - 1);
  }
  chain.pop_back();  // the first point again
  return chain;
}


HullIndices reduce(std::span<const double> values, std::size_t count, std::size_t dimension,
                   const RunOptions& options, const HullSettings& settings, bool split_products);

// The product path (see `split_product`).
std::optional<HullIndices> product_hull(std::span<const double> values, std::size_t count,
                                        std::size_t dimension, const RunOptions& options,
                                        const HullSettings& settings,
                                        const std::vector<std::size_t>& distinct, double largest);

HullIndices reduce(std::span<const double> values, std::size_t count, std::size_t dimension,
                   const RunOptions& options, const HullSettings& settings, bool split_products) {
  HullIndices out;
  out.status = HullStatus::Trivial;
  if (count == 0) {
    return out;
  }
  if (dimension == 0) {
    out.kept.push_back(0);
    return out;
  }
  const auto coordinate = [&](std::size_t i, std::size_t j) { return values[i * dimension + j]; };
  double largest = 0.0;
  for (std::size_t k = 0; k < count * dimension; ++k) {
    if (!std::isfinite(values[k])) {
      return keep_all(count, HullStatus::Nonfinite, dimension);
    }
    largest = std::max(largest, std::fabs(values[k]));
  }

  // Distinct points, each represented by its first index.
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto less = [&](std::size_t a, std::size_t b) {
    for (std::size_t j = 0; j < dimension; ++j) {
      if (coordinate(a, j) != coordinate(b, j)) {
        return coordinate(a, j) < coordinate(b, j);
      }
    }
    return false;
  };
  std::stable_sort(order.begin(), order.end(), less);
  // For every point, the representative of its group (the first index, thanks to the
  // stable sort).
  std::vector<std::size_t> distinct;
  for (std::size_t k = 0; k < count; ++k) {
    if (k == 0 || less(order[k - 1], order[k])) {
      distinct.push_back(order[k]);
    }
  }
  // `distinct` is in lexicographic order here, the order the plane path walks.
  std::vector<std::size_t> lexicographic;
  if (dimension == 2 && settings.exact_plane) {
    lexicographic = distinct;
  }
  std::sort(distinct.begin(), distinct.end());
  const std::size_t m = distinct.size();
  if (m == 1) {
    out.kept = std::move(distinct);
    return out;
  }
  if (dimension == 1) {
    std::size_t low = distinct[0];
    std::size_t high = distinct[0];
    for (const std::size_t i : distinct) {
      if (coordinate(i, 0) < coordinate(low, 0)) {
        low = i;
      }
      if (coordinate(i, 0) > coordinate(high, 0)) {
        high = i;
      }
    }
    out.kept = {std::min(low, high), std::max(low, high)};
    out.status = HullStatus::Exact;
    out.affine_dimension = 1;
    return out;
  }

  if (split_products && dimension >= 3) {
    if (auto split = product_hull(values, count, dimension, options, settings, distinct, largest)) {
      return std::move(*split);
    }
  }

  // Work in coordinates scaled by a power of two (exact) so that the largest magnitude is
  // in [1, 2): neither squares nor Qhull's arithmetic can overflow or underflow.
  const int exponent = std::ilogb(largest);
  const std::size_t n = dimension;

  if (dimension == 2 && settings.exact_plane) {
    // The plane in its own coordinates: exact, so nothing within round-off is dropped
    // and delta is 0. Scaling by a power of two keeps every orientation's sign.
    std::vector<double> xy(2 * m);
    std::vector<std::size_t> position(count);
    // A coordinate far below the largest can underflow when scaled; the chain is exact,
    // and walks the original lexicographic order, only when none did.
    bool scaled_exactly = true;
    for (std::size_t r = 0; r < m; ++r) {
      position[distinct[r]] = r;
      for (std::size_t j = 0; j < 2; ++j) {
        const double original = coordinate(distinct[r], j);
        xy[2 * r + j] = std::ldexp(original, -exponent);
        scaled_exactly = scaled_exactly && std::ldexp(xy[2 * r + j], exponent) == original;
      }
    }
    if (scaled_exactly && exact_in_plane(xy)) {
      std::vector<std::size_t> sorted(m);
      std::transform(lexicographic.begin(), lexicographic.end(), sorted.begin(),
                     [&](std::size_t i) { return position[i]; });
      for (const std::size_t r : plane_hull(xy, sorted)) {
        out.kept.push_back(distinct[r]);
      }
      std::sort(out.kept.begin(), out.kept.end());
      out.status = HullStatus::Exact;
      out.affine_dimension = out.kept.size() > 2 ? 2 : 1;
      return out;
    }
  }
  Eigen::MatrixXd centred(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(n));
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t j = 0; j < n; ++j) {
      centred(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(j)) =
          std::ldexp(coordinate(distinct[r], j), -exponent);
    }
  }
  const Eigen::RowVectorXd centroid = centred.colwise().mean();
  centred.rowwise() -= centroid;
  const double scaled_largest = std::ldexp(largest, -exponent);

  std::size_t rank = n;
  double off_subspace = 0.0;
  // The spread of the points along their longest direction over their spread along the
  // shortest kept one (1 without the projection).
  double condition = 1.0;
  Eigen::MatrixXd coordinates;
  if (settings.project_to_affine_hull) {
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(centred, Eigen::ComputeFullV);
    coordinates = centred * svd.matrixV();
    // tail(r, i): squared distance of point i from the span of the first r directions.
    const double tolerance = kRankTolerance * scaled_largest;
    Eigen::VectorXd tail = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(m));
    double tail_max = 0.0;
    rank = n;
    // Walk from the last direction down while every point stays within the tolerance.
    for (std::size_t r = n; r > 0; --r) {
      const Eigen::VectorXd next =
          tail + coordinates.col(static_cast<Eigen::Index>(r - 1)).cwiseAbs2();
      const double next_max = std::sqrt(next.maxCoeff());
      if (next_max > tolerance) {
        break;
      }
      tail = next;
      tail_max = next_max;
      rank = r - 1;
    }
    off_subspace = tail_max;
    if (rank > 0) {
      const auto& spread = svd.singularValues();
      condition = spread(0) / spread(static_cast<Eigen::Index>(rank - 1));
    }
  } else {
    coordinates = centred;
  }
  out.affine_dimension = rank;
  // Round-off of the projection: each projected coordinate sums n products of magnitude
  // at most 2 * scaled_largest, with an orthonormal basis good to a few units.
  const double projection_slack =
      8.0 * static_cast<double>((n + 2) * (n + 2)) * DBL_EPSILON * scaled_largest;
  const double bound = kRelativeBound * std::max(1.0, largest);
  const auto within_bound = [&](double scaled_delta) {
    return std::ldexp(scaled_delta, exponent) <= bound;
  };

  if (rank == 0) {
    const double delta = 2.0 * off_subspace + projection_slack;
    if (!within_bound(delta)) {
      return keep_all(count, HullStatus::PrecisionTooLow, rank);
    }
    out.kept = {distinct[0]};
    out.delta = std::ldexp(delta, exponent);
    return out;
  }
  if (m <= rank + 1) {
    // Affinely independent: every distinct point is a vertex.
    out.kept = std::move(distinct);
    return out;
  }
  if (rank == 1) {
    std::size_t low = 0;
    std::size_t high = 0;
    for (std::size_t r = 1; r < m; ++r) {
      const auto index = static_cast<Eigen::Index>(r);
      if (coordinates(index, 0) < coordinates(static_cast<Eigen::Index>(low), 0)) {
        low = r;
      }
      if (coordinates(index, 0) > coordinates(static_cast<Eigen::Index>(high), 0)) {
        high = r;
      }
    }
    const double delta = 2.0 * off_subspace + projection_slack;
    if (!within_bound(delta)) {
      return keep_all(count, HullStatus::PrecisionTooLow, rank);
    }
    out.kept = {std::min(distinct[low], distinct[high]), std::max(distinct[low], distinct[high])};
    out.delta = std::ldexp(delta, exponent);
    return out;
  }

  // Row-major buffer of the first `rank` coordinates, the layout Qhull reads.
  std::vector<coordT> points(m * rank);
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t j = 0; j < rank; ++j) {
      points[r * rank + j] =
          coordinates(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(j));
    }
  }
  // First with exact merges only ("Qx"), which on the many coplanar facets of sums of boxes
  // costs less than Qhull's default pre-merging; after an error, again with the default;
  // when that fails too, the whole set is kept. Never without merging ("Q0"): it stops
  // with a precision error on about half the stages of such sums, and where it succeeds
  // it keeps points interior to coplanar facets.
  if (m > settings.qhull_point_limit || m > static_cast<std::size_t>(INT_MAX)) {
    return keep_all(count, HullStatus::TooManyPoints, rank);
  }
  if (const auto reason = interruption(options)) {
    HullIndices whole = keep_all(count, HullStatus::Interrupted, rank);
    whole.interruption = reason;
    return whole;
  }
  std::unique_ptr<QhullRun> qhull = std::make_unique<QhullRun>();
  if (qhull->run(static_cast<int>(rank), static_cast<int>(m), points.data(),
                 settings.first_options) != 0) {
    qhull = std::make_unique<QhullRun>();
    if (qhull->run(static_cast<int>(rank), static_cast<int>(m), points.data(),
                   settings.merging_options) != 0) {
      return keep_all(count, HullStatus::QhullError, rank);
    }
  }
  qhT* qh = qhull->qh();
  const double reported =
      std::max(0.0, static_cast<double>(qh->max_outside)) +
      std::max(static_cast<double>(qh->max_vertex), -static_cast<double>(qh->min_vertex)) +
      2.0 * static_cast<double>(qh->DISTround);
  // Qhull's figures bound distances across facets. Where two facets meet at a sharp
  // ridge, as they do on thin sets, an offset of the facets moves the ridge sideways by
  // that offset over the sine of their angle, so the bound grows with the set's condition;
  // a thin enough set is kept whole.
  const double delta = (reported + projection_slack) * condition + 2.0 * off_subspace;
  if (!std::isfinite(delta) || !within_bound(delta)) {
    return keep_all(count, HullStatus::PrecisionTooLow, rank);
  }
  for (vertexT* vertex = qh->vertex_list; vertex != nullptr && vertex->next != nullptr;
       vertex = vertex->next) {
    const int id = qh_pointid(qh, vertex->point);
    if (id < 0 || static_cast<std::size_t>(id) >= m) {
      return keep_all(count, HullStatus::QhullError, rank);
    }
    out.kept.push_back(distinct[static_cast<std::size_t>(id)]);
  }
  std::sort(out.kept.begin(), out.kept.end());
  out.status = HullStatus::Reduced;
  out.delta = std::ldexp(delta, exponent);
  return out;
}

// Disjoint-set forest over coordinates.
std::size_t root_of(std::vector<std::size_t>& parent, std::size_t j) {
  while (parent[j] != j) {
    parent[j] = parent[parent[j]];
    j = parent[j];
  }
  return j;
}

// Positions (into `distinct`) grouped by equal coordinates `columns`: for every position
// the id of its group, ids numbered in order of their smallest position. Returns the
// number of groups.
std::size_t group_by(std::span<const double> values, std::size_t dimension,
                     const std::vector<std::size_t>& distinct,
                     const std::vector<std::size_t>& columns, std::vector<std::size_t>& id) {
  const std::size_t m = distinct.size();
  const auto at = [&](std::size_t r, std::size_t j) { return values[distinct[r] * dimension + j]; };
  const auto less = [&](std::size_t a, std::size_t b) {
    for (const std::size_t j : columns) {
      if (at(a, j) != at(b, j)) {
        return at(a, j) < at(b, j);
      }
    }
    return false;
  };
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), less);
  // Provisional ids by sorted group, then renumbered by each group's first position.
  std::vector<std::size_t> provisional(m);
  std::vector<std::size_t> first;
  for (std::size_t k = 0; k < m; ++k) {
    if (k == 0 || less(order[k - 1], order[k])) {
      first.push_back(order[k]);
    }
    provisional[order[k]] = first.size() - 1;
  }
  std::vector<std::size_t> by_first(first.size());
  std::iota(by_first.begin(), by_first.end(), std::size_t{0});
  std::sort(by_first.begin(), by_first.end(),
            [&](std::size_t a, std::size_t b) { return first[a] < first[b]; });
  std::vector<std::size_t> rank(first.size());
  for (std::size_t k = 0; k < by_first.size(); ++k) {
    rank[by_first[k]] = k;
  }
  id.resize(m);
  for (std::size_t r = 0; r < m; ++r) {
    id[r] = rank[provisional[r]];
  }
  return first.size();
}

// When the distinct points are, up to the order of coordinates, the Cartesian product of
// their projections onto groups of coordinates, the hull's vertices are exactly the
// products of the factors' vertices, and a dropped point lies within the sum of the
// factors' deltas of the product of their kept points. Sums of boxes under decoupled
// dynamics stay products stage after stage. Groups come from the coordinate pairs: two
// coordinates can only sit in different factors when their pair takes every combination
// of their values; the groups are checked to be a product by counting (the set is always
// inside the product of its projections). nullopt when no split applies.
std::optional<HullIndices> product_hull(std::span<const double> values, std::size_t count,
                                        std::size_t dimension, const RunOptions& options,
                                        const HullSettings& settings,
                                        const std::vector<std::size_t>& distinct, double largest) {
  const std::size_t m = distinct.size();
  // Each coordinate's values as dense ids, so that a pair of coordinates is counted with
  // a table instead of another sort.
  std::vector<std::size_t> values_of(dimension);
  std::vector<std::vector<std::size_t>> value_ids(dimension);
  {
    std::vector<std::pair<double, std::size_t>> column(m);
    for (std::size_t j = 0; j < dimension; ++j) {
      for (std::size_t r = 0; r < m; ++r) {
        column[r] = {values[distinct[r] * dimension + j], r};
      }
      std::sort(column.begin(), column.end());
      value_ids[j].resize(m);
      std::size_t next_id = 0;
      for (std::size_t k = 0; k < m; ++k) {
        // Equal values share an id (0.0 and -0.0 among them, as the comparisons elsewhere).
        if (k > 0 && column[k].first != column[k - 1].first) {
          ++next_id;
        }
        value_ids[j][column[k].second] = next_id;
      }
      values_of[j] = m == 0 ? 0 : next_id + 1;
    }
  }
  // How many distinct value pairs coordinates i and j take; REQUIRES values_of[i] *
  // values_of[j] <= m, so that the table stays within the point count.
  std::vector<char> seen;
  const auto pairs_taken = [&](std::size_t i, std::size_t j) {
    seen.assign(values_of[i] * values_of[j], 0);
    std::size_t taken = 0;
    for (std::size_t r = 0; r < m; ++r) {
      char& cell = seen[value_ids[i][r] * values_of[j] + value_ids[j][r]];
      taken += cell == 0 ? 1 : 0;
      cell = 1;
    }
    return taken;
  };
  // group_by over `columns` read from the value ids: the same ids and count, a table
  // lookup per point and column instead of a sort while the table stays within a few
  // times the point count.
  const auto group_ids = [&](const std::vector<std::size_t>& columns,
                             std::vector<std::size_t>& id) -> std::size_t {
    id.assign(m, 0);
    std::size_t groups_so_far = 1;
    std::vector<std::size_t> table;
    constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
    for (const std::size_t c : columns) {
      const std::size_t width = values_of[c];
      if (groups_so_far > (4 * m + 64) / width) {
        return group_by(values, dimension, distinct, columns, id);
      }
      table.assign(groups_so_far * width, kUnset);
      std::size_t next_id = 0;
      for (std::size_t r = 0; r < m; ++r) {
        std::size_t& cell = table[id[r] * width + value_ids[c][r]];
        if (cell == kUnset) {
          cell = next_id++;
        }
        id[r] = cell;
      }
      groups_so_far = next_id;
    }
    return groups_so_far;
  };
  std::vector<std::size_t> parent(dimension);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  for (std::size_t i = 0; i < dimension; ++i) {
    for (std::size_t j = i + 1; j < dimension; ++j) {
      const std::size_t a = root_of(parent, i);
      const std::size_t b = root_of(parent, j);
      if (a == b) {
        continue;
      }
      // More combinations than points: the pair cannot take them all.
      const bool coupled =
          values_of[i] > m / values_of[j] || pairs_taken(i, j) != values_of[i] * values_of[j];
      if (coupled) {
        parent[b] = a;
      }
    }
  }
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::size_t> group_of_root(dimension, dimension);
  for (std::size_t j = 0; j < dimension; ++j) {
    const std::size_t r = root_of(parent, j);
    if (group_of_root[r] == dimension) {
      group_of_root[r] = groups.size();
      groups.emplace_back();
    }
    groups[group_of_root[r]].push_back(j);
  }
  if (groups.size() < 2) {
    return std::nullopt;
  }
  std::vector<std::vector<std::size_t>> ids(groups.size());
  std::vector<std::size_t> sizes(groups.size());
  std::size_t product = 1;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    sizes[g] = group_ids(groups[g], ids[g]);
    if (product > m / sizes[g]) {
      return std::nullopt;
    }
    product *= sizes[g];
  }
  if (product != m) {
    return std::nullopt;
  }

  HullIndices out;
  out.status = HullStatus::Trivial;
  std::vector<std::vector<char>> vertex(groups.size());
  double delta = 0.0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // The factor's points, one per id, each the projection of its first position.
    const std::size_t width = groups[g].size();
    std::vector<double> factor(sizes[g] * width);
    std::vector<char> filled(sizes[g], 0);
    for (std::size_t r = 0; r < m; ++r) {
      const std::size_t id = ids[g][r];
      if (filled[id] == 0) {
        filled[id] = 1;
        for (std::size_t c = 0; c < width; ++c) {
          factor[id * width + c] = values[distinct[r] * dimension + groups[g][c]];
        }
      }
    }
    const HullIndices reduced = reduce(factor, sizes[g], width, options, settings, false);
    switch (reduced.status) {
      case HullStatus::Reduced:
        out.status = HullStatus::Reduced;
        break;
      case HullStatus::Trivial:
      case HullStatus::Exact:
        break;
      default: {
        HullIndices whole = keep_all(count, reduced.status, dimension);
        whole.interruption = reduced.interruption;
        return whole;
      }
    }
    vertex[g].assign(sizes[g], 0);
    for (const std::size_t id : reduced.kept) {
      vertex[g][id] = 1;
    }
    delta += reduced.delta;
    out.affine_dimension += reduced.affine_dimension;
  }
  if (!(delta <= kRelativeBound * std::max(1.0, largest))) {
    return keep_all(count, HullStatus::PrecisionTooLow, dimension);
  }
  for (std::size_t r = 0; r < m; ++r) {
    bool kept = true;
    for (std::size_t g = 0; g < groups.size() && kept; ++g) {
      kept = vertex[g][ids[g][r]] != 0;
    }
    if (kept) {
      out.kept.push_back(distinct[r]);
    }
  }
  out.delta = delta;
  return out;
}

}  // namespace

HullIndices hull_point_indices(std::span<const double> values, std::size_t dimension,
                               const RunOptions& options, const HullSettings& settings) {
  const std::size_t count = dimension == 0 ? 0 : values.size() / dimension;
  return reduce(values.first(count * dimension), count, dimension, options, settings,
                settings.split_products);
}

}  // namespace detail

std::string_view to_string(HullStatus status) noexcept {
  switch (status) {
    case HullStatus::Reduced:
      return "Reduced";
    case HullStatus::Exact:
      return "Exact";
    case HullStatus::Trivial:
      return "Trivial";
    case HullStatus::QhullError:
      return "QhullError";
    case HullStatus::PrecisionTooLow:
      return "PrecisionTooLow";
    case HullStatus::Nonfinite:
      return "Nonfinite";
    case HullStatus::TooManyPoints:
      return "TooManyPoints";
    case HullStatus::Interrupted:
      return "Interrupted";
  }
  return "Unknown";
}

Outcome<HullReduction> hull_vertices(const Set& set, const RunOptions& options) {
  const detail::Storage& stored = set.storage();
  if (std::holds_alternative<Empty>(stored.representation) ||
      std::holds_alternative<Singleton>(stored.representation)) {
    const std::size_t points = std::holds_alternative<Empty>(stored.representation) ? 0 : 1;
    return HullReduction{set, HullReport{points, points, 0.0, HullStatus::Trivial, 0}};
  }
  const auto* found = std::get_if<VPolyhedron>(&stored.representation);
  if (found == nullptr || found->R.rows() > 0) {
    return refuse(DiagnosticKind::Unsupported, "sets.hull.representation",
                  "Hull vertices require a bounded V description, a singleton or the empty set.");
  }
  const VPolyhedron& polyhedron = *found;
  const std::size_t rows = polyhedron.V.rows();
  const std::size_t width = stored.description.ambient_dimension;
  std::vector<double> values;
  values.reserve(rows * width);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      values.push_back(polyhedron.V.at(i, j));
    }
  }
  detail::HullIndices reduced;
  if (width == 0) {
    // Points without coordinates are all the same point.
    reduced.status = HullStatus::Trivial;
    if (rows > 0) {
      reduced.kept.push_back(0);
    }
  } else {
    reduced = detail::hull_point_indices(values, width, options);
  }
  if (reduced.status == HullStatus::Interrupted) {
    const bool cancelled = reduced.interruption == FailureReason::Cancelled;
    return Failure{cancelled ? FailureReason::Cancelled : FailureReason::DeadlineExpired,
                   cancelled ? "Hull reduction cancelled." : "Hull reduction deadline expired."};
  }
  std::vector<double> kept;
  kept.reserve(reduced.kept.size() * width);
  for (const std::size_t i : reduced.kept) {
    kept.insert(kept.end(), values.begin() + static_cast<std::ptrdiff_t>(i * width),
                values.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
  }
  auto V = numeric::make_matrix(numeric::MatrixInput{reduced.kept.size(), width, std::move(kept)});
  if (auto* refused = std::get_if<Diagnostic>(&V)) {
    return std::move(*refused);
  }
  auto R = numeric::make_matrix(numeric::MatrixInput{0, width, {}});
  if (auto* refused = std::get_if<Diagnostic>(&R)) {
    return std::move(*refused);
  }
  std::optional<AffineDimension> affine;
  if (const auto& record = stored.description.affine_dimension;
      record && record->origin == kCallerSupplied) {
    affine = AffineDimension{record->dimension, record->status, record->evidence};
  }
  auto made = make_v_polyhedron(
      SetHeader{stored.description.id, width, stored.description.labels},
      VPolyhedron{std::get<numeric::Matrix>(std::move(V)), std::get<numeric::Matrix>(std::move(R))},
      std::move(affine));
  if (auto* refused = std::get_if<Diagnostic>(&made)) {
    return std::move(*refused);
  }
  return HullReduction{std::get<Set>(std::move(made)),
                       HullReport{rows, reduced.kept.size(), reduced.delta, reduced.status,
                                  reduced.affine_dimension}};
}

Result<Set> hull_vertices(const Set& set) {
  auto reduced = hull_vertices(set, RunOptions{});
  if (auto* refused = std::get_if<Diagnostic>(&reduced)) {
    return std::move(*refused);
  }
  // Without a stop token or deadline nothing interrupts the reduction.
  return std::get<HullReduction>(std::move(reduced)).set;
}

}  // namespace rym::sets
