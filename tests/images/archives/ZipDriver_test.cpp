#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/datainfo/RealFileStream.h"
#include "entries/drivers/DataEntryUtils.h"
#include "entries/metadata/PropertyList.h"
#include "foundation/datastreams/ByteStream.h"
#include "foundation/datastreams/DataInformation.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/streams/Streams.h"
#include "images/archives/ArchiveExtractor.h"
#include "images/archives/ArchiveLines.h"
#include "images/archives/NameHash.h"
#include "images/archives/ZipArchive.h"
#include "images/archives/zip/ZIPDriver.h"
#include "images/archives/zip/ZipDataReader.h"
#include "images/archives/zip/ZipDirectory.h"
#include "images/archives/zip/ZipFileList.h"
#include "images/documents/DocumentDrivers.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TraceEvents.h"
#include "tests/support/TrickleStream.h"

namespace ds {
namespace {

using testing::AppendLE;

using testing::HaveTool;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

void PutText(std::vector<uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

struct Member {
  std::string name;
  std::string data;
  bool descriptor = false;  // sizes and CRC in a signed data descriptor after the data
  bool zip64 = false;       // sizes FFFFFFFFh, the real ones in a ZIP64 extra field
  bool encrypted = false;   // flag bit 0 (the data are not really encrypted)
};

// The ZIP64 extra field with both sizes.
std::vector<uint8_t> Zip64Extra(uint64_t size) {
  std::vector<uint8_t> extra;
  AppendLE<uint16_t>(extra, 1);
  AppendLE<uint16_t>(extra, 16);
  for (int i = 0; i < 2; ++i) {
    AppendLE<uint32_t>(extra, static_cast<uint32_t>(size));
    AppendLE<uint32_t>(extra, static_cast<uint32_t>(size >> 32));
  }
  return extra;
}

// A ZIP of stored members, written the way the format describes it: local headers, then (when
// central) the central directory and the end record with the comment. 2020-05-17 10:20:30.
std::vector<uint8_t> BuildZip(const std::vector<Member>& members, bool central = true,
                              const std::string& comment = "", const std::string& prefix = "") {
  std::vector<uint8_t> out;
  PutText(out, prefix);
  std::vector<uint8_t> dir;
  const uint32_t crc = 0x1234ABCD;
  const uint16_t time = (10 << 11) | (20 << 5) | 15;
  const uint16_t date = ((2020 - 1980) << 9) | (5 << 5) | 17;
  for (const Member& m : members) {
    const auto offset = static_cast<uint32_t>(out.size());
    const auto size = static_cast<uint32_t>(m.data.size());
    const uint32_t flags = (m.descriptor ? 8 : 0) | (m.encrypted ? 1 : 0);
    const uint32_t stated = m.zip64 ? 0xFFFFFFFF : (m.descriptor ? 0 : size);
    const std::vector<uint8_t> extra = m.zip64 ? Zip64Extra(size) : std::vector<uint8_t>();
    AppendLE<uint32_t>(out, 0x04034B50);
    AppendLE<uint16_t>(out, 10);
    AppendLE<uint16_t>(out, flags);
    AppendLE<uint16_t>(out, 0);
    AppendLE<uint16_t>(out, time);
    AppendLE<uint16_t>(out, date);
    AppendLE<uint32_t>(out, m.descriptor ? 0 : crc);
    AppendLE<uint32_t>(out, stated);
    AppendLE<uint32_t>(out, stated);
    AppendLE<uint16_t>(out, static_cast<uint32_t>(m.name.size()));
    AppendLE<uint16_t>(out, static_cast<uint32_t>(extra.size()));
    PutText(out, m.name);
    out.insert(out.end(), extra.begin(), extra.end());
    PutText(out, m.data);
    if (m.descriptor) {
      AppendLE<uint32_t>(out, 0x08074B50);
      AppendLE<uint32_t>(out, crc);
      AppendLE<uint32_t>(out, size);
      AppendLE<uint32_t>(out, size);
    }
    AppendLE<uint32_t>(dir, 0x02014B50);
    AppendLE<uint16_t>(dir, 20);
    AppendLE<uint16_t>(dir, 10);
    AppendLE<uint16_t>(dir, flags);
    AppendLE<uint16_t>(dir, 0);
    AppendLE<uint16_t>(dir, time);
    AppendLE<uint16_t>(dir, date);
    AppendLE<uint32_t>(dir, crc);
    AppendLE<uint32_t>(dir, m.zip64 ? 0xFFFFFFFF : size);
    AppendLE<uint32_t>(dir, m.zip64 ? 0xFFFFFFFF : size);
    AppendLE<uint16_t>(dir, static_cast<uint32_t>(m.name.size()));
    AppendLE<uint16_t>(dir, static_cast<uint32_t>(extra.size()));
    AppendLE<uint16_t>(dir, 0);
    AppendLE<uint16_t>(dir, 0);
    AppendLE<uint16_t>(dir, 0);
    AppendLE<uint32_t>(dir, 0);
    AppendLE<uint32_t>(dir, offset);
    PutText(dir, m.name);
    dir.insert(dir.end(), extra.begin(), extra.end());
  }
  if (!central) return out;
  const auto dir_offset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), dir.begin(), dir.end());
  AppendLE<uint32_t>(out, 0x06054B50);
  AppendLE<uint16_t>(out, 0);
  AppendLE<uint16_t>(out, 0);
  AppendLE<uint16_t>(out, static_cast<uint32_t>(members.size()));
  AppendLE<uint16_t>(out, static_cast<uint32_t>(members.size()));
  AppendLE<uint32_t>(out, static_cast<uint32_t>(dir.size()));
  AppendLE<uint32_t>(out, dir_offset);
  AppendLE<uint16_t>(out, static_cast<uint32_t>(comment.size()));
  PutText(out, comment);
  return out;
}

std::unique_ptr<TZIPDriver> MakeDriver(TFileDriverClass cls = &TZIPDriver::StaticClass()) {
  auto base = TFileDriverBase::Create(*cls);
  return std::unique_ptr<TZIPDriver>(dynamic_cast<TZIPDriver*>(base.release()));
}

std::vector<uint8_t> ReadEntry(TDataEntry* entry) {
  TEntryReader reader;
  if (!reader.OpenData(entry, nullptr)) return {};
  std::vector<uint8_t> out(static_cast<size_t>(entry->LogicalSize()) + 10);
  out.resize(
      static_cast<size_t>(std::max(0, reader.Read(out.data(), static_cast<int32_t>(out.size())))));
  return out;
}

TEST(ZipFileList, SortsFoldersFirstAndCreatesAncestors) {
  TZipFileList list;
  TZipFileItem* c = list.FindFile("a/b/c.txt", true);
  ASSERT_EQ(list.Count(), 3);  // the folders a and a/b are created
  EXPECT_TRUE(list[0]->IsFolder());
  EXPECT_EQ(list[0]->FullName(), "a");
  EXPECT_EQ(list[1]->FullName(), "a/b");
  EXPECT_EQ(list[2], c);
  EXPECT_EQ(c->Parent(), list[1]);
  EXPECT_EQ(list[1]->Parent(), list[0]);
  EXPECT_EQ(c->HeaderOffset(), -1);
  // A folder x and a file x are two items; each lookup finds only its own kind.
  TZipFileItem* file = list.FindFile("x", true);
  TZipFileItem* folder = list.FindFolder("x", true);
  EXPECT_NE(file, folder);
  EXPECT_EQ(list.Count(), 5);
  EXPECT_EQ(list.FindFile("X"), file);
  EXPECT_EQ(list.FindFolder("X", false), folder);
  EXPECT_EQ(list.FindFile("a"), nullptr);
  EXPECT_EQ(list.FindFile("x/", true), file) << "a trailing separator is not part of the name";
  EXPECT_EQ(list.FindFirstFile({"none", "C.TXT"}), c);
  // Added out of order, the first in list order is still the first by name.
  TZipFileItem* later = list.FindFile("z/k", true);
  TZipFileItem* earlier = list.FindFile("b/k", true);
  EXPECT_EQ(list.FindFirstFile({"K"}), earlier);
  EXPECT_NE(later, earlier);
  list.Clear();
  list.FindFile("a/b/c.txt", true);
  list.FindFile("x", true);
  list.FindFolder("x", true);
  // Folders first, each kind by name without ASCII case.
  std::vector<std::string> order;
  for (const auto& item : list)
    order.push_back((item->IsFolder() ? "d:" : "f:") + std::string(item->FullName()));
  EXPECT_EQ(order, (std::vector<std::string>{"d:a", "d:a/b", "d:x", "f:a/b/c.txt", "f:x"}));
}

TEST(ZipFileList, DeepNamesCreateEveryAncestorFolder) {
  // A central-directory name may hold 65,535 bytes, thousands of levels: the ancestors are
  // made in a loop. (Far deeper names cost time in the sorted inserts, so 3,000 levels here.)
  std::string name;
  for (int i = 0; i < 3000; ++i) name += "a/";
  name += "f";
  TZipFileList list;
  TZipFileItem* file = list.FindFile(name, true);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(list.Count(), 3001);
  int32_t depth = 0;
  for (const TZipFileItem* at = file->Parent(); at != nullptr; at = at->Parent()) ++depth;
  EXPECT_EQ(depth, 3000);
  // A second name under an existing folder links to it and creates only what is missing.
  TZipFileItem* other = list.FindFile("a/a/g/h", true);
  EXPECT_EQ(list.Count(), 3003);
  ASSERT_NE(other->Parent(), nullptr);
  EXPECT_EQ(other->Parent()->FullName(), "a/a/g");
  EXPECT_EQ(other->Parent()->Parent(), list.FindFolder("a/a", false));
  // Missing folders whose places lie among the existing ones ("a/a!" sorts between "a/a" and
  // "a/a/a"): they are linked, and the list stays in its order.
  TZipFileItem* among = list.FindFile("a/a!/x/y", true);
  EXPECT_EQ(list.Count(), 3006);
  ASSERT_NE(among->Parent(), nullptr);
  EXPECT_EQ(among->Parent(), list.FindFolder("a/a!/x", false));
  EXPECT_EQ(among->Parent()->Parent(), list.FindFolder("a/a!", false));
  EXPECT_EQ(list.FindFolder("a/a!", false)->Parent(), list.FindFolder("a", false));
  for (int32_t i = 1; i < list.Count(); ++i) {
    const TZipFileItem* before = list[i - 1];
    const TZipFileItem* after = list[i];
    EXPECT_TRUE(before->IsFolder() == after->IsFolder()
                    ? CompareZipNames(before->FullName(), after->FullName()) < 0
                    : before->IsFolder())
        << before->FullName().substr(0, 20) << " before " << after->FullName().substr(0, 20);
  }
}

// A name ending in two separators names a folder that ends in one ("a//" is "a/", a child of
// "a"): it is made, found and linked under that name, at its place in the list.
TEST(ZipFileList, NamesEndingInTwoSeparatorsKeepTheListInOrder) {
  TZipFileList list;
  list.FindFolder("a!", true);
  TZipFileItem* made = list.FindFolder("a//", true);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->FullName(), "a/");
  EXPECT_EQ(list.FindFolder("a//", false), made);
  EXPECT_EQ(list.FindFolder("a//", true), made);
  ASSERT_NE(made->Parent(), nullptr);
  EXPECT_EQ(made->Parent(), list.FindFolder("a", false));
  EXPECT_EQ(list.FindFile("b\\\\", true)->FullName(), "b\\");
  std::vector<std::string> order;
  for (const auto& item : list)
    order.push_back((item->IsFolder() ? "d:" : "f:") + std::string(item->FullName()));
  EXPECT_EQ(order, (std::vector<std::string>{"d:a", "d:a!", "d:a/", "d:b", "f:b\\"}));
}

