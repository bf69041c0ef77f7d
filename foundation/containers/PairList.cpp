/*
 * Implements the pair list over a vector of individually owned pairs, so GetPair's pointers
 * survive the vector growing. FSorted is set by Sort and cleared by Clear, Assign and by SortUP
 * and SortY on a non-empty list; while it is set, AddPair, FindX and FindSortedX halve on x,
 * otherwise they append or scan. SaveToStream writes the header and then the pairs in chunks, and
 * LoadFromStream feeds them back through AddPair, so loading into a sorted list merges by x.
 */
#include "foundation/containers/PairList.h"

#include <algorithm>
#include <limits>
#include "foundation/containers/PelliumGenerics.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/text/Format.h"

namespace ds {
namespace {

// Pairs moved to or from a stream per call.
constexpr int32_t kPairsPerRead = 4096;
// Each pair is two 8-byte values; the header is the 1-byte flag plus the 8-byte count.
constexpr int64_t kPairBytes = 16;
constexpr int64_t kHeaderBytes = 9;

[[noreturn]] void RaiseIndexError(int32_t index) {
  throw EListError(fmt::format("List index out of bounds ({})", index));
}

}  // namespace

TPairList::TPairList() { FPairList.reserve(1); }

void TPairList::SetCapacity(int32_t new_capacity) {
  if (new_capacity > 0) FPairList.reserve(static_cast<size_t>(new_capacity));
}

int32_t TPairList::AddPair(int64_t x, int64_t y) {
  if (!FSorted) {
    FPairList.push_back(std::make_unique<TPair>(TPair{x, y}));
    return Count() - 1;
  }
  // Where halving ends: the pair with this x, or the place that keeps the order.
  const auto at = LowerBoundX(x);
  // Example: sorted x 2, 5, 9; AddPair(5, 1) keeps the larger of the old y and 1 and returns 1,
  // while AddPair(7, 4) inserts before 9 at index 2 and returns -1.
  if (at != FPairList.end() && (*at)->x == x) {
    if ((*at)->y < y) (*at)->y = y;  // the larger y wins
    return static_cast<int32_t>(at - FPairList.begin());
  }
  FPairList.insert(at, std::make_unique<TPair>(TPair{x, y}));
  return -1;
}

int32_t TPairList::AddUniquePair(int64_t x, int64_t y) {
  // FindPair scans linearly even on a sorted list, since a match needs both x and y.
  return FindPair(x, y) >= 0 ? -1 : AddPair(x, y);
}

int32_t TPairList::AddUniqueXPair(int64_t x, int64_t y) {
  // An existing x leaves the list unchanged here, where a sorted AddPair would have merged into
  // it.
  return FindX(x) >= 0 ? -1 : AddPair(x, y);
}

int32_t TPairList::AddUniqueXPairElseAdd(int64_t x, int64_t y) {
  const int32_t index = FindX(x);
  if (index < 0) return AddPair(x, y);
  // Sums wrap around at the 64-bit limits rather than overflow.
  int64_t& sum = FPairList[static_cast<size_t>(index)]->y;
  // Adding through uint64_t wraps modulo 2^64 instead of overflowing: INT64_MAX plus 1 gives
  // INT64_MIN.
  sum = static_cast<int64_t>(static_cast<uint64_t>(sum) + static_cast<uint64_t>(y));
  return index;
}

int32_t TPairList::FindPair(const TPair& a_pair) const { return FindPair(a_pair.x, a_pair.y); }

int32_t TPairList::FindPair(int64_t x, int64_t y) const {
  for (int32_t i = 0; i < Count(); ++i) {
    const TPair& p = *FPairList[static_cast<size_t>(i)];
    if (p.x == x && p.y == y) return i;
  }
  return -1;
}

int32_t TPairList::FindX(int64_t x) const {
  if (FSorted) {
    int32_t index;
    // The lower bound makes this the first of several pairs with equal x.
    FindSortedX(x, index);
    return index;
  }
  for (int32_t i = 0; i < Count(); ++i) {
    if (FPairList[static_cast<size_t>(i)]->x == x) return i;
  }
  return -1;
}

bool TPairList::FindSortedX(int64_t x, int32_t& index) const {
  const auto at = LowerBoundX(x);
  const bool found = at != FPairList.end() && (*at)->x == x;
  index = found ? static_cast<int32_t>(at - FPairList.begin()) : -1;
  return found;
}

std::vector<std::unique_ptr<TPair>>::const_iterator TPairList::LowerBoundX(int64_t x) const {
  return std::lower_bound(FPairList.begin(), FPairList.end(), x,
                          [](const std::unique_ptr<TPair>& p, int64_t v) { return p->x < v; });
}

bool TPairList::FindSortedXPair(int64_t x, PPair& pair) const {
  int32_t index;
  const bool found = FindSortedX(x, index);
  pair = found ? FPairList[static_cast<size_t>(index)].get() : nullptr;
  return found;
}

PPair TPairList::GetPair(int32_t index) const {
  if (index < 0 || index >= Count()) RaiseIndexError(index);
  return FPairList[static_cast<size_t>(index)].get();
}

std::unique_ptr<TPair> TPairList::SetPair(int32_t index, std::unique_ptr<TPair> pair) {
  if (index < 0 || index >= Count()) RaiseIndexError(index);
  // After the swap the parameter holds the old pair, which goes back to the caller.
  std::swap(FPairList[static_cast<size_t>(index)], pair);
  return pair;
}

void TPairList::Delete(int32_t index) {
  if (index >= 0 && index < Count()) FPairList.erase(FPairList.begin() + index);
}

void TPairList::DeletePair(int64_t x, int64_t y) {
  std::erase_if(FPairList, [&](const std::unique_ptr<TPair>& p) { return p->x == x && p->y == y; });
}

void TPairList::Move(int32_t cur_index, int32_t new_index) {
  if (cur_index < 0 || cur_index >= Count()) RaiseIndexError(cur_index);
  if (new_index < 0 || new_index >= Count()) RaiseIndexError(new_index);
  // Both indices are checked before anything moves; new_index counts positions after the removal,
  // so moving 0 to 2 in [a, b, c] gives [b, c, a].
  std::unique_ptr<TPair> moving = std::move(FPairList[static_cast<size_t>(cur_index)]);
  FPairList.erase(FPairList.begin() + cur_index);
  FPairList.insert(FPairList.begin() + new_index, std::move(moving));
}

void TPairList::Clear() {
  FPairList.clear();
  FSorted = false;
}

void TPairList::Sort() {
  std::stable_sort(FPairList.begin(), FPairList.end(),
                   [](const auto& a, const auto& b) { return a->x < b->x; });
  FSorted = true;
}

void TPairList::SortUP() {
  if (FPairList.empty()) return;
  std::stable_sort(FPairList.begin(), FPairList.end(),
                   [](const auto& a, const auto& b) { return a->x > b->x; });
  // Descending order is not what the halving expects, so the sorted flag is dropped.
  FSorted = false;
}

void TPairList::SortY() {
  if (FPairList.empty()) return;
  std::stable_sort(FPairList.begin(), FPairList.end(),
                   [](const auto& a, const auto& b) { return a->y > b->y; });
  FSorted = false;
}

void TPairList::Assign(const TPairList& source) {
  if (&source == this) {  // copying onto itself keeps the pairs, unsorted as for any source
    FSorted = false;
    return;
  }
  Clear();
  FPairList.reserve(source.FPairList.size());
  // Each pair is newly allocated, so the two lists never share pairs.
  for (const auto& p : source.FPairList) FPairList.push_back(std::make_unique<TPair>(*p));
}

void TPairList::SaveToStream(TStream& stm_data) const {
  uint8_t header[kHeaderBytes];
  header[0] = FSorted ? 1 : 0;
  // The count is written as 64 bits even though the list holds at most an int32 count of pairs.
  PutLE64(&header[1], static_cast<uint64_t>(FPairList.size()));
  stm_data.WriteBuffer(header, sizeof header);
  // The buffer holds at most 4096 pairs (65536 bytes); for 10 pairs it is 160 bytes.
  std::vector<uint8_t> chunk(
      static_cast<size_t>(kPairBytes * std::min<int64_t>(Count(), kPairsPerRead)));
  size_t used = 0;
  for (const auto& p : FPairList) {
    PutLE64(&chunk[used], static_cast<uint64_t>(p->x));
    PutLE64(&chunk[used + 8], static_cast<uint64_t>(p->y));
    used += kPairBytes;
    if (used == chunk.size()) {
      stm_data.WriteBuffer(chunk.data(), static_cast<int32_t>(used));
      used = 0;
    }
  }
  if (used > 0) stm_data.WriteBuffer(chunk.data(), static_cast<int32_t>(used));
}

void TPairList::LoadFromStream(TStream& stm_data) {
  uint8_t header[kHeaderBytes];
  // A header cut short leaves the list untouched.
  if (stm_data.Read(header, sizeof header) != sizeof header) return;
  ByteReader h(header, sizeof header);
  const bool stored_sorted = h.U8(0) != 0;
  const int64_t count = h.LEI64(1);
  // A count beyond int32 could not be indexed through Count, so such a stream adds nothing.
  if (count < 0 || count > std::numeric_limits<int32_t>::max()) return;

  // The count is outside input: reserve no more than the stream can hold, and stop at the
  // first pair it cannot deliver whole.
  const int64_t whole_pairs_left =
      std::max<int64_t>(0, stm_data.Size() - stm_data.Position()) / kPairBytes;
  // Reserving from the bytes actually left keeps a large stored count on a short stream from
  // allocating room for pairs that are not there.
  FPairList.reserve(FPairList.size() + static_cast<size_t>(std::min(count, whole_pairs_left)));
  std::vector<uint8_t> chunk(static_cast<size_t>(
      kPairBytes * std::min<int64_t>({count, whole_pairs_left, kPairsPerRead})));
  for (int64_t left = count; left > 0;) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(left, kPairsPerRead));
    const int32_t asked = want * static_cast<int32_t>(kPairBytes);
    if (static_cast<size_t>(asked) > chunk.size()) chunk.resize(static_cast<size_t>(asked));
    const int32_t got = stm_data.Read(chunk.data(), asked);
    // A partial pair at the end is dropped: 40 bytes read give 2 pairs.
    const int32_t pairs = std::max(got, 0) / static_cast<int32_t>(kPairBytes);
    ByteReader r(chunk.data(), static_cast<size_t>(pairs) * kPairBytes);
    for (int32_t i = 0; i < pairs; ++i) {
      AddPair(r.LEI64(static_cast<size_t>(i) * kPairBytes),
              r.LEI64(static_cast<size_t>(i) * kPairBytes + 8));
    }
    // A short read means the stream ran out, so no further chunks are tried.
    if (got < asked) break;
    left -= want;
  }
  // When the list was unsorted before loading, every pair was appended, so duplicate x values
  // survive this sort.
  if (stored_sorted) Sort();
}

}  // namespace ds
