#include "images/archives/ArchiveExtractor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/NamedEntries.h"
#include "entries/data/VirtualEntries.h"
#include "foundation/datastreams/ByteStream.h"
#include "foundation/streams/Streams.h"
#include "images/archives/ArchiveFolderTarget.h"
#include "images/archives/LibarchiveArchive.h"
#include "images/archives/ZipArchive.h"
#include "images/archives/zip/ZIPDriver.h"
#include "images/archives/zip/ZipDataReader.h"
#include "images/detection/ImageDetection.h"
#include "images/formats/ImageFormats.h"
#include "tests/images/support/ArchiveBuilders.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::BuildZip;
using testing::BuiltMember;
using testing::HaveTool;
using testing::PatternBytes;
using testing::ReadWholeFile;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// An archive whose items the test sets; extraction writes FileSize bytes "x" per item.
class FakeArchive : public IDecompressArchive {
 public:
  explicit FakeArchive(std::vector<ArchiveItemProperties> items,
                       ArchiveFormat format = ArchiveFormat::kZip)
      : FListed(std::move(items)), FFormat(format) {}
  ArchiveFormat Format() const override { return FFormat; }
  void ListFiles() override {
    if (FAskPasswordOnList) AskPassword();
    if (FFailList) throw ECompressionFalse("cannot list");
    FItems = FListed;
  }
  void ExtractSelected() override {
    ResetResults();
    for (int32_t i = 0; i < ItemCount(); ++i) {
      ArchiveItemProperties& item = FItems[static_cast<size_t>(i)];
      if (!item.Selected) continue;
      if (i >= FBreakAt) {
        // The walk broke off before this item: it ends as a data error, never handed out.
        item.Result = ArchiveExtractResult::kDataError;
        continue;
      }
      TStream* target = nullptr;
      const bool extract = AskTarget(i, target);
      item.Operated = true;
      if (!extract) continue;
      const std::string data(item.FileSize, 'x');
      if (target != nullptr && !data.empty())
        target->Write(data.data(), static_cast<int32_t>(data.size()));
      item.Result = ArchiveExtractResult::kExtracted;
    }
  }
  bool FFailList = false;
  bool FAskPasswordOnList = false;
  int32_t FBreakAt = INT32_MAX;  // the first item an extraction does not reach

 private:
  std::vector<ArchiveItemProperties> FListed;
  ArchiveFormat FFormat;
};

ArchiveItemProperties File(std::string name, uint64_t size) {
  ArchiveItemProperties item;
  item.PackedName = std::move(name);
  item.FileSize = size;
  item.PackedSize = size / 2;
  return item;
}
ArchiveItemProperties Folder(std::string name) {
  ArchiveItemProperties item;
  item.PackedName = std::move(name);
  item.Directory = true;
  return item;
}

// The archive's entry, with a root data info.
struct Tree {
  std::unique_ptr<TActualEntry> root = NewEntry<TActualEntry>();
  Tree() {
    root->SetEntryNameUTF8("archive.zip");
    root->SetDataInfo(new TDataInfo());
  }
};

// Frees the entries an extractor made, before the extractor goes.
struct FreeEntries {
  explicit FreeEntries(TArchiveExtractor& extractor) : FExtractor(extractor) {}
  ~FreeEntries() { FExtractor.ExportEntries().ClearAndFreeItems(); }
  TArchiveExtractor& FExtractor;
};

std::string Path(const TDataEntry* e, const TDataEntry* root) {
  std::string path;
  for (; e != nullptr && e != root; e = e->DataParent()) {
    path = std::string(e->EntryName()) + (path.empty() ? "" : "/") + path;
  }
  return path;
}

TEST(TArchiveExtractor, EmptyOrUnlistableArchiveGivesFalse) {
  for (const bool fail : {false, true}) {
    Tree tree;
    auto archive = std::make_unique<FakeArchive>(std::vector<ArchiveItemProperties>{});
    archive->FFailList = fail;
    archive->FAskPasswordOnList = fail;
    TArchiveExtractor extractor(tree.root.get(), nullptr, std::move(archive));
    extractor.SetPasswordSource([] { return std::nullopt; });
    const FreeEntries free_extractor(extractor);
    int64_t count = 7, total = 7;
    EXPECT_FALSE(extractor.Intialize(count, total));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(total, 0);
    // A listing that failed after a password was asked for marks the archive encrypted; any
    // failure marks it corrupt with the library's reason.
    EXPECT_EQ(tree.root->Status().Contains(dstEncrypted), fail);
    EXPECT_EQ(tree.root->IsCorrupt(), fail);
    EXPECT_EQ(extractor.Failure(), fail ? "cannot list" : "");
  }
  // An empty ZIP archive: its end record alone.
  TMemoryStream empty(BuildZip({}));
  Tree tree;
  TZipArchiveExtractor extractor(tree.root.get(), &empty, OpenZipArchive(empty));
  int64_t count = 7, total = 7;
  EXPECT_FALSE(extractor.Intialize(count, total));
  EXPECT_EQ(count, 0);
}

// Sizes are the archive's claims: members claiming the most a size can state add up to the
// largest total, never past it.
TEST(TArchiveExtractor, TotalOfClaimedSizesStopsAtTheLargest) {
  Tree tree;
  TArchiveExtractor extractor(
      tree.root.get(), nullptr,
      std::make_unique<FakeArchive>(std::vector<ArchiveItemProperties>{
          File("a.bin", 4000), File("huge.bin", UINT64_MAX), File("more.bin", INT64_MAX)}));
  const FreeEntries free_extractor(extractor);
  int64_t count = 0, total = 0;
  ASSERT_TRUE(extractor.Intialize(count, total));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(total, INT64_MAX);
}

