/*
 * Checks that a ProjectVIC case file opens as a logical image whose bytes are the JSON text
 * itself. It also checks that ReadLogicalFileSystem turns the case's media into folder and file
 * entries under a root the caller supplies. The fixture writes case files through a small Python
 * script and media files into a temporary folder. OpenCase opens each case, Tree collects and
 * frees the entries the reader appends, and FirstBytes reads the start of an entry's data. Tests
 * cover versions 2.0 and 1.3, relative paths that leave the case folder, unknown versions, wrongly
 * typed values, cancelling and the folder depth bound.
 */
#include "images/projvic/ProjVICImageStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/datainfo/RealFileStream.h"
#include "entries/fields/MetaDataFields.h"
#include "foundation/system/ProgramActivity.h"
#include "images/detection/ImageDetection.h"
#include "images/formats/ImageFormats.h"
#include "images/projvic/ProjVICJson.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::HaveTool;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;

// A folder for the case files of one test.
class ProjVICImageStream : public ::testing::Test {
 protected:
  // Writes the case file with Python's json module (indent 2, one member per line, as
  // exporters lay them out): document is a Python expression in which BASE is the data-model
  // address. The path of the file.
  std::string MakeCase(const std::string& name, const std::string& document) {
    // The script is rewritten on every call, so one test may make several cases in turn. json.dump
    // with indent 2 puts the version member on a line of its own. A one-line document gives no
    // version, as the one-line test below shows.
    const std::filesystem::path script = FFolder.path() / "make_case.py";
    std::ofstream(script) << "import json, sys\n"
                          << "BASE = '" << kVicDataModelBase << "'\n"
                          << "doc = " << document << "\n"
                          << "with open(sys.argv[1], 'w', encoding='utf-8') as f:\n"
                          << "    json.dump(doc, f, indent=2)\n";
    // The case file lands beside the script in the temporary folder. A failed python3 run fails
    // the test through EXPECT_TRUE, but the path is still returned, so the test goes on and fails
    // again at its checks.
    const std::string path = (FFolder.path() / name).string();
    EXPECT_TRUE(RunTool("python3 " + ShellQuote(script.string()) + " " + ShellQuote(path)));
    return path;
  }
  void WriteFile(const std::string& relative, const std::string& content) {
    // Relative paths such as files/1.jpg or case/sub/dir/x.bin are placed under the temporary
    // folder.
    const std::filesystem::path path = FFolder.path() / relative;
    // Missing parent folders are created first, so nested media paths can be written in one call.
    std::filesystem::create_directories(path.parent_path());
    // Binary mode writes the content byte for byte, which the exact size check of 9 in the
    // registration test relies on.
    std::ofstream(path, std::ios::binary) << content;
  }

  // One fresh folder per test; case files, media files and symlinks all live inside it.
  TempFolder FFolder;
};

// The tree a reader makes under a root of its own, freed with it.
struct Tree {
  // root is the parent handed to the reader, and list receives every entry the reader makes below
  // it.
  std::unique_ptr<TActualEntry> root = NewEntry<TActualEntry>();
  TListOfEntries list;
  // The appended entries are freed here. root is released afterwards by its unique_ptr, since
  // members are destroyed after the destructor body.
  ~Tree() { list.ClearAndFreeItems(); }

  // "folder\file" path of an entry below the root.
  static std::string PathOf(const TDataEntry* e, const TDataEntry* root) {
    // Walks the parents up to root, joining names with backslashes and leaving root's own name
    // out. For example, a.jpg under x, under Users, under the folder with the empty name gives
    // \Users\x\a.jpg. The leading backslash comes from that empty name.
    std::string path = e->EntryName();
    for (auto* p = dynamic_cast<const TDataEntry*>(e->Parent()); p != nullptr && p != root;
         p = dynamic_cast<const TDataEntry*>(p->Parent())) {
      path = p->EntryName() + "\\" + path;
    }
    return path;
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    // Paths keeps the list's order, so a comparison with a vector checks the order in which the
    // reader appended entries, not only which entries exist.
    for (int32_t i = 0; i < list.Count(); ++i) out.push_back(PathOf(list[i], root.get()));
    return out;
  }
  TDataEntry* Find(const std::string& path) const {
    // A linear search that returns the first entry with that path, or nullptr. With duplicate
    // paths the later entries can't be found this way.
    for (int32_t i = 0; i < list.Count(); ++i)
      if (PathOf(list[i], root.get()) == path) return list[i];
    return nullptr;
  }
};

