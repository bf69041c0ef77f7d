/*
 * Tests for run lists, which map a logical position to runs of (offset, length), with
 * kSparseOffset marking a hole. TRunRecord picks the smallest encoding for one run. TRunList
 * inserts index records carrying the logical start so searches can halve. TRunListRecord holds one
 * run inline and switches to a list at the second. Saved/Load round-trip records through version
 * streams, and byte layouts are built by hand with LE and Cat, covering the current layout, the
 * layout without a typed flag, the legacy layout up to format 53 and broken input. ReferenceModel
 * is the linear walk that searches are checked against.
 */
#include "foundation/containers/RunLists.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/ByteReader.h"

namespace ds {
namespace {

// Offset value marking a hole; IsSparse is true exactly when the offset equals it.
constexpr int64_t m = kSparseOffset;
using Runs = std::vector<TRunPair>;
using Bytes = std::vector<uint8_t>;

// Iterating a record yields its pairs in run order, whether it is inline or a list.
Runs Contents(const TRunListRecord& record) {
  Runs runs;
  for (const TRunPair pair : record) runs.push_back(pair);
  return runs;
}

void AddAll(TRunListRecord& record, const Runs& runs) {
  for (const TRunPair& run : runs) record.Add(run);
}

// Returns every byte written to a fresh stream of the given version.
Bytes Saved(const TRunListRecord& record, uint32_t version = kCurrentFrameworkVersion) {
  TPLSaveStream stream(version);
  record.SaveToStream(stream);
  return stream.Bytes();
}

// Loads bytes from a save stream of the given version; the stream's position afterwards is
// returned through consumed.
void Load(TRunListRecord& record, const Bytes& bytes, uint32_t version = kCurrentFrameworkVersion,
          int64_t* consumed = nullptr) {
  // The bytes are written first and the stream rewound, so LoadFromStream reads from position 0 in
  // the version's format.
  TPLSaveStream stream(version);
  stream.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  stream.SetPosition(0);
  record.LoadFromStream(stream);
  if (consumed) *consumed = stream.Position();
}

// The low n bytes of value, least significant first; negatives come out in two's complement, so
// LE(-1, 4) is four 0xFF bytes.
Bytes LE(int64_t value, int n) {
  Bytes out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The logical start of every run, and the answer a plain walk gives for a position: the first
// run of nonzero length that holds it; value 0 is always run 0.
struct ReferenceModel {
  explicit ReferenceModel(const Runs& given) : runs(given) {
    int64_t start = 0;
    for (const TRunPair& run : runs) {
      starts.push_back(start);
      start += run.FLength;
    }
    total = start;
  }
  int32_t Find(int64_t value) const {
    if (runs.empty()) return -1;
    if (value == 0) return 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].FLength > 0 && value >= starts[i] && value < starts[i] + runs[i].FLength) {
        return static_cast<int32_t>(i);
      }
    }
    return -1;
  }
  Runs runs;
  std::vector<int64_t> starts;
  int64_t total = 0;
};

// The thresholds shown: both values up to 15 give rrInt8, up to 255 give rrInt16, up to 0xFFFFFFFF
// give rrInt32. A wide length with a 32-bit offset gives rrInt32_64, and a wide or negative offset
// with a 32-bit length gives rrInt64_32. Wide on both sides, or a negative length, gives rrInt64.
// The hole offset gives rrSparse whatever the length, and (0,0) gives rrNone.
TEST(TRunRecord, SetValueTakesTheSmallestEncoding) {
  struct Case {
    int64_t offset, length;
    TRunRecordSize expected;
  };
  for (const Case c :
       {Case{10, 15, rrInt8}, Case{15, 1, rrInt8}, Case{10, 16, rrInt16}, Case{255, 255, rrInt16},
        Case{256, 1, rrInt32}, Case{1, 65536, rrInt32}, Case{0xFFFFFFFF, 0xFFFFFFFF, rrInt32},
        Case{1, 0x100000000, rrInt32_64}, Case{0, INT64_MAX, rrInt32_64},
        Case{0x100000000, 1, rrInt64_32}, Case{-5, 1, rrInt64_32},
        Case{0x100000000, 0x100000000, rrInt64}, Case{m, 100, rrSparse}, Case{m, 0, rrSparse},
        Case{0, 0, rrNone}, Case{10, -1, rrInt64}, Case{0x100000000, -1, rrInt64},
        Case{INT64_MAX, INT64_MAX, rrInt64}}) {
    SCOPED_TRACE(testing::Message() << c.offset << ", " << c.length);
    TRunRecord record;
    record.SetValue(c.offset, c.length);
    EXPECT_EQ(record.RunSize(), c.expected);
    EXPECT_EQ(record.AsPair(), (TRunPair{c.offset, c.length}));
    EXPECT_EQ(record.IsSparse(), c.offset == m);
    // The wide forms keep nothing but the encoding byte in the record.
    if (c.expected == rrInt64) {
      EXPECT_EQ(record.Bytes(), (std::array<uint8_t, kRunRecordBytes>{rrInt64}));
    }
  }
}

