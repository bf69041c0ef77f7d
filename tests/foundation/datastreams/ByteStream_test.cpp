/*
 * Tests a byte info that maps logical data positions onto its parent through a list of runs, and
 * the byte reader built from it. A run whose offset is the sparse marker is a hole that reads as
 * zeros. Each test builds a Fixture so the byte info has a volume info as its parent, then fills
 * the run list. It then checks position mapping, counts, reads against a patterned parent stream,
 * refusals that leave every position untouched, and the saved record. Saved and Load round-trip a
 * record through a save stream of the current framework version. The last tests cover the Assign
 * and save rules of the expanded and encrypted-parent info classes.
 */
#include "foundation/datastreams/ByteStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/ByteReader.h"

namespace ds {
namespace {

// Runs with this offset are holes: Expected gives zeros for them, and the counting tests leave
// them out of NonSparseCount.
constexpr int64_t m = kSparseOffset;
using Runs = std::vector<TRunPair>;
using Bytes = std::vector<uint8_t>;

// Bytes vary with position, so a read from the wrong place shows up: i = 1 gives 7 ^ 0 = 7, and i
// = 300 gives 2100 ^ 1, whose low byte is 53.
uint8_t PatternByte(int64_t i) { return static_cast<uint8_t>((i * 7) ^ (i >> 8)); }

Bytes Pattern(int64_t size) {
  Bytes bytes(static_cast<size_t>(size));
  for (int64_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = PatternByte(i);
  return bytes;
}

// A byte info over a volume info (the parent info a reader needs).
struct Fixture {
  // volume is declared before info, so it is built first and destroyed last, and the parent
  // pointer stays valid for the whole life of info.
  explicit Fixture(const Runs& runs) : info(&volume) {
    for (const TRunPair& run : runs) info.RunInfo()->Add(run);
  }
  TDataInfo volume;
  TByteInfo info;
};

// What the data holds at each logical position: the parent's byte, or 0 in a hole.
Bytes Expected(const Runs& runs, const Bytes& parent) {
  // Runs are laid end to end in logical order: {{1000, 10}, {5000, 20}} yields parent[1000..1009]
  // followed by parent[5000..5019], 30 bytes in all.
  Bytes out;
  for (const TRunPair& run : runs) {
    for (int64_t i = 0; i < run.FLength; ++i) {
      out.push_back(run.IsSparse() ? 0 : parent[static_cast<size_t>(run.FOffset + i)]);
    }
  }
  return out;
}

// Serializes the info's record alone into a fresh save stream and returns its bytes, so tests can
// compare records byte for byte.
Bytes Saved(TDataInfo& info) {
  TPLSaveStream stream(kCurrentFrameworkVersion);
  info.SaveToStream(stream);
  return stream.Bytes();
}

void Load(TDataInfo& info, const Bytes& bytes) {
  TPLSaveStream stream(kCurrentFrameworkVersion);
  stream.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  // Writing leaves the stream at its end, and LoadFromStream must start from the first byte.
  stream.SetPosition(0);
  info.LoadFromStream(stream);
}

// Two runs of length -9e18 each, as a loaded record may hold: their total wraps around to about
// 4.5e17, and the search for a position past 0 finds the second run, which starts at -9e18.
constexpr int64_t kWrappingLength = -9'000'000'000'000'000'000;
// Lies below the wrapped total of the two runs, so it falls inside the second run, at a distance
// from that run's start that overflows a plain int64 subtraction.
constexpr int64_t kFarPosition = 400'000'000'000'000'000;
Runs WrappingRuns() { return {{0, kWrappingLength}, {0, kWrappingLength}}; }

TEST(TByteInfo, MapsPositionsThroughItsRuns) {
  Fixture f({{1000, 10}, {5000, 20}});
  EXPECT_EQ(f.info.DataSize(), 30);
  EXPECT_EQ(f.info.RunCount(), 2);
  EXPECT_FALSE(f.info.IsDataContiguous());
  struct Case {
    int64_t position, parent;
  };
  // Logical 10 is the first byte of the second run, so it maps to 5000. Positions at or past the
  // total of 30 come back unchanged, because no run holds them.
  for (const Case c : {Case{0, 1000}, Case{9, 1009}, Case{10, 5000}, Case{15, 5005}, Case{29, 5019},
                       Case{30, 30}, Case{1000, 1000}}) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(f.info.GetParentPosition(c.position), c.parent);
  }

  // Loaded runs may hold any lengths: a position far from its run's start maps with
  // wrap-around instead of overflowing.
  Fixture wrapped(WrappingRuns());
  // The expected value is the position minus the second run's start of -9e18 plus its offset of 0,
  // computed with wrap-around.
  EXPECT_EQ(wrapped.info.GetParentPosition(kFarPosition),
            WrappingSub(kFarPosition, kWrappingLength));

  // One inline run maps every position, also past its end.
  Fixture single({{100, 10}});
  // Unlike the two-run fixture above, a lone run adds its offset even past its end: 50 maps to 100
  // + 50.
  EXPECT_EQ(single.info.GetParentPosition(5), 105);
  EXPECT_EQ(single.info.GetParentPosition(50), 150);
  EXPECT_TRUE(single.info.IsDataContiguous());

  // Root positions go through each byte info of the chain.
  TByteInfo inner(&f.info);
  inner.RunInfo()->Add(12, 5);
  inner.RunInfo()->Add(2, 5);
  // Logical 7 lies in inner's second run (logical 5..9), so 2 + (7 - 5) = 4.
  EXPECT_EQ(inner.GetParentPosition(7), 4);
  // 4 maps through inner, then f.info maps 4 within its first run to 1004. Likewise, 1 goes to 13
  // in inner's first run, and 13 lies in f.info's second run at 5000 + 3.
  EXPECT_EQ(inner.GetRootParentPosition(7), 1004);
  EXPECT_EQ(inner.GetRootParentPosition(1), 5003);
}

TEST(TByteInfo, CountsWithAndWithoutHoles) {
  Fixture f({{0, 100}, {m, 50}, {200, 25}});
  // The 50-byte hole is left out of the non-sparse count but included in the block counts, which
  // give 100 + 50 + 25.
  EXPECT_EQ(f.info.NonSparseCount(), 125);
  EXPECT_EQ(f.info.BlockCountTrue(), 175);
  EXPECT_EQ(f.info.BlockCount(), 175);
  Fixture empty({});
  EXPECT_EQ(empty.info.NonSparseCount(), 0);
  EXPECT_EQ(empty.info.BlockCountTrue(), 0);
  EXPECT_EQ(empty.info.DataSize(), 0);
}

TEST(TByteReader, ReadsRunByRunAndPutsTheParentBack) {
  const Bytes parent_bytes = Pattern(6000);
  TMemoryStream parent(parent_bytes);
  Fixture f({{1000, 10}, {5000, 20}});
  std::unique_ptr<TDataReader> reader = f.info.CreateDataReader(&parent);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->ClassType().name, "TByteReader");
  EXPECT_EQ(reader->Size(), 30);

