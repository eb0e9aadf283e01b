// The Qhull adapter: one Qhull run in the frame's coordinates, its facets turned into a
// cone decomposition from the kept points' centre, and every dropped point certified in
// the caller's coordinates.

#include <rym/sets/detail/hull_parts.hpp>

extern "C" {
#include <libqhull_r/libqhull_r.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

namespace rym::sets::detail {
namespace {

Eigen::Index at(std::size_t i) { return static_cast<Eigen::Index>(i); }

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

// A facet of Qhull's triangulated hull: its vertices (positions into the frame) and its
// outer normal divided by its height above the kept points' centre, so that g.(y - c) is
// the fraction of the way from the centre c to the facet's hyperplane.
struct Facet {
  std::vector<std::size_t> vertices;
  Eigen::VectorXd scaled_normal;
  // The cone of the facet from the centre: decomposition of [y_v - c] (columns).
  std::optional<Eigen::PartialPivLU<Eigen::MatrixXd>> cone;
};

}  // namespace

HullIndices qhull_reduce(std::span<const double> values, std::size_t count,
                         std::size_t dimension, const std::vector<std::size_t>& rows,
                         const AffineFrame& frame, double bound, const RunOptions& options,
                         const HullSettings& settings) {
  const std::size_t m = rows.size();
  const std::size_t rank = frame.rank;
  if (m > settings.qhull_point_limit || m > static_cast<std::size_t>(INT_MAX) / rank) {
    return keep_all(count, HullStatus::TooManyPoints, rank);
  }
  // Row-major buffer of the frame coordinates, the layout Qhull reads.
  std::vector<coordT> points(m * rank);
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t j = 0; j < rank; ++j) {
      points[r * rank + j] = frame.coordinates(at(r), at(j));
    }
  }
  // First with exact merges only ("Qx"), which on the many coplanar facets of sums of boxes
  // costs less than Qhull's default pre-merging; after an error, with the default, then
  // joggled. Every answer is only a proposal: everything it drops is certified below.
  std::unique_ptr<QhullRun> qhull;
  bool built = false;
  for (const char* attempt :
       {settings.first_options, settings.merging_options, settings.joggle_options}) {
    if (const auto reason = interruption(options)) {
      return keep_all_interrupted(count, *reason, rank);
    }
    qhull = std::make_unique<QhullRun>();
    if (qhull->run(static_cast<int>(rank), static_cast<int>(m), points.data(), attempt) == 0) {
      built = true;
      break;
    }
  }
  if (!built) {
    return keep_all(count, HullStatus::QhullError, rank);
  }
  qhT* qh = qhull->qh();
  const auto position = [&](pointT* point) -> std::optional<std::size_t> {
    const int id = qh_pointid(qh, point);
    if (id < 0 || static_cast<std::size_t>(id) >= m) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(id);
  };
  std::vector<char> is_kept(m, 0);
  for (vertexT* vertex = qh->vertex_list; vertex != nullptr && vertex->next != nullptr;
       vertex = vertex->next) {
    const auto id = position(vertex->point);
    if (!id) {
      return keep_all(count, HullStatus::QhullError, rank);
    }
    is_kept[*id] = 1;
  }
  std::vector<std::size_t> kept_rows;
  for (std::size_t r = 0; r < m; ++r) {
    if (is_kept[r] != 0) {
      kept_rows.push_back(rows[r]);
    }
  }
  if (kept_rows.size() <= rank) {
    // Fewer vertices than a hull of this dimension has: nothing to certify against.
    return keep_all(count, HullStatus::QhullError, rank);
  }

  // The centre of the kept points in the frame, the point every cone starts from.
  Eigen::VectorXd centre = Eigen::VectorXd::Zero(at(rank));
  std::size_t kept_count = 0;
  for (std::size_t r = 0; r < m; ++r) {
    if (is_kept[r] != 0) {
      centre += frame.coordinates.row(at(r)).transpose();
      ++kept_count;
    }
  }
  centre /= static_cast<double>(std::max<std::size_t>(kept_count, 1));
  std::vector<Facet> facets;
  for (facetT* facet = qh->facet_list; facet != nullptr && facet->next != nullptr;
       facet = facet->next) {
    if (facet->visible || facet->normal == nullptr || facet->vertices == nullptr) {
      continue;
    }
    Facet f;
    Eigen::VectorXd normal(at(rank));
    for (std::size_t j = 0; j < rank; ++j) {
      normal(at(j)) = facet->normal[j];
    }
    const double height = -(normal.dot(centre) + facet->offset);
    if (!(height > 0.0)) {
      continue;  // a facet the centre is not inside of: its cone is of no use
    }
    f.scaled_normal = normal / height;
    bool usable = true;
    for (int k = 0; k < qh_setsize(qh, facet->vertices); ++k) {
      const auto* vertex = static_cast<vertexT*>(facet->vertices->e[k].p);
      const auto id = position(vertex->point);
      // Weights go to kept points only.
      if (!id || is_kept[*id] == 0) {
        usable = false;
        break;
      }
      f.vertices.push_back(*id);
    }
    // Triangulated output ("Qt") makes every facet a simplex; any other facet is skipped
    // and points only it could certify are kept.
    if (usable && f.vertices.size() == rank) {
      facets.push_back(std::move(f));
    }
  }

  const HullCertifier certifier(values, dimension, kept_rows);
  HullIndices out;
  out.affine_dimension = rank;
  out.status = HullStatus::Reduced;
  double delta = 0.0;
  std::vector<double> weights(rank);
  std::vector<std::size_t> cone_rows(rank);
  Eigen::VectorXd offset(at(rank));
  const auto decompose = [&](Facet& f) -> Eigen::PartialPivLU<Eigen::MatrixXd>& {
    if (!f.cone) {
      Eigen::MatrixXd sides(at(rank), at(rank));
      for (std::size_t l = 0; l < rank; ++l) {
        sides.col(at(l)) = frame.coordinates.row(at(f.vertices[l])).transpose() - centre;
      }
      f.cone.emplace(sides);
    }
    return *f.cone;
  };
  std::vector<std::size_t> order(facets.size());
  // One dropped point at position r, given its heights over every facet: certified, or
  // kept.
  const auto certify = [&](std::size_t r, const double* heights) {
    double highest = 0.0;
    for (std::size_t f = 0; f < facets.size(); ++f) {
      highest = std::max(highest, heights[f]);
    }
    // The point lies on the way from the centre to the facet of largest height (several
    // facets of a triangulated merged facet share it): the facet whose cone holds the
    // point gives its weights, w = sides^-1 (y - c), the centre taking 1 - sum w.
    double centre_weight = 1.0;
    std::fill(weights.begin(), weights.end(), 0.0);
    std::fill(cone_rows.begin(), cone_rows.end(), rows[r]);
    if (highest > 0.0) {
      const double tie = highest * (1.0 - 1e-9);
      std::size_t candidates = 0;
      for (std::size_t f = 0; f < facets.size(); ++f) {
        if (heights[f] >= tie) {
          order[candidates++] = f;
        }
      }
      std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(candidates),
                [&](std::size_t a, std::size_t b) { return heights[a] > heights[b]; });
      offset = frame.coordinates.row(at(r)).transpose() - centre;
      double best_margin = -std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < candidates; ++c) {
        Facet& f = facets[order[c]];
        const Eigen::VectorXd w = decompose(f).solve(offset);
        const double margin = w.minCoeff() / std::max(w.cwiseAbs().sum(), DBL_MIN);
        if (!(margin > best_margin)) {
          continue;
        }
        best_margin = margin;
        double sum = 0.0;
        for (std::size_t l = 0; l < rank; ++l) {
          weights[l] = std::max(0.0, w(at(l)));
          sum += weights[l];
          cone_rows[l] = rows[f.vertices[l]];
        }
        if (!std::isfinite(sum)) {
          std::fill(weights.begin(), weights.end(), 0.0);
          sum = 0.0;
        }
        // Beyond the facet (sum > 1) the point is compared with the facet itself.
        centre_weight = sum >= 1.0 ? 0.0 : 1.0 - sum;
        if (margin >= -1e-12) {
          break;
        }
      }
    }
    const double distance = certifier.distance(rows[r], centre_weight, weights, cone_rows);
    if (distance <= bound) {
      delta = std::max(delta, distance);
    } else {
      is_kept[r] = 1;  // not certified: kept, which only enlarges the kept hull
    }
  };
  // Heights of the dropped points over every facet, a block of points at a time, as one
  // matrix product.
  Eigen::MatrixXd normals(at(facets.size()), at(rank));
  for (std::size_t f = 0; f < facets.size(); ++f) {
    normals.row(at(f)) = facets[f].scaled_normal.transpose();
  }
  std::vector<std::size_t> dropped;
  for (std::size_t r = 0; r < m; ++r) {
    if (is_kept[r] == 0) {
      dropped.push_back(r);
    }
  }
  constexpr std::size_t kBlock = 128;
  Eigen::MatrixXd offsets(at(rank), at(kBlock));
  Eigen::MatrixXd heights;
  for (std::size_t first = 0; first < dropped.size(); first += kBlock) {
    const std::size_t size = std::min(kBlock, dropped.size() - first);
    for (std::size_t b = 0; b < size; ++b) {
      offsets.col(at(b)) = frame.coordinates.row(at(dropped[first + b])).transpose() - centre;
    }
    heights.noalias() = normals * offsets.leftCols(at(size));
    for (std::size_t b = 0; b < size; ++b) {
      certify(dropped[first + b], heights.col(at(b)).data());
    }
  }
  for (std::size_t r = 0; r < m; ++r) {
    if (is_kept[r] != 0) {
      out.kept.push_back(rows[r]);
    }
  }
  std::sort(out.kept.begin(), out.kept.end());
  out.delta = delta;
  return out;
}

}  // namespace rym::sets::detail
