/*
 * Checks planar projections of reach sets against a reference that shares none of the library's
 * projection code. A Case describes each set twice, as a library set and as a list of points.
 * request() turns the first into library input, while reached_projection pushes the second through
 * the dynamics and hull reduces the images to a polygon in the library's vertex order.
 * Small-integer cases are compared for equality, inexact ones by Hausdorff distance against the
 * reported rounding bound. The later tests cover refusals, empty sets, overflow, cancellation and
 * projecting a single set.
 */
#include <rym/analysis/projection.hpp>

#include <testing/values.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rym {
namespace {

using test_values::matrix;
using test_values::value_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

sets::SetHeader header(std::string id, std::uint64_t n) { return sets::SetHeader{std::move(id), n, {}}; }

// The width is passed separately because an empty row list cannot supply it: points({}, 3) is an
// empty set that still lives in three dimensions. The second matrix has no rows, so the set has no
// rays and counts as bounded.
sets::Set points(const std::vector<std::vector<double>>& rows, std::size_t width) {
  std::vector<double> values;
  for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
  return value_of(sets::make_v_polyhedron(
      header("points", width),
      sets::VPolyhedron{matrix(rows.size(), width, std::move(values)), matrix(0, width, {})},
      std::nullopt));
}

sets::Set singleton(std::vector<double> point) {
  const std::size_t n = point.size();
  return value_of(sets::make_singleton(header("point", n), value_of(numeric::make_vector(point))));
}

// Describes A x <= b together with Aeq x = beq. The row counts come from b and beq, so A must hold
// b.size() * n values in row-major order and Aeq beq.size() * n; leaving out the last two
// arguments gives a set without equalities.
sets::Set h_set(std::size_t n, std::vector<double> A, std::vector<double> b,
                std::vector<double> Aeq = {}, std::vector<double> beq = {}) {
  const std::size_t rows = b.size();
  const std::size_t eq = beq.size();
  return value_of(sets::make_h_polyhedron(
      header("h", n),
      sets::HPolyhedron{matrix(rows, n, std::move(A)), value_of(numeric::make_vector(b)),
                        matrix(eq, n, std::move(Aeq)), value_of(numeric::make_vector(beq))}));
}

// The box lower <= x <= upper as +-e_j rows.
sets::Set box(const std::vector<double>& lower, const std::vector<double>& upper) {
  const std::size_t n = lower.size();
  // Coordinate j owns rows 2j and 2j + 1. For n = 2 and j = 1 the nonzero entries are A[5] = 1 and
  // A[7] = -1, so the matrix reads 1 0, -1 0, 0 1, 0 -1 and b is upper[0], -lower[0], upper[1],
  // -lower[1].
  std::vector<double> A(2 * n * n, 0.0), b;
  for (std::size_t j = 0; j < n; ++j) {
    A[(2 * j) * n + j] = 1.0;
    A[(2 * j + 1) * n + j] = -1.0;
    b.push_back(upper[j]);
    b.push_back(-lower[j]);
  }
  return h_set(n, std::move(A), std::move(b));
}

sets::Set universal(std::size_t n) { return value_of(sets::make_universal(header("all", n))); }

// Matrices are flat and row-major: A is state by state, B state by control, E state by external.
// An empty offset stands for zero, and both make_model and reached_projection must keep reading it
// that way or the library and the reference would solve different systems.
struct Coefficients {
  std::vector<double> A, B, E, offset;
};

// A single entry is handed over as one DynamicsInput, which is what lets a request count as
// time-invariant; otherwise per_stage needs one entry for each transition stage.
model::System make_model(model::SystemDimensions d, std::size_t stages,
                         const std::vector<Coefficients>& per_stage) {
  std::vector<double> times;
  // A horizon of T transitions has T + 1 time points, hence the inclusive limit.
  for (std::size_t t = 0; t <= stages; ++t) times.push_back(static_cast<double>(t));
  const auto input = [&](const Coefficients& c) {
    model::DynamicsInput in;
    in.A = {d.state, d.state, c.A};
    in.B = {d.state, d.control, c.B};
    in.E = {d.state, d.external, c.E};
    in.offset = c.offset.empty() ? std::vector<double>(d.state, 0.0) : c.offset;
    return in;
  };
  model::SystemDefinition definition{d, 0, {}, {}};
  if (per_stage.size() == 1) {
    definition.dynamics = input(per_stage[0]);
  } else {
    std::vector<model::DynamicsInput> inputs;
    for (const auto& c : per_stage) inputs.push_back(input(c));
    definition.dynamics = std::move(inputs);
  }
  return value_of(model::make_system(definition, times));
}

// ---- the independent reference: enumerated reached points, their projections, a hull --

using Points = std::vector<std::vector<double>>;

// Starts from one point without coordinates and doubles the list for each coordinate, giving 2^n
// points. For example, corners({-1, 0}, {1, 2}) yields (-1, 0), (-1, 2), (1, 0), (1, 2). Equal
// bounds give repeated points, which hull removes later.
Points corners(const std::vector<double>& lower, const std::vector<double>& upper) {
  Points out{{}};
  for (std::size_t j = 0; j < lower.size(); ++j) {
    Points next;
    for (const auto& p : out) {
      for (double v : {lower[j], upper[j]}) {
        next.push_back(p);
        next.back().push_back(v);
      }
    }
    out = std::move(next);
  }
  return out;
}

// A case whose reached points the test lists itself: the initial points (of a V-set or a
// box's corners) and each stage's disturbance points pushed through x' = A x + B u + E w + c
// in long double (exact for the small integers of the exact cases).
struct Case {
  // Each set and its point list must describe the same convex hull, since nothing here
  // cross-checks them. Listing the vertices is enough: the stage map is affine, so it takes the
  // hull of the points to the hull of their images. The horizon is controls.size(), and both
  // disturbance lists need that many entries.
  const char* name;
  model::SystemDimensions d;
  std::vector<Coefficients> dynamics;  // one for all stages, or one per stage
  sets::Set initial;
  Points initial_points;
  std::vector<sets::Set> disturbances;
  std::vector<Points> disturbance_points;
  std::vector<std::vector<double>> controls;
  std::vector<double> first, second;

