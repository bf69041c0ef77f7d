#include "server/stream/UDPDataStream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "devices/drives/DrvMan_LocalPhyLog.h"
#include "foundation/streams/Streams.h"
#include "foundation/system/FileVersion.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"
#include "foundation/trace/UDebug.h"
#include "platform/Threads.h"
#include "protocol/crypto/SessionCrypto.h"

namespace ds {

namespace {

bool IsLoopback(uint32_t ip) { return (ip >> 24) == 127; }

}  // namespace

const ClassInfo& TUDPServer_StreamCollector::StaticClass() {
  static const ClassInfo info{"UDPDataStream.TUDPServer_StreamCollector",
                              "TUDPServer_StreamCollector", &TUDPServer::StaticClass(), nullptr};
  return info;
}

// ---------------------------------------------------------------------------------------
// Status, progress, loading

Deferral TUDPServer_StreamCollector::IsDeferred(const UdpBinding& binding,
                                                const TRequest& request) {
  // The requests that cost public-key work (and, for an open, the device's), which a flood can
  // ask for faster than they are answered. The handshake of a known peer is deferred as well:
  // a forged sender becomes known with its first handshake. Those of an address that has read
  // from an instance it opened (someone there receives the answers: no forger) go first.
  const bool public_key_work =
      request.ReqType == rtHandshake || request.ReqType == rtDriveDetails ||
      request.ReqType == rtOpenDrive ||
      // A sealed look-up or count encrypts a key of its own.
      ((request.ReqType == rtFindDrive || request.ReqType == rtDriveCount) &&
       FPeers.Seal(binding.peer) != SealForm::kNone);
  if (!public_key_work) return Deferral::kNo;
  return AddressProven(binding.peer.ip) ? Deferral::kDeferredFirst : Deferral::kDeferred;
}

// ---------------------------------------------------------------------------------------
// Tables

void TUDPServer_StreamCollector::ReleaseSilentInstances() {
  const uint64_t now = FClock.NowMs();
  // The peers' times are looked at under the instance table's lock: a request that recorded
  // its peer before keeps the peer's instances, one after it finds them gone.
  Workers retired =
      FInstances.ReleaseWhere([&](const UdpAddress& peer) { return FPeers.Silent(peer, now); });
  FPeers.ForgetSilent(now);
  // Each worker answers the read it is doing before it ends; its device goes with the last
  // holder. What the ended workers' threads left in the allocator goes back to the system:
  // silent peers go in waves (clients that vanished together).
  if (!retired.empty()) FDeviceJobs.EndWorkers(std::move(retired), true);
}

// ---------------------------------------------------------------------------------------
// Requests

namespace {
using Collector = TUDPServer_StreamCollector;
}  // namespace

// Every request type the server serves, and how the dispatcher treats it; the transport's
// connect, disconnect and packet size among them. A type without a row needs a handshake and
// fails. Only connect, disconnect and the handshake are served for a peer that has not
// completed one. Owner only (reading, closing, options, the speed test): served only for the
// peer that opened the instance, so the large answers go only to an address that has shown it
// receives the server's answers; a sender that forged it got no open answer and must guess. A sixth
// column, where a row has one, is its when_gone: a close asked again under its id finds its
// instance gone, and succeeds again when it was that peer's close.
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
    if (start >= FPeers.SilentDueMs()) ReleaseSilentInstances();
    const RequestRoute* route = FindRoute(request.ReqType);
    const bool needs_handshake = route == nullptr || route->needs_handshake;
    const bool owner_only = route != nullptr && route->owner_only;
    const int32_t instance = owner_only ? ReqDataI32(request, 0) : 0;
    // One look at each table: the peer's handshake and its last-heard time (the peer table),
    // then the instance the request names with its worker (the instance table), found once
    // and handed along.
    bool handshaken = true;
    Target target;
    if (needs_handshake) {
      handshaken = FPeers.Admit(binding.peer, FClock.NowMs());
      if (handshaken && owner_only) target = FInstances.Find(instance);
    }
    if (!handshaken) {
      // Always answered, whatever its address spent: the failure is how a client the server
      // forgot learns that it must hand-shake again, and a sender on its address (who needs no
      // more than the address) must not keep it from that. The answer is smaller than the
      // request and nothing is logged.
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
    return NoAnswerHere(sent);
  }
  TResponseDataHdr hdr;
  hdr.TotalDataSize = static_cast<uint32_t>(bytes.size());
  SendResponse(binding, request.ReqId, request.ResponcePacketSize, bytes, hdr, true);
  sent = true;
  return true;
}

