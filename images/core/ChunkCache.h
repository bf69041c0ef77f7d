#pragma once
// ChunkCache: the read loop of an image cut into chunks (E01, Ex01, stream-optimised VMDK,
// DMG): position, chunk number, decoded chunk (kept in a few slots), bytes copied out; reads
// spanning chunks may decode in parallel. One thread at a time, like the reader it serves.
//   ChunkCache cache;                               // one per reader
//   cache.SetGeometry(chunk_size, chunk_count);     // after open (or SetVariableLayout)
//   int64_t n = cache.Read(*this, FPosition, buffer, count);
#include <cstdint>
#include <span>
#include <vector>

namespace ds {

// The decoded chunks a cache keeps. They serve reads that take a chunk in parts: a read that
// covers a chunk whole takes it straight into the caller's buffer and keeps it in no slot.
inline constexpr size_t kChunkCacheSlots = 4;
// The most stored plus decoded bytes of one parallel batch.
inline constexpr int64_t kMaxChunkBatchBytes = int64_t{48} << 20;

// One chunk on the split path: what FetchChunk read, what DecodeFetched makes of it.
struct FetchedChunk {
  std::vector<uint8_t> stored;  // the bytes as the file holds them
  uint32_t kind = 0;            // how they decode: a chunk decoder kind, or the reader's own tag
  int64_t pattern = 0;          // the reader's own value (a fill pattern, a flag)
  // Set by the cache when the read wants the whole chunk: where its bytes go. A chunk that
  // needs no decoding may be read straight there by FetchChunk, which then sets placed to
  // the bytes it put there (a whole chunk) and leaves stored alone.
  uint8_t* target = nullptr;
  // The bytes of the caller's buffer from target on (at least the chunk): a chunk read in
  // place may put bytes past its own there (the file's bytes after it, which the next chunk's
  // read overwrites), never past target_room.
  int64_t target_room = 0;
  uint32_t placed = 0;
};

// Where a chunk of a variable layout lies in the image.
struct ChunkExtent {
  int64_t index = -1;   // the chunk's number, the one LoadChunk and FetchChunk take; -1: none
  int64_t start = 0;    // its first byte in the image
  int64_t length = 0;   // its decoded length
  bool direct = false;  // delivered in place by ReadDirect, never decoded or kept in a slot
};

// The reader is the ChunkSource. LoadChunk is its one full path: it locates, reads and
// decodes a chunk and reports every failure as the reader always has. A reader may add the
// split path, FetchChunk (find and read the stored bytes, on the calling thread) and
// DecodeFetched (turn them into data, on any thread, touching nothing but its arguments);
// then a read that spans several chunks decodes them on several cores (ParallelWork.h),
// straight into the caller's buffer. A chunk the split path cannot finish (not fetched, not
// decoded, or shorter than a chunk) is taken by LoadChunk in its turn, so what a read
// delivers and how it fails is the same either way.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The full path: chunk index (from 0) located, read and decoded, failures reported. The
  // decoded bytes (at most the chunk size), valid until the next call on the source; empty
  // when the chunk cannot be read.
  virtual std::span<const uint8_t> LoadChunk(int64_t index) = 0;
  // The split path, first half, on the calling thread: the stored bytes of chunk index and how
  // they decode, into chunk (or, when chunk.target is set and the chunk needs no decoding,
  // the chunk itself there). False when the chunk is left to LoadChunk: it cannot be located,
  // its stored size is out of proportion, or decoding it needs the reader. Reports nothing.
  virtual bool FetchChunk(int64_t index, FetchedChunk& chunk) { return false; }
  // The split path, second half, on any thread and several at once: decodes chunk into
  // out[0, capacity); the decoded count, 0 when it fails or does not fit. Must not raise,
  // report or touch the reader's state. By default chunk.kind is a chunk decoder kind
  // (kChunk..., ChunkDecoder.h) and DecodeChunkInto decodes it.
  virtual uint32_t DecodeFetched(const FetchedChunk& chunk, uint8_t* out, uint32_t capacity) const;
  // A read is served from the decoded chunk index kept in a slot (a reader that tracks where
  // it reads follows it here).
  virtual void ChunkReused(int64_t index) {}
  // A chunk raised while it was read (out_of_memory: std::bad_alloc); the read ends there.
  virtual void ChunkReadRaised(bool out_of_memory) {}
  // Variable layout only: the chunk that holds image offset position (start <= position <
  // start + length), or index -1 when none does (the read ends there).
  virtual ChunkExtent LocateChunk(int64_t position) { return {}; }
  // Variable layout only: count bytes of the direct chunk from offset (in the chunk) on into
  // out. False when they cannot all be delivered: the read ends before them. May report.
  virtual bool ReadDirect(const ChunkExtent& chunk, int64_t offset, uint8_t* out, int64_t count) {
    return false;
  }
};

