// The M model reader: which lines are vertices, what they hold, what is
// reported, and how it ends on files that are not M models at all.
#include "fixtures.h"
#include "pcdwrapper.h"

using fixtures::TempDir;
using fixtures::write_file;

namespace {

struct LineCase {
  const char* name;
  std::string text;                      // file contents
  std::vector<std::vector<double>> want; // vertices read
  std::string message;                   // standard output
};

std::vector<std::vector<double>> read_m(const std::string& text, std::string* out) {
  TempDir dir;
  write_file(dir.file("m.m"), text);
  pcdwrapper w;
  testing::internal::CaptureStdout();
  const bool ok = w.readMFile(dir.file("m.m").c_str());
  std::fflush(stdout);
  *out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ok, !w.vertices.empty());
  return w.vertices;
}

}  // namespace

TEST(MFileReader, FieldRules) {
  const std::vector<LineCase> cases = {
      {"two spaces after the number", "Vertex 1  0.5 0.25 -1\n", {{0.5, 0.25, -1}}, ""},
      {"leading spaces", "   Vertex 3 1 2 3\n", {{1, 2, 3}}, ""},
      {"attribute group ignored", "Vertex 7 1 2 3 {normal=(0 0 1) wid=1}\n", {{1, 2, 3}}, ""},
      {"lower case keyword", "vertex 1 0 0 0\n", {}, ""},
      {"upper case keyword", "VERTEX 1 0 0 0\n", {}, ""},
      {"four fields", "Vertex 1 0 0\n", {}, ""},
      {"tabs are no separators", "Vertex\t1\t0\t0\t0\n", {}, ""},
      {"bad y", "Vertex 1 0.5 abc 1\nVertex 2 1 2 3\n", {{1, 2, 3}},
       "pcdwrapper::readMFile: lexical_cast fail: 5: 0.5 abc 1\n"},
      {"carriage return in z", "Vertex 1 1 2 3\r\n", {},
       "pcdwrapper::readMFile: lexical_cast fail: 5: 1 2 3\r\n"},
      {"carriage return in sixth field", "Vertex 1 1 2 3 {a}\r\n", {{1, 2, 3}}, ""},
      {"comma is no decimal point", "Vertex 1 1,5 2 3\n", {},
       "pcdwrapper::readMFile: lexical_cast fail: 5: 1,5 2 3\n"},
      {"number forms", "Vertex 1 -1.5 .5 2e-3\nVertex 2 1e-005 7 +2\n",
       {{-1.5, .5, 2e-3}, {1e-5, 7, 2}}, ""},
      {"vertex numbers ignored", "Vertex 5 1 0 0\nVertex 2 2 0 0\nVertex 2 3 0 0\nVertex 9 4 0 0\n",
       {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}, ""},
      {"last line without line feed", "Face 1 1 2 3\nVertex 1 1 2 3", {{1, 2, 3}}, ""},
      {"empty file", "", {}, ""},
      {"field count counts every field", "Vertex 1 x 0 0 {a b c}\n", {},
       "pcdwrapper::readMFile: lexical_cast fail: 8: x 0 0\n"},
  };
  for (const LineCase& c : cases) {
    std::string out;
    EXPECT_EQ(read_m(c.text, &out), c.want) << c.name;
    EXPECT_EQ(out, c.message) << c.name;
  }
}

TEST(MFileReader, MissingFileKeepsEarlierVertices) {
  TempDir dir;
  pcdwrapper fresh;
  EXPECT_FALSE(fresh.readMFile(dir.file("missing.m").c_str()));
  EXPECT_TRUE(fresh.vertices.empty());

  write_file(dir.file("a.m"), "Vertex 1 1 2 3\n");
  pcdwrapper w;
  ASSERT_TRUE(w.readMFile(dir.file("a.m").c_str()));
  EXPECT_TRUE(w.readMFile(dir.file("missing.m").c_str()));
  EXPECT_EQ(w.vertices, (std::vector<std::vector<double>>{{1, 2, 3}}));
  // A readable file replaces the list.
  write_file(dir.file("b.m"), "# nothing\n");
  EXPECT_FALSE(w.readMFile(dir.file("b.m").c_str()));
  EXPECT_TRUE(w.vertices.empty());
}

TEST(MFileReader, FilesThatAreNoModelsEndCleanly) {
  TempDir dir;
  std::string binary;
  for (int k = 0; k < 4096; ++k) binary.push_back(static_cast<char>((k * 37) & 0xff));
  const std::string spaces(100000, ' ');
  const std::string long_line = "Vertex 1 1 2 3 " + std::string(1 << 20, 'x') + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::size_t vertices;
  } cases[] = {
      {"binary", binary, 0},
      {"100000 spaces", spaces + "\nVertex 1 1 2 3\n", 1},
      {"very long line", long_line + "Vertex 2 4 5 6\n", 2},
      {"NUL bytes", "Vertex 1 1 2 3\n" + std::string(3, '\0') + "\nVertex 2 1 2 3\n", 2},
  };
  for (const Case& c : cases) {
    write_file(dir.file("x.m"), c.text);
    pcdwrapper w;
    testing::internal::CaptureStdout();
    w.readMFile(dir.file("x.m").c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.vertices.size(), c.vertices) << c.name;
  }
  // A directory opens but cannot be read: no vertex, no crash.
  pcdwrapper w;
  EXPECT_FALSE(w.readMFile(dir.path().c_str()));
}

TEST(MFileReader, BundledModels) {
  const std::pair<const char*, std::size_t> models[] = {
      {"horse.m", 2972}, {"face.m", 5097}, {"mannequin2.m", 2754}};
  for (const auto& m : models) {
    pcdwrapper w;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(w.readMFile((std::string(HARVO_DATA_DIR) + "/" + m.first).c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << m.first;
    EXPECT_EQ(w.vertices.size(), m.second) << m.first;
    for (const auto& v : w.vertices) ASSERT_EQ(v.size(), 3u);
  }
}
