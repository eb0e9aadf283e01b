#include <rym/sets/hull.hpp>

#include <Eigen/Dense>

extern "C" {
#include <libqhull_r/libqhull_r.h>
}

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>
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

}  // namespace

HullIndices hull_point_indices(std::span<const double> values, std::size_t count,
                               std::size_t dimension, const HullSettings& settings) {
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
    out.affine_dimension = 1;
    return out;
  }

  // Work in coordinates scaled by a power of two (exact) so that the largest magnitude is
  // in [1, 2): neither squares nor Qhull's arithmetic can overflow or underflow.
  const int exponent = std::ilogb(largest);
  const std::size_t n = dimension;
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
  const double delta = reported + 2.0 * off_subspace + projection_slack;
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

}  // namespace detail

Result<Set> hull_vertices(const Set& set) {
  const detail::Storage& stored = set.storage();
  switch (stored.representation.index()) {
    case 2:  // Empty
    case 4:  // Singleton
      return set;
    case 1:
      break;
    default:
      return Diagnostic{DiagnosticKind::Unsupported, "sets.hull.representation",
                        "Hull vertices require a bounded V description, a singleton or the "
                        "empty set."};
  }
  const auto& polyhedron = std::get<VPolyhedron>(stored.representation);
  if (polyhedron.R.rows() > 0) {
    return Diagnostic{DiagnosticKind::Unsupported, "sets.hull.representation",
                      "Hull vertices require a bounded V description, a singleton or the "
                      "empty set."};
  }
  const std::size_t rows = polyhedron.V.rows();
  const std::size_t width = stored.description.ambient_dimension;
  std::vector<double> values;
  values.reserve(rows * width);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      values.push_back(polyhedron.V.at(i, j));
    }
  }
  const detail::HullIndices reduced = detail::hull_point_indices(values, rows, width);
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
  return make_v_polyhedron(
      SetHeader{stored.description.id, width, stored.description.labels},
      VPolyhedron{std::get<numeric::Matrix>(std::move(V)), std::get<numeric::Matrix>(std::move(R))},
      std::move(affine));
}

}  // namespace rym::sets
