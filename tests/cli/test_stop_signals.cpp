// harvo stopped by SIGTERM, SIGHUP, SIGINT and SIGXFSZ: status 128 + N, one
// line on stderr, no hidden temporary left, the earlier Q and B unchanged.
// The stops fall at known points (the test hook HARVO_TEST_SIGNAL_AT of the
// staged outputs sends the signal to the process and holds the calling
// thread there), and at a real file-size limit (ulimit -f).
#include <dirent.h>

#include <algorithm>
#include <csignal>

#include "io/result_reader.h"
#include "tests/fixtures.h"

using fixtures::m_model;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;

namespace {

// The names in `dir` (hidden ones too) but the run's captured streams.
std::vector<std::string> names_in(const TempDir& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.path().c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != ".stdout" && name != ".stderr")
        names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Lines of `text` that hold `part`.
int lines_with(const std::string& text, const std::string& part) {
  int n = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, end - at, part) == 0 ||
        text.substr(at, end - at).find(part) != std::string::npos)
      ++n;
    at = end + 1;
  }
  return n;
}

}  // namespace

// Every (signal, point): 128 + N, the one line, the earlier files, no
// temporary. "staged": right after a temporary was made (the Q temporary is
// empty, the run not yet computed); "commit": both written in full, before
// the commit record.
TEST(StopSignals, HarvoRemovesItsTemporariesAndSaysSoInOneLine) {
  TempDir dir;
  write_file(dir.file("s.m"), m_model(fixtures::unit_sphere(300, 3)));
  const std::string q = dir.file("q.txt"), b = dir.file("b.txt");
  struct Case {
    int sig;
    const char* name;
    const char* line;
  } cases[] = {
      {SIGTERM, "SIGTERM", "harvo: stopped by SIGTERM (signal 15)"},
      {SIGHUP, "SIGHUP", "harvo: stopped by SIGHUP (signal 1)"},
      {SIGINT, "SIGINT", "harvo: stopped by SIGINT (signal 2)"},
      {SIGXFSZ, "SIGXFSZ", "harvo: file too large: stopped by a file-size limit (SIGXFSZ, signal 25)"},
  };
  for (const char* point : {"staged", "commit"}) {
    for (const Case& c : cases) {
      write_file(q, "earlier q\n");
      write_file(b, "earlier b\n");
      const std::vector<std::string> before = names_in(dir);
      const std::string head =
          "HARVO_TEST_SIGNAL_AT=" + std::string(point) + ":" + std::to_string(c.sig);
      const fixtures::Run r =
          fixtures::run_shell_status(head + "; export HARVO_TEST_SIGNAL_AT", HARVO_BINARY,
                                     {dir.file("s.m"), q, b}, dir);
      const std::string what = std::string(c.name) + " at " + point;
      EXPECT_EQ(r.status, 128 + c.sig) << what << ": " << r.err;
      EXPECT_EQ(lines_with(r.err, c.line), 1) << what << ": " << r.err;
      EXPECT_EQ(lines_with(r.err, "before any result was replaced; the temporaries are removed"), 1)
          << what << ": " << r.err;
      EXPECT_EQ(lines_with(r.err, "harvo: "), 1) << what << ": " << r.err;
      EXPECT_EQ(names_in(dir), before) << what;
      EXPECT_EQ(read_file(q), "earlier q\n") << what;
      EXPECT_EQ(read_file(b), "earlier b\n") << what;
    }
  }
}

// A real file-size limit: the write past it raises SIGXFSZ, which ends the
// run as above; with SIGXFSZ ignored the write fails with EFBIG, and the run
// ends with status 1 and a "file too large" line. Either way the earlier
// files stay and no temporary is left.
TEST(StopSignals, AFileSizeLimitIsFileTooLargeAndLeavesNoTemporary) {
  TempDir dir;
  write_file(dir.file("s.m"), m_model(fixtures::unit_sphere(300, 3)));
  const std::string q = dir.file("q.txt"), b = dir.file("b.txt");
  struct Case {
    const char* head;
    int status;
    const char* line;
  } cases[] = {
      {"ulimit -f 16", 128 + SIGXFSZ, "harvo: file too large: stopped by a file-size limit"},
      {"ulimit -f 16; trap '' XFSZ", 1, "harvo: could not write the Q file"},
  };
  for (const Case& c : cases) {
    write_file(q, "earlier q\n");
    write_file(b, "earlier b\n");
    const std::vector<std::string> before = names_in(dir);
    const fixtures::Run r =
        fixtures::run_shell_status(c.head, HARVO_BINARY, {dir.file("s.m"), q, b}, dir);
    EXPECT_EQ(r.status, c.status) << c.head << ": " << r.err;
    EXPECT_EQ(lines_with(r.err, c.line), 1) << c.head << ": " << r.err;
    EXPECT_EQ(lines_with(r.err, "harvo: "), 1) << c.head << ": " << r.err;
    EXPECT_EQ(lines_with(r.err, "ile too large"), 1) << c.head << ": " << r.err;
    EXPECT_EQ(names_in(dir), before) << c.head;
    EXPECT_EQ(read_file(q), "earlier q\n") << c.head;
    EXPECT_EQ(read_file(b), "earlier b\n") << c.head;
  }
}

// A stop signal after the renames began (the hook stops the run before the
// second rename, Q's being done): the handler leaves the commit record and
// B's temporary, says so, the pair is refused as an interrupted run's, and
// the next run finishes it.
TEST(StopSignals, AfterTheFirstRenameTheSetIsLeftForTheNextRun) {
  TempDir dir;
  write_file(dir.file("s.m"), m_model(fixtures::unit_sphere(300, 3)));
  const std::string q = dir.file("q.txt"), b = dir.file("b.txt");
  ASSERT_EQ(fixtures::run_harvo({dir.file("s.m"), q, b}, dir).status, 0);
  const std::string new_q = read_file(q), new_b = read_file(b);
  write_file(q, "earlier q\n");
  write_file(b, "earlier b\n");
  const std::vector<std::string> before = names_in(dir);
  const fixtures::Run r = fixtures::run_shell_status(
      "export HARVO_TEST_SIGNAL_AT=rename:15", HARVO_BINARY, {dir.file("s.m"), q, b}, dir);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_EQ(lines_with(r.err, "harvo: stopped by SIGTERM (signal 15) while putting the results in "
                              "place; the next run on these paths finishes the set"),
            1)
      << r.err;
  EXPECT_EQ(read_file(q), new_q);
  EXPECT_EQ(read_file(b), "earlier b\n");
  EXPECT_NE(names_in(dir), before);  // the record and B's temporary stay
  std::vector<double> B, S;
  std::vector<uint32_t> I, J;
  harvo::ReadFailure failure;
  EXPECT_FALSE(harvo::read_result_pair(q, b, B, I, J, S, failure));
  EXPECT_EQ(failure.kind, harvo::ReadFailure::kInterrupted) << failure.message;
  ASSERT_EQ(fixtures::run_harvo({dir.file("s.m"), q, b}, dir).status, 0);
  EXPECT_EQ(read_file(q), new_q);
  EXPECT_EQ(read_file(b), new_b);
  EXPECT_EQ(names_in(dir), before);
}
