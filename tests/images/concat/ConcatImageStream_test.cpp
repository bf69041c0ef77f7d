/*
 * Tests a set image that joins sector ranges of member images into one stream, as described by a
 * small binary description file. Each item gives a member index, a start sector and a sector
 * count, and an index equal to the name count marks a gap that reads as zeros. The fixture writes
 * descriptions into its own temporary folder and opens them through TConcatImageStream, optionally
 * with search paths and a file list. The tests cover decoding and its refusals, resolving member
 * names, reading the joined ranges against dd and cat, member sharing and lifetime, failures that
 * name their member, cycles and nesting limits, the shared member budget, and how failures are
 * reported and traced.
 */
#include "images/concat/ConcatImageStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "images/concat/ConcatDescription.h"
#include "images/detection/ImageDetection.h"
#include "images/entries/DrvMan_Image.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TraceEvents.h"

namespace ds {
namespace {

using testing::ReadAll;

using testing::HaveTool;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::StoreLE;
using testing::TempFolder;
using testing::WriteBytes;

// Item starts and counts are in sectors of this size, the same as the bs=512 given to dd below.
constexpr uint32_t kSector = 512;

// Each test gets a fresh temporary folder, and names given to the helpers are relative to it.
class ConcatSet : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (folder.path() / name).string(); }
  void WriteSet(const std::string& name, const ConcatDescription& d) {
    WriteBytes(Path(name), EncodeConcatDescription(d));
  }
  // Returns the stream whether or not the open worked, so callers check GetInitStatus and
  // LastMessage themselves; search paths and the file list must be set before Open2.
  std::unique_ptr<TConcatImageStream> Open(const std::string& name,
                                           const std::vector<std::string>& search = {},
                                           const std::vector<std::string>& named = {}) {
    auto set = CreateDataStream<TConcatImageStream>();
    for (const std::string& s : search) set->AddSearchPath(s);
    if (!named.empty()) set->SetFileList(named);
    set->Open2(Path(name), nullptr, true, true, false, nullptr);
    return set;
  }
  TempFolder folder;
};

TEST(ConcatDescription, BrokenDescriptionsAreRefusedWithAMessage) {
  // Two names and three items; items[1] uses index 2, which equals the name count, so it is a gap.
  const ConcatDescription valid{{"a.dd", "b.dd"}, {{0, 0, 4}, {2, 0, 1}, {1, 3, 2}}};
  const std::vector<uint8_t> good = EncodeConcatDescription(valid);
  Status status;
  const auto decoded = DecodeConcatDescription(good, status);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->names, valid.names);
  EXPECT_EQ(decoded->items, valid.items);
  EXPECT_TRUE(decoded->IsGap(decoded->items[1]));

  // Takes the bytes by value, so each case patches its own copy of the good encoding.
  auto poke32 = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
    StoreLE<uint32_t>(b, at, v);
    return b;
  };
  // Names: 12 + (4 + 8) + (4 + 8) = 36; item count at 36, items from 40.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Only the first byte of the magic is changed.
  std::vector<uint8_t> magic = good;
  magic[0] = 'X';
  std::vector<uint8_t> oversize = good;
  oversize.resize(kMaxConcatDescriptionSize + 1);
  // "item count past the end" claims 4 items where only 3 are stored, and "index past the names"
  // sets the first item's index, at byte 40, to 3, beyond both names and the gap index 2.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"magic", magic},
      {"cut in the header", std::vector<uint8_t>(good.begin(), good.begin() + 10)},
      {"name count above the cap", poke32(good, 8, kMaxConcatNames + 1)},
      {"item count above the cap", poke32(good, 36, kMaxConcatItems + 1)},
      {"item table cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"item count past the end", poke32(good, 36, 4)},
      {"index past the names", poke32(good, 40, 3)},
      {"larger than 4 MiB", oversize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status s;
    EXPECT_FALSE(DecodeConcatDescription(c.bytes, s).has_value());
    // Every refusal uses status code 13 and carries a non-empty message.
    EXPECT_EQ(s.code(), 13u);
    EXPECT_FALSE(s.message().empty());
  }
  // A name count of 0 or less, or one past the end, gives an empty name and moves on by the
  // count alone.
  for (const uint32_t count : {0u, 0x80000000u, 1000u}) {
    SCOPED_TRACE(count);
    // A hand-built description: magic, four zero bytes, a name count of 1 at byte 8, then the name
    // length under test at byte 12 with no name bytes after it.
    std::vector<uint8_t> b = {'P', 'L', 'c', 's', 0, 0, 0, 0, 1, 0, 0, 0};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(count >> (8 * i)));
    // An item count of 1, then the one item {1, 0, 0}, whose index 1 equals the name count and so
    // makes it a gap.
    for (const uint32_t v : {1u, 1u, 0u, 0u}) {
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    Status s;
    const auto d = DecodeConcatDescription(b, s);
    ASSERT_TRUE(d.has_value()) << s.message();
    EXPECT_EQ(d->names, std::vector<std::string>{""});
    ASSERT_EQ(d->items.size(), 1u);
    EXPECT_TRUE(d->IsGap(d->items[0]));
  }
}

