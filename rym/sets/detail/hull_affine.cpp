// The affine hull of a point set, its rank, and well-conditioned coordinates for Qhull.

#include <rym/sets/detail/hull_parts.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace rym::sets::detail {
namespace {

// A few hundred round-off units, far below the bound on delta.
constexpr double kRankTolerance = 256.0 * DBL_EPSILON;

Eigen::Index at(std::size_t i) { return static_cast<Eigen::Index>(i); }

}  // namespace

AffineFrame affine_frame(std::span<const double> values, std::size_t dimension,
                         const std::vector<std::size_t>& rows, double largest, bool project) {
  const std::size_t m = rows.size();
  const std::size_t n = dimension;
  // Scaled by a power of two (exact) so that the largest magnitude is in [1, 2): neither
  // squares nor the decompositions can overflow or underflow.
  const int exponent = std::ilogb(largest);
  Eigen::MatrixXd centred(at(m), at(n));
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t j = 0; j < n; ++j) {
      centred(at(r), at(j)) = std::ldexp(values[rows[r] * n + j], -exponent);
    }
  }
  const Eigen::RowVectorXd centroid = centred.colwise().mean();
  centred.rowwise() -= centroid;
  AffineFrame frame;
  if (!project) {
    frame.resolution = std::ldexp(largest, -exponent) * DBL_EPSILON;
    frame.rank = n;
    frame.coordinates = std::move(centred);
    return frame;
  }
  // The singular directions of the centred points, from the small triangular factor of a
  // QR decomposition when there are more points than coordinates: the same directions at
  // a cost linear in the point count.
  Eigen::MatrixXd basis;
  if (m > n) {
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(centred);
    const Eigen::MatrixXd triangle =
        qr.matrixQR().topRows(at(n)).triangularView<Eigen::Upper>();
    basis = Eigen::JacobiSVD<Eigen::MatrixXd>(triangle, Eigen::ComputeFullV).matrixV();
  } else {
    basis = Eigen::JacobiSVD<Eigen::MatrixXd>(centred, Eigen::ComputeFullV).matrixV();
  }
  Eigen::MatrixXd coordinates = centred * basis;
  // tail: squared distance of each point from the span of the directions kept so far;
  // walk from the last direction down while every point stays within the tolerance.
  const double tolerance = kRankTolerance * std::ldexp(largest, -exponent);
  Eigen::VectorXd tail = Eigen::VectorXd::Zero(at(m));
  std::size_t rank = n;
  for (std::size_t r = n; r > 0; --r) {
    const Eigen::VectorXd next = tail + coordinates.col(at(r - 1)).cwiseAbs2();
    if (std::sqrt(next.maxCoeff()) > tolerance) {
      break;
    }
    tail = next;
    rank = r - 1;
  }
  frame.rank = rank;
  frame.coordinates = coordinates.leftCols(at(rank));
  double thinnest = std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < rank; ++j) {
    const double spread = frame.coordinates.col(at(j)).cwiseAbs().maxCoeff();
    if (spread > 0.0) {
      frame.coordinates.col(at(j)) /= spread;
      thinnest = std::min(thinnest, spread);
    }
  }
  frame.resolution = std::isfinite(thinnest)
                         ? std::ldexp(largest, -exponent) * DBL_EPSILON / thinnest
                         : 0.0;
  return frame;
}

}  // namespace rym::sets::detail