  FixedPlanRequest request() const {
    const std::size_t T = controls.size();
    // There is one safe set for each of the T + 1 stages. The universal set satisfies the
    // request's validation without restricting anything, and projection does not use it.
    return FixedPlanRequest{make_model(d, T, dynamics), initial, controls, disturbances,
                            std::vector<sets::Set>(T + 1, universal(d.state)), "project"};
  }
};

using Plane = std::vector<std::pair<long double, long double>>;

// Enumerates every combination of an initial point and one disturbance point per stage, so the
// list grows by a factor at each step: four initial points and four corners give 4, 16, 64, 256
// and 1024 states at stages 0 to 4. That is affordable only for short horizons and small point
// lists.
Plane reached_projection(const Case& c, std::size_t stage) {
  std::vector<std::vector<long double>> states;
  for (const auto& p : c.initial_points) states.emplace_back(p.begin(), p.end());
  const std::size_t n = c.d.state;
  for (std::size_t k = 0; k < stage; ++k) {
    // A lone coefficient set serves every stage, mirroring the choice made in make_model.
    const Coefficients& s = c.dynamics[c.dynamics.size() == 1 ? 0 : k];
    std::vector<std::vector<long double>> next;
    for (const auto& x : states) {
      for (const auto& w : c.disturbance_points[k]) {
        std::vector<long double> y(n, 0.0L);
        for (std::size_t r = 0; r < n; ++r) {
          // In the time-invariant case, x = (0, 0, 0), u = 1 and w = (-1, 0) give B u = (1, 0, 2),
          // E w = (-1, 0, -1) and offset (0, 1, -1). The next state is (0, 1, 0), which projects
          // to (0, 1).
          long double sum = s.offset.empty() ? 0.0L : s.offset[r];
          for (std::size_t j = 0; j < n; ++j) sum += (long double)s.A[r * n + j] * x[j];
          for (std::size_t j = 0; j < c.d.control; ++j) {
            sum += (long double)s.B[r * c.d.control + j] * c.controls[k][j];
          }
          for (std::size_t j = 0; j < c.d.external; ++j) {
            sum += (long double)s.E[r * c.d.external + j] * w[j];
          }
          y[r] = sum;
        }
        next.push_back(std::move(y));
      }
    }
    states = std::move(next);
  }
  Plane out;
  for (const auto& x : states) {
    long double a = 0.0L, b = 0.0L;
    for (std::size_t j = 0; j < n; ++j) {
      a += (long double)c.first[j] * x[j];
      b += (long double)c.second[j] * x[j];
    }
    out.emplace_back(a, b);
  }
  return out;
}

// Positive when the path o, a, b turns left, zero when the three points are collinear: (0, 0), (1,
// 0), (1, 1) gives 1. hull and distance_to both depend on this sign convention.
long double cross(std::pair<long double, long double> o, std::pair<long double, long double> a,
                  std::pair<long double, long double> b) {
  return (a.first - o.first) * (b.second - o.second) - (a.second - o.second) * (b.first - o.first);
}

// Counter-clockwise from the lowest, then leftmost vertex; collinear points dropped.
Plane hull(Plane pts) {
  // The chains below need points ordered by x and then y. Duplicates have to go first so that the
  // size test really separates points and segments from larger inputs.
  std::sort(pts.begin(), pts.end());
  pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
  // A segment sorted by x may start at its higher end, so (0, 0), (1, -2) is swapped to begin at
  // (1, -2), the order the library promises.
  if (pts.size() <= 2) {
    if (pts.size() == 2 && (pts[1].second < pts[0].second ||
                            (pts[1].second == pts[0].second && pts[1].first < pts[0].first))) {
      std::swap(pts[0], pts[1]);
    }
    return pts;
  }
  // Builds the lower chain from left to right, then the upper chain back. Popping on <= 0 rather
  // than < 0 is what drops collinear points, matching the strictly convex polygons the library
  // returns. If all points are collinear, just the two end points survive.
  Plane h(2 * pts.size());
  std::size_t k = 0;
  for (const auto& p : pts) {
    while (k >= 2 && cross(h[k - 2], h[k - 1], p) <= 0) --k;
    h[k++] = p;
  }
  // The limit k + 1 keeps the upper chain from popping points of the finished lower chain. The
  // scan starts at the second-to-last point because the last one already ends the lower chain.
  for (std::size_t i = pts.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && cross(h[k - 2], h[k - 1], pts[i]) <= 0) --k;
    h[k++] = pts[i];
  }
  // The upper chain ends on the leftmost point again, so the repeated last entry is cut off.
  h.resize(k - 1);
  // The chains start at the leftmost vertex, but comparison is index by index, so the polygon is
  // rotated to the library's starting vertex. The time-invariant case at stage 0 gives (0, 0), (1,
  // -2), (3, -2); the two lowest tie at y = -2, and the smaller x makes it (1, -2), (3, -2), (0,
  // 0).
  const auto start = std::min_element(h.begin(), h.end(), [](const auto& a, const auto& b) {
    return a.second < b.second || (a.second == b.second && a.first < b.first);
  });
  std::rotate(h.begin(), start, h.end());
  return h;
}

