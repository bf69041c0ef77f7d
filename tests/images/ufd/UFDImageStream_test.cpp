#include "images/ufd/UFDImageStream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/datainfo/RealFileStream.h"
#include "foundation/system/ProgramActivity.h"
#include "foundation/system/Utils.h"
#include "images/archives/ArchiveImageStreams.h"
#include "images/detection/ImageDetection.h"
#include "images/formats/ImageFormats.h"
#include "images/raw/RawImageStream.h"
#include "images/ufd/UFDMetadata.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/images/support/UFDBuilder.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TraceEvents.h"
#include "tests/support/TrickleStream.h"

namespace ds {
namespace {

using testing::HavePythonMsgpack;
using testing::HaveTool;
using testing::PackUFDMetadata;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::ReadOnceAt;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::UFDDescription;
using testing::UFDDocument;
using testing::WriteBytes;

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  WriteBytes(path.string(), std::vector<uint8_t>(text.begin(), text.end()));
}

std::string PathBelow(const TDataEntry* entry, const TDataEntry* root) {
  std::string path;
  for (const TDataEntry* e = entry; e != nullptr && e != root; e = e->DataParent()) {
    path = path.empty() ? e->EntryName() : e->EntryName() + "/" + path;
  }
  return path;
}

// An evidence tree as the program builds it: a case root above the image's folder entry,
// whose contents are the dump's bytes.
struct ImageTree {
  explicit ImageTree(const std::string& dump) {
    top = NewEntry<TActualEntry>();
    top->SetEntryNameUTF8("case");
    image = NewEntry<TActualEntry>();
    image->SetEntryNameUTF8("phone.ufd");
    image->SetStatus({dstFolder});
    image->SetDataInfo(TRealFileInfo::Create(dump).release());
    top->AddChild(image.get());
  }
  ~ImageTree() { list.ClearAndFreeItems(); }
  // The listed entry at path below the image; null when none.
  TDataEntry* Find(const std::string& path) const {
    for (int32_t i = 0; i < list.Count(); ++i) {
      if (PathBelow(list[i], image.get()) == path) return list[i];
    }
    return nullptr;
  }
  std::unique_ptr<TActualEntry> top;
  std::unique_ptr<TActualEntry> image;
  TListOfEntries list;
};

TEST(UFDImageStream, DumpNameKeepsOnlyItsNamePart) {
  const std::pair<const char*, const char*> cases[] = {
      {"dump.zip", "dump.zip"},
      {"C:\\Extractions\\7\\dump.tar", "dump.tar"},
      {"D:dump.bin", "dump.bin"},
      {"../../etc/passwd", "passwd"},
      {"sub/..", ""},
      {"..", ""},
      {".", ""},
      {"dir\\", ""},
      {"a/b\\c:d.zip", "d.zip"},
      {"", ""},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(UFDDumpFileName(name), expected) << name;
  }
}

// The probe reads the whole description even from a source that hands out a few bytes a read.
TEST(UFDImageStream, DetectionReadsTheWholeDescriptionOverShortReads) {
  const std::string text = UFDDescription("dump.zip", "ZIP");
  testing::TrickleStream stream(std::vector<uint8_t>(text.begin(), text.end()));
  std::string dump;
  EXPECT_EQ(DetectUFDDumpType(&stream, dump), ufdZIP);
  EXPECT_EQ(dump, "dump.zip");
}

TEST(UFDImageStream, ReadersAreRegisteredForTheThreeKinds) {
  for (const uint8_t type : {itUFDZip, itUFDTar, itUFDBin}) {
    auto reader = CreateImageReader(type);
    ASSERT_NE(reader, nullptr);
    EXPECT_NE(dynamic_cast<TUEFDImageStream*>(reader.get()), nullptr);
    EXPECT_TRUE(reader->IsLogical());
    EXPECT_EQ(reader->RecommendedBufferSize(), 65536u);
  }
}

TEST(UFDImageStream, TarDumpOpensFromTheDescriptionsOwnFolder) {
  if (!HaveTool("tar")) GTEST_SKIP() << "tar is not installed";
  TempFolder folder;
  std::filesystem::create_directories(folder.path() / "src/filesystem1");
  WriteBytes((folder.path() / "src/filesystem1/a.bin").string(), PatternBytes(5000, 3));
  ASSERT_TRUE(RunTool("cd " + ShellQuote((folder.path() / "src").string()) +
                      " && tar -cf ../dump.tar filesystem1"));
  // The description names the dump with a folder of the acquiring machine: only the name
  // part counts.
  WriteText(folder.path() / "phone.UFD",
            UFDDescription("C:\\Acquired\\2026\\dump.tar", "TARFOLDER"));
  const std::string ufd = (folder.path() / "phone.UFD").string();
  EXPECT_EQ(DetermineImageTypefromFile(ufd), itUFDTar);

  auto stream = CreateImageReader(itUFDTar);
  ASSERT_TRUE(stream->Open2(ufd, nullptr, true, false, false, nullptr));
  auto& ufd_stream = dynamic_cast<TUEFDImageStream&>(*stream);
  EXPECT_EQ(ufd_stream.ImageType(), ufdTAR);
  EXPECT_NE(dynamic_cast<TTARImageStream*>(ufd_stream.BaseImageStream()), nullptr);
  const auto tar = ReadBytes((folder.path() / "dump.tar").string());
  ASSERT_EQ(stream->Size(), static_cast<int64_t>(tar.size()));
  EXPECT_EQ(ReadOnceAt(*stream, 700, 900),
            std::vector<uint8_t>(tar.begin() + 700, tar.begin() + 1600));
  EXPECT_EQ(stream->Position(), 1600);
  EXPECT_TRUE(ReadOnceAt(*stream, stream->Size(), 10).empty());
  EXPECT_EQ(stream->Write("x", 1), 0);

  ImageTree tree((folder.path() / "dump.tar").string());
  stream->ReadLogicalFileSystem(tree.image.get(), &tree.list, nullptr);
  TDataEntry* file = tree.Find("filesystem1/a.bin");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->LogicalSize(), 5000);
}

