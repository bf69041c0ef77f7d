#include "server/stream/ServerStatus.h"

#include <utility>

#include "foundation/system/Utils.h"

namespace ds {

void ServerStatus::SetOnStatus(TNotifyEvent value) {
  MutexLock lock(FEventsLock);
  FOnStatus = std::move(value);
}

void ServerStatus::SetOnProgress(TNotifyEvent value) {
  MutexLock lock(FEventsLock);
  FOnProgress = std::move(value);
}

void ServerStatus::Set(eUPDSeverStatus status, TObject* sender) {
  eUPDSeverStatus was = FStatus.load();
  do {
    if (was == status || was == ssStopped) return;
  } while (!FStatus.compare_exchange_weak(was, status));
  TNotifyEvent event;
  {
    MutexLock lock(FEventsLock);
    event = FOnStatus;
  }
  if (event) RunInMainThread([&] { event(sender); });
}

void ServerStatus::SetProgress(int32_t percent, TObject* sender) {
  if (FProgress.exchange(percent) == percent) return;
  TNotifyEvent event;
  {
    MutexLock lock(FEventsLock);
    event = FOnProgress;
  }
  if (event) RunInMainThread([&] { event(sender); });
}

}  // namespace ds
