/*
 * Checks offset windows over a parent stream. TOffsetStream1 shows the parent from an offset
 * onward. Its size is either derived by SetInfo as parent size minus offset or set by the caller.
 * It maps positions to the parent and to the root, and saves its offset after the wrapped stream's
 * record. TRawOffsetStream keeps its position within its size. The parent is a random 4096-byte
 * disk in a temporary file.
 */
#include "entries/datainfo/OffsetStream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/datastreams/GenericStream.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "tests/support/SampleData.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using Bytes = std::vector<uint8_t>;

// A 4096-byte disk in a temporary file, read through a generic stream.
class OffsetStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDisk = RandomBytes(4096, 11);
    FPath = (FTemp.path() / "disk.img").string();
    std::ofstream(FPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(FDisk.data()), std::streamsize(FDisk.size()));
    FStream = std::make_unique<TGenericStream>(FPath);
  }

  Bytes DiskBytes(int64_t at, int64_t n) const {
    return Bytes(FDisk.begin() + at, FDisk.begin() + at + n);
  }

  testing::TempFolder FTemp;
  std::string FPath;
  Bytes FDisk;
  std::unique_ptr<TGenericStream> FStream;
};

TEST_F(OffsetStreamTest, WindowFromAnOffsetToTheEnd) {
  // false: the window does not own FStream.
  auto window = CreateDataStream<TOffsetStream1>(FStream.get(), false);
  EXPECT_EQ(window->Size(), 4096);
  window->SetOffset(512);
  EXPECT_EQ(window->Size(), 4096);  // the offset alone leaves Size to the caller
  // SetInfo derives the size: 4096 - 512 = 3584.
  window->SetInfo();
  EXPECT_EQ(window->Size(), 3584);
  EXPECT_EQ(window->Seek(0, SeekOrigin::kEnd), 3584);
  EXPECT_EQ(window->Seek(-100, SeekOrigin::kEnd), 3484);
  // Window position 10 is parent position 512 + 10.
  EXPECT_EQ(window->GetParentPosition(10), 522);
  EXPECT_EQ(window->GetRootParentPosition(10), 522);
  EXPECT_EQ(window->AbsoluteOffset(), 512);

  window->Seek(3000, SeekOrigin::kBeginning);
  Bytes got(1000);
  // From 3000, only 3584 - 3000 = 584 bytes remain; on the disk they start at 512 + 3000 = 3512.
  ASSERT_EQ(window->Read(got.data(), 1000), 584);
  got.resize(584);
  EXPECT_EQ(got, DiskBytes(3512, 584));
  EXPECT_EQ(window->Position(), 3584);
}

TEST_F(OffsetStreamTest, NestedWindowsAddTheirOffsets) {
  auto outer = CreateDataStream<TOffsetStream1>(FStream.get(), false);
  outer->SetOffset(1024);
  outer->SetInfo();
  auto inner = CreateDataStream<TOffsetStream1>(outer.get(), false);
  inner->SetOffset(512);
  inner->SetInfo();
  // The offsets add up to 1024 + 512 = 1536, leaving 2560 bytes.
  EXPECT_EQ(inner->Size(), 4096 - 1536);
  EXPECT_EQ(inner->AbsoluteOffset(), 1536);
  // The parent position counts within the outer window (10 + 512); the root position counts on the
  // disk (10 + 1536).
  EXPECT_EQ(inner->GetParentPosition(10), 522);
  EXPECT_EQ(inner->GetRootParentPosition(10), 1546);
  Bytes got(16);
  ASSERT_EQ(inner->Read(got.data(), 16), 16);
  EXPECT_EQ(got, DiskBytes(1536, 16));
}

// An extent of a disk is a window whose Size the caller sets: reads stop at its end instead of
// delivering the bytes of whatever follows the extent on the disk.
TEST_F(OffsetStreamTest, ReadsStopAtTheWindowsSize) {
  auto extent = CreateDataStream<TOffsetStream1>(FStream.get(), false);
  extent->SetOffset(1000);
  // A size set without SetInfo bounds the extent at 100 bytes.
  extent->SetSize(100);
  Bytes got(300, 0xEE);
  EXPECT_EQ(extent->Read(got.data(), 300), 100);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 100), DiskBytes(1000, 100));
  // The byte past the 100 that were read keeps its 0xEE fill.
  EXPECT_EQ(got[100], 0xEE);
  EXPECT_EQ(extent->Read(got.data(), 300), 0);  // at the end
  extent->Seek(150, SeekOrigin::kBeginning);
  EXPECT_EQ(extent->Read(got.data(), 1), 0);  // beyond it
  extent->Seek(-1, SeekOrigin::kBeginning);
  EXPECT_EQ(extent->Read(got.data(), 1), 0);  // before it

  // A window that starts past the disk holds nothing.
  auto beyond = CreateDataStream<TOffsetStream1>(FStream.get(), false);
  beyond->SetOffset(5000);
  beyond->SetInfo();
  // The size is 0, not negative, when the offset lies past the disk's end.
  EXPECT_EQ(beyond->Size(), 0);
  EXPECT_EQ(beyond->Read(got.data(), 10), 0);
}

