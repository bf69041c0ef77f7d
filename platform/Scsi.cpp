/*
 * Builds the fixed-layout CDBs of the read-only command set, checks raw CDB bytes against that
 * set, reads the sense key out of a result, and supplies a transport that fails every command
 * unsent.
 */
#include "platform/Scsi.h"

#include <algorithm>

#include "platform/WinError.h"

namespace ds {

namespace {

// Writes the low width bytes of value big-endian: width 4 and 0x01020304 give 01 02 03 04; higher
// bytes are dropped.
void PutBE(uint8_t* out, uint64_t value, size_t width) {
  for (size_t i = width; i-- > 0;) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

ScsiCdb ScsiCdb::Inquiry(uint8_t page_code, uint8_t allocation_length) {
  ScsiCdb c;
  c.FLength = 6;
  c.FBytes[0] = kScsiOpInquiry;
  // EVPD is set only for a nonzero page code, so page code 0 asks for standard inquiry data.
  c.FBytes[1] = page_code != 0 ? 1 : 0;
  c.FBytes[2] = page_code;
  c.FBytes[4] = allocation_length;
  return c;
}

ScsiCdb ScsiCdb::ReadCapacity10() {
  ScsiCdb c;
  c.FLength = 10;
  c.FBytes[0] = kScsiOpReadCapacity10;
  return c;
}

ScsiCdb ScsiCdb::ReadCapacity16() {
  ScsiCdb c;
  c.FLength = 16;
  c.FBytes[0] = kScsiOpServiceActionIn16;
  c.FBytes[1] = kScsiServiceActionReadCapacity16;
  c.FBytes[13] = 32;
  return c;
}

ScsiCdb ScsiCdb::Read10(uint32_t lba, uint16_t blocks) {
  ScsiCdb c;
  c.FLength = 10;
  c.FBytes[0] = kScsiOpRead10;
  PutBE(&c.FBytes[2], lba, 4);
  PutBE(&c.FBytes[7], blocks, 2);
  return c;
}

std::optional<ScsiCdb> ScsiCdb::Read16(uint64_t lba, uint16_t blocks) {
  // The LBA fills bytes 4 to 9 only, so 2^48 or more is refused instead of being cut short.
  if (lba >= kScsiRead16LbaLimit) return std::nullopt;
  ScsiCdb c;
  c.FLength = 16;
  c.FBytes[0] = kScsiOpRead16;
  PutBE(&c.FBytes[4], lba, 6);
  PutBE(&c.FBytes[12], blocks, 2);
  return c;
}

bool ScsiCdb::IsReadOnlyCommand(std::span<const uint8_t> cdb) {
  if (cdb.empty()) return false;
  switch (cdb[0]) {
    case kScsiOpInquiry:
      return cdb.size() == 6;
    case kScsiOpReadCapacity10:
    case kScsiOpRead10:
      return cdb.size() == 10;
    case kScsiOpRead16:
      return cdb.size() == 16;
    case kScsiOpServiceActionIn16:
      // Only the low five bits of byte 1 hold the service action.
      return cdb.size() == 16 && (cdb[1] & 0x1F) == kScsiServiceActionReadCapacity16;
    default:
      return false;
  }
}

uint8_t ScsiResult::SenseKey() const {
  // sense_length may claim more than the buffer holds, so the smaller bound is used.
  const size_t n = std::min<size_t>(sense_length, sense.size());
  if (n == 0) return 0;
  const uint8_t code = sense[0] & 0x7F;
  if ((code == 0x70 || code == 0x71) && n > 2) return sense[2] & 0x0F;  // fixed format
  if ((code == 0x72 || code == 0x73) && n > 1) return sense[1] & 0x0F;  // descriptor format
  return 0;
}

ScsiResult NoScsiTransport::Execute(const ScsiCdb&, std::span<uint8_t>, uint32_t, uint8_t) {
  ScsiResult r;
  r.error = kErrorInvalidFunction;
  return r;
}

}  // namespace ds
