/*
 * Checks the libarchive-backed reader for 7z, RAR 4 and RAR 5, and the ZIP implementation, through
 * IDecompressArchive. ListFiles fills the items; ExtractAll then asks the OnExtract callback for
 * each item's target stream and leaves a Result on every item. Listings are compared with the
 * output of 7zz l -slt, and extracted bytes with the files WriteTree put on disk. The tests also
 * cover passwords given through SetOnPassword, methods the library lacks, and broken or cut
 * inputs. Two more areas are item limits reported by ListingShortfall and the method texts
 * ZipMethodText gives.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/streams/Streams.h"
#include "images/archives/ArchiveInterface.h"
#include "images/archives/LibarchiveArchive.h"
#include "images/archives/ZipArchive.h"
#include "tests/images/support/ArchiveBuilders.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::BuildRar4;
using testing::BuildRar5;
using testing::BuiltMember;
using testing::HaveTool;
using testing::PatternBytes;
using testing::ReadWholeFile;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

// Returns the string's characters as bytes, with no terminating zero.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A small tree: text, an incompressible binary, an empty file, a nested file.
std::map<std::string, std::vector<uint8_t>> WriteTree(const std::filesystem::path& root) {
  std::map<std::string, std::vector<uint8_t>> files;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "the quick brown fox\n";
  files["t/a.txt"] = Bytes(text);
  files["t/big.bin"] = PatternBytes(200000, 3);
  files["t/empty"] = {};
  files["t/sub/c.txt"] = Bytes("c\n");
  files["t/gr\xC3\xBC\xC3\x9F\xC3\xA9 \xE6\x97\xA5.txt"] = Bytes("utf-8 name\n");
  for (const auto& [name, bytes] : files) {
    std::filesystem::create_directories((root / name).parent_path());
    WriteBytes((root / name).string(), bytes);
  }
  return files;
}

struct Extracted {
  std::map<std::string, std::vector<uint8_t>> files;  // by packed name
  std::map<std::string, ArchiveExtractResult> results;
};

// The callback hands each item a memory stream from a map keyed by index; std::map keeps every
// stream at one address as more are inserted, so each pointer handed out stays valid through
// ExtractAll.
Extracted ExtractEverything(IDecompressArchive& archive) {
  Extracted out;
  std::map<int32_t, TMemoryStream> targets;
  archive.SetOnExtract([&](int32_t index, TStream*& target) {
    target = &targets[index];
    return true;
  });
  archive.ExtractAll();
  // Results are read from the items after ExtractAll; directories get a result but no bytes, and
  // an item that was never handed a stream reads as an empty one created by targets[i].
  for (int32_t i = 0; i < archive.ItemCount(); ++i) {
    const ArchiveItemProperties& item = archive.Item(i);
    out.results[item.PackedName] = item.Result;
    if (!item.Directory) out.files[item.PackedName] = targets[i].Bytes();
  }
  return out;
}

// The "Path", "Size", "Folder" and "Encrypted" lines of `7zz l -slt`, by path.
struct ListedBy7z {
  uint64_t size = 0;
  bool folder = false;
  bool encrypted = false;
};
// Runs 7zz l -slt into a .txt file next to the archive and parses it. Lines before the ----------
// separator describe the archive itself and are skipped, and each Path line starts an item that
// the lines after it fill in. An empty map comes back when 7zz fails.
std::map<std::string, ListedBy7z> ListWith7z(const std::filesystem::path& archive,
                                             const std::string& password = "") {
  const auto listing = archive.string() + ".txt";
  const std::string p = password.empty() ? std::string(" -p-") : " -p" + ShellQuote(password);
  if (!RunTool("7zz l -slt" + p + " " + ShellQuote(archive.string()) + " > " +
               ShellQuote(listing))) {
    return {};
  }
  std::map<std::string, ListedBy7z> out;
  std::istringstream lines(ReadWholeFile(listing));
  std::string line, path;
  bool in_items = false;
  while (std::getline(lines, line)) {
    if (line == "----------") in_items = true;
    if (!in_items) continue;
    if (line.starts_with("Path = ")) path = line.substr(7);
    if (line.starts_with("Size = ")) out[path].size = std::stoull(line.substr(7));
    // The first character of the Attributes value is D for a folder.
    if (line.starts_with("Attributes = ")) out[path].folder = line.substr(13, 1) == "D";
    if (line.starts_with("Encrypted = ")) out[path].encrypted = line.substr(12) == "+";
  }
  return out;
}

// The 7zz listing is keyed with forward slashes while packed names use backslashes, as in t\a.txt,
// so a packed name is converted before the lookup.
std::string Slashes(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

TEST(LibarchiveArchive, SevenZipArchivesListAs7zDoesAndExtractByteExact) {
  if (!HaveTool("7zz") || !HaveTool("bsdtar")) GTEST_SKIP() << "7zz or bsdtar is not installed";
  TempFolder folder;
  const auto files = WriteTree(folder.path());
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  // The same tree is packed three ways: with the default LZMA2, with the Copy method that only
  // stores, and as a 7z written by bsdtar.
  ASSERT_TRUE(RunTool(cd + "7zz a -bd -y lzma2.7z t"));
  ASSERT_TRUE(RunTool(cd + "7zz a -bd -y -m0=Copy copy.7z t"));
  ASSERT_TRUE(RunTool(cd + "bsdtar --format 7zip -cf bsdtar.7z t"));
  for (const char* name : {"lzma2.7z", "copy.7z", "bsdtar.7z"}) {
    SCOPED_TRACE(name);
    TFileStream stream((folder.path() / name).string(), TFileStream::kOpenRead);
    auto archive = OpenLibarchiveArchive(stream, ArchiveFormat::k7z);
    archive->ListFiles();
    const auto oracle = ListWith7z(folder.path() / name);
    // The item count, and each item's folder flag and size, must match the 7zz listing.
    ASSERT_EQ(static_cast<size_t>(archive->ItemCount()), oracle.size());
    for (int32_t i = 0; i < archive->ItemCount(); ++i) {
      const ArchiveItemProperties& item = archive->Item(i);
      SCOPED_TRACE(item.PackedName);
      const auto it = oracle.find(Slashes(item.PackedName));
      ASSERT_NE(it, oracle.end());
      EXPECT_EQ(item.Directory, it->second.folder);
      EXPECT_EQ(item.FileSize, it->second.size);
      EXPECT_FALSE(item.Encrypted);
      EXPECT_NE(item.LastWriteTime, 0u);
      // The directory attribute bit 0x10 is set exactly for directories.
      EXPECT_EQ((item.Attributes & 0x10) != 0, item.Directory);
    }
    const Extracted got = ExtractEverything(*archive);
    // Every written file, mapped to its packed name, must extract byte for byte with kExtracted.
    for (const auto& [path, bytes] : files) {
      SCOPED_TRACE(path);
      const std::string packed = ToPackedName(path);
      EXPECT_EQ(got.results.at(packed), ArchiveExtractResult::kExtracted);
      EXPECT_EQ(got.files.at(packed), bytes);
    }
  }
}

TEST(LibarchiveArchive, EncryptedSevenZipIsReportedNotExtractable) {
  if (!HaveTool("7zz")) GTEST_SKIP() << "7zz is not installed";
  TempFolder folder;
  WriteTree(folder.path());
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  // The password goes through a file, not the command line's -p.
  ASSERT_TRUE(RunTool(cd + "7zz a -bd -y -pabc data.7z t"));
  // -mhe=on also encrypts the headers, so the listing itself needs the password.
  ASSERT_TRUE(RunTool(cd + "7zz a -bd -y -pabc -mhe=on headers.7z t"));

  TFileStream data((folder.path() / "data.7z").string(), TFileStream::kOpenRead);
  auto archive = OpenLibarchiveArchive(data, ArchiveFormat::k7z);
  int asked = 0;
  // The password is asked for once and supplied; the listing then shows the same encrypted flags
  // that 7zz reports with that password.
  archive->SetOnPassword([&](std::string& password) {
    ++asked;
    password = "abc";
    return true;
  });
  archive->ListFiles();
  const auto oracle = ListWith7z(folder.path() / "data.7z", "abc");
  for (int32_t i = 0; i < archive->ItemCount(); ++i) {
    const ArchiveItemProperties& item = archive->Item(i);
    EXPECT_EQ(item.Encrypted, oracle.at(Slashes(item.PackedName)).encrypted) << item.PackedName;
  }
  const Extracted got = ExtractEverything(*archive);
  // Even with the right password, encrypted contents give kEncryptionNotSupported and no bytes;
  // the folder t\sub has no data and counts as extracted.
  EXPECT_EQ(got.results.at("t\\a.txt"), ArchiveExtractResult::kEncryptionNotSupported);
  EXPECT_TRUE(got.files.at("t\\a.txt").empty());
  EXPECT_EQ(got.results.at("t\\sub"), ArchiveExtractResult::kExtracted);  // a folder
  EXPECT_EQ(asked, 1);

  TFileStream headers((folder.path() / "headers.7z").string(), TFileStream::kOpenRead);
  auto hidden = OpenLibarchiveArchive(headers, ArchiveFormat::k7z);
  asked = 0;
  // Refusing the password for encrypted headers makes ListFiles throw ECompressionFalse after a
  // single request, with no items kept.
  hidden->SetOnPassword([&](std::string&) {
    ++asked;
    return false;
  });
  EXPECT_THROW(hidden->ListFiles(), ECompressionFalse);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(hidden->ItemCount(), 0);
}

TEST(LibarchiveArchive, HandBuiltRarArchivesListAndExtract) {
  // A folder, a nested file, a 5000-byte binary and an empty file, which both formats list back in
  // this order.
  const std::vector<BuiltMember> members = {
      {.Name = "docs", .Folder = true},
      {.Name = "docs/a.txt", .Data = Bytes("alpha\n")},
      {.Name = "b.bin", .Data = PatternBytes(5000, 9)},
      {.Name = "empty", .Data = {}},
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ArchiveFormat format;
  };
  for (const Case& c : {Case{"rar4", BuildRar4(members), ArchiveFormat::kRar},
                        Case{"rar5", BuildRar5(members), ArchiveFormat::kRar5}}) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream(c.bytes);
    auto archive = OpenLibarchiveArchive(stream, c.format);
    archive->ListFiles();
    ASSERT_EQ(archive->ItemCount(), 4);
    EXPECT_EQ(archive->Item(0).PackedName, "docs");
    EXPECT_TRUE(archive->Item(0).Directory);
    // Packed names use a backslash as the separator.
    EXPECT_EQ(archive->Item(1).PackedName, "docs\\a.txt");
    EXPECT_EQ(archive->Item(2).FileSize, 5000u);
    // 2025-01-01 00:00:00 as a FILETIME, for the RAR 5 Unix time; RAR 4 keeps a local DOS time.
    if (c.format == ArchiveFormat::kRar5)
      EXPECT_EQ(archive->Item(1).LastWriteTime, 133801632000000000u);
    const Extracted got = ExtractEverything(*archive);
    EXPECT_EQ(got.files.at("docs\\a.txt"), Bytes("alpha\n"));
    EXPECT_EQ(got.files.at("b.bin"), PatternBytes(5000, 9));
    EXPECT_EQ(got.results.at("empty"), ArchiveExtractResult::kExtracted);
  }
}

TEST(LibarchiveArchive, EncryptedRarMemberIsNotExtractable) {
  TMemoryStream stream(
      BuildRar4({{.Name = "secret.txt", .Data = Bytes("ciphertext"), .Encrypted = true},
                 {.Name = "plain.txt", .Data = Bytes("plain")}}));
  // The password is supplied, yet the encrypted member still gives kEncryptionNotSupported and no
  // bytes while the plain member extracts.
  auto archive = OpenLibarchiveArchive(stream, ArchiveFormat::kRar);
  archive->SetOnPassword([](std::string& password) {
    password = "pw";
    return true;
  });
  archive->ListFiles();
  ASSERT_EQ(archive->ItemCount(), 2);
  EXPECT_TRUE(archive->Item(0).Encrypted);
  const Extracted got = ExtractEverything(*archive);
  EXPECT_EQ(got.results.at("secret.txt"), ArchiveExtractResult::kEncryptionNotSupported);
  EXPECT_TRUE(got.files.at("secret.txt").empty());
  EXPECT_EQ(got.results.at("plain.txt"), ArchiveExtractResult::kExtracted);
  EXPECT_EQ(got.files.at("plain.txt"), Bytes("plain"));
}

TEST(LibarchiveArchive, MethodsTheLibraryLacksAreReportedSo) {
  // Method 36h does not exist: libarchive says it does not support it.
  TMemoryStream stream(BuildRar4({{.Name = "odd", .Data = PatternBytes(300, 1), .RarMethod = 0x36},
                                  {.Name = "plain", .Data = Bytes("p")}}));
  auto archive = OpenLibarchiveArchive(stream, ArchiveFormat::kRar);
  archive->ListFiles();
  const Extracted got = ExtractEverything(*archive);
  // Only the member with the unknown method fails; the member after it still extracts.
  EXPECT_EQ(got.results.at("odd"), ArchiveExtractResult::kMethodNotSupported);
  EXPECT_EQ(got.results.at("plain"), ArchiveExtractResult::kExtracted);
  EXPECT_EQ(got.files.at("plain"), Bytes("p"));
}

TEST(LibarchiveArchive, BrokenInputsAreRefusedOrCutCleanly) {
  if (!HaveTool("7zz")) GTEST_SKIP() << "7zz is not installed";
  TempFolder folder;
  WriteTree(folder.path());
  ASSERT_TRUE(RunTool("cd " + ShellQuote(folder.path().string()) + " && 7zz a -bd -y a.7z t"));
  const std::vector<uint8_t> good = testing::ReadBytes((folder.path() / "a.7z").string());
  const std::vector<uint8_t> rar = BuildRar4({{.Name = "a", .Data = PatternBytes(3000, 1)}});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Empty, non-archive, cut and corrupted inputs: each must either be refused by ListFiles or
  // leave every non-extracted item with a result other than kNotTried.
  std::vector<Case> cases = {
      {"empty", {}},
      {"not an archive", Bytes("hello, this is text")},
      {"7z cut in the middle", {good.begin(), good.begin() + good.size() / 2}},
      {"7z without its last byte", {good.begin(), good.end() - 1}},
      {"rar cut inside the data", {rar.begin(), rar.begin() + 200}}};
  std::vector<uint8_t> flipped = good;
  flipped[flipped.size() - 40] ^= 0xFF;  // inside the compressed header
  cases.push_back({"7z with a flipped header byte", flipped});
  std::vector<uint8_t> rar_header = rar;
  rar_header[30] ^= 0xFF;  // inside the file header: its CRC fails
  cases.push_back({"rar with a flipped header byte", rar_header});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream stream(c.bytes);
    auto archive = OpenLibarchiveArchive(stream, ArchiveFormat::k7z);
    try {
      archive->ListFiles();
    } catch (const ECompressionFalse&) {
      EXPECT_EQ(archive->ItemCount(), 0);
      continue;
    }
    const Extracted got = ExtractEverything(*archive);
    for (const auto& [name, result] : got.results) {
      if (result == ArchiveExtractResult::kExtracted) continue;
      // An item that did not extract must carry the reason it failed rather than kNotTried.
      EXPECT_NE(result, ArchiveExtractResult::kNotTried) << name;
    }
  }
  // A RAR member cut inside its data is not reported as extracted.
  TMemoryStream stream(std::vector<uint8_t>(rar.begin(), rar.begin() + 200));
  auto archive = OpenLibarchiveArchive(stream, ArchiveFormat::kRar);
  archive->ListFiles();
  ASSERT_EQ(archive->ItemCount(), 1);
  EXPECT_EQ(ExtractEverything(*archive).results.at("a"), ArchiveExtractResult::kDataError);
}

// A listing that does not reach the archive's end says how many items it left out and why:
// past its item limit (counted, not kept) or at a fault. Archives of five members written by
// 7zz and built RAR 4 and RAR 5 ones, listed with a limit of 3; one RAR cut inside its second
// header.
TEST(LibarchiveArchive, AListingThatStopsShortSaysWhatItLeftOut) {
  if (!HaveTool("7zz")) GTEST_SKIP() << "7zz is not installed";
  TempFolder folder;
  for (int i = 0; i < 5; ++i) {
    WriteBytes((folder.path() / ("f" + std::to_string(i))).string(), Bytes("x"));
  }
  ASSERT_TRUE(RunTool("cd " + ShellQuote(folder.path().string()) +
                      " && 7zz a -bd -y five.7z f0 f1 f2 f3 f4"));
  std::vector<BuiltMember> five;
  for (int i = 0; i < 5; ++i) five.push_back({.Name = "f" + std::to_string(i), .Data = Bytes("x")});
  const std::vector<uint8_t> rar = BuildRar4(
      {{.Name = "a", .Data = PatternBytes(3000, 1)}, {.Name = "b", .Data = PatternBytes(10, 2)}});
  // Marker (7), main header (13), the first member's header (32 + 1) and data (3000), then 10
  // bytes of the second header.
  const std::vector<uint8_t> cut(rar.begin(), rar.begin() + 7 + 13 + 33 + 3000 + 10);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ArchiveFormat format;
    int32_t limit;
    int32_t listed;
    std::string shortfall;  // its start
  };
  // Five members with a limit of 3 leave 2 items that are counted but not kept.
  const std::string over = "2 items past the first 3 are not listed: a listing keeps at most 3";
  const std::vector<Case> cases = {
      {"7z", testing::ReadBytes((folder.path() / "five.7z").string()), ArchiveFormat::k7z, 3, 3,
       over},
      {"rar4", BuildRar4(five), ArchiveFormat::kRar, 3, 3, over},
      {"rar5", BuildRar5(five), ArchiveFormat::kRar5, 3, 3, over},
      {"7z within the limit", testing::ReadBytes((folder.path() / "five.7z").string()),
       ArchiveFormat::k7z, 5, 5, ""},
      {"rar cut in its second header", cut, ArchiveFormat::kRar, kMaxArchiveItems, 1,
       "the listing stops after 1 item: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream stream(c.bytes);
    // The third argument caps how many items ListFiles keeps.
    auto archive = OpenLibarchiveArchive(stream, c.format, c.limit);
    archive->ListFiles();
    EXPECT_EQ(archive->ItemCount(), c.listed);
    // Only the start of ListingShortfall is fixed, since the cut case goes on with the fault's own
    // reason; an empty expected text requires an empty shortfall.
    EXPECT_EQ(archive->ListingShortfall().substr(0, c.shortfall.size()), c.shortfall);
    EXPECT_EQ(archive->ListingShortfall().empty(), c.shortfall.empty());
  }
}

TEST(ZipArchive, MethodTextsAndResultsOfTheZipImplementation) {
  // The first argument picks the compression (0 Store, 8 Deflate, 12 BZip2) and the second the
  // encryption (0 none, 1 ZipCrypto, 2 AES-128, 4 AES-256); when both are named, they are joined
  // by a space.
  EXPECT_EQ(ZipMethodText(0, 0), "Store");
  EXPECT_EQ(ZipMethodText(8, 0), "Deflate");
  EXPECT_EQ(ZipMethodText(8, 1), "ZipCrypto Deflate");
  EXPECT_EQ(ZipMethodText(0, 4), "AES-256 Store");
  EXPECT_EQ(ZipMethodText(8, 2), "AES-128 Deflate");
  EXPECT_EQ(ZipMethodText(12, 0), "BZip2");
  if (!HaveTool("zip") || !HaveTool("7zz")) GTEST_SKIP() << "zip or 7zz is not installed";
  TempFolder folder;
  const auto files = WriteTree(folder.path());
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  ASSERT_TRUE(RunTool(cd + "zip -q -r plain.zip t"));
  // The same tree is zipped three ways: plainly, with AES-256 under the password abc, and with
  // BZip2 compression.
  ASSERT_TRUE(RunTool(cd + "7zz a -bd -y -tzip -pabc -mem=AES256 aes.zip t"));
  ASSERT_TRUE(RunTool(cd + "7zz a -bd -y -tzip -mm=BZip2 bzip2.zip t"));
  {
    TFileStream stream((folder.path() / "plain.zip").string(), TFileStream::kOpenRead);
    auto archive = OpenZipArchive(stream);
    archive->ListFiles();
    const Extracted got = ExtractEverything(*archive);
    for (const auto& [path, bytes] : files) {
      // Info-ZIP marks a name as UTF-8 only in a UTF-8 locale; unmarked names are code page 437.
      if (std::any_of(path.begin(), path.end(), [](char c) { return (c & 0x80) != 0; })) continue;
      EXPECT_EQ(got.files.at(ToPackedName(path)), bytes);
    }
    // The directory entry t\sub also extracts.
    EXPECT_EQ(got.results.at("t\\sub"), ArchiveExtractResult::kExtracted);
  }
  {
    TFileStream stream((folder.path() / "aes.zip").string(), TFileStream::kOpenRead);
    for (const char* password : {"", "wrong", "abc"}) {
      SCOPED_TRACE(password);
      // Each password gets a fresh archive on the same stream: an empty one makes the callback
      // return false and gives kNoPassword, a wrong one gives kWrongPassword, and abc extracts the
      // original bytes.
      auto archive = OpenZipArchive(stream);
      archive->SetOnPassword([&](std::string& given) {
        given = password;
        return !given.empty();
      });
      archive->ListFiles();
      const Extracted got = ExtractEverything(*archive);
      const auto expected = std::string(password) == "abc"  ? ArchiveExtractResult::kExtracted
                            : std::string(password).empty() ? ArchiveExtractResult::kNoPassword
                                                            : ArchiveExtractResult::kWrongPassword;
      EXPECT_EQ(got.results.at("t\\big.bin"), expected);
      if (expected == ArchiveExtractResult::kExtracted) {
        EXPECT_EQ(got.files.at("t\\big.bin"), files.at("t/big.bin"));
      }
    }
  }
  {
    TFileStream stream((folder.path() / "bzip2.zip").string(), TFileStream::kOpenRead);
    auto archive = OpenZipArchive(stream);
    archive->ListFiles();
    int32_t a_txt = -1;
    for (int32_t i = 0; i < archive->ItemCount(); ++i) {
      if (archive->Item(i).PackedName == "t\\a.txt") a_txt = i;
    }
    ASSERT_GE(a_txt, 0);
    // The member's Method text is BZip2, the same text ZipMethodText gives for method 12 without
    // encryption.
    EXPECT_EQ(archive->Item(a_txt).Method, "BZip2");
    // bzip2 is decoded (the image library has the decoder anyway).
    const Extracted got = ExtractEverything(*archive);
    EXPECT_EQ(got.results.at("t\\a.txt"), ArchiveExtractResult::kExtracted);
    EXPECT_EQ(got.files.at("t\\a.txt"), files.at("t/a.txt"));
  }
}

TEST(ZipArchive, PlainMembersStreamWhateverTheirSizeAndAreChecked) {
  const std::vector<uint8_t> data = PatternBytes(20000, 6);
  for (const bool deflate : {false, true}) {
    SCOPED_TRACE(deflate);
    const std::vector<uint8_t> good =
        testing::BuildZip({{.Name = "m", .Data = data, .Deflate = deflate}});
    std::vector<uint8_t> bad = good;
    // The index is 30 fixed local-header bytes plus the one-byte name m, then 100 bytes further
    // on.
    bad[30 + 1 + 100] ^= 0x55;  // inside the member's data
    for (const bool broken : {false, true}) {
      TMemoryStream stream(broken ? bad : good);
      auto archive = OpenZipArchive(stream);
      archive->ListFiles();
      const Extracted got = ExtractEverything(*archive);
      if (broken) {
        // The flipped byte gives kDataError instead of handing out wrong bytes as extracted.
        EXPECT_EQ(got.results.at("m"), ArchiveExtractResult::kDataError);
      } else {
        EXPECT_EQ(got.results.at("m"), ArchiveExtractResult::kExtracted);
        EXPECT_EQ(got.files.at("m"), data);
      }
    }
  }
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  // A member larger than what a member reader keeps in memory streams through whole.
  TempFolder folder;
  ASSERT_TRUE(RunTool("cd " + ShellQuote(folder.path().string()) +
                      " && head -c 110000000 /dev/zero | zip -q big.zip -"));
  TFileStream stream((folder.path() / "big.zip").string(), TFileStream::kOpenRead);
  auto archive = OpenZipArchive(stream);
  archive->ListFiles();
  ASSERT_EQ(archive->ItemCount(), 1);
  archive->SetOnExtract([](int32_t, TStream*& target) {
    target = nullptr;  // read and dropped
    return true;
  });
  archive->ExtractAll();
  EXPECT_EQ(archive->Item(0).Result, ArchiveExtractResult::kExtracted);
  // BytesExtracted counts every byte even though none of them is kept.
  EXPECT_EQ(archive->Item(0).BytesExtracted, 110000000u);
}

}  // namespace
}  // namespace ds
