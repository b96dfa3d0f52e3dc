// Temporaries beside the result files, flushed and renamed into place together.
#include "io/staged_output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace harvo {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) {
      errno = EIO;
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

namespace {

// Folder part and last name of a path ("q.txt" -> ".", "q.txt").
void split(const std::string& path, std::string& folder, std::string& base) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    base = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
}

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return std::string();
  return buffer;
}

// The file a result path will replace: a symbolic link to a regular file
// stands for that file, so that the link is kept.
std::string target_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && stat(path.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode)) {
    const std::string real = resolved(path);
    if (!real.empty()) return real;
  }
  return path;
}

// Six letters or digits, different for every call of every process.
std::string random_letters() {
  static uint64_t counter = 0;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
               (static_cast<uint64_t>(now.tv_sec) << 20) ^ (++counter * 0x9E3779B97F4A7C15ull);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int k = 0; k < 6; ++k) {
    s += letters[x % 62];
    x /= 62;
  }
  return s;
}

// Opens and locks the lock file `path`; -1 (errno set) on failure. A lock
// file that another run removed while this one waited is opened anew.
int take_lock(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    int locked;
    do locked = flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    ::close(fd);
  }
}

// For the tests of a kill inside the renames: HARVO_TEST_KILL_AT_RENAME=k
// ends the process with SIGKILL just before the k-th rename of a temporary
// onto its destination (k = the number of renames + 1: just after the last).
void test_kill_at_rename(int k) {
  static const char* const at = std::getenv("HARVO_TEST_KILL_AT_RENAME");
  if (at != nullptr && std::atoi(at) == k) std::raise(SIGKILL);
}

}  // namespace

bool same_result_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  const bool ea = stat(a.c_str(), &sa) == 0, eb = stat(b.c_str(), &sb) == 0;
  if (ea && eb) return S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (ea || eb) return false;
  std::string fa, na, fb, nb;
  split(a, fa, na);
  split(b, fb, nb);
  if (na != nb) return false;
  if (stat(fa.c_str(), &sa) != 0 || stat(fb.c_str(), &sb) != 0) return fa == fb;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

StagedOutputs::~StagedOutputs() { abort(); }

int StagedOutputs::add(const std::string& path, std::string& reason) {
  Entry e;
  e.path = path;
  const std::string target = target_of(path);
  struct stat st;
  bool replaces = false;
  if (stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      reason = std::strerror(EISDIR);
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      e.target = e.write = path;
      entries_.push_back(e);
      return static_cast<int>(entries_.size()) - 1;
    }
    replaces = true;
  } else if (errno != ENOENT) {
    reason = std::strerror(errno);
    return -1;
  }
  std::string folder, base;
  split(target, folder, base);
  if (base.empty()) {
    reason = std::strerror(EISDIR);
    return -1;
  }
  e.folder = resolved(folder);
  if (e.folder.empty()) {
    reason = std::strerror(errno);
    return -1;
  }
  const std::string beside = (e.folder == "/" ? "" : e.folder) + "/";
  e.target = beside + base;
  e.lock = beside + "." + base + ".harvo-lock";
  for (int attempt = 0; e.fd < 0; ++attempt) {
    e.write = beside + "." + base + ".harvo-" + random_letters();
    e.fd = ::open(e.write.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (e.fd < 0 && (errno != EEXIST || attempt >= 100)) {
      reason = std::strerror(errno);
      return -1;
    }
  }
  if (replaces) fchmod(e.fd, st.st_mode & 07777);
  e.staged = e.pending = true;
  entries_.push_back(e);
  return static_cast<int>(entries_.size()) - 1;
}

bool StagedOutputs::commit(int& failed, std::string& reason, int& replaced) {
  failed = -1;
  replaced = 0;
  const int count = static_cast<int>(entries_.size());
  // Everything on disk before any name changes.
  for (int k = 0; k < count; ++k) {
    Entry& e = entries_[k];
    if (!e.staged) continue;
    const bool synced = fsync(e.fd) == 0;
    int saved = errno;
    const bool closed = ::close(e.fd) == 0;
    if (synced && !closed) saved = errno;
    e.fd = -1;
    if (!synced || !closed) {
      failed = k;
      reason = std::strerror(saved);
      abort();
      return false;
    }
  }

  std::vector<std::string> locks;
  for (const Entry& e : entries_)
    if (e.staged) locks.push_back(e.lock);
  std::sort(locks.begin(), locks.end());
  locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
  std::vector<int> held;
  bool ok = true;
  for (const std::string& lock : locks) {
    const int fd = take_lock(lock);
    if (fd < 0) {
      reason = std::strerror(errno);
      for (int k = 0; k < count; ++k)
        if (entries_[k].staged && entries_[k].lock == lock) failed = k;
      ok = false;
      break;
    }
    held.push_back(fd);
  }
  // A destination that became a folder meanwhile stops the set before any
  // rename, so that the renames below fail only in rare cases.
  for (int k = 0; ok && k < count; ++k) {
    struct stat st;
    if (entries_[k].staged && stat(entries_[k].target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      failed = k;
      reason = std::strerror(EISDIR);
      ok = false;
    }
  }
  int renames = 0;
  for (int k = 0; ok && k < count; ++k) {
    Entry& e = entries_[k];
    if (!e.staged) continue;
    test_kill_at_rename(++renames);
    if (std::rename(e.write.c_str(), e.target.c_str()) != 0) {
      failed = k;
      reason = std::strerror(errno);
      ok = false;
      break;
    }
    e.pending = false;
    ++replaced;
  }
  if (ok) test_kill_at_rename(renames + 1);
  if (ok) {
    // The new names on disk too (not every file system syncs a folder).
    std::vector<std::string> folders;
    for (const Entry& e : entries_)
      if (e.staged) folders.push_back(e.folder);
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& folder : folders) {
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        fsync(fd);
        ::close(fd);
      }
    }
  }
  // Unlinked while still held: a run waiting on it notices and opens anew.
  for (std::size_t k = held.size(); k-- > 0;) {
    ::unlink(locks[k].c_str());
    ::close(held[k]);
  }
  if (!ok) abort();
  return ok;
}

void StagedOutputs::abort() {
  for (Entry& e : entries_) {
    if (e.fd >= 0) ::close(e.fd);
    e.fd = -1;
    if (e.pending) ::unlink(e.write.c_str());
    e.pending = false;
  }
}

}  // namespace harvo