TEST(UFDImageStream, PhysicalDumpReadsThroughTheRawReaderAndListsNothing) {
  TempFolder folder;
  const auto bytes = PatternBytes(70000, 8);
  WriteBytes((folder.path() / "flash.bin").string(), bytes);
  WriteText(folder.path() / "x.ufd",
            UFDDescription("flash.bin", "Physical", "General", "ExtractionType", "Image"));
  auto stream = CreateDataStream<TUEFDImageStream>();
  ASSERT_TRUE(
      stream->Open2((folder.path() / "x.ufd").string(), nullptr, true, false, false, nullptr));
  EXPECT_EQ(stream->ImageType(), ufdBin);
  EXPECT_NE(dynamic_cast<TRawImageStream*>(stream->BaseImageStream()), nullptr);
  ASSERT_EQ(stream->Size(), 70000);
  EXPECT_EQ(ReadOnceAt(*stream, 65530, 100),
            std::vector<uint8_t>(bytes.begin() + 65530, bytes.begin() + 65630));
  ImageTree tree((folder.path() / "flash.bin").string());
  stream->ReadLogicalFileSystem(tree.image.get(), &tree.list, nullptr);
  EXPECT_EQ(tree.list.Count(), 0);
}

TEST(UFDImageStream, DescriptionsThatOpenNoDump) {
  TempFolder folder;
  std::filesystem::create_directories(folder.path() / "case");
  WriteBytes((folder.path() / "outside.zip").string(), PatternBytes(100, 1));
  WriteBytes((folder.path() / "case/plain.bin").string(), PatternBytes(100, 1));
  struct Case {
    const char* description;
    uint32_t status;     // 0: opens with size 0 and no dump reader
    const char* reason;  // what OpenFailureReason starts with
  };
  const Case cases[] = {
      // An unknown kind is no error: the image is empty.
      {"[Dumps]\r\nFileDump=plain.bin\r\n[FileDump]\r\nType=LOGICAL\r\n", 0, ""},
      {"[Dumps]\r\n[General]\r\nExtractionType=ZIP\r\n", 0, ""},
      // A dump that is missing, or a name that would leave the folder, does not open.
      {"[Dumps]\r\nFileDump=gone.bin\r\n[FileDump]\r\nType=PHYSICAL\r\n", 2,
       "dump \"gone.bin\" does not open (status 2)"},
      {"[Dumps]\r\nFileDump=../outside.zip\r\n[FileDump]\r\nType=ZIP\r\n", 2,
       "dump \"outside.zip\" does not open"},
      {"[Dumps]\r\nFileDump=..\r\n[FileDump]\r\nType=PHYSICAL\r\n", 2,
       "dump name \"..\" names no file of the extraction"},
      {"[Dumps]\r\nFileDump=plain.bin/.\r\n[FileDump]\r\nType=PHYSICAL\r\n", 2,
       "dump name \"plain.bin/.\" names no file of the extraction"},
      // A TAR kind whose dump is no ".tar" file.
      {"[Dumps]\r\nFileDump=plain.bin\r\n[FileDump]\r\nType=TARFOLDER\r\n", 2,
       "dump \"plain.bin\" does not open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    WriteText(folder.path() / "case/d.ufd", c.description);
    auto stream = CreateDataStream<TUEFDImageStream>();
    std::string reported;
    stream->SetOnError(
        [&](const std::string& text, const std::string&, int32_t) { reported = text; });
    stream->SetTestMode(true);
    const bool opened = stream->Open2((folder.path() / "case/d.ufd").string(), nullptr, true, false,
                                      false, nullptr);
    EXPECT_EQ(opened, c.status == 0);
    EXPECT_EQ(stream->GetInitStatus(), c.status);
    EXPECT_TRUE(stream->OpenFailureReason().starts_with(c.reason)) << stream->OpenFailureReason();
    EXPECT_EQ(stream->BaseImageStream(), nullptr);
    if (c.status == 0) {
      EXPECT_EQ(stream->OpenFailureReason(), "");
      EXPECT_EQ(stream->Size(), 0);
      ImageTree tree((folder.path() / "case/plain.bin").string());
      stream->ReadLogicalFileSystem(tree.image.get(), &tree.list, nullptr);
      EXPECT_EQ(tree.list.Count(), 0);
    } else {
      EXPECT_NE(reported.find("init status"), std::string::npos) << reported;
    }
  }
  // Another extension is refused before anything is read; so is a missing description.
  std::filesystem::copy_file(folder.path() / "case/d.ufd", folder.path() / "case/d.ini");
  auto stream = CreateDataStream<TUEFDImageStream>();
  EXPECT_FALSE(
      stream->Open2((folder.path() / "case/d.ini").string(), nullptr, true, false, false, nullptr));
  EXPECT_EQ(stream->GetInitStatus(), 0u);
  EXPECT_FALSE(stream->Open2((folder.path() / "case/none.ufd").string(), nullptr, true, false,
                             false, nullptr));
  EXPECT_EQ(stream->GetInitStatus(), 2u);
  EXPECT_EQ(stream->OpenFailureReason(), "description \"none.ufd\" cannot be opened");
}

// The line of a failed open goes to the error report only; the trace gets the reason.
TEST(UFDImageStream, AFailedOpenReportsItsLineAndTracesTheReason) {
  TempFolder folder;
  WriteText(folder.path() / "d.ufd",
            "[Dumps]\r\nFileDump=gone.bin\r\n[FileDump]\r\nType=PHYSICAL\r\n");
  const std::string line = "TUEFDImageStream.Open2: cannot open the extraction, init status = ";
  testing::TraceRecorder trace;
  auto stream = CreateDataStream<TUEFDImageStream>();
  std::string reported;
  stream->SetOnError(
      [&](const std::string& text, const std::string&, int32_t) { reported = text; });
  stream->SetTestMode(true);
  EXPECT_FALSE(
      stream->Open2((folder.path() / "d.ufd").string(), nullptr, true, false, false, nullptr));
  EXPECT_EQ(reported, line + "2");
  std::vector<std::string> lines;
  for (const testing::TraceEvent& e : trace.Events()) {
    if (e.event == "DataStreams Error" && e.detail.starts_with(line)) lines.push_back(e.detail);
  }
  const std::string why = line + "reason: " + stream->OpenFailureReason() + " Code: 2";
  EXPECT_EQ(lines, std::vector<std::string>{why.substr(0, 255)});  // a field holds 255
}

// Nanoseconds of 2001-09-09 01:46:40 UTC and onwards.
constexpr int64_t kM = 1000000000000000000;
constexpr int64_t kC = 1000000001500000000;
constexpr int64_t kB = 999999999000000000;
constexpr int64_t kA = 1000000002250000000;

class UFDTimesFromMetadata : public ::testing::TestWithParam<bool> {};

// The metadata document of number 2 sets the times of the files under "filesystem2" only;
// a key that names no file changes nothing. The document is written by python3-msgpack
// (true) or by the tests' own encoder (false).
TEST_P(UFDTimesFromMetadata, MetadataSetsTheTimesOfItsOwnFileSystem) {
  const bool python = GetParam();
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  if (python && !HavePythonMsgpack()) GTEST_SKIP() << "python3-msgpack is not installed";
  TempFolder folder;
  const auto src = folder.path() / "src";
  for (const char* name : {"filesystem2/sub/a.txt", "filesystem2/sub/b.txt",
                           "filesystem3/sub/a.txt", "filesystem2/top.txt"}) {
    WriteText(src / name, name);
  }
  const UFDDocument document = {
      {"sub/a.txt", {{"mtime", kM}, {"ctime", kC}, {"btime", kB}, {"atime", kA}, {"size", 4}}},
      {"top.txt", {{"mtime", kM}}},
      {"gone/x.txt", {{"mtime", kM}}},
  };
  std::filesystem::create_directories(src / "metadata2");
  const std::string metadata = (src / "metadata2/metadata.msgpack").string();
  if (python) {
    ASSERT_TRUE(testing::WriteUFDMetadataWithPython(metadata, document));
  } else {
    WriteBytes(metadata, PackUFDMetadata(document));
  }
  ASSERT_TRUE(RunTool("cd " + ShellQuote(src.string()) + " && zip -q -r ../dump.zip ."));
  WriteText(folder.path() / "phone.ufd", UFDDescription("dump.zip", "ZIPfolder"));

  for (const bool with_progress : {false, true}) {
    SCOPED_TRACE(with_progress);
    auto stream = CreateDataStream<TUEFDImageStream>();
    ASSERT_TRUE(stream->Open2((folder.path() / "phone.ufd").string(), nullptr, true, false, false,
                              nullptr));
    ImageTree tree((folder.path() / "dump.zip").string());
    TPAC progress;
    progress.Start();
    stream->ReadLogicalFileSystem(tree.image.get(), &tree.list,
                                  with_progress ? &progress : nullptr);
    TDataEntry* a = tree.Find("filesystem2/sub/a.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Modified(), UnixNanoTimeToDateTime(kM));
    EXPECT_EQ(a->ModifiedRecord(), UnixNanoTimeToDateTime(kC));
    EXPECT_EQ(a->Created(), UnixNanoTimeToDateTime(kB));
    EXPECT_EQ(a->Accessed(), UnixNanoTimeToDateTime(kA));
    TDataEntry* top = tree.Find("filesystem2/top.txt");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->Modified(), UnixNanoTimeToDateTime(kM));
    EXPECT_EQ(top->Created(), 0);
    // No key for this one, and another file system's file of the same relative path: they
    // keep the times the archive gave them.
    for (const char* untouched : {"filesystem2/sub/b.txt", "filesystem3/sub/a.txt"}) {
      TDataEntry* e = tree.Find(untouched);
      ASSERT_NE(e, nullptr) << untouched;
      EXPECT_NE(e->Modified(), UnixNanoTimeToDateTime(kM)) << untouched;
      EXPECT_EQ(e->Created(), 0) << untouched;
      EXPECT_NE(e->Accessed(), UnixNanoTimeToDateTime(kA)) << untouched;
    }
    EXPECT_EQ(tree.Find("filesystem2/gone"), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Producers, UFDTimesFromMetadata, ::testing::Values(true, false));

// The committed fixtures: a hand-written description (section and key names in other letter
// cases, the dump named with a Windows folder) and a document written by python3-msgpack,
// with a time beyond 2038, one before 1970 and names outside ASCII.
TEST(UFDImageStream, CommittedExtraction) {
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  const std::filesystem::path data = std::filesystem::path(DS_TEST_DATA) / "ufd";
  TempFolder folder;
  const auto src = folder.path() / "src";
  for (const char* name :
       {"filesystem1/DCIM/Camera/IMG_0001.jpg", "filesystem1/Download/readme.txt"}) {
    WriteText(src / name, "abc");
  }
  std::filesystem::create_directories(src / "metadata1");
  std::filesystem::copy_file(data / "metadata.msgpack", src / "metadata1/metadata.msgpack");
  ASSERT_TRUE(RunTool("cd " + ShellQuote(src.string()) + " && zip -q -r ../phone.zip ."));
  std::filesystem::copy_file(data / "extraction.ufd", folder.path() / "extraction.ufd");
  const std::string ufd = (folder.path() / "extraction.ufd").string();
  EXPECT_EQ(DetermineImageTypefromFile(ufd), itUFDZip);

  const auto table = ParseUFDMetadata(ReadBytes((data / "metadata.msgpack").string()));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->Count(), 3u);
  // Names outside ASCII are keys like any other (the ZIP tool would need a UTF-8 locale to
  // mark them as such in an archive, so they are checked here).
  const UFDTimes* accented = table->Find("sp\xC3\xA4\xC5\xA5/\xC3\xBC.txt");
  ASSERT_NE(accented, nullptr);
  EXPECT_EQ(accented->atime, -1000000000);

  auto stream = CreateDataStream<TUEFDImageStream>();
  ASSERT_TRUE(stream->Open2(ufd, nullptr, true, false, false, nullptr));
  EXPECT_EQ(stream->ImageType(), ufdZIP);
  ImageTree tree((folder.path() / "phone.zip").string());
  stream->ReadLogicalFileSystem(tree.image.get(), &tree.list, nullptr);
  TDataEntry* photo = tree.Find("filesystem1/DCIM/Camera/IMG_0001.jpg");
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->Modified(), UnixNanoTimeToDateTime(1700000000123456789));
  EXPECT_EQ(photo->ModifiedRecord(), UnixNanoTimeToDateTime(1700000001000000000));
  EXPECT_EQ(photo->Created(), UnixNanoTimeToDateTime(1699999999000000000));
  EXPECT_EQ(photo->Accessed(), UnixNanoTimeToDateTime(1700000002500000000));
  TDataEntry* readme = tree.Find("filesystem1/Download/readme.txt");
  ASSERT_NE(readme, nullptr);
  EXPECT_EQ(readme->Modified(), UnixNanoTimeToDateTime(2200000000000000000));
  EXPECT_GT(readme->Modified(), UnixTimeToDateTime(2147483647));
}

TEST(UFDMetadata, DocumentsAreReadIntoTheTimeTable) {
  const auto table = ParseUFDMetadata(PackUFDMetadata(
      {{"a", {{"mtime", -5}, {"btime", 7}}}, {"b", {{"ctime", 1}}}, {"a", {{"atime", 9}}}}));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->Count(), 2u);
  const UFDTimes* a = table->Find("a");
  ASSERT_NE(a, nullptr);
  // A name given twice keeps its last map.
  EXPECT_FALSE(a->mtime);
  EXPECT_EQ(a->atime, 9);
  EXPECT_EQ(table->Find("b")->ctime, 1);
  EXPECT_EQ(table->Find("B"), nullptr);
}

