#pragma once
// rbtreeGeneric: the framework's sorted set (TRBTree) and ordered dictionary
// (TDictionaryRBTree), red-black trees whose node handles stay valid while others come and go.
// Neither takes a lock: one thread at a time, as the owner arranges.
//   TRBTree<int64_t>::PRBNode prev = nullptr;
//   for (int64_t block : sorted_blocks) prev = blocks.Add(block, prev);  // hinted append
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/containers/PelliumGenerics.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define DS_RB_POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define DS_RB_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
#define DS_RB_POISON(addr, size) ((void)(addr), (void)(size))
#define DS_RB_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace ds {

enum TRBColor : uint8_t { clRBRed = 0, clRBBlack = 1 };

// True for element types the containers can own: pointers to objects.
template <typename T>
inline constexpr bool kIsOwnableObject =
    std::is_pointer_v<T>&& std::is_class_v<std::remove_pointer_t<T>>;

// Destroys the object an owned element points to and nulls the element; nothing for element
// types that are not object pointers.
template <typename T>
void ReleaseOwnedObject(T& value) {
  if constexpr (kIsOwnableObject<T>) {
    std::unique_ptr<std::remove_pointer_t<T>> owned(value);
    value = nullptr;
  }
}

// Fixed-address node storage for one tree: slots in chunks that never move, a free list of
// released slots. Under AddressSanitizer free slots are poisoned, so a stale handle is caught.
template <typename Node>
class RBNodePool {
 public:
  RBNodePool() = default;
  RBNodePool(const RBNodePool&) = delete;
  RBNodePool& operator=(const RBNodePool&) = delete;
  ~RBNodePool() { Reset(); }

  // A node constructed from args in a free slot; throws std::bad_alloc before anything
  // changes when no memory is left.
  template <typename... Args>
  Node* Make(Args&&... args) {
    Slot* slot = FFree;
    if (slot != nullptr) {
      DS_RB_UNPOISON(slot, sizeof(Slot));
      FFree = slot->next;
    } else {
      if (FUsed == FChunkSize) Grow();
      slot = &FChunks.back()[FUsed++];
      DS_RB_UNPOISON(slot, sizeof(Slot));
    }
    return std::construct_at(&slot->node, std::forward<Args>(args)...);
  }

  // Destroys the node and returns its slot to the free list.
  void Free(Node* node) {
    std::destroy_at(node);
    Slot* slot = reinterpret_cast<Slot*>(node);
    slot->next = FFree;
    FFree = slot;
    // Poisons all of a free slot but its link, which is a pointer.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    DS_RB_POISON(reinterpret_cast<std::byte*>(slot) + sizeof(Slot*), sizeof(Slot) - sizeof(Slot*));
  }

  // Gives back all memory. Every node must have been destroyed (or never constructed) first.
  void Reset() {
    for (size_t i = 0; i < FChunks.size(); ++i) {
      DS_RB_UNPOISON(FChunks[i].get(), ChunkBytes(i));
    }
    FChunks.clear();
    FFree = nullptr;
    FUsed = 0;
    FChunkSize = 0;
  }

  void Swap(RBNodePool& other) noexcept {
    FChunks.swap(other.FChunks);
    std::swap(FFree, other.FFree);
    std::swap(FUsed, other.FUsed);
    std::swap(FChunkSize, other.FChunkSize);
  }

 private:
  union Slot {
    // Written out, not defaulted: for a Node that is not trivial, defaulted ones are deleted.
    Slot() {}    // NOLINT(modernize-use-equals-default)
    ~Slot() {}   // NOLINT(modernize-use-equals-default)
    Slot* next;  // while free
    Node node;   // while in use
  };
  static constexpr size_t kFirstChunk = 16;  // slots in the first chunk; later ones double
  static constexpr size_t kLargestChunk = 4096;

  // No local is named slots: where Qt's headers come first, it is their macro.
  size_t ChunkBytes(size_t index) const {
    size_t count = kFirstChunk << (index < 8 ? index : 8);
    return (count < kLargestChunk ? count : kLargestChunk) * sizeof(Slot);
  }
  void Grow() {
    size_t count = FChunkSize == 0 ? kFirstChunk : FChunkSize * 2;
    if (count > kLargestChunk) count = kLargestChunk;
    FChunks.reserve(FChunks.size() + 1);
    FChunks.push_back(std::make_unique<Slot[]>(count));
    DS_RB_POISON(FChunks.back().get(), count * sizeof(Slot));
    FChunkSize = count;
    FUsed = 0;
  }