  // The parent position is set to a value the reader has no use for, to show that a read puts it
  // back.
  parent.SetPosition(123);
  Bytes out(40, 0xEE);
  // Asking for 40 bytes delivers only the 30 the runs hold, and the position stops at the data
  // size.
  EXPECT_EQ(reader->Read(out.data(), 40), 30);
  EXPECT_EQ(reader->Position(), 30);
  EXPECT_EQ(parent.Position(), 123);
  out.resize(30);
  EXPECT_EQ(out, Expected({{1000, 10}, {5000, 20}}, parent_bytes));
  EXPECT_EQ(reader->Read(out.data(), 1), 0);  // at the end

  // A parent that delivers only 5 bytes of the second run.
  TMemoryStream short_parent(Pattern(5005));
  reader = f.info.CreateDataReader(&short_parent);
  Bytes cut(30);
  // 10 bytes of the first run plus the 5 the parent has at 5000..5004: the read stops at the
  // parent's short delivery and reports that count.
  EXPECT_EQ(reader->Read(cut.data(), 30), 15);
  EXPECT_EQ(reader->Position(), 15);
}

TEST(TByteReader, HolesReadAsZerosAtEveryPositionAndCount) {
  const Bytes parent_bytes = Pattern(3000);
  const Runs runs = {{m, 4}, {100, 10}, {m, 7}, {2000, 20}, {50, 1}, {m, 3}};
  TMemoryStream parent(parent_bytes);
  Fixture f(runs);
  // A hole read from the parent would show the parent's first bytes (a memory stream takes
  // the marker's negative position as 0), and those are not zeros.
  ASSERT_NE(parent_bytes[1], 0);
  // With these runs, 4 + 10 + 7 + 20 + 1 + 3 = 45 logical bytes.
  const Bytes expected = Expected(runs, parent_bytes);
  const auto size = static_cast<int64_t>(expected.size());
  std::unique_ptr<TDataReader> reader = f.info.CreateDataReader(&parent);
  // Every start from 0 to the end, and every count up to two past the size, so each read starts,
  // ends or crosses a hole or run border somewhere.
  for (int64_t position = 0; position <= size; ++position) {
    for (int32_t count = 1; count <= size + 2; ++count) {
      SCOPED_TRACE(testing::Message() << position << " " << count);
      reader->SetPosition(position);
      Bytes out(static_cast<size_t>(count), 0xEE);
      const int32_t n = reader->Read(out.data(), count);
      // At position == size nothing is left, and want is 0.
      const int64_t want = std::min<int64_t>(count, size - position);
      ASSERT_EQ(n, want);
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + n, expected.begin() + position));
    }
  }
}

