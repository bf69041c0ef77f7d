#include "foundation/containers/rbtreeGeneric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace ds {
namespace {

int32_t CompareInt(const int64_t& a, const int64_t& b) { return a < b ? -1 : (a > b ? 1 : 0); }

// An object element that counts live instances, so release and leaks are visible.
struct Tracked {
  explicit Tracked(int64_t k) : key(k) { ++live; }
  ~Tracked() { --live; }
  int64_t key;
  static inline int live = 0;
};

int32_t CompareTracked(Tracked* const& a, Tracked* const& b) { return CompareInt(a->key, b->key); }

// A tree that can check its own invariants: search order, red-black rules, parent links,
// first/last and count. Check gives an empty string when all hold.
template <typename T>
class CheckedTree : public TRBTree<T> {
 public:
  using TRBTree<T>::TRBTree;
  using typename TRBTree<T>::PRBNode;

  std::string Check() const {
    std::string error;
    if ((this->FRoot == nullptr) != (this->FCount == 0)) return "root and count disagree";
    if (this->FRoot == nullptr) {
      if (this->FLeftMost != nullptr || this->FRightMost != nullptr) return "ends of empty tree";
      return "";
    }
    if (this->FRoot->parent != nullptr) return "root has a parent";
    if (this->FRoot->color != clRBBlack) return "red root";
    std::vector<PRBNode> in_order;
    if (BlackHeight(this->FRoot, in_order, error) < 0) return error;
    if (static_cast<int32_t>(in_order.size()) != this->FCount) return "count is wrong";
    if (in_order.front() != this->FLeftMost) return "first node is wrong";
    if (in_order.back() != this->FRightMost) return "last node is wrong";
    for (size_t i = 1; i < in_order.size(); ++i) {
      if (this->FSortFunc(in_order[i - 1]->key, in_order[i]->key) >= 0) return "out of order";
    }
    return "";
  }

  int Height() const { return Height(this->FRoot); }

 private:
  // Black height of the subtree, or -1 with error set; collects the nodes in order.
  static int BlackHeight(PRBNode node, std::vector<PRBNode>& in_order, std::string& error) {
    if (node == nullptr) return 1;
    for (PRBNode child : {node->left, node->right}) {
      if (child == nullptr) continue;
      if (child->parent != node) {
        error = "broken parent link";
        return -1;
      }
      if (node->color == clRBRed && child->color == clRBRed) {
        error = "red node with a red child";
        return -1;
      }
    }
    const int left = BlackHeight(node->left, in_order, error);
    if (left < 0) return -1;
    in_order.push_back(node);
    const int right = BlackHeight(node->right, in_order, error);
    if (right < 0) return -1;
    if (left != right) {
      error = "black heights differ";
      return -1;
    }
    return left + (node->color == clRBBlack ? 1 : 0);
  }
  static int Height(PRBNode node) {
    return node == nullptr ? 0 : 1 + std::max(Height(node->left), Height(node->right));
  }
};

using IntTree = CheckedTree<int64_t>;
using Node = IntTree::PRBNode;

std::vector<int64_t> Walk(const TRBTree<int64_t>& tree) {
  std::vector<int64_t> keys;
  Node node = nullptr;
  for (int64_t key = tree.Next(node); node != nullptr; key = tree.Next(node)) keys.push_back(key);
  return keys;
}

TEST(TRBTree, EmptyTree) {
  IntTree tree(CompareInt);
  EXPECT_EQ(tree.Count(), 0);
  Node node = reinterpret_cast<Node>(&tree);  // any non-null value; First/Last must overwrite
  EXPECT_EQ(tree.First(node), 0);
  EXPECT_EQ(node, nullptr);
  node = reinterpret_cast<Node>(&tree);
  EXPECT_EQ(tree.Last(node), 0);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(tree.Next(node), 0);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(tree.Previous(node), 0);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(tree.FindNearest(5), nullptr);
  EXPECT_EQ(tree.Find(5), nullptr);
  EXPECT_FALSE(tree.GetEnumerator()->MoveNext());
  tree.Delete(5);
  EXPECT_EQ(tree.Extract(5), 0);
  EXPECT_EQ(tree.ReSort(nullptr, nullptr), 0);
  EXPECT_EQ(tree.Check(), "");
}

TEST(TRBTree, NullHandleWalks) {
  IntTree tree(CompareInt);
  for (int64_t k : {30, 10, 20}) tree.Add(k);
  Node node = nullptr;
  EXPECT_EQ(tree.Next(node), 10);  // null starts at the first
  EXPECT_EQ(node, tree.Find(10));
  EXPECT_EQ(tree.Previous(node), 0);  // before the first: null and the empty value
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(tree.Previous(node), 30);  // null starts at the last
  EXPECT_EQ(tree.Next(node), 0);       // after the last: null
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(Walk(tree), (std::vector<int64_t>{10, 20, 30}));
  std::vector<int64_t> backwards;
  node = nullptr;
  for (int64_t k = tree.Previous(node); node != nullptr; k = tree.Previous(node)) {
    backwards.push_back(k);
  }
  EXPECT_EQ(backwards, (std::vector<int64_t>{30, 20, 10}));
}

TEST(TRBTree, FindNearestGivesEqualElseNextGreaterElseLast) {
  IntTree tree(CompareInt);
  for (int64_t k : {10, 20, 30, 40, 50}) tree.Add(k);
  struct Case {
    int64_t probe, expected;
  };
  for (const Case c : {Case{5, 10}, Case{10, 10}, Case{11, 20}, Case{29, 30}, Case{30, 30},
                       Case{49, 50}, Case{50, 50}, Case{51, 50}, Case{1000, 50}}) {
    SCOPED_TRACE(c.probe);
    Node node = tree.FindNearest(c.probe);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->key, c.expected);
    EXPECT_EQ(tree.Find(c.probe) != nullptr, c.probe == c.expected);
  }
}

