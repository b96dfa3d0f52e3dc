// How much more memory this process can take: the least of what the system
// has available, what its cgroup allows it and what its address-space limit
// leaves.
#pragma once

#include <string>

namespace harvo {

struct MemoryRoom {
  double bytes = 0;     // infinity when nothing is known
  std::string bound;    // which bound it is, for a message ("" when none)
};

// The least of: MemAvailable of /proc/meminfo ("the system's available
// memory"), the cgroup (v2) memory.max less memory.current ("the cgroup's
// memory limit") and the RLIMIT_AS limit less the process's current
// address space ("the address-space limit", ulimit -v); each where it is
// known. Reads a few /proc and /sys files; prints nothing.
MemoryRoom memory_room();

}  // namespace harvo
