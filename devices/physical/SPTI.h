#pragma once
// SPTI: read-only SCSI commands sent straight to a disk: INQUIRY, READ CAPACITY, READ(10) and
// READ(16). Every operation takes the device's transport (null: answers false, sends nothing).
// One thread at a time per transport; serialising commands to a device is the caller's affair.
//   if (ScsiReadCapacity(&handle.Scsi(), last_lba, block_length)) {
//     ScsiReadSectors(&handle.Scsi(), 0, 32, buffer, block_length);  // blocks 0 to 31
//   }
#include <cstdint>
#include <span>
#include <string>

#include "platform/Scsi.h"

namespace ds {

// Time-outs in milliseconds: identity and capacity commands, reads.
constexpr uint32_t kScsiIdentityTimeoutMs = 10000;
constexpr uint32_t kScsiReadTimeoutMs = 2000;
// Sense bytes asked for: INQUIRY, every other command.
constexpr uint8_t kScsiInquirySenseLength = 24;
constexpr uint8_t kScsiSenseLength = 16;
// Bytes asked for by the INQUIRY commands of GetDriveSpec.
constexpr uint32_t kScsiInquiryLength = 240;
// Most bytes of a unit serial number taken from its page.
constexpr size_t kScsiMaxSerialLength = 100;
// The last LBA READ CAPACITY(10) reports for a disk too large for its 32-bit field.
constexpr uint32_t kScsiCapacity10Overflow = 0xFFFFFFFF;
// VPD pages.
constexpr uint8_t kScsiVpdUnitSerialNumber = 0x80;
constexpr uint8_t kScsiVpdBlockLimits = 0xB0;

// The identity of a SCSI device.
struct TDRIVE_SPEC {
  uint8_t Device_ID = 0;        // peripheral device type: standard INQUIRY byte 0, bits 0-4
  std::string Vendor_ID;        // standard INQUIRY bytes 8-15
  std::string Product_ID;       // bytes 16-31
  std::string Product_version;  // bytes 32-35
  std::string Vendor_info;      // bytes 36-55
  std::string SerialNumber;     // unit serial number page (80h)
  uint32_t optimal_transfer_granularity = 0;  // block limits page (B0h) bytes 6-7
  uint32_t maximum_transfer_length = 0;       // bytes 8-11
  uint32_t optimal_transfer_length = 0;       // bytes 12-15
};

// INQUIRY of page_code (0: the standard data; otherwise a VPD page, EVPD set) into buffer.
// The low byte of length is the allocation length; that many bytes of buffer are zeroed
// first (at most buffer.size()). True when the command reached the device.
bool ScsiInquiry(ScsiTransport* handle, uint8_t page_code, std::span<uint8_t> buffer,
                 uint32_t length);

// READ CAPACITY(10). True when the command reached the device, the last LBA is not FFFFFFFFh
// and the block length is a multiple of 512 (0 included). The outputs hold the answer
// whenever it came back, also when it is refused; 0 when the command did not get through.
bool ScsiReadCapacity10(ScsiTransport* handle, uint64_t& last_lba, uint32_t& block_length);
// READ CAPACITY(16): true when the command reached the device; outputs as above.
bool ScsiReadCapacity16(ScsiTransport* handle, uint64_t& last_lba, uint32_t& block_length);
// READ CAPACITY(10), and READ CAPACITY(16) only when the 10-byte form answered FFFFFFFFh.
// The outputs are the address of the last block (not a count) and the block length; both 0
// when false.
bool ScsiReadCapacity(ScsiTransport* handle, uint64_t& last_lba, uint32_t& block_length);

// READ(10) / READ(16) of count blocks from lba into buffer (count x block_size bytes, which
// must fit in 32 bits and in buffer). True only when the device ended the command GOOD,
// without sense data and with every byte moved: a command that ended otherwise left the
// buffer unfilled, and its bytes are never data. READ(16) addresses blocks below 2^48.
bool ScsiRead10(ScsiTransport* handle, uint32_t lba, uint16_t count, std::span<uint8_t> buffer,
                uint32_t block_size);
bool ScsiRead16(ScsiTransport* handle, uint64_t lba, uint16_t count, std::span<uint8_t> buffer,
                uint32_t block_size);
// READ(10) below LBA FFFFFFFFh, READ(16) from there on.
bool ScsiReadSectors(ScsiTransport* handle, uint64_t lba, uint16_t count, std::span<uint8_t> buffer,
                     uint32_t block_size);

// Clears spec, then fills it from the standard INQUIRY, the block limits page and the unit
// serial number page. The result is the standard INQUIRY's: the pages are optional.
bool GetDriveSpec(ScsiTransport* handle, TDRIVE_SPEC& spec);

// The text of a fixed-width INQUIRY field: its bytes up to the first one outside 32..126,
// trimmed of spaces at both ends.
std::string ScsiFieldToString(std::span<const uint8_t> field);

}  // namespace ds