// Layout traced from the cases: the encoding byte, then the offset, then the length,
// little-endian, 1+1 bytes for rrInt8, 2+2 for rrInt16, 4+4, 4+8 and 8+4 for the wider forms, and
// only a 2-byte length for rrSparse.
TEST(TRunRecord, InlineBytesAreLittleEndianWithUnusedBytesZero) {
  struct Case {
    int64_t offset, length;
    std::array<uint8_t, kRunRecordBytes> bytes;
  };
  for (const Case& c : {Case{10, 15, {rrInt8, 10, 15}}, Case{255, 16, {rrInt16, 0xFF, 0, 16, 0}},
                        Case{0x12345678, 0x100, {rrInt32, 0x78, 0x56, 0x34, 0x12, 0, 1, 0, 0}},
                        Case{7, 0x0102030405, {rrInt32_64, 7, 0, 0, 0, 5, 4, 3, 2, 1, 0, 0, 0}},
                        Case{0x0102030405, 7, {rrInt64_32, 5, 4, 3, 2, 1, 0, 0, 0, 7, 0, 0, 0}},
                        Case{m, 0x0201, {rrSparse, 1, 2}}}) {
    SCOPED_TRACE(c.offset);
    TRunRecord record;
    record.SetValue(1, 0x100000000000);  // a wide run first: overwriting must clear it
    record.SetValue(c.offset, c.length);
    EXPECT_EQ(record.Bytes(), c.bytes);
  }
}

// Runs 16 and 32 become index records holding their logical start, 10*i; every other run is
// rrInt32 because its offsets exceed 255. AbsoluteOffset works for every index and throws outside
// 0..Count-1.
TEST(TRunList, IndexRecordsCarryTheLogicalStart) {
  TRunList list;
  for (int i = 0; i < 40; ++i) list.Add(1000 + 20 * i, 10);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const bool index = i == 16 || i == 32;
    EXPECT_EQ(list.Items(i).RunSize(), index ? rrIndex : rrInt32);
    EXPECT_EQ(list.Items(i).AbsoluteOffset(), index ? 10 * i : 0);
    EXPECT_EQ(list.Items(i).AsPair(), (TRunPair{1000 + 20 * i, 10}));
    EXPECT_EQ(list.AbsoluteOffset(i), 10 * i);
  }
  EXPECT_EQ(list.RunSize(), 400);
  EXPECT_THROW(list.AbsoluteOffset(40), EListError);
  EXPECT_THROW(list.AbsoluteOffset(-1), EListError);
  EXPECT_THROW(list.Items(40), EListError);
}

// Value v lies in run v/10, which starts at 10*(v/10). At the end, 400, the search fails with
// index 40 and start 400. Beyond it, start stays 0. An empty list gives false, 0, 0.
TEST(TRunList, FindAbsoluteOffset) {
  TRunList list;
  for (int i = 0; i < 40; ++i) list.Add(i * 100, 10);
  struct Case {
    int64_t value;
    bool found;
    int32_t index;
    int64_t start;
  };
  for (const Case c :
       {Case{0, true, 0, 0}, Case{9, true, 0, 0}, Case{10, true, 1, 10}, Case{160, true, 16, 160},
        Case{169, true, 16, 160}, Case{355, true, 35, 350}, Case{399, true, 39, 390},
        // the end itself: the scan runs out, with the end's start
        Case{400, false, 40, 400},
        // beyond the end: the count alone
        Case{401, false, 40, 0}}) {
    SCOPED_TRACE(c.value);
    int32_t index = -1;
    int64_t start = -1;
    EXPECT_EQ(list.FindAbsoluteOffset(c.value, index, start), c.found);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(start, c.start);
  }
  TRunList empty;
  int32_t index = -1;
  int64_t start = -1;
  EXPECT_FALSE(empty.FindAbsoluteOffset(0, index, start));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(start, 0);
}

// Empty runs never hold a value except 0, which is always run 0. Value 5 skips run 2, of length 0,
// and lands in run 3.
TEST(TRunList, ZeroLengthRunsAreSkippedButValueZeroIsRunZero) {
  TRunList list;
  for (const TRunPair& run : Runs{{7, 0}, {100, 5}, {200, 0}, {300, 5}}) list.Add(run);
  struct Case {
    int64_t value;
    int32_t index;
    int64_t start;
  };
  for (const Case c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{4, 1, 0}, Case{5, 3, 5}}) {
    SCOPED_TRACE(c.value);
    int32_t index = -1;
    int64_t start = -1;
    EXPECT_TRUE(list.FindAbsoluteOffset(c.value, index, start));
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(start, c.start);
  }
}

