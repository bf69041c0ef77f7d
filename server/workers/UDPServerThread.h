#pragma once
// UDPServerThread: the read worker of one drive instance: it reads, checksums, compresses,
// encrypts and sends each read answer on its own thread, so that a slow read never holds up
// the listener. HandOver and Retire are safe from any thread; Stop and the
// destructor wait for a read in progress to be answered.
//   auto worker = std::make_unique<TUDPServerThread>(server, binding, drive, clock);
//   worker->Start();  worker->HandOver(request);   // answered on the worker's thread
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "foundation/core/Mutex.h"
#include "foundation/system/TickClock.h"
#include "platform/PageMemory.h"
#include "platform/WakeSignal.h"
#include "protocol/codec/AnswerCodec.h"
#include "protocol/transport/UDPNetwork.h"
#include "server/stream/ServerPhysicalDevice.h"

namespace ds {

// The largest read a worker answers: 32 datagrams of the largest packet size.
inline constexpr size_t kWorkerReadBytes = 32 * size_t{kMaxPacketSize};

// A request handed to a worker, decoded once by the listener: what its answer goes out as
// and its arguments.
struct WorkerRequest {
  int32_t req_id = 0;
  uint16_t type = rtReadData;  // rtReadData or rtTestDriveSpeed
  uint32_t packet_size = kDefaultPacketSize;
  uint32_t max_bytes = 0;    // the most bytes the client takes (ResponceMaxBytes)
  int64_t offset = 0;        // rtReadData
  uint32_t count = 0;        // rtReadData
  int32_t milliseconds = 0;  // rtTestDriveSpeed
  // The server's address the request reached (0: unknown): the answer goes out from it.
  uint32_t local_ip = 0;
  static WorkerRequest Read(const TRequest& request, const ReadDataArgs& args);
  static WorkerRequest SpeedTest(const TRequest& request, const SpeedTestArgs& args);
};

// What one read asks of the device and the options it is answered under: a request's, or
// the next range's of a reading ahead.
struct ReadPlan {
  int64_t offset = 0;
  int32_t count = 0;    // cut to what the client takes and what the buffers hold
  AnswerStages stages;  // the options: CRC-32, SynLZ
  bool operator==(const ReadPlan&) const = default;
};
// The plan of request (a read) under drive's options now.
ReadPlan PlanRead(const TServerPhysicalDevice& drive, const WorkerRequest& request);

// The answer to one read, built without sending (the worker's step; tests call it directly):
// its header and payload, AnswerPayloadSize(hdr) bytes in one of the buffers.
using ReadAnswer = EncodedRead;

// What a sealed read answer is sealed over besides its header and bytes: the request it
// answers (its id, and the instance, offset and count it asked for).
using ReadSealing = ReadAsked;

// The worker's buffers: the bytes read, and the answer codec's (SynLZ's output and AES's). The
// device is read straight into the first, which is what a plain answer's datagrams are sent
// from.
class ReadBuffers {
 public:
  ReadBuffers();
  // Reads plan from drive and encodes the answer; see TUDPServerThread. The payload lives until
  // the next call.
  ReadAnswer Answer(TServerPhysicalDevice& drive, const ReadPlan& plan,
                    const ReadSealing* sealing = nullptr);
  // The device read of plan into the first buffer: the bytes read (short at the drive's
  // end), or nothing when the read fails (no drive, a negative offset, at or past the end).
  std::optional<int32_t> Read(TServerPhysicalDevice& drive, const ReadPlan& plan);
  // The answer to plan from the first got bytes of the first buffer (read by Read for plan
  // or for a longer read at the same offset), encoded in the form of drive's answers under
  // plan's options (ReadAnswerEncoder::Encode: a sealed answer needs sealing). The payload
  // lives until the next call.
  ReadAnswer Build(const TServerPhysicalDevice& drive, const ReadPlan& plan, int32_t got,
                   const ReadSealing* sealing = nullptr);

