/*
 * Emulates a SCSI disk over an in-memory byte vector. Execute logs each command, applies the ioctl
 * fault, then dispatches on the operation code to Inquiry, Read or an inline READ CAPACITY answer.
 * Data answers pass through Answer, which clips them to the allocation length and the caller's
 * buffer. Errors pass through CheckCondition, which builds fixed-format sense clipped to the sense
 * capacity. The setters rebuild the cached INQUIRY and VPD pages that later commands read.
 */
#include "platform/fake/FakeScsiTarget.h"

#include <algorithm>
#include <cstring>

namespace ds {

namespace {

constexpr size_t kStandardInquiryLength = 96;
constexpr size_t kFixedSenseLength = 18;
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscLbaOutOfRange = 0x21;
constexpr uint8_t kAscInvalidFieldInCdb = 0x24;
constexpr uint8_t kAscUnrecoveredReadError = 0x11;

// Writes the low width bytes of value most significant first: value 0x1234 with width 2 puts 0x12
// at offset and 0x34 after it. out must already hold offset + width bytes.
void PutBE(std::vector<uint8_t>& out, size_t offset, uint64_t value, size_t width) {
  for (size_t i = width; i-- > 0;) {
    out[offset + i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

uint64_t GetBE(std::span<const uint8_t> in, size_t offset, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | in[offset + i];
  return v;
}

// Copies text into a fixed-width field, cutting it at width and padding with spaces: FAKE in an
// 8-byte field gets four trailing spaces.
void PutField(std::vector<uint8_t>& out, size_t offset, size_t width, const std::string& text) {
  for (size_t i = 0; i < width; ++i) {
    out[offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
  }
}

}  // namespace

// Members initialise in declaration order, so BlockCount here already sees the moved data and the
// corrected block length. A zero block length becomes 512, and empty data reports last LBA 0.
FakeScsiTarget::FakeScsiTarget(std::vector<uint8_t> data, uint32_t block_length)
    : FData(std::move(data)),
      FBlockLength(block_length == 0 ? 512 : block_length),
      FReportedLastLba(BlockCount() == 0 ? 0 : BlockCount() - 1),
      FReportedBlockLength(FBlockLength),
      FStandardInquiry(kStandardInquiryLength, 0) {
  FStandardInquiry[2] = 0x05;  // SPC-3
  FStandardInquiry[3] = 0x02;  // response data format 2
  FStandardInquiry[4] = static_cast<uint8_t>(kStandardInquiryLength - 5);
  SetIdentity("FAKE", "SCSI TARGET", "1.00", "");
  SetSerialNumber("FAKE0001");
  SetBlockLimits(8, 65535, 2048);
}

void FakeScsiTarget::SetReportedCapacity(uint64_t last_lba, uint32_t block_length) {
  FReportedLastLba = last_lba;
  FReportedBlockLength = block_length;
}

void FakeScsiTarget::SetIdentity(const std::string& vendor, const std::string& product,
                                 const std::string& revision, const std::string& vendor_info) {
  // A shorter answer from SetStandardInquiry is grown with zeros so the fields through byte 55
  // fit.
  if (FStandardInquiry.size() < 56) FStandardInquiry.resize(56, 0);
  PutField(FStandardInquiry, 8, 8, vendor);
  PutField(FStandardInquiry, 16, 16, product);
  PutField(FStandardInquiry, 32, 4, revision);
  PutField(FStandardInquiry, 36, 20, vendor_info);
}

void FakeScsiTarget::SetPeripheralType(uint8_t type) {
  if (FStandardInquiry.empty()) FStandardInquiry.resize(1, 0);
  // Keeps the top three bits of byte 0 and replaces the low five: byte 0x20 with type 0x05 gives
  // 0x25.
  FStandardInquiry[0] = static_cast<uint8_t>((FStandardInquiry[0] & 0xE0) | (type & 0x1F));
}

void FakeScsiTarget::SetSerialNumber(const std::string& serial) {
  // The cap keeps the length in its single byte at byte 3 and the whole page at 255 bytes at most.
  const size_t length = std::min<size_t>(serial.size(), 251);
  FSerialNumber.assign(4 + length, 0);
  FSerialNumber[1] = 0x80;
  FSerialNumber[3] = static_cast<uint8_t>(length);
  std::memcpy(FSerialNumber.data() + 4, serial.data(), length);
}

void FakeScsiTarget::SetBlockLimits(uint16_t optimal_granularity, uint32_t maximum_transfer,
                                    uint32_t optimal_transfer) {
  FBlockLimits.assign(64, 0);
  FBlockLimits[1] = 0xB0;
  FBlockLimits[3] = 0x3C;
  PutBE(FBlockLimits, 6, optimal_granularity, 2);
  PutBE(FBlockLimits, 8, maximum_transfer, 4);
  PutBE(FBlockLimits, 12, optimal_transfer, 4);
}

ScsiResult FakeScsiTarget::CheckCondition(uint8_t key, uint8_t asc, uint8_t sense_capacity,
                                          std::optional<uint64_t> information) {
  ScsiResult r;
  r.sent = true;
  r.status = kScsiStatusCheckCondition;
  std::array<uint8_t, kFixedSenseLength> sense{};
  sense[0] = 0x70;
  sense[2] = key;
  sense[7] = kFixedSenseLength - 8;
  sense[12] = asc;
  // The information field has only 4 bytes, so a block number above 32 bits is left out and the
  // valid bit stays clear.
  if (information && *information <= UINT32_MAX) {
    sense[0] |= 0x80;  // the information field is valid
    for (size_t i = 0; i < 4; ++i)
      sense[3 + i] = static_cast<uint8_t>(*information >> (24 - 8 * i));
  }
  // A small capacity truncates the sense: with 8 bytes the key at byte 2 arrives, but the ASC at
  // byte 12 does not.
  r.sense_length =
      static_cast<uint8_t>(std::min({size_t{sense_capacity}, sense.size(), r.sense.size()}));
  std::memcpy(r.sense.data(), sense.data(), r.sense_length);
  return r;
}

ScsiResult FakeScsiTarget::Answer(std::span<const uint8_t> answer, size_t allocation_length,
                                  std::span<uint8_t> data_in) {
  ScsiResult r;
  r.sent = true;
  // A 96-byte standard answer asked for with allocation 36 into a 255-byte buffer moves 36 bytes.
  const size_t n = std::min({answer.size(), allocation_length, data_in.size()});
  std::memcpy(data_in.data(), answer.data(), n);
  r.transferred = static_cast<uint32_t>(n);
  return r;
}

ScsiResult FakeScsiTarget::Inquiry(std::span<const uint8_t> cdb, std::span<uint8_t> data_in,
                                   uint8_t sense_capacity) const {
  const bool evpd = (cdb[1] & 1) != 0;
  const uint8_t page = cdb[2];
  const size_t allocation = GetBE(cdb, 3, 2);
  if (!evpd) {
    if (page != 0)
      return CheckCondition(kScsiSenseKeyIllegalRequest, kAscInvalidFieldInCdb, sense_capacity);
    return Answer(FStandardInquiry, allocation, data_in);
  }
  switch (page) {
    case 0x00: {
      const std::vector<uint8_t> pages = {0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0xB0};
      return Answer(pages, allocation, data_in);
    }
    case 0x80:
      return Answer(FSerialNumber, allocation, data_in);
    case 0xB0:
      return Answer(FBlockLimits, allocation, data_in);
    default:
      return CheckCondition(kScsiSenseKeyIllegalRequest, kAscInvalidFieldInCdb, sense_capacity);
  }
}

ScsiResult FakeScsiTarget::Read(uint64_t lba, uint32_t blocks, std::span<uint8_t> data_in,
                                uint8_t sense_capacity) const {
  // Written as a subtraction so lba + blocks cannot wrap; a read ending on the last block passes,
  // and one block further fails with LBA out of range.
  if (lba > BlockCount() || blocks > BlockCount() - lba) {
    return CheckCondition(kScsiSenseKeyIllegalRequest, kAscLbaOutOfRange, sense_capacity);
  }
  if (faults.status_without_sense) {
    ScsiResult r;
    r.sent = true;
    r.status = *faults.status_without_sense;
    return r;
  }
  uint64_t good_blocks = blocks;
  std::optional<uint64_t> bad;
  // Stops at the first faulty block: lba 10, 4 blocks and a fault at 12 move two good blocks and
  // report 12 in the sense information.
  for (uint64_t b = lba; b < lba + blocks; ++b) {
    if (faults.medium_error_blocks.contains(b)) {
      bad = b;
      good_blocks = b - lba;
      break;
    }
  }
  size_t bytes = static_cast<size_t>(good_blocks) * FBlockLength;
  bytes = std::min(bytes, data_in.size());
  // A short transfer applies only when no medium error was hit.
  if (!bad && faults.short_transfer_bytes)
    bytes = std::min<size_t>(bytes, *faults.short_transfer_bytes);
  std::memcpy(data_in.data(), FData.data() + lba * FBlockLength, bytes);
  // Bytes before the faulty block count as transferred even with CHECK CONDITION.
  ScsiResult r =
      bad ? CheckCondition(kScsiSenseKeyMediumError, kAscUnrecoveredReadError, sense_capacity, bad)
          : ScsiResult{};
  r.sent = true;
  r.transferred = static_cast<uint32_t>(bytes);
  return r;
}

ScsiResult FakeScsiTarget::Execute(const ScsiCdb& cdb, std::span<uint8_t> data_in,
                                   uint32_t timeout_ms, uint8_t sense_capacity) {
  const auto bytes = cdb.Bytes();
  // Logged before any fault, so tests also see commands that fail at the ioctl.
  FLog.push_back({.cdb = std::vector<uint8_t>(bytes.begin(), bytes.end()),
                  .data_length = data_in.size(),
                  .timeout_ms = timeout_ms,
                  .sense_capacity = sense_capacity});
  // Leaves sent unset, unlike every other path, as if the command never reached the device.
  if (faults.ioctl_error) {
    ScsiResult r;
    r.error = *faults.ioctl_error;
    return r;
  }
  switch (cdb.OperationCode()) {
    case kScsiOpInquiry:
      return Inquiry(bytes, data_in, sense_capacity);
    case kScsiOpReadCapacity10: {
      std::vector<uint8_t> answer(8, 0);
      // The 8-byte answer is sent without regard to the CDB's allocation length; only the caller's
      // buffer limits it.
      PutBE(answer, 0, std::min<uint64_t>(FReportedLastLba, 0xFFFFFFFF), 4);
      PutBE(answer, 4, FReportedBlockLength, 4);
      return Answer(answer, answer.size(), data_in);
    }
    case kScsiOpServiceActionIn16: {
      std::vector<uint8_t> answer(32, 0);
      PutBE(answer, 0, FReportedLastLba, 8);
      PutBE(answer, 8, FReportedBlockLength, 4);
      return Answer(answer, GetBE(bytes, 10, 4), data_in);
    }
    // READ(10) takes the LBA from bytes 2 to 5 and the block count from bytes 7 and 8; READ(16)
    // uses bytes 2 to 9 and 10 to 13.
    case kScsiOpRead10:
      return Read(GetBE(bytes, 2, 4), static_cast<uint32_t>(GetBE(bytes, 7, 2)), data_in,
                  sense_capacity);
    case kScsiOpRead16:
      return Read(GetBE(bytes, 2, 8), static_cast<uint32_t>(GetBE(bytes, 10, 4)), data_in,
                  sense_capacity);
    default:
      return CheckCondition(kScsiSenseKeyIllegalRequest, kAscInvalidOpcode, sense_capacity);
  }
}

}  // namespace ds
