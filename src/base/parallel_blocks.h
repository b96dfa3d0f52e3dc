// Work on threads over blocks of an index range, with the results handed on
// in block order: the computation of blocks runs on up to `threads` threads
// at once, and each block's result is emitted (console text, file bytes)
// strictly after the one before it, by one thread at a time. The calling
// thread is one of the workers, so one thread runs everything in place.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace harvo {

// Working storage that threads write all the time (a vector's end, a
// buffer's length) is kept this many bytes apart: two cache lines, for
// processors that fetch them in pairs. Two threads writing one line slow
// each other down many times over.
constexpr std::size_t kOwnLine = 128;

// A T on cache lines of its own: in a vector of these (one per thread or
// per block in flight) no element shares a line with the next.
template <class T>
struct alignas(kOwnLine) OwnLines {
  T value;
};

// The CPUs this process may run on: those of its affinity mask
// (sched_getaffinity), limited by the CPU quota of its cgroup and its
// ancestors (see cgroup_quota_cpus). At least 1.
unsigned available_cpus();

// The smallest CPU quota, rounded up to whole CPUs, of the cgroups named in
// `membership` (the text of /proc/self/cgroup) and of their ancestors, read
// from the cgroup files under `root` (/sys/fs/cgroup): cgroup v2's cpu.max
// ("QUOTA PERIOD", or "max") for the "0::PATH" line, cgroup v1's
// cpu.cfs_quota_us / cpu.cfs_period_us (quota -1: none) under the cpu
// controller's folder for a "N:...,cpu,...:PATH" line. 0 when no quota is
// set or nothing can be read.
unsigned cgroup_quota_cpus(const std::string& membership, const std::string& root);

// The threads to give oneTBB (the sort and the tree build of the search
// structures) and run_blocks of `threads` wanted: oneTBB ends the process
// when it cannot start a thread, and glibc when a new thread cannot
// register its thread-local destructors, so under a limit of the address
// space or of the data segment (setrlimit RLIMIT_AS, RLIMIT_DATA: ulimit
// -v, -d), where a thread's stack may not fit, 1 (the same results).
unsigned pool_threads(unsigned threads);

// Runs compute(block, worker) for block = 0 ... blocks-1 on up to `threads`
// threads (pool_threads(threads) of them; worker 0 is the calling thread, 1 ... the others; a worker index
// is used by one thread only, so per-worker state needs no lock), and
// emit(block) in block order, each emit after compute(block) and after
// emit(block - 1). At most `window` blocks (at least `threads`) are computed
// and not yet emitted at any time, which bounds the memory of their results.
// emit returns false to stop: no later block is emitted and run_blocks
// returns false. Threads that cannot be created (std::system_error, no
// memory) are done without: the run goes on with those there are. The first
// exception thrown by compute or emit stops the run and is rethrown here
// after every thread has finished.
bool run_blocks(std::size_t blocks, unsigned threads, std::size_t window,
                const std::function<void(std::size_t block, unsigned worker)>& compute,
                const std::function<bool(std::size_t block)>& emit);

}  // namespace harvo
