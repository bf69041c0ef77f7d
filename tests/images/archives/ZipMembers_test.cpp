// ZIP members through the three ZIP paths: the ZIP driver with the entry reader, the ZIP image
// stream, and the archive extractor's ZIP reader. Archives come from zip, 7zz, bsdtar and
// Python's zipfile at test time; hostile layouts are written by Python.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/datainfo/RealFileStream.h"
#include "entries/drivers/DataEntryUtils.h"
#include "foundation/datastreams/DataInformation.h"
#include "foundation/streams/Streams.h"
#include "images/archives/ArchiveExtractor.h"
#include "images/archives/ArchiveFolderTarget.h"
#include "images/archives/ArchiveImageStreams.h"
#include "images/archives/ZipArchive.h"
#include "images/archives/zip/ZIPDriver.h"
#include "images/archives/zip/ZipDataReader.h"
#include "images/archives/zip/ZipFileList.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::HaveTool;
using testing::ReadBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

// What one path makes of one file member.
struct Seen {
  std::vector<uint8_t> bytes;
  ZipDecodeStatus status = ZipDecodeStatus::kOk;  // driver and image: the reader's
  std::string message;
  ArchiveExtractResult result = ArchiveExtractResult::kNotTried;  // extractor
  int64_t size = 0;                                               // the size listed
  bool corrupt = false;  // driver and image: the entry is marked
};
using Listing = std::map<std::string, Seen>;  // by full path, "/" between levels

std::string FullPath(TDataEntry* e, TDataEntry* root) {
  std::string path = e->EntryName();
  for (TDataEntry* p = e->DataParent(); p != nullptr && p != root; p = p->DataParent()) {
    path = p->EntryName() + "/" + path;
  }
  return path;
}

Listing ReadEntries(TListOfEntries& list, TDataEntry* root, int32_t piece_size) {
  Listing out;
  for (int32_t i = 0; i < list.Count(); ++i) {
    TDataEntry* e = list[i];
    if (e->IsDirectory()) continue;
    Seen& seen = out[FullPath(e, root)];
    seen.size = e->LogicalSize();
    seen.corrupt = e->IsCorrupt();
    TEntryReader reader;
    if (!reader.OpenData(e, nullptr)) continue;
    std::vector<uint8_t> piece(static_cast<size_t>(piece_size));
    for (;;) {
      const int32_t n = reader.Read(piece.data(), piece_size);
      if (n <= 0) break;
      // Appended by hand: a byte at a time, the vector's range insert would cost more than
      // the read under the sanitizers.
      const size_t at = seen.bytes.size();
      seen.bytes.resize(at + static_cast<size_t>(n));
      std::memcpy(seen.bytes.data() + at, piece.data(), static_cast<size_t>(n));
    }
    if (const auto* zip = dynamic_cast<const TZipDataReader*>(reader.BaseReader())) {
      seen.status = zip->Status();
      seen.message = zip->ErrorMessage();
    }
  }
  return out;
}

// Reads every member in pieces of piece_size bytes.
Listing ThroughDriver(const std::string& path, int32_t piece_size = 1 << 20) {
  auto root = NewEntry<TActualEntry>();
  root->SetDataInfo(TRealFileInfo::Create(path).release());
  root->SetLogicalSize(static_cast<int64_t>(std::filesystem::file_size(path)));
  TFileStream stream(path, TFileStream::kOpenRead);
  auto base = TFileDriverBase::Create(TZIPDriver::StaticClass());
  TListOfEntries list;
  dynamic_cast<TZIPDriver&>(*base).ProcessEntry(root.get(), &stream, &list, nullptr);
  Listing out = ReadEntries(list, root.get(), piece_size);
  list.ClearAndFreeItems();
  return out;
}

Listing ThroughImage(const std::string& path) {
  auto image = CreateDataStream<TZIPImageStream>();
  if (!image->Open2(path, nullptr, true, false, false, nullptr)) return {};
  auto root = NewEntry<TActualEntry>();
  TDataInfo root_info;
  root->SetDataInfo(&root_info);
  root->SetStatus({dstUsesOtherData});
  TListOfEntries list;
  image->ReadLogicalFileSystem(root.get(), &list, nullptr);
  Listing out;
  for (int32_t i = 0; i < list.Count(); ++i) {
    TDataEntry* e = list[i];
    if (e->IsDirectory()) continue;
    Seen& seen = out[FullPath(e, root.get())];
    seen.size = e->LogicalSize();
    seen.corrupt = e->IsCorrupt();
    if (e->DataInfo() == nullptr) continue;
    // The image is the stream the members' data infos read from.
    auto reader = e->DataInfo()->CreateDataReader(image.get());
    std::vector<uint8_t> piece(1 << 20);
    for (;;) {
      const int32_t n = reader->Read(piece.data(), static_cast<int32_t>(piece.size()));
      if (n <= 0) break;
      seen.bytes.insert(seen.bytes.end(), piece.begin(), piece.begin() + n);
    }
    if (const auto* zip = dynamic_cast<const TZipDataReader*>(reader.get())) {
      seen.status = zip->Status();
      seen.message = zip->ErrorMessage();
    }
  }
  list.ClearAndFreeItems();
  root->SetDataInfo(nullptr);
  return out;
}

Listing ThroughExtractor(const std::string& path) {
  TFileStream stream(path, TFileStream::kOpenRead);
  auto archive = OpenZipArchive(stream);
  try {
    archive->ListFiles();
  } catch (const ECompressionFalse&) {
    return {};
  }
  std::map<int32_t, TMemoryStream> targets;
  archive->SetOnExtract([&](int32_t index, TStream*& target) {
    target = &targets[index];
    return true;
  });
  archive->ExtractAll();
  Listing out;
  for (int32_t i = 0; i < archive->ItemCount(); ++i) {
    const ArchiveItemProperties& item = archive->Item(i);
    if (item.Directory) continue;
    std::string name = item.PackedName;
    std::replace(name.begin(), name.end(), '\\', '/');
    Seen& seen = out[name];
    seen.bytes = targets[i].Bytes();
    seen.result = item.Result;
    seen.size = static_cast<int64_t>(item.FileSize);
  }
  return out;
}

// The members as the archive extractor's data infos read them in place.
Listing ThroughExtractorInfos(const std::string& path) {
  TFileStream stream(path, TFileStream::kOpenRead);
  auto root = NewEntry<TActualEntry>();
  root->SetDataInfo(new TDataInfo());
  TZipArchiveExtractor extractor(root.get(), &stream, OpenZipArchive(stream));
  int64_t count = 0;
  int64_t total = 0;
  Listing out;
  if (!extractor.Intialize(count, total)) return out;
  for (int32_t i = 0; i < extractor.ExportEntries().Count(); ++i) {
    TDataEntry* e = extractor.ExportEntries()[i];
    if (e->IsDirectory()) continue;
    Seen& seen = out[FullPath(e, root.get())];
    seen.size = e->LogicalSize();
    if (e->DataInfo() == nullptr) continue;
    auto reader = e->DataInfo()->CreateDataReader(&stream);
    std::vector<uint8_t> piece(1 << 20);
    for (;;) {
      const int32_t n = reader->Read(piece.data(), static_cast<int32_t>(piece.size()));
      if (n <= 0) break;
      seen.bytes.insert(seen.bytes.end(), piece.begin(), piece.begin() + n);
    }
    if (const auto* zip = dynamic_cast<const TZipDataReader*>(reader.get())) {
      seen.status = zip->Status();
      seen.message = zip->ErrorMessage();
    }
  }
  extractor.ExportEntries().ClearAndFreeItems();
  return out;
}

