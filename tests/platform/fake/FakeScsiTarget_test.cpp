/*
 * Exercises FakeScsiTarget, an in-memory SCSI device built from a byte vector and a block size.
 * Each test sends it CDBs through Execute and checks the data, status, sense and transfer count
 * that come back. Setters shape its INQUIRY and capacity answers, the public faults member injects
 * failures, and Log records each CDB together with the timeout, sense capacity and data length it
 * was sent with. Each test builds its own target, so no state is shared between tests.
 */
#include "platform/fake/FakeScsiTarget.h"

#include <gtest/gtest.h>

#include <vector>

namespace ds {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> data(size);
  // Each byte mixes its offset with its block index (i / 512), so blocks differ from one another
  // and a read from the wrong block is caught; e.g. byte 512 is (3584 + 1) & 0xFF = 1.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 7 + i / 512) & 0xFF);
  return data;
}

TEST(FakeScsiTarget, AnswersIdentityAndCapacityAndLogsEveryCdb) {
  FakeScsiTarget target(Pattern(64 * 512), 512);
  target.SetIdentity("ABCD", "Test Disk", "0.1", "extra");
  target.SetSerialNumber("SN-42");
  target.SetBlockLimits(8, 0x10000, 0x800);

  Bytes inquiry(240, 0);
  // The allocation length is 240, but the reply fills only 96 bytes, and transferred reports that
  // count.
  ScsiResult r = target.Execute(ScsiCdb::Inquiry(0, 240), inquiry, 10000, 24);
  ASSERT_TRUE(r.Good());
  EXPECT_EQ(r.transferred, 96u);
  // Vendor, product and revision are padded with spaces to 8, 16 and 4 bytes at offsets 8, 16 and
  // 32; the fourth SetIdentity argument is not checked here.
  EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 16), "ABCD    ");
  EXPECT_EQ(std::string(inquiry.begin() + 16, inquiry.begin() + 32), "Test Disk       ");
  EXPECT_EQ(std::string(inquiry.begin() + 32, inquiry.begin() + 36), "0.1 ");

  Bytes serial(240, 0);
  ASSERT_TRUE(target.Execute(ScsiCdb::Inquiry(0x80, 240), serial, 10000, 24).Good());
  // Byte 1 of a VPD reply echoes the page code, and the serial starts after a 4-byte header.
  EXPECT_EQ(serial[1], 0x80);
  EXPECT_EQ(std::string(serial.begin() + 4, serial.begin() + 9), "SN-42");

  Bytes limits(240, 0);
  ASSERT_TRUE(target.Execute(ScsiCdb::Inquiry(0xB0, 240), limits, 10000, 24).Good());
  // Bytes 6 to 15 hold the three SetBlockLimits values big-endian: 8 as 00 08, 0x10000 as 00 01 00
  // 00, and 0x800 as 00 00 08 00.
  EXPECT_EQ(Bytes(limits.begin() + 6, limits.begin() + 16),
            (Bytes{0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00}));

  Bytes cap10(8, 0);
  ASSERT_TRUE(target.Execute(ScsiCdb::ReadCapacity10(), cap10, 10000, 16).Good());
  // 64 blocks of 512 give a last block of 63 in bytes 0 to 3, and 512 (0x200) as 00 00 02 00 in
  // bytes 4 to 7.
  EXPECT_EQ(cap10, (Bytes{0, 0, 0, 63, 0, 0, 2, 0}));

  ASSERT_EQ(target.Log().size(), 4u);
  // In each logged INQUIRY CDB, byte 4 is the allocation length 240 (0xF0); the two VPD requests
  // set bit 0 of byte 1 and carry the page in byte 2.
  EXPECT_EQ(target.Log()[0].cdb, (Bytes{0x12, 0x00, 0x00, 0x00, 0xF0, 0x00}));
  EXPECT_EQ(target.Log()[1].cdb, (Bytes{0x12, 0x01, 0x80, 0x00, 0xF0, 0x00}));
  EXPECT_EQ(target.Log()[2].cdb, (Bytes{0x12, 0x01, 0xB0, 0x00, 0xF0, 0x00}));
  // ReadCapacity10 is logged as a 10-byte CDB that is all zero after its first byte.
  EXPECT_EQ(target.Log()[3].cdb, (Bytes{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(target.Log()[3].timeout_ms, 10000u);
  EXPECT_EQ(target.Log()[3].sense_capacity, 16);
  EXPECT_EQ(target.Log()[3].data_length, 8u);

  // An unknown VPD page is an illegal request.
  Bytes page(240, 0);
  r = target.Execute(ScsiCdb::Inquiry(0x83, 240), page, 10000, 24);
  EXPECT_EQ(r.status, kScsiStatusCheckCondition);
  EXPECT_EQ(r.SenseKey(), kScsiSenseKeyIllegalRequest);
}

TEST(FakeScsiTarget, LargeDisksReportFFFFFFFFInTheShortCapacity) {
  FakeScsiTarget target(Pattern(4096), 512);
  // 0x1'2345'6789 needs more than 32 bits, so the 10-byte reply saturates its block field at
  // FFFFFFFF while still giving the 4096 block length as 00 00 10 00.
  target.SetReportedCapacity(0x1'2345'6789ull, 4096);
  Bytes cap10(8, 0);
  ASSERT_TRUE(target.Execute(ScsiCdb::ReadCapacity10(), cap10, 10000, 16).Good());
  EXPECT_EQ(cap10, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x10, 0}));
  // The buffer is filled with 0xEE so that Complete(32) shows all 32 bytes were written; bytes 0
  // to 7 carry the full 64-bit value and bytes 8 to 11 the block length.
  Bytes cap16(32, 0xEE);
  ScsiResult r = target.Execute(ScsiCdb::ReadCapacity16(), cap16, 10000, 16);
  ASSERT_TRUE(r.Complete(32));
  EXPECT_EQ(Bytes(cap16.begin(), cap16.begin() + 12),
            (Bytes{0, 0, 0, 1, 0x23, 0x45, 0x67, 0x89, 0, 0, 0x10, 0}));
}

