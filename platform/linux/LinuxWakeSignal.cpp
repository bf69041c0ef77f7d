#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "platform/WakeSignal.h"

namespace ds {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is the atomic's own 32 bits");

namespace {

uint32_t* Word(std::atomic<uint32_t>& count) { return reinterpret_cast<uint32_t*>(&count); }

}  // namespace

// A sleeper counts itself before it looks at the count; Notify moves the count before it looks
// for sleepers. Both in one order (sequentially consistent), so either the sleeper sees the
// new count and does not sleep (the futex refuses a word that differs), or Notify sees the
// sleeper and wakes it.
void WakeSignal::Wait(uint32_t ticket) {
  FSleepers.fetch_add(1, std::memory_order_seq_cst);
  if (FCount.load(std::memory_order_seq_cst) == ticket) {
    // EAGAIN (the count moved), EINTR and a wake-up all return: the caller looks again.
    syscall(SYS_futex, Word(FCount), FUTEX_WAIT_PRIVATE, ticket, nullptr, nullptr, 0);
  }
  FSleepers.fetch_sub(1, std::memory_order_seq_cst);
}

void WakeSignal::Notify() {
  FCount.fetch_add(1, std::memory_order_seq_cst);
  if (FSleepers.load(std::memory_order_seq_cst) != 0) {
    syscall(SYS_futex, Word(FCount), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
}

}  // namespace ds
