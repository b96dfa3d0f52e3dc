// The M model reader: which lines are vertices, what they hold, what is
// reported, and how it ends on files that are not M models at all.
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/lexical_cast.hpp>
#include <cstring>
#include <thread>

#include "base/console_sink.h"
#include "io/pcdwrapper.h"
#include "tests/fixtures.h"

using fixtures::TempDir;
using fixtures::write_file;
using harvo::MFileReport;

namespace {

struct LineCase {
  const char* name;
  std::string text;                       // file contents
  std::vector<std::vector<double>> want;  // vertices read
  std::string message;                    // standard output
};

// Writes the text to a file, reads it with a new pcdwrapper and returns the vertices, with the
// printed text in *out. Because the wrapper is new, nothing from an earlier row can show up in the
// result.
std::vector<std::vector<double>> read_m(const std::string& text, std::string* out) {
  TempDir dir;
  write_file(dir.file("m.m"), text);
  pcdwrapper w;
  testing::internal::CaptureStdout();
  const bool ok = w.readMFile(dir.file("m.m").c_str());
  // Pushes text still held in the C stdio buffer into the capture before the next line ends it.
  std::fflush(stdout);
  *out = testing::internal::GetCapturedStdout();
  // The return value tells whether the list holds vertices, not whether each line was good: the
  // "bad y" row returns true with one vertex and one complaint.
  EXPECT_EQ(ok, !w.vertices.empty());
  return w.vertices;
}

}  // namespace

TEST(MFileReader, FieldRules) {
  // The number in an expected message is the count of space-separated fields on the line, and the
  // text after it is fields three to five. "Vertex 1 0.5 abc 1" has 5 fields; "Vertex 1 x 0 0 {a b
  // c}" has 8, because braces do not group. With "3\r\r\n" one carriage return goes with the line
  // end and the other stays in the z field, which then fails to convert. Tabs leave the line a
  // single field, so it is dropped without a message.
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
    // read_m fills out, so this check has to come before the one that compares the printed text.
    EXPECT_EQ(read_m(c.text, &out), c.want) << c.name;
    EXPECT_EQ(out, c.message) << c.name;
  }
}

// When the file cannot be opened, the reader leaves the list alone and returns whether it holds
// anything. The same call is therefore false on an empty wrapper and true on a filled one, so true
// is no proof that this path was read.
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
  // b.m opens but has no vertex line, so the vertex of a.m is cleared and the result is false.
  EXPECT_FALSE(w.readMFile(dir.file("b.m").c_str()));
  EXPECT_TRUE(w.vertices.empty());
}

TEST(MFileReader, FilesThatAreNoModelsEndCleanly) {
  TempDir dir;
  std::string binary;
  // 37 is odd, so k * 37 runs through all 256 byte values before repeating, 16 rounds in 4096
  // bytes. Line feeds and NULs are thus among them, but "Vertex" cannot occur: neighbouring bytes
  // differ by 37 modulo 256, while V and e differ by 15.
  for (int k = 0; k < 4096; ++k) binary.push_back(static_cast<char>((k * 37) & 0xff));
  const std::string spaces(100000, ' ');
  // The first five fields are a good vertex, followed by a sixth field of 1048576 characters. The
  // row expects 2 vertices, so the long tail must neither spoil its own line nor swallow the next
  // one.
  const std::string long_line = "Vertex 1 1 2 3 " + std::string(1 << 20, 'x') + "\n";
  // The good vertex lines after the odd content check that reading goes on past it. The NUL row
  // builds its bytes with a count, since a plain literal would end at the first NUL.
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
  // A directory is no model: like a file that cannot be opened.
  pcdwrapper w;
  EXPECT_FALSE(w.readMFile(dir.path().c_str()));
  // Filled by hand so that the same directory path now meets a list with content: the result turns
  // true and the list stays as set.
  w.vertices = {{1, 2, 3}};
  EXPECT_TRUE(w.readMFile(dir.path().c_str()));
  EXPECT_EQ(w.vertices, (std::vector<std::vector<double>>{{1, 2, 3}}));
}

