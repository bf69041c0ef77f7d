#include "server/stream/UDPDataStream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "devices/drives/DrvMan_LocalPhyLog.h"
#include "foundation/streams/Streams.h"
#include "foundation/system/FileVersion.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"
#include "foundation/trace/UDebug.h"
#include "platform/Files.h"
#include "platform/FolderWatch.h"
#include "platform/Threads.h"
#include "protocol/crypto/SessionCrypto.h"

namespace ds {

namespace {

std::pair<uint32_t, uint16_t> PeerKey(const UdpAddress& peer) { return {peer.ip, peer.port}; }

bool IsLoopback(uint32_t ip) { return (ip >> 24) == 127; }

bool ClientLess(const TIPClient& a, const std::string& ip, uint16_t port) {
  if (a.IPAddress != ip) return a.IPAddress < ip;
  return a.Port < port;
}

// A fresh instance GUID: random, with the version-4 and variant bits.
GuidBytes NewInstanceGuid() {
  GuidBytes guid{};
  RandomBytes(guid);
  guid[7] = static_cast<uint8_t>((guid[7] & 0x0F) | 0x40);  // Data3, little-endian: high byte
  guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);
  return guid;
}

std::string AdapterKey(const NetworkInterface& itf) {
  // Virtual interfaces may have no hardware address, or an all-zero one: their name keys them.
  const bool zero = std::all_of(itf.hardware_address.begin(), itf.hardware_address.end(),
                                [](uint8_t b) { return b == 0; });
  if (zero) return itf.name;
  std::string text;
  for (size_t i = 0; i < 8; ++i) {
    if (i) text += ':';
    const uint8_t b = i < itf.hardware_address.size() ? itf.hardware_address[i] : 0;
    text += Sprintf("%.2X", b);
  }
  return text;
}

// What the drive's log line adds for an image file that ends inside a sector: its last
// sector is served padded with zeros.
std::string PaddingNote(DeviceLayer& layer, const std::string& name) {
  const std::optional<DeviceTarget> target = layer.names.Resolve(name, nullptr);
  if (!target || !target->mapped_file) return {};
  const int64_t size = target->mapped_file->size;
  const int64_t padded = PaddedFileSize(size, FileSectorSize(*target));
  if (padded == size) return {};
  return Sprintf(
      " (the image file of %d bytes ends inside a sector: served as %d bytes, its last sector "
      "padded with %d zero bytes)",
      size, padded, padded - size);
}

}  // namespace

TUDPServer_StreamCollector::TUDPServer_StreamCollector(StreamServerConfig config)
    : TUDPServer(config.port, config.network ? *config.network : DefaultUdpNetwork(), config.timing,
                 config.clock ? *config.clock : SystemTickClock()),
      FConfig(std::move(config)),
      FClock(FConfig.clock ? *FConfig.clock : SystemTickClock()),
      FMachine(FConfig.machine ? *FConfig.machine : DefaultMachine()),
      FLayer(FConfig.layer ? *FConfig.layer : DefaultDeviceLayer()),
      FInstanceId(NewInstanceGuid()),
      FKey(FConfig.public_key_file,
           [this](const std::string& line) { AddServerLogMessage(line); }) {
  FDrvMgr = std::make_unique<TDriveManager>(FLayer, FConfig.options);
  FDrvMgr->RegisterDeviceClass(TDriveDataEntLogical::StaticClass());
  FDrvMgr->RegisterDeviceClass(TDriveDataEntPhysical::StaticClass());
  FDrvMgr->RegisterDeviceClass(TDriveDataEntShadow::StaticClass());
  FDrvMgr->SetFindShadow(true);
  FDrvMgr->SetOnFinish([this](TObject*) { evDrivesLoaded.Set(); });
  auto watch = FConfig.watch_factory ? FConfig.watch_factory() : NewAddressChangeWatch();
  FIPNotifyThread = std::make_unique<TIPAddrNotifyThread>(
      std::move(watch), [this] { NotifyAddressChange(); },
      [this](const std::string& message) { AddLogMessage(Sprintf("Notify Error: %s", message)); });
  // A server that hears nothing still lets the instances of vanished clients go.
  FReleaseTimer = std::make_unique<TConsoleTimer>("Instance Release", FClock);
  FReleaseTimer->SetInterval(kReleaseCheckMs);
  FReleaseTimer->SetOnTimer([this](TObject*) { ReleaseSilentInstances(); });
  FReleaseTimer->SetEnabled(true);
}

void TUDPServer_StreamCollector::RunWhileServingMainThread(const std::function<void()>& fn) {
  if (!IsMainThread()) return fn();
  Event done{true};
  std::thread helper([&] {
    fn();
    done.Set();
  });
  while (done.Wait(0) != WaitResult::kSignaled) ProcessPendingMainThreadWork(10);
  helper.join();
}

TUDPServer_StreamCollector::~TUDPServer_StreamCollector() {
  FStopping.Set();  // ends a notification's wait at once
  // The watcher and the loading thread may be waiting for the main thread to show a log line
  // or a status: keep its queue moving until they have ended.
  const bool main_thread = IsMainThread();
  FIPNotifyThread->Cancel();
  while (main_thread && !FIPNotifyThread->Finished()) ProcessPendingMainThreadWork(10);
  FIPNotifyThread.reset();
  RunWhileServingMainThread([this] { FReleaseTimer.reset(); });
  Shutdown();
  // Nothing starts a job any more: opens finish and ended workers are joined (a worker in a
  // speed test may wait for the main thread to show the status).
  RunWhileServingMainThread([this] { FDeviceJobs.Wait(); });
  {
    // A load thread that has not started the manager's load yet sees FStopping and never
    // starts it; one that has is cancelled here.
    std::scoped_lock lock(FLoadStartLock);
    if (FDrvMgr) FDrvMgr->Cancel();
  }
  if (FLoadThread.joinable()) {
    while (main_thread && FLoadDone.Wait(0) != WaitResult::kSignaled)
      ProcessPendingMainThreadWork(10);
    FLoadThread.join();
  }
  Workers workers = FInstances.TakeAll();
  // A worker in a speed test may wait for the main thread to show the status.
  RunWhileServingMainThread([&] { workers.clear(); });
  // The devices the tables held are closed on jobs.
  FDeviceJobs.Wait();
  FDrvMgr.reset();
}

