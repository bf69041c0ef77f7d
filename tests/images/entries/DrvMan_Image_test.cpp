/*
 * Tests disk image entries, TDriveDataEntImage: their class ids in the device data factory, type
 * texts and editable names, and opening raw, split, list-file, ISO and raw CD images through the
 * registered image readers. They also cover refusing readers that fail, saving to and loading from
 * streams and options, metadata and JSON output, and adding picked files to a drive manager. The
 * ImageEntry fixture gives each test a temporary folder. Tests that swap a global image reader,
 * the metadata field table or a user callback put the original back afterwards, mostly with a
 * scope guard, so later tests see the real ones. External tools are used when installed, and those
 * tests skip otherwise.
 */
#include "images/entries/DrvMan_Image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "devices/drives/DriveManager.h"
#include "devices/drives/DrvMan_Folder.h"
#include "devices/drives/DrvMan_LocalPhyLog.h"
#include "entries/data/DataEntry.h"
#include "entries/drivers/JsonWriter.h"
#include "entries/fields/MetaDataFields.h"
#include "foundation/options/OptionsBase.h"
#include "foundation/persistence/IniFiles.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "images/detection/ImageDetection.h"
#include "images/formats/ImageFormats.h"
#include "images/raw/RawCDStream.h"
#include "images/raw/RawImageStream.h"
#include "tests/images/support/EWXBuilder.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::ReadAll;

using testing::HaveTool;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

class ImageEntry : public ::testing::Test {
 protected:
  // Joins a file name to this test's temporary folder.
  std::string Path(const std::string& name) const { return (folder.path() / name).string(); }
  TempFolder folder;
};

TEST(ImageEntryClasses, TheImageModulesClassesFollowTheLocalKindsAsFileImageStream) {
  // The classes before them keep their ids whatever links this module.
  const std::vector<const ClassInfo*> expected = {
      &TDriveDataEntBase::StaticClass(),     &TDriveDataEntFolder::StaticClass(),
      &ds::TDriveDataEntFile::StaticClass(), &ds::TDriveDataEntStream::StaticClass(),
      &TDriveDataEntLogical::StaticClass(),  &TDriveDataEntPhysical::StaticClass(),
      &TDriveDataEntShadow::StaticClass(),   &drvman_image::TDriveDataEntFile::StaticClass(),
      &TDriveDataEntImage::StaticClass(),    &drvman_image::TDriveDataEntStream::StaticClass()};
  TDeviceDataFactory& factory = DeviceDataFactory();
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]->qualified_name);
    // Ids start at 1 and follow the listed order, so records naming a class by id read back as the
    // same class.
    EXPECT_EQ(factory.ClassId(expected[i]), i + 1);
  }
  EXPECT_EQ(TDriveDataEntImage::StaticClass().qualified_name, "DrvMan_Image.TDriveDataEntImage");
  EXPECT_EQ(drvman_image::TDriveDataEntFile::StaticClass().qualified_name,
            "DrvMan_Image.TDriveDataEntFile");
  EXPECT_EQ(drvman_image::TDriveDataEntStream::StaticClass().qualified_name,
            "DrvMan_Image.TDriveDataEntStream");
  // A record names its class: an image entry made by the factory is one.
  auto made = TDriveDataEntImage::StaticClass().CreateEntry();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(&made->ClassType(), &TDriveDataEntImage::StaticClass());
  // A factory-made image entry is accessed as a file.
  EXPECT_EQ(made->ddeAccessMode(), amFile);
}

