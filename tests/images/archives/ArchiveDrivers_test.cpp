#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/datainfo/RealFileStream.h"
#include "entries/drivers/DataEntryUtils.h"
#include "foundation/streams/Streams.h"
#include "images/archives/tar/TARDriver.h"
#include "images/archives/zip/ZIPDriver.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::HaveTool;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

std::map<std::string, std::vector<uint8_t>> WriteFiles(const std::filesystem::path& root) {
  std::map<std::string, std::vector<uint8_t>> files;
  files["t/a.txt"] = {'h', 'i', '\n'};
  files["t/big.bin"] = PatternBytes(200000, 9);
  files["t/sub/deep/c.txt"] = PatternBytes(5000, 1);
  for (const auto& [name, bytes] : files) {
    std::filesystem::create_directories((root / name).parent_path());
    WriteBytes((root / name).string(), bytes);
  }
  return files;
}

std::string PathOf(const TDataEntry* entry, const TDataEntry* root) {
  std::string path;
  for (const TDataEntry* e = entry; e != nullptr && e != root; e = e->DataParent()) {
    path = path.empty() ? e->EntryName() : e->EntryName() + "/" + path;
  }
  return path;
}

std::vector<uint8_t> ReadEntry(TDataEntry* entry) {
  TEntryReader reader;
  if (!reader.OpenData(entry, nullptr)) return {};
  std::vector<uint8_t> out;
  std::vector<uint8_t> piece(50000);
  while (true) {
    const int32_t n = reader.Read(piece.data(), static_cast<int32_t>(piece.size()));
    if (n <= 0) break;
    out.insert(out.end(), piece.begin(), piece.begin() + n);
  }
  return out;
}

// Runs the driver over the archive file; checks every file entry against the files and that
// the folders named only in paths were added.
void CheckArchive(TFileDriver& driver, const std::string& archive,
                  const std::map<std::string, std::vector<uint8_t>>& files) {
  auto root = NewEntry<TActualEntry>();
  root->SetDataInfo(TRealFileInfo::Create(archive).release());
  TFileStream stream(archive, TFileStream::kOpenRead);
  TListOfEntries list;
  auto& entry_driver = dynamic_cast<TEntryFileDriver&>(driver);
  entry_driver.ProcessEntry(root.get(), &stream, &list, nullptr);
  size_t compared = 0;
  bool saw_deep_folder = false;
  for (int32_t i = 0; i < list.Count(); ++i) {
    TDataEntry* e = list[i];
    const std::string path = PathOf(e, root.get());
    SCOPED_TRACE(path);
    if (e->IsDirectory()) {
      saw_deep_folder = saw_deep_folder || path == "t/sub/deep";
      continue;
    }
    ASSERT_TRUE(files.count(path));
    EXPECT_EQ(e->LogicalSize(), static_cast<int64_t>(files.at(path).size()));
    EXPECT_EQ(ReadEntry(e), files.at(path));
    ++compared;
  }
  EXPECT_EQ(compared, files.size());
  EXPECT_TRUE(saw_deep_folder);
  list.ClearAndFreeItems();
}

TEST(ArchiveDrivers, ZipEntriesReadThroughTheEntryReader) {
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  TempFolder folder;
  const auto files = WriteFiles(folder.path());
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  // -D: no folder members, so the folders come from the member paths alone.
  ASSERT_TRUE(RunTool(cd + "zip -q -r -D plain.zip t && zip -q -r -D -P s3cret crypt.zip t"));
  auto driver = TFileDriverBase::Create(TZIPDriver::StaticClass());
  auto& zip = dynamic_cast<TFileDriver&>(*driver);
  TFileStream head((folder.path() / "plain.zip").string(), TFileStream::kOpenRead);
  EXPECT_EQ(zip.ValidType(&head, nullptr), &TZIPDriver::StaticClass());
  CheckArchive(zip, (folder.path() / "plain.zip").string(), files);
  SetEntryPasswordFieldReader([](TDataEntry&) { return std::string("s3cret"); });
  CheckArchive(zip, (folder.path() / "crypt.zip").string(), files);
  SetEntryPasswordFieldReader(nullptr);
  // Without the password the encrypted members read as nothing, never as ciphertext.
  std::map<std::string, std::vector<uint8_t>> empty;
  for (const auto& [name, bytes] : files) empty[name] = {};
  auto root = NewEntry<TActualEntry>();
  const std::string crypt = (folder.path() / "crypt.zip").string();
  root->SetDataInfo(TRealFileInfo::Create(crypt).release());
  TFileStream stream(crypt, TFileStream::kOpenRead);
  TListOfEntries list;
  zip.ProcessEntry(root.get(), &stream, &list, nullptr);
  for (int32_t i = 0; i < list.Count(); ++i) {
    if (list[i]->IsDirectory()) continue;
    EXPECT_TRUE(list[i]->IsEncrypted());
    EXPECT_TRUE(ReadEntry(list[i]).empty());
  }
  list.ClearAndFreeItems();
}