bool TUDPServer_StreamCollector::TakeAnswerBudget(const UdpAddress& peer, size_t wire_bytes,
                                                  uint16_t req_type) {
  if (wire_bytes <= kRequestSize || AddressProven(peer.ip)) return true;
  const PeerTable::Budget budget = FPeers.TakeAnswerBudget(peer.ip, wire_bytes, FClock.NowMs());
  if (budget == PeerTable::Budget::kHoldAndLog) {
    // The peer's line, within its log budget, on whichever thread answers (an open's answer
    // goes from the job that opened the device, outside any request).
    AddPeerLogMessage(
        peer,
        Sprintf(
            "Answer Held Back - this address has not used an instance it opened yet, and the "
            "answers larger than their requests sent to it took its %d bytes a second; the next go "
            "out as that budget refills [ReqType: %u Peer IP: %s Port: %d]",
            PerSecondAtMost(FConfig.limits.unproven_answers), req_type, IpToText(peer.ip),
            peer.port));
  }
  return budget == PeerTable::Budget::kSend;
}

bool TUDPServer_StreamCollector::Dispatch(const RequestRoute* route, const UdpBinding& binding,
                                          const TRequest& request, int32_t instance,
                                          const Target& target, bool& sent) {
  if (route == nullptr) return false;
  // The instance is the request's first field; only the peer that opened it is served.
  if (route->owner_only) {
    const std::shared_ptr<TServerPhysicalDevice>& drive = target.drive;
    if (drive && drive->Opener() == binding.peer) {
      // The opener knows the number: it receives the server's answers, unless the address
      // has spent its misses and this may be a guess.
      drive->MarkUsed();
      if (!FMisses.Spent(binding.peer.ip, FClock.NowMs())) drive->MarkProven();
      return (this->*route->handler)(binding, request, target, sent);
    }
    // A repeat of a request that ended its instance: it succeeded the first time.
    if (!drive && route->when_gone != nullptr &&
        (this->*route->when_gone)(binding, request, instance)) {
      return true;
    }
    if (!TakeMiss(binding, sent)) return false;
    if (drive && route->stranger_log != nullptr) {
      AddLogMessage(route->stranger_log);
    } else {
      AddLogMessage(Sprintf("Drive Instance %u Not Found?", static_cast<uint32_t>(instance)));
    }
    return false;
  }
  return (this->*route->handler)(binding, request, Target{}, sent);
}

bool TUDPServer_StreamCollector::TakeMiss(const UdpBinding& binding, bool& sent) {
  if (FMisses.Take(binding.peer.ip, FClock.NowMs())) return true;
  NoAnswerHere(sent);
  return false;
}

bool TUDPServer_StreamCollector::DoConnect(const UdpBinding& binding, const TRequest&,
                                           const Target&, bool&) {
  return ServeConnect(binding);
}

bool TUDPServer_StreamCollector::DoSetPacketSize(const UdpBinding& binding, const TRequest& request,
                                                 const Target&, bool&) {
  // The size is the sender's own (its client-list entry): it limits that peer's drive details
  // and speed-test blocks, never another's. A handshake in its name leaves it (it proves
  // nothing of its sender), and a handshake's own answer is limited by the default alone, so
  // no request of another makes it fail.
  return ServeSetPacketSize(binding, request);
}

bool TUDPServer_StreamCollector::DoDisconnect(const UdpBinding& binding, const TRequest&,
                                              const Target&, bool&) {
  // Anyone may send a disconnect in another's name. A client closes its instances, by
  // numbers only it knows, before it disconnects: a peer that holds one it has used keeps its
  // place, and the request succeeds as it always does.
  if (FInstances.HoldsUsed(binding.peer)) {
    AddLogMessage(
        Sprintf("Disconnect Ignored - the peer holds an instance it has used; a client closes its "
                "instances before it disconnects [Peer IP: %s Port: %d]",
                IpToText(binding.peer.ip), binding.peer.port));
    return true;
  }
  ServeDisconnect(binding);
  // Its last-heard time goes too, unless an instance of its own still counts on it.
  FPeers.Remove(binding.peer, FInstances.Owns(binding.peer));
  return true;
}

bool TUDPServer_StreamCollector::DoHeartbeat(const UdpBinding& binding, const TRequest& request,
                                             const Target&, bool& sent) {
  // Counts as a use of the instances it names, when each is the sender's own. One naming none
  // (an older client's: instance 0) touches nothing and succeeds; one naming another's
  // instance, or one not open, touches nothing and counts as a miss: the numbers may be
  // guesses, and naming many at once is no faster a guess than naming one.
  const std::vector<int32_t> named = DecodeHeartbeatRequest(request);
  if (named.empty() || (named.size() == 1 && named[0] == 0)) return true;
  const bool proven = !FMisses.Spent(binding.peer.ip, FClock.NowMs());
  if (FInstances.MarkUsedBy(named, binding.peer, proven)) return true;
  return TakeMiss(binding, sent);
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
  const int32_t count = FDrives->Manager().DriveCount();
  return AnswerValue(
      binding, request,
      [&](const SessionAnswerEncoder& encoder) { return encoder.Count(request.ReqId, count); },
      sent);
}

