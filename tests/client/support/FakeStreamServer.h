#pragma once
// FakeStreamServer: a scripted stream server on 127.0.0.x for the client's tests. It serves
// one drive held in memory with the options the client sets (checksums, compression, and an
// "encryption" made by FakeCrypto) and can be told to misbehave per read: drop, corrupt the
// checksum, the compressed block or the encrypted block, or answer more than was asked.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/keys/ClientKeyring.h"
#include "protocol/wire/UDPStruct.h"
#include "tests/support/UdpPeer.h"

namespace ds::testing {

// FakeCrypto stands in for RSA and AES on both ends: what it seals, the stream client
// opens with the same object. It is no cipher; it exercises the client's handling of the
// encrypted forms (lengths, padding, the compressed flag, empty answers).
class FakeCrypto final : public ClientCrypto {
 public:
  // "RSA": each byte XOR 0x5A, as upper-case hexadecimal text.
  static std::string SealKey(std::span<const uint8_t> plain);
  // "AES-CBC": a 16-byte IV, then the PKCS#7-padded plaintext XOR key and IV.
  static std::vector<uint8_t> Seal(std::span<const uint8_t> key, std::span<const uint8_t> plain);

  std::optional<std::vector<uint8_t>> RsaDecryptHex(std::string_view hex_text) const override;
  std::optional<std::vector<uint8_t>> AesDecrypt(std::span<const uint8_t> key,
                                                 std::span<const uint8_t> block) const override;
};

// What the server does with one read request.
enum class ReadFault {
  kNone,
  kDrop,            // no answer
  kBadHash,         // Hash off by one
  kBadCompressed,   // a compressed block whose bytes are broken
  kOversize,        // more bytes than the request asked for
  kEmptyEncrypted,  // an encrypted block of 0 plain bytes
  kHugeTotal,       // an encrypted answer whose TotalDataSize exceeds the request
  kBadSeal,         // an encrypted block with broken padding
  kReversed,        // the answer's datagrams sent last first
  kLate,            // an answer of wrong bytes held back, sent under its own request id
                    // just before the answer to the next request
  kRefuse,          // the failure datagram
  kLoseSecond,      // the answer without its second datagram, as if lost on the way
  kLoseFinal,       // the answer without its final datagram
  kHoldMiddle,      // the answer's first and final datagrams; the others held back and sent,
                    // under its request id, when the next read request comes, which is not
                    // answered
  kHoldWhole,       // the whole answer held back and sent, under its request id, when the
                    // next read request comes, which is not answered: a slow server
  kWait,            // no answer, and an answer held back stays held: a slow server still at
                    // the read it holds
};

class FakeStreamServer {
 public:
  static constexpr GuidBytes kInstance = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  static constexpr int32_t kInstanceId = 7;
  static constexpr char kDriveName[] = "\\\\.\\PHYSICALDRIVE0";

  // Binds ip:port (0: any) and starts answering.
  explicit FakeStreamServer(std::vector<uint8_t> drive, uint16_t port = 0,
                            uint32_t ip = 0x7F000001);
  ~FakeStreamServer();