TEST(ConcatDescription, MemberNamesResolveAgainstTheDescriptionsFolder) {
  struct Case {
    const char* name;
    const char* folder;
    const char* path;
  };
  // Backslashes become slashes, ".." climbs out of the folder, and a trailing slash on the folder
  // makes no difference; absolute, drive-letter and UNC names stay as they are apart from their
  // slashes.
  for (const Case c :
       {Case{"..\\img\\b.dd", "/case/sets", "/case/img/b.dd"},
        Case{"..\\..\\b.dd", "/case/sets/", "/b.dd"}, Case{"b.dd", "/case/sets", "/case/sets/b.dd"},
        Case{"sub\\b.dd", "/case/sets", "/case/sets/sub/b.dd"},
        Case{"/abs/b.dd", "/case/sets", "/abs/b.dd"},
        Case{"D:\\case\\img\\b.dd", "/case/sets", "D:/case/img/b.dd"},
        Case{"\\\\server\\share\\b.dd", "/case/sets", "//server/share/b.dd"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveConcatMemberName(c.name, c.folder), c.path);
  }
}

TEST_F(ConcatSet, ASetOfRawMembersReadsAsTheirRangesJoinedByCatAndDd) {
  if (!HaveTool("dd") || !HaveTool("cat")) GTEST_SKIP() << "dd and cat are needed";
  // a.dd holds 5120 sectors (the range (0, 4096, 1024) ends at its end).
  WriteBytes(Path("a.dd"), PatternBytes(5120 * kSector, 1));
  WriteBytes(Path("b.dd"), PatternBytes(40 * kSector, 2));
  // Four items: sectors 0 to 2047 of a.dd, a 100-sector gap, 1024 sectors from sector 4096 of
  // a.dd, and 30 sectors from sector 7 of b.dd.
  WriteSet("set.PLC",
           {{"a.dd", "b.dd"}, {{0, 0, 2048}, {2, 99, 100}, {0, 4096, 1024}, {1, 7, 30}}});
  // The expected bytes come from dd, head and cat run in the folder, apart from the reader under
  // test; the gap is 100 x 512 = 51200 zero bytes.
  const std::string q = "cd " + ShellQuote(folder.path().string()) + " && ";
  ASSERT_TRUE(RunTool(q + "dd if=a.dd bs=512 skip=0 count=2048 of=p0 && "
                          "head -c 51200 /dev/zero > p1 && "
                          "dd if=a.dd bs=512 skip=4096 count=1024 of=p2 && "
                          "dd if=b.dd bs=512 skip=7 count=30 of=p3 && "
                          "cat p0 p1 p2 p3 > expected"));
  const std::vector<uint8_t> expected = ReadBytes(Path("expected"));

  auto set = Open("set.PLC");
  ASSERT_EQ(set->GetInitStatus(), 0u) << set->LastMessage();
  // 2048 + 100 + 1024 + 30 = 3202 sectors, or 1639424 bytes.
  EXPECT_EQ(set->Size(), (2048 + 100 + 1024 + 30) * 512);
  EXPECT_EQ(static_cast<size_t>(set->Size()), expected.size());
  // 1000 is not a multiple of the sector size, and 512 x 2048 + 7 overshoots the end of the first
  // range by 7 bytes.
  for (const int32_t chunk : {65536, 1000, 512 * 2048 + 7}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(ReadAll(*set, chunk), expected);
  }
  // A read that starts in the gap and ends in the next range, in one call.
  std::vector<uint8_t> buffer(8192);
  // 1099776 is (2048 + 100) x 512, where the third range begins, so this read starts 4096 bytes
  // inside the gap.
  set->SetPosition(1099776 - 4096);
  ASSERT_EQ(set->Read(buffer.data(), 8192), 8192);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected.begin() + (1099776 - 4096)));
  EXPECT_EQ(set->Position(), 1099776 + 4096);
  // At the size: nothing.
  set->SetPosition(set->Size());
  EXPECT_EQ(set->Read(buffer.data(), 10), 0);

  // The same set through an image entry.
  auto entry = TDriveDataEntImage::CreatewData(Path("set.PLC"), nullptr);
  EXPECT_EQ(entry->ImageType(), itPLConcat);
  EXPECT_TRUE(entry->Editable());
  EXPECT_EQ(entry->ddeDeviceSize(), set->Size());
  auto stream = entry->RequestDriveStream(nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadAll(*stream, 300000), expected);
}