TEST(TArchiveExtractor, FoldersComeFromPathsAndFolderItems) {
  Tree tree;
  TArchiveExtractor extractor(tree.root.get(), nullptr,
                              std::make_unique<FakeArchive>(std::vector<ArchiveItemProperties>{
                                  File("a\\b\\c.txt", 10), Folder("a\\b"), File("a/d.txt", 5),
                                  Folder("."), File(".\\e.txt", 1), File("", 3)}));
  const FreeEntries free_extractor(extractor);
  int64_t count = 0, total = 0;
  ASSERT_TRUE(extractor.Intialize(count, total));
  // a, b, c.txt, d.txt, the "." folder, e.txt; the nameless item makes nothing.
  EXPECT_EQ(count, 6);
  EXPECT_EQ(total, 16);
  std::map<std::string, const TDataEntry*> by_path;
  for (int32_t i = 0; i < extractor.ExportEntries().Count(); ++i) {
    const TDataEntry* e = extractor.ExportEntries()[i];
    by_path[Path(e, tree.root.get())] = e;
  }
  ASSERT_EQ(by_path.size(), 6u);
  EXPECT_EQ(by_path.at("a")->RecordNumber(), -1);
  EXPECT_TRUE(by_path.at("a")->IsDirectory());
  EXPECT_EQ(by_path.at("a/b")->RecordNumber(), 1);  // the folder item found its folder
  EXPECT_EQ(by_path.at("a/b/c.txt")->RecordNumber(), 0);
  EXPECT_EQ(by_path.at("a/b/c.txt")->LogicalSize(), 10);
  EXPECT_EQ(by_path.at("a/b/c.txt")->PhysicalSize(), 5);  // the packed size, not a 7z archive
  EXPECT_EQ(by_path.at("a/d.txt")->DataParent(), by_path.at("a"));
  EXPECT_EQ(by_path.at(std::string(kDotFolderName))->RecordNumber(), 3);
  EXPECT_EQ(by_path.at(std::string(kDotFolderName) + "/e.txt")->RecordNumber(), 4);

  // The edge case of the path alone: a\b\c.txt gives a and b (record -1) and Count 3.
  Tree alone;
  TArchiveExtractor only(
      alone.root.get(), nullptr,
      std::make_unique<FakeArchive>(std::vector<ArchiveItemProperties>{File("a\\b\\c.txt", 4)},
                                    ArchiveFormat::k7z));
  const FreeEntries free_only(only);
  ASSERT_TRUE(only.Intialize(count, total));
  EXPECT_EQ(count, 3);
  int32_t folders = 0;
  for (int32_t i = 0; i < only.ExportEntries().Count(); ++i) {
    const TDataEntry* e = only.ExportEntries()[i];
    if (e->IsDirectory()) {
      ++folders;
      EXPECT_EQ(e->RecordNumber(), -1);
    } else {
      EXPECT_EQ(e->PhysicalSize(), 4);  // 7z: the logical size
    }
  }
  EXPECT_EQ(folders, 2);
}

TEST(TArchiveExtractor, EventsAnnounceFoldersOnceOutermostFirst) {
  struct Case {
    uint64_t min_size;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {0,
       {"skip x", "done x", "skip x/y", "done x/y", "extract x/y/f100", "done x/y/f100",
        "extract x/y/f101", "done x/y/f101", "extract z", "done z"}},
      {100,
       // The walk reports the skipped members before the archive extracts the others.
       {"skip x", "done x", "skip x/y", "done x/y", "skip x/y/f100", "skip z", "extract x/y/f101",
        "done x/y/f101"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_size);
    Tree tree;
    TArchiveExtractor extractor(
        tree.root.get(), nullptr,
        std::make_unique<FakeArchive>(std::vector<ArchiveItemProperties>{
            File("x\\y\\f100", 100), File("x\\y\\f101", 101), File("z", 3)}));
    const FreeEntries free_extractor(extractor);
    int64_t count = 0, total = 0;
    ASSERT_TRUE(extractor.Intialize(count, total));
    std::vector<std::string> events;
    std::vector<TMemoryStream> targets(3);
    extractor.SetOnSkippedEntry([&](TArchiveExtractor&, TDataEntry* e) {
      events.push_back("skip " + Path(e, tree.root.get()));
    });
    extractor.SetOnExtractEntryFinished([&](TArchiveExtractor&, TDataEntry* e) {
      events.push_back("done " + Path(e, tree.root.get()));
    });
    extractor.SetOnExtractEntry([&](TArchiveExtractor&, TDataEntry* e, TStream*& stream) {
      events.push_back("extract " + Path(e, tree.root.get()));
      stream = &targets[static_cast<size_t>(e->RecordNumber())];
      return true;
    });
    extractor.SetMinDecompressedSize(c.min_size);
    extractor.ExtractAll();
    EXPECT_EQ(events, c.expected);
    EXPECT_EQ(targets[1].Size(), 101);
    EXPECT_EQ(targets[0].Size(), c.min_size == 0 ? 100 : 0);
    for (int32_t i = 0; i < extractor.ExportEntries().Count(); ++i) {
      EXPECT_FALSE(extractor.ExportEntries()[i]->UpdateState().Contains(ufSaved));
    }
  }
}

TEST(TArchiveExtractor, ItemIndexOrder) {
  auto make = [](int64_t record, int32_t id, TDataStatuses status) {
    auto e = std::make_unique<TDummyIDEntry>(id);
    e->SetRecordNumber(record);
    e->SetStatus(status);
    return e;
  };
  const auto plain1 = make(5, 1, {}), plain2 = make(5, 2, {}), lower = make(4, 9, {});
  const auto moved = make(5, 0, {dstMoved}), deleted = make(5, 0, {dstDeleted});
  const auto both = make(5, 0, {dstMoved, dstDeleted});
  struct Case {
    const TDataEntry* l;
    const TDataEntry* r;
    int32_t sign;
  };
  for (const Case& c : {Case{plain1.get(), plain1.get(), 0}, Case{plain1.get(), nullptr, 1},
                        Case{nullptr, plain1.get(), -1}, Case{lower.get(), plain1.get(), -1},
                        Case{plain1.get(), plain2.get(), -1}, Case{moved.get(), plain2.get(), 1},
                        Case{plain2.get(), moved.get(), -1}, Case{deleted.get(), plain2.get(), 1},
                        Case{plain2.get(), deleted.get(), -1}, Case{both.get(), moved.get(), 1},
                        Case{moved.get(), deleted.get(), 1}}) {
    const int32_t got = TArchiveExtractor::CompareByItemIndex(c.l, c.r);
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
  }
}

TEST(TZipArchiveExtractor, MembersGetDataInfosFromTheirLocalHeaders) {
  const std::vector<uint8_t> data = PatternBytes(3000, 5);
  // Stored and deflated members with a 1-byte name, each at local header offset 1000.
  for (const bool deflate : {false, true}) {
    SCOPED_TRACE(deflate);
    TMemoryStream stream(BuildZip({{.Name = "x", .Data = data, .Deflate = deflate}}, 1000));
    Tree tree;
    TZipArchiveExtractor extractor(tree.root.get(), &stream, OpenZipArchive(stream));
    const FreeEntries free_extractor(extractor);
    int64_t count = 0, total = 0;
    ASSERT_TRUE(extractor.Intialize(count, total));
    ASSERT_EQ(count, 1);
    TDataEntry* entry = extractor.ExportEntries()[0];
    TDataInfo* info = entry->DataInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->ParentInfo(), tree.root->DataInfo());
    const int64_t packed = entry->PhysicalSize();
    ASSERT_EQ(info->RunCount(), 1);
    if (!deflate) {
      EXPECT_EQ(&info->ClassType(), &TByteInfo::StaticClass());
      EXPECT_EQ(info->GetParentPosition(0), 1031);
      EXPECT_EQ(info->DataSize(), packed);
    } else {
      auto* zip = dynamic_cast<TZipDataInfo*>(info);
      ASSERT_NE(zip, nullptr);
      EXPECT_EQ(zip->GetParentPosition(0), 1000);
      EXPECT_EQ(zip->BlockCount(), 31 + packed);
      EXPECT_EQ(zip->HeaderSize(), 31);
      EXPECT_EQ(zip->Method(), 1);
      EXPECT_EQ(zip->Encryption(), zeNone);
    }
    // The data info reads the member in place.
    auto reader = info->CreateDataReader(&stream);
    ASSERT_NE(reader, nullptr);
    std::vector<uint8_t> got(data.size() + 10);
    got.resize(static_cast<size_t>(
        std::max(reader->Read(got.data(), static_cast<int32_t>(got.size())), 0)));
    EXPECT_EQ(got, data);
  }
}

