// ThreadSanitizerTimedWaits: included ahead of every C++ file of the ThreadSanitizer build
// (DS_TSAN), nowhere else. It makes libstdc++ take timed locks through calls the sanitizer
// intercepts, so that it reports no false "unlock of an unlocked mutex".
#pragma once

#include <bits/c++config.h>

// libstdc++ 12 takes a timed mutex (std::timed_mutex, std::recursive_timed_mutex) with a
// steady-clock deadline through pthread_mutex_clocklock, and a shared timed mutex through
// pthread_rwlock_clock*lock. The ThreadSanitizer runtimes of GCC 12 and Clang 14 do not
// intercept those calls, so they miss the lock taken there and report a false "unlock of an
// unlocked mutex" at the matching unlock. With these two switches off, libstdc++ takes the same
// locks through pthread_mutex_timedlock and pthread_rwlock_timed*lock against the system clock,
// calls the sanitizer does intercept. Condition-variable waits are intercepted already.
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
