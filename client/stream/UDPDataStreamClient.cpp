/*
 * Implements the stream server's client in three layers. ReadTimeOut and ReadPacing adapt
 * time-outs and the size of a read request to the answers and losses they are told of.
 * TUDPClient_StreamCollector joins a transport, a session and its read and drive parts, and makes
 * every request or call into a part under FOpLock; StopReads raises FStopReads first, so that a
 * close or abort ends the read in progress. TUDPDataStreamClient feeds a page cache through that
 * client and keeps a read-ahead buffer that serves the next sequential call without a request.
 */
#include "client/stream/UDPDataStreamClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "client/stream/ReadPacing.h"
#include "client/stream/RequestRecords.h"
#include "devices/drives/DriveManager.h"
#include "foundation/core/Exceptions.h"
#include "foundation/text/Format.h"
#include "foundation/trace/UDebug.h"
#include "protocol/crypto/SessionCrypto.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {

// ---- ReadTimeOut --------------------------------------------------------------------------

void ReadTimeOut::Reset() {
  FRetryCount = 0;
  FLastRetry = 0;
}

// Halves the time-out once more than a minute has passed since the last failure, while it is above
// 500: 4000 becomes 2000. FLastRetry moves only in Failed, so each success after that quiet minute
// halves again until 500 or less. The now >= FLastRetry test keeps a clock that went back from
// wrapping the unsigned difference.
bool ReadTimeOut::Succeeded() {
  const uint64_t now = FClock.NowMs();
  if (FTimeOut > 500 && now >= FLastRetry && now - FLastRetry > 60000) {
    FTimeOut /= 2;
    return true;
  }
  return false;
}

// Counts failures in a burst: a gap of more than 10 s, or a clock that went back, starts the count
// again at 1. The 100th failure of a burst doubles a time-out below 5000 and clears the count, so
// 2500 becomes 5000 and then it grows no more.
bool ReadTimeOut::Failed() {
  const uint64_t now = FClock.NowMs();
  ++FRetryCount;
  if (now < FLastRetry || now - FLastRetry > 10000) FRetryCount = 1;
  FLastRetry = now;
  if (FRetryCount >= 100 && FTimeOut < 5000) {
    FTimeOut *= 2;
    FRetryCount = 0;
    return true;
  }
  return false;
}

// ---- ReadPacing ---------------------------------------------------------------------------

uint32_t ReadPacing::WindowBytes(uint32_t packet_size) const {
  // n datagrams: n - 1 data datagrams of P - 14 payload bytes and a final one of P - 28.
  const uint32_t e = packet_size - kSegmentHdrSize;
  // The sizes in the comment above sum to n·e − 14: four datagrams with e = 1000 give 3986 bytes.
  // The cap keeps a large datagram count from asking more than one answer may hold.
  const uint32_t bytes = static_cast<uint32_t>(FDatagrams) * e - 14;
  return std::min(bytes, ResponseMaxBytesFor(packet_size));
}

// Before any read was answered, a known round trip gives kFirstTryRoundTrips of them and an
// unknown one gives the cap. Afterwards it is the smoothed time plus four spreads. Taking
// min(floor, cap) as the lower bound keeps it at or below the upper bound, as std::clamp requires:
// smoothed 30000 and spread 5000 give 50000, and a floor of 100000 raises that to 100000.
uint64_t ReadPacing::FirstTryUs(uint32_t cap_ms, uint64_t floor_us) const {
  const uint64_t cap = uint64_t{cap_ms} * 1000;
  if (FSmoothedUs < 0) {
    if (FRoundTripUs == 0) return cap;
    const uint64_t floor = std::max(floor_us, kFirstReadTryFloorUs);
    return std::clamp<uint64_t>(kFirstTryRoundTrips * FRoundTripUs, std::min(floor, cap), cap);
  }
  const uint64_t rto = static_cast<uint64_t>(FSmoothedUs + 4 * FSpreadUs);
  return std::clamp<uint64_t>(rto, std::min(floor_us, cap), cap);
}