 private:
  // Left uninitialised: a page of it takes memory only once a read reaches it, so a worker
  // that serves small reads stays small. Pages of its own, given back to the system when the
  // worker goes: from the allocator, workers that come and go (clients that vanish in waves)
  // left their pages in its arenas for good. The encoder's buffers are made so too.
  PageBuffer FRawData;  // the bytes read
  ReadAnswerEncoder FEncoder;
};

// Runs a speed test of drive for ms milliseconds, ending early once stop is requested: the
// bytes read, or nullopt when the test is refused (the worker answers a failure).
using SpeedTestRun = std::function<std::optional<int64_t>(TServerPhysicalDevice& drive, int32_t ms,
                                                          std::stop_token stop)>;

// An instance with a key (the server held a public key when it was opened) gets neither the
// CRC-32 nor compression, whatever its options: both would show in the clear header, and an
// instance can be opened and its options set by a client without the private key. Its answers
// carry hash 0 and the encrypted length of the plain data.
//
// Reading ahead: once a read starts where the one before it ended, the worker prepares the
// next range with the options in force (read, CRC-32, SynLZ, AES) while the answer travels,
// in the same buffers: at most one prepared answer per instance, no memory beyond the buffers
// a worker has anyway. The range is as long as the longer of the last two reads of the
// sequence: a client that reads a large block in windows asks for full windows and then the
// remainder, and the window after a remainder is a full one again. A request for exactly that
// range under the same options is answered from it at once (or as soon as it is ready); one
// at its offset for fewer bytes, or under other options, is answered from the bytes already
// read (hashed, compressed and encrypted for it as a direct read would be), unless the
// prepared read failed. Either way the range after it is prepared next. Any other request
// drops the prepared answer and is read as it would be without one. The worker sends every
// answer itself: measured on loopback, the listener sending prepared answers (no hand-over on
// the answer's way) was slower than the hand-over it saves, as the listener then receives and
// sends on one thread. The device is read-only to the server, so a prepared answer holds what
// a read at the request would deliver; a failed one (past the end, an encryption that failed)
// fails the same way. A sealed instance's answer is sealed over the request it answers, which
// is not known ahead: only its bytes are read ahead, and they are sealed once it comes.
class TUDPServerThread : public TUDPServerResponseThread {
 public:
  // Records binding's peer as the only one it answers. Start it after construction.
  TUDPServerThread(TUDPServer& server, const UdpBinding& binding,
                   std::shared_ptr<TServerPhysicalDevice> drive, TickClock& clock);
  ~TUDPServerThread() override;

  // The speed test the worker runs for an rtTestDriveSpeed handed over; set before Start.
  // Without one such a request is answered with failure.
  void SetSpeedTest(SpeedTestRun run) { FSpeedTest = std::move(run); }
  // Copies the request for the worker and wakes it. A request not yet taken is replaced and
  // goes unanswered (a client keeps one read per instance outstanding). A speed test under
  // the id of the one running now (a client asking again) is not run twice. False once the
  // worker is retired: nothing was handed over.
  bool HandOver(const WorkerRequest& request);
  // Takes no request from now on (the server took the worker out of its table); the read in
  // progress is still answered. Stop or destruction ends the thread.
  void Retire();
  // Answers prepared ahead so far (tests).
  int64_t PreparedAnswersServed() const { return FPreparedServed.load(); }
  // Prepared answers dropped because the request that came asked for something else (tests).
  int64_t PreparedAnswersDropped() const { return FPreparedDropped.load(); }
  // Waits until the worker has nothing to do: no request waiting, no range being prepared
  // (tests, so that they know which path the next request takes). Only while the worker runs:
  // a stopped worker leaves what was pending as it was.
  void WaitUntilSettled();
  const std::shared_ptr<TServerPhysicalDevice>& Drive() const { return FDrive; }
  UdpAddress Peer() const { return FBinding.peer; }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  void Execute(std::stop_token stop) override;

