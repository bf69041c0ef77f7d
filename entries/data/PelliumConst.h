#pragma once
// PelliumConst: the enumerations that classify file drivers and how their files are shown.
// Each enumerator's value is its position; the sets use bit n for enumerator n.
#include <cstdint>

#include "foundation/containers/EnumSet.h"

namespace ds {

// The answer of a class's buffer test.
enum TFDValidResult : uint8_t { fdrValid, fdrNotValid, fdrBufferTooSmall, fdrNotImplemented };

// The categories of a driver (26).
enum TFileDriverType : uint8_t {
  dtGENERIC,
  dtCOMMON,
  dtARCHIVE,
  dtARTIFACTS,
  dtCAMERA,
  dtDATABASE,
  dtDOCUMENT,
  dtEMAIL,
  dtGRAPHICS,
  dtINTERNET,
  dtMICROSOFT,
  dtMISCELLANEOUS,
  dtMULTIMEDIA,
  dtMUSIC,
  dtSTRUCTURED_DATA,
  dtTEXT,
  dtVIDEO,
  dtMAC,
  dtWINDOWS,
  dtOperatingSystem,
  dtSYSTEM,
  dtFIXEDHEADER,
  dtALL,
  dtCUSTOM,
  dtDUD,
  dtTEXTVIEW,
};
using TFileDriverTypes = EnumSet<TFileDriverType, uint32_t>;

enum TFileDriverMode : uint8_t {
  dmNone,
  dmFormat,
  dmFile,
  dmReturnMetaData,
  dmPreview,
  dmNoSubDrivers,
  dmKnownSize,
};
using TFileDriverModes = EnumSet<TFileDriverMode, uint8_t>;

enum TFileDriverFlag : uint8_t {
  fdOnlyStub,
  fdOnlySignature,
  fdOnlyExtension,
  fdIgnoreMismatch,
  fdOnce,
  fdHasHashCat,
  fdNoEIndex,
  fdPartEIndex,
  fdInfoEIndex,
  fdAllEIndex,
};
using TFileDriverFlags = EnumSet<TFileDriverFlag, uint16_t>;

enum TFileDriverDataType : uint8_t {
  fddtContinuous,
  fddtChunk,
  fddtSitsOnBoundary,
  fddtContainer,
  fddtCompound,
  fddtHDTv,
  fddtNonSubstantive,
  fddtNeedsFullProcess,
  fddtNoMultiVideo,
};
using TFileDriverDataTypes = EnumSet<TFileDriverDataType, uint16_t>;

// How a file of the driver's kind is previewed (91 values, one byte); only stored here.
enum TPreviewType : uint8_t {
  ptNone,
  ptAll,
  ptUnknown,
  ptPreviewError,
  ptHex,
  ptBinaryText,
  ptText,
  ptGraphic,
  ptGrid,
  ptWord,
  ptWordZip,
  ptExcel,
  ptHTML,
  ptRTF,
  ptEmbeddedGrid,
  ptVisio,
  ptPowerPoint,
  ptFileList,
  ptFileListEmbedded,
  ptTabList,
  ptEmail,
  ptWorks,
  ptWave,
  ptCRW,
  ptPDF,
  ptFLP,
  ptIchitaro,
  ptAutoCAD,
  ptMIDI,
  ptCDR,
  ptWRI,
  ptMSG,
  ptSmartDraw,
  ptJIS,
  ptMP3,
  ptRAF,
  ptOLEThumbnail,
  ptEmbeddedMemo,
  ptDCD,
  ptThumb,
  ptFree10,
  ptExe,
  ptHPGL,
  ptOldGraphic,
  ptMetaGraphic,
  ptDXF,
  ptDWG,
  ptAVI,
  ptMPEG,
  ptEmbedded,
  ptWMA,
  ptWMV,
  ptWP,
  ptCertificate,
  ptHangul,
  ptEML,
  ptCustomEML,
  ptUTF8,
  ptOpenDocumentText,
  ptRegistry,
  ptMFTRecord,
  ptFATRecord,
  ptHFSCatalogRecord,
  ptFlash,
  ptMP4,
  ptFFMpeg,
  ptOgg,
  ptRealAudio,
  ptImageMagick,
  ptdcRawLib,
  ptTTF,
  ptSQLite,
  ptIECache,
  ptXLSX,
  ptDatabase,
  ptStringList,
  ptEPS,
  ptUTF16,
  ptAppleDOC,
  ptPrintSpool,
  ptEse,
  ptCalendarItem,
  ptContact,
  ptWebP,
  ptGraphicHEIF,
  ptEVT,
  ptKTX,
  ptTGA,
  ptSVG,
  ptCSV,
  ptJPGXL,
};
static_assert(ptJPGXL == 90);
static_assert(dtTEXTVIEW == 25);

}  // namespace ds
