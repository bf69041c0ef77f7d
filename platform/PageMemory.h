#pragma once
// PageMemory: memory taken from the system in whole pages and given back to it when it goes,
// whatever the allocator keeps for itself; and a call that gives the allocator's free memory
// back. For the large buffers of objects that come and go (a read worker's), so that the
// process's resident size follows what is in use. Safe from any thread.
//   PageBuffer raw(1 << 20);   // untouched pages take no memory
//   ReadInto(raw.data());      // ...; unmapped when raw goes
#include <cstddef>
#include <cstdint>

namespace ds {

class PageBuffer {
 public:
  // size bytes, uninitialised; a page takes memory only once it is written. Throws
  // std::bad_alloc when the system has no room.
  explicit PageBuffer(size_t size);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  uint8_t* data() const { return FData; }
  size_t size() const { return FSize; }

 private:
  uint8_t* FData = nullptr;
  size_t FSize = 0;
};

// Gives the free memory the allocator holds (in every thread's arena) back to the system; for
// after many large objects went at once.
void ReturnFreeMemory();

}  // namespace ds