TEST(TZipArchiveExtractor, MethodTextsChooseEncryptionAndMethod) {
  const std::vector<uint8_t> zip = BuildZip({{.Name = "x", .Data = Bytes("payload")}});
  struct Case {
    const char* method;
    bool encrypted;
    TZipEncryption encryption;
    int32_t compression;
  };
  for (const Case& c :
       {Case{"AES-256 Deflate", true, zeAES256, 1}, Case{"aes-192 Deflate", true, zeAES192, 1},
        Case{"AES-128 Store", true, zeAES128, 0}, Case{"ZipCrypto Store", true, zePKWARE, 0},
        Case{"Deflate", false, zeNone, 1}}) {
    SCOPED_TRACE(c.method);
    TMemoryStream stream(zip);
    ArchiveItemProperties item = File("x", 7);
    item.Method = c.method;
    item.Encrypted = c.encrypted;
    item.Offset = 0;
    Tree tree;
    TZipArchiveExtractor extractor(tree.root.get(), &stream,
                                   std::make_unique<FakeArchive>(std::vector{item}));
    extractor.SetPasswordSource([] { return std::nullopt; });
    const FreeEntries free_extractor(extractor);
    int64_t count = 0, total = 0;
    ASSERT_TRUE(extractor.Intialize(count, total));
    auto* info = dynamic_cast<TZipDataInfo*>(extractor.ExportEntries()[0]->DataInfo());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Encryption(), c.encryption);
    EXPECT_EQ(info->Method(), c.compression);
    EXPECT_EQ(extractor.ExportEntries()[0]->Status().Contains(dstEncrypted), c.encrypted);
  }
}

TEST(TZipArchiveExtractor, NoDataInfoWithoutACompleteLocalHeader) {
  const std::vector<uint8_t> zip = BuildZip({{.Name = "x", .Data = Bytes("payload")}});
  struct Case {
    const char* what;
    int64_t offset;
    size_t keep;  // bytes of the stream kept
  };
  for (const Case& c :
       {Case{"no signature there", 1, zip.size()}, Case{"past the end", 100000, zip.size()},
        Case{"only 20 bytes of the header", 0, 24}, Case{"a negative offset", -5, zip.size()}}) {
    SCOPED_TRACE(c.what);
    TMemoryStream stream(
        std::vector<uint8_t>(zip.begin(), zip.begin() + static_cast<ptrdiff_t>(c.keep)));
    ArchiveItemProperties item = File("x", 7);
    item.Method = "Store";
    item.Offset = c.offset;
    Tree tree;
    TZipArchiveExtractor extractor(tree.root.get(), &stream,
                                   std::make_unique<FakeArchive>(std::vector{item}));
    const FreeEntries free_extractor(extractor);
    int64_t count = 0, total = 0;
    ASSERT_TRUE(extractor.Intialize(count, total));
    EXPECT_EQ(extractor.ExportEntries()[0]->DataInfo(), nullptr);
  }
}

// Adds an archive password to the process's credential list for the life of the object.
struct CredentialPassword {
  explicit CredentialPassword(const std::string& password) {
    auto credential = TCredential::Create(TArchivePasswordCredential::StaticClass());
    credential->SetValue(password);
    GlobalCredentialList().Add(std::move(credential));
  }
  ~CredentialPassword() { GlobalCredentialList().Clear(); }
};

TEST(TArchiveExtractor, PasswordComesFromTheCredentialListAndStaysSecret) {
  if (!HaveTool("7zz")) GTEST_SKIP() << "7zz is not installed";
  TempFolder folder;
  std::filesystem::create_directories(folder.path() / "t");
  testing::WriteBytes((folder.path() / "t" / "a.txt").string(), PatternBytes(5000, 2));
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  ASSERT_TRUE(RunTool(cd + "7zz a -bd -y -tzip -pPa55word -mem=AES256 aes.zip t"));
  ASSERT_TRUE(RunTool(cd + "7zz a -bd -y -pPa55word -mhe=on hidden.7z t"));

  const CredentialPassword password("Pa55word");
  auto* credential = dynamic_cast<TArchivePasswordCredential*>(*GlobalCredentialList().begin());
  ASSERT_NE(credential, nullptr);
  EXPECT_EQ(credential->ToSaveString().find("Pa55word"), std::string::npos);
  EXPECT_EQ(credential->ToString().find("Pa55word"), std::string::npos);

  TFileStream aes((folder.path() / "aes.zip").string(), TFileStream::kOpenRead);
  Tree tree;
  TZipArchiveExtractor extractor(tree.root.get(), &aes, OpenZipArchive(aes));
  const FreeEntries free_extractor(extractor);
  int64_t count = 0, total = 0;
  ASSERT_TRUE(extractor.Intialize(count, total));
  TMemoryStream out;
  extractor.SetOnExtractEntry([&](TArchiveExtractor&, TDataEntry* e, TStream*& stream) {
    if (!e->IsDirectory()) stream = &out;
    return true;
  });
  extractor.ExtractAll();
  EXPECT_EQ(out.Bytes(), PatternBytes(5000, 2));

  // Headers that libarchive cannot decrypt: the archive asked for a password, so the archive's
  // entry is marked encrypted.
  TFileStream hidden((folder.path() / "hidden.7z").string(), TFileStream::kOpenRead);
  Tree tree7;
  TArchiveExtractor extractor7(tree7.root.get(), &hidden,
                               OpenLibarchiveArchive(hidden, ArchiveFormat::k7z));
  const FreeEntries free_extractor7(extractor7);
  EXPECT_FALSE(extractor7.Intialize(count, total));
  EXPECT_TRUE(extractor7.RequiresPassword());
  EXPECT_TRUE(tree7.root->Status().Contains(dstEncrypted));
}