std::unique_ptr<TProjVICImageStream> OpenCase(const std::string& path) {
  auto vic = CreateDataStream<TProjVICImageStream>();
  // A failed open is reported through EXPECT_TRUE, but the stream is returned all the same, so the
  // caller still reads from it.
  EXPECT_TRUE(vic->Open2(path, nullptr, true, false, false, nullptr));
  return vic;
}

std::string FirstBytes(TDataInfo* info) {
  if (info == nullptr) return "<none>";
  auto reader = info->CreateDataReader(nullptr);
  std::string out(64, '\0');
  reader->SetPosition(0);
  // A negative Read result is clamped to 0 before the cast, so the string shrinks to empty rather
  // than growing to a huge size_t. Otherwise it keeps only the bytes actually read, up to 64.
  out.resize(static_cast<size_t>(std::max(0, reader->Read(out.data(), 64))));
  return out;
}

// Two media as a Python literal. The first has an existing data file and two files whose
// differently written folders both end up as \Users\x. The second points at a missing file and has
// category 0. The doubled backslashes in this raw string become single backslashes in the Python
// text.
const char* const kMedia20 = R"([
  {'MediaID': 1, 'MediaSize': 5, 'MD5': '00112233445566778899AABBCCDDEEFF',
   'SHA1': '0123456789abcdef0123456789abcdef01234567', 'Category': 2,
   'RelativeFilePath': 'files\\1.jpg',
   'MediaFiles': [
     {'FileName': 'a.jpg', 'FilePath': '\\C:\\Users\\x\\', 'Created': '2020-01-02T03:04:05Z',
      'Written': '2020-01-02T05:04:05+02:00', 'Accessed': None, 'Deleted': True,
      'Unallocated': False},
     {'FileName': 'b.jpg', 'FilePath': 'C:\\Users\\x', 'Deleted': False, 'Unallocated': True}]},
  {'MediaID': 2, 'MediaSize': 7, 'Category': 0, 'RelativeFilePath': 'files\\missing.jpg',
   'MediaFiles': [{'FileName': 'top.png', 'FilePath': ''}]}
])";

TEST_F(ProjVICImageStream, IsRegisteredAsALogicalImageAndReadsAsTheJSONBytes) {
  // The image kind itProjectVIC must yield this stream class through the reader factory.
  auto reader = CreateImageReader(itProjectVIC);
  ASSERT_NE(reader, nullptr);
  EXPECT_NE(dynamic_cast<TProjVICImageStream*>(reader.get()), nullptr);
  EXPECT_TRUE(reader->IsLogical());
  WriteFile("case.json", "{\"x\": 1}\n");
  const std::string path = (FFolder.path() / "case.json").string();
  ASSERT_TRUE(reader->Open2(path, nullptr, false, false, false, nullptr));
  EXPECT_EQ(reader->Size(), 9);
  char bytes[16] = {};
  // From position 1 the 9-byte file leaves 8 bytes, so the first Read returns 8 and the next one
  // returns 0 at the end.
  reader->SetPosition(1);
  EXPECT_EQ(reader->Read(bytes, sizeof bytes), 8);
  EXPECT_EQ(std::string(bytes, 8), "\"x\": 1}\n");
  EXPECT_EQ(reader->Read(bytes, sizeof bytes), 0);
  // BasePath is the folder of the case file with a trailing slash appended.
  EXPECT_EQ(static_cast<TProjVICImageStream*>(reader.get())->BasePath(),
            FFolder.path().string() + "/");

  auto missing = CreateDataStream<TProjVICImageStream>();
  // A missing case file makes Open2 fail and leaves init status 2.
  EXPECT_FALSE(missing->Open2((FFolder.path() / "nope.json").string(), nullptr, true, false, false,
                              nullptr));
  EXPECT_EQ(missing->GetInitStatus(), 2u);
}

