#pragma once
// DocumentDrivers: the file drivers of documents that are ZIP containers with a fixed set of
// members (office open XML, OpenDocument, EPUB, XPS, ...), the sub-drivers of the ZIP driver;
// each recognises its kind by member names. Driver objects are used by one thread at a time;
// the class functions keep no state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "images/archives/zip/ZIPDriver.h"

namespace ds {

class TPropertyNode;
class TZipFileList;

// The CRC-32 of "application/vnd.oasis.opendocument.text" and "...spreadsheet".
constexpr uint32_t kOdtMimeTypeCrc = 0x0C32C65E;
constexpr uint32_t kOdsMimeTypeCrc = 0x8A396C85;
// The most bytes of an OpenDocument manifest that are searched for encryption data.
constexpr int64_t kManifestOutputLimit = 104857600;

// Makes the document drivers sub-drivers of every ZIP driver made afterwards (in the order the
// ZIP driver creates them); runs at start-up, and again harmlessly. A program that links this
// module through a call to it keeps the registration.
void RegisterDocumentDrivers();

// The chunk size (in characters) of a text of length characters in text-only mode.
int64_t TextChunkSize(int64_t length);
// The "_timestamp" value of a core-properties date ("2021-03-09T10:05:00Z"): seconds since
// 1970-01-01 00:00 (the date's own time zone is not applied); nullopt when it does not convert.
std::optional<int64_t> CorePropertiesTimestamp(std::string_view text);
//   TMicrosoftXDriver   office open XML base (never asked itself)
//     TDocXDriver       "[Content_Types].xml" and "word/document.xml"
//     TXLSXDriver       "[Content_Types].xml", "xl/workbook.xml" and "docProps/app.xml"
//     TPPTXDriver       "[Content_Types].xml" and "ppt/presentation.xml"
//   TODT_OpenOffice_Driver             "content.xml", "mimetype" with the text CRC
//     TODS_OpenOffice_Driver           ... with the spreadsheet CRC
//     TODT_OpenOffice_Encrypted_Driver what both answer when the manifest shows encryption
//   TEPUBDriver         "META-INF/container.xml" and a file member "OPS" or "OEBPS"
//   TXPSDriver          "[Content_Types].xml" and "FixedDocumentSequence.fdseq"
//   TUyapDriver         "content.xml" alone, or with "sign.sgn" among at most 10 items
//   TAppleZIPDriver     "MetaData/BuildVersionHistory.plist" with "MetaData/Properties.plist",
//                       or with "index.xml" and "Quicklook/Thumbnail.jpg"
//
// Every OpenDocument manifest that carries encryption data marks the document encrypted, not
// only the "Blowfish CFB" one: current suites encrypt with AES, and such a document's parts
// do not parse as plain XML.
//
// What the manifest text shows: 0 nothing, 1 encryption (any "encryption-data"), 2 the
// "Blowfish CFB" marker. Scanned in pieces by ManifestScan.
class ManifestScan {
 public:
  void Feed(std::string_view piece);
  bool Encrypted() const { return FEncrypted; }
  bool Blowfish() const { return FBlowfish; }

 private:
  std::string FTail;  // the last bytes of the previous piece, for markers split across pieces
  bool FEncrypted = false;
  bool FBlowfish = false;
};

class TMicrosoftXDriver : public TZIPDriver {
 public:
  TMicrosoftXDriver();
  static TDriverInformation Details();

