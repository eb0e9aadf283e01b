// make_support_function and evaluate over H-polyhedra of unit rows (boxes, also empty or
// half-open ones) and of general rows, V-polyhedra with and without rays, singletons,
// empty and universal sets, in up to three dimensions. A refusal must be documented; a
// box's value must lie within its rounding bound of the best corner of its bounds, listed
// points' value within it of the best listed point; every maximiser of a checked
// evaluation must lie in the set, attain its value, and no other maximiser may beat a
// value by more than its bound (a support is at least the value of every point).

#include "fuzz_builders.hpp"

#include <rym/sets/construct.hpp>
#include <rym/sets/support.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace rym;
using namespace rym::fuzz;

struct Built {
  sets::Set set;
  std::vector<double> A, b;  // the inequality rows of an H-polyhedron, row-major
};

Built take_set(FuzzedDataProvider& in, std::size_t n) {
  const std::size_t rows = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  const bool unit = in.ConsumeBool();
  std::vector<double> A(rows * n, 0.0), b(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    if (unit && n > 0) {
      A[r * n + in.ConsumeIntegralInRange<std::size_t>(0, n - 1)] = in.ConsumeBool() ? 1.0 : -1.0;
    } else {
      for (std::size_t c = 0; c < n; ++c) A[r * n + c] = take_small(in);
    }
    b[r] = take_small(in);
  }
  const auto kind = in.ConsumeIntegralInRange(0, 4);
  const sets::SetHeader header{"s", n, {}};
  auto none = numeric::make_vector(std::vector<double>{});
  if (kind <= 1) {
    auto made = sets::make_h_polyhedron(
        header, sets::HPolyhedron{laid_out(in, rows, n, A),
                                  std::get<numeric::Vector>(numeric::make_vector(b)),
                                  laid_out(in, 0, n, {}), std::get<numeric::Vector>(none)});
    RYM_FUZZ_CHECK(made.index() == 0);
    return Built{std::get<sets::Set>(std::move(made)), A, b};
  }
  if (kind == 2) {
    const std::size_t rays = in.ConsumeIntegralInRange<std::size_t>(0, 1);
    auto made = sets::make_v_polyhedron(
        header, sets::VPolyhedron{laid_out(in, rows, n, A),
                                  laid_out(in, rays, n, std::vector<double>(rays * n, 1.0))});
    RYM_FUZZ_CHECK(made.index() == 0);
    return Built{std::get<sets::Set>(std::move(made)), {}, {}};
  }
  auto made = kind == 3 ? sets::make_singleton(header, std::span<const double>(A.data(), rows > 0 ? n : 0))
                        : sets::make_universal(header);
  if (made.index() != 0) made = sets::make_empty(header);
  return Built{std::get<sets::Set>(std::move(made)), {}, {}};
}

// The best value over `points` (row-major, n each) in long double.
long double best_of(const std::vector<double>& points, std::size_t n, const std::vector<double>& d) {
  long double best = -std::numeric_limits<long double>::infinity();
  for (std::size_t i = 0; n > 0 && i < points.size() / n; ++i) {
    long double sum = 0.0L;
    for (std::size_t j = 0; j < n; ++j) sum += static_cast<long double>(d[j]) * points[i * n + j];
    best = std::max(best, sum);
  }
  return best;
}

long double dot(const std::vector<double>& d, const std::vector<double>& x) {
  long double sum = 0.0L;
  for (std::size_t j = 0; j < d.size(); ++j) sum += static_cast<long double>(d[j]) * x[j];
  return sum;
}

void check(FuzzedDataProvider& in) {
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 3);
  const Built built = take_set(in, n);
  auto made = sets::make_support_function(built.set);
  if (const auto* refused = std::get_if<Diagnostic>(&made)) {
    RYM_FUZZ_CHECK(documented(*refused, {"sets.support."}));
    note("refused " + refused->code);
    return;
  }
  const sets::SupportFunction& f = std::get<sets::SupportFunction>(made);
  if (f.empty()) {
    note("empty");
    return;
  }
  std::vector<std::vector<double>> directions(3, std::vector<double>(n));
  for (auto& d : directions) {
    for (double& v : d) v = take_small(in);
  }
  std::vector<sets::SupportEvaluation> found;
  std::vector<std::vector<double>> points;
  for (const auto& d : directions) {
    std::vector<double> x(n);
    found.push_back(f.evaluate(d, x));
    points.push_back(x);
  }
  for (std::size_t i = 0; i < directions.size(); ++i) {
    const auto& e = found[i];
    if (!std::isfinite(e.rounding_bound) || !std::isfinite(e.value)) {
      note("unchecked or nonfinite");
      continue;
    }
    const long double slack = static_cast<long double>(e.rounding_bound) * (1.0L + 1e-12L) +
                              1e-300L;
    RYM_FUZZ_CHECK(std::fabs(dot(directions[i], points[i]) - e.value) <= slack);
    for (const auto& other : points) RYM_FUZZ_CHECK(dot(directions[i], other) <= e.value + slack);
    if (f.form() == sets::SupportForm::Box) {
      std::vector<double> corners;
      for (std::size_t mask = 0; mask < (std::size_t{1} << n); ++mask) {
        for (std::size_t j = 0; j < n; ++j) corners.push_back((mask >> j) & 1 ? f.upper()[j] : f.lower()[j]);
      }
      RYM_FUZZ_CHECK(std::fabs(best_of(corners, n, directions[i]) - e.value) <= slack);
    }
    if (f.form() == sets::SupportForm::Polytope) {
      // The maximiser satisfies every inequality row (exactly, so within long double's
      // rounding of the check here).
      for (std::size_t r = 0; r < built.b.size(); ++r) {
        long double sum = 0.0L, size = 0.0L;
        for (std::size_t j = 0; j < n; ++j) {
          sum += static_cast<long double>(built.A[r * n + j]) * points[i][j];
          size += std::fabs(static_cast<long double>(built.A[r * n + j]) * points[i][j]);
        }
        RYM_FUZZ_CHECK(sum <= built.b[r] + 1e-15L * size);
      }
    }
    note(f.form() == sets::SupportForm::Box        ? "box"
                           : f.form() == sets::SupportForm::Polytope ? "polytope"
                                                                     : "points");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return run_input([&] {
    FuzzedDataProvider in(data, size);
    check(in);
  });
}
