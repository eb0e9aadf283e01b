// Hull vertices of point sets, degenerate ones favoured: repeated points, points on a
// lower-dimensional affine subspace, grids with exactly coplanar points, magnitudes from
// tiny to huge, now and then a nonfinite coordinate. Checked without Qhull: every kept
// index is an input index in increasing order, δ stays within its bound, and over many
// directions the kept points reach the support function of all points up to δ; the set
// form keeps the same rows bit for bit. A quarter of the inputs build the near-coplanar
// family instead: a box's corners and points on its facets, every coordinate perturbed by
// 1e-15 to 1e-12 relative, then rotated and scaled; there no separating direction may put
// a dropped point, a corner least of all, farther than δ from the kept hull (a check
// written apart from the library's own verification; a box flat to within the bound may
// lose corners, within δ). Nothing is printed.

#include "fuzz_support.hpp"

#include <rym/numeric/dense.hpp>
#include <rym/sets/hull.hpp>
#include <rym/sets/detail/hull.hpp>
#include <rym/sets/set.hpp>
#include <testing/hull_support.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace {

using namespace rym::fuzz;
using rym::sets::detail::HullIndices;
using rym::sets::detail::HullStatus;

std::vector<double> take_points(FuzzedDataProvider& in, std::size_t n, std::size_t count) {
  const std::size_t rank = in.ConsumeIntegralInRange<std::size_t>(0, n);
  const int exponent = in.ConsumeIntegralInRange(-300, 300);
  const double scale = in.ConsumeBool() ? 1.0 : std::ldexp(1.0, exponent);
  const auto mode = in.ConsumeIntegralInRange(0, 3);
  std::vector<double> origin(n), basis(rank * n);
  for (double& o : origin) {
    o = take_finite(in) * scale;
  }
  for (double& b : basis) {
    b = static_cast<double>(in.ConsumeIntegralInRange(-4, 4));
  }
  std::vector<double> values(count * n);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && in.ConsumeIntegralInRange(0, 4) == 0) {
      const std::size_t source = in.ConsumeIntegralInRange<std::size_t>(0, i - 1);
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(source * n), n,
                  values.begin() + static_cast<std::ptrdiff_t>(i * n));
      continue;
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (mode == 0) {
        values[i * n + j] = take_double(in);  // raw: specials and bit patterns included
      } else {
        values[i * n + j] = origin[j];
      }
    }
    if (mode == 0) {
      continue;
    }
    for (std::size_t r = 0; r < rank; ++r) {
      // Grid steps (mode 1) give exactly coplanar points; mode 2 and 3 any finite value.
      const double t =
          mode == 1 ? static_cast<double>(in.ConsumeIntegralInRange(-3, 3)) : take_finite(in);
      for (std::size_t j = 0; j < n; ++j) {
        values[i * n + j] += t * basis[r * n + j] * scale;
      }
    }
  }
  return values;
}

void check_support(FuzzedDataProvider& in, const std::vector<double>& values, std::size_t n,
                   std::size_t count, const HullIndices& result) {
  double largest = 0.0;
  for (const double v : values) {
    largest = std::max(largest, std::fabs(v));
  }
  RYM_FUZZ_CHECK(result.delta >= 0.0 && result.delta <= 1e-12 * std::max(1.0, largest));
  std::vector<double> d(n);
  for (int trial = 0; trial < 24; ++trial) {
    for (double& c : d) {
      c = static_cast<double>(in.ConsumeIntegralInRange(-16, 16)) + 0.5 * trial;
    }
    RYM_FUZZ_CHECK(rym::test_hull::kept_support_reaches(values, count, n, result.kept, d,
                                                        result.delta, largest));
  }
}

// A rotation (Gram-Schmidt on the input's numbers) with its columns scaled by 10^-3..10^3.
std::vector<double> take_map(FuzzedDataProvider& in, std::size_t n) {
  return rym::test_hull::orthogonal_columns(
      n, 1,
      [&](std::size_t c) {
        std::vector<double> v(n);
        for (std::size_t r = 0; r < n; ++r) {
          v[r] = in.ConsumeFloatingPointInRange(-1.0, 1.0) + (r == c ? 2.0 : 0.0);
        }
        return v;
      },
      [&](std::size_t) { return std::pow(10.0, in.ConsumeFloatingPointInRange(-3.0, 3.0)); });
}

