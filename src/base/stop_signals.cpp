// The stop signals' handler and its table of temporaries (see the header).
#include "base/stop_signals.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace harvo {

namespace {

// An entry goes from kFree through kOpening to kArmed, perhaps kRenaming, then kClosing and back
// to kFree. The handler alone enters kCleaning, from kArmed, and nothing leaves it because the
// process ends there. kOpening and kClosing keep the handler and other openers away from a list
// that is being set up or freed.
enum Phase : int { kFree = 0, kOpening, kArmed, kCleaning, kRenaming, kClosing };

struct Node {
  std::atomic<char*> path;  // nullptr: forgotten
  char* owned;              // the copy, freed by stop_set_close
  Node* next;
};

struct Set {
  std::atomic<int> phase{kFree};
  std::atomic<Node*> head{nullptr};
};

constexpr int kSets = 64;
Set g_sets[kSets];

const int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGXFSZ};
constexpr int kLine = 512;
// Per signal: the line when no renames had begun, and when some had.
char g_line[4][2][kLine];
std::size_t g_line_size[4][2];
std::atomic<int> g_entered{0};
// Set once the program has said its last line: the handler then writes none.
std::atomic<int> g_quiet{0};
std::atomic<bool> g_installed[4];

// An atomic built on a lock could deadlock when the handler interrupts the thread that holds it.
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");
static_assert(std::atomic<Node*>::is_always_lock_free, "the handler needs lock-free atomics");

int signal_slot(int sig) {
  for (int k = 0; k < 4; ++k)
    if (kStopSignals[k] == sig) return k;
  return -1;
}

// pause() returns after each handled signal, hence the loop.
void wait_for_the_end() {
  for (;;) pause();
}

void remove_all(Node* node) {
  for (; node != nullptr; node = node->next) {
    // Loaded once, so that the null test and unlink see the same pointer even if the owner forgets
    // the path in between.
    const char* path = node->path.load();
    if (path != nullptr) ::unlink(path);
  }
}

extern "C" void on_stop_signal(int sig) {
  // One thread does the work; a second stop signal on another thread waits
  // for it to end the process.
  if (g_entered.exchange(1) != 0) wait_for_the_end();
  bool renaming = false;
  for (Set& set : g_sets) {
    int phase = set.phase.load();
    // A failed exchange stores the state it found in phase, so a set whose owner has just moved to
    // kRenaming is still counted by the next test.
    if (phase == kArmed && set.phase.compare_exchange_strong(phase, kCleaning))
      remove_all(set.head.load(std::memory_order_acquire));
    else if (phase == kRenaming)
      renaming = true;
  }
  const int slot = signal_slot(sig);
  if (slot >= 0 && g_quiet.load() == 0) {
    const ssize_t put = ::write(2, g_line[slot][renaming], g_line_size[slot][renaming]);
    (void)put;
  }
  if (sig == SIGXFSZ) _exit(128 + sig);
  // The signal is blocked while its handler runs, so raise alone would leave it pending. With the
  // default action restored and the signal unblocked, the parent sees a death by that signal; the
  // _exit below is reached only if raise returns.
  std::signal(sig, SIG_DFL);  // async-signal-safe
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, sig);
  sigprocmask(SIG_UNBLOCK, &just, nullptr);
  std::raise(sig);
  _exit(128 + sig);
}

void build_line(int slot, const char* program, bool terminal) {
  if (program == nullptr) {
    g_line_size[slot][0] = g_line_size[slot][1] = 0;
    return;
  }
  static const char* const names[] = {"SIGTERM", "SIGHUP", "SIGINT", "SIGXFSZ"};
  const int sig = kStopSignals[slot];
  for (int renaming = 0; renaming < 2; ++renaming) {
    const char* what = renaming ? "while putting the results in place; the next run on these "
                                  "paths finishes the set"
                                : "before any result was replaced; the temporaries are removed";
    const char* clear = terminal ? "\r\033[K" : "";  // wipes a progress line
    int n;
    if (sig == SIGXFSZ)
      n = std::snprintf(g_line[slot][renaming], kLine,
                        "%s%s: file too large: stopped by a file-size limit (%s, signal %d) %s\n",
                        clear, program, names[slot], sig, what);
    else
      n = std::snprintf(g_line[slot][renaming], kLine, "%s%s: stopped by %s (signal %d) %s\n",
                        clear, program, names[slot], sig, what);
    // snprintf returns the length it wanted, not what it stored: 600 is cut to the 511 characters
    // that fit before the terminator, and an error gives an empty line.
    g_line_size[slot][renaming] = n < 0 ? 0 : (n >= kLine ? kLine - 1 : static_cast<std::size_t>(n));
  }
}

}  // namespace