TEST(TRBTree, AddOfEqualElementReturnsStoredNodeAndReleasesNothing) {
  Tracked::live = 0;
  {
    CheckedTree<Tracked*> tree(CompareTracked);
    tree.SetOwnsValues(true);
    auto first = std::make_unique<Tracked>(7);
    Tracked* stored = first.release();
    auto node = tree.Add(stored);
    auto twin = std::make_unique<Tracked>(7);
    EXPECT_EQ(tree.Add(twin.get()), node);
    EXPECT_EQ(tree.Add(twin.get(), node), node);  // through the hint as well
    EXPECT_EQ(tree.Count(), 1);
    EXPECT_EQ(node->key, stored);
    EXPECT_EQ(Tracked::live, 2);  // the rejected twin is still alive, owned by the test
  }
  EXPECT_EQ(Tracked::live, 0);  // destruction released the stored element
}

TEST(TRBTree, DeleteReleasesExtractAndClearFollowOwnership) {
  Tracked::live = 0;
  CheckedTree<Tracked*> tree(CompareTracked);
  tree.SetOwnsValues(true);
  for (int64_t k = 1; k <= 5; ++k) tree.Add(std::make_unique<Tracked>(k).release());
  Tracked probe(3);  // counts as a live instance too
  ASSERT_EQ(Tracked::live, 6);

  tree.Delete(&probe);
  EXPECT_EQ(Tracked::live, 5);
  tree.Delete(&probe);  // absent: nothing happens
  EXPECT_EQ(tree.Count(), 4);

  probe.key = 4;
  std::unique_ptr<Tracked> extracted(tree.Extract(&probe));
  ASSERT_NE(extracted, nullptr);
  EXPECT_EQ(extracted->key, 4);
  EXPECT_EQ(Tracked::live, 5);  // not released
  EXPECT_EQ(tree.Extract(&probe), nullptr);

  tree.SetOwnsValues(false);
  probe.key = 5;
  std::unique_ptr<Tracked> callers(tree.Find(&probe)->key);
  tree.Delete(&probe);  // not owned any more: the element is the caller's
  EXPECT_EQ(Tracked::live, 5);
  tree.SetOwnsValues(true);
  tree.Clear();
  EXPECT_EQ(tree.Count(), 0);
  EXPECT_EQ(Tracked::live, 3);  // probe, extracted and callers
  EXPECT_EQ(tree.Check(), "");
}

// Counts comparisons, with the stored element on the left and the probe on the right.
struct CountingOrder {
  int calls = 0;
  TRBTree<int64_t>::TSortFunc Func() {
    return [this](const int64_t& a, const int64_t& b) {
      ++calls;
      return CompareInt(a, b);
    };
  }
};

// The two end tests and one step of descent from the old end node: the node is linked on the
// side the descent found, without asking again.
TEST(TRBTree, AppendingAtEitherEndCostsThreeComparisons) {
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending);
    CountingOrder order;
    IntTree tree(order.Func());
    tree.Add(0);
    for (int64_t i = 1; i <= 200; ++i) {
      order.calls = 0;
      tree.Add(ascending ? i : -i);
      ASSERT_EQ(order.calls, 3) << i;
    }
    EXPECT_EQ(tree.Check(), "");
  }
}