TEST_F(ProjVICImageStream, Version20MediaBecomeFileEntriesInTheirFolders) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  WriteFile("files/1.jpg", "JPEG!");
  const std::string path =
      MakeCase("case.json", std::string("{'@odata.context': BASE + '2.0.xml/US/$metadata#Cases', "
                                        "'value': [{'CaseID': 'c', 'Media': ") +
                                kMedia20 + "}]}");
  auto vic = OpenCase(path);
  Tree tree;
  TPAC progress;
  progress.Start();
  vic->ReadLogicalFileSystem(tree.root.get(), &tree.list, &progress);
  EXPECT_EQ(vic->Version(), "2.0");
  // Folders first, then files, each level by name; both files of the first medium share
  // their folders, and the empty path lies under the root.
  EXPECT_EQ(tree.Paths(),
            (std::vector<std::string>{"", "\\Users", "\\Users\\x", "\\Users\\x\\a.jpg",
                                      "\\Users\\x\\b.jpg", "top.png"}));
  // The drive's folder is named by the text after its colon.
  TDataEntry* a = tree.Find("\\Users\\x\\a.jpg");
  TDataEntry* b = tree.Find("\\Users\\x\\b.jpg");
  TDataEntry* top = tree.Find("top.png");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(top, nullptr);
  // tree.list[0] is the folder with the empty name, since folders come before files.
  EXPECT_TRUE(tree.list[0]->Status().Contains(dstFolder));
  EXPECT_EQ(a->LogicalSize(), 5);
  EXPECT_EQ(a->PhysicalSize(), 5);
  EXPECT_TRUE(a->Status().Contains(dstFile_FolderSearch));
  EXPECT_TRUE(a->Status().Contains(dstDeleted));
  EXPECT_FALSE(a->Status().Contains(dstLostFile));
  EXPECT_TRUE(b->Status().Contains(dstLostFile));
  EXPECT_FALSE(a->Status().Contains(dstCorrupt));
  EXPECT_NEAR(a->Created(), *VicISODateTime("2020-01-02T03:04:05Z"), 1e-8);
  // Written's +02:00 offset moves 05:04:05 back to 03:04:05 UTC, so Modified equals Created.
  EXPECT_NEAR(a->Modified(), *VicISODateTime("2020-01-02T03:04:05Z"), 1e-8);
  // Accessed is None in the case, so it stays 0.
  EXPECT_EQ(a->Accessed(), 0);
  EXPECT_EQ(MetaFieldAcquisitionHashMD5->ValueAsBytes(a),
            (TBytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                    0xDD, 0xEE, 0xFF}));
  // A medium's hashes and category are given to each of its files. Both a and b read the one data
  // file files/1.jpg, whose 5 bytes match MediaSize.
  EXPECT_EQ(MetaFieldAcquisitionHashSHA1->ValueAsBytes(b).size(), 20u);
  EXPECT_EQ(MetaFieldClassification->ValueAsCardinal(b), 2u);
  EXPECT_EQ(FirstBytes(a->DataInfo()), "JPEG!");
  EXPECT_EQ(FirstBytes(b->DataInfo()), "JPEG!");
  // The second medium: its file is missing, its category 0 sets nothing.
  EXPECT_TRUE(top->Status().Contains(dstCorrupt));
  EXPECT_EQ(top->DataInfo(), nullptr);
  EXPECT_TRUE(MetaFieldClassification->IsNull(top));
  EXPECT_TRUE(MetaFieldAcquisitionHashMD5->IsNull(top));
  EXPECT_EQ(top->Parent(), tree.root.get());
}

TEST_F(ProjVICImageStream, Version13IsReadFromItsRecords) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  WriteFile("files/1.jpg", "JPEG!");
  // The record marker must lead each medium, as exporters of this version write it.
  const std::string path = MakeCase(
      "v13.json",
      "{'odata.metadata': BASE + '1.3.xml#Cases', 'value': [{'CaseID': 'c', 'Media': [dict("
      "[('odata.id', 'm%d' % i)] + list(m.items())) for i, m in enumerate(" +
          std::string(kMedia20) + ")]}]}");
  // The case text prepends an odata.id member, m0 and m1, to each medium of kMedia20. The address
  // ending in 1.3.xml#Cases selects version 1.3, and the resulting tree matches the 2.0 one.
  auto vic = OpenCase(path);
  Tree tree;
  // A null progress is accepted in place of a started one.
  vic->ReadLogicalFileSystem(tree.root.get(), &tree.list, nullptr);
  EXPECT_EQ(vic->Version(), "1.3");
  EXPECT_EQ(tree.Paths(),
            (std::vector<std::string>{"", "\\Users", "\\Users\\x", "\\Users\\x\\a.jpg",
                                      "\\Users\\x\\b.jpg", "top.png"}));
  TDataEntry* a = tree.Find("\\Users\\x\\a.jpg");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->LogicalSize(), 5);
  EXPECT_TRUE(a->Status().Contains(dstDeleted));
  EXPECT_NEAR(a->Modified(), *VicISODateTime("2020-01-02T03:04:05Z"), 1e-8);
  EXPECT_EQ(MetaFieldClassification->ValueAsCardinal(a), 2u);
  EXPECT_EQ(FirstBytes(a->DataInfo()), "JPEG!");
  EXPECT_TRUE(tree.Find("top.png")->Status().Contains(dstCorrupt));
}

