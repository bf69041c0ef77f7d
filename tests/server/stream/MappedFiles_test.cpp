// Image files named by the device map, served to a client over loopback: a file swapped after
// the map was read is never served, a file in a folder others can write is refused, and a
// file that ends inside a sector is served to its end.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "server/stream/UDPDataStream.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::Bytes;
using testing::RawClient;
using testing::ServerHarness;
using testing::TempFolder;

bool LogHasPart(const ServerHarness& h, const std::string& part) {
  const std::vector<std::string> log = h.Log();
  return std::any_of(log.begin(), log.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// A local user who can write the image's folder swaps it for a link to a file only the
// server may read, after the server read its map.
TEST(MappedFiles, AnImageSwappedForALinkAfterLoadingIsNotServed) {
  ServerHarness h;
  const auto secret = h.folder() / "secret";
  std::ofstream(secret) << std::string(8192, 'S');
  const auto image = h.folder() / "disk0.img";
  std::filesystem::rename(image, h.folder() / "disk0.kept");
  std::filesystem::create_symlink(secret, image);

  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  // The open is refused with its reason: no instance that could not read holds a place.
  EXPECT_EQ(c.Open(0), 0);
  EXPECT_EQ(h.server().OpenInstanceCount(), 0);
  EXPECT_TRUE(LogHasPart(h, "Open Refused - drive 0 cannot be opened: \\\\.\\PHYSICALDRIVE0 (" +
                                image.string() + ") is now a symbolic link"));

  // The image put back is served again.
  std::filesystem::remove(image);
  std::filesystem::rename(h.folder() / "disk0.kept", image);
  const int32_t again = c.Open(0);
  const auto bytes = c.Read(again, 0, 4096);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), h.disk(0).begin()));
}

// The owner of an image's folder removes the image after the server loaded its drives and
// copies another file to its name while no instance has it open (ext4 then often hands the
// freed inode number back, so device and inode could compare equal): the other file's bytes
// are never served. Whether the inode number came back is noted; the test holds either way.
// The folder's owner is the server's user, or another user (files made by the test running
// as root).
void RemoveAndCopyAnotherFile(std::optional<uint32_t> other_owner) {
  TempFolder outside;
  const auto folder = outside.path() / "cases";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const auto image = folder / "disk.img";
  const Bytes original = testing::MixedDisk(64 << 10, 7);
  const Bytes other(64 << 10, 0x5A);
  const auto write = [&](const Bytes& bytes) {
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (other_owner) ASSERT_EQ(::chown(image.c_str(), *other_owner, *other_owner), 0);
  };
  write(original);
  if (other_owner) ASSERT_EQ(::chown(folder.c_str(), *other_owner, *other_owner), 0);
  ServerHarness h({.map_extra = "PHYSICALDRIVE2 = " + image.string() + "\n", .extra_drives = 1});

  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  const ino_t inode = st.st_ino;
  std::filesystem::remove(image);
  write(other);
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  ::testing::Test::RecordProperty("same_inode_number", st.st_ino == inode ? "yes" : "no");

  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  // The open is refused with its reason logged: no instance that could not read is answered
  // and counted toward the caps.
  const int32_t instance = c.Open(2);
  EXPECT_EQ(instance, 0);
  EXPECT_EQ(h.server().OpenInstanceCount(), 0);
  EXPECT_TRUE(LogHasPart(h, "Open Refused - drive 2 cannot be opened: \\\\.\\PHYSICALDRIVE2 (" +
                                image.string() + ") is not the file the device map named"));
  if (instance == 0) return;
  for (const int64_t offset : {int64_t{0}, int64_t{32 << 10}}) {
    const auto bytes = c.Read(instance, offset, 4096);
    if (!bytes) continue;  // refused: as good as the original
    EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), original.begin() + offset))
        << "offset " << offset;
  }
}

TEST(MappedFiles, AnImageRemovedAndReplacedByACopyIsNeverServed) { RemoveAndCopyAnotherFile({}); }

TEST(MappedFiles, AnImageOfAnotherUserRemovedAndReplacedByACopyIsNeverServed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "files of another owner need root to make, and this test does not run as root";
  }
  RemoveAndCopyAnotherFile(65534);  // nobody
}

TEST(MappedFiles, AFileInAFolderOthersCanWriteIsRefusedAndAnOddSizedImageIsServedPadded) {
  TempFolder outside;
  const auto open = outside.path() / "open";
  std::filesystem::create_directory(open);
  std::ofstream(open / "x.img") << std::string(4096, 'X');
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  constexpr size_t kOdd = (1 << 20) + 265;
  ServerHarness h({.disk_sizes = {3 << 20, kOdd},
                   .map_extra = "PHYSICALDRIVE2 = " + (open / "x.img").string() + "\n"});
  EXPECT_TRUE(h.LogHas("Device map line 4: \\\\.\\PHYSICALDRIVE2 (" + (open / "x.img").string() +
                       ") is not served: its folder " + open.string() +
                       " can be written by others (permissions 0777)"));
  EXPECT_TRUE(h.LogHas("  Drives Found: 2"));
  EXPECT_TRUE(LogHasPart(
      h,
      "  Drive: \\\\.\\PHYSICALDRIVE1       1.00 MB (the image file of 1048841 bytes ends "
      "inside a sector: served as 1049088 bytes, its last sector padded with 247 zero bytes)"));
  EXPECT_FALSE(LogHasPart(h, "PHYSICALDRIVE0       3.00 MB ("));

  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  const int32_t instance = c.Open(1);
  ASSERT_NE(instance, 0);
  const auto tail = c.Read(instance, 1 << 20, 512);
  ASSERT_TRUE(tail);
  Bytes expected(h.disk(1).begin() + (1 << 20), h.disk(1).end());
  expected.resize(512, 0);
  EXPECT_EQ(*tail, expected);
  EXPECT_FALSE(c.Read(instance, (1 << 20) + 512, 512));  // past the served end
}

}  // namespace
}  // namespace ds