  std::vector<std::unique_ptr<Slot[]>> FChunks;
  Slot* FFree = nullptr;  // released slots, most recent first
  size_t FUsed = 0;       // slots handed out from the last chunk
  size_t FChunkSize = 0;  // slots in the last chunk
};

// Elements are kept in the order of a three-way sort function, with no two elements
// comparing equal. The stored element is always the left operand of a comparison and the
// probe the right one. Beyond an ordinary set: node handles (PRBNode) that stay valid while
// other elements come and go, null-handle walks (Next(null) is the first node, Previous(null)
// the last), FindNearest, constant-time First and Last, an insertion hint that makes loading
// sorted data cheap, ReSort for elements whose key changed in place, and optional ownership
// of elements that are object pointers. Nodes come from a per-tree pool of fixed-address
// slots; removal relinks nodes and never copies an element between nodes, so a handle is
// valid until its own node is removed.
template <typename T>
class TRBTree : public TCountEnumerable<T> {
 public:
  struct TRBNode {
    T key;  // the element itself; never copied to another node
    TRBNode* left;
    TRBNode* right;
    TRBNode* parent;  // null at the root
    TRBColor color;
  };
  // A node handle: valid until that node is removed, only for the tree that produced it.
  using PRBNode = TRBNode*;
  // Negative when a sorts before b, zero when equal, positive when a sorts after b.
  using TSortFunc = std::function<int32_t(const T& a, const T& b)>;

  // Walks forwards from before the first element. Must not outlive its tree, nor run while
  // the tree changes.
  class TEnumerator : public ds::TEnumerator<T> {
   public:
    explicit TEnumerator(const TRBTree& tree) : FTree(&tree) {}
    bool MoveNext() override {
      if (FCurrentNode == FTree->FRightMost) return false;  // at the end, or an empty tree
      FCurrentNode = FCurrentNode == nullptr ? FTree->FLeftMost : Successor(FCurrentNode);
      return true;
    }
    T Current() const override { return FCurrentNode != nullptr ? FCurrentNode->key : T{}; }

   private:
    const TRBTree* FTree;
    PRBNode FCurrentNode = nullptr;  // null before the first step
  };

  // An empty tree in the order of sort (required); OwnsValues false.
  explicit TRBTree(TSortFunc sort) : FSortFunc(std::move(sort)) { assert(FSortFunc); }
  TRBTree(const TRBTree&) = delete;
  TRBTree& operator=(const TRBTree&) = delete;
  // Releases the elements when OwnsValues is set. A descendant that overrides ValueRemoved
  // or FreeValue calls Clear in its own destructor, since this one reaches only the base's.
  ~TRBTree() override { TRBTree::Clear(); }

  // Removes every node, releasing each element when OwnsValues is set.
  virtual void Clear() {
    FreeSubtree(FRoot);
    FRoot = nullptr;
    FLeftMost = nullptr;
    FRightMost = nullptr;
    FCount = 0;
    FPool.Reset();
  }

  int32_t Count() const override { return FCount; }
  bool OwnsValues() const { return FOwnsValues; }
  // Applies to removals that follow.
  void SetOwnsValues(bool value) { FOwnsValues = value; }

  // The node whose element compares equal to item, else null.
  PRBNode Find(const T& item) const {
    PRBNode node = FRoot;
    while (node != nullptr) {
      const int32_t c = Compare(node, item);
      if (c == 0) return node;
      node = c < 0 ? node->right : node->left;
    }
    return nullptr;
  }

  // The node equal to item, else the smallest that sorts after item, else the last node;
  // null only for an empty tree.
  PRBNode FindNearest(const T& item) const {
    PRBNode node = FRoot;
    PRBNode last_visited = nullptr;
    int32_t c = 0;
    while (node != nullptr) {
      last_visited = node;
      c = Compare(node, item);
      if (c == 0) return node;
      node = c < 0 ? node->right : node->left;
    }
    if (last_visited == nullptr || c > 0 || last_visited == FRightMost) return last_visited;
    return Successor(last_visited);
  }

