// The files of a small seeded sphere, byte for byte as the straightforward
// build of the algorithm wrote them with Debian's reference LAPACK, which
// harvo links in as its own copy.
#include "tests/fixtures.h"

using fixtures::read_file;
using fixtures::TempDir;

TEST(ExpectedFiles, SmallSphereIsByteIdentical) {
  TempDir dir;
  const std::string expected = std::string(HARVO_TEST_DIR) + "/expected/";
  ASSERT_EQ(
      std::system(
          ("gzip -dc '" + expected + "sphere150.q.gz' > '" + dir.file("want.q") + "'").c_str()),
      0);
  fixtures::Run r =
      fixtures::run_harvo({expected + "sphere150.m", dir.file("q"), dir.file("b")}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir.file("q")) == read_file(dir.file("want.q")));
  EXPECT_EQ(read_file(dir.file("b")), read_file(expected + "sphere150.b"));
}
