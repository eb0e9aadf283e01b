#include <rym/sets/detail/qhull_run.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

namespace rym::sets::detail {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<double> gaussian_points(std::size_t count, std::size_t rank, unsigned seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal;
  std::vector<double> points(count * rank);
  for (double& x : points) {
    x = normal(random);
  }
  return points;
}

const QhullPlacement kInThread{.in_thread_work = 0, .allow_worker = false};
const QhullPlacement kWorker{.in_thread_work = 0, .allow_worker = true};

// A budget small enough that a call moves to a worker in the middle of its build.
const QhullPlacement kMoved{.in_thread_work = 200, .allow_worker = true};

// The worker must hand back exactly what Qhull computes in this thread, whether it ran the
// call from the start or carried on a build forked mid-way: a fault in the pipe format, in
// the copy of the facets or in the hand-over shows as a difference.
TEST(QhullRun, WorkerAndThreadGiveTheSameHull) {
  for (const auto& [count, rank] : {std::pair<std::size_t, std::size_t>{200, 2}, {500, 4},
                                    {300, 6}}) {
    SCOPED_TRACE(rank);
    std::vector<double> points = gaussian_points(count, rank, 7);
    const QhullAnswer here = run_qhull(points, count, rank, "qhull Qx Qt", {}, kInThread);
    ASSERT_EQ(here.end, QhullEnd::Built);
    EXPECT_GT(here.hull.ids.size(), rank);
    for (const QhullPlacement& placement : {kWorker, kMoved}) {
      std::vector<double> copy = points;
      const QhullAnswer there = run_qhull(copy, count, rank, "qhull Qx Qt", {}, placement);
      ASSERT_EQ(there.end, QhullEnd::Built);
      EXPECT_EQ(here.hull.vertices, there.hull.vertices);
      EXPECT_EQ(here.hull.ids, there.hull.ids);
      EXPECT_EQ(here.hull.corners, there.hull.corners);
      EXPECT_EQ(here.hull.neighbours, there.hull.neighbours);
      EXPECT_EQ(here.hull.planes, there.hull.planes);
      EXPECT_EQ(here.hull.id_bound, there.hull.id_bound);
    }
    // Every facet's hyperplane holds its corners and leaves every point on its inner side.
    const std::size_t facets = here.hull.ids.size();
    for (std::size_t f = 0; f < facets; ++f) {
      const double* plane = here.hull.planes.data() + f * (rank + 1);
      for (std::size_t r = 0; r < count; ++r) {
        double height = plane[rank];
        for (std::size_t j = 0; j < rank; ++j) {
          height += plane[j] * points[r * rank + j];
        }
        ASSERT_LE(height, 1e-9);
      }
    }
  }
}

// 2 000 points in 9 dimensions: Qhull alone runs for minutes and grows to gigabytes.
struct Bounded {
  const char* name;
  QhullPlacement placement;
};
// The default placement starts in this thread and moves to a worker mid-build here.
const Bounded kPlacements[] = {{"default", QhullPlacement{}},
                               {"worker", kWorker},
                               {"thread only", kInThread}};

TEST(QhullRun, DeadlineEndsALongCallInEveryPlacement) {
  std::vector<double> points = gaussian_points(2000, 9, 3);
  for (const Bounded& row : kPlacements) {
    SCOPED_TRACE(row.name);
    RunOptions options;
    options.deadline = Clock::now() + std::chrono::milliseconds(300);
    const QhullAnswer answer = run_qhull(points, 2000, 9, "qhull Qx Qt", options, row.placement);
    const auto overrun = Clock::now() - *options.deadline;
    EXPECT_EQ(answer.end, QhullEnd::DeadlineExpired);
    // The benchmark measures the tight figure; the placement confined to this thread is
    // only bounded by one added point, under a second here.
    EXPECT_LT(overrun, std::chrono::seconds(3));
  }
}

TEST(QhullRun, StopFromAnotherThreadEndsALongCall) {
  std::vector<double> points = gaussian_points(2000, 9, 4);
  for (const Bounded& row : kPlacements) {
    SCOPED_TRACE(row.name);
    std::stop_source source;
    RunOptions options;
    options.stop = source.get_token();
    Clock::time_point requested;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      requested = Clock::now();
      source.request_stop();
    });
    const QhullAnswer answer = run_qhull(points, 2000, 9, "qhull Qx Qt", options, row.placement);
    const auto ended = Clock::now();
    stopper.join();
    EXPECT_EQ(answer.end, QhullEnd::Cancelled);
    EXPECT_LT(ended - requested, std::chrono::seconds(3));
  }
}

TEST(QhullRun, MemoryLimitEndsTheCallInEveryPlacement) {
  std::vector<double> points = gaussian_points(2000, 9, 5);
  for (const Bounded& row : kPlacements) {
    SCOPED_TRACE(row.name);
    RunOptions options;
    options.hull_memory_limit = std::size_t{32} << 20;
    const QhullAnswer answer = run_qhull(points, 2000, 9, "qhull Qx Qt", options, row.placement);
    EXPECT_EQ(answer.end, QhullEnd::MemoryLimit);
  }
}

TEST(QhullRun, StopRequestedBeforeTheCallIsSeenFirst) {
  std::vector<double> points = gaussian_points(50, 3, 6);
  std::stop_source source;
  source.request_stop();
  RunOptions options;
  options.stop = source.get_token();
  options.deadline = Clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(run_qhull(points, 50, 3, "qhull Qx Qt", options).end, QhullEnd::Cancelled);
  options.stop = {};
  EXPECT_EQ(run_qhull(points, 50, 3, "qhull Qx Qt", options).end, QhullEnd::DeadlineExpired);
}

TEST(QhullRun, QhullErrorIsReportedFromBothPlacements) {
  // Every point on one line: Qhull finds no initial simplex.
  std::vector<double> points;
  for (int i = 0; i < 20; ++i) {
    points.insert(points.end(), {double(i), 2.0 * i, 3.0 * i});
  }
  for (const QhullPlacement& placement : {kInThread, kWorker}) {
    std::vector<double> copy = points;
    EXPECT_EQ(run_qhull(copy, 20, 3, "qhull Qx Qt", {}, placement).end, QhullEnd::Error);
  }
}

}  // namespace
}  // namespace rym::sets::detail