const ClassInfo& TUDPServer_StreamCollector::StaticClass() {
  static const ClassInfo info{"UDPDataStream.TUDPServer_StreamCollector",
                              "TUDPServer_StreamCollector", &TUDPServer::StaticClass(), nullptr};
  return info;
}

// ---------------------------------------------------------------------------------------
// Status, progress, loading

void TUDPServer_StreamCollector::SetOnStatus(TNotifyEvent value) {
  std::scoped_lock lock(FEventLock);
  FOnStatus = std::move(value);
}

void TUDPServer_StreamCollector::SetOnProgress(TNotifyEvent value) {
  std::scoped_lock lock(FEventLock);
  FOnProgress = std::move(value);
}

void TUDPServer_StreamCollector::SetStatus(eUPDSeverStatus status) {
  // A status the shells show already is no event: every handshake would write "Ready" again.
  // A stop is final: the shells end on it, reading the status when its event reaches them, so
  // a later one (the drive load ending, a handshake, a read) must not take its place.
  eUPDSeverStatus was = FStatus.load();
  do {
    if (was == status || was == ssStopped) return;
  } while (!FStatus.compare_exchange_weak(was, status));
  TNotifyEvent event;
  {
    std::scoped_lock lock(FEventLock);
    event = FOnStatus;
  }
  if (event) RunInMainThread([&] { event(this); });
}

void TUDPServer_StreamCollector::SetProgress(int32_t percent) {
  if (FProgress.exchange(percent) == percent) return;
  TNotifyEvent event;
  {
    std::scoped_lock lock(FEventLock);
    event = FOnProgress;
  }
  if (event) RunInMainThread([&] { event(this); });
}

void TUDPServer_StreamCollector::IdleChanged(bool idle) { SetStatus(idle ? ssIdle : ssReading); }

Deferral TUDPServer_StreamCollector::IsDeferred(const UdpBinding& binding,
                                                const TRequest& request) {
  // The requests that cost public-key work (and, for an open, the device's), which a flood can
  // ask for faster than they are answered. The handshake of a known peer is deferred as well:
  // a forged sender becomes known with its first handshake. Those of an address that has read
  // from an instance it opened (someone there receives the answers: no forger) go first.
  if (request.ReqType != rtHandshake && request.ReqType != rtDriveDetails &&
      request.ReqType != rtOpenDrive)
    return Deferral::kNo;
  return AddressProven(binding.peer.ip) ? Deferral::kDeferredFirst : Deferral::kDeferred;
}

std::vector<std::pair<std::string, std::string>> TUDPServer_StreamCollector::ReadAdapters() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<NetworkInterface> interfaces;
  if (!FMachine.ListInterfaces(interfaces).ok()) return out;
  for (const NetworkInterface& itf : interfaces) {
    if (itf.loopback) continue;
    std::string ip;
    for (const InterfaceAddress& a : itf.addresses) {
      if (a.family == kAddressFamilyIPv4 && a.address != "0.0.0.0") {
        ip = a.address;
        break;
      }
    }
    out.emplace_back(AdapterKey(itf), ip);
  }
  return out;
}

void TUDPServer_StreamCollector::Load() {
  if (FLoadThread.joinable()) return;
  evDrivesLoaded.Reset();
  FLoadDone.Reset();
  AddLogMessage("IP Addresses:");
  auto adapters = ReadAdapters();
  std::erase_if(adapters, [](const auto& p) { return p.second.empty(); });
  for (const auto& [key, ip] : adapters)
    if (ip.find(':') == std::string::npos) AddLogMessage(Sprintf("  %s", ip));
  {
    std::scoped_lock lock(FAddrLock);
    FIPAddresses = std::move(adapters);
  }
  FLoadThread = std::thread([this] { LoadThread(); });
}

bool TUDPServer_StreamCollector::WaitForLoad(uint32_t timeout_ms) {
  return FLoadDone.Wait(timeout_ms) == WaitResult::kSignaled;
}

void TUDPServer_StreamCollector::AddDevice(const ClassInfo& stub) {
  const DriveEntryClassInfo* registered = FDrvMgr->FindClassFromStub(stub);
  if (registered != nullptr && registered->locate_local_drives != nullptr) {
    registered->LocateLocalDrives(FDrvMgr.get());
  }
}

void TUDPServer_StreamCollector::LoadThread() {
  NameCurrentThread("TUDPServer_StreamCollector");
  try {
    AddLogMessage("Loading Drives...");
    for (const std::string& line : FLayer.names.Notices()) AddLogMessage(line);
    {
      std::scoped_lock lock(FLoadStartLock);
      if (FStopping.IsSet()) {
        FLoadDone.Set();
        return;
      }
      FDrvMgr->AddDrives();
    }
    bool loaded = false;
    bool stopping = false;
    for (int32_t i = 0; i < FConfig.load_wait_tries && !loaded && !stopping; ++i) {
      const int which = WaitForEither(evDrivesLoaded, FStopping, FConfig.load_wait_ms);
      loaded = which == 0;
      stopping = which == 1;
    }
    if (stopping) {
      FLoadDone.Set();
      return;
    }
    if (!loaded) loaded = evDrivesLoaded.Wait(50) == WaitResult::kSignaled;
    if (!loaded) {
      AddLogMessage("Drives timeout. Please restart application");
    } else {
      const auto drives = FDrvMgr->Drives();
      AddLogMessage(Sprintf("  Drives Found: %d", static_cast<int32_t>(drives.size())));
      for (const auto& d : drives) {
        std::string name = d->ddeDeviceName();
        if (name.size() < 24) name.resize(24, ' ');
        AddLogMessage(Sprintf("  Drive: %s %s%s", name, FormatByteSize(d->ddeDeviceSize()),
                              PaddingNote(FLayer, d->ddeDeviceName())));
      }
    }
  } catch (const std::exception& e) {
    Debugger().SendEvent("TUDPServer_StreamCollector", "Exception: %s", TraceArgs(e.what()));
  }
  SetStatus(ssIdle);
  FLoadDone.Set();
}

// ---------------------------------------------------------------------------------------
// Tables