std::vector<std::string> Names(const Listing& listing) {
  std::vector<std::string> names;
  for (const auto& [name, seen] : listing) names.push_back(name);
  return names;
}

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Runs a Python script (given as text) with arguments in folder; true when it succeeded.
bool RunPython(const std::filesystem::path& folder, const std::string& script,
               const std::string& arguments = "") {
  const auto file = folder / "make.py";
  std::ofstream(file) << script;
  return RunTool("cd " + ShellQuote(folder.string()) + " && python3 make.py " + arguments);
}

// The names the archive's own directory holds, files only, as Python's zipfile lists them.
std::vector<std::string> ToolNames(const std::filesystem::path& folder, const std::string& zip) {
  const auto out = folder / "names.txt";
  if (!RunPython(folder,
                 "import sys, zipfile\n"
                 "names = sorted(n for n in zipfile.ZipFile(sys.argv[1]).namelist()"
                 " if not n.endswith('/'))\n"
                 "open(sys.argv[2], 'w', encoding='utf-8').write('\\n'.join(names))\n",
                 ShellQuote(zip) + " " + ShellQuote(out.string()))) {
    return {};
  }
  std::vector<std::string> names;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

// Peak resident memory of the process since the last reset, in bytes.
int64_t PeakResident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}
int64_t Resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}
// Starts a new peak at the present resident size; false where the kernel cannot.
bool ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

// A member that expands past its stated size, members sharing one local header, methods that
// are or are not decoded, and a member of 5 GiB, a test each: through the driver, the image
// stream and the extractor. The archives are made here and deleted with the folder.
TEST(ZipMembers, StatedSizesAreNeverPassed) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  const auto at = [&](const char* name) { return (folder.path() / name).string(); };
  // bomb.zip: "bomb.bin" states 10 bytes; its deflate stream expands to 64 MiB of zeros.
  ASSERT_TRUE(RunPython(folder.path(), R"(
import struct, zipfile, zlib
with zipfile.ZipFile('bomb.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('bomb.bin', bytes(64 << 20))
    z.writestr('after.txt', b'after the bomb')
b = bytearray(open('bomb.zip', 'rb').read())
crc = zlib.crc32(bytes(10))
struct.pack_into('<I', b, 14, crc); struct.pack_into('<I', b, 22, 10)
c = b.find(b'PK\x01\x02')
struct.pack_into('<I', b, c + 16, crc); struct.pack_into('<I', b, c + 24, 10)
open('bomb.zip', 'wb').write(b)
)"));
  for (const auto& [path_name, listing] : {std::pair("driver", ThroughDriver(at("bomb.zip"))),
                                           std::pair("image", ThroughImage(at("bomb.zip")))}) {
    SCOPED_TRACE(path_name);
    ASSERT_EQ(listing.count("bomb.bin"), 1u);
    const Seen& bomb = listing.at("bomb.bin");
    EXPECT_EQ(bomb.bytes, std::vector<uint8_t>(10, 0));  // never more than stated
    EXPECT_EQ(bomb.status, ZipDecodeStatus::kBroken);
    EXPECT_NE(bomb.message.find("past the stated size"), std::string::npos) << bomb.message;
    EXPECT_EQ(listing.at("after.txt").bytes, Bytes("after the bomb"));
  }
  {
    const Listing got = ThroughExtractor(at("bomb.zip"));
    EXPECT_EQ(got.at("bomb.bin").result, ArchiveExtractResult::kDataError);
    EXPECT_LE(got.at("bomb.bin").bytes.size(), 10u);
    EXPECT_EQ(got.at("after.txt").bytes, Bytes("after the bomb"));
  }
}

TEST(ZipMembers, OverlappingMembersAreRefused) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  const auto at = [&](const char* name) { return (folder.path() / name).string(); };
  // overlap.zip: three central records all point at the one local header of "a.txt".
  ASSERT_TRUE(RunPython(folder.path(), R"(
import struct, zlib
data = b'overlapping member\n'
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0x21, zlib.crc32(data),
                    len(data), len(data), 5, 0) + b'a.txt' + data
central = b''
for name in (b'a.txt', b'b.txt', b'c.txt'):
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 0x21,
                           zlib.crc32(data), len(data), len(data), len(name), 0, 0, 0, 0, 0,
                           0) + name
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 3, 3, len(central), len(local), 0)
open('overlap.zip', 'wb').write(local + central + end)
)"));
  for (const auto& [path_name, listing] :
       {std::pair("driver", ThroughDriver(at("overlap.zip"))),
        std::pair("image", ThroughImage(at("overlap.zip"))),
        std::pair("extractor", ThroughExtractor(at("overlap.zip")))}) {
    SCOPED_TRACE(path_name);
    EXPECT_EQ(Names(listing), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    for (const auto& [name, seen] : listing) {
      EXPECT_TRUE(seen.bytes.empty()) << name;  // refused as broken, never read
      if (std::string(path_name) == "extractor") {
        EXPECT_EQ(seen.result, ArchiveExtractResult::kDataError) << name;
      }
    }
  }
}

// Methods: deflate and bzip2 are decoded; Deflate64 and LZMA are reported by name, never read as
// data. A test per method, so they run side by side.
class ZipMemberMethods : public ::testing::TestWithParam<const char*> {};

TEST_P(ZipMemberMethods, AreDecodedOrNamed) {
  if (!HaveTool("7zz")) GTEST_SKIP() << "7zz is not installed";
  const std::string method = GetParam();
  TempFolder folder;
  const auto at = [&](const char* name) { return (folder.path() / name).string(); };
  std::string text;
  for (int i = 0; i < 20000; ++i) text += fmt::format("line {} of the text\n", i % 997);
  WriteBytes(at("m.txt"), Bytes(text));
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  const std::string zip = method + ".zip";
  ASSERT_TRUE(RunTool(cd + "7zz a -bd -y -tzip -mm=" + method + " " + zip + " m.txt"));
  const bool decoded = method == "BZip2" || method == "Deflate";
  for (const auto& [path_name, listing] : {std::pair("driver", ThroughDriver(at(zip.c_str()))),
                                           std::pair("image", ThroughImage(at(zip.c_str())))}) {
    SCOPED_TRACE(path_name);
    const Seen& m = listing.at("m.txt");
    EXPECT_EQ(m.size, static_cast<int64_t>(text.size()));
    // A member whose bytes cannot be had is marked, never left as an empty member.
    EXPECT_EQ(m.corrupt, !decoded);
    if (decoded) {
      EXPECT_EQ(m.bytes, Bytes(text));
      EXPECT_EQ(m.status, ZipDecodeStatus::kOk);
    } else {
      EXPECT_TRUE(m.bytes.empty());
      EXPECT_EQ(m.status, ZipDecodeStatus::kMethodNotSupported);
      EXPECT_NE(m.message.find(method), std::string::npos) << m.message;
    }
  }
  {
    // The driver says why, and the archive itself is not called broken.
    auto root = NewEntry<TActualEntry>();
    TFileStream stream(at(zip.c_str()), TFileStream::kOpenRead);
    auto base = TFileDriverBase::Create(TZIPDriver::StaticClass());
    auto& driver = dynamic_cast<TZIPDriver&>(*base);
    TListOfEntries list;
    driver.ProcessEntry(root.get(), &stream, &list, nullptr);
    list.ClearAndFreeItems();
    EXPECT_FALSE(root->IsCorrupt());
    const std::vector<std::string> expected =
        decoded ? std::vector<std::string>{}
                : std::vector<std::string>{fmt::format(
                      "the member \"m.txt\" at offset 0 is compressed by {} (method {}), which "
                      "cannot be expanded here: none of its {} bytes can be read",
                      method, method == "LZMA" ? 14 : 9, text.size())};
    EXPECT_EQ(driver.Refused(), expected);
  }
  if (decoded) {
    // Read a byte at a time, the decoder hands out what it holds after its input ends.
    EXPECT_EQ(ThroughDriver(at(zip.c_str()), 1).at("m.txt").bytes, Bytes(text));
  }
  const Seen m = ThroughExtractor(at(zip.c_str())).at("m.txt");
  EXPECT_EQ(m.result,
            decoded ? ArchiveExtractResult::kExtracted : ArchiveExtractResult::kMethodNotSupported);
  if (decoded) EXPECT_EQ(m.bytes, Bytes(text));
}

