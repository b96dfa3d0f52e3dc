// Tasks on threads of their own that end in an exception, not an abort.
#pragma once

#include <cstddef>
#include <functional>

namespace harvo {

// Runs task(k) for k = 0 ... count-1 at once, task 0 on the calling thread
// and each other on a thread of its own (pool_threads decides: under a limit
// of the address space all run on the calling thread, one after another).
// A thread that cannot be started (std::system_error, no memory) is done
// without: its task runs on the calling thread afterwards. Returns after
// every task has ended; the first exception a task threw (in task order,
// std::bad_alloc for an allocation that failed) is then rethrown here, so
// no exception ever leaves a thread (which would be std::terminate).
void run_tasks(std::size_t count, const std::function<void(std::size_t)>& task);

}  // namespace harvo
