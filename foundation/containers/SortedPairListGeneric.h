#pragma once
// SortedPairListGeneric: a sorted set of (x, y) pairs in a red-black tree, searched for an
// exact x, the first x at or above a value or the last at or below it. TLargePair2, TMedPair2
// and TSmallPair2 hold 64, 32 and 16 bits, keeping the low bits silently (a TSmallPair2 given
// x = 70000 holds 4464). The list owns its pairs. One thread at a time.
#include <cstdint>
#include <memory>

#include "foundation/containers/rbtreeGeneric.h"
#include "foundation/core/ClassInfo.h"

namespace ds {

// A pair of signed 64-bit properties X and Y; the storage width is the descendant's.
class TBasePair : public TObject {
 public:
  virtual void SetX(int64_t value) = 0;
  virtual void SetY(int64_t value) = 0;
  virtual int64_t X() const = 0;
  virtual int64_t Y() const = 0;

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }
};

// A class descriptor of TBasePair or a descendant.
using TClassPair = const ClassInfo*;

// The fields and accessors of a pair whose x and y are stored as Int: a write keeps the low
// bits, a read sign-extends.
template <typename Int>
class PairOfWidth : public TBasePair {
 public:
  void SetX(int64_t value) override { Fx = static_cast<Int>(value); }
  void SetY(int64_t value) override { Fy = static_cast<Int>(value); }
  int64_t X() const override { return Fx; }
  int64_t Y() const override { return Fy; }

 protected:
  Int Fx = 0;
  Int Fy = 0;
};

class TLargePair2 : public PairOfWidth<int64_t> {
 public:
  TLargePair2() = default;
  TLargePair2(int64_t x, int64_t y) {
    Fx = x;
    Fy = y;
  }
  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }
};

class TMedPair2 : public PairOfWidth<int32_t> {
 public:
  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }
};

class TSmallPair2 : public PairOfWidth<int16_t> {
 public:
  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }
};

// Ascending x, then ascending y; 0 only when both are equal.
int32_t ComparePairsByX(TBasePair* const& a, TBasePair* const& b);
// Ascending y, then ascending x; 0 only when both are equal.
int32_t ComparePairsByY(TBasePair* const& a, TBasePair* const& b);

class TSortedPairList : public TRBTree<TBasePair*> {
 public:
  // Ordered by x. pair_class null means TLargePair2; a class outside the TBasePair hierarchy
  // or without a factory raises ds::Exception.
  explicit TSortedPairList(TClassPair pair_class = nullptr);
  // Ordered by sort (by x when null).
  TSortedPairList(TSortFunc sort, TClassPair pair_class);

  TClassPair PairClass() const { return FPairClass; }

  // A new pair object of the list's class. The three built-in classes get x and y (narrowed
  // to their width); any other class is left as its constructor made it.
  std::unique_ptr<TBasePair> NewPair(int64_t x, int64_t y) const;

  // Adds a new pair; false (and the pair freed) when an equal pair is present.
  bool AddPair(int64_t x, int64_t y);

  // The pair with this x that sorts first, or null.
  TBasePair* FindX(int64_t x) const;
  // The first pair whose x is at least x, or null.
  TBasePair* FindXGtEq(int64_t x) const;
  // The first pair with this x; else the last pair whose x is below x; else null.
  TBasePair* FindXLtEq(int64_t x) const;

  // Rebuilds the list in the order of sort (by y when null), which also orders later
  // additions; the x searches then no longer apply. Pairs that compare equal to another under
  // the new order cannot stay: they leave the list, freed when it owns its pairs. Returns how
  // many left.
  int32_t ReSort(TSortFunc sort);
  using TRBTree<TBasePair*>::ReSort;

 private:
  TClassPair FPairClass;
};

}  // namespace ds
