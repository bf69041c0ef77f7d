#pragma once
// HashThread: the transport client's hash thread (TUDPClientThread), which runs a CRC-32 over
// the answer as it is filled.
#include <cstdint>
#include <stop_token>
#include <thread>

#include "foundation/core/ClassInfo.h"
#include "foundation/core/Mutex.h"
#include "foundation/system/Sync.h"
#include "protocol/transport/AnswerAssembly.h"

namespace ds {

// The client's hash thread: made and ended with its client. It waits on its event and, when
// woken, continues a CRC-32 over the part of the client's answer (RawData's buffer) filled
// since it last ran. The client zeroes it at every request; nothing else wakes it while the
// client's hash checking stays off, as it does: the client does not verify Hash. Safe from
// any thread.
class TUDPClientThread : public TObject {
 public:
  explicit TUDPClientThread(UDPAnswerAssembly& answer);
  // Ends the thread and waits for it.
  ~TUDPClientThread() override;
  TUDPClientThread(const TUDPClientThread&) = delete;
  TUDPClientThread& operator=(const TUDPClientThread&) = delete;

  // Zeroes both byte counts and the running CRC-32.
  void Reset();
  // The answer buffer holds filled bytes now (a count beyond the buffer is held at its size):
  // wakes the thread to hash up to there.
  void BufferFilled(int32_t filled);
  int32_t BufferHashed() const;
  // The CRC-32 of the first BufferHashed() bytes of the answer.
  uint32_t HashValue() const;

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  void Execute(std::stop_token stop);
  void HashFilledPart();

  UDPAnswerAssembly& FAnswer;  // the answer it hashes, which outlives it
  Event FWaitEvent{false};     // auto-reset: set when more of the answer was filled
  // Taken last: alone, under the request loop's lock (Reset) or the answer assembly's
  // (hashing).
  mutable Mutex FLock;
  int32_t FBufferFilled DS_GUARDED_BY(FLock) = 0;  // bytes of the answer filled so far
  int32_t FBufferHashed DS_GUARDED_BY(FLock) = 0;  // bytes of it hashed so far
  uint32_t FHashValue DS_GUARDED_BY(FLock) = 0;    // running CRC-32 of the hashed bytes
  std::jthread FThread;
};

}  // namespace ds
