#include "foundation/containers/SortedPairListGeneric.h"

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/core/Exceptions.h"

namespace ds {

namespace {

template <typename Pair>
std::unique_ptr<TObject> CreatePair() {
  return std::make_unique<Pair>();
}

int32_t CompareValues(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The descriptor the list makes its pairs from: TLargePair2 for null; otherwise it must be a
// concrete class of the TBasePair hierarchy, since every pair is used as a TBasePair.
TClassPair CheckedPairClass(TClassPair pair_class) {
  if (pair_class == nullptr) return &TLargePair2::StaticClass();
  if (!pair_class->InheritsFrom(TBasePair::StaticClass()) || pair_class->create == nullptr) {
    throw Exception(fmt::format("pair class {} is not a concrete descendant of TBasePair",
                                std::string(pair_class->qualified_name)));
  }
  return pair_class;
}

}  // namespace

const ClassInfo& TBasePair::StaticClass() {
  static const ClassInfo info{"SortedPairListGeneric.TBasePair", "TBasePair",
                              &TObject::StaticClass(), nullptr};
  return info;
}

const ClassInfo& TLargePair2::StaticClass() {
  static const ClassInfo info{"SortedPairListGeneric.TLargePair2", "TLargePair2",
                              &TBasePair::StaticClass(), &CreatePair<TLargePair2>};
  return info;
}

const ClassInfo& TMedPair2::StaticClass() {
  static const ClassInfo info{"SortedPairListGeneric.TMedPair2", "TMedPair2",
                              &TBasePair::StaticClass(), &CreatePair<TMedPair2>};
  return info;
}

const ClassInfo& TSmallPair2::StaticClass() {
  static const ClassInfo info{"SortedPairListGeneric.TSmallPair2", "TSmallPair2",
                              &TBasePair::StaticClass(), &CreatePair<TSmallPair2>};
  return info;
}

int32_t ComparePairsByX(TBasePair* const& a, TBasePair* const& b) {
  const int32_t c = CompareValues(a->X(), b->X());
  return c != 0 ? c : CompareValues(a->Y(), b->Y());
}

int32_t ComparePairsByY(TBasePair* const& a, TBasePair* const& b) {
  const int32_t c = CompareValues(a->Y(), b->Y());
  return c != 0 ? c : CompareValues(a->X(), b->X());
}

TSortedPairList::TSortedPairList(TClassPair pair_class)
    : TSortedPairList(ComparePairsByX, pair_class) {}

TSortedPairList::TSortedPairList(TSortFunc sort, TClassPair pair_class)
    : TRBTree<TBasePair*>(sort ? std::move(sort) : TSortFunc(ComparePairsByX)),
      FPairClass(CheckedPairClass(pair_class)) {
  SetOwnsValues(true);
}

std::unique_ptr<TBasePair> TSortedPairList::NewPair(int64_t x, int64_t y) const {
  std::unique_ptr<TObject> object = FPairClass->create();
  if (dynamic_cast<TBasePair*>(object.get()) == nullptr) {
    throw Exception(fmt::format("pair class {} made an object that is not a TBasePair",
                                std::string(FPairClass->qualified_name)));
  }
  std::unique_ptr<TBasePair> pair(static_cast<TBasePair*>(object.release()));
  if (FPairClass == &TLargePair2::StaticClass() || FPairClass == &TMedPair2::StaticClass() ||
      FPairClass == &TSmallPair2::StaticClass()) {
    pair->SetX(x);
    pair->SetY(y);
  }
  return pair;
}

bool TSortedPairList::AddPair(int64_t x, int64_t y) {
  std::unique_ptr<TBasePair> pair = NewPair(x, y);
  if (Add(pair.get())->key != pair.get()) return false;  // an equal pair is present
  static_cast<void>(pair.release());                     // the tree holds it now
  return true;
}

// The searches probe with (x, -2^63), which sorts before every pair with that x in the by-x
// order: FindNearest then gives the first pair whose x is at least x, or the last pair when
// every x is smaller.
TBasePair* TSortedPairList::FindX(int64_t x) const {
  TLargePair2 probe(x, std::numeric_limits<int64_t>::min());
  PRBNode node = FindNearest(&probe);
  if (node == nullptr) return nullptr;
  if (node->key->X() == x) return node->key;
  Next(node);
  return node != nullptr && node->key->X() == x ? node->key : nullptr;
}

TBasePair* TSortedPairList::FindXGtEq(int64_t x) const {
  TLargePair2 probe(x, std::numeric_limits<int64_t>::min());
  PRBNode node = FindNearest(&probe);
  if (node == nullptr) return nullptr;
  if (node->key->X() >= x) return node->key;
  Next(node);
  return node != nullptr && node->key->X() >= x ? node->key : nullptr;
}

TBasePair* TSortedPairList::FindXLtEq(int64_t x) const {
  TLargePair2 probe(x, std::numeric_limits<int64_t>::min());
  PRBNode node = FindNearest(&probe);
  if (node == nullptr) return nullptr;
  if (node->key->X() <= x) return node->key;  // equal, or the last pair with every x below
  Previous(node);
  return node != nullptr ? node->key : nullptr;
}

int32_t TSortedPairList::ReSort(TSortFunc sort) {
  if (!sort) sort = ComparePairsByY;
  // The second list borrows the pairs; this list hands its nodes over without releasing.
  TSortedPairList reordered(sort, FPairClass);
  reordered.SetOwnsValues(false);
  std::vector<TBasePair*> rejected;
  PRBNode node = nullptr;
  for (Next(node); node != nullptr; Next(node)) {
    TBasePair* pair = node->key;
    if (reordered.Add(pair)->key != pair) rejected.push_back(pair);
  }
  // Nothing below throws: the pairs now sit in exactly one of reordered and rejected.
  const bool owns_values = OwnsValues();
  SetOwnsValues(false);
  Assign(reordered);
  FSortFunc = std::move(sort);
  SetOwnsValues(owns_values);
  if (owns_values) {
    for (TBasePair*& pair : rejected) FreeValue(pair);
  }
  return static_cast<int32_t>(rejected.size());
}

}  // namespace ds
