// A program that links the image library and names none of its modules: the library's
// start-up, called as a program calls it, must still register every one of them. (The image
// tests name every module they test, so they would keep a module a real program lacks.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/persistence/ClassFactory.h"
#include "foundation/streams/Streams.h"
#include "images/archives/zip/ZIPDriver.h"
#include "images/detection/ImageDetection.h"
#include "images/formats/ImageFormats.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

TEST(ImagesRegistration, RaidDescriptionsAndRaidDrivesAreRegistered) {
  EXPECT_TRUE(FindImageReader(itPLRaid).has_value());
  EXPECT_NE(FindRegisteredClass("DrvMan_Raid.TDriveDataEntRaid"), nullptr);
}

TEST(ImagesRegistration, NuixSafeEntriesAndTheirDataInfosAreRegistered) {
  EXPECT_NE(FindRegisteredClass("NUIXImageStream.TNUIXDataEntry"), nullptr);
  EXPECT_NE(FindRegisteredClass("NUIXImageStream.TNUIXDataInfo"), nullptr);
}

TEST(ImagesRegistration, EveryImageTypeWithAReaderHasItsReader) {
  for (const uint8_t type : {itDD,       itRaw,    itCTR,           itISO,     itPLConcat,
                             itEncase,   itSmart,  itEncaseLogical, itEncaseX, itEncaseXLogical,
                             itVMDK,     itVDI,    itDMG,           itVHD,     itVHDX,
                             itSafeBack, itDFT,    itZIP,           itOCB,     itTAR,
                             itPLRaid,   itUFDZip, itUFDTar,        itUFDBin,  itCellebriteXML,
                             itNUIX}) {
    EXPECT_TRUE(FindImageReader(type).has_value()) << "image type " << int{type};
  }
  EXPECT_TRUE(FindImageReader(itAD1).has_value());
  // The AD1 contents' data info and reader are in the class factory for saved entries.
  EXPECT_NE(FindRegisteredClass("AD1ImageStream.TAD1ByteInfo"), nullptr);
}

TEST(ImagesRegistration, ProjectVICFilesHaveTheirReader) {
  EXPECT_TRUE(FindImageReader(itProjectVIC).has_value());
}

TEST(ImagesRegistration, ArchiveMemberDataInfosAndThePasswordCredentialAreRegistered) {
  FindImageReader(itZIP);  // the image-type table is made on first use
  for (const char* name :
       {"JCLCompressionStream.TZip7DataInfo", "JCLCompressionStream.TJCLRARDataInfo",
        "JCLCompressionStream.TJCLRAR5DataInfo", "JCLCompressionStream.TJCLDataReader",
        "ArchiveExtractor.TArchivePasswordCredential"}) {
    EXPECT_NE(FindRegisteredClass(name), nullptr) << name;
  }
}

TEST(ImagesRegistration, TheZipDriverHandsOutTheArchiveExtractor) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
  const testing::TempFolder folder;
  const std::string dir = folder.path().string();
  ASSERT_EQ(std::system(("cd '" + dir + "' && printf hello > a.txt && zip -q t.zip a.txt").c_str()),
            0);
  const std::string zip = testing::ReadWholeFile(folder.path() / "t.zip");
  TMemoryStream stream(std::vector<uint8_t>(zip.begin(), zip.end()));
  FindImageReader(itZIP);  // the image-type table is made on first use
  const std::unique_ptr<TObject> made = TZIPDriver::StaticClass().EntryProcessor(nullptr, &stream);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->ClassName(), "TZipArchiveExtractor");
}

}  // namespace
}  // namespace ds
