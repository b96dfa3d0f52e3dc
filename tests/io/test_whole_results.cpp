// Whole results or none: the temporaries beside the results (StagedOutputs)
// and what harvo leaves after a failed write, a full disk, a kill, paths
// that name one file, and two runs on the same paths at once.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <random>

#include "io/result_reader.h"
#include "io/staged_output.h"
#include "tests/fixtures.h"

using fixtures::file_exists;
using fixtures::m_model;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;

namespace {

// Names in `folder` (without "." and ".."), sorted.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Starts harvo with the given arguments, both streams into files of `dir`.
// With max_bytes > 0 no file of the run may grow beyond max_bytes
// (RLIMIT_FSIZE), and SIGXFSZ is ignored so that such a write fails with
// EFBIG as on a full disk.
pid_t start_harvo(const std::vector<std::string>& args, const TempDir& dir, rlim_t max_bytes = 0) {
  const std::string out = dir.file(".stdout"), err = dir.file(".stderr");
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
    if (max_bytes > 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {max_bytes, max_bytes};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv = {const_cast<char*>(HARVO_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(HARVO_BINARY, argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for `pid`: its exit status, or -1 when a signal ended it.
int exit_status(pid_t pid) {
  int raw = 0;
  waitpid(pid, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

fixtures::Run finish(pid_t pid, const TempDir& dir) {
  fixtures::Run r;
  r.status = exit_status(pid);
  r.out = read_file(dir.file(".stdout"));
  r.err = read_file(dir.file(".stderr"));
  return r;
}

}  // namespace

// The set itself: nothing changes before commit(); commit() puts every file
// in place with the mode of the file it replaces (a new one gets 0666 less
// the umask, not a temporary's 0600) and keeps a symbolic link; abort() and
// the destructor leave the earlier files. No temporary or lock stays behind.
TEST(StagedOutputs, CommitPutsEverySetInPlaceAbortLeavesTheEarlierFiles) {
  TempDir dir;
  const std::string old_file = dir.file("old.txt"), new_file = dir.file("new.txt");
  const std::string target = dir.file("target.txt"), link = dir.file("link.txt");
  write_file(old_file, "old\n");
  chmod(old_file.c_str(), 0600);
  write_file(target, "target\n");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::vector<std::string> before = names_in(dir.path());

  // Not committed: aborted, or dropped.
  for (bool explicit_abort : {true, false}) {
    harvo::StagedOutputs set;
    std::string reason;
    for (const std::string& path : {old_file, new_file, link}) {
      const int k = set.add(path, reason);
      ASSERT_GE(k, 0) << reason;
      write_file(set.write_path(k), "new\n");
    }
    EXPECT_EQ(set.write_path(1).find(dir.file(".new.txt.harvo-")), 0u) << set.write_path(1);
    if (explicit_abort) set.abort();
  }
  EXPECT_EQ(names_in(dir.path()), before);
  EXPECT_EQ(read_file(old_file), "old\n");
  EXPECT_EQ(read_file(target), "target\n");

  const mode_t mask = umask(027);
  {
    harvo::StagedOutputs set;
    std::string reason;
    for (const std::string& path : {old_file, new_file, link, std::string("/dev/null")}) {
      const int k = set.add(path, reason);
      ASSERT_GE(k, 0) << reason;
      write_file(set.write_path(k), "new " + path + "\n");
    }
    EXPECT_EQ(set.write_path(3), "/dev/null");  // written directly
    EXPECT_FALSE(file_exists(new_file));
    EXPECT_EQ(read_file(old_file), "old\n");
    int failed = -1, replaced = -1;
    ASSERT_TRUE(set.commit(failed, reason, replaced)) << reason;
    EXPECT_EQ(replaced, 3);
  }
  umask(mask);
  EXPECT_EQ(read_file(old_file), "new " + old_file + "\n");
  EXPECT_EQ(read_file(new_file), "new " + new_file + "\n");
  EXPECT_EQ(read_file(target), "new " + link + "\n");
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(mode_of(old_file), 0600u);
  EXPECT_EQ(mode_of(new_file), 0640u);
  std::vector<std::string> after = before;
  after.push_back("new.txt");
  std::sort(after.begin(), after.end());
  EXPECT_EQ(names_in(dir.path()), after);

  // A folder, or a path in a missing folder, is refused with the reason.
  harvo::StagedOutputs set;
  std::string reason;
  EXPECT_EQ(set.add(dir.path(), reason), -1);
  EXPECT_EQ(reason, "Is a directory");
  EXPECT_EQ(set.add(dir.file("none/q.txt"), reason), -1);
  EXPECT_EQ(reason, "No such file or directory");
}

// Each failed write, before or after the work: exit 1, a message with the
// system's reason, the earlier Q and B as they were, and no temporary left.
TEST(WholeResults, AFailedWriteLeavesTheEarlierPair) {
  struct Case {
    const char* name;
    std::string q, b;  // in the case's folder unless absolute; "DIR:" makes a folder
    rlim_t max_bytes;  // file size limit of the run, 0 for none
    std::string message;
  } cases[] = {
      {"Q is a folder", "DIR:q.txt", "b.txt", 0,
       "could not write the Q file @q.txt: Is a directory"},
      {"B is a folder", "q.txt", "DIR:b.txt", 0,
       "could not write the B file @b.txt: Is a directory"},
      {"Q in a missing folder", "none/q.txt", "b.txt", 0,
       "could not write the Q file @none/q.txt: No such file or directory"},
      {"B in a missing folder", "q.txt", "none/b.txt", 0,
       "could not write the B file @none/b.txt: No such file or directory"},
      {"Q on a full device", "/dev/full", "b.txt", 0,
       "could not write the Q file /dev/full: No space left on device"},
      {"B on a full device", "q.txt", "/dev/full", 0,
       "could not write the B file /dev/full: No space left on device"},
      // 600 points give a Q of about 2.4 MB.
      {"disk full while Q is written", "q.txt", "b.txt", 1 << 20,
       "could not write the Q file @q.txt: File too large"},
      // A newline in a path does not split the line.
      {"Q in a missing folder with a newline", "no\nne/q.txt", "b.txt", 0,
       "could not write the Q file @no\\nne/q.txt: No such file or directory"},
  };
  const std::string model = m_model(fixtures::unit_sphere(600));
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir.file("model.m"), model);
    std::string paths[2] = {c.q, c.b};
    for (std::string& p : paths) {
      if (p.rfind("DIR:", 0) == 0) {
        p = p.substr(4);
        ASSERT_EQ(mkdir(dir.file(p).c_str(), 0755), 0);
      }
      if (p[0] != '/') p = dir.file(p);
    }
    if (c.q[0] != '/' && c.q.rfind("DIR:", 0) != 0 && c.q.find('/') == std::string::npos)
      write_file(paths[0], "earlier q\n");
    if (c.b[0] != '/' && c.b.rfind("DIR:", 0) != 0 && c.b.find('/') == std::string::npos)
      write_file(paths[1], "earlier b ");
    const std::vector<std::string> before = names_in(dir.path());
    std::string message = c.message;
    const std::size_t at = message.find('@');
    if (at != std::string::npos) message.replace(at, 1, dir.path() + "/");

    TempDir logs;
    const fixtures::Run r =
        finish(start_harvo({dir.file("model.m"), paths[0], paths[1]}, logs, c.max_bytes), logs);
    EXPECT_EQ(r.status, 1) << c.name;
    // One line, which says what became of both files (B is not written
    // once Q failed, so a full disk is never blamed on B).
    EXPECT_NE(r.err.find("harvo: " + message + "; "), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(" are left as they were\n"), std::string::npos) << c.name << ": " << r.err;
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = r.err.find("harvo: ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << c.name << ": " << r.err;
    for (const std::string& p : paths) {
      struct stat st;
      if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_EQ(read_file(p), p == paths[0] ? "earlier q\n" : "earlier b ") << c.name;
      }
    }
    EXPECT_EQ(names_in(dir.path()), before) << c.name;
  }
}

// Two of the three paths naming one file: exit 2 with one line before the
// model is read, every file as it was. Devices are not "one file".
TEST(WholeResults, PathsThatNameOneFileAreRefused) {
  TempDir dir;
  const std::string model = dir.file("m.m"), text = m_model(fixtures::unit_sphere(60));
  write_file(model, text);
  write_file(dir.file("q.txt"), "earlier q\n");
  ASSERT_EQ(link(model.c_str(), dir.file("linked.m").c_str()), 0);
  mkdir(dir.file("out").c_str(), 0755);
  struct Case {
    const char* name;
    std::string q, b;
    int status;
    std::string message;
  } cases[] = {
      {"Q = B, new", dir.file("out/q.txt"), dir.file("out/q.txt"), 2,
       "the Q file " + dir.file("out/q.txt") + " and the B file " + dir.file("out/q.txt") +
           " are the same file"},
      {"Q = B, spelt two ways", dir.file("q.txt"), dir.path() + "/out/../q.txt", 2,
       "are the same file"},
      {"Q = model", model, dir.file("b.txt"), 2, "the Q file " + model + " is the model file"},
      {"B = model by a hard link", dir.file("q.txt"), dir.file("linked.m"), 2,
       "the B file " + dir.file("linked.m") + " is the model file " + model},
      {"both on one device", "/dev/null", "/dev/null", 0, ""},
  };
  for (const Case& c : cases) {
    const fixtures::Run r = fixtures::run_harvo({model, c.q, c.b}, dir);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    if (c.status != 2) continue;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err.rfind("harvo: ", 0), 0u) << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(read_file(model), text) << c.name;
    EXPECT_EQ(read_file(dir.file("q.txt")), "earlier q\n") << c.name;
    EXPECT_FALSE(file_exists(dir.file("out/q.txt"))) << c.name;
    EXPECT_FALSE(file_exists(dir.file("b.txt"))) << c.name;
  }
}

// 50 kills at random moments of a run on 1,500 points: each time Q and B
// are byte for byte the earlier file or the whole new one, and what the
// kill leaves besides is a recognisable temporary or lock file.
TEST(WholeResults, AKilledRunLeavesTheEarlierOrTheWholeNewFile) {
  TempDir dir;
  write_file(dir.file("m.m"), m_model(fixtures::unit_sphere(1500)));
  const std::string q = dir.file("q.txt"), b = dir.file("b.txt");
  const std::vector<std::string> args = {dir.file("m.m"), q, b};

  // The whole new pair, and how long a run takes.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(exit_status(start_harvo(args, dir)), 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::string new_q = read_file(q), new_b = read_file(b);
  ASSERT_FALSE(new_q.empty());
  const std::vector<std::string> clean = names_in(dir.path());

  std::mt19937 rng(2026);
  std::uniform_real_distribution<double> moment(0.0, 1.05 * seconds);
  int old_seen = 0, new_seen = 0, while_writing = 0;
  for (int round = 0; round < 50; ++round) {
    write_file(q, "earlier q\n");
    write_file(b, "earlier b ");
    const pid_t pid = start_harvo(args, dir);
    usleep(static_cast<useconds_t>(moment(rng) * 1e6));
    kill(pid, SIGKILL);
    exit_status(pid);
    const std::string got_q = read_file(q), got_b = read_file(b);
    EXPECT_TRUE(got_q == "earlier q\n" || got_q == new_q)
        << "round " << round << ": Q of " << got_q.size() << " bytes";
    EXPECT_TRUE(got_b == "earlier b " || got_b == new_b)
        << "round " << round << ": B of " << got_b.size() << " bytes";
    (got_q == new_q ? new_seen : old_seen) += 1;
    for (const std::string& name : names_in(dir.path())) {
      if (std::find(clean.begin(), clean.end(), name) != clean.end()) continue;
      EXPECT_TRUE(name.rfind(".q.txt.harvo-", 0) == 0 || name.rfind(".b.txt.harvo-", 0) == 0)
          << "round " << round << ": " << name;
      if (name.rfind(".q.txt.harvo-", 0) == 0 && !read_file(dir.file(name)).empty())
        ++while_writing;
      std::remove(dir.file(name).c_str());
    }
  }
  std::printf(
      "kills: %d left the earlier Q (%d of them while Q was written), %d the new one; a "
      "run takes %.2f s\n",
      old_seen, while_writing, new_seen, seconds);
}

// Two runs at once on the same paths with different models: both finish,
// and Q and B are then the pair of one of them.
TEST(WholeResults, TwoRunsAtOnceLeaveThePairOfOne) {
  TempDir dir;
  const std::string q = dir.file("q.txt"), b = dir.file("b.txt");
  std::string pair_q[2], pair_b[2];
  for (int m = 0; m < 2; ++m) {
    const std::string model = dir.file("m" + std::to_string(m) + ".m");
    write_file(model, m_model(fixtures::unit_sphere(1500 + 500 * m, 10 + m)));
    ASSERT_EQ(exit_status(start_harvo({model, q, b}, dir)), 0);
    pair_q[m] = read_file(q);
    pair_b[m] = read_file(b);
  }
  const std::vector<std::string> clean = names_in(dir.path());
  int last[2] = {0, 0};
  for (int round = 0; round < 8; ++round) {
    TempDir logs[2];
    pid_t pids[2];
    for (int m = 0; m < 2; ++m)
      pids[m] = start_harvo({dir.file("m" + std::to_string(m) + ".m"), q, b}, logs[m]);
    for (int m = 0; m < 2; ++m) EXPECT_EQ(exit_status(pids[m]), 0) << "round " << round;
    const std::string got_q = read_file(q), got_b = read_file(b);
    const int which = got_q == pair_q[0] ? 0 : 1;
    EXPECT_TRUE(got_q == pair_q[which] && got_b == pair_b[which])
        << "round " << round << ": a mixed or broken pair";
    ++last[which];
    EXPECT_EQ(names_in(dir.path()), clean) << "round " << round;
  }
  std::printf("the pair of the first model was left %d times, of the second %d times\n", last[0],
              last[1]);
}

// A kill at each rename of the commit (the test hook of StagedOutputs stops
// harvo with SIGKILL there): every path holds its earlier file or the whole
// new one, and the reader refuses the pair unless it is one run's. The
// earlier pair is harvo's for another cloud of as many points, so a mixed
// pair has the right sizes.
TEST(WholeResults, AKillAtEachRenameNeverLeavesAMixedPairThatIsRead) {
  TempDir dir;
  write_file(dir.file("old.m"), m_model(fixtures::unit_sphere(300, 7)));
  write_file(dir.file("new.m"), m_model(fixtures::unit_sphere(300, 8)));
  const std::string q = dir.file("q.txt"), b = dir.file("b.txt");
  std::string pair_q[2], pair_b[2];
  for (int m = 0; m < 2; ++m) {
    ASSERT_EQ(fixtures::run_harvo({dir.file(m == 0 ? "old.m" : "new.m"), q, b}, dir).status, 0);
    pair_q[m] = read_file(q);
    pair_b[m] = read_file(b);
  }
  const std::vector<std::string> clean = names_in(dir.path());
  const std::string harvo = std::string("'") + HARVO_BINARY + "'";
  for (int at = 1; at <= 3; ++at) {  // before the rename of Q, of B, after both
    write_file(q, pair_q[0]);
    write_file(b, pair_b[0]);
    const fixtures::Run killed = fixtures::run_command(
        "HARVO_TEST_KILL_AT_RENAME=" + std::to_string(at) + " exec " + harvo,
        {dir.file("new.m"), q, b}, dir);
    EXPECT_EQ(killed.status, -1) << "kill at rename " << at << ": " << killed.err;
    const std::string got_q = read_file(q), got_b = read_file(b);
    ASSERT_TRUE(got_q == pair_q[0] || got_q == pair_q[1]) << "kill at rename " << at;
    ASSERT_TRUE(got_b == pair_b[0] || got_b == pair_b[1]) << "kill at rename " << at;
    EXPECT_EQ(got_q == pair_q[1], at >= 2) << "kill at rename " << at;
    EXPECT_EQ(got_b == pair_b[1], at >= 3) << "kill at rename " << at;
    const bool mixed = (got_q == pair_q[1]) != (got_b == pair_b[1]);
    std::vector<double> B;
    std::vector<uint32_t> I, J;
    std::vector<double> S;
    harvo::ReadFailure failure;
    const bool read = harvo::read_result_pair(q, b, B, I, J, S, failure);
    std::printf("kill at rename %d: Q %s, B %s; the reader %s\n", at,
                got_q == pair_q[1] ? "new" : "old", got_b == pair_b[1] ? "new" : "old",
                read ? "accepts the pair" : failure.message.c_str());
    EXPECT_FALSE(mixed && read) << "kill at rename " << at << ": a mixed pair was read";
    // The record stays from before the first rename to after the last: the
    // pair is refused after every one of these kills.
    EXPECT_EQ(failure.kind, harvo::ReadFailure::kInterrupted) << "kill at rename " << at;
    EXPECT_NE(failure.message.find("a run of harvo was interrupted"), std::string::npos);
    EXPECT_NE(failure.message.find("run harvo again"), std::string::npos);

    // The next run on the paths puts its own pair in place and leaves no
    // hidden file behind.
    EXPECT_EQ(fixtures::run_harvo({dir.file("new.m"), q, b}, dir).status, 0);
    EXPECT_EQ(read_file(q), pair_q[1]);
    EXPECT_EQ(read_file(b), pair_b[1]);
    EXPECT_EQ(names_in(dir.path()), clean) << "kill at rename " << at;
    for (const std::string& name : names_in(dir.path()))
      if (std::find(clean.begin(), clean.end(), name) == clean.end())
        std::remove(dir.file(name).c_str());
  }
}

// A commit whose own files fail (here the lock file beside B cannot be made,
// as when a folder has no inode left) is not reported as a failure of Q or
// B: one line names the lock file, and both files are left as they were.
TEST(WholeResults, ALockFileThatCannotBeMadeIsNotBlamedOnB) {
  TempDir dir;
  write_file(dir.file("model.m"), m_model(fixtures::unit_sphere(300)));
  const std::string q = dir.file("q.txt"), b = dir.file("b.txt");
  write_file(q, "earlier q\n");
  write_file(b, "earlier b ");
  ASSERT_EQ(mkdir(dir.file(".b.txt.harvo-lock").c_str(), 0755), 0);
  const std::vector<std::string> before = names_in(dir.path());
  TempDir logs;
  const fixtures::Run r = fixtures::run_harvo({dir.file("model.m"), q, b}, logs);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("harvo: could not put the results in place: cannot make the lock file " +
                       dir.path() + "/.b.txt.harvo-lock: Is a directory; " + q + " and " + b +
                       " are left as they were\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("B file"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(q), "earlier q\n");
  EXPECT_EQ(read_file(b), "earlier b ");
  EXPECT_EQ(names_in(dir.path()), before);
}

// A dangling symbolic link as the Q path is refused with one line before
// the work: the link stays a link, and no file appears where it points.
TEST(WholeResults, ADanglingLinkAsTheQPathIsRefused) {
  TempDir dir;
  write_file(dir.file("model.m"), m_model(fixtures::unit_sphere(300)));
  const std::string q = dir.file("q.txt"), b = dir.file("b.txt");
  ASSERT_EQ(symlink("gone/q.txt", q.c_str()), 0);
  write_file(b, "earlier b ");
  TempDir logs;
  const fixtures::Run r = fixtures::run_harvo({dir.file("model.m"), q, b}, logs);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("harvo: could not write the Q file " + q +
                       ": it is a symbolic link to gone/q.txt, which does not exist; " + q +
                       " and " + b + " are left as they were\n"),
            std::string::npos)
      << r.err;
  struct stat st;
  EXPECT_EQ(lstat(q.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(b), "earlier b ");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"b.txt", "model.m", "q.txt"}));
}