// Models as editors and other programs write them, and lines that begin with
// Vertex but give none: the vertices, the count of such lines, the first one's
// line number, and what a program says about the read.
TEST(MFileReader, LineEndsMarksAndSkippedVertexLines) {
  // Line k holds the vertex (k, 0, 0), so the first and last vertices show that nothing was lost
  // at either end, and a line's number equals its vertex number.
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
    if (c.vertices == 40) {
      EXPECT_EQ(w.vertices.front(), (std::vector<double>{1, 0, 0})) << c.name;
      EXPECT_EQ(w.vertices.back(), (std::vector<double>{40, 0, 0})) << c.name;
    }
    EXPECT_EQ(w.skippedVertexLines, c.skipped) << c.name;
    EXPECT_EQ(w.firstSkippedVertexLine, c.first) << c.name;
    const MFileReport r = harvo::report_mfile_read(path.c_str(), w);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    std::string want = c.report;
    const std::size_t at = want.find(" in ");
    // The path goes right after the first " in ", which is four characters long: "no vertex line
    // in " becomes "no vertex line in the model file PATH". The doubled space in the other
    // templates ends up as one space on each side of the path. An empty report has no " in " and
    // stays empty.
    if (at != std::string::npos) want.insert(at + 4, "the model file " + path);
    EXPECT_EQ(r.text, want) << c.name;
  }

  // Paths that give no file to read.
  pcdwrapper w;
  EXPECT_FALSE(w.readMFile(dir.path().c_str()));
  MFileReport r = harvo::report_mfile_read(dir.path().c_str(), w);
  EXPECT_EQ(r.kind, MFileReport::kDirectory);
  EXPECT_EQ(r.text, "the model file " + dir.path() + " is a directory");
  // w has so far been asked to read only the directory, so this kind has to follow from the path
  // given here.
  r = harvo::report_mfile_read(dir.file("missing.m").c_str(), w);
  EXPECT_EQ(r.kind, MFileReport::kCannotOpen);
  EXPECT_EQ(r.text, "cannot open the model file " + dir.file("missing.m"));

  // A name that is not an M model's may be a format under another name: the
  // line says which names are read as which format.
  for (const char* name : {"scan.stl", "scan.ply.gz", "scan"}) {
    // Neither line begins with Vertex, so the read yields nothing under any of the names. In
    // "scan.ply.gz" the ending is .gz, so the .ply inside the name does not count.
    write_file(dir.file(name), "solid scan\nfacet normal 0 0 1\n");
    ASSERT_FALSE(w.readMFile(dir.file(name).c_str()));
    r = harvo::report_mfile_read(dir.file(name).c_str(), w);
    EXPECT_EQ(r.kind, MFileReport::kNoVertexLine);
    EXPECT_EQ(r.text, "no vertex line in the model file " + dir.file(name) +
                          " (read as an M model: only names ending in .ply, .off, .obj, .xyz "
                          "or .pts are read as those formats)");
  }
  // The ending is matched without regard to case: .M is an M model's name too, so the hint about
  // other formats is left out.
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
    // A vertex line with a bad number prints a message, so empty output shows that the model has
    // no such line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << m.first;
    EXPECT_EQ(w.vertices.size(), m.second) << m.first;
    for (const auto& v : w.vertices) ASSERT_EQ(v.size(), 3u);
  }
}

// Numbers read exactly as Boost's lexical_cast reads them: the same double to
// the last bit, the same fields refused.
TEST(MFileReader, NumbersConvertAsLexicalCast) {
  // The list only gathers candidates. lexical_cast decides further down whether each is a number,
  // so a new entry needs no expected value. 9007199254740993 is 2^53 + 1, halfway between two
  // doubles, and so tests the rounding.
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
  // Exponents up to 330 either way pass both ends of the double range, and up to 25 digits on each
  // side of the point are more than the 17 that identify a double. coin gives 0 about one time in
  // four.
  std::uniform_int_distribution<int> digit(0, 9), len(1, 25), ex(-330, 330), coin(0, 3);
  for (int k = 0; k < 3000; ++k) {
    std::string f;
    if (coin(rng) == 0) f += '-';
    // The integer part has at least one digit. The fraction is left out, point included, when coin
    // gives 0.
    const int a = len(rng), b = coin(rng) ? len(rng) : 0;
    for (int i = 0; i < a; ++i) f += char('0' + digit(rng));
    if (b > 0) f += '.';
    for (int i = 0; i < b; ++i) f += char('0' + digit(rng));
    if (coin(rng) == 0) f += "e" + std::to_string(ex(rng));
    fields.push_back(f);
  }
  std::string text;
  // Each field is the x of its own line, with y and z good, so a refused x costs exactly that
  // line. The vertices that come back are then the accepted fields in their original order.
  for (const std::string& f : fields) text += "Vertex 1 " + f + " 0 0\n";
  std::string out;
  const auto got = read_m(text, &out);
  std::size_t next = 0;
  for (const std::string& f : fields) {
    double want;
    bool ok = true;
    try {
      want = boost::lexical_cast<double>(f);
    } catch (const boost::bad_lexical_cast&) {
      ok = false;
    }
    // A refused field should have given no vertex, so next stays put. If the reader took it after
    // all, the list is one too long and a later comparison or the final count fails.
    if (!ok) continue;
    // Stops before the index below runs past the list, as it would if the reader refused a field
    // that lexical_cast takes.
    ASSERT_LT(next, got.size()) << f;
    const double x = got[next++][0];
    // memcmp tells -0 from 0, which == would not. The bits of a NaN may differ, so two NaNs pass
    // whatever their patterns.
    EXPECT_TRUE(std::memcmp(&x, &want, sizeof x) == 0 || (std::isnan(x) && std::isnan(want))) << f;
  }
  EXPECT_EQ(next, got.size());
}