INSTANTIATE_TEST_SUITE_P(ZipMembers, ZipMemberMethods,
                         ::testing::Values("Deflate", "BZip2", "Deflate64", "LZMA"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// A ZIP64 member of 5 GiB (mostly zeros, each MiB stamped with its number) reads whole through
// the driver and the entry reader in bounded memory. Its deflate stream is pieced together from
// pieces that each stand alone (ended by a full flush): each MiB is its stamp's piece and the one
// piece of the zeros after it, so no 5 GiB are compressed or checksummed to make it; the CRC
// follows the zeros by the linear map that appending them is. Python's zipfile reads the layout.
TEST(ZipMembers, HugeMembersReadWholeInBoundedMemory) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  const auto at = [&](const char* name) { return (folder.path() / name).string(); };
  constexpr int64_t kMiB = 1 << 20;
  constexpr int64_t kHugeMiBs = 5 * 1024;
  ASSERT_TRUE(RunPython(folder.path(), fmt::format(R"(
import struct, zipfile, zlib
MiB, count = {}, {}
def piece(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush(zlib.Z_FULL_FLUSH)
zeros = piece(bytes(MiB - 8))
final = zlib.compressobj(9, zlib.DEFLATED, -15).flush(zlib.Z_FINISH)
mask = 0xFFFFFFFF
columns = [~zlib.crc32(bytes(MiB - 8), ~(1 << j) & mask) & mask for j in range(32)]
def after_zeros(crc):
    reg, out = ~crc & mask, 0
    for j in range(32):
        if reg >> j & 1: out ^= columns[j]
    return ~out & mask
name, size = b'huge.bin', count * MiB
def local(crc, packed):
    extra = struct.pack('<HHQQ', 1, 16, size, packed)
    return struct.pack('<IHHHHHIIIHH', 0x04034B50, 45, 0, 8, 0, 0x21, crc, 0xFFFFFFFF,
                       0xFFFFFFFF, len(name), len(extra)) + name + extra
with open('huge.zip', 'wb') as f:
    f.write(local(0, 0))
    crc = 0
    for i in range(count):
        stamp = struct.pack('<Q', i)
        f.write(piece(stamp) + zeros)
        crc = after_zeros(zlib.crc32(stamp, crc))
    f.write(final)
    packed = f.tell() - len(local(0, 0))
    f.seek(0)
    f.write(local(crc, packed))
    f.seek(0, 2)
    cd = f.tell()
    extra = struct.pack('<HHQQ', 1, 16, size, packed)
    f.write(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, 45, 45, 0, 8, 0, 0x21, crc, 0xFFFFFFFF,
                        0xFFFFFFFF, len(name), len(extra), 0, 0, 0, 0, 0) + name + extra)
    f.write(struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, 1, 1, f.tell() - cd, cd, 0))
info = zipfile.ZipFile('huge.zip').getinfo('huge.bin')
assert (info.file_size, info.compress_size, info.CRC) == (size, packed, crc)
)",
                                                   kMiB, kHugeMiBs)));
  {
    const std::string path = at("huge.zip");
    auto root = NewEntry<TActualEntry>();
    root->SetDataInfo(TRealFileInfo::Create(path).release());
    root->SetLogicalSize(static_cast<int64_t>(std::filesystem::file_size(path)));
    TFileStream stream(path, TFileStream::kOpenRead);
    auto base = TFileDriverBase::Create(TZIPDriver::StaticClass());
    TListOfEntries list;
    ASSERT_TRUE(dynamic_cast<TZIPDriver&>(*base).ProcessEntry(root.get(), &stream, &list, nullptr));
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list[0]->LogicalSize(), kHugeMiBs * kMiB);
    std::vector<uint8_t> piece(static_cast<size_t>(kMiB));
    const bool measured = ResetPeakResident();
    const int64_t before = Resident();
    TEntryReader reader;
    ASSERT_TRUE(reader.OpenData(list[0], nullptr));
    int64_t total = 0;
    int64_t stamps_right = 0;
    for (;;) {
      const int32_t n = reader.Read(piece.data(), static_cast<int32_t>(kMiB));
      if (n <= 0) break;
      if (total % kMiB == 0 && n >= 8) {
        uint64_t stamp = 0;
        for (int b = 7; b >= 0; --b) stamp = (stamp << 8) | piece[static_cast<size_t>(b)];
        if (stamp == static_cast<uint64_t>(total / kMiB)) ++stamps_right;
      }
      total += n;
    }
    EXPECT_EQ(total, kHugeMiBs * kMiB);  // not cut anywhere
    EXPECT_EQ(stamps_right, kHugeMiBs);
    const auto* zip = dynamic_cast<const TZipDataReader*>(reader.BaseReader());
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(zip->Status(), ZipDecodeStatus::kOk) << zip->ErrorMessage();
    if (measured) {
      EXPECT_LT(PeakResident() - before, 64 * kMiB);
    }
    reader.CloseData(true);
    list.ClearAndFreeItems();
  }
  std::filesystem::remove(at("huge.zip"));
}