  bool Contains(const T& item) const { return Find(item) != nullptr; }

  // The first (last) element, or the empty value T{} for an empty tree; node is set to its
  // node, or null.
  T First() const { return FLeftMost != nullptr ? FLeftMost->key : T{}; }
  T First(PRBNode& node) const {
    node = FLeftMost;
    return First();
  }
  T Last() const { return FRightMost != nullptr ? FRightMost->key : T{}; }
  T Last(PRBNode& node) const {
    node = FRightMost;
    return Last();
  }

  // One step forwards: a null handle becomes the first node, the last node becomes null
  // (with the empty value as result), any other node its successor. Starting from null and
  // stepping until the handle is null again visits every element once, in order.
  T Next(PRBNode& node) const {
    if (node == FRightMost) {
      node = nullptr;
      return T{};
    }
    node = node == nullptr ? FLeftMost : Successor(node);
    return node->key;
  }
  // The mirror of Next: null becomes the last node, the first node becomes null.
  T Previous(PRBNode& node) const {
    if (node == FLeftMost) {
      node = nullptr;
      return T{};
    }
    node = node == nullptr ? FRightMost : Predecessor(node);
    return node->key;
  }

  // Inserts item unless an equal element is present, and returns the node holding the equal
  // element: the new node, or the one already there (item is then neither stored nor
  // released). previous_node, when given, is a hint: a node expected just before item; with
  // it, or when item sorts before the first or after the last element, the search starts
  // near the place instead of at the root. Throws std::bad_alloc with the tree unchanged.
  PRBNode Add(const T& item, PRBNode previous_node = nullptr) {
    PRBNode node = FPool.Make(TRBNode{item, nullptr, nullptr, nullptr, clRBRed});
    PRBNode placed = InsertNode(node, previous_node);
    if (placed != node) FPool.Free(node);
    return placed;
  }

  // Removes the element equal to item, releasing it when OwnsValues is set; nothing when
  // absent.
  void Delete(const T& item) {
    if (PRBNode node = Find(item)) RemoveNode(node, false);
  }

  // Removes the element equal to item without releasing it, and returns the stored element;
  // the empty value when absent.
  T Extract(const T& item) {
    PRBNode node = Find(item);
    if (node == nullptr) return T{};
    T stored = std::move(node->key);
    RemoveNode(node, true);
    return stored;
  }

  // Takes over value's nodes after clearing this tree: every handle into value now belongs
  // to this tree, and value is left empty with nothing released. Both trees must order
  // alike; the sort function and the ownership flag are not copied.
  void Assign(TRBTree& value) {
    if (&value == this) return;
    Clear();
    FPool.Swap(value.FPool);
    FRoot = value.FRoot;
    FLeftMost = value.FLeftMost;
    FRightMost = value.FRightMost;
    FCount = value.Count();
    value.FRoot = nullptr;
    value.FLeftMost = nullptr;
    value.FRightMost = nullptr;
    value.FCount = 0;
  }

  // Puts back in order a run of nodes whose elements' sort keys changed in place. The run
  // goes from first_node along the tree's links to last_node (recognised by identity), or to
  // the end of the tree when last_node does not come after first_node. Nothing happens when
  // either handle is null. The whole run is taken out before any of it goes back in, so no
  // search passes an element whose key changed; each node is then inserted again without a
  // hint, in run order. Nodes keep their identity, so handles into the run stay valid.
  //
  // An element that, re-inserted, compares equal to an element already present cannot stay.
  // When dropped is given it is appended there, not released, and the caller takes it over;
  // otherwise it is released as Delete would release it. Returns how many elements left the
  // tree this way. Throws std::bad_alloc with the tree unchanged.
  int32_t ReSort(PRBNode first_node, PRBNode last_node, std::vector<T>* dropped = nullptr) {
    if (first_node == nullptr || last_node == nullptr) return 0;
    std::vector<PRBNode> run;
    for (PRBNode node = first_node; node != nullptr; Next(node)) {
      run.push_back(node);
      if (node == last_node) break;
    }
    if (dropped != nullptr) dropped->reserve(dropped->size() + run.size());
    for (PRBNode node : run) Unlink(node);
    int32_t dropped_count = 0;
    for (PRBNode node : run) {
      if (InsertNode(node, nullptr) == node) continue;
      ++dropped_count;
      if (dropped != nullptr) {
        dropped->push_back(std::move(node->key));
      } else {
        ValueRemoved(node);
      }
      FPool.Free(node);
    }
    return dropped_count;
  }