// Each image type byte has a fixed text; types without one give an empty string, and 255 gives
// "Unknown".
TEST(ImageEntryTexts, ImageTypeTextsAndEditableNames) {
  struct Case {
    uint8_t type;
    const char* text;
  };
  for (const Case c : {Case{0, "Encase"}, Case{3, "dd/Raw"}, Case{7, "ISO Raw"}, Case{15, ""},
                       Case{16, "Pellium Concatentation"}, Case{23, "UEFD (Zip)"},
                       Case{27, "Not Supported"}, Case{32, "ISO Raw"}, Case{37, "X-ways CTR"},
                       Case{39, "TAR"}, Case{40, ""}, Case{254, ""}, Case{255, "Unknown"}}) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(ImageTypeText(c.type), c.text);
  }
  struct Name {
    const char* name;
    bool editable;
  };
  // A name is editable only when its last extension is ".plc", in any case and with either path
  // separator; ".plc" on a folder, a later extension or an empty name does not count.
  for (const Name n : {Name{"D:\\sets\\a.plc", true}, Name{"/sets/a.PLC", true},
                       Name{"D:\\sets\\a.plc.txt", false}, Name{"/x.plc/a.plc", false},
                       Name{"/sets/a.dd", false}, Name{"", false}}) {
    SCOPED_TRACE(n.name);
    TDriveDataEntImage e;
    e.SetImageName(n.name);
    EXPECT_EQ(e.Editable(), n.editable);
  }
}

