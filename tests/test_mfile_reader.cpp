// The M model reader: which lines are vertices, what they hold, what is
// reported, and how it ends on files that are not M models at all.
#include <boost/lexical_cast.hpp>
#include <cstring>

#include "io/pcdwrapper.h"
#include "tests/fixtures.h"

using fixtures::TempDir;
using fixtures::write_file;
using harvo::MFileReport;

namespace {

// The name appears only in failure output. An empty message means the read must print nothing at
// all, since the captured text is compared whole.
struct LineCase {
  const char* name;
  std::string text;                       // file contents
  std::vector<std::vector<double>> want;  // vertices read
  std::string message;                    // standard output
};

// Writes the text to a file in a new temporary directory and reads it with a new wrapper, so no
// vertex of an earlier case can be left in the result. The captured standard output goes to the
// caller through out.
std::vector<std::vector<double>> read_m(const std::string& text, std::string* out) {
  TempDir dir;
  write_file(dir.file("m.m"), text);
  pcdwrapper w;
  testing::internal::CaptureStdout();
  const bool ok = w.readMFile(dir.file("m.m").c_str());
  // Pushes text still in the stdio buffer into the capture before the capture is ended.
  std::fflush(stdout);
  *out = testing::internal::GetCapturedStdout();
  // With a new wrapper, true must mean that at least one vertex was read. The check sits here so
  // that it covers each text passed to this helper.
  EXPECT_EQ(ok, !w.vertices.empty());
  return w.vertices;
}

}  // namespace

TEST(MFileReader, FieldRules) {
  // The number in an expected message is the field count of the whole line, while the text after
  // it is the three coordinates alone. "Vertex 1 x 0 0 {a b c}" splits at its spaces into 8
  // fields, so the message is "8: x 0 0". Lines refused for their keyword or for too few fields
  // print nothing; only a failed number conversion does.
  const std::vector<LineCase> cases = {
      {"two spaces after the number", "Vertex 1  0.5 0.25 -1\n", {{0.5, 0.25, -1}}, ""},
      {"leading spaces", "   Vertex 3 1 2 3\n", {{1, 2, 3}}, ""},
      {"attribute group ignored", "Vertex 7 1 2 3 {normal=(0 0 1) wid=1}\n", {{1, 2, 3}}, ""},
      {"lower case keyword", "vertex 1 0 0 0\n", {}, ""},
      {"upper case keyword", "VERTEX 1 0 0 0\n", {}, ""},
      {"four fields", "Vertex 1 0 0\n", {}, ""},
      {"tabs are no separators", "Vertex\t1\t0\t0\t0\n", {}, ""},
      {"bad y",
       "Vertex 1 0.5 abc 1\nVertex 2 1 2 3\n",
       {{1, 2, 3}},
       "pcdwrapper::readMFile: lexical_cast fail: 5: 0.5 abc 1\n"},
      {"carriage return line end", "Vertex 1 1 2 3\r\n", {{1, 2, 3}}, ""},
      {"only one carriage return is a line end",
       "Vertex 1 1 2 3\r\r\n",
       {},
       "pcdwrapper::readMFile: lexical_cast fail: 5: 1 2 3\r\n"},
      {"carriage return in sixth field", "Vertex 1 1 2 3 {a}\r\n", {{1, 2, 3}}, ""},
      {"comma is no decimal point",
       "Vertex 1 1,5 2 3\n",
       {},
       "pcdwrapper::readMFile: lexical_cast fail: 5: 1,5 2 3\n"},
      {"number forms",
       "Vertex 1 -1.5 .5 2e-3\nVertex 2 1e-005 7 +2\n",
       {{-1.5, .5, 2e-3}, {1e-5, 7, 2}},
       ""},
      {"vertex numbers ignored",
       "Vertex 5 1 0 0\nVertex 2 2 0 0\nVertex 2 3 0 0\nVertex 9 4 0 0\n",
       {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}},
       ""},
      {"last line without line feed", "Face 1 1 2 3\nVertex 1 1 2 3", {{1, 2, 3}}, ""},
      {"empty file", "", {}, ""},
      {"field count counts every field",
       "Vertex 1 x 0 0 {a b c}\n",
       {},
       "pcdwrapper::readMFile: lexical_cast fail: 8: x 0 0\n"},
  };
  for (const LineCase& c : cases) {
    std::string out;
    // This call also fills out, so it has to come before the message comparison. The doubles are
    // compared exactly, without a tolerance.
    EXPECT_EQ(read_m(c.text, &out), c.want) << c.name;
    EXPECT_EQ(out, c.message) << c.name;
  }
}