TEST(TArchiveExtractor, FoldersPastTheBudgetLeaveTheMemberOutAndSaySo) {
  // Without a stream the budget is the free share: kFreeImpliedFolders folders that no item
  // names. The first member takes all of them; a later one that needs one more is left out,
  // one that needs none is listed, and so is a folder item, which names its own folder.
  std::string deep;
  for (int64_t i = 0; i < kFreeImpliedFolders; ++i) deep += "d\\";
  Tree tree;
  TArchiveExtractor extractor(
      tree.root.get(), nullptr,
      std::make_unique<FakeArchive>(std::vector<ArchiveItemProperties>{
          File(deep + "in.txt", 1), File("x\\out.txt", 2), File("d\\top.txt", 3), Folder("y"),
          File("y\\z\\w.txt", 4), File("", 5)}));
  const FreeEntries free_extractor(extractor);
  TempFolder scratch;
  ArchiveFolderTarget folder(scratch.path().string(), false);
  ASSERT_EQ(folder.Open(), 0);
  folder.Attach(extractor);
  int64_t count = 0, total = 0;
  ASSERT_TRUE(extractor.Intialize(count, total));
  EXPECT_EQ(count, kFreeImpliedFolders + 3);  // the folders, in.txt, top.txt and y
  EXPECT_EQ(total, 1 + 3);
  const auto refusal = [](int32_t index) {
    return fmt::format(
        "archive item {} is not listed: its path would add 1 folders that no member names to "
        "the {} made, past the {} that an archive of 0 bytes may have ({} and one per {} bytes)",
        index, kFreeImpliedFolders, kFreeImpliedFolders, kFreeImpliedFolders,
        kArchiveBytesPerImpliedFolder);
  };
  EXPECT_EQ(extractor.LeftOut(),
            (std::vector<std::pair<int32_t, std::string>>{{1, refusal(1)}, {4, refusal(4)}}));
  EXPECT_TRUE(tree.root->IsCorrupt());

  extractor.ExtractAll();
  std::map<std::string, std::string> lines;
  for (const auto& o : folder.Outcomes()) {
    lines[o.Path.size() > 40 ? "(deep)" : o.Path] = o.Written ? "written" : o.Reason;
  }
  EXPECT_EQ(lines,
            (std::map<std::string, std::string>{
                {"(deep)", fmt::format("not extracted: its path is more than {} folders deep",
                                       kMaxExtractedFolderLevels)},
                {"x/out.txt", "not extracted: " + refusal(1)},
                {"d/top.txt", "written"},
                {"y/z/w.txt", "not extracted: " + refusal(4)},
                {"", "not extracted: archive item 5 has no name"}}));
  EXPECT_TRUE(std::filesystem::is_directory(scratch.path() / "y"));
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "x"));
}

// ---- Extraction into a folder ---------------------------------------------------------------

struct FolderRun {
  std::vector<ArchiveFolderTarget::Outcome> outcomes;
  bool Written(const std::string& path) const {
    for (const auto& o : outcomes) {
      if (o.Path == path) return o.Written;
    }
    return false;
  }
  std::string Reason(const std::string& path) const {
    for (const auto& o : outcomes) {
      if (o.Path == path) return o.Reason;
    }
    return "not met";
  }
};

FolderRun ExtractInto(TStream& stream, std::unique_ptr<IDecompressArchive> archive,
                      const std::filesystem::path& target, bool overwrite) {
  Tree tree;
  TArchiveExtractor extractor(tree.root.get(), &stream, std::move(archive));
  extractor.SetPasswordSource([] { return std::nullopt; });
  const FreeEntries free_extractor(extractor);
  ArchiveFolderTarget folder(target.string(), overwrite);
  EXPECT_EQ(folder.Open(), 0);
  folder.Attach(extractor);
  int64_t count = 0, total = 0;
  if (extractor.Intialize(count, total)) extractor.ExtractAll();
  return FolderRun{folder.Outcomes()};
}

