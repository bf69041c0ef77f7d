/*
 * These tests drive the SCSI helpers against a FakeScsiTarget, which serves a patterned disk and
 * logs every command it gets as its CDB, data length, time-out and sense capacity. The checks
 * cover three things: the exact commands sent, the choice between the 10-byte and 16-byte forms by
 * address, and how failures come back as false. Failures come from injected faults, a null
 * transport, short buffers or a transport that throws. The last tests parse identity, block limits
 * and serial number into a TDRIVE_SPEC, including how odd bytes in text fields are cut, trimmed or
 * re-encoded.
 */
#include "devices/physical/SPTI.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "platform/fake/FakeScsiTarget.h"

namespace ds {
namespace {

using Bytes = std::vector<uint8_t>;

// A disk of `blocks` blocks whose every byte tells its block and offset.
std::vector<uint8_t> Pattern(size_t blocks, uint32_t block_length) {
  // Each byte is i*7 plus its block index, so a read from the wrong block or offset gives
  // different bytes. For example, byte 512 of a 512-byte-block disk is 512*7+1, truncated to 8
  // bits.
  std::vector<uint8_t> data(blocks * block_length);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / block_length);
  return data;
}

// Builds the expected log entry in the same shape the fake records, so ExpectLog can compare it
// field by field.
FakeScsiTarget::Command Logged(Bytes cdb, size_t data_length, uint32_t timeout_ms, uint8_t sense) {
  return {.cdb = std::move(cdb),
          .data_length = data_length,
          .timeout_ms = timeout_ms,
          .sense_capacity = sense};
}

void ExpectLog(const FakeScsiTarget& target, const std::vector<FakeScsiTarget::Command>& want) {
  // Asserting the count first keeps the indexed loop below within both vectors.
  ASSERT_EQ(target.Log().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(target.Log()[i].cdb, want[i].cdb);
    EXPECT_EQ(target.Log()[i].data_length, want[i].data_length);
    EXPECT_EQ(target.Log()[i].timeout_ms, want[i].timeout_ms);
    EXPECT_EQ(target.Log()[i].sense_capacity, want[i].sense_capacity);
  }
}

// The expected log shows several encodings. The allocation length 240 appears as 0xF0 in byte 4 of
// each INQUIRY. Byte 1 is 1 and byte 2 holds the page code only for the two page requests.
// Identity and capacity commands wait 10000 ms and reads 2000 ms. INQUIRY asks for 24 sense bytes
// and every other command for 16. READ(10) puts LBA 0x12345678 big-endian in bytes 2 to 5 and the
// count 32 as 0x0020 in bytes 7 and 8. READ(16) puts 0x100000000 as 0x01 in byte 5 and 32 in byte
// 13.
TEST(SPTI, EveryCommandSendsItsExactCdbLengthTimeOutAndSenseSize) {
  FakeScsiTarget target(Pattern(64, 512), 512);
  std::vector<uint8_t> page(240);
  uint64_t lba = 0;
  uint32_t length = 0;
  std::vector<uint8_t> data(32 * 512);

  EXPECT_TRUE(ScsiInquiry(&target, 0, page, 240));
  EXPECT_TRUE(ScsiInquiry(&target, 0x80, page, 240));
  EXPECT_TRUE(ScsiInquiry(&target, 0xB0, page, 240));
  EXPECT_TRUE(ScsiReadCapacity10(&target, lba, length));
  EXPECT_TRUE(ScsiReadCapacity16(&target, lba, length));
  ScsiRead10(&target, 0x12345678, 32, data, 512);
  ScsiRead16(&target, 0x100000000, 32, data, 512);

  ExpectLog(
      target,
      {Logged({0x12, 0x00, 0x00, 0x00, 0xF0, 0x00}, 240, 10000, 24),
       Logged({0x12, 0x01, 0x80, 0x00, 0xF0, 0x00}, 240, 10000, 24),
       Logged({0x12, 0x01, 0xB0, 0x00, 0xF0, 0x00}, 240, 10000, 24),
       Logged({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 10000, 16),
       Logged({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0}, 32, 10000, 16),
       Logged({0x28, 0x00, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x20, 0x00}, 32 * 512, 2000, 16),
       Logged({0x88, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0}, 32 * 512, 2000, 16)});
}

// 0xFFFFFFFE is the last address sent with the 10-byte form; 0xFFFFFFFF and every higher one go
// out as READ(16).
TEST(SPTI, ReadSectorsSwitchesToRead16AtFFFFFFFF) {
  struct Case {
    uint64_t lba;
    uint8_t opcode;
  };
  for (const Case c :
       {Case{0, 0x28}, Case{0xFFFFFFFE, 0x28}, Case{0xFFFFFFFF, 0x88}, Case{0x123456789AB, 0x88}}) {
    SCOPED_TRACE(c.lba);
    FakeScsiTarget target(Pattern(4, 512), 512);
    std::vector<uint8_t> data(512);
    ScsiReadSectors(&target, c.lba, 1, data, 512);
    ASSERT_EQ(target.Log().size(), 1u);
    EXPECT_EQ(target.Log()[0].cdb[0], c.opcode);
  }
  // READ(16) keeps CDB bytes 2 and 3 at zero, so it cannot address 2^48 and above.
  FakeScsiTarget target(Pattern(4, 512), 512);
  std::vector<uint8_t> data(512);
  EXPECT_FALSE(ScsiReadSectors(&target, uint64_t{1} << 48, 1, data, 512));
  // The empty log shows the address is refused before any command is sent.
  EXPECT_TRUE(target.Log().empty());
}

// A last LBA beyond 32 bits costs a second command, the long form, while 0xFFFFFFFE still ends
// after one. On the refused 520-byte length, both outputs come back zero.
TEST(SPTI, ReadCapacityTakesTheLongFormOnlyForFFFFFFFF) {
  struct Case {
    const char* what;
    uint64_t reported_last_lba;
    uint32_t reported_block_length;
    bool ok;
    uint64_t last_lba;
    uint32_t block_length;
    size_t commands;
  };
  for (const Case c : {
           Case{"small disk", 999, 512, true, 999, 512, 1},
           Case{"4K disk", 99, 4096, true, 99, 4096, 1},
           Case{"block length 0 passes here", 99, 0, true, 99, 0, 1},
           Case{"last LBA FFFFFFFE", 0xFFFFFFFE, 512, true, 0xFFFFFFFE, 512, 1},
           Case{"large disk", 0x1'2345'6789, 512, true, 0x1'2345'6789, 512, 2},
           Case{"block length 520", 999, 520, false, 0, 0, 1},
       }) {
    SCOPED_TRACE(c.what);
    FakeScsiTarget target(Pattern(4, 512), 512);
    target.SetReportedCapacity(c.reported_last_lba, c.reported_block_length);
    // Presetting 7 shows that every case overwrites both outputs rather than leaving them
    // untouched.
    uint64_t last_lba = 7;
    uint32_t block_length = 7;
    EXPECT_EQ(ScsiReadCapacity(&target, last_lba, block_length), c.ok);
    EXPECT_EQ(last_lba, c.last_lba);
    EXPECT_EQ(block_length, c.block_length);
    EXPECT_EQ(target.Log().size(), c.commands);
  }
}

TEST(SPTI, CapacityOutputsAreZeroWhenNothingCameBack) {
  FakeScsiTarget target(Pattern(4, 512), 512);
  // A transport error means no data came back, so both outputs must be cleared.
  target.faults.ioctl_error = 1;
  uint64_t last_lba = 7;
  uint32_t block_length = 7;
  EXPECT_FALSE(ScsiReadCapacity10(&target, last_lba, block_length));
  EXPECT_EQ(last_lba, 0u);
  EXPECT_EQ(block_length, 0u);
  last_lba = block_length = 7;
  EXPECT_FALSE(ScsiReadCapacity16(&target, last_lba, block_length));
  EXPECT_EQ(last_lba + block_length, 0u);
  // The short form refuses 520 but still reports what it read.
  FakeScsiTarget odd(Pattern(4, 512), 512);
  // ScsiReadCapacity zeroes both outputs on the same 520 answer, as the "block length 520" case
  // above shows; the short form alone leaves them set.
  odd.SetReportedCapacity(3, 520);
  EXPECT_FALSE(ScsiReadCapacity10(&odd, last_lba, block_length));
  EXPECT_EQ(last_lba, 3u);
  EXPECT_EQ(block_length, 520u);
}

TEST(SPTI, ReadsDeliverTheDisksBytes) {
  const std::vector<uint8_t> disk = Pattern(64, 512);
  FakeScsiTarget target(disk, 512);
  // Filling with 0xEE first means any byte the read failed to write would show up in the
  // comparison with blocks 10 to 17.
  std::vector<uint8_t> data(8 * 512, 0xEE);
  ASSERT_TRUE(ScsiReadSectors(&target, 10, 8, data, 512));
  EXPECT_EQ(data, std::vector<uint8_t>(disk.begin() + 10 * 512, disk.begin() + 18 * 512));
}

// Each fault must make both read forms fail. This includes a transfer of only 1024 of the 4096
// requested bytes whose status is still GOOD, and a non-GOOD status that arrives without sense
// data.
TEST(SPTI, AReadThatDidNotEndGoodAndCompleteFails) {
  struct Case {
    const char* what;
    FakeScsiTarget::Faults faults;
  };
  const Case cases[] = {
      {"ioctl failure", {.ioctl_error = 31}},
      {"medium error with sense", {.medium_error_blocks = {5}}},
      {"BUSY without sense", {.status_without_sense = kScsiStatusBusy}},
      {"RESERVATION CONFLICT without sense",
       {.status_without_sense = kScsiStatusReservationConflict}},
      {"TASK SET FULL without sense", {.status_without_sense = kScsiStatusTaskSetFull}},
      {"short transfer ending GOOD", {.short_transfer_bytes = 1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeScsiTarget target(Pattern(64, 512), 512);
    target.faults = c.faults;
    std::vector<uint8_t> data(8 * 512);
    EXPECT_FALSE(ScsiRead10(&target, 0, 8, data, 512));
    EXPECT_FALSE(ScsiRead16(&target, 0, 8, data, 512));
  }
}

TEST(SPTI, TheInvalidHandleAndImpossibleLengthsSendNothing) {
  std::vector<uint8_t> buffer(512);
  uint64_t lba = 1;
  uint32_t length = 1;
  TDRIVE_SPEC spec;
  spec.Vendor_ID = "stale";
  EXPECT_FALSE(ScsiInquiry(nullptr, 0, buffer, 240));
  EXPECT_FALSE(ScsiReadCapacity10(nullptr, lba, length));
  EXPECT_FALSE(ScsiReadCapacity16(nullptr, lba, length));
  EXPECT_FALSE(ScsiReadCapacity(nullptr, lba, length));
  // Both capacity outputs end at zero even though the transport was null.
  EXPECT_EQ(lba + length, 0u);
  EXPECT_FALSE(ScsiRead10(nullptr, 0, 1, buffer, 512));
  EXPECT_FALSE(ScsiRead16(nullptr, 0, 1, buffer, 512));
  EXPECT_FALSE(ScsiReadSectors(nullptr, 0, 1, buffer, 512));
  EXPECT_FALSE(GetDriveSpec(nullptr, spec));
  // GetDriveSpec clears the record before it fails on the null transport.
  EXPECT_EQ(spec.Vendor_ID, "");

  FakeScsiTarget target(Pattern(64, 512), 512);
  // Two 512-byte blocks need 1024 bytes, but the buffer holds 512, so the call is refused before
  // sending.
  EXPECT_FALSE(ScsiRead10(&target, 0, 2, buffer, 512));           // buffer holds one block
  EXPECT_FALSE(ScsiRead10(&target, 0, 0xFFFF, buffer, 0x10000));  // length beyond 32 bits
  // A 16-byte buffer cannot take the 240 bytes the allocation length asks for.
  EXPECT_FALSE(ScsiInquiry(&target, 0, std::span(buffer).first(16), 240));
  EXPECT_TRUE(target.Log().empty());
}

// A transport that fails by raising, as an allocation failure would.
class ThrowingTransport final : public ScsiTransport {
 public:
  // Throws on every call, so any helper that reaches the transport meets an exception.
  ScsiResult Execute(const ScsiCdb&, std::span<uint8_t>, uint32_t, uint8_t) override {
    throw std::runtime_error("no frame");
  }
};

// Each of the three calls must catch the exception and return false rather than let it propagate.
TEST(SPTI, IdentityAndCapacityTurnExceptionsIntoFalse) {
  ThrowingTransport t;
  std::vector<uint8_t> buffer(240);
  uint64_t lba = 0;
  uint32_t length = 0;
  TDRIVE_SPEC spec;
  EXPECT_FALSE(ScsiInquiry(&t, 0, buffer, 240));
  EXPECT_FALSE(ScsiReadCapacity(&t, lba, length));
  EXPECT_FALSE(GetDriveSpec(&t, spec));
}

TEST(SPTI, GetDriveSpecReadsIdentityBlockLimitsAndSerial) {
  FakeScsiTarget target(Pattern(8, 512), 512);
  target.SetIdentity("ABCD", "Fast Disk", "1.2", "vendor data");
  target.SetPeripheralType(0x05);
  target.SetSerialNumber("  S3R14L\t ");
  target.SetBlockLimits(8, 0x10000, 0x800);
  TDRIVE_SPEC spec;
  ASSERT_TRUE(GetDriveSpec(&target, spec));
  EXPECT_EQ(spec.Device_ID, 0x05);
  EXPECT_EQ(spec.Vendor_ID, "ABCD");
  EXPECT_EQ(spec.Product_ID, "Fast Disk");
  EXPECT_EQ(spec.Product_version, "1.2");
  EXPECT_EQ(spec.Vendor_info, "vendor data");
  EXPECT_EQ(spec.SerialNumber, "S3R14L");
  EXPECT_EQ(spec.optimal_transfer_granularity, 8u);
  EXPECT_EQ(spec.maximum_transfer_length, 0x10000u);
  EXPECT_EQ(spec.optimal_transfer_length, 0x800u);
  // The commands go in a fixed order: the standard INQUIRY, then page 0xB0 for the block limits,
  // then page 0x80 for the serial. The serial comes back with its spaces and tab trimmed.
  ASSERT_EQ(target.Log().size(), 3u);
  EXPECT_EQ(target.Log()[1].cdb[2], 0xB0);
  EXPECT_EQ(target.Log()[2].cdb[2], 0x80);
}

TEST(SPTI, GetDriveSpecFailsWithTheStandardInquiryAndLeavesTheRecordClear) {
  FakeScsiTarget target(Pattern(8, 512), 512);
  target.faults.ioctl_error = 1;
  TDRIVE_SPEC spec;
  spec.SerialNumber = "old";
  spec.maximum_transfer_length = 9;
  EXPECT_FALSE(GetDriveSpec(&target, spec));
  EXPECT_EQ(spec.SerialNumber, "");
  EXPECT_EQ(spec.maximum_transfer_length, 0u);
  // Only one command was sent, so failing the standard INQUIRY stops the whole call, and the
  // fields set earlier are cleared.
  EXPECT_EQ(target.Log().size(), 1u);
}

TEST(SPTI, SerialEndsAtItsFirstZeroByteAndTakesAtMost100Bytes) {
  FakeScsiTarget target(Pattern(8, 512), 512);
  target.SetSerialNumber(std::string("AB\0CD", 5));
  TDRIVE_SPEC spec;
  ASSERT_TRUE(GetDriveSpec(&target, spec));
  EXPECT_EQ(spec.SerialNumber, "AB");
  target.SetSerialNumber(std::string(150, 'x'));
  ASSERT_TRUE(GetDriveSpec(&target, spec));
  // A 150-byte serial is cut to its first 100 bytes.
  EXPECT_EQ(spec.SerialNumber, std::string(100, 'x'));
  // Bytes above 127 are characters of a one-byte code page.
  target.SetSerialNumber("\xE9t\xE9");
  ASSERT_TRUE(GetDriveSpec(&target, spec));
  // The byte 0xE9 comes back as the two UTF-8 bytes 0xC3 0xA9, while 't' passes through unchanged.
  EXPECT_EQ(spec.SerialNumber, "\xC3\xA9t\xC3\xA9");
}

TEST(SPTI, FieldToStringStopsAtTheFirstUnprintableByteAndTrimsSpaces) {
  struct Case {
    Bytes field;
    const char* text;
  };
  const Case cases[] = {
      {{'A', 'B', 'C', 'D', ' ', ' ', ' ', ' '}, "ABCD"},
      {{'A', 'B', 0, 'D', 'E', 'F', 'G', 'H'}, "AB"},
      {{' ', ' ', 'X', ' ', 'Y', ' ', ' ', ' '}, "X Y"},
      {{'A', 'B', 0x7F, 'C'}, "AB"},
      {{'~', 'A', 0x1F, 'C'}, "~A"},
      {{' ', ' ', ' '}, ""},
      {{}, ""},
  };
  // The cases show the rules. Text stops at the first byte below 0x20 or equal to 0x7F, while '~'
  // (0x7E) is kept. Leading and trailing spaces go, inner spaces stay, and an empty field gives
  // "".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ScsiFieldToString(c.field), c.text);
  }
}

TEST(SPTI, AStandardInquiryCutShortGivesEmptyFields) {
  FakeScsiTarget target(Pattern(8, 512), 512);
  Bytes answer(36, 0);
  // Only the low five bits, 0x1F, reach Device_ID; the 0x60 above them is dropped.
  answer[0] = 0x1F | 0x60;
  for (size_t i = 0; i < 8; ++i) answer[8 + i] = "VEND  \0\0"[i];
  target.SetStandardInquiry(answer);
  TDRIVE_SPEC spec;
  ASSERT_TRUE(GetDriveSpec(&target, spec));
  EXPECT_EQ(spec.Device_ID, 0x1F);
  EXPECT_EQ(spec.Vendor_ID, "VEND");
  // Product_ID is empty because its bytes are all zero. Vendor_info is empty because the 36-byte
  // answer ends before that field.
  EXPECT_EQ(spec.Product_ID, "");
  EXPECT_EQ(spec.Vendor_info, "");
}

}  // namespace
}  // namespace ds
