// Scaling of rym::mpi::search_plans on the B08 model's 2401-plan grid over the ranks of
// MPI_COMM_WORLD:
//   mpirun -np K build-bench/bin/rym_mpi_bench [--threads N] [--rounds R]
// Each of R rounds (default 20) starts after a barrier and ends when every rank has
// returned (the slowest rank's MPI_Wtime); rank 0 prints the median and the fastest round
// as JSON. Threads per rank default to 1, so the ranks alone make the parallelism.

#include "models.hpp"

#include <rym/mpi/plan_search.hpp>

#include <mpi.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  unsigned threads = 1;
  int rounds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--threads") {
      threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (arg == "--rounds") {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const rym::bench::B08Model model = rym::bench::make_b08_model();
  const rym::PlanSearch search = rym::bench::make_b08_grid_search(model);
  const rym::RunOptions options = rym::bench::run_options();
  std::vector<double> seconds;
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    MPI_Barrier(MPI_COMM_WORLD);
    const double start = MPI_Wtime();
    const rym::PlanSearchOutcome outcome =
        rym::mpi::search_plans(MPI_COMM_WORLD, search, options, {threads});
    double elapsed = MPI_Wtime() - start;
    MPI_Allreduce(MPI_IN_PLACE, &elapsed, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    ok = ok && outcome.index() == 0;
    seconds.push_back(elapsed);
  }
  std::sort(seconds.begin(), seconds.end());
  if (rank == 0) {
    std::cout << nlohmann::json{{"ranks", size},
                                {"threads_per_rank", threads},
                                {"plans", 2401},
                                {"rounds", rounds},
                                {"median_ms", seconds[seconds.size() / 2] * 1e3},
                                {"min_ms", seconds.front() * 1e3},
                                {"result", ok}}
                     .dump()
              << '\n';
  }
  MPI_Finalize();
  return ok ? 0 : 1;
}