// Every file below root, as paths relative to it.
std::vector<std::string> FilesBelow(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_directory() || e.is_symlink()) {
      out.push_back(e.path().lexically_relative(root).string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ArchiveFolderTarget, HostileArchiveNeverWritesOutsideItsFolder) {
  TempFolder scratch;
  const auto target = scratch.path() / "target";
  const auto outside = scratch.path() / "outside";
  std::filesystem::create_directories(target);
  std::filesystem::create_directories(outside);
  // A link already in the folder that points out of it.
  std::filesystem::create_directory_symlink(outside, target / "out");
  const std::vector<BuiltMember> members = {
      {.Name = "../evil.txt", .Data = Bytes("1")},
      {.Name = "/abs/evil.txt", .Data = Bytes("2")},
      {.Name = "a/../../evil2.txt", .Data = Bytes("3")},
      {.Name = "CON", .Data = Bytes("4")},
      {.Name = "nul.txt", .Data = Bytes("5")},
      {.Name = "link", .Data = Bytes("../outside"), .UnixMode = 0120777},
      {.Name = "link/escape.txt", .Data = Bytes("6")},
      {.Name = "out/pwned.txt", .Data = Bytes("7")},
      {.Name = "fine/ok.txt", .Data = Bytes("8")},
  };
  TMemoryStream stream(BuildZip(members));
  const FolderRun run = ExtractInto(stream, OpenZipArchive(stream), target, false);

  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_EQ(
      FilesBelow(scratch.path()),
      (std::vector<std::string>{"target/_../evil.txt", "target/_CON", "target/_nul.txt",
                                "target/a/_../_../evil2.txt", "target/abs/evil.txt",
                                "target/fine/ok.txt", "target/link/escape.txt", "target/out"}));
  EXPECT_TRUE(run.Written("fine/ok.txt"));
  EXPECT_EQ(ReadWholeFile(target / "_../evil.txt"), "1");
  // No link is ever made: "link" is the folder the later member needs, so the link member
  // itself is not written, and the member below it stays inside.
  EXPECT_FALSE(std::filesystem::is_symlink(target / "link"));
  EXPECT_FALSE(run.Written("link"));
  EXPECT_TRUE(run.Written("link/escape.txt"));
  // The link that was already there is not followed.
  EXPECT_FALSE(run.Written("out/pwned.txt"));
  EXPECT_NE(run.Reason("out/pwned.txt").find("cannot be created"), std::string::npos);
}

TEST(ArchiveFolderTarget, NamesOfTensOfThousandsOfLevelsStayBoundedAndInside) {
  // 20,000 levels in one ZIP name: every level is a folder entry, as the ZIP listing makes
  // them; the folder writes none deeper than its limit, says so for the member, and nothing
  // overflows the stack or leaves the folder.
  std::string deep;
  for (int32_t i = 0; i < 20000; ++i) deep += i % 2 == 0 ? "a/" : "../";
  const std::vector<BuiltMember> members = {{.Name = deep + "f.txt", .Data = Bytes("deep")},
                                            {.Name = "fine.txt", .Data = Bytes("ok")}};
  TMemoryStream stream(BuildZip(members));
  Tree tree;
  TArchiveExtractor extractor(tree.root.get(), &stream, OpenZipArchive(stream));
  extractor.SetPasswordSource([] { return std::nullopt; });
  const FreeEntries free_extractor(extractor);
  TempFolder scratch;
  const auto target = scratch.path() / "target";
  std::filesystem::create_directories(target);
  ArchiveFolderTarget folder(target.string(), false);
  ASSERT_EQ(folder.Open(), 0);
  folder.Attach(extractor);
  int64_t count = 0, total = 0;
  ASSERT_TRUE(extractor.Intialize(count, total));
  EXPECT_EQ(count, 20000 + 2);  // the folders, f.txt and fine.txt
  EXPECT_TRUE(extractor.LeftOut().empty());
  const TDataEntry* file = nullptr;
  for (int32_t i = 0; i < extractor.ExportEntries().Count(); ++i) {
    if (extractor.ExportEntries()[i]->EntryName() == "f.txt") file = extractor.ExportEntries()[i];
  }
  ASSERT_NE(file, nullptr);
  int32_t depth = 0;
  for (const TDataEntry* p = file; p != tree.root.get(); p = p->DataParent()) ++depth;
  EXPECT_EQ(depth, 20000 + 1);
  EXPECT_EQ(file->DataParent()->EntryName(), "..");
  extractor.ExtractAll();
  EXPECT_EQ(ReadWholeFile(target / "fine.txt"), "ok");
  std::vector<std::string> reasons;
  for (const auto& o : folder.Outcomes()) {
    if (!o.Written) reasons.push_back(o.Reason);
  }
  EXPECT_EQ(reasons, std::vector<std::string>{
                         fmt::format("not extracted: its path is more than {} folders deep",
                                     kMaxExtractedFolderLevels)});
  // The folders stop at the limit, and nothing appeared beside the target.
  int32_t made = 0;
  for (auto at = target / "a"; std::filesystem::is_directory(at);
       at /= made % 2 == 1 ? "_.." : "a") {
    ++made;
  }
  EXPECT_EQ(made, kMaxExtractedFolderLevels);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(ArchiveFolderTarget, ExistingFilesAreKeptUnlessOverwriteIsAsked) {
  TempFolder scratch;
  const auto target = scratch.path() / "target";
  std::filesystem::create_directories(target / "d");
  testing::WriteBytes((target / "d" / "keep.txt").string(), Bytes("old"));
  const std::vector<uint8_t> zip = BuildZip(
      {{.Name = "d/keep.txt", .Data = Bytes("new")}, {.Name = "d/new.txt", .Data = Bytes("n")}});
  {
    TMemoryStream stream(zip);
    const FolderRun run = ExtractInto(stream, OpenZipArchive(stream), target, false);
    EXPECT_EQ(ReadWholeFile(target / "d" / "keep.txt"), "old");
    EXPECT_FALSE(run.Written("d/keep.txt"));
    EXPECT_EQ(run.Reason("d/keep.txt"), "a file of that name exists");
    EXPECT_TRUE(run.Written("d/new.txt"));
  }
  {
    TMemoryStream stream(zip);
    const FolderRun run = ExtractInto(stream, OpenZipArchive(stream), target, true);
    EXPECT_EQ(ReadWholeFile(target / "d" / "keep.txt"), "new");
    EXPECT_TRUE(run.Written("d/keep.txt"));
  }
}

TEST(ArchiveFolderTarget, MembersThatCannotBeExtractedLeaveNoFile) {
  if (!HaveTool("7zz") || !HaveTool("bsdtar")) GTEST_SKIP() << "7zz or bsdtar is not installed";
  TempFolder scratch;
  const std::string cd = "cd " + ShellQuote(scratch.path().string()) + " && ";
  std::filesystem::create_directories(scratch.path() / "t");
  testing::WriteBytes((scratch.path() / "t" / "a.txt").string(), Bytes("secret text"));
  std::filesystem::create_symlink("/etc/passwd", scratch.path() / "t" / "ln");
  ASSERT_TRUE(RunTool(cd + "7zz a -bd -y -pabc enc.7z t/a.txt"));
  ASSERT_TRUE(RunTool(cd + "bsdtar --format 7zip -cf links.7z t"));
  {
    const auto target = scratch.path() / "enc";
    std::filesystem::create_directories(target);
    TFileStream stream((scratch.path() / "enc.7z").string(), TFileStream::kOpenRead);
    const FolderRun run =
        ExtractInto(stream, OpenLibarchiveArchive(stream, ArchiveFormat::k7z), target, false);
    EXPECT_FALSE(run.Written("t/a.txt"));
    EXPECT_EQ(run.Reason("t/a.txt"),
              ArchiveExtractResultText(ArchiveExtractResult::kEncryptionNotSupported));
    EXPECT_FALSE(std::filesystem::exists(target / "t" / "a.txt"));
  }
  {
    const auto target = scratch.path() / "links";
    std::filesystem::create_directories(target);
    TFileStream stream((scratch.path() / "links.7z").string(), TFileStream::kOpenRead);
    const FolderRun run =
        ExtractInto(stream, OpenLibarchiveArchive(stream, ArchiveFormat::k7z), target, false);
    EXPECT_TRUE(run.Written("t/ln"));
    EXPECT_FALSE(std::filesystem::is_symlink(target / "t" / "ln"));
    EXPECT_EQ(ReadWholeFile(target / "t" / "ln"), "/etc/passwd");
    EXPECT_EQ(ReadWholeFile(target / "t" / "a.txt"), "secret text");
  }
}

TEST(ArchiveFolderTarget, EveryMemberGetsExactlyOneOutcomeLine) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder scratch;
  // Python's zipfile writes what it is given: members named "" and "/" with data, a link
  // member "d" beside the folder "d/" and a member below it, a link "l" whose name is a folder
  // only through a later member's path.
  const std::string script = R"(
import sys, zipfile
def link(name, target):
    info = zipfile.ZipInfo(name)
    info.external_attr = 0o120777 << 16
    return info, target
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr(zipfile.ZipInfo(""), b"no name")
    z.writestr(zipfile.ZipInfo("/"), b"root")
    z.writestr("d/", b"")
    z.writestr(*link("d", b"elsewhere"))
    z.writestr("d/x.txt", b"x")
    z.writestr("a.txt", b"first")
    z.writestr(*link("l", b"t"))
    z.writestr("l/y.txt", b"y")
    z.writestr("e/f.txt", b"f")
)";
  testing::WriteBytes((scratch.path() / "make.py").string(), Bytes(script));
  const std::string zip = (scratch.path() / "odd.zip").string();
  ASSERT_TRUE(RunTool("python3 " + ShellQuote((scratch.path() / "make.py").string()) + " " +
                      ShellQuote(zip)));
  const auto target = scratch.path() / "target";
  std::filesystem::create_directories(target);
  TFileStream stream(zip, TFileStream::kOpenRead);
  const FolderRun run = ExtractInto(stream, OpenZipArchive(stream), target, false);

  // Eight members that are not folders ("/" is one by its name, but carries data): eight lines.
  std::map<std::string, std::vector<std::string>> lines;  // path -> reasons ("" when written)
  for (const auto& o : run.outcomes) lines[o.Path].push_back(o.Written ? "" : o.Reason);
  EXPECT_EQ(run.outcomes.size(), 8u);
  using Reasons = std::vector<std::string>;
  ASSERT_EQ(lines[""].size(), 2u);
  EXPECT_EQ(lines[""][0], "not extracted: archive item 0 has no name");
  EXPECT_EQ(lines[""][1], "not extracted: archive item 1 has no name");
  // The link member meets the folder the archive's own members need.
  EXPECT_EQ(lines["d"], Reasons{"a folder of that name exists"});
  EXPECT_EQ(lines["d/x.txt"], Reasons{""});
  EXPECT_EQ(lines["a.txt"], Reasons{""});
  EXPECT_EQ(ReadWholeFile(target / "a.txt"), "first");
  // Also where the folder comes from the path of the member below it alone, listed later.
  EXPECT_EQ(lines["l"], Reasons{"a folder of that name exists"});
  EXPECT_EQ(lines["l/y.txt"], Reasons{""});
  EXPECT_EQ(ReadWholeFile(target / "l" / "y.txt"), "y");
  EXPECT_EQ(lines["e/f.txt"], Reasons{""});
}

