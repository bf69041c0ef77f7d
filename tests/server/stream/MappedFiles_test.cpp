// Image files named by the device map, served to a client over loopback: a file swapped after
// the map was read is never served, a file in a folder others can write is refused, and a
// file that ends inside a sector is served to its end.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
  const int32_t instance = c.Open(0);
  ASSERT_NE(instance, 0);  // registered all the same; its reads fail
  EXPECT_FALSE(c.Read(instance, 0, 4096));
  EXPECT_FALSE(c.Read(instance, 1 << 20, 512));

  // The image put back is served again.
  std::filesystem::remove(image);
  std::filesystem::rename(h.folder() / "disk0.kept", image);
  const int32_t again = c.Open(0);
  const auto bytes = c.Read(again, 0, 4096);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), h.disk(0).begin()));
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
