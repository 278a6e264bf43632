#pragma once

// Counts heap allocations of the whole process (every thread, libcurl's included) by standing in
// for malloc, calloc and realloc and handing each to glibc's own. Include it in exactly one source
// file of a benchmark program: it defines those functions.
#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
}

namespace orvane::bench {

inline std::atomic<unsigned long long> heap_allocations{0};

// Allocations made so far; the difference of two readings is what happened in between.
inline unsigned long long allocations() { return heap_allocations.load(std::memory_order_relaxed); }

}  // namespace orvane::bench

extern "C" {
void* malloc(std::size_t size) {
  orvane::bench::heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  orvane::bench::heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  orvane::bench::heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}
}