TEST(TByteReader, RefusesWhatItCannotReadRight) {
  const Bytes parent_bytes = Pattern(100);
  struct Case {
    const char* name;
    Runs runs;
    int64_t position;
    bool with_parent_info;
    bool with_parent_stream;
  };
  for (const Case& c : {
           // Each case must read 0 bytes, leave the buffer filled with 0xEE, and keep both the
           // reader position and the parent's position at 7. The INT64_MAX case would overflow
           // when the position is added to the run offset.
           Case{"negative position", {{10, 20}}, -5, true, true},
           Case{"past the end", {{10, 20}}, 20, true, true},
           Case{"no parent info", {{10, 20}}, 0, false, true},
           Case{"no parent stream", {{10, 20}}, 0, true, false},
           Case{"no runs", {}, 0, true, true},
           Case{"negative run offset", {{-5, 20}}, 0, true, true},
           Case{"run offset at the 64-bit limit", {{INT64_MAX, 20}}, 3, true, true},
           Case{"negative run length", WrappingRuns(), 1, true, true},
           Case{"position far from its run's start", WrappingRuns(), kFarPosition, true, true},
       }) {
    SCOPED_TRACE(c.name);
    TMemoryStream parent(parent_bytes);
    parent.SetPosition(7);
    Fixture f(c.runs);
    // Clears the volume parent after the fixture set it, so the reader sees a byte info without a
    // parent info.
    if (!c.with_parent_info) f.info.SetParentInfo(nullptr);
    std::unique_ptr<TDataReader> reader =
        f.info.CreateDataReader(c.with_parent_stream ? &parent : nullptr);
    ASSERT_NE(reader, nullptr);
    reader->SetPosition(c.position);
    Bytes out(8, 0xEE);
    EXPECT_EQ(reader->Read(out.data(), 8), 0);
    EXPECT_EQ(out, Bytes(8, 0xEE));
    EXPECT_EQ(reader->Position(), c.position);
    EXPECT_EQ(parent.Position(), 7);
  }
}

TEST(TByteInfo, SavedRecordIsTheRunRecord) {
  Fixture f({{1000, 10}, {m, 20}});
  // A byte info saves exactly its run record and nothing of its own.
  const Bytes bytes = Saved(f.info);
  TPLSaveStream expected(kCurrentFrameworkVersion);
  f.info.RunInfo()->SaveToStream(expected);
  EXPECT_EQ(bytes, expected.Bytes());
  EXPECT_EQ(bytes.size(), 2u + 4u + 32u);

  TByteInfo loaded;
  Load(loaded, bytes);
  EXPECT_EQ(loaded.RunCount(), 2);
  EXPECT_EQ(loaded.RunInfo()->GetPair(1), (TRunPair{m, 20}));
  EXPECT_EQ(loaded.DataSize(), 30);

  TByteInfo broken;
  broken.RunInfo()->Add(1, 1);
  // Dropping the record's last byte makes loading throw. The load also leaves the run list empty,
  // not with the {1, 1} run added before it.
  EXPECT_THROW(Load(broken, Bytes(bytes.begin(), bytes.end() - 1)), Exception);
  EXPECT_EQ(broken.RunCount(), 0);
}