void near_coplanar(FuzzedDataProvider& in) {
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(3, 6);
  const std::size_t per_facet = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  const double noise = std::pow(10.0, in.ConsumeFloatingPointInRange(-15.0, -12.0));
  const bool rotate = in.ConsumeBool();
  std::vector<double> half(n);
  for (double& h : half) {
    h = std::pow(10.0, in.ConsumeFloatingPointInRange(-2.0, 2.0));
  }
  const std::size_t corners = std::size_t{1} << n;
  std::vector<double> box;
  for (std::size_t corner = 0; corner < corners; ++corner) {
    for (std::size_t j = 0; j < n; ++j) {
      box.push_back(((corner >> j) & 1) != 0 ? half[j] : -half[j]);
    }
  }
  for (std::size_t facet = 0; facet < 2 * n; ++facet) {
    for (std::size_t k = 0; k < per_facet; ++k) {
      for (std::size_t j = 0; j < n; ++j) {
        box.push_back(j == facet / 2 ? (facet % 2 == 0 ? half[j] : -half[j])
                                     : half[j] * in.ConsumeFloatingPointInRange(-0.9, 0.9));
      }
    }
  }
  for (double& v : box) {
    v *= 1.0 + noise * in.ConsumeFloatingPointInRange(-1.0, 1.0);
  }
  std::vector<double> values = box;
  if (rotate) {
    const std::vector<double> map = take_map(in, n);
    for (std::size_t i = 0; i < box.size() / n; ++i) {
      for (std::size_t r = 0; r < n; ++r) {
        double sum = 0.0;
        for (std::size_t c = 0; c < n; ++c) {
          sum += map[r * n + c] * box[i * n + c];
        }
        values[i * n + r] = sum;
      }
    }
  }
  const std::size_t count = values.size() / n;
  const HullIndices result = rym::sets::detail::hull_point_indices(values, n);
  note(result.status == HullStatus::Reduced ? "near-coplanar reduced" : "near-coplanar other");
  RYM_FUZZ_CHECK(result.status == HullStatus::Reduced || result.status == HullStatus::Exact ||
                 result.status == HullStatus::Trivial);
  for (std::size_t k = 0; k < result.kept.size(); ++k) {
    RYM_FUZZ_CHECK(result.kept[k] < count);
    RYM_FUZZ_CHECK(k == 0 || result.kept[k - 1] < result.kept[k]);
  }
  double largest = 0.0;
  for (const double v : values) {
    largest = std::max(largest, std::fabs(v));
  }
  RYM_FUZZ_CHECK(result.delta >= 0.0 && result.delta <= 1e-12 * std::max(1.0, largest));
  const long double slack = 16.0L * static_cast<long double>(n) * LDBL_EPSILON * largest;
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::binary_search(result.kept.begin(), result.kept.end(), i)) {
      RYM_FUZZ_CHECK(rym::test_hull::separation_lower_bound(values, n, result.kept, i, 50) <=
                     result.delta + slack);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return run_input([&] {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
      near_coplanar(in);
      return;
    }
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 5);
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 48);
    const std::vector<double> values = take_points(in, n, count);
    const HullIndices result = rym::sets::detail::hull_point_indices(
        std::span<const double>(values).first(count * n), n);

    RYM_FUZZ_CHECK(result.kept.empty() == (count == 0 || n == 0));
    for (std::size_t k = 0; k < result.kept.size(); ++k) {
      RYM_FUZZ_CHECK(result.kept[k] < count);
      RYM_FUZZ_CHECK(k == 0 || result.kept[k - 1] < result.kept[k]);
    }
    const bool finite =
        std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
    if (!finite) {
      note("nonfinite");
      RYM_FUZZ_CHECK(result.status == HullStatus::Nonfinite && result.kept.size() == count);
      return;
    }
    switch (result.status) {
      case HullStatus::Reduced:
        note("reduced");
        break;
      case HullStatus::Exact:
        note("exact");
        RYM_FUZZ_CHECK(result.delta == 0.0);
        break;
      case HullStatus::Trivial:
        note("trivial");
        break;
      case HullStatus::QhullError:
      case HullStatus::PrecisionTooLow:
      case HullStatus::TooManyPoints:
        note("kept whole");
        RYM_FUZZ_CHECK(result.kept.size() == count);
        break;
      case HullStatus::Nonfinite:
      case HullStatus::Interrupted:
      case HullStatus::MemoryLimit:
        RYM_FUZZ_CHECK(false);
    }
    if (count > 0 && n > 0) {
      check_support(in, values, n, count, result);
    }

    // The set form keeps the same rows, bit for bit (points without coordinates are all
    // one point there, which the reducer on rows does not see).
    if (n == 0) {
      return;
    }
    auto V = rym::numeric::make_matrix(rym::numeric::MatrixInput{count, n, values});
    auto R = rym::numeric::make_matrix(rym::numeric::MatrixInput{0, n, {}});
    if (V.index() != 0 || R.index() != 0) {
      return;
    }
    auto set = rym::sets::make_v_polyhedron(
        rym::sets::SetHeader{"fuzz", n, {}},
        rym::sets::VPolyhedron{std::get<0>(std::move(V)), std::get<0>(std::move(R))}, std::nullopt);
    RYM_FUZZ_CHECK(set.index() == 0);
    auto reduced = rym::sets::hull_vertices(std::get<0>(set));
    RYM_FUZZ_CHECK(reduced.index() == 0);
    const auto& kept =
        std::get<rym::sets::VPolyhedron>(std::get<0>(reduced).storage().representation).V;
    RYM_FUZZ_CHECK(kept.rows() == result.kept.size());
    for (std::size_t r = 0; r < kept.rows(); ++r) {
      for (std::size_t j = 0; j < n; ++j) {
        RYM_FUZZ_CHECK(same_bits(kept.at(r, j), values[result.kept[r] * n + j]));
      }
    }
  });
}
