#pragma once
// EWChunkMap: which table holds each chunk of an Expert Witness image, taken from the segments
// in the order of the set's list. Where two tables name the same chunk (a damaged set) the one
// taken first holds it, so the table of a chunk, and with it the bytes of a range, never
// depend on what was read before. One thread at a time, as the stream that owns it.
//   Table* table = map.Locate(chunk, segment_count, [&](int32_t index) { return TablesOf(index);
//   });
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <vector>

namespace ds {

template <typename Table>
class EWChunkMap {
 public:
  // A run of chunks a table names: [first, first + count).
  struct Run {
    int64_t first = 0;
    int64_t count = 0;
    Table* table = nullptr;
  };

  // Forgets every table (a segment read again has new ones); they are taken again on need.
  void Clear() {
    FPieces.clear();
    FSegmentsTaken = 0;
  }
  // How many segments, from the first of the list, have had their tables taken.
  int32_t SegmentsTaken() const { return FSegmentsTaken; }

  // The table holding chunk (the first one taken that names it) and the first chunk it names;
  // null when no table of the segments is one. Takes the tables of one segment after the
  // other through runs_of(index) (0-based; it may open the segment, and may clear the map,
  // which starts the taking again) until one holds the chunk.
  template <typename RunsOf>
  Table* Locate(int64_t chunk, int32_t segment_count, RunsOf runs_of, int64_t& table_first) {
    if (chunk < 0) return nullptr;
    for (;;) {
      if (Table* table = Find(chunk, table_first)) return table;
      const int32_t index = FSegmentsTaken;
      if (index >= segment_count) return nullptr;
      const std::vector<Run> runs = runs_of(index);
      // A segment read again while it opened cleared the map: start again from the first.
      if (FSegmentsTaken != index) continue;
      for (const Run& run : runs) Take(run);
      FSegmentsTaken = index + 1;
    }
  }

 private:
  struct Piece {
    int64_t end = 0;    // one past the last chunk
    int64_t first = 0;  // the first chunk the table names
    Table* table = nullptr;
  };

  Table* Find(int64_t chunk, int64_t& table_first) const {
    auto it = FPieces.upper_bound(chunk);
    if (it == FPieces.begin()) return nullptr;
    --it;
    if (chunk >= it->second.end) return nullptr;
    table_first = it->second.first;
    return it->second.table;
  }

  // Takes the run's chunks that no piece holds yet.
  void Take(const Run& run) {
    if (run.count <= 0 || run.first < 0 || run.table == nullptr) return;
    const int64_t end = run.first > INT64_MAX - run.count ? INT64_MAX : run.first + run.count;
    int64_t at = run.first;
    auto it = FPieces.upper_bound(at);
    if (it != FPieces.begin() && std::prev(it)->second.end > at) at = std::prev(it)->second.end;
    while (at < end) {
      // it: the first piece starting after at.
      while (it != FPieces.end() && it->first <= at) {
        at = std::max(at, it->second.end);
        ++it;
      }
      if (at >= end) break;
      const int64_t gap_end = it == FPieces.end() ? end : std::min(end, it->first);
      FPieces.emplace_hint(it, at, Piece{gap_end, run.first, run.table});
      at = gap_end;
    }
  }

  std::map<int64_t, Piece> FPieces;  // by first chunk; the pieces do not overlap
  int32_t FSegmentsTaken = 0;
};

}  // namespace ds