TEST_F(ProjVICImageStream, FilesOutsideTheCaseFolderAreNeverTheData) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  WriteFile("case/sub/in.bin", "inside");
  WriteFile("case/sub/dir/x.bin", "x");
  WriteFile("outside.bin", "secret");
  // link.bin points at a file outside case, and up points at the temporary folder itself. Reaching
  // outside.bin through either link must therefore be refused too.
  std::filesystem::create_symlink(FFolder.path() / "outside.bin",
                                  FFolder.path() / "case" / "link.bin");
  std::filesystem::create_directory_symlink(FFolder.path(), FFolder.path() / "case" / "up");
  const std::map<std::string, std::string> cases = {
      {"in", "sub\\\\in.bin"},
      {"in_slash", "./sub/in.bin"},
      {"parent", "..\\\\outside.bin"},
      {"inner_parent", "sub\\\\..\\\\..\\\\outside.bin"},
      {"absolute", "/etc/passwd"},
      {"drive", "C:\\\\outside.bin"},
      {"link", "link.bin"},
      {"link_folder", "up\\\\outside.bin"},
      {"folder", "sub\\\\dir"},
      {"empty", ""},
  };
  std::string media = "[";
  for (const auto& [name, relative] : cases) {
    media +=
        "{'RelativeFilePath': '" + relative + "', 'MediaFiles': [{'FileName': '" + name + "'}]},";
  }
  media += "]";
  const std::string path = MakeCase(
      "case/case.json",
      "{'@odata.context': BASE + '2.0.xml/US/$metadata#Cases', 'value': [{'Media': " + media +
          "}]}");
  auto vic = OpenCase(path);
  Tree tree;
  vic->ReadLogicalFileSystem(tree.root.get(), &tree.list, nullptr);
  // Exactly one entry per case, and no folders, because no medium has a FilePath.
  ASSERT_EQ(tree.list.Count(), static_cast<int32_t>(cases.size()));
  for (const auto& [name, relative] : cases) {
    SCOPED_TRACE(name);
    TDataEntry* e = tree.Find(name);
    ASSERT_NE(e, nullptr);
    // Only the two spellings that resolve to case/sub/in.bin get data. Every other case has no
    // data and is marked corrupt, including a folder and an empty path.
    const bool inside = name == "in" || name == "in_slash";
    EXPECT_EQ(FirstBytes(e->DataInfo()), inside ? "inside" : "<none>");
    EXPECT_EQ(e->Status().Contains(dstCorrupt), !inside);
  }
}

TEST_F(ProjVICImageStream, UnknownVersionsFailTheProgressAndMakeNothing) {
  std::vector<std::string> logged;
  TPAC progress;
  progress.SetOnNotify([&](TPAC*, TProgressUpdateType kind, TLogType, const std::string& text) {
    if (kind == utLog) logged.push_back(text);
  });
  progress.Start();
  // The whole document sits on one line, so no version line is found. The reader makes no entries,
  // fails the progress and logs Unknown Version.
  WriteFile("one_line.json",
            "{\"@odata.context\": \"" + std::string(kVicDataModelBase) +
                "2.0.xml/US/$metadata#Cases\", \"value\": [{\"Media\": [{\"MediaFiles\": "
                "[{\"FileName\": \"a\"}]}]}]}");
  auto vic = OpenCase((FFolder.path() / "one_line.json").string());
  Tree tree;
  vic->ReadLogicalFileSystem(tree.root.get(), &tree.list, &progress);
  EXPECT_EQ(tree.list.Count(), 0);
  EXPECT_EQ(vic->Version(), "");
  EXPECT_EQ(progress.CompleteState(), pcsFailed);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "Unknown Version"), logged.end());
}

