#pragma once
// PelliumGenerics: the enumeration protocol the framework's containers stand on, and small
// generic blocks built on it (a sortable list, monitor-holding and single-value enumerators,
// a parallel-processing enumerable). Enumerators are used by one thread at a time and must
// not outlive what they walk.
//   for (TCachedPage* page : dictionary) { ... }
#include <algorithm>
#include <cmath>
#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/core/Exceptions.h"
#include "foundation/system/Sync.h"

namespace ds {

// The enumerator base: one walk over an enumerable's elements.
// An enumerable hands out enumerator objects through GetEnumerator; the caller owns each one.
// An enumerator starts before the first element: MoveNext steps and says whether an element
// is now current, Current gives it. Range-for works on any enumerable:
//
//   for (TCachedPage* page : dictionary) { ... }
template <typename T>
class TEnumerator {
 public:
  virtual ~TEnumerator() = default;
  // True when a next element exists and is now current.
  virtual bool MoveNext() = 0;
  // The current element; only meaningful after MoveNext gave true.
  virtual T Current() const = 0;
};

// The enumerable base: a source of enumerators, with an array copy and range-for.
template <typename T>
class TEnumerable {
 public:
  virtual ~TEnumerable() = default;

  // A new enumerator, owned by the caller.
  std::unique_ptr<TEnumerator<T>> GetEnumerator() { return DoGetEnumerator(); }

  // Every element, in enumeration order.
  virtual std::vector<T> ToArray() {
    std::vector<T> result;
    auto e = DoGetEnumerator();
    while (e->MoveNext()) result.push_back(e->Current());
    return result;
  }

  // Input iterator over one enumerator, for range-for.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    explicit Iterator(std::unique_ptr<TEnumerator<T>> e) : FEnum(std::move(e)) { Step(); }
    T operator*() const { return FEnum->Current(); }
    Iterator& operator++() {
      Step();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return FEnum == nullptr; }

   private:
    void Step() {
      if (FEnum && !FEnum->MoveNext()) FEnum.reset();
    }
    std::unique_ptr<TEnumerator<T>> FEnum;  // null once the walk has ended
  };
  Iterator begin() { return Iterator(DoGetEnumerator()); }
  std::default_sentinel_t end() { return std::default_sentinel; }

 protected:
  virtual std::unique_ptr<TEnumerator<T>> DoGetEnumerator() = 0;
};

// An enumerable that may know its element count in advance.
template <typename T>
class TCountEnumerable : public TEnumerable<T> {
 public:
  // The number of elements, or -1 when the enumerable cannot tell in advance.
  virtual int32_t Count() const { return -1; }
};

// An enumerator that can also step backwards, and can be switched to walk backwards: with the
// direction reversed, MoveNext of the enumerators that honour it steps backwards.
template <typename T>
class TReversableEnumerator : public TEnumerator<T> {
 public:
  // One step backwards; true when an element is now current.
  bool MovePrevious() { return DoMovePrevious(); }
  bool DirectionReversed() const { return FDirectionReversed; }
  void SetDirectionReversed(bool value) { FDirectionReversed = value; }

 protected:
  virtual bool DoMovePrevious() = 0;
  bool FDirectionReversed = false;
};

// ---- Comparisons, quick sort and binary search ----

// A comparison: negative when left sorts before right, zero when equal, positive when after.
// Containers pass the stored element as the left operand and the probe as the right one.
template <typename T>
using TComparison = std::function<int32_t(const T& left, const T& right)>;

// The natural order of T (pointers by address) as a comparison result.
template <typename T>
int32_t DefaultCompare(const T& left, const T& right) {
  static_assert(std::three_way_comparable<T>, "T has no natural order: give a comparison");
  const auto order = std::compare_three_way{}(left, right);
  return std::is_lt(order) ? -1 : (std::is_gt(order) ? 1 : 0);
}

// The comparer a list is made with: the natural order of T unless constructed from a
// comparison.
template <typename T>
class TComparer {
 public:
  static TComparer Default() { return TComparer(&DefaultCompare<T>); }
  // A null comparison gives the natural order.
  static TComparer Construct(TComparison<T> compare) {
    return compare ? TComparer(std::move(compare)) : Default();
  }
  int32_t Compare(const T& left, const T& right) const { return FCompare(left, right); }
  const TComparison<T>& Comparison() const { return FCompare; }

