// Runs under mpirun (three ranks in ctest): every rank runs every test, and every rank
// must return what the one-process search returns. Each test has a watchdog that ends the
// program (and with it the job) when a rank is left waiting, so a hang fails the test
// instead of holding ctest until its timeout. The program replaces operator new
// (testing/allocation_probe.hpp) to make chosen allocations fail.

#include <rym/mpi/plan_search.hpp>

#include <rym/analysis/detail/plan_summary.hpp>
#include <rym/analysis/plan_search.hpp>
#include <rym/mpi/detail/exchange.hpp>
#include <rym/model/system.hpp>
#include <rym/numeric/dense.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/set.hpp>

#include <testing/allocation_probe.hpp>
#include <testing/b08_model.hpp>
#include <testing/progress_log.hpp>

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace rym;
using test_model::b08_value;
using numeric::MatrixInput;

int rank_of_world() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

int world_size() {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

// Rank `wanted`, or the last rank when the world is smaller: the rank a test singles out,
// so that every test runs on any number of ranks (one rank singles out itself).
int singled_out(int wanted) { return std::min(wanted, world_size() - 1); }

// Ends the program with a message when the test on this rank runs longer than `limit`;
// mpirun then ends the other ranks.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          test_allocation::exempt = true;
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
            std::fprintf(stderr, "rank %d: %s.%s still running after %lld s: a rank was left waiting\n",
                         rank_of_world(), test->test_suite_name(), test->name(),
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::_Exit(3);
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

constexpr std::chrono::seconds kLimit{30};

// Whether every rank agrees on `value`.
bool same_on_every_rank(std::uint64_t value) {
  std::uint64_t low = value;
  std::uint64_t high = value;
  MPI_Allreduce(MPI_IN_PLACE, &low, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(MPI_IN_PLACE, &high, 1, MPI_UINT64_T, MPI_MAX, MPI_COMM_WORLD);
  return low == high;
}

PlanSearch b08_grid(std::uint64_t horizon, double tie_tolerance) {
  PlanSearch search = test_model::b08_search(horizon);
  search.tie_tolerance = tie_tolerance;
  return search;
}

// Grids of 5 plans (one block: only rank 0 works), 125 plans with wide ties (blocks on
// every rank, ties from several ranks), the fixture's 625, and those 625 all tying (more
// than a summary keeps: every rank takes part in the counting pass).
TEST(MpiPlanSearch, EveryRankReturnsTheOneProcessAnswer) {
  const Watchdog watchdog(kLimit);
  struct Case {
    std::uint64_t horizon;
    double tie_tolerance;
  };
  for (const Case c : {Case{1, 1e-8}, Case{3, 5.0}, Case{4, 1e-8}, Case{4, 1e300}}) {
    SCOPED_TRACE(c.horizon);
    const PlanSearch search = b08_grid(c.horizon, c.tie_tolerance);
    const PlanSearchOutcome expected = search_plans(search, test_model::b08_options(), {2});
    ASSERT_EQ(expected.index(), 0u);
    for (const unsigned threads : {1u, 3u}) {
      EXPECT_EQ(mpi::search_plans(MPI_COMM_WORLD, search, test_model::b08_options(), {threads}),
                expected);
    }
  }
  const auto b08 = std::get<PlanSearchResult>(
      mpi::search_plans(MPI_COMM_WORLD, test_model::b08_search(), test_model::b08_options(), {2}));
  EXPECT_EQ(b08.plan_count, 625u);
  EXPECT_EQ(b08.disturbance_histories, 160000u);
  EXPECT_EQ(b08.best_plan, std::optional<std::uint64_t>(33));
  EXPECT_EQ(b08.best_worst_value, 67.15060110140273);
  EXPECT_EQ(b08.ties, 3u);
  PlanSearch flat = test_model::b08_search();
  flat.tie_tolerance = 1e300;
  EXPECT_EQ(std::get<PlanSearchResult>(
                mpi::search_plans(MPI_COMM_WORLD, flat, test_model::b08_options(), {2}))
                .ties,
            625u);
}

// Each rank reports its own share: plan 0 (scored everywhere) and its blocks. The shares
// without plan 0 add up to the other plans, whatever the rank count, and a counting pass
// reports under its own phase; the answer does not change.
TEST(MpiPlanSearch, EachRankReportsItsShareOfThePlans) {
  const Watchdog watchdog(kLimit);
  for (const double tie_tolerance : {1e-8, 1e300}) {
    SCOPED_TRACE(tie_tolerance);
    const PlanSearch search = b08_grid(4, tie_tolerance);
    test_progress::ProgressLog log;
    RunOptions options = test_model::b08_options();
    options.progress = log.callback();
    EXPECT_EQ(mpi::search_plans(MPI_COMM_WORLD, search, options, {2}),
              search_plans(search, test_model::b08_options(), {2}));
    const std::vector<test_progress::Report> reports = log.reports();
    ASSERT_FALSE(reports.empty());
    const test_progress::Report& last = reports.back();
    EXPECT_EQ(last.phase, tie_tolerance > 1 ? "plan search: counting ties" : "plan search");
    EXPECT_EQ(last.done, last.total);
    EXPECT_TRUE(test_progress::each_phase_advances(reports));
    std::uint64_t others = last.total - 1;
    MPI_Allreduce(MPI_IN_PLACE, &others, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_EQ(others, 624u);
  }
}

TEST(MpiPlanSearch, ARefusalIsEveryRanksRefusal) {
  const Watchdog watchdog(kLimit);
  const PlanSearch search = b08_grid(2, std::numeric_limits<double>::quiet_NaN());
  const PlanSearchOutcome outcome =
      mpi::search_plans(MPI_COMM_WORLD, search, test_model::b08_options(), {1});
  ASSERT_EQ(outcome.index(), 1u);
  EXPECT_EQ(std::get<DiagnosticList>(outcome),
            (DiagnosticList{{DiagnosticKind::Invalid, "plan_search.tie_tolerance",
                             "Tie tolerance must be finite and nonnegative."}}));
}

// x' = x + 2u from 1e308 over one stage of 40 candidates: u = 1e308 overflows the product,
// u = 0.5e308 the sum. Plans 1-8 are rank 0's block, 9-16 rank 1's, 17-24 rank 2's.
PlanSearch overflowing_grid(std::size_t product_at, std::size_t sum_at) {
  model::SystemDefinition definition;
  definition.dimensions = {1, 1, 1};
  definition.dynamics = model::DynamicsInput{MatrixInput{1, 1, {1.0}}, MatrixInput{1, 1, {2.0}},
                                             MatrixInput{1, 1, {0.0}}, {0.0}};
  const auto point = [](double x) {
    return b08_value(sets::make_singleton({"p", 1, {}}, b08_value(numeric::make_vector(std::vector<double>{x}))));
  };
  const sets::Set all = b08_value(sets::make_universal({"all", 1, {}}));
  std::vector<std::vector<double>> list(40, std::vector<double>{0.0});
  list[product_at] = {1e308};
  list[sum_at] = {0.5e308};
  return PlanSearch{b08_value(model::make_system(definition, std::vector<double>{0.0, 1.0})),
                    point(1e308),
                    {list},
                    {point(0.0)},
                    {all, all},
                    "overflow",
                    b08_value(optimization::make_objective(optimization::LinearObjective{{0.0}, 0.0},
                                                           optimization::ObjectivePolicy{})),
                    1,
                    1};
}

TEST(MpiPlanSearch, TheLowestFailingPlanFailsEveryRank) {
  const Watchdog watchdog(kLimit);
  const std::pair<std::size_t, std::size_t> layouts[] = {{12, 20}, {20, 12}, {3, 12}};
  for (const auto& [product_at, sum_at] : layouts) {
    SCOPED_TRACE(product_at);
    const PlanSearch search = overflowing_grid(product_at, sum_at);
    const PlanSearchOutcome expected = search_plans(search, RunOptions{}, {1});
    ASSERT_EQ(expected.index(), 2u);
    EXPECT_EQ(mpi::search_plans(MPI_COMM_WORLD, search, RunOptions{}, {2}), expected);
  }
}

// A grid no rank could finish within the test's timeout (5.7 million plans of 65536
// points); one rank alone is stopped, or alone has a deadline that has passed. The others
// are already working when they learn of it, and must all stop and return its failure.
TEST(MpiPlanSearch, AStopOnOneRankEndsEveryRank) {
  const Watchdog watchdog(kLimit);
  PlanSearch search = test_model::b08_search(8);
  search.candidates = test_model::b08_candidates(8, {-0.6, -0.4, -0.2, 0.0, 0.2, 0.4, 0.6});
  const int last = world_size() - 1;
  std::stop_source stopped;
  stopped.request_stop();

  RunOptions cancel = test_model::b08_options();
  if (rank_of_world() == singled_out(1)) {
    cancel.stop = stopped.get_token();
  }
  EXPECT_EQ(mpi::search_plans(MPI_COMM_WORLD, search, cancel, {2}),
            PlanSearchOutcome(Failure{FailureReason::Cancelled, "Fixed-plan propagation cancelled."}));

  RunOptions expire = test_model::b08_options();
  if (rank_of_world() == last) {
    expire.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  }
  EXPECT_EQ(mpi::search_plans(MPI_COMM_WORLD, search, expire, {2}),
            PlanSearchOutcome(
                Failure{FailureReason::DeadlineExpired, "Fixed-plan propagation deadline expired."}));

  // While every rank is working: a deadline that expires on rank 1 alone, and a stop
  // requested from another thread on the last rank alone.
  RunOptions later = test_model::b08_options();
  if (rank_of_world() == singled_out(1)) {
    later.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  }
  EXPECT_EQ(mpi::search_plans(MPI_COMM_WORLD, search, later, {2}),
            PlanSearchOutcome(
                Failure{FailureReason::DeadlineExpired, "Fixed-plan propagation deadline expired."}));
  std::stop_source source;
  RunOptions stoppable = test_model::b08_options();
  std::jthread stopper;
  if (rank_of_world() == last) {
    stoppable.stop = source.get_token();
    stopper = std::jthread([&source] {
      test_allocation::exempt = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      source.request_stop();
    });
  }
  EXPECT_EQ(mpi::search_plans(MPI_COMM_WORLD, search, stoppable, {2}),
            PlanSearchOutcome(Failure{FailureReason::Cancelled, "Fixed-plan propagation cancelled."}));
}

// ---- exceptions ------------------------------------------------------------------------

// The first allocation of a worker thread on rank 1 fails, on the grid no rank could
// finish within the watchdog's limit: rank 1 rethrows its std::bad_alloc, the others,
// already working, stop and throw one too. Then the same a thousand allocations in.
TEST(MpiPlanSearch, AThrowOnAWorkerOfOneRankIsThrownOnEveryRank) {
  const Watchdog watchdog(kLimit);
  test_allocation::mark_main();
  PlanSearch search = test_model::b08_search(8);
  search.candidates = test_model::b08_candidates(8, {-0.6, -0.4, -0.2, 0.0, 0.2, 0.4, 0.6});
  for (const std::int64_t allocation : {1, 1000}) {
    SCOPED_TRACE(allocation);
    if (rank_of_world() == singled_out(1)) {
      test_allocation::fail_worker_in.store(allocation);
    }
    EXPECT_THROW(static_cast<void>(mpi::search_plans(MPI_COMM_WORLD, search,
                                                     test_model::b08_options(), {2})),
                 std::bad_alloc);
    test_allocation::disarm();
  }
}

// x' = x + 2u from 0 over one stage of `n` zero candidates scored by 0: every plan ties,
// so beyond the kept scores every rank takes part in the counting pass.
PlanSearch flat_grid(std::size_t n) {
  PlanSearch search = overflowing_grid(0, 1);
  search.candidates = {std::vector<std::vector<double>>(n, std::vector<double>{0.0})};
  search.initial = b08_value(sets::make_singleton(
      {"p", 1, {}}, b08_value(numeric::make_vector(std::vector<double>{0.0}))));
  search.request_id = "flat";
  return search;
}

// Every allocation the calling thread of rank 1 makes in a search fails in turn: in the
// checks, plan 0, the start of the workers, the exchange of the summaries, the counting
// pass and the answer. Each search either throws std::bad_alloc on every rank or, once the
// count passes the allocations the search makes, returns the one-process answer on every
// rank. On the B08 grid with wide ties, and on a flat grid of more ties than are kept.
TEST(MpiPlanSearch, AThrowInTheSetUpOfOneRankIsThrownOnEveryRank) {
  const Watchdog watchdog(kLimit);
  test_allocation::mark_main();
  const PlanSearch grids[] = {b08_grid(3, 5.0), flat_grid(3 * rym::detail::kTieCap)};
  for (const PlanSearch& search : grids) {
    SCOPED_TRACE(search.request_id);
    const PlanSearchOutcome expected = search_plans(search, test_model::b08_options(), {2});
    std::uint64_t failed = 0;
    for (std::int64_t allocation = 1; allocation < 100000; ++allocation) {
      if (rank_of_world() == singled_out(1)) {
        test_allocation::fail_main_in.store(allocation);
      }
      bool threw = false;
      std::optional<PlanSearchOutcome> outcome;
      try {
        outcome = mpi::search_plans(MPI_COMM_WORLD, search, test_model::b08_options(), {2});
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      test_allocation::disarm();
      ASSERT_TRUE(same_on_every_rank(threw ? 1 : 0)) << "allocation " << allocation;
      if (!threw) {
        EXPECT_EQ(*outcome, expected);
        break;
      }
      ++failed;
    }
    EXPECT_GT(failed, 10u);
  }
  EXPECT_EQ(std::get<PlanSearchResult>(search_plans(grids[1], RunOptions{}, {2})).ties,
            3 * rym::detail::kTieCap);
}

struct CustomError : std::length_error {
  CustomError() : std::length_error("custom") {}
};

// What crosses the ranks: the lowest failing rank's exception, rethrown there as it was,
// elsewhere as the same standard kind naming that rank.
TEST(MpiRankFailure, EveryRankThrowsTheLowestFailingRanksKind) {
  const Watchdog watchdog(kLimit);
  const int rank = rank_of_world();
  const auto agree_on = [](const std::function<void()>& step) {
    mpi::detail::RankFailure failure;
    failure.attempt(step);
    failure.agree(MPI_COMM_WORLD);
  };
  EXPECT_NO_THROW(agree_on([] {}));
  // With fewer ranks, the rank singled out as 2 is 1 or 0, and it throws the first kind.
  const int first = singled_out(1);
  const int second = singled_out(2);
  EXPECT_THROW(agree_on([rank, first, second] {
                 if (rank == first) throw std::bad_alloc();
                 if (rank == second) throw std::runtime_error("later rank");
               }),
               std::bad_alloc);
  try {
    agree_on([rank, first] {
      if (rank >= first) throw std::system_error(EAGAIN, std::system_category(), "no thread");
    });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::system_error& thrown) {
    EXPECT_EQ(thrown.code(), std::error_code(EAGAIN, std::system_category()));
    if (rank < first) {
      const std::string named = "rank " + std::to_string(first) + " of the plan search failed: no thread";
      EXPECT_NE(std::string(thrown.what()).find(named), std::string::npos) << thrown.what();
    }
  }
  EXPECT_THROW(agree_on([rank, second] {
                 if (rank == second) throw std::out_of_range("index");
               }),
               std::out_of_range);
  // A type of its own on rank 0, its nearest standard base elsewhere.
  try {
    agree_on([rank] {
      if (rank == 0) throw CustomError();
    });
    ADD_FAILURE() << "nothing thrown";
  } catch (const CustomError&) {
    EXPECT_EQ(rank, 0);
  } catch (const std::length_error&) {
    EXPECT_NE(rank, 0);
  }
  // Anything else: rethrown as it was, std::runtime_error elsewhere.
  try {
    agree_on([rank, first] {
      if (rank == first) throw 7;
    });
    ADD_FAILURE() << "nothing thrown";
  } catch (const int thrown) {
    EXPECT_EQ(rank, first);
    EXPECT_EQ(thrown, 7);
  } catch (const std::runtime_error&) {
    EXPECT_NE(rank, first);
  }
}

// Each rank's bytes reach every rank, in broadcasts of three bytes here; a rank may have
// none.
TEST(MpiAllGathered, EveryRanksBytesArriveInChunks) {
  const Watchdog watchdog(kLimit);
  // 7 bytes on rank 0, none on rank 1, 11 on rank 2 and so on.
  const auto bytes_of = [](int rank) {
    std::vector<char> bytes(rank == 1 ? 0 : static_cast<std::size_t>(7 + 2 * rank));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>(rank * 31 + static_cast<int>(i));
    }
    return bytes;
  };
  for (const std::size_t chunk : {std::size_t{3}, std::size_t{1}, mpi::detail::kMaxChunk}) {
    SCOPED_TRACE(chunk);
    const std::vector<std::vector<char>> all =
        mpi::detail::all_gathered(MPI_COMM_WORLD, bytes_of(rank_of_world()), chunk);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(world_size()));
    for (int r = 0; r < world_size(); ++r) {
      EXPECT_EQ(all[static_cast<std::size_t>(r)], bytes_of(r));
    }
  }
}

// Summaries cross ranks as bytes: every field, doubles bit for bit (-0.0 and a NaN
// payload included), each error shape.
TEST(MpiPlanSummary, EncodingKeepsEveryField) {
  const Watchdog watchdog(kLimit);
  detail::PlanSummary with_list;
  with_list.feasible = 7;
  with_list.points = std::numeric_limits<std::uint64_t>::max();
  with_list.dropped = 3.5;
  with_list.within = 12;
  with_list.best_plan = 0;
  with_list.best = -0.0;
  with_list.near_best = {-0.0, std::bit_cast<double>(std::uint64_t{0x7ff8000000000123}), 1e-300};
  with_list.error_plan = 5;
  with_list.error = DiagnosticList{{DiagnosticKind::Unsupported, "a.b", "Message one."},
                                   {DiagnosticKind::Invalid, "", ""}};
  detail::PlanSummary with_failure;
  with_failure.error_plan = 9;
  with_failure.error = Failure{FailureReason::NumericalFailure, "step nonfinite sum in B*u row 0"};
  with_failure.interruption = Failure{FailureReason::DeadlineExpired, "late"};
  for (const detail::PlanSummary& summary : {with_list, with_failure, detail::PlanSummary{}}) {
    const std::vector<char> bytes = mpi::detail::encode_summary(summary);
    const detail::PlanSummary back = mpi::detail::decode_summary(bytes.data(), bytes.size());
    EXPECT_EQ(back.feasible, summary.feasible);
    EXPECT_EQ(back.points, summary.points);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.dropped),
              std::bit_cast<std::uint64_t>(summary.dropped));
    EXPECT_EQ(back.within, summary.within);
    EXPECT_EQ(back.best_plan, summary.best_plan);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.best), std::bit_cast<std::uint64_t>(summary.best));
    ASSERT_EQ(back.near_best.size(), summary.near_best.size());
    for (std::size_t i = 0; i < back.near_best.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(back.near_best[i]),
                std::bit_cast<std::uint64_t>(summary.near_best[i]));
    }
    EXPECT_EQ(back.error_plan, summary.error_plan);
    EXPECT_EQ(back.error, summary.error);
    EXPECT_EQ(back.interruption, summary.interruption);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  ::testing::InitGoogleTest(&argc, argv);
  int failed = RUN_ALL_TESTS() != 0 ? 1 : 0;
  MPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  MPI_Finalize();
  return failed;
}
