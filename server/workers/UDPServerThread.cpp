#include "server/workers/UDPServerThread.h"

#include <algorithm>
#include <limits>

#include "foundation/trace/UDebug.h"
#include "platform/Threads.h"

namespace ds {

static_assert(kWorkerReadBytes <= kMaxReadAnswerBytes, "the codec's buffers hold a read");

ReadBuffers::ReadBuffers() : FRawData(kWorkerReadBytes) {}

WorkerRequest WorkerRequest::Read(const TRequest& request, const ReadDataArgs& args) {
  WorkerRequest r;
  r.req_id = request.ReqId;
  r.type = rtReadData;
  r.packet_size = request.ResponcePacketSize;
  r.max_bytes = request.ResponceMaxBytes;
  r.offset = args.offset;
  r.count = args.count;
  return r;
}

WorkerRequest WorkerRequest::SpeedTest(const TRequest& request, const SpeedTestArgs& args) {
  WorkerRequest r;
  r.req_id = request.ReqId;
  r.type = rtTestDriveSpeed;
  r.packet_size = request.ResponcePacketSize;
  r.max_bytes = request.ResponceMaxBytes;
  r.milliseconds = args.milliseconds;
  return r;
}

ReadPlan PlanRead(const TServerPhysicalDevice& drive, const WorkerRequest& request) {
  // The count is cut to what the client takes and what the buffers hold.
  const uint32_t limit =
      std::min<uint32_t>(request.max_bytes, static_cast<uint32_t>(kWorkerReadBytes));
  ReadPlan plan;
  plan.offset = request.offset;
  plan.count = static_cast<int32_t>(std::min(request.count, limit));
  plan.stages = drive.Server_Stages();
  return plan;
}

ReadAnswer ReadBuffers::Answer(TServerPhysicalDevice& drive, const ReadPlan& plan,
                               const ReadSealing* sealing) {
  const std::optional<int32_t> got = Read(drive, plan);
  if (!got) return {};
  return Build(drive, plan, *got, sealing);
}

std::optional<int32_t> ReadBuffers::Read(TServerPhysicalDevice& drive, const ReadPlan& plan) {
  const int32_t n = std::clamp(plan.count, 0, static_cast<int32_t>(kWorkerReadBytes));
  return drive.ReadAt(plan.offset, FRawData.data(), n);
}

ReadAnswer ReadBuffers::Build(const TServerPhysicalDevice& drive, const ReadPlan& plan, int32_t got,
                              const ReadSealing* sealing) {
  if (!drive.Opened()) return {};
  got = std::clamp(got, 0, std::clamp(plan.count, 0, static_cast<int32_t>(kWorkerReadBytes)));
  // The form is the instance's, chosen at its open; the options are the plan's stages.
  return FEncoder.Encode(drive.Server_Answers(), plan.stages,
                         std::span<const uint8_t>(FRawData.data(), static_cast<size_t>(got)),
                         sealing);
}

TUDPServerThread::TUDPServerThread(TUDPServer& server, const UdpBinding& binding,
                                   std::shared_ptr<TServerPhysicalDevice> drive, TickClock& clock)
    : TUDPServerResponseThread(server, binding), FDrive(std::move(drive)), FClock(clock) {}

TUDPServerThread::~TUDPServerThread() { Stop(); }

const ClassInfo& TUDPServerThread::StaticClass() {
  static const ClassInfo info{"UDPDataStream.TUDPServerThread", "TUDPServerThread",
                              &TUDPServerResponseThread::StaticClass(), nullptr};
  return info;
}

void TUDPServerThread::Notify() { FWake.Notify(); }

void TUDPServerThread::FollowRead(const ReadPlan& plan, const ReadAnswer& answer) {
  const bool sequential = plan.offset == FLastEnd;
  // The longer of this read and the one before it in the sequence: after a remainder a full
  // window follows, and a remainder is served from the start of a full window.
  const int32_t count = std::max(plan.count, sequential ? FLastCount : 0);
  FLastEnd = answer.ok ? plan.offset + static_cast<int64_t>(answer.hdr.TotalDataSize) : -1;
  FLastCount = answer.ok ? plan.count : 0;
  // A short answer reached the end of the drive: nothing follows it.
  if (sequential && answer.ok && plan.count > 0 &&
      answer.hdr.TotalDataSize == static_cast<uint32_t>(plan.count)) {
    FAhead = ReadPlan{FLastEnd, count, {}};  // options: those at the time
  }
}

bool TUDPServerThread::HandOver(const WorkerRequest& request) {
  {
    MutexLock lock(FLock);
    if (FRetired) return false;
    if (request.type == rtTestDriveSpeed && request.req_id == FServingSpeedTest) return true;
    FRequest = request;
    FHandedAt = FClock.NowMs();
  }
  Notify();
  return true;
}

void TUDPServerThread::Retire() {
  MutexLock lock(FLock);
  FRetired = true;
}

void TUDPServerThread::WaitUntilSettled() {
  MutexLock lock(FLock);
  lock.WaitOn(FWake, [&]() DS_REQUIRES(FLock) {
    return !FRequest && !FAhead && !FBuffersBusy && FServingSpeedTest == 0;
  });
}

void TUDPServerThread::Execute(std::stop_token stop) {
  NameCurrentThread("TUDPServerThread");
  // A stop wakes the worker. Taking the lock first means the worker either has not yet
  // looked at the stop (and sees it) or already sleeps (and is woken).
  const std::stop_callback wake_on_stop(stop, [this] {
    { MutexLock lock(FLock); }
    Notify();
  });
  // FLock is held from the end of one turn to the wait for the next: a hand-over meets it
  // taken once, not twice.
  MutexLock lock(FLock);
  for (;;) {
    lock.WaitOn(FWake, [&]() DS_REQUIRES(FLock) {
      return stop.stop_requested() || (!FBuffersBusy && (FRequest || FAhead));
    });
    if (stop.stop_requested()) return;
    if (!FRequest) {
      // Nothing asked: the next range is prepared.
      const ReadPlan plan = TakeAhead();
      lock.Unlock();
      const std::optional<PreparedRange> prepared = PrepareRange(plan);
      lock.Lock();
      KeepPrepared(plan, prepared);
      continue;
    }
    // A read takes the lock twice: here, where the request is taken and where its answer
    // comes from is settled, and once it has been sent.
    const WorkerRequest request = *FRequest;
    FRequest.reset();
    // The answer goes out from where the request came in: the server's address now.
    SetAnswerFrom(request.local_ip);
    const uint64_t handed_at = FHandedAt;
    std::optional<ReadTurn> turn;
    if (request.type == rtTestDriveSpeed) {
      FServingSpeedTest = request.req_id;
    } else {
      turn = TakeBuffers(PlanRead(*FDrive, request));
    }
    lock.Unlock();
    ReadAnswer answer;
    bool built = false;
    try {
      if (turn) {
        answer = BuildRead(*turn, request);
        built = true;
        SendRead(request, turn->plan, answer, handed_at);
      } else {
        ServeSpeedTest(request, stop);
      }
    } catch (const std::exception& e) {
      Debugger().SendEvent("TUDPServerThread", "Exception: %s", TraceArgs(e.what()));
    } catch (...) {
      Debugger().SendEvent("TUDPServerThread", "Exception: %s", TraceArgs("unknown"));
    }
    lock.Lock();
    if (turn) {
      // The range after this read is prepared next when the read went on from the one before.
      if (built) FollowRead(turn->plan, answer);
      FBuffersBusy = false;
    }
    FServingSpeedTest = 0;
    Notify();
  }
}

ReadPlan TUDPServerThread::TakeAhead() {
  // Under the options in force now.
  ReadPlan plan = *FAhead;
  FAhead.reset();
  plan.stages = FDrive->Server_Stages();
  FBuffersBusy = true;
  return plan;
}

std::optional<TUDPServerThread::PreparedRange> TUDPServerThread::PrepareRange(
    const ReadPlan& plan) {
  PreparedRange prepared;
  try {
    prepared.got = FBuffers.Read(*FDrive, plan);
    // A sealed answer waits for its request: it is sealed over it.
    if (prepared.got && !FDrive->Server_Answers().Sealed()) {
      prepared.answer = FBuffers.Build(*FDrive, plan, *prepared.got);
    }
    return prepared;
  } catch (const std::exception& e) {
    Debugger().SendEvent("TUDPServerThread", "Exception: %s", TraceArgs(e.what()));
  } catch (...) {
    Debugger().SendEvent("TUDPServerThread", "Exception: %s", TraceArgs("unknown"));
  }
  return std::nullopt;
}

void TUDPServerThread::KeepPrepared(const ReadPlan& plan,
                                    const std::optional<PreparedRange>& prepared) {
  FBuffersBusy = false;
  // A range whose read threw is not kept: its request is read again when it comes.
  if (prepared) {
    FPrepared = plan;
    FPreparedAnswer = prepared->answer;
    FPreparedGot = prepared->got;
  }
  Notify();  // whoever waits for the worker to settle looks once it sleeps
}

void TUDPServerThread::ServeSpeedTest(const WorkerRequest& request, std::stop_token stop) {
  if (!FSpeedTest) {
    SendResponse(request.req_id, false, request.packet_size, {}, TResponseDataHdr{});
    return;
  }
  const std::optional<int64_t> total = FSpeedTest(*FDrive, request.milliseconds, stop);
  // A test cut short by the end of the server goes unanswered.
  if (stop.stop_requested()) return;
  if (!total) {
    SendResponse(request.req_id, false, request.packet_size, {}, TResponseDataHdr{});
    return;
  }
  const auto bytes = EncodeI32Answer(
      static_cast<int32_t>(std::clamp<int64_t>(*total, 0, std::numeric_limits<int32_t>::max())));
  TResponseDataHdr hdr;
  hdr.TotalDataSize = static_cast<uint32_t>(bytes.size());
  SendResponse(request.req_id, true, request.packet_size, bytes, hdr);
}

void TUDPServerThread::SendRead(const WorkerRequest& request, const ReadPlan& plan,
                                const ReadAnswer& answer, uint64_t handed_at) {
  if (answer.ok) {
    SendResponse(request.req_id, true, request.packet_size, answer.payload, answer.hdr);
  } else {
    SendResponse(request.req_id, false, request.packet_size, {}, TResponseDataHdr{});
  }
  const uint64_t seconds = (FClock.NowMs() - handed_at) / 1000;
  Debugger().SendEvent(
      "TUDPServerThread", "Reading [ReqId: %u Location: %u Size:%u Time: %u]",
      TraceArgs(static_cast<uint32_t>(request.req_id), plan.offset, FDrive->Size(), seconds));
}

TUDPServerThread::ReadTurn TUDPServerThread::TakeBuffers(const ReadPlan& plan) {
  ReadTurn turn;
  turn.plan = plan;
  if (FPrepared) {
    if (*FPrepared == plan && !FDrive->Server_Answers().Sealed()) {
      turn.from = From::kPreparedAnswer;
      turn.answer = FPreparedAnswer;
    } else if (FPrepared->offset == plan.offset && plan.count <= FPrepared->count && FPreparedGot) {
      // The first bytes of the range read are this request's: what a direct read of them
      // gives, short only where the drive ends.
      turn.from = From::kPreparedBytes;
      turn.got = std::min(plan.count, *FPreparedGot);
    }
    if (turn.from == From::kDevice) {
      ++FPreparedDropped;
    } else {
      ++FPreparedServed;
    }
  }
  // The buffers are this read's from here on: what they held is gone (but for the bytes read
  // that this answer is built from), and a range still to prepare is replaced by what follows
  // this read.
  FPrepared.reset();
  FPreparedGot.reset();
  FAhead.reset();
  FBuffersBusy = true;
  return turn;
}

ReadAnswer TUDPServerThread::BuildRead(const ReadTurn& turn, const WorkerRequest& request) {
  const ReadSealing sealing{
      request.req_id,
      {.instance = FDrive->Server_InstanceId(), .offset = request.offset, .count = request.count}};
  switch (turn.from) {
    case From::kPreparedAnswer:
      return turn.answer;
    case From::kPreparedBytes:
      return FBuffers.Build(*FDrive, turn.plan, turn.got, &sealing);
    case From::kDevice:
      break;
  }
  return FBuffers.Answer(*FDrive, turn.plan, &sealing);
}

}  // namespace ds