// Archives that only a walk over the local headers can list, or whose headers start late: both
// ZIP readers list the same members with the same bytes, the ones the tool put in.
TEST(ZipMembers, BothReadersListTheSameMembersFromTheSameBytes) {
  if (!HaveTool("zip") || !HaveTool("python3")) GTEST_SKIP() << "zip or python3 is missing";
  TempFolder folder;
  const std::filesystem::path dir = folder.path();
  const std::string cd = "cd " + ShellQuote(dir.string()) + " && ";
  std::map<std::string, std::vector<uint8_t>> files;
  files["t/a.txt"] = Bytes(std::string(30000, 'a'));
  files["t/b.bin"] = testing::PatternBytes(70000, 3);
  files["t/sub/c.txt"] = Bytes("c\n");
  for (const auto& [name, bytes] : files) {
    std::filesystem::create_directories((dir / name).parent_path());
    WriteBytes((dir / name).string(), bytes);
  }
  ASSERT_TRUE(RunTool(cd + "zip -q -r plain.zip t && zip -q -r -fz zip64.zip t"));
  // Sizes after the data: zip writing to a pipe.
  ASSERT_TRUE(RunTool(cd + "zip -q -r - t | cat > streamed.zip"));
  // A program in front: once as it stands (offsets not moved), once adjusted by zip -A.
  ASSERT_TRUE(RunTool(cd + "head -c 5000 /dev/urandom > stub && cat stub plain.zip > sfx.zip && "
                           "cat stub plain.zip > sfx-adjusted.zip && zip -q -A sfx-adjusted.zip"));
  // Without their directory: cut where it starts (every member whole), and a plain archive
  // cut inside its second member's data.
  ASSERT_TRUE(RunPython(dir, R"(
import zipfile
for name in ('plain', 'streamed', 'zip64'):
    z = zipfile.ZipFile(name + '.zip')
    start = min(i.header_offset for i in z.infolist())
    end = z.start_dir
    data = open(name + '.zip', 'rb').read()
    open(name + '-cut.zip', 'wb').write(data[:end])
big = zipfile.ZipFile('plain.zip').getinfo('t/b.bin')
cut = big.header_offset + 30 + len(big.filename) + len(big.extra) + big.compress_size // 2
open('truncated.zip', 'wb').write(open('plain.zip', 'rb').read()[:cut])
)"));
  struct Case {
    const char* zip;
    const char* tool_listing;  // the archive whose directory names the members; "" for none
  };
  for (const Case c : {Case{"plain.zip", "plain.zip"}, Case{"zip64.zip", "zip64.zip"},
                       Case{"streamed.zip", "streamed.zip"}, Case{"sfx.zip", "plain.zip"},
                       Case{"sfx-adjusted.zip", "sfx-adjusted.zip"},
                       Case{"plain-cut.zip", "plain.zip"}, Case{"streamed-cut.zip", "streamed.zip"},
                       Case{"zip64-cut.zip", "zip64.zip"}, Case{"truncated.zip", ""}}) {
    SCOPED_TRACE(c.zip);
    const std::string path = (dir / c.zip).string();
    const Listing driver = ThroughDriver(path);
    const Listing extractor = ThroughExtractor(path);
    EXPECT_EQ(Names(driver), Names(extractor));
    if (*c.tool_listing != 0) {
      EXPECT_EQ(Names(driver), ToolNames(dir, (dir / c.tool_listing).string()));
    }
    for (const auto& [name, seen] : driver) {
      SCOPED_TRACE(name);
      ASSERT_EQ(extractor.count(name), 1u);
      // The extractor refuses the member cut short before writing any of it (below).
      if (*c.tool_listing != 0 || name != "t/b.bin")
        EXPECT_EQ(seen.bytes, extractor.at(name).bytes);
      if (*c.tool_listing != 0) {
        EXPECT_EQ(seen.bytes, files.at(name));
        EXPECT_EQ(seen.status, ZipDecodeStatus::kOk);
        EXPECT_EQ(extractor.at(name).result, ArchiveExtractResult::kExtracted);
      }
    }
    if (*c.tool_listing == 0) {
      // The members before the cut read whole; the one cut short is listed, its bytes stop
      // where the file does, and it is broken; the extractor refuses it before writing.
      ASSERT_EQ(driver.count("t/b.bin"), 1u);
      for (const auto& [name, seen] : driver) {
        SCOPED_TRACE(name);
        if (name != "t/b.bin") {
          EXPECT_EQ(seen.bytes, files.at(name));
          continue;
        }
        EXPECT_LT(seen.bytes.size(), files.at(name).size());
        EXPECT_EQ(seen.status, ZipDecodeStatus::kBroken);
        EXPECT_EQ(extractor.at(name).result, ArchiveExtractResult::kPastEnd);
        EXPECT_TRUE(extractor.at(name).bytes.empty());
      }
    }
  }
}

// Names and times of ZIPs made on Linux, and members that share a name: through both readers.
TEST(ZipMembers, NamesTimesAndRepeatedNames) {
  if (!HaveTool("zip") || !HaveTool("python3")) GTEST_SKIP() << "zip or python3 is missing";
  TempFolder folder;
  const std::filesystem::path dir = folder.path();
  const std::string cd = "cd " + ShellQuote(dir.string()) + " && ";
  WriteBytes((dir / "late.txt").string(), Bytes("after 2038"));
  ASSERT_TRUE(RunTool(cd + "touch -d '2040-01-01 00:00:00 UTC' late.txt && zip -q names.zip "
                           "late.txt"));
  // Names as Info-ZIP writes them on Linux: UTF-8 bytes without flag bit 11, plus a Unicode
  // path field (7075h) holding the CRC-32 of those bytes and the UTF-8 name. The second one's
  // field was made for other bytes (the name was changed since): it does not count.
  ASSERT_TRUE(RunPython(dir, R"(
import struct, zipfile, zlib
class Raw(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.raw, self.flag_bits
with zipfile.ZipFile('names.zip', 'a') as z:
    for stored, field_crc_of in ((b'caf\xc3\xa9.txt', b'caf\xc3\xa9.txt'),
                                 (b'\x82t\x82.txt', b'other.txt')):
        info = Raw('x')
        info.raw = stored
        field = struct.pack('<BI', 1, zlib.crc32(field_crc_of)) + 'renamed'.encode()
        if stored == b'caf\xc3\xa9.txt':
            field = struct.pack('<BI', 1, zlib.crc32(field_crc_of)) + stored
        info.extra = struct.pack('<HH', 0x7075, len(field)) + field
        info.filename = stored.decode('latin-1')
        z.writestr(info, b'named')
)"));
  ASSERT_TRUE(RunPython(dir, R"(
import warnings, zipfile
warnings.simplefilter('ignore')
with zipfile.ZipFile('dup.zip', 'w') as z:
    z.writestr('dup.txt', b'one')
    z.writestr('DUP.TXT', b'two')
    z.writestr('dup.txt', b'three')
    z.writestr('d/x', b'four')
    z.writestr('d/X', b'five')
)"));
  const std::string names = (dir / "names.zip").string();
  for (const auto& listing : {ThroughDriver(names), ThroughExtractor(names)}) {
    // The second name is code page 437: 82h is "\xC3\xA9".
    EXPECT_EQ(Names(listing),
              (std::vector<std::string>{"caf\xC3\xA9.txt", "late.txt", "\xC3\xA9t\xC3\xA9.txt"}));
  }
  // 2040-01-01 00:00:00 UTC, past the signed 32-bit seconds.
  constexpr int64_t kLate = 2208988800;
  {
    TFileStream stream(names, TFileStream::kOpenRead);
    TZipFileList list;
    ASSERT_TRUE(PopulateFromCentralDir(stream, list, stream.Size(), true, nullptr, 0));
    const TZipFileItem* late = list.FindFile("late.txt");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->ModifiedTime(), static_cast<uint32_t>(kLate));
    auto archive = OpenZipArchive(stream);
    archive->ListFiles();
    bool found = false;
    for (int32_t i = 0; i < archive->ItemCount(); ++i) {
      if (archive->Item(i).PackedName != "late.txt") continue;
      found = true;
      EXPECT_EQ(archive->Item(i).LastWriteTime, UnixTimeToFileTime(kLate));
    }
    EXPECT_TRUE(found);
  }
  // Every member keeps its own bytes; a name taken already gets a suffix in the driver's tree.
  const Listing driver = ThroughDriver((dir / "dup.zip").string());
  std::map<std::string, std::string> got;
  for (const auto& [name, seen] : driver)
    got[name] = std::string(seen.bytes.begin(), seen.bytes.end());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"dup.txt", "one"},
                                                     {"DUP (2).TXT", "two"},
                                                     {"dup (3).txt", "three"},
                                                     {"d/x", "four"},
                                                     {"d/X (2)", "five"}}));
  // The extractor's tree tells names apart by case, so only the repeated name gets a suffix.
  std::map<std::string, std::string> extracted;
  for (const auto& [name, seen] : ThroughExtractor((dir / "dup.zip").string())) {
    extracted[name] = std::string(seen.bytes.begin(), seen.bytes.end());
  }
  EXPECT_EQ(extracted, (std::map<std::string, std::string>{{"dup.txt", "one"},
                                                           {"DUP.TXT", "two"},
                                                           {"dup (2).txt", "three"},
                                                           {"d/x", "four"},
                                                           {"d/X", "five"}}));
}