 private:
  explicit TComparer(TComparison<T> compare) : FCompare(std::move(compare)) {}
  TComparison<T> FCompare;
};

// Sorts items[L..R] in place; not stable: equal elements are exchanged as the scans meet
// them. The recursion goes into the smaller part and loops on the larger, so its depth stays
// within log2 of the count. The scans stop at the range's ends, so a comparison that is not
// a consistent order leaves the order undefined but never reads outside the range.
template <typename T, typename Compare>
void QuickSort(std::vector<T>& items, int32_t L, int32_t R, const Compare& compare) {
  while (L < R) {
    if (R - L == 1) {
      if (compare(items[L], items[R]) > 0) std::swap(items[L], items[R]);
      return;
    }
    const T pivot = items[L + (R - L) / 2];
    int32_t I = L;
    int32_t J = R;
    do {
      while (I < R && compare(items[I], pivot) < 0) ++I;
      while (J > L && compare(items[J], pivot) > 0) --J;
      if (I <= J) {
        if (I != J) std::swap(items[I], items[J]);
        ++I;
        --J;
      }
    } while (I <= J);
    if (J - L > R - I) {
      if (I < R) QuickSort(items, I, R, compare);
      R = J;
    } else {
      if (L < J) QuickSort(items, L, J, compare);
      L = I;
    }
  }
}

// Lower-bound search over items sorted by compare, the element always the left operand:
// index = the first element that does not sort before item (items.size() when none);
// the result says whether an element equal to item exists. With several equal elements
// index is the first of them.
template <typename T, typename Compare>
bool BinarySearchItems(const std::vector<T>& items, const T& item, int32_t& index,
                       const Compare& compare) {
  int32_t lo = 0;
  int32_t hi = static_cast<int32_t>(items.size()) - 1;
  bool found = false;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int32_t c = compare(items[mid], item);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) found = true;
    }
  }
  index = lo;
  return found;
}

// ---- The growable list ----

// Raised for a list index outside the list.
class EListError : public Exception {
 public:
  using Exception::Exception;
};

// A growable array with a comparer given at construction. It holds its elements; it does not
// own the objects they refer to. One thread at a time.
template <typename T>
class TList : public TEnumerable<T> {
 public:
  explicit TList(TComparer<T> comparer = TComparer<T>::Default())
      : FComparer(std::move(comparer)) {}

  // The list's enumerator: forwards only.
  class TEnumerator : public ds::TEnumerator<T> {
   public:
    explicit TEnumerator(const TList& list) : FList(&list) {}
    bool MoveNext() override {
      if (FIndex < FList->Count()) ++FIndex;
      return FIndex < FList->Count();
    }
    // The empty value when no element is current.
    T Current() const override {
      return FIndex >= 0 && FIndex < FList->Count() ? FList->FItems[FIndex] : T{};
    }

   private:
    const TList* FList;  // not owned
    int32_t FIndex = -1;
  };

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  int32_t Capacity() const { return static_cast<int32_t>(FItems.capacity()); }
  // Raises EListError below Count.
  void SetCapacity(int32_t value) {
    if (value < Count()) throw EListError("List capacity below its count");
    if (value < Capacity()) {
      std::vector<T> smaller;
      smaller.reserve(static_cast<size_t>(value));
      smaller.assign(std::make_move_iterator(FItems.begin()),
                     std::make_move_iterator(FItems.end()));
      FItems.swap(smaller);
    } else {
      FItems.reserve(static_cast<size_t>(value));
    }
  }
  const TComparer<T>& Comparer() const { return FComparer; }

  // Checked access: raises EListError for an index outside 0..Count-1.
  T& operator[](int32_t index) {
    CheckIndex(index);
    return FItems[static_cast<size_t>(index)];
  }
  const T& operator[](int32_t index) const {
    CheckIndex(index);
    return FItems[static_cast<size_t>(index)];
  }
  T& First() { return (*this)[0]; }
  T& Last() { return (*this)[Count() - 1]; }

