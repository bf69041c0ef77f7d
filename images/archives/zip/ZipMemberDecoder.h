#pragma once
// ZipMemberDecoder: the plain bytes of one ZIP member, decoded as a stream from the archive in
// pieces, so a member of any size is read in bounded memory. A decoder belongs to one thread.
//   ZipMemberDecoder decoder(archive, layout, "");
//   while (int32_t got = decoder.Read(buffer, sizeof buffer)) use(buffer, got);
//   if (decoder.Status() != ZipDecodeStatus::kOk) report(decoder.Message());
#include <cstdint>
#include <memory>
#include <string>

#include "images/archives/zip/ZipDirectory.h"

namespace ds {

class TStream;

constexpr uint16_t kZipMethodBzip2 = 12;
// The most restart points a deflate decoder keeps, and their first spacing in plain bytes.
constexpr int32_t kZipRestartPoints = 32;
constexpr int64_t kZipRestartSpacing = 1 << 20;

enum class ZipDecodeStatus : uint8_t {
  kOk,                  // no fault so far (at the end: every byte checked)
  kBroken,              // the data do not decode to the stated size and CRC-32
  kNoPassword,          // encrypted, and no password was given
  kWrongPassword,       // the password does not open the data, or they fail their check
  kMethodNotSupported,  // a compression method this reader cannot decode
};

// Where a member lies in the archive and what its plain data must be.
struct ZipMemberLayout {
  int64_t Start = 0;   // the local header's signature; or the data, for a run without header
  int64_t Length = 0;  // header and data (with encryption header and MAC)
  uint64_t UncompressedSize = 0;
  TZipEncryption Encryption = zeNone;
  // The method of the plain data when the run has no local header or is WinZip AES (whose
  // header says 99); else the local header's method counts.
  int32_t Method = kZipMethodDeflated;
  uint32_t Crc32 = 0;
  bool CrcChecked = false;  // false for AE-2 members (their CRC is 0; the MAC checks them)
};

// The method's usual name ("Deflate", "BZip2", "Deflate64", "LZMA", ...; else its number).
std::string ZipMethodName(uint16_t method);
// Whether the decoder expands the method.
bool ZipMethodDecodable(uint16_t method);

// The member's stated size is the most a decoder ever delivers: the data must end exactly
// there. Data that run past it, end before it, do not decode or fail their CRC-32 make the
// member broken (kBroken); what was delivered before stays delivered. Encrypted data that fail
// any check give kWrongPassword instead (a wrong password that passes the header's check
// decrypts to garbage). Methods decoded: stored, deflated and bzip2; any other gives
// kMethodNotSupported and no byte. A decoder belongs to one thread.
class ZipMemberDecoder {
 public:
  // parent is read from (not owned) at layout's run; the password opens encrypted members.
  ZipMemberDecoder(TStream& parent, const ZipMemberLayout& layout, const std::string& password);
  ~ZipMemberDecoder();
  ZipMemberDecoder(const ZipMemberDecoder&) = delete;
  ZipMemberDecoder& operator=(const ZipMemberDecoder&) = delete;

  // Up to count plain bytes; 0 at the stated end or after a fault. When the stated end is
  // reached the decoder checks that the data end there and their CRC-32 (and MAC).
  int32_t Read(void* buffer, int32_t count);
  // Decodes and drops up to count bytes; the bytes dropped.
  int64_t Skip(int64_t count);
  // Decodes to the stated end, dropping the bytes, so Status tells the whole member's outcome.
  ZipDecodeStatus Verify();
  // Moves to the nearest restart point at or before position when it lies behind the present
  // position or ahead of it; false (and nothing moved) when none serves. Restart points are
  // kept for unencrypted deflate while decoding forward: a copy of the decoder's state (about
  // 40 KB) with the positions and the running CRC-32, at most kZipRestartPoints of them, their
  // spacing doubled each time they run out.
  bool Resume(int64_t position);

  // Plain bytes the decoder made in all, counting bytes made again after a resume.
  int64_t Decoded() const { return FDecoded; }

  // Plain bytes delivered (or dropped) so far.
  int64_t Position() const { return FProduced; }
  ZipDecodeStatus Status() const { return FStatus; }
  // What went wrong, naming the member's offset and the fault; empty while Status is kOk.
  const std::string& Message() const { return FMessage; }

 private:
  struct State;
  // Read's steps: up to want bytes copied (stored) or expanded (deflate, bzip2); a fault
  // stops them with what was made so far.
  int32_t CopyStored(uint8_t* out, int32_t want);
  int32_t Expand(uint8_t* out, int32_t want);
  // The checks at the stated end: the data end there, their CRC-32, the AES MAC.
  void CheckEnd();
  void CheckDataEnd();
  void CheckMac();
  // Sets the status and a message naming the member's offset and what.
  void Fail(ZipDecodeStatus status, const std::string& what);
  // Data that fail a check: broken, or (encrypted) the password is taken as wrong.
  void FailData(const std::string& what);
  // The data ended done bytes into the present read, before the stated size.
  void FailShort(int32_t done);

  std::unique_ptr<State> FState;
  int64_t FProduced = 0;
  int64_t FDecoded = 0;
  ZipDecodeStatus FStatus = ZipDecodeStatus::kOk;
  std::string FMessage;
};

}  // namespace ds
