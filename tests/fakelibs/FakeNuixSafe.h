#pragma once
// FakeNuixSafe: the record the stand-in Nuix library keeps of the calls made to it, read by
// the tests through FakeNuixLogOf (looked up in the same loaded library), and the bytes of its
// files. Its safe: any file whose name ends in "good.mfs01" opens as handle 7; others give -1.
//   FakeNuixLog* log = FakeNuixLogOf();   // the safe's tree: the comment on FakeNuixLog
#include <cstdint>

extern "C" {

struct FakeNuixReadCall {
  int32_t safe;
  int32_t id;
  int64_t file_size;
  int64_t offset;
  int64_t buffer_size;
};

// The safe's tree:
//   folder 0 (root): files 1 "a.txt" (1,010 bytes), 2 (no name), 3 "big.bin" (40,000 bytes);
//                    folders 10 "docs", 11 "zeta"
//   folder 10 "docs": file 4 "b.doc" (5 bytes); folder 12 "deep"
//   folder 12 "deep": file 5 "c.txt" (0 bytes); with cycle set, also folder 0 as "loop"
//   folder 11 "zeta": file 6 "d" (1 byte)
// Byte i of file id is FakeNuixByte(id, i). Times: creation 1,000,000,000 + id, modification
// 1,100,000,000 + id, access 1,200,000,000 + id seconds since 1970.
struct FakeNuixLog {
  int32_t open_calls;
  char16_t last_opened[512];
  int64_t close_calls;
  int32_t close_lowest;
  int32_t close_highest;
  int32_t read_calls;
  FakeNuixReadCall reads[64];  // the first 64 ReadContent calls
  int32_t name_capacity;       // the capacity of the last GetFileName call
  int32_t unexpected_calls;    // entry points the binding binds but never calls
  // Settings: ReadContent places at most short_reads bytes when above 0; cycle adds the root
  // as a subfolder of folder 12.
  int32_t short_reads;
  int32_t cycle;
};

FakeNuixLog* FakeNuixLogOf();
}

inline uint8_t FakeNuixByte(int32_t id, int64_t i) {
  return static_cast<uint8_t>(i * 31 + id * 7 + (i >> 9));
}
