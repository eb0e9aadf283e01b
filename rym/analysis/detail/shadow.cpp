#include <rym/analysis/detail/shadow.hpp>

#include <rym/numeric/detail/linear_program.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

namespace rym::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Programs one shadow may solve before it gives up (a polygon of thousands of vertices).
constexpr std::size_t kProgramLimit = 20000;

LinearProgram program_of(const sets::HPolyhedron& H, std::size_t q) {
  const std::vector<double> lower(q, -kInf), upper(q, kInf), zero(q, 0.0);
  LinearProgram lp(lower, upper, zero);
  std::vector<double> row(q);
  for (std::size_t i = 0; i < H.A.rows(); ++i) {
    for (std::size_t c = 0; c < q; ++c) row[c] = H.A.at(i, c);
    lp.add_dense_row(row, -kInf, H.b.at(i));
  }
  for (std::size_t i = 0; i < H.Aeq.rows(); ++i) {
    for (std::size_t c = 0; c < q; ++c) row[c] = H.Aeq.at(i, c);
    lp.add_dense_row(row, H.beq.at(i), H.beq.at(i));
  }
  return lp;
}

// The smallest value of `objective` over the program: the solver's status, and a
// certified lower bound when it says Optimal.
struct Minimum {
  LinearProgram::Status status = LinearProgram::Status::Failed;
  double certified = -kInf;
};

Minimum minimise(LinearProgram& lp, std::span<const double> objective) {
  lp.set_objective(objective);
  Minimum found;
  found.status = lp.solve();
  if (found.status == LinearProgram::Status::Optimal) {
    // Any multipliers give a valid bound; a multiplier of the wrong sign for a one-sided
    // row (solver noise) would ask for the infinite bound, so it is set to zero.
    std::vector<double> y(lp.row_duals().begin(), lp.row_duals().end());
    const auto lower = lp.row_lower();
    const auto upper = lp.row_upper();
    for (std::size_t i = 0; i < y.size(); ++i) {
      if (y[i] > 0.0 && lower[i] == -kInf) y[i] = 0.0;
      if (y[i] < 0.0 && upper[i] == kInf) y[i] = 0.0;
    }
    found.certified = certified_lower_bound(lp, y);
  }
  return found;
}

// One pass over the coordinates, both directions; with `certify` the certified bounds go
// into `check`, otherwise the solver's values. False when the pass ended the check.
bool coordinate_pass(LinearProgram& lp, std::size_t q, bool certify, PolytopeCheck& check) {
  std::vector<double> objective(q, 0.0);
  for (std::size_t c = 0; c < q; ++c) {
    for (const double sign : {1.0, -1.0}) {
      std::fill(objective.begin(), objective.end(), 0.0);
      objective[c] = sign;
      const Minimum found = minimise(lp, objective);
      check.solver_status = lp.solver_status();
      check.coordinate = c;
      if (found.status == LinearProgram::Status::Infeasible) {
        const std::vector<double> y = lp.infeasibility_multipliers();
        const bool proven = !y.empty() && proves_infeasible(lp, y);
        check.status = proven ? PolytopeCheck::Status::Empty : PolytopeCheck::Status::Failed;
        return false;
      }
      if (found.status == LinearProgram::Status::Unbounded) {
        check.status = PolytopeCheck::Status::Unbounded;
        return false;
      }
      if (found.status != LinearProgram::Status::Optimal) {
        check.status = PolytopeCheck::Status::Failed;
        return false;
      }
      const double value = certify ? found.certified : lp.value();
      if (!std::isfinite(value)) {
        check.status = PolytopeCheck::Status::Failed;
        return false;
      }
      (sign > 0.0 ? check.lower[c] : check.upper[c]) = sign > 0.0 ? value : -value;
    }
  }
  return true;
}

}  // namespace

PolytopeCheck check_polytope(const sets::HPolyhedron& H, std::size_t width) {
  PolytopeCheck check;
  check.lower.assign(width, 0.0);
  check.upper.assign(width, 0.0);
  LinearProgram lp = program_of(H, width);
  // The solver's extents first; then the same programs within a box around them, whose
  // column bounds let every dual give a finite certified bound. When each certified
  // extent lies strictly inside that box the polyhedron does too (a point outside would
  // join a point inside by a segment of the polyhedron crossing the box's boundary).
  if (!coordinate_pass(lp, width, false, check)) return check;
  std::vector<double> lower(width), upper(width);
  for (std::size_t c = 0; c < width; ++c) {
    const double margin =
        1.0 + std::max({std::fabs(check.lower[c]), std::fabs(check.upper[c]),
                        check.upper[c] - check.lower[c]});
    lower[c] = check.lower[c] - margin;
    upper[c] = check.upper[c] + margin;
    lp.set_column_bounds(c, lower[c], upper[c]);
  }
  if (!coordinate_pass(lp, width, true, check)) return check;
  for (std::size_t c = 0; c < width; ++c) {
    if (!(check.lower[c] > lower[c] && check.upper[c] < upper[c])) {
      check.coordinate = c;
      check.status = PolytopeCheck::Status::Failed;
      return check;
    }
  }
  check.status = PolytopeCheck::Status::Bounded;
  return check;
}

