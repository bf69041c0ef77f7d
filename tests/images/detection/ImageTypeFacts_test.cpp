// The facts every image type carries (its names, whether it is logical, and the two
// extension lookups), pinned type by type so a change to any of them is seen.
#include <gtest/gtest.h>

#include <string>

#include "images/detection/ImageDetection.h"
#include "images/entries/DrvMan_Image.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

// One row of expected facts for an image type; the test indexes kTypeFacts by type, so rows must
// stay in type order with each row's type equal to its index.
struct TypeFacts {
  uint8_t type;
  const char* name;        // GetImageNameByImageType
  const char* entry_text;  // ImageTypeText, the image entry's metadata
  // What IsLogicalType is expected to return for the type.
  bool logical;
};

// Covers types 0 through kLastImageType; the row for type 15, "Other Logical", pins empty entry
// text and a non-logical kind.
constexpr TypeFacts kTypeFacts[] = {
    {0, "Encase Image", "Encase", false},
    {1, "Smart Image", "Smart", false},
    {2, "DD Image", "dd/Raw", false},
    {3, "RAW Image", "dd/Raw", false},
    {4, "SafeBack2 Image", "SB2", false},
    {5, "VMDK Image", "VMDK", false},
    {6, "ISO Image", "ISO", false},
    {7, "RAW ISO Image", "ISO Raw", false},
    {8, "AFF Image", "AFF", false},
    {9, "DMG Image", "DMG", false},
    {10, "VHD Image", "VHD", false},
    {11, "DFT Image", "DFT", false},
    {12, "AD1 Image", "AD1 Logical", true},
    {13, "Encase Logical Image", "Encase Logical", true},
    {14, "EncaseX Logical Image", "Encase LogicalX", true},
    {15, "Other Logical", "", false},
    {16, "PL Concat Image", "Pellium Concatentation", false},
    {17, "PL Raid image", "Pellium RAID", false},
    {18, "True Image", "TIB", false},
    {19, "EncaseX Image", "Encase EX", false},
    {20, "NUIX", "NUIX", true},
    {21, "VHDX", "VHDX", false},
    {22, "ZIP", "ZIP", true},
    {23, "UFD Zip", "UEFD (Zip)", true},
    {24, "UFD Tar", "UEFD (Tar)", true},
    {25, "UFD Bin", "UEFD (BIN)", false},
    {26, "VDI Image", "VDI", false},
    {27, "Not Supported", "Not Supported", false},
    {28, "AFF4", "AFF4", false},
    {29, "ISORAW1", "ISO Raw", false},
    {30, "ISORAW2", "ISO Raw", false},
    {31, "ISORAW21", "ISO Raw", false},
    {32, "ISORAW22", "ISO Raw", false},
    {33, "OCB", "OCB", true},
    {34, "ProjectVIC", "ProjVIC", true},
    {35, "CellebriteXML", "Cellebrite (XML)", true},
    {36, "AFF4 Logical", "AFF4 Logical", true},
    {37, "CTR Image", "X-ways CTR", false},
    {38, "GSON", "GSON", true},
    {39, "TAR", "TAR", true},
};

TEST(ImageTypeFacts, EveryTypeHasItsNamesAndKind) {
  // A type added without a row stops the test here, before kTypeFacts[type] could be indexed past
  // its end.
  ASSERT_EQ(std::size(kTypeFacts), size_t{kLastImageType} + 1);
  // Walks all 256 values of uint8_t, so types above the last known one are checked too: known
  // types, itUnknown, and every other value.
  for (int t = 0; t < 256; ++t) {
    const auto type = static_cast<uint8_t>(t);
    SCOPED_TRACE(t);
    // Sentinel that shows whether GetImageNameByImageType wrote the name; for values with no name
    // it must be left as is.
    std::string name = "untouched";
    GetImageNameByImageType(type, name);
    if (type <= kLastImageType) {
      const TypeFacts& facts = kTypeFacts[type];
      // Catches a row inserted out of order, which would otherwise compare every later type
      // against its neighbour's facts.
      ASSERT_EQ(facts.type, type);
      EXPECT_EQ(name, facts.name);
      EXPECT_EQ(ImageTypeText(type), facts.entry_text);
      EXPECT_EQ(IsLogicalType(type), facts.logical);
    } else if (type == itUnknown) {
      EXPECT_EQ(name, "Unknown Image");
      EXPECT_EQ(ImageTypeText(type), "Unknown");
      EXPECT_FALSE(IsLogicalType(type));
    } else {
      EXPECT_EQ(name, "untouched");
      EXPECT_EQ(ImageTypeText(type), "");
      EXPECT_FALSE(IsLogicalType(type));
    }
  }
}

// Detection falls back on the extension when the content says nothing; opening by name asks
// the second lookup. The two disagree on purpose for .001 and .DMG (see the format table).
TEST(ImageTypeFacts, BothExtensionLookupsInEitherCase) {
  // One extension and what each of the two lookups must return for it.
  struct Case {
    const char* ext;
    uint8_t detected;  // DetermineImageTypeFromStream without content
    uint8_t opened;    // DetermineImageTypefromExt
  };
  const Case cases[] = {
      {".DD", itDD, itDD},
      {".001", itDD, itSafeBack},
      {".000", itDD, itUnknown},
      {".RAW", itRaw, itRaw},
      {".CTR", itCTR, itCTR},
      {".ISO", itISO, itISO},
      {".VDI", itVDI, itVDI},
      {".VMDK", itVMDK, itVMDK},
      {".DMG", itRaw, itDMG},
      {".VHD", itVHD, itVHD},
      {".VHDX", itVHDX, itUnknown},
      {".PLC", itPLConcat, itPLConcat},
      {".PLR", itPLRaid, itPLRaid},
      {".AFD", itAFF, itUnknown},
      {".MFS01", itNUIX, itUnknown},
      {".ZIP", itZIP, itZIP},
      {".TAR", itTAR, itTAR},
      {".JSON", itProjectVIC, itProjectVIC},
      {".GSON", itGSON, itUnknown},
      {".XML", itCellebriteXML, itCellebriteXML},
      {".E01", itUnknown, itEncase},
      {".S01", itUnknown, itSmart},
      {".SFB", itUnknown, itSafeBack},
      {".AFF", itUnknown, itAFF},
      {".RVE", itUnknown, itDFT},
      {".CMP", itUnknown, itDFT},
      {".L01", itUnknown, itEncaseLogical},
      {".AD1", itUnknown, itAD1},
      {".OCB", itUnknown, itUnknown},
      {".E02", itUnknown, itUnknown},
      {".Ex01", itUnknown, itUnknown},
      {".IMG", itUnknown, itUnknown},
      {".", itUnknown, itUnknown},
      {"", itUnknown, itUnknown},
  };
  // Each case runs in upper and lower case, so ".Ex01" is tried as ".EX01" and ".ex01".
  for (const Case& c : cases) {
    for (const std::string& ext : {AsciiUpperCopy(c.ext), AsciiLowerCopy(c.ext)}) {
      SCOPED_TRACE(ext);
      // A null stream gives no content, so only the extension can decide the type.
      EXPECT_EQ(DetermineImageTypeFromStream(nullptr, ext), c.detected);
      // The second lookup gets a full path and must find the extension at its end; the "" case
      // passes "/cases/7/disk" with none, and "." leaves a bare trailing dot.
      EXPECT_EQ(DetermineImageTypefromExt("/cases/7/disk" + ext), c.opened);
    }
  }
}

}  // namespace
}  // namespace ds