// Compares vertex by vertex, so a different starting vertex, a reversed orientation or a leftover
// collinear point fails as surely as a wrong coordinate. A failed size check leaves this helper
// before the loop can index past the shorter list, but the calling test carries on.
void expect_exactly(const ProjectedPolygon& got, const Plane& want) {
  ASSERT_EQ(got.x.size(), want.size());
  ASSERT_EQ(got.y.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((long double)got.x[i], want[i].first) << "vertex " << i;
    EXPECT_EQ((long double)got.y[i], want[i].second) << "vertex " << i;
  }
  EXPECT_GE(got.rounding_bound, 0.0);
}

void expect_same_bits(const ProjectedPolygon& a, const ProjectedPolygon& b) {
  ASSERT_EQ(a.x.size(), b.x.size());
  for (std::size_t i = 0; i < a.x.size(); ++i) {
    // Comparing bit patterns is stricter than ==, which would treat 0.0 and -0.0 as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.x[i]), std::bit_cast<std::uint64_t>(b.x[i]));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.y[i]), std::bit_cast<std::uint64_t>(b.y[i]));
  }
  EXPECT_EQ(a.rounding_bound, b.rounding_bound);
}

// A coupled, non-normal model: no coordinate plane is invariant.
const Coefficients kCoupled{{1, 1, 0, 0, 1, 1, -1, 0, 1}, {1, 0, 2}, {1, 0, 0, 1, 1, -1}, {0, 1, -1}};

