#pragma once
// threelist: an owning list of (x, y, z) triples of signed 64-bit values, such as disk extents
// (disk number, starting offset, length) and partition extents (-1, starting offset, length).
// Out-of-range indices are ignored by setters and deletes and answered with 0, null or -1 by
// getters and finds; only InsertThree raises.
//
// No locking: one thread at a time, or guarded by the owner.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ds {

class TThree {
 public:
  TThree() = default;
  TThree(int64_t ax, int64_t ay, int64_t az) : x(ax), y(ay), z(az) {}
  std::string ToString() const { return {}; }

  int64_t x = 0;
  int64_t y = 0;
  int64_t z = 0;
};

class TThreeList {
 public:
  int32_t Count() const { return static_cast<int32_t>(ThreeList.size()); }
  bool Inbounds(int32_t index) const { return index >= 0 && index < Count(); }

  // Appends; returns the new index.
  int32_t AddThree(int64_t x, int64_t y, int64_t z);
  // Inserts at index (0 to Count); raises EListError (the list index error) outside that.
  void InsertThree(int32_t index, int64_t x, int64_t y, int64_t z);
  // -1 when a triple equal in all three fields, in x, or in x and y exists; else AddThree.
  int32_t AddUniqueThree(int64_t x, int64_t y, int64_t z);
  int32_t AddUniqueXThree(int64_t x, int64_t y, int64_t z);
  int32_t AddUniqueXYThree(int64_t x, int64_t y, int64_t z);
  // For a list sorted ascending by x: the index of a triple with this x (nothing changes), or
  // -1 after inserting the triple where it keeps the order.
  int32_t AddSortedX(int64_t x_value, int64_t y_value, int64_t z_value);

  // The triple, or null out of range.
  TThree* Three(int32_t index) const;
  // The field, or 0 out of range.
  int64_t ValueX(int32_t index) const;
  int64_t ValueY(int32_t index) const;
  int64_t ValueZ(int32_t index) const;
  void SetThree(int32_t index, int64_t x, int64_t y, int64_t z);
  void SetX(int32_t index, int64_t value);
  void SetY(int32_t index, int64_t value);
  void SetZ(int32_t index, int64_t value);

  // Index of the first triple with equal field(s), or -1.
  int32_t FindX(int64_t x_value) const;
  int32_t FindZ(int64_t z_value) const;
  int32_t FindXY(int64_t x_value, int64_t y_value) const;
  int32_t FindThree(int64_t x, int64_t y, int64_t z) const;
  int32_t FindThree(const TThree& a_three) const;
  int32_t CountX(int64_t x_value) const;
  // Halving over a list sorted ascending by x: index of a triple with this x, or -1.
  int32_t FindSortedX(int64_t x_value) const;
  // The same search; y_value is not compared (no caller needs more).
  int32_t FindSortedXY(int64_t x_value, int64_t y_value) const;

  // Frees and removes the first triple equal in all three fields (only that one).
  void DeleteThree(int64_t x, int64_t y, int64_t z);
  void Delete(int32_t index);
  void Clear() { ThreeList.clear(); }

  // Ascending by x; descending by x; descending by y; ascending by y; descending by z. The names
  // SortY and SortYDown are kept as they are used: SortY puts the largest y first.
  void Sort();
  void SortUP();
  void SortY();
  void SortYDown();
  void SortZ();

  // When source holds at least one triple: Clear, then copies of source's triples in order.
  // An empty source leaves this list unchanged.
  void Copy(const TThreeList& source);

 private:
  template <typename Match>
  int32_t FindFirst(Match match) const;
  template <typename Less>
  void SortBy(Less less);
  // The first triple whose x is not below x_value, taking the list as sorted.
  std::vector<std::unique_ptr<TThree>>::const_iterator LowerBoundX(int64_t x_value) const;

  std::vector<std::unique_ptr<TThree>> ThreeList;
};

}  // namespace ds