  // A new enumerator, owned by the caller.
  std::unique_ptr<TEnumerator> GetEnumerator() const {
    return std::make_unique<TEnumerator>(*this);
  }

 protected:
  std::unique_ptr<ds::TEnumerator<T>> DoGetEnumerator() override { return GetEnumerator(); }

  // The comparison behind every search: FSortFunc(node's element, item).
  virtual int32_t Compare(PRBNode node, const T& item) const { return FSortFunc(node->key, item); }
  // Called for every element that leaves the tree by removal (not by Extract, ReSort or a
  // rejected Add): releases it through FreeValue when OwnsValues is set.
  virtual void ValueRemoved(PRBNode node) {
    if (FOwnsValues) FreeValue(node->key);
  }
  // Destroys the object an element points to; nothing for other element types.
  virtual void FreeValue(T& value) { ReleaseOwnedObject(value); }

  // Takes node out of the tree and frees it; ValueRemoved first unless extracting.
  void RemoveNode(PRBNode node, bool extracting) {
    Unlink(node);
    if (!extracting) ValueRemoved(node);
    FPool.Free(node);
    if (FCount == 0) FPool.Reset();  // an emptied tree gives its memory back
  }

  PRBNode FRoot = nullptr;
  PRBNode FLeftMost = nullptr;   // node of the smallest element
  PRBNode FRightMost = nullptr;  // node of the largest element
  int32_t FCount = 0;
  TSortFunc FSortFunc;  // replaced only together with rebuilding the tree in the new order
  bool FOwnsValues = false;

 private:
  static bool IsBlack(PRBNode node) { return node == nullptr || node->color == clRBBlack; }
  static PRBNode Minimum(PRBNode node) {
    while (node->left != nullptr) node = node->left;
    return node;
  }
  static PRBNode Maximum(PRBNode node) {
    while (node->right != nullptr) node = node->right;
    return node;
  }
  // The child on one side: right when right is true, else left.
  static PRBNode& Child(PRBNode node, bool right) { return right ? node->right : node->left; }
  // The in-order neighbour on one side (the successor when right is true); it must exist.
  static PRBNode Neighbour(PRBNode node, bool right) {
    if (Child(node, right) != nullptr) {
      node = Child(node, right);
      while (Child(node, !right) != nullptr) node = Child(node, !right);
      return node;
    }
    PRBNode parent = node->parent;
    while (node == Child(parent, right)) {
      node = parent;
      parent = parent->parent;
    }
    return parent;
  }
  static PRBNode Successor(PRBNode node) { return Neighbour(node, true); }
  static PRBNode Predecessor(PRBNode node) { return Neighbour(node, false); }

  // Puts replacement (may be null) in node's place under node's parent, or as the root.
  void ReplaceInParent(PRBNode node, PRBNode replacement) {
    PRBNode parent = node->parent;
    if (parent == nullptr) {
      FRoot = replacement;
    } else if (parent->left == node) {
      parent->left = replacement;
    } else {
      parent->right = replacement;
    }
    if (replacement != nullptr) replacement->parent = parent;
  }

  // A rotation about x that lifts x's child on one side into x's place: the right child
  // (a left rotation) when right is true, else the left child (a right rotation).
  void Rotate(PRBNode x, bool right) {
    PRBNode y = Child(x, right);
    Child(x, right) = Child(y, !right);
    if (Child(y, !right) != nullptr) Child(y, !right)->parent = x;
    ReplaceInParent(x, y);
    Child(y, !right) = x;
    x->parent = y;
  }