// Runs merge when one ends where the next begins, and neighbouring holes merge too: {0,10}+{10,5}
// gives {0,15} and {m,3}+{m,4} gives {m,7}, so RunSize is 15+7+1 = 23.
TEST(TRunList, CompactMergesNeighboursAndRebuildsTheIndex) {
  TRunListRecord record;
  AddAll(record, {{0, 10}, {10, 5}, {m, 3}, {m, 4}, {100, 1}});
  record.Compact();
  EXPECT_EQ(Contents(record), (Runs{{0, 15}, {m, 7}, {100, 1}}));
  EXPECT_EQ(record.RunSize(), 23);

  // Pairs of contiguous runs among runs that do not touch: the index after the merge must
  // give the same answers as a plain walk.
  Runs runs;
  // Odd runs start 7 after their even partner, so each pair merges into one run of 14 and the
  // pairs stay 1000 apart; 50 runs cover 0..699.
  for (int i = 0; i < 100; ++i) runs.push_back({1000 * (i / 2) + 7 * (i % 2), 7});
  TRunListRecord pairs;
  AddAll(pairs, runs);
  pairs.Compact();
  ASSERT_EQ(pairs.Count(), 50);
  const ReferenceModel model(Contents(pairs));
  for (int64_t v = 0; v < 700; ++v) {
    int32_t index;
    int64_t start;
    ASSERT_TRUE(pairs.FindAbsoluteOffset(v, index, start)) << v;
    ASSERT_EQ(index, model.Find(v)) << v;
    ASSERT_EQ(start, model.starts[static_cast<size_t>(index)]) << v;
  }
  for (int i = 16; i < 50; i += 16) EXPECT_EQ(pairs.List()->Items(i).AbsoluteOffset(), 14 * i);
}

// Lengthening run 5 by 20 shifts every later start: run 16 moves from 160 to 180, index record 32
// from 320 to 340, and 375 falls in run 35 at 370.
TEST(TRunList, SetPairKeepsLaterStartsRight) {
  TRunListRecord record;
  for (int i = 0; i < 40; ++i) record.Add(i * 100, 10);
  record.SetPair(5, 5000, 30);  // 20 more
  EXPECT_EQ(record.RunSize(), 420);
  EXPECT_EQ(record.AbsoluteOffset(16), 180);
  EXPECT_EQ(record.List()->Items(32).AbsoluteOffset(), 340);
  int32_t index;
  int64_t start;
  EXPECT_TRUE(record.FindAbsoluteOffset(375, index, start));
  EXPECT_EQ(index, 35);
  EXPECT_EQ(start, 370);

  // Indexes without a run change nothing and read as (0, 0).
  record.SetPair(40, 1, 1);
  record.SetPair(-1, 1, 1);
  EXPECT_EQ(record.Count(), 40);
  EXPECT_EQ(record.GetPair(40), TRunPair{});
  EXPECT_EQ(record.GetPair(-1), TRunPair{});
}

// Add counts the hole in RunSize (175). Refresh recomputes it without holes (125), while
// LogicalSize and the search still count the hole, so 160 is in run 2 at 150.
TEST(TRunList, RefreshLeavesHolesOutOfRunSizeButNotOutOfTheSearch) {
  TRunListRecord record;
  AddAll(record, {{0, 100}, {m, 50}, {200, 25}});
  EXPECT_EQ(record.RunSize(), 175);
  record.Refresh();
  EXPECT_EQ(record.RunSize(), 125);
  int32_t index;
  int64_t start;
  EXPECT_TRUE(record.FindAbsoluteOffset(160, index, start));
  EXPECT_EQ(index, 2);
  EXPECT_EQ(start, 150);
  EXPECT_EQ(record.List()->LogicalSize(), 175);
}

// One run stays inline in the record's own bytes, and any value maps to it at start 0, even 500
// beyond its length of 50. The second Add moves both runs into a list. Clear zeroes the inline
// bytes.
TEST(TRunListRecord, OneRunInlineThenAList) {
  TRunListRecord record;
  EXPECT_EQ(record.Count(), 0);
  EXPECT_EQ(record.RunSize(), 0);
  int32_t index = -1;
  int64_t start = -1;
  EXPECT_FALSE(record.FindAbsoluteOffset(5, index, start));
  EXPECT_EQ(record.GetPair(0), TRunPair{});

  EXPECT_EQ(record.Add(100, 50), 0);
  EXPECT_FALSE(record.IsList());
  EXPECT_EQ(record.Data().RunSize(), rrInt16);
  EXPECT_TRUE(record.FindAbsoluteOffset(500, index, start));  // any value maps to the run
  EXPECT_EQ(index, 0);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(record.AbsoluteOffset(0), 0);
  EXPECT_EQ(record.GetPair(1), TRunPair{});

  EXPECT_EQ(record.Add(200, 10), 1);
  EXPECT_TRUE(record.IsList());
  EXPECT_EQ(record.Data().RunSize(), rrLIST);
  EXPECT_EQ(record.Count(), 2);
  EXPECT_EQ(record.RunSize(), 60);
  EXPECT_EQ(Contents(record), (Runs{{100, 50}, {200, 10}}));
  EXPECT_THROW(record.AbsoluteOffset(2), EListError);

  record.Clear();
  EXPECT_EQ(record.Count(), 0);
  EXPECT_EQ(record.Data().Bytes(), (std::array<uint8_t, kRunRecordBytes>{}));
}

