/*
 * Replaces the global operator new and delete with malloc and free, adding each request's size to
 * a shared counter while counting is on.
 */
#include "bench/entries/HeapCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> g_heap_bytes{0};
std::atomic<bool> g_counting{false};

}  // namespace

// The replacements pair operator new with free on purpose: both sides are malloc's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // The size is counted before malloc, so a request that fails is counted too.
  if (g_counting.load(std::memory_order_relaxed)) g_heap_bytes.fetch_add(int64_t(size));
  // A zero-byte request still gets a unique, non-null pointer.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace ds::bench {

void StartHeapCount() {
  g_heap_bytes = 0;
  g_counting = true;
}

int64_t HeapBytesCounted() {
  g_counting = false;
  return g_heap_bytes.load();
}

}  // namespace ds::bench
