#include "allocation_counter.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {

// One pair of counters per thread slot, each on a cache line of its own: a single shared
// pair would bounce between the cores of a multithreaded benchmark on every allocation
// and measure that instead of the search (threads beyond the slots share them, still
// exactly counted).
struct alignas(64) Shard {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> bytes{0};
};
constexpr std::size_t kShards = 64;
Shard shards[kShards];
std::atomic<std::size_t> next_shard{0};
// Heap bytes held now (as malloc_usable_size counts them) and the most held since the last
// reset: one pair for the process, which the single-threaded benchmarks that read it share.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void hold(void* memory) noexcept {
  if (memory == nullptr) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(memory));
  const std::int64_t now = live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void release(void* memory) noexcept {
  if (memory == nullptr) return;
  live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(memory)),
                       std::memory_order_relaxed);
  std::free(memory);
}

Shard& own_shard() noexcept {
  thread_local Shard& shard = shards[next_shard.fetch_add(1, std::memory_order_relaxed) % kShards];
  return shard;
}

void count(std::size_t size) noexcept {
  Shard& shard = own_shard();
  shard.count.fetch_add(1, std::memory_order_relaxed);
  shard.bytes.fetch_add(size, std::memory_order_relaxed);
}

void* counted_allocate(std::size_t size) noexcept {
  count(size);
  // malloc(0) may return null; a successful operator new never does.
  void* memory = std::malloc(size == 0 ? 1 : size);
  hold(memory);
  return memory;
}

void* counted_allocate(std::size_t size, std::align_val_t alignment) noexcept {
  count(size);
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a nonzero size that is a multiple of the alignment.
  const std::size_t rounded = size == 0 ? align : (size + align - 1) / align * align;
  void* memory = std::aligned_alloc(align, rounded);
  hold(memory);
  return memory;
}

void* allocate_or_throw(std::size_t size) {
  if (void* memory = counted_allocate(size)) {
    return memory;
  }
  throw std::bad_alloc();
}

void* allocate_or_throw(std::size_t size, std::align_val_t alignment) {
  if (void* memory = counted_allocate(size, alignment)) {
    return memory;
  }
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted_allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return counted_allocate(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return counted_allocate(size, alignment);
}

// Both allocation paths end in malloc or aligned_alloc, so free releases every form.
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { release(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { release(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  release(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  release(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
  release(memory);
}

namespace rym::bench {

AllocationTally allocation_tally() noexcept {
  AllocationTally tally;
  for (const Shard& shard : shards) {
    tally.allocations += shard.count.load(std::memory_order_relaxed);
    tally.bytes += shard.bytes.load(std::memory_order_relaxed);
  }
  return tally;
}

void reset_peak() noexcept {
  peak_bytes.store(live_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

std::uint64_t peak_above(std::int64_t baseline) noexcept {
  const std::int64_t peak = peak_bytes.load(std::memory_order_relaxed) - baseline;
  return peak > 0 ? static_cast<std::uint64_t>(peak) : 0;
}

std::int64_t live() noexcept { return live_bytes.load(std::memory_order_relaxed); }

void report_allocations(benchmark::State& state, const AllocationTally& before) {
  const AllocationTally after = allocation_tally();
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(after.allocations - before.allocations),
      benchmark::Counter::kAvgIterations);
  state.counters["bytes_per_call"] = benchmark::Counter(
      static_cast<double>(after.bytes - before.bytes), benchmark::Counter::kAvgIterations,
      benchmark::Counter::kIs1024);
}

}  // namespace rym::bench