TEST(TRBTree, HintMakesInsertionAfterAKnownNeighbourCheap) {
  CountingOrder order;
  IntTree tree(order.Func());
  for (int64_t k = 0; k < 1000; ++k) tree.Add(k * 10);
  Node previous = tree.Find(5000);
  for (int64_t k = 5001; k < 5010; ++k) {
    order.calls = 0;
    Node node = tree.Add(k, previous);
    // two end tests, the hint and its successor, a one-step descent
    EXPECT_LE(order.calls, 5) << k;
    EXPECT_EQ(node->key, k);
    previous = node;
  }
  // A wrong hint costs comparisons, never correctness.
  for (int64_t k : {3, 9995, 4999}) {
    Node node = tree.Add(k, tree.Find(0));
    EXPECT_EQ(node->key, k);
    EXPECT_EQ(tree.Add(k, tree.Find(9990)), node);
  }
  EXPECT_EQ(tree.Check(), "");
}

TEST(TRBTree, AscendingInsertsStayBalanced) {
  for (bool hinted : {false, true}) {
    SCOPED_TRACE(hinted);
    IntTree tree(CompareInt);
    Node previous = nullptr;
    for (int64_t n = 1; n <= 3000; ++n) {
      previous = tree.Add(n, hinted ? previous : nullptr);
      if (n % 7 == 0 || n < 64) {
        ASSERT_LE(tree.Height(), 2 * std::log2(n + 1)) << n;
        ASSERT_EQ(tree.Check(), "") << n;
      }
    }
  }
}

TEST(TRBTree, RemovingANodeWithTwoChildrenKeepsOtherHandles) {
  IntTree tree(CompareInt);
  std::map<int64_t, Node> handles;
  for (int64_t k = 1; k <= 31; ++k) handles[k] = tree.Add(k);
  Node root_like = tree.Find(16);
  ASSERT_NE(root_like->left, nullptr);
  ASSERT_NE(root_like->right, nullptr);
  tree.Delete(16);
  handles.erase(16);
  EXPECT_EQ(tree.Check(), "");
  for (const auto& [key, node] : handles) {
    EXPECT_EQ(node->key, key);
    EXPECT_EQ(tree.Find(key), node);
  }
  Node node = handles[15];
  EXPECT_EQ(tree.Next(node), 17);
  EXPECT_EQ(node, handles[17]);
}

// Elements whose sort key the test changes in place.
struct Movable {
  int64_t key;
};
int32_t CompareMovable(Movable* const& a, Movable* const& b) { return CompareInt(a->key, b->key); }
using MovableTree = CheckedTree<Movable*>;

std::vector<int64_t> Keys(const MovableTree& tree) {
  std::vector<int64_t> keys;
  for (Movable* m : const_cast<MovableTree&>(tree)) keys.push_back(m->key);
  return keys;
}

TEST(TRBTree, ReSortEdgeCases) {
  std::vector<Movable> items(6);
  for (size_t i = 0; i < items.size(); ++i) items[i].key = static_cast<int64_t>(i) * 10;
  MovableTree tree(CompareMovable);
  std::vector<MovableTree::PRBNode> nodes;
  for (Movable& m : items) nodes.push_back(tree.Add(&m));

  EXPECT_EQ(tree.ReSort(nullptr, nodes[2]), 0);
  EXPECT_EQ(tree.ReSort(nodes[2], nullptr), 0);
  items[1].key = 35;  // out of place, and ReSort without handles left it so
  EXPECT_NE(tree.Check(), "");

  EXPECT_EQ(tree.ReSort(nodes[1], nodes[1]), 0);  // a single moved key relocates
  EXPECT_EQ(tree.Check(), "");
  EXPECT_EQ(Keys(tree), (std::vector<int64_t>{0, 20, 30, 35, 40, 50}));
  EXPECT_EQ(nodes[1]->key, &items[1]);  // the handle stays valid

  // A run whose last handle lies before the first walks to the end of the tree.
  items[4].key = 5;
  items[5].key = 1;
  EXPECT_EQ(tree.ReSort(nodes[4], nodes[0]), 0);
  EXPECT_EQ(tree.Check(), "");
  EXPECT_EQ(Keys(tree), (std::vector<int64_t>{0, 1, 5, 20, 30, 35}));
}