  // Appends; returns the new element's index.
  int32_t Add(const T& item) {
    CheckRoom();
    FItems.push_back(item);
    return Count() - 1;
  }
  // index 0..Count.
  void Insert(int32_t index, const T& item) {
    if (index < 0 || index > Count()) throw EListError(IndexMessage(index));
    CheckRoom();
    FItems.insert(FItems.begin() + index, item);
  }
  void Delete(int32_t index) {
    CheckIndex(index);
    FItems.erase(FItems.begin() + index);
  }
  // Removes the first element the comparer finds equal to item; its index, or -1.
  int32_t Remove(const T& item) {
    const int32_t index = IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
  }
  void Clear() { FItems.clear(); }
  void Exchange(int32_t index1, int32_t index2) {
    CheckIndex(index1);
    CheckIndex(index2);
    std::swap(FItems[static_cast<size_t>(index1)], FItems[static_cast<size_t>(index2)]);
  }
  // The first element the comparer finds equal to item, or -1.
  int32_t IndexOf(const T& item) const {
    for (int32_t i = 0; i < Count(); ++i) {
      if (FComparer.Compare(FItems[static_cast<size_t>(i)], item) == 0) return i;
    }
    return -1;
  }

  // Sorts with the list's comparer (not stable).
  void Sort() {
    QuickSort(FItems, 0, Count() - 1,
              [this](const T& l, const T& r) { return FComparer.Compare(l, r); });
  }
  // The lower-bound search with the list's comparer; see BinarySearchItems.
  bool BinarySearch(const T& item, int32_t& index) const {
    return BinarySearchItems(FItems, item, index,
                             [this](const T& l, const T& r) { return FComparer.Compare(l, r); });
  }

  std::vector<T> ToArray() override { return FItems; }
  std::unique_ptr<TEnumerator> GetEnumerator() const {
    return std::make_unique<TEnumerator>(*this);
  }

 protected:
  std::unique_ptr<ds::TEnumerator<T>> DoGetEnumerator() override { return GetEnumerator(); }

  std::vector<T> FItems;

 private:
  void CheckIndex(int32_t index) const {
    if (index < 0 || index >= Count()) throw EListError(IndexMessage(index));
  }
  void CheckRoom() const {
    if (Count() == std::numeric_limits<int32_t>::max()) throw EListError("List is full");
  }
  static std::string IndexMessage(int32_t index) {
    return "List index out of bounds (" + std::to_string(index) + ")";
  }

  TComparer<T> FComparer;
};

// ---- Enumerators over one value, over nothing, and under a monitor ----

// Yields its value exactly once.
template <typename T>
class TSingleEnum : public TEnumerator<T> {
 public:
  explicit TSingleEnum(T value) : FValue(std::move(value)) {}
  bool MoveNext() override {
    if (FInit) return false;
    FInit = true;
    return true;
  }
  T Current() const override { return FValue; }

 private:
  T FValue;
  bool FInit = false;  // false until the first step
};

// Yields nothing: stands in for a missing enumerable or enumerator function.
template <typename T>
class EmptyEnumerator : public TEnumerator<T> {
 public:
  bool MoveNext() override { return false; }
  T Current() const override { return T{}; }
};

// Holds an object's monitor from its construction to its destruction, so that a container
// is locked for exactly as long as someone enumerates it; the child enumerator does the work.
// It must be destroyed on the thread that made it, and promptly: every other thread that
// enters the same monitor waits meanwhile. The owning thread may still change the container.
template <typename T>
class TLockedEnumerator : public TReversableEnumerator<T> {
 public:
  // Enters objLock (waiting without limit) before anything else; a null objLock locks
  // nothing. The enumerator is owned; null yields nothing.
  TLockedEnumerator(Monitor* objLock, std::unique_ptr<TEnumerator<T>> enumerator)
      : FobjLock(objLock) {
    if (FobjLock != nullptr) FobjLock->Enter();
    FChildEnumerator = std::move(enumerator);
  }
  // Frees the child enumerator, then leaves the monitor.
  ~TLockedEnumerator() override {
    FChildEnumerator.reset();
    if (FobjLock != nullptr) FobjLock->Leave();
  }
  TLockedEnumerator(const TLockedEnumerator&) = delete;
  TLockedEnumerator& operator=(const TLockedEnumerator&) = delete;

  bool MoveNext() override { return FChildEnumerator != nullptr && FChildEnumerator->MoveNext(); }
  T Current() const override { return FChildEnumerator ? FChildEnumerator->Current() : T{}; }

 protected:
  // The child's MovePrevious when it can step backwards, else false.
  bool DoMovePrevious() override {
    auto* child = dynamic_cast<TReversableEnumerator<T>*>(FChildEnumerator.get());
    return child != nullptr && child->MovePrevious();
  }