bool TUDPServer_StreamCollector::AnswerValue(const UdpBinding& binding, const TRequest& request,
                                             const ServerKey::SessionEncode& encode, bool& sent) {
  // A client that did not ask for seals gets the int32 alone, whatever the key.
  const SealForm seal = FPeers.Seal(binding.peer);
  const std::optional<std::vector<uint8_t>> bytes =
      seal == SealForm::kNone ? encode(SessionAnswerEncoder(nullptr, seal))
                              : FKey.SessionAnswer(seal, encode);
  if (!bytes) return false;
  return AnswerBytes(binding, request, *bytes, sent);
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
  // A handshake that gets no answer (no usable key, an answer too long for the packet size)
  // registers nothing: its peer is served nothing that needs a handshake.
  // The seal its keyed answers get, chosen here once: what its tag asks, where the server seals.
  const SealForm seal = FConfig.seal_answers ? SealAsked(args->client_tag) : SealForm::kNone;
  bool keyed = false;
  const std::optional<std::vector<uint8_t>> answer =
      FKey.HandshakeAnswerBytes(args->client_tag, FInstanceId, seal, &keyed, args->asks_instance);
  // The answer fits the default packet size, whatever the peer or anyone in its name set.
  if (!answer || answer->size() >= kDefaultPacketSize) {
    SetStatus(ssIdle);
    return false;
  }
  // The client is registered before the answer goes out: a client that has its answer is in
  // the list. A full list of clients that may not go refuses it.
  const auto refused =
      FPeers.Register(binding, args->server_address, FAdapters.AdapterOf(args->server_address),
                      FInstances.Owners(), FClock.NowMs(), request.ReqId, args->client_tag, seal);
  if (refused) {
    AddLogMessage(*refused);
    return false;
  }
  if (keyed && SealAsked(args->client_tag) == SealForm::kNone) {
    // A client from before: its keyed answers take the old form, which proves neither that
    // they are whole nor which request they answer.
    AddPeerLogMessage(binding.peer,
                      Sprintf("Unsealed Session - the client does not ask for sealed answers (a "
                              "client from before): its encrypted answers can be altered or "
                              "swapped on the way unnoticed [Peer IP: %s Port: %d]",
                              IpToText(binding.peer.ip), binding.peer.port));
  }
  const bool result = AnswerBytes(binding, request, *answer, sent);
  SetStatus(ssIdle);
  return result;
}

bool TUDPServer_StreamCollector::DoDriveDetails(const UdpBinding& binding, const TRequest& request,
                                                const Target&, bool& sent) {
  const auto entry = FDrives->Manager().Drive(ReqDataI32(request, 0));
  if (!entry) return false;
  TMemoryStream stream;
  entry->SaveToStream(stream);
  const std::vector<uint8_t>& record = stream.Bytes();
  if (record.size() >= MaxPacketSize(binding.peer)) return false;
  // A client that asked gets them sealed over its request: no other answer passes for them,
  // and none altered.
  const std::optional<std::vector<uint8_t>> bytes =
      FKey.SessionAnswer(FPeers.Seal(binding.peer), [&](const SessionAnswerEncoder& encoder) {
        return encoder.Details(request.ReqId, ReqDataI32(request, 0), record);
      });
  if (!bytes) return false;
  return AnswerBytes(binding, request, *bytes, sent);
}

