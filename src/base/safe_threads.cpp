// run_tasks: every task's exception caught on its thread, rethrown by the caller.
#include "base/safe_threads.h"

#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "base/parallel_blocks.h"

namespace harvo {

void run_tasks(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  std::vector<std::exception_ptr> errors(count);
  auto guarded = [&](std::size_t k) {
    try {
      task(k);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  bool own_threads = count > 1 && pool_threads(static_cast<unsigned>(count)) > 1;
  std::vector<std::thread> pool;
  std::vector<std::size_t> inline_tasks;
  // Room for every thread and every task run here, before any thread
  // starts: nothing below allocates while threads run.
  try {
    pool.reserve(count);
    inline_tasks.reserve(count);
  } catch (const std::bad_alloc&) {
    own_threads = false;
  }
  for (std::size_t k = 1; k < count; ++k) {
    bool started = false;
    if (own_threads) {
      try {
        pool.emplace_back(guarded, k);
        started = true;
      } catch (const std::system_error&) {
      } catch (const std::bad_alloc&) {
      }
    }
    if (!started) {
      if (inline_tasks.size() < inline_tasks.capacity())
        inline_tasks.push_back(k);
      else
        guarded(k);  // no room was reserved: no thread runs either
    }
  }
  guarded(0);
  for (std::size_t k : inline_tasks) guarded(k);
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace harvo
