// Committed DFT images (tests/data/dft/plain.dft and packed.dft), made once by the test
// builder and kept as they are, so that the reader stays held to the same bytes when the
// builder changes. To write them again (only when the format reading itself is corrected):
//   build/asan/tests/images_test --gtest_also_run_disabled_tests \
//       --gtest_filter=DFTFixture.DISABLED_WriteTheSamples
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "images/dft/DFTImageStream.h"
#include "tests/images/support/DFTBuilder.h"
#include "tests/images/support/ImageFixtures.h"

namespace ds {
namespace {

using testing::BuildDFT;
using testing::DFTImage;
using testing::PatternBytes;
using testing::WriteBytes;

std::filesystem::path SampleFolder() { return std::filesystem::path(DS_TEST_DATA) / "dft"; }

std::vector<uint8_t> Data() { return PatternBytes(6144, 11); }

TEST(DFTFixture, DISABLED_WriteTheSamples) {
  std::filesystem::create_directories(SampleFolder());
  WriteBytes((SampleFolder() / "plain.dft").string(),
             BuildDFT(DFTImage{.data = Data(), .total_sectors = 12}));
  // One block shorter than 1 MiB: the image's size is still one whole block.
  WriteBytes((SampleFolder() / "packed.dft").string(),
             BuildDFT(DFTImage{.data = Data(), .compressed = true, .total_sectors = 12}));
}

TEST(DFTFixture, TheCommittedSamplesRead) {
  for (const char* name : {"plain.dft", "packed.dft"}) {
    SCOPED_TRACE(name);
    auto dft = CreateDataStream<TDFTImageStream>();
    ASSERT_TRUE(dft->Open2((SampleFolder() / name).string(), nullptr, true, false, false, nullptr));
    EXPECT_EQ(dft->GetInitStatus(), 0u);
    EXPECT_EQ(dft->TotalSectors(), 12);
    EXPECT_EQ(dft->Size(), dft->Compressed() ? 1048576 : 6144);
    std::vector<uint8_t> got(8192);
    dft->SetPosition(0);
    got.resize(static_cast<size_t>(std::max(dft->Read(got.data(), 8192), 0)));
    EXPECT_EQ(got, Data());
  }
}

}  // namespace
}  // namespace ds
