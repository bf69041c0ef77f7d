// The file and stream drive entries: what a file entry opens, and a stream entry's handle,
// which names a live stream of this process or nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "devices/drives/DeviceEntry.h"
#include "devices/drives/DrvMan_Base.h"
#include "devices/drives/DrvMan_Folder.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::ReadAll;

// The file's bytes are i*7 truncated to 8 bits, so a read that loses or shifts data gives a
// different vector. A file entry reports a block size of 1 and its own path as description.
TEST(FileEntry, ARegularFileIsReadRawAndAnythingElseGivesNoStream) {
  testing::TempFolder folder;
  const std::string file = (folder.path() / "evidence.raw").string();
  std::vector<uint8_t> bytes(1000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 1000);
  TDriveDataEntFile e(file);
  EXPECT_EQ(e.ddeDeviceSize(), 1000);
  EXPECT_EQ(e.ddeBlockSize(), 1u);
  EXPECT_EQ(e.ddeDeviceType(), devFiles);
  EXPECT_EQ(e.ddeDeviceDescription(), file);
  auto stream = e.RequestDriveStream(nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadAll(*stream), bytes);
  // The stream is read-only, so Write accepts 0 bytes.
  EXPECT_EQ(stream->Write(bytes.data(), 10), 0);  // read-only
  // The four paths are a missing file, a directory, a device node and the empty string. None is a
  // regular file, so each reports size 0 and no stream.
  for (const std::string& path : {(folder.path() / "missing").string(), folder.path().string(),
                                  std::string("/dev/null"), std::string()}) {
    SCOPED_TRACE(path);
    TDriveDataEntFile other(path);
    EXPECT_EQ(other.ddeDeviceSize(), 0);
    EXPECT_EQ(other.RequestDriveStream(nullptr), nullptr);
  }
}

TEST(FileEntry, ALoadedRecordReopensOnlyARegularFile) {
  testing::TempFolder folder;
  const std::string file = (folder.path() / "a.bin").string();
  std::ofstream(file) << "abc";
  TDriveDataEntFile e(file);
  TPLSaveStream save(kCurrentFrameworkVersion);
  e.SaveToStream(save);
  // Rewinding is needed because LoadFromStream reads from the current position, which is at the
  // end after saving.
  save.SetPosition(0);
  TDriveDataEntFile back;
  back.LoadFromStream(save);
  EXPECT_EQ(back.FileName(), file);
  // The size 3 comes from the "abc" written above, found again after the load.
  EXPECT_EQ(back.ddeDeviceSize(), 3);
  ASSERT_NE(back.RequestDriveStream(nullptr), nullptr);
  // The same record naming a folder, then a device node: nothing opens.
  for (const std::string& path : {folder.path().string(), std::string("/dev/zero")}) {
    // A plain memory stream holds the same record as the versioned save stream above, and the
    // loaded names still match.
    TMemoryStream plain;
    TDriveDataEntFile named(path);
    named.SaveToStream(plain);
    plain.SetPosition(0);
    TDriveDataEntFile loaded;
    loaded.LoadFromStream(plain);
    EXPECT_EQ(loaded.FileName(), path);
    EXPECT_EQ(loaded.RequestDriveStream(nullptr), nullptr);
  }
  // A device entry for a file drive is named without its extension.
  TDriveManager m;
  auto entry = m.RequestDriveEntry(&e);
  ASSERT_NE(entry, nullptr);
  // The entry's path "a.bin" loses only its ".bin".
  EXPECT_EQ(entry->NameNoExt(), (folder.path() / "a").string());
}