 private:
  // Where a read's answer comes from: the device, the prepared answer, or the bytes of the
  // prepared range read (got of them belong to the read).
  enum class From { kDevice, kPreparedAnswer, kPreparedBytes };
  struct ReadTurn {
    ReadPlan plan;
    From from = From::kDevice;
    ReadAnswer answer;  // kPreparedAnswer
    int32_t got = 0;    // kPreparedBytes
  };
  // Preparing the next range ahead, in three steps as a read's: TakeAhead takes the range
  // (FLock held; the buffers are the worker's from here on), PrepareRange reads it and, unless
  // the instance seals, builds its answer, without FLock (nullopt: it threw, traced), and
  // KeepPrepared keeps what it gave for the request that comes (FLock held).
  struct PreparedRange {
    ReadAnswer answer;
    std::optional<int32_t> got;  // the bytes the device read gave; nothing: the read failed
  };
  ReadPlan TakeAhead() DS_REQUIRES(FLock);
  std::optional<PreparedRange> PrepareRange(const ReadPlan& plan) DS_EXCLUDES(FLock);
  void KeepPrepared(const ReadPlan& plan, const std::optional<PreparedRange>& prepared)
      DS_REQUIRES(FLock);
  // With the read's request just taken (FLock held): where plan's answer comes from. The
  // buffers are the read's from here on (FBuffersBusy).
  ReadTurn TakeBuffers(const ReadPlan& plan) DS_REQUIRES(FLock);
  // The read's answer to request, built in the buffers without FLock.
  ReadAnswer BuildRead(const ReadTurn& turn, const WorkerRequest& request);
  void ServeSpeedTest(const WorkerRequest& request, std::stop_token stop);
  // Sends answer to request and logs the read at plan's offset (either thread).
  void SendRead(const WorkerRequest& request, const ReadPlan& plan, const ReadAnswer& answer,
                uint64_t handed_at);
  // After plan was answered: the range after it becomes the next to prepare when plan started
  // where the read before it ended (FLock held).
  void FollowRead(const ReadPlan& plan, const ReadAnswer& answer) DS_REQUIRES(FLock);
  // Wakes the worker and whoever waits for it to settle.
  void Notify();

  const std::shared_ptr<TServerPhysicalDevice> FDrive;
  TickClock& FClock;
  Mutex FLock;
  // A hand-over notifies once FLock is released, so the woken worker finds it free; the worker
  // notifies those waiting for it to settle with FLock held, on its way to its own wait. (A
  // condition variable wakes its waiter into a mutex marked as wanted, so the worker's next
  // release of FLock would be a system call too, on every request's way.)
  WakeSignal FWake;
  std::optional<WorkerRequest> FRequest DS_GUARDED_BY(FLock);
  uint64_t FHandedAt DS_GUARDED_BY(FLock) = 0;
  int32_t FServingSpeedTest DS_GUARDED_BY(FLock) = 0;  // ReqId of the speed test running; 0: none
  bool FRetired DS_GUARDED_BY(FLock) = false;          // Retire: no hand-over is taken
  // Reading ahead. FAhead: the range to prepare next; FPrepared: the range whose answer
  // FPreparedAnswer holds, in FBuffers, with FPreparedGot the bytes its device read gave
  // (nothing: the read failed). FBuffersBusy: the worker reads into or sends from FBuffers
  // without FLock (preparing or answering).
  std::optional<ReadPlan> FAhead DS_GUARDED_BY(FLock);
  std::optional<ReadPlan> FPrepared DS_GUARDED_BY(FLock);
  ReadAnswer FPreparedAnswer DS_GUARDED_BY(FLock);
  std::optional<int32_t> FPreparedGot DS_GUARDED_BY(FLock);
  int64_t FLastEnd DS_GUARDED_BY(FLock) = -1;  // where the last read answered ended; -1: none yet
  // The count of the read that ended at FLastEnd; 0: none.
  int32_t FLastCount DS_GUARDED_BY(FLock) = 0;
  bool FBuffersBusy DS_GUARDED_BY(FLock) = false;
  std::atomic<int64_t> FPreparedServed{0};
  std::atomic<int64_t> FPreparedDropped{0};
  SpeedTestRun FSpeedTest;
  ReadBuffers FBuffers;
};

}  // namespace ds
