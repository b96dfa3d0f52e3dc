/*
 * Works out how many threads a run may use and runs numbered blocks of work on them, handing
 * results on in block order. available_cpus takes the smaller of the CPU affinity and the cgroup
 * quota; pool_threads falls back to one thread under an address-space or data limit. In run_blocks
 * the workers draw block numbers from a counter guarded by one mutex, compute unlocked, and then
 * whichever worker finds nobody emitting passes on the finished blocks at the front. The window
 * couples both ends: computing waits when it gets too far ahead of emitting.
 */
#include "laplace/parallel_blocks.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace harvo {

namespace {

unsigned affinity_cpus() {
  // sched_getaffinity fails when the mask is smaller than the kernel's, so the size doubles from
  // 1024 CPUs until the call succeeds.
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<unsigned>(count) : 1;
    }
    CPU_FREE(set);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

// The smallest cgroup v2 quota on the way from this process's cgroup to the
// root, in CPUs (rounded up); 0 when there is none.
unsigned cgroup_quota_cpus() {
  std::ifstream membership("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(membership, line))
    if (line.compare(0, 3, "0::") == 0) path = line.substr(3);
  if (path.empty() || path[0] != '/') return 0;
  unsigned best = 0;
  for (;;) {
    std::ifstream max("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max");
    std::string quota;
    double period = 0;
    // A missing file or the word "max" sets no limit at this level. "150000 100000" gives
    // ceil(1.5) = 2 CPUs.
    if (max >> quota >> period && quota != "max" && period > 0) {
      const double q = std::atof(quota.c_str());
      if (q > 0) {
        const unsigned cpus = static_cast<unsigned>(std::max(1.0, std::ceil(q / period)));
        if (best == 0 || cpus < best) best = cpus;
      }
    }
    if (path == "/") break;
    const std::size_t slash = path.find_last_of('/');
    // Steps to the parent: "/a/b" becomes "/a", then "/", whose limit is read before the loop
    // ends.
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return best;
}

}  // namespace

unsigned available_cpus() {
  unsigned cpus = affinity_cpus();
  const unsigned quota = cgroup_quota_cpus();
  if (quota > 0 && quota < cpus) cpus = quota;
  return cpus > 0 ? cpus : 1;
}

unsigned pool_threads(unsigned threads) {
  struct rlimit limit;
  for (int resource : {RLIMIT_AS, RLIMIT_DATA})
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return 1;
  return threads;
}

// compute runs concurrently; emit runs one call at a time in ascending block order, but on
// changing threads. The result is false when an emit returned false. The first exception from
// either is rethrown once the helpers have joined.
bool run_blocks(std::size_t blocks, unsigned threads, std::size_t window,
                const std::function<void(std::size_t, unsigned)>& compute,
                const std::function<bool(std::size_t)>& emit) {
  if (threads == 0) threads = 1;
  if (threads > blocks) threads = static_cast<unsigned>(std::max<std::size_t>(blocks, 1));
  window = std::max<std::size_t>(window, threads);

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next_compute = 0, next_emit = 0;
  bool emitting = false, stopped = false, refused = false;
  std::exception_ptr error;
  std::vector<char> done(window, 0);  // block b's slot is b % window

  auto work = [&](unsigned worker) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      // Block b starts only once b < next_emit + window, so two unfinished blocks never share a
      // slot. With a window of 8, block 8 waits until block 0 has been emitted.
      changed.wait(lock, [&] {
        return stopped || next_compute >= blocks || next_compute < next_emit + window;
      });
      if (stopped || next_compute >= blocks) return;
      const std::size_t block = next_compute++;
      lock.unlock();
      try {
        compute(block, worker);
      } catch (...) {
        lock.lock();
        if (!error) error = std::current_exception();
        stopped = true;
        changed.notify_all();
        return;
      }
      lock.lock();
      done[block % window] = 1;
      // The emitting thread tests done again under the lock before it stops, so the block just
      // marked is not lost.
      if (emitting) continue;
      // This thread hands on every finished block that is next in order.
      emitting = true;
      while (!stopped && next_emit < blocks && done[next_emit % window]) {
        done[next_emit % window] = 0;
        const std::size_t b = next_emit;
        lock.unlock();
        bool go_on = false;
        try {
          go_on = emit(b);
        } catch (...) {
          lock.lock();
          if (!error) error = std::current_exception();
          stopped = true;
          break;
        }
        lock.lock();
        if (!go_on) {
          refused = true;
          stopped = true;
        }
        // Advanced only after emit has returned; earlier, another worker could refill the slot
        // while emit still reads it.
        ++next_emit;
        changed.notify_all();
      }
      emitting = false;
      changed.notify_all();
    }
  };

  std::vector<std::thread> helpers;
  try {
    helpers.reserve(threads - 1);
    for (unsigned w = 1; w < threads; ++w) helpers.emplace_back(work, w);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones there are do the work.
  } catch (const std::bad_alloc&) {
  }
  // The caller is worker 0, so all blocks get done even if no helper could be started.
  work(0);
  for (std::thread& t : helpers) t.join();
  if (error) std::rethrow_exception(error);
  return !refused;
}

}  // namespace harvo