int32_t TUDPServer_StreamCollector::OpenInstanceCount() const { return FInstances.Count(); }

int32_t TUDPServer_StreamCollector::WorkerCount() const { return FInstances.WorkerCount(); }

std::vector<TIPClient> TUDPServer_StreamCollector::Clients() const {
  std::scoped_lock lock(FClientLock);
  return FClientList;
}

std::vector<std::pair<std::string, std::string>> TUDPServer_StreamCollector::IPAddresses() const {
  std::scoped_lock lock(FAddrLock);
  return FIPAddresses;
}

std::optional<TUDPServer_StreamCollector::ReadAheadCounts> TUDPServer_StreamCollector::SettleWorker(
    int32_t instance) {
  return FInstances.SettleWorker(instance);
}

bool TUDPServer_StreamCollector::IsHandshakenLocked(const UdpAddress& peer) {
  if (FKnownClients.contains(PeerKey(peer))) return true;
  std::scoped_lock lock(FClientLock);
  const std::string ip = IpToText(peer.ip);
  auto it = std::lower_bound(FClientList.begin(), FClientList.end(), 0,
                             [&](const TIPClient& c, int) { return ClientLess(c, ip, peer.port); });
  const bool found = it != FClientList.end() && it->IPAddress == ip && it->Port == peer.port;
  if (found) FKnownClients.insert(PeerKey(peer));
  return found;
}

void TUDPServer_StreamCollector::RecordPeerLocked(const UdpAddress& peer, uint64_t now) {
  const auto [it, added] = FPeerLastSeen.insert_or_assign(PeerKey(peer), now);
  // A later time only moves the peer's silence further away; a new peer may fall silent
  // before every other.
  if (added && now + kSilentPeerMs < FSilentDueMs.load()) FSilentDueMs.store(now + kSilentPeerMs);
}

void TUDPServer_StreamCollector::RecordPeer(const UdpAddress& peer) {
  std::scoped_lock lock(FTableLock);
  RecordPeerLocked(peer, FClock.NowMs());
}

void TUDPServer_StreamCollector::ReleaseSilentInstances() {
  const uint64_t now = FClock.NowMs();
  // The peers' times are looked at under the instance table's lock: a request that recorded
  // its peer before keeps the peer's instances, one after it finds them gone.
  Workers retired = FInstances.ReleaseWhere([&](const UdpAddress& peer) -> bool {
    std::scoped_lock lock(FTableLock);
    auto it = FPeerLastSeen.find(PeerKey(peer));
    return it == FPeerLastSeen.end() || !HeardWithin(now, it->second, kSilentPeerMs);
  });
  {
    std::scoped_lock lock(FTableLock);
    std::erase_if(FPeerLastSeen,
                  [&](const auto& p) { return !HeardWithin(now, p.second, kSilentPeerMs); });
    uint64_t due = UINT64_MAX;
    for (const auto& [key, last] : FPeerLastSeen) due = std::min(due, last + kSilentPeerMs);
    FSilentDueMs.store(due);
  }
  // Each worker answers the read it is doing before it ends; its device goes with the last
  // holder.
  if (!retired.empty()) EndWorkers(std::move(retired));
}

void TUDPServer_StreamCollector::EndWorkers(
    std::vector<std::shared_ptr<TUDPServerThread>> workers) {
  const auto end = [](std::vector<std::shared_ptr<TUDPServerThread>>& all) {
    for (const auto& worker : all) worker->Stop();
    all.clear();
  };
  try {
    FDeviceJobs.Run([end, workers]() mutable { end(workers); });
  } catch (...) {
    // No thread for the job: they end here.
    end(workers);
  }
}

void TUDPServer_StreamCollector::EndDevice(TServerPhysicalDevice* device) noexcept {
  try {
    // A job that let the device go (a worker it ended) closes it itself.
    if (FDeviceJobs.OnJobThread()) {
      delete device;
      return;
    }
    FDeviceJobs.Run([device] { delete device; });
  } catch (...) {
    // No thread for the job: it is closed here.
    delete device;
  }
}

bool TUDPServer_StreamCollector::DropLeastRecentClient(uint64_t now, const std::string* address) {
  // Peers that own an instance or a worker keep their entry: their reads depend on it. So do
  // peers heard from lately: a flood of newcomers must not push out a client at work.
  const std::set<std::pair<uint32_t, uint16_t>> owners = FInstances.Owners();
  auto victim = FClientList.end();
  uint64_t oldest = 0;
  auto first = FClientList.begin();
  auto last = FClientList.end();
  if (address != nullptr) {
    // The list is sorted by address first: that address's entries are one run.
    first = std::lower_bound(first, last, 0,
                             [&](const TIPClient& c, int) { return ClientLess(c, *address, 0); });
    last = std::find_if(first, last, [&](const TIPClient& c) { return c.IPAddress != *address; });
  }
  for (auto it = first; it != last; ++it) {
    const auto ip = IpFromText(it->IPAddress);
    if (!ip) continue;
    const std::pair<uint32_t, uint16_t> key{*ip, it->Port};
    if (owners.contains(key)) continue;
    // A peer silent long enough to have left the last-seen table is the oldest of all.
    const auto seen = FPeerLastSeen.find(key);
    const uint64_t heard = seen == FPeerLastSeen.end() ? 0 : seen->second;
    if (seen != FPeerLastSeen.end() && HeardWithin(now, heard, kRecentPeerMs)) continue;
    if (victim == FClientList.end() || heard < oldest) {
      victim = it;
      oldest = heard;
    }
  }
  if (victim == FClientList.end()) return false;
  if (const auto ip = IpFromText(victim->IPAddress)) FPeerLastSeen.erase({*ip, victim->Port});
  FClientList.erase(victim);
  FKnownClients.clear();
  return true;
}

bool TUDPServer_StreamCollector::WasClosedBy(const UdpBinding& binding, const TRequest& request,
                                             int32_t instance) const {
  return FInstances.WasClosedBy(binding.peer, request.ReqId, instance);
}

void TUDPServer_StreamCollector::Init() {
  if (!FKey.Problem().empty()) {
    AddLogMessage("Server Not Started - " + FKey.Problem());
    return;
  }
  TUDPServer::Init();
}