TEST(ArchiveDrivers, TarEntriesReadThroughTheEntryReader) {
  if (!HaveTool("tar")) GTEST_SKIP() << "tar is not installed";
  TempFolder folder;
  const auto files = WriteFiles(folder.path());
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  ASSERT_TRUE(RunTool(cd + "tar --format=gnu --no-recursion -cf a.tar t/a.txt t/big.bin "
                           "t/sub/deep/c.txt"));
  auto driver = TFileDriverBase::Create(TTARDriver::StaticClass());
  auto& tar = dynamic_cast<TFileDriver&>(*driver);
  TFileStream head((folder.path() / "a.tar").string(), TFileStream::kOpenRead);
  EXPECT_EQ(tar.ValidType(&head, nullptr), &TTARDriver::StaticClass());
  CheckArchive(tar, (folder.path() / "a.tar").string(), files);
  if (HaveTool("bsdtar")) {
    ASSERT_TRUE(RunTool(cd + "bsdtar --format=pax -cf b.tar t"));
    CheckArchive(tar, (folder.path() / "b.tar").string(), files);
  }
  int32_t small = 100;
  uint8_t buffer[512] = {};
  EXPECT_EQ(TTARDriver::ValidTypeBuffer(buffer, small), fdrBufferTooSmall);
  EXPECT_EQ(small, 512);
  int32_t full = 512;
  EXPECT_EQ(TTARDriver::ValidTypeBuffer(buffer, full), fdrNotValid);  // zeros are no header
}

}  // namespace
}  // namespace ds