TEST(FakeScsiTarget, ReadsComeFromTheBytes) {
  const auto data = Pattern(64 * 512);
  FakeScsiTarget target(data, 512);
  Bytes buffer(4 * 512);
  // Read10(10, 4) reads blocks 10 to 13, which are bytes 5120 to 7167 of the pattern.
  ASSERT_TRUE(target.Execute(ScsiCdb::Read10(10, 4), buffer, 2000, 16).Complete(buffer.size()));
  EXPECT_EQ(buffer, Bytes(data.begin() + 10 * 512, data.begin() + 14 * 512));
  // Read16 returns something that must be dereferenced; blocks 60 to 63 end exactly at the last
  // block.
  ASSERT_TRUE(target.Execute(*ScsiCdb::Read16(60, 4), buffer, 2000, 16).Complete(buffer.size()));
  EXPECT_EQ(buffer, Bytes(data.begin() + 60 * 512, data.end()));
  // Past the end: an illegal request.
  const ScsiResult r = target.Execute(ScsiCdb::Read10(62, 4), buffer, 2000, 16);
  EXPECT_FALSE(r.Good());
  EXPECT_EQ(r.SenseKey(), kScsiSenseKeyIllegalRequest);
}

TEST(FakeScsiTarget, InjectedFaultsNeverLookLikeACompleteRead) {
  const auto data = Pattern(64 * 512);
  struct Case {
    const char* what;
    FakeScsiTarget::Faults faults;
    bool sent;
    uint8_t status;
    uint8_t sense_key;
    uint32_t transferred;
  };
  // Each case reads 8 blocks from block 4 into a 0xAB-filled buffer. The medium error at block 6
  // stops after blocks 4 and 5, hence 2 * 512 bytes. The ioctl failure is never sent, BUSY carries
  // no sense, and the short transfer reports Good status with only 1000 bytes.
  const Case cases[] = {
      {"ioctl failure", {.ioctl_error = 1}, false, 0, 0, 0},
      {"medium error at block 6",
       {.medium_error_blocks = {6}},
       true,
       kScsiStatusCheckCondition,
       kScsiSenseKeyMediumError,
       2 * 512},
      {"BUSY without sense",
       {.status_without_sense = kScsiStatusBusy},
       true,
       kScsiStatusBusy,
       0,
       0},
      {"short transfer", {.short_transfer_bytes = 1000}, true, kScsiStatusGood, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeScsiTarget target(data, 512);
    target.faults = c.faults;
    Bytes buffer(8 * 512, 0xAB);
    const ScsiResult r = target.Execute(ScsiCdb::Read10(4, 8), buffer, 2000, 16);
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.SenseKey(), c.sense_key);
    EXPECT_EQ(r.transferred, c.transferred);
    // None of the four may pass as complete, the short Good transfer included, because none of
    // them moves all 4096 bytes.
    EXPECT_FALSE(r.Complete(buffer.size()));
    // Bytes not transferred are left as they were.
    EXPECT_EQ(buffer.back(), 0xAB);
  }
  // A medium error names the bad block in the sense information field.
  FakeScsiTarget target(data, 512);
  target.faults.medium_error_blocks = {6};
  Bytes buffer(8 * 512);
  const ScsiResult r = target.Execute(ScsiCdb::Read10(4, 8), buffer, 2000, 16);
  EXPECT_EQ(r.sense[0], 0xF0);
  // Bytes 3 to 6 of the sense hold the failing block, 6, big-endian.
  EXPECT_EQ(Bytes(r.sense.begin() + 3, r.sense.begin() + 7), (Bytes{0, 0, 0, 6}));
  EXPECT_EQ(r.sense[12], 0x11);
  EXPECT_EQ(r.sense_length, 16);  // as many as asked for
}

}  // namespace
}  // namespace ds