std::string TUDPServer_StreamCollector::KeyStateText() {
  // The shells show this line: the state is seen, and not logged a second time.
  return FKey.Look(/*log_change=*/false)->text;
}

bool TUDPServer_StreamCollector::KeyFilePresent() {
  return FKey.Look(/*log_change=*/false)->state != KeyState::kNone;
}

// ---------------------------------------------------------------------------------------
// Requests

namespace {
using Collector = TUDPServer_StreamCollector;
}  // namespace

// Every request type the server serves, and how the dispatcher treats it; the transport's
// connect, disconnect and packet size among them. A type without a row needs a handshake and
// fails. A sixth column, where a row has one, is its when_gone: a close asked again under its
// id finds its instance gone, and succeeds again when it was that peer's close.
// clang-format off
const TUDPServer_StreamCollector::RequestRoute TUDPServer_StreamCollector::kRoutes[] = {
    // type            handshake owner  on a stranger's instance  handler
    {rtConnect,        false,    false, nullptr,                  &Collector::DoConnect},
    {rtDisconnect,     false,    false, nullptr,                  &Collector::DoDisconnect},
    {rtHandshake,      false,    false, nullptr,                  &Collector::DoHandshake},
    {rtSetPacketSize,  true,     false, nullptr,                  &Collector::DoSetPacketSize},
    {rtHeartbeat,      true,     false, nullptr,                  &Collector::DoHeartbeat},
    {rtStopServer,     true,     false, nullptr,                  &Collector::DoStopServer},
    {rtDriveCount,     true,     false, nullptr,                  &Collector::DoDriveCount},
    {rtDriveDetails,   true,     false, nullptr,                  &Collector::DoDriveDetails},
    {rtFindDrive,      true,     false, nullptr,                  &Collector::DoFindDrive},
    {rtOpenDrive,      true,     false, nullptr,                  &Collector::DoOpenDrive},
    {rtTestDriveSpeed, true,     true,  nullptr,                  &Collector::DoSpeedTest},
    {rtReadData,       true,     true,  "Invalid Read Request?",  &Collector::DoReadData},
    {rtCloseDrive,     true,     true,  nullptr,                  &Collector::DoCloseDrive,
                                                                  &Collector::WasClosedBy},
    {rtSetProgress,    true,     false, nullptr,                  &Collector::DoSetProgress},
    {rtSetDriveOption, true,     true,  nullptr,                  &Collector::DoSetDriveOption},
};
// clang-format on

const TUDPServer_StreamCollector::RequestRoute* TUDPServer_StreamCollector::FindRoute(
    uint16_t type) {
  for (const RequestRoute& route : kRoutes)
    if (route.type == type) return &route;
  return nullptr;
}

bool TUDPServer_StreamCollector::ProcessRequest(const UdpBinding& binding, const TRequest& request,
                                                bool& sent, TResponseDataHdr&) {
  const uint64_t start = FClock.NowMs();
  bool result = false;
  try {
    // The timer looks for silent peers every kReleaseCheckMs; a request looks only once one
    // may have fallen silent, so that its instances go before anything else is served.
    if (start >= FSilentDueMs.load()) ReleaseSilentInstances();
    const RequestRoute* route = FindRoute(request.ReqType);
    const bool needs_handshake = route == nullptr || route->needs_handshake;
    const bool owner_only = route != nullptr && route->owner_only;
    const int32_t instance = owner_only ? ReqDataI32(request, 0) : 0;
    // One look at the tables: the peer's handshake, its last-heard time, and the instance the
    // request names with its worker, found once and handed along.
    bool handshaken = true;
    Target target;
    if (needs_handshake) {
      {
        std::scoped_lock lock(FTableLock);
        handshaken = IsHandshakenLocked(binding.peer);
        if (handshaken) RecordPeerLocked(binding.peer, FClock.NowMs());
      }
      if (handshaken && owner_only) target = FInstances.Find(instance);
    }
    if (!handshaken) {
      Debugger().SendEvent("ProcessRequest", "Refused before handshake [ReqType: %u]",
                           TraceArgs(request.ReqType));
    } else {
      result = Dispatch(route, binding, request, instance, target, sent);
    }
  } catch (const std::exception& e) {
    Debugger().SendEvent("ProcessRequest", "Exception: %s", TraceArgs(e.what()));
    result = false;
    sent = false;
  }
  Debugger().SendEvent("ProcessRequest", "ReqType: %u Time: %u",
                       TraceArgs(request.ReqType, FClock.NowMs() - start));
  return result;
}

bool TUDPServer_StreamCollector::AnswerBytes(const UdpBinding& binding, const TRequest& request,
                                             std::span<const uint8_t> bytes, bool& sent) {
  // What goes on the wire: every datagram of the answer, headers and filler included.
  size_t wire = 0;
  if (const auto cut =
          AnswerCut::Make(request.ResponcePacketSize, static_cast<uint32_t>(bytes.size()))) {
    for (int32_t k = 1; k <= cut->PacketCount(); ++k) wire += cut->DatagramSize(k);
  }
  if (!TakeAnswerBudget(binding.peer, wire, request.ReqType)) {
    // Nothing goes out: a client that receives asks again and finds the budget refilled.
    sent = true;
    return true;
  }
  TResponseDataHdr hdr;
  hdr.TotalDataSize = static_cast<uint32_t>(bytes.size());
  SendResponse(binding, request.ReqId, request.ResponcePacketSize, bytes, hdr, true);
  sent = true;
  return true;
}

bool TUDPServer_StreamCollector::AddressProven(uint32_t address) const {
  return FInstances.AddressProven(address);
}