bool TUDPServer_StreamCollector::DoFindDrive(const UdpBinding& binding, const TRequest& request,
                                             const Target&, bool& sent) {
  const auto name = DecodeFindDriveRequest(request);
  if (!name) return false;
  const auto drives = FDrives->Manager().Drives();
  for (size_t i = 0; i < drives.size(); ++i) {
    if (drives[i]->ddeDeviceName() == *name) {
      const auto index = static_cast<int32_t>(i);
      return AnswerValue(
          binding, request,
          [&](const SessionAnswerEncoder& encoder) {
            return encoder.Find(request.ReqId, request.Data(), index);
          },
          sent);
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
  const auto entry = FDrives->Manager().Drive(index);
  InstanceTable::Room room =
      FInstances.MakeRoom(peer, request.ReqId, index, entry != nullptr,
                          FConfig.limits.max_address_instances, FClock.NowMs());
  for (const std::string& line : room.released) AddLogMessage(line);
  // A worker retired with its instance answers the read it is doing before it ends.
  if (!room.retired.empty()) FDeviceJobs.EndWorkers(std::move(room.retired));
  if (room.made) return AnswerBytes(binding, request, room.made->OpenAnswer(), sent);
  // The answer goes out once the first try's open completes.
  if (room.opening) return NoAnswerHere(sent);
  // The instance's key, made once the table gave it room.
  std::optional<std::string> why = OpenRefusal(room, entry != nullptr, index);
  ServerKey::InstanceKey key;
  if (!why) key = FKey.NewInstanceKey();
  if (!why && !key.why.empty()) why = key.why;
  if (why) {
    AddLogMessage(
        Sprintf("Open Refused - %s [Peer IP: %s Port: %d]", *why, IpToText(peer.ip), peer.port));
    return false;
  }
  const std::optional<SessionKey> session = key.session;
  OpenDriveAnswer answer;
  answer.key_text = key.key_text;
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
  return NoAnswerHere(sent);  // the job answers
}

std::optional<std::string> TUDPServer_StreamCollector::OpenRefusal(const InstanceTable::Room& room,
                                                                   bool entry,
                                                                   int32_t index) const {
  if (!entry) return Sprintf("no drive has index %d", index);
  if (room.open >= FConfig.limits.max_open_instances) {
    return Sprintf("%d instances are open, the most the server holds", room.open);
  }
  if (room.own >= FConfig.limits.max_address_instances) {
    return Sprintf("this address holds %d instances, the most one address may hold", room.own);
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
        [this](TServerPhysicalDevice* d) { FDeviceJobs.EndDevice(d); });
    // A drive that cannot be opened now (its mapped file removed or replaced, the disk gone)
    // is refused: an instance that could not read would hold a place for nothing.
    if (!drive->OpenDevice(entry.ddeDeviceName(), 0)) {
      failure = Sprintf("drive %d cannot be opened: %s", pending.index, drive->OpenFailure());
      FInstances.DropPending(pending);
    } else {
      drive->SetOpened(true);
      // The form of the instance's answers, chosen once: an opener that asked for sealed
      // answers gets them, this open's among them.
      drive->SetServer_Answers(InstanceKeys(session, FPeers.Seal(pending.peer)));
      drive->SetOpener(pending.peer);
      bytes = FInstances.Admit(pending, std::move(drive), answer, entry.ddeDeviceName(),
                               FClock.NowMs());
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
  // Its time runs from when its place was taken, the time its address is charged from; its
  // blocks are of the packet size of the instance's opener.
  SetStatus(ssReading);
  const int64_t total = ReadForSpeedTest(device, MaxPacketSize(device.Opener()), FClock,
                                         milliseconds, stop, ticket->Start());
  SetStatus(ssIdle);
  return total;
}

bool TUDPServer_StreamCollector::DoSpeedTest(const UdpBinding& binding, const TRequest& request,
                                             const Target& target, bool& sent) {
  // The instance's worker runs it and answers: the listener goes on serving meanwhile, and a
  // repeat of the test while it runs is not started again.
  const WorkerRequest test = WorkerRequest::SpeedTest(request, DecodeSpeedTestRequest(request));
  if (!HandToWorker(target, binding, test)) return false;
  return NoAnswerHere(sent);  // the worker answers
}

bool TUDPServer_StreamCollector::HandToWorker(const Target& target, const UdpBinding& binding,
                                              WorkerRequest request) {
  request.local_ip = binding.local_ip;
  const std::shared_ptr<TServerPhysicalDevice>& drive = target.drive;
  const int32_t instance = drive->Server_InstanceId();
  // The dispatcher's look-up found the worker: no second look at the table. Only the first
  // request of an instance looks again, to make its worker. The dispatcher served the opener
  // alone, whom the instance's worker answers.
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
  return NoAnswerHere(sent);  // the worker answers
}

bool TUDPServer_StreamCollector::DoCloseDrive(const UdpBinding& binding, const TRequest& request,
                                              const Target& target, bool&) {
  // The dispatcher found the drive under the request's instance, the number it was opened as.
  std::shared_ptr<TUDPServerThread> worker =
      FInstances.Close(target.drive->Server_InstanceId(), binding.peer, request.ReqId);
  // The worker answers its read in flight, then ends, off the listener; the device goes with
  // its last holder.
  if (worker) FDeviceJobs.EndWorkers({std::move(worker)});
  SetProgress(0);
  return true;
}

bool TUDPServer_StreamCollector::DoSetDriveOption(const UdpBinding&, const TRequest& request,
                                                  const Target& target, bool&) {
  const DriveOptionArgs args = DecodeDriveOptionRequest(request);
  if (args.option == doEncryption) {
    target.drive->SetServer_Encryption(static_cast<int16_t>(args.value & 0xFFFF));
    return true;
  }
  // The transfer options; another number fails.
  return target.drive->SetServer_Stage(args.option, args.value);
}

}  // namespace ds