// Chunks of one size (SetGeometry) are found by division, with no call into the reader.
// Chunks that differ in length (SetVariableLayout) are found by the reader's LocateChunk, once
// per chunk a read reaches; a chunk it marks direct is not decoded or kept: ReadDirect
// delivers its bytes in place. A read inside one chunk never leaves the calling thread.
// Memory: the slots hold at most kChunkCacheSlots chunks; a parallel batch holds at most
// kMaxChunkBatchBytes of stored and decoded bytes, and the one chunk that crosses that limit,
// besides the caller's buffer; what it keeps for the next read stays within
// kMaxChunkBatchBytes.
class ChunkCache {
 public:
  // chunk_size in bytes (0: nothing reads); chunk_count the chunks the image has (reads stop
  // at the last). Drops what the slots hold.
  void SetGeometry(int64_t chunk_size, int64_t chunk_count);
  // Chunks that differ in length, found by source.LocateChunk; largest_chunk bounds the
  // decoded length of a chunk the slots keep (it sets how many they hold). Drops what the
  // slots hold.
  void SetVariableLayout(int64_t largest_chunk);
  // The fixed chunk size; 0 for a variable layout.
  int64_t ChunkSize() const { return FChunkSize; }
  // Forgets every decoded chunk (the reader's tables changed); keeps the slots' memory.
  void Invalidate();
  // Frees the slots and batch buffers too.
  void Clear();

  // Reads count bytes at image offset position through source: what was delivered. Stops at
  // the first chunk that cannot be read or is too short to hold the position, and at a chunk
  // that raises (told to source.ChunkReadRaised). Never raises. Nothing outside out[0, count)
  // is written; bytes past the count delivered may have been (chunks of a parallel batch
  // decoded beyond the one that failed).
  int64_t Read(ChunkSource& source, int64_t position, uint8_t* out, int64_t count);

 private:
  struct Slot {
    int64_t index = -1;  // -1: empty
    uint64_t used = 0;   // the read counter when last used
    std::vector<uint8_t> data;
  };
  struct BatchItem {
    FetchedChunk chunk;
    int64_t index = 0;
    int64_t length = 0;            // the chunk's decoded length
    std::vector<uint8_t> decoded;  // only for a chunk wanted in part
    uint8_t* out = nullptr;        // where its wanted bytes go
    int64_t offset = 0;            // in the chunk
    int64_t count = 0;             // wanted
    uint32_t produced = 0;
  };

  int64_t ReadChunks(ChunkSource& source, int64_t position, uint8_t* out, int64_t count,
                     int64_t& done);
  // The chunk holding image offset at: by division, or from the source for a variable
  // layout. False when there is none.
  bool Locate(ChunkSource& source, int64_t at, ChunkExtent& chunk) const;
  Slot* Find(int64_t index);
  Slot& Victim();
  // Decodes the chunks wanted from position on, several at once in parallel; the bytes
  // delivered, 0 when the split path took nothing.
  int64_t ReadBatch(ChunkSource& source, int64_t position, uint8_t* out, int64_t count);

  int64_t FChunkSize = 0;  // 0: nothing reads, or a variable layout
  int64_t FChunkCount = 0;
  bool FVariable = false;
  int64_t FSlotChunkBytes = 0;  // the largest chunk a slot keeps
  uint64_t FClock = 0;
  std::vector<Slot> FSlots;
  std::vector<BatchItem> FBatch;  // kept between reads for their buffers
};

}  // namespace ds
