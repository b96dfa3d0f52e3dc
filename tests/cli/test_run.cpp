// The whole run through the harvo program: command lines and bad models
// (status, streams, which files exist), and the console text of a small run.
#include <dirent.h>
#include <sys/stat.h>

#include <regex>

#include "api/rows_outlook.h"
#include "harvo_version.h"
#include "tests/fixtures.h"

using fixtures::file_exists;
using fixtures::m_model;
using fixtures::read_file;
using fixtures::run_harvo;
using fixtures::TempDir;
using fixtures::write_file;

namespace {
const char* kUsage = "Usage: harvo.exe MModel(input) QFile(output) BFile(output)";

// The names in `dir` that are none of `known`.
std::vector<std::string> other_files(const TempDir& dir, const std::vector<std::string>& known) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.path().c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != ".stdout" && name != ".stderr" &&
          std::find(known.begin(), known.end(), name) == known.end())
        names.push_back(name);
    }
    closedir(d);
  }
  return names;
}
}  // namespace

TEST(CommandLine, TooFewArguments) {
  TempDir dir;
  const std::string q = dir.file("q.txt");
  struct Case {
    std::vector<std::string> args;
    int count;
  } cases[] = {{{}, 1}, {{"a.m"}, 2}, {{"a.m", q}, 3}};
  for (const Case& c : cases) {
    fixtures::Run r = run_harvo(c.args, dir);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "not enough parameters: " + std::to_string(c.count) + "\n" + kUsage);
    EXPECT_NE(r.err.find("expected three paths"), std::string::npos);
    EXPECT_FALSE(file_exists(q));
  }
}

TEST(CommandLine, ModelsThatGiveNoResultLeaveEarlierFilesAlone) {
  TempDir dir;
  const std::string q = dir.file("q.txt"), b = dir.file("b.txt");
  fixtures::Points few = fixtures::unit_sphere(10);
  fixtures::Points with_nan = fixtures::unit_sphere(40);
  fixtures::Points same(12, std::vector<double>{1, 2, 3});
  fixtures::Points line;
  for (int k = 0; k < 11; ++k) line.push_back({double(k), 0, 0});
  std::string nan_model = m_model(with_nan);
  nan_model += "Vertex 99 0 nan 1\n";
  auto scaled = [](double s, int n = 40) {  // the largest coordinate becomes s
    fixtures::Points p = fixtures::unit_sphere(n);
    p[0] = {1, 0, 0};
    for (auto& v : p)
      for (double& c : v) c *= s;
    return m_model(p);
  };

  struct Case {
    const char* name;
    std::string model;  // empty: no model file at all
    std::string out_begin, err_part;
  } cases[] = {
      {"missing model", "", "0 vertices read.\nReading Error\n", "cannot open the model file"},
      {"no vertex line", "# only a comment\nFace 1 1 2 3\n", "0 vertices read.\nReading Error\n",
       "no vertex line"},
      {"a directory", "<dir>", "0 vertices read.\nReading Error\n", "model.m is a directory"},
      {"no vertex line readable", "Vertex 1 0 0\nVertex\t2\t0\t0\t0\n",
       "0 vertices read.\nReading Error\n",
       "none of the 2 lines that begin with Vertex in the model file " + dir.file("model.m") +
           " could be read; the first is line 1"},
      {"huge coordinates", scaled(1e300), "40 vertices read.\n",
       "cal_sym_pcd_qb: coordinates up to 1e+300 overflow the squared distances"},
      {"tiny coordinates", scaled(1e-300), "40 vertices read.\n",
       "cal_sym_pcd_qb: coordinates up to 1e-300 are too small for the kernel"},
      {"spacing beyond the kernel", scaled(1e100), "40 vertices read.\n",
       "; the kernel weights underflow"},
      {"areas below the B file's 20 decimals", scaled(1e-12, 200), "200 vertices read.\n",
       "areas are below 5e-21 and the B file's 20 decimals would write them as 0"},
      {"ten vertices", m_model(few), "10 vertices read.\n", "at least 11 are needed"},
      {"not finite", nan_model, "41 vertices read.\n", "vertex 41 (counted from 1"},
      {"all at one place", m_model(same), "12 vertices read.\n",
       "average spacing of the points is 0"},
      {"collinear: no positive area", m_model(line), "11 vertices read.\n",
       "no point has a positive area"},
  };
  for (const Case& c : cases) {
    write_file(q, "earlier q\n");
    write_file(b, "earlier b ");
    const std::string model = dir.file("model.m");
    std::remove(model.c_str());
    if (c.model == "<dir>")
      mkdir(model.c_str(), 0700);
    else if (!c.model.empty())
      write_file(model, c.model);
    fixtures::Run r = run_harvo({model, q, b}, dir);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out.substr(0, c.out_begin.size()), c.out_begin) << c.name;
    EXPECT_EQ(r.out.find("saving"), std::string::npos) << c.name;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(read_file(q), "earlier q\n") << c.name;
    EXPECT_EQ(read_file(b), "earlier b ") << c.name;
    EXPECT_EQ(r.err.find(" is inf"), std::string::npos) << c.name;
  }
}

