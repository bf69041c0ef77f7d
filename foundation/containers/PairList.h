#pragma once
// PairList: an owning list of (x, y) pairs of signed 64-bit values (offset maps, runs). While
// sorted (ascending x) additions keep the order and searches halve; on an equal x the larger y
// wins. GetPair's pointers stay valid while the pair is in the list. No locking: one thread at
// a time, or guarded by the owner.
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/streams/Streams.h"

namespace ds {

struct TPair {
  int64_t x = 0;
  int64_t y = 0;
};
using PPair = TPair*;

// Stream form (little-endian, no gaps):
//    0   1  sorted flag: 1 when the list was sorted, else 0
//    1   8  count N, signed 64-bit
//    9  16N pairs, each x then y, in list order
class TPairList {
 public:
  TPairList();

  void SetCapacity(int32_t new_capacity);
  int32_t Count() const { return static_cast<int32_t>(FPairList.size()); }
  // True while the list is known to be in ascending order of x.
  bool Sorted() const { return FSorted; }

  // Unsorted: appends and returns the new index. Sorted: when a pair with this x exists, it
  // takes the larger y and its index is returned; otherwise the pair is inserted in order and
  // the result is -1.
  int32_t AddPair(int64_t x, int64_t y);
  // -1 when a pair equal in x and y exists, else AddPair.
  int32_t AddUniquePair(int64_t x, int64_t y);
  // -1 when a pair with this x exists, else AddPair.
  int32_t AddUniqueXPair(int64_t x, int64_t y);
  // When a pair with this x exists, adds y to its y and returns its index; else AddPair.
  int32_t AddUniqueXPairElseAdd(int64_t x, int64_t y);

  // Index of the first pair equal in x and y, or -1.
  int32_t FindPair(const TPair& a_pair) const;
  int32_t FindPair(int64_t x, int64_t y) const;
  // Sorted: any pair with this x (by halving); unsorted: the first one. -1 when none.
  int32_t FindX(int64_t x) const;
  // Halving over the list taken as sorted: true and the index of a pair with this x, else
  // false and index -1.
  bool FindSortedX(int64_t x, int32_t& index) const;
  // The same, delivering the pair (null when not found).
  bool FindSortedXPair(int64_t x, PPair& pair) const;

  // The stored pair; raises EListError (the list index error) outside the list.
  PPair GetPair(int32_t index) const;
  // Stores pair at index and hands the replaced pair back to the caller (so it is freed unless
  // the caller keeps it). Raises EListError outside the list.
  std::unique_ptr<TPair> SetPair(int32_t index, std::unique_ptr<TPair> pair);

  // Frees and removes the pair; an index outside the list does nothing.
  void Delete(int32_t index);
  // Removes every pair equal in x and y.
  void DeletePair(int64_t x, int64_t y);
  // Moves a pair within the list; raises EListError for an index outside it.
  void Move(int32_t cur_index, int32_t new_index);
  // Frees all pairs; the list becomes unsorted.
  void Clear();

  // Ascending by x; the list becomes sorted.
  void Sort();
  // Descending by x, and descending by y; the list becomes unsorted. Nothing on an empty list.
  void SortUP();
  void SortY();

  // Clear, then copies of source's pairs in its order (unsorted whatever source was).
  void Assign(const TPairList& source);

  void SaveToStream(TStream& stm_data) const;
  // Adds the stored pairs (the list is not cleared first) with AddPair, then sorts when the
  // stored flag is set. A negative or too large count adds nothing; a stream cut short adds the
  // whole pairs it holds.
  void LoadFromStream(TStream& stm_data);

 private:
  // The first pair whose x is not below x, taking the list as sorted.
  std::vector<std::unique_ptr<TPair>>::const_iterator LowerBoundX(int64_t x) const;

  std::vector<std::unique_ptr<TPair>> FPairList;
  bool FSorted = false;
};

}  // namespace ds