TEST(TRBTree, ReSortNeverLosesAnElementThatNowComparesEqual) {
  Tracked::live = 0;
  {
    CheckedTree<Tracked*> tree(CompareTracked);
    std::vector<CheckedTree<Tracked*>::PRBNode> nodes;
    for (int64_t k = 0; k < 5; ++k)
      nodes.push_back(tree.Add(std::make_unique<Tracked>(k).release()));
    tree.SetOwnsValues(true);

    // Released when no list is given and the tree owns its elements.
    nodes[3]->key->key = 1;
    EXPECT_EQ(tree.ReSort(nodes[3], nodes[3]), 1);
    EXPECT_EQ(tree.Count(), 4);
    EXPECT_EQ(Tracked::live, 4);
    EXPECT_EQ(tree.Check(), "");

    // Handed back, not released, when a list is given.
    Tracked* moved = nodes[4]->key;
    moved->key = 0;
    std::vector<Tracked*> dropped;
    EXPECT_EQ(tree.ReSort(nodes[4], nodes[4], &dropped), 1);
    ASSERT_EQ(dropped, std::vector<Tracked*>{moved});
    std::unique_ptr<Tracked> taken_over(dropped[0]);
    EXPECT_EQ(Tracked::live, 4);
    EXPECT_EQ(tree.Count(), 3);
    EXPECT_EQ(tree.Check(), "");
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(TRBTree, AssignTakesOverNodesAndHandles) {
  IntTree source(CompareInt);
  IntTree target(CompareInt);
  std::map<int64_t, Node> handles;
  for (int64_t k = 0; k < 100; ++k) handles[k] = source.Add(k * 3);
  target.Add(-1);
  target.Assign(source);
  EXPECT_EQ(source.Count(), 0);
  EXPECT_EQ(source.Check(), "");
  EXPECT_EQ(Walk(source), std::vector<int64_t>{});
  EXPECT_EQ(target.Count(), 100);
  EXPECT_EQ(target.Check(), "");
  for (const auto& [k, node] : handles) EXPECT_EQ(target.Find(k * 3), node);
  // Both go on working independently.
  source.Add(5);
  target.Delete(30);
  EXPECT_EQ(source.Check(), "");
  EXPECT_EQ(target.Check(), "");
  EXPECT_EQ(target.Count(), 99);
}

TEST(TRBTree, EnumeratorWalksForwardsOnce) {
  IntTree tree(CompareInt);
  for (int64_t k : {3, 1, 2}) tree.Add(k);
  auto e = tree.GetEnumerator();
  std::vector<int64_t> seen;
  while (e->MoveNext()) seen.push_back(e->Current());
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(e->MoveNext());  // stays at the end
  EXPECT_EQ(tree.ToArray(), seen);
  std::vector<int64_t> ranged;
  for (int64_t k : tree) ranged.push_back(k);
  EXPECT_EQ(ranged, seen);
}

// Random operations against std::set, with every invariant and every handle checked after
// each operation.
TEST(TRBTree, RandomOperationsMatchAReferenceSet) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const int64_t key_range = seed % 2 == 0 ? 60 : 600;
    auto random_key = [&] { return static_cast<int64_t>(rng() % key_range); };
    IntTree tree(CompareInt);
    std::set<int64_t> model;
    std::map<int64_t, Node> handles;
    auto random_handle = [&]() -> Node {
      if (handles.empty() || rng() % 8 == 0) return nullptr;
      auto it = handles.begin();
      std::advance(it, rng() % handles.size());
      return it->second;
    };
    for (int step = 0; step < 3000; ++step) {
      const int64_t key = random_key();
      const uint32_t op = rng() % 10;
      if (op < 4) {  // add, half of them with a hint
        Node hint = op < 2 ? random_handle() : nullptr;
        if (op == 1 && !model.empty()) {  // the true predecessor, when there is one
          auto it = model.lower_bound(key);
          hint = it == model.begin() ? nullptr : handles[*std::prev(it)];
        }
        Node node = tree.Add(key, hint);
        ASSERT_EQ(node->key, key);
        if (model.insert(key).second) {
          handles[key] = node;
        } else {
          ASSERT_EQ(node, handles[key]);
        }
      } else if (op < 6) {
        tree.Delete(key);
        model.erase(key);
        handles.erase(key);
      } else if (op == 6) {
        const bool present = model.erase(key) > 0;
        handles.erase(key);
        ASSERT_EQ(tree.Extract(key), present ? key : 0);
      } else if (op == 7) {
        Node nearest = tree.FindNearest(key);
        auto it = model.lower_bound(key);
        if (model.empty()) {
          ASSERT_EQ(nearest, nullptr);
        } else {
          ASSERT_EQ(nearest, handles[it == model.end() ? *model.rbegin() : *it]);
        }
        ASSERT_EQ(tree.Find(key), model.count(key) ? handles[key] : nullptr);
      } else {  // one step either way from a random handle
        Node node = random_handle();
        const bool forwards = op == 8;
        std::optional<int64_t> expected;
        if (node == nullptr) {
          if (!model.empty()) expected = forwards ? *model.begin() : *model.rbegin();
        } else {
          auto it = model.find(node->key);
          if (forwards && std::next(it) != model.end()) expected = *std::next(it);
          if (!forwards && it != model.begin()) expected = *std::prev(it);
        }
        const int64_t got = forwards ? tree.Next(node) : tree.Previous(node);
        if (expected) {
          ASSERT_EQ(node, handles[*expected]);
          ASSERT_EQ(got, *expected);
        } else {
          ASSERT_EQ(node, nullptr);
          ASSERT_EQ(got, 0);
        }
      }
      ASSERT_EQ(tree.Check(), "") << "step " << step;
      ASSERT_EQ(tree.Count(), static_cast<int32_t>(model.size()));
      for (const auto& [k, node] : handles) ASSERT_EQ(node->key, k);
      ASSERT_EQ(Walk(tree), std::vector<int64_t>(model.begin(), model.end()));
    }
    tree.Clear();
    EXPECT_EQ(tree.Check(), "");
    EXPECT_EQ(tree.Count(), 0);
  }
}

