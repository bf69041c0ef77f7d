#pragma once
// PelliumGenerics: the enumeration protocol the framework's containers stand on.
//
// An enumerable hands out enumerator objects through GetEnumerator; the caller owns each one.
// An enumerator starts before the first element: MoveNext steps and says whether an element
// is now current, Current gives it. Range-for works on any enumerable:
//
//   for (TCachedPage* page : dictionary) { ... }
//
// Enumerators are used by one thread at a time and must not outlive what they walk.
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

namespace ds {

// The enumerator base: one walk over an enumerable's elements.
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

}  // namespace ds