TEST(ArchiveFolderTarget, MembersTheArchiveNeverReachedAreReported) {
  // The archive's walk breaks off at item 2: the members from there on still get one line
  // each, with their folders made, and nameless items theirs.
  for (const uint64_t min_size : {uint64_t{0}, uint64_t{2}}) {
    SCOPED_TRACE(min_size);
    Tree tree;
    auto archive = std::make_unique<FakeArchive>(std::vector<ArchiveItemProperties>{
        File("a.txt", 5), File("", 4), File("b\\c.txt", 6), Folder("\\"), File("d.txt", 1)});
    archive->FBreakAt = 2;
    TArchiveExtractor extractor(tree.root.get(), nullptr, std::move(archive));
    const FreeEntries free_extractor(extractor);
    extractor.SetMinDecompressedSize(min_size);
    TempFolder scratch;
    ArchiveFolderTarget folder(scratch.path().string(), false);
    ASSERT_EQ(folder.Open(), 0);
    folder.Attach(extractor);
    int64_t count = 0, total = 0;
    ASSERT_TRUE(extractor.Intialize(count, total));
    extractor.ExtractAll();
    std::vector<std::string> lines;
    for (const auto& o : folder.Outcomes()) {
      lines.push_back(o.Path + ": " + (o.Written ? std::string("written") : o.Reason));
    }
    const std::string broken = ArchiveExtractResultText(ArchiveExtractResult::kDataError);
    const std::string d_line =
        min_size == 0 ? "d.txt: " + broken : "d.txt: skipped: not above the minimum size";
    const std::vector<std::string> expected =
        min_size == 0 ? std::vector<std::string>{"a.txt: written", "b/c.txt: " + broken, d_line,
                                                 ": not extracted: archive item 1 has no name",
                                                 ": not extracted: archive item 3 has no name"}
                      : std::vector<std::string>{d_line, "a.txt: written", "b/c.txt: " + broken,
                                                 ": not extracted: archive item 1 has no name",
                                                 ": not extracted: archive item 3 has no name"};
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(std::filesystem::is_directory(scratch.path() / "b"));
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "b" / "c.txt"));
  }
}

TEST(ArchiveFolderTarget, SafeNames) {
  struct Case {
    std::string name, safe;
  };
  for (const Case& c :
       {Case{"a.txt", "a.txt"}, Case{"..", "_.."}, Case{".", "_."}, Case{"", "_"},
        Case{"con", "_con"}, Case{"COM1.log", "_COM1.log"}, Case{"COM0", "COM0"},
        Case{"LPT9", "_LPT9"}, Case{"console", "console"}, Case{std::string("a\0b", 3), "a_b"}}) {
    EXPECT_EQ(ArchiveFolderTarget::SafeName(c.name), c.safe) << c.name;
  }
}

TEST(ArchiveFolderTarget, MembersOfMethodsThatCannotBeExpandedNameTheMethod) {
  if (!HaveTool("7zz")) GTEST_SKIP() << "7zz is not installed";
  std::string text;
  for (int i = 0; i < 2000; ++i) text += fmt::format("line {} of the text\n", i % 97);
  for (const std::string method : {"Deflate64", "LZMA"}) {
    SCOPED_TRACE(method);
    TempFolder scratch;
    testing::WriteBytes((scratch.path() / "m.txt").string(), Bytes(text));
    ASSERT_TRUE(RunTool("cd " + ShellQuote(scratch.path().string()) +
                        " && 7zz a -bd -y -tzip -mm=" + method + " m.zip m.txt"));
    const auto target = scratch.path() / "out";
    std::filesystem::create_directories(target);
    TFileStream stream((scratch.path() / "m.zip").string(), TFileStream::kOpenRead);
    const FolderRun run = ExtractInto(stream, OpenZipArchive(stream), target, false);
    EXPECT_FALSE(run.Written("m.txt"));
    EXPECT_EQ(run.Reason("m.txt"),
              std::string(ArchiveExtractResultText(ArchiveExtractResult::kMethodNotSupported)) +
                  " (" + method + ")");
    EXPECT_FALSE(std::filesystem::exists(target / "m.txt"));
  }
}

// ---- The ZIP driver's entry processor -------------------------------------------------------