bool TUDPServer_StreamCollector::TakeAnswerBudget(const UdpAddress& peer, size_t wire_bytes,
                                                  uint16_t req_type) {
  if (wire_bytes <= kRequestSize || AddressProven(peer.ip)) return true;
  const uint64_t now = FClock.NowMs();
  bool log = false;
  {
    std::scoped_lock lock(FBudgetLock);
    // Budgets refilled to the full second's worth are as good as none: dropped once the table
    // has grown, so that forged addresses cannot grow it for long.
    const auto refilled = [&](AnswerBudget& budget) {
      if (now > budget.at_ms) {
        const uint64_t elapsed = now - budget.at_ms;
        const int64_t room = kUnprovenAnswerBytesPerSecond - budget.bytes;
        const auto gain =
            static_cast<int64_t>(std::min<uint64_t>(elapsed, 1000) *
                                 static_cast<uint64_t>(kUnprovenAnswerBytesPerSecond) / 1000);
        budget.bytes += std::min(room, gain);
        budget.at_ms = now;
      }
      return budget.bytes >= kUnprovenAnswerBytesPerSecond;
    };
    if (FAnswerBudgets.size() >= FBudgetPruneAt) {
      for (auto it = FAnswerBudgets.begin(); it != FAnswerBudgets.end();)
        it = refilled(it->second) ? FAnswerBudgets.erase(it) : std::next(it);
      FBudgetPruneAt = std::max<size_t>(1024, 2 * FAnswerBudgets.size());
    }
    AnswerBudget& budget =
        FAnswerBudgets.try_emplace(peer.ip, AnswerBudget{.at_ms = now}).first->second;
    refilled(budget);
    // An answer goes while some budget is left and takes what it needs: a second's sending
    // overshoots by one answer at most.
    if (budget.bytes > 0) {
      budget.bytes -= static_cast<int64_t>(wire_bytes);
      budget.logged = false;
      return true;
    }
    log = !std::exchange(budget.logged, true);
  }
  if (log) {
    AddLogMessage(Sprintf(
        "Answer Held Back - this address has not used an instance it opened yet, and the "
        "answers larger than their requests sent to it took its %d bytes a second; the next go "
        "out as that budget refills [ReqType: %u Peer IP: %s Port: %d]",
        kUnprovenAnswerBytesPerSecond, req_type, IpToText(peer.ip), peer.port));
  }
  return false;
}

bool TUDPServer_StreamCollector::Dispatch(const RequestRoute* route, const UdpBinding& binding,
                                          const TRequest& request, int32_t instance,
                                          const Target& target, bool& sent) {
  if (route == nullptr) return false;
  // The instance is the request's first field; only the peer that opened it is served.
  if (route->owner_only) {
    const std::shared_ptr<TServerPhysicalDevice>& drive = target.drive;
    if (drive && drive->Opener() == binding.peer) {
      // The opener knows the number: it receives the server's answers.
      drive->MarkUsed();
      return (this->*route->handler)(binding, request, target, sent);
    }
    // A repeat of a request that ended its instance: it succeeded the first time.
    if (!drive && route->when_gone != nullptr &&
        (this->*route->when_gone)(binding, request, instance)) {
      return true;
    }
    if (drive && route->stranger_log != nullptr) {
      AddLogMessage(route->stranger_log);
    } else {
      AddLogMessage(Sprintf("Drive Instance %u Not Found?", static_cast<uint32_t>(instance)));
    }
    return false;
  }
  return (this->*route->handler)(binding, request, Target{}, sent);
}

bool TUDPServer_StreamCollector::DoConnect(const UdpBinding& binding, const TRequest&,
                                           const Target&, bool&) {
  return ServeConnect(binding);
}

bool TUDPServer_StreamCollector::DoSetPacketSize(const UdpBinding& binding, const TRequest& request,
                                                 const Target&, bool&) {
  return ServeSetPacketSize(binding, request);
}

bool TUDPServer_StreamCollector::DoDisconnect(const UdpBinding& binding, const TRequest&,
                                              const Target&, bool&) {
  ServeDisconnect(binding);
  const std::string ip = IpToText(binding.peer.ip);
  const bool owner = FInstances.Owns(binding.peer);
  std::scoped_lock lock(FTableLock, FClientLock);
  std::erase_if(FClientList, [&](const TIPClient& c) {
    return c.IPAddress == ip && c.Port == binding.peer.port;
  });
  FKnownClients.clear();
  // Its last-seen time goes too, unless an instance of its own still counts on it.
  if (!owner) FPeerLastSeen.erase(PeerKey(binding.peer));
  return true;
}

bool TUDPServer_StreamCollector::DoHeartbeat(const UdpBinding& binding, const TRequest& request,
                                             const Target&, bool&) {
  // Counts as a use of its own instance; a heartbeat naming another's instance touches
  // nothing.
  FInstances.MarkUsedBy(ReqDataI32(request, 0), binding.peer);
  return true;
}

bool TUDPServer_StreamCollector::DoStopServer(const UdpBinding& binding, const TRequest&,
                                              const Target&, bool&) {
  // With a key file the drives are for key holders only, but nothing a client sends proves
  // that it holds the private key (the handshake answer is checked by the client alone). The
  // stop is then taken only from this machine: the kernel drops datagrams from outside that
  // claim a loopback source.
  if (FKey.Look()->state != KeyState::kNone && !IsLoopback(binding.peer.ip)) {
    AddLogMessage(
        Sprintf("Stop Refused - a key file is in force and the request is not "
                "from this machine [Peer IP: %s Port: %d]",
                IpToText(binding.peer.ip), binding.peer.port));
    return false;
  }
  SetStatus(ssStopped);
  return true;
}

bool TUDPServer_StreamCollector::DoDriveCount(const UdpBinding& binding, const TRequest& request,
                                              const Target&, bool& sent) {
  const auto bytes = EncodeI32Answer(FDrvMgr->DriveCount());
  return AnswerBytes(binding, request, bytes, sent);
}

bool TUDPServer_StreamCollector::DoSetProgress(const UdpBinding&, const TRequest& request,
                                               const Target&, bool&) {
  const int32_t percent = ReqDataI32(request, 0);
  if (percent >= 0 && percent <= 100) SetProgress(percent);
  return true;
}

