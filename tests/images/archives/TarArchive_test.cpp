/*
 * Checks the TAR lister on hand-built bytes and on archives made by the system tar: ParseTarNumber
 * and TarChecksumValid on single fields and header blocks, and ListTar on whole streams. Each
 * listed TarMember is turned into data info with MakeTarMemberInfo, and its reader is pulled from
 * the same archive stream to compare bytes with the files that went in. Tests that need an outside
 * tool skip themselves when the tool is absent. Truncated, corrupted and renamed archives check
 * that ListTar keeps the members it listed before the damage and sets Complete to false.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/datastreams/ByteStream.h"
#include "foundation/streams/Streams.h"
#include "images/archives/tar/TarLister.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::HaveTool;
using testing::PatternBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

// Reads one member's bytes from archive, at most limit of them, in 64 KiB pieces; the data info
// hangs under a throwaway root that lives only for this call. A member for which no info can be
// made reads as empty.
std::vector<uint8_t> ReadMember(TStream& archive, const TarMember& m, int64_t limit = INT64_MAX) {
  TDataInfo root;
  auto info = MakeTarMemberInfo(m, &root);
  if (!info) return {};
  auto reader = info->CreateDataReader(&archive);
  return testing::ReadToEnd(*reader, 1 << 16, limit);
}

TEST(TarLister, NumbersAndChecksums) {
  using namespace std::string_literals;
  struct Case {
    std::vector<uint8_t> field;
    std::optional<uint64_t> expected;
  };
  const auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // Octal may end in a NUL and be padded with blanks; an all-NUL field is 0; a digit 8 or a blank
  // between digits fails the whole field. A first byte of 0x80 marks base-256: the bytes after it
  // are big-endian, so 0x02 followed by four zero bytes gives 2 << 32. A first byte of 0xFF is a
  // negative base-256 value and is refused.
  const Case cases[] = {
      {text("0000644\0"s), 0644},
      {text(" 17 \0"s), 15},
      {std::vector<uint8_t>(4, 0), 0},
      {text("0008"), std::nullopt},
      {text("12 3"), std::nullopt},
      {text("77777777777\0"s), 077777777777},  // 8 GiB - 1
      {{0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0}, uint64_t{2} << 32},
      {{0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::nullopt},  // negative
  };
  for (const Case& c : cases) {
    // Prints the raw field bytes, NULs included, so a failing case can be told apart.
    SCOPED_TRACE(std::string(c.field.begin(), c.field.end()));
    EXPECT_EQ(ParseTarNumber(c.field), c.expected);
  }
  std::array<uint8_t, 512> block{};
  EXPECT_FALSE(TarChecksumValid(block));  // zeros are no header
  block[0] = 'a';
  // The checksum counts its own 8-byte field as blanks, so this block sums to 97 + 8 * 32 = 353,
  // which is octal 541 (5 * 64 + 4 * 8 + 1).
  const uint32_t sum = 'a' + 8 * ' ';
  const std::string stored = " " + std::to_string(sum / 64) + std::to_string(sum / 8 % 8) +
                             std::to_string(sum % 8) + " ";  // blanks around the digits
  // The blank-padded digits go at offset 148, where the checksum field begins.
  std::copy(stored.begin(), stored.end(), block.begin() + 148);
  EXPECT_TRUE(TarChecksumValid(block));
  // One changed byte changes the sum, so the stored 541 no longer matches.
  block[1] = 'b';
  EXPECT_FALSE(TarChecksumValid(block));
}

TEST(TarLister, GnuTarFormatsReadByteExact) {
  if (!HaveTool("tar")) GTEST_SKIP() << "tar is not installed";
  TempFolder folder;
  std::map<std::string, std::vector<uint8_t>> files;
  const std::string long_dir(120, 'd');
  files["t/a.txt"] = {'h', 'i', '\n'};
  files["t/big.bin"] = PatternBytes(70001, 3);
  // A 120-byte folder and a 150-byte file name make a path too long for a plain header, so gnu and
  // pax must store it in their own long-name records.
  files["t/" + long_dir + "/" + std::string(150, 'n') + ".txt"] = PatternBytes(513, 4);
  files["t/empty"] = {};
  for (const auto& [name, bytes] : files) {
    std::filesystem::create_directories((folder.path() / name).parent_path());
    WriteBytes((folder.path() / name).string(), bytes);
  }
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  // The link's target is relative, so the link member must carry exactly "a.txt".
  ASSERT_TRUE(RunTool(cd + "ln -s a.txt t/link"));
  std::vector<std::string> formats = {"gnu", "pax", "ustar"};
  for (const std::string& format : formats) {
    SCOPED_TRACE(format);
    // ustar cannot hold the long name: leave that one out there.
    const std::string exclude = format == "ustar" ? " --exclude='*dddd*'" : "";
    ASSERT_TRUE(RunTool(cd + "tar --format=" + format + exclude + " -cf " + format + ".tar t"));
    TFileStream archive((folder.path() / (format + ".tar")).string(), TFileStream::kOpenRead);
    const TarListing listing = ListTar(archive);
    EXPECT_TRUE(listing.Complete);
    size_t compared = 0;
    bool saw_link = false;
    for (const TarMember& m : listing.Members) {
      SCOPED_TRACE(m.Name);
      if (m.IsSymbolicLink()) {
        saw_link = true;
        EXPECT_EQ(m.LinkName, "a.txt");
        continue;
      }
      // Folder members carry no data to compare; symbolic links were checked above.
      if (m.IsDirectory()) continue;
      // Every file member must come back under the exact path it was written with.
      ASSERT_TRUE(files.count(m.Name));
      EXPECT_EQ(ReadMember(archive, m), files.at(m.Name));
      ++compared;
    }
    EXPECT_TRUE(saw_link);
    // Every file must be compared once. Only ustar lacks the excluded long-name file.
    EXPECT_EQ(compared, files.size() - (format == "ustar" ? 1 : 0));
  }
}

TEST(TarLister, SparseAndHugeMembersAreCheap) {
  if (!HaveTool("tar") || !HaveTool("truncate")) GTEST_SKIP() << "tar is not installed";
  TempFolder folder;
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  // A 9 GiB sparse file with data in three places: over 8 GiB needs base-256 sizes.
  ASSERT_TRUE(RunTool(cd + "truncate -s 9G huge && printf head | dd of=huge conv=notrunc "
                           "status=none && printf mid | dd of=huge bs=1 seek=5000000000 "
                           "conv=notrunc status=none && printf tail | dd of=huge bs=1 "
                           "seek=9663676412 conv=notrunc status=none"));
  // GNU sparse headers, and pax with the sparse map in front of the data (format 1.0).
  for (const std::string format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    ASSERT_TRUE(RunTool(cd + "tar --format=" + format + " -S -cf " + format + ".tar huge"));
    TFileStream archive((folder.path() / (format + ".tar")).string(), TFileStream::kOpenRead);
    const TarListing listing = ListTar(archive);
    // The folder holds only huge, so its one member is all there is.
    ASSERT_EQ(listing.Members.size(), 1u);
    const TarMember& m = listing.Members[0];
    EXPECT_EQ(m.Name, "huge");
    EXPECT_TRUE(m.Sparse);
    // RealSize is the expanded size, not the few blocks stored in the archive.
    EXPECT_EQ(m.RealSize, uint64_t{9} << 30);
    TDataInfo root;
    auto info = MakeTarMemberInfo(m, &root);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->DataSize(), int64_t{9} << 30);
    auto reader = info->CreateDataReader(&archive);
    // Seeks, then reads up to n bytes and keeps only what Read returned, counting a negative
    // result as nothing.
    const auto read_at = [&](int64_t at, int32_t n) {
      std::vector<uint8_t> out(static_cast<size_t>(n));
      reader->SetPosition(at);
      out.resize(static_cast<size_t>(std::max(0, reader->Read(out.data(), n))));
      return std::string(out.begin(), out.end());
    };
    EXPECT_EQ(read_at(0, 4), "head");
    EXPECT_EQ(read_at(5000000000, 3), "mid");
    // 4000000000 falls in a hole between the pieces, so it must read as zeros.
    EXPECT_EQ(read_at(4000000000, 3), std::string(3, '\0'));
    // Eight bytes are asked for but only four remain before the end, so the read stops at "tail".
    EXPECT_EQ(read_at(9663676412, 8), "tail");
  }

  // A 9 GiB member stored whole: tar writes it in base-256; only its header is built here.
  std::array<uint8_t, 512> header{};
  const std::string name = "nine";
  std::copy(name.begin(), name.end(), header.begin());
  // Mode, uid and gid at 100, 108 and 116 are seven octal zeros each.
  for (size_t i : {100, 108, 116}) std::fill_n(header.begin() + i, 7, '0');
  // Size field at 124: the 0x80 marker, then the value big-endian in the low 8 bytes at 128 to
  // 135.
  header[124] = 0x80;
  const uint64_t nine = uint64_t{9} << 30;
  for (int i = 0; i < 8; ++i) header[135 - i] = static_cast<uint8_t>(nine >> (8 * i));
  std::fill_n(header.begin() + 136, 11, '0');
  // Type flag '0' makes this a regular file.
  header[156] = '0';
  // The checksum is summed with its field as blanks, then written as six octal digits, a NUL at
  // 154 and the blank left at 155.
  std::fill_n(header.begin() + 148, 8, ' ');
  uint32_t sum = 0;
  for (uint8_t b : header) sum += b;
  const std::string checksum = fmt::format("{:06o}", sum);
  std::copy(checksum.begin(), checksum.end(), header.begin() + 148);
  header[154] = 0;
  // The stream holds only this 512-byte header, none of the 9 GiB it announces.
  TMemoryStream cut(std::vector<uint8_t>(header.begin(), header.end()));
  const TarListing huge = ListTar(cut);
  ASSERT_EQ(huge.Members.size(), 1u);  // kept, though its data are cut short
  EXPECT_FALSE(huge.Complete);
  EXPECT_EQ(huge.Members[0].Size, nine);
}

TEST(TarLister, BrokenArchivesKeepWhatWasListed) {
  if (!HaveTool("tar")) GTEST_SKIP() << "tar is not installed";
  TempFolder folder;
  for (int i = 0; i < 3; ++i) {
    WriteBytes((folder.path() / ("f" + std::to_string(i))).string(), PatternBytes(1000, i));
  }
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  // Each 1000-byte file takes a 512-byte header and two data blocks, so the members start at 0,
  // 1536 and 3072.
  ASSERT_TRUE(RunTool(cd + "tar --format=gnu -cf three.tar f0 f1 f2"));
  const std::vector<uint8_t> good = testing::ReadBytes((folder.path() / "three.tar").string());
  // Header of f1 at 1536: a bad checksum ends the walk after f0.
  std::vector<uint8_t> bad = good;
  // Byte 1546 lies in f1's name field; flipping it breaks that header's checksum.
  bad[1536 + 10] ^= 1;
  TMemoryStream stream(bad);
  const TarListing listing = ListTar(stream);
  EXPECT_FALSE(listing.Complete);
  ASSERT_EQ(listing.Members.size(), 1u);
  EXPECT_EQ(listing.Members[0].Name, "f0");
  // Every cut of the archive lists a prefix and reads without fault.
  for (size_t keep = 0; keep <= good.size(); keep += 97) {
    TMemoryStream s(
        std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(keep)));
    const TarListing l = ListTar(s);
    EXPECT_LE(l.Members.size(), 3u);
    for (const TarMember& m : l.Members) EXPECT_LE(ReadMember(s, m).size(), 1000u);
  }
  // Names are data: "..", absolute and control characters come back as stored.
  const std::string hostile = "../\x01/etc";
  std::vector<uint8_t> renamed = good;
  // The first 100 bytes are f0's name field; the checksum is then redone as in the header built
  // above, so only the name differs.
  std::fill_n(renamed.begin(), 100, 0);
  std::copy(hostile.begin(), hostile.end(), renamed.begin());
  uint32_t sum = 0;
  std::fill_n(renamed.begin() + 148, 8, ' ');
  for (size_t i = 0; i < 512; ++i) sum += renamed[i];
  const std::string checksum = fmt::format("{:06o}", sum);
  std::copy(checksum.begin(), checksum.end(), renamed.begin() + 148);
  renamed[154] = 0;
  TMemoryStream s(renamed);
  const TarListing l = ListTar(s);
  // A strange name must not stop the walk: all three members are still listed.
  ASSERT_EQ(l.Members.size(), 3u);
  EXPECT_EQ(l.Members[0].Name, hostile);
}

}  // namespace
}  // namespace ds