// Random runs of elements get new keys in place and are re-sorted: afterwards the tree is in
// order, holds one element per distinct key, and every element is either in the tree or
// handed back.
TEST(TRBTree, RandomReSortKeepsOrderAndAccountsForEveryElement) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const int64_t key_range = seed % 3 == 0 ? 50 : 5000;
    std::vector<std::unique_ptr<Movable>> items;
    MovableTree tree(CompareMovable);
    for (int i = 0; i < 200; ++i) {
      items.push_back(std::make_unique<Movable>(Movable{static_cast<int64_t>(rng() % key_range)}));
      if (tree.Add(items.back().get())->key != items.back().get()) items.pop_back();
    }
    for (int round = 0; round < 30; ++round) {
      std::vector<MovableTree::PRBNode> nodes;
      MovableTree::PRBNode walk = nullptr;
      for (tree.Next(walk); walk != nullptr; tree.Next(walk)) nodes.push_back(walk);
      if (nodes.empty()) break;
      const size_t first = rng() % nodes.size();
      const size_t last = std::min(nodes.size() - 1, first + rng() % 6);
      for (size_t i = first; i <= last; ++i) {
        if (rng() % 2 == 0) nodes[i]->key->key = static_cast<int64_t>(rng() % key_range);
      }
      std::set<int64_t> distinct;
      for (auto* node : nodes) distinct.insert(node->key->key);
      std::vector<Movable*> dropped;
      const int32_t count = tree.ReSort(nodes[first], nodes[last], &dropped);
      ASSERT_EQ(count, static_cast<int32_t>(dropped.size()));
      ASSERT_EQ(tree.Check(), "") << "round " << round;
      ASSERT_EQ(tree.Count(), static_cast<int32_t>(distinct.size()));
      ASSERT_EQ(tree.Count() + dropped.size(), nodes.size());
      for (Movable* m : dropped) {
        MovableTree::PRBNode holder = tree.Find(m);
        ASSERT_NE(holder, nullptr);  // an equal element stayed
        ASSERT_NE(holder->key, m);
      }
    }
  }
}

