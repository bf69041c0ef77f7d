/*
 * Tests the image-reader registry, which maps an image type to a reader class. Four types (DD,
 * raw, CTR, ISO) get a raw-stream reader and the other listed types get none. Registering a reader
 * for a type replaces the one already there until it is unregistered. The second test saves the
 * existing VDI entry and puts it back when the test ends, so later tests in the same process still
 * find it.
 */
#include "images/formats/ImageFormats.h"

#include <gtest/gtest.h>

#include <optional>

#include "images/raw/RawImageStream.h"

namespace ds {
namespace {

TEST(ImageReaders, TheLibrarysOwnFormatsAreRegisteredAndOthersAreNot) {
  // Only ISO readers use 2048-byte blocks; the other three use 512-byte blocks.
  for (const uint8_t type : {itDD, itRaw, itCTR, itISO}) {
    SCOPED_TRACE(type);
    auto reader = CreateImageReader(type);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(&reader->ClassType(), &TRawImageStream::StaticClass());
    EXPECT_EQ(reader->BlockSize(), type == itISO ? 2048u : 512u);
  }
  for (const uint8_t type : {itAFF, itOtherLogical, itTrueImage, itAFF4, itGSON, itUnknown}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(CreateImageReader(type), nullptr);
    // For these types FindImageReader gives an empty optional rather than an entry with null
    // functions.
    EXPECT_FALSE(FindImageReader(type).has_value());
  }
}

TEST(ImageReaders, ARegisteredReaderReplacesTheOldOneUntilItIsRemoved) {
  // Static so that the capture-less bind_entry lambda below can set it.
  static bool bound = false;
  // The real VDI reader comes back for the tests that follow in this process.
  struct Restore {
    std::optional<ImageReaderClass> saved = FindImageReader(itVDI);
    ~Restore() {
      if (saved) RegisterImageReader(itVDI, *saved);
    }
  } restore;
  RegisterImageReader(
      itVDI, ImageReaderClass{
                 .create = []() -> std::unique_ptr<TSegmentedFileImageStream> {
                   auto r = CreateDataStream<TRawImageStream>();
                   r->SetBlockSize(4096);
                   return r;
                 },
                 .bind_entry = [](TSegmentedFileImageStream&, ImageEntryCache&) { bound = true; }});
  auto reader = CreateImageReader(itVDI);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->BlockSize(), 4096u);
  ASSERT_TRUE(FindImageReader(itVDI).has_value());
  EXPECT_NE(FindImageReader(itVDI)->bind_entry, nullptr);
  RegisterImageReader(itVDI, ImageReaderClass{});  // no create: ignored
  // The 4096-byte reader registered above is still in place after the empty registration.
  EXPECT_NE(CreateImageReader(itVDI), nullptr);
  UnRegisterImageReader(itVDI);
  EXPECT_EQ(CreateImageReader(itVDI), nullptr);
  // Creating a reader runs only the create function; bind_entry was never called.
  EXPECT_FALSE(bound);
}

}  // namespace
}  // namespace ds