// A model as other programs write it gives the same files and console text as
// with plain line feeds; lines that begin with Vertex but give no vertex are
// counted on standard error, and the run goes on.
TEST(CommandLine, ModelsAsTheyCome) {
  TempDir dir;
  const std::string lf = m_model(fixtures::unit_sphere(40));
  std::string crlf, gap;
  std::size_t line = 0;
  for (std::size_t p = 0, e; (e = lf.find('\n', p)) != std::string::npos; p = e + 1, ++line) {
    crlf += lf.substr(p, e - p) + "\r\n";
    // Line 10 (vertex 9) loses its z.
    gap += line == 9 ? lf.substr(p, lf.rfind(' ', e) - p) + "\n" : lf.substr(p, e - p + 1);
  }
  const std::string q0 = dir.file("q0"), b0 = dir.file("b0");
  write_file(dir.file("lf.m"), lf);
  const fixtures::Run plain = run_harvo({dir.file("lf.m"), q0, b0}, dir);
  ASSERT_EQ(plain.status, 0) << plain.err;

  struct Case {
    const char* name;
    std::string model;
  } same[] = {{"CR LF", crlf}, {"byte-order mark", "\xEF\xBB\xBF" + lf}};
  for (const Case& c : same) {
    write_file(dir.file("m.m"), c.model);
    const fixtures::Run r = run_harvo({dir.file("m.m"), q0 + "x", b0 + "x"}, dir);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(std::regex_replace(r.out, std::regex("(q0|b0)x"), "$1"), plain.out) << c.name;
    EXPECT_EQ(r.err, plain.err) << c.name;
    EXPECT_EQ(read_file(q0 + "x"), read_file(q0)) << c.name;
    EXPECT_EQ(read_file(b0 + "x"), read_file(b0)) << c.name;
  }

  write_file(dir.file("gap.m"), gap);
  const fixtures::Run r = run_harvo({dir.file("gap.m"), q0 + "y", b0 + "y"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 18), "39 vertices read.\n");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            "harvo: 1 line that begins with Vertex in the model file " + dir.file("gap.m") +
                " could not be read; it is line 10\n");
}

// A text model whose last line is a vertex without a line end may have lost
// the end of its last number ("-0." reads as -0.0): the run goes on, with one
// line that says so. A last line that holds no vertex, or a line end, gives
// none; PLY and OFF count their vertices and refuse a cut file themselves.
TEST(CommandLine, AModelEndingInsideItsLastVertexGetsOneWarning) {
  TempDir dir;
  const fixtures::Points pts = fixtures::unit_sphere(40);
  auto cut = [](const std::string& text) { return text.substr(0, text.size() - 1); };
  const std::string m = m_model(pts), xyz = fixtures::point_file(pts, "xyz"),
                    obj = fixtures::point_file(pts, "obj");
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    bool warned;
  } cases[] = {
      {"M cut", "cut.m", cut(m), true},
      {"XYZ cut", "cut.xyz", cut(xyz), true},
      {"OBJ cut", "cut.obj", cut(obj), true},
      {"M whole", "whole.m", m, false},
      {"M ending in a comment", "comment.m", m + "# end", false},
      {"XYZ whole", "whole.xyz", xyz, false},
  };
  for (const Case& c : cases) {
    const std::string model = dir.file(c.file);
    write_file(model, c.text);
    const fixtures::Run r = run_harvo({model, dir.file("q"), dir.file("b")}, dir);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    const std::string line = "harvo: the model file " + model +
                             " ends inside its last line (no line end after it), so its last "
                             "vertex may be cut\n";
    EXPECT_EQ(r.err.find(line) != std::string::npos, c.warned) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("ends inside its last line"), r.err.rfind("ends inside its last line"))
        << c.name;
  }
}