TEST_F(ImageEntry, ARawImageOpensAsItsBytesWithItsSizeAndType) {
  // 300 sectors and 100 extra bytes: the device size is the whole file even though it is not a
  // multiple of the 512-byte block.
  const std::vector<uint8_t> bytes = PatternBytes(300 * 512 + 100, 7);
  // An unknown extension and no magic: type 255, read as raw.
  WriteBytes(Path("disk.bin"), bytes);
  auto entry = TDriveDataEntImage::CreatewData(Path("disk.bin"), nullptr);
  EXPECT_EQ(entry->ImageName(), Path("disk.bin"));
  EXPECT_EQ(entry->ddeDeviceSize(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(entry->ddeBlockSize(), 512u);
  EXPECT_EQ(entry->ImageType(), itUnknown);
  EXPECT_EQ(entry->FilesCount(), 1);
  EXPECT_EQ(entry->ddeDeviceType(), devDiskImage);
  EXPECT_EQ(entry->ddeDeviceDescription(), "disk.bin");
  auto stream = entry->RequestDriveStream(nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadAll(*stream, 10000), bytes);
  // Code 0 in LastOpenStatus means the last open succeeded.
  EXPECT_EQ(entry->LastOpenStatus().code, 0u);

  // The options' sector size replaces the reader's; 0 keeps it.
  for (const int32_t sector : {4096, 0}) {
    TImageOptions options;
    options.FSectorSize = sector;
    auto sized = TDriveDataEntImage::CreatewData(Path("disk.bin"), &options);
    EXPECT_EQ(sized->ddeBlockSize(), sector > 0 ? 4096u : 512u);
  }
}

// The trailing blank is part of the file name and must be kept, not trimmed, for the file to open.
TEST_F(ImageEntry, ARawImageWhoseNameEndsInABlankOpensWithItsName) {
  const std::vector<uint8_t> bytes = PatternBytes(65536, 11);
  const std::string name = Path("trail.dd ");
  WriteBytes(name, bytes);
  if (HaveTool("qemu-img")) {
    // qemu-img takes the file for a raw image of its size, by the same name.
    ASSERT_TRUE(RunTool("qemu-img info -f raw " + ShellQuote(name) + " | grep -q '65536 bytes'"));
  }
  auto entry = TDriveDataEntImage::CreatewData(name, nullptr);
  EXPECT_EQ(entry->ImageName(), name);
  EXPECT_EQ(entry->LastOpenStatus().code, 0u);
  EXPECT_EQ(entry->ddeDeviceSize(), 65536);
  auto stream = entry->RequestDriveStream(nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadAll(*stream, 100000), bytes);
}

// Split writes disk.001 to disk.006: five 65536-byte pieces and one of 1234. Naming the first
// finds the rest, and the pieces read back as the original file.
TEST_F(ImageEntry, ASplitRawSetMadeBySplitReadsAsTheWhole) {
  if (!HaveTool("split")) GTEST_SKIP() << "split (coreutils) is not installed";
  const std::vector<uint8_t> bytes = PatternBytes(5 * 65536 + 1234, 3);
  WriteBytes(Path("whole.img"), bytes);
  ASSERT_TRUE(RunTool("cd " + ShellQuote(folder.path().string()) +
                      " && split -b 65536 -d -a 3 --numeric-suffixes=1 whole.img disk."));
  auto entry = TDriveDataEntImage::CreatewData(Path("disk.001"), nullptr);
  EXPECT_EQ(entry->FilesCount(), 6);
  EXPECT_EQ(entry->ddeDeviceSize(), static_cast<int64_t>(bytes.size()));
  auto stream = entry->RequestDriveStream(nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadAll(*stream, 50000), bytes);
}

// The list names one piece relative to the list's folder, written with a backslash, and one by
// absolute path elsewhere, both on CRLF lines. The device size is their sum, 1536 + 2567 = 4103.
TEST_F(ImageEntry, AListFileOpensAsThePiecesItNames) {
  TempFolder elsewhere;
  std::filesystem::create_directories(folder.path() / "pieces");
  const std::vector<uint8_t> a = PatternBytes(3 * 512, 1), b = PatternBytes(5 * 512 + 7, 2);
  WriteBytes(Path("pieces/a.bin"), a);
  const std::string absolute = (elsewhere.path() / "b.bin").string();
  WriteBytes(absolute, b);
  const std::string list = "pieces\\a.bin\r\n" + absolute + "\r\n";
  WriteBytes(Path("set.txt"), std::vector<uint8_t>(list.begin(), list.end()));
  auto entry = TDriveDataEntImage::CreatewData(Path("set.txt"), nullptr);
  EXPECT_EQ(entry->FilesCount(), 2);
  EXPECT_EQ(entry->ddeDeviceSize(), static_cast<int64_t>(a.size() + b.size()));
  auto stream = entry->RequestDriveStream(nullptr);
  ASSERT_NE(stream, nullptr);
  std::vector<uint8_t> whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  EXPECT_EQ(ReadAll(*stream, 1000), whole);

  // A text that names no piece is an image of its own.
  const std::string text = "Meeting notes\nnothing here names a file\n";
  WriteBytes(Path("notes.txt"), std::vector<uint8_t>(text.begin(), text.end()));
  auto notes = TDriveDataEntImage::CreatewData(Path("notes.txt"), nullptr);
  EXPECT_EQ(notes->ddeDeviceSize(), static_cast<int64_t>(text.size()));
}

// An ISO reads with 2048-byte blocks. The same bytes wrapped into Mode 1 or XA Form 1 raw sectors
// are typed itISORaw1 or itISORaw21, and read through a TRawCDStream that gives back only the
// 2048-byte user data.
TEST_F(ImageEntry, IsoImagesReadWithBlockSize2048AndRawCDImagesAsTheirUserData) {
  if (!HaveTool("genisoimage")) GTEST_SKIP() << "genisoimage is not installed";
  WriteBytes(Path("payload.dat"), PatternBytes(100000, 5));
  ASSERT_TRUE(RunTool("genisoimage -quiet -o " + ShellQuote(Path("disc.iso")) + " " +
                      ShellQuote(Path("payload.dat"))));
  const std::vector<uint8_t> iso = ReadBytes(Path("disc.iso"));
  {
    auto entry = TDriveDataEntImage::CreatewData(Path("disc.iso"), nullptr);
    EXPECT_EQ(entry->ImageType(), itISO);
    EXPECT_EQ(entry->ddeBlockSize(), 2048u);
    auto stream = entry->RequestDriveStream(nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadAll(*stream), iso);
  }
  struct Case {
    testing::CDSectorMode mode;
    uint8_t type;
  };
  for (const Case c : {Case{testing::CDSectorMode::kMode1, itISORaw1},
                       Case{testing::CDSectorMode::kXAForm1, itISORaw21}}) {
    SCOPED_TRACE(c.type);
    WriteBytes(Path("disc.bin"), testing::WrapRawCD(iso, c.mode));
    auto entry = TDriveDataEntImage::CreatewData(Path("disc.bin"), nullptr);
    EXPECT_EQ(entry->ImageType(), c.type);
    EXPECT_EQ(entry->ddeBlockSize(), 2048u);
    auto stream = entry->RequestDriveStream(nullptr);
    ASSERT_NE(stream, nullptr);
    ASSERT_NE(dynamic_cast<TRawCDStream*>(stream.get()), nullptr);
    EXPECT_EQ(ReadAll(*stream), iso);
    // RequestStream hands out the same wrapper.
    auto unopened = entry->RequestStream();
    ASSERT_NE(dynamic_cast<TRawCDStream*>(unopened.get()), nullptr);
  }
}

// A raw reader whose open fails with status 5, standing in for any reader that fails.
class TFailingImageStream : public TRawImageStream {
 public:
  // Reports success while leaving a non-zero FInitStatus, so the entry has to check the status,
  // not just the return value.
  bool Open2(const std::string& name, PDEVICEINFO, bool, bool, bool,
             Progress_CallBack_Proc) override {
    FInitStatus = 5;
    FSize = 4096;  // a reader that failed may still claim a size
    return true;
  }
};

// The raw and dd readers are replaced by the failing one; the raw CD image goes through it as
// well. Both files give no stream, status 5 and a message naming the file, and CreatewData then
// returns an entry with an empty name.
TEST_F(ImageEntry, AReaderWhoseInitStatusIsNotZeroIsNeverHandedOutNotEvenForCDImages) {
  const std::vector<uint8_t> disk = PatternBytes(64 * 1024, 1);
  WriteBytes(Path("disk.dd"), disk);
  WriteBytes(Path("disc.bin"), testing::WrapRawCD(disk, testing::CDSectorMode::kMode1));
  const std::optional<ImageReaderClass> raw = FindImageReader(itRaw);
  const std::optional<ImageReaderClass> dd = FindImageReader(itDD);
  ASSERT_TRUE(raw && dd);
  const ImageReaderClass failing{.create = []() -> std::unique_ptr<TSegmentedFileImageStream> {
    return CreateDataStream<TFailingImageStream>();
  }};
  // Registering under a type that already has a reader replaces it, which is how the real readers
  // come back afterwards.
  RegisterImageReader(itRaw, failing);
  RegisterImageReader(itDD, failing);
  for (const char* name : {"disk.dd", "disc.bin"}) {
    SCOPED_TRACE(name);
    TDriveDataEntImage entry;
    entry.SetImageName(Path(name));
    EXPECT_EQ(entry.RequestDriveStream(nullptr), nullptr);
    EXPECT_EQ(entry.LastOpenStatus().code, 5u);
    EXPECT_NE(entry.LastOpenStatus().message.find(name), std::string::npos);
    // An entry for it is unusable.
    EXPECT_EQ(TDriveDataEntImage::CreatewData(Path(name), nullptr)->ImageName(), "");
  }
  // Puts the real readers back so the last check and later tests open images normally.
  RegisterImageReader(itRaw, *raw);
  RegisterImageReader(itDD, *dd);
  TDriveDataEntImage entry;
  entry.SetImageName(Path("disc.bin"));
  EXPECT_NE(entry.RequestDriveStream(nullptr), nullptr);
  EXPECT_EQ(entry.LastOpenStatus().code, 0u);
}

// Three ways to get no stream: a missing file, a description detected as itNotSupported, and a
// type recognised from its header whose reader has been removed. The user-message callback
// collects what is shown; only two messages appear over the six requests.
TEST_F(ImageEntry, MissingFilesUnsupportedFormatsAndTypesWithoutReaderGiveNoStream) {
  std::vector<std::string> shown;
  SetImageUserMessage([&](const std::string& text) { shown.push_back(text); });
  // A UFD description of a kind no reader knows: type 27.
  const std::string ufd = "[Dumps]\r\nFileDump=x.bin\r\n[FileDump]\r\nType=FLOPPY\r\n";
  WriteBytes(Path("dump.ufd"), std::vector<uint8_t>(ufd.begin(), ufd.end()));
  WriteBytes(Path("disk.vdi"), PatternBytes(4096, 2));
  std::vector<uint8_t> vdi = PatternBytes(4096, 2);
  // These four bytes at offset 64 make detection type the file as VDI.
  vdi[64] = 0x7F, vdi[65] = 0x10, vdi[66] = 0xDA, vdi[67] = 0xBE;
  WriteBytes(Path("disk.vdi"), vdi);
  ASSERT_EQ(DetermineImageTypefromFile(Path("dump.ufd")), itNotSupported);
  // VDI stands for a type without a reader: its reader is taken out for this test.
  struct Unregistered {
    std::optional<ImageReaderClass> saved = FindImageReader(itVDI);
    Unregistered() { UnRegisterImageReader(itVDI); }
    ~Unregistered() {
      if (saved) RegisterImageReader(itVDI, *saved);
    }
  } no_vdi_reader;
  ASSERT_FALSE(FindImageReader(itVDI).has_value());
  for (const char* name : {"gone.dd", "dump.ufd", "disk.vdi"}) {
    SCOPED_TRACE(name);
    TDriveDataEntImage entry;
    entry.SetImageName(Path(name));
    EXPECT_EQ(entry.RequestDriveStream(nullptr), nullptr);
    EXPECT_EQ(entry.RequestStream(), nullptr);
    EXPECT_NE(entry.LastOpenStatus().code, 0u);
  }
  EXPECT_EQ(shown,
            (std::vector<std::string>{"File format not supported.", "File format not supported."}));
  SetImageUserMessage(nullptr);
}

// The options' segment list and test mode reach the reader before it opens. OnBeforeOpen gets the
// entry and that reader, which is the same object handed back as the stream.
TEST_F(ImageEntry, OptionsBeforeOpenAndTestModeReachTheReader) {
  const std::vector<uint8_t> a = PatternBytes(4096, 1), b = PatternBytes(2048, 2);
  WriteBytes(Path("first.dd"), a);
  WriteBytes(Path("other.bin"), b);
  TImageOptions options;
  options.FSegmentFilenameList = {Path("other.bin")};
  options.FTestMode = 1;
  options.FOnError = [](const std::string&, const std::string&, int32_t) {};
  TDriveDataEntImage entry;
  entry.SetImageName(Path("first.dd"));
  TSegmentedFileImageStream* seen = nullptr;
  entry.SetOnBeforeOpen([&](TDriveDataEntImage* device, TSegmentedFileImageStream* image) {
    EXPECT_EQ(device, &entry);
    seen = image;
    EXPECT_TRUE(image->TestMode());
    EXPECT_EQ(image->SegmentFilenameList(), options.FSegmentFilenameList);
  });
  auto stream = entry.RequestDriveStream(&options);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(seen, stream.get());
}

// Saves the entry to each stream kind and loads it back, checking that every byte written is read,
// that name, size, block size, type and file count match, and that the reloaded entry reads the
// same content. A copy one byte short must throw, and Assign copies name and file count.
void RoundTrip(const std::string& name, int32_t files) {
  auto entry = TDriveDataEntImage::CreatewData(name, nullptr);
  ASSERT_EQ(entry->FilesCount(), files);
  auto opened = entry->RequestDriveStream(nullptr);
  ASSERT_NE(opened, nullptr);
  const std::vector<uint8_t> content = ReadAll(*opened);
  struct Case {
    const char* what;
    std::function<std::unique_ptr<TMemoryStream>()> make;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"plain", [] { return std::make_unique<TMemoryStream>(); }, false},
      {"save stream, UTF-8", [] { return std::make_unique<TPLSaveStream>(38); }, false},
      {"save stream, UTF-16", [] { return std::make_unique<TPLSaveStream>(30); }, false},
      // Format 24 and below carry no file count: the entry's count would read back as 0, so
      // the save refuses before writing a byte.
      {"version stream 24", [] { return std::make_unique<TPLVersionStream>(24); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = c.make();
    if (c.refused) {
      EXPECT_THROW(entry->SaveToStream(*stream), Exception);
      EXPECT_EQ(stream->Size(), 0);
      continue;
    }
    entry->SaveToStream(*stream);
    stream->SetPosition(0);
    TDriveDataEntImage back;
    back.LoadFromStream(*stream);
    // Load must read exactly what Save wrote, or records that follow in the same stream would be
    // misread.
    EXPECT_EQ(stream->Position(), stream->Size());
    EXPECT_EQ(back.ImageName(), entry->ImageName());
    EXPECT_EQ(back.ddeDeviceSize(), entry->ddeDeviceSize());
    EXPECT_EQ(back.ddeBlockSize(), entry->ddeBlockSize());
    EXPECT_EQ(back.ImageType(), entry->ImageType());
    EXPECT_EQ(back.FilesCount(), files);
    auto reopened = back.RequestDriveStream(nullptr);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(ReadAll(*reopened), content);
    // Cut inside the image's name: refused.
    auto cut = c.make();
    const std::vector<uint8_t> bytes = stream->Bytes();
    cut->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size() - 1));
    cut->SetPosition(0);
    TDriveDataEntImage cut_back;
    EXPECT_THROW(cut_back.LoadFromStream(*cut), Exception);
  }
  TDriveDataEntImage copy;
  copy.Assign(entry.get());
  EXPECT_EQ(copy.ImageName(), entry->ImageName());
  EXPECT_EQ(copy.FilesCount(), files);
}

TEST_F(ImageEntry, RecordsOfRawSplitAndCDImagesRoundTripInEveryStreamKind) {
  // The name holds non-ASCII bytes so both the UTF-8 and UTF-16 save streams must carry it intact.
  WriteBytes(Path("disk \xC3\xA9.dd"), PatternBytes(8192, 4));
  WriteBytes(Path("set.001"), PatternBytes(4096, 5));
  WriteBytes(Path("set.002"), PatternBytes(1000, 6));
  WriteBytes(Path("disc.bin"),
             testing::WrapRawCD(PatternBytes(3 * 2048, 7), testing::CDSectorMode::kMode1));
  struct Image {
    const char* name;
    int32_t files;
  };
  for (const Image image :
       {Image{"disk \xC3\xA9.dd", 1}, Image{"set.001", 2}, Image{"disc.bin", 1}}) {
    SCOPED_TRACE(image.name);
    RoundTrip(Path(image.name), image.files);
  }
}

// SaveToOptions writes under keys numbered by the index. The size is stored as decimal text so
// values above 32 bits survive: 5 << 40 = 5497558138880.
TEST_F(ImageEntry, OptionsKeepNameAndSizeAsDecimalText) {
  WriteBytes(Path("disk.dd"), PatternBytes(8192, 4));
  const std::string ini_path = Path("o.ini");
  {
    TOptions options(ini_path, false);
    auto entry = TDriveDataEntImage::CreatewData(Path("disk.dd"), nullptr);
    entry->SetddeDeviceSize(int64_t{5} << 40);  // above 32 bits
    entry->SaveToOptions(&options, 3);
    // The ini file is opened only to read the stored key back and closed before loading.
    options.Open();
    EXPECT_EQ(options.IniFile()->ReadString(kImagesSection, "Image3sz", ""), "5497558138880");
    options.Close();

    auto loaded = TDriveDataEntImage::CreateFromOptions(&options, 3);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->ddeDeviceName(), Path("disk.dd"));
    EXPECT_EQ(loaded->ddeDeviceSize(), int64_t{5} << 40);
    // No record at index 4 gives no entry.
    EXPECT_EQ(TDriveDataEntImage::CreateFromOptions(&options, 4), nullptr);
  }
  std::filesystem::remove(Path("disk.dd"));
  TOptions options(ini_path, false);
  // Once the image file is gone, its record gives no entry.
  EXPECT_EQ(TDriveDataEntImage::CreateFromOptions(&options, 3), nullptr);
}