// A stored member whose header states one size for its data and another for its plain bytes:
// no path hands out more than the plain size, and none reads fewer bytes as if whole.
TEST(ZipMembers, StoredMembersWhoseTwoSizesDisagreeAreBroken) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  ASSERT_TRUE(RunPython(folder.path(), R"(
import struct, zlib
def archive(name, data, plain_size, plain_crc):
    members = ((name, data, plain_size, plain_crc), (b'ok.txt', b'ok', 2, zlib.crc32(b'ok')))
    body = b''
    central = b''
    for n, d, size, crc in members:
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 0x21, crc,
                               len(d), size, len(n), 0, 0, 0, 0, 0, len(body)) + n
        body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0x21, crc, len(d), size,
                            len(n), 0) + n + d
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 2, 2, len(central), len(body), 0)
    return body + central + end
data = b'0123456789'
open('plain-longer.zip', 'wb').write(archive(b'm.txt', data, 1000000, zlib.crc32(data)))
open('plain-shorter.zip', 'wb').write(archive(b'm.txt', data, 3, zlib.crc32(data[:3])))
)"));
  struct Case {
    const char* zip;
    size_t most;  // the most bytes a path may hand out
  };
  for (const Case c : {Case{"plain-longer.zip", 10}, Case{"plain-shorter.zip", 3}}) {
    SCOPED_TRACE(c.zip);
    const std::string path = (folder.path() / c.zip).string();
    for (const auto& [path_name, listing] :
         {std::pair("driver", ThroughDriver(path)), std::pair("image", ThroughImage(path)),
          std::pair("extractor data", ThroughExtractorInfos(path))}) {
      SCOPED_TRACE(path_name);
      ASSERT_EQ(listing.count("m.txt"), 1u);
      const Seen& m = listing.at("m.txt");
      EXPECT_LE(m.bytes.size(), c.most);
      EXPECT_EQ(m.status, ZipDecodeStatus::kBroken) << m.message;
      EXPECT_EQ(listing.at("ok.txt").bytes, Bytes("ok"));
    }
    const Listing extracted = ThroughExtractor(path);
    EXPECT_EQ(extracted.at("m.txt").result, ArchiveExtractResult::kDataError);
    EXPECT_LE(extracted.at("m.txt").bytes.size(), c.most);
  }
}

// Local headers that state other name or extra lengths than their central records. Python's
// zipfile writes "first.txt" and "second.txt"; the script then lays the first member's local
// header out again (its data following the new header) or patches its lengths in place. Which
// members unzip -t, 7-Zip and Python read was checked once with each: the second always (unzip
// -p too), the first unless its local name or extra field runs into its data.
TEST(ZipMembers, LocalHeadersThatDisagreeWithTheCentralRecords) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  ASSERT_TRUE(RunPython(folder.path(), R"(
import io, struct, zipfile
L, C = '<IHHHHHIIIHH', '<IHHHHHHIIIHHHHHII'
def base():
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w') as z:
        z.writestr('first.txt', b'first member ' * 8)
        z.writestr('second.txt', b'second member ' * 8)
    return b.getvalue()
def split(data):
    end = data.rindex(b'PK\x05\x06')
    size, offset = struct.unpack_from('<II', data, end + 12)
    members, p = [], offset
    while p < offset + size:
        c = list(struct.unpack_from(C, data, p))
        name = data[p + 46:p + 46 + c[10]]
        extra = data[p + 46 + c[10]:p + 46 + c[10] + c[11]]
        l = list(struct.unpack_from(L, data, c[16]))
        at = c[16] + 30
        members.append({'l': l, 'lname': data[at:at + l[9]],
                        'lextra': data[at + l[9]:at + l[9] + l[10]],
                        'data': data[at + l[9] + l[10]:at + l[9] + l[10] + l[7]],
                        'c': c, 'cname': name, 'cextra': extra})
        p += 46 + c[10] + c[11] + c[12]
    return members, data[end:]
def join(members, end):
    out = b''
    for m in members:
        m['c'][16] = len(out)
        m['l'][9], m['l'][10] = len(m['lname']), len(m['lextra'])
        out += struct.pack(L, *m['l']) + m['lname'] + m['lextra'] + m['data']
    directory = len(out)
    for m in members:
        m['c'][10], m['c'][11] = len(m['cname']), len(m['cextra'])
        out += struct.pack(C, *m['c']) + m['cname'] + m['cextra']
    end = bytearray(end)
    struct.pack_into('<II', end, 12, len(out) - directory, directory)
    return bytearray(out + end)
field = struct.pack('<HHI', 0xCAFE, 4, 0)
for case in ('equal', 'local-name-shorter', 'local-name-longer', 'local-extra-longer',
             'central-extra-longer', 'in-place-name-shorter', 'in-place-name-longer',
             'in-place-extra-longer'):
    members, end = split(base())
    first = members[0]
    if case == 'local-name-shorter': first['lname'] = b'f.txt'
    if case == 'local-name-longer': first['lname'] = b'first.txt.old'
    if case == 'local-extra-longer': first['lextra'] = field
    if case == 'central-extra-longer': first['cextra'] = field
    out = join(members, end)
    # In place: the rest of the name becomes the extra field, or the name or the extra field
    # takes 4 data bytes.
    if case == 'in-place-name-shorter': struct.pack_into('<HH', out, 26, 5, 4)
    if case == 'in-place-name-longer': struct.pack_into('<H', out, 26, 13)
    if case == 'in-place-extra-longer': struct.pack_into('<H', out, 28, 4)
    open(case + '.zip', 'wb').write(out)
)"));
  std::string first_text;
  std::string second_text;
  for (int i = 0; i < 8; ++i) first_text += "first member ", second_text += "second member ";
  struct Case {
    const char* zip;
    bool first_read;
  };
  for (const Case c :
       {Case{"equal.zip", true}, Case{"local-name-shorter.zip", true},
        Case{"local-name-longer.zip", true}, Case{"local-extra-longer.zip", true},
        Case{"central-extra-longer.zip", true}, Case{"in-place-name-shorter.zip", true},
        Case{"in-place-name-longer.zip", false}, Case{"in-place-extra-longer.zip", false}}) {
    SCOPED_TRACE(c.zip);
    const std::string path = (folder.path() / c.zip).string();
    for (const auto& [path_name, listing] :
         {std::pair("driver", ThroughDriver(path)), std::pair("image", ThroughImage(path)),
          std::pair("extractor", ThroughExtractor(path)),
          std::pair("extractor data", ThroughExtractorInfos(path))}) {
      SCOPED_TRACE(path_name);
      ASSERT_EQ(Names(listing), (std::vector<std::string>{"first.txt", "second.txt"}));
      EXPECT_EQ(listing.at("second.txt").bytes, Bytes(second_text));
      // A first member that runs into the second is refused alone: never wrong bytes.
      EXPECT_EQ(listing.at("first.txt").bytes,
                c.first_read ? Bytes(first_text) : std::vector<uint8_t>());
    }
  }
}

