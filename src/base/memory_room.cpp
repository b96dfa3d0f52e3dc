// The room left in memory.
#include "base/memory_room.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <limits>

namespace harvo {

namespace {

// The first number of the file's first line, or a negative value.
double number_in(const char* path) {
  std::ifstream in(path);
  double value = -1;
  if (!(in >> value)) return -1;
  return value;
}

// The cgroup (v2) path of this process, "" when it has none.
std::string own_cgroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 3, "0::") == 0) return line.substr(3);
  return "";
}

}  // namespace

MemoryRoom memory_room() {
  MemoryRoom room;
  room.bytes = std::numeric_limits<double>::infinity();
  auto consider = [&](double bytes, const char* bound) {
    if (bytes >= 0 && bytes < room.bytes) {
      room.bytes = bytes;
      room.bound = bound;
    }
  };
  {
    std::ifstream in("/proc/meminfo");
    std::string key;
    double kb = 0;
    std::string unit;
    while (in >> key >> kb >> unit)
      if (key == "MemAvailable:") {
        consider(kb * 1024.0, "the system's available memory");
        break;
      }
  }
  const std::string cgroup = own_cgroup();
  if (!cgroup.empty()) {
    const std::string dir = "/sys/fs/cgroup" + (cgroup == "/" ? std::string() : cgroup);
    // "max" reads as no number: no limit.
    const double limit = number_in((dir + "/memory.max").c_str());
    const double used = number_in((dir + "/memory.current").c_str());
    if (limit >= 0 && used >= 0) consider(limit > used ? limit - used : 0, "the cgroup's memory limit");
  }
  struct rlimit lim;
  if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    // /proc/self/statm: the address space in pages first.
    const double pages = number_in("/proc/self/statm");
    if (pages >= 0) {
      const double used = pages * static_cast<double>(sysconf(_SC_PAGESIZE));
      const double limit = static_cast<double>(lim.rlim_cur);
      consider(limit > used ? limit - used : 0, "the address-space limit");
    }
  }
  return room;
}

}  // namespace harvo