// Names compare as they always did, a byte at a time with ASCII letters folded, wherever in
// their blocks of common start the first difference lies.
TEST(ZipFileList, NamesCompareByFoldedBytesAcrossLongCommonStarts) {
  const auto fold = [](char c) {
    return static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  };
  const auto reference = [&](std::string_view a, std::string_view b) {
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  };
  const std::string tails[] = {"",     "a",      "A",
                               "b",    "B",      std::string(1, '\0'),
                               "\xff", "\x80",   "[",
                               "_",    "z/\xe9", std::string("a\0b", 3),
                               "aB",   "Ab",     std::string("ab\0c", 4),
                               "abc",  "ABD"};
  int32_t checked = 0;
  for (const size_t common : {0, 1, 63, 64, 65, 127, 128, 129, 200, 640}) {
    // A common start with letters of both cases: equal only when folded, in some pairs.
    std::string start;
    for (size_t i = 0; i < common; ++i) start.push_back(static_cast<char>('a' + i % 26));
    std::string upper = start;
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    for (const std::string& x : tails) {
      for (const std::string& y : tails) {
        for (const auto& [a, b] : {std::pair(start + x, start + y), std::pair(start + x, upper + y),
                                   std::pair(upper + x, start + y)}) {
          ASSERT_EQ(CompareZipNames(a, b), reference(a, b)) << common << " " << x << " " << y;
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 10 * 17 * 17 * 3);
}

TEST(ZipFileList, CommentIsCleaned) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{"line one\r\nline two\t", "line one line two"},
                        Case{"  padded \n", "padded"}, Case{"\t\r\n", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanZipComment(c.in), c.out);
  }
}

TEST(ZipFileList, LocalWalkCases) {
  // Names of any length a header states are listed, as the central directory lists them.
  const std::string long_name(256, 'n');
  const std::string longest(65535, 'L');
  // Bytes that begin no record after the first member, then a member the walk never reaches.
  std::vector<uint8_t> junk = BuildZip({{"a", "1"}}, false);
  PutText(junk, "JUNK");
  const std::vector<uint8_t> after = BuildZip({{"b", "2"}}, false);
  junk.insert(junk.end(), after.begin(), after.end());
  // A member whose sizes follow its data, its descriptor cut off.
  std::vector<uint8_t> undescribed = BuildZip({{"a", "1"}, {"d", "described", true}}, false);
  undescribed.resize(undescribed.size() - 8);
  // A header naming method 300 after the first member.
  std::vector<uint8_t> method = BuildZip({{"a", "1"}, {"m", "2"}}, false);
  method[32 + 8] = 0x2C;
  method[32 + 9] = 0x01;
  struct Case {
    const char* what;
    std::vector<uint8_t> zip;
    std::vector<std::string> names;  // files listed, in list order
    bool corrupted;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"PK00 marker first",
       BuildZip({{"one", "1"}, {"two", "22"}}, true, "", "PK00"),
       {"one", "two"},
       false,
       {}},
      {"data descriptor member",
       BuildZip({{"d.txt", "described", true}, {"e", "e"}}),
       {"d.txt", "e"},
       false,
       {}},
      {"names of 256 and 65,535 bytes",
       BuildZip({{"first", "1"}, {long_name, "x"}, {longest, "y"}, {"z", "z"}}),
       {"first", longest, long_name, "z"},
       false,
       {}},
      {"no central directory",
       BuildZip({{"a", "1"}, {long_name, "x"}}, false),
       {"a", long_name},
       true,
       {"the listing stops at offset 319: the archive ends there, before its central directory "
        "(members read before it: 2)"}},
      {"bytes that begin no record",
       junk,
       {"a"},
       true,
       {"the listing stops at offset 32: the bytes there (4A 55 4E 4B) begin no ZIP record "
        "(members read before it: 1)"}},
      {"a descriptor cut off",
       undescribed,
       {"a"},
       false,
       {"the listing stops at offset 32: the member there keeps its sizes after its data, and no "
        "data descriptor that fits follows (members read before it: 1)"}},
      {"an unknown method",
       method,
       {"a"},
       true,
       {"the listing stops at offset 32: the local header there names compression method 300, "
        "which is no ZIP method (members read before it: 1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream stream(c.zip);
    TZipFileList list;
    int64_t intact = 0;
    int64_t calculated = 0;
    bool corrupted = false;
    PopulateZipList(stream, list, intact, calculated, corrupted, nullptr, 0);
    std::vector<std::string> names;
    for (const auto& item : list) names.emplace_back(item->FullName());
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(corrupted, c.corrupted);
    EXPECT_EQ(list.Refused(), c.refused);
  }
  // The descriptor gives the sizes and the walk resumes right after it.
  TMemoryStream stream(BuildZip({{"d.txt", "described", true}, {"e", "e"}}));
  TZipFileList list;
  int64_t intact = 0;
  int64_t calculated = 0;
  bool corrupted = false;
  ASSERT_TRUE(PopulateZipList(stream, list, intact, calculated, corrupted, nullptr, 0));
  EXPECT_EQ(list[0]->CompressedSize(), 9);
  EXPECT_EQ(list[0]->UncompressedSize(), 9);
  EXPECT_EQ(list[0]->CRC(), 0x1234ABCDu);
  EXPECT_EQ(list[1]->HeaderOffset(), 30 + 5 + 9 + 16);
  EXPECT_EQ(list.EndOfCentralHeaderOffset(), stream.Size() - 22);
}

// A sub-driver that claims archives holding a member "mimetype" (as the document drivers do).
class TTestMimeDriver : public TZIPDriver {
 public:
  static TDriverInformation Details() {
    TDriverInformation info = TZIPDriver::Details();
    info.SetShortDisplayName("Test mimetype");
    return info;
  }
  using TZIPDriver::ValidType;
  TFileDriverClass ValidType(TObject* data) override {
    auto* list = dynamic_cast<TZipFileList*>(data);
    return list != nullptr && list->FindFile("mimetype") != nullptr ? &StaticClass() : nullptr;
  }
  static const FileDriverClassInfo& StaticClass() {
    static const FileDriverClassInfo info = MakeFileDriverClassInfo<TTestMimeDriver>(
        "ZipDriverTest.TTestMimeDriver", "TTestMimeDriver", &TZIPDriver::StaticClass());
    return info;
  }
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

TEST(ZipDriver, ClassDecisionAndHooks) {
  RegisterZipSubDriver(&TTestMimeDriver::StaticClass());
  auto driver = MakeDriver();
  // The registered ones (the document drivers among them) and the encrypted driver.
  ASSERT_EQ(driver->NumberOfSubDrivers(), static_cast<int32_t>(ZipSubDriverClasses().size()) + 1);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    TFileDriverClass expected;
  };
  const Case cases[] = {
      {"plain", BuildZip({{"a", "1"}}), &TZIPDriver::StaticClass()},
      {"claimed by a sub-driver", BuildZip({{"mimetype", "x"}, {"b", "2"}}),
       &TTestMimeDriver::StaticClass()},
      {"ZIP64", BuildZip({{"a", "1", false, true}}), &TZip64_Driver::StaticClass()},
      {"encrypted", BuildZip({{"a", "0123456789ab1", false, false, true}}),
       &TZip_Encrypted_Driver::StaticClass()},
      {"ZIP64 and encrypted", BuildZip({{"b", "1"}, {"a", "0123456789ab1", false, true, true}}),
       &TZip64_Encrypted_Driver::StaticClass()},
      {"not a ZIP", std::vector<uint8_t>(100, 'z'), nullptr},
      {"too short", {'P', 'K'}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream stream(c.bytes);
    driver->SetModes({});
    EXPECT_EQ(driver->ValidType(&stream, nullptr), c.expected);
    // With a known size the list comes from the central directory: the same answer.
    driver->SetModes({dmKnownSize});
    EXPECT_EQ(driver->ValidType(&stream, nullptr), c.expected);
  }
  // Descendants have no sub-drivers.
  EXPECT_EQ(MakeDriver(&TZip64_Driver::StaticClass())->NumberOfSubDrivers(), 0);

  // The extractor factory is asked only for a stream with a ZIP signature, positioned at 0.
  TMemoryStream zip(BuildZip({{"a", "1"}}));
  SetZipEntryProcessorFactory(nullptr);
  EXPECT_EQ(TZIPDriver::StaticClass().EntryProcessor(nullptr, &zip), nullptr);  // no factory
  int64_t seen_position = -1;
  SetZipEntryProcessorFactory([&](TDataEntry*, TStream* stream) {
    seen_position = stream->Position();
    return std::make_unique<TObject>();
  });
  zip.SetPosition(10);
  EXPECT_NE(TZIPDriver::StaticClass().EntryProcessor(nullptr, &zip), nullptr);
  EXPECT_EQ(seen_position, 0);
  TMemoryStream other(std::vector<uint8_t>(10, 0));
  EXPECT_EQ(TZIPDriver::StaticClass().EntryProcessor(nullptr, &other), nullptr);
  EXPECT_EQ(TZIPDriver::StaticClass().EntryProcessor(nullptr, nullptr), nullptr);
  RegisterZipArchiveExtractor();  // back to the factory a program has
}

TEST(ZipDriver, ToolMadeArchivesGetTheirClass) {
  if (!HaveTool("zip") || !HaveTool("python3")) GTEST_SKIP() << "zip or python3 missing";
  TempFolder folder;
  const std::string dir = folder.path().string();
  WriteBytes(dir + "/f.txt", std::vector<uint8_t>(1000, 'f'));
  const std::string cd = "cd " + ShellQuote(dir) + " && ";
  ASSERT_TRUE(RunTool(cd + "zip -q plain.zip f.txt && zip -q -P pw crypt.zip f.txt"));
  ASSERT_TRUE(
      RunTool(cd + "python3 -c \"import zipfile\n"
                   "with zipfile.ZipFile('z64.zip', 'w') as z:\n"
                   "  with z.open('big.txt', 'w', force_zip64=True) as f: f.write(b'x' * 100)\""));
  struct Case {
    const char* file;
    TFileDriverClass expected;
  };
  for (const Case& c : {Case{"plain.zip", &TZIPDriver::StaticClass()},
                        Case{"crypt.zip", &TZip_Encrypted_Driver::StaticClass()},
                        Case{"z64.zip", &TZip64_Driver::StaticClass()}}) {
    SCOPED_TRACE(c.file);
    auto driver = MakeDriver();
    TFileStream stream(dir + "/" + c.file, TFileStream::kOpenRead);
    EXPECT_EQ(driver->ValidType(&stream, nullptr), c.expected);
    // Without sub-drivers the driver's own class answers.
    driver->SetModes({dmNoSubDrivers});
    EXPECT_EQ(driver->ValidType(&stream, nullptr), &TZIPDriver::StaticClass());
  }
}

TEST(ZipDriver, EntriesHangUnderTheirFolders) {
  TempFolder folder;
  const std::string path = (folder.path() / "a.zip").string();
  WriteBytes(path, BuildZip({{"a/b/c.txt", "content"}, {"./", ""}}));
  auto root = NewEntry<TActualEntry>();
  root->SetDataInfo(TRealFileInfo::Create(path).release());
  root->SetLogicalSize(static_cast<int64_t>(std::filesystem::file_size(path)));
  TFileStream stream(path, TFileStream::kOpenRead);
  TListOfEntries list;
  auto driver = MakeDriver();
  EXPECT_TRUE(driver->ProcessEntry(root.get(), &stream, &list, nullptr));
  ASSERT_EQ(list.Count(), 4);
  std::vector<std::string> names;
  for (int32_t i = 0; i < list.Count(); ++i) {
    EXPECT_EQ(&list[i]->ClassType(), &TZipDataEntry::StaticClass());
    names.push_back(list[i]->EntryName());
  }
  EXPECT_EQ(names, (std::vector<std::string>{kZipDotFolderName, "a", "b", "c.txt"}));
  TDataEntry* c = list[3];
  EXPECT_EQ(c->DataParent(), list[2]);
  EXPECT_EQ(list[2]->DataParent(), list[1]);
  EXPECT_EQ(list[1]->DataParent(), root.get());
  EXPECT_TRUE(list[1]->IsDirectory());
  EXPECT_EQ(list[1]->DataInfo(), nullptr);  // a folder named only in a path has no data
  EXPECT_EQ(c->RecordLocation(), 0);
  EXPECT_EQ(c->GeneratingDriver(), &TZIPItemDriver::StaticClass());
  const std::string text = "content";
  EXPECT_EQ(ReadEntry(c), std::vector<uint8_t>(text.begin(), text.end()));
  list.ClearAndFreeItems();
}

std::vector<std::string> ChildNames(TPropertyNode* node) {
  std::vector<std::string> names;
  if (node->PropChildList() == nullptr) return names;
  for (const auto& child : *node->PropChildList()) names.push_back(child->PropName());
  return names;
}

TEST(ZipDriver, MetadataListsAndPropertyTrees) {
  const auto bytes = BuildZip({{"d/", ""}, {"d/f.txt", "abc"}}, true, "one\r\ntwo\t");
  TMemoryStream stream(bytes);
  auto driver = MakeDriver();
  driver->SetDriverStream(&stream);

  TProcessMetaDataList meta;
  EXPECT_TRUE(driver->ProcessFile(&meta));
  Variant files;
  ASSERT_TRUE(meta.Find("Files", files));
  EXPECT_EQ(files.ToInt64(), 2);
  Variant comment;
  ASSERT_TRUE(meta.Find("Comments", comment));
  EXPECT_EQ(comment.ToText(), "one two");
  TObject* obj = nullptr;
  ASSERT_TRUE(meta.GetObj(obj));
  auto* lines = dynamic_cast<ArchiveLines*>(obj);
  ASSERT_NE(lines, nullptr);
  ASSERT_EQ(lines->Lines.size(), 2u);
  EXPECT_EQ(lines->Lines[1].substr(0, 8), "d/f.txt\v");
  EXPECT_EQ(lines->Lines[1].substr(lines->Lines[1].size() - 4), "\v3\v3");
  EXPECT_TRUE(driver->Skippable());

  TProcessMetaDataList preview;
  EXPECT_TRUE(driver->PreviewFile(&preview));
  ASSERT_TRUE(preview.GetObj(obj));
  EXPECT_EQ(dynamic_cast<ArchiveLines*>(obj)->Lines[0].substr(0, 3), "d/\v");
  EXPECT_FALSE(preview.Find("Files", files));
  // The comment ends the archive: nothing follows it to be said, on either walk.
  EXPECT_EQ(driver->Refused(), std::vector<std::string>{});
  EXPECT_FALSE(driver->Corrupted());
  auto archive = OpenZipArchive(stream);
  archive->ListFiles();
  EXPECT_EQ(archive->ListingShortfall(), "");

  std::unique_ptr<TPropertyNode> tree;
  ASSERT_TRUE(TZIPDriver::StaticClass().ProcessProperties(nullptr, &TZipDataEntry::StaticClass(),
                                                          &stream, 0, tree));
  EXPECT_EQ(tree->PropName(), "ZIP Data");
  EXPECT_EQ(ChildNames(tree.get()),
            (std::vector<std::string>{"ZIP File Header ID 04034B50", "ZIP File Header ID 04034B50",
                                      "ZIP Central Header ID 06054B50", "Files", "Number Items"}));
  TPropertyNode* header = (*tree->PropChildList())[1].get();
  EXPECT_EQ(header->PropOffset(), 32);  // after "d/"'s header
  EXPECT_EQ(ChildNames(header),
            (std::vector<std::string>{"Header", "Version", "General Flag", "Compression Method",
                                      "File Date", "CRC 32", "Compressed Size", "Uncompressed Size",
                                      "Filename Length", "Extra Field Length", "Filename"}));
  EXPECT_EQ(header->GetFirstNodeByName("Header")->PropDisplayValue(), "PK0304");
  EXPECT_EQ(header->GetFirstNodeByName("Filename")->PropValue().ToText(), "d/f.txt");
  EXPECT_EQ(tree->GetFirstNodeByName("Comments")->PropValue().ToText(), "one two");

  std::unique_ptr<TPropertyNode> item;
  ASSERT_TRUE(TZIPItemDriver::StaticClass().ProcessProperties(
      nullptr, &TZipDataEntry::StaticClass(), &stream, 32, item));
  EXPECT_EQ(item->PropName(), "ZIP Item");
  EXPECT_EQ(item->GetFirstNodeByName("PK ID")->PropDisplayValue(), "PK Local Header");
  EXPECT_EQ(item->GetFirstNodeByName("Filename")->PropValue().ToText(), "d/f.txt");
  std::unique_ptr<TPropertyNode> none;
  EXPECT_FALSE(TZIPItemDriver::StaticClass().ProcessProperties(
      nullptr, &TZipDataEntry::StaticClass(), &stream, 5, none));
}

// Names past 255 bytes are shown whole in both trees.
TEST(ZipDriver, PropertyTreesShowLongNames) {
  const std::string name = std::string(200, 'd') + "/" + std::string(299, 'e');
  TMemoryStream stream(BuildZip({{name, "x"}}));
  std::unique_ptr<TPropertyNode> tree;
  ASSERT_TRUE(TZIPDriver::StaticClass().ProcessProperties(nullptr, &TZipDataEntry::StaticClass(),
                                                          &stream, 0, tree));
  EXPECT_EQ(tree->GetFirstNodeByName("Filename")->PropValue().ToText(), name);
  std::unique_ptr<TPropertyNode> item;
  ASSERT_TRUE(TZIPItemDriver::StaticClass().ProcessProperties(
      nullptr, &TZipDataEntry::StaticClass(), &stream, 0, item));
  EXPECT_EQ(item->GetFirstNodeByName("Filename")->PropValue().ToText(), name);
}

// A hundred directory records that share one local header with a 20,000-byte name: the tree
// shows the name once, as the archive holds it once, and says how many it leaves out.
TEST(ZipDriver, PropertyTreeNamesStayWithinTheArchive) {
  const std::string long_name(20000, 'n');
  std::vector<uint8_t> zip = BuildZip({{long_name, "x"}}, false);
  const std::vector<uint8_t> short_zip = BuildZip({{"a", "x"}});
  const size_t record = 46 + 1;  // the central record of "a", at offset 0 of short_zip's data
  const size_t central = short_zip.size() - 22 - record;
  const size_t directory_at = zip.size();
  for (int i = 0; i < 100; ++i) {
    zip.insert(zip.end(), short_zip.begin() + static_cast<ptrdiff_t>(central),
               short_zip.begin() + static_cast<ptrdiff_t>(central + record));
  }
  std::vector<uint8_t> end(short_zip.end() - 22, short_zip.end());
  for (const size_t at : {8u, 10u}) end[at] = 100;
  for (int i = 0; i < 4; ++i) {
    end[12 + i] = static_cast<uint8_t>((100 * record) >> (8 * i));
    end[16 + i] = static_cast<uint8_t>(directory_at >> (8 * i));
  }
  zip.insert(zip.end(), end.begin(), end.end());
  TMemoryStream stream(zip);
  testing::TraceRecorder trace;
  auto entry = NewEntry<TActualEntry>();
  std::unique_ptr<TPropertyNode> tree;
  ASSERT_TRUE(TZIPDriver::StaticClass().ProcessProperties(
      entry.get(), &TZipDataEntry::StaticClass(), &stream, 0, tree));
  EXPECT_EQ(tree->GetFirstNodeByName("Filename")->PropValue().ToText(), long_name);
  // The header the hundred records share is shown once.
  const std::vector<std::string> children = ChildNames(tree.get());
  EXPECT_EQ(std::count(children.begin(), children.end(), "ZIP File Header ID 04034B50"), 1);
  EXPECT_TRUE(entry->IsCorrupt());
  std::vector<std::string> said;
  for (const testing::TraceEvent& e : trace.Events()) {
    if (e.event == "TZIPDriver" && e.detail.find("shown once") != std::string::npos) {
      said.push_back(e.detail);
    }
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(
      said[0].starts_with("99 directory records name local headers that other records "
                          "name already"))
      << said[0];
}

// A central directory of n records named "r<i>" whose local header offsets offset(i) gives,
// after the local part of a single stored member "x" at offset 0, and its end record.
std::vector<uint8_t> DirectoryOnly(int32_t n, const std::function<uint32_t(int32_t)>& offset) {
  std::vector<uint8_t> zip = BuildZip({{"x", "x"}}, false);
  const auto put16 = [&zip](uint32_t v) {
    zip.push_back(static_cast<uint8_t>(v));
    zip.push_back(static_cast<uint8_t>(v >> 8));
  };
  const auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  const auto directory_at = static_cast<uint32_t>(zip.size());
  for (int32_t i = 0; i < n; ++i) {
    const std::string name = "r" + std::to_string(i);
    put32(0x02014B50);
    put16(20);
    put16(10);
    put16(0);
    put16(0);
    put16(0);
    put16(0x21);
    put32(0x1234ABCD);
    put32(1);
    put32(1);
    put16(static_cast<uint32_t>(name.size()));
    put16(0);
    put16(0);
    put16(0);
    put16(0);
    put32(0);
    put32(offset(i));
    zip.insert(zip.end(), name.begin(), name.end());
  }
  const auto directory_size = static_cast<uint32_t>(zip.size()) - directory_at;
  put32(0x06054B50);
  put16(0);
  put16(0);
  put16(static_cast<uint32_t>(n));
  put16(static_cast<uint32_t>(n));
  put32(directory_size);
  put32(directory_at);
  put16(0);
  return zip;
}

// Counts the nodes of a tree.
int64_t NodeCount(TPropertyNode* node) {
  int64_t count = 1;
  if (node->PropChildList() != nullptr) {
    for (const auto& child : *node->PropChildList()) count += NodeCount(child.get());
  }
  return count;
}

// 30,000 directory records that share one local header: the tree reads and shows it once, in a
// few nodes, and says the rest share it. 20,000 records at 20,000 offsets: the tree shows as
// many headers as its node budget for the archive's size holds, and says how many it leaves
// out.
TEST(ZipDriver, PropertyTreeNodesAreBoundedByTheArchive) {
  struct Case {
    const char* what;
    int32_t records;
    std::function<uint32_t(int32_t)> offset;
    const char* said;
  };
  const Case cases[] = {
      {"shared", 30000, [](int32_t) { return 0u; },
       "29999 directory records name local headers that other records name already"},
      {"distinct", 20000, [](int32_t i) { return static_cast<uint32_t>(i); },
       "the local headers of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> zip = DirectoryOnly(c.records, c.offset);
    TMemoryStream stream(zip);
    testing::TraceRecorder trace;
    auto entry = NewEntry<TActualEntry>();
    std::unique_ptr<TPropertyNode> tree;
    ASSERT_TRUE(TZIPDriver::StaticClass().ProcessProperties(
        entry.get(), &TZipDataEntry::StaticClass(), &stream, 0, tree));
    EXPECT_TRUE(entry->IsCorrupt());
    const int64_t nodes = NodeCount(tree.get());
    EXPECT_LE(nodes, ZipTreeNodeBudget(static_cast<int64_t>(zip.size())) + 10);
    if (std::string_view(c.what) == "shared") EXPECT_LT(nodes, 50);
    if (std::string_view(c.what) == "distinct") {
      // Twelve nodes a header here (none is encrypted).
      EXPECT_GT(
          nodes,
          (ZipTreeNodeBudget(static_cast<int64_t>(zip.size())) / kZipTreeNodesPerHeader - 1) * 12);
    }
    EXPECT_EQ(tree->GetFirstNodeByName("Files")->PropValue().ToInt64(), c.records);
    int32_t said = 0;
    for (const testing::TraceEvent& e : trace.Events()) {
      if (e.event == "TZIPDriver" && e.detail.starts_with(c.said)) ++said;
    }
    EXPECT_EQ(said, 1);
  }
}

// The tables that find local headers by offset: offsets that are multiples of the table's size
// (all in one bucket under std::hash, which gives an integer itself) spread over the buckets.
TEST(ZipDriver, LocalHeaderOffsetsCannotBeAimedAtOneBucket) {
  std::unordered_set<int64_t, OffsetHash> offsets;
  offsets.reserve(20000);
  const auto buckets = static_cast<int64_t>(offsets.bucket_count());
  for (int64_t i = 1; i <= 20000; ++i) offsets.insert(i * buckets);
  ASSERT_EQ(static_cast<int64_t>(offsets.bucket_count()), buckets);
  size_t fullest = 0;
  for (size_t b = 0; b < offsets.bucket_count(); ++b) {
    fullest = std::max(fullest, offsets.bucket_size(b));
  }
  EXPECT_LT(fullest, 64u);
}

// Members whose paths would pass the folder budget are said on every path that walks the list,
// once per walk, with or without a central directory: the listing and the property tree mark
// their entry, the metadata lines and the preview set Corrupted, detection says it once though
// its sub-drivers look members up in the same list, and a document driver's own walk says it
// too. Three members 30,000 levels deep: the third is refused. The metadata lines hold every
// folder's full path, so they get a shallower archive: 10,000 members 8 levels deep, of which
// the last thousand or so are refused (the trace takes 100 reasons and a count).
TEST(ZipDriver, FolderBudgetRefusalsAreSaidOnEveryPath) {
  std::vector<Member> deep;
  for (int i = 0; i < 3; ++i) {
    std::string name = "m" + std::to_string(i) + "/";
    for (int level = 0; level < 29999; ++level) name += "a/";
    deep.push_back({name + "a", "x"});
  }
  std::vector<Member> wide;
  for (int i = 0; i < 10000; ++i) wide.push_back({fmt::format("p{:05}/a/a/a/a/a/a/a/x", i), ""});
  testing::TraceRecorder trace;
  // Whether the reasons were traced since the last call, each once: the first 100 and a count.
  const auto traced_once = [&](const std::vector<std::string>& refused) {
    std::vector<std::string> details;
    for (const testing::TraceEvent& e : trace.Events()) {
      if (e.event == "TZIPDriver") details.push_back(e.detail);
    }
    const size_t shown = std::min<size_t>(refused.size(), 100);
    if (refused.empty() || details.size() != shown + (refused.size() > 100 ? 1 : 0)) return false;
    for (size_t i = 0; i < shown; ++i) {
      if (!refused[i].starts_with(details[i])) return false;  // the trace cuts long texts
    }
    return true;
  };
  for (const bool central : {true, false}) {
    SCOPED_TRACE(central ? "central directory" : "local walk");
    TMemoryStream stream(BuildZip(deep, central));
    std::vector<std::string> refused = {fmt::format(
        "the member at offset {} is not listed: its path would add 30000 folders that no member "
        "names to the 60000 made, past the {} that an archive of {} bytes may have (65536 and "
        "one per 256 bytes)",
        2 * (30 + deep[0].name.size() + 1), 65536 + stream.Size() / 256, stream.Size())};
    if (!central) {
      refused.push_back(fmt::format(
          "the listing stops at offset {}: the archive ends there, before its central directory "
          "(members read before it: 3)",
          stream.Size()));
    }
    // The listing from the central directory is checked with the other drivers' listings.
    if (!central) {
      auto driver = MakeDriver();
      auto root = NewEntry<TActualEntry>();
      TListOfEntries out;
      driver->ProcessEntry(root.get(), &stream, &out, nullptr);
      EXPECT_TRUE(root->IsCorrupt());
      EXPECT_EQ(driver->Refused(), refused);
      EXPECT_TRUE(traced_once(refused));
      out.ClearAndFreeItems();
    }
    {
      auto entry = NewEntry<TActualEntry>();
      std::unique_ptr<TPropertyNode> tree;
      TZIPDriver::StaticClass().ProcessProperties(entry.get(), &TZipDataEntry::StaticClass(),
                                                  &stream, 0, tree);
      EXPECT_TRUE(entry->IsCorrupt());
      EXPECT_TRUE(traced_once(refused));
    }
    {
      auto driver = MakeDriver();
      ASSERT_GT(driver->NumberOfSubDrivers(), 1);
      EXPECT_EQ(driver->ValidType(&stream, nullptr), &TZIPDriver::StaticClass());
      EXPECT_TRUE(driver->Corrupted());
      EXPECT_EQ(driver->Refused(), refused);
      EXPECT_TRUE(traced_once(refused));
    }
    {
      auto docx = MakeDriver(&TDocXDriver::StaticClass());
      docx->SetDriverStream(&stream);
      EXPECT_EQ(docx->ValidType(static_cast<TObject*>(nullptr)), nullptr);
      EXPECT_TRUE(docx->Corrupted());
      EXPECT_TRUE(traced_once(refused));
    }
    TMemoryStream shallow(BuildZip(wide, central));
    // The preview's local walk stops at 20,000 items, before the budget is reached.
    for (const bool preview : {false, true}) {
      if (preview && !central) continue;
      SCOPED_TRACE(preview ? "preview" : "metadata lines");
      auto driver = MakeDriver();
      driver->SetDriverStream(&shallow);
      TProcessMetaDataList meta;
      EXPECT_TRUE(preview ? driver->PreviewFile(&meta) : driver->ProcessFile(&meta));
      EXPECT_TRUE(driver->Corrupted());
      EXPECT_GT(driver->Refused().size(), 500u);
      EXPECT_TRUE(traced_once(driver->Refused()));
    }
  }
}

bool SaysOne(const std::vector<std::string>& reasons, const std::string& text);

TEST(ZipDriver, ZipMaxLimitsTheListing) {
  std::vector<Member> members;
  for (int i = 0; i < 8; ++i) members.push_back({"m" + std::to_string(i), "x"});
  struct Case {
    const char* what;
    bool central;
    const char* option;
    int64_t expected;
  };
  for (const Case& c : {Case{"central directory", true, "5", 4}, Case{"local walk", false, "5", 5},
                        Case{"not a number", true, "many", 8}}) {
    SCOPED_TRACE(c.what);
    TMemoryStream stream(BuildZip(members, c.central));
    std::unique_ptr<TPropertyNode> tree = std::make_unique<TPropertyParent>("x", &stream);
    tree->AddOption(kZipMaxOption, c.option);
    testing::TraceRecorder trace;
    auto entry = NewEntry<TActualEntry>();
    TZIPDriver::StaticClass().ProcessProperties(entry.get(), &TZipDataEntry::StaticClass(), &stream,
                                                0, tree);
    EXPECT_EQ(tree->GetFirstNodeByName("Files")->PropValue().ToInt64(), c.expected);
    // The option's cap is said with the option, and marks the archive (the local walk that goes
    // on to the end meets it before a central directory, which it says).
    std::vector<std::string> traced;
    for (const testing::TraceEvent& e : trace.Events()) {
      if (e.event == "TZIPDriver") traced.push_back(e.detail);
    }
    const bool capped = std::string(c.option) == "5";
    EXPECT_EQ(SaysOne(traced, c.central ? "the listing holds the first 4 of the 8 members"
                                        : "after 5 members: it lists at most 4 items"),
              capped);
    EXPECT_EQ(SaysOne(traced, "(the option ZIPMAX is \"5\")"), capped);
    EXPECT_EQ(entry->IsCorrupt(), !c.central || capped);
  }
}

}  // namespace
}  // namespace ds

namespace ds {
namespace {

TEST(ZipStreamUtilities, CopyAndInflate) {
  TMemoryStream source(std::vector<uint8_t>{1, 2, 3, 4, 5});
  source.SetPosition(3);
  TMemoryStream dest;
  EXPECT_EQ(CopyStreamBytes(source, dest, 0), 5);  // 0: the whole source from its start
  TMemoryStream tail;
  source.SetPosition(3);
  EXPECT_EQ(CopyStreamBytes(source, tail, 10), 2);  // a short source ends the copy
  // A source handing out a few bytes a read is copied whole, not cut at its first short read.
  const std::vector<uint8_t> many = testing::PatternBytes(3 * kCopyBufferSize + 5, 1);
  testing::TrickleStream trickle(many, 1000);
  TMemoryStream whole;
  EXPECT_EQ(CopyStreamBytes(trickle, whole, 0), static_cast<int64_t>(many.size()));
  EXPECT_EQ(whole.Bytes(), many);

  const std::vector<uint8_t> plain = testing::PatternBytes(200000, 3);
  std::vector<uint8_t> zlib = testing::ZLibCompress(plain);
  // Raw deflate: the zlib stream without its 2-byte header and 4-byte check.
  TMemoryStream deflated(std::vector<uint8_t>(zlib.begin() + 2, zlib.end() - 4));
  TMemoryStream out;
  EXPECT_TRUE(InflateToStringStream(&deflated, &out, true));
  std::vector<uint8_t> got(static_cast<size_t>(out.Size()));
  out.SetPosition(0);
  out.Read(got.data(), static_cast<int32_t>(got.size()));
  EXPECT_EQ(got, plain);
  TMemoryStream empty;
  EXPECT_FALSE(InflateToStringStream(&empty, &out, true));
  EXPECT_FALSE(InflateToStringStream(nullptr, &out, true));
}

TEST(ZipDataInfo, OlderRecordsEndAfterTheSize) {
  TZipDataInfo info(nullptr);
  info.SetUncompressedSize(1234);
  info.SetHeaderSize(40);
  info.SetEncryption(zeAES256);
  struct Case {
    uint32_t version;
    int32_t header_size;
    TZipEncryption encryption;
  };
  // (Older records also differ in the data-info part, so they are not made here.)
  for (const Case c : {Case{66, 0, zeNone}, Case{67, 40, zeAES256}}) {
    SCOPED_TRACE(c.version);
    TPLVersionStream stream(c.version);
    info.SaveToStream(stream);
    stream.SetPosition(0);
    TZipDataInfo loaded(nullptr);
    loaded.LoadFromStream(stream);
    EXPECT_EQ(loaded.UncompressedSize(), 1234u);
    EXPECT_EQ(loaded.HeaderSize(), c.header_size);
    EXPECT_EQ(loaded.Encryption(), c.encryption);
  }
}

}  // namespace
}  // namespace ds

namespace ds {
namespace {

TEST(ZipDriver, TimesComeFromTheExtendedTimeStamp) {
  if (!HaveTool("zip") || !HaveTool("touch")) GTEST_SKIP() << "zip is not installed";
  TempFolder folder;
  const std::string dir = folder.path().string();
  WriteBytes(dir + "/t.txt", {'t'});
  const std::string cd = "cd " + ShellQuote(dir) + " && ";
  // Info-ZIP keeps the modification and access times in the local extended time stamp.
  ASSERT_TRUE(RunTool(cd + "touch -m -d '2020-01-01 00:00:00 UTC' t.txt && touch -a -d "
                           "'2021-01-01 00:00:00 UTC' t.txt && zip -q t.zip t.txt"));
  const std::string path = dir + "/t.zip";
  auto root = NewEntry<TActualEntry>();
  root->SetDataInfo(TRealFileInfo::Create(path).release());
  TFileStream stream(path, TFileStream::kOpenRead);
  TListOfEntries list;
  ASSERT_TRUE(MakeDriver()->ProcessEntry(root.get(), &stream, &list, nullptr));
  ASSERT_EQ(list.Count(), 1);
  // Both times carry the same time-zone bias, so their distance is the days between them.
  EXPECT_NEAR(list[0]->Accessed() - list[0]->Modified(), 366.0, 1.0 / 24);
  list.ClearAndFreeItems();
}

}  // namespace
}  // namespace ds

namespace ds {
namespace {

TEST(ZipDriver, HostileNamesStayData) {
  TMemoryStream stream(BuildZip({{"../up", "u"}, {"/abs", "a"}, {std::string("c\x01tl"), "c"}}));
  auto root = NewEntry<TActualEntry>();
  TListOfEntries list;
  ASSERT_TRUE(MakeDriver()->ProcessEntry(root.get(), &stream, &list, nullptr));
  std::vector<std::string> names;
  for (int32_t i = 0; i < list.Count(); ++i) names.push_back(list[i]->EntryName());
  // The folder ".." is an entry like any other; nothing here touches the file system.
  EXPECT_EQ(names, (std::vector<std::string>{"..", "up", "abs", std::string("c\x01tl")}));
  EXPECT_EQ(list[1]->DataParent(), list[0]);
  list.ClearAndFreeItems();
}

}  // namespace
}  // namespace ds

namespace ds {

// Sound archives the tools write to a pipe: members stored with their sizes in the local header
// and the CRC-32 in a descriptor after the data (zip, bsdtar), and a ZIP64 end record (zip
// reading from a pipe). The local walk lists what bsdtar lists, steps over the descriptors and
// the ZIP64 records, and neither refuses anything nor calls the archive corrupt.
TEST(ZipDriver, ToolMadePipedArchivesWalkWhole) {
  TempFolder folder;
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  std::filesystem::create_directories(folder.path() / "t/sub");
  WriteBytes((folder.path() / "t/a.txt").string(), {'a', '\n'});
  WriteBytes((folder.path() / "t/sub/p.bin").string(), testing::PatternBytes(5000, 7));
  struct Tool {
    const char* program;
    const char* command;
  };
  size_t made = 0;
  for (const Tool& tool : {Tool{"zip", "zip -q -r -0 - t | cat > out.zip"},
                           Tool{"zip", "zip -q -r -0 -fd - t | cat > out.zip"},
                           Tool{"zip", "cat t/sub/p.bin | zip -q - - > out.zip"},
                           Tool{"bsdtar",
                                "bsdtar --format zip --options zip:compression=store "
                                "-cf out.zip t"}}) {
    if (!HaveTool(tool.program) || !HaveTool("bsdtar")) continue;
    SCOPED_TRACE(tool.command);
    ++made;
    ASSERT_TRUE(RunTool(cd + "rm -f out.zip && " + tool.command));
    ASSERT_TRUE(RunTool(cd + "bsdtar -tf out.zip > listed.txt"));
    std::vector<std::string> expected;
    std::ifstream listed(folder.path() / "listed.txt");
    for (std::string line; std::getline(listed, line);) expected.push_back(line);
    TMemoryStream stream(testing::ReadBytes((folder.path() / "out.zip").string()));
    TZipFileList list;
    int64_t intact = 0;
    int64_t calculated = 0;
    bool corrupted = true;
    PopulateZipList(stream, list, intact, calculated, corrupted, nullptr, 0);
    std::vector<std::string> names;
    for (const auto& item : list) {
      names.push_back(std::string(item->FullName()) + (item->IsFolder() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_FALSE(corrupted);
    EXPECT_EQ(list.Refused(), std::vector<std::string>{});
    EXPECT_EQ(calculated, stream.Size());
  }
  EXPECT_GT(made, 0u);
}

}  // namespace ds

namespace ds {
namespace {

// What one path that lists an archive said of it: the files it listed, whether it marked the
// archive (its entry corrupt, or the driver's corrupt flag) and the reasons it gave (the
// driver's, else those it traced).
struct PathSaid {
  std::string path;
  int64_t files = 0;
  bool marked = false;
  std::vector<std::string> reasons;
  std::vector<std::string> notes;  // what it said that is no fault of the archive
};

// The value of the metadata item name; empty when there is none.
std::string MetaText(const TProcessMetaDataList& meta, const std::string& name) {
  Variant value;
  return meta.Find(name, value) ? value.ToText() : std::string();
}

// The lines of members: a folder that no member names has no date.
int64_t FileLines(const TProcessMetaDataList& meta) {
  TObject* obj = nullptr;
  if (!meta.GetObj(obj)) return 0;
  int64_t files = 0;
  for (const std::string& line : dynamic_cast<ArchiveLines&>(*obj).Lines) {
    if (line.find("\v\v") == std::string::npos) ++files;
  }
  return files;
}

// The archive listed on every path: entries, property tree, metadata lines, preview, the class
// decision and the archive interface the extractor lists through.
std::vector<PathSaid> ListOnEveryPath(const std::vector<uint8_t>& bytes) {
  std::vector<PathSaid> said;
  TMemoryStream stream(bytes);
  testing::TraceRecorder trace;
  {
    auto driver = MakeDriver();
    auto root = NewEntry<TActualEntry>();
    TListOfEntries out;
    driver->ProcessEntry(root.get(), &stream, &out, nullptr);
    PathSaid s{"entries", 0, root->IsCorrupt(), driver->Refused(), driver->Notes()};
    for (int32_t i = 0; i < out.Count(); ++i) s.files += out[i]->IsDirectory() ? 0 : 1;
    said.push_back(std::move(s));
    out.ClearAndFreeItems();
  }
  trace.Events();
  {
    auto entry = NewEntry<TActualEntry>();
    std::unique_ptr<TPropertyNode> tree;
    TZIPDriver::StaticClass().ProcessProperties(entry.get(), &TZipDataEntry::StaticClass(), &stream,
                                                0, tree);
    PathSaid s{"property tree", 0, entry->IsCorrupt(), {}, {}};
    for (const std::string& name : ChildNames(tree.get())) {
      s.files += name == "ZIP File Header ID 04034B50" ? 1 : 0;
    }
    if (const TPropertyNode* notes = tree->GetFirstNodeByName("Notes")) {
      s.notes.push_back(notes->PropValue().ToText());
    }
    for (const testing::TraceEvent& e : trace.Events()) {
      if (e.event == "TZIPDriver" && (s.notes.empty() || e.detail != s.notes[0])) {
        s.reasons.push_back(e.detail);
      }
    }
    said.push_back(std::move(s));
  }
  for (const bool preview : {false, true}) {
    auto driver = MakeDriver();
    driver->SetDriverStream(&stream);
    TProcessMetaDataList meta;
    preview ? driver->PreviewFile(&meta) : driver->ProcessFile(&meta);
    said.push_back({preview ? "preview" : "metadata lines", FileLines(meta), driver->Corrupted(),
                    driver->Refused(), driver->Notes()});
    // The notes are shown in the list too.
    EXPECT_EQ(MetaText(meta, "Notes"),
              driver->Notes().empty() ? std::string() : driver->Notes().front());
  }
  {
    auto driver = MakeDriver();
    driver->ValidType(&stream, nullptr);
    said.push_back({"class decision", -1, driver->Corrupted(), driver->Refused(), driver->Notes()});
  }
  {
    auto archive = OpenZipArchive(stream);
    archive->ListFiles();
    PathSaid s{
        "archive interface", 0, !archive->ListingShortfall().empty(), {}, archive->ListingNotes()};
    if (s.marked) s.reasons.push_back(archive->ListingShortfall());
    for (int32_t i = 0; i < archive->ItemCount(); ++i)
      s.files += archive->Item(i).Directory ? 0 : 1;
    said.push_back(std::move(s));
  }
  return said;
}

bool SaysOne(const std::vector<std::string>& reasons, const std::string& text) {
  return std::count_if(reasons.begin(), reasons.end(), [&](const std::string& r) {
           return r.find(text) != std::string::npos;
         }) == 1;
}

// A ZIP cut before or inside its central directory, or followed by bytes after its end record,
// lists its three members and says so on every path; the whole one says nothing. Made by every
// ZIP writer the machine has.
TEST(ZipDriver, CutAndTrailingArchivesAreSaidOnEveryPath) {
  TempFolder folder;
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  std::filesystem::create_directories(folder.path() / "t/sub");
  WriteBytes((folder.path() / "t/a.txt").string(), {'a', '\n'});
  WriteBytes((folder.path() / "t/b.txt").string(), testing::PatternBytes(3000, 2));
  WriteBytes((folder.path() / "t/sub/p.bin").string(), testing::PatternBytes(5000, 7));
  struct Tool {
    const char* program;
    const char* command;
  };
  const Tool tools[] = {
      {"zip", "zip -q -r -D out.zip t"},
      {"python3",
       "python3 -c \"import zipfile; z = zipfile.ZipFile('out.zip', 'w', zipfile.ZIP_DEFLATED); "
       "[z.write(p) for p in ('t/a.txt', 't/b.txt', 't/sub/p.bin')]; z.close()\""},
      {"7zz", "7zz a -tzip -bso0 -bsp0 out.zip t/a.txt t/b.txt t/sub/p.bin"},
      {"bsdtar", "bsdtar --format zip -cf out.zip t/a.txt t/b.txt t/sub/p.bin"}};
  std::mt19937 random(79);
  std::vector<uint8_t> noise(100 * 1024);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  noise[0] = 0x5A;  // not zero
  std::vector<uint8_t> zeros_then_noise(1500);
  zeros_then_noise.insert(zeros_then_noise.end(), noise.begin(), noise.begin() + 500);
  size_t made = 0;
  for (const Tool& tool : tools) {
    if (!HaveTool(tool.program)) continue;
    SCOPED_TRACE(tool.command);
    ++made;
    ASSERT_TRUE(RunTool(cd + "rm -f out.zip && " + tool.command));
    const std::vector<uint8_t> whole = testing::ReadBytes((folder.path() / "out.zip").string());
    ASSERT_GE(whole.size(), 22u);
    const size_t end_at = whole.size() - 22;  // no comment
    const size_t directory = ByteReader(whole.data() + end_at, 22).LE32(16);
    const auto cut = [&](size_t n) {
      return std::vector<uint8_t>(whole.begin(), whole.begin() + n);
    };
    const auto followed = [&](const std::vector<uint8_t>& tail) {
      std::vector<uint8_t> out = whole;
      out.insert(out.end(), tail.begin(), tail.end());
      return out;
    };
    struct Case {
      const char* what;
      std::vector<uint8_t> zip;
      std::string reason;     // said once on every path; empty: nothing said, nothing marked
      std::string note = {};  // said once on every path as a note, the archive not marked
    };
    const Case cases[] = {
        {"whole", whole, ""},
        {"cut before its central directory", cut(directory),
         fmt::format("the listing stops at offset {}: the archive ends there, before its central "
                     "directory",
                     directory)},
        {"cut 30 bytes into its first central header", cut(directory + 30),
         fmt::format("the listing stops at offset {}: the central header there is cut short",
                     directory)},
        {"1 KB of random bytes after", followed({noise.begin(), noise.begin() + 1024}),
         fmt::format("1024 bytes follow the end record at offset {} and its 0-byte comment, from "
                     "offset {} to the archive's end: beginning",
                     end_at, whole.size())},
        {"1 KB of zeros after", followed(std::vector<uint8_t>(1024)), "",
         fmt::format("1024 bytes follow the end record at offset {} and its 0-byte comment, from "
                     "offset {} to the archive's end: all of them zeros, padding after the "
                     "archive",
                     end_at, whole.size())},
        {"100 KB of random bytes after", followed(noise), "102400 bytes follow the end record"},
        {"zeros, then other bytes", followed(zeros_then_noise),
         fmt::format("2000 bytes follow the end record at offset {} and its 0-byte comment, from "
                     "offset {} to the archive's end: 1500 zeros, then at offset {}: {:02X}",
                     end_at, whole.size(), whole.size() + 1500, noise[0])},
        {"more zeros than padding", followed(std::vector<uint8_t>(kZipMaxPadding + 1)),
         fmt::format("{} bytes follow the end record", kZipMaxPadding + 1)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      for (const PathSaid& s : ListOnEveryPath(c.zip)) {
        SCOPED_TRACE(s.path);
        if (s.files >= 0) EXPECT_EQ(s.files, 3);
        EXPECT_EQ(s.marked, !c.reason.empty());
        EXPECT_EQ(s.notes,
                  c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
        if (c.reason.empty()) {
          EXPECT_EQ(s.reasons, std::vector<std::string>{});
        } else if (s.path == "property tree") {
          // The trace keeps the start of a long text.
          EXPECT_TRUE(SaysOne(s.reasons, c.reason.substr(0, 60)))
              << ::testing::PrintToString(s.reasons);
        } else {
          EXPECT_TRUE(SaysOne(s.reasons, c.reason)) << ::testing::PrintToString(s.reasons);
        }
      }
    }
  }
  EXPECT_GT(made, 0u);
}

// bsdtar writing a ZIP to a pipe pads it to whole blocks with zeros: unzip -t passes it and
// 7zz only warns of data after the archive; every path says how many zeros follow as a note and
// marks nothing.
TEST(ZipDriver, BlockPaddingAfterAPipedBsdtarZipIsANote) {
  if (!HaveTool("bsdtar") || !HaveTool("unzip") || !HaveTool("7zz")) {
    GTEST_SKIP() << "bsdtar, unzip or 7zz is not installed";
  }
  TempFolder folder;
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  std::filesystem::create_directories(folder.path() / "t");
  WriteBytes((folder.path() / "t/a.txt").string(), testing::PatternBytes(3000, 4));
  WriteBytes((folder.path() / "t/b.txt").string(), {'b'});
  ASSERT_TRUE(RunTool(cd + "bsdtar --format zip -cf - t/a.txt t/b.txt | cat > piped.zip"));
  const std::vector<uint8_t> bytes = testing::ReadBytes((folder.path() / "piped.zip").string());
  ASSERT_EQ(bytes.size() % 10240, 0u);
  // The end record is the last one in the archive; zeros follow it.
  size_t end_at = bytes.size() - 22;
  while (end_at > 0 && ByteReader(bytes.data() + end_at, 4).LE32(0) != 0x06054B50) --end_at;
  const size_t padding = bytes.size() - end_at - 22;
  ASSERT_GT(padding, 0u);
  EXPECT_TRUE(RunTool(cd + "unzip -tq piped.zip"));
  EXPECT_TRUE(
      RunTool(cd + "7zz t piped.zip 2>&1 | grep -q 'There are data after the end of archive'"));
  const std::string note = fmt::format(
      "{} bytes follow the end record at offset {} and its 0-byte comment, from offset {} to the "
      "archive's end: all of them zeros, padding after the archive",
      padding, end_at, end_at + 22);
  for (const PathSaid& s : ListOnEveryPath(bytes)) {
    SCOPED_TRACE(s.path);
    if (s.files >= 0) EXPECT_EQ(s.files, 2);
    EXPECT_FALSE(s.marked);
    EXPECT_EQ(s.reasons, std::vector<std::string>{});
    EXPECT_EQ(s.notes, std::vector<std::string>{note});
  }
}

// Info-ZIP archives (plain, and with ZIP64 end records from -fz) whose end records count other
// than the five members their central directories hold: 7zz and bsdtar list and extract all
// five. A count too low loses no member on any path that reads the directory, and says the
// count; a count too high says the directory ends short of it, keeping the five; each path's
// members read back as the files zipped. The local walk behind the metadata lines reads no
// count and says nothing.
TEST(ZipDriver, EndRecordCountsOtherThanTheDirectoryHoldsLoseNoMember) {
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  TempFolder folder;
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  std::map<std::string, std::vector<uint8_t>> files;
  files["t/a.txt"] = {'a', '\n'};
  files["t/b.bin"] = testing::PatternBytes(3000, 2);
  files["t/c.txt"] = std::vector<uint8_t>(4000, 'c');
  files["t/sub/d.bin"] = testing::PatternBytes(5000, 7);
  files["t/sub/e.txt"] = {};
  for (const auto& [name, bytes] : files) {
    std::filesystem::create_directories((folder.path() / name).parent_path());
    WriteBytes((folder.path() / name).string(), bytes);
  }
  struct Variant {
    const char* what;
    const char* command;
    bool zip64;
  };
  for (const Variant& v : {Variant{"plain", "zip -q -r -D out.zip t", false},
                           Variant{"ZIP64", "zip -q -r -D -fz out.zip t", true}}) {
    SCOPED_TRACE(v.what);
    ASSERT_TRUE(RunTool(cd + "rm -f out.zip && " + v.command));
    const std::vector<uint8_t> whole = testing::ReadBytes((folder.path() / "out.zip").string());
    ASSERT_GE(whole.size(), 22u);
    const size_t end_at = whole.size() - 22;  // no comment
    ASSERT_EQ(ByteReader(whole.data() + end_at, 4).LE32(0), 0x06054B50u);
    ASSERT_EQ(ByteReader(whole.data() + end_at, 22).LE16(10), files.size());
    // The ZIP64 end record, where its locator (just before the end record) points.
    size_t end64_at = 0;
    if (v.zip64) {
      ASSERT_EQ(ByteReader(whole.data() + end_at - 20, 4).LE32(0), 0x07064B50u);
      end64_at = static_cast<size_t>(ByteReader(whole.data() + end_at - 20, 20).LE64(8));
      ASSERT_EQ(ByteReader(whole.data() + end64_at, 4).LE32(0), 0x06064B50u);
    }
    const size_t directory =
        v.zip64 ? static_cast<size_t>(ByteReader(whole.data() + end64_at, 56).LE64(48))
                : ByteReader(whole.data() + end_at, 22).LE32(16);
    const size_t directory_size = ByteReader(whole.data() + end_at, 22).LE32(12);
    // The archive with both counts of the end record (plain) and of the ZIP64 end record
    // (ZIP64 only when asked) set to n.
    const auto counting = [&](uint16_t n, bool in_end64) {
      std::vector<uint8_t> out = whole;
      testing::StoreLE<uint16_t>(out, end_at + 8, n);
      testing::StoreLE<uint16_t>(out, end_at + 10, n);
      if (in_end64) {
        testing::StoreLE<uint64_t>(out, end64_at + 24, n);
        testing::StoreLE<uint64_t>(out, end64_at + 32, n);
      }
      return out;
    };
    const std::string holds = fmt::format(
        ", but the central directory at offset {} ({} bytes) holds 5 records: all of them are "
        "listed",
        directory, directory_size);
    const std::string ends_short = fmt::format(
        "the central directory ends short of the members its end record at offset {} announces: "
        "5 of its records could be read",
        end_at);
    const std::string in_end = fmt::format("the end record at offset {} ", end_at);
    const std::string in_end64 = fmt::format("the ZIP64 end record at offset {} ", end64_at);
    struct Case {
      const char* what;
      std::vector<uint8_t> zip;
      std::string reason;                 // empty: nothing said, nothing marked
      std::string interface_reason = {};  // what the archive interface says, when other
    };
    std::vector<Case> cases = {
        {"counted right", whole, ""},
        {"counting 2", counting(2, v.zip64),
         v.zip64 ? in_end + "counts 2 members and " + in_end64 + "counts 2 members" + holds
                 : in_end + "counts 2 members" + holds},
        {"counting 0", counting(0, v.zip64),
         v.zip64 ? in_end + "counts 0 members and " + in_end64 + "counts 0 members" + holds
                 : in_end + "counts 0 members" + holds},
        {"counting 40", counting(40, v.zip64), ends_short,
         "the listing stops after 5 members: the archive's records end before all it announced "
         "were read"},
    };
    if (v.zip64) {
      // Only the ZIP64 end record's count is wrong; the end record's agrees.
      cases.push_back({"only the ZIP64 end record counting 1", counting(5, false), ""});
      testing::StoreLE<uint64_t>(cases.back().zip, end64_at + 24, 1);
      testing::StoreLE<uint64_t>(cases.back().zip, end64_at + 32, 1);
      cases.back().reason = in_end64 + "counts 1 member" + holds;
    } else {
      // Only the count of members on this part is wrong.
      cases.push_back({"only this part's count at 3", whole,
                       in_end +
                           "counts 5 members (3 on this "
                           "part)" +
                           holds});
      testing::StoreLE<uint16_t>(cases.back().zip, end_at + 8, 3);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      for (const PathSaid& s : ListOnEveryPath(c.zip)) {
        SCOPED_TRACE(s.path);
        if (s.files >= 0) EXPECT_EQ(s.files, 5);
        EXPECT_EQ(s.notes, std::vector<std::string>{});
        // The walk over the local headers reads the members, not the count.
        const bool walked = s.path == "metadata lines" || s.path == "class decision";
        const std::string& reason = s.path == "archive interface" && !c.interface_reason.empty()
                                        ? c.interface_reason
                                        : c.reason;
        EXPECT_EQ(s.marked, !walked && !reason.empty());
        if (walked || reason.empty()) {
          EXPECT_EQ(s.reasons, std::vector<std::string>{});
        } else {
          EXPECT_TRUE(SaysOne(s.reasons, reason)) << ::testing::PrintToString(s.reasons);
        }
      }
      // The entries and the archive interface's extraction give the files zipped.
      TMemoryStream stream(c.zip);
      auto driver = MakeDriver();
      auto root = NewEntry<TActualEntry>();
      TDataInfo root_info;
      root->SetDataInfo(&root_info);
      root->SetStatus({dstUsesOtherData});
      TListOfEntries out;
      driver->ProcessEntry(root.get(), &stream, &out, nullptr);
      std::map<std::string, std::vector<uint8_t>> entries;
      for (int32_t i = 0; i < out.Count(); ++i) {
        if (out[i]->IsDirectory()) continue;
        std::string path = out[i]->EntryName();
        for (const TDataEntry* p = out[i]->DataParent(); p != nullptr && p != root.get();
             p = p->DataParent()) {
          path = p->EntryName() + "/" + path;
        }
        auto reader = out[i]->DataInfo()->CreateDataReader(&stream);
        entries[path] =
            testing::ReadOnceAt(*reader, 0, static_cast<int32_t>(out[i]->LogicalSize()) + 10);
      }
      out.ClearAndFreeItems();
      root->SetDataInfo(nullptr);
      EXPECT_EQ(entries, files);
      auto archive = OpenZipArchive(stream);
      archive->ListFiles();
      std::map<int32_t, TMemoryStream> targets;
      archive->SetOnExtract([&](int32_t index, TStream*& target) {
        target = &targets[index];
        return true;
      });
      archive->ExtractAll();
      std::map<std::string, std::vector<uint8_t>> extracted;
      for (int32_t i = 0; i < archive->ItemCount(); ++i) {
        const ArchiveItemProperties& item = archive->Item(i);
        EXPECT_EQ(item.Result, ArchiveExtractResult::kExtracted) << item.PackedName;
        std::string name = item.PackedName;
        std::replace(name.begin(), name.end(), '\\', '/');
        if (!item.Directory) extracted[name] = targets[i].Bytes();
      }
      EXPECT_EQ(extracted, files);
    }
  }
}

// The end record's count and size as hostile fields, over five stored members whose central
// records take 48 bytes each: the walk takes the counted records and, past them, those that lie
// wholly inside the stated size (never past the end record), stops at the first record it cannot
// read, and says what disagrees; no count or size makes it read more than the stream holds.
TEST(ZipDirectory, CountAndSizeOfTheEndRecordBoundTheWalkTogether) {
  std::vector<Member> members;
  for (int i = 0; i < 5; ++i) members.push_back({"m" + std::to_string(i), std::string(10, 'x')});
  const std::vector<uint8_t> whole = BuildZip(members);
  const size_t end_at = whole.size() - 22;
  const size_t directory = end_at - 5 * 48;
  struct Case {
    const char* what;
    uint16_t count;
    uint32_t size;
    size_t listed;
    bool complete;
    std::string said;  // in Disagrees; empty: nothing
  };
  const std::string counts_2 = fmt::format("the end record at offset {} counts 2 members", end_at);
  const Case cases[] = {
      {"as written", 5, 5 * 48, 5, true, ""},
      {"count low", 2, 5 * 48, 5, true,
       counts_2 + fmt::format(", but the central directory at offset {} (240 bytes) holds 5 "
                              "records: all of them are listed",
                              directory)},
      // The size also leaves the last three out: they are said, not listed.
      {"count and size low", 2, 2 * 48, 2, true,
       fmt::format("a central record at offset {} runs past the 96 bytes the directory at "
                   "offset {} states: it and any after it are not listed",
                   directory + 96, directory)},
      // The third record starts inside the stated size and runs past it.
      {"size ending inside the third record", 2, 2 * 48 + 20, 2, true,
       fmt::format("a central record at offset {} runs past the 116 bytes the directory at "
                   "offset {} states",
                   directory + 96, directory)},
      // A size past the end record (and the file) is bounded by the end record.
      {"count low, size past the file", 2, 0xFFFFFFF0, 5, true, counts_2},
      {"count high", 40, 5 * 48, 5, false, ""},
      {"count at its most, no ZIP64 records", 0xFFFF, 0xFFFFFFFF, 5, false, ""},
      // The size alone is wrong: the counted records are read all the same.
      {"size low", 5, 48, 5, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> zip = whole;
    testing::StoreLE<uint16_t>(zip, end_at + 8, c.count);
    testing::StoreLE<uint16_t>(zip, end_at + 10, c.count);
    testing::StoreLE<uint32_t>(zip, end_at + 12, c.size);
    TMemoryStream stream(zip);
    const auto dir = ReadZipCentralDirectory(stream);
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->Members.size(), c.listed);
    for (size_t i = 0; i < dir->Members.size(); ++i) {
      EXPECT_EQ(dir->Members[i].Name, "m" + std::to_string(i));
    }
    EXPECT_EQ(dir->Complete, c.complete);
    if (c.said.empty()) {
      EXPECT_EQ(dir->Disagrees, "");
    } else {
      EXPECT_NE(dir->Disagrees.find(c.said), std::string::npos) << dir->Disagrees;
    }
  }
}

// The preview lists at most 20,000 members: one more in the archive is said, as the rest the
// local walk would read (or the end of the archive, or bytes that are no record, that the cap
// keeps it from meeting); an archive within the cap says nothing.
TEST(ZipDriver, PreviewCapIsSaid) {
  struct Case {
    const char* what;
    int members;
    bool central;
    std::string reason;
    std::vector<uint8_t> tail;  // bytes after the archive
  };
  const Case cases[] = {
      {"20,000 members", 20000, true, "", {}},
      {"20,005 members",
       20005,
       true,
       "the listing holds the first 20000 of the 20005 members the central directory names",
       {}},
      {"20,000 members, no central directory", 20000, false, "", {}},
      {"20,005 members, no central directory",
       20005,
       false,
       "after 20001 members: it lists at most 20000 items, and the records from there on are "
       "not read",
       {}},
      {"20,001 members, no central directory",
       20001,
       false,
       "after 20001 members: it lists at most 20000 items, and the archive ends there, before its "
       "central directory",
       {}},
      {"20,001 members, then bytes that are no record",
       20001,
       false,
       "after 20001 members: it lists at most 20000 items, and the records from there on are "
       "not read",
       {'j', 'u', 'n', 'k'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Member> members;
    for (int i = 0; i < c.members; ++i) members.push_back({fmt::format("f{:05}", i), ""});
    std::vector<uint8_t> bytes = BuildZip(members, c.central);
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    TMemoryStream stream(bytes);
    auto driver = MakeDriver();
    driver->SetDriverStream(&stream);
    TProcessMetaDataList meta;
    EXPECT_TRUE(driver->PreviewFile(&meta));
    EXPECT_EQ(driver->Corrupted(), !c.reason.empty() || !c.central);
    if (c.reason.empty()) {
      EXPECT_FALSE(SaysOne(driver->Refused(), "lists at most"));
      EXPECT_FALSE(SaysOne(driver->Refused(), "the listing holds the first"));
    } else {
      EXPECT_TRUE(SaysOne(driver->Refused(), c.reason))
          << ::testing::PrintToString(driver->Refused());
    }
    // The metadata lines have no cap.
    TProcessMetaDataList all;
    auto lister = MakeDriver();
    lister->SetDriverStream(&stream);
    lister->ProcessFile(&all);
    EXPECT_EQ(FileLines(all), c.members);
  }
}

// The lines of a member as deep as a ZIP name allows (32,768 levels), and of members within
// the folder budget, hold text in proportion to the archive: a folder that no member names is
// shown within the path of the line below it, not on a line repeating its parent's path. A
// shallow archive lists every folder on a line of its own.
TEST(ZipDriver, LinesOfDeepMembersAreBoundedByTheArchive) {
  std::string deep;
  for (int level = 1; level < 32768; ++level) deep += "a/";
  deep += "a";
  std::vector<Member> three;
  for (int i = 0; i < 3; ++i) {
    std::string name = "m" + std::to_string(i) + "/";
    for (int level = 0; level < 29999; ++level) name += "a/";
    three.push_back({name + "a", "x"});
  }
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::vector<std::string> names;  // the lines' names (preview: folders end in "/"); empty: any
  };
  const Case cases[] = {
      {"a/b/c.txt", {{"a/b/c.txt", "c"}, {"d", "d"}}, {"a/", "a/b/", "a/b/c.txt", "d"}},
      {"one member 32,768 levels deep",
       {{deep, "x"}, {"after", "y"}},
       {deep.substr(0, deep.size() - 2) + "/", deep, "after"}},
      {"three members 30,000 levels deep", three, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool central : {true, false}) {
      TMemoryStream stream(BuildZip(c.members, central));
      for (const bool preview : {false, true}) {
        SCOPED_TRACE(preview ? "preview" : "metadata lines");
        auto driver = MakeDriver();
        driver->SetDriverStream(&stream);
        TProcessMetaDataList meta;
        ASSERT_TRUE(preview ? driver->PreviewFile(&meta) : driver->ProcessFile(&meta));
        TObject* obj = nullptr;
        ASSERT_TRUE(meta.GetObj(obj));
        int64_t text = 0;
        std::vector<std::string> names;
        for (const std::string& line : dynamic_cast<ArchiveLines&>(*obj).Lines) {
          text += static_cast<int64_t>(line.size());
          names.push_back(line.substr(0, line.find('\v')));
        }
        EXPECT_LE(text, 4 * stream.Size() + 4096);
        // Compared by length and ending: the names are too long to print.
        const auto shown = [](const std::vector<std::string>& v) {
          std::string out;
          for (const std::string& n : v) {
            out += fmt::format("[{} bytes ending {}] ", n.size(),
                               n.substr(n.size() - std::min<size_t>(n.size(), 6)));
          }
          return out;
        };
        // (The preview's local walk counts folders too: it stops within the deep member's.)
        if (!c.names.empty() && preview && central) EXPECT_EQ(shown(names), shown(c.names));
      }
    }
  }
}

}  // namespace
}  // namespace ds