bool TUDPServer_StreamCollector::DoHandshake(const UdpBinding& binding, const TRequest& request,
                                             const Target&, bool& sent) {
  const auto args = DecodeHandshakeRequest(request);
  if (!args) return false;
  SetProgress(0);
  bool result = false;
  bool encrypted = false;  // the tag could be encrypted for the key file
  std::optional<std::vector<uint8_t>> answer_bytes;
  const std::shared_ptr<const PublicKey> loaded = FKey.Look();
  const PublicKey& key = *loaded;
  if (key.state != KeyState::kBroken) {
    HandshakeAnswer answer;
    answer.server_version = TFileVersion::NewFromApplication();
    answer.instance = FInstanceId;
    if (key.state == KeyState::kKey) {
      const auto& tag = args->client_tag;
      const auto hex = key.key->EncryptToHex(
          std::span(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()));
      if (hex) {
        answer.tag_text = *hex;
        encrypted = true;
      }
    } else {
      answer.tag_text = args->client_tag;
    }
    if (key.state == KeyState::kNone || encrypted) answer_bytes = EncodeHandshakeAnswer(answer);
  }
  // A handshake that gets no answer (no usable key, an answer too long for the packet size)
  // registers nothing: its peer is served nothing that needs a handshake.
  if (!answer_bytes || answer_bytes->size() >= MaxPacketSize()) {
    SetStatus(ssIdle);
    return false;
  }
  // The client is registered before the answer goes out: a client that has its answer is in
  // the list. A full list of clients that may not go refuses it.
  bool refused = false;
  size_t held = 0;            // the full list's entries, for the refusal
  bool address_full = false;  // refused for the entries of the peer's address
  {
    const std::string ip = IpToText(binding.peer.ip);
    std::string mac;
    {
      std::scoped_lock lock(FAddrLock);
      for (const auto& [k, v] : FIPAddresses)
        if (v == args->server_address) {
          mac = k;
          break;
        }
    }
    std::scoped_lock lock(FTableLock, FClientLock);
    const auto find = [&](uint16_t port) {
      return std::lower_bound(FClientList.begin(), FClientList.end(), 0,
                              [&](const TIPClient& c, int) { return ClientLess(c, ip, port); });
    };
    auto it = find(binding.peer.port);
    if (it == FClientList.end() || it->IPAddress != ip || it->Port != binding.peer.port) {
      // The address's entries, all its ports, are one run of the sorted list.
      const auto own_first = find(0);
      const auto own =
          static_cast<size_t>(std::find_if(own_first, FClientList.end(),
                                           [&](const TIPClient& c) { return c.IPAddress != ip; }) -
                              own_first);
      if (own >= FConfig.max_address_clients) {
        // A new port of an address at its share takes the place of one of that address.
        if (!DropLeastRecentClient(FClock.NowMs(), &ip)) {
          refused = true;
          address_full = true;
          held = own;
        } else {
          it = find(binding.peer.port);
        }
      } else if (FClientList.size() >= FConfig.max_clients) {
        if (!DropLeastRecentClient(FClock.NowMs())) {
          refused = true;
          held = FClientList.size();
        } else {
          it = find(binding.peer.port);
        }
      }
    }
    if (!refused &&
        (it == FClientList.end() || it->IPAddress != ip || it->Port != binding.peer.port)) {
      TIPClient client;
      client.Binding = binding;
      client.IPAddress = ip;
      client.Port = binding.peer.port;
      client.LocalIp = args->server_address;
      client.LocalMac = mac;
      it = FClientList.insert(it, std::move(client));
    }
  }
  if (refused && address_full) {
    AddLogMessage(
        Sprintf("Handshake Refused - this address has %d entries in the client list, the most one "
                "address may have: each holds an instance or was heard from in the last %d seconds "
                "[Peer IP: %s Port: %d]",
                held, kRecentPeerMs / 1000, IpToText(binding.peer.ip), binding.peer.port));
    return false;
  }
  if (refused) {
    AddLogMessage(Sprintf(
        "Handshake Refused - the client list is full: its %d clients each hold an instance or "
        "were heard from in the last %d seconds [Peer IP: %s Port: %d]",
        held, kRecentPeerMs / 1000, IpToText(binding.peer.ip), binding.peer.port));
    return false;
  }
  RecordPeer(binding.peer);
  result = AnswerBytes(binding, request, *answer_bytes, sent);
  SetStatus(ssIdle);
  return result;
}

bool TUDPServer_StreamCollector::DoDriveDetails(const UdpBinding& binding, const TRequest& request,
                                                const Target&, bool& sent) {
  const auto entry = FDrvMgr->Drive(ReqDataI32(request, 0));
  if (!entry) return false;
  TMemoryStream stream;
  entry->SaveToStream(stream);
  const std::vector<uint8_t>& record = stream.Bytes();
  if (record.size() >= MaxPacketSize()) return false;
  const std::shared_ptr<const PublicKey> loaded = FKey.Look();
  const PublicKey& key = *loaded;
  switch (key.state) {
    case KeyState::kNone:
      return AnswerBytes(binding, request, record, sent);
    case KeyState::kBroken:
      return false;
    case KeyState::kKey: {
      const SessionKey session = NewSessionKey();
      const auto hex = key.key->EncryptToHex(session);
      if (!hex) return false;
      // Zeros after the record, inside the encryption, to a whole number of buckets: the
      // answer's length says nothing of the texts. A reader of the record stops after its
      // last field and never sees them.
      std::vector<uint8_t> padded = record;
      padded.resize((record.size() + kSealedDetailsBucket - 1) / kSealedDetailsBucket *
                    kSealedDetailsBucket);
      SealedDetails details{*hex, AesEncrypt(session, padded)};
      if (details.sealed.empty()) return false;
      return AnswerBytes(binding, request, EncodeSealedDetails(details), sent);
    }
  }
  return false;
}

bool TUDPServer_StreamCollector::DoFindDrive(const UdpBinding& binding, const TRequest& request,
                                             const Target&, bool& sent) {
  const auto name = DecodeFindDriveRequest(request);
  if (!name) return false;
  const auto drives = FDrvMgr->Drives();
  for (size_t i = 0; i < drives.size(); ++i) {
    if (drives[i]->ddeDeviceName() == *name) {
      const auto bytes = EncodeI32Answer(static_cast<int32_t>(i));
      return AnswerBytes(binding, request, bytes, sent);
    }
  }
  return false;
}