namespace ds {
namespace {

// What a listing gave: the entries' paths in list order (deep ones by their depth alone), and
// the deepest entry's depth.
struct Listing {
  std::vector<std::string> paths;
  size_t deepest = 0;
  std::vector<std::string> refused;
  bool archive_corrupt = false;      // the archive's own entry is marked
  std::vector<std::string> corrupt;  // the paths of the entries marked corrupt
  std::vector<int64_t> sizes;        // the entries' logical sizes, in list order
};

Listing ListArchive(TFileDriverClass driver_class, const std::string& archive) {
  auto root = NewEntry<TActualEntry>();
  root->SetDataInfo(TRealFileInfo::Create(archive).release());
  TFileStream stream(archive, TFileStream::kOpenRead);
  TListOfEntries list;
  auto driver = TFileDriverBase::Create(*driver_class);
  dynamic_cast<TEntryFileDriver&>(*driver).ProcessEntry(root.get(), &stream, &list, nullptr);
  Listing out;
  // A folder comes before its entries in the list: each depth is its folder's plus one.
  std::map<const TDataEntry*, size_t> depths{{root.get(), 0}};
  for (int32_t i = 0; i < list.Count(); ++i) {
    const auto folder = depths.find(list[i]->DataParent());
    EXPECT_NE(folder, depths.end());
    const size_t depth = folder != depths.end() ? folder->second + 1 : 0;
    depths[list[i]] = depth;
    out.deepest = std::max(out.deepest, depth);
    out.paths.push_back(depth < 10 ? PathOf(list[i], root.get())
                                   : "level " + std::to_string(depth));
    if (list[i]->IsCorrupt()) out.corrupt.push_back(out.paths.back());
    out.sizes.push_back(list[i]->LogicalSize());
  }
  out.archive_corrupt = root->IsCorrupt();
  if (auto* tar = dynamic_cast<TTARDriver*>(driver.get())) out.refused = tar->Refused();
  if (auto* zip = dynamic_cast<TZIPDriver*>(driver.get())) out.refused = zip->Refused();
  list.ClearAndFreeItems();
  return out;
}

// Archives written by Python's zipfile and tarfile whose names or order a lister quadratic in
// depth or order would not get through: one member 32,768 levels deep (a 64 KiB name, the
// longest a ZIP holds), the same as a pax path, a pax path of 1 MiB (refused with its length,
// the rest listed), and members in reverse name order, which list as the same tree in the
// same order as in name order. Time and memory are measured by the benchmark, not here.
TEST(ArchiveDrivers, DeepNamesLongPathsAndReverseOrderList) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  const std::string script = (folder.path() / "make.py").string();
  WriteBytes(script, [] {
    const std::string text = R"(import io, sys, tarfile, zipfile
deep = "a/" * 32767 + "a"
long_path = "a/" * 523999 + "a"
ordered = ["%s/m%03d" % (d, i) for d in ("B", "a", "c") for i in range(200)] + ["Top", "x/y/z"]
def tar(path, names):
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as t:
        for name in names:
            info = tarfile.TarInfo(name)
            info.size = 1
            t.addfile(info, io.BytesIO(b"x"))
def zip(path, names):
    with zipfile.ZipFile(path, "w") as z:
        for name in names:
            z.writestr(name, b"x")
zip("deep.zip", [deep, "after"])
tar("deep.tar", [deep, "after"])
tar("long.tar", [long_path, "after"])
zip("in.zip", ordered)
zip("rev.zip", ordered[::-1])
# Names equal without case keep the archive's order: the same in both.
tar("in.tar", ordered + ["Dir/q", "dir/q"])
tar("rev.tar", ordered[::-1] + ["Dir/q", "dir/q"])
)";
    return std::vector<uint8_t>(text.begin(), text.end());
  }());
  ASSERT_TRUE(RunTool("cd " + ShellQuote(folder.path().string()) + " && python3 make.py"));
  const auto path = [&](const char* name) { return (folder.path() / name).string(); };
  const TFileDriverClass zip = &TZIPDriver::StaticClass();
  const TFileDriverClass tar = &TTARDriver::StaticClass();
  struct Case {
    const char* archive;
    TFileDriverClass driver;
    size_t entries;  // 32,767 folders and the member, and "after"
    size_t deepest;
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"deep.zip", zip, 32769, 32768, {}},
      {"deep.tar", tar, 32769, 32768, {}},
      {"long.tar",
       tar,
       1,
       1,
       {"the member at offset 0 is not listed: its name of 1047999 bytes is longer than the "
        "65535 bytes a name may hold"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const Listing listing = ListArchive(c.driver, path(c.archive));
    EXPECT_EQ(listing.paths.size(), c.entries);
    EXPECT_EQ(listing.deepest, c.deepest);
    EXPECT_EQ(listing.paths.back(), "after");
    EXPECT_EQ(listing.refused, c.refused);
    // A member left out marks the archive's entry.
    EXPECT_EQ(listing.archive_corrupt, !c.refused.empty());
  }
  // In name order or reversed: the same tree, listed in the same order, names as stored.
  for (const auto& [in, reversed, driver] :
       {std::tuple{"in.zip", "rev.zip", zip}, std::tuple{"in.tar", "rev.tar", tar}}) {
    SCOPED_TRACE(in);
    const Listing forward = ListArchive(driver, path(in));
    const Listing backward = ListArchive(driver, path(reversed));
    EXPECT_EQ(forward.paths, backward.paths);
    const std::vector<std::string>& p = forward.paths;
    for (const char* expected : {"B", "a", "c", "B/m199", "a/m000", "Top", "x/y", "x/y/z"}) {
      EXPECT_NE(std::find(p.begin(), p.end(), expected), p.end()) << expected;
    }
  }
  // TAR folders differ by case as stored; ZIP folders are one without ASCII case.
  const Listing tar_listing = ListArchive(tar, path("in.tar"));
  for (const char* expected : {"Dir/q", "dir/q"}) {
    EXPECT_NE(std::find(tar_listing.paths.begin(), tar_listing.paths.end(), expected),
              tar_listing.paths.end())
        << expected;
  }
}

// Archives written by Python's zipfile and tarfile that would swell the listing or hide what it
// cannot show. Three members, each 30,000 levels deep below a folder of its own, name 90,000
// folders that no member names; a small archive may make 65,536 and one per 256 bytes of
// itself: the first two are listed, the third refused with its reason, and the archive's
// entry marked. A member whose size field claims 2^62 bytes of which 2,048 are there is listed
// with the size it claims, marked corrupt, as is the archive's entry; so is a ZIP member whose
// headers claim 2 GiB of data. A TAR whose second header does not decode lists the first
// member and says where it stopped.
TEST(ArchiveDrivers, MembersPastTheFolderBudgetOrTheArchivesEndAreMarked) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  const std::string script = (folder.path() / "make.py").string();
  WriteBytes(script, [] {
    const std::string text = R"(import io, struct, tarfile, zipfile
deep = ["m%d/" % i + "a/" * 29999 + "a" for i in range(3)]
with zipfile.ZipFile("budget.zip", "w") as z:
    for name in deep:
        z.writestr(name, b"x")
with tarfile.open("budget.tar", "w", format=tarfile.PAX_FORMAT) as t:
    for name in deep:
        info = tarfile.TarInfo(name)
        info.size = 1
        t.addfile(info, io.BytesIO(b"x"))
info = tarfile.TarInfo("huge")
info.size = 2 ** 62
with open("cut.tar", "wb") as f:
    f.write(info.tobuf(tarfile.GNU_FORMAT))
    f.write(b"y" * 2048)
with tarfile.open("broken.tar", "w", format=tarfile.USTAR_FORMAT) as t:
    for name in ("a", "b"):
        info = tarfile.TarInfo(name)
        info.size = 1
        t.addfile(info, io.BytesIO(b"x"))
data = bytearray(open("broken.tar", "rb").read())
data[1024] ^= 1  # the second header's name: its checksum fails
open("broken.tar", "wb").write(bytes(data))
with zipfile.ZipFile("cut.zip", "w") as z:
    z.writestr("whole", b"w" * 100)
    z.writestr("cut", b"c" * 5000)
data = bytearray(open("cut.zip", "rb").read())
# The second member's headers, local and central, claim 2 GiB less 16 bytes of stored data.
big = struct.pack("<II", 0x7FFFFFF0, 0x7FFFFFF0)
local = data.find(b"PK\x03\x04", data.find(b"PK\x03\x04") + 4)
central = data.find(b"PK\x01\x02", data.find(b"PK\x01\x02") + 4)
data[local + 18:local + 26] = big
data[central + 20:central + 28] = big
open("cut.zip", "wb").write(bytes(data))
)";
    return std::vector<uint8_t>(text.begin(), text.end());
  }());
  ASSERT_TRUE(RunTool("cd " + ShellQuote(folder.path().string()) + " && python3 make.py"));
  const auto path = [&](const char* name) { return (folder.path() / name).string(); };
  const TFileDriverClass zip = &TZIPDriver::StaticClass();
  const TFileDriverClass tar = &TTARDriver::StaticClass();
  struct Case {
    const char* archive;
    TFileDriverClass driver;
    size_t entries;
    std::vector<std::string> corrupt;  // entries marked
    std::string refused;               // the start of the one reason given
  };
  const std::string budget =
      "is not listed: its path would add 30000 folders that no member "
      "names to the 60000 made, past the ";
  const std::vector<Case> cases = {
      {"budget.zip", zip, 60002, {}, budget},
      {"budget.tar", tar, 60002, {}, budget},
      {"cut.tar",
       tar,
       1,
       {"huge"},
       "the member \"huge\" at offset 0 claims 4611686018427387904 bytes; the archive holds 2048 "
       "of them"},
      {"cut.zip", zip, 2, {"cut"}, "the member \"cut\" at offset "},
      {"broken.tar",
       tar,
       1,
       {},
       "the listing stops at offset 1024: the header there does not decode (members read before "
       "it: 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const Listing listing = ListArchive(c.driver, path(c.archive));
    EXPECT_EQ(listing.paths.size(), c.entries);
    EXPECT_EQ(listing.corrupt, c.corrupt);
    EXPECT_TRUE(listing.archive_corrupt);
    ASSERT_EQ(listing.refused.size(), 1u);
    EXPECT_NE(listing.refused[0].find(c.refused), std::string::npos) << listing.refused[0];
  }
  // The cut member keeps the size its header claims (entries hold up to 2^62 - 1).
  EXPECT_EQ(ListArchive(tar, path("cut.tar")).sizes, std::vector<int64_t>{INT64_MAX / 2});
}