// At stage 0 the initial points project to (0, 0), (3, -2), (1, -2) and (1, -1). The last lies
// inside the triangle of the others, so the case also checks that interior points are discarded.
Case time_invariant_case() {
  // The disturbance box [-1, 1] x [0, 2], its second bound written 2 w_1 <= 4.
  const sets::Set w = h_set(2, {1, 0, -1, 0, 0, 2, 0, -1}, {1, 1, 4, 0});
  // Copies of one set w fill all four stages, so the request has a single disturbance handle and
  // takes the incremental path of project_all.
  Points initial{{0, 0, 0}, {1, 0, 2}, {0, -1, 1}, {0, 0, 1}};
  return Case{"time-invariant: V initial, box disturbances",
              {3, 1, 2},
              {kCoupled},
              points(initial, 3),
              initial,
              std::vector<sets::Set>(4, w),
              std::vector<Points>(4, corners({-1, 0}, {1, 2})),
              {{1}, {0}, {-1}, {2}},
              {1, 0, 1},
              {0, 1, -1}};
}

Case time_varying_case() {
  const Coefficients turn{{0, -1, 0, 1, 0, 0, 0, 0, 1}, {0, 1, 0}, {1, 0, 0, 1, 0, 1}, {}};
  const Coefficients shear{{1, 2, 0, 0, 1, 0, 0, 0, -1}, {1, 1, 0}, {0, 1, 1, 0, 1, 1}, {2, 0, 0}};
  // Stage 2's box fixes w_1 = 1 by an equality row: a degenerate box, a segment.
  const sets::Set fixed = h_set(2, {1, 0, -1, 0}, {1, 2}, {0, 1}, {1});
  return Case{"time-varying: box initial, singleton, segment and flat-box disturbances",
              {3, 1, 2},
              {turn, shear, kCoupled},
              box({0, 0, 0}, {1, 1, 1}),
              corners({0, 0, 0}, {1, 1, 1}),
              {singleton({1, -1}), points({{0, 0}, {1, 1}}, 2), fixed},
              {{{1, -1}}, {{0, 0}, {1, 1}}, corners({-2, 1}, {1, 1})},
              {{1}, {-1}, {0}},
              {1, 1, 0},
              {0, 1, 1}};
}

// Every projection is a segment: the second direction is -2 times the first.
Case parallel_case() {
  Case c = time_invariant_case();
  c.name = "parallel directions: segments";
  c.second = {-2, 0, -2};
  return c;
}

// Singletons only: every stage is one point.
Case point_case() {
  Case c = time_varying_case();
  c.name = "singletons: points";
  c.initial = singleton({1, 2, 3});
  c.initial_points = {{1, 2, 3}};
  c.disturbances = {singleton({1, -1}), singleton({0, 2}), singleton({3, 1})};
  c.disturbance_points = {{{1, -1}}, {{0, 2}}, {{3, 1}}};
  return c;
}

// General H-polytopes (shadows by linear programs): a simplex initial set, a triangle
// and a diamond as disturbance sets, none of them a box.
Case polytope_case() {
  // The simplex is x >= 0 with coordinate sum at most 2, and the triangle is w >= 0 with w_0 + w_1
  // <= 1. Their vertices are integers, so the linear programs' solutions are expected to hit them
  // exactly. A new set here needs its vertices worked out by hand for the point lists.
  const sets::Set simplex = h_set(3, {-1, 0, 0, 0, -1, 0, 0, 0, -1, 1, 1, 1}, {0, 0, 0, 2});
  const sets::Set triangle = h_set(2, {1, 1, -1, 0, 0, -1}, {1, 0, 0});
  const sets::Set diamond = h_set(2, {1, 1, 1, -1, -1, 1, -1, -1}, {1, 1, 1, 1});
  const Points triangle_points{{0, 0}, {1, 0}, {0, 1}};
  return Case{"H-polytopes: simplex initial, triangle and diamond disturbances",
              {3, 1, 2},
              {kCoupled},
              simplex,
              {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 2}},
              {triangle, diamond, triangle},
              {triangle_points, {{1, 0}, {-1, 0}, {0, 1}, {0, -1}}, triangle_points},
              {{1}, {0}, {-1}},
              {1, 0, 1},
              {0, 1, -1}};
}

