#pragma once
// UDPDataStreamClient: the stream server's client (TUDPClient_StreamCollector: handshake,
// drives, one open instance read at any offset with retries), and a remote drive as a paged
// data stream (TUDPDataStreamClient). An answer that fails a check is a failed try, never data.
//   auto client = TUDPClient_StreamCollector::New("10.0.0.5", 443);  // null: no session
//   if (client && client->OpenDrive("\\\\.\\PHYSICALDRIVE0"))
//     n = client->ReadData(0, buffer, sizeof(buffer), abort);  // bytes delivered
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/stream/ReadPacing.h"
#include "client/stream/StreamClientSetup.h"
#include "client/stream/StreamDrives.h"
#include "client/stream/StreamReads.h"
#include "client/stream/StreamSession.h"
#include "foundation/core/Mutex.h"
#include "foundation/datastreams/PageStream.h"
#include "protocol/transport/UDPClient.h"

namespace ds {

class TDriveDataEntLocalDevice;

// Requests go one at a time; every public operation is safe from any thread, and ReadData
// may be called from any thread. The time-out adaptation is changed only by ReadData.
//
// Whether a session is encrypted is decided by the handshake: the server answers with the
// client's tag, or with the tag encrypted for the client's private key (ClientKeyring). A
// client holding a key (or a key file it cannot use) refuses a key-less server, and a keyed
// server that does not seal, unless StreamClientSetup::allow_unsealed; a key-less client is
// refused by a keyed server. The tag asks for sealed answers (TagAsksSeal); a keyed server
// that seals says so inside the encryption of the tag, and its drive count, drive look-ups,
// drive details, open answers and read answers are then sealed over the request they answer
// (AES-256-GCM): one that fails its seal is a failed try, asked again, never data.
//
// Every answer is checked before a byte of it counts as delivered: its length against what
// is still wanted, a compressed or encrypted answer against the sizes its header gives, and
// with checksums on its CRC-32 (an encrypted answer: its padding, and a CRC-32 only when the
// server sent one). An answer that fails a check is a failed try, never data. Without
// checksums a plain answer is received straight into the caller's buffer and a compressed
// one decompressed there, so the part of the buffer a read was given beyond what it delivered
// may hold bytes of an answer that was not taken; with checksums only bytes that passed
// their check are written (an encrypted answer is decompressed in place, then checked).
//
// It owns its transport (a TUDPClient, private: no request reaches it but through this
// client) and its parts (the comment before StreamInstanceState), and takes FOpLock around
// every request and every call into a part, so that no request of another thread comes
// between a request and the reading of its answer.
class TUDPClient_StreamCollector : public TObject {
 public:
  // Connects to the server, hand-shakes and asks its drive count: the client, or null when
  // the server does not answer, answers the handshake with fewer than 32 bytes or with a tag
  // that does not match (a keyed server and a client without its key), is a server without a
  // key and this client holds one (unless allowed: the class comment), or has no drive. A
  // key file that cannot be used (KeyringLoad status) also gives null, traced with its
  // reason; error (optional) receives that reason.
  static std::unique_ptr<TUDPClient_StreamCollector> New(const std::string& ip_addr, int32_t port,
                                                         const StreamClientSetup& setup = {},
                                                         std::string* error = nullptr);
  // Clients are made by New only: raises Exception "Donot Call Create - Use New".
  static void Create();
  // Closes the open instance (one try), then the transport says goodbye: a server ends a
  // session only for a client that holds no instance it has used. Neither is asked of a
  // server known to be gone (ServerPresence).
  ~TUDPClient_StreamCollector() override;
  TUDPClient_StreamCollector(const TUDPClient_StreamCollector&) = delete;
  TUDPClient_StreamCollector& operator=(const TUDPClient_StreamCollector&) = delete;

