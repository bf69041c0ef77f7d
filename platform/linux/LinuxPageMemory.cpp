#include "platform/PageMemory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <new>

// Under the address sanitizer the buffers come from its heap, so that it checks their bounds.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DS_PAGE_MEMORY_FROM_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define DS_PAGE_MEMORY_FROM_HEAP 1
#endif

namespace ds {

PageBuffer::PageBuffer(size_t size) : FSize(size) {
  if (size == 0) return;
#ifdef DS_PAGE_MEMORY_FROM_HEAP
  FData = new uint8_t[size];
#else
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  FData = static_cast<uint8_t*>(p);
#endif
}

PageBuffer::~PageBuffer() {
  if (FData == nullptr) return;
#ifdef DS_PAGE_MEMORY_FROM_HEAP
  delete[] FData;
#else
  ::munmap(FData, FSize);
#endif
}

void ReturnFreeMemory() {
#ifndef DS_PAGE_MEMORY_FROM_HEAP
  ::malloc_trim(0);
#endif
}

}  // namespace ds