// Index 0 is the polygon or tube alternative of the outcome. Besides matching the reference, each
// stage from project must equal the same stage of project_all bit for bit, rounding bound
// included, so the two entry points cannot drift apart.
TEST(Project, EqualsTheHullOfEnumeratedProjectionsExactly) {
  for (const Case& c : {time_invariant_case(), time_varying_case(), parallel_case(), point_case(),
                        polytope_case()}) {
    SCOPED_TRACE(c.name);
    const FixedPlanRequest request = c.request();
    const auto all = project_all(request, c.first, c.second, RunOptions{});
    ASSERT_EQ(all.index(), 0u);
    const auto& tube = std::get<ProjectedTube>(all);
    ASSERT_EQ(tube.stages.size(), c.controls.size() + 1);
    for (std::size_t k = 0; k <= c.controls.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "stage " << k);
      expect_exactly(tube.stages[k], hull(reached_projection(c, k)));
      const auto one = project(request, k, c.first, c.second, RunOptions{});
      ASSERT_EQ(one.index(), 0u);
      expect_same_bits(std::get<ProjectedPolygon>(one), tube.stages[k]);
    }
  }
}

// The time-invariant tube adds one piece per stage; the same request with distinct
// (equal) disturbance handles takes the per-stage backward sweep. Both must agree bit for
// bit, which catches a piece mapped through the wrong power of A.
TEST(Project, IncrementalTubeAgreesWithPerStageSweeps) {
  const Case c = time_invariant_case();
  FixedPlanRequest shared = c.request();
  FixedPlanRequest separate = shared;
  // Each pass builds a new set with equal contents. Assigning one set to all entries would share
  // its handle again, and the test would compare the incremental path with itself.
  for (auto& w : separate.disturbances) w = h_set(2, {1, 0, -1, 0, 0, 2, 0, -1}, {1, 1, 4, 0});
  const auto a = project_all(shared, c.first, c.second, RunOptions{});
  const auto b = project_all(separate, c.first, c.second, RunOptions{});
  ASSERT_EQ(a.index(), 0u);
  ASSERT_EQ(b.index(), 0u);
  for (std::size_t k = 0; k < std::get<0>(a).stages.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "stage " << k);
    expect_same_bits(std::get<0>(a).stages[k], std::get<0>(b).stages[k]);
  }
}

// Hausdorff distance between a computed polygon and a reference one: for convex polygons
// the largest distance of a vertex of either to the other.
long double distance_to(const Plane& polygon, std::pair<long double, long double> p) {
  // A one-vertex polygon has no edge direction, and the projection onto an edge below would divide
  // zero by zero. For the same reason consecutive vertices must be distinct, which hull guarantees
  // for the reference.
  if (polygon.size() == 1) return std::hypot(p.first - polygon[0].first, p.second - polygon[0].second);
  // A segment has no interior, so the inside test applies from three vertices up. It relies on
  // counter-clockwise order: a point is inside when it lies left of or on every edge.
  bool inside = polygon.size() >= 3;
  long double best = std::numeric_limits<long double>::infinity();
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const auto a = polygon[i];
    const auto b = polygon[(i + 1) % polygon.size()];
    inside = inside && cross(a, b, p) >= 0;
    const long double dx = b.first - a.first, dy = b.second - a.second;
    // The parameter t locates the nearest point on the edge's line, and clamping keeps it on the
    // edge. For the edge (0, 0) to (2, 0) and p = (3, 1), t = 6 / 4 is clamped to 1, and the
    // distance is measured to (2, 0), giving the square root of 2.
    long double t = ((p.first - a.first) * dx + (p.second - a.second) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0L, 1.0L);
    best = std::min(best, std::hypot(p.first - a.first - t * dx, p.second - a.second - t * dy));
  }
  return inside ? 0.0L : best;
}

// Both directions are needed. A computed polygon that lost a vertex still lies within the
// reference and scores zero one way; the missing vertex shows up when the reference's vertices are
// measured against it.
long double hausdorff(const ProjectedPolygon& got, const Plane& want) {
  Plane mine;
  for (std::size_t i = 0; i < got.x.size(); ++i) mine.emplace_back(got.x[i], got.y[i]);
  long double largest = 0.0L;
  for (const auto& p : mine) largest = std::max(largest, distance_to(want, p));
  for (const auto& p : want) largest = std::max(largest, distance_to(mine, p));
  return largest;
}