// The return value tells whether the wrapper holds vertices, not whether this read worked: a
// missing file gives false on an empty wrapper and true on one filled earlier.
TEST(MFileReader, MissingFileKeepsEarlierVertices) {
  TempDir dir;
  pcdwrapper fresh;
  EXPECT_FALSE(fresh.readMFile(dir.file("missing.m").c_str()));
  EXPECT_TRUE(fresh.vertices.empty());

  write_file(dir.file("a.m"), "Vertex 1 1 2 3\n");
  // One wrapper goes through all three reads below, because the test is about what each read
  // leaves behind for the next.
  pcdwrapper w;
  ASSERT_TRUE(w.readMFile(dir.file("a.m").c_str()));
  EXPECT_TRUE(w.readMFile(dir.file("missing.m").c_str()));
  EXPECT_EQ(w.vertices, (std::vector<std::vector<double>>{{1, 2, 3}}));
  // A readable file replaces the list.
  write_file(dir.file("b.m"), "# nothing\n");
  // This file opens but holds no vertex line, so the old vertex is dropped and the result turns
  // false, unlike with the missing file above.
  EXPECT_FALSE(w.readMFile(dir.file("b.m").c_str()));
  EXPECT_TRUE(w.vertices.empty());
}

TEST(MFileReader, FilesThatAreNoModelsEndCleanly) {
  TempDir dir;
  std::string binary;
  // 37 is odd, so k * 37 modulo 256 passes through all 256 byte values before it repeats. The 4096
  // bytes hold that cycle 16 times, with line feeds, carriage returns and NULs among them.
  for (int k = 0; k < 4096; ++k) binary.push_back(static_cast<char>((k * 37) & 0xff));
  const std::string spaces(100000, ' ');
  // The megabyte of x is a sixth field after three good coordinates, so this line still counts as
  // a vertex, and the line after it must be found as well.
  const std::string long_line = "Vertex 1 1 2 3 " + std::string(1 << 20, 'x') + "\n";
  struct Case {
    const char* name;
    std::string text;
    // The number of vertices still expected around the odd content. In the NUL case the three NUL
    // bytes form a line of their own between two good ones, so both vertices count.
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
    // The capture only keeps messages out of the test log; its text is dropped, and the vertex
    // count alone is checked.
    testing::internal::CaptureStdout();
    w.readMFile(dir.file("x.m").c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.vertices.size(), c.vertices) << c.name;
  }
  // A directory is no model: like a file that cannot be opened.
  pcdwrapper w;
  EXPECT_FALSE(w.readMFile(dir.path().c_str()));
  // Set by hand so that the second read of the directory has something to keep. It returns true
  // for the same reason as a missing file does on a filled wrapper.
  w.vertices = {{1, 2, 3}};
  EXPECT_TRUE(w.readMFile(dir.path().c_str()));
  EXPECT_EQ(w.vertices, (std::vector<std::vector<double>>{{1, 2, 3}}));
}

