/*
 * Sends SCSI INQUIRY, READ CAPACITY and READ commands through a ScsiTransport and decodes the
 * answers. ScsiReadCapacity tries the 10-byte form first and moves to the 16-byte form only when
 * the last LBA equals the overflow value. ScsiReadSectors picks READ(10) or READ(16) by LBA the
 * same way. Every entry point rejects a null handle and turns std::exception into false.
 * GetDriveSpec combines the standard INQUIRY page with the block-limits and serial-number pages
 * into one drive description.
 */
#include "devices/physical/SPTI.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include "foundation/streams/ByteReader.h"

namespace ds {

namespace {

// Layout of the READ CAPACITY answers.
//   (10): 0 4 last LBA, 4 4 block length
//   (16): 0 8 last LBA, 8 4 block length
constexpr size_t kCapacity10Length = 8;
// The 16-byte answer is read into 32 bytes, although only the first 12 are decoded.
constexpr size_t kCapacity16Length = 32;

// Standard INQUIRY fields: offset and width.
struct InquiryField {
  size_t offset, width;
};
constexpr InquiryField kVendorField{8, 8};
constexpr InquiryField kProductField{16, 16};
constexpr InquiryField kRevisionField{32, 4};
constexpr InquiryField kVendorInfoField{36, 20};
constexpr size_t kSerialPageHeader = 4;

std::string Field(std::span<const uint8_t> inquiry, InquiryField f) {
  return ScsiFieldToString(inquiry.subspan(f.offset, f.width));
}

// Covers bytes 0 to 32, which include space, and DEL (127).
bool IsSpaceOrControl(uint8_t c) { return c <= 32 || c == 127; }

// Bytes as text of a one-byte code page: each byte is the code point of its value, so text
// from a device is always well-formed UTF-8.
std::string BytesToText(std::span<const uint8_t> bytes) {
  std::string out;
  for (const uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // For example, byte 0xE9 becomes 0xC3 0xA9: the top two bits go into the lead byte and the
      // low six into the continuation byte.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// A read moves count x block_size bytes; false when that does not fit the 32-bit transfer
// length or the buffer.
bool ReadLength(uint16_t count, uint32_t block_size, std::span<uint8_t> buffer, size_t& length) {
  // Computed in 64 bits so the product cannot wrap. For example, count 128 and block 512 give
  // 65536 bytes.
  const uint64_t bytes = uint64_t{count} * block_size;
  if (bytes > UINT32_MAX || bytes > buffer.size()) return false;
  length = static_cast<size_t>(bytes);
  return true;
}

bool SendRead(ScsiTransport& handle, const ScsiCdb& cdb, std::span<uint8_t> data) {
  const ScsiResult r = handle.Execute(cdb, data, kScsiReadTimeoutMs, kScsiSenseLength);
  // Sense data alone does not tell a failed read: BUSY, RESERVATION CONFLICT or a transport
  // error come back without it and move nothing.
  return r.sent && r.sense[0] == 0 && r.Complete(data.size());
}

}  // namespace

std::string ScsiFieldToString(std::span<const uint8_t> field) {
  size_t end = 0;
  while (end < field.size() && field[end] >= 32 && field[end] <= 126) ++end;
  size_t begin = 0;
  while (begin < end && field[begin] == ' ') ++begin;
  while (end > begin && field[end - 1] == ' ') --end;
  return std::string(field.begin() + static_cast<std::ptrdiff_t>(begin),
                     field.begin() + static_cast<std::ptrdiff_t>(end));
}

bool ScsiInquiry(ScsiTransport* handle, uint8_t page_code, std::span<uint8_t> buffer,
                 uint32_t length) {
  if (handle == nullptr) return false;
  // Only the low byte of length is sent as the allocation length.
  const uint8_t allocation = static_cast<uint8_t>(length & 0xFF);
  if (allocation > buffer.size()) return false;
  try {
    const std::span<uint8_t> data = buffer.first(allocation);
    // Zeroed first so bytes the device does not return read as 0, including bytes from an earlier
    // page in a reused buffer.
    std::fill(data.begin(), data.end(), uint8_t{0});
    return handle
        ->Execute(ScsiCdb::Inquiry(page_code, allocation), data, kScsiIdentityTimeoutMs,
                  kScsiInquirySenseLength)
        .sent;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// Sends a READ CAPACITY command into answer; true when it reached the device.
bool SendCapacity(ScsiTransport& handle, const ScsiCdb& cdb, std::span<uint8_t> answer) {
  return handle.Execute(cdb, answer, kScsiIdentityTimeoutMs, kScsiSenseLength).sent;
}

}  // namespace

bool ScsiReadCapacity10(ScsiTransport* handle, uint64_t& last_lba, uint32_t& block_length) {
  // Zeroed before anything else, so every failed path leaves zeros unless a value was decoded.
  last_lba = 0;
  block_length = 0;
  if (handle == nullptr) return false;
  try {
    std::array<uint8_t, kCapacity10Length> answer{};
    if (!SendCapacity(*handle, ScsiCdb::ReadCapacity10(), answer)) return false;
    ByteReader r(answer);
    last_lba = r.BE32(0);
    block_length = r.BE32(4);
    // A last LBA equal to the overflow value gives false but stays in last_lba, which lets
    // ScsiReadCapacity detect it; a block length that is not a multiple of 512 also gives false.
    return last_lba != kScsiCapacity10Overflow && block_length % 512 == 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool ScsiReadCapacity16(ScsiTransport* handle, uint64_t& last_lba, uint32_t& block_length) {
  last_lba = 0;
  block_length = 0;
  if (handle == nullptr) return false;
  try {
    std::array<uint8_t, kCapacity16Length> answer{};
    if (!SendCapacity(*handle, ScsiCdb::ReadCapacity16(), answer)) return false;
    ByteReader r(answer);
    last_lba = r.BE64(0);
    block_length = r.BE32(8);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ScsiReadCapacity(ScsiTransport* handle, uint64_t& last_lba, uint32_t& block_length) {
  if (ScsiReadCapacity10(handle, last_lba, block_length)) return true;
  // Only an overflowed 10-byte answer leads to the 16-byte command; any other failure goes
  // straight to zeroed outputs.
  if (last_lba == kScsiCapacity10Overflow) {
    if (ScsiReadCapacity16(handle, last_lba, block_length)) return true;
  }
  last_lba = 0;
  block_length = 0;
  return false;
}

bool ScsiRead10(ScsiTransport* handle, uint32_t lba, uint16_t count, std::span<uint8_t> buffer,
                uint32_t block_size) {
  size_t length = 0;
  if (handle == nullptr || !ReadLength(count, block_size, buffer, length)) return false;
  // Only the bytes the read moves are passed, so Complete checks that exact length.
  return SendRead(*handle, ScsiCdb::Read10(lba, count), buffer.first(length));
}

bool ScsiRead16(ScsiTransport* handle, uint64_t lba, uint16_t count, std::span<uint8_t> buffer,
                uint32_t block_size) {
  size_t length = 0;
  if (handle == nullptr || !ReadLength(count, block_size, buffer, length)) return false;
  const std::optional<ScsiCdb> cdb = ScsiCdb::Read16(lba, count);
  // Read16 returns no command for some inputs; that becomes false without sending anything.
  if (!cdb) return false;
  return SendRead(*handle, *cdb, buffer.first(length));
}

bool ScsiReadSectors(ScsiTransport* handle, uint64_t lba, uint16_t count, std::span<uint8_t> buffer,
                     uint32_t block_size) {
  // LBAs below the overflow value fit in 32 bits and use READ(10); larger ones use READ(16).
  if (lba < kScsiCapacity10Overflow) {
    return ScsiRead10(handle, static_cast<uint32_t>(lba), count, buffer, block_size);
  }
  return ScsiRead16(handle, lba, count, buffer, block_size);
}

bool GetDriveSpec(ScsiTransport* handle, TDRIVE_SPEC& spec) {
  // Reset first, so a failure leaves every field at its default.
  spec = TDRIVE_SPEC{};
  if (handle == nullptr) return false;
  try {
    std::array<uint8_t, kScsiInquiryLength> page{};
    if (!ScsiInquiry(handle, 0, page, kScsiInquiryLength)) return false;
    // The low five bits of INQUIRY byte 0 are the peripheral device type.
    spec.Device_ID = page[0] & 0x1F;
    spec.Vendor_ID = Field(page, kVendorField);
    spec.Product_ID = Field(page, kProductField);
    spec.Product_version = Field(page, kRevisionField);
    spec.Vendor_info = Field(page, kVendorInfoField);

    // The block-limits and serial pages are optional: if either fails, its fields keep their
    // defaults and the result is still true.
    if (ScsiInquiry(handle, kScsiVpdBlockLimits, page, kScsiInquiryLength)) {
      ByteReader r(page);
      spec.optimal_transfer_granularity = r.BE16(6);
      spec.maximum_transfer_length = r.BE32(8);
      spec.optimal_transfer_length = r.BE32(12);
    }

    if (ScsiInquiry(handle, kScsiVpdUnitSerialNumber, page, kScsiInquiryLength)) {
      // The page-length byte is not trusted: the serial ends at its first zero byte.
      std::span<const uint8_t> serial =
          std::span<const uint8_t>(page).subspan(kSerialPageHeader, kScsiMaxSerialLength);
      const auto zero = std::find(serial.begin(), serial.end(), uint8_t{0});
      serial = serial.first(static_cast<size_t>(zero - serial.begin()));
      while (!serial.empty() && IsSpaceOrControl(serial.front())) serial = serial.subspan(1);
      while (!serial.empty() && IsSpaceOrControl(serial.back()))
        serial = serial.first(serial.size() - 1);
      spec.SerialNumber = BytesToText(serial);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ds
