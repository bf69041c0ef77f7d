/*
 * Runs a background thread that extends a CRC32 over the answer buffer as it fills. BufferFilled
 * records how many bytes are ready and wakes the thread, which hashes only the bytes past those
 * already hashed, under the assembly's lock and then its own. Reset zeroes the counts and the hash
 * before a new answer.
 */
#include "protocol/transport/HashThread.h"

#include <algorithm>

#include "foundation/system/Utils.h"
#include "platform/Threads.h"

namespace ds {

// ---------------------------------------------------------------------------------------
// Client's hash thread

TUDPClientThread::TUDPClientThread(UDPAnswerAssembly& answer) : FAnswer(answer) {
  FThread = std::jthread([this](std::stop_token stop) {
    NameCurrentThread("UDP Client Hash");
    Execute(stop);
  });
}

TUDPClientThread::~TUDPClientThread() {
  FThread.request_stop();
  // Setting the event after request_stop wakes a thread blocked in Wait, so that it sees the stop
  // and returns before join.
  FWaitEvent.Set();
  FThread.join();
}

const ClassInfo& TUDPClientThread::StaticClass() {
  static const ClassInfo info{"UDPNetwork.TUDPClientThread", "TUDPClientThread",
                              &TObject::StaticClass(), nullptr};
  return info;
}

void TUDPClientThread::Reset() {
  MutexLock lock(FLock);
  FBufferFilled = 0;
  FBufferHashed = 0;
  FHashValue = 0;
}

void TUDPClientThread::BufferFilled(int32_t filled) {
  {
    MutexLock lock(FLock);
    FBufferFilled = std::max(filled, 0);
  }
  FWaitEvent.Set();
}

int32_t TUDPClientThread::BufferHashed() const {
  MutexLock lock(FLock);
  return FBufferHashed;
}

uint32_t TUDPClientThread::HashValue() const {
  MutexLock lock(FLock);
  return FHashValue;
}

void TUDPClientThread::Execute(std::stop_token stop) {
  while (!stop.stop_requested()) {
    FWaitEvent.Wait();
    if (stop.stop_requested()) return;
    try {
      HashFilledPart();
    } catch (...) {
      // Nothing in hashing throws; the thread keeps waiting whatever happens.
    }
  }
}

void TUDPClientThread::HashFilledPart() {
  // The assembly's lock keeps the answer buffer in place (restoring swaps buffers).
  MutexLock state_lock(FAnswer.FStateLock);
  MutexLock lock(FLock);
  // Clamped to the buffer's size, so that a count larger than the answer hashes only the bytes
  // that exist.
  const auto filled = static_cast<int32_t>(
      std::min<size_t>(static_cast<size_t>(FBufferFilled), FAnswer.FRawData.size()));
  // Nothing new, or a count that shrank, hashes nothing.
  if (filled <= FBufferHashed) return;
  CRC32Update(FHashValue, FAnswer.FRawData.data() + FBufferHashed,
              static_cast<size_t>(filled - FBufferHashed));
  FBufferHashed = filled;
}

}  // namespace ds
