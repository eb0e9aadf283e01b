// The sparse linear program: a cold solve of 2 000 random rows over 200 columns (20
// nonzeros a row), against 50 rows added to the solved program and solved again from the
// kept basis. The added rows cut the optimum off, so the second solve has work to do.

#include <rym/numeric/detail/linear_program.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace rym::bench {
namespace {

constexpr std::size_t kColumns = 200;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows a'x >= -1 over 20 random columns each.
void add_rows(detail::LinearProgram& lp, std::mt19937_64& random, int count) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> row(kColumns);
  for (int i = 0; i < count; ++i) {
    std::fill(row.begin(), row.end(), 0.0);
    for (int k = 0; k < 20; ++k) row[random() % kColumns] = unit(random);
    (void)lp.add_dense_row(row, -1.0, kInf);
  }
}

detail::LinearProgram program(std::mt19937_64& random) {
  detail::LinearProgram lp(std::vector<double>(kColumns, -10.0), std::vector<double>(kColumns, 10.0),
                           std::vector<double>(kColumns, 1.0));
  add_rows(lp, random, 2000);
  return lp;
}

void BM_LinearProgram_ColdSolve2000Rows(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::mt19937_64 random(1);
    detail::LinearProgram lp = program(random);
    state.ResumeTiming();
    if (lp.solve() != detail::LinearProgram::Status::Optimal) state.SkipWithError("not optimal");
    state.counters["iterations"] = lp.iterations();
  }
}
BENCHMARK(BM_LinearProgram_ColdSolve2000Rows)->Unit(benchmark::kMillisecond);

void BM_LinearProgram_Add50RowsAndResolve(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::mt19937_64 random(1);
    detail::LinearProgram lp = program(random);
    if (lp.solve() != detail::LinearProgram::Status::Optimal) state.SkipWithError("not optimal");
    state.ResumeTiming();
    add_rows(lp, random, 50);
    std::vector<double> cut(kColumns, -1.0);
    double at = 0.0;
    for (const double x : lp.primal()) at -= x;
    (void)lp.add_dense_row(cut, -kInf, at - 1.0);
    if (lp.solve() != detail::LinearProgram::Status::Optimal) state.SkipWithError("not optimal");
    state.counters["iterations"] = lp.iterations();
  }
}
BENCHMARK(BM_LinearProgram_Add50RowsAndResolve)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rym::bench
