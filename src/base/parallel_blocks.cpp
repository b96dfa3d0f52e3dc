#include "base/parallel_blocks.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace harvo {

namespace {

unsigned affinity_cpus() {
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

// The quota of one cgroup folder in CPUs (rounded up), 0 when it has none:
// cgroup v2's cpu.max "QUOTA PERIOD" ("max" for none), cgroup v1's
// cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us.
unsigned folder_quota_cpus(const std::string& folder, bool v1) {
  double quota = 0, period = 0;
  if (v1) {
    std::ifstream q(folder + "/cpu.cfs_quota_us"), p(folder + "/cpu.cfs_period_us");
    if (!(q >> quota) || !(p >> period)) return 0;
  } else {
    std::ifstream max(folder + "/cpu.max");
    std::string text;
    if (!(max >> text >> period) || text == "max") return 0;
    quota = std::atof(text.c_str());
  }
  if (!(quota > 0) || !(period > 0)) return 0;
  return static_cast<unsigned>(std::max(1.0, std::ceil(quota / period)));
}

// The smallest quota of the folders root + path, root + its parent, ...,
// root itself. Inside a container the path named in /proc/self/cgroup is
// often the host's and does not exist under the container's mount; its
// root is then the container's own cgroup.
unsigned smallest_quota_upwards(const std::string& root, std::string path, bool v1) {
  unsigned best = 0;
  for (;;) {
    const unsigned cpus = folder_quota_cpus(root + (path == "/" ? std::string() : path), v1);
    if (cpus > 0 && (best == 0 || cpus < best)) best = cpus;
    if (path == "/") break;
    const std::size_t slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return best;
}

}  // namespace

unsigned cgroup_quota_cpus(const std::string& membership, const std::string& root) {
  std::istringstream lines(membership);
  std::string line;
  unsigned best = 0;
  while (std::getline(lines, line)) {
    // "ID:CONTROLLERS:PATH"; cgroup v2 is "0::PATH".
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (path.empty() || path[0] != '/') continue;
    unsigned cpus = 0;
    if (controllers.empty()) {
      cpus = smallest_quota_upwards(root, path, false);
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      // The cpu controller's hierarchy, mounted under its controllers'
      // names ("cpu,cpuacct"), or where that folder is missing as "cpu".
      struct stat info;
      const std::string named = root + "/" + controllers;
      const bool mounted = stat(named.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      cpus = smallest_quota_upwards(mounted ? named : root + "/cpu", path, true);
    }
    if (cpus > 0 && (best == 0 || cpus < best)) best = cpus;
  }
  return best;
}

namespace {

unsigned own_cgroup_quota_cpus() {
  std::ifstream file("/proc/self/cgroup");
  std::ostringstream membership;
  membership << file.rdbuf();
  return cgroup_quota_cpus(membership.str(), "/sys/fs/cgroup");
}

}  // namespace

unsigned available_cpus() {
  unsigned cpus = affinity_cpus();
  const unsigned quota = own_cgroup_quota_cpus();
  if (quota > 0 && quota < cpus) cpus = quota;
  return cpus > 0 ? cpus : 1;
}

unsigned pool_threads(unsigned threads) {
  struct rlimit limit;
  for (int resource : {RLIMIT_AS, RLIMIT_DATA})
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return 1;
  return threads;
}

bool run_blocks(std::size_t blocks, unsigned threads, std::size_t window,
                const std::function<void(std::size_t, unsigned)>& compute,
                const std::function<bool(std::size_t)>& emit) {
  // Under a limit of the address space a new thread may find no room for
  // its stack or its thread-local storage, and glibc ends the process when
  // it cannot register a thread's TLS destructors: one thread then, the
  // same results.
  threads = pool_threads(threads);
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
  work(0);
  for (std::thread& t : helpers) t.join();
  if (error) std::rethrow_exception(error);
  return !refused;
}

}  // namespace harvo