// Non-dyadic data (a damped rotation coupled to a third state, tenths in the sets): the
// computed polygons are within their rounding bounds of the long-double reference, and
// the bounds are tight enough to mean something.
TEST(Project, StaysWithinItsRoundingBoundOnInexactData) {
  // The library and the reference receive the same doubles, so the measured gap comes from
  // arithmetic and not from writing tenths in binary.
  const double c = 0.95 * std::cos(0.3), s = 0.95 * std::sin(0.3);
  const Coefficients rotation{{c, -s, 0.1, s, c, 0.0, 0.2, -0.1, 0.7}, {0.3, 0.0, 1.0},
                              {1.0, 0.0, 0.0, 1.0, 0.5, 0.5}, {0.1, 0.0, -0.2}};
  Case k{"damped rotation",
         {3, 1, 2},
         {rotation},
         points({{0.1, 0.2, 0.3}, {-0.7, 0.1, 0.0}, {0.3, -0.9, 0.4}}, 3),
         {{0.1, 0.2, 0.3}, {-0.7, 0.1, 0.0}, {0.3, -0.9, 0.4}},
         std::vector<sets::Set>(6, box({-0.1, -0.3}, {0.2, 0.1})),
         std::vector<Points>(6, corners({-0.1, -0.3}, {0.2, 0.1})),
         {{0.5}, {-0.1}, {0.3}, {0.0}, {0.7}, {-0.6}},
         {0.6, -0.8, 0.1},
         {0.3, 0.4, -1.1}};
  // The same with a diamond |w_0| + |w_1| <= 0.2 (a shadow by linear programs, the
  // vertices (+-0.2, 0), (0, +-0.2) exact for its unit rows).
  Case d = k;
  d.name = "damped rotation, diamond disturbances";
  const double r = 0.2;
  d.disturbances = std::vector<sets::Set>(6, h_set(2, {1, 1, 1, -1, -1, 1, -1, -1}, {r, r, r, r}));
  d.disturbance_points = std::vector<Points>(6, Points{{r, 0}, {-r, 0}, {0, r}, {0, -r}});
  for (const Case& c : {k, d}) {
    SCOPED_TRACE(c.name);
    const auto all = project_all(c.request(), c.first, c.second, RunOptions{});
    ASSERT_EQ(all.index(), 0u);
    for (std::size_t stage = 0; stage <= 6; ++stage) {
      SCOPED_TRACE(testing::Message() << "stage " << stage);
      const ProjectedPolygon& got = std::get<0>(all).stages[stage];
      const long double gap = hausdorff(got, hull(reached_projection(c, stage)));
      // The reference is rounded too, in long double, and the small added slack leaves room for
      // that. The second check stops a bound from passing merely by being huge.
      EXPECT_LE(gap, got.rounding_bound + 1e-17L);
      EXPECT_LT(got.rounding_bound, 1e-8);
    }
  }
}

// Works for each of the three outcome types because they share the DiagnosticList alternative. Any
// other alternative records a nonfatal failure and returns a default diagnostic, so the remaining
// table rows still run.
template <class Outcome>
Diagnostic refusal_of(const Outcome& outcome) {
  if (const auto* list = std::get_if<DiagnosticList>(&outcome)) return list->front();
  ADD_FAILURE() << "not refused, alternative " << outcome.index();
  return {};
}

