#pragma once

// Plan search over the processes of an MPI communicator: every rank scores its share of
// the plan blocks on its own worker threads, the ranks exchange a status while they work
// (so that a failure or a stop on one rank reaches all of them), and the summaries are
// reduced so that every rank returns the answer of the one-process search.

#include <rym/analysis/plan_search.hpp>
#include <rym/analysis/run_control.hpp>

#include <mpi.h>


namespace rym::mpi {

// Collective over `communicator`: every rank must call it with the same `search` (the
// same grid, sets, objective and limits); `options` and `search_options` may differ per
// rank (each rank's stop token, deadline and thread count are its own; the tolerances
// must agree). REQUIRES: MPI initialised with at least MPI_THREAD_FUNNELED and called on
// the thread that initialised it; only that thread makes MPI calls.
//
// Returns on every rank the outcome rym::search_plans gives in one process: the same
// refusal, the same result bit for bit, or the Failure of the lowest-index failing plan.
// Global block b of 8 plans goes to rank b modulo the communicator's size. While they work, the ranks exchange a status about once a
// millisecond: a stop or deadline seen on any rank halts every rank, which all return that
// Cancelled or DeadlineExpired failure (the lowest rank's when several are interrupted);
// a failing plan makes every rank skip the plans above it. An exception on a rank (a
// worker or the set-up out of memory, a thread that cannot be started) halts every rank
// too: every rank finishes every collective and then throws, the rank that failed its own
// exception and the others one of the same standard kind (std::bad_alloc,
// std::system_error with the same code, std::runtime_error, ...; the nearest standard
// base for other types), the lowest failing rank's when several fail. When more plans
// than the cap tie, every rank takes part in the counting pass. An MPI error is not
// caught (the communicator's error handler applies). Each rank's `options.progress` hears
// "plan search" (and "plan search: counting ties" for a counting pass) with the plans of
// that rank's own share done (plan 0 included) of the share; a report that throws stops
// that rank's workers, and every rank then returns the Cancelled failure.
[[nodiscard]] PlanSearchOutcome search_plans(MPI_Comm communicator, const PlanSearch& search,
                                             const RunOptions& options,
                                             const SearchOptions& search_options);


}  // namespace rym::mpi
