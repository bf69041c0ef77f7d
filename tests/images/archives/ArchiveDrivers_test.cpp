#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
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