// One point far from the rest sets the average spacing, hence a width that
// joins every point to every other: harvo says so before the rows, with Q's
// estimated size, and refuses when that size would not fit in Q's folder
// (here an estimate no disk holds).
TEST(CommandLine, AWidthSetByAFarPointIsSaidAndAQThatWouldNotFitIsRefused) {
  TempDir dir;
  fixtures::Points pts = fixtures::unit_sphere(1500);
  pts.push_back({1e4, 0, 0});
  write_file(dir.file("far.m"), m_model(pts));
  const fixtures::Run r = run_harvo({dir.file("far.m"), "/dev/null", dir.file("b")}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("harvo: the kernel width is set by 1 far point: the average spacing "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("per point); remove them from the model or use --adaptive\n"),
            std::string::npos)
      << r.err;
  // Without the far point: nothing said.
  write_file(dir.file("near.m"), m_model(fixtures::unit_sphere(1500)));
  const fixtures::Run plain = run_harvo({dir.file("near.m"), dir.file("q2"), dir.file("b2")}, dir);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find("far point"), std::string::npos) << plain.err;

  harvo::RowsOutlook huge;
  huge.points = 1000;
  huge.estimated_entries = 1e18;
  harvo::CollectingSink sink;
  const harvo::Status refused = harvo::check_rows_outlook(huge, dir.file("q"), false, sink);
  EXPECT_EQ(refused.code, harvo::StatusCode::kNoRoom);
  EXPECT_EQ(refused.message.rfind("harvo: Q would take about ", 0), 0u) << refused.message;
  EXPECT_NE(refused.message.find(" but the folder of " + dir.file("q") + " has "),
            std::string::npos)
      << refused.message;
  EXPECT_EQ(sink.err_text(), "");  // no far points: no warning
  EXPECT_TRUE(harvo::check_rows_outlook(huge, "/dev/null", false, sink).ok());
}