TEST_F(OffsetStreamTest, RecordAppendsTheOffsetToTheWrappedStreamRecord) {
  auto window = CreateDataStream<TOffsetStream1>(FStream.get(), false);
  window->SetOffset(0x0102030405060708);
  window->SetSize(77);
  TPLSaveStream saved(kCurrentFrameworkVersion);
  window->SaveToStream(saved);
  // Layout: 8-byte position, 8-byte size and one owning byte from the wrapped stream's record,
  // then the 8-byte offset, all little-endian.
  const Bytes expected{0,  0, 0, 0, 0, 0, 0, 0,   // position
                       77, 0, 0, 0, 0, 0, 0, 0,   // size
                       0,                         // owns
                       8,  7, 6, 5, 4, 3, 2, 1};  // offset
  EXPECT_EQ(saved.Bytes(), expected);

  saved.SetPosition(0);
  TOffsetStream1 loaded;
  loaded.LoadFromStream(saved);
  EXPECT_EQ(loaded.Offset(), 0x0102030405060708);
  EXPECT_EQ(loaded.Size(), 77);

  // A record cut short changes nothing.
  TPLSaveStream cut(kCurrentFrameworkVersion);
  cut.Write(expected.data(), static_cast<int32_t>(expected.size() - 1));
  cut.SetPosition(0);
  TOffsetStream1 untouched;
  untouched.SetOffset(9);
  EXPECT_THROW(untouched.LoadFromStream(cut), EStreamError);
  // Offset and size keep the values they had before the failed load.
  EXPECT_EQ(untouched.Offset(), 9);
  EXPECT_EQ(untouched.Size(), 0);

  TOffsetStream1 copy(FStream.get(), false);
  copy.Assign(window.get());
  EXPECT_EQ(copy.Offset(), window->Offset());
  EXPECT_EQ(copy.Size(), 0);  // SetInfo: the offset lies far beyond the disk
}

TEST_F(OffsetStreamTest, RawWindowIsHeldWithinItsSize) {
  auto source = std::make_unique<TMemoryStream>(RandomBytes(1000, 3));
  const Bytes bytes = source->Bytes();
  // true: the window frees the memory stream.
  TRawOffsetStream raw(source.release(), true);  // freed with the window
  EXPECT_TRUE(raw.OwnsStream());
  EXPECT_EQ(raw.Size(), 1000);
  raw.SetOffset(100);
  // The size is 1000 - 100.
  EXPECT_EQ(raw.Size(), 900);
  EXPECT_EQ(raw.Position(), 0);

  struct Case {
    int64_t offset;
    SeekOrigin origin;
    int64_t position;
  };
  // Seeks are clamped to 0..900: 2000 gives 900, -5 gives 0, end - 10 gives 890, and 890 + 20
  // gives 900.
  for (const Case c : {Case{2000, SeekOrigin::kBeginning, 900}, Case{-5, SeekOrigin::kBeginning, 0},
                       Case{-10, SeekOrigin::kEnd, 890}, Case{20, SeekOrigin::kCurrent, 900}}) {
    EXPECT_EQ(raw.Seek(c.offset, c.origin), c.position);
  }

  raw.Seek(850, SeekOrigin::kBeginning);
  Bytes got(100);
  // From 850 only 50 bytes remain; they are at source offset 100 + 850 = 950.
  ASSERT_EQ(raw.Read(got.data(), 100), 50);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 50, bytes.begin() + 950));
  EXPECT_EQ(raw.Read(got.data(), 100), 0);
  // Writes store nothing and report 0 bytes.
  EXPECT_EQ(raw.Write(got.data(), 10), 0);

  raw.SetOffset(5000);
  // An offset past the source's end leaves a size of 0.
  EXPECT_EQ(raw.Size(), 0);
  EXPECT_EQ(raw.Read(got.data(), 10), 0);
}

}  // namespace
}  // namespace ds