// The sample is capped at INT32_MAX so the arithmetic below stays small. Spread is updated before
// smoothed so that it measures against the old mean. From smoothed 8000, spread 2000 and sample
// 16000, spread becomes 2000 + 6000/4 = 3500 and smoothed becomes 8000 + 8000/8 = 9000. Each
// answered read also doubles the datagram window, up to kMaxDatagrams.
void ReadPacing::Answered(uint64_t elapsed_us) {
  const int64_t sample = static_cast<int64_t>(std::min<uint64_t>(elapsed_us, INT32_MAX));
  if (FSmoothedUs < 0) {
    FSmoothedUs = sample;
    FSpreadUs = sample / 2;
  } else {
    FSpreadUs += (std::abs(FSmoothedUs - sample) - FSpreadUs) / 4;
    FSmoothedUs += (sample - FSmoothedUs) / 8;
  }
  FDatagrams = std::min(FDatagrams * 2, kMaxDatagrams);
}

// With no round trip known it returns 0; otherwise kMissingAskRoundTrips round trips, never less
// than floor_us.
uint64_t ReadPacing::MissingAskUs(uint64_t floor_us) const {
  if (FRoundTripUs == 0) return 0;
  return std::max(kMissingAskRoundTrips * FRoundTripUs, floor_us);
}

void ReadPacing::RoundTrip(uint64_t elapsed_us) {
  // Within an hour, and never 0, which stands for none.
  const uint64_t sample = std::clamp<uint64_t>(elapsed_us, 1, uint64_t{3600} * 1000 * 1000);
  // Keeps the shortest round trip seen; the first sample replaces the 0 that means none.
  FRoundTripUs = FRoundTripUs == 0 ? sample : std::min(FRoundTripUs, sample);
}

// Each loss halves the datagram window, but never below one datagram.
void ReadPacing::Lost() { FDatagrams = std::max(FDatagrams / 2, 1); }

// ---- TUDPClient_StreamCollector -----------------------------------------------------------

namespace {

// Whether the details of the drive found under drive_name name it; traced when not.
bool DetailsName(const TDriveDataEntLocalDevice& details, const std::string& drive_name,
                 int32_t index) {
  if (details.ddeDeviceName() == drive_name) return true;
  Debugger().SendEvent("TUDPClient_StreamCollector",
                       "Wrong Drive - the look-up of %s answered drive %d, whose details name %s",
                       TraceArgs(drive_name, index, details.ddeDeviceName()));
  return false;
}

// The setup's clock when one is given, else the system tick clock.
TickClock& ClockOf(const StreamClientSetup& setup) {
  return setup.clock != nullptr ? *setup.clock : SystemTickClock();
}

}  // namespace

const ClassInfo& TUDPClient_StreamCollector::StaticClass() {
  static const ClassInfo info{"UDPDataStreamClient.TUDPClient_StreamCollector",
                              "TUDPClient_StreamCollector", &TObject::StaticClass(), nullptr};
  return info;
}

// Members are built in declaration order, so the transport, the instance state and the events
// exist before the parts that take references to them. FSession is built before FReads, so its
// budget lambda captures only this and reaches FReads when it is called.
TUDPClient_StreamCollector::TUDPClient_StreamCollector(Key, const StreamClientSetup& setup)
    : FTransport(setup.network != nullptr ? *setup.network : DefaultUdpNetwork(), setup.transport,
                 ClockOf(setup)),
      FTiming(setup.timing),
      // The session asks the reads' budget only within an operation, under FOpLock.
      FSession(FTransport, FInstance, FEvents, setup, ClockOf(setup),
               [this]() DS_REQUIRES(FOpLock) { return FReads.ReadBudgetMs(); }),
      FReads(FTransport, FSession, FInstance, FEvents, setup.timing, ClockOf(setup), FStopReads),
      FDrives(FTransport, FSession, FReads, FInstance, setup.timing) {}

TUDPClient_StreamCollector::~TUDPClient_StreamCollector() {
  // Taking FOpLock lets a request still in progress on another thread finish first. Without an
  // open instance, a connection, or a server that is still present, there is nothing to close.
  MutexLock lock(FOpLock);
  if (!FInstance.open || !FTransport.IsConnected() || FTransport.Presence().Gone()) return;
  try {
    TRequest close = I32Request(rtCloseDrive, FInstance.id.load());
    const std::span<const uint8_t> data = close.Data();
    // A server that does not answer the close will not answer the goodbye either.
    if (FTransport.SendMessage(rtCloseDrive, data.data(), static_cast<int32_t>(data.size()),
                               static_cast<int32_t>(FTiming.request_ms)) != 1) {
      // Forgetting the connection keeps the transport from sending a goodbye after the close went
      // unanswered.
      FTransport.ForgetConnection();
    }
  } catch (...) {
    // Saying goodbye is a courtesy; the server lets a silent peer's instances go.
  }
}

