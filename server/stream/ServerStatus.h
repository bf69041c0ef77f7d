#pragma once
// ServerStatus: the stream server's status and progress, and the events that show them. An
// event runs only when its value changes (a handshake that leaves the server idle shows no
// second "Ready"), on the main thread, waited for. Safe from any thread.
//   status.Set(ssReading, sender);   // OnStatus runs once, on the main thread
#include <atomic>
#include <cstdint>

#include "foundation/core/ClassInfo.h"
#include "foundation/core/Mutex.h"

namespace ds {

enum eUPDSeverStatus : int32_t { ssIdle = 0, ssInitializing = 1, ssReading = 2, ssStopped = 3 };

// FEventsLock guards the two events; it is taken alone, never while an event runs.
class ServerStatus {
 public:
  eUPDSeverStatus Status() const { return FStatus.load(); }
  int32_t Progress() const { return FProgress.load(); }
  void SetOnStatus(TNotifyEvent value);
  void SetOnProgress(TNotifyEvent value);
  // A status the shells show already is no event. A stop is final: the shells end on it,
  // reading the status when its event reaches them, so a later one (the drive load ending, a
  // handshake, a read) must not take its place.
  void Set(eUPDSeverStatus status, TObject* sender);
  void SetProgress(int32_t percent, TObject* sender);

 private:
  std::atomic<eUPDSeverStatus> FStatus{ssInitializing};
  std::atomic<int32_t> FProgress{0};
  mutable Mutex FEventsLock;
  TNotifyEvent FOnStatus DS_GUARDED_BY(FEventsLock);
  TNotifyEvent FOnProgress DS_GUARDED_BY(FEventsLock);
};

}  // namespace ds
