// The hull reducer on its own, on the families its verification has to serve: a thin box
// with many interior points, a random cloud under an ill-conditioned linear map, and a
// rotated Minkowski sum of boxes (many points within round-off of coplanar facets).
// Reports the kept points and the certified delta.

#include <rym/sets/detail/hull.hpp>

#include <benchmark/benchmark.h>
#include <testing/hull_support.hpp>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace rym::bench {
namespace {

// A random orthogonal n x n matrix (row-major) with its columns scaled by `scales`.
std::vector<double> rotation(std::size_t n, std::mt19937& random,
                             const std::vector<double>& scales) {
  std::normal_distribution<double> normal;
  return test_hull::orthogonal_columns(
      n, 1,
      [&](std::size_t) {
        std::vector<double> v(n);
        for (double& x : v) {
          x = normal(random);
        }
        return v;
      },
      [&](std::size_t c) { return scales[c]; });
}

std::vector<double> mapped(const std::vector<double>& values, std::size_t n,
                           const std::vector<double>& map) {
  std::vector<double> out(values.size(), 0.0);
  for (std::size_t i = 0; i < values.size() / n; ++i) {
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < n; ++c) {
        out[i * n + r] += map[r * n + c] * values[i * n + c];
      }
    }
  }
  return out;
}

void run_hull(benchmark::State& state, const std::vector<double>& values, std::size_t n) {
  sets::detail::HullIndices result;
  for (auto _ : state) {
    result = sets::detail::hull_point_indices(values, n);
    benchmark::DoNotOptimize(result.kept.data());
  }
  state.counters["points"] = static_cast<double>(values.size() / n);
  state.counters["kept"] = static_cast<double>(result.kept.size());
  state.counters["delta"] = result.delta;
}

// 1 x 1 x 1e-6 box, rotated, with 2000 interior points.
void BM_Hull_ThinBox(benchmark::State& state) {
  std::mt19937 random(1);
  std::uniform_real_distribution<double> inside(0.01, 0.99);
  std::vector<double> values;
  for (int corner = 0; corner < 8; ++corner) {
    values.insert(values.end(), {static_cast<double>(corner & 1),
                                 static_cast<double>((corner >> 1) & 1),
                                 1e-6 * static_cast<double>((corner >> 2) & 1)});
  }
  for (int i = 0; i < 2000; ++i) {
    values.insert(values.end(), {inside(random), inside(random), 1e-6 * inside(random)});
  }
  run_hull(state, mapped(values, 3, rotation(3, random, {1.0, 1.0, 1.0})), 3);
}
BENCHMARK(BM_Hull_ThinBox)->Unit(benchmark::kMillisecond);

// `state.range(0)` Gaussian points in `state.range(1)` dimensions under a map of
// condition 1e6.
void BM_Hull_IllConditionedCloud(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  std::mt19937 random(2);
  std::normal_distribution<double> normal;
  std::vector<double> values(count * n);
  for (double& v : values) {
    v = normal(random);
  }
  std::vector<double> scales(n);
  for (std::size_t k = 0; k < n; ++k) {
    scales[k] = std::pow(1e6, static_cast<double>(k) / static_cast<double>(n - 1));
  }
  run_hull(state, mapped(values, n, rotation(n, random, scales)), n);
}
BENCHMARK(BM_Hull_IllConditionedCloud)
    ->Args({10000, 3})
    ->Args({10000, 5})
    ->Unit(benchmark::kMillisecond);

// The Minkowski sum of `state.range(0)` random small boxes in 4-D, rotated: every sum of
// corners, rounded.
void BM_Hull_RotatedBoxSum(benchmark::State& state) {
  const std::size_t n = 4;
  std::mt19937 random(3);
  std::uniform_real_distribution<double> width(0.1, 1.0);
  std::vector<double> values(n, 0.0);
  for (std::int64_t b = 0; b < state.range(0); ++b) {
    std::vector<double> half(n);
    for (double& h : half) {
      h = width(random);
    }
    std::vector<double> next;
    for (std::size_t i = 0; i < values.size() / n; ++i) {
      for (std::size_t corner = 0; corner < (std::size_t{1} << n); ++corner) {
        for (std::size_t j = 0; j < n; ++j) {
          next.push_back(values[i * n + j] + (((corner >> j) & 1) != 0 ? half[j] : -half[j]));
        }
      }
    }
    values = next;
  }
  run_hull(state, mapped(values, n, rotation(n, random, {1.0, 1.0, 1.0, 1.0})), n);
}
BENCHMARK(BM_Hull_RotatedBoxSum)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rym::bench