// StartOffset is the offset of the first run that is not a hole, or -1 when there is none.
TEST(TRunListRecord, StartOffset) {
  struct Case {
    Runs runs;
    int64_t expected;
  };
  for (const Case& c : {Case{{}, -1}, Case{{{m, 5}}, -1}, Case{{{m, 5}, {700, 1}}, 700},
                        Case{{{300, 5}, {700, 1}}, 300}, Case{{{0, 5}}, 0}}) {
    TRunListRecord record;
    AddAll(record, c.runs);
    EXPECT_EQ(record.StartOffset(), c.expected);
  }
}

// Assign copies the source's form: a list stays a list and an inline run stays inline. Assigning
// an empty record clears the target, and assigning the target to itself changes nothing.
TEST(TRunListRecord, AssignCopiesRunsOfRecordsAndPairLists) {
  TRunListRecord list_source;
  AddAll(list_source, {{1, 2}, {m, 3}, {0x100000000, 0x100000000}});
  TRunListRecord inline_source;
  inline_source.Add(9, 8);
  const TRunListRecord empty_source;

  TRunListRecord target;
  target.Assign(list_source);
  EXPECT_EQ(Contents(target), Contents(list_source));
  target.Assign(inline_source);
  EXPECT_FALSE(target.IsList());
  EXPECT_EQ(Contents(target), (Runs{{9, 8}}));
  target.Assign(list_source);
  target.Assign(&empty_source);
  EXPECT_EQ(target.Count(), 0);
  target.Assign(target);
  EXPECT_EQ(target.Count(), 0);

  TPairList pairs;
  pairs.AddPair(5, 6);
  pairs.AddPair(m, 7);
  target.Assign(pairs);
  EXPECT_EQ(Contents(target), (Runs{{5, 6}, {m, 7}}));

  // A typed list's values are not copied: the copy is a plain list.
  TRunListRecord typed;
  // Typed list bytes: rrLIST, typed flag 1, a 4-byte class id of 2, a 4-byte count of 2, then for
  // each run an 8-byte offset, an 8-byte length and an 8-byte value, here 42 and 43.
  Bytes bytes = Cat({{rrLIST, 1},
                     LE(2, 4),
                     LE(2, 4),
                     LE(1, 8),
                     LE(1, 8),
                     LE(42, 8),
                     LE(5, 8),
                     LE(1, 8),
                     LE(43, 8)});
  Load(typed, bytes);
  target.Assign(typed);
  EXPECT_EQ(Contents(target), (Runs{{1, 1}, {5, 1}}));
  // Byte 1 is the typed flag, so 0 shows that the copy is untyped.
  EXPECT_EQ(Saved(target)[1], 0);
}

