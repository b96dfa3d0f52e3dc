// Result files written whole or not at all, and sets of them that are one
// run's or visibly not.
//
// A StagedOutputs holds the result paths of one run. Each regular file (or
// new name) is written under a temporary name in the destination's folder,
// ".NAME.harvo-XXXXXX"; commit() flushes every temporary to disk (fsync) and
// only then renames them all into place, so after any failure or kill each
// path holds either its earlier file or the complete new one. A path that
// exists and is not a regular file (a device such as /dev/stdout or
// /dev/null, a FIFO) is written directly.
//
// Runs that commit to the same paths at the same time take turns: commit()
// holds an flock'ed lock file ".NAME.harvo-lock" beside every staged
// destination (taken in one order, so two runs never wait on each other)
// from before the first rename to after the last, and removes it again.
// Each run's results therefore land as one set, and the paths end up with
// the set of the run that committed last.
//
// A kill between two renames would still leave some paths new and others
// old. So that no reader takes such a set for one run's results:
//   - Before the first rename, commit() writes a commit record
//     ".NAME.harvo-commit" beside the first staged destination: an id, the
//     program, and every destination with its temporary. Each lock file
//     gets a marker with the same id and the record's path, so that a
//     reader of any file of the set finds the record. Record and markers are
//     fsynced (and the folders) before the renames.
//   - After the last rename (and the folders' fsync) the record is removed;
//     that one unlink ends the commit. The markers go with the lock files.
//   - interrupted_commit() tells a reader that a file's marker points to its
//     record: the set may be mixed, and the reader refuses it
//     (read_result_pair in result_reader.h) unless a live run holds the lock,
//     which it then waits for.
//   - The next commit on any path of such a set takes the locks of the whole
//     set and rolls it forward first: every temporary still there was whole
//     and synced before the record was written, so it is renamed into place;
//     then the record goes. A run that fails among its renames keeps its
//     record, markers and remaining temporaries the same way.
//   - Each earlier file gets a hard link ".NAME.harvo-old" before the rename
//     onto it and loses it after the record is removed. The rename then only
//     drops a name, and freeing a large file's blocks (a tenth of a second
//     for a gigabyte) falls after the commit, not between two renames. A
//     link is used rather than a rename aside so that the path never goes
//     missing; where links are not supported the rename frees the blocks
//     itself and the record alone covers the longer window.
//
// A stop signal (SIGTERM, SIGHUP, SIGINT, SIGXFSZ; stop_signals.h, where the
// program installed the handlers) removes the temporaries and the record of
// a set whose renames have not begun; once they have, it leaves them for
// the next commit to roll forward.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace harvo {

// Writes size bytes of data to fd, looping over write() for short writes and
// interrupted calls. False (errno set) when a write fails.
bool write_all(int fd, const char* data, std::size_t size);
// The same at `offset` (pwrite, the file position untouched); offset < 0:
// at the file position, as write_all.
bool write_all_at(int fd, const void* data, std::size_t size, int64_t offset);

// True when a and b name the same file: the same existing file by stat(), or
// the same name in the same folder when neither exists yet. Paths that exist
// and are not regular files (devices, FIFOs) never count as the same here,
// since writing both to them is meaningful (harvo m.m /dev/null /dev/null).
bool same_result_file(const std::string& a, const std::string& b);

// True when the result file `path` is one of a set whose commit began and
// did not end (a run killed or failed among the renames): `program` is the
// program that wrote the set and `record` the path of its commit record.
// Waits while another run is committing the set, then looks again. False
// when the file is not part of such a set (or the folder cannot be read).
// Prints nothing.
bool interrupted_commit(const std::string& path, std::string& program, std::string& record);

class StagedOutputs {
 public:
  StagedOutputs() = default;
  StagedOutputs(const StagedOutputs&) = delete;
  StagedOutputs& operator=(const StagedOutputs&) = delete;
  // Removes the temporaries of a set that was not committed.
  ~StagedOutputs();

  // Adds the destination `path` and returns its index (0, 1, ... in the
  // order of the calls). For a regular file or a new name the temporary is
  // created now, which proves that the folder is writable; it gets the mode
  // of the file it replaces, or 0666 less the umask for a new one. Returns
  // -1 with `reason` (strerror text) when the path is a directory or the
  // temporary cannot be created, or when it is a symbolic link whose file
  // does not exist (neither the link nor a new file there is guessed at;
  // `reason` says so). Prints nothing.
  int add(const std::string& path, std::string& reason);

  // The path to write destination k to: its temporary, or the destination
  // itself when that is written directly.
  const std::string& write_path(int k) const { return entries_[k].write; }
  // Number of destinations added.
  int count() const { return static_cast<int>(entries_.size()); }

  // Flushes every temporary to disk, then renames them all into place under
  // the locks, between writing and removing the commit record (see above);
  // a set that an interrupted commit left on any of these paths is rolled
  // forward first. True when every file is in place. On failure, `failed` is
  // the index of the destination that failed, `reason` the strerror text;
  // or `failed` is -1 when a file of the commit itself failed (a lock file,
  // the commit record, an interrupted set being finished), `reason` then
  // naming that file ("cannot make the lock file PATH: REASON");
  // `replaced` the number of destinations already renamed into place (0
  // unless a rename itself failed after another succeeded). With replaced
  // == 0 the remaining temporaries are removed; otherwise they stay with the
  // record, for the next commit on these paths to finish the set (readers
  // refuse it until then). Prints nothing.
  bool commit(int& failed, std::string& reason, int& replaced);

  // Removes the temporaries that are still there (idempotent).
  void abort();

 private:
  struct Entry {
    std::string path;      // as given
    std::string target;    // the name renamed onto (symbolic links resolved)
    std::string write;     // temporary or target
    std::string folder;    // target's folder, resolved
    std::string lock;      // lock file beside target
    std::string aside;     // hard link to the earlier file while renaming
    int fd = -1;           // open temporary, -1 when written directly
    bool staged = false;   // written under the temporary
    bool pending = false;  // the temporary exists and is not renamed yet
  };
  std::vector<Entry> entries_;
  int stop_set_ = -1;  // the temporaries' set in the stop signals' table
};

}  // namespace harvo
