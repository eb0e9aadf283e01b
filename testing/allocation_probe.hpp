#pragma once

// Replaces the global operator new and delete of a test program (include this header in
// exactly one translation unit of it) to follow the heap: live bytes and their peak, the
// allocations of the main thread and of the other threads, and one chosen allocation that
// throws std::bad_alloc. The aligned forms are left to the standard library. Never
// installed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace test_allocation {

// The thread that called mark_main(); the others are workers unless exempt.
inline thread_local bool main_thread = false;
inline thread_local bool exempt = false;

inline std::atomic<std::int64_t> live_bytes{0};
inline std::atomic<std::int64_t> peak_bytes{0};
inline std::atomic<std::uint64_t> main_allocations{0};
inline std::atomic<std::uint64_t> worker_allocations{0};
// When positive, the allocation that brings it to zero throws: counted on the main
// thread, or on the workers.
inline std::atomic<std::int64_t> fail_main_in{0};
inline std::atomic<std::int64_t> fail_worker_in{0};

inline void mark_main() noexcept { main_thread = true; }

// Restarts the peak at the bytes live now and returns them.
inline std::int64_t reset_peak() noexcept {
  const std::int64_t now = live_bytes.load();
  peak_bytes.store(now);
  return now;
}

inline void disarm() noexcept {
  fail_main_in.store(0);
  fail_worker_in.store(0);
}

inline bool armed_hit(std::atomic<std::int64_t>& countdown) noexcept {
  return countdown.load() > 0 && countdown.fetch_sub(1) == 1;
}

// A 16-byte header keeps the size and the alignment of malloc's blocks.
inline constexpr std::size_t kHeader = 16;

inline void* allocate(std::size_t size) {
  if (main_thread) {
    main_allocations.fetch_add(1);
    if (armed_hit(fail_main_in)) {
      throw std::bad_alloc();
    }
  } else if (!exempt) {
    worker_allocations.fetch_add(1);
    if (armed_hit(fail_worker_in)) {
      throw std::bad_alloc();
    }
  }
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  *static_cast<std::size_t*>(block) = size;
  const std::int64_t now = live_bytes.fetch_add(static_cast<std::int64_t>(size)) +
                           static_cast<std::int64_t>(size);
  std::int64_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(block) + kHeader;
}

inline void release(void* pointer) noexcept {
  if (pointer == nullptr) {
    return;
  }
  void* block = static_cast<char*>(pointer) - kHeader;
  live_bytes.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(block)));
  std::free(block);
}

}  // namespace test_allocation

void* operator new(std::size_t size) { return test_allocation::allocate(size); }
void* operator new[](std::size_t size) { return test_allocation::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return test_allocation::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return test_allocation::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* pointer) noexcept { test_allocation::release(pointer); }
void operator delete[](void* pointer) noexcept { test_allocation::release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { test_allocation::release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { test_allocation::release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
  test_allocation::release(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
  test_allocation::release(pointer);
}