  // Links a detached node in its place. Returns node, or, when an element equal to node's is
  // present, that element's node (node then stays detached and unchanged in the tree).
  //
  // The ends are tested first (two comparisons); an element beyond either end is linked
  // from that end node. Otherwise the hint is tried: previous_node sorting before the
  // element and its successor after it makes previous_node the start of the search.
  PRBNode InsertNode(PRBNode node, PRBNode previous_node) {
    node->left = nullptr;
    node->right = nullptr;
    node->color = clRBRed;
    if (FRoot == nullptr) {
      node->parent = nullptr;
      node->color = clRBBlack;
      FRoot = FLeftMost = FRightMost = node;
      FCount = 1;
      return node;
    }
    const T& item = node->key;
    PRBNode start = nullptr;
    if (Compare(FLeftMost, item) > 0) start = FLeftMost;
    if (Compare(FRightMost, item) < 0) start = FRightMost;
    if (start == nullptr && previous_node != nullptr) {
      const int32_t c = Compare(previous_node, item);
      if (c == 0) return previous_node;
      // previous_node is not the last node here under a consistent order (an element after
      // the last was caught above); the test keeps a broken order from walking off the end.
      if (c < 0 && previous_node != FRightMost) {
        PRBNode successor = Successor(previous_node);
        const int32_t cs = Compare(successor, item);
        if (cs == 0) return successor;
        if (cs > 0) start = previous_node;
      }
    }
    PRBNode parent = nullptr;
    bool to_left = false;
    for (PRBNode at = start != nullptr ? start : FRoot; at != nullptr;) {
      const int32_t c = Compare(at, item);
      if (c == 0) return at;
      parent = at;
      to_left = c > 0;
      at = to_left ? at->left : at->right;
    }
    // The node goes where the descent ended, on the empty side it found: asking the order
    // again could answer otherwise and put the node over a whole subtree.
    node->parent = parent;
    if (to_left) {
      parent->left = node;
      if (parent == FLeftMost) FLeftMost = node;
    } else {
      parent->right = node;
      if (parent == FRightMost) FRightMost = node;
    }
    RepairAfterInsert(node);
    ++FCount;
    return node;
  }

  void RepairAfterInsert(PRBNode node) {
    while (node != FRoot && node->parent->color == clRBRed) {
      PRBNode parent = node->parent;
      PRBNode grand = parent->parent;  // exists: a red parent is never the root
      const bool right = parent == grand->right;
      PRBNode uncle = Child(grand, !right);
      if (!IsBlack(uncle)) {
        parent->color = clRBBlack;
        uncle->color = clRBBlack;
        grand->color = clRBRed;
        node = grand;
        continue;
      }
      if (node == Child(parent, !right)) {  // the inner grandchild: make it the outer one
        node = parent;
        Rotate(node, !right);
        parent = node->parent;
      }
      parent->color = clRBBlack;
      grand->color = clRBRed;
      Rotate(grand, right);
    }
    FRoot->color = clRBBlack;
  }

  // Takes node out of the tree without freeing it; FCount falls by one. A node with two
  // children is replaced by its successor node, relinked into its place with its colour.
  void Unlink(PRBNode node) {
    PRBNode y = node;  // the node that leaves its place
    PRBNode x;         // y's replacement, may be null
    PRBNode xp;        // x's parent after the move
    if (node->left == nullptr) {
      x = node->right;
    } else if (node->right == nullptr) {
      x = node->left;
    } else {
      y = Minimum(node->right);
      x = y->right;
    }
    if (y != node) {
      node->left->parent = y;
      y->left = node->left;
      if (y != node->right) {
        xp = y->parent;
        if (x != nullptr) x->parent = xp;
        xp->left = x;
        y->right = node->right;
        node->right->parent = y;
      } else {
        xp = y;
      }
      ReplaceInParent(node, y);
      std::swap(y->color, node->color);
    } else {
      xp = node->parent;
      ReplaceInParent(node, x);
      if (FLeftMost == node) FLeftMost = node->right == nullptr ? xp : Minimum(x);
      if (FRightMost == node) FRightMost = node->left == nullptr ? xp : Maximum(x);
    }
    if (node->color == clRBBlack) RepairAfterRemove(x, xp);
    --FCount;
  }

