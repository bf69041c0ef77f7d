#pragma once
// ParallelWork: running the independent pieces of one read (decoding compressed grains) on
// several cores at once, on one process-wide pool. Safe from any thread; jobs of different
// callers share the workers.
//   RunInParallel(grains.size(), [&](size_t i) { sizes[i] = Decode(grains[i]); });
#include <cstddef>
#include <functional>

namespace ds {

// The most worker threads the pool starts.
inline constexpr size_t kMaxParallelWorkers = 7;

// One pool of worker threads serves the whole process; it starts on first use with one
// thread fewer than the processors online (at most kMaxParallelWorkers), and none on a
// single-processor machine. The calling thread works on its own job too, so a job finishes
// even while every worker is busy with other callers' jobs.
//
// Calls piece(i) once for every i in [0, count), in any order and on any threads, and returns
// when all calls have returned. piece must not raise.
void RunInParallel(size_t count, const std::function<void(size_t)>& piece);

// The number of threads a job can run on at once: the workers and the caller.
size_t ParallelWidth();

}  // namespace ds