// A comparator that changes its answers breaks the order, but never the tree: re-sorting
// 2,000 elements with one keeps every element either in the tree, reachable by a walk and
// released by Clear, or handed back as dropped. The second comparator never answers equal
// for two elements, so nothing may be dropped at all.
TEST(TRBTree, ReSortWithAChangingComparatorLosesNoNode) {
  struct Case {
    const char* name;
    bool may_answer_equal;
  };
  for (const Case& c : {Case{"any answer", true}, Case{"never equal", false}}) {
    SCOPED_TRACE(c.name);
    Tracked::live = 0;
    std::mt19937 rng(74);
    bool changing = false;
    auto compare = [&](Tracked* const& a, Tracked* const& b) -> int32_t {
      if (!changing || a == b) return CompareTracked(a, b);
      const uint32_t answer = rng() % (c.may_answer_equal ? 3 : 2);
      return answer == 2 ? 0 : (answer == 0 ? -1 : 1);
    };
    std::vector<Tracked*> dropped;
    {
      TRBTree<Tracked*> tree(compare);
      tree.SetOwnsValues(true);
      for (int64_t k = 0; k < 2000; ++k) tree.Add(new Tracked(k));
      ASSERT_EQ(tree.Count(), 2000);
      TRBTree<Tracked*>::PRBNode first = nullptr, last = nullptr;
      tree.First(first);
      tree.Last(last);
      changing = true;
      const int32_t count = tree.ReSort(first, last, &dropped);
      changing = false;
      EXPECT_EQ(count, static_cast<int32_t>(dropped.size()));
      if (!c.may_answer_equal) EXPECT_EQ(count, 0);
      EXPECT_EQ(tree.Count() + count, 2000);
      int32_t walked = 0;
      TRBTree<Tracked*>::PRBNode walk = nullptr;
      for (tree.Next(walk); walk != nullptr; tree.Next(walk)) ++walked;
      EXPECT_EQ(walked, tree.Count());
      EXPECT_EQ(Tracked::live, 2000);
    }
    for (Tracked* t : dropped) delete t;
    EXPECT_EQ(Tracked::live, 0);  // the tree released every node it held
  }
}

// --- TDictionaryRBTree ---

using ValueDictionary = TDictionaryRBTree<int64_t, Tracked*>;
using PairDictionary = TDictionaryRBTree<int64_t, int64_t>;

ValueDictionary MakeValueDictionary() {
  return ValueDictionary(CompareInt, [](Tracked* const& t) { return t->key; });
}

template <typename K, typename V>
std::vector<V> Values(const TDictionaryRBTree<K, V>& dictionary, bool reversed) {
  auto e = dictionary.GetEnumerator();
  e->SetDirectionReversed(reversed);
  std::vector<V> values;
  while (e->MoveNext()) values.push_back(e->Current());
  return values;
}

TEST(TDictionaryRBTree, EmptyInBothModes) {
  ValueDictionary by_value = MakeValueDictionary();
  Tracked sentinel(0);
  Tracked* found = &sentinel;
  EXPECT_EQ(by_value.Count(), 0);
  EXPECT_EQ(by_value.First(), nullptr);
  EXPECT_FALSE(by_value.TryGetValue(1, found));
  EXPECT_EQ(found, nullptr);
  EXPECT_FALSE(by_value.ContainsKey(1));
  EXPECT_FALSE(by_value.Delete(1));
  EXPECT_EQ(by_value.Extract(int64_t{1}), nullptr);
  EXPECT_TRUE(Values(by_value, false).empty());
  EXPECT_TRUE(Values(by_value, true).empty());

  PairDictionary pairs(CompareInt);
  int64_t value = 99;
  EXPECT_EQ(pairs.Count(), 0);
  EXPECT_EQ(pairs.First(), 0);
  EXPECT_FALSE(pairs.TryGetValue(1, value));
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(Values(pairs, false).empty());
  EXPECT_TRUE(Values(pairs, true).empty());
}

TEST(TDictionaryRBTree, ValueModeFilesUnderTheValuesOwnKey) {
  ValueDictionary dictionary = MakeValueDictionary();
  Tracked five(5), seven(7);
  dictionary.Add(100, &five);  // the key argument is ignored
  dictionary.Add(&seven);
  Tracked* found = nullptr;
  EXPECT_FALSE(dictionary.ContainsKey(100));
  ASSERT_TRUE(dictionary.TryGetValue(5, found));
  EXPECT_EQ(found, &five);
  EXPECT_EQ(dictionary.First(), &five);
  EXPECT_EQ(Values(dictionary, false), (std::vector<Tracked*>{&five, &seven}));
}