// An inline run is saved as an outer encoding byte followed by the record's full inline bytes, 14
// in all. rrInt64 is saved as the byte followed by 8+8. A list is saved as rrLIST, a typed flag of
// 0, a 4-byte count and then 8+8 per run. Loading stops exactly at the last byte.
TEST(TRunListRecord, SavedLayouts) {
  struct Case {
    const char* name;
    Runs runs;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {rrNone}},
      {"int16", {{255, 16}}, {rrInt16, rrInt16, 0xFF, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"sparse", {{m, 3}}, {rrSparse, rrSparse, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"int64", {{0x100000000, -2}}, Cat({{rrInt64}, LE(0x100000000, 8), LE(-2, 8)})},
      {"list",
       {{1, 2}, {m, 3}},
       Cat({{rrLIST, 0}, LE(2, 4), LE(1, 8), LE(2, 8), LE(m, 8), LE(3, 8)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRunListRecord record;
    AddAll(record, c.runs);
    EXPECT_EQ(Saved(record), c.bytes);
    TRunListRecord loaded;
    int64_t consumed = 0;
    Load(loaded, c.bytes, kCurrentFrameworkVersion, &consumed);
    EXPECT_EQ(consumed, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(Contents(loaded), c.runs);
    EXPECT_EQ(loaded.Data().RunSize(), record.Data().RunSize());
  }
}

// An index record is saved as the byte followed by an 8-byte offset, length and start. The start
// survives the load, so saving again gives the same bytes.
TEST(TRunListRecord, LoadedIndexRecordKeepsItsStartAndBytes) {
  const Bytes bytes = Cat({{rrIndex}, LE(500, 8), LE(20, 8), LE(160, 8)});
  TRunListRecord record;
  Load(record, bytes);
  EXPECT_EQ(record.Data().RunSize(), rrIndex);
  EXPECT_EQ(record.Data().AbsoluteOffset(), 160);
  EXPECT_EQ(Contents(record), (Runs{{500, 20}}));
  EXPECT_EQ(Saved(record), bytes);
}

// Bytes beyond what rrInt8 uses (two payload bytes) are dropped on load, so saving again writes
// zeros there.
TEST(TRunListRecord, LoadedInlineRecordDropsBytesItsEncodingDoesNotUse) {
  TRunListRecord record;
  Load(record, {rrInt8, rrInt8, 200, 9, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0xCC});
  EXPECT_EQ(Contents(record), (Runs{{200, 9}}));
  EXPECT_EQ(Saved(record), (Bytes{rrInt8, rrInt8, 200, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The typed flag byte is read only from format 62 on; formats 54 and 61 read the list without it.
// A TMemoryStream that is not a version stream is read as if it has the flag.
TEST(TRunListRecord, TypedFlagBelongsToFormat62On) {
  TRunListRecord record;
  AddAll(record, {{1, 2}, {3, 4}});
  const Bytes current = Saved(record);
  Bytes without_flag = current;
  // Removing byte 1 turns the current layout into the one without the flag.
  without_flag.erase(without_flag.begin() + 1);
  struct Case {
    uint32_t version;
    const Bytes* bytes;
  };
  for (const Case c : {Case{0x0300003D, &without_flag}, Case{0x0000003E, &current},
                       Case{kCurrentFrameworkVersion, &current}, Case{54, &without_flag}}) {
    SCOPED_TRACE(c.version);
    TRunListRecord loaded;
    int64_t consumed = 0;
    Load(loaded, *c.bytes, c.version, &consumed);
    EXPECT_EQ(Contents(loaded), (Runs{{1, 2}, {3, 4}}));
    EXPECT_EQ(consumed, static_cast<int64_t>(c.bytes->size()));
  }
  // A stream that is not a version stream carries the flag.
  TMemoryStream plain(current);
  TRunListRecord loaded;
  loaded.LoadFromStream(plain);
  EXPECT_EQ(Contents(loaded), (Runs{{1, 2}, {3, 4}}));
}

// A record reads back from the kind of stream it was written to, whatever its format: each
// format gets the layout it reads (the older layout up to 53, no typed flag from 54 to 61).
// What the older layout cannot hold is refused there, with nothing written.
TEST(TRunListRecord, ReadsBackFromTheStreamItWasWrittenTo) {
  Runs forty;
  for (int64_t i = 0; i < 40; ++i)
    forty.push_back(i % 7 == 3 ? TRunPair{m, 10} : TRunPair{i * 100, 10});
  struct Record {
    const char* name;
    Runs runs;          // added one by one, unless
    Bytes current;      // the record is loaded from these bytes of the current layout
    bool older = true;  // the older layout (formats up to 53) holds the record
  };
  // Records marked false carry what the older layout cannot hold: an index record with a nonzero
  // start, or an empty run.
  const std::vector<Record> records = {
      {"empty", {}, {}},
      {"one run", {{200, 9}}, {}},
      {"hole", {{m, 5}}, {}},
      {"wide run", {{0x100000000, 0x100000000}}, {}},
      {"two runs", {{1, 2}, {m, 3}}, {}},
      {"forty runs", forty, {}},
      {"wide form of a small run", {}, Cat({{rrInt64}, LE(7, 8), LE(3, 8)})},
      {"index record at 0", {}, Cat({{rrIndex}, LE(500, 8), LE(20, 8), LE(0, 8)})},
      {"index record at 160", {}, Cat({{rrIndex}, LE(500, 8), LE(20, 8), LE(160, 8)}), false},
      {"hole at 160", {}, Cat({{rrIndex}, LE(m, 8), LE(20, 8), LE(160, 8)}), false},
      {"empty run", {}, Cat({{rrInt64}, LE(0, 8), LE(0, 8)}), false},
      {"empty run at 0", {}, Cat({{rrIndex}, LE(0, 8), LE(0, 8), LE(0, 8)}), false},
  };
  // nullopt means a plain TMemoryStream, the form that is not a version stream. The other versions
  // fall on both sides of the boundaries at 53/54 and 61/62.
  const std::optional<uint32_t> versions[] = {
      std::nullopt, 53, 0x03000035, 54, 60, 0x0300003C, 61, 62, kCurrentFrameworkVersion};
  for (const std::optional<uint32_t> version : versions) {
    for (const Record& r : records) {
      SCOPED_TRACE(::testing::Message() << "version " << version.value_or(0) << ", " << r.name);
      TRunListRecord record;
      AddAll(record, r.runs);
      if (!r.current.empty()) Load(record, r.current);
      std::unique_ptr<TMemoryStream> stream =
          version ? std::make_unique<TPLSaveStream>(*version) : std::make_unique<TMemoryStream>();
      if (version && FormatNumber(*version) <= 53 && !r.older) {
        EXPECT_THROW(record.SaveToStream(*stream), Exception);
        EXPECT_EQ(stream->Size(), 0);
        continue;
      }
      record.SaveToStream(*stream);
      const int64_t written = stream->Size();
      stream->WriteValue<uint8_t>(0xEE);  // whatever follows belongs to the caller
      stream->SetPosition(0);
      TRunListRecord loaded;
      ASSERT_NO_THROW(loaded.LoadFromStream(*stream));
      // The reader must stop before the trailing 0xEE, so the position equals exactly what was
      // written.
      EXPECT_EQ(stream->Position(), written);
      EXPECT_EQ(loaded.Count(), record.Count());
      EXPECT_EQ(Contents(loaded), Contents(record));
      EXPECT_EQ(loaded.Data().AbsoluteOffset(), record.Data().AbsoluteOffset());
      int32_t index = -1, loaded_index = -1;
      int64_t start = -1, loaded_start = -1;
      EXPECT_EQ(loaded.FindAbsoluteOffset(25, loaded_index, loaded_start),
                record.FindAbsoluteOffset(25, index, start));
      EXPECT_EQ(loaded_index, index);
      EXPECT_EQ(loaded_start, start);
    }
  }

  // A run the older layout holds is written there as before, as a bare pair of kind 7: an
  // index record at 0 too, which reads back as the same run at the same start.
  TRunListRecord at_zero;
  Load(at_zero, Cat({{rrIndex}, LE(500, 8), LE(20, 8), LE(0, 8)}));
  // Older layout traced: a 4-byte count of 1, kind byte 7, then an 8-byte offset and an 8-byte
  // length.
  EXPECT_EQ(Saved(at_zero, 53), Cat({LE(1, 4), {7}, LE(500, 8), LE(20, 8)}));

  // A list that holds no run: the older layout reads nothing after a count of 0.
  TRunListRecord empty_list;
  Load(empty_list, Cat({{rrLIST, 0}, LE(0, 4)}));
  ASSERT_NE(empty_list.List(), nullptr);
  for (const uint32_t version : {53u, 54u, 62u}) {
    SCOPED_TRACE(version);
    const Bytes bytes = Saved(empty_list, version);
    TRunListRecord back;
    int64_t consumed = 0;
    Load(back, bytes, version, &consumed);
    EXPECT_EQ(back.Count(), 0);
    EXPECT_EQ(consumed, static_cast<int64_t>(bytes.size()));
  }

  // Typed values have no place before format 62: refused, nothing written.
  TRunListRecord typed;
  // A typed list of class 2 with one run (100, 5) carrying the 8-byte value 42; class 2 loads as
  // TRunDataList<int64_t>.
  Load(typed, Cat({{rrLIST, 1}, LE(2, 4), LE(1, 4), LE(100, 8), LE(5, 8), LE(42, 8)}));
  ASSERT_NE(dynamic_cast<TRunDataList<int64_t>*>(typed.List()), nullptr);
  for (const uint32_t version : {53u, 54u, 60u, 61u}) {
    SCOPED_TRACE(version);
    TPLSaveStream stream(version);
    EXPECT_THROW(typed.SaveToStream(stream), Exception);
    EXPECT_EQ(stream.Size(), 0);
  }
  TRunListRecord loaded;
  Load(loaded, Saved(typed, 62), 62);
  auto* numbers = dynamic_cast<TRunDataList<int64_t>*>(loaded.List());
  ASSERT_NE(numbers, nullptr);
  EXPECT_EQ(numbers->GetPairData(0), 42);
}

// Legacy layout: a 4-byte count, then per run a kind byte and the bytes of that kind. Traced
// packed 3+2: nibble 0x32 gives a 3-byte offset 0x030201 and a 2-byte length 0x0504, and the 7
// payload bytes are always consumed. A negative count, an unknown kind or an empty run yields no
// runs, and still every byte is consumed.
TEST(TRunListRecord, LegacyLayoutUpToFormat53) {
  struct Case {
    const char* name;
    Bytes bytes;
    Runs runs;
  };
  const Bytes count1 = LE(1, 4);
  const std::vector<Case> cases = {
      {"offset only", Cat({count1, {1, 2}, LE(0x1122334455, 8)}), {{0x1122334455, 0}}},
      {"length only", Cat({count1, {3, 3}, LE(77, 8)}), {{0, 77}}},
      {"hole", Cat({count1, {4, 4}, LE(77, 8)}), {{m, 77}}},
      {"32-bit pair", Cat({count1, {5, 5}, LE(0xFFFFFFFF, 4), LE(9, 4)}), {{0xFFFFFFFF, 9}}},
      {"packed 3+2", Cat({count1, {6, 6, 0x32, 1, 2, 3, 4, 5, 0, 0}}), {{0x030201, 0x0504}}},
      {"packed 0+7", Cat({count1, {6, 6, 0x07, 1, 2, 3, 4, 5, 6, 7}}), {{0, 0x07060504030201}}},
      {"unknown packed type", Cat({count1, {2, 9}, LE(5, 8)}), {}},
      {"explicit pair", Cat({count1, {7}, LE(1, 8), LE(0x100000000, 8)}), {{1, 0x100000000}}},
      {"list",
       Cat({LE(2, 4), {8}, LE(2, 4), LE(1, 8), LE(2, 8), LE(m, 8), LE(3, 8)}),
       {{1, 2}, {m, 3}}},
      {"no runs", LE(0, 4), {}},
      {"negative count", LE(-1, 4), {}},
      {"unknown kind", Cat({count1, {9}}), {}},
      {"empty run", Cat({count1, {7}, LE(0, 8), LE(0, 8)}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRunListRecord record;
    int64_t consumed = 0;
    Load(record, c.bytes, 53, &consumed);
    EXPECT_EQ(Contents(record), c.runs);
    EXPECT_EQ(consumed, static_cast<int64_t>(c.bytes.size()));
  }
}

// Each case throws, and the record, which held two runs before, is left empty with encoding rrNone
// rather than half-loaded. A huge count of 0x7FFFFFFF with too few bytes behind it is refused like
// a short stream.
TEST(TRunListRecord, BrokenStreamsAreRefusedAndLeaveTheRecordEmpty) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t version;
  };
  const Bytes huge = LE(0x7FFFFFFF, 4);
  const std::vector<Case> cases = {
      // an inline record whose own encoding byte names a pointer form or disagrees
      {"inner rrInt64", {rrInt8, rrInt64, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}, 79},
      {"inner rrIndex", {rrInt8, rrIndex, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}, 79},
      {"inner rrLIST", {rrInt8, rrLIST, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}, 79},
      {"inner differs", {rrInt8, rrInt16, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 79},
      {"unknown encoding", {10, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 79},
      {"encoding 255", {255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 79},
      {"record cut", {rrInt32, rrInt32, 1, 0, 0}, 79},
      {"wide pair cut", Cat({{rrInt64}, LE(1, 8)}), 79},
      {"index cut", Cat({{rrIndex}, LE(1, 8), LE(1, 8)}), 79},
      {"no encoding", {}, 79},
      {"huge list count", Cat({{rrLIST, 0}, huge, LE(1, 8), LE(1, 8)}), 79},
      {"list one run short", Cat({{rrLIST, 0}, LE(2, 4), LE(1, 8), LE(1, 8), LE(1, 8)}), 79},
      {"typed flag 2", Cat({{rrLIST, 2}, LE(0, 4)}), 79},
      {"unknown class id", Cat({{rrLIST, 1}, LE(3, 4), LE(0, 4)}), 79},
      {"class id cut", Cat({{rrLIST, 1}, {1, 0}}), 79},
      {"huge typed count", Cat({{rrLIST, 1}, LE(2, 4), huge, LE(1, 8), LE(1, 8), LE(1, 8)}), 79},
      {"legacy packed too long", Cat({LE(1, 4), {6, 6, 0x44, 1, 2, 3, 4, 5, 6, 7}}), 53},
      {"legacy packed nibble 15", Cat({LE(1, 4), {6, 6, 0x0F, 1, 2, 3, 4, 5, 6, 7}}), 53},
      {"legacy record cut", Cat({LE(1, 4), {5, 5, 1, 0}}), 53},
      {"legacy huge list", Cat({LE(1, 4), {8}, huge}), 53},
      {"legacy kind missing", LE(1, 4), 53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRunListRecord record;
    record.Add(1, 1);
    record.Add(5, 5);
    EXPECT_THROW(Load(record, c.bytes, c.version), Exception);
    EXPECT_EQ(record.Count(), 0);
    EXPECT_EQ(record.Data().RunSize(), rrNone);
  }
}

// Every prefix of a valid saved list, including the empty one, must throw and leave the record
// empty. This covers a plain 20-run list and a typed list of class 1 whose values take 16 bytes.
TEST(TRunListRecord, EveryCutOfASavedListIsRefused) {
  std::vector<Bytes> saved;
  TRunListRecord plain;
  for (int i = 0; i < 20; ++i) plain.Add(i * 64, 32);
  saved.push_back(Saved(plain));
  saved.push_back(Cat({{rrLIST, 1},
                       LE(1, 4),
                       LE(2, 4),
                       LE(1, 8),
                       LE(2, 8),
                       Bytes(16, 0xAB),
                       LE(m, 8),
                       LE(2, 8),
                       Bytes(16, 0xCD)}));
  for (const Bytes& bytes : saved) {
    TRunListRecord whole;
    Load(whole, bytes);
    ASSERT_GT(whole.Count(), 0);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      TRunListRecord record;
      EXPECT_THROW(
          Load(record, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut))),
          Exception);
      EXPECT_EQ(record.Count(), 0);
    }
  }
}

// Class 1 holds TGUID values of 16 bytes. The first field is stored as 4 bytes least significant
// first and the next two as 2 bytes each, while the last 8 bytes are stored in order, as the bytes
// against g1 and g2 show.
TEST(TRunDataList, ValuesTravelWithTheirRuns) {
  const TGUID g1{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  const TGUID g2{0xAABBCCDD, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  Bytes bytes = Cat({{rrLIST, 1},
                     LE(1, 4),
                     LE(2, 4),
                     LE(100, 8),
                     LE(5, 8),
                     {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16},
                     LE(m, 8),
                     LE(7, 8),
                     {0xDD, 0xCC, 0xBB, 0xAA, 1, 0, 2, 0, 3, 4, 5, 6, 7, 8, 9, 10}});
  TRunListRecord record;
  Load(record, bytes);
  auto* guids = dynamic_cast<TRunDataList<TGUID>*>(record.List());
  ASSERT_NE(guids, nullptr);
  EXPECT_EQ(guids->ClassId(), 1u);
  EXPECT_EQ(guids->GetPairData(0), g1);
  EXPECT_EQ(guids->GetPairData(1), g2);
  EXPECT_THROW(guids->GetPairData(2), EListError);
  EXPECT_EQ(Contents(record), (Runs{{100, 5}, {m, 7}}));
  EXPECT_EQ(Saved(record), bytes);

  // Compact keeps the value of the run others merge into.
  TRunDataList<int64_t> numbers;
  numbers.Add(int64_t{1}, 0, 10);
  numbers.Add(int64_t{2}, 10, 10);
  numbers.Add(int64_t{3}, 50, 10);
  // Runs 0 and 1 are contiguous and merge into {0,20}, keeping value 1; value 2 is dropped, and
  // run 50 keeps 3.
  numbers.Compact();
  ASSERT_EQ(numbers.Count(), 2);
  EXPECT_EQ(numbers.GetPairData(0), 1);
  EXPECT_EQ(numbers.GetPairData(1), 3);
  EXPECT_EQ(numbers.Pair(0), (TRunPair{0, 20}));

  // A list of one class does not read another's values.
  TMemoryStream stream;
  numbers.SaveToStream(stream);
  stream.SetPosition(0);
  TRunDataList<TGUID> other;
  EXPECT_THROW(other.LoadFromStream(stream), Exception);
  stream.SetPosition(0);
  // CreateFromStream builds a list of the class id it reads, here 2 for int64_t, and leaves the
  // stream at the position where it began.
  auto made = TRunDataListGeneric::CreateFromStream(stream);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->ClassId(), 2u);
  EXPECT_EQ(stream.Position(), 0);
}

// Random lists of every encoding width, holes and empty runs: built run by run, saved, loaded
// and searched, against a plain walk over the same runs.
TEST(TRunListRecord, RandomRoundTripsAgreeWithAPlainWalk) {
  std::mt19937_64 random(20240611);
  const int64_t widths[] = {0xF, 0xFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFF};
  auto value = [&](int64_t limit) {
    return std::uniform_int_distribution<int64_t>(0, limit)(random);
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const int count = round < 10 ? round : static_cast<int>(value(round < 50 ? 300 : 3000));
    const bool with_empty_runs = round % 3 == 0;
    Runs runs;
    for (int i = 0; i < count; ++i) {
      const int64_t offset = value(9) == 0 ? m : value(widths[value(4)]);
      int64_t length = 1 + value(widths[value(2)]);
      if (with_empty_runs && value(4) == 0) length = 0;
      runs.push_back({offset, length});
    }
    TRunListRecord built;
    AddAll(built, runs);
    const ReferenceModel model(runs);
    ASSERT_EQ(built.Count(), count);
    ASSERT_EQ(built.RunSize(), model.total);

    TRunListRecord loaded;
    Load(loaded, Saved(built));
    ASSERT_EQ(Contents(loaded), runs);
    // Saving the loaded record must reproduce the built record's bytes exactly.
    ASSERT_EQ(Saved(loaded), Saved(built));

    // Probes reach up to two beyond the total, so values past the end are tested, where the search
    // fails with index equal to the count.
    for (int probe = 0; probe < 300 && count > 1; ++probe) {
      const int64_t v = value(model.total + 2);
      int32_t index = -1;
      int64_t start = -1;
      const bool found = loaded.FindAbsoluteOffset(v, index, start);
      const int32_t expected = model.Find(v);
      if (expected < 0) {
        ASSERT_FALSE(found) << v;
        ASSERT_EQ(index, count) << v;
        continue;
      }
      ASSERT_TRUE(found) << v;
      ASSERT_EQ(start, model.starts[static_cast<size_t>(index)]) << v;
      if (index != expected) {
        // The halving may stop at an index record of length 0 that starts at the value.
        ASSERT_EQ(runs[static_cast<size_t>(index)].FLength, 0) << v;
        ASSERT_EQ(index % kRunIndexStep, 0) << v;
        ASSERT_EQ(start, v) << v;
      }
    }
    if (count > 0) {
      const int32_t i = static_cast<int32_t>(value(count - 1));
      if (loaded.IsList()) {
        EXPECT_EQ(loaded.AbsoluteOffset(i), model.starts[static_cast<size_t>(i)]);
      }
    }
  }
}

}  // namespace
}  // namespace ds