TEST(TByteInfo, RunsFromPairListsAndOtherInfos) {
  TByteInfo info;
  TPairList pairs;
  pairs.AddPair(500, 5);
  pairs.AddPair(100, 1);
  // A plain pair list is taken in insertion order, so 500 stays before 100.
  info.RunLstAssign(pairs);
  EXPECT_EQ(info.RunInfo()->GetPair(0), (TRunPair{500, 5}));
  EXPECT_EQ(info.RunInfo()->GetPair(1), (TRunPair{100, 1}));

  TSortedPairList sorted;
  sorted.AddPair(500, 5);
  sorted.AddPair(100, 1);
  sorted.AddPair(300, 3);
  // A sorted pair list yields ascending offsets, 100, 300, 500, whatever order the pairs were
  // added in.
  info.RunLstAssign(sorted);  // in tree order
  EXPECT_EQ(info.RunCount(), 3);
  EXPECT_EQ(info.RunInfo()->GetPair(0), (TRunPair{100, 1}));
  EXPECT_EQ(info.RunInfo()->GetPair(2), (TRunPair{500, 5}));

  TByteInfo copy;
  copy.Assign(&info);
  // Assign copies the run list: 1 + 3 + 5 = 9 bytes.
  EXPECT_EQ(copy.DataSize(), 9);
  EXPECT_EQ(copy.RunInfo()->GetPair(1), (TRunPair{300, 3}));
  const TDataInfo plain;
  copy.Assign(&plain);  // a source without runs
  EXPECT_EQ(copy.RunCount(), 0);
}

// A data info that counts its destructions.
class CountedInfo : public TByteInfo {
 public:
  // Without a counter pointer, destruction counts nothing.
  CountedInfo() = default;
  explicit CountedInfo(int* destroyed) : FDestroyed(destroyed) {}
  ~CountedInfo() override {
    // Lets a test see whether, and how often, an owned parent is destroyed.
    if (FDestroyed) ++*FDestroyed;
  }

 private:
  int* FDestroyed = nullptr;
};

TEST(TExpandedDataInfo, AssignTakesOnlyTheExpandedInfoOfItsOwnClass) {
  int destroyed = 0;
  {
    TExpandedDataInfo info;
    info.SetOwnedParentInfo(std::make_unique<CountedInfo>(&destroyed));
    info.RunInfo()->Add(7, 7);
    auto expanded = std::make_unique<TByteInfo>();
    expanded->RunInfo()->Add(1, 2);
    info.SetExpandedInfo(std::move(expanded));
    // Kept to check by pointer identity that the plain Assign below leaves the same object in
    // place.
    TDataInfo* held = info.ExpandedInfo();

    // A plain byte info changes nothing.
    Fixture plain({{100, 100}});
    info.Assign(&plain.info);
    EXPECT_EQ(info.ExpandedInfo(), held);
    EXPECT_EQ(info.RunInfo()->GetPair(0), (TRunPair{7, 7}));

    // Another expanded info: a new expanded info of its expanded info's class; the runs and
    // the parent stay.
    TExpandedDataInfo source;
    source.RunInfo()->Add(9, 9);
    auto other = std::make_unique<TByteInfo>();
    other->RunInfo()->Add(3, 4);
    source.SetExpandedInfo(std::move(other));
    TDataInfo* parent = info.ParentInfo();
    info.Assign(&source);
    ASSERT_NE(info.ExpandedInfo(), nullptr);
    // Assign builds a new object of the same class and copies its runs, so it never shares the
    // source's expanded info.
    EXPECT_NE(info.ExpandedInfo(), source.ExpandedInfo());
    EXPECT_EQ(info.ExpandedInfo()->ClassType().name, "TByteInfo");
    EXPECT_EQ(info.ExpandedInfo()->RunInfo()->GetPair(0), (TRunPair{3, 4}));
    EXPECT_EQ(info.RunInfo()->GetPair(0), (TRunPair{7, 7}));
    EXPECT_EQ(info.ParentInfo(), parent);

    // A source without one leaves none.
    TExpandedDataInfo bare;
    info.Assign(&bare);
    EXPECT_EQ(info.ExpandedInfo(), nullptr);
    // Neither Assign has destroyed the owned parent.
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);  // the owned parent went with the info
}

