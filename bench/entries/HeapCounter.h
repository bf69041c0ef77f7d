#pragma once
// Counts the heap bytes the program asks for between StartHeapCount and HeapBytesCounted (the
// entries benchmarks replace the global operator new to do so). Frees are not subtracted: the
// figure is what a piece of work allocated, temporaries included.
#include <cstdint>

namespace ds::bench {

void StartHeapCount();
// The bytes allocated since StartHeapCount; counting stops.
int64_t HeapBytesCounted();

}  // namespace ds::bench