// Models as editors and other programs write them, and lines that begin with
// Vertex but give none: the vertices, the count of such lines, the first one's
// line number, and what a program says about the read.
TEST(MFileReader, LineEndsMarksAndSkippedVertexLines) {
  // Vertex k stands on line k and has the coordinates (k, 0, 0), so line numbers and the order of
  // the vertices can be checked from the values.
  std::string lf, crlf;
  for (int k = 1; k <= 40; ++k) {
    const std::string line = "Vertex " + std::to_string(k) + " " + std::to_string(k) + " 0 0";
    lf += line + "\n";
    crlf += line + "\r\n";
  }
  const std::string bom = "\xEF\xBB\xBF";
  std::string lf_gap = lf;
  lf_gap.replace(lf_gap.find("Vertex 7 7 0 0"), 14, "Vertex 7 7 0");
  struct Case {
    const char* name;
    std::string text;
    // first is a line number counted from 1; 0 means that no line was skipped.
    std::size_t vertices, skipped, first;
    MFileReport::Kind kind;
    std::string report;  // after "the model file PATH", or the whole text when it has no PATH
  };
  const std::string some = " could not be read";
  const Case cases[] = {
      {"line feeds", lf, 40, 0, 0, MFileReport::kRead, ""},
      {"CR LF line ends", crlf, 40, 0, 0, MFileReport::kRead, ""},
      {"byte-order mark", bom + lf, 40, 0, 0, MFileReport::kRead, ""},
      {"byte-order mark and CR LF", bom + crlf, 40, 0, 0, MFileReport::kRead, ""},
      {"byte-order mark alone", bom, 0, 0, 0, MFileReport::kNoVertexLine, "no vertex line in "},
      {"a missing coordinate", lf_gap, 39, 1, 7, MFileReport::kSomeSkipped,
       "1 line that begins with Vertex in " + some + "; it is line 7"},
      {"lines of every kind of failure",
       "# Vertex 0 0 0 0\nVertex 1 0 0 0\nVertex 2 0 0\nVertex\nVertex 3 0 x 0\n"
       "Vertex\t4\t0\t0\t0\n  Vertex 5 1 1\r\nVertexx 6 0 0 0\nvertex 7 0 0 0\n",
       1, 5, 3, MFileReport::kSomeSkipped,
       "5 lines that begin with Vertex in " + some + "; the first is line 3"},
      {"the only vertex line unreadable", "Face 1 1 2 3\nVertex 1 0 0\n", 0, 1, 2,
       MFileReport::kNoneRead,
       "the only line that begins with Vertex in  could not be read; it is line 2"},
      {"no vertex line readable", "Vertex 1 0 0\nVertex\t2\t0\t0\t0\n", 0, 2, 1,
       MFileReport::kNoneRead,
       "none of the 2 lines that begin with Vertex in  could be read; the first is line 1"},
      {"no vertex line", "Face 1 1 2 3\nVertexNormal 1 0 0 1\n", 0, 0, 0,
       MFileReport::kNoVertexLine, "no vertex line in "},
  };
  TempDir dir;
  const std::string path = dir.file("m.m");
  for (const Case& c : cases) {
    write_file(path, c.text);
    pcdwrapper w;
    testing::internal::CaptureStdout();
    w.readMFile(path.c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.vertices.size(), c.vertices) << c.name;
    // Only the complete models have 40 vertices. Their two ends show that the first line was not
    // lost and that file order was kept.
    if (c.vertices == 40) {
      EXPECT_EQ(w.vertices.front(), (std::vector<double>{1, 0, 0})) << c.name;
      EXPECT_EQ(w.vertices.back(), (std::vector<double>{40, 0, 0})) << c.name;
    }
    EXPECT_EQ(w.skippedVertexLines, c.skipped) << c.name;
    EXPECT_EQ(w.firstSkippedVertexLine, c.first) << c.name;
    const MFileReport r = harvo::report_mfile_read(path.c_str(), w);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    std::string want = c.report;
    // The path is known only at run time, so it is put in after the first " in ", which is 4
    // characters long. "no vertex line in " becomes "no vertex line in the model file PATH". An
    // empty report has no such place and stays empty.
    const std::size_t at = want.find(" in ");
    if (at != std::string::npos) want.insert(at + 4, "the model file " + path);
    EXPECT_EQ(r.text, want) << c.name;
  }

  // Paths that give no file to read.
  pcdwrapper w;
  EXPECT_FALSE(w.readMFile(dir.path().c_str()));
  MFileReport r = harvo::report_mfile_read(dir.path().c_str(), w);
  EXPECT_EQ(r.kind, MFileReport::kDirectory);
  EXPECT_EQ(r.text, "the model file " + dir.path() + " is a directory");
  // No read comes between this report and the one before, so the path has to decide between a
  // directory and a file that cannot be opened.
  r = harvo::report_mfile_read(dir.file("missing.m").c_str(), w);
  EXPECT_EQ(r.kind, MFileReport::kCannotOpen);
  EXPECT_EQ(r.text, "cannot open the model file " + dir.file("missing.m"));

  // A name that is not an M model's may be a format under another name: the
  // line says which names are read as which format.
  for (const char* name : {"scan.stl", "scan.ply.gz", "scan"}) {
    write_file(dir.file(name), "solid scan\nfacet normal 0 0 1\n");
    ASSERT_FALSE(w.readMFile(dir.file(name).c_str()));
    r = harvo::report_mfile_read(dir.file(name).c_str(), w);
    EXPECT_EQ(r.kind, MFileReport::kNoVertexLine);
    EXPECT_EQ(r.text, "no vertex line in the model file " + dir.file(name) +
                          " (read as an M model: only names ending in .ply, .off, .obj, .xyz "
                          "or .pts are read as those formats)");
  }
  // An upper-case .M still counts as the name of an M model, so the report must come without the
  // hint about other formats.
  write_file(dir.file("upper.M"), "Face 1 1 2 3\n");
  ASSERT_FALSE(w.readMFile(dir.file("upper.M").c_str()));
  EXPECT_EQ(harvo::report_mfile_read(dir.file("upper.M").c_str(), w).text,
            "no vertex line in the model file " + dir.file("upper.M"));
}