  // x (may be null) under xp carries one black too few.
  void RepairAfterRemove(PRBNode x, PRBNode xp) {
    while (x != FRoot && IsBlack(x)) {
      const bool right = x != xp->left;  // the side of x; its sibling w is never null
      PRBNode w = Child(xp, !right);
      if (w->color == clRBRed) {
        w->color = clRBBlack;
        xp->color = clRBRed;
        Rotate(xp, !right);
        w = Child(xp, !right);
      }
      if (IsBlack(w->left) && IsBlack(w->right)) {
        w->color = clRBRed;
        x = xp;
        xp = xp->parent;
        continue;
      }
      if (IsBlack(Child(w, !right))) {
        Child(w, right)->color = clRBBlack;
        w->color = clRBRed;
        Rotate(w, right);
        w = Child(xp, !right);
      }
      w->color = xp->color;
      xp->color = clRBBlack;
      if (Child(w, !right) != nullptr) Child(w, !right)->color = clRBBlack;
      Rotate(xp, !right);
      x = FRoot;
    }
    if (x != nullptr) x->color = clRBBlack;
  }

  // Left subtree, right subtree, then the node: ValueRemoved and destruction of each.
  void FreeSubtree(PRBNode node) {
    while (node != nullptr) {
      FreeSubtree(node->left);
      PRBNode right = node->right;
      ValueRemoved(node);
      std::destroy_at(&node->key);
      node = right;
    }
  }

  RBNodePool<TRBNode> FPool;
};

// TDictionaryRBTree<K, V>: maps keys to values in ascending key order, enumerating the
// values. With a key function (value mode; every dictionary of the system) it stores the
// values alone, in a tree ordered by the keys the function derives, recomputed at every
// comparison: a value's key must not change while it is stored. Without one (pair mode) it
// stores (key, value) pairs. No lock: one thread at a time.
//
//   TDictionaryRBTree<int64_t, TCachedPage*> pages(CompareOffsets,
//                                                  [](TCachedPage* p) { return p->Offset(); });
//   pages.SetOwnsValues(true);
//   pages.Add(page);
template <typename K, typename V>
class TDictionaryRBTree : public TCountEnumerable<V> {
 public:
  // Negative when a sorts before b, zero when equal, positive when after.
  using TSortFunc = std::function<int32_t(const K& a, const K& b)>;
  using TGetKeyFunc = std::function<K(const V& value)>;
  using TKeyValuePair = std::pair<K, V>;

  // Value mode: the values, ordered by the keys the dictionary's key function gives.
  class TRBDictionaryValueTree : public TRBTree<V> {
   public:
    using typename TRBTree<V>::PRBNode;
    explicit TRBDictionaryValueTree(const TDictionaryRBTree& parent)
        : TRBTree<V>([&parent](const V& a, const V& b) {
            K key_b = parent.FGetKeyFunc(b);
            K key_a = parent.FGetKeyFunc(a);
            return parent.FSortFunc(key_a, key_b);
          }),
          FParent(&parent) {}
    // The node whose value has this key, or null; the stored key is the left operand.
    PRBNode FindKey(const K& key) const {
      PRBNode node = this->FRoot;
      while (node != nullptr) {
        const int32_t c = FParent->FSortFunc(FParent->FGetKeyFunc(node->key), key);
        if (c == 0) return node;
        node = c < 0 ? node->right : node->left;
      }
      return nullptr;
    }
    using TRBTree<V>::RemoveNode;

   private:
    const TDictionaryRBTree* FParent;
  };

  // Pair mode: (key, value) pairs ordered by key. Releases values when OwnsValues is set
  // and keys when OwnsKeys is set (meaningful for keys that are object pointers).
  class TRBDictionaryKeyValueTree : public TRBTree<TKeyValuePair> {
   public:
    using typename TRBTree<TKeyValuePair>::PRBNode;
    explicit TRBDictionaryKeyValueTree(const TDictionaryRBTree& parent)
        : TRBTree<TKeyValuePair>([&parent](const TKeyValuePair& a, const TKeyValuePair& b) {
            return parent.FSortFunc(a.first, b.first);
          }),
          FParent(&parent) {}
    ~TRBDictionaryKeyValueTree() override { this->Clear(); }
    PRBNode FindKey(const K& key) const {
      PRBNode node = this->FRoot;
      while (node != nullptr) {
        const int32_t c = FParent->FSortFunc(node->key.first, key);
        if (c == 0) return node;
        node = c < 0 ? node->right : node->left;
      }
      return nullptr;
    }
    using TRBTree<TKeyValuePair>::RemoveNode;
    bool OwnsKeys() const { return FOwnsKeys; }
    void SetOwnsKeys(bool value) { FOwnsKeys = value; }

