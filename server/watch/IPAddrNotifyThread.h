#pragma once
// IPAddrNotifyThread: the address-change watcher of the stream server. Its thread waits for
// the system's address-change notice (or for Cancel) and calls OnNotify on itself for each
// notice. A watch that cannot be opened, or fails, is logged through OnError and ends the
// thread; the server goes on serving without notices.
//
// Made and destroyed by the server's thread; Cancel and the destructor end the wait at once.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/system/Sync.h"
#include "platform/AddressChanges.h"

namespace ds {

class TIPAddrNotifyThread {
 public:
  using NotifyProc = std::function<void()>;
  using ErrorProc = std::function<void(const std::string& message)>;

  // Starts the thread at once.
  TIPAddrNotifyThread(std::unique_ptr<AddressChangeWatch> watch, NotifyProc on_notify,
                      ErrorProc on_error);
  // Sets FCancel, ends the watch's wait and joins the thread.
  ~TIPAddrNotifyThread();
  TIPAddrNotifyThread(const TIPAddrNotifyThread&) = delete;
  TIPAddrNotifyThread& operator=(const TIPAddrNotifyThread&) = delete;

  void Cancel();
  // True once the thread body has returned (it may still be joined).
  bool Finished() const { return FFinished.load(); }

 private:
  void Execute();

  // No lock: the watch and the procedures are set before the thread starts and never changed
  // (the watch's Cancel is safe from any thread); FCancel and FFinished are safe from any
  // thread; FThread is touched by the owner's thread alone.
  const std::unique_ptr<AddressChangeWatch> FWatch;
  const NotifyProc FOnNotify;
  const ErrorProc FOnError;
  Event FCancel{true};
  std::atomic<bool> FFinished{false};
  std::thread FThread;  // started last, once every field exists
};

}  // namespace ds
