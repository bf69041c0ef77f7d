/*
 * Implements the list of owned triples. Each triple is allocated with make_unique and held by a
 * unique_ptr in one vector, so indices shift on every insert and delete. Linear finds and unique
 * adds go through FindFirst, and getters and setters go through Three; misses and out-of-range
 * indices come back as -1 or null. Sorted adds and finds use LowerBoundX and so need the list
 * already ascending by x, as Sort leaves it; any other sort breaks that order.
 */
#include "foundation/containers/threelist.h"

#include <algorithm>
#include "foundation/containers/PelliumGenerics.h"
#include "foundation/text/Format.h"

namespace ds {

template <typename Match>
int32_t TThreeList::FindFirst(Match match) const {
  for (int32_t i = 0; i < Count(); ++i) {
    // i runs from 0 to Count minus one, so the cast to size_t never sees a negative value.
    if (match(*ThreeList[static_cast<size_t>(i)])) return i;
  }
  return -1;
}

template <typename Less>
void TThreeList::SortBy(Less less) {
  // stable_sort keeps triples with equal keys in their current order, so SortY after Sort leaves
  // triples with equal y ordered by ascending x.
  std::stable_sort(ThreeList.begin(), ThreeList.end(),
                   [&](const auto& a, const auto& b) { return less(*a, *b); });
}

int32_t TThreeList::AddThree(int64_t x, int64_t y, int64_t z) {
  ThreeList.push_back(std::make_unique<TThree>(x, y, z));
  // After push_back the new triple is last, so an empty list returns 0.
  return Count() - 1;
}

void TThreeList::InsertThree(int32_t index, int64_t x, int64_t y, int64_t z) {
  // An index equal to Count passes and appends at the end.
  if (index < 0 || index > Count()) {
    throw EListError(fmt::format("List index out of bounds ({})", index));
  }
  ThreeList.insert(ThreeList.begin() + index, std::make_unique<TThree>(x, y, z));
}

int32_t TThreeList::AddUniqueThree(int64_t x, int64_t y, int64_t z) {
  return FindThree(x, y, z) >= 0 ? -1 : AddThree(x, y, z);
}

int32_t TThreeList::AddUniqueXThree(int64_t x, int64_t y, int64_t z) {
  return FindX(x) >= 0 ? -1 : AddThree(x, y, z);
}

int32_t TThreeList::AddUniqueXYThree(int64_t x, int64_t y, int64_t z) {
  return FindXY(x, y) >= 0 ? -1 : AddThree(x, y, z);
}

std::vector<std::unique_ptr<TThree>>::const_iterator TThreeList::LowerBoundX(
    int64_t x_value) const {
  // The comparator takes the element first and the value second, as lower_bound requires. For x
  // values 1, 3, 3, 7, an x_value of 3 gives index 1 and 4 gives index 3.
  return std::lower_bound(ThreeList.begin(), ThreeList.end(), x_value,
                          [](const std::unique_ptr<TThree>& t, int64_t v) { return t->x < v; });
}

int32_t TThreeList::AddSortedX(int64_t x_value, int64_t y_value, int64_t z_value) {
  const auto at = LowerBoundX(x_value);
  // Here -1 means the triple was inserted, whereas the AddUnique methods return -1 when a match
  // already exists.
  if (at != ThreeList.end() && (*at)->x == x_value) {
    return static_cast<int32_t>(at - ThreeList.begin());
  }
  ThreeList.insert(at, std::make_unique<TThree>(x_value, y_value, z_value));
  return -1;
}

TThree* TThreeList::Three(int32_t index) const {
  return Inbounds(index) ? ThreeList[static_cast<size_t>(index)].get() : nullptr;
}

// Inbounds is checked first, so Three never yields null here.
int64_t TThreeList::ValueX(int32_t index) const { return Inbounds(index) ? Three(index)->x : 0; }
int64_t TThreeList::ValueY(int32_t index) const { return Inbounds(index) ? Three(index)->y : 0; }
int64_t TThreeList::ValueZ(int32_t index) const { return Inbounds(index) ? Three(index)->z : 0; }

void TThreeList::SetThree(int32_t index, int64_t x, int64_t y, int64_t z) {
  // Assigns the triple in place, so pointers already taken from Three still point at it.
  if (TThree* t = Three(index)) *t = TThree(x, y, z);
}
void TThreeList::SetX(int32_t index, int64_t value) {
  if (TThree* t = Three(index)) t->x = value;
}
void TThreeList::SetY(int32_t index, int64_t value) {
  if (TThree* t = Three(index)) t->y = value;
}
void TThreeList::SetZ(int32_t index, int64_t value) {
  if (TThree* t = Three(index)) t->z = value;
}

int32_t TThreeList::FindX(int64_t x_value) const {
  return FindFirst([&](const TThree& t) { return t.x == x_value; });
}

int32_t TThreeList::FindZ(int64_t z_value) const {
  return FindFirst([&](const TThree& t) { return t.z == z_value; });
}

int32_t TThreeList::FindXY(int64_t x_value, int64_t y_value) const {
  return FindFirst([&](const TThree& t) { return t.x == x_value && t.y == y_value; });
}

int32_t TThreeList::FindThree(int64_t x, int64_t y, int64_t z) const {
  return FindFirst([&](const TThree& t) { return t.x == x && t.y == y && t.z == z; });
}

int32_t TThreeList::FindThree(const TThree& a_three) const {
  return FindThree(a_three.x, a_three.y, a_three.z);
}

int32_t TThreeList::CountX(int64_t x_value) const {
  return static_cast<int32_t>(std::count_if(ThreeList.begin(), ThreeList.end(),
                                            [&](const auto& t) { return t->x == x_value; }));
}

int32_t TThreeList::FindSortedX(int64_t x_value) const {
  const auto at = LowerBoundX(x_value);
  return at != ThreeList.end() && (*at)->x == x_value ? static_cast<int32_t>(at - ThreeList.begin())
                                                      : -1;
}

int32_t TThreeList::FindSortedXY(int64_t x_value, int64_t y_value) const {
  return FindSortedX(x_value);
}

// On a miss FindThree gives -1, which Delete's Inbounds check ignores, so an absent triple leaves
// the list unchanged.
void TThreeList::DeleteThree(int64_t x, int64_t y, int64_t z) { Delete(FindThree(x, y, z)); }

void TThreeList::Delete(int32_t index) {
  // Erasing destroys the unique_ptr and frees the triple; later indices move down by one.
  if (Inbounds(index)) ThreeList.erase(ThreeList.begin() + index);
}

void TThreeList::Sort() {
  SortBy([](const TThree& a, const TThree& b) { return a.x < b.x; });
}
void TThreeList::SortUP() {
  SortBy([](const TThree& a, const TThree& b) { return a.x > b.x; });
}
void TThreeList::SortY() {
  SortBy([](const TThree& a, const TThree& b) { return a.y > b.y; });
}
void TThreeList::SortYDown() {
  SortBy([](const TThree& a, const TThree& b) { return a.y < b.y; });
}
void TThreeList::SortZ() {
  SortBy([](const TThree& a, const TThree& b) { return a.z > b.z; });
}

void TThreeList::Copy(const TThreeList& source) {
  // Without the self check, Clear would destroy the source's triples before they were copied.
  if (source.ThreeList.empty() || &source == this) return;
  Clear();
  // Each triple is copied into a new allocation, so the two lists share no objects.
  for (const auto& t : source.ThreeList) ThreeList.push_back(std::make_unique<TThree>(*t));
}

}  // namespace ds