TEST(TDictionaryRBTree, OwnershipOnAddReplaceDeleteAndExtract) {
  Tracked::live = 0;
  {
    ValueDictionary dictionary = MakeValueDictionary();
    dictionary.SetOwnsValues(true);
    EXPECT_TRUE(dictionary.OwnsValues());
    for (int64_t k = 1; k <= 4; ++k) dictionary.Add(std::make_unique<Tracked>(k).release());

    // A present key: Add keeps the first value and releases neither.
    Tracked twin(2);
    dictionary.Add(&twin);
    Tracked* found = nullptr;
    ASSERT_TRUE(dictionary.TryGetValue(2, found));
    EXPECT_NE(found, &twin);
    EXPECT_EQ(dictionary.Count(), 4);
    EXPECT_EQ(Tracked::live, 5);

    // AddOrSetValue replaces without releasing the value replaced.
    std::unique_ptr<Tracked> replaced(found);
    auto replacement = std::make_unique<Tracked>(2);
    EXPECT_FALSE(dictionary.AddOrSetValue(2, replacement.get()));
    ASSERT_TRUE(dictionary.TryGetValue(2, found));
    EXPECT_EQ(found, replacement.release());
    EXPECT_EQ(Tracked::live, 6);  // the replaced value is still alive, now the test's
    EXPECT_TRUE(dictionary.AddOrSetValue(9, std::make_unique<Tracked>(9).release()));
    EXPECT_EQ(dictionary.Count(), 5);

    // Delete releases; Extract by key or by value never does.
    EXPECT_TRUE(dictionary.Delete(1));
    EXPECT_EQ(Tracked::live, 6);
    std::unique_ptr<Tracked> by_key(dictionary.Extract(int64_t{3}));
    ASSERT_NE(by_key, nullptr);
    EXPECT_EQ(by_key->key, 3);
    Tracked key_four(4);
    std::unique_ptr<Tracked> by_value(dictionary.Extract(&key_four));
    ASSERT_NE(by_value, nullptr);
    EXPECT_NE(by_value.get(), &key_four);  // the stored object with the same key
    EXPECT_EQ(by_value->key, 4);
    EXPECT_EQ(dictionary.Extract(&key_four), nullptr);
    EXPECT_EQ(dictionary.Count(), 2);
    EXPECT_EQ(Tracked::live, 7);  // + key_four

    // Value mode has no separate keys.
    dictionary.SetOwnsKeys(true);
    EXPECT_FALSE(dictionary.OwnsKeys());
  }
  EXPECT_EQ(Tracked::live, 0);  // destruction released the rest
}