// Archives that zip, bsdtar and 7zz make of a tree holding a member whose path is 407 bytes,
// cut before their central directory (an archive whose end is lost): the walk over the local
// headers lists every item bsdtar lists in the whole archive, the long member and those after
// it, and says where the archive ends, before its central directory: the archive is marked.
// bsdtar writes its sizes after the data.
TEST(ArchiveDrivers, ToolMadeZipsCutBeforeTheirDirectoryListLongNames) {
  if (!HaveTool("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
  TempFolder folder;
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  const std::string long_path = "t/" + std::string(200, 'd') + "/" + std::string(200, 'e') + ".txt";
  for (const auto& [name, bytes] :
       std::map<std::string, std::vector<uint8_t>>{{"t/a.txt", {'a', '\n'}},
                                                   {long_path, PatternBytes(5000, 3)},
                                                   {"t/z.txt", {'z', '\n'}}}) {
    std::filesystem::create_directories((folder.path() / name).parent_path());
    WriteBytes((folder.path() / name).string(), bytes);
  }
  struct Tool {
    const char* program;
    const char* command;
    const char* archive;
  };
  size_t made = 0;
  for (const Tool& tool : {Tool{"zip", "zip -q -r z.zip t", "z.zip"},
                           Tool{"bsdtar", "bsdtar --format zip -cf b.zip t", "b.zip"},
                           Tool{"7zz", "7zz a -bd -tzip s.zip t", "s.zip"}}) {
    if (!HaveTool(tool.program)) continue;
    SCOPED_TRACE(tool.program);
    ++made;
    const std::filesystem::path whole = folder.path() / tool.archive;
    ASSERT_TRUE(RunTool(cd + tool.command));
    ASSERT_TRUE(RunTool(cd + "bsdtar -tf " + tool.archive + " > listed.txt"));
    std::vector<std::string> expected;
    std::ifstream listed(folder.path() / "listed.txt");
    for (std::string line; std::getline(listed, line);) {
      if (line.ends_with("/")) line.pop_back();
      expected.push_back(line);
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(expected.size(), 5u);
    // The end record (no comment) gives where the central directory starts.
    std::vector<uint8_t> bytes = ReadBytes(whole.string());
    ASSERT_GE(bytes.size(), 22u);
    const uint8_t* end = bytes.data() + bytes.size() - 22;
    ASSERT_EQ(end[0] | end[1] << 8 | end[2] << 16 | end[3] << 24, 0x06054B50);
    bytes.resize(end[16] | end[17] << 8 | end[18] << 16 | end[19] << 24);
    const std::string cut = (folder.path() / "cut.zip").string();
    WriteBytes(cut, bytes);
    Listing listing = ListArchive(&TZIPDriver::StaticClass(), cut);
    std::sort(listing.paths.begin(), listing.paths.end());
    EXPECT_EQ(listing.paths, expected);
    EXPECT_EQ(listing.refused,
              std::vector<std::string>{fmt::format(
                  "the listing stops at offset {}: the archive ends there, before its central "
                  "directory (members read before it: 5)",
                  bytes.size())});
    EXPECT_TRUE(listing.archive_corrupt);
  }
  EXPECT_GT(made, 0u);
}

// Folders that only paths name, equal but for case, keep the archive's order whatever order the
// members are linked in: "Dir" comes first, made for the first member, though the folder member
// "dir/y/" after it is linked before it.
TEST(ArchiveDrivers, AddedFoldersEqualButForCaseKeepTheArchivesOrder) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  const std::string script = (folder.path() / "make.py").string();
  WriteBytes(script, [] {
    const std::string text = R"(import io, tarfile
with tarfile.open("case.tar", "w", format=tarfile.USTAR_FORMAT) as t:
    for name in ("Dir/x", "dir/y/", "Q/r/s", "q/rr/"):
        info = tarfile.TarInfo(name)
        if name.endswith("/"):
            info.type = tarfile.DIRTYPE
            t.addfile(info)
        else:
            info.size = 1
            t.addfile(info, io.BytesIO(b"x"))
)";
    return std::vector<uint8_t>(text.begin(), text.end());
  }());
  ASSERT_TRUE(RunTool("cd " + ShellQuote(folder.path().string()) + " && python3 make.py"));
  const Listing listing =
      ListArchive(&TTARDriver::StaticClass(), (folder.path() / "case.tar").string());
  EXPECT_EQ(listing.paths, (std::vector<std::string>{"Dir", "dir", "Dir/x", "dir/y", "Q", "q",
                                                     "Q/r", "Q/r/s", "q/rr"}));
}

}  // namespace
}  // namespace ds