 private:
  Monitor* FobjLock;                                 // not owned
  std::unique_ptr<TEnumerator<T>> FChildEnumerator;  // owned
};

// An object others may lock: it gives out its per-object monitor.
template <typename E>
concept HasObjectMonitor = requires(E& object) {
  { object.ObjectMonitor() } -> std::same_as<Monitor&>;
};

// ---- The enumerable record ----

enum TEnumerableType : uint8_t { eSingle, eEnum, eFunc };

// Makes a new enumerator over T, owned by the caller.
template <typename T>
using TGetEnumeratorFunction = std::function<std::unique_ptr<TEnumerator<T>>()>;

// A value a function returns to hand out an enumeration of one of three kinds: a single
// value, an enumerable object (optionally locked while enumerated), or a function that makes
// an enumerator. A record never set by New yields the empty value once. Range-for works:
//
//   for (TFileDriver* driver : registry.AllDrivers()) { ... }
template <typename T>
struct TEnumerableRecord {
  TEnumerableType FType = eSingle;
  bool FLock = false;                        // eEnum: lock the enumerable while enumerating
  T FSingle{};                               // eSingle: the one value
  TEnumerable<T>* FEnumerableObj = nullptr;  // eEnum: not owned
  TGetEnumeratorFunction<T> FGetEnumerator;  // eFunc
  Monitor* FLockMonitor = nullptr;           // eEnum with FLock: the enumerable's monitor

  static TEnumerableRecord New(T value) {
    TEnumerableRecord record;
    record.FSingle = std::move(value);
    return record;
  }
  static TEnumerableRecord New(TGetEnumeratorFunction<T> value) {
    TEnumerableRecord record;
    record.FType = eFunc;
    record.FGetEnumerator = std::move(value);
    return record;
  }
  // To lock, the enumerable must have a monitor (ObjectMonitor); asking to lock one without
  // raises ds::Exception.
  template <typename E>
  requires std::derived_from<E, TEnumerable<T>>
  static TEnumerableRecord New(E* value, bool lock) {
    TEnumerableRecord record;
    record.FType = eEnum;
    record.FLock = lock;
    record.FEnumerableObj = value;
    if (lock && value != nullptr) {
      if constexpr (HasObjectMonitor<E>) {
        record.FLockMonitor = &value->ObjectMonitor();
      } else {
        throw Exception("The enumerable has no monitor to lock");
      }
    }
    return record;
  }

  // eSingle: a TSingleEnum over the value. eEnum: the enumerable's own enumerator inside a
  // TLockedEnumerator that holds the enumerable's monitor when FLock is set (the monitor is
  // entered before the enumerable's enumerator is made). eFunc: the function's result. A
  // missing enumerable, function or function result yields nothing. The caller owns it.
  std::unique_ptr<TEnumerator<T>> GetEnumerator() const {
    switch (FType) {
      case eEnum: {
        Monitor* lock = FLock ? FLockMonitor : nullptr;
        std::unique_lock<Monitor> hold;
        if (lock != nullptr) hold = std::unique_lock<Monitor>(*lock);
        auto child = FEnumerableObj != nullptr ? FEnumerableObj->GetEnumerator() : nullptr;
        return std::make_unique<TLockedEnumerator<T>>(lock, std::move(child));
      }
      case eFunc: {
        auto result = FGetEnumerator ? FGetEnumerator() : nullptr;
        if (result == nullptr) return std::make_unique<EmptyEnumerator<T>>();
        return result;
      }
      case eSingle:
      default:
        return std::make_unique<TSingleEnum<T>>(FSingle);
    }
  }

  typename TEnumerable<T>::Iterator begin() const {
    return typename TEnumerable<T>::Iterator(GetEnumerator());
  }
  std::default_sentinel_t end() const { return std::default_sentinel; }
};

// ---- The quick-sort list ----

// A list with its own comparison, quick sort, lower-bound binary search and a reversed
// enumeration. Made with a comparison, it sorts and searches with it; made as a plain list
// (with or without a comparer), with the list's comparer. One thread at a time.
template <typename T>
class TQuickSortList : public TList<T> {
 public:
  // A list with the natural order as its comparer and no comparison.
  TQuickSortList() = default;
  // Stores compare; the list's comparer is the natural order.
  explicit TQuickSortList(TComparison<T> compare) : FCompare(std::move(compare)) {}
  // A plain list with this comparer and no comparison.
  explicit TQuickSortList(TComparer<T> comparer) : TList<T>(std::move(comparer)) {}

