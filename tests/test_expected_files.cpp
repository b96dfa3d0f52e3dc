// The files of a small seeded sphere, byte for byte as the straightforward
// build of the algorithm wrote them with Debian's reference LAPACK, which
// harvo links in as its own copy.
#include "fixtures.h"

#include <csignal>
#include <regex>
#include <sys/stat.h>

using fixtures::read_file;
using fixtures::TempDir;

TEST(ExpectedFiles, SmallSphereIsByteIdentical) {
  TempDir dir;
  const std::string expected = std::string(HARVO_TEST_DIR) + "/expected/";
  ASSERT_EQ(std::system(("gzip -dc '" + expected + "sphere150.q.gz' > '" + dir.file("want.q") + "'").c_str()), 0);
  fixtures::Run r = fixtures::run_harvo({expected + "sphere150.m", dir.file("q"), dir.file("b")}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir.file("q")) == read_file(dir.file("want.q")));
  EXPECT_EQ(read_file(dir.file("b")), read_file(expected + "sphere150.b"));
}

TEST(ExpectedFiles, AKilledRunLeavesOnlyCompleteLines) {
  TempDir dir;
  fixtures::write_file(dir.file("m.m"), fixtures::m_model(fixtures::unit_sphere(40000)));
  const std::string q = dir.file("q.txt");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(HARVO_BINARY, HARVO_BINARY, dir.file("m.m").c_str(), q.c_str(), dir.file("b.txt").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Kill the run as soon as the Q file has its first block.
  struct stat st;
  for (int k = 0; k < 600000; ++k) {
    if (stat(q.c_str(), &st) == 0 && st.st_size > 0) break;
    usleep(100);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string text = read_file(q);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::regex line_re("[0-9]+ [0-9]+ -?[0-9]+\\.[0-9]{20}");
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(std::regex_match(text.substr(at, end - at), line_re)) << "line " << lines;
    at = end + 1;
    ++lines;
  }
  EXPECT_GT(lines, 0u);
}