// A raw reader registered under the VDI type supplies hooks that report the image size, 8192, as
// the examiner. AddMetaData keeps a field already set, sets the image type text and the logical
// flag, then calls the reader's hook. The JSON gets the type first, then the reader's properties.
TEST_F(ImageEntry, MetaDataAndJsonNameTheImageAndAskTheReaderForItsCaseInformation) {
  struct Uninstall {
    std::optional<ImageReaderClass> saved = FindImageReader(itVDI);
    ~Uninstall() {
      UnRegisterImageReader(itVDI);
      if (saved) RegisterImageReader(itVDI, *saved);  // the real reader, for later tests
    }
  } uninstall;
  // A VDI image read by a raw reader whose case information is one examiner.
  std::vector<uint8_t> vdi = PatternBytes(8192, 2);
  vdi[64] = 0x7F, vdi[65] = 0x10, vdi[66] = 0xDA, vdi[67] = 0xBE;
  WriteBytes(Path("disk.vdi"), vdi);
  RegisterImageReader(
      itVDI, ImageReaderClass{.create = []() -> std::unique_ptr<TSegmentedFileImageStream> {
                                return CreateDataStream<TRawImageStream>();
                              },
                              .add_meta_data =
                                  [](TSegmentedFileImageStream& reader, TDataEntry* device_entry) {
                                    MetaFieldEncaseExaminer->SetAsString(
                                        device_entry, std::to_string(reader.Size()));
                                  },
                              .add_meta_to_json =
                                  [](TSegmentedFileImageStream& reader, JsonWriter& json) {
                                    json.WritePropertyName("Encase Examiner");
                                    json.WriteValue(reader.Size());
                                  }});
  auto entry = TDriveDataEntImage::CreatewData(Path("disk.vdi"), nullptr);
  ASSERT_EQ(entry->ImageType(), itVDI);
  auto device = NewEntry<TDeviceEntry>();
  MetaFieldOriginalFilename->SetAsString(device.get(), "KEPT");
  entry->AddMetaData(device.get());
  EXPECT_EQ(MetaFieldOriginalFilename->ValueAsString(device.get()), "KEPT");
  EXPECT_EQ(MetaFieldImageType->ValueAsString(device.get()), "VDI");
  EXPECT_FALSE(MetaFieldIsLogical->IsNull(device.get()));
  EXPECT_EQ(MetaFieldEncaseExaminer->ValueAsString(device.get()), "8192");

  JsonWriter json;
  json.WriteStartObject();
  entry->AddMetaToJSON(&json);
  json.WriteEndObject();
  EXPECT_EQ(json.Text(), R"({"Image Type":"VDI","Encase Examiner":8192})");
}

