#pragma once
// FakeScsiTarget: a SCSI disk emulated from a byte vector, for tests of the pass-through
// code. It answers INQUIRY (standard data, VPD pages 00h, 80h and B0h), READ CAPACITY(10)
// and (16), and READ(10) and (16); it logs every command so tests can compare CDB bytes
// exactly; and it fails on request: the ioctl itself, a medium error at chosen blocks, a
// non-GOOD status without sense data, or a short transfer. One thread at a time.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Scsi.h"

namespace ds {

class FakeScsiTarget final : public ScsiTransport {
 public:
  // A disk of data.size() / block_length blocks; a tail short of a block is not addressable.
  FakeScsiTarget(std::vector<uint8_t> data, uint32_t block_length);

  // What READ CAPACITY reports (the last LBA, not a count); by default the data's last block
  // and block_length. READ CAPACITY(10) reports FFFFFFFFh for a last LBA above it.
  void SetReportedCapacity(uint64_t last_lba, uint32_t block_length);
  // Standard INQUIRY fields, each padded with spaces to its width (8, 16, 4, 20 bytes).
  void SetIdentity(const std::string& vendor, const std::string& product,
                   const std::string& revision, const std::string& vendor_info);
  // The whole standard INQUIRY answer, as the device would send it.
  void SetStandardInquiry(std::vector<uint8_t> answer) { FStandardInquiry = std::move(answer); }
  void SetPeripheralType(uint8_t type);
  // The unit serial number page (80h); raw bytes after the 4-byte page header.
  void SetSerialNumber(const std::string& serial);
  // The block limits page (B0h).
  void SetBlockLimits(uint16_t optimal_granularity, uint32_t maximum_transfer,
                      uint32_t optimal_transfer);

  struct Faults {
    // Every command fails before reaching the device with this Windows-style code.
    std::optional<uint32_t> ioctl_error{};
    // A READ that reaches one of these blocks moves the blocks before it, then ends in
    // CHECK CONDITION with fixed sense 70h, key 03h (medium error), ASC 11h.
    std::set<uint64_t> medium_error_blocks{};
    // A READ ends with this status (BUSY, RESERVATION CONFLICT ...) and no sense data, and
    // moves nothing.
    std::optional<uint8_t> status_without_sense{};
    // A READ moves at most this many bytes and still ends GOOD.
    std::optional<uint32_t> short_transfer_bytes{};
  };
  Faults faults;

  struct Command {
    std::vector<uint8_t> cdb{};
    size_t data_length = 0;
    uint32_t timeout_ms = 0;
    uint8_t sense_capacity = 0;
  };
  const std::vector<Command>& Log() const { return FLog; }
  void ClearLog() { FLog.clear(); }
  uint64_t BlockCount() const { return FData.size() / FBlockLength; }

  ScsiResult Execute(const ScsiCdb& cdb, std::span<uint8_t> data_in, uint32_t timeout_ms,
                     uint8_t sense_capacity) override;

 private:
  ScsiResult Inquiry(std::span<const uint8_t> cdb, std::span<uint8_t> data_in,
                     uint8_t sense_capacity) const;
  ScsiResult Read(uint64_t lba, uint32_t blocks, std::span<uint8_t> data_in,
                  uint8_t sense_capacity) const;
  static ScsiResult CheckCondition(uint8_t key, uint8_t asc, uint8_t sense_capacity,
                                   std::optional<uint64_t> information = std::nullopt);
  static ScsiResult Answer(std::span<const uint8_t> answer, size_t allocation_length,
                           std::span<uint8_t> data_in);

  std::vector<uint8_t> FData;
  uint32_t FBlockLength;
  uint64_t FReportedLastLba;
  uint32_t FReportedBlockLength;
  std::vector<uint8_t> FStandardInquiry;
  std::vector<uint8_t> FSerialNumber;
  std::vector<uint8_t> FBlockLimits;
  std::vector<Command> FLog;
};

}  // namespace ds
