#pragma once
// Threads: the names threads carry, the processors they run on, their CPU time and stacks
// (Linux: platform/linux/LinuxThreads.cpp). Every function is safe from any thread and, unless
// a thread is named, acts on the calling thread.
//   NameCurrentThread("UDP Response");        // first in every thread's body
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace ds {

// The longest thread name the kernel keeps, in bytes, the terminating zero not counted.
constexpr size_t kMaxThreadNameLength = 15;

// A thread as std::thread::native_handle gives it.
using ThreadHandle = std::thread::native_handle_type;

// The one rule for the name the kernel keeps: the name itself when it has at most
// kMaxThreadNameLength bytes, else its first kMaxThreadNameLength bytes cut back to the start
// of a UTF-8 sequence that would be split ("DataStore BroadCast Timer" keeps "DataStore
// Broad"). The cut goes back at most three bytes, so that bytes which are not UTF-8 still
// leave a name.
std::string ShortThreadName(std::string_view name);
// Names the calling thread; tools that list threads (ps, top, debuggers) show
// ShortThreadName(name).
void NameCurrentThread(std::string_view name);
// The name the kernel keeps for the calling thread; empty when it cannot be read.
std::string CurrentThreadName();

// The kernel's id of the calling thread.
uint32_t CurrentThreadId();
ThreadHandle CurrentThreadHandle();
// Milliseconds of CPU time (user and kernel) the thread has used; 0 when it cannot be read.
// The thread must not have been joined yet.
uint64_t ThreadCpuTimeMs(ThreadHandle thread);
// The lowest address and the size in bytes of the calling thread's stack; false when they
// cannot be read.
bool CurrentThreadStack(uintptr_t& low, size_t& size);
// Moves the calling thread onto the processors whose bits mask sets (bit n: processor n,
// the first 64 only); false when the system refuses.
bool SetCurrentThreadAffinity(uint64_t mask);
// Stops the calling thread in the attached debugger (a breakpoint trap). Without a debugger
// the trap ends the process, so callers check for one first.
void RaiseBreakpoint();

// The processors online now; at least 1.
int64_t OnlineProcessorCount();
// The first 64 processors of the process's affinity mask; 0 when it cannot be read.
uint64_t ProcessAffinityMask();
// The processor the calling thread runs on at this moment; -1 when unknown.
int32_t CurrentProcessor();
// Bytes of a memory page.
uint64_t MemoryPageSize();

}  // namespace ds
