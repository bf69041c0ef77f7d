#pragma once
// ServerHarness: a stream server on 127.0.0.1 over drives that are regular temporary files
// named by a device map (exclusive mode), and RawClient, a client written on a plain UDP
// socket that builds requests, reassembles answers and restores read data (CRC check, AES,
// SynLZ) by itself, so that it checks the server instead of sharing the client library.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fake/FakeAddressChanges.h"
#include "platform/fake/FakeDevices.h"
#include "platform/fake/FakeMachine.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/LinuxDeviceNamespace.h"
#include "protocol/crypto/SessionCrypto.h"
#include "protocol/wire/UDPStruct.h"
#include "server/stream/UDPDataStream.h"
#include "tests/support/TempFolder.h"
#include "tests/support/UdpPeer.h"

namespace ds::testing {

using Bytes = std::vector<uint8_t>;

// Mixed content: zeros, pseudo-random bytes and text, a third each.
Bytes MixedDisk(size_t size, uint32_t seed);

// The adapter name of the fake machine has the IPv4 address ip with netmask from now on, and
// no other address (none at all when ip is empty): the machine's address changed.
void SetAdapterAddress(FakeMachine& machine, const std::string& name, const std::string& ip,
                       const std::string& netmask);

// Holds the opens, or the reads, of drives in memory while held: a device that hangs (a file
// system that does not answer, a dying disk).
class OpenGate {
 public:
  // Every open from now on waits at the gate until Release.
  void Hold();
  // Every read of an open drive from now on waits at the gate until Release.
  void HoldReads();
  // Waits until count opens (reads) have come to the gate since Hold (HoldReads); false when
  // they did not come within a minute (the test fails rather than hangs).
  bool WaitForOpens(int32_t count);
  bool WaitForReads(int32_t count);
  // Lets the held opens and reads, and every one after them, go.
  void Release();
  // The opens that came to the gate since Hold.
  int32_t Opens() const;
  // Called by every open, and every read, of a drive.
  void Pass();
  void PassRead();

 private:
  mutable std::mutex FLock;  // guards the fields below
  std::condition_variable FChanged;
  bool FHeld = false;
  bool FReadsHeld = false;
  int32_t FOpens = 0;
  int32_t FReads = 0;
};

// The drives of a FakeDeviceNamespace, on_open called before each open of one and on_read
// before each read of an open one (either may be empty).
class HookedNamespace final : public DeviceNamespace {
 public:
  HookedNamespace(FakeDeviceNamespace& names, std::function<void()> on_open,
                  std::function<void(int64_t offset)> on_read);
  void Refresh() override { FNames.Refresh(); }
  std::optional<DeviceTarget> Resolve(std::string_view name, Status* status) override {
    return FNames.Resolve(name, status);
  }
  OpenResult Open(std::string_view name) override;
  uint32_t DriveType(char letter) override { return FNames.DriveType(letter); }
  std::vector<DeviceTarget> List() override { return FNames.List(); }
  void StopOpening() override { FNames.StopOpening(); }

 private:
  class Handle final : public RawDeviceHandle {
   public:
    Handle(std::unique_ptr<RawDeviceHandle> inner, std::function<void(int64_t)> on_read)
        : FInner(std::move(inner)), FOnRead(std::move(on_read)) {}
    const DeviceTarget& Target() const override { return FInner->Target(); }
    int Descriptor() const override { return FInner->Descriptor(); }
    ReadResult ReadAt(int64_t offset, std::span<uint8_t> buffer) override;
    ScsiTransport& Scsi() override { return FInner->Scsi(); }

   private:
    std::unique_ptr<RawDeviceHandle> FInner;
    const std::function<void(int64_t)> FOnRead;
  };

  FakeDeviceNamespace& FNames;
  const std::function<void()> FOnOpen;
  const std::function<void(int64_t)> FOnRead;
};

struct HarnessOptions {
  bool with_key = false;             // write public_key.pem before the server starts
  TickClock* clock = nullptr;        // null: the system's
  bool fake_layer = false;           // drives in memory (fake_drives) instead of mapped files
  std::set<int64_t> bad_sectors{};   // of the first drive in memory, set before the server starts
  ServerLimits limits{};             // the server's limits (max_clients below replaces its own)
  size_t max_clients = kMaxClients;  // entries of the server's client list
  UdpNetwork* network = nullptr;     // null: the system's sockets
  std::vector<size_t> disk_sizes{};  // of the two drives; empty: the sizes below
  std::string map_extra{};           // lines added to the device map (files: absolute paths)
  size_t extra_drives = 0;           // drives those lines add that are served
  std::vector<std::string> disk_options{};  // added to each drive's map line ("; serial=...")
  std::filesystem::path key_file{};  // the server's key file; empty: public_key.pem in folder()
  OpenGate* open_gate = nullptr;     // fake_layer: every open of a drive passes it
  uint16_t port = 0;                 // the server's port; 0: one the system chooses
  bool seal_answers = true;          // false: a server from before, that never seals
  // Where the two drives' files are; empty: folder(). A file already there is served as it is
  // (a server started again serves the files the one before it served).
  std::filesystem::path disk_folder{};
};

class ServerHarness {
 public:
  // Drives: PHYSICALDRIVE0 (3 MiB mixed), PHYSICALDRIVE1 (1 MiB + 512 bytes mixed). Starts the
  // server and waits for its drives.
  explicit ServerHarness(HarnessOptions options = {});
  ~ServerHarness();

