// Runs under mpirun (three ranks in ctest): every rank runs every test, and every rank
// must return what the one-process search returns.

#include <rym/mpi/plan_search.hpp>

#include <rym/analysis/plan_search.hpp>
#include <rym/model/system.hpp>
#include <rym/numeric/dense.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/set.hpp>

#include <testing/b08_model.hpp>

#include <gtest/gtest.h>
#include <mpi.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stop_token>
#include <string>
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

PlanSearch b08_grid(std::uint64_t horizon, double tie_tolerance) {
  PlanSearch search = test_model::b08_search(horizon);
  search.tie_tolerance = tie_tolerance;
  return search;
}

// Grids of 5 plans (one block: only rank 0 works), 125 plans with wide ties (blocks on
// every rank, ties from several ranks) and the fixture's 625.
TEST(MpiPlanSearch, EveryRankReturnsTheOneProcessAnswer) {
  struct Case {
    std::uint64_t horizon;
    double tie_tolerance;
  };
  for (const Case c : {Case{1, 1e-8}, Case{3, 5.0}, Case{4, 1e-8}}) {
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
}

TEST(MpiPlanSearch, ARefusalIsEveryRanksRefusal) {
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
  ASSERT_GE(world_size(), 2);
  PlanSearch search = test_model::b08_search(8);
  search.candidates = test_model::b08_candidates(8, {-0.6, -0.4, -0.2, 0.0, 0.2, 0.4, 0.6});
  const int last = world_size() - 1;
  std::stop_source stopped;
  stopped.request_stop();

  RunOptions cancel = test_model::b08_options();
  if (rank_of_world() == 1) {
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
}

// Summaries cross ranks as bytes: every field, doubles bit for bit (-0.0 and a NaN
// payload included), each error shape.
TEST(MpiPlanSummary, EncodingKeepsEveryField) {
  detail::PlanSummary with_list;
  with_list.feasible = 7;
  with_list.histories = std::numeric_limits<std::uint64_t>::max();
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
    EXPECT_EQ(back.histories, summary.histories);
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