  // Walks forwards, or backwards once its direction is reversed.
  class TEnumerator : public TReversableEnumerator<T> {
   public:
    explicit TEnumerator(const TQuickSortList& parent) : FParent(&parent) {}
    bool MoveNext() override {
      if (this->FDirectionReversed) return DoMovePrevious();
      if (FIndex < FParent->Count()) ++FIndex;
      return FIndex < FParent->Count();
    }
    // The empty value when no element is current.
    T Current() const override {
      return FIndex >= 0 && FIndex < FParent->Count() ? FParent->FItems[FIndex] : T{};
    }

   protected:
    // From before the first element it moves to the last.
    bool DoMovePrevious() override {
      FIndex = FIndex == -1 ? FParent->Count() - 1 : std::min(FIndex, FParent->Count()) - 1;
      return FIndex >= 0;
    }

   private:
    const TQuickSortList* FParent;  // not owned
    int32_t FIndex = -1;            // -1 before the first step
  };

  // Sorts with compare (not stored) when there are two elements or more.
  void Sort(const TComparison<T>& compare) {
    if (this->Count() >= 2) QuickSort(this->FItems, 0, this->Count() - 1, compare);
  }
  // Sorts with the list's comparison, or without one with the list's comparer.
  void Sort() {
    if (FCompare) {
      QuickSort(this->FItems, 0, this->Count() - 1, FCompare);
    } else {
      TList<T>::Sort();
    }
  }
  // The lower-bound search with compare (see BinarySearchItems): index is where item
  // belongs in the sorted list, the result whether an equal element exists.
  bool BinarySearch(const T& item, int32_t& index, const TComparison<T>& compare) const {
    return BinarySearchItems(this->FItems, item, index, compare);
  }
  // The search with the list's comparison, or without one with the list's comparer.
  bool BinarySearch(const T& item, int32_t& index) const {
    if (FCompare) return BinarySearch(item, index, FCompare);
    return TList<T>::BinarySearch(item, index);
  }

  // A new forwards enumerator, owned by the caller.
  std::unique_ptr<TEnumerator> GetEnumerator() const {
    return std::make_unique<TEnumerator>(*this);
  }
  // An enumeration from the last element to the first; it refers to this list, which must
  // outlive it.
  virtual TEnumerableRecord<T> ReversedEnumerator() const {
    return TEnumerableRecord<T>::New(TGetEnumeratorFunction<T>([this] {
      auto result = std::make_unique<TEnumerator>(*this);
      result->SetDirectionReversed(true);
      return std::unique_ptr<ds::TEnumerator<T>>(std::move(result));
    }));
  }

 protected:
  std::unique_ptr<ds::TEnumerator<T>> DoGetEnumerator() override { return GetEnumerator(); }

 private:
  TComparison<T> FCompare;  // null for a plain list
};

// ---- Processing on several threads ----

// Called for each element of a TMultiThreadedEnumerable, on several threads at once; setting
// Continue to false stops the calling worker.
template <typename T>
using TMultiThreadedEnumerableProcess = std::function<void(T item, bool& Continue)>;
// Called under the enumerable's monitor when the whole percentage of elements taken grows;
// fraction is taken ÷ expected. Setting Continue to false stops the worker that took the
// element, which then does not process it.
using TMultiThreadedEnumerableProgress = std::function<void(bool& Continue, float fraction)>;

// The processors of the machine, less one when there are more than two.
uint16_t DefaultMaxThreads();
// Runs body once on each of count new worker threads (none for count 0 or less) and returns
// when all have ended. Each worker is named "TMultiThreadedEnumerable" and kept off the main
// thread's processor (GetNonGUIAffinityMask). An exception that leaves body ends that worker
// only; it goes to the debug trace.
void RunEnumerationWorkers(int64_t count, const std::function<void()>& body);