TEST(UFDMetadata, HostileDocuments) {
  // {"a": {"mtime": 2^64-1, "ctime": "x", "btime": 1.5, "atime": [1]}, "b": 3}
  const std::vector<uint8_t> odd = {
      0x82, 0xA1, 'a',  0x84, 0xA5, 'm',  't',  'i',  'm',  'e', 0xCF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xA5, 'c',  't',  'i',  'm', 'e',  0xA1, 'x',  0xA5,
      'b',  't',  'i',  'm',  'e',  0xCB, 0x3F, 0xF8, 0,    0,   0,    0,    0,    0,
      0xA5, 'a',  't',  'i',  'm',  'e',  0x91, 0x01, 0xA1, 'b', 0x03};
  const auto table = ParseUFDMetadata(odd);
  ASSERT_TRUE(table);
  const UFDTimes* a = table->Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->mtime || a->ctime || a->btime || a->atime);
  // A name whose value is no map is there, without times.
  const UFDTimes* b = table->Find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->mtime);

  // A top value that is no map gives an empty table.
  const std::vector<uint8_t> array = {0x92, 0x01, 0x02};
  ASSERT_TRUE(ParseUFDMetadata(array));
  EXPECT_EQ(ParseUFDMetadata(array)->Count(), 0u);

  // Cut off, trailing bytes, a map key that is no text, nesting beyond the limit, or a count
  // far beyond the bytes: no table, and nothing allocated for the claimed count.
  std::vector<uint8_t> cut = PackUFDMetadata({{"a", {{"mtime", 1}}}});
  cut.pop_back();
  std::vector<uint8_t> trailing = PackUFDMetadata({{"a", {{"mtime", 1}}}});
  trailing.push_back(0x00);
  const std::vector<uint8_t> int_key = {0x81, 0x01, 0x80};
  std::vector<uint8_t> deep(100000, 0x91);
  deep.push_back(0x00);
  const std::vector<uint8_t> huge = {0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xA1, 'a', 0x80};
  for (const std::vector<uint8_t>* bytes : std::initializer_list<const std::vector<uint8_t>*>{
           &cut, &trailing, &int_key, &deep, &huge}) {
    EXPECT_FALSE(ParseUFDMetadata(*bytes));
  }
  EXPECT_FALSE(ParseUFDMetadata(std::vector<uint8_t>{}));
}

}  // namespace
}  // namespace ds
