#include "images/core/ChunkCache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "images/core/ChunkDecoder.h"
#include "images/core/ParallelWork.h"

namespace ds {
namespace {

// Slots together hold at most this many bytes: a set of 128 MiB chunks keeps one.
constexpr int64_t kMaxSlotBytes = int64_t{64} << 20;
// Chunks larger than this are never batched: one of them keeps a core busy on its own.
constexpr int64_t kMaxBatchedChunkSize = int64_t{4} << 20;

}  // namespace

uint32_t ChunkSource::DecodeFetched(const FetchedChunk& chunk, uint8_t* out,
                                    uint32_t capacity) const {
  return DecodeChunkInto(static_cast<uint8_t>(chunk.kind), chunk.stored, out, capacity);
}

void ChunkCache::SetGeometry(int64_t chunk_size, int64_t chunk_count) {
  FChunkSize = std::max<int64_t>(chunk_size, 0);
  FChunkCount = std::max<int64_t>(chunk_count, 0);
  FVariable = false;
  FSlotChunkBytes = FChunkSize;
  Clear();
}

void ChunkCache::SetVariableLayout(int64_t largest_chunk) {
  FChunkSize = 0;
  FChunkCount = 0;
  FVariable = true;
  FSlotChunkBytes = std::max<int64_t>(largest_chunk, 0);
  Clear();
}

void ChunkCache::Invalidate() {
  for (Slot& slot : FSlots) slot.index = -1;
}

void ChunkCache::Clear() {
  FSlots.clear();
  FSlots.shrink_to_fit();
  FBatch.clear();
  FBatch.shrink_to_fit();
}

ChunkCache::Slot* ChunkCache::Find(int64_t index) {
  for (Slot& slot : FSlots) {
    if (slot.index == index) return &slot;
  }
  return nullptr;
}

ChunkCache::Slot& ChunkCache::Victim() {
  const auto most = static_cast<size_t>(std::clamp<int64_t>(
      kMaxSlotBytes / std::max<int64_t>(FSlotChunkBytes, 1), 1, kChunkCacheSlots));
  if (FSlots.size() < most) return FSlots.emplace_back();
  Slot* oldest = &FSlots.front();
  for (Slot& slot : FSlots) {
    if (slot.index < 0) return slot;
    if (slot.used < oldest->used) oldest = &slot;
  }
  return *oldest;
}

int64_t ChunkCache::Read(ChunkSource& source, int64_t position, uint8_t* out, int64_t count) {
  int64_t done = 0;
  try {
    return ReadChunks(source, position, out, count, done);
  } catch (const std::bad_alloc&) {
    Invalidate();
    source.ChunkReadRaised(true);
  } catch (...) {
    Invalidate();
    source.ChunkReadRaised(false);
  }
  return done;
}

inline bool ChunkCache::Locate(ChunkSource& source, int64_t at, ChunkExtent& chunk) const {
  if (!FVariable) {
    chunk.index = at / FChunkSize;
    chunk.start = at - at % FChunkSize;
    chunk.length = FChunkSize;
    return FChunkCount <= 0 || chunk.index < FChunkCount;
  }
  chunk = source.LocateChunk(at);
  return chunk.index >= 0 && chunk.length > 0 && chunk.start <= at &&
         at - chunk.start < chunk.length;
}

int64_t ChunkCache::ReadChunks(ChunkSource& source, int64_t position, uint8_t* out, int64_t count,
                               int64_t& done) {
  if ((!FVariable && FChunkSize <= 0) || position < 0 || count <= 0 || out == nullptr) return 0;
  const bool batching = ParallelWidth() > 1 && (FVariable || FChunkSize <= kMaxBatchedChunkSize);
  ChunkExtent chunk;
  while (done < count) {
    const int64_t at = position + done;
    if (!Locate(source, at, chunk)) break;
    const int64_t index = chunk.index;
    const int64_t offset = at - chunk.start;
    if (chunk.direct) {
      const int64_t m = std::min(count - done, chunk.length - offset);
      if (!source.ReadDirect(chunk, offset, out + done, m)) break;
      done += m;
      continue;
    }
    Slot* slot = Find(index);
    // A read that covers this chunk whole has no use for a slot: it is decoded straight into
    // the caller's buffer, and a reader that goes on reads the next chunk, not this one.
    const bool whole = offset == 0 && count - done >= chunk.length;
    // A read that runs past this chunk decodes the chunks it spans together (without other
    // cores, this one chunk alone).
    const bool spans = batching && count - done > chunk.length - offset;
    if (slot == nullptr && (whole || spans)) {
      const int64_t got = ReadBatch(source, at, out + done, spans ? count - done : chunk.length);
      done += got;
      if (got > 0) continue;
    }
    if (slot == nullptr) {
      const std::span<const uint8_t> bytes = source.LoadChunk(index);
      if (bytes.empty()) break;
      if (whole) {
        const int64_t m = std::min<int64_t>(chunk.length, bytes.size());
        std::memcpy(out + done, bytes.data(), static_cast<size_t>(m));
        done += m;
        if (m < chunk.length) break;
        continue;
      }
      slot = &Victim();
      slot->index = -1;
      slot->data.assign(bytes.begin(),
                        bytes.begin() + std::min<int64_t>(chunk.length, bytes.size()));
      slot->index = index;
    } else {
      source.ChunkReused(index);
    }
    slot->used = ++FClock;
    const auto n = static_cast<int64_t>(slot->data.size());
    if (offset >= n) break;
    const int64_t m = std::min(count - done, n - offset);
    std::memcpy(out + done, slot->data.data() + offset, static_cast<size_t>(m));
    done += m;
  }
  return done;
}

int64_t ChunkCache::ReadBatch(ChunkSource& source, int64_t position, uint8_t* out, int64_t count) {
  // Enough chunks to keep every core busy, and no more: a read that stops early wastes the
  // rest.
  const size_t most = std::max<size_t>(2, 4 * ParallelWidth());
  size_t items = 0;
  size_t to_decode = 0;  // items FetchChunk did not place
  int64_t taken = 0;
  int64_t held = 0;
  ChunkExtent chunk;
  while (taken < count && items < most) {
    const int64_t at = position + taken;
    if (!Locate(source, at, chunk) || chunk.direct || chunk.length > kMaxBatchedChunkSize ||
        Find(chunk.index) != nullptr) {
      break;
    }
    const int64_t c = chunk.length;
    const int64_t offset = at - chunk.start;
    const int64_t n = std::min(count - taken, c - offset);
    const bool whole = offset == 0 && n == c;
    if (FBatch.size() <= items) FBatch.resize(items + 1);
    BatchItem& item = FBatch[items];
    item.chunk.target = whole ? out + taken : nullptr;
    item.chunk.target_room = whole ? count - taken : 0;
    item.chunk.placed = 0;
    if (!source.FetchChunk(chunk.index, item.chunk)) break;
    if (item.chunk.placed == 0) {
      held += static_cast<int64_t>(item.chunk.stored.size()) + (whole ? 0 : c);
      ++to_decode;
    }
    if (held > kMaxChunkBatchBytes && items > 0) break;
    if (!whole) item.decoded.resize(static_cast<size_t>(c));
    item.index = chunk.index;
    item.length = c;
    item.out = out + taken;
    item.offset = offset;
    item.count = n;
    item.produced = 0;
    ++items;
    taken += n;
  }
  if (items == 0) return 0;
  const auto decode = [&](size_t i) {
    BatchItem& item = FBatch[i];
    if (item.chunk.placed > 0) {
      item.produced = item.chunk.placed;
      return;
    }
    const auto capacity = static_cast<uint32_t>(item.length);
    if (item.offset == 0 && item.count == item.length) {
      // A whole chunk goes straight to the caller.
      item.produced = source.DecodeFetched(item.chunk, item.out, capacity);
      return;
    }
    item.produced = source.DecodeFetched(item.chunk, item.decoded.data(), capacity);
    if (item.produced == capacity) {
      std::memcpy(item.out, item.decoded.data() + item.offset, static_cast<size_t>(item.count));
    }
  };
  // Chunks read in place, or a single chunk to decode, need no other thread.
  if (to_decode <= 1) {
    for (size_t i = 0; i < items; ++i) decode(i);
  } else {
    RunInParallel(items, decode);
  }
  // Chunks count up to the first that did not decode whole: that one, and what follows, the
  // full path reads in turn.
  int64_t delivered = 0;
  for (size_t i = 0; i < items; ++i) {
    BatchItem& item = FBatch[i];
    if (item.produced != static_cast<uint32_t>(item.length)) break;
    delivered += item.count;
    // The chunk the read ends inside is kept: the next read most likely starts there.
    if (i + 1 == items && item.offset + item.count < item.length) {
      Slot& slot = Victim();
      slot.data.swap(item.decoded);
      slot.index = item.index;
      slot.used = ++FClock;
    }
  }
  // What the batch keeps for the next read stays within the batch limit.
  size_t kept = 0;
  for (const BatchItem& item : FBatch)
    kept += item.chunk.stored.capacity() + item.decoded.capacity();
  if (kept > static_cast<size_t>(kMaxChunkBatchBytes)) {
    FBatch.clear();
    FBatch.shrink_to_fit();
  }
  return delivered;
}

}  // namespace ds