TEST(TZipArchiveExtractor, TheZipDriverHandsItOutForZipEntries) {
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  TempFolder scratch;
  const auto source = scratch.path() / "src";
  std::filesystem::create_directories(source / "sub");
  testing::WriteBytes((source / "a.txt").string(), Bytes("alpha"));
  testing::WriteBytes((source / "sub" / "b.bin").string(), PatternBytes(5000, 3));
  ASSERT_TRUE(RunTool("cd " + ShellQuote(source.string()) + " && zip -q -r ../t.zip a.txt sub"));

  FindImageReader(itZIP);  // the registry, made on first use, installs the extractor
  TFileStream stream((scratch.path() / "t.zip").string(), TFileStream::kOpenRead);
  Tree tree;
  std::unique_ptr<TObject> made =
      TZIPDriver::StaticClass().EntryProcessor(tree.root.get(), &stream);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->ClassName(), "TZipArchiveExtractor");
  auto* extractor = dynamic_cast<TZipArchiveExtractor*>(made.get());
  ASSERT_NE(extractor, nullptr);
  EXPECT_EQ(extractor->Parent(), tree.root.get());
  extractor->SetPasswordSource([] { return std::nullopt; });
  const FreeEntries free_extractor(*extractor);

  int64_t count = 0, total = 0;
  ASSERT_TRUE(extractor->Intialize(count, total));
  EXPECT_EQ(count, 3);  // a.txt, the folder sub and sub/b.bin
  EXPECT_EQ(total, 5 + 5000);
  std::vector<std::string> listed;
  for (int32_t i = 0; i < extractor->ExportEntries().Count(); ++i) {
    listed.push_back(Path(extractor->ExportEntries()[i], tree.root.get()));
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a.txt", "sub", "sub/b.bin"}));

  const auto target = scratch.path() / "out";
  std::filesystem::create_directories(target);
  ArchiveFolderTarget folder(target.string(), false);
  ASSERT_EQ(folder.Open(), 0);
  folder.Attach(*extractor);
  extractor->ExtractAll();
  EXPECT_EQ(FilesBelow(target), (std::vector<std::string>{"a.txt", "sub/b.bin"}));
  EXPECT_EQ(ReadWholeFile(target / "a.txt"), "alpha");
  EXPECT_EQ(testing::ReadBytes((target / "sub" / "b.bin").string()), PatternBytes(5000, 3));

  // Not a ZIP: nothing is handed out.
  TMemoryStream other(Bytes("not a zip archive"));
  EXPECT_EQ(TZIPDriver::StaticClass().EntryProcessor(tree.root.get(), &other), nullptr);
}