namespace {

// Everything a read of a model gives.
struct ModelRead {
  bool ok = false;
  std::vector<std::vector<double>> vertices;
  std::size_t skipped = 0, first = 0;
  std::string out;
};

ModelRead read_model(const std::string& path, unsigned threads,
                     const harvo::detail::MFileCuts& cuts) {
  pcdwrapper w;
  harvo::CollectingSink sink;
  ModelRead r;
  r.ok = harvo::detail::read_mfile(w, path.c_str(), sink, threads, cuts);
  r.vertices = w.vertices;
  r.skipped = w.skippedVertexLines;
  r.first = w.firstSkippedVertexLine;
  // The two streams are joined one after the other, so the order within each is compared, but not
  // how they were interleaved.
  r.out = sink.out_text() + sink.err_text();
  return r;
}

// Same vertices to the bit (NaN, -0), counts and report text.
void expect_same(const ModelRead& got, const ModelRead& want, const std::string& what) {
  EXPECT_EQ(got.ok, want.ok) << what;
  EXPECT_EQ(got.skipped, want.skipped) << what;
  EXPECT_EQ(got.first, want.first) << what;
  EXPECT_EQ(got.out, want.out) << what;
  // Keeps the loop below from indexing past the shorter list. A failed ASSERT leaves just this
  // helper, so the calling test goes on with its next combination.
  ASSERT_EQ(got.vertices.size(), want.vertices.size()) << what;
  for (std::size_t i = 0; i < got.vertices.size(); ++i) {
    ASSERT_EQ(got.vertices[i].size(), 3u) << what;
    ASSERT_EQ(std::memcmp(got.vertices[i].data(), want.vertices[i].data(), 3 * sizeof(double)), 0)
        << what << ", vertex " << i;
  }
}

// Models whose lines, carriage returns and marks fall across every cut the
// reader can make: read in blocks of a few bytes on several threads, each
// gives what one thread reading it whole gives.
std::vector<std::pair<std::string, std::string>> tricky_models() {
  // No results are written down here: a test reads each text whole on one thread and takes that as
  // the reference. The row with NUL bytes passes its length, 34, because without it the string
  // would end at the first NUL, after 10 characters.
  std::vector<std::pair<std::string, std::string>> m = {
      {"byte-order mark and CR LF", "\xEF\xBB\xBFVertex 1 1 2 3\r\nVertex 2 4 5 6\r\n"},
      {"byte-order mark alone", "\xEF\xBB\xBF"},
      {"byte-order mark on the second line", "# a\n\xEF\xBB\xBFVertex 1 1 2 3\nVertex 2 0 0\n"},
      {"empty lines counted", "\n\n\r\n\nVertex 1 1 2 3\n\n\nVertex 2 0 0\n\nVertex 3 x 0 0\n"},
      {"last line without line feed", "Vertex 1 1 2 3\nVertex 2 4 5 6"},
      {"last line a carriage return", "Vertex 1 1 2 3\r"},
      {"two carriage returns", "Vertex 1 1 2 3\r\r\nVertex 2 4 5 6\r\n"},
      {"NUL bytes", std::string("Vertex 1 1\0 2 3\n\0\0\nVertex 2 4 5 6\n", 34)},
      {"other keywords and short lines",
       "Vertexx 1 1 2 3\nVertexNormal 1 0 0 1\nVertex 1 2 3\nVertex\n  Vertex 5 1 1\r\n"
       "Vertex\t4\t0\t0\t0\nVertex 6 1 2 3\nFace 1 1 2 3\n"},
      {"reports in order",
       "Vertex 1 a 0 0\nVertex 2 0 b 0 {x y}\nVertex 3 1 2 3\nVertex 4 0 0 c\r\r\n"},
      {"signed zeros, infinities and NaNs",
       "Vertex 1 -0 +0 0.0\nVertex 2 inf -inf nan\nVertex 3 -nan 4.9e-324 1e-400\n"},
      {"only line feeds", "\n\n\n"},
      {"empty", ""},
  };
  // The blocks used for a text this long have at most 1000 bytes, so the 3000 x characters and the
  // 2000 digits each stretch over several. The digits belong to the z field, so a number itself
  // gets cut.
  m.push_back({"a line longer than a block", "Vertex 1 1 2 3 {" + std::string(3000, 'x') +
                                                 "}\nVertex 2 1 2 " + std::string(2000, '7') +
                                                 "\nVertex 3 4 5 6\n"});
  // Lines of every kind in a seeded order, enough for many stretches.
  const std::string kinds[] = {
      "Vertex 1 0.5 -2.25 1e3\n", "Vertex 2 1 2 3\r\n", "\n",
      "Face 1 1 2 3\n",           "Vertex 3 0 0\n",     "Vertex 4 x 0 0\n",
      "VertexNormal 1 0 0 1\n",   "Vertex\t5 1 2 3\n",  "   Vertex 6 7 8 9 {a=1}\n"};
  std::mt19937 rng(42);
  // The bounds are the first and last index of the nine entries in kinds and have to change with
  // them.
  std::uniform_int_distribution<int> kind(0, 8);
  std::string mixed;
  for (int k = 0; k < 400; ++k) mixed += kinds[kind(rng)];
  // This model has to stay last, since other tests fetch it with back(). The engine is seeded anew
  // in each call, so they get the same text.
  m.push_back({"400 mixed lines", mixed});
  return m;
}

}  // namespace

