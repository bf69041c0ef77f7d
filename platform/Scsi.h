#pragma once
// SCSI commands sent to a disk that answers them (SG_IO on Linux). Only read-only commands
// exist: a command descriptor block (CDB) can be made only by the builders below, and the
// transport refuses anything else. Fields inside CDBs and answers are big-endian.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ds {

constexpr uint8_t kScsiOpInquiry = 0x12;
constexpr uint8_t kScsiOpReadCapacity10 = 0x25;
constexpr uint8_t kScsiOpRead10 = 0x28;
constexpr uint8_t kScsiOpRead16 = 0x88;
constexpr uint8_t kScsiOpServiceActionIn16 = 0x9E;
constexpr uint8_t kScsiServiceActionReadCapacity16 = 0x10;

constexpr uint8_t kScsiStatusGood = 0x00;
constexpr uint8_t kScsiStatusCheckCondition = 0x02;
constexpr uint8_t kScsiStatusBusy = 0x08;
constexpr uint8_t kScsiStatusReservationConflict = 0x18;
constexpr uint8_t kScsiStatusTaskSetFull = 0x28;

constexpr uint8_t kScsiSenseKeyMediumError = 0x03;
constexpr uint8_t kScsiSenseKeyIllegalRequest = 0x05;

constexpr size_t kScsiMaxCdbLength = 16;
constexpr size_t kScsiSenseBufferSize = 32;           // the most sense bytes a command may return
constexpr uint64_t kScsiRead16LbaLimit = 1ull << 48;  // READ(16) keeps CDB bytes 2-3 at 0

class ScsiCdb {
 public:
  // INQUIRY: 12h, EVPD (1 when page_code is not 0), page code, 0, allocation length, 0.
  static ScsiCdb Inquiry(uint8_t page_code, uint8_t allocation_length);
  // READ CAPACITY(10): 25h then nine zeros; the answer is 8 bytes.
  static ScsiCdb ReadCapacity10();
  // READ CAPACITY(16): 9Eh, 10h, zeros, allocation length 32 in byte 13.
  static ScsiCdb ReadCapacity16();
  // READ(10): 28h, 0, LBA (4 bytes), 0, block count (2 bytes), 0.
  static ScsiCdb Read10(uint32_t lba, uint16_t blocks);
  // READ(16): 88h, 0, 0, 0, LBA (6 bytes), 0, 0, block count (2 bytes), 0, 0. nullopt for an
  // LBA of 2^48 or more, which this form cannot address.
  static std::optional<ScsiCdb> Read16(uint64_t lba, uint16_t blocks);

  std::span<const uint8_t> Bytes() const { return {FBytes.data(), FLength}; }
  uint8_t OperationCode() const { return FBytes[0]; }
  // True for the commands above; a transport sends nothing else.
  static bool IsReadOnlyCommand(std::span<const uint8_t> cdb);

 private:
  ScsiCdb() = default;
  std::array<uint8_t, kScsiMaxCdbLength> FBytes{};
  uint8_t FLength = 0;
};

// What came back from one command.
struct ScsiResult {
  bool sent = false;   // the command reached the device (the ioctl succeeded)
  uint32_t error = 0;  // Windows-style code when not sent
  uint8_t status = 0;  // SCSI status byte
  uint16_t host_status = 0;
  uint16_t driver_status = 0;
  uint32_t transferred = 0;  // bytes the device moved into the data buffer
  std::array<uint8_t, kScsiSenseBufferSize> sense{};
  uint8_t sense_length = 0;  // sense bytes written

  // Sent, status GOOD and no host or driver error. A command that ended otherwise did not
  // fill its buffer, with or without sense data.
  bool Good() const {
    return sent && status == kScsiStatusGood && host_status == 0 && driver_status == 0;
  }
  // Good and every one of `expected` bytes moved.
  bool Complete(size_t expected) const { return Good() && transferred == expected; }
  // Sense key of fixed or descriptor sense data, 0 without sense.
  uint8_t SenseKey() const;
};

// Sends commands to one device. Data always flows from the device.
class ScsiTransport {
 public:
  virtual ~ScsiTransport() = default;
  // Sends `cdb` and waits at most timeout_ms. data_in receives the answer; at most
  // sense_capacity (<= kScsiSenseBufferSize) sense bytes are asked for.
  virtual ScsiResult Execute(const ScsiCdb& cdb, std::span<uint8_t> data_in, uint32_t timeout_ms,
                             uint8_t sense_capacity) = 0;
};

// A transport for devices that do not answer SCSI: every command fails unsent with
// kErrorInvalidFunction, as a regular file refuses the SG_IO call.
class NoScsiTransport final : public ScsiTransport {
 public:
  ScsiResult Execute(const ScsiCdb& cdb, std::span<uint8_t> data_in, uint32_t timeout_ms,
                     uint8_t sense_capacity) override;
};

}  // namespace ds