// A Q file that cannot be written: the console goes on as before ("save sym
// IJS false", then B), the message names the reason, and B is not replaced
// either. A folder that is missing stops the run before the work.
TEST(CommandLine, UnwritableQFile) {
  TempDir dir;
  write_file(dir.file("m.m"), m_model(fixtures::unit_sphere(60)));
  const std::string b = dir.file("b.txt");
  write_file(b, "earlier b ");
  fixtures::Run r = run_harvo({dir.file("m.m"), "/dev/full", b, "ignored"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("save sym IJS false\nsaving b matrix to: " + b + "\n"), std::string::npos);
  EXPECT_NE(r.err.find("could not write the Q file /dev/full: No space left on device; /dev/full "
                       "and " + b + " are left as they were\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(b), "earlier b ");

  r = run_harvo({dir.file("m.m"), dir.file("q.txt"), dir.file("missing/b.txt")}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("saving"), std::string::npos);
  EXPECT_NE(r.err.find("could not write the B file " + dir.file("missing/b.txt") +
                       ": No such file or directory; "),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(file_exists(dir.file("q.txt")));
}

TEST(CommandLine, OutOfMemoryIsReportedNotAborted) {
  TempDir dir;
  write_file(dir.file("m.m"), m_model(fixtures::unit_sphere(1000000)));
  write_file(dir.file("q.txt"), "earlier q\n");
  // A million points hold well over 200 MB (coordinates, search structures,
  // areas) on any number of threads: more than a 200 MB address space.
  const std::string cmd = "ulimit -v 200000; '" + std::string(HARVO_BINARY) + "' '" +
                          dir.file("m.m") + "' '" + dir.file("q.txt") + "' '" + dir.file("b.txt") +
                          "' >/dev/null 2>'" + dir.file("err") + "'";
  const int raw = std::system(("bash -c \"" + cmd + "\"").c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  const std::string err = read_file(dir.file("err"));
  // Under the limit the rows run on one thread: a new thread there may find
  // no room for its thread-local storage, which glibc answers by aborting.
  EXPECT_NE(err.find("out of memory with 1000000 points on 1 thread;"), std::string::npos) << err;
  EXPECT_EQ(read_file(dir.file("q.txt")), "earlier q\n");
  EXPECT_FALSE(file_exists(dir.file("b.txt")));
}

TEST(CommandLine, ConsoleTextOfASmallRun) {
  TempDir dir;
  const fixtures::Points grid = fixtures::flat_grid(12);  // 144 points
  write_file(dir.file("m.m"), m_model(grid));
  const std::string q = dir.file("q.txt"), b = dir.file("b.txt");
  fixtures::Run r = run_harvo({dir.file("m.m"), q, b}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string progress;
  for (int i = 0; i < 144; ++i) progress += "i: " + std::to_string(i) + "\r";
  const std::regex out_re(
      "144 vertices read\\.\n"
      "generate_varnoskite_symmetric_matrix_sparse\n"
      "h: [0-9]+\\.[0-9]{6}, rho: 3\\.000000\n"
      "nmfactor: [0-9]+\\.[0-9]{6}\n"
      "([^\n]*\n)*"  // progress with the per-point lines between
      "(cal_sym_pcd_qb: boundry detected\\.\n)+"
      "saving q matrix to: " +
      q +
      "\n"
      "save sym IJS true\n"
      "saving b matrix to: " +
      b + "\n");
  EXPECT_TRUE(std::regex_match(r.out, out_re)) << r.out.substr(0, 400);
  std::string without_lines;
  {
    std::regex other(
        "(Containing duplicated points|generate_sym_pcd_qb: cell of point [0-9]+ reaches beyond "
        "the neighbourhood)\n");
    without_lines = std::regex_replace(r.out, other, "");
  }
  EXPECT_NE(without_lines.find(progress + "\n"), std::string::npos);
  // Rim cells are reported by the area routine; the rest is fixed. The
  // 12 x 12 grid has its outer rows at the rim: the open-surface line.
  const std::string err = std::regex_replace(r.err, std::regex("voronoi_cell_area[^\n]*\n"), "");
  EXPECT_EQ(err,
            "cal_sym_pcd_qb to reserve for IJSB .\n"
            "reservation for I done 25920\n"
            "reservation for J done 25920\n"
            "reservation for S done 25920\n"
            "reservation for B done 144\n"
            "cal_sym_pcd_qb reservation done.\n"
            "harvo: open surface: 30.6 % of the surface lies at the cloud's rim (its neighbours "
            "within the kernel width 2.5 lie to one side), where these areas run high; the "
            "spectrum is biased there; --adaptive treats rims\n"
            "save_IJS: parameters valid\n"
            "save_IJS: begin iteration\n"
            "save_IJS: end iteration\n");
  // Q: off-diagonal lines first, then one diagonal line per row in order.
  const auto t = fixtures::read_q(q);
  ASSERT_GT(t.size(), 144u);
  for (std::size_t k = 0; k + 144 < t.size(); ++k) {
    EXPECT_NE(t[k].i, t[k].j);
    if (k > 0) {
      EXPECT_LE(t[k - 1].i, t[k].i);
    }
  }
  for (int m = 0; m < 144; ++m) {
    EXPECT_EQ(t[t.size() - 144 + m].i, m + 1);
    EXPECT_EQ(t[t.size() - 144 + m].j, m + 1);
  }
  const std::string bt = read_file(b);
  EXPECT_EQ(bt.find('\n'), std::string::npos);
  EXPECT_EQ(bt.back(), ' ');
  EXPECT_EQ(fixtures::read_b(b).size(), 144u);
  std::regex line_re("[0-9]+ [0-9]+ -?[0-9]+\\.[0-9]{20}");
  std::ifstream in(q);
  std::string line;
  while (std::getline(in, line)) ASSERT_TRUE(std::regex_match(line, line_re)) << line;
}

// The same points as an M model and in every other format: the same Q and B
// bytes and the same console text.
TEST(CommandLine, EveryFormatGivesTheMModelsFiles) {
  TempDir dir;
  const fixtures::Points pts = fixtures::unit_sphere(60);
  write_file(dir.file("s.m"), m_model(pts));
  const std::string q = dir.file("q.txt"), b = dir.file("b.txt");
  const fixtures::Run m = run_harvo({dir.file("s.m"), q, b}, dir);
  ASSERT_EQ(m.status, 0) << m.err;
  const std::string mq = read_file(q), mb = read_file(b);
  const std::pair<const char*, const char*> files[] = {
      {"ply", "s.ply"}, {"ply_le", "s_le.ply"}, {"ply_be", "s_be.PLY"}, {"off", "s.off"},
      {"obj", "s.Obj"}, {"xyz", "s.xyz"},       {"xyz", "s.pts"}};
  for (const auto& f : files) {
    std::remove(q.c_str());
    std::remove(b.c_str());
    write_file(dir.file(f.second), fixtures::point_file(pts, f.first));
    const fixtures::Run r = run_harvo({dir.file(f.second), q, b}, dir);
    EXPECT_EQ(r.status, 0) << f.second << ": " << r.err;
    EXPECT_EQ(r.out, m.out) << f.second;
    EXPECT_EQ(r.err, m.err) << f.second;
    EXPECT_TRUE(read_file(q) == mq) << f.second << ": Q differs";
    EXPECT_TRUE(read_file(b) == mb) << f.second << ": B differs";
  }
}

// A broken file of a point format: exit status 1, nothing on standard
// output, one line on standard error naming the file and the fault, the
// earlier results as they were and no temporary left beside them.
TEST(CommandLine, BrokenPointFilesChangeNothing) {
  TempDir dir;
  const fixtures::Points pts = fixtures::unit_sphere(40);
  const std::string le = fixtures::point_file(pts, "ply_le");
  const std::size_t body = le.find("end_header\n") + 11;
  auto more = [](std::string s, const std::string& from, const std::string& to) {
    return s.replace(s.find(from), from.size(), to);
  };
  struct Case {
    const char* name;
    const char* file;
    std::string data;
    std::string message;  // after "harvo: the FORMAT file PATH"
  } cases[] = {
      {"empty", "e.ply", "", " is empty"},
      {"header only", "h.ply", le.substr(0, body), " ends inside vertex 1 of 40"},
      {"binary body cut short", "t.ply", le.substr(0, le.size() - 5),
       " ends inside vertex 40 of 40"},
      {"count too large", "c.ply", more(fixtures::point_file(pts, "ply"), "vertex 40", "vertex 41"),
       " ends before vertex 41 of 41"},
      {"OFF count too large", "c.off", more(fixtures::point_file(pts, "off"), "40 0 0", "41 0 0"),
       " ends before vertex 41 of 41"},
      {"OBJ face beyond the vertices", "f.obj", fixtures::point_file(pts, "obj") + "f 1 2 41\n",
       ", line 41: refers to vertex 41 but the file has 40 vertices"},
      {"XYZ of binary bytes", "g.xyz", std::string("\x01\x02\0\xff\xfe\n", 6),
       ", line 1: binary data"},
      {"PLY of binary bytes", "g.ply", std::string("\x89PNG\r\n\x1a\n\0\0", 10),
       " does not start with the line \"ply\""},
  };
  const std::string q = dir.file("q.txt"), b = dir.file("b.txt");
  for (const Case& c : cases) {
    write_file(q, "earlier q\n");
    write_file(b, "earlier b ");
    const std::string model = dir.file(c.file);
    write_file(model, c.data);
    const fixtures::Run r = run_harvo({model, q, b}, dir);
    const std::string format = std::string(c.file).substr(2);
    std::string upper;
    for (char ch : format) upper += static_cast<char>(std::toupper(ch));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err.rfind("harvo: the " + upper + " file " + model + c.message, 0), 0u)
        << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_EQ(read_file(q), "earlier q\n") << c.name;
    EXPECT_EQ(read_file(b), "earlier b ") << c.name;
    std::remove(model.c_str());
    EXPECT_EQ(other_files(dir, {"q.txt", "b.txt"}), std::vector<std::string>()) << c.name;
  }
}

TEST(CommandLine, HelpVersionAndQuiet) {
  TempDir dir;
  fixtures::Run r = run_harvo({"--help"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: harvo [options] MODEL QFILE BFILE\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(".ply"), std::string::npos);
  EXPECT_EQ(r.err, "");
  r = run_harvo({"--version"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "harvo " HARVO_VERSION "\n");
  r = run_harvo({"--bogus", "a.m", "q", "b"}, dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "harvo: unknown option --bogus (harvo --help lists the options)\n");

  // --quiet: no console text, the same files; a failure still says why.
  write_file(dir.file("s.m"), m_model(fixtures::flat_patch(200)));
  const fixtures::Run loud = run_harvo({dir.file("s.m"), dir.file("q1"), dir.file("b1")}, dir);
  ASSERT_EQ(loud.status, 0) << loud.err;
  EXPECT_NE(loud.out, "");
  r = run_harvo({"--quiet", dir.file("s.m"), dir.file("q2"), dir.file("b2")}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file(dir.file("q1")) == read_file(dir.file("q2")));
  EXPECT_TRUE(read_file(dir.file("b1")) == read_file(dir.file("b2")));
  write_file(dir.file("few.m"), m_model(fixtures::unit_sphere(10)));
  r = run_harvo({dir.file("few.m"), dir.file("q3"), dir.file("b3"), "-q"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("has 10 vertices; at least 11 are needed"), std::string::npos) << r.err;
  EXPECT_FALSE(file_exists(dir.file("q3")));
}