void TUDPClient_StreamCollector::Create() { throw Exception("Donot Call Create - Use New"); }

std::unique_ptr<TUDPClient_StreamCollector> TUDPClient_StreamCollector::New(
    const std::string& ip_addr, int32_t port, const StreamClientSetup& setup, std::string* error) {
  // The port is checked before it is narrowed to uint16_t, so 70000 is refused instead of
  // wrapping.
  if (port <= 0 || port > 65535) {
    if (error) *error = "port " + std::to_string(port) + " is outside 1..65535";
    return nullptr;
  }
  auto client = std::make_unique<TUDPClient_StreamCollector>(Key{}, setup);
  // Starts as kLost so the message says "no answer" unless Connect reports the port unreachable.
  RequestOutcome connected = RequestOutcome::kLost;
  // Nobody else holds the client yet: the connect needs no lock.
  if (!client->FTransport.Connect(ip_addr, static_cast<uint16_t>(port), &connected)) {
    if (error) {
      const std::string where = ip_addr + " port " + std::to_string(port);
      // The host said so twice (the try and its probe): nothing listens there.
      *error = connected == RequestOutcome::kUnreachable
                   ? "nothing listens at " + where + " (the port is unreachable)"
                   : "no answer from " + where;
    }
    return nullptr;
  }
  {
    MutexLock lock(client->FOpLock);
    if (client->FSession.Handshake(StreamSession::HandshakeKind::kNew, error) !=
        StreamSession::HandshakeOutcome::kAccepted) {
      // The client is freed on return; its destructor asks nothing, because no instance is open
      // yet.
      return nullptr;
    }
    // The form of the session's answers, chosen once.
    client->FDrives.SetSessionAnswers(client->FSession.AnswerDecoder());
    client->FSession.SetVerifiedAddress(ip_addr);
  }
  // ListDrives takes FOpLock itself, so it is called after the block above released it. A count of
  // 0 and a failed count of -1 give different messages.
  const int32_t count = client->ListDrives();
  if (count <= 0) {
    if (error) *error = count == 0 ? "the server offers no drive" : "the drive count did not come";
    return nullptr;
  }
  return client;
}

void TUDPClient_StreamCollector::SetMaxPacketSize(uint32_t value) {
  MutexLock lock(FOpLock);
  FTransport.SetMaxPacketSize(value);
}

void TUDPClient_StreamCollector::SetOnIPAddressChanged(TNotifyEvent value) {
  if (!value) {
    FEvents.SetOnIPAddressChanged(nullptr);
    return;
  }
  // The session runs it with the transport as sender, which stays this client's own.
  FEvents.SetOnIPAddressChanged([this, handler = std::move(value)](TObject*) { handler(this); });
}

// Returns once the lock is taken and released, by which time the read in progress has ended.
void TUDPClient_StreamCollector::AbortRead() { StopReads stop(*this); }

int32_t TUDPClient_StreamCollector::ReadData(int64_t position, void* buffer, uint32_t buffer_size,
                                             bool& abort) {
  // FReads is guarded by FOpLock, so each pass-through below takes it for the one call.
  MutexLock lock(FOpLock);
  return FReads.ReadData(position, buffer, buffer_size, abort);
}

uint32_t TUDPClient_StreamCollector::ReadWindowBytes() const {
  MutexLock lock(FOpLock);
  return FReads.ReadWindowBytes();
}

uint64_t TUDPClient_StreamCollector::FirstReadTryUs() const {
  MutexLock lock(FOpLock);
  return FReads.FirstReadTryUs();
}

uint64_t TUDPClient_StreamCollector::RoundTripUs() const {
  MutexLock lock(FOpLock);
  return FReads.RoundTripUs();
}

std::string TUDPClient_StreamCollector::LastReadFailure() const {
  MutexLock lock(FOpLock);
  return FReads.LastReadFailure();
}

uint32_t TUDPClient_StreamCollector::ReadTimeOutMs() const {
  MutexLock lock(FOpLock);
  return FReads.ReadTimeOutMs();
}