TEST_F(ConcatSet, MembersAreOpenedOnceSharedAndOutliveTheSet) {
  const std::vector<uint8_t> a = PatternBytes(16 * kSector, 1);
  WriteBytes(Path("a.dd"), a);
  // Three items name member 0 and one, with index 1, is a gap.
  WriteSet("set.PLC", {{"a.dd"}, {{0, 0, 4}, {0, 8, 4}, {1, 0, 2}, {0, 2, 1}}});
  auto set = Open("set.PLC");
  ASSERT_EQ(set->GetInitStatus(), 0u) << set->LastMessage();
  std::vector<std::shared_ptr<ConcatMember>> members;
  // Only image items carry a member, so the gap item is skipped and three pointers are collected.
  for (const auto& item : set->Items()) {
    if (const auto* image = dynamic_cast<const TImageItem*>(item.get())) {
      members.push_back(image->Member());
    }
  }
  ASSERT_EQ(members.size(), 3u);
  // All three items share one member object, so the file was opened only once.
  EXPECT_EQ(members[0], members[1]);
  EXPECT_EQ(members[0], members[2]);
  ASSERT_NE(members[0]->image, nullptr);
  // Dropping the set leaves the member held through the shared pointers collected above.
  set.reset();
  // The member lives on with whoever still holds it, entry and reader.
  ASSERT_NE(members[0]->entry, nullptr);
  EXPECT_EQ(members[0]->entry->ImageName(), Path("a.dd"));
  std::vector<uint8_t> buffer(kSector);
  members[0]->image->SetPosition(3 * kSector);
  ASSERT_EQ(members[0]->image->Read(buffer.data(), kSector), static_cast<int32_t>(kSector));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), a.begin() + 3 * kSector));
}

