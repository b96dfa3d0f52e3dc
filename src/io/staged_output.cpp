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
#include <utility>

#include "base/printable_path.h"
#include "base/stop_signals.h"

namespace harvo {

bool write_all(int fd, const char* data, std::size_t size) {
  return write_all_at(fd, data, size, -1);
}

bool write_all_at(int fd, const void* bytes, std::size_t size, int64_t offset) {
  const char* data = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t put = offset < 0 ? ::write(fd, data, size)
                                   : ::pwrite(fd, data, size, static_cast<off_t>(offset));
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
    if (offset >= 0) offset += put;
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

// `name` in the resolved folder `folder`.
std::string in_folder(const std::string& folder, const std::string& name) {
  return (folder == "/" ? "" : folder) + "/" + name;
}

// The resolved folder and last name of the file that a result path names
// (symbolic links to a regular file resolved, as add() does); false when
// the folder cannot be resolved.
bool place_of(const std::string& path, std::string& folder, std::string& base) {
  split(target_of(path), folder, base);
  folder = resolved(folder);
  return !folder.empty() && !base.empty();
}

// The lock file beside the destination `target` (folder resolved).
std::string lock_beside(const std::string& target) {
  std::string folder, base;
  split(target, folder, base);
  return in_folder(folder, "." + base + ".harvo-lock");
}

// The whole of the file `fd` from offset 0 (at most `limit` bytes); false
// when it cannot be read or is longer.
bool read_whole(int fd, std::string& text, std::size_t limit) {
  text.clear();
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > limit) return false;
    at += got;
  }
}

// Replaces the content of the file `fd` by `text`.
bool write_whole(int fd, const std::string& text) {
  return ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0 &&
         write_all(fd, text.data(), text.size());
}

const char kMarkerHead[] = "harvo-commit ";

// The marker a committing run puts into each of its lock files:
// "harvo-commit ID\n" and the path of the set's record.
std::string marker_text(const std::string& id, const std::string& record) {
  return kMarkerHead + id + "\n" + record;
}

bool parse_marker(const std::string& text, std::string& id, std::string& record) {
  const std::size_t head = sizeof kMarkerHead - 1, line = text.find('\n');
  if (text.compare(0, head, kMarkerHead) != 0 || line == std::string::npos) return false;
  id = text.substr(head, line - head);
  record = text.substr(line + 1);
  return !id.empty() && !record.empty();
}

// The commit record of a set: "harvo-commit ID PROGRAM\n", the number of
// destinations and "\n", then per destination its path, its temporary and
// its aside (the hard link that holds the earlier file), each ended by a
// NUL byte, and "end\n". A record without its end is one that a kill cut
// while it was written, before any rename: it does not count.
struct Record {
  std::string id, program;
  struct Item {
    std::string target, temp, aside;
  };
  std::vector<Item> items;
};

std::string record_text(const Record& r) {
  std::string s = kMarkerHead + r.id + " " + r.program + "\n" + std::to_string(r.items.size()) + "\n";
  for (const Record::Item& item : r.items) {
    for (const std::string* field : {&item.target, &item.temp, &item.aside}) {
      s += *field;
      s += '\0';
    }
  }
  return s + "end\n";
}

// Reads the complete record at `path`; false when there is none (or only a
// cut one).
bool read_record(const std::string& path, Record& r) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  const bool read = read_whole(fd, text, std::size_t(1) << 24);
  ::close(fd);
  const std::size_t head = sizeof kMarkerHead - 1;
  if (!read || text.compare(0, head, kMarkerHead) != 0 || text.size() < 4 ||
      text.compare(text.size() - 4, 4, "end\n") != 0)
    return false;
  const std::size_t space = text.find(' ', head), line = text.find('\n', head);
  if (space == std::string::npos || line == std::string::npos || space > line) return false;
  r.id = text.substr(head, space - head);
  r.program = text.substr(space + 1, line - space - 1);
  const std::size_t count_end = text.find('\n', line + 1);
  if (count_end == std::string::npos) return false;
  const long count = std::atol(text.c_str() + line + 1);
  std::size_t at = count_end + 1;
  r.items.clear();
  for (long k = 0; k < count; ++k) {
    Record::Item item;
    for (std::string* field : {&item.target, &item.temp, &item.aside}) {
      const std::size_t end = text.find('\0', at);
      if (end == std::string::npos) return false;
      *field = text.substr(at, end - at);
      at = end + 1;
    }
    r.items.push_back(item);
  }
  return at + 4 == text.size() && !r.items.empty();
}

// The record that the lock file `fd` points to, when it is there and whole.
bool record_of_lock(int fd, std::string& record_path, Record& r) {
  std::string text, id;
  return read_whole(fd, text, std::size_t(1) << 16) && parse_marker(text, id, record_path) &&
         read_record(record_path, r) && r.id == id;
}