   protected:
    void ValueRemoved(PRBNode node) override {
      if (this->OwnsValues()) ReleaseOwnedObject(node->key.second);
      if (FOwnsKeys) ReleaseOwnedObject(node->key.first);
    }

   private:
    const TDictionaryRBTree* FParent;
    bool FOwnsKeys = false;
  };

  // Walks the values in ascending key order, or descending once the direction is reversed
  // (which may be set before the first step). Must not outlive its dictionary, nor run
  // while the dictionary changes.
  class TEnumerator : public TReversableEnumerator<V> {
   public:
    explicit TEnumerator(const TDictionaryRBTree& parent) : FParent(&parent) {}
    bool MoveNext() override {
      if (this->FDirectionReversed) return DoMovePrevious();
      if (FParent->FValueTree) return StepForward(*FParent->FValueTree, FValueNode);
      return StepForward(*FParent->FKeyValueTree, FPairNode);
    }
    V Current() const override {
      if (FValueNode != nullptr) return FValueNode->key;
      if (FPairNode != nullptr) return FPairNode->key.second;
      return V{};
    }

   protected:
    bool DoMovePrevious() override {
      if (FParent->FValueTree) return StepBackward(*FParent->FValueTree, FValueNode);
      return StepBackward(*FParent->FKeyValueTree, FPairNode);
    }

   private:
    // At the last (first) node the walk stays there and gives false.
    template <typename Tree>
    static bool StepForward(const Tree& tree, typename Tree::PRBNode& node) {
      typename Tree::PRBNode last;
      tree.Last(last);
      if (node == last) return false;
      tree.Next(node);
      return true;
    }
    template <typename Tree>
    static bool StepBackward(const Tree& tree, typename Tree::PRBNode& node) {
      typename Tree::PRBNode first;
      tree.First(first);
      if (node == first) return false;
      tree.Previous(node);
      return true;
    }

    const TDictionaryRBTree* FParent;
    typename TRBDictionaryValueTree::PRBNode FValueNode = nullptr;    // value mode
    typename TRBDictionaryKeyValueTree::PRBNode FPairNode = nullptr;  // pair mode
  };

  // sort is required. With get_key: value mode; without: pair mode. The mode never changes.
  explicit TDictionaryRBTree(TSortFunc sort, TGetKeyFunc get_key = nullptr)
      : FSortFunc(std::move(sort)), FGetKeyFunc(std::move(get_key)) {
    assert(FSortFunc);
    if (FGetKeyFunc) {
      FValueTree = std::make_unique<TRBDictionaryValueTree>(*this);
    } else {
      FKeyValueTree = std::make_unique<TRBDictionaryKeyValueTree>(*this);
    }
  }
  TDictionaryRBTree(const TDictionaryRBTree&) = delete;
  TDictionaryRBTree& operator=(const TDictionaryRBTree&) = delete;
  // Releases what the ownership flags say.
  ~TDictionaryRBTree() override {
    FKeyValueTree.reset();
    FValueTree.reset();
  }

  // Pair mode: adds (key, value). Value mode: adds value under its own key; key is ignored.
  // A key already present: nothing is stored, nothing released, nothing reported.
  void Add(const K& key, const V& value) {
    if (FValueTree) {
      FValueTree->Add(value);
    } else {
      FKeyValueTree->Add(TKeyValuePair(key, value));
    }
  }
  // Value mode: as above. Pair mode: nothing happens (no key function gives the key).
  void Add(const V& value) {
    if (FValueTree) FValueTree->Add(value);
  }