  // Normal mode: "Microsoft X Data (short name)" with "App Properties" and "Core Properties".
  // Text-only mode (the tree's option "TextOnly"; the tree keeps its name): the core
  // properties flattened onto the root, then the document's text in chunk nodes "text0",
  // "text1", ... False unless the stream starts with a ZIP local header; true without class
  // or stream.
  static bool ProcessProperties(TDataEntry* an_entry, const ClassInfo* an_entry_class,
                                TStream* in_stream, int64_t record_location,
                                std::unique_ptr<TPropertyNode>& a_property_list);

  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

class TDocXDriver : public TMicrosoftXDriver {
 public:
  TDocXDriver();
  static TDriverInformation Details();
  static TFileExtensionArray GetValidExtensions();
  using TMicrosoftXDriver::ValidType;
  TFileDriverClass ValidType(TObject* data) override;
  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

class TXLSXDriver : public TMicrosoftXDriver {
 public:
  TXLSXDriver();
  static TDriverInformation Details();
  static TFileExtensionArray GetValidExtensions();
  using TMicrosoftXDriver::ValidType;
  TFileDriverClass ValidType(TObject* data) override;
  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

class TPPTXDriver : public TMicrosoftXDriver {
 public:
  TPPTXDriver();
  static TDriverInformation Details();
  static TFileExtensionArray GetValidExtensions();
  using TMicrosoftXDriver::ValidType;
  TFileDriverClass ValidType(TObject* data) override;
  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

class TODT_OpenOffice_Driver : public TZIPDriver {
 public:
  TODT_OpenOffice_Driver();
  static TDriverInformation Details();
  static TFileExtensionArray GetValidExtensions();
  // The mime type text. The driver's interface keeps it beside GetMimeTypeCRC, though nothing
  // here calls it: recognition goes by the CRC.
  virtual std::string GetMimeType() const { return "application/vnd.oasis.opendocument.text"; }
  // The CRC-32 the "mimetype" member must carry.
  virtual uint32_t GetMimeTypeCRC() const { return kOdtMimeTypeCrc; }

  // ValidType() asks ValidType(null): recognition over the driver stream's own walk.
  TFileDriverClass ValidType() override;
  TFileDriverClass ValidType(TObject* data) override;
  using TZIPDriver::ValidType;

  // "OpenOffice Data (short name)" with meta.xml under "Core Properties" (qualified names).
  static bool ProcessProperties(TDataEntry* an_entry, const ClassInfo* an_entry_class,
                                TStream* in_stream, int64_t record_location,
                                std::unique_ptr<TPropertyNode>& a_property_list);

  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

class TODS_OpenOffice_Driver : public TODT_OpenOffice_Driver {
 public:
  static TDriverInformation Details();
  static TFileExtensionArray GetValidExtensions();
  uint32_t GetMimeTypeCRC() const override { return kOdsMimeTypeCrc; }
  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

class TODT_OpenOffice_Encrypted_Driver : public TODT_OpenOffice_Driver {
 public:
  static TDriverInformation Details();
  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

class TEPUBDriver : public TZIPDriver {
 public:
  TEPUBDriver();
  static TDriverInformation Details();
  static TFileExtensionArray GetValidExtensions();
  using TZIPDriver::ValidType;
  TFileDriverClass ValidType(TObject* data) override;
  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

class TXPSDriver : public TZIPDriver {
 public:
  TXPSDriver();
  static TDriverInformation Details();
  static TFileExtensionArray GetValidExtensions();
  using TZIPDriver::ValidType;
  TFileDriverClass ValidType(TObject* data) override;
  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

class TUyapDriver : public TZIPDriver {
 public:
  TUyapDriver();
  static TDriverInformation Details();
  static TFileExtensionArray GetValidExtensions();
  using TZIPDriver::ValidType;
  TFileDriverClass ValidType(TObject* data) override;
  // The text of content.xml's "content" element as a UTF-8 stream, handed to the list (which
  // owns it) as its result object. True.
  bool PreviewFile(TProcessMetaDataList* process_meta_data_list) override;
  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

class TAppleZIPDriver : public TZIPDriver {
 public:
  static TDriverInformation Details();
  static TFileExtensionArray GetValidExtensions();
  using TZIPDriver::ValidType;
  TFileDriverClass ValidType(TObject* data) override;
  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

// The OpenDocument rule over a member list: own_class, the encrypted class when the manifest
// (read from stream) shows encryption, or null. mime_crc is the CRC the asking driver wants.
TFileDriverClass RecognizeOpenDocument(TZipFileList& members, TStream* stream, uint32_t mime_crc,
                                       TFileDriverClass own_class);

}  // namespace ds