TEST(MFileReader, BundledModels) {
  const std::pair<const char*, std::size_t> models[] = {
      {"horse.m", 2972}, {"face.m", 5097}, {"mannequin2.m", 2754}};
  for (const auto& m : models) {
    pcdwrapper w;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(w.readMFile((std::string(HARVO_DATA_DIR) + "/" + m.first).c_str()));
    // No output means that no coordinate of a bundled model failed to convert.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << m.first;
    EXPECT_EQ(w.vertices.size(), m.second) << m.first;
    for (const auto& v : w.vertices) ASSERT_EQ(v.size(), 3u);
  }
}

// Numbers read exactly as Boost's lexical_cast reads them: the same double to
// the last bit, the same fields refused.
TEST(MFileReader, NumbersConvertAsLexicalCast) {
  // The fixed list holds forms that the generator below cannot make, such as a leading plus, a
  // missing digit before or after the point, an unfinished exponent, and the words for infinity
  // and NaN.
  std::vector<std::string> fields = {"0",
                                     "-0",
                                     "+0",
                                     "0.0",
                                     "-0.0",
                                     "1",
                                     "+1",
                                     "-1",
                                     ".5",
                                     "-.5",
                                     "+.5",
                                     "5.",
                                     "-5.",
                                     ".",
                                     "-",
                                     "+",
                                     "e5",
                                     "1e",
                                     "1e+",
                                     "1e-",
                                     "1e5",
                                     "1E5",
                                     "1e+05",
                                     "1e-005",
                                     "--1",
                                     "+-1",
                                     "1.2.3",
                                     "1,5",
                                     "0x10",
                                     "inf",
                                     "-inf",
                                     "INF",
                                     "nan",
                                     "NaN",
                                     "infinity",
                                     "1e308",
                                     "1.7976931348623157e308",
                                     "1.8e308",
                                     "2e308",
                                     "4.9e-324",
                                     "5e-324",
                                     "2.2250738585072014e-308",
                                     "2.2250738585072011e-308",
                                     "1e-400",
                                     "123456789012345678901234567890",
                                     "0.1000000000000000055511151231257827",
                                     "00012.5000",
                                     "9007199254740993",
                                     "1e23",
                                     "8.589973e9",
                                     "3.4028234663852886e38",
                                     "7e-1",
                                     "1_0",
                                     "1e5x"};
  std::mt19937 rng(42);
  // Exponents up to 330 either way go past the range of a double, so overflow and underflow both
  // turn up. coin is 0 in one of four draws.
  std::uniform_int_distribution<int> digit(0, 9), len(1, 25), ex(-330, 330), coin(0, 3);
  for (int k = 0; k < 3000; ++k) {
    std::string f;
    if (coin(rng) == 0) f += '-';
    // Three of four fields get a fraction of 1 to 25 digits; the others have no decimal point.
    const int a = len(rng), b = coin(rng) ? len(rng) : 0;
    for (int i = 0; i < a; ++i) f += char('0' + digit(rng));
    if (b > 0) f += '.';
    for (int i = 0; i < b; ++i) f += char('0' + digit(rng));
    if (coin(rng) == 0) f += "e" + std::to_string(ex(rng));
    fields.push_back(f);
  }
  std::string text;
  // The field under test is x, while y and z are plain zeros, so only the tested field can make
  // the reader refuse the line.
  for (const std::string& f : fields) text += "Vertex 1 " + f + " 0 0\n";
  std::string out;
  const auto got = read_m(text, &out);
  // Refused fields leave no vertex, so next moves on only for accepted ones. With three fields of
  // which the second is refused, the third is compared with got[1].
  std::size_t next = 0;
  for (const std::string& f : fields) {
    double want;
    bool ok = true;
    try {
      want = boost::lexical_cast<double>(f);
    } catch (const boost::bad_lexical_cast&) {
      ok = false;
    }
    // want has no value after a failed cast, so it must not be read past this point.
    if (!ok) continue;
    ASSERT_LT(next, got.size()) << f;
    const double x = got[next++][0];
    // Comparing bytes tells -0 from 0, which == would not. NaNs may differ in their bits, so any
    // two of them count as equal.
    EXPECT_TRUE(std::memcmp(&x, &want, sizeof x) == 0 || (std::isnan(x) && std::isnan(want))) << f;
  }
  // Vertices left over would mean that the reader accepted a field that lexical_cast refuses.
  EXPECT_EQ(next, got.size());
}