ReadTally TUDPClient_StreamCollector::Tally() const {
  MutexLock lock(FOpLock);
  return FReads.Tally();
}

int32_t TUDPClient_StreamCollector::ListDrives() {
  MutexLock lock(FOpLock);
  return FDrives.ListDrives();
}

int32_t TUDPClient_StreamCollector::FindDrive(const std::string& drive_name) {
  // Encoding uses no shared state, so it happens before the lock is taken.
  TRequest request = RequestOf(rtFindDrive);
  // 128 UTF-16 units and more do not fit the request: never sent.
  if (!EncodeFindDriveRequest(drive_name, request)) return -1;
  MutexLock lock(FOpLock);
  return FDrives.FindDrive(request);
}

std::unique_ptr<TDriveDataEntLocalDevice> TUDPClient_StreamCollector::DriveDetails(int32_t index) {
  MutexLock lock(FOpLock);
  return FDrives.FetchDetails(index);
}

std::unique_ptr<TDriveDataEntLocalDevice> TUDPClient_StreamCollector::DriveDetails(
    const std::string& drive_name) {
  // The look-up and the details fetch take the lock separately, and another thread's request can
  // come between them. The name check below keeps details of another drive from being returned.
  const int32_t index = FindDrive(drive_name);
  if (index < 0) return nullptr;
  std::unique_ptr<TDriveDataEntLocalDevice> details = DriveDetails(index);
  // The drive's own record must name it: never the details of another.
  if (details && !DetailsName(*details, drive_name, index)) return nullptr;
  return details;
}

bool TUDPClient_StreamCollector::OpenDrive(int32_t index) {
  MutexLock lock(FOpLock);
  return FDrives.OpenDrive(index);
}

bool TUDPClient_StreamCollector::OpenDrive(const std::string& drive_name, std::string* error) {
  const int32_t index = FindDrive(drive_name);
  if (index < 0) {
    if (error)
      *error = "the server's look-up of the drive " + drive_name +
               " gave no drive (none has the name, or no answer came)";
    return false;
  }
  if (!OpenDrive(index)) {
    if (error)
      *error = Sprintf("drive %d, the look-up's answer for %s, did not open", index, drive_name);
    return false;
  }
  // Never another drive's instance: the drive opened must be shown to be the one asked for,
  // by the name its sealed open answer carries or, without one, by its details.
  std::string why;
  {
    MutexLock lock(FOpLock);
    const std::string& sealed = FDrives.SealedName();
    const std::shared_ptr<const TDriveDataEntLocalDevice> details = FDrives.OpenedDetails();
    if (!sealed.empty() && sealed != drive_name) {
      why = Sprintf("the look-up of %s answered drive %d, which the server opened as %s",
                    drive_name, index, sealed);
    } else if (details && details->ddeDeviceName() != drive_name) {
      why = Sprintf("the look-up of %s answered drive %d, whose details name %s", drive_name, index,
                    details->ddeDeviceName());
    } else if (sealed.empty() && !details) {
      why = Sprintf(
          "the details of drive %d, the look-up's answer for %s, did not come: nothing shows that "
          "it is that drive",
          index, drive_name);
    }
  }
  // CloseDrive takes the lock through StopReads, so it is called only after the block above
  // released FOpLock.
  if (why.empty()) return true;
  Debugger().SendEvent("TUDPClient_StreamCollector", "Wrong Drive - %s", TraceArgs(why));
  CloseDrive();
  if (error) *error = why;
  return false;
}

std::shared_ptr<const TDriveDataEntLocalDevice> TUDPClient_StreamCollector::OpenedDetails() const {
  MutexLock lock(FOpLock);
  return FDrives.OpenedDetails();
}

bool TUDPClient_StreamCollector::CloseDrive() {
  // The stop raised by StopReads ends a read on another thread within one try, instead of the
  // close waiting for the whole read.
  StopReads stop(*this);
  return FDrives.CloseDrive();
}

int32_t TUDPClient_StreamCollector::TestDriveSpeed(int32_t duration_ms) {
  MutexLock lock(FOpLock);
  return FDrives.TestDriveSpeed(duration_ms);
}

void TUDPClient_StreamCollector::SetProgressBar(int32_t percent) {
  MutexLock lock(FOpLock);
  FDrives.SetProgressBar(percent);
}