  // The server's address now (New's, or the one it moved to) and its port.
  std::string IPAddress() const { return FTransport.IPAddress(); }
  uint16_t ServerPort() const { return FTransport.ServerPort(); }
  // The handshake established an encrypted session (the server holds a key).
  bool Encrypted() const { return FTransport.Encrypted(); }
  // Whether the server is known to be gone, as this client's requests found it: a request
  // then gets one short probe until the server answers again (ServerPresence).
  bool ServerGone() const { return FTransport.Presence().Gone(); }
  // The shortest time an answer to the first try of one of the requests other than reads took
  // (the handshake's, the drive requests'); 0: none yet. Their first tries wait a few of them.
  uint64_t RequestRoundTripUs() const { return FTransport.RoundTripUs(); }
  // The packet size the server last accepted for this client's answers (48000 at first).
  uint32_t MaxPacketSize() const { return FTransport.MaxPacketSize(); }
  // Asks the server with rtSetPacketSize and takes the value only when it accepted it; waits
  // for a read or request in progress on another thread to end first.
  void SetMaxPacketSize(uint32_t value) DS_EXCLUDES(FOpLock);

  int32_t InstanceId() const { return FInstance.id.load(); }
  bool IsHashed() const { return FInstance.stages.load().hashed; }
  bool IsCompressed() const { return FInstance.stages.load().compressed; }
  // The encryption value the server last accepted (option doEncryption), 0 after an open.
  // Kept because the remote-drive entries and the dialog set it and servers take it; it does
  // nothing: the server only stores it, and whether answers come encrypted follows the
  // handshake and the instance's key, whatever it is.
  int16_t Encryption() const { return FInstance.encryption.load(); }
  // The size of the open drive as its details gave it at the open; -1 when unknown.
  int64_t DriveSize() const { return FInstance.drive_size.load(); }
  // Empty while the session lasts. Once a new handshake found another instance of the server
  // at its address (the server restarted), or the server's address kept answering new
  // handshakes not under this client's key for a read's budget (restarted with another key or
  // none, or someone else answers there), the reason: the instance this client opened is gone,
  // or cannot be reached under the session's key, and every read and request of this client
  // fails at once; a new client opens the drive again. Two such answers in a row fail the read
  // that met them with that reason, and the reads after it at once, asking nothing, until a
  // back-off passed (it doubles from a second): then the next read asks again, and an answer
  // under the key (a relay's altered answers, the path clean again) takes the session up where
  // it was. The other requests still ask, and meet the same rejoin.
  std::string LostReason() const { return FEvents.LostReason(); }
  // Called after the server moved to a new address and a handshake there showed the same
  // server instance, with this client as sender; runs on the thread of the request that
  // checked it.
  void SetOnIPAddressChanged(TNotifyEvent value);

  // Ends the read in progress on another thread within one try, and returns once it ended;
  // that read returns what it delivered so far, with abort set. Reads that start later are
  // not affected.
  void AbortRead();
  // Reads up to buffer_size bytes of the instance at position into buffer: the bytes
  // delivered, fewer than asked when a request found no answer within its tries, the server
  // refused it or had no more, or an answer was larger than asked. Nothing is asked at or
  // past the end of the drive when its size is known (0 at once), and a read across it is
  // cut there. Each request asks for as much as the pacing allows (ReadPacing) and is tried
  // as ReadTries says: a server known to be gone gets one short probe, and so does a try that
  // met the host's "port unreachable", whose probe ends the tries when it meets the report
  // again or goes unanswered. abort is set to false, or to true when a close or
  // AbortRead ended the read.
  int32_t ReadData(int64_t position, void* buffer, uint32_t buffer_size, bool& abort)
      DS_EXCLUDES(FOpLock);
  // The bytes a read request asks for at most now (ReadPacing), at the current packet size.
  uint32_t ReadWindowBytes() const DS_EXCLUDES(FOpLock);
  // The time-out of the next read request's first try, in microseconds, and the round trip
  // it comes from before any read was answered (ReadPacing; 0 before an open).
  uint64_t FirstReadTryUs() const DS_EXCLUDES(FOpLock);
  uint64_t RoundTripUs() const DS_EXCLUDES(FOpLock);
  // Why the last ReadData delivered fewer bytes than it was asked for (the lost session's
  // reason, no answer within the tries, the server's refusal or end of data, a stop); empty
  // when it delivered them all. Read it on the thread that read.
  std::string LastReadFailure() const DS_EXCLUDES(FOpLock);
  uint32_t ReadTimeOutMs() const DS_EXCLUDES(FOpLock);
  ReadTally Tally() const DS_EXCLUDES(FOpLock);

