/*
 * Tests for the generic containers: sorting, searching and enumerating a TQuickSortList, index
 * checks on TList, the kinds of TEnumerableRecord, and the locking and multi-threaded enumerators.
 * ListOf builds lists and Drain collects an enumerator's output. LockedList gives a list a monitor
 * that a locked enumeration can enter. MonitorIsFree and MonitorIsHeld probe that monitor from a
 * separate thread, so a re-entrant hold by the test thread does not hide the result. The
 * TMultiThreadedEnumerable tests feed CountingSource through worker threads and check thread
 * counts, progress reports and how a stop or a throw ends the work.
 */
#include "foundation/containers/PelliumGenerics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Threads.h"

namespace ds {
namespace {

using namespace std::chrono_literals;

// Three-way comparison returning -1, 0 or 1, the form every comparison here must take.
int32_t Ascending(const int& l, const int& r) { return l < r ? -1 : (l > r ? 1 : 0); }
// Swapping the operands reverses the order, while equal values still give 0.
int32_t Descending(const int& l, const int& r) { return Ascending(r, l); }

// The comparison goes to the constructor, so it becomes the list's own ordering, used by Sort()
// and BinarySearch when they are called with no comparison.
TQuickSortList<int> ListOf(std::vector<int> values, TComparison<int> compare = Ascending) {
  TQuickSortList<int> list(std::move(compare));
  for (int v : values) list.Add(v);
  return list;
}

// Reads Current only after a true MoveNext, so an enumerator that starts before the first element
// yields every element in order.
std::vector<int> Drain(TEnumerator<int>& e) {
  std::vector<int> seen;
  while (e.MoveNext()) seen.push_back(e.Current());
  return seen;
}

// A list others may lock through its monitor, as the framework's locked containers are.
class LockedList : public TQuickSortList<int> {
 public:
  // Returned by reference, so every caller that locks the list enters this one monitor.
  Monitor& ObjectMonitor() { return FMonitor; }