TEST_F(ConcatSet, AMemberMissingUnreadableOrTooShortFailsTheOpenNamingIt) {
  WriteBytes(Path("a.dd"), PatternBytes(16 * kSector, 1));
  WriteBytes(Path("short.dd"), PatternBytes(3 * kSector, 2));
  WriteBytes(Path("broken.vhd"), PatternBytes(4096, 3));  // no footer
  struct Case {
    const char* member;
    uint32_t status;
    const char* named;  // what the message names
  };
  // Each failure has its own status: 2 for a missing member, 13 for one shorter than its item, 11
  // for one that cannot be read as its image type.
  const Case cases[] = {
      {"gone.dd", 2, "gone.dd"},
      {"short.dd", 13, "short.dd"},  // its item claims 10 sectors
      {"broken.vhd", 11, "broken.vhd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    // The second item claims 10 sectors of the member under test; short.dd holds only 3.
    WriteSet("set.PLC", {{"a.dd", c.member}, {{0, 0, 2}, {1, 0, 10}, {0, 8, 8}}});
    auto set = Open("set.PLC");
    EXPECT_EQ(set->GetInitStatus(), c.status);
    // A failed open leaves the size at 0.
    EXPECT_EQ(set->Size(), 0);
    EXPECT_NE(set->LastMessage().find(c.named), std::string::npos) << set->LastMessage();
    // Through the image entry: no reader, the same status.
    TDriveDataEntImage entry;
    entry.SetImageName(Path("set.PLC"));
    EXPECT_EQ(entry.RequestDriveStream(nullptr), nullptr);
    EXPECT_EQ(entry.LastOpenStatus().code, c.status);
  }
}

TEST_F(ConcatSet, AMemberThatShrinksAfterTheOpenEndsTheReadThere) {
  const std::vector<uint8_t> a = PatternBytes(16 * kSector, 1);
  const std::vector<uint8_t> b = PatternBytes(10 * kSector, 2);
  WriteBytes(Path("a.dd"), a);
  WriteBytes(Path("b.dd"), b);
  // The third item starts 8 sectors into a.dd, so a position taken from the delivered count
  // would land inside it.
  WriteSet("set.PLC", {{"a.dd", "b.dd"}, {{0, 0, 2}, {1, 0, 10}, {0, 8, 8}}});
  auto set = Open("set.PLC");
  ASSERT_EQ(set->GetInitStatus(), 0u) << set->LastMessage();
  EXPECT_EQ(set->Size(), 20 * kSector);
  // After the open b.dd is cut to 3 sectors, so a whole read delivers 2 sectors of a.dd, 3 of b.dd
  // and then stops: 5 sectors.
  std::filesystem::resize_file(Path("b.dd"), 3 * kSector);
  std::vector<uint8_t> buffer(20 * kSector, 0xAA);
  const int32_t got = set->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
  ASSERT_EQ(got, static_cast<int32_t>(5 * kSector));
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 2 * kSector, buffer.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 3 * kSector, buffer.begin() + 2 * kSector));
  // Nothing was written past what was delivered.
  EXPECT_TRUE(std::all_of(buffer.begin() + got, buffer.end(), [](uint8_t x) { return x == 0xAA; }));
  EXPECT_EQ(set->Position(), got);
  // The third item is still read from its own start.
  set->SetPosition(12 * kSector);
  ASSERT_EQ(set->Read(buffer.data(), 8 * kSector), static_cast<int32_t>(8 * kSector));
  EXPECT_TRUE(std::equal(a.begin() + 8 * kSector, a.end(), buffer.begin()));
}

