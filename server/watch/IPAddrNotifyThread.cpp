/*
 * Runs an address-change watch on a thread the constructor starts: the thread opens the watch and
 * calls the notify procedure for each change until Cancel is called or the watch fails, and a
 * failure goes to the error procedure. Cancel sets the flag and ends the watch's wait, and the
 * destructor cancels and then joins.
 */
#include "server/watch/IPAddrNotifyThread.h"

#include "foundation/trace/UDebug.h"
#include "platform/Threads.h"

namespace ds {

TIPAddrNotifyThread::TIPAddrNotifyThread(std::unique_ptr<AddressChangeWatch> watch,
                                         NotifyProc on_notify, ErrorProc on_error)
    : FWatch(std::move(watch)), FOnNotify(std::move(on_notify)), FOnError(std::move(on_error)) {
  FThread = std::thread([this] {
    Execute();
    // Set on every way out of Execute, so Finished can be true before the join.
    FFinished.store(true);
  });
}

TIPAddrNotifyThread::~TIPAddrNotifyThread() {
  Cancel();
  if (FThread.joinable()) FThread.join();
}

void TIPAddrNotifyThread::Cancel() {
  FCancel.Set();
  if (FWatch) FWatch->Cancel();
}

void TIPAddrNotifyThread::Execute() {
  NameCurrentThread("TIPAddrNotify");
  if (!FWatch) return;
  const Status opened = FWatch->Open();
  if (!opened.ok()) {
    if (FOnError) FOnError(opened.message());
    return;
  }
  while (!FCancel.IsSet()) {
    switch (FWatch->Wait()) {
      case AddressChangeWait::kCancelled:
        return;
      case AddressChangeWait::kFailed:
        if (FOnError) FOnError("the address-change notice failed");
        return;
      case AddressChangeWait::kChanged:
        // A Cancel that comes with a notice wins, and the notice is not passed on.
        if (FCancel.IsSet()) return;
        try {
          if (FOnNotify) FOnNotify();
        } catch (const std::exception& e) {
          // The exception is logged and the loop goes on waiting.
          Debugger().SendEvent("TIPAddrNotifyThread", "Exception: %s", TraceArgs(e.what()));
        }
        break;
    }
  }
}

}  // namespace ds