 private:
  Monitor FMonitor;
};

// True when another thread can enter the monitor within a generous time.
bool MonitorIsFree(Monitor& monitor) {
  // Enter blocks while another thread holds the monitor, so the future becomes ready only once the
  // monitor is free; after 10 s the answer is false.
  auto entered = std::async(std::launch::async, [&monitor] {
    monitor.Enter();
    monitor.Leave();
  });
  return entered.wait_for(10s) == std::future_status::ready;
}

// True when another thread cannot enter the monitor at once.
bool MonitorIsHeld(Monitor& monitor) {
  // TryEnter runs on a fresh thread, so a hold by the calling thread counts as held even though
  // that thread could re-enter.
  return !std::async(std::launch::async, [&monitor] {
            if (!monitor.TryEnter()) return false;
            monitor.Leave();
            return true;
          }).get();
}

// A TCountEnumerable that supplies only its enumerator reports a count of -1.
TEST(TCountEnumerable, PlainCountIsUnknown) {
  struct Plain : TCountEnumerable<int> {
    std::unique_ptr<TEnumerator<int>> DoGetEnumerator() override {
      return std::make_unique<EmptyEnumerator<int>>();
    }
  } plain;
  EXPECT_EQ(plain.Count(), -1);
}

// The fixed seed makes every run draw the same values. Range 3 forces many ties, which exercises
// the scans that meet equal keys. Because equal ints cannot be told apart, comparing with
// std::sort here ignores stability.
TEST(TQuickSortList, SortsLikeAnOrderedSortWithEitherComparison) {
  std::mt19937 random(12345);
  for (int count : {0, 1, 2, 3, 7, 16, 100, 1000}) {
    for (int range : {3, 1000000}) {  // many ties, few ties
      SCOPED_TRACE(testing::Message() << count << " values below " << range);
      std::vector<int> values(count);
      for (int& v : values) v = static_cast<int>(random() % range);
      for (auto compare : {Ascending, Descending}) {
        // The list's own comparison is Ascending, but Sort(compare) uses the comparison passed in
        // for this call.
        TQuickSortList<int> list = ListOf(values);
        list.Sort(compare);
        std::vector<int> expected = values;
        std::sort(expected.begin(), expected.end(),
                  [compare](int l, int r) { return compare(l, r) < 0; });
        EXPECT_EQ(list.ToArray(), expected);
      }
    }
  }
}

// With two elements the comparison runs exactly once on (first, second), and only a result above 0
// swaps them, so 0 keeps 1 before 2.
TEST(TQuickSortList, TwoElementsAreExchangedExactlyWhenTheyCompareGreater) {
  struct Case {
    int32_t result;
    std::vector<int> expected;
  };
  for (const Case& c : {Case{-1, {1, 2}}, Case{0, {1, 2}}, Case{1, {2, 1}}}) {
    SCOPED_TRACE(c.result);
    TQuickSortList<int> list = ListOf({1, 2});
    int calls = 0;
    list.Sort([&](const int& l, const int& r) {
      ++calls;
      EXPECT_EQ(std::make_pair(l, r), std::make_pair(1, 2));
      return c.result;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(list.ToArray(), c.expected);
  }
}

// The comparison throws, so any call would fail the test: lists of 0 or 1 element must return
// before comparing.
TEST(TQuickSortList, EmptyAndSingleListsAreNotCompared) {
  for (const std::vector<int>& values : {std::vector<int>{}, std::vector<int>{5}}) {
    TQuickSortList<int> list = ListOf(values);
    list.Sort([](const int&, const int&) -> int32_t { throw std::logic_error("compared"); });
    EXPECT_EQ(list.ToArray(), values);
  }
}

// The sort is not stable: equal elements are exchanged as the scans from both ends meet
// them, so three equal keys come out reversed.
TEST(TQuickSortList, EqualElementsArePlacedAsTheScansMeetThem) {
  using Tagged = std::pair<int, char>;
  struct Case {
    std::vector<Tagged> input, expected;
  };
  // Traced: 2a,1b,2c gives 1b,2a,2c. The two-key case keeps its order because a result of 0
  // exchanges nothing when there are two elements.
  const Case cases[] = {
      {{{1, 'a'}, {1, 'b'}, {1, 'c'}}, {{1, 'c'}, {1, 'b'}, {1, 'a'}}},
      {{{1, 'a'}, {1, 'b'}}, {{1, 'a'}, {1, 'b'}}},
      {{{2, 'a'}, {1, 'b'}, {2, 'c'}}, {{1, 'b'}, {2, 'a'}, {2, 'c'}}},
      {{{1, 'a'}, {1, 'b'}, {1, 'c'}, {1, 'd'}}, {{1, 'd'}, {1, 'c'}, {1, 'b'}, {1, 'a'}}},
  };
  for (const Case& c : cases) {
    TQuickSortList<Tagged> list([](const Tagged& l, const Tagged& r) {
      return l.first < r.first ? -1 : (l.first > r.first ? 1 : 0);
    });
    for (const Tagged& t : c.input) list.Add(t);
    list.Sort();
    EXPECT_EQ(list.ToArray(), c.expected);
  }
}

// Random -1/0/1 results are no consistent order. The check is only that the sort ends and the
// output is a permutation of 0..499, with nothing lost or doubled.
TEST(TQuickSortList, ACompareThatIsNoOrderKeepsTheElements) {
  std::mt19937 random(7);
  std::vector<int> values(500);
  for (int i = 0; i < 500; ++i) values[i] = i;
  TQuickSortList<int> list = ListOf(values);
  list.Sort([&](const int&, const int&) { return static_cast<int32_t>(random() % 3) - 1; });
  std::vector<int> sorted = list.ToArray();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, values);
}

// Index is the first position whose element does not sort before the item, and the result is true
// when that element compares equal. Traced in {1,3,3,3,5}: 3 gives 1, the first of the three 3s; 4
// gives 4, at the 5, not found; 6 gives 5, the count. Index starts at -99 to prove it is always
// written.
TEST(TQuickSortList, BinarySearchFindsTheFirstPlaceThatDoesNotSortBefore) {
  struct Case {
    std::vector<int> list;
    int item;
    int32_t index;
    bool found;
  };
  const Case cases[] = {
      {{}, 4, 0, false},
      {{1, 3, 3, 3, 5}, 0, 0, false},
      {{1, 3, 3, 3, 5}, 1, 0, true},
      {{1, 3, 3, 3, 5}, 3, 1, true},
      {{1, 3, 3, 3, 5}, 4, 4, false},
      {{1, 3, 3, 3, 5}, 5, 4, true},
      {{1, 3, 3, 3, 5}, 6, 5, false},
      {{7, 7, 7}, 7, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.item << " in " << testing::PrintToString(c.list));
    const TQuickSortList<int> list = ListOf(c.list);
    int32_t index = -99;
    EXPECT_EQ(list.BinarySearch(c.item, index), c.found);
    EXPECT_EQ(index, c.index);
  }
}

// The list element arrives as the left operand and the probe as the right, so -30 matches 30 at
// index 2.
TEST(TQuickSortList, BinarySearchPassesTheListElementAsTheLeftOperand) {
  const TQuickSortList<int> list = ListOf({10, 20, 30, 40});
  int32_t index = -1;
  EXPECT_TRUE(list.BinarySearch(-30, index, [](const int& element, const int& probe) {
    EXPECT_GT(element, 0);
    EXPECT_LT(probe, 0);
    return Ascending(element, -probe);
  }));
  EXPECT_EQ(index, 2);
}

// Without its own comparison the list uses the comparer. Under descending order 8 is not found and
// lands at index 1, because 7 is the first element that does not sort before 8.
TEST(TQuickSortList, APlainListSortsAndSearchesWithItsComparer) {
  TQuickSortList<int> list(TComparer<int>::Construct(Descending));
  for (int v : {2, 9, 4, 7}) list.Add(v);
  list.Sort();
  EXPECT_EQ(list.ToArray(), (std::vector<int>{9, 7, 4, 2}));
  int32_t index = -1;
  EXPECT_TRUE(list.BinarySearch(4, index));
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(list.BinarySearch(8, index));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(list.IndexOf(7), 1);
}

// The comparison passed to the constructor decides the order: 3,2,1, with 1 at index 2.
TEST(TQuickSortList, ItsComparisonGoesBeforeTheComparer) {
  TQuickSortList<int> list = ListOf({3, 1, 2}, Descending);
  list.Sort();
  EXPECT_EQ(list.ToArray(), (std::vector<int>{3, 2, 1}));
  int32_t index = -1;
  EXPECT_TRUE(list.BinarySearch(1, index));
  EXPECT_EQ(index, 2);
}

// Both directions are checked for empty, single and three-element lists. ReversedEnumerator works
// directly in a range-for.
TEST(TQuickSortList, EnumeratesForwardsAndReversed) {
  for (const std::vector<int>& values :
       {std::vector<int>{}, std::vector<int>{4}, std::vector<int>{1, 2, 3}}) {
    SCOPED_TRACE(testing::PrintToString(values));
    const TQuickSortList<int> list = ListOf(values);
    EXPECT_EQ(Drain(*list.GetEnumerator()), values);
    std::vector<int> reversed;
    for (int v : list.ReversedEnumerator()) reversed.push_back(v);
    EXPECT_EQ(reversed, std::vector<int>(values.rbegin(), values.rend()));
  }
}

// Stepping back from the start wraps to the last element. Repeated failed MoveNext calls at the
// end add no extra steps, so one MovePrevious lands on 3 again.
TEST(TQuickSortList, EnumeratorStepsBackFromWhereItIs) {
  const TQuickSortList<int> list = ListOf({1, 2, 3});
  auto e = list.GetEnumerator();
  ASSERT_TRUE(e->MovePrevious());  // from before the first element to the last
  EXPECT_EQ(e->Current(), 3);
  ASSERT_TRUE(e->MovePrevious());
  EXPECT_EQ(e->Current(), 2);
  ASSERT_TRUE(e->MoveNext());
  EXPECT_EQ(e->Current(), 3);
  EXPECT_FALSE(e->MoveNext());
  EXPECT_FALSE(e->MoveNext());
  ASSERT_TRUE(e->MovePrevious());  // past the end it steps back onto the last element
  EXPECT_EQ(e->Current(), 3);
}

// Insert accepts an index up to Count, so 2 is allowed with two elements and 3 is refused. Remove
// returns the old index or -1. Capacity may not drop below Count, but it may equal Count without
// losing elements.
TEST(TList, ChecksIndexesAndKeepsElementsInPlace) {
  TList<std::string> list(TComparer<std::string>::Default());
  list.Add("b");
  list.Insert(0, "a");
  list.Insert(2, "c");
  EXPECT_EQ(list.ToArray(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(list.Remove("b"), 1);
  EXPECT_EQ(list.Remove("x"), -1);
  list.Exchange(0, 1);
  EXPECT_EQ(list.First(), "c");
  EXPECT_EQ(list.Last(), "a");
  for (int32_t bad : {-1, 2}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(list[bad], EListError);
    EXPECT_THROW(list.Delete(bad), EListError);
  }
  EXPECT_THROW(list.Insert(3, "d"), EListError);
  // Two elements are held, so a capacity of 1 is refused.
  EXPECT_THROW(list.SetCapacity(1), EListError);
  list.SetCapacity(100);
  EXPECT_GE(list.Capacity(), 100);
  list.SetCapacity(2);
  EXPECT_EQ(list.ToArray(), (std::vector<std::string>{"c", "a"}));
  list.Clear();
  EXPECT_THROW(list.First(), EListError);
}

// Once exhausted, MoveNext keeps returning false.
TEST(TSingleEnum, YieldsItsValueOnce) {
  TSingleEnum<std::string> e("one");
  ASSERT_TRUE(e.MoveNext());
  EXPECT_EQ(e.Current(), "one");
  EXPECT_FALSE(e.MoveNext());
  EXPECT_FALSE(e.MoveNext());
}

// Each case is read twice, through GetEnumerator and through a range-for, and both must agree. A
// default record is a single holding 0. An empty function, a function returning null and a null
// enumerable all yield nothing, and none of them throws.
TEST(TEnumerableRecord, EachKindYieldsItsElements) {
  const TQuickSortList<int> list = ListOf({5, 6});
  struct Case {
    const char* name;
    TEnumerableRecord<int> record;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"zero record", TEnumerableRecord<int>{}, {0}},
      {"single", TEnumerableRecord<int>::New(8), {8}},
      {"function",
       TEnumerableRecord<int>::New(TGetEnumeratorFunction<int>(
           [&list] { return std::unique_ptr<TEnumerator<int>>(list.GetEnumerator()); })),
       {5, 6}},
      {"empty function", TEnumerableRecord<int>::New(TGetEnumeratorFunction<int>()), {}},
      {"function giving nothing",
       TEnumerableRecord<int>::New(TGetEnumeratorFunction<int>([] { return nullptr; })),
       {}},
      {"enumerable",
       TEnumerableRecord<int>::New(const_cast<TQuickSortList<int>*>(&list), false),
       {5, 6}},
      {"missing enumerable",
       TEnumerableRecord<int>::New(static_cast<TList<int>*>(nullptr), true),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Drain(*c.record.GetEnumerator()), c.expected);
    std::vector<int> looped;
    for (int v : c.record) looped.push_back(v);
    EXPECT_EQ(looped, c.expected);
  }
  EXPECT_EQ(cases[0].record.FType, eSingle);
}

// A plain TQuickSortList has no monitor, so asking for a locked enumeration throws.
TEST(TEnumerableRecord, LockingAnEnumerableWithoutAMonitorIsRefused) {
  TQuickSortList<int> list;
  EXPECT_THROW(TEnumerableRecord<int>::New(&list, true), Exception);
}

// A locked enumerator enters the monitor when it is created and leaves only when it is destroyed.
// It also sees elements added during its life by the owning thread.
TEST(TEnumerableRecord, ALockedEnumerationHoldsTheMonitorUntilFreed) {
  LockedList list;
  list.Add(1);
  list.Add(2);
  auto e = TEnumerableRecord<int>::New(&list, true).GetEnumerator();
  EXPECT_TRUE(MonitorIsHeld(list.ObjectMonitor()));
  // The owning thread itself may enter again (the monitor is re-entrant) and change the list.
  list.ObjectMonitor().Enter();
  list.Add(3);
  list.ObjectMonitor().Leave();
  EXPECT_EQ(Drain(*e), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(MonitorIsHeld(list.ObjectMonitor()));

  // A thread that wants the monitor waits until the enumerator is freed.
  std::atomic<bool> freed{false};
  // std::scoped_lock accepts Monitor, so Monitor offers lock and unlock.
  auto waiter = std::async(std::launch::async, [&] {
    std::scoped_lock lock(list.ObjectMonitor());
    return freed.load();
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // freed is set before the reset, so a waiter that reads true proved it got in only after the
  // enumerator was freed.
  freed = true;
  e.reset();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());

  // With locking off, the monitor stays free while the enumerator lives.
  auto unlocked = TEnumerableRecord<int>::New(&list, false).GetEnumerator();
  EXPECT_TRUE(MonitorIsFree(list.ObjectMonitor()));
}

// MovePrevious is forwarded only to a child that can step back. The refused step leaves the
// position at the start, so Drain still sees 1,2. A null child yields nothing, and Current gives
// 0.
TEST(TLockedEnumerator, StepsBackOnlyOverAReversibleChild) {
  Monitor monitor;
  TQuickSortList<int> list = ListOf({1, 2});
  {
    const TList<int>& plain = list;  // the plain list's enumerator cannot step back
    TLockedEnumerator<int> e(&monitor, plain.GetEnumerator());
    EXPECT_FALSE(e.MovePrevious());
    EXPECT_EQ(Drain(e), (std::vector<int>{1, 2}));
  }
  {
    TLockedEnumerator<int> e(&monitor, list.GetEnumerator());
    ASSERT_TRUE(e.MovePrevious());
    EXPECT_EQ(e.Current(), 2);
  }
  TLockedEnumerator<int> without_child(&monitor, nullptr);
  EXPECT_FALSE(without_child.MoveNext());
  EXPECT_FALSE(without_child.MovePrevious());
  EXPECT_EQ(without_child.Current(), 0);
}

// Writers rewrite every element under the monitor while readers enumerate it locked from
// other threads: each enumeration sees one generation only.
TEST(TLockedEnumerator, EnumerationsFromSeveralThreadsSeeNoHalfMadeChange) {
  LockedList list;
  for (int i = 0; i < 64; ++i) list.Add(0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int generation = 1; !stop; ++generation) {
      std::scoped_lock lock(list.ObjectMonitor());
      for (int32_t i = 0; i < list.Count(); ++i) list[i] = generation;
    }
  });
  std::vector<std::future<int>> readers;
  for (int r = 0; r < 4; ++r) {
    readers.push_back(std::async(std::launch::async, [&] {
      int mixed = 0;
      for (int pass = 0; pass < 200; ++pass) {
        std::set<int> seen;
        for (int v : TEnumerableRecord<int>::New(&list, true)) seen.insert(v);
        mixed += seen.size() != 1;
      }
      return mixed;
    }));
  }
  for (auto& reader : readers) EXPECT_EQ(reader.get(), 0);
  stop = true;
  writer.join();
}

// A source of 0..count-1.
class CountingSource : public TEnumerator<int> {
 public:
  // FNext starts at -1 and MoveNext pre-increments it, so the values run 0..count-1. The optional
  // flag lets a test observe when an owner deletes the source.
  explicit CountingSource(int count, bool* destroyed = nullptr)
      : FCount(count), FDestroyed(destroyed) {}
  ~CountingSource() override {
    if (FDestroyed != nullptr) *FDestroyed = true;
  }
  bool MoveNext() override { return ++FNext < FCount; }
  int Current() const override { return FNext; }

 private:
  int FCount;
  bool* FDestroyed;
  int FNext = -1;
};

// A source passed by reference is not owned. The default thread count is the processor count minus
// one when there are more than two processors.
TEST(TMultiThreadedEnumerable, MaxThreadsFollowsTheProcessorCount) {
  CountingSource source(0);
  TMultiThreadedEnumerable<int> m(source, 10);
  const int processors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(m.MaxThreads(), processors > 2 ? processors - 1 : processors);
  EXPECT_FALSE(m.OwnsEnum());
}

// 2000 elements on at most 4 threads: each element is hit exactly once, never on the calling
// thread, and every worker carries the name checked below.
TEST(TMultiThreadedEnumerable, EveryElementIsProcessedOnceOnWorkerThreads) {
  constexpr int kCount = 2000;
  CountingSource source(kCount);
  TMultiThreadedEnumerable<int> m(source, kCount);
  m.SetMaxThreads(4);
  std::vector<std::atomic<int>> hits(kCount);
  std::mutex names_lock;
  std::set<std::string> names;
  std::set<std::thread::id> threads;
  // hits is atomic, and both sets are guarded by names_lock.
  m.Process([&](int item, bool&) {
    ++hits[item];
    std::string name = CurrentThreadName();
    std::scoped_lock lock(names_lock);
    names.insert(std::move(name));
    threads.insert(std::this_thread::get_id());
  });
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  EXPECT_EQ(names, std::set<std::string>{"TMultiThreadedE"});
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_LE(threads.size(), 4u);
}

// The callback with no item runs once per started thread. An expected count of 0 or less starts
// none, 1 runs on the caller, and larger counts are capped by both the count and SetMaxThreads(4).
// After that pass, an item pass still sees all 10 elements whenever any thread runs.
TEST(TMultiThreadedEnumerable, ThreadCountIsBoundedByTheExpectedCount) {
  struct Case {
    int64_t max;
    int calls;
    bool on_caller;
  };
  for (const Case c : {Case{0, 0, false}, Case{-5, 0, false}, Case{1, 1, true}, Case{3, 3, false},
                       Case{100, 4, false}}) {
    SCOPED_TRACE(c.max);
    CountingSource source(10);
    TMultiThreadedEnumerable<int> m(source, c.max);
    m.SetMaxThreads(4);
    std::atomic<int> calls{0};
    std::atomic<bool> on_caller{false};
    const auto caller = std::this_thread::get_id();
    m.Process([&] {
      ++calls;
      if (std::this_thread::get_id() == caller) on_caller = true;
    });
    EXPECT_EQ(calls.load(), c.calls);
    EXPECT_EQ(on_caller.load(), c.on_caller);

    std::atomic<int> items{0};
    m.Process([&](int, bool&) { ++items; });
    EXPECT_EQ(items.load(), c.calls == 0 ? 0 : 10);
  }
}

// A report fires each time the whole percentage of processed/max grows. Traced: max 250 with 100
// items adds 0.4 % per item, so 40 whole steps give 40 reports, ending at 0.4. Reports arrive in
// non-decreasing order.
TEST(TMultiThreadedEnumerable, ProgressIsReportedWhenTheWholePercentageGrows) {
  struct Case {
    int64_t max;
    int count, reports;
  };
  for (const Case c :
       {Case{1000, 1000, 100}, Case{50, 50, 50}, Case{7, 7, 7}, Case{250, 100, 40}}) {
    SCOPED_TRACE(c.max);
    CountingSource source(c.count);
    TMultiThreadedEnumerable<int> m(source, c.max);
    m.SetMaxThreads(3);
    std::vector<float> fractions;  // written under the enumerable's monitor
    m.SetOnProgress([&](bool& next, float fraction) {
      EXPECT_TRUE(next);
      fractions.push_back(fraction);
    });
    std::atomic<int> items{0};
    m.Process([&](int, bool&) { ++items; });
    EXPECT_EQ(items.load(), c.count);
    EXPECT_EQ(static_cast<int>(fractions.size()), c.reports);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_FLOAT_EQ(fractions.back(), static_cast<float>(c.count) / static_cast<float>(c.max));
  }
}

// The third report, at 3 %, is reached on the 30th element taken, which is element 29. Setting
// next to false drops that element only, and the other workers carry on to the remaining 999.
TEST(TMultiThreadedEnumerable, AProgressHandlerStopsOnlyTheWorkerThatTookTheElement) {
  constexpr int kCount = 1000;
  CountingSource source(kCount);
  TMultiThreadedEnumerable<int> m(source, kCount);
  m.SetMaxThreads(4);
  std::atomic<int> reports{0};
  m.SetOnProgress([&](bool& next, float) { next = ++reports != 3; });
  std::vector<std::atomic<int>> hits(kCount);
  m.Process([&](int item, bool&) { ++hits[item]; });
  int processed = 0;
  for (auto& h : hits) processed += h.load();
  EXPECT_EQ(processed, kCount - 1);
  EXPECT_EQ(hits[29].load(), 0);  // the element that reached 3 %
}

// With one thread the run is on the caller. Element 4 is still processed, and its stop ends the
// whole run.
TEST(TMultiThreadedEnumerable, OnTheCallingThreadAStopEndsTheRun) {
  CountingSource source(100);
  TMultiThreadedEnumerable<int> m(source, 100);
  m.SetMaxThreads(1);
  std::vector<int> processed;
  m.Process([&](int item, bool& next) {
    processed.push_back(item);
    next = item < 4;
  });
  EXPECT_EQ(processed, (std::vector<int>{0, 1, 2, 3, 4}));
}

// An expected count of 0 gives no progress, and enumerating m directly yields the source in order.
TEST(TMultiThreadedEnumerable, NoExpectedCountMeansNoProgressReports) {
  CountingSource source(3);
  TMultiThreadedEnumerable<int> m(source, 0);
  int reports = 0;
  m.SetOnProgress([&](bool&, float) { ++reports; });
  EXPECT_EQ(Drain(*m.GetEnumerator()), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(reports, 0);
}

// A source passed in a unique_ptr is owned. The throw on element 10 ends that worker alone, so the
// other 499 elements are processed. The source is freed only when m is destroyed, not when Process
// returns.
TEST(TMultiThreadedEnumerable, AFailingWorkerEndsAloneAndTheOwnedSourceIsFreed) {
  bool destroyed = false;
  {
    TMultiThreadedEnumerable<int> m(std::make_unique<CountingSource>(500, &destroyed), 500);
    m.SetMaxThreads(3);
    EXPECT_TRUE(m.OwnsEnum());
    std::atomic<int> processed{0};
    m.Process([&](int item, bool&) {
      if (item == 10) throw std::runtime_error("worker failed");
      ++processed;
    });
    EXPECT_EQ(processed.load(), 499);
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace ds
