// A committed SafeBack set (tests/data/safeback/sample.001 and .002), made once by the test
// builder and kept as it is, so that the reader stays held to the same bytes when the builder
// changes. To write it again (only when the format reading itself is corrected):
//   build/asan/tests/images_test --gtest_also_run_disabled_tests \
//       --gtest_filter=SFBFixture.DISABLED_WriteTheSample
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "images/safeback/SFBImageStream.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/images/support/SafeBackBuilder.h"

namespace ds {
namespace {

using testing::BuildSFBSegment;
using testing::PatternBytes;
using testing::SFBChunk;
using testing::SFBChunksFor;
using testing::SFBSegment;
using testing::WriteBytes;

constexpr uint16_t kSectorSize = 512;
constexpr size_t kSectors = 119 * 2 + 40;

std::filesystem::path SampleFolder() { return std::filesystem::path(DS_TEST_DATA) / "safeback"; }

// Few stored sectors, so that the files stay small: fills of 0xE5 and zeros between them.
std::vector<uint8_t> Image() {
  std::vector<uint8_t> image(kSectors * kSectorSize, 0);
  for (size_t s = 0; s < kSectors; ++s) {
    const auto at = image.begin() + static_cast<ptrdiff_t>(s * kSectorSize);
    if (s == 0 || s % 17 == 5) {
      const std::vector<uint8_t> sector = PatternBytes(kSectorSize, static_cast<uint32_t>(s + 1));
      std::copy(sector.begin(), sector.end(), at);
    } else if (s % 2 == 1) {
      std::fill(at, at + kSectorSize, 0xE5);
    }
  }
  return image;
}

TEST(SFBFixture, DISABLED_WriteTheSample) {
  const std::vector<SFBChunk> chunks = SFBChunksFor(Image(), kSectorSize);
  ASSERT_EQ(chunks.size(), 3u);
  std::filesystem::create_directories(SampleFolder());
  WriteBytes((SampleFolder() / "sample.001").string(),
             BuildSFBSegment(SFBSegment{.sector_count = kSectors, .chunks = {chunks[0]}}));
  WriteBytes(
      (SampleFolder() / "sample.002").string(),
      BuildSFBSegment(SFBSegment{.sector_count = kSectors, .chunks = {chunks[1], chunks[2]}}));
}

TEST(SFBFixture, TheCommittedSampleReads) {
  auto sfb = CreateDataStream<TSFBImageStream>();
  ASSERT_TRUE(
      sfb->Open2((SampleFolder() / "sample.001").string(), nullptr, true, false, false, nullptr));
  EXPECT_EQ(sfb->GetInitStatus(), 0u);
  EXPECT_EQ(sfb->FilesCount(), 2);
  EXPECT_EQ(sfb->Size(), static_cast<int64_t>(kSectors * kSectorSize));
  const std::vector<uint8_t> image = Image();
  std::vector<uint8_t> got(image.size() + 100);
  sfb->SetPosition(0);
  got.resize(
      static_cast<size_t>(std::max(sfb->Read(got.data(), static_cast<int32_t>(got.size())), 0)));
  EXPECT_EQ(got, image);
}

}  // namespace
}  // namespace ds