TEST(Project, RefusesBadDirectionsStagesAndSetsWithExactDiagnostics) {
  const Case base = time_invariant_case();
  const std::vector<double> d1 = base.first, d2 = base.second;
  const char* kDirection =
      "Projection directions must each have one finite value per state coordinate.";
  const char* kBounded = "Initial and disturbance sets must be bounded.";
  // Each helper changes a fresh copy of the base request, so a row built with it carries one
  // defect.
  const auto with_initial = [&](sets::Set initial) {
    FixedPlanRequest r = base.request();
    r.initial = std::move(initial);
    return r;
  };
  const auto with_disturbance = [&](std::size_t k, sets::Set w) {
    FixedPlanRequest r = base.request();
    r.disturbances[k] = std::move(w);
    return r;
  };
  FixedPlanRequest unnamed = base.request();
  unnamed.request_id.clear();
  struct Row {
    const char* name;
    FixedPlanRequest request;
    std::uint64_t stage;
    std::vector<double> first, second;
    Diagnostic want;
  };
  // The first row has an empty request id, a stage past the horizon and an empty direction at
  // once; expecting the id diagnostic pins the order of the checks. The half-open box sits at
  // disturbance stage 2 although stage 1 is requested, so sets are validated even where the
  // projection would not reach them. Entry and coordinate numbers in the details count from zero.
  const Row rows[] = {
      {"request checks first", unnamed, 9, {}, d2,
       {DiagnosticKind::Invalid, "fixed_plan.request",
        "A nonempty caller-unique request ID is required.", ""}},
      {"stage beyond horizon", base.request(), 5, d1, d2,
       {DiagnosticKind::Invalid, "project.stage", "Stage exceeds the horizon.",
        "stage 5, the horizon is 4"}},
      {"short first direction", base.request(), 1, {1, 0}, d2,
       {DiagnosticKind::Invalid, "project.direction", kDirection,
        "first direction: 2 values, the state has 3"}},
      {"NaN in second direction", base.request(), 1, d1, {0, kNaN, 1},
       {DiagnosticKind::Invalid, "project.direction", kDirection,
        "second direction: entry 1 is NaN"}},
      {"universal initial", with_initial(universal(3)), 1, d1, d2,
       {DiagnosticKind::Unsupported, "project.set.unbounded", kBounded,
        "initial set: the universal set"}},
      {"half-open box disturbance", with_disturbance(2, h_set(2, {1, 0, -1, 0, 0, 1}, {1, 1, 1})),
       1, d1, d2,
       {DiagnosticKind::Unsupported, "project.set.unbounded", kBounded,
        "disturbances stage 2: coordinate 1 has no lower bound"}},
      // A wedge: bounded neither side along its axis; the programs find coordinate 0 open.
      {"unbounded coupled H disturbance", with_disturbance(0, h_set(2, {1, 1, 1, -1}, {1, 1})), 1,
       d1, d2,
       {DiagnosticKind::Unsupported, "project.set.unbounded", kBounded,
        "disturbances stage 0: coordinate 0 is unbounded"}},
      {"V initial with a ray",
       with_initial(value_of(sets::make_v_polyhedron(
           header("ray", 3), sets::VPolyhedron{matrix(1, 3, {0, 0, 0}), matrix(1, 3, {1, 0, 0})},
           std::nullopt))),
       1, d1, d2,
       {DiagnosticKind::Unsupported, "fixed_plan.bounded", "Unbounded V sets are unsupported.",
        "initial set: 1 ray"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(refusal_of(project(row.request, row.stage, row.first, row.second, RunOptions{})),
              row.want);
    // project_all takes no stage, so the row with a stage past the horizon has nothing to be
    // refused for there.
    if (std::string(row.want.code) != "project.stage") {
      EXPECT_EQ(refusal_of(project_all(row.request, row.first, row.second, RunOptions{})), row.want);
    }
  }
}

TEST(Project, EmptySetsGiveTheFirstEmptyStage) {
  const Case base = time_invariant_case();
  FixedPlanRequest r = base.request();
  // A box whose lower bound exceeds its upper one is empty, as is a V-set without rows.
  r.disturbances[1] = h_set(2, {1, 0, -1, 0, 0, 1, 0, -1}, {1, 1, 0, -1});
  const auto early = project(r, 1, base.first, base.second, RunOptions{});
  EXPECT_EQ(early.index(), 0u);
  const auto late = project(r, 2, base.first, base.second, RunOptions{});
  ASSERT_EQ(late.index(), 1u);
  EXPECT_EQ(std::get<EmptyReach>(late).stage, 2u);
  const auto all = project_all(r, base.first, base.second, RunOptions{});
  ASSERT_EQ(all.index(), 1u);
  EXPECT_EQ(std::get<EmptyReach>(all).stage, 2u);
  // The request keeps its empty disturbance, so this also shows that an empty initial set is
  // reported first, at stage 0.
  r.initial = points({}, 3);
  const auto none = project(r, 0, base.first, base.second, RunOptions{});
  ASSERT_EQ(none.index(), 1u);
  EXPECT_EQ(std::get<EmptyReach>(none).stage, 0u);
}

TEST(Project, OverflowAndStopAreFailures) {
  const Case base = time_invariant_case();
  FixedPlanRequest huge = base.request();
  huge.initial = points({{1e300, 1e300, 1e300}}, 3);
  // A x overflows at the first stage: stage 0 is finite, stage 1 is not.
  Case big = base;
  // The stage 0 image is 1e300 + 1e300 = 2e300, still finite. One step multiplies 1e300 by 1e300,
  // beyond the range of a double. B, E and the offset are zero, so the growth comes from A alone.
  big.dynamics = {Coefficients{{1e300, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}, {0, 0, 0, 0, 0, 0}, {}}};
  FixedPlanRequest grows = big.request();
  grows.initial = huge.initial;
  EXPECT_EQ(project(grows, 0, base.first, base.second, RunOptions{}).index(), 0u);
  const auto out = project(grows, 1, base.first, base.second, RunOptions{});
  ASSERT_EQ(out.index(), 3u);
  EXPECT_EQ(std::get<Failure>(out),
            (Failure{FailureReason::NumericalFailure, "Nonfinite projection arithmetic.", "stage 1"}));

  // The same overflow with a box initial set: its zonogon's edges must not be ordered
  // from infinite columns.
  grows.initial = box({1e300, 1e300, 1e300}, {2e300, 2e300, 2e300});
  Case bigger = big;
  bigger.dynamics[0].A[0] = 1e300;
  bigger.dynamics[0].A[4] = 1e300;
  FixedPlanRequest squares = bigger.request();
  // Over two steps the squared diagonal entries overflow while the directions are pulled back
  // through A, before the box's own bounds enter. Both directions are affected, since A[0] and
  // A[4] are each 1e300.
  squares.initial = grows.initial;
  EXPECT_EQ(std::get<Failure>(project(squares, 2, base.first, base.second, RunOptions{})).message,
            "Nonfinite projection arithmetic.");

  std::stop_source source;
  // The stop is requested before the call, so the check at the start must catch it and the result
  // does not depend on timing.
  source.request_stop();
  RunOptions stopped;
  stopped.stop = source.get_token();
  const auto cancelled = project_all(base.request(), base.first, base.second, stopped);
  ASSERT_EQ(cancelled.index(), 3u);
  EXPECT_EQ(std::get<Failure>(cancelled).reason, FailureReason::Cancelled);
  EXPECT_EQ(std::get<Failure>(cancelled).message, "Fixed-plan propagation cancelled.");
}

// A box safe set projects to its rectangle under coordinate directions, and to the hull of
// its corners' images under rotated ones; an empty set has no polygon.
TEST(ProjectSet, BoxesAndPointSetsProjectExactly) {
  const sets::Set b = box({-1, 0, 2}, {3, 1, 4});
  const Points all = corners({-1, 0, 2}, {3, 1, 4});
  struct Row {
    const char* name;
    std::vector<double> first, second;
  };
  // The first row maps the eight corners onto four distinct points, a rectangle. In the second the
  // box edges map to (1, -1), (2, 1) and (-1, 3), no two parallel, so the image is a hexagon and
  // two corner images fall inside. In the third the image is the segment from (-1, -2) to (4, 8).
  const Row rows[] = {{"coordinates 0, 2", {1, 0, 0}, {0, 0, 1}},
                      {"rotated", {1, 2, -1}, {-1, 1, 3}},
                      {"parallel", {1, 1, 0}, {2, 2, 0}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Plane images;
    for (const auto& x : all) {
      long double a = 0, c = 0;
      for (std::size_t j = 0; j < 3; ++j) {
        a += (long double)row.first[j] * x[j];
        c += (long double)row.second[j] * x[j];
      }
      images.emplace_back(a, c);
    }
    const auto got = project_set(b, row.first, row.second);
    ASSERT_EQ(got.index(), 0u);
    expect_exactly(std::get<ProjectedPolygon>(got), hull(images));
  }
  // A lone set has no stage to report, so emptiness is a diagnostic here, whereas project answers
  // with EmptyReach.
  EXPECT_EQ(refusal_of(project_set(points({}, 3), std::vector<double>{1, 0, 0}, std::vector<double>{0, 1, 0})),
            (Diagnostic{DiagnosticKind::Unsupported, "project.set.empty",
                        "An empty set has no projection.", ""}));
  EXPECT_EQ(refusal_of(project_set(b, std::vector<double>{1, 0, 0}, std::vector<double>{0, kInf, 0})).detail,
            "second direction: entry 1 is inf");
}

}  // namespace
}  // namespace rym