TEST(StreamEntry, TheRecordCarriesAHandleThatNamesOnlyALiveStreamOfThisProcess) {
  auto memory = std::make_shared<TMemoryStream>(std::vector<uint8_t>{1, 2, 3, 4, 5});
  TDriveDataEntStream e(memory);
  EXPECT_EQ(e.ddeDeviceSize(), 5);
  EXPECT_EQ(e.ddeBlockSize(), 1u);
  // A live stream gets a nonzero handle.
  EXPECT_NE(e.StreamHandle(), 0u);
  auto stream = e.RequestDriveStream(nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadAll(*stream), (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  TMemoryStream record;
  e.SaveToStream(record);
  // Fields 1 to 8 (18 bytes and two empty strings), then the 4-byte handle.
  EXPECT_EQ(record.Size(), 18 + 4 + 4 + 4);
  record.SetPosition(0);
  TDriveDataEntStream back;
  back.LoadFromStream(record);
  EXPECT_EQ(back.StreamHandle(), e.StreamHandle());
  // The handle still resolves, because memory and stream keep the source alive.
  EXPECT_NE(back.RequestDriveStream(nullptr), nullptr);

  // A copy has no stream; a made-up handle and a freed stream give none either.
  TDriveDataEntStream copy;
  // Assign copies the entry's fields but not its stream, so the copy hands out nothing.
  copy.Assign(&e);
  EXPECT_EQ(copy.RequestDriveStream(nullptr), nullptr);
  auto bytes = record.Bytes();
  for (const uint32_t forged : {0u, 0xFFFFFFFFu, e.StreamHandle() + 1000}) {
    SCOPED_TRACE(forged);
    // The handle sits after the 26 bytes of fields (18 + 4 + 4) and is written least significant
    // byte first. A forged value that names no live stream is dropped to 0 on load.
    for (int i = 0; i < 4; ++i) bytes[26 + i] = static_cast<uint8_t>(forged >> (8 * i));
    TMemoryStream forged_record(bytes);
    TDriveDataEntStream loaded;
    loaded.LoadFromStream(forged_record);
    EXPECT_EQ(loaded.StreamHandle(), 0u);
    EXPECT_EQ(loaded.RequestDriveStream(nullptr), nullptr);
  }
  // Both pointers must go, since the handed-out stream keeps the source alive. After that, e
  // itself finds nothing, so the entry does not own the source.
  stream.reset();
  memory.reset();
  EXPECT_EQ(e.RequestDriveStream(nullptr), nullptr);
  record.SetPosition(0);
  TDriveDataEntStream stale;
  stale.LoadFromStream(record);
  EXPECT_EQ(stale.RequestDriveStream(nullptr), nullptr);
}

TEST(StreamEntry, AStreamHandedOutKeepsItsSourceAliveWhileItReads) {
  auto memory = std::make_shared<TMemoryStream>(std::vector<uint8_t>{9, 8, 7});
  TDriveDataEntStream e(memory);
  auto stream = e.RequestDriveStream(nullptr);
  // The stream handed out before this reset still reads all three bytes, so it holds the source
  // alive without the caller.
  memory.reset();  // the owner lets go while a reader still reads
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadAll(*stream), (std::vector<uint8_t>{9, 8, 7}));
}

TEST(FolderEntry, TheFolderHasNoStreamAndItsRecordCarriesThePath) {
  testing::TempFolder folder;
  TDriveDataEntFolder e(folder.path().string());
  EXPECT_EQ(e.ddeDeviceType(), devFolder);
  EXPECT_EQ(e.ddeAccessMode(), amFile);
  EXPECT_EQ(e.RequestDriveStream(nullptr), nullptr);
  // Both setters have no effect on what is read back: description and volume name always report
  // the folder path.
  e.SetddeDeviceDescription("ignored");
  e.SetddeDeviceVolumeName("stored but not read");
  EXPECT_EQ(e.ddeDeviceDescription(), folder.path().string());
  EXPECT_EQ(e.ddeDeviceVolumeName(), folder.path().string());
  TMemoryStream record;
  e.SaveToStream(record);
  record.SetPosition(0);
  TDriveDataEntFolder back;
  back.LoadFromStream(record);
  EXPECT_EQ(back.LocationName(), folder.path().string());
  TDriveDataEntFolder copy;
  copy.Assign(&e);
  // Assign carries the path over as the copy's device name.
  EXPECT_EQ(copy.ddeDeviceName(), folder.path().string());
}

}  // namespace
}  // namespace ds