// Central records that all point at one local header, with names of other lengths than the
// local one: a member whose record disagrees with the header is judged alone, so it is refused,
// and at most the one member whose record agrees gives the shared bytes. The shared data are
// never read twice.
TEST(ZipMembers, DisagreeingRecordsSharingOneLocalHeaderAreRefused) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  ASSERT_TRUE(RunPython(folder.path(), R"(
import struct, zlib
data = b'shared member data\n'
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0x21, zlib.crc32(data),
                    len(data), len(data), 5, 0) + b'a.txt' + data
for zip, names in (('one-agrees.zip', (b'bb.txt', b'a.txt', b'ccc.txt')),
                   ('none-agrees.zip', (b'bb.txt', b'ccc.txt', b'dddd.txt'))):
    central = b''
    for name in names:
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 0x21,
                               zlib.crc32(data), len(data), len(data), len(name), 0, 0, 0, 0,
                               0, 0) + name
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(names), len(names), len(central),
                      len(local), 0)
    open(zip, 'wb').write(local + central + end)
)"));
  const std::vector<uint8_t> shared = Bytes("shared member data\n");
  struct Case {
    const char* zip;
    std::map<std::string, bool> read;  // by name: whether the path gives the shared bytes
  };
  for (const Case& c :
       {Case{"one-agrees.zip", {{"a.txt", true}, {"bb.txt", false}, {"ccc.txt", false}}},
        Case{"none-agrees.zip", {{"bb.txt", false}, {"ccc.txt", false}, {"dddd.txt", false}}}}) {
    SCOPED_TRACE(c.zip);
    const std::string path = (folder.path() / c.zip).string();
    for (const auto& [path_name, listing] :
         {std::pair("driver", ThroughDriver(path)), std::pair("image", ThroughImage(path)),
          std::pair("extractor", ThroughExtractor(path)),
          std::pair("extractor data", ThroughExtractorInfos(path))}) {
      SCOPED_TRACE(path_name);
      ASSERT_EQ(listing.size(), c.read.size());
      for (const auto& [name, read] : c.read) {
        SCOPED_TRACE(name);
        ASSERT_EQ(listing.count(name), 1u);
        EXPECT_EQ(listing.at(name).bytes, read ? shared : std::vector<uint8_t>());
      }
    }
  }
}

// A member whose data, as stated, end past the end of the archive is refused before its target
// is asked for: nothing of it is written. The members before it are extracted.
TEST(ZipMembers, MembersCutShortAreRefusedBeforeAnyByteIsWritten) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  // cut.zip: "big.bin" states 5,000 stored bytes (sizes and CRC in both headers), the archive
  // holds 3,000 of them, then the central directory.
  ASSERT_TRUE(RunPython(folder.path(), R"(
import struct, zipfile
with zipfile.ZipFile('cut.zip', 'w') as z:
    z.writestr('ok.txt', b'whole')
    z.writestr('big.bin', bytes(range(250)) * 12)
b = bytearray(open('cut.zip', 'rb').read())
local = b.index(b'PK\x03\x04', 4)
struct.pack_into('<II', b, local + 18, 5000, 5000)
central = b.rindex(b'PK\x01\x02')
struct.pack_into('<II', b, central + 20, 5000, 5000)
open('cut.zip', 'wb').write(b)
)"));
  const std::string path = (folder.path() / "cut.zip").string();
  TFileStream stream(path, TFileStream::kOpenRead);
  auto archive = OpenZipArchive(stream);
  archive->ListFiles();
  ASSERT_EQ(archive->ItemCount(), 2);
  std::vector<int32_t> asked;
  TMemoryStream out;
  archive->SetOnExtract([&](int32_t index, TStream*& target) {
    asked.push_back(index);
    target = &out;
    return true;
  });
  archive->ExtractAll();
  EXPECT_EQ(asked, std::vector<int32_t>{0});
  EXPECT_EQ(archive->Item(0).Result, ArchiveExtractResult::kExtracted);
  EXPECT_EQ(out.Bytes(), Bytes("whole"));
  EXPECT_EQ(archive->Item(1).Result, ArchiveExtractResult::kPastEnd);
  EXPECT_EQ(archive->Item(1).BytesExtracted, 0u);
  EXPECT_NE(std::string(ArchiveExtractResultText(ArchiveExtractResult::kPastEnd))
                .find("past the end of the archive"),
            std::string::npos);

  // Into a folder: no file appears for it, and its line says why.
  const auto target = folder.path() / "out";
  std::filesystem::create_directories(target);
  TFileStream again(path, TFileStream::kOpenRead);
  auto root = NewEntry<TActualEntry>();
  root->SetDataInfo(new TDataInfo());
  TArchiveExtractor extractor(root.get(), &again, OpenZipArchive(again));
  ArchiveFolderTarget into(target.string(), false);
  ASSERT_EQ(into.Open(), 0);
  into.Attach(extractor);
  int64_t count = 0;
  int64_t total = 0;
  ASSERT_TRUE(extractor.Intialize(count, total));
  extractor.ExtractAll();
  std::map<std::string, std::string> lines;
  for (const auto& o : into.Outcomes()) lines[o.Path] = o.Written ? "written" : o.Reason;
  EXPECT_EQ(lines, (std::map<std::string, std::string>{
                       {"ok.txt", "written"},
                       {"big.bin", ArchiveExtractResultText(ArchiveExtractResult::kPastEnd)}}));
  EXPECT_FALSE(std::filesystem::exists(target / "big.bin"));
  extractor.ExportEntries().ClearAndFreeItems();
}

