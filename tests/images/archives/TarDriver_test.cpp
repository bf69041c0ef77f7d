/*
 * Drives the TAR driver through its three ways in, on archives made by tar, bsdtar or python3
 * (each test skips itself when its tool is missing). ProcessEntry fills a TListOfEntries with
 * entries under a root entry. ProcessFile fills a metadata list with a Files count and an
 * ArchiveLines object. ProcessProperties builds property trees for the archive or for the member
 * header at an offset. The helpers turn a listing into a map from path below the root to entry and
 * read an entry's data back whole, so sizes, kinds, names, sparse data and compressed-archive
 * refusals can be compared with what the tools wrote or print.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/datainfo/RealFileStream.h"
#include "entries/drivers/DataEntryUtils.h"
#include "entries/metadata/PropertyList.h"
#include "foundation/streams/Streams.h"
#include "images/archives/ArchiveLines.h"
#include "images/archives/tar/TARDriver.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TrickleStream.h"

namespace ds {
namespace {

using testing::HaveTool;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

// The factory creates the driver from its class and returns the base type. Ownership moves into a
// unique_ptr of the TAR type.
std::unique_ptr<TTARDriver> MakeDriver() {
  auto base = TFileDriverBase::Create(TTARDriver::StaticClass());
  return std::unique_ptr<TTARDriver>(dynamic_cast<TTARDriver*>(base.release()));
}

// A GNU tar of: a/b/c.txt (no folder headers), sizes 0, 1, 512 and 513, a hard link and a
// symbolic link, in that order.
std::string MakeTar(const TempFolder& folder) {
  const std::string dir = folder.path().string();
  std::filesystem::create_directories(folder.path() / "a" / "b");
  WriteBytes(dir + "/a/b/c.txt", {'c'});
  for (const int size : {0, 1, 512, 513}) {
    WriteBytes(dir + "/s" + std::to_string(size), std::vector<uint8_t>(size, 's'));
  }
  // The hard link shares s1's file, so tar stores the second name, hard, as a link member instead
  // of data again.
  std::filesystem::create_hard_link(folder.path() / "s1", folder.path() / "hard");
  std::filesystem::create_symlink("s1", folder.path() / "soft");
  const std::string cd = "cd " + ShellQuote(dir) + " && ";
  // --no-recursion together with the explicit list fixes the member order and leaves out folder
  // headers for a and a/b.
  EXPECT_TRUE(RunTool(cd + "tar --format=gnu --no-recursion -cf x.tar a/b/c.txt s0 s1 s512 s513 "
                           "hard soft"));
  return dir + "/x.tar";
}

TEST(TarDriver, EntriesSizesAndKinds) {
  if (!HaveTool("tar")) GTEST_SKIP() << "tar is not installed";
  TempFolder folder;
  const std::string path = MakeTar(folder);
  auto root = NewEntry<TActualEntry>();
  root->SetDataInfo(TRealFileInfo::Create(path).release());
  TFileStream stream(path, TFileStream::kOpenRead);
  TListOfEntries list;
  auto driver = MakeDriver();
  // The entries are checked through list, which owns them until ClearAndFreeItems at the end.
  EXPECT_FALSE(driver->ProcessEntry(root.get(), &stream, &list, nullptr));
  std::map<std::string, TDataEntry*> by_name;
  for (int32_t i = 0; i < list.Count(); ++i) {
    EXPECT_EQ(&list[i]->ClassType(), &TTARFileEntry::StaticClass());
    EXPECT_TRUE(list[i]->Status().Contains(dstFSAllocated));
    EXPECT_TRUE(list[i]->Status().Contains(dstPLAssigned));
    by_name[list[i]->EntryName()] = list[i];
  }
  // With no folder headers in the archive, the driver adds a and a/b itself; b is named by its
  // last part only.
  ASSERT_EQ(list.Count(), 9);  // 7 members and the added folders a and a/b
  // Added folders: a, b, under which c.txt hangs.
  ASSERT_TRUE(by_name.count("a") && by_name.count("b") && by_name.count("c.txt"));
  EXPECT_TRUE(by_name["a"]->IsDirectory());
  EXPECT_EQ(by_name["a"]->Attributes(), 0x10);
  EXPECT_EQ(by_name["b"]->DataParent(), by_name["a"]);
  EXPECT_EQ(by_name["c.txt"]->DataParent(), by_name["b"]);
  EXPECT_EQ(by_name["a"]->DataParent(), root.get());
  struct Size {
    const char* name;
    int64_t logical, physical;
  };
  // Physical size rounds up to 512-byte blocks: 1 byte takes 512, 513 bytes take 1024, and an
  // empty file takes none.
  for (const Size s :
       {Size{"s0", 0, 0}, Size{"s1", 1, 512}, Size{"s512", 512, 512}, Size{"s513", 513, 1024}}) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(by_name.count(s.name));
    EXPECT_EQ(by_name[s.name]->LogicalSize(), s.logical);
    EXPECT_EQ(by_name[s.name]->PhysicalSize(), s.physical);
  }
  // A hard link ("1") is listed as a folder; a symbolic link ("2") is marked as one.
  EXPECT_TRUE(by_name["hard"]->IsDirectory());
  EXPECT_TRUE(by_name["soft"]->Status().Contains(dstSymbolicLink));
  EXPECT_EQ(by_name["c.txt"]->GeneratingDriver(), &TTARDriver::StaticClass());
  EXPECT_TRUE(by_name["c.txt"]->ModifiedPL()->IsUTC());
  // c.txt is the first member, so its header's record location is offset 0.
  EXPECT_EQ(by_name["c.txt"]->RecordLocation(), 0);
  list.ClearAndFreeItems();
}

TEST(TarDriver, MetadataListAndPropertyTrees) {
  if (!HaveTool("tar")) GTEST_SKIP() << "tar is not installed";
  TempFolder folder;
  const std::string dir = folder.path().string();
  WriteBytes(dir + "/one", std::vector<uint8_t>(700, '1'));
  WriteBytes(dir + "/two", {'2'});
  // Layout of x.tar: header of one at 0, its 700 bytes in two blocks at 512 to 1535, header of two
  // at 1536, its byte in the block at 2048.
  ASSERT_TRUE(RunTool("cd " + ShellQuote(dir) + " && tar --format=ustar -cf x.tar one two"));
  TFileStream stream(dir + "/x.tar", TFileStream::kOpenRead);
  auto driver = MakeDriver();
  EXPECT_EQ(driver->SearchRecords().Count(), 3);
  EXPECT_TRUE(driver->Skippable());
  driver->SetDriverStream(&stream);
  TProcessMetaDataList meta;
  ASSERT_TRUE(driver->ProcessFile(&meta));
  Variant files;
  ASSERT_TRUE(meta.Find("Files", files));
  EXPECT_EQ(files.ToInt64(), 2);
  TObject* obj = nullptr;
  ASSERT_TRUE(meta.GetObj(obj));
  auto* lines = dynamic_cast<ArchiveLines*>(obj);
  ASSERT_NE(lines, nullptr);
  ASSERT_EQ(lines->Lines.size(), 2u);
  // Fields of a line are split by vertical tabs (\v), and the name comes first.
  EXPECT_EQ(lines->Lines[0].substr(0, 4), "one\v");
  // The first line ends in 700 and 1536, which equals the header plus the 700 bytes rounded up to
  // 1024.
  EXPECT_EQ(lines->Lines[0].substr(lines->Lines[0].size() - 9), "\v700\v1536");
  // The size ends after two's single data block (1536 + 512 + 512). The end-of-archive blocks are
  // not counted.
  EXPECT_EQ(driver->FileSize(), 1536 + 1024);

  std::unique_ptr<TPropertyNode> tree;
  ASSERT_TRUE(TTARDriver::StaticClass().ProcessProperties(nullptr, &TActualEntry::StaticClass(),
                                                          &stream, 0, tree));
  EXPECT_EQ(tree->PropName(), "TAR Data");
  ASSERT_NE(tree->GetFirstNodeByName("TAR File Header - File # 2"), nullptr);
  // The second member's header node sits at 1536, where that header starts.
  EXPECT_EQ(tree->GetFirstNodeByName("TAR File Header - File # 2")->PropOffset(), 1536);
  EXPECT_EQ(tree->GetFirstNodeByName("Number Items")->PropValue().ToText(), "2");
  TPropertyNode* size = tree->GetFirstNodeByName("Size");
  EXPECT_EQ(size->PropValue().ToInt64(), 700);
  // The Size node points at byte 124 of the first header, where the size field lies.
  EXPECT_EQ(size->PropOffset(), 124);

  std::unique_ptr<TPropertyNode> member;
  // Asked at offset 1536, the member class yields the tree of two's header alone.
  ASSERT_TRUE(TTARDriver::StaticClass().ProcessProperties(nullptr, &TTARFileEntry::StaticClass(),
                                                          &stream, 1536, member));
  EXPECT_EQ(member->PropName(), "TAR File Data");
  EXPECT_EQ(member->GetFirstNodeByName("Name")->PropValue().ToText(), "two");
  std::unique_ptr<TPropertyNode> none;
  EXPECT_FALSE(TTARDriver::StaticClass().ProcessProperties(
      nullptr, &TTARFileEntry::StaticClass(), &stream, 512, none));  // data, not a header

  // A source that hands out 100 bytes a read walks the same headers.
  testing::TrickleStream trickle(ReadBytes(dir + "/x.tar"), 100);
  auto again = MakeDriver();
  again->SetDriverStream(&trickle);
  ASSERT_TRUE(again->ProcessFile(nullptr));
  EXPECT_EQ(again->FileSize(), 1536 + 1024);
}

// The path of entry below root, "/" between levels.
std::string PathBelow(const TDataEntry* entry, const TDataEntry* root) {
  std::string path;
  for (const TDataEntry* e = entry; e != nullptr && e != root; e = e->DataParent()) {
    path = path.empty() ? e->EntryName() : e->EntryName() + "/" + path;
  }
  return path;
}

// Reads the entry through TEntryReader in 1 MiB pieces until Read returns zero or less. An entry
// that cannot be opened reads as empty.
std::vector<uint8_t> ReadEntry(TDataEntry* entry) {
  TEntryReader reader;
  if (!reader.OpenData(entry, nullptr)) return {};
  std::vector<uint8_t> out;
  std::vector<uint8_t> piece(1 << 20);
  while (true) {
    const int32_t n = reader.Read(piece.data(), static_cast<int32_t>(piece.size()));
    if (n <= 0) break;
    out.insert(out.end(), piece.begin(), piece.begin() + n);
  }
  return out;
}

// The entries of the archive at path, by their paths below the archive's entry; the list owns
// them.
std::map<std::string, TDataEntry*> ListArchive(const std::string& path, TActualEntry& root,
                                               TListOfEntries& list) {
  // The root gets the archive file's data info, which the driver uses as the archive's data. The
  // result of ProcessEntry is ignored here, so callers check the entries themselves.
  root.SetDataInfo(TRealFileInfo::Create(path).release());
  TFileStream stream(path, TFileStream::kOpenRead);
  MakeDriver()->ProcessEntry(&root, &stream, &list, nullptr);
  std::map<std::string, TDataEntry*> by_path;
  // Keys are full paths below the root, so equal leaf names in different folders stay apart.
  for (int32_t i = 0; i < list.Count(); ++i) by_path[PathBelow(list[i], &root)] = list[i];
  return by_path;
}

TEST(TarDriver, SparseFilesOfEveryGnuFormatReadAsTheFileTheyDescribe) {
  if (!HaveTool("tar") || !HaveTool("truncate")) GTEST_SKIP() << "tar is not installed";
  TempFolder folder;
  const std::string dir = folder.path().string();
  const std::string cd = "cd " + ShellQuote(dir) + " && ";
  // Two sparse files of 6 MiB: one ends in data, the other in a hole.
  std::filesystem::create_directories(folder.path() / "s");
  // Writes the pattern to a scratch file, then dd copies it in at byte offset at without cutting
  // the target short.
  const auto put = [&](const std::string& name, int64_t at, size_t size, uint32_t seed) {
    const std::string piece = dir + "/piece";
    WriteBytes(piece, PatternBytes(size, seed));
    return RunTool(cd + "dd if=piece of=s/" + name + " bs=1M oflag=seek_bytes seek=" +
                   std::to_string(at) + " conv=notrunc status=none");
  };
  ASSERT_TRUE(RunTool(cd + "truncate -s 6M s/ends_in_data s/ends_in_hole"));
  ASSERT_TRUE(put("ends_in_data", 0, 5000, 1));
  // The last piece, 777 bytes at 6 MiB - 777, ends exactly at 6 MiB. ends_in_hole's 70000 bytes
  // end well before its 6 MiB.
  ASSERT_TRUE(put("ends_in_data", 2 * 1048576 + 123, 10000, 2));
  ASSERT_TRUE(put("ends_in_data", 6 * 1048576 - 777, 777, 3));
  ASSERT_TRUE(put("ends_in_hole", 1048576 + 4096, 70000, 4));
  const std::map<std::string, std::vector<uint8_t>> files = {
      {"s/ends_in_data", ReadBytes(dir + "/s/ends_in_data")},
      {"s/ends_in_hole", ReadBytes(dir + "/s/ends_in_hole")}};
  // Old GNU sparse headers, and the three pax forms: repeated offset and size records (0.0),
  // one map record (0.1), the map in front of the data (1.0).
  const std::map<std::string, std::string> formats = {
      {"gnu", "--format=gnu"},
      {"pax-0.0", "--format=posix --sparse-version=0.0"},
      {"pax-0.1", "--format=posix --sparse-version=0.1"},
      {"pax-1.0", "--format=posix --sparse-version=1.0"}};
  for (const auto& [format, options] : formats) {
    SCOPED_TRACE(format);
    const std::string archive = dir + "/" + format + ".tar";
    ASSERT_TRUE(RunTool(cd + "tar " + options + " --sparse -cf " + archive +
                        " s/ends_in_data s/ends_in_hole"));
    // The archive stores far less than the files hold, so the holes are really sparse.
    ASSERT_LT(std::filesystem::file_size(archive), 1048576u);
    auto root = NewEntry<TActualEntry>();
    TListOfEntries list;
    const auto by_path = ListArchive(archive, *root, list);
    for (const auto& [name, bytes] : files) {
      SCOPED_TRACE(name);
      if (!by_path.count(name)) {
        ADD_FAILURE() << "not listed";
        continue;
      }
      TDataEntry* e = by_path.at(name);
      EXPECT_FALSE(e->Status().Contains(dstCorrupt));
      // The logical size must be the full 6 MiB, trailing hole included.
      EXPECT_EQ(e->LogicalSize(), static_cast<int64_t>(bytes.size()));
      EXPECT_TRUE(ReadEntry(e) == bytes);
    }
    EXPECT_EQ(by_path.size(), files.size() + 1);  // and the folder "s"
    list.ClearAndFreeItems();
  }
}

// A pax sparse map that does not describe pieces (an offset record without its length, a
// length without an offset, a map of an odd count of numbers) makes its member broken, listed
// without data; the members after it are listed and read all the same.
TEST(TarDriver, ABrokenSparseMapSpoilsOnlyItsMember) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  const std::string dir = folder.path().string();
  // The script writes, for each broken map, a member that claims 4096 sparse bytes over 512 stored
  // ones, then a plain 5-byte member named with .after.
  WriteBytes(dir + "/make.py", [] {
    const std::string script = R"(
import io, sys, tarfile
maps = {'offset-alone': {'GNU.sparse.offset': '0'},
        'length-alone': {'GNU.sparse.numbytes': '512'},
        'odd-map': {'GNU.sparse.map': '0,512,1024'}}
with tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT) as t:
    for name, records in maps.items():
        info = tarfile.TarInfo(name)
        info.size = 512
        info.pax_headers = dict({'GNU.sparse.size': '4096', 'GNU.sparse.numblocks': '1'}, **records)
        t.addfile(info, io.BytesIO(b'S' * 512))
        after = tarfile.TarInfo(name + '.after')
        after.size = 5
        t.addfile(after, io.BytesIO(b'after'))
)";
    return std::vector<uint8_t>(script.begin(), script.end());
  }());
  const std::string archive = dir + "/broken-maps.tar";
  ASSERT_TRUE(RunTool("python3 " + ShellQuote(dir + "/make.py") + " " + ShellQuote(archive)));
  auto root = NewEntry<TActualEntry>();
  TListOfEntries list;
  const auto by_path = ListArchive(archive, *root, list);
  for (const std::string name : {"offset-alone", "length-alone", "odd-map"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(by_path.count(name), 1u);
    EXPECT_TRUE(by_path.at(name)->Status().Contains(dstCorrupt));
    // No data info means the broken member offers nothing to read.
    EXPECT_EQ(by_path.at(name)->DataInfo(), nullptr);
    ASSERT_EQ(by_path.count(name + ".after"), 1u);
    const std::string after = "after";
    // The member that follows each broken one must still read its own five bytes.
    EXPECT_TRUE(ReadEntry(by_path.at(name + ".after")) ==
                std::vector<uint8_t>(after.begin(), after.end()));
  }
  list.ClearAndFreeItems();
}

TEST(TarDriver, NamesThatDifferOnlyInCaseKeepTheirOwnCaseAndBytes) {
  if (!HaveTool("tar")) GTEST_SKIP() << "tar is not installed";
  TempFolder folder;
  const std::string dir = folder.path().string();
  // Folders and files whose names differ only in case, each file with bytes of its own.
  std::map<std::string, std::vector<uint8_t>> files;
  uint32_t seed = 0;
  for (const std::string name : {"c/Dir/a.txt", "c/dir/a.txt", "c/DIR/b.txt", "c/dir/A.txt",
                                 "c/dir/Sub/x", "c/dir/sub/x", "c/readme", "c/README"}) {
    // Sizes 100 to 107 and their own seeds give each file bytes no other file has.
    files[name] = PatternBytes(100 + seed, seed);
    ++seed;
    std::filesystem::create_directories((folder.path() / name).parent_path());
    WriteBytes(dir + "/" + name, files[name]);
  }
  const std::string cd = "cd " + ShellQuote(dir) + " && ";
  // With folder members, and without (the folders then come from the member paths alone).
  ASSERT_TRUE(RunTool(cd + "tar --format=gnu -cf with.tar c"));
  // Only files go in, in sorted order, so every folder has to be built from the member paths.
  ASSERT_TRUE(RunTool(cd + "find c -type f | sort | tar --format=gnu --no-recursion -T - "
                           "-cf without.tar"));
  for (const std::string archive : {"with.tar", "without.tar"}) {
    SCOPED_TRACE(archive);
    auto root = NewEntry<TActualEntry>();
    TListOfEntries list;
    const auto by_path = ListArchive(dir + "/" + archive, *root, list);
    std::vector<std::string> folders;
    size_t compared = 0;
    for (const auto& [path, e] : by_path) {
      SCOPED_TRACE(path);
      if (e->IsDirectory()) {
        folders.push_back(path);
        continue;
      }
      if (!files.count(path)) {
        ADD_FAILURE() << "not a file of the archive";
        continue;
      }
      EXPECT_TRUE(ReadEntry(e) == files.at(path));
      ++compared;
    }
    EXPECT_EQ(compared, files.size());
    // The map orders paths bytewise, so upper case sorts first: "c/DIR" < "c/Dir" < "c/dir". Each
    // spelling must stay its own folder.
    EXPECT_EQ(folders,
              (std::vector<std::string>{"c", "c/DIR", "c/Dir", "c/dir", "c/dir/Sub", "c/dir/sub"}));
    list.ClearAndFreeItems();
  }
}

// The lines a tool prints for the archive: each line of `command` (run in dir) written to a
// file and read back.
std::vector<std::string> ToolLines(const std::string& dir, const std::string& command) {
  // Each call overwrites the same output file in dir. Text after the last newline is not returned
  // as a line.
  const std::string out = dir + "/tool-lines.txt";
  EXPECT_TRUE(RunTool("cd " + ShellQuote(dir) + " && " + command + " > " + ShellQuote(out)));
  const std::vector<uint8_t> bytes = ReadBytes(out);
  std::vector<std::string> lines;
  std::string line;
  for (const uint8_t b : bytes) {
    if (b == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(b));
    }
  }
  return lines;
}

TEST(TarDriver, EveryPathNamesTheMembersAsBsdtarListsThem) {
  if (!HaveTool("tar") || !HaveTool("bsdtar")) GTEST_SKIP() << "tar or bsdtar is not installed";
  TempFolder folder;
  const std::string dir = folder.path().string();
  // A path of 180 bytes (a GNU long name, a ustar prefix, a pax path), a file name of 120 bytes
  // (longer than the name field: no ustar form), a link to the long path and short names.
  const std::string deep = "src/" + std::string(60, 'd') + "/" + std::string(60, 'e') + "/" +
                           std::string(50, 'f') + ".txt";
  const std::string wide = "src/" + std::string(120, 'w');
  std::filesystem::create_directories((folder.path() / deep).parent_path());
  WriteBytes(dir + "/" + deep, PatternBytes(700, 1));
  WriteBytes(dir + "/" + wide, PatternBytes(5, 2));
  WriteBytes(dir + "/src/a.txt", PatternBytes(1500, 3));
  std::filesystem::create_symlink(deep, folder.path() / "src/lnk");
  struct Case {
    std::string command;
    const char* file;
    bool wide;  // the archive holds the 120-byte file name
  };
  const Case cases[] = {
      {"tar --format=gnu -cf gnu.tar src", "gnu.tar", true},
      {"tar --format=pax -cf pax.tar src", "pax.tar", true},
      {"bsdtar --format pax -cf bsdpax.tar src", "bsdpax.tar", true},
      {"tar --format=ustar -cf ustar.tar --exclude=lnk --exclude=" + std::string(120, 'w') + " src",
       "ustar.tar", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(RunTool("cd " + ShellQuote(dir) + " && " + c.command));
    const std::string path = dir + "/" + c.file;
    // bsdtar -tvf: mode, links, owner, group, size, month, day, time, name.
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
    for (const std::string& line : ToolLines(dir, std::string("bsdtar -tvf ") + c.file)) {
      std::vector<std::string> fields;
      size_t at = 0;
      // The first eight blank-separated fields are read; the name is whatever follows, blanks
      // included. fields[4] is the size.
      for (int i = 0; i < 8; ++i) {
        const size_t from = line.find_first_not_of(' ', at);
        at = line.find(' ', from);
        fields.push_back(line.substr(from, at - from));
      }
      sizes.push_back(std::stoll(fields[4]));
      std::string name = line.substr(line.find_first_not_of(' ', at));
      // A symbolic link prints as "name -> target"; only the name is kept.
      if (const size_t arrow = name.find(" -> "); arrow != std::string::npos) name.resize(arrow);
      names.push_back(std::move(name));
    }
    // src, the two folders in it, the files and (but for ustar) the link.
    ASSERT_EQ(names.size(), c.wide ? 7u : 5u);
    EXPECT_NE(std::find(names.begin(), names.end(), deep), names.end());

    TFileStream stream(path, TFileStream::kOpenRead);
    auto driver = MakeDriver();
    driver->SetDriverStream(&stream);
    TProcessMetaDataList meta;
    ASSERT_TRUE(driver->ProcessFile(&meta));
    EXPECT_TRUE(driver->Refused().empty());
    Variant files;
    ASSERT_TRUE(meta.Find("Files", files));
    EXPECT_EQ(files.ToInt64(), static_cast<int64_t>(names.size()));
    TObject* obj = nullptr;
    ASSERT_TRUE(meta.GetObj(obj));
    auto* lines = dynamic_cast<ArchiveLines*>(obj);
    ASSERT_NE(lines, nullptr);
    std::vector<std::string> line_names;
    std::vector<int64_t> line_sizes;
    // The name runs to the first \v, and the size is the third field, between the second and third
    // \v.
    for (const std::string& line : lines->Lines) {
      const size_t tab = line.find('\v');
      line_names.push_back(line.substr(0, tab));
      const size_t size_at = line.find('\v', tab + 1) + 1;
      line_sizes.push_back(std::stoll(line.substr(size_at, line.find('\v', size_at) - size_at)));
    }
    // Names and sizes must match bsdtar's listing in order, long paths included.
    EXPECT_EQ(line_names, names);
    EXPECT_EQ(line_sizes, sizes);
    EXPECT_EQ(driver->FileSize() % 512, 0);

    // The archive's tree: one node per member, named as listed.
    std::unique_ptr<TPropertyNode> tree;
    ASSERT_TRUE(TTARDriver::StaticClass().ProcessProperties(nullptr, &TActualEntry::StaticClass(),
                                                            &stream, 0, tree));
    EXPECT_EQ(tree->GetFirstNodeByName("Number Items")->PropValue().ToText(),
              std::to_string(names.size()));
    std::vector<std::string> tree_names;
    // Header nodes are numbered from 1 in archive order.
    for (size_t i = 1; i <= names.size(); ++i) {
      TPropertyNode* node =
          tree->GetFirstNodeByName("TAR File Header - File # " + std::to_string(i));
      ASSERT_NE(node, nullptr);
      tree_names.push_back(node->GetFirstNodeByName("Name")->PropValue().ToText());
      // The link's target is named whole too (a GNU long link name, a pax link path).
      if (tree_names.back() == "src/lnk") {
        EXPECT_EQ(node->GetFirstNodeByName("Linkname")->PropValue().ToText(), deep);
      }
    }
    EXPECT_EQ(tree_names, names);
    EXPECT_EQ(std::count(tree_names.begin(), tree_names.end(), "src/lnk"), c.wide ? 1 : 0);
    // No node may follow the last member, so no trailing block is taken for a header.
    EXPECT_EQ(
        tree->GetFirstNodeByName("TAR File Header - File # " + std::to_string(names.size() + 1)),
        nullptr);

    // The member's tree, at the record location its entry has, names it whole.
    auto root = NewEntry<TActualEntry>();
    TListOfEntries list;
    const auto by_path = ListArchive(path, *root, list);
    ASSERT_TRUE(by_path.count(deep));
    std::unique_ptr<TPropertyNode> member;
    // The entry's record location must be the offset where its header tree starts, even when
    // long-name records precede that header.
    ASSERT_TRUE(
        TTARDriver::StaticClass().ProcessProperties(nullptr, &TTARFileEntry::StaticClass(), &stream,
                                                    by_path.at(deep)->RecordLocation(), member));
    EXPECT_EQ(member->GetFirstNodeByName("Name")->PropValue().ToText(), deep);
    EXPECT_EQ(member->GetFirstNodeByName("Size")->PropValue().ToInt64(), 700);
    list.ClearAndFreeItems();
  }
}

TEST(TarDriver, CompressedTarsSayWhatTheyAre) {
  if (!HaveTool("tar") || !HaveTool("bsdtar")) GTEST_SKIP() << "tar or bsdtar is not installed";
  TempFolder folder;
  const std::string dir = folder.path().string();
  WriteBytes(dir + "/a.txt", PatternBytes(5000, 3));
  WriteBytes(dir + "/b.txt", PatternBytes(3, 1));
  struct Case {
    const char* command;
    const char* file;
    const char* compression;
  };
  const Case cases[] = {
      {"tar -czf x.tar.gz a.txt", "x.tar.gz", "gzip"},
      {"bsdtar -czf x.tgz a.txt", "x.tgz", "gzip"},
      {"tar -cjf x.tar.bz2 a.txt", "x.tar.bz2", "bzip2"},
      {"tar -cJf x.tar.xz a.txt", "x.tar.xz", "xz"},
      // Named as a plain TAR, compressed all the same.
      {"tar -czf - a.txt > gz.tar", "gz.tar", "gzip"},
      // Smaller than one TAR header block.
      {"tar -czf small.tgz b.txt", "small.tgz", "gzip"},
      {"tar -cJf small.tar.xz b.txt", "small.tar.xz", "xz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(RunTool("cd " + ShellQuote(dir) + " && " + c.command));
    const std::string path = dir + "/" + c.file;
    // The refusal text must match word for word, with only the compression name changing.
    const std::vector<std::string> reason = {
        std::string("the archive is ") + c.compression +
        "-compressed (a compressed TAR), which the TAR driver does not read: it lists "
        "uncompressed TAR archives only, so nothing is listed"};
    auto root = NewEntry<TActualEntry>();
    root->SetDataInfo(TRealFileInfo::Create(path).release());
    TFileStream stream(path, TFileStream::kOpenRead);
    TListOfEntries list;
    auto driver = MakeDriver();
    driver->ProcessEntry(root.get(), &stream, &list, nullptr);
    // Nothing is listed; the driver marks the root entry corrupt and refuses with the reason.
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(driver->Refused(), reason);
    EXPECT_TRUE(root->IsCorrupt());
    // The metadata list says the same.
    auto lines_driver = MakeDriver();
    lines_driver->SetDriverStream(&stream);
    TProcessMetaDataList meta;
    // ProcessFile fails on the same stream and gives the same reason.
    EXPECT_FALSE(lines_driver->ProcessFile(&meta));
    EXPECT_EQ(lines_driver->Refused(), reason);
  }
}

}  // namespace
}  // namespace ds