  // A present key gets value as its value (value mode: value replaces the stored value and
  // must have the same key) and the result is false; the value replaced is never released,
  // whatever OwnsValues says. An absent key: Add(key, value), result true.
  bool AddOrSetValue(const K& key, const V& value) {
    if (FValueTree) {
      if (auto node = FValueTree->FindKey(key)) {
        assert(FSortFunc(FGetKeyFunc(value), key) == 0);
        node->key = value;
        return false;
      }
    } else if (auto node = FKeyValueTree->FindKey(key)) {
      node->key.second = value;
      return false;
    }
    Add(key, value);
    return true;
  }

  // Removes the key's entry, releasing as the ownership flags say; false when absent.
  bool Delete(const K& key) {
    if (FValueTree) {
      if (auto node = FValueTree->FindKey(key)) {
        FValueTree->RemoveNode(node, false);
        return true;
      }
    } else if (auto node = FKeyValueTree->FindKey(key)) {
      FKeyValueTree->RemoveNode(node, false);
      return true;
    }
    return false;
  }

  // Removes the key's entry without releasing anything and returns its value; the empty
  // value when absent.
  V Extract(const K& key) {
    if (FValueTree) {
      if (auto node = FValueTree->FindKey(key)) return ExtractNode(*FValueTree, node);
    } else if (auto node = FKeyValueTree->FindKey(key)) {
      return ExtractNode(*FKeyValueTree, node).second;
    }
    return V{};
  }
  // Value mode: removes, without release, the stored value with value's key (possibly
  // another object) and returns it. Pair mode: the empty value, nothing removed.
  V Extract(const V& value) requires(!std::is_same_v<K, V>) {
    if (!FValueTree) return V{};
    return Extract(FGetKeyFunc(value));
  }

  // Releases what the ownership flags say.
  virtual void Clear() {
    if (FValueTree) {
      FValueTree->Clear();
    } else {
      FKeyValueTree->Clear();
    }
  }

  int32_t Count() const override {
    return FValueTree ? FValueTree->Count() : FKeyValueTree->Count();
  }

  // The value with the smallest key, or the empty value.
  V First() const { return FValueTree ? FValueTree->First() : FKeyValueTree->First().second; }

  bool ContainsKey(const K& key) const {
    return FValueTree ? FValueTree->FindKey(key) != nullptr
                      : FKeyValueTree->FindKey(key) != nullptr;
  }

  // True with the key's value, or false with the empty value.
  bool TryGetValue(const K& key, V& value) const {
    if (FValueTree) {
      if (auto node = FValueTree->FindKey(key)) {
        value = node->key;
        return true;
      }
    } else if (auto node = FKeyValueTree->FindKey(key)) {
      value = node->key.second;
      return true;
    }
    value = V{};
    return false;
  }

  bool OwnsValues() const {
    return FValueTree ? FValueTree->OwnsValues() : FKeyValueTree->OwnsValues();
  }
  void SetOwnsValues(bool value) {
    if (FValueTree) {
      FValueTree->SetOwnsValues(value);
    } else {
      FKeyValueTree->SetOwnsValues(value);
    }
  }
  // Pair mode only; value mode has no separate keys: reads false, writes nothing.
  bool OwnsKeys() const { return FKeyValueTree ? FKeyValueTree->OwnsKeys() : false; }
  void SetOwnsKeys(bool value) {
    if (FKeyValueTree) FKeyValueTree->SetOwnsKeys(value);
  }

  // A new enumerator, forwards, owned by the caller.
  std::unique_ptr<TEnumerator> GetEnumerator() const {
    return std::make_unique<TEnumerator>(*this);
  }

 protected:
  std::unique_ptr<ds::TEnumerator<V>> DoGetEnumerator() override { return GetEnumerator(); }

 private:
  template <typename Tree>
  static auto ExtractNode(Tree& tree, typename Tree::PRBNode node) {
    auto stored = std::move(node->key);
    tree.RemoveNode(node, true);
    return stored;
  }

  std::unique_ptr<TRBDictionaryValueTree> FValueTree;        // value mode, else null
  std::unique_ptr<TRBDictionaryKeyValueTree> FKeyValueTree;  // pair mode, else null
  TSortFunc FSortFunc;
  TGetKeyFunc FGetKeyFunc;  // null in pair mode
};

}  // namespace ds

#undef DS_RB_POISON
#undef DS_RB_UNPOISON