// A split set read through its joined parts: the start and stated size of a member whose data
// run on across parts are measured against the whole set, never against the part it starts
// in. A member that states more data than the whole set holds gives the bytes up to the set's
// end, never more, and the members beside it stay whole.
TEST(ZipMembers, SplitSetsAreMeasuredAgainstTheWholeSet) {
  if (!HaveTool("zip") || !HaveTool("python3")) GTEST_SKIP() << "zip or python3 is not installed";
  TempFolder folder;
  const std::vector<uint8_t> big = testing::PatternBytes(250000, 9);
  std::filesystem::create_directories(folder.path() / "t");
  WriteBytes((folder.path() / "t" / "big.bin").string(), big);
  WriteBytes((folder.path() / "t" / "small.txt").string(), Bytes("small"));
  ASSERT_TRUE(RunTool("cd " + ShellQuote(folder.path().string()) +
                      " && zip -q -r -0 -s 64k split.zip t && mkdir cut && cp split.z* cut/"));
  ASSERT_TRUE(std::filesystem::exists(folder.path() / "split.z03"));
  // cut/: the central record of big.bin states 10 MiB, far more than the set holds.
  ASSERT_TRUE(RunPython(folder.path(), R"(
import struct
b = bytearray(open('cut/split.zip', 'rb').read())
at = b.index(b'PK\x01\x02')
while b[at + 46:at + 55] != b't/big.bin': at = b.index(b'PK\x01\x02', at + 4)
struct.pack_into('<II', b, at + 20, 10 << 20, 10 << 20)
open('cut/split.zip', 'wb').write(b)
)"));
  const Listing whole = ThroughImage((folder.path() / "split.zip").string());
  ASSERT_EQ(Names(whole), (std::vector<std::string>{"t/big.bin", "t/small.txt"}));
  EXPECT_EQ(whole.at("t/big.bin").bytes, big);
  EXPECT_EQ(whole.at("t/big.bin").status, ZipDecodeStatus::kOk);
  EXPECT_EQ(whole.at("t/small.txt").bytes, Bytes("small"));

  const Listing cut = ThroughImage((folder.path() / "cut" / "split.zip").string());
  ASSERT_EQ(Names(cut), (std::vector<std::string>{"t/big.bin", "t/small.txt"}));
  // Stored: its bytes are read in place, from its start to the end of the set and no further.
  const Seen& long_one = cut.at("t/big.bin");
  EXPECT_EQ(long_one.size, int64_t{10} << 20);
  ASSERT_GE(long_one.bytes.size(), big.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), long_one.bytes.begin()));
  EXPECT_LT(long_one.bytes.size(), size_t{4} * 65536);
  EXPECT_EQ(cut.at("t/small.txt").bytes, Bytes("small"));
}

// Names that repeat or differ only in case, through each path. The driver (and the image
// stream, which lists through it) compares ASCII letters without case: a file name taken
// already gets " (n)", and a folder is the one first met, whatever the case of later paths.
// The extractor tells names apart by case: only a repeated name gets " (n)", and folders that
// differ in case are folders of their own, also in the target folder.
TEST(ZipMembers, NamesThatRepeatOrDifferOnlyInCase) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  ASSERT_TRUE(RunPython(folder.path(), R"(
import warnings, zipfile
warnings.simplefilter('ignore')
with zipfile.ZipFile('case.zip', 'w') as z:
    z.writestr('Dir/a.txt', b'a')
    z.writestr('dir/b.txt', b'b')
    z.writestr('DIR/a.txt', b'A')
    z.writestr('dup.txt', b'one')
    z.writestr('DUP.TXT', b'two')
    z.writestr('dup.txt', b'three')
    z.writestr('\u00c9.txt', b'upper')
    z.writestr('\u00e9.txt', b'lower')
)"));
  const std::string path = (folder.path() / "case.zip").string();
  const auto texts = [](const Listing& listing) {
    std::map<std::string, std::string> out;
    for (const auto& [name, seen] : listing) {
      out[name] = std::string(seen.bytes.begin(), seen.bytes.end());
    }
    return out;
  };
  using Texts = std::map<std::string, std::string>;
  const Texts folded = {{"Dir/a.txt", "a"},        {"Dir/b.txt", "b"},
                        {"Dir/a (2).txt", "A"},    {"dup.txt", "one"},
                        {"DUP (2).TXT", "two"},    {"dup (3).txt", "three"},
                        {"\xC3\x89.txt", "upper"}, {"\xC3\xA9.txt", "lower"}};
  const Texts as_stored = {{"Dir/a.txt", "a"},        {"dir/b.txt", "b"},
                           {"DIR/a.txt", "A"},        {"dup.txt", "one"},
                           {"DUP.TXT", "two"},        {"dup (2).txt", "three"},
                           {"\xC3\x89.txt", "upper"}, {"\xC3\xA9.txt", "lower"}};
  EXPECT_EQ(texts(ThroughDriver(path)), folded);
  EXPECT_EQ(texts(ThroughImage(path)), folded);
  EXPECT_EQ(texts(ThroughExtractor(path)), as_stored);
  EXPECT_EQ(texts(ThroughExtractorInfos(path)), as_stored);

  // Into a folder: every member written under its own name, folders that differ in case apart.
  const auto target = folder.path() / "out";
  std::filesystem::create_directories(target);
  TFileStream stream(path, TFileStream::kOpenRead);
  auto root = NewEntry<TActualEntry>();
  root->SetDataInfo(new TDataInfo());
  TArchiveExtractor extractor(root.get(), &stream, OpenZipArchive(stream));
  ArchiveFolderTarget into(target.string(), false);
  ASSERT_EQ(into.Open(), 0);
  into.Attach(extractor);
  int64_t count = 0;
  int64_t total = 0;
  ASSERT_TRUE(extractor.Intialize(count, total));
  extractor.ExtractAll();
  for (const auto& o : into.Outcomes()) EXPECT_TRUE(o.Written) << o.Path << ": " << o.Reason;
  Texts written;
  for (const auto& e : std::filesystem::recursive_directory_iterator(target)) {
    if (e.is_directory()) continue;
    const auto bytes = ReadBytes(e.path().string());
    written[e.path().lexically_relative(target).string()] = std::string(bytes.begin(), bytes.end());
  }
  EXPECT_EQ(written, as_stored);
  extractor.ExportEntries().ClearAndFreeItems();
}

// A broken end record naming thousands of parts costs a few probes, not one per part.
TEST(ZipMembers, PartsAreProbedUntilTheFirstMissingOne) {
  int32_t probes = 0;
  const auto none = [&](const std::string&) {
    ++probes;
    return false;
  };
  // Without any part before it, the file is read alone, not as an empty join.
  EXPECT_EQ(ZipPartPaths("/x/a.zip", 65281, none), (std::vector<std::string>{"/x/a.zip"}));
  EXPECT_LE(probes, 2);
  const auto two = [](const std::string& path) { return path == "/x/a.z01" || path == "/x/a.Z02"; };
  EXPECT_EQ(ZipPartPaths("/x/a.zip", 4, two),
            (std::vector<std::string>{"/x/a.z01", "/x/a.Z02", "/x/a.Z03", "/x/a.zip"}));
  EXPECT_EQ(ZipPartPaths("/x/a.zip", 1, two), (std::vector<std::string>{"/x/a.zip"}));

  // An end record naming disk 65,280, no parts beside it: the image is the file itself, its
  // members listed and read.
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  ASSERT_TRUE(RunPython(folder.path(), R"(
import struct, zlib
data = b'the only member'
body = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0x21, zlib.crc32(data), len(data),
                   len(data), 5, 0) + b'a.txt' + data
central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 0x21, zlib.crc32(data),
                      len(data), len(data), 5, 0, 0, 0, 0, 0, 0) + b'a.txt'
end = struct.pack('<IHHHHIIH', 0x06054b50, 65280, 65280, 1, 1, len(central), len(body), 0)
open('far.zip', 'wb').write(body + central + end)
)"));
  const std::string far = (folder.path() / "far.zip").string();
  auto image = CreateDataStream<TZIPImageStream>();
  ASSERT_TRUE(image->Open2(far, nullptr, true, false, false, nullptr));
  EXPECT_EQ(image->Size(), static_cast<int64_t>(std::filesystem::file_size(far)));
  const Listing listing = ThroughImage(far);
  ASSERT_EQ(listing.count("a.txt"), 1u);
  EXPECT_EQ(listing.at("a.txt").bytes, Bytes("the only member"));
}