  // The server's drive count, -1 on failure.
  int32_t ListDrives() DS_EXCLUDES(FOpLock);
  // The index of the drive named device_name (UTF-16LE on the wire), -1 when not found or
  // failed. A name of 128 or more UTF-16 units does not fit a request: -1 at once.
  int32_t FindDrive(const std::string& drive_name) DS_EXCLUDES(FOpLock);
  // The drive's details, owned by the caller; null on failure. By name: null too when the
  // details of the drive the look-up answered name another drive.
  std::unique_ptr<TDriveDataEntLocalDevice> DriveDetails(int32_t index) DS_EXCLUDES(FOpLock);
  std::unique_ptr<TDriveDataEntLocalDevice> DriveDetails(const std::string& drive_name)
      DS_EXCLUDES(FOpLock);
  // Opens the drive as this client's instance (a second open replaces the first, and its
  // key). With an encrypted session the instance's AES key comes with it; a key that cannot
  // be read closes the instance again and gives false. The instance is named in a heartbeat
  // at once, and in every heartbeat after, so that the server keeps it while it is not read.
  // By name the drive opened must be shown to be the one asked for: by the name a sealed open
  // answer carries, else by the details the open fetched. Neither there, or either naming
  // another drive: false, the instance closed again, and error (optional) receives why.
  bool OpenDrive(int32_t index) DS_EXCLUDES(FOpLock);
  bool OpenDrive(const std::string& drive_name, std::string* error = nullptr) DS_EXCLUDES(FOpLock);
  // Closes the instance; the instance's key is dropped in any case. A read in progress on
  // another thread ends first, within one try (AbortRead).
  bool CloseDrive() DS_EXCLUDES(FOpLock);
  // The details of the open drive as they came at the open; null when they did not come.
  std::shared_ptr<const TDriveDataEntLocalDevice> OpenedDetails() const DS_EXCLUDES(FOpLock);
  // The bytes the server read from the instance in duration_ms milliseconds; -1 on failure.
  int32_t TestDriveSpeed(int32_t duration_ms) DS_EXCLUDES(FOpLock);
  // Tells the server the client's progress; the result is not used.
  void SetProgressBar(int32_t percent) DS_EXCLUDES(FOpLock);
  // Each asks the server with rtSetDriveOption and takes the value only when it accepted. An
  // open starts the instance with every option off, on both sides.
  void SetIsHashed(bool value) DS_EXCLUDES(FOpLock);
  void SetIsCompressed(bool value) DS_EXCLUDES(FOpLock);
  void SetEncryption(int16_t value) DS_EXCLUDES(FOpLock);

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  struct Key {  // only New constructs
    explicit Key() = default;
  };

 public:
  TUDPClient_StreamCollector(Key, const StreamClientSetup& setup);

 private:
  // Holds FOpLock once the read in progress has ended; a stop pending meanwhile.
  class DS_SCOPED_CAPABILITY StopReads;
  // The transport, which lets this client forget its connection (the destructor's close
  // went unanswered: no goodbye either).
  class Transport final : public TUDPClient {
   public:
    using TUDPClient::ForgetConnection;
    using TUDPClient::TUDPClient;
  };
  // Asks the server to set option; once it accepted, a transfer option is taken into the
  // instance's stages too.
  bool SetDriveOption(int32_t option, int32_t value) DS_EXCLUDES(FOpLock);

  // Made first and ended last: the parts hold references to it. Its requests are made under
  // FOpLock only, but for New's connect (before anyone else holds the client) and its own
  // heartbeat, which goes out only after a long silence, under the transport's request lock;
  // its getters above read what it keeps under its own locks.
  Transport FTransport;
  const StreamClientTiming FTiming;
  // Closes and aborts waiting for FOpLock: a read ends (between tries and within one) while
  // it is not 0.
  std::atomic<int32_t> FStopReads{0};
  // One operation at a time: every request and every call into a part is made under it.
  // Taken first: the transport's locks, the events' FHandlerLock and the locks of the
  // address-change handler (which runs under it) are taken under it.
  mutable Mutex FOpLock;
  StreamInstanceState FInstance;  // its atomics read without FOpLock
  StreamSessionEvents FEvents;    // its own lock, taken alone or under FOpLock
  StreamSession FSession DS_GUARDED_BY(FOpLock);
  StreamReads FReads DS_GUARDED_BY(FOpLock);
  StreamDrives FDrives DS_GUARDED_BY(FOpLock);
};

// A stop pending while it waits for the operation lock, and the lock once it has it: the read
// in progress ends within one try.
class DS_SCOPED_CAPABILITY TUDPClient_StreamCollector::StopReads {
 public:
  explicit StopReads(TUDPClient_StreamCollector& client) DS_ACQUIRE(client.FOpLock)
      : FClient(client) {
    ++FClient.FStopReads;
    FClient.FOpLock.lock();
    --FClient.FStopReads;
  }
  ~StopReads() DS_RELEASE() { FClient.FOpLock.unlock(); }
  StopReads(const StopReads&) = delete;
  StopReads& operator=(const StopReads&) = delete;