TEST_F(ConcatSet, SetsThatNameThemselvesOrNestTooDeepAreRefused) {
  WriteBytes(Path("a.dd"), PatternBytes(4 * kSector, 1));
  // self.PLC names itself, while x.PLC and y.PLC name each other; each of the three must fail with
  // the cycle status whichever is opened.
  WriteSet("self.PLC", {{"self.PLC"}, {{0, 0, 1}}});
  WriteSet("x.PLC", {{"y.PLC"}, {{0, 0, 1}}});
  WriteSet("y.PLC", {{"a.dd", "x.PLC"}, {{0, 0, 1}, {1, 0, 1}}});
  for (const char* name : {"self.PLC", "x.PLC", "y.PLC"}) {
    SCOPED_TRACE(name);
    auto set = Open(name);
    EXPECT_EQ(set->GetInitStatus(), kErrorConcatCycle);
    EXPECT_EQ(set->Size(), 0);
    EXPECT_FALSE(set->LastMessage().empty());
    TDriveDataEntImage entry;
    entry.SetImageName(Path(name));
    EXPECT_EQ(entry.RequestDriveStream(nullptr), nullptr);
    EXPECT_EQ(entry.LastOpenStatus().code, kErrorConcatCycle);
  }
  // A chain: set<k> names set<k+1>, the last names a.dd. Eight sets nest; nine do not.
  for (const int32_t depth : {kMaxConcatNesting, kMaxConcatNesting + 1}) {
    SCOPED_TRACE(depth);
    for (int32_t k = 1; k <= depth; ++k) {
      const std::string next = k == depth ? "a.dd" : "d" + std::to_string(k + 1) + ".PLC";
      WriteSet("d" + std::to_string(k) + ".PLC", {{next}, {{0, 0, 2}}});
    }
    auto set = Open("d1.PLC");
    if (depth <= kMaxConcatNesting) {
      EXPECT_EQ(set->GetInitStatus(), 0u) << set->LastMessage();
      EXPECT_EQ(set->Size(), 2 * kSector);
    } else {
      EXPECT_EQ(set->GetInitStatus(), kErrorConcatCycle);
    }
  }
  // A set that names another twice is no cycle.
  WriteSet("inner.PLC", {{"a.dd"}, {{0, 0, 4}}});
  WriteSet("outer.PLC", {{"inner.PLC"}, {{0, 0, 2}, {0, 2, 2}}});
  EXPECT_EQ(Open("outer.PLC")->GetInitStatus(), 0u);
}

TEST_F(ConcatSet, NestedSetsShareOneMemberBudget) {
  // Two sets of 2100 members each: 4200 member opens in all, above kMaxConcatMembers.
  constexpr uint32_t kMembers = 2100;
  ConcatDescription many;
  // A description with no names and no items, copied below as every member, so that members open
  // without holding a file.
  WriteSet("empty.PLC", {});
  for (uint32_t i = 0; i < kMembers; ++i) {
    // Empty sets of their own: members that open without holding a file open.
    const std::string name = "m" + std::to_string(i) + ".PLC";
    std::filesystem::copy_file(Path("empty.PLC"), Path(name));
    many.names.push_back(name);
    many.items.push_back({i, 0, 0});
  }
  WriteSet("b.PLC", many);
  WriteSet("c.PLC", many);
  WriteSet("top.PLC", {{"b.PLC", "c.PLC"}, {{0, 0, 0}, {1, 0, 0}}});
  // One set of 2100 members opens on its own; only the two together under top.PLC exceed the
  // budget.
  auto one = Open("b.PLC");
  ASSERT_EQ(one->GetInitStatus(), 0u) << one->LastMessage();
  one.reset();
  auto top = Open("top.PLC");
  // The failure gives status 4, and its message is expected to contain "4096".
  EXPECT_EQ(top->GetInitStatus(), 4u);
  EXPECT_NE(top->LastMessage().find("4096"), std::string::npos);
}