bool TUDPServer_StreamCollector::DoOpenDrive(const UdpBinding& binding, const TRequest& request,
                                             const Target&, bool& sent) {
  const UdpAddress& peer = binding.peer;
  // A client that lost the answer asks again under the same id: it gets the instance its
  // first try made, not a second one that nobody would close. The same id for another drive
  // is no repeat (a new client on the port of a vanished one counts its ids afresh).
  const int32_t index = ReqDataI32(request, 0);
  const auto entry = FDrvMgr->Drive(index);
  InstanceTable::Room room = FInstances.MakeRoom(peer, request.ReqId, index, entry != nullptr,
                                                 FConfig.max_address_instances, FClock.NowMs());
  for (const std::string& line : room.released) AddLogMessage(line);
  // A worker retired with its instance answers the read it is doing before it ends.
  if (!room.retired.empty()) EndWorkers(std::move(room.retired));
  if (room.made) return AnswerBytes(binding, request, room.made->OpenAnswer(), sent);
  // The answer goes out once the first try's open completes.
  if (room.opening) {
    sent = true;
    return true;
  }
  OpenDriveAnswer answer;
  std::optional<SessionKey> session;
  if (const auto why = OpenRefusal(room, entry != nullptr, index, answer, session)) {
    AddLogMessage(
        Sprintf("Open Refused - %s [Peer IP: %s Port: %d]", *why, IpToText(peer.ip), peer.port));
    return false;
  }
  // Opening may block on the device: a job of its own opens it and sends the answer, while
  // the listener goes on serving. A repeat of the request meanwhile finds it pending.
  const PendingOpen pending{peer, request.ReqId, index};
  FInstances.AddPending(pending);
  try {
    FDeviceJobs.Run([this, binding, request, entry, session, answer, pending] {
      OpenOnJob(binding, request, *entry, session, answer, pending);
    });
  } catch (...) {
    FInstances.DropPending(pending);
    throw;
  }
  sent = true;
  return true;
}

std::optional<std::string> TUDPServer_StreamCollector::OpenRefusal(
    const InstanceTable::Room& room, bool entry, int32_t index, OpenDriveAnswer& answer,
    std::optional<SessionKey>& session) {
  if (!entry) return Sprintf("no drive has index %d", index);
  if (room.open >= kMaxOpenInstances) {
    return Sprintf("%d instances are open, the most the server holds", room.open);
  }
  if (room.own >= FConfig.max_address_instances) {
    return Sprintf("this address holds %d instances, the most one address may hold", room.own);
  }
  const std::shared_ptr<const PublicKey> key = FKey.Look();
  if (key->state == KeyState::kBroken) return key->why;
  if (key->state == KeyState::kKey) {
    session = NewSessionKey();
    const auto hex = key->key->EncryptToHex(*session);
    if (!hex) return "the instance key could not be encrypted";
    answer.key_text = *hex;
  }
  return std::nullopt;
}

void TUDPServer_StreamCollector::OpenOnJob(const UdpBinding& binding, const TRequest& request,
                                           const TDriveDataEntBase& entry,
                                           const std::optional<SessionKey>& session,
                                           const OpenDriveAnswer& answer,
                                           const PendingOpen& pending) {
  std::vector<uint8_t> bytes;
  std::string failure;
  try {
    const auto* local = dynamic_cast<const TDriveDataEntLocalDevice_wExtents*>(&entry);
    // Whoever lets the instance go last, its device is closed on a job too.
    std::shared_ptr<TServerPhysicalDevice> drive(
        new TServerPhysicalDevice(local ? local->Layer() : FLayer),
        [this](TServerPhysicalDevice* d) { EndDevice(d); });
    // A drive that cannot be opened now (its mapped file removed or replaced, the disk gone)
    // is refused: an instance that could not read would hold a place for nothing.
    if (!drive->OpenDevice(entry.ddeDeviceName(), 0)) {
      failure = Sprintf("drive %d cannot be opened: %s", pending.index, drive->OpenFailure());
      FInstances.DropPending(pending);
    } else {
      drive->SetOpened(true);
      drive->SetServer_Key(session);
      drive->SetOpener(pending.peer);
      bytes = FInstances.Admit(pending, std::move(drive), answer, FClock.NowMs());
    }
  } catch (...) {
    // Unanswered: the client asks again, and this try no longer counts as pending.
    FInstances.DropPending(pending);
    throw;
  }
  if (!failure.empty()) {
    AddPeerLogMessage(pending.peer, Sprintf("Open Refused - %s [Peer IP: %s Port: %d]", failure,
                                            IpToText(pending.peer.ip), pending.peer.port));
    SendResponse(binding, request.ReqId, request.ResponcePacketSize, {}, TResponseDataHdr{}, false);
    return;
  }
  bool answered = false;
  AnswerBytes(binding, request, bytes, answered);
}

int64_t TUDPServer_StreamCollector::TestReadSpeed(TServerPhysicalDevice& device,
                                                  int32_t milliseconds, std::stop_token stop) {
  SetStatus(ssReading);
  const uint32_t block = MaxPacketSize();
  std::vector<uint8_t> buffer(block);
  const uint64_t start = FClock.NowMs();
  const auto limit = static_cast<uint64_t>(std::clamp(milliseconds, 0, kMaxSpeedTestMs));
  // Only inside the device: the test ends at its end, or at a read that gives nothing (a
  // device that did not open), instead of going on without reading.
  const int64_t size = device.Size();
  int64_t total = 0;
  while (total < size) {
    const auto count = static_cast<int32_t>(std::min<int64_t>(block, size - total));
    const std::optional<int32_t> got = device.ReadAt(total, buffer.data(), count);
    if (!got || *got <= 0) break;
    total += *got;
    if (FClock.NowMs() - start >= limit || stop.stop_requested()) break;
  }
  SetStatus(ssIdle);
  return total;
}

int32_t TUDPServer_StreamCollector::SpeedTestCount() const { return FSpeedTests.Running(); }

std::optional<int64_t> TUDPServer_StreamCollector::RunSpeedTest(TServerPhysicalDevice& device,
                                                                int32_t milliseconds,
                                                                std::stop_token stop) {
  std::string refused;
  // The test's place is given back however it ends, and the time it did not take.
  const auto ticket = FSpeedTests.Take(device.Opener().ip, milliseconds, refused);
  if (!ticket) {
    AddLogMessage(Sprintf("Speed Test Refused - instance %u: %s",
                          static_cast<uint32_t>(device.Server_InstanceId()), refused));
    return std::nullopt;
  }
  return TestReadSpeed(device, milliseconds, stop);
}