// Puts the temporary `temp` in place of `target`. An earlier file there
// gets the hard link `aside` first, so that the rename only drops a name
// and the earlier file's blocks are freed later, when the aside is removed
// (where links are not supported the rename frees them itself).
bool replace(const std::string& temp, const std::string& target, const std::string& aside) {
  ::unlink(aside.c_str());
  struct stat st;
  if (lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::link(target.c_str(), aside.c_str());
  return std::rename(temp.c_str(), target.c_str()) == 0;
}

void sync_folders(std::vector<std::string> folders) {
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

std::string folder_of(const std::string& target) {
  std::string folder, base;
  split(target, folder, base);
  return folder;
}

// Finishes the set of an interrupted commit (its locks held): every
// temporary still there is put in place, then the record and the asides are
// removed. False (errno set) when a temporary cannot be put in place; the
// record then stays.
bool roll_forward(const std::string& record_path, const Record& r) {
  std::vector<std::string> folders;
  for (const Record::Item& item : r.items) {
    folders.push_back(folder_of(item.target));
    struct stat st;
    if (lstat(item.temp.c_str(), &st) != 0) continue;  // renamed before the kill
    if (!replace(item.temp, item.target, item.aside)) return false;
  }
  sync_folders(folders);
  if (::unlink(record_path.c_str()) != 0 && errno != ENOENT) return false;
  for (const Record::Item& item : r.items) ::unlink(item.aside.c_str());
  return true;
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

StagedOutputs::~StagedOutputs() {
  abort();
  stop_set_close(stop_set_);
}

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
  } else if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A link whose file is missing: creating that file (or replacing the
    // link by a file) would guess at what was meant, so it is refused.
    char to[PATH_MAX];
    const ssize_t got = readlink(path.c_str(), to, sizeof to - 1);
    to[got > 0 ? got : 0] = '\0';
    reason = "it is a symbolic link to " + printable_path(to) + ", which does not exist";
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
  e.aside = beside + "." + base + ".harvo-old";
  // A stop signal removes the temporary (stop_signals.h): its name is in
  // the table before the file exists.
  if (stop_set_ < 0) stop_set_ = stop_set_open();
  for (int attempt = 0; e.fd < 0; ++attempt) {
    e.write = beside + "." + base + ".harvo-" + random_letters();
    stop_set_add(stop_set_, e.write);
    e.fd = ::open(e.write.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (e.fd < 0) {
      const int saved = errno;
      stop_set_forget_last(stop_set_);
      if (saved != EEXIST || attempt >= 100) {
        reason = std::strerror(saved);
        return -1;
      }
    }
  }
  stop_set_created(stop_set_, e.write);
  if (replaces) fchmod(e.fd, st.st_mode & 07777);
  e.staged = e.pending = true;
  entries_.push_back(e);
  test_signal_at("staged");
  return static_cast<int>(entries_.size()) - 1;
}

bool StagedOutputs::commit(int& failed, std::string& reason, int& replaced) {
  failed = -1;
  replaced = 0;
  test_signal_at("commit");
  const int count = static_cast<int>(entries_.size());
  // Everything on disk before any name changes.
  int first = -1;  // the first staged destination: the record goes beside it
  for (int k = 0; k < count; ++k) {
    Entry& e = entries_[k];
    if (!e.staged) continue;
    if (first < 0) first = k;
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
  if (first < 0) return true;  // every destination written directly

  // The locks of the set, and of every set whose commit was interrupted on
  // one of these paths (named by the marker in a lock file): taken in one
  // order, again from the start whenever such a set adds paths.
  std::vector<std::string> locks;
  for (const Entry& e : entries_)
    if (e.staged) locks.push_back(e.lock);
  std::vector<int> held;
  std::vector<std::pair<std::string, Record>> interrupted;
  auto release = [&](bool remove) {
    // Unlinked while still held: a run waiting on it notices and opens anew.
    // A lock file that points to the record of a set not finished stays.
    for (std::size_t k = held.size(); k-- > 0;) {
      if (held[k] < 0) continue;
      std::string record_path;
      Record r;
      if (remove && !record_of_lock(held[k], record_path, r)) ::unlink(locks[k].c_str());
      ::close(held[k]);
    }
    held.clear();
  };
  bool ok = true;
  for (bool again = true; ok && again;) {
    again = false;
    std::sort(locks.begin(), locks.end());
    locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
    for (const std::string& lock : locks) {
      const int fd = take_lock(lock);
      bool own = false;
      for (const Entry& e : entries_) own = own || (e.staged && e.lock == lock);
      if (fd < 0 && errno == ENOENT && !own) {
        // A folder of an interrupted set that is gone: nothing to finish there.
        held.push_back(-1);
        continue;
      }
      if (fd < 0) {
        // Not a failure of any result file (a folder out of inodes, say).
        reason = "cannot make the lock file " + printable_path(lock) + ": " + std::strerror(errno);
        failed = -1;
        ok = false;
        break;
      }
      held.push_back(fd);
    }
    interrupted.clear();
    for (std::size_t k = 0; ok && k < held.size(); ++k) {
      std::string record_path;
      Record r;
      if (held[k] < 0 || !record_of_lock(held[k], record_path, r)) continue;
      bool known = false;
      for (const auto& seen : interrupted) known = known || seen.first == record_path;
      if (known) continue;
      for (const Record::Item& item : r.items) {
        const std::string lock = lock_beside(item.target);
        if (std::find(locks.begin(), locks.end(), lock) == locks.end()) {
          locks.push_back(lock);
          again = true;
        }
      }
      interrupted.emplace_back(record_path, r);
    }
    if (again) release(false);
  }
  // Those sets finished first, so that each is one run's again.
  for (std::size_t k = 0; ok && k < interrupted.size(); ++k) {
    if (!roll_forward(interrupted[k].first, interrupted[k].second)) {
      failed = -1;
      reason = "cannot finish the interrupted set of " + printable_path(interrupted[k].first) +
               ": " + std::strerror(errno);
      ok = false;
    }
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
  // The record, and in each lock file the marker that points to it, on
  // disk before the first rename.
  Record record;
  record.id = random_letters() + random_letters();
  record.program = program_invocation_short_name;
  for (const Entry& e : entries_)
    if (e.staged) record.items.push_back({e.target, e.write, e.aside});
  const std::string record_path = in_folder(entries_[first].folder,
                                            "." + entries_[first].target.substr(
                                                      entries_[first].target.rfind('/') + 1) +
                                                ".harvo-commit");
  bool recorded = false;
  if (ok) {
    const std::string marker = marker_text(record.id, record_path);
    for (std::size_t k = 0; ok && k < held.size(); ++k) {
      bool own = false;
      for (const Entry& e : entries_) own = own || (e.staged && e.lock == locks[k]);
      if (own && held[k] >= 0 && (!write_whole(held[k], marker) || fsync(held[k]) != 0)) {
        reason = "cannot write the lock file " + printable_path(locks[k]) + ": " +
                 std::strerror(errno);
        failed = -1;
        ok = false;
      }
    }
    // A stop signal before the renames removes the record with the
    // temporaries; from the first rename on it leaves both.
    if (ok) stop_set_add(stop_set_, record_path);
    const int fd =
        ok ? ::open(record_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
    recorded = fd >= 0;
    if (recorded) stop_set_created(stop_set_, record_path);
    if (ok && (!recorded || !write_whole(fd, record_text(record)) || fsync(fd) != 0)) {
      reason = "cannot write the commit record " + printable_path(record_path) + ": " +
               std::strerror(errno);
      failed = -1;
      ok = false;
    }
    if (fd >= 0) ::close(fd);
    std::vector<std::string> folders;
    for (const Entry& e : entries_)
      if (e.staged) folders.push_back(e.folder);
    if (ok) sync_folders(folders);
  }
  if (ok) stop_set_begin_renames(stop_set_);
  int renames = 0;
  for (int k = 0; ok && k < count; ++k) {
    Entry& e = entries_[k];
    if (!e.staged) continue;
    test_kill_at_rename(++renames);
    if (renames == 2) test_signal_at("rename");
    if (!replace(e.write, e.target, e.aside)) {
      failed = k;
      reason = std::strerror(errno);
      ok = false;
      break;
    }
    e.pending = false;
    ++replaced;
  }
  if (ok) test_kill_at_rename(renames + 1);
  if (ok || replaced == 0) {
    if (ok) {
      // The new names on disk too (not every file system syncs a folder).
      std::vector<std::string> folders;
      for (const Entry& e : entries_)
        if (e.staged) folders.push_back(e.folder);
      sync_folders(folders);
    }
    // The set is whole (or untouched): its record goes, then the earlier
    // files' asides, which frees their blocks, then the locks (but those of
    // an earlier set that could not be finished).
    if (recorded) ::unlink(record_path.c_str());
    for (const Entry& e : entries_)
      if (e.staged) ::unlink(e.aside.c_str());
    release(true);
    if (ok) {
      stop_set_close(stop_set_);  // every temporary is in place
      stop_set_ = -1;
    }
  } else {
    // Part of the set is in place: the record and its markers stay, and so
    // do the temporaries not yet renamed, for the next run on these paths
    // to finish the set; until then the readers refuse it.
    for (Entry& e : entries_) e.pending = false;
    release(false);
  }
  if (!ok) abort();
  return ok;
}

bool interrupted_commit(const std::string& path, std::string& program, std::string& record) {
  std::string folder, base;
  if (!place_of(path, folder, base)) return false;
  const std::string lock = in_folder(folder, "." + base + ".harvo-lock");
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    Record r;
    if (!record_of_lock(fd, record, r)) {
      ::close(fd);
      return false;
    }
    // A run that holds the lock is committing (or finishing this set): wait
    // for it, then look again.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      int locked;
      do locked = flock(fd, LOCK_SH);
      while (locked != 0 && errno == EINTR);
      ::close(fd);
      continue;
    }
    // Nobody commits (or the file system has no locks): the set is the
    // interrupted one, if this is still the lock file at that name and still
    // points to the record.
    struct stat held, named;
    const bool same = fstat(fd, &held) == 0 && stat(lock.c_str(), &named) == 0 &&
                      held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    const bool still = same && record_of_lock(fd, record, r);
    ::close(fd);
    if (!same) continue;
    if (still) program = r.program;
    return still;
  }
  return false;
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