// A deflated member of several MiB read through the driver at offsets in a random order, as a
// file-system walker reads a disk image kept in a ZIP: every byte as the source has it, the
// member's CRC-32 still checked when its end is reached after going back, and reads behind a
// whole pass decode a few restart spacings each, not the member again from its start.
TEST(ZipMembers, DeflatedMembersReadAtRandomOffsets) {
  if (!HaveTool("zip") || !HaveTool("python3")) GTEST_SKIP() << "zip or python3 is missing";
  TempFolder folder;
  ASSERT_TRUE(RunPython(folder.path(), R"(
import random, zlib
random.seed(7)
parts = []
size = 0
while size < 6 * 1024 * 1024:
    kind = random.randrange(3)
    if kind == 0:
        piece = ''.join('line %d of sector %d\n' % (random.randrange(1000), size + i)
                        for i in range(random.randrange(50, 400))).encode()
    elif kind == 1:
        piece = random.randbytes(random.randrange(1000, 70000))
    else:
        piece = bytes([random.randrange(256)]) * random.randrange(100, 200000)
    parts.append(piece)
    size += len(piece)
data = b''.join(parts)
open('disk.img', 'wb').write(data)
# A copy whose stated CRC-32 is wrong (in the local header and the directory).
open('bad.img', 'wb').write(data)
)"));
  ASSERT_TRUE(RunTool("cd " + ShellQuote(folder.path().string()) +
                      " && zip -q -9 good.zip disk.img && zip -q -9 bad.zip bad.img"));
  {
    // The CRC-32 sits 14 bytes into the local header and 16 into the directory record.
    auto bytes = ReadBytes((folder.path() / "bad.zip").string());
    const auto flip = [&](uint32_t signature, size_t offset) {
      for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
        if (bytes[i] == (signature & 0xFF) && bytes[i + 1] == ((signature >> 8) & 0xFF) &&
            bytes[i + 2] == ((signature >> 16) & 0xFF) && bytes[i + 3] == (signature >> 24)) {
          bytes[i + offset] ^= 0x5A;
          return;
        }
      }
    };
    flip(0x04034b50, 14);
    flip(0x02014b50, 16);
    WriteBytes((folder.path() / "bad.zip").string(), bytes);
  }
  const std::vector<uint8_t> source = ReadBytes((folder.path() / "disk.img").string());
  const auto size = static_cast<int64_t>(source.size());

  for (const char* zip : {"good.zip", "bad.zip"}) {
    SCOPED_TRACE(zip);
    const bool good = std::string(zip) == "good.zip";
    const std::string path = (folder.path() / zip).string();
    auto root = NewEntry<TActualEntry>();
    root->SetDataInfo(TRealFileInfo::Create(path).release());
    root->SetLogicalSize(static_cast<int64_t>(std::filesystem::file_size(path)));
    TFileStream stream(path, TFileStream::kOpenRead);
    auto base = TFileDriverBase::Create(TZIPDriver::StaticClass());
    TListOfEntries list;
    dynamic_cast<TZIPDriver&>(*base).ProcessEntry(root.get(), &stream, &list, nullptr);
    TDataEntry* member = nullptr;
    for (int32_t i = 0; i < list.Count(); ++i) {
      if (!list[i]->IsDirectory()) member = list[i];
    }
    ASSERT_NE(member, nullptr);
    TEntryReader reader;
    ASSERT_TRUE(reader.OpenData(member, nullptr));
    const auto* zip_reader = dynamic_cast<const TZipDataReader*>(reader.BaseReader());
    ASSERT_NE(zip_reader, nullptr);

    std::mt19937 random(11);
    std::vector<uint8_t> piece(70000);
    // Reads count bytes at offset and compares them with the source.
    const auto read_at = [&](int64_t offset, int32_t count) {
      ASSERT_EQ(reader.Seek(offset, SeekOrigin::kBeginning), offset);
      const auto want = static_cast<int32_t>(std::min<int64_t>(count, size - offset));
      int32_t done = 0;
      while (done < want) {
        const int32_t got = reader.Read(piece.data() + done, want - done);
        if (got <= 0) break;
        done += got;
      }
      ASSERT_EQ(done, want) << "at " << offset;
      ASSERT_TRUE(std::equal(piece.begin(), piece.begin() + want, source.begin() + offset))
          << "at " << offset;
    };
    if (good) {
      // Offsets in a random order, then the member's end, then offsets behind it.
      for (int32_t i = 0; i < 60; ++i) {
        const auto offset = static_cast<int64_t>(random() % static_cast<uint64_t>(size));
        read_at(offset, static_cast<int32_t>(1 + random() % piece.size()));
      }
      read_at(size - 1000, 1000);
      EXPECT_EQ(zip_reader->Status(), ZipDecodeStatus::kOk) << zip_reader->ErrorMessage();
      const int64_t before = zip_reader->Decoded();
      constexpr int32_t kBackReads = 20;
      for (int32_t i = 0; i < kBackReads; ++i) {
        const auto offset = static_cast<int64_t>(random() % static_cast<uint64_t>(size));
        read_at(offset, 4096);
      }
      // Each read behind decodes at most one spacing before its offset and the piece read.
      EXPECT_LE(zip_reader->Decoded() - before, kBackReads * (kZipRestartSpacing + 4096));
      read_at(size - 10, 10);
      EXPECT_EQ(zip_reader->Status(), ZipDecodeStatus::kOk) << zip_reader->ErrorMessage();
    } else {
      // The whole member first, so the end is reached from a restart point afterwards.
      read_at(0, 4096);
      for (int64_t at = 4096; at < size; at += static_cast<int64_t>(piece.size())) {
        read_at(at, static_cast<int32_t>(piece.size()));
        if (zip_reader->Status() != ZipDecodeStatus::kOk) break;
      }
      EXPECT_EQ(zip_reader->Status(), ZipDecodeStatus::kBroken);
      // A fresh reader going back and reaching the end from a restart point finds it too.
      TEntryReader again;
      ASSERT_TRUE(again.OpenData(member, nullptr));
      const auto* again_zip = dynamic_cast<const TZipDataReader*>(again.BaseReader());
      ASSERT_NE(again_zip, nullptr);
      std::vector<uint8_t> sink(65536);
      again.Seek(size - 5, SeekOrigin::kBeginning);
      again.Read(sink.data(), 1);
      again.Seek(size / 2, SeekOrigin::kBeginning);
      again.Read(sink.data(), 100);
      EXPECT_EQ(again_zip->Status(), ZipDecodeStatus::kOk);
      again.Seek(size - 1000, SeekOrigin::kBeginning);
      while (again.Read(sink.data(), static_cast<int32_t>(sink.size())) > 0) {
      }
      EXPECT_EQ(again_zip->Status(), ZipDecodeStatus::kBroken);
    }
    list.ClearAndFreeItems();
  }
}

}  // namespace
}  // namespace ds