namespace {

struct HalfPlane {
  PlanePoint normal;  // unit
  double offset = 0.0;
};

double distance_to_hull(const std::vector<PlanePoint>& hull, PlanePoint p) {
  if (hull.size() == 1) return std::hypot(p.x - hull[0].x, p.y - hull[0].y);
  bool inside = hull.size() >= 3;
  double best = kInf;
  for (std::size_t i = 0; i < hull.size(); ++i) {
    const PlanePoint a = hull[i];
    const PlanePoint b = hull[(i + 1) % hull.size()];
    const double dx = b.x - a.x, dy = b.y - a.y;
    inside = inside && dx * (p.y - a.y) - dy * (p.x - a.x) >= 0.0;
    const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    best = std::min(best, std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy));
  }
  return inside ? 0.0 : best;
}

// The largest distance from a vertex of the intersection of the half-planes to the hull.
double outer_gap(const std::vector<HalfPlane>& planes, const std::vector<PlanePoint>& hull) {
  double gap = 0.0;
  for (std::size_t i = 0; i < planes.size(); ++i) {
    for (std::size_t j = i + 1; j < planes.size(); ++j) {
      const HalfPlane& a = planes[i];
      const HalfPlane& b = planes[j];
      const double det = a.normal.x * b.normal.y - a.normal.y * b.normal.x;
      if (std::fabs(det) < 1e-12) continue;
      const PlanePoint w{(a.offset * b.normal.y - b.offset * a.normal.y) / det,
                         (a.normal.x * b.offset - b.normal.x * a.offset) / det};
      bool vertex = true;
      for (const HalfPlane& k : planes) {
        const double slack = 1e-9 * (1.0 + std::fabs(k.offset));
        vertex = vertex && k.normal.x * w.x + k.normal.y * w.y <= k.offset + slack;
      }
      if (vertex) gap = std::max(gap, distance_to_hull(hull, w));
    }
  }
  return gap;
}

}  // namespace

Shadow shadow(const sets::HPolyhedron& H, std::span<const double> lower,
              std::span<const double> upper, std::span<const double> first,
              std::span<const double> second) {
  Shadow out;
  const std::size_t width = lower.size();
  LinearProgram lp = program_of(H, width);
  // Column bounds around the enclosing box, never active, so that duals certify finitely.
  for (std::size_t c = 0; c < width; ++c) {
    const double margin = 1.0 + (upper[c] - lower[c]);
    lp.set_column_bounds(c, lower[c] - margin, upper[c] + margin);
  }
  std::vector<PlanePoint> points;
  std::vector<HalfPlane> planes;
  std::vector<double> objective(width);
  std::size_t programs = 0;
  // The image of the maximiser of c . (P x), and the half-plane of its certified bound.
  const auto support = [&](PlanePoint c) -> bool {
    for (std::size_t j = 0; j < width; ++j) objective[j] = -(c.x * first[j] + c.y * second[j]);
    const Minimum found = minimise(lp, objective);
    ++programs;
    out.solver_status = lp.solver_status();
    if (found.status != LinearProgram::Status::Optimal || !std::isfinite(found.certified)) {
      return false;
    }
    const auto x = lp.primal();
    out.violation = std::max(out.violation, certified_violation(lp, x));
    double a = 0.0, b = 0.0;
    for (std::size_t j = 0; j < width; ++j) {
      a = a + first[j] * x[j];
      b = b + second[j] * x[j];
    }
    points.push_back(PlanePoint{a, b});
    const double length = std::hypot(c.x, c.y);
    planes.push_back(HalfPlane{PlanePoint{c.x / length, c.y / length}, -found.certified / length});
    return std::isfinite(out.violation);
  };
  for (const PlanePoint c : {PlanePoint{1, 0}, PlanePoint{0, 1}, PlanePoint{-1, 0}, PlanePoint{0, -1}}) {
    if (!support(c)) {
      out.failed = true;
      return out;
    }
  }
  std::vector<PlanePoint> hull = convex_hull(points);
  std::set<std::array<double, 4>> checked;
  for (bool grown = true; grown;) {
    grown = false;
    double scale = 1.0;
    for (const PlanePoint& v : hull) scale = std::max({scale, std::fabs(v.x), std::fabs(v.y)});
    for (std::size_t i = 0; hull.size() >= 2 && i < hull.size(); ++i) {
      const PlanePoint a = hull[i];
      const PlanePoint b = hull[(i + 1) % hull.size()];
      if (!checked.insert({a.x, a.y, b.x, b.y}).second) continue;
      const PlanePoint normal{b.y - a.y, a.x - b.x};
      if (programs >= kProgramLimit || !support(normal)) {
        out.failed = true;
        return out;
      }
      const PlanePoint y = points.back();
      const double beyond = normal.x * (y.x - a.x) + normal.y * (y.y - a.y);
      grown = grown || beyond > 1e-9 * scale * std::hypot(normal.x, normal.y);
    }
    if (grown) hull = convex_hull(points);
  }
  out.vertices = std::move(hull);
  out.gap = outer_gap(planes, out.vertices) * (1.0 + 1e-9);
  return out;
}

}  // namespace rym::detail