bool TUDPClient_StreamCollector::SetDriveOption(int32_t option, int32_t value) {
  MutexLock lock(FOpLock);
  if (!FDrives.SetDriveOption(option, value)) return false;
  // The transfer options as the server took them, written under the operation lock.
  AnswerStages stages = FInstance.stages.load();
  if (stages.Set(option, value)) FInstance.stages = stages;
  return true;
}

void TUDPClient_StreamCollector::SetIsHashed(bool value) {
  SetDriveOption(doHashed, value ? 1 : 0);
}

void TUDPClient_StreamCollector::SetIsCompressed(bool value) {
  SetDriveOption(doCompressed, value ? 1 : 0);
}

void TUDPClient_StreamCollector::SetEncryption(int16_t value) {
  // The value is kept only when the server accepted it.
  if (SetDriveOption(doEncryption, value)) FInstance.encryption = value;
}

// ---- TUDPDataStreamClient -----------------------------------------------------------------

const DataStreamClassInfo& TUDPDataStreamClient::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TUDPDataStreamClient>(
      "UDPDataStreamClient.TUDPDataStreamClient", "TUDPDataStreamClient",
      &TAbstractPageStream::StaticClass());
  return info;
}

TUDPDataStreamClient::TUDPDataStreamClient()
    : TAbstractPageStream(nullptr, false, kRemotePageCount, kRemotePageSize) {}

// The client is freed in the body, ahead of the base class's cache.
TUDPDataStreamClient::~TUDPDataStreamClient() { FUDPClient.reset(); }

bool TUDPDataStreamClient::Connect(const std::string& ip_address, int32_t port,
                                   const std::string& drv_name, const StreamClientSetup& setup,
                                   std::string* error) {
  // Assigning frees any previous client. The read-ahead is cleared, and FNextPos 0 makes a first
  // read from the start count as sequential.
  FUDPClient = TUDPClient_StreamCollector::New(ip_address, port, setup, error);
  FAheadLen = 0;
  FNextPos = 0;  // a first read from the start counts as sequential
  if (!FUDPClient) return false;
  if (drv_name.empty()) return true;
  std::string why;
  if (!FUDPClient->OpenDrive(drv_name, &why)) {
    if (error) *error = "the drive " + drv_name + " does not open on the server: " + why;
    return false;
  }
  // The open fetched the drive's details already; ask again only when they did not come.
  FDetails = FUDPClient->OpenedDetails();
  if (!FDetails) FDetails = FUDPClient->DriveDetails(drv_name);
  if (!FDetails) {
    // The instance opened but cannot be sized, so it is closed again.
    FUDPClient->CloseDrive();
    if (error) *error = "the details of the drive " + drv_name + " did not come";
    return false;
  }
  SetSize(FDetails->ddeDeviceSize());
  return true;
}

// Repeats ReadData until count bytes came. It stops on no bytes, on more bytes than are still
// wanted, or on an abort. Each call counts as one source request.
int32_t TUDPDataStreamClient::FetchAt(uint8_t* buffer, int32_t count, int64_t pos) {
  int32_t done = 0;
  while (done < count) {
    bool abort = false;
    ++FSourceRequests;
    const int32_t n =
        FUDPClient->ReadData(pos + done, buffer + done, static_cast<uint32_t>(count - done), abort);
    if (n <= 0 || n > count - done || abort) break;
    done += n;
  }
  return done;
}