// The device starts with an examiner, case number and description. When its examiner differs from
// the image's, case number and description are rewritten from the image; when it matches, the old
// values stay. Either way the examiner field ends up as the image's.
TEST_F(ImageEntry, MetaDataOfAnotherExaminerIsRewrittenWholeAndOfTheSameKept) {
  if (!HaveTool("ewfacquire")) GTEST_SKIP() << "ewfacquire (ewf-tools) is not installed";
  // A table of its own for this test; the process's table is put back after it, or the
  // tests that run later would find no metadata fields.
  auto table = TGlobalMetaDataFields::Create();
  struct Reinstall {
    TGlobalMetaDataFields* previous = GlobalMetaDataFields();
    ~Reinstall() { SetGlobalMetaDataFields(previous); }
  } reinstall;
  SetGlobalMetaDataFields(table.get());
  WriteBytes(Path("src.raw"), PatternBytes(64 * 512, 5));
  // The flags set the case number, description, examiner, evidence number and notes stored in the
  // image.
  ASSERT_TRUE(RunTool("ewfacquire -u -q -t " + ShellQuote(Path("e")) +
                      " -C C-17 -D Laptop -e Kim -E EV9 -N Seized " + ShellQuote(Path("src.raw"))));
  const std::string ex01 = testing::WriteEWXSegments(
      Path("x"),
      testing::BuildEWXSegments(PatternBytes(16 * 512, 6),
                                {.sectors_per_chunk = 2, .chunks_per_segment = 8}),
      false);
  struct Case {
    const char* what;
    std::string image;
    std::string examiner;     // the examiner field's value before
    std::string case_number;  // what the case number field holds after
    std::string description;  // and the description field
  };
  const Case cases[] = {
      {"E01, another examiner", Path("e.E01"), "Lee", "C-17", "Laptop"},
      {"E01, the same examiner", Path("e.E01"), "Kim", "OLD-1", "old"},
      {"Ex01, another examiner", ex01, "Lee", "C-9", "disk"},
      {"Ex01, the same examiner", ex01, "Kim", "OLD-1", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto entry = TDriveDataEntImage::CreatewData(c.image, nullptr);
    ASSERT_FALSE(entry->ImageName().empty());
    auto device = NewEntry<TDeviceEntry>();
    MetaFieldEncaseExaminer->SetAsString(device.get(), c.examiner);
    MetaFieldEncaseCaseNumber->SetAsString(device.get(), "OLD-1");
    MetaFieldEncaseDescription->SetAsString(device.get(), "old");
    entry->AddMetaData(device.get());
    EXPECT_EQ(MetaFieldEncaseExaminer->ValueAsString(device.get()), "Kim");
    EXPECT_EQ(MetaFieldEncaseCaseNumber->ValueAsString(device.get()), c.case_number);
    if (!c.description.empty()) {
      EXPECT_EQ(MetaFieldEncaseDescription->ValueAsString(device.get()), c.description);
    }
  }
}

// The picker offers three files, one missing: the two that exist join the manager and the list,
// and the call returns true. Picking them again adds no drive and returns false, yet still lists
// the two existing entries. The next picker starts at the last image picked, and with no picker
// the call returns false.
TEST_F(ImageEntry, PickedFilesJoinTheManagerOnceAndNamedAgainAreFound) {
  WriteBytes(Path("a.dd"), PatternBytes(4096, 1));
  WriteBytes(Path("b.dd"), PatternBytes(4096, 2));
  TOptions options(Path("o.ini"), false);
  TDriveManager manager(DefaultDeviceLayer(), &options);
  std::string started_at;
  SetImageFilePicker([&](const std::string& start) {
    started_at = start;
    return std::vector<std::string>{Path("a.dd"), Path("gone.dd"), Path("b.dd")};
  });
  std::vector<TDriveDataEntBase*> list;
  EXPECT_TRUE(TDriveDataEntImage::CreateNewEntries(&manager, list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(manager.DriveCount(), 2);
  EXPECT_EQ(list[1]->ddeDeviceName(), Path("b.dd"));
  list.clear();
  EXPECT_FALSE(TDriveDataEntImage::CreateNewEntries(&manager, list));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(manager.DriveCount(), 2);
  EXPECT_EQ(started_at, Path("b.dd"));  // "LASTImage"
  SetImageFilePicker(nullptr);
  EXPECT_FALSE(TDriveDataEntImage::CreateNewEntries(&manager, list));
}

}  // namespace
}  // namespace ds
