#pragma once
// WakeSignal: what a thread sleeps on until another tells it that the state it waits for may
// have changed, without the second sleep a condition variable costs: a woken thread takes
// its mutex as any thread does, and telling costs no system call while nobody sleeps
// (Linux: a futex word). Safe from any thread. Usage: tests/platform/WakeSignal_test.cpp.
#include <atomic>
#include <cstdint>

namespace ds {

class WakeSignal {
 public:
  // What Wait compares with: taken under the mutex that guards the state waited for, after
  // looking at that state.
  uint32_t Ticket() const { return FCount.load(std::memory_order_seq_cst); }
  // Sleeps until Notify has been called since ticket was taken; returns at once when it
  // already was. May return early: the caller looks at its state again either way.
  void Wait(uint32_t ticket);
  // Wakes every thread in Wait. Called after the state changed, with its mutex held or not; a
  // thread woken while the notifier still holds the mutex waits for it.
  void Notify();
  // Until ready() holds: ready is called with lock held, which is released while sleeping.
  template <class Lock, class Ready>
  void Wait(Lock& lock, Ready ready) {
    while (!ready()) {
      const uint32_t ticket = Ticket();
      lock.unlock();
      Wait(ticket);
      lock.lock();
    }
  }

 private:
  std::atomic<uint32_t> FCount{0};     // one up per Notify; what sleepers sleep on
  std::atomic<uint32_t> FSleepers{0};  // threads in Wait
};

}  // namespace ds