// Processes the elements of a source enumerator on several worker threads, which take the
// elements one at a time under this object's monitor. Made over a source, processed once and
// freed; its progress count is not reset between runs. Process is for one thread at a time.
template <typename T>
class TMultiThreadedEnumerable : public TEnumerable<T> {
 public:
  // Over a source this object does not own; max is the expected number of elements.
  TMultiThreadedEnumerable(TEnumerator<T>& parent, int64_t max)
      : FParent(&parent), FMax(max), FMaxThreads(DefaultMaxThreads()) {}
  // Over a source this object owns.
  TMultiThreadedEnumerable(std::unique_ptr<TEnumerator<T>> parent, int64_t max)
      : FParent(parent.get()),
        FMax(max),
        FMaxThreads(DefaultMaxThreads()),
        FOwnsEnum(true),
        FOwnedParent(std::move(parent)) {}
  TMultiThreadedEnumerable(const TMultiThreadedEnumerable&) = delete;
  TMultiThreadedEnumerable& operator=(const TMultiThreadedEnumerable&) = delete;

  // One consumer of the shared source; each worker has its own.
  class TMultiThreadedEnum : public ds::TEnumerator<T> {
   public:
    explicit TMultiThreadedEnum(TMultiThreadedEnumerable& master) : FMaster(&master) {}
    // Takes the source's next element under the master's monitor; false when the source is
    // exhausted or the progress handler said stop.
    bool MoveNext() override { return FMaster->TakeNext(FCurrent); }
    T Current() const override { return FCurrent; }

   private:
    TMultiThreadedEnumerable* FMaster;  // not owned
    T FCurrent{};                       // the element this enumerator took last
  };

  std::unique_ptr<TMultiThreadedEnum> GetEnumerator() {
    return std::make_unique<TMultiThreadedEnum>(*this);
  }

  // Calls proc for every element of the source, on the smaller of MaxThreads and the
  // expected count of threads: on the calling thread when that is 1, never when it is 0.
  // Returns when all are done.
  void Process(const TMultiThreadedEnumerableProcess<T>& proc) {
    const auto work = [this, &proc] {
      auto enumerator = GetEnumerator();
      bool next = true;
      while (next && enumerator->MoveNext()) proc(enumerator->Current(), next);
    };
    if (ThreadCount() == 1) {
      work();
    } else {
      RunEnumerationWorkers(ThreadCount(), work);
    }
  }
  // Runs proc once on each worker thread (or once on the calling thread), leaving it to proc
  // to take elements.
  void Process(const std::function<void()>& proc) {
    if (ThreadCount() == 1) {
      proc();
    } else {
      RunEnumerationWorkers(ThreadCount(), proc);
    }
  }

  uint16_t MaxThreads() const { return FMaxThreads; }
  void SetMaxThreads(uint16_t value) { FMaxThreads = value; }
  const TMultiThreadedEnumerableProgress& OnProgress() const { return FOnProgress; }
  void SetOnProgress(TMultiThreadedEnumerableProgress value) { FOnProgress = std::move(value); }
  bool OwnsEnum() const { return FOwnsEnum; }
  Monitor& ObjectMonitor() { return FMonitor; }

 protected:
  std::unique_ptr<ds::TEnumerator<T>> DoGetEnumerator() override { return GetEnumerator(); }

 private:
  int64_t ThreadCount() const { return std::min<int64_t>(FMaxThreads, FMax); }

  bool TakeNext(T& current) {
    std::scoped_lock lock(FMonitor);
    if (!FParent->MoveNext()) {
      current = T{};
      return false;
    }
    current = FParent->Current();
    bool result = true;
    // Without a positive expected count there is no fraction, so no progress is reported.
    if (FMax > 0) {
      const float before = static_cast<float>(FProgress) / static_cast<float>(FMax);
      ++FProgress;
      const float after = static_cast<float>(FProgress) / static_cast<float>(FMax);
      if (FOnProgress && std::floor(after * 100.0F) > std::floor(before * 100.0F)) {
        FOnProgress(result, after);
      }
    } else {
      ++FProgress;
    }
    return result;
  }

  TEnumerator<T>* FParent;  // the source; owned through FOwnedParent when FOwnsEnum
  int64_t FProgress = 0;    // elements taken so far
  int64_t FMax;             // expected number of elements
  uint16_t FMaxThreads;
  bool FOwnsEnum = false;
  TMultiThreadedEnumerableProgress FOnProgress;
  std::unique_ptr<TEnumerator<T>> FOwnedParent;
  Monitor FMonitor;  // guards FParent's stepping and FProgress
};

}  // namespace ds
