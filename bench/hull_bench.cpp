// The hull reducer on its own, on the families its verification has to serve: a thin box
// with many interior points, a random cloud under an ill-conditioned linear map, and a
// rotated Minkowski sum of boxes (many points within round-off of coplanar facets).
// Reports the kept points and the certified delta.

#include <rym/sets/detail/hull.hpp>

#include <benchmark/benchmark.h>
#include <testing/hull_support.hpp>
#include <testing/interruption.hpp>

#include <algorithm>
#include <chrono>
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

// How long after a deadline, or after a stop requested from another thread, a reduction
// whose Qhull call alone would run for minutes returns: 2 000 Gaussian points in 9-D, and
// in 24-D the 1 200 first successors of a chain (the 25 corners of a simplex, each under
// the 48 points of a cross). The deadline (or the stop) comes 200 ms after the start.
// Counters: overrun_ms, the median over the iterations, and overrun_max_ms.
std::vector<double> deadline_points(std::size_t n) {
  std::vector<double> values;
  if (n == 9) {
    std::mt19937 random(9);
    std::normal_distribution<double> normal;
    values.resize(2000 * 9);
    for (double& v : values) {
      v = normal(random);
    }
    return values;
  }
  for (std::size_t corner = 0; corner <= n; ++corner) {
    for (std::size_t w = 0; w < 2 * n; ++w) {
      for (std::size_t j = 0; j < n; ++j) {
        const double x = corner == n ? -1.0 / static_cast<double>(n) : (j == corner ? 1.0 : 0.0);
        const double y = j == w / 2 ? (w % 2 == 0 ? 0.1 : -0.1) : 0.0;
        values.push_back(x + y);
      }
    }
  }
  return values;
}

void overrun(benchmark::State& state, bool stop) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<double> values = deadline_points(n);
  using test_interruption::Clock;
  std::vector<double> overruns;
  for (auto _ : state) {
    const test_interruption::Interruption at({}, stop, std::chrono::milliseconds(200));
    const sets::detail::HullIndices result = sets::detail::hull_point_indices(values, n, at.options);
    overruns.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at.fires).count());
    if (result.status != sets::HullStatus::Interrupted) {
      state.SkipWithError("the reduction was not interrupted");
      return;
    }
  }
  std::sort(overruns.begin(), overruns.end());
  state.counters["overrun_ms"] = overruns[overruns.size() / 2];
  state.counters["overrun_max_ms"] = overruns.back();
}

void BM_Hull_DeadlineOverrun(benchmark::State& state) { overrun(state, false); }
BENCHMARK(BM_Hull_DeadlineOverrun)->Arg(9)->Arg(24)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_Hull_StopOverrun(benchmark::State& state) { overrun(state, true); }
BENCHMARK(BM_Hull_StopOverrun)->Arg(9)->Arg(24)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rym::bench