void install_stop_handlers(const char* program) {
  const bool terminal = isatty(2) == 1;
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : kStopSignals) sigaddset(&mask, sig);
  for (int slot = 0; slot < 4; ++slot) {
    build_line(slot, program, terminal);
    struct sigaction now;
    if (sigaction(kStopSignals[slot], nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = on_stop_signal;
    act.sa_mask = mask;  // the other stop signals wait while one is handled
    if (sigaction(kStopSignals[slot], &act, nullptr) == 0) g_installed[slot] = true;
  }
}

int stop_set_open() {
  for (int k = 0; k < kSets; ++k) {
    int free = kFree;
    // The exchange claims the entry against other openers; kArmed follows only once the list is
    // empty.
    if (g_sets[k].phase.compare_exchange_strong(free, kOpening)) {
      g_sets[k].head.store(nullptr);
      g_sets[k].phase.store(kArmed);
      return k;
    }
  }
  return -1;
}

// One thread at a time may add to a set, since head is read and then stored in separate steps.
// Without memory the path simply stays unregistered.
void stop_set_add(int set, const std::string& path) {
  if (set < 0) return;
  Node* node = static_cast<Node*>(std::malloc(sizeof(Node)));
  char* copy = static_cast<char*>(std::malloc(path.size() + 1));
  if (node == nullptr || copy == nullptr) {
    std::free(node);
    std::free(copy);
    return;
  }
  std::memcpy(copy, path.c_str(), path.size() + 1);
  new (&node->path) std::atomic<char*>(copy);
  node->owned = copy;
  node->next = g_sets[set].head.load(std::memory_order_relaxed);
  // The node is complete before this release store, which pairs with the handler's acquire load:
  // the handler sees the old list or the whole new node.
  g_sets[set].head.store(node, std::memory_order_release);
}

void stop_set_forget_last(int set) {
  if (set < 0) return;
  Node* node = g_sets[set].head.load(std::memory_order_relaxed);
  // The node stays linked and its copy stays in owned for stop_set_close to free. A second call
  // without an add in between clears the same node again.
  if (node != nullptr) node->path.store(nullptr);
}

void stop_set_created(int set, const std::string& path) {
  if (set < 0 || g_sets[set].phase.load() != kCleaning) return;
  ::unlink(path.c_str());
  // The handler may have tried to unlink the path before the file existed, so the removal is
  // repeated here before waiting.
  wait_for_the_end();
}

void stop_set_begin_renames(int set) {
  if (set < 0) return;
  int armed = kArmed;
  if (!g_sets[set].phase.compare_exchange_strong(armed, kRenaming) && armed == kCleaning)
    wait_for_the_end();
}

void stop_set_close(int set) {
  if (set < 0) return;
  Set& s = g_sets[set];
  int phase = s.phase.load();
  for (;;) {
    // Checked before every attempt, because the handler may still be walking the nodes that are
    // freed below. A failed exchange, spurious ones included, reloads phase.
    if (phase == kCleaning) wait_for_the_end();
    if (s.phase.compare_exchange_weak(phase, kClosing)) break;
  }
  Node* node = s.head.exchange(nullptr);
  while (node != nullptr) {
    Node* next = node->next;
    std::free(node->owned);
    std::free(node);
    node = next;
  }
  // Last, so that no opener can claim the entry while its old nodes are being freed.
  s.phase.store(kFree);
}

void stop_handlers_quiet() { g_quiet.store(1); }

void test_signal_at(const char* point) {
  static const char* const at = std::getenv("HARVO_TEST_SIGNAL_AT");
  if (at == nullptr) return;
  const char* colon = std::strchr(at, ':');
  // Both the text and the length must match: "commit:15" fires at point "commit" but not at
  // "commits" or "com".
  if (colon == nullptr || std::strncmp(at, point, static_cast<std::size_t>(colon - at)) != 0 ||
      std::strlen(point) != static_cast<std::size_t>(colon - at))
    return;
  const int sig = std::atoi(colon + 1);
  const int slot = signal_slot(sig);
  ::kill(getpid(), sig);
  // The process ends on whichever thread takes the signal; this one stops
  // here, so that the stop falls at this point.
  if (slot >= 0 && g_installed[slot]) wait_for_the_end();
}

}  // namespace harvo