  uint16_t port() const { return FSocket.port(); }
  // The port of the client that sent the last request; 0 before one came.
  uint16_t ClientPort() const;
  // Settings, safe while running.
  void SetDriveCount(int32_t n) { FDriveCount = n; }
  void SetKeyed(bool value) { FKeyed = value; }
  void SetInstance(const GuidBytes& guid);
  void SetShortHandshake(bool value) { FShortHandshake = value; }
  // Answers handshakes with a tag of its own, not the client's: a sender who did not see the
  // handshake it answers.
  void SetForeignTag(bool value) { FForeignTag = value; }
  // Answers the next count handshakes with a tag text that decrypts under no key: a server
  // with another key (or a forger) from the server's address and port.
  void SetTagsNotUnderKey(int32_t count) { FTagsNotUnderKey = count; }
  // Before each of the next count handshake answers, sends answers whose tag decrypts under no
  // key under the ids next to the handshake's, not its own: a forger on the server's address
  // and port who does not see the handshake and guesses its id.
  void SetBlindForgeries(int32_t count) { FBlindForgeries = count; }
  void SetSilent(bool value) { FSilent = value; }
  // Forgets the client, as a server whose client list dropped it: every request but a
  // connect, a disconnect and a handshake fails until the client hand-shakes again.
  void Forget() { FForgotten = true; }
  // What the server's own speed test answers (bytes read; below 0 a failed test).
  void SetSpeedTestBytes(int32_t value) { FSpeedTestBytes = value; }
  // A server older than 4.0.0.120: its compressed answers are Snappy blocks.
  void SetOldServer(bool value) { FOld = value; }
  // The options as a client would set them (a moved server keeps its instances' options).
  void SetHashed(bool value) { FHashed = value; }
  void SetCompressed(bool value) { FCompressed = value; }
  // Decides the fault of read number n (1-based, counted over the server's life).
  void SetReadFault(std::function<ReadFault(int32_t n)> fault);
  // Sends an address-change notice naming address to the last client, sealed under the tag of
  // the last handshake.
  void AnnounceAddress(const std::string& address);

  // Requests seen so far, by type.
  int32_t Count(uint16_t type) const;
  // Requests of a type, the tries of one request (sent again under its id) counted once.
  int32_t CountAsked(uint16_t type) const;
  std::vector<uint16_t> Types() const;
  // Every request datagram taken, as it came, in order.
  std::vector<std::vector<uint8_t>> Requests() const;
  // The percentages of the rtSetProgress requests, in order.
  std::vector<int32_t> Progress() const;
  bool Hashed() const { return FHashed; }
  // The server-wide packet size a client set last (48000 until one does).
  uint32_t PacketSize() const { return FPacketSize; }
  bool Compressed() const { return FCompressed; }

 private:
  void Run();
  void Handle(const TRequest& request);
  void Answer(const TRequest& request, std::span<const uint8_t> payload, TResponseDataHdr hdr,
              ReadFault fault = ReadFault::kNone);
  void Fail(const TRequest& request);
  void Read(const TRequest& request);

  const std::vector<uint8_t> FDrive;
  UdpPeer FSocket;
  std::vector<uint8_t> FKey = std::vector<uint8_t>(32, 0xA7);
  std::atomic<int32_t> FDriveCount{1};
  std::atomic<bool> FKeyed{false};
  std::atomic<bool> FShortHandshake{false};
  std::atomic<bool> FForeignTag{false};
  std::atomic<int32_t> FTagsNotUnderKey{0};
  std::atomic<int32_t> FBlindForgeries{0};
  std::atomic<bool> FSilent{false};
  std::atomic<bool> FForgotten{false};
  std::atomic<bool> FOld{false};
  std::atomic<int32_t> FSpeedTestBytes{1 << 20};
  std::atomic<bool> FHashed{false};
  std::atomic<bool> FCompressed{false};
  std::atomic<bool> FStop{false};
  std::atomic<uint32_t> FPacketSize{kDefaultPacketSize};
  mutable std::mutex FLock;  // guards the fields below
  GuidBytes FGuid = kInstance;
  std::string FTag;  // of the last handshake: the secret its notices are sealed under
  std::function<ReadFault(int32_t)> FFault;
  std::vector<uint16_t> FTypes;
  std::vector<std::vector<uint8_t>> FRequests;
  std::vector<int32_t> FProgress;
  int32_t FReads = 0;
  std::vector<std::vector<uint8_t>> FHeld;        // the datagrams of a late answer
  std::vector<std::vector<uint8_t>> FHeldMiddle;  // the held-back datagrams of kHoldMiddle
  uint16_t FClientPort = 0;
  uint32_t FClientIp = 0;
  std::thread FThread;
};

// Bytes that compress (runs) and bytes that do not (noise), mixed.
std::vector<uint8_t> MixedDrive(size_t size, uint32_t seed = 3);

}  // namespace ds::testing
