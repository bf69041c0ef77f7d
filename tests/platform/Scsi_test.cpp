/*
 * Checks that the ScsiCdb builders give exact command bytes and that IsReadOnlyCommand accepts
 * each of them while refusing writes, cache flushes, other service actions and wrong lengths. It
 * also checks how ScsiResult judges success, completion and the sense key, and that
 * NoScsiTransport sends nothing.
 */
#include "platform/Scsi.h"

#include <gtest/gtest.h>

#include <numeric>

namespace ds {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the span into a vector so EXPECT_EQ can compare and print whole byte sequences.
Bytes ToVector(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(ScsiCdb, BuildersGiveTheExactBytes) {
  struct Case {
    const char* what;
    ScsiCdb cdb;
    Bytes bytes;
  };
  // READ(10) puts the LBA big-endian in bytes 2-5 and the block count in bytes 7-8, so 32 becomes
  // 0x00 0x20. READ(16) puts the LBA in bytes 2-9 and the count in bytes 10-13, so LBA 0x100000000
  // puts 0x01 in byte 5.
  const Case cases[] = {
      {"standard INQUIRY", ScsiCdb::Inquiry(0, 0xF0), {0x12, 0x00, 0x00, 0x00, 0xF0, 0x00}},
      {"INQUIRY VPD 80h", ScsiCdb::Inquiry(0x80, 0xF0), {0x12, 0x01, 0x80, 0x00, 0xF0, 0x00}},
      {"INQUIRY VPD B0h", ScsiCdb::Inquiry(0xB0, 0xF0), {0x12, 0x01, 0xB0, 0x00, 0xF0, 0x00}},
      {"READ CAPACITY(10)", ScsiCdb::ReadCapacity10(), {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"READ CAPACITY(16)",
       ScsiCdb::ReadCapacity16(),
       {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0}},
      {"READ(10)",
       ScsiCdb::Read10(0x12345678, 32),
       {0x28, 0x00, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x20, 0x00}},
      {"READ(16)",
       *ScsiCdb::Read16(0x100000000ull, 32),
       {0x88, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0}},
      {"READ(16) largest LBA",
       *ScsiCdb::Read16(kScsiRead16LbaLimit - 1, 0xFFFF),
       {0x88, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ToVector(c.cdb.Bytes()), c.bytes);
    // Builders and filter must agree on opcode and length, so every block built here has to pass.
    EXPECT_TRUE(ScsiCdb::IsReadOnlyCommand(c.cdb.Bytes()));
  }
  // READ(16) keeps bytes 2-3 at zero, so an LBA of 2^48 or more cannot be addressed.
  EXPECT_FALSE(ScsiCdb::Read16(kScsiRead16LbaLimit, 1).has_value());
}

TEST(ScsiCdb, OnlyReadOnlyCommandsPass) {
  // 0x9E passes only with service action 0x10, so 0x12 is refused. An INQUIRY is refused when it
  // is five bytes instead of six.
  const Bytes refused[] = {
      {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0},                          // WRITE(10)
      {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},        // WRITE(16)
      {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0},                          // SYNCHRONIZE CACHE
      {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0},  // another service action
      {0x12, 0, 0, 0, 0xF0},                                      // INQUIRY of the wrong length
      {},
  };
  for (const Bytes& b : refused) EXPECT_FALSE(ScsiCdb::IsReadOnlyCommand(b));
}

TEST(ScsiResult, GoodNeedsStatusHostDriverAndCompleteNeedsEveryByte) {
  // A default result is not sent, so Good is false until sent is set. After that, zero status,
  // host status and driver status are enough.
  ScsiResult r;
  EXPECT_FALSE(r.Good());  // not sent
  r.sent = true;
  EXPECT_TRUE(r.Good());
  r.transferred = 512;
  EXPECT_TRUE(r.Complete(512));
  EXPECT_FALSE(r.Complete(1024));
  for (auto* field : {&r.host_status, &r.driver_status}) {
    *field = 7;
    EXPECT_FALSE(r.Good());
    *field = 0;
  }
  r.status = kScsiStatusBusy;
  EXPECT_FALSE(r.Good());
  EXPECT_EQ(r.SenseKey(), 0);
  // Fixed-format sense (0x70) carries the key in byte 2 and descriptor format (0x72) in byte 1.
  // Before any sense is set, SenseKey gives 0.
  r.sense = {0x70, 0, kScsiSenseKeyMediumError};
  r.sense_length = 18;
  EXPECT_EQ(r.SenseKey(), kScsiSenseKeyMediumError);
  r.sense = {0x72, kScsiSenseKeyIllegalRequest};
  EXPECT_EQ(r.SenseKey(), kScsiSenseKeyIllegalRequest);
}

TEST(NoScsiTransport, RefusesEverythingUnsent) {
  NoScsiTransport none;
  Bytes buffer(8);
  // There is no device behind this transport, so the result is never marked sent and carries a
  // nonzero error instead.
  const ScsiResult r = none.Execute(ScsiCdb::ReadCapacity10(), buffer, 10000, 16);
  EXPECT_FALSE(r.sent);
  EXPECT_NE(r.error, 0u);
}

}  // namespace
}  // namespace ds