TEST(MFileReader, ThreadsAndBlocksGiveTheSequentialRead) {
  TempDir dir;
  const std::string path = dir.file("m.m");
  const harvo::detail::MFileCuts whole;  // the file in one block
  for (const auto& model : tricky_models()) {
    write_file(path, model.second);
    const ModelRead want = read_model(path, 1, whole);
    // Blocks of a byte or two for the short models, a few lines for the
    // long ones.
    const std::vector<std::size_t> blocks = model.second.size() < 400
                                                ? std::vector<std::size_t>{1, 2, 3, 5, 16, 113}
                                                : std::vector<std::size_t>{7, 113, 1000};
    // One thread is included so that cutting into blocks is checked apart from threading. Blocks
    // of one byte put a cut between any two characters, and so inside a CR LF pair and inside the
    // byte-order mark.
    for (unsigned threads : {1u, 2u, 3u, 7u})
      for (std::size_t block : blocks) {
        harvo::detail::MFileCuts cuts;
        cuts.block_bytes = block;
        cuts.range_bytes = 1;
        expect_same(read_model(path, threads, cuts), want,
                    model.first + ", " + std::to_string(threads) + " threads, blocks of " +
                        std::to_string(block));
      }
  }
  // The two-argument read is the one-thread read.
  write_file(path, tricky_models().back().second);
  pcdwrapper w;
  harvo::CollectingSink sink;
  w.readMFile(path.c_str(), sink);
  ModelRead two;
  two.ok = !w.vertices.empty();
  two.vertices = w.vertices;
  two.skipped = w.skippedVertexLines;
  two.first = w.firstSkippedVertexLine;
  // read_model appends the error text as well, so the comparison also requires the reader to put
  // its messages on the output side.
  two.out = sink.out_text();
  expect_same(two, read_model(path, 7, whole), "readMFile(path, sink)");
}

// A model that cannot be read at an offset (a pipe, as a shell's <(...)
// gives it) is read in order all the same.
TEST(MFileReader, PipeReadOnThreads) {
  TempDir dir;
  const std::string file = dir.file("m.m"), fifo = dir.file("fifo.m");
  const std::string text = tricky_models().back().second;
  write_file(file, text);
  // The reference comes from an ordinary file with the same bytes, because a pipe hands out its
  // bytes just once.
  const ModelRead want = read_model(file, 1, harvo::detail::MFileCuts());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing waits until it is opened for reading, so the writer needs a thread
  // of its own, started before read_model opens the other end. Closing the descriptor tells the
  // reader that the text has ended.
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    // In small writes, so that reads come back short.
    for (std::size_t at = 0; at < text.size(); at += 100)
      if (::write(fd, text.data() + at, std::min<std::size_t>(100, text.size() - at)) < 0) break;
    ::close(fd);
  });
  harvo::detail::MFileCuts cuts;
  // 64 does not divide the 100 bytes of a write, so the ends of blocks and of writes drift against
  // each other.
  cuts.block_bytes = 64;
  cuts.range_bytes = 1;
  const ModelRead got = read_model(fifo, 3, cuts);
  // The writer holds references to fifo and text, and a thread destroyed while still joinable ends
  // the program, so it is joined before the comparison.
  writer.join();
  expect_same(got, want, "pipe");
}