 private:
  TUDPClient_StreamCollector& FClient;
};

// The page size of the remote-drive stream's cache to begin with, and its page count.
inline constexpr int32_t kRemotePageSize = 65536;
inline constexpr int32_t kRemotePageCount = 128;

// A drive of a stream server as a data stream: a page cache over a stream client, reading
// ahead to the largest answer the packet size allows while the caller reads sequentially. One
// thread at a time, as every data stream.
class TUDPDataStreamClient : public TAbstractPageStream {
 public:
  TUDPDataStreamClient();
  // Frees the stream client (which disconnects), then the cache.
  ~TUDPDataStreamClient() override;

  // Makes the stream client, opens the drive and takes its size. An empty drive name: true,
  // connected, no drive open, size 0. False when the server does not answer, the drive does
  // not open or its details do not come (the instance is closed again then); error
  // (optional) receives why.
  bool Connect(const std::string& ip_address, int32_t port, const std::string& drv_name,
               const StreamClientSetup& setup = {}, std::string* error = nullptr);

  // The cache's source: reads count bytes at pos through the stream client, never beyond
  // the size; a short read is a fatal read error (FatalReadError, with the client's reason:
  // TUDPClient_StreamCollector::LastReadFailure) and returns what came.
  // While reads run sequentially a read of less than half the client's read window
  // (ReadWindowBytes) asks for the whole window, in whole pages, and keeps the rest for the
  // next read; a larger one is read straight into the caller's buffer.
  int32_t SourceRead(uint8_t* buffer, int32_t count, int64_t pos) override;

  // Passed through to the stream client (nothing without one).
  bool IsHashed() const;
  void SetIsHashed(bool value);
  bool IsCompressed() const;
  void SetIsCompressed(bool value);
  // The stream client's option value, which decides nothing here (see its Encryption).
  int16_t Encryption() const;
  void SetEncryption(int16_t value);
  uint32_t MaxPacketSize() const;
  // At most 48000; the cache's page size follows the packet size the client then has (1500
  // gives pages of 2048 bytes, 48000 of 65536).
  void SetMaxPacketSize(uint32_t value);
  // The handler gets this stream as sender.
  void SetOnIPAddressChanged(TNotifyEvent value);
  std::string IpAddress() const;
  // Why the stream's reads fail for good (the server restarted); empty otherwise
  // (TUDPClient_StreamCollector::LostReason).
  std::string LostReason() const;
  TUDPClient_StreamCollector* Client() const { return FUDPClient.get(); }
  // The details of the drive as they came when Connect opened it; null before.
  const std::shared_ptr<const TDriveDataEntLocalDevice>& Details() const { return FDetails; }
  // Source requests sent so far (for tests and benchmarks).
  int64_t SourceRequests() const { return FSourceRequests; }
  void SetReadAhead(bool value) { FReadAheadOn = value; }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 private:
  int32_t FetchAt(uint8_t* buffer, int32_t count, int64_t pos);

  std::unique_ptr<TUDPClient_StreamCollector> FUDPClient;
  std::shared_ptr<const TDriveDataEntLocalDevice> FDetails;
  // Read-ahead: bytes fetched beyond what the cache asked for, kept for the next call.
  std::vector<uint8_t> FAhead;
  int64_t FAheadPos = 0;
  int32_t FAheadLen = 0;
  int64_t FNextPos = -1;  // where the last source read ended
  bool FReadAheadOn = true;
  int64_t FSourceRequests = 0;
};

}  // namespace ds