int32_t TUDPDataStreamClient::SourceRead(uint8_t* buffer, int32_t count, int64_t pos) {
  // Positions outside the stream and empty counts give 0 without a request. The count is cut at
  // FSize.
  if (!FUDPClient || pos < 0 || pos >= FSize || count <= 0) return 0;
  count = static_cast<int32_t>(std::min<int64_t>(count, FSize - pos));
  int32_t done = 0;
  // What the last read fetched ahead.
  if (FAheadLen > 0 && pos >= FAheadPos && pos < FAheadPos + FAheadLen) {
    const int32_t offset = static_cast<int32_t>(pos - FAheadPos);
    done = std::min(count, FAheadLen - offset);
    std::memcpy(buffer, FAhead.data() + offset, static_cast<size_t>(done));
  }
  if (done < count) {
    const int64_t at = pos + done;
    const int32_t want = count - done;
    // What the client asks of one answer now, in whole pages of the cache: under loss the
    // client asks for less, and so does the read-ahead.
    const int32_t page = FCache->MaxPageSize();
    const int64_t answer = FUDPClient->ReadWindowBytes();
    // Rounds the client's answer size down to whole cache pages, at least one. With pages of 2048,
    // 10000 becomes 8192 and 1000 becomes 2048.
    const int32_t window = static_cast<int32_t>(std::max<int64_t>(answer / page * page, page));
    // A call that picked up from the read-ahead continues a sequential run even when its position
    // differs from FNextPos.
    const bool sequential = FReadAheadOn && (at == FNextPos || done > 0);
    // A read of half an answer or more goes straight into the caller's buffer: what reading
    // ahead would save in requests, the copy out of the read-ahead would cost again.
    if (sequential && want < window / 2) {
      // With a window of 8192, a want of 2048 fetches up to the whole window, cut at the end of
      // the stream. The earlier read-ahead is dropped.
      const int32_t fetch = static_cast<int32_t>(std::min<int64_t>(window, FSize - at));
      FAhead.resize(static_cast<size_t>(fetch));
      FAheadPos = at;
      FAheadLen = FetchAt(FAhead.data(), fetch, at);
      // A short fetch leaves FAheadLen below fetch; only what came is copied and kept.
      const int32_t n = std::min(want, FAheadLen);
      std::memcpy(buffer + done, FAhead.data(), static_cast<size_t>(n));
      done += n;
    } else {
      done += FetchAt(buffer + done, want, at);
    }
  }
  // Set even after a short read, so the next call's sequential test uses where this one really
  // ended.
  FNextPos = pos + done;
  if (done < count) {
    // The client's word for the read that fell short: the lost session's reason, or what
    // became of the request.
    std::string reason = FUDPClient->LastReadFailure();
    // The read's own failure comes first, then the lost session's reason, then a generic count.
    if (reason.empty()) reason = FUDPClient->LostReason();
    if (reason.empty()) {
      reason = Sprintf("the read of %d bytes at offset %d delivered %d", count, pos, done);
    }
    FatalReadError(std::move(reason));
  }
  return done;
}

bool TUDPDataStreamClient::IsHashed() const { return FUDPClient && FUDPClient->IsHashed(); }
void TUDPDataStreamClient::SetIsHashed(bool value) {
  if (FUDPClient) FUDPClient->SetIsHashed(value);
}
bool TUDPDataStreamClient::IsCompressed() const { return FUDPClient && FUDPClient->IsCompressed(); }
void TUDPDataStreamClient::SetIsCompressed(bool value) {
  if (FUDPClient) FUDPClient->SetIsCompressed(value);
}
int16_t TUDPDataStreamClient::Encryption() const {
  return FUDPClient ? FUDPClient->Encryption() : int16_t{0};
}
void TUDPDataStreamClient::SetEncryption(int16_t value) {
  if (FUDPClient) FUDPClient->SetEncryption(value);
}
uint32_t TUDPDataStreamClient::MaxPacketSize() const {
  return FUDPClient ? FUDPClient->MaxPacketSize() : kDefaultPacketSize;
}

void TUDPDataStreamClient::SetMaxPacketSize(uint32_t value) {
  if (!FUDPClient) return;
  // Clamps to kMaxPacketSize, then sizes cache pages from the packet size the client ended up
  // with, which stays the old one when the server refused the new value.
  FUDPClient->SetMaxPacketSize(std::min(value, kMaxPacketSize));
  FCache->SetMaxPageSize(static_cast<int32_t>(FUDPClient->MaxPacketSize()));
}

void TUDPDataStreamClient::SetOnIPAddressChanged(TNotifyEvent value) {
  if (!FUDPClient) return;
  if (!value) {
    FUDPClient->SetOnIPAddressChanged(nullptr);
    return;
  }
  // The client's wrapper passes the client as sender; this wrapper passes this stream instead.
  FUDPClient->SetOnIPAddressChanged(
      [this, handler = std::move(value)](TObject*) { handler(this); });
}

std::string TUDPDataStreamClient::LostReason() const {
  return FUDPClient ? FUDPClient->LostReason() : std::string();
}

std::string TUDPDataStreamClient::IpAddress() const {
  return FUDPClient ? FUDPClient->IPAddress() : std::string();
}

}  // namespace ds
