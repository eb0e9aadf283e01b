#pragma once

// A tally of every global operator new of the benchmark binary (the binary replaces all
// of them, aligned and nothrow forms included), so that a benchmark can report how many
// heap allocations one call of the measured operation makes.

#include <benchmark/benchmark.h>

#include <cstdint>

namespace rym::bench {

struct AllocationTally {
  std::uint64_t allocations = 0;
  std::uint64_t bytes = 0;
};

// The totals since program start. Relaxed reads: the benchmarks run on one thread.
[[nodiscard]] AllocationTally allocation_tally() noexcept;

// Heap bytes held now (malloc's usable sizes of every live operator-new block).
[[nodiscard]] std::int64_t live() noexcept;
// Starts a new peak from the bytes held now; peak_above(live() taken then) is the most
// held beyond that baseline since. For single-threaded measurements.
void reset_peak() noexcept;
[[nodiscard]] std::uint64_t peak_above(std::int64_t baseline) noexcept;

// Adds "allocs_per_call" and "bytes_per_call" to `state`, averaged over its iterations,
// from the difference between now and `before` (taken just before the timed loop).
void report_allocations(benchmark::State& state, const AllocationTally& before);

}  // namespace rym::bench