bool TUDPServer_StreamCollector::DoSpeedTest(const UdpBinding& binding, const TRequest& request,
                                             const Target& target, bool& sent) {
  // The instance's worker runs it and answers: the listener goes on serving meanwhile.
  const WorkerRequest test = WorkerRequest::SpeedTest(request, DecodeSpeedTestRequest(request));
  if (!HandToWorker(target, binding, test)) return false;
  sent = true;
  return true;
}

bool TUDPServer_StreamCollector::HandToWorker(const Target& target, const UdpBinding& binding,
                                              const WorkerRequest& request) {
  const std::shared_ptr<TServerPhysicalDevice>& drive = target.drive;
  const int32_t instance = drive->Server_InstanceId();
  // The dispatcher's look-up found the worker: no second look at the tables. Only the first
  // request of an instance takes the table's lock again, to make its worker.
  // The dispatcher served the opener alone, whom the instance's worker answers.
  std::shared_ptr<TUDPServerThread> worker = target.worker;
  if (!worker) {
    worker = FInstances.WorkerOf(instance, drive, [&] {
      auto made = std::make_shared<TUDPServerThread>(*this, binding, drive, FClock);
      made->SetSpeedTest([this](TServerPhysicalDevice& d, int32_t ms, std::stop_token stop) {
        return RunSpeedTest(d, ms, std::move(stop));
      });
      made->Start();
      return made;
    });
  }
  // A worker retired since the look-up (its instance closed or released) takes nothing.
  if (worker && worker->HandOver(request)) return true;
  AddLogMessage(Sprintf("Drive Instance %u Not Found?", static_cast<uint32_t>(instance)));
  return false;
}

bool TUDPServer_StreamCollector::DoReadData(const UdpBinding& binding, const TRequest& request,
                                            const Target& target, bool& sent) {
  const std::shared_ptr<TServerPhysicalDevice>& drive = target.drive;
  // An instance opened before the key file appeared has no key of its own: while the file is
  // there its reads are refused, as they would go out in clear.
  if (!drive->Server_Key() && FKey.Current()->state != KeyState::kNone) {
    AddLogMessage(
        Sprintf("Read Refused - instance %u was opened without a key and a key file is in force",
                static_cast<uint32_t>(drive->Server_InstanceId())));
    return false;
  }
  // The worker takes the arguments as decoded here.
  const WorkerRequest read = WorkerRequest::Read(request, DecodeReadDataRequest(request));
  if (!HandToWorker(target, binding, read)) return false;
  sent = true;
  return true;
}

bool TUDPServer_StreamCollector::DoCloseDrive(const UdpBinding& binding, const TRequest& request,
                                              const Target& target, bool&) {
  // The dispatcher found the drive under the request's instance, the number it was opened as.
  std::shared_ptr<TUDPServerThread> worker =
      FInstances.Close(target.drive->Server_InstanceId(), binding.peer, request.ReqId);
  // The worker answers its read in flight, then ends, off the listener; the device goes with
  // its last holder.
  if (worker) EndWorkers({std::move(worker)});
  SetProgress(0);
  return true;
}

bool TUDPServer_StreamCollector::DoSetDriveOption(const UdpBinding&, const TRequest& request,
                                                  const Target& target, bool&) {
  const std::shared_ptr<TServerPhysicalDevice>& drive = target.drive;
  const DriveOptionArgs args = DecodeDriveOptionRequest(request);
  switch (args.option) {
    case doHashed:
      drive->SetServer_IsHashed((args.value & 0xFF) != 0);
      return true;
    case doEncryption:
      drive->SetServer_Encryption(static_cast<int16_t>(args.value & 0xFFFF));
      return true;
    case doCompressed:
      drive->SetServer_IsCompressed((args.value & 0xFF) != 0);
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------
// Address changes

void TUDPServer_StreamCollector::NotifyAddressChange() {
  AddLogMessage("IP Address Changed");
  AddLogMessage("  Waitng 5 Seconds to notify clients...");
  if (FClock.WaitForEither(FStopping, FNever, FConfig.notify_delay_ms) == 0) return;
  const auto current = ReadAdapters();
  std::vector<std::pair<std::string, std::string>> pairs = IPAddresses();
  for (auto& [key, old_ip] : pairs) {
    std::string new_ip;
    for (const auto& [k, v] : current)
      if (k == key) {
        new_ip = v;
        break;
      }
    if (new_ip == old_ip) continue;
    AddLogMessage(Sprintf("  %s > %s", old_ip, new_ip));
    {
      std::scoped_lock lock(FAddrLock);
      for (auto& p : FIPAddresses)
        if (p.first == key) p.second = new_ip;
    }
    // An adapter that lost its address gives its clients nothing to go to.
    if (new_ip.empty()) {
      old_ip = new_ip;
      continue;
    }
    const auto datagram = EncodeAddressChanged(FInstanceId, new_ip);
    const auto new_addr = IpFromText(new_ip);
    // The log lines wait for the main thread: they and the sends come after the list's lock.
    std::vector<std::pair<UdpBinding, std::string>> notices;
    {
      std::scoped_lock lock(FTableLock, FClientLock);
      FKnownClients.clear();
      for (TIPClient& client : FClientList) {
        if (client.LocalMac != key) continue;
        UdpBinding to = client.Binding;
        if (client.IPAddress == old_ip) {
          client.IPAddress = new_ip;
          if (new_addr) to.peer.ip = *new_addr;
        }
        // The old local address is gone: the system picks the source.
        to.local_ip = 0;
        client.LocalIp = new_ip;
        client.Binding = to;
        notices.emplace_back(
            to, Sprintf("Notifying %s:%d of Address Change...", client.IPAddress, client.Port));
      }
    }
    for (const auto& [to, line] : notices) {
      AddLogMessage(line);
      try {
        if (!to.Send(datagram)) AddLogMessage(Sprintf("Notify Error: %s", "send failed"));
      } catch (const std::exception& e) {
        AddLogMessage(Sprintf("Notify Error: %s", e.what()));
      }
    }
    old_ip = new_ip;
  }
}

}  // namespace ds