TEST(TArchiveExtractor, AnArchiveTheLibraryCannotListIsMarkedWithTheLibrarysReason) {
  if (!HaveTool("7zz")) GTEST_SKIP() << "7zz is not installed";
  TempFolder scratch;
  const std::string cd = "cd " + ShellQuote(scratch.path().string()) + " && ";
  std::filesystem::create_directories(scratch.path() / "t");
  for (int i = 0; i < 4; ++i) {
    testing::WriteBytes((scratch.path() / "t" / fmt::format("f{}.bin", i)).string(),
                        PatternBytes(20000, static_cast<uint32_t>(i)));
  }
  ASSERT_TRUE(RunTool(cd + "7zz a -bd -y whole.7z t"));
  const std::vector<uint8_t> whole = testing::ReadBytes((scratch.path() / "whole.7z").string());
  // Cut after 300 bytes, at 60% and at 99%: 7zz refuses each (exit code 2, "Unexpected end of
  // archive"); the extractor lists nothing and says why on the archive's entry.
  for (const size_t cut : {size_t{300}, whole.size() * 60 / 100, whole.size() * 99 / 100}) {
    SCOPED_TRACE(cut);
    const auto name = fmt::format("cut{}.7z", cut);
    testing::WriteBytes((scratch.path() / name).string(),
                        std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
    EXPECT_TRUE(RunTool(cd + "7zz t -bd " + name + "; test $? -eq 2"));
    TFileStream stream((scratch.path() / name).string(), TFileStream::kOpenRead);
    Tree tree;
    TArchiveExtractor extractor(tree.root.get(), &stream,
                                OpenLibarchiveArchive(stream, ArchiveFormat::k7z));
    const FreeEntries free_extractor(extractor);
    const auto target = scratch.path() / ("out" + name);
    std::filesystem::create_directories(target);
    ArchiveFolderTarget folder(target.string(), false);
    ASSERT_EQ(folder.Open(), 0);
    folder.Attach(extractor);
    int64_t count = 0, total = 0;
    EXPECT_FALSE(extractor.Intialize(count, total));
    EXPECT_EQ(extractor.Failure(), "the 7z archive's header lies beyond the end of the stream");
    EXPECT_TRUE(tree.root->IsCorrupt());
    EXPECT_FALSE(tree.root->Status().Contains(dstEncrypted));
    EXPECT_TRUE(FilesBelow(target).empty());
  }
  // A RAR 5 archive whose one member is 30,000 folders deep: bsdtar refuses it ("Filename is
  // too long"), and so does the library here, whose reason marks the entry.
  if (HaveTool("bsdtar")) {
    std::string deep;
    for (int i = 0; i < 30000; ++i) deep += "d/";
    testing::WriteBytes((scratch.path() / "deep.rar").string(),
                        testing::BuildRar5({{.Name = deep + "f.txt", .Data = Bytes("x")}}));
    EXPECT_FALSE(RunTool(cd + "bsdtar -tf deep.rar"));
    TFileStream rar((scratch.path() / "deep.rar").string(), TFileStream::kOpenRead);
    Tree rar_tree;
    TArchiveExtractor rar_extractor(rar_tree.root.get(), &rar,
                                    OpenLibarchiveArchive(rar, ArchiveFormat::kRar5));
    const FreeEntries free_rar(rar_extractor);
    int64_t count = 0, total = 0;
    EXPECT_FALSE(rar_extractor.Intialize(count, total));
    EXPECT_NE(rar_extractor.Failure().find("too long"), std::string::npos)
        << rar_extractor.Failure();
    EXPECT_TRUE(rar_tree.root->IsCorrupt());
  }
  // Bytes that are no archive at all: libarchive's own reason.
  testing::WriteBytes((scratch.path() / "junk.7z").string(), PatternBytes(4096, 9));
  TFileStream junk((scratch.path() / "junk.7z").string(), TFileStream::kOpenRead);
  Tree tree;
  TArchiveExtractor extractor(tree.root.get(), &junk,
                              OpenLibarchiveArchive(junk, ArchiveFormat::k7z));
  const FreeEntries free_extractor(extractor);
  int64_t count = 0, total = 0;
  EXPECT_FALSE(extractor.Intialize(count, total));
  EXPECT_TRUE(extractor.Failure().starts_with("the archive cannot be")) << extractor.Failure();
  EXPECT_TRUE(tree.root->IsCorrupt());
}

// bsdtar writes a ZIP to a pipe with the sizes after each member's data; cut at 95%, the last
// member's data end short of its descriptor. 7zz writes the members before it and a part of
// it; bsdtar exits with an error. Every member before it is written; the one the listing stops
// at, and every member of the archive, has its line.
TEST(TZipArchiveExtractor, EveryMemberOfACutPipedZipHasItsLine) {
  if (!HaveTool("bsdtar") || !HaveTool("7zz")) GTEST_SKIP() << "bsdtar or 7zz is not installed";
  TempFolder scratch;
  const auto source = scratch.path() / "src";
  std::filesystem::create_directories(source);
  std::map<std::string, std::vector<uint8_t>> files;
  for (int i = 1; i <= 8; ++i) {
    files[fmt::format("f{}.bin", i)] =
        PatternBytes(3000 + 1500 * static_cast<size_t>(i), static_cast<uint32_t>(i));
  }
  std::string names;
  for (const auto& [name, bytes] : files) {
    testing::WriteBytes((source / name).string(), bytes);
    names += " " + name;
  }
  const std::string cd = "cd " + ShellQuote(scratch.path().string()) + " && ";
  ASSERT_TRUE(RunTool(cd + "(cd src && bsdtar --format zip -cf -" + names + ") | cat > pipe.zip"));
  const std::vector<uint8_t> whole = testing::ReadBytes((scratch.path() / "pipe.zip").string());
  std::vector<uint8_t> cut(whole.begin(),
                           whole.begin() + static_cast<ptrdiff_t>(whole.size() * 95 / 100));
  testing::WriteBytes((scratch.path() / "cut.zip").string(), cut);
  // The references: bsdtar fails; 7zz reports errors and writes what it can.
  EXPECT_FALSE(RunTool(cd + "mkdir b && bsdtar -xf cut.zip -C b"));
  EXPECT_FALSE(RunTool(cd + "7zz x -bd -y -oz cut.zip"));
  std::vector<std::string> written_by_7zz;
  for (const auto& [name, bytes] : files) {
    if (testing::ReadBytes((scratch.path() / "z" / name).string()) == bytes) {
      written_by_7zz.push_back(name);
    }
  }

  const auto target = scratch.path() / "out";
  std::filesystem::create_directories(target);
  TFileStream stream((scratch.path() / "cut.zip").string(), TFileStream::kOpenRead);
  const FolderRun run = ExtractInto(stream, OpenZipArchive(stream), target, false);
  std::vector<std::string> written;
  std::vector<std::string> not_written;
  for (const auto& o : run.outcomes) (o.Written ? written : not_written).push_back(o.Path);
  std::sort(written.begin(), written.end());
  // What 7zz writes whole, and nothing else, is written, byte-exact.
  EXPECT_EQ(written, written_by_7zz);
  for (const std::string& name : written) {
    EXPECT_EQ(testing::ReadBytes((target / name).string()), files.at(name)) << name;
  }
  // The member the listing stops at says why.
  ASSERT_EQ(not_written.size(), 1u) << ::testing::PrintToString(run.outcomes.size());
  EXPECT_TRUE(run.Reason(not_written[0])
                  .starts_with("not extracted: the listing stops at its "
                               "local header at offset "))
      << run.Reason(not_written[0]);
  EXPECT_FALSE(std::filesystem::exists(target / not_written[0]));
  // Every member whose local header the cut archive holds has its line.
  EXPECT_EQ(run.outcomes.size(), files.size());

  // A single member cut so: bsdtar fails, and 7zz names the member before it fails; the member
  // has its line and nothing of it is written.
  ASSERT_TRUE(RunTool(cd + "(cd src && bsdtar --format zip -cf - f8.bin) | cat > one.zip"));
  const std::vector<uint8_t> one = testing::ReadBytes((scratch.path() / "one.zip").string());
  // Cut half way to its end record: inside the member's data.
  size_t end_at = one.size() - 22;
  while (end_at > 0 && !(one[end_at] == 'P' && one[end_at + 1] == 'K' && one[end_at + 2] == 5 &&
                         one[end_at + 3] == 6)) {
    --end_at;
  }
  testing::WriteBytes(
      (scratch.path() / "onecut.zip").string(),
      std::vector<uint8_t>(one.begin(), one.begin() + static_cast<ptrdiff_t>(end_at / 2)));
  EXPECT_FALSE(RunTool(cd + "bsdtar -tf onecut.zip"));
  EXPECT_TRUE(RunTool(cd + "7zz l onecut.zip | grep -q f8.bin"));
  const auto one_target = scratch.path() / "one";
  std::filesystem::create_directories(one_target);
  TFileStream one_stream((scratch.path() / "onecut.zip").string(), TFileStream::kOpenRead);
  const FolderRun one_run = ExtractInto(one_stream, OpenZipArchive(one_stream), one_target, false);
  ASSERT_EQ(one_run.outcomes.size(), 1u);
  EXPECT_FALSE(one_run.Written("f8.bin"));
  EXPECT_TRUE(
      one_run.Reason("f8.bin").starts_with("not extracted: the listing stops at its local "
                                           "header at offset 0"))
      << one_run.Reason("f8.bin");
  EXPECT_TRUE(FilesBelow(one_target).empty());
}

TEST(TZipArchiveExtractor, WhatZipWroteToAPipeExtractsWhole) {
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  // Written to a pipe, zip states the directory's offset as FFFFFFFFh without ZIP64 records:
  // the driver lists the members by walking their local headers, and so does the extractor.
  TempFolder scratch;
  const auto source = scratch.path() / "src";
  std::filesystem::create_directories(source / "sub");
  std::string text;
  for (int i = 0; i < 500; ++i) text += "hello\n";
  const std::map<std::string, std::vector<uint8_t>> files = {{"r.bin", PatternBytes(3000, 7)},
                                                             {"sub/t.txt", Bytes(text)},
                                                             {"a.txt", Bytes("hi")},
                                                             {"empty", {}}};
  for (const auto& [name, bytes] : files) testing::WriteBytes((source / name).string(), bytes);
  ASSERT_TRUE(RunTool("cd " + ShellQuote(source.string()) +
                      " && zip -q -fz - r.bin sub/t.txt a.txt empty | cat > ../pipe.zip"));
  const std::string zip = (scratch.path() / "pipe.zip").string();
  const std::vector<uint8_t> bytes = testing::ReadBytes(zip);
  ASSERT_GE(bytes.size(), 22u);
  const size_t offset_field = bytes.size() - 22 + 16;
  ASSERT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(offset_field),
                                 bytes.begin() + static_cast<ptrdiff_t>(offset_field) + 4),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));

  const auto target = scratch.path() / "out";
  std::filesystem::create_directories(target);
  TFileStream stream(zip, TFileStream::kOpenRead);
  const FolderRun run = ExtractInto(stream, OpenZipArchive(stream), target, false);
  EXPECT_EQ(run.outcomes.size(), files.size());
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(run.Written(name)) << run.Reason(name);
    EXPECT_EQ(testing::ReadBytes((target / name).string()), data);
  }
}

}  // namespace
}  // namespace ds
