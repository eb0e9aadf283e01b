// Scaling of search_plans on the B08 model's 2401-plan grid (seven candidates over four
// stages) with 1, 2, 4, 8 and every hardware thread. Wall-clock time, since the work is on
// the workers; parallel efficiency is the one-thread time over (threads x time).
//
// Beside it, the machine's own limit: 1, 2, 4 and 8 independent processes, each running
// the one-thread search once per iteration, side by side. Their efficiency is the
// one-process time over the time of k processes together (each does a whole search), so
// that what the shared cores and memory cost k independent searches shows next to what
// k threads of one search achieve.

#include "models.hpp"

#include <rym/analysis/plan_search.hpp>

#include <benchmark/benchmark.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <variant>
#include <vector>

namespace rym::bench {
namespace {

void BM_PlanSearch_B08Grid(benchmark::State& state) {
  const B08Model model = make_b08_model();
  const PlanSearch search = make_b08_grid_search(model);
  const RunOptions options = run_options();
  const SearchOptions threads{static_cast<unsigned>(state.range(0))};
  for (auto _ : state) {
    PlanSearchOutcome outcome = search_plans(search, options, threads);
    if (outcome.index() != 0) {
      state.SkipWithError("the search did not return a result");
      return;
    }
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["plans_per_second"] =
      benchmark::Counter(2401.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void thread_counts(benchmark::internal::Benchmark* benchmark) {
  for (const int threads : {1, 2, 4, 8}) {
    benchmark->Arg(threads);
  }
  benchmark->Arg(static_cast<int>(std::thread::hardware_concurrency()));
}

BENCHMARK(BM_PlanSearch_B08Grid)
    ->Apply(thread_counts)
    ->ArgName("threads")
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// Processes forked once per run, each waiting for a byte on its pipe, searching on one
// thread and answering with a byte (1: a result), so that an iteration times k searches
// side by side and no process start.
void BM_PlanSearch_B08Grid_IndependentProcesses(benchmark::State& state) {
  const B08Model model = make_b08_model();
  const PlanSearch search = make_b08_grid_search(model);
  const RunOptions options = run_options();
  struct Child {
    pid_t pid = -1;
    int go = -1;
    int done = -1;
  };
  std::vector<Child> children;
  for (int k = 0; k < state.range(0); ++k) {
    int go[2];
    int done[2];
    if (pipe(go) != 0 || pipe(done) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      // Only this child's own ends stay open here, so that every child sees the end of
      // its pipe when the parent closes it.
      for (const Child& earlier : children) {
        close(earlier.go);
        close(earlier.done);
      }
      close(go[1]);
      close(done[0]);
      char byte = 0;
      while (read(go[0], &byte, 1) == 1) {
        const PlanSearchOutcome outcome = search_plans(search, options, {1});
        const char answer = outcome.index() == 0 ? 1 : 0;
        if (write(done[1], &answer, 1) != 1) {
          break;
        }
      }
      _exit(0);
    }
    close(go[0]);
    close(done[1]);
    if (pid < 0) {
      close(go[1]);
      close(done[0]);
      state.SkipWithError("fork failed");
      break;
    }
    children.push_back({pid, go[1], done[0]});
  }
  bool ok = static_cast<std::int64_t>(children.size()) == state.range(0);
  for (auto _ : state) {
    const char byte = 1;
    for (const Child& child : children) {
      ok = ok && write(child.go, &byte, 1) == 1;
    }
    for (const Child& child : children) {
      char answer = 0;
      ok = ok && read(child.done, &answer, 1) == 1 && answer == 1;
    }
    if (!ok) {
      state.SkipWithError("a process did not return a result");
      break;
    }
  }
  for (const Child& child : children) {
    close(child.go);
    close(child.done);
  }
  for (const Child& child : children) {
    waitpid(child.pid, nullptr, 0);
  }
  if (!ok) {
    return;
  }
  state.counters["plans_per_second"] = benchmark::Counter(
      2401.0 * static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PlanSearch_B08Grid_IndependentProcesses)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->ArgName("processes")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rym::bench
