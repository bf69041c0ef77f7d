#pragma once
// UDPServerThread: the read worker of one drive instance. The listener hands it each read
// request of its instance; the worker reads the device, adds the CRC-32, compresses with
// SynLZ, encrypts with the instance's key and sends the answer to the peer that made it, on
// its own thread, so that a slow read never holds up the listener.
//
// An instance with a key (the server held a public key when it was opened) gets neither the
// CRC-32 nor compression, whatever its options: both would show in the clear header, and an
// instance can be opened and its options set by a client without the private key. Its answers
// carry hash 0 and the encrypted length of the plain data.
//
// The hand-over keeps one request: a newer one replaces a request the worker has not taken
// yet, which then goes unanswered (a client keeps one read per instance outstanding).
// HandOver, Touch and LastRequestRecieved are safe from any thread; Stop (and the destructor)
// wait for a read in progress to be answered.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "foundation/system/TickClock.h"
#include "protocol/transport/UDPNetwork.h"
#include "server/stream/ServerPhysicalDevice.h"

namespace ds {

// The largest read a worker answers: 32 datagrams of the largest packet size.
inline constexpr size_t kWorkerReadBytes = 32 * size_t{kMaxPacketSize};

// The answer to one read, built without sending (the worker's step; tests and the fuzz target
// call it directly). buffers are the worker's three.
struct ReadAnswer {
  bool ok = false;
  TResponseDataHdr hdr;
  std::span<const uint8_t> payload;  // AnswerPayloadSize(hdr) bytes in one of the buffers
};

class ReadBuffers {
 public:
  ReadBuffers();
  // Reads, hashes, compresses and encrypts request (an rtReadData) from drive; see
  // TUDPServerThread.
  ReadAnswer Answer(TServerPhysicalDevice& drive, const TRequest& request);

 private:
  // Left uninitialised: a page of them takes memory only once a read reaches it, so a worker
  // that serves small reads, or no compressed or encrypted ones, stays small.
  std::unique_ptr<uint8_t[]> FRawData;         // the bytes read
  std::unique_ptr<uint8_t[]> FCompressedData;  // SynLZ output: room for the worst case
  std::unique_ptr<uint8_t[]> FEncryptedData;   // initialisation vector and ciphertext
};

// Runs a speed test of drive for ms milliseconds, ending early once stop is requested: the
// bytes read.
using SpeedTestRun =
    std::function<int64_t(TServerPhysicalDevice& drive, int32_t ms, std::stop_token stop)>;

class TUDPServerThread : public TUDPServerResponseThread {
 public:
  // Records binding's peer as the only one it answers. Start it after construction.
  TUDPServerThread(TUDPServer& server, const UdpBinding& binding,
                   std::shared_ptr<TServerPhysicalDevice> drive, TickClock& clock);
  ~TUDPServerThread() override;

  // The speed test the worker runs for an rtTestDriveSpeed handed over; set before Start.
  // Without one such a request is answered with failure.
  void SetSpeedTest(SpeedTestRun run) { FSpeedTest = std::move(run); }
  // Copies the request for the worker (replacing one not yet taken) and wakes it. A speed
  // test under the id of the one running now (a client asking again) is not run twice.
  void HandOver(const TRequest& request);
  // Sets the last-request time to now.
  void Touch();
  uint64_t LastRequestRecieved() const { return FLastRequestRecieved.load(); }
  const std::shared_ptr<TServerPhysicalDevice>& Drive() const { return FDrive; }
  UdpAddress Peer() const { return FBinding.peer; }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  void Execute(std::stop_token stop) override;

 private:
  void Serve(const TRequest& request, uint64_t handed_at, std::stop_token stop);
  void ServeSpeedTest(const TRequest& request, std::stop_token stop);

  const std::shared_ptr<TServerPhysicalDevice> FDrive;
  TickClock& FClock;
  std::atomic<uint64_t> FLastRequestRecieved;
  std::mutex FLock;  // guards FRequest and FHandedAt
  std::condition_variable_any FWake;
  std::optional<TRequest> FRequest;
  uint64_t FHandedAt = 0;
  int32_t FServingSpeedTest = 0;  // ReqId of the speed test running; 0: none (FLock)
  SpeedTestRun FSpeedTest;
  ReadBuffers FBuffers;  // the worker thread's own
};

}  // namespace ds