TEST(TInjectedEncryptedParentInfo, PasswordRoundTripsInMemoryButIsNeverSaved) {
  TInjectedEncryptedParentInfo info;
  info.RunInfo()->Add(1000, 10);
  info.SetPasswordAsString("pässwörd-🔑");
  // Setting a password sets the credential type to 1 and stores the text's UTF-8 bytes, which is
  // why the size equals std::string's byte length.
  EXPECT_EQ(info.CredentialType, 1u);
  EXPECT_EQ(info.GetPasswordAsString(), "pässwörd-🔑");
  EXPECT_EQ(info.CredentialData.size(), std::string("pässwörd-🔑").size());

  const Bytes bytes = Saved(info);
  TByteInfo byte_part;
  byte_part.RunInfo()->Add(1000, 10);
  Bytes expected = Saved(byte_part);
  // After the byte record comes a credential type of 1 and a length of 0, so the password bytes
  // themselves are not in the record.
  for (const uint8_t b : {1, 0, 0, 0, 0, 0, 0, 0}) expected.push_back(b);
  EXPECT_EQ(bytes, expected);

  TInjectedEncryptedParentInfo loaded;
  // The load must replace this password, not keep it.
  loaded.SetPasswordAsString("old");
  Load(loaded, bytes);
  EXPECT_EQ(loaded.CredentialType, 1u);  // a password is needed; it must be asked for again
  EXPECT_EQ(loaded.GetPasswordAsString(), "");
  EXPECT_EQ(loaded.RunInfo()->GetPair(0), (TRunPair{1000, 10}));

  // Assign copies the credential, only from its own class.
  TInjectedEncryptedParentInfo copy;
  copy.Assign(&info);
  EXPECT_EQ(copy.GetPasswordAsString(), "pässwörd-🔑");
  TInjectedParentInfo injected;
  // Assigning from the parent class leaves the credential untouched, because only an info of the
  // same class supplies one.
  copy.Assign(&injected);
  EXPECT_EQ(copy.GetPasswordAsString(), "pässwörd-🔑");
  EXPECT_EQ(copy.ClassType().parent, &TInjectedParentInfo::StaticClass());
}

TEST(TInjectedEncryptedParentInfo, ReadsAStoredCredential) {
  // The credential tail is appended to the record of an empty byte info, so each case starts from
  // a valid run record.
  const Bytes head = Saved(*std::make_unique<TByteInfo>());
  struct Case {
    const char* name;
    Bytes tail;
    bool ok;
    std::string password;
  };
  for (const Case& c : {
           // The first four bytes are the credential type and the next four the length. Only the
           // low two bytes of the length are used, so 5, 0, 0xCD, 0xAB means five bytes.
           Case{"five bytes, high length bits ignored",
                {1, 0, 0, 0, 5, 0, 0xCD, 0xAB, 'h', 'e', 'l', 'l', 'o'},
                true,
                "hello"},
           Case{"empty", {1, 0, 0, 0, 0, 0, 0, 0}, true, ""},
           Case{"length beyond the stream", {1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 'x'}, false, ""},
           Case{"length cut", {1, 0, 0, 0, 5, 0}, false, ""},
       }) {
    SCOPED_TRACE(c.name);
    Bytes bytes = head;
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    TInjectedEncryptedParentInfo info;
    if (c.ok) {
      Load(info, bytes);
    } else {
      EXPECT_THROW(Load(info, bytes), Exception);
    }
    // A load that throws leaves the password empty.
    EXPECT_EQ(info.GetPasswordAsString(), c.password);
  }
}

}  // namespace
}  // namespace ds