TEST(TDictionaryRBTree, PairMode) {
  PairDictionary dictionary(CompareInt);
  dictionary.Add(int64_t{42});  // no key function: nothing happens
  EXPECT_EQ(dictionary.Count(), 0);
  dictionary.Add(3, 30);
  dictionary.Add(1, 10);
  dictionary.Add(2, 20);
  dictionary.Add(2, 99);  // present: ignored
  EXPECT_EQ(Values(dictionary, false), (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(dictionary.First(), 10);
  EXPECT_FALSE(dictionary.AddOrSetValue(2, 21));
  EXPECT_TRUE(dictionary.AddOrSetValue(4, 40));
  EXPECT_EQ(dictionary.Extract(int64_t{2}), 21);
  EXPECT_FALSE(dictionary.ContainsKey(2));
  EXPECT_FALSE(dictionary.OwnsKeys());
  dictionary.SetOwnsKeys(true);
  EXPECT_TRUE(dictionary.OwnsKeys());
  dictionary.Clear();
  EXPECT_EQ(dictionary.Count(), 0);
}

TEST(TDictionaryRBTree, PairModeReleasesKeysAndValuesAsTheFlagsSay) {
  using ObjectDictionary = TDictionaryRBTree<Tracked*, Tracked*>;
  Tracked::live = 0;
  {
    std::vector<std::unique_ptr<Tracked>> kept;  // what the dictionary did not release
    ObjectDictionary dictionary(CompareTracked);
    std::map<int64_t, Tracked*> keys;
    for (int64_t k = 1; k <= 4; ++k) {
      keys[k] = std::make_unique<Tracked>(k).release();
      dictionary.Add(keys[k], std::make_unique<Tracked>(k * 10).release());
    }
    Tracked other_key(5), other_value(50);
    dictionary.Add(&other_key, &other_value);
    EXPECT_EQ(dictionary.Extract(&other_value), nullptr);  // by value: empty in pair mode
    EXPECT_EQ(dictionary.Count(), 5);
    ASSERT_EQ(Tracked::live, 10);

    kept.emplace_back(dictionary.Extract(keys[1]));  // not owned: nothing released
    kept.emplace_back(keys[1]);
    EXPECT_EQ(Tracked::live, 10);

    dictionary.SetOwnsValues(true);
    EXPECT_TRUE(dictionary.Delete(keys[2]));  // the value goes, the key stays
    kept.emplace_back(keys[2]);
    EXPECT_EQ(Tracked::live, 9);

    dictionary.SetOwnsKeys(true);
    EXPECT_TRUE(dictionary.Delete(keys[3]));  // both go
    EXPECT_EQ(Tracked::live, 7);

    dictionary.SetOwnsValues(false);
    dictionary.SetOwnsKeys(false);
    EXPECT_TRUE(dictionary.Delete(&other_key));  // the test's own pair: nothing released
    EXPECT_EQ(Tracked::live, 7);
    dictionary.SetOwnsValues(true);
    dictionary.SetOwnsKeys(true);
  }  // key 4 and its value go with the dictionary
  EXPECT_EQ(Tracked::live, 0);
}

TEST(TDictionaryRBTree, EnumeratorDirections) {
  PairDictionary dictionary(CompareInt);
  for (int64_t k : {2, 4, 1, 3}) dictionary.Add(k, k * 10);
  EXPECT_EQ(Values(dictionary, true), (std::vector<int64_t>{40, 30, 20, 10}));
  auto e = dictionary.GetEnumerator();
  ASSERT_TRUE(e->MoveNext());
  ASSERT_TRUE(e->MoveNext());
  EXPECT_EQ(e->Current(), 20);
  ASSERT_TRUE(e->MovePrevious());
  EXPECT_EQ(e->Current(), 10);
  EXPECT_FALSE(e->MovePrevious());  // at the first value: stays there
  EXPECT_EQ(e->Current(), 10);
  e->SetDirectionReversed(true);
  EXPECT_FALSE(e->MoveNext());
  std::vector<int64_t> ranged;
  for (int64_t v : dictionary) ranged.push_back(v);
  EXPECT_EQ(ranged, (std::vector<int64_t>{10, 20, 30, 40}));
}

// Random operations in both modes against std::map.
TEST(TDictionaryRBTree, RandomOperationsMatchAReferenceMap) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Value mode stores objects whose key is their own; one object per key, owned here.
    std::map<int64_t, std::unique_ptr<Tracked>> objects;
    ValueDictionary by_value = MakeValueDictionary();
    PairDictionary pairs(CompareInt);
    std::map<int64_t, int64_t> model;
    for (int step = 0; step < 2000; ++step) {
      const int64_t key = static_cast<int64_t>(rng() % 200);
      const int64_t value = static_cast<int64_t>(rng() % 1000);
      auto& object = objects[key];
      if (!object) object = std::make_unique<Tracked>(key);
      switch (rng() % 5) {
        case 0:
          model.emplace(key, value);
          pairs.Add(key, value);
          by_value.Add(object.get());
          break;
        case 1: {
          const bool inserted = model.insert_or_assign(key, value).second;
          ASSERT_EQ(pairs.AddOrSetValue(key, value), inserted);
          ASSERT_EQ(by_value.AddOrSetValue(key, object.get()), inserted);
          break;
        }
        case 2: {
          const bool present = model.erase(key) > 0;
          ASSERT_EQ(pairs.Delete(key), present);
          ASSERT_EQ(by_value.Delete(key), present);
          break;
        }
        case 3: {
          auto it = model.find(key);
          ASSERT_EQ(pairs.Extract(key), it == model.end() ? 0 : it->second);
          ASSERT_EQ(by_value.Extract(key), it == model.end() ? nullptr : object.get());
          if (it != model.end()) model.erase(it);
          break;
        }
        default: {
          int64_t got = -1;
          Tracked* got_object = nullptr;
          auto it = model.find(key);
          ASSERT_EQ(pairs.TryGetValue(key, got), it != model.end());
          ASSERT_EQ(got, it == model.end() ? 0 : it->second);
          ASSERT_EQ(by_value.TryGetValue(key, got_object), it != model.end());
          ASSERT_EQ(by_value.ContainsKey(key), it != model.end());
          break;
        }
      }
      ASSERT_EQ(pairs.Count(), static_cast<int32_t>(model.size()));
      ASSERT_EQ(by_value.Count(), static_cast<int32_t>(model.size()));
      std::vector<int64_t> expected_values, expected_keys, keys;
      for (const auto& [k, v] : model) {
        expected_keys.push_back(k);
        expected_values.push_back(v);
      }
      ASSERT_EQ(Values(pairs, false), expected_values);
      for (Tracked* t : Values(by_value, false)) keys.push_back(t->key);
      ASSERT_EQ(keys, expected_keys);
      ASSERT_EQ(pairs.First(), model.empty() ? 0 : model.begin()->second);
    }
  }
}

}  // namespace
}  // namespace ds