TEST_F(ProjVICImageStream, AWrongValueLosesNothingElse) {
  // The text ends inside the third medium. The first medium holds two wrongly typed values, a
  // string size and an unreadable date, which the logged count reports.
  WriteFile("bad.json", "{\n\"@odata.context\": \"" + std::string(kVicDataModelBase) +
                            "2.0.xml/US/$metadata#Cases\",\n\"value\": [{\"Media\": ["
                            "{\"MediaSize\": \"big\", \"MediaFiles\": [{\"FileName\": \"a\", "
                            "\"Created\": \"someday\"}]},"
                            "{\"MediaSize\": 3, \"MediaFiles\": [{\"FileName\": \"b\"}]},"
                            "{\"MediaFiles\": [{\"FileName\": \"c\"}]\n");
  std::vector<std::string> logged;
  TPAC progress;
  progress.SetOnNotify([&](TPAC*, TProgressUpdateType kind, TLogType, const std::string& text) {
    if (kind == utLog) logged.push_back(text);
  });
  progress.Start();
  auto vic = OpenCase((FFolder.path() / "bad.json").string());
  Tree tree;
  vic->ReadLogicalFileSystem(tree.root.get(), &tree.list, &progress);
  // The third medium is cut off; the first two stay, the bad values left at their defaults.
  EXPECT_EQ(tree.Paths(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tree.Find("a")->LogicalSize(), 0);
  EXPECT_EQ(tree.Find("a")->Created(), 0);
  EXPECT_EQ(tree.Find("b")->LogicalSize(), 3);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "2 values of the wrong type were ignored"),
            logged.end());
}

TEST_F(ProjVICImageStream, ACancelledProgressEndsTheReadingInEitherForm) {
  for (const std::string& version_line :
       {"\"@odata.context\": \"" + std::string(kVicDataModelBase) + "2.0.xml/US/$metadata#Cases\",",
        "\"odata.metadata\": \"" + std::string(kVicDataModelBase) + "1.3.xml#Cases\","}) {
    SCOPED_TRACE(version_line);
    // Each form puts the version member on its own line and gives the one medium an odata.id, so
    // both the 2.0 and 1.3 readers reach it.
    WriteFile("cancel.json", "{\n" + version_line +
                                 "\n\"value\": [{\"Media\": [\n{\n\"odata.id\": 1,\n"
                                 "\"MediaFiles\": [{\"FileName\": \"a\"}]\n}\n]}]\n}\n");
    TPAC progress;
    progress.Start();
    // The progress is cancelled before reading. The version is still found, but no entry is made.
    progress.Cancel();
    auto vic = OpenCase((FFolder.path() / "cancel.json").string());
    Tree tree;
    vic->ReadLogicalFileSystem(tree.root.get(), &tree.list, &progress);
    EXPECT_NE(vic->Version(), "");
    EXPECT_EQ(tree.list.Count(), 0);
    Tree again;
    // A second pass over the same open stream, without progress, yields the medium. A cancelled
    // read therefore leaves the stream usable.
    vic->ReadLogicalFileSystem(again.root.get(), &again.list, nullptr);
    EXPECT_EQ(again.Paths(), std::vector<std::string>{"a"});
  }
}

TEST_F(ProjVICImageStream, FoldersDeeperThanTheBoundLeaveTheirFileOut) {
  std::string deep;
  for (int i = 0; i <= kVicMaxFolderDepth; ++i) deep += "d\\\\";
  std::string ok;
  for (int i = 0; i < kVicMaxFolderDepth; ++i) ok += "d\\\\";
  WriteFile("deep.json", "{\n\"@odata.context\": \"" + std::string(kVicDataModelBase) +
                             "2.0.xml/US/$metadata#Cases\",\n\"value\": [{\"Media\": ["
                             "{\"MediaFiles\": [{\"FileName\": \"too deep\", \"FilePath\": \"" +
                             deep + "\"}, {\"FileName\": \"deepest\", \"FilePath\": \"" + ok +
                             "\"}]}]}]}\n");
  auto vic = OpenCase((FFolder.path() / "deep.json").string());
  Tree tree;
  vic->ReadLogicalFileSystem(tree.root.get(), &tree.list, nullptr);
  // The N folders of ok, shared with deep's first N, plus deepest give N + 1 entries. The too-deep
  // file adds neither itself nor an (N+1)th folder.
  EXPECT_EQ(tree.list.Count(), kVicMaxFolderDepth + 1);
  std::string deepest;
  for (int i = 0; i < kVicMaxFolderDepth; ++i) deepest += "d\\";
  EXPECT_NE(tree.Find(deepest + "deepest"), nullptr);
}

}  // namespace
}  // namespace ds
