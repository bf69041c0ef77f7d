/*
 * Keeps one process-wide trace receiver behind a mutex and passes events to it, or to standard
 * error when none is set. Send copies the receiver under the lock and calls it after releasing, so
 * a receiver may itself call SetTraceHook without deadlock.
 */
#include "foundation/TraceHook.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace ds {
namespace {

// Function-local statics are built on first use, so tracing works even from other files' static
// initialisation.
std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}
TraceHookFunction& Hook() {
  static TraceHookFunction hook;
  return hook;
}

void Send(std::string_view event, std::string_view detail) noexcept {
  try {
    TraceHookFunction hook;
    {
      std::scoped_lock lock(HookLock());
      hook = Hook();
    }
    if (hook) {
      hook(event, detail);
    } else {
      std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(event.size()), event.data(),
                   static_cast<int>(detail.size()), detail.data());
    }
  } catch (...) {
    // Tracing never raises.
  }
}

}  // namespace

TraceHookFunction SetTraceHook(TraceHookFunction hook) {
  std::scoped_lock lock(HookLock());
  return std::exchange(Hook(), std::move(hook));
}

void TraceException(const std::exception* e) noexcept {
  Send("Exception", e != nullptr ? e->what() : "Unknown");
}

void TraceNameThread(std::string_view name) noexcept {}

}  // namespace ds
