/*
 * Replaces the global operator new and delete so every request through them is counted: each
 * allocation adds one to a count and its requested size to a byte total, while live bytes rise and
 * fall by the allocator's usable size of each block.
 */
#include "bench/alloc_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::uint64_t> g_bytes{0};
std::atomic<std::int64_t> g_live{0};

void* countedAlloc(std::size_t n) {
  // A zero-byte request still gets a real block, so a null result can only mean the allocator
  // failed.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  // The usable size is used rather than n because countedFree has only the pointer, and this lets
  // it subtract the same amount.
  g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void countedFree(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

namespace nuvrel::bench {

std::uint64_t Allocations() { return g_allocs.load(); }
std::uint64_t AllocatedBytes() { return g_bytes.load(); }
std::int64_t LiveBytes() { return g_live.load(); }

}  // namespace nuvrel::bench

void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
// The size passed by the caller is ignored, so the live count always falls by the usable size it
// rose by.
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