TEST_F(ConcatSet, MembersElsewhereOpenByTheNameTheSetGives) {
  // The set in <folder>/case/sets, the member in <folder>/case/img.
  std::filesystem::create_directories(folder.path() / "case" / "sets");
  std::filesystem::create_directories(folder.path() / "case" / "img");
  const std::string member = (folder.path() / "case" / "img" / "b.dd").string();
  const std::vector<uint8_t> b = PatternBytes(4 * kSector, 9);
  WriteBytes(member, b);
  // A symbolic link placed beside the description that points at the member.
  std::filesystem::create_symlink(member, folder.path() / "case" / "sets" / "link.dd");
  TempFolder search;
  // A copy of the member under the name c.dd, placed in a separate search folder.
  WriteBytes((search.path() / "c.dd").string(), b);
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> search;
  };
  // The second case spells the file name in upper case, and it is still expected to open.
  const Case cases[] = {
      {"relative with .., as written on Windows", "..\\img\\b.dd", {}},
      {"relative with ..", "../img/B.DD", {}},
      {"absolute", member, {}},
      {"symbolic link beside the set", "link.dd", {}},
      {"a drive that is not there, found in a search path",
       "D:\\case\\img\\c.dd",
       {search.path().string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Items: sectors 1 and 2 of the member, a one-sector gap, then sector 0, so 4 sectors in all.
    WriteSet("case/sets/x.PLC", {{c.name}, {{0, 1, 2}, {1, 0, 1}, {0, 0, 1}}});
    auto set = Open("case/sets/x.PLC", c.search);
    ASSERT_EQ(set->GetInitStatus(), 0u) << set->LastMessage();
    ASSERT_EQ(set->Size(), 4 * kSector);
    std::vector<uint8_t> expected(b.begin() + kSector, b.begin() + 3 * kSector);
    expected.insert(expected.end(), kSector, 0);
    expected.insert(expected.end(), b.begin(), b.begin() + kSector);
    EXPECT_TRUE(ReadAll(*set, 3000) == expected);
  }
}

TEST_F(ConcatSet, AMalformedDescriptionFailsWithAMessageAndNeverRaises) {
  std::vector<uint8_t> cut = EncodeConcatDescription({{"a.dd"}, {{0, 0, 1}, {1, 0, 1}}});
  // The description loses its last 5 bytes, which cuts into the item table; dir.PLC is a
  // directory, and none.PLC does not exist.
  cut.resize(cut.size() - 5);
  WriteBytes(Path("cut.PLC"), cut);
  std::filesystem::create_directory(Path("dir.PLC"));
  for (const char* name : {"cut.PLC", "dir.PLC", "none.PLC"}) {
    SCOPED_TRACE(name);
    auto set = CreateDataStream<TConcatImageStream>();
    std::string reported;
    // The error callback keeps the last text reported, so it can be compared with LastMessage
    // below.
    set->SetOnError([&](const std::string& text, const std::string&, int32_t) { reported = text; });
    set->SetTestMode(true);
    // A failed open returns false and must not throw.
    EXPECT_NO_THROW(EXPECT_FALSE(set->Open2(Path(name), nullptr, true, true, false, nullptr)));
    EXPECT_NE(set->GetInitStatus(), 0u);
    ASSERT_TRUE(set->LastMessage().ends_with('.')) << set->LastMessage();
    // The message is the line reported, the code after it, and the reason without its stop.
    EXPECT_EQ(reported, set->LastMessage() + " Code: " + std::to_string(set->GetInitStatus()));
    EXPECT_EQ(set->OpenFailureReason() + ".", set->LastMessage());
  }
  TDriveDataEntImage entry;
  entry.SetImageName(Path("cut.PLC"));
  EXPECT_EQ(entry.RequestDriveStream(nullptr), nullptr);
  // A cut description gives status 13 through the image entry as well.
  EXPECT_EQ(entry.LastOpenStatus().code, 13u);
}

// The trace carries a failed open's message once, its code after it, as the report does.
TEST_F(ConcatSet, AFailedOpenTracesItsMessageWithTheCodeOnce) {
  WriteBytes(Path("a.dd"), PatternBytes(kSector, 1));
  WriteSet("missing.PLC", {{"gone.dd"}, {{0, 0, 1}}});
  WriteSet("short.PLC", {{"a.dd"}, {{0, 0, 2}}});
  // Records trace events while it lives; only the "DataStreams Error" events are counted below.
  testing::TraceRecorder trace;
  for (const char* name : {"missing.PLC", "short.PLC"}) {
    SCOPED_TRACE(name);
    auto set = Open(name);
    ASSERT_NE(set->GetInitStatus(), 0u);
    std::vector<std::string> errors;
    for (const testing::TraceEvent& e : trace.Events()) {
      if (e.event == "DataStreams Error") errors.push_back(e.detail);
    }
    // The expected trace line is the message, " Code: " and the status, as reported through the
    // error callback above.
    const std::string line = set->LastMessage() + " Code: " + std::to_string(set->GetInitStatus());
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[0], line.substr(0, 255));  // a trace field holds 255 characters
  }
}

}  // namespace
}  // namespace ds
