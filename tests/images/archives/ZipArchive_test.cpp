/*
 * Tests the ZIP reading code against archives made by the zip tool, 7-Zip and Python scripts, or
 * written byte by byte here, comparing what is read with the files that went in. WriteTree lays
 * out a small source tree and returns its contents by archive-relative name. ReadMember goes from
 * a directory entry through MakeZipMemberInfo and CreateDataReader to the member's bytes.
 * ExpectMembersMatch applies ReadMember to every listed member and compares each with that tree.
 * Tests that need an outside tool skip themselves when it is absent, and each works in its own
 * TempFolder so the archives it makes do not meet.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "foundation/streams/ByteReader.h"
#include "foundation/streams/Streams.h"
#include "images/archives/zip/ZipCrypto.h"
#include "images/archives/zip/ZipDataReader.h"
#include "images/archives/zip/ZipDirectory.h"
#include "images/archives/zip/ZipMemberDecoder.h"
#include "images/archives/zip/ZipPartsStream.h"
#include "images/archives/zip/zipdefs.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::AppendLE;
using testing::GetLE;
using testing::HaveTool;
using testing::PatternBytes;
using testing::PutLE;
using testing::ReadBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

// A small tree of files: text, an incompressible binary, an empty file, a nested one.
std::map<std::string, std::vector<uint8_t>> WriteTree(const std::filesystem::path& root) {
  // Keys are the paths relative to root, written as the archive stores them, so a member's Name
  // finds its expected bytes directly.
  std::map<std::string, std::vector<uint8_t>> files;
  const std::string text = "the quick brown fox\n";
  std::vector<uint8_t> repeated;
  // 5000 copies of the 20-byte line give 100000 bytes of highly repetitive text that deflate
  // shrinks a great deal.
  for (int i = 0; i < 5000; ++i) repeated.insert(repeated.end(), text.begin(), text.end());
  files["t/a.txt"] = repeated;
  // 300000 bytes, larger than one 64 KiB split part, so the split test has a member running
  // through several parts.
  files["t/big.bin"] = PatternBytes(300000, 7);
  // A zero-length member: several tests skip it, since an empty read cannot tell a refused
  // password from an empty file.
  files["t/empty"] = {};
  files["t/sub/dir/c.txt"] = {'c', '\n'};
  for (const auto& [name, bytes] : files) {
    // The nested names need their folders made before WriteBytes can create the file.
    std::filesystem::create_directories((root / name).parent_path());
    WriteBytes((root / name).string(), bytes);
  }
  return files;
}

// Returns a member's uncompressed bytes, or nothing when no member info or reader can be made;
// when invalid is given it receives whether the reader judged the password wrong.
std::vector<uint8_t> ReadMember(TStream& archive, const ZipMember& m, const std::string& password,
                                const ZipDiskStart& disk_start = {}, bool* invalid = nullptr) {
  // The info made for the member hangs under this local root, which lives only for this call.
  TDataInfo root;
  auto info = MakeZipMemberInfo(archive, m, &root, disk_start);
  if (!info) return {};
  // The reader reads from the archive stream passed here, so that stream must outlive the reader.
  auto reader = info->CreateDataReader(&archive);
  if (!reader) return {};
  // Set before the first Read, since the reads below are what decrypt the data.
  reader->SetPassword(password);
  std::vector<uint8_t> out;
  // 7000-byte pieces, so any member larger than that is read over several calls and crosses piece
  // boundaries.
  uint8_t piece[7000];
  while (true) {
    const int32_t n = reader->Read(piece, sizeof(piece));
    // Zero or a negative count ends the read; whatever came before is kept.
    if (n <= 0) break;
    out.insert(out.end(), piece, piece + n);
  }
  // Readers of any other type than TZipDataReader report false here.
  if (invalid != nullptr) {
    auto* zip = dynamic_cast<TZipDataReader*>(reader.get());
    *invalid = zip != nullptr && zip->InvalidPassword();
  }
  return out;
}

// Every non-folder member must be a file of the tree and read back byte for byte with the given
// password; the count then shows no file was left out.
void ExpectMembersMatch(const std::string& archive_path,
                        const std::map<std::string, std::vector<uint8_t>>& files,
                        const std::string& password) {
  // Opened read-only; the directory is read first, then each member is seeked to through the same
  // stream.
  TFileStream archive(archive_path, TFileStream::kOpenRead);
  const ZipDirectory dir = ReadZipDirectory(archive);
  EXPECT_TRUE(dir.Complete);
  size_t compared = 0;
  for (const ZipMember& m : dir.Members) {
    // Folder entries have no entry in the files map.
    if (m.IsFolder()) continue;
    SCOPED_TRACE(m.Name);
    const auto it = files.find(m.Name);
    // An unknown name stops this helper at once rather than comparing against end().
    ASSERT_NE(it, files.end());
    EXPECT_EQ(ReadMember(archive, m, password), it->second);
    ++compared;
  }
  // The tree holds 4 files, so a stored tree of 4 members must give 4 comparisons.
  EXPECT_EQ(compared, files.size());
}

// Checks the rules ReadZipHeader applies to a 30-byte local header, one field changed at a time
// from a valid one.
TEST(zipdefs, LocalHeaderRules) {
  // Method 0, a 5-byte name, 3 bytes of data.
  std::vector<uint8_t> h = {0x50, 0x4B, 0x03, 0x04, 10, 0, 0, 0, 0, 0, 0, 0, 0x21, 0x00, 1,
                            2,    3,    4,    3,    0,  0, 0, 3, 0, 0, 0, 5, 0,    0,    0};
  auto decoded = ReadZipHeader(h);
  ASSERT_TRUE(decoded);
  // 38 is the 30 fixed bytes plus the 5-byte name and 3 bytes of data; the data begin at 35, after
  // the name.
  EXPECT_EQ(decoded->ZippedFileSize(), 38);
  EXPECT_EQ(decoded->DataOffset(), 35);
  EXPECT_FALSE(decoded->IsZip64());
  EXPECT_EQ(decoded->GetDateTime(), DosDateTimeToDateTime(0x21, 0));  // 1980-01-01
  EXPECT_NE(decoded->GetDateTime(), 0);
  // The same header with an unknown method is refused, while 99 is accepted.
  h[8] = 93;  // method 93
  EXPECT_FALSE(ReadZipHeader(h));
  h[8] = 99;  // AES
  EXPECT_TRUE(ReadZipHeader(h));
  h[8] = 0;
  // Both length bytes set give a name length of 257.
  h[26] = 1;  // a name of 257 bytes
  h[27] = 1;
  EXPECT_FALSE(ReadZipHeader(h));
  h[26] = 5;
  h[27] = 0;
  // Zero compressed bytes cannot expand to 3, so the header is refused.
  h[18] = h[19] = h[20] = h[21] = 0;  // compressed 0, uncompressed 3
  EXPECT_FALSE(ReadZipHeader(h));
  // One byte short of the fixed header is refused outright.
  EXPECT_FALSE(ReadZipHeader(std::span(h).first(29)));
  // An impossible date converts to 0, which is why the earlier check also requires a non-zero
  // time.
  EXPECT_EQ(DosDateTimeToDateTime(0x21 | (13 << 5), 0), 0);  // month 13
}

// Stored, deflated and ZipCrypto archives of the same tree read back exactly, and a member written
// from a pipe is found both through the central directory and by walking local headers.
TEST(ZipArchive, InfoZipStoredDeflatedAndZipCryptoReadByteExact) {
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  TempFolder folder;
  const auto files = WriteTree(folder.path());
  // The quoted folder path keeps the shell command working whatever characters the temporary path
  // holds.
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  ASSERT_TRUE(RunTool(cd + "zip -q -r -0 stored.zip t"));
  ASSERT_TRUE(RunTool(cd + "zip -q -r deflated.zip t"));
  ASSERT_TRUE(RunTool(cd + "zip -q -r -P s3cret crypt.zip t"));
  // Piped input gives members with data descriptors.
  ASSERT_TRUE(RunTool(cd + "cat t/a.txt | zip -q piped.zip -"));
  for (const char* name : {"stored.zip", "deflated.zip", "crypt.zip"}) {
    SCOPED_TRACE(name);
    // The password is passed for the unencrypted archives too; their members are expected to read
    // the same with it.
    ExpectMembersMatch((folder.path() / name).string(), files, "s3cret");
  }
  TFileStream piped((folder.path() / "piped.zip").string(), TFileStream::kOpenRead);
  const ZipDirectory central = ReadZipDirectory(piped);
  ASSERT_EQ(central.Members.size(), 1u);
  // One member only, read with no password since piped.zip is not encrypted.
  EXPECT_EQ(ReadMember(piped, central.Members[0], ""), files.at("t/a.txt"));
  // The local walk finds the same member through its signed data descriptor.
  const ZipDirectory walked = WalkZipLocalHeaders(piped);
  ASSERT_EQ(walked.Members.size(), 1u);
  // The walk can only learn the compressed size from the descriptor that follows the data, and it
  // must agree with the central directory.
  EXPECT_EQ(walked.Members[0].CompressedSize, central.Members[0].CompressedSize);
  EXPECT_EQ(walked.Members[0].UncompressedSize, files.at("t/a.txt").size());
}

// A wrong password that passes the check byte of m's ZipCrypto header (about one in 256 does);
// empty when none of the candidates does.
std::string PasswordPassingTheCheckByte(TStream& archive, const ZipMember& m) {
  // The first 30 bytes of the local header, from which the flags, time and name and extra lengths
  // are taken.
  std::vector<uint8_t> fixed(30);
  archive.SetPosition(static_cast<int64_t>(m.LocalHeaderOffset));
  // A short read means no header to test against, so no candidate is returned.
  if (archive.Read(fixed.data(), 30) != 30) return {};
  // With a data descriptor the check byte is the high byte of the time, else of the CRC-32.
  const uint8_t check = (GetLE(fixed, 6, 2) & kZipFlagDescriptor) != 0
                            ? static_cast<uint8_t>(GetLE(fixed, 10, 2) >> 8)
                            : static_cast<uint8_t>(m.Crc32 >> 24);
  std::array<uint8_t, 12> header{};
  // The 12-byte encryption header starts right after the fixed header, the name and the extra
  // field.
  archive.SetPosition(static_cast<int64_t>(m.LocalHeaderOffset) + 30 +
                      static_cast<int64_t>(GetLE(fixed, 26, 2) + GetLE(fixed, 28, 2)));
  if (archive.Read(header.data(), 12) != 12) return {};
  // At about one in 256, a passing name turns up on average within a few hundred tries; 100000
  // bounds the search.
  for (int i = 0; i < 100000; ++i) {
    const std::string password = "wrong" + std::to_string(i);
    // Each candidate is checked on a fresh copy, so every try starts from the stored header bytes.
    std::array<uint8_t, 12> copy = header;
    if (ZipCryptoDecoder(password).CheckHeader(copy, check)) return password;
  }
  return {};
}

// Every non-empty member of a deflated and a stored ZipCrypto archive must yield no bytes and
// report an invalid password for each wrong one, and its full size for the right one.
TEST(ZipArchive, WrongOrMissingPasswordReadsNothing) {
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  TempFolder folder;
  WriteTree(folder.path());
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  ASSERT_TRUE(RunTool(cd + "zip -q -r -P s3cret crypt.zip t"));
  ASSERT_TRUE(RunTool(cd + "zip -q -r -0 -P s3cret cryptstored.zip t"));
  for (const char* name : {"crypt.zip", "cryptstored.zip"}) {
    TFileStream archive((folder.path() / name).string(), TFileStream::kOpenRead);
    for (const ZipMember& m : ReadZipDirectory(archive).Members) {
      // Empty members are skipped: reading nothing is what they give with any password.
      if (m.IsFolder() || m.UncompressedSize == 0) continue;
      SCOPED_TRACE(std::string(name) + " " + m.Name);
      EXPECT_EQ(m.Encryption, zePKWARE);
      // A wrong password that passes the header's one-byte check, chosen so on purpose: the
      // decrypted data are garbage, which only their CRC-32 (or their not expanding) reveals.
      const std::string passing = PasswordPassingTheCheckByte(archive, m);
      // Without a passing wrong password the case this test is built around would not be
      // exercised.
      ASSERT_FALSE(passing.empty());
      for (const std::string& password :
           std::vector<std::string>{"", "wrong", "s3cre", "S3cret", "a", "b", "c", "d", passing}) {
        SCOPED_TRACE(password);
        bool invalid = false;
        EXPECT_TRUE(ReadMember(archive, m, password, {}, &invalid).empty());
        EXPECT_TRUE(invalid);
      }
      // Starts true so that the expectation below proves the reader cleared it.
      bool invalid = true;
      EXPECT_EQ(ReadMember(archive, m, "s3cret", {}, &invalid).size(), m.UncompressedSize);
      EXPECT_FALSE(invalid);
    }
  }
}

// For each deflated member, eight wrong passwords that pass the one-byte check must each read
// nothing and be reported invalid.
TEST(ZipArchive, WrongPasswordThatPassesTheCheckByteReadsNothing) {
  // About one wrong password in 256 passes the one-byte header check; its deflated "plain"
  // data then fail to inflate part way. Those bytes are garbage and must not be served.
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  TempFolder folder;
  WriteTree(folder.path());
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  ASSERT_TRUE(RunTool(cd + "zip -q -r -P s3cret crypt.zip t"));
  TFileStream archive((folder.path() / "crypt.zip").string(), TFileStream::kOpenRead);
  size_t tried = 0;
  for (const ZipMember& m : ReadZipDirectory(archive).Members) {
    // Only deflated members: there the garbage fails to inflate, the case this test exercises.
    if (m.IsFolder() || m.UncompressedSize == 0 || m.Method != 8) continue;
    SCOPED_TRACE(m.Name);
    uint8_t fixed[30];
    archive.SetPosition(static_cast<int64_t>(m.LocalHeaderOffset));
    ASSERT_EQ(archive.Read(fixed, 30), 30);
    // DecodeZipFileHeader takes the header without its 4-byte signature.
    const auto h = DecodeZipFileHeader(std::span(fixed).subspan(4));
    ASSERT_TRUE(h);
    std::array<uint8_t, 12> stored{};
    // DataOffset counts from the local header's start, so adding the header offset gives the 12
    // encryption bytes.
    archive.SetPosition(static_cast<int64_t>(m.LocalHeaderOffset) + h->DataOffset());
    ASSERT_EQ(archive.Read(stored.data(), 12), 12);
    const auto check = static_cast<uint8_t>((h->Flags & kZipFlagDescriptor) != 0 ? h->FileTime >> 8
                                                                                 : h->Crc32 >> 24);
    int found = 0;
    // About 390 of 100000 candidates are expected to pass; the loop stops after eight.
    for (int i = 0; i < 100000 && found < 8; ++i) {
      const std::string password = "w" + std::to_string(i);
      std::array<uint8_t, 12> header = stored;
      if (!ZipCryptoDecoder(password).CheckHeader(header, check)) continue;
      ++found;
      bool invalid = false;
      EXPECT_TRUE(ReadMember(archive, m, password, {}, &invalid).empty()) << password;
      EXPECT_TRUE(invalid) << password;
    }
    // Fewer than eight would mean the check rejects more than about one wrong password in 256.
    EXPECT_EQ(found, 8);
    tried += static_cast<size_t>(found);
  }
  // Ensures at least one deflated member was present, so the test did not pass empty.
  EXPECT_GT(tried, 0u);
}

// A member info saved to a stream and loaded again must still refuse a wrong password and decrypt
// with the right one.
TEST(ZipArchive, SavedPkwareMemberInfoStillChecksItsPassword) {
  // 7-Zip writes PKWARE members without a data descriptor: the password check byte is the
  // CRC's high byte. The saved record keeps no CRC; the reader takes it from the local header.
  const std::string seven = HaveTool("7zz") ? "7zz" : "7z";
  if (!HaveTool(seven)) GTEST_SKIP() << "7-Zip is not installed";
  TempFolder folder;
  const auto files = WriteTree(folder.path());
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  // The ZipCrypto members made here carry no data descriptor, which the assertion below confirms.
  ASSERT_TRUE(RunTool(cd + seven + " a -tzip -mem=ZipCrypto -ps3cret -bso0 -bsp0 z.zip t"));
  TFileStream archive((folder.path() / "z.zip").string(), TFileStream::kOpenRead);
  size_t compared = 0;
  for (const ZipMember& m : ReadZipDirectory(archive).Members) {
    if (m.IsFolder() || m.UncompressedSize == 0) continue;
    SCOPED_TRACE(m.Name);
    ASSERT_EQ(m.Encryption, zePKWARE);
    // With the descriptor flag clear, the check byte comes from the CRC's high byte, the case
    // under test.
    ASSERT_EQ(m.Flags & kZipFlagDescriptor, 0);
    TDataInfo root;
    auto made = MakeZipMemberInfo(archive, m, &root);
    ASSERT_TRUE(made);
    TMemoryStream record;
    // The record is written and read back through memory; the loaded info gets the same root as
    // the made one.
    made->SaveToStream(record);
    record.SetPosition(0);
    TZipDataInfo loaded(&root);
    loaded.LoadFromStream(record);
    const auto read = [&](const std::string& password, bool& invalid) {
      // A fresh reader per call, so the wrong password is not tried on a reader already set with
      // the right one.
      auto reader = loaded.CreateDataReader(&archive);
      reader->SetPassword(password);
      // Ten bytes of room past the member's size, so a read that delivered more than stated would
      // show in the comparison.
      std::vector<uint8_t> out(static_cast<size_t>(m.UncompressedSize) + 10);
      out.resize(static_cast<size_t>(
          std::max(0, reader->Read(out.data(), static_cast<int32_t>(out.size())))));
      // The reference cast throws std::bad_cast if the reader is not a TZipDataReader, failing the
      // test.
      invalid = dynamic_cast<TZipDataReader&>(*reader).InvalidPassword();
      return out;
    };
    bool invalid = true;
    EXPECT_EQ(read("s3cret", invalid), files.at(m.Name));
    EXPECT_FALSE(invalid);
    EXPECT_TRUE(read("wrong", invalid).empty());
    EXPECT_TRUE(invalid);
    ++compared;
  }
  // The tree has three non-empty files (a.txt, big.bin and c.txt); the empty one is skipped above.
  EXPECT_EQ(compared, 3u);
}

// Each AES strength 7-Zip offers must decrypt to the tree with the right password and read nothing
// with a wrong one.
TEST(ZipArchive, SevenZipAesMembersDecrypt) {
  // Debian's 7zip package installs 7zz; p7zip installs 7z.
  const std::string seven = HaveTool("7zz") ? "7zz" : "7z";
  if (!HaveTool(seven)) GTEST_SKIP() << "7-Zip is not installed";
  TempFolder folder;
  const auto files = WriteTree(folder.path());
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  // Each strength gets its own archive, named after it.
  for (const char* strength : {"AES128", "AES192", "AES256"}) {
    SCOPED_TRACE(strength);
    const std::string name = std::string(strength) + ".zip";
    ASSERT_TRUE(RunTool(cd + seven + " a -tzip -mem=" + strength + " -ps3cret " + name + " t"));
    // The right password first; then the same archive reopened for the wrong one.
    ExpectMembersMatch((folder.path() / name).string(), files, "s3cret");
    TFileStream archive((folder.path() / name).string(), TFileStream::kOpenRead);
    for (const ZipMember& m : ReadZipDirectory(archive).Members) {
      if (m.IsFolder() || m.UncompressedSize == 0) continue;
      bool invalid = false;
      EXPECT_TRUE(ReadMember(archive, m, "wrong", {}, &invalid).empty());
      EXPECT_TRUE(invalid);
    }
  }
}

// Every way a member's data can fail, met where the decoder meets it: in an encryption header
// cut short, while copying or expanding, at the stated end (data that run on, stop short or
// never say they end), in the CRC-32 and in the AES authentication code (changed or cut by the
// end of the archive). A run of data without its local header decodes by the stated method.
// Members come from Python's zipfile and 7-Zip; the stated values are changed in the layout,
// the bytes in a copy of the archive.
TEST(ZipMemberDecoder, FaultsAreFoundWhereTheyLie) {
  // Python writes every archive here; only the AES and ZipCrypto cases need 7zz as well and are
  // skipped alone without it.
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  // methods.zip: one text stored, deflated and bzip2-compressed. raw.zip: members whose data
  // are no deflate or bzip2 stream, a deflate stream without its final block, and LZMA.
  const std::string script = R"(
import struct, zipfile, zlib
text = b''.join(b'line %d of the member\n' % i for i in range(4000))
open('text.bin', 'wb').write(text)
with zipfile.ZipFile('methods.zip', 'w') as z:
    z.writestr('stored', text, zipfile.ZIP_STORED)
    z.writestr('deflated', text, zipfile.ZIP_DEFLATED)
    z.writestr('bzip2', text, zipfile.ZIP_BZIP2)
c = zlib.compressobj(9, zlib.DEFLATED, -15)
unended = c.compress(text) + c.flush(zlib.Z_SYNC_FLUSH)
members = ((b'garbage.deflate', 8, b'\xff' * 16, 100, 0),
           (b'garbage.bz2', 12, b'BZh9' + b'\x00' * 16, 100, 0),
           (b'unended.deflate', 8, unended, len(text), zlib.crc32(text)),
           (b'lzma', 14, b'\x00' * 16, 100, 0))
body = b''
central = b''
for name, method, data, size, crc in members:
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, method, 0, 0x21, crc,
                           len(data), size, len(name), 0, 0, 0, 0, 0, len(body)) + name
    body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0x21, crc, len(data),
                        size, len(name), 0) + name + data
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(members), len(members), len(central),
                  len(body), 0)
open('raw.zip', 'wb').write(body + central + end)
)";
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  // The script is written into the folder and run there, so its archives and text.bin land next to
  // each other.
  std::ofstream(folder.path() / "make.py") << script;
  ASSERT_TRUE(RunTool(cd + "python3 make.py"));
  // The text every member encodes, against which all delivered bytes are compared.
  const std::vector<uint8_t> text = ReadBytes((folder.path() / "text.bin").string());
  const auto stated = static_cast<int64_t>(text.size());
  // Only 7zz is tried here; the encrypted cases are skipped when it is absent.
  const bool have_7zz = HaveTool("7zz");
  if (have_7zz) {
    ASSERT_TRUE(RunTool(cd + "7zz a -bd -y -tzip -mem=AES256 -ps3cret aes.zip text.bin"));
    ASSERT_TRUE(RunTool(cd + "7zz a -bd -y -tzip -mem=ZipCrypto -ps3cret crypt.zip text.bin"));
  }

  // Each change alters either the layout handed to the decoder (CRC, size, length, start) or the
  // archive bytes (MAC, cut).
  enum class Change { kNone, kCrc, kLonger, kShorter, kCut, kMac, kMacCut, kHeaderCut, kNoHeader };
  struct Case {
    const char* zip;
    const char* member;
    Change change;
    ZipDecodeStatus status;
    // An empty message means the decoder must report none.
    std::string message;  // a part of the message (empty: none)
    int64_t delivered;    // -1: a part of the text, fewer bytes than stated
  };
  // With the stated size lowered by one, say 100000 to 99999, the decoder stops at 99999 and names
  // that size.
  const std::string run_past = fmt::format("run past the stated size of {} bytes", stated - 1);
  // With the stated size raised by one, the data end after the real size, reported against the
  // raised one.
  const std::string longer = fmt::format("the data end after {} of {} bytes", stated, stated + 1);
  // A cut stream ends early; only the tail of the message is fixed, since where it stops depends
  // on the method.
  const std::string cut_short = fmt::format(" of {} bytes", stated);
  const auto broken = ZipDecodeStatus::kBroken;
  const auto wrong = ZipDecodeStatus::kWrongPassword;
  const std::string not_opened = "the password does not open the member";
  const std::string mac_failed = "the password is wrong or the data fail their authentication code";
  // Each row names an archive and member, the change, the status Verify must give, a piece of its
  // message and the bytes Read must deliver.
  const std::vector<Case> cases = {
      {"methods.zip", "stored", Change::kNone, ZipDecodeStatus::kOk, "", stated},
      {"methods.zip", "deflated", Change::kNone, ZipDecodeStatus::kOk, "", stated},
      {"methods.zip", "bzip2", Change::kNone, ZipDecodeStatus::kOk, "", stated},
      {"methods.zip", "deflated", Change::kNoHeader, ZipDecodeStatus::kOk, "", stated},
      {"methods.zip", "stored", Change::kCrc, broken, "is not the stated", stated},
      {"methods.zip", "deflated", Change::kCrc, broken, "is not the stated", stated},
      {"methods.zip", "bzip2", Change::kCrc, broken, "is not the stated", stated},
      {"methods.zip", "stored", Change::kLonger, broken, longer, stated},
      {"methods.zip", "deflated", Change::kLonger, broken, longer, stated},
      {"methods.zip", "bzip2", Change::kLonger, broken, longer, stated},
      {"methods.zip", "stored", Change::kShorter, broken, run_past, stated - 1},
      {"methods.zip", "deflated", Change::kShorter, broken, run_past, stated - 1},
      {"methods.zip", "bzip2", Change::kShorter, broken, run_past, stated - 1},
      {"methods.zip", "stored", Change::kCut, broken, cut_short, -1},
      {"methods.zip", "deflated", Change::kCut, broken, cut_short, -1},
      {"methods.zip", "bzip2", Change::kCut, broken, cut_short, -1},
      {"raw.zip", "garbage.deflate", Change::kNone, broken,
       "the deflate data are broken after 0 bytes", 0},
      {"raw.zip", "garbage.bz2", Change::kNone, broken, "the bzip2 data are broken after 0 bytes",
       0},
      {"raw.zip", "unended.deflate", Change::kNone, broken,
       fmt::format("the data do not end at the stated size of {} bytes", stated), stated},
      {"raw.zip", "lzma", Change::kNone, ZipDecodeStatus::kMethodNotSupported,
       "compression method 14 (LZMA) is not supported", 0},
      {"aes.zip", "text.bin", Change::kNone, ZipDecodeStatus::kOk, "", stated},
      {"aes.zip", "text.bin", Change::kMac, wrong, mac_failed, stated},
      {"aes.zip", "text.bin", Change::kMacCut, wrong, mac_failed, stated},
      {"aes.zip", "text.bin", Change::kHeaderCut, wrong, not_opened, 0},
      {"crypt.zip", "text.bin", Change::kHeaderCut, wrong, not_opened, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} change {}", c.zip, c.member, static_cast<int>(c.change)));
    // Rows for the encrypted archives are skipped when 7zz made none.
    if ((std::string(c.zip) == "aes.zip" || std::string(c.zip) == "crypt.zip") && !have_7zz) {
      continue;
    }
    // The bytes may be changed below for the MAC cases, so the decoder's source is built from them
    // afterwards.
    std::vector<uint8_t> bytes = ReadBytes((folder.path() / c.zip).string());
    TMemoryStream archive(bytes);
    const ZipDirectory dir = ReadZipDirectory(archive);
    const auto m = std::find_if(dir.Members.begin(), dir.Members.end(),
                                [&](const ZipMember& each) { return each.Name == c.member; });
    ASSERT_NE(m, dir.Members.end());
    // The local header's full size, needed to place the span the decoder is given.
    const auto header_size = ZipLocalHeaderSize(archive, *m);
    ASSERT_TRUE(header_size.has_value());
    // The layout spans the local header and the compressed data; CrcChecked asks the decoder to
    // compare the CRC-32.
    ZipMemberLayout layout{.Start = static_cast<int64_t>(m->LocalHeaderOffset),
                           .Length = *header_size + static_cast<int64_t>(m->CompressedSize),
                           .UncompressedSize = m->UncompressedSize,
                           .Encryption = m->Encryption,
                           .Method = m->Method,
                           .Crc32 = m->Crc32,
                           .CrcChecked = true};
    if (c.change == Change::kCrc) layout.Crc32 ^= 1;
    if (c.change == Change::kLonger) layout.UncompressedSize += 1;
    if (c.change == Change::kShorter) layout.UncompressedSize -= 1;
    // Half the compressed data is taken off the span, so the stream ends part way.
    if (c.change == Change::kCut) layout.Length -= static_cast<int64_t>(m->CompressedSize / 2);
    // Only 5 bytes after the header, too few to open the member with the password.
    if (c.change == Change::kHeaderCut) layout.Length = *header_size + 5;
    // The span starts at the data itself, which the decoder must still read by the stated method.
    if (c.change == Change::kNoHeader) {
      layout.Start += *header_size;
      layout.Length -= *header_size;
    }
    if (m->Encryption != zeNone) {
      // The MAC is checked where the CRC-32 is not: its last byte changed must fail it.
      layout.CrcChecked = false;
      if (c.change == Change::kMac) {
        // The span's last byte is flipped; for AES this lies in the authentication code.
        bytes[static_cast<size_t>(layout.Start + layout.Length - 1)] ^= 1;
      }
      if (c.change == Change::kMacCut) {
        // The archive ends 5 bytes before the member's span does, cutting the authentication code.
        bytes.resize(static_cast<size_t>(layout.Start + layout.Length - 5));
      }
    }
    TMemoryStream source(bytes);
    ZipMemberDecoder decoder(source, layout, "s3cret");
    std::vector<uint8_t> got;
    std::vector<uint8_t> piece(7000);
    // Reads until Read returns 0, keeping every delivered byte.
    while (const int32_t n = decoder.Read(piece.data(), static_cast<int32_t>(piece.size()))) {
      got.insert(got.end(), piece.begin(), piece.begin() + n);
    }
    // Verify runs after the whole read, once the decoder has met the end or the fault.
    EXPECT_EQ(decoder.Verify(), c.status) << decoder.Message();
    if (c.message.empty()) {
      EXPECT_EQ(decoder.Message(), "");
    } else {
      EXPECT_NE(decoder.Message().find(c.message), std::string::npos) << decoder.Message();
      // Every message must start with the member's offset in the span given, as a prefix.
      EXPECT_EQ(decoder.Message().rfind(fmt::format("ZIP member at offset {}: ", layout.Start), 0),
                0u)
          << decoder.Message();
    }
    // A negative count asks only that fewer than the stated bytes came.
    if (c.delivered >= 0) {
      EXPECT_EQ(static_cast<int64_t>(got.size()), c.delivered);
    } else {
      EXPECT_LT(static_cast<int64_t>(got.size()), stated);
    }
    // What was delivered is the text's start, right to the byte.
    ASSERT_LE(got.size(), text.size());
    // Even where decoding fails, each delivered byte must match the text at the same place.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), text.begin()));
  }
}

// Where the local-header walk ends and what it says about the end, for archives made by zip
// and then cut or spoiled: the central directory and end record reached (with the comment), a
// member's data cut by the end of the file (still listed), an unknown signature, a central
// header cut short, members whose sizes follow their data with and without their descriptor,
// and a visitor that stops the walk.
TEST(ZipLocalWalk, EndsWhereTheBytesSay) {
  // Needs zip for both archives; everything else is cut or spoiled from their bytes.
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  TempFolder folder;
  std::string text;
  for (int i = 0; i < 300; ++i) text += fmt::format("line {} of the first member\n", i);
  WriteBytes((folder.path() / "a.txt").string(), std::vector<uint8_t>(text.begin(), text.end()));
  WriteBytes((folder.path() / "b.bin").string(), PatternBytes(5000, 3));
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  // The comment is read from standard input and placed after the end record.
  ASSERT_TRUE(RunTool(cd + "echo the comment | zip -q -z plain.zip a.txt b.bin"));
  // Written to a pipe, the members get their sizes in descriptors after their data.
  ASSERT_TRUE(RunTool(cd + "zip -q - a.txt b.bin | cat > streamed.zip"));
  const std::vector<uint8_t> plain = ReadBytes((folder.path() / "plain.zip").string());
  const std::vector<uint8_t> streamed = ReadBytes((folder.path() / "streamed.zip").string());
  // Where each signature lies.
  const auto find = [](const std::vector<uint8_t>& bytes, uint32_t signature) {
    std::vector<int64_t> at;
    // Every byte offset is tried, so a signature at any alignment is found.
    for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
      if (ByteReader(bytes.data() + i, 4).LE32(0) == signature)
        at.push_back(static_cast<int64_t>(i));
    }
    return at;
  };
  const std::vector<int64_t> local = find(plain, kZipLocalSignature);
  const std::vector<int64_t> central = find(plain, kZipCentralSignature);
  const std::vector<int64_t> end_record = find(plain, kZipEndSignature);
  const std::vector<int64_t> streamed_local = find(streamed, kZipLocalSignature);
  const std::vector<int64_t> descriptor = find(streamed, kZipDescriptorSignature);
  // Two members give two local and two central headers and one end record; any other count would
  // make the offsets below wrong.
  ASSERT_EQ(local.size(), 2u);
  ASSERT_EQ(central.size(), 2u);
  ASSERT_EQ(end_record.size(), 1u);
  ASSERT_EQ(streamed_local.size(), 2u);
  ASSERT_EQ(descriptor.size(), 2u);
  const auto cut = [](const std::vector<uint8_t>& bytes, int64_t size) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + size);
  };
  // The first central header's signature is spoiled, so the walk meets bytes it does not know
  // there.
  std::vector<uint8_t> unknown = plain;
  unknown[static_cast<size_t>(central[0])] = 'X';

  const std::vector<std::string> both = {"a.txt", "b.bin"};
  struct Case {
    const char* what;
    std::vector<uint8_t> zip;
    // Nine exceeds the member count, so in those cases the visitor never stops the walk.
    size_t visits;  // the visitor stops the walk after this many members
    std::vector<std::string> names;
    bool corrupted;
    bool complete;
    int64_t intact;
    int64_t calculated;
  };
  const auto whole = static_cast<int64_t>(plain.size());
  // Worked example: walking all of plain.zip leaves the intact size at the second local header
  // plus 4 and the calculated size at the whole file; stopped after one member they become the
  // first header plus 4 and the second header's offset.
  const std::vector<Case> cases = {
      {"whole", plain, 9, both, false, true, local[1] + 4, whole},
      {"the last member's data cut", cut(plain, central[0] - 100), 9, both, true, false,
       local[1] + 4, central[0]},
      {"an unknown signature", unknown, 9, both, true, false, local[1] + 4, central[0]},
      {"a central header cut", cut(plain, central[0] + 20), 9, both, true, true, local[1] + 4,
       central[0]},
      {"the visitor stops", plain, 1, {"a.txt"}, false, false, local[0] + 4, local[1]},
      {"sizes after the data", streamed, 9, both, false, true, streamed_local[1] + 4,
       static_cast<int64_t>(streamed.size())},
      {"the last descriptor gone",
       cut(streamed, descriptor[1]),
       9,
       {"a.txt"},
       false,
       false,
       streamed_local[1] + 4,
       streamed_local[1]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream stream(c.zip);
    std::vector<std::string> names;
    std::vector<ZipLocalRecord> records;
    // The visitor returns false once it has seen c.visits members, which stops the walk.
    const ZipLocalWalkEnd end = WalkZipLocal(stream, {}, [&](ZipLocalRecord&& record) {
      names.push_back(record.Member.Name);
      records.push_back(std::move(record));
      return names.size() < c.visits;
    });
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(end.Corrupted, c.corrupted);
    EXPECT_EQ(end.Complete, c.complete);
    EXPECT_EQ(end.IntactSize, c.intact);
    EXPECT_EQ(end.CalculatedSize, c.calculated);
    // The member sizes are the data's, also where a descriptor gives them.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].Member.UncompressedSize, text.size());
    // The CRC is computed with zlib over the text and compared with the header's value.
    EXPECT_EQ(records[0].Header.Crc32, crc32(0, reinterpret_cast<const Bytef*>(text.data()),
                                             static_cast<uInt>(text.size())));
    if (records.size() > 1) EXPECT_EQ(records[1].Member.UncompressedSize, 5000u);
  }
  // Reaching the end record: its offset and the comment, the last central header walked over.
  TMemoryStream stream(plain);
  // A visitor that never stops, so the walk reaches the end record.
  const ZipLocalWalkEnd end = WalkZipLocal(stream, {}, [](ZipLocalRecord&&) { return true; });
  // The last central header walked over is the second one.
  EXPECT_EQ(end.CentralHeaderOffset, central[1]);
  ASSERT_TRUE(end.CentralHeader.has_value());
  EXPECT_EQ(end.EndRecordOffset, end_record[0]);
  ASSERT_TRUE(end.EndRecord.has_value());
  // rfind from 0 tests that the comment begins with the echoed line.
  EXPECT_EQ(end.Comment.rfind("the comment", 0), 0u) << end.Comment;
}

// 65600 members exceed the 65535 an end record can count, so the ZIP64 end record gives the count;
// one more member is forced to ZIP64.
TEST(ZipArchive, PythonZip64WithManyMembers) {
  TempFolder folder;
  const auto path = folder.path() / "z64.zip";
  const std::string script =
      // Written in memory first: a file would take a few system calls per member.
      "import io,zipfile,sys\n"
      "b=io.BytesIO()\n"
      "z=zipfile.ZipFile(b,'w',zipfile.ZIP_DEFLATED)\n"
      "for i in range(65600): z.writestr('m/%d'%i, str(i))\n"
      "with z.open('forced.bin','w',force_zip64=True) as f: f.write(bytes(range(256))*100)\n"
      "z.close()\n"
      "open(sys.argv[1],'wb').write(b.getvalue())\n";
  std::ofstream((folder.path() / "make.py").string()) << script;
  ASSERT_TRUE(RunTool("python3 " + ShellQuote((folder.path() / "make.py").string()) + " " +
                      ShellQuote(path.string())));
  TFileStream archive(path.string(), TFileStream::kOpenRead);
  const ZipDirectory dir = ReadZipDirectory(archive);
  EXPECT_TRUE(dir.Complete);
  // 65600 small members plus forced.bin.
  ASSERT_EQ(dir.Members.size(), 65601u);
  // The first member, the one at the 16-bit limit and the last small member.
  for (size_t i : {size_t{0}, size_t{65535}, size_t{65599}}) {
    const std::string text = std::to_string(i);
    EXPECT_EQ(dir.Members[i].Name, "m/" + text);
    EXPECT_EQ(ReadMember(archive, dir.Members[i], ""),
              std::vector<uint8_t>(text.begin(), text.end()));
  }
  // 256 bytes repeated 100 times, 25600 bytes in all, as the script writes them.
  std::vector<uint8_t> expected;
  for (int r = 0; r < 100; ++r) {
    for (int b = 0; b < 256; ++b) expected.push_back(static_cast<uint8_t>(b));
  }
  // forced.bin was written last and is read through its ZIP64 local header.
  EXPECT_EQ(ReadMember(archive, dir.Members.back(), ""), expected);
}

// A member past 4 GiB must be listed with its 64-bit size and read at offsets above 32 bits, all
// from a file that is mostly holes.
TEST(ZipArchive, Zip64MemberOver4GiBIsReadFromASparseArchive) {
  // A stored member of 4.5 GiB (zeros but for a marker) in a sparse file: ZIP64 extra fields,
  // the ZIP64 end record and its locator, written here so that the test stays cheap.
  TempFolder folder;
  const auto path = folder.path() / "huge.zip";
  const std::string script = R"(
import struct,sys
size=4*1024**3+512*1024**2
name=b'huge.bin'
with open(sys.argv[1],'wb') as f:
  extra=struct.pack('<HHQQ',1,16,size,size)
  f.write(struct.pack('<IHHHHHIIIHH',0x04034B50,45,0,0,0,0x21,0,0xFFFFFFFF,0xFFFFFFFF,len(name),len(extra))+name+extra)
  data=f.tell()
  f.seek(data+4*1024**3+7); f.write(b'MID')
  f.seek(data+size-4); f.write(b'TAIL')
  cd=f.tell()
  extra=struct.pack('<HHQQQ',1,24,size,size,0)
  f.write(struct.pack('<IHHHHHHIIIHHHHHII',0x02014B50,45,45,0,0,0,0x21,0,0xFFFFFFFF,0xFFFFFFFF,len(name),len(extra),0,0,0,0,0xFFFFFFFF)+name+extra)
  cdsize=f.tell()-cd
  e64=f.tell()
  f.write(struct.pack('<IQHHIIQQQQ',0x06064B50,44,45,45,0,0,1,1,cdsize,cd))
  f.write(struct.pack('<IIQI',0x07064B50,0,e64,1))
  f.write(struct.pack('<IHHHHIIH',0x06054B50,0,0,0xFFFF,0xFFFF,0xFFFFFFFF,0xFFFFFFFF,0))
)";
  std::ofstream((folder.path() / "make.py").string()) << script;
  ASSERT_TRUE(RunTool("python3 " + ShellQuote((folder.path() / "make.py").string()) + " " +
                      ShellQuote(path.string())));
  // 4831838208 is 4 GiB plus 512 MiB, the size the script gives the member.
  if (HaveTool("unzip")) {
    // The independent reader agrees on the listing.
    EXPECT_TRUE(RunTool("unzip -l " + ShellQuote(path.string()) + " | grep -q 4831838208"));
  }
  TFileStream archive(path.string(), TFileStream::kOpenRead);
  const ZipDirectory dir = ReadZipDirectory(archive);
  ASSERT_TRUE(dir.Complete);
  ASSERT_EQ(dir.Members.size(), 1u);
  const ZipMember& m = dir.Members[0];
  // Both headers hold 0xFFFFFFFF for the sizes, so they come from the ZIP64 extra fields.
  EXPECT_TRUE(m.Zip64);
  EXPECT_EQ(m.UncompressedSize, 4831838208u);
  TDataInfo root;
  auto info = MakeZipMemberInfo(archive, m, &root);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->DataSize(), 4831838208);
  auto reader = info->CreateDataReader(&archive);
  // Seeks the reader and reads n bytes; a negative count gives an empty string.
  const auto read_at = [&](int64_t at, int32_t n) {
    std::string out(static_cast<size_t>(n), '?');
    reader->SetPosition(at);
    out.resize(static_cast<size_t>(std::max(0, reader->Read(out.data(), n))));
    return out;
  };
  // 4294967303 is 4 GiB plus 7, where the script wrote MID.
  EXPECT_EQ(read_at(4294967303, 3), "MID");
  // 4831838204 is the size minus 4; of the 8 bytes asked, only the 4 up to the end come back.
  EXPECT_EQ(read_at(4831838204, 8), "TAIL");  // cut at the member's end
  // The start of the member is a hole in the sparse file and reads as zeros.
  EXPECT_EQ(read_at(0, 2), std::string(2, '\0'));
}

TEST(ZipArchive, SplitArchiveJoinsPartsAndStopsAtAMissingOne) {
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  TempFolder folder;
  const auto files = WriteTree(folder.path());
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  // Parts of 64 KiB: the 300000-byte binary alone spans several of them.
  ASSERT_TRUE(RunTool(cd + "zip -q -r -s 64k split.zip t"));
  const std::string last = (folder.path() / "split.zip").string();
  uint32_t disks = 0;
  {
    TFileStream last_part(last, TFileStream::kOpenRead);
    // Only the last part is open, so every disk start is given as 0; only the disk count is taken
    // from it.
    const auto dir = ReadZipCentralDirectory(last_part, [](uint32_t) { return int64_t{0}; });
    ASSERT_TRUE(dir);
    disks = dir->DiskCount;
  }
  // The split must have at least four parts, or removing the third below would test nothing.
  ASSERT_GE(disks, 4u);
  {
    // PartNames turns the last part's name and the disk count into the list of part files.
    ZipPartsStream parts(ZipPartsStream::PartNames(last, disks));
    ASSERT_TRUE(parts.Complete());
    // Maps a disk number to that part's start in the joined stream, so member offsets within a
    // disk become stream offsets.
    const ZipDiskStart starts = [&](uint32_t d) { return parts.DiskStart(d); };
    const ZipDirectory dir = ReadZipDirectory(parts, starts);
    EXPECT_TRUE(dir.Complete);
    size_t compared = 0;
    for (const ZipMember& m : dir.Members) {
      if (m.IsFolder()) continue;
      SCOPED_TRACE(m.Name);
      EXPECT_EQ(ReadMember(parts, m, "", starts), files.at(m.Name));
      ++compared;
    }
    EXPECT_EQ(compared, files.size());
  }
  // Without the third part, the big member (which runs through it) reads only up to that part.
  std::filesystem::remove(folder.path() / "split.z03");
  ZipPartsStream parts(ZipPartsStream::PartNames(last, disks));
  EXPECT_FALSE(parts.Complete());
  // Disk 1 is still placed, while disk 2 and any later one have no start.
  ASSERT_TRUE(parts.DiskStart(1));
  EXPECT_FALSE(parts.DiskStart(2));
  TFileStream last_part(last, TFileStream::kOpenRead);
  const auto dir = ReadZipCentralDirectory(last_part, [](uint32_t) { return int64_t{0}; });
  ASSERT_TRUE(dir);
  const ZipDiskStart starts = [&](uint32_t d) { return parts.DiskStart(d); };
  for (const ZipMember& m : dir->Members) {
    if (m.IsFolder() || m.Name != "t/big.bin") continue;
    // The member must begin before the missing part for the partial read to mean anything.
    ASSERT_LT(m.Disk, 2u);
    TDataInfo root;
    auto info = MakeZipMemberInfo(parts, m, &root, starts);
    ASSERT_TRUE(info);
    auto reader = info->CreateDataReader(&parts);
    // Room for more than the 300000 bytes the member holds.
    std::vector<uint8_t> out(400000);
    const int32_t n = reader->Read(out.data(), static_cast<int32_t>(out.size()));
    // Never bytes of a later part: what was read is a true prefix of the file, or nothing.
    ASSERT_GE(n, 0);
    const auto& expected = files.at("t/big.bin");
    // The whole file cannot come back, since part of it lay in the removed part.
    ASSERT_LT(static_cast<size_t>(n), expected.size());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, expected.begin()));
  }
}

// Names that look like paths out of a folder or hold control bytes must come back unchanged, and
// their members must read.
TEST(ZipArchive, HostileNamesAreKeptAsData) {
  // A stored archive written by hand: names with "..", an absolute path and control bytes.
  const std::vector<std::string> names = {
      "../../etc/passwd", "/abs/path", std::string("a\x01\x1b[31m", 7), std::string("\x80\xE9", 2)};
  std::vector<uint8_t> zip;
  std::vector<uint8_t> central;
  for (const std::string& name : names) {
    const auto offset = static_cast<uint32_t>(zip.size());
    const auto name_length = static_cast<uint16_t>(name.size());
    // Local header: version, flags, method, time, date; CRC-32 and sizes; name and extra lengths.
    AppendLE(zip, kZipLocalSignature);
    // Version 10, flags 0, method 0 (stored), time 0 and date 0x21.
    for (const uint16_t v : {10, 0, 0, 0, 0x21}) AppendLE(zip, v);
    // Every member holds the same single byte, so the CRC-32 and both sizes are the same for all.
    for (const uint32_t v : {0x8587D865u, 1u, 1u}) AppendLE(zip, v);
    for (const uint16_t v : {name_length, uint16_t{0}}) AppendLE(zip, v);
    zip.insert(zip.end(), name.begin(), name.end());
    // The one data byte of each member.
    zip.push_back('x');
    // Central header: as the local one after the version made by, then comment length, disk,
    // internal and external attributes and the local header's offset.
    AppendLE(central, kZipCentralSignature);
    // Version made by, then the same five fields as the local header.
    for (const uint16_t v : {20, 10, 0, 0, 0, 0x21}) AppendLE(central, v);
    for (const uint32_t v : {0x8587D865u, 1u, 1u}) AppendLE(central, v);
    for (const uint16_t v : {name_length, uint16_t{0}, uint16_t{0}, uint16_t{0}, uint16_t{0}}) {
      AppendLE(central, v);
    }
    // External attributes 0, then the local header's offset recorded above.
    for (const uint32_t v : {0u, offset}) AppendLE(central, v);
    central.insert(central.end(), name.begin(), name.end());
  }
  // The central directory follows the last member's data.
  const auto dir_offset = static_cast<uint32_t>(zip.size());
  zip.insert(zip.end(), central.begin(), central.end());
  const size_t end_at = zip.size();
  AppendLE(zip, kZipEndSignature);
  // This disk, the directory's disk, and 4 records on this disk and in all.
  for (const uint16_t v : {0, 0, 4, 4}) AppendLE(zip, v);
  for (const uint32_t v : {static_cast<uint32_t>(central.size()), dir_offset}) AppendLE(zip, v);
  // No archive comment.
  AppendLE(zip, uint16_t{0});
  TMemoryStream stream(zip);
  const ZipDirectory dir = ReadZipDirectory(stream);
  ASSERT_EQ(dir.Members.size(), 4u);
  EXPECT_EQ(dir.Members[0].Name, names[0]);
  EXPECT_EQ(dir.Members[1].Name, names[1]);
  EXPECT_EQ(dir.Members[2].Name, names[2]);
  // Bytes above 0x7F are read as code page 437 and turned into UTF-8.
  EXPECT_EQ(dir.Members[3].Name, "\xC3\x87\xCE\x98");  // code page 437: Ç Θ
  for (const ZipMember& m : dir.Members)
    EXPECT_EQ(ReadMember(stream, m, ""), std::vector<uint8_t>{'x'});

  // Broken directories: a record that is no record or is cut short keeps the members before
  // it; a directory that is not where the end record says lists none; a ZIP64 locator whose
  // record is not where it points is passed over.
  const size_t third = dir_offset + 46 + names[0].size() + 46 + names[1].size();
  // Returns a copy of the archive with a little-endian value of the given width written at one
  // offset.
  const auto changed = [&](size_t at, uint64_t value, int bytes) {
    std::vector<uint8_t> b = zip;
    PutLE(b, at, value, bytes);
    return b;
  };
  std::vector<uint8_t> locator;  // on disk 0, at offset 7 (inside the first local header)
  AppendLE(locator, kZipEnd64LocatorSignature);
  AppendLE(locator, uint32_t{0});
  AppendLE(locator, uint64_t{7});
  AppendLE(locator, uint32_t{1});
  // Inserted right before the end record, where a reader looks for a ZIP64 locator.
  std::vector<uint8_t> with_locator = zip;
  with_locator.insert(with_locator.begin() + static_cast<ptrdiff_t>(end_at), locator.begin(),
                      locator.end());
  struct Broken {
    const char* what;
    std::vector<uint8_t> zip;
    size_t members;
    bool complete;
  };
  // Each case gives the member count still listed and whether the directory is called complete.
  const std::vector<Broken> broken = {
      {"the third record's signature spoiled", changed(third, 'Q', 1), 2, false},
      {"the third record's name runs past the end", changed(third + 28, 0xFFFF, 2), 2, false},
      {"one record more stated than stands", changed(end_at + 10, 5, 2), 4, false},
      {"the directory is not where the end record says", changed(end_at + 16, dir_offset + 1, 4), 0,
       false},
      {"a ZIP64 locator that points at no record", with_locator, 4, true},
  };
  for (const Broken& c : broken) {
    SCOPED_TRACE(c.what);
    TMemoryStream s(c.zip);
    const auto d = ReadZipCentralDirectory(s);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Complete, c.complete);
    EXPECT_EQ(d->Members.size(), c.members);
    // The members kept must be the first ones, in order.
    for (size_t i = 0; i < std::min(c.members, d->Members.size()); ++i) {
      EXPECT_EQ(d->Members[i].Name, dir.Members[i].Name);
    }
  }
  // Cut archives list nothing beyond what their bytes hold.
  for (size_t keep = 0; keep < zip.size(); keep += 7) {
    TMemoryStream s(std::vector<uint8_t>(zip.begin(), zip.begin() + static_cast<ptrdiff_t>(keep)));
    const ZipDirectory d = ReadZipDirectory(s);
    EXPECT_LE(d.Members.size(), 4u);
    // The reads' results are not checked; each member of a cut archive only has to be read
    // through.
    for (const ZipMember& m : d.Members) ReadMember(s, m, "");
  }
}

}  // namespace
}  // namespace ds
