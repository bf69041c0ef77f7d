/*
 * Thin wrappers over pthread, sched and sysconf for thread names, ids, CPU time, stack bounds, CPU
 * affinity and processor facts. Most failures return 0, false, an empty name or a fallback value
 * instead of raising.
 */
#include "platform/Threads.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

namespace ds {

std::string ShortThreadName(std::string_view name) {
  if (name.size() <= kMaxThreadNameLength) return std::string(name);
  // name[cut] is the first byte left out; while it continues a UTF-8 sequence, the
  // sequence's start goes too. A sequence has at most three continuation bytes.
  size_t cut = kMaxThreadNameLength;
  // If a three-byte character starts one byte before the limit, the byte at the limit is a
  // continuation byte. cut steps back once onto the lead byte, and the whole character is dropped.
  while (cut > kMaxThreadNameLength - 3 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(name.substr(0, cut));
}

void NameCurrentThread(std::string_view name) {
  ::pthread_setname_np(::pthread_self(), ShortThreadName(name).c_str());
}

std::string CurrentThreadName() {
  char name[kMaxThreadNameLength + 1] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof(name)) != 0) return {};
  return name;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

ThreadHandle CurrentThreadHandle() { return ::pthread_self(); }

uint64_t ThreadCpuTimeMs(ThreadHandle thread) {
  clockid_t clock{};
  if (::pthread_getcpuclockid(thread, &clock) != 0) return 0;
  timespec used{};
  if (::clock_gettime(clock, &used) != 0) return 0;
  // The value is whole milliseconds, truncated; for example, 2 s and 999999 ns give 2000.
  return static_cast<uint64_t>(used.tv_sec) * 1000 + static_cast<uint64_t>(used.tv_nsec) / 1000000;
}

bool CurrentThreadStack(uintptr_t& low, size_t& size) {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return false;
  void* address = nullptr;
  const int got = ::pthread_attr_getstack(&attr, &address, &size);
  ::pthread_attr_destroy(&attr);
  if (got != 0) return false;
  low = reinterpret_cast<uintptr_t>(address);
  return true;
}

bool SetCurrentThreadAffinity(uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Only CPUs 0 to 63 can be named by the mask; higher CPUs are never set.
  for (int cpu = 0; cpu < 64; ++cpu) {
    if ((mask >> cpu) & 1) CPU_SET(cpu, &set);
  }
  return ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set) == 0;
}

void RaiseBreakpoint() { ::raise(SIGTRAP); }

int64_t OnlineProcessorCount() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, and at least one processor is always reported.
  return online > 0 ? online : 1;
}

uint64_t ProcessAffinityMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  uint64_t mask = 0;
  // CPUs above 63 are left out of the mask.
  for (int cpu = 0; cpu < 64 && cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) mask |= uint64_t{1} << cpu;
  }
  return mask;
}

int32_t CurrentProcessor() { return ::sched_getcpu(); }

uint64_t MemoryPageSize() {
  const long page = ::sysconf(_SC_PAGESIZE);
  // 4096 is the fallback when sysconf fails.
  return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

}  // namespace ds