  TUDPServer_StreamCollector& server() { return *FServer; }
  uint16_t port() const { return FServer->Port(); }
  const Bytes& disk(size_t i) const { return FDisks[i]; }
  FakeMachine& machine() { return FMachine; }
  FakeAddressChangeWatch& watch() { return *FWatch; }
  FakeDeviceNamespace& fake_names() { return FFakeNames; }
  const std::filesystem::path& folder() const { return FFolder.path(); }
  // Writes or removes the server's public key file (then TakeKeyNotices).
  void SetKeyFile(bool present);
  // The server's key watch takes a change made to the key file now, not when its thread gets
  // to it: the next read knows of it.
  void TakeKeyNotices();
  // The text of the public key SetKeyFile writes, whose private key is private_key().
  static const std::string& public_pem();
  const RsaPrivateKey& private_key() const;
  // Log lines the server wrote so far.
  std::vector<std::string> Log() const;
  bool LogHas(const std::string& line) const;

 private:
  TempFolder FFolder;
  std::filesystem::path FKeyFile;
  std::vector<Bytes> FDisks;
  FakeMachine FMachine;
  FakeAddressChangeWatch* FWatch = nullptr;  // owned by the server
  std::unique_ptr<LinuxDeviceNamespace> FNames;
  std::unique_ptr<LinuxBlockDeviceProbe> FProbe;
  FakeDeviceNamespace FFakeNames;
  std::unique_ptr<DeviceNamespace> FGatedNames;  // FFakeNames behind the open gate
  FakeBlockDeviceProbe FFakeProbe;
  std::unique_ptr<DeviceLayer> FLayer;
  mutable std::mutex FLogLock;
  std::vector<std::string> FLog;
  std::unique_ptr<TUDPServer_StreamCollector> FServer;
};

struct RawAnswer {
  bool ok = false;
  TResponseDataHdr hdr;
  Bytes payload;
  int32_t packet_count = 0;  // the datagrams the answer came in
};

struct ReadOptions {
  bool hashed = false;
  bool compressed = false;
};

// One client on its own socket, bound to local_ip (any address of 127/8 is this machine's:
// clients of several hosts). One request at a time.
class RawClient {
 public:
  // local_ip: the loopback address the client sends from (127.0.0.1 unless another is given).
  explicit RawClient(uint16_t server_port, uint32_t packet_size = kDefaultPacketSize,
                     uint32_t local_ip = 0x7F000001);

  uint16_t port() const { return FPeer.port(); }
  int fd() const { return FPeer.fd(); }
  // The address and port the server sees.
  UdpAddress address() const { return {FLocalIp, FPeer.port()}; }
  void SetPacketSize(uint32_t p) { FPacketSize = p; }
  // Sends the request (ReqId, P and max bytes filled in) and collects its answer; nullopt on
  // time-out.
  std::optional<RawAnswer> Send(TRequest request, int timeout_ms = 10000);
  // Sends without waiting (a client that vanishes).
  void SendOnly(TRequest request);
  // The next request goes under the id of the last one (a client asking again).
  void ReuseLastId() { --FNextReqId; }
  // The next request goes under id (one asked again after others, or another client's id).
  void SetNextReqId(int32_t id) { FNextReqId = id; }
  // The request of a type with data, as the client sends it.
  static TRequest Make(uint16_t type, const Bytes& data = {});
  static TRequest I32(uint16_t type, int32_t value);

  // Handshake; with a private key the tag's encryption is checked and the session is
  // encrypted. The answer, or nullopt when it failed.
  std::optional<HandshakeAnswer> Handshake(const RsaPrivateKey* key = nullptr,
                                           const std::string& server_address = "127.0.0.1");
  // The next datagram that is not an answer (an address change); nullopt after timeout.
  std::optional<Bytes> ReceiveUnsolicited(int timeout_ms);
  // The address-change notice of instance's server naming address, sealed under the tag of
  // this client's handshake, as a server that does not order its notices sends it.
  static Bytes SealedNotice(const GuidBytes& instance, const std::string& address);
  // Whether notice is the notice of instance's server naming address, sealed under the tag of
  // this client's handshake as the server sends it: the seal a client that knows no order reads
  // first, then the order and the seal that covers it.
  static bool IsSealedNotice(std::span<const uint8_t> notice, const GuidBytes& instance,
                             const std::string& address);
  bool Encrypted() const { return FEncrypted; }
  // The key of an instance this client opened in an encrypted session; nullopt otherwise.
  std::optional<SessionKey> KeyOf(int32_t instance) const {
    const auto it = FKeys.find(instance);
    return it == FKeys.end() ? std::nullopt : std::optional<SessionKey>(it->second);
  }
  // Opens a drive: the instance (0 on failure); an encrypted session learns its key.
  int32_t Open(int32_t index, const RsaPrivateKey* key = nullptr);
  bool SetOption(int32_t instance, int32_t option, int32_t value);
  // Reads and restores: the plain bytes, or nullopt when the read failed. Checks the hash
  // when hashed is on, and fails the test when the answer does not restore.
  std::optional<Bytes> Read(int32_t instance, int64_t offset, uint32_t count,
                            const ReadOptions& options = {}, RawAnswer* raw = nullptr);
  bool Close(int32_t instance);

 private:
  UdpPeer FPeer;
  uint32_t FLocalIp;
  uint16_t FServerPort;
  uint32_t FPacketSize;
  int32_t FNextReqId = 1;
  bool FEncrypted = false;
  std::map<int32_t, SessionKey> FKeys;
};

// Clients of four addresses from first_host on (127/8, host order), each hand-shaken and
// opening as many instances as one address may hold (drives 0 and 1 in turn) until the
// server's table is full, as senders forging those addresses fill it: they never name one.
std::vector<std::unique_ptr<RawClient>> FillInstanceTable(uint16_t server_port,
                                                          uint32_t first_host);

}  // namespace ds::testing
