// harvo-mpi against harvo: the same Q and B bytes for 1 to 4 processes on
// clouds built in code and on the bundled models, and no result file after
// a failure.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>

#include "io/result_reader.h"
#include "tests/fixtures.h"

using fixtures::file_exists;
using fixtures::m_model;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;

namespace {

// Runs harvo-mpi with R processes (R = 0: started without mpirun).
fixtures::Run run_mpi(int R, const std::vector<std::string>& args, const TempDir& dir) {
  // The test machines run as root; Open MPI refuses that unless told.
  setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
  setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
  std::string cmd;
  if (R > 0) {
    // Open MPI takes the folder of an mpirun started by its full path as its
    // installation prefix (and refuses "/"), so it is started by name.
    const std::string mpiexec = HARVO_MPIEXEC;
    const std::size_t slash = mpiexec.rfind('/');
    if (slash != std::string::npos)
      cmd = "PATH='" + mpiexec.substr(0, slash) + "':\"$PATH\" '" + mpiexec.substr(slash + 1) + "'";
    else
      cmd = "'" + mpiexec + "'";
    cmd += " --oversubscribe -np " + std::to_string(R) + " ";
  }
  cmd += std::string("'") + HARVO_MPI_BINARY + "'";
  return fixtures::run_command(cmd, args, dir);
}

// Files left in the folder besides the test's own (hidden ones too: the
// temporaries and lock files are).
std::vector<std::string> listing(const TempDir& dir) {
  std::vector<std::string> names;
  const std::string list = dir.file(".list");
  std::system(
      ("ls -A '" + dir.path() + "' | grep -v -x -e .list -e .stdout -e .stderr > '" + list + "'")
          .c_str());
  std::istringstream in(read_file(list));
  std::string name;
  while (std::getline(in, name)) names.push_back(name);
  return names;
}

// A sphere whose every 7th vertex repeats an earlier one.
fixtures::Points sphere_with_duplicates(std::size_t n) {
  fixtures::Points pts = fixtures::unit_sphere(n, 7);
  for (std::size_t k = 0; k < n; k += 7) pts.push_back(pts[k]);
  return pts;
}

// A random patch (dense) beside an exact grid three times coarser: the grid's
// cells are large and co-circular, so Q values above 1 and corners shared by
// several Delaunay faces occur.
fixtures::Points two_densities() {
  fixtures::Points pts = fixtures::flat_patch(2000);
  for (int a = 0; a < 9; ++a)
    for (int b = 0; b < 17; ++b) pts.push_back({1.05 + a * 0.06, b * 0.06, 0.0});
  return pts;
}

struct Cloud {
  const char* name;
  std::string model;  // M model text, or a path when `is_path`
  bool is_path;
};

}  // namespace

// Every (cloud, R): harvo-mpi's Q and B equal harvo's byte for byte.
TEST(HarvoMpi, SameBytesAsHarvo) {
  const Cloud clouds[] = {
      {"sphere", m_model(fixtures::unit_sphere(3000)), false},
      {"patch with a rim", m_model(fixtures::flat_patch(1500)), false},
      {"sphere with duplicates", m_model(sphere_with_duplicates(1200)), false},
      {"patch beside a coarse grid", m_model(two_densities()), false},
      {"face", std::string(HARVO_DATA_DIR) + "/face.m", true},
      {"horse", std::string(HARVO_DATA_DIR) + "/horse.m", true},
      {"mannequin2", std::string(HARVO_DATA_DIR) + "/mannequin2.m", true},
  };
  // Processes (0: without mpirun) and threads per process ("": the default).
  const struct {
    int R;
    const char* threads;
  } runs[] = {{0, ""}, {1, "--threads=1"}, {1, "--threads=7"}, {2, "--threads=3"},
              {3, ""}, {4, "--threads=2"}};
  for (const Cloud& c : clouds) {
    TempDir dir;
    std::string model = c.model;
    if (!c.is_path) {
      model = dir.file("model.m");
      write_file(model, c.model);
    }
    fixtures::Run h = fixtures::run_harvo({model, dir.file("q"), dir.file("b")}, dir);
    ASSERT_EQ(h.status, 0) << c.name << ": " << h.err;
    const std::string q = read_file(dir.file("q")), b = read_file(dir.file("b"));
    ASSERT_GT(q.size(), 0u);
    for (const auto& run : runs) {
      const int R = run.R;
      std::vector<std::string> args = {model, dir.file("mq"), dir.file("mb")};
      if (*run.threads != '\0') args.push_back(run.threads);
      fixtures::Run m = run_mpi(R, args, dir);
      ASSERT_EQ(m.status, 0) << c.name << ", R = " << R << " " << run.threads << ": " << m.err;
      EXPECT_TRUE(read_file(dir.file("mq")) == q)
          << c.name << ", R = " << R << " " << run.threads << ": Q differs";
      EXPECT_TRUE(read_file(dir.file("mb")) == b)
          << c.name << ", R = " << R << " " << run.threads << ": B differs";
      // No temporary is left beside the results.
      std::vector<std::string> names = listing(dir);
      for (const std::string& name : names)
        EXPECT_EQ(name.find(".harvo-"), std::string::npos)
            << c.name << ", R = " << R << ": " << name;
      std::remove(dir.file("mq").c_str());
      std::remove(dir.file("mb").c_str());
    }
  }
}

// Bad inputs and unwritable results: harvo-mpi fails with harvo's message on
// every process count, creates no result file and leaves earlier results
// alone (B's too when Q fails, and Q's when B fails).
TEST(HarvoMpi, FailuresLeaveNoResult) {
  TempDir dir;
  fixtures::Points line;
  for (int k = 0; k < 11; ++k) line.push_back({double(k), 0, 0});
  std::string nan_model = m_model(fixtures::unit_sphere(40));
  nan_model += "Vertex 99 0 nan 1\n";
  struct Case {
    const char* name;
    std::string model;  // empty: no model file at all
    std::string q, b;   // result paths (relative to the folder unless absolute)
    std::string message;
    int status = 1;
  } cases[] = {
      {"missing model", "", "q", "b", "cannot open the model file"},
      {"ten vertices", m_model(fixtures::unit_sphere(10)), "q", "b", "at least 11 are needed"},
      {"not finite", nan_model, "q", "b", "vertex 41 (counted from 1"},
      {"all at one place", m_model(fixtures::Points(12, std::vector<double>{1, 2, 3})), "q", "b",
       "average spacing of the points is 0"},
      {"no positive area", m_model(line), "q", "b", "no point has a positive area"},
      {"huge coordinates", m_model(fixtures::Points(12, std::vector<double>{1e300, 0, 0})), "q",
       "b", "coordinates up to 1e+300 overflow the squared distances"},
      {"spacing beyond the kernel", "Vertex 1 1e100 0 0\n" + m_model(fixtures::unit_sphere(40)),
       "q", "b", "; the kernel weights underflow"},
      {"unwritable Q", m_model(fixtures::unit_sphere(200)), "missing/q", "b",
       "could not write the Q file"},
      {"unwritable B", m_model(fixtures::unit_sphere(200)), "q", "missing/b",
       "could not write the B file"},
      {"B is a folder", m_model(fixtures::unit_sphere(200)), "q", "folder",
       "could not write the B file " + dir.file("folder") + ": Is a directory"},
      {"Q on a full device", m_model(fixtures::unit_sphere(200)), "/dev/full", "b",
       "could not write the Q file /dev/full: No space left on device"},
      {"Q = B", m_model(fixtures::unit_sphere(200)), "q", "q", "are the same file", 2},
  };
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
  for (const Case& c : cases) {
    const std::string model = dir.file("model.m");
    std::remove(model.c_str());
    if (!c.model.empty()) write_file(model, c.model);
    for (int R : {1, 3}) {
      write_file(dir.file("q"), "earlier q\n");
      write_file(dir.file("b"), "earlier b ");
      fixtures::Run m =
          run_mpi(R, {model, c.q[0] == '/' ? c.q : dir.file(c.q), dir.file(c.b)}, dir);
      EXPECT_EQ(m.status, c.status) << c.name << ", R = " << R;
      EXPECT_NE(m.err.find(c.message), std::string::npos)
          << c.name << ", R = " << R << ": " << m.err;
      // The message comes once, from rank 0, not from every process.
      EXPECT_EQ(m.err.find(c.message), m.err.rfind(c.message)) << c.name << ": " << m.err;
      EXPECT_EQ(read_file(dir.file("q")), "earlier q\n") << c.name << ", R = " << R;
      EXPECT_EQ(read_file(dir.file("b")), "earlier b ") << c.name << ", R = " << R;
      std::vector<std::string> names = listing(dir);
      std::sort(names.begin(), names.end());
      const std::vector<std::string> expected =
          c.model.empty() ? std::vector<std::string>{"b", "folder", "q"}
                          : std::vector<std::string>{"b", "folder", "model.m", "q"};
      EXPECT_EQ(names, expected) << c.name << ", R = " << R;
    }
  }
}

// PLY/OFF models are read as harvo reads them: the same bytes as harvo on the
// M model of the same points; a broken one fails with one line and no file.
TEST(HarvoMpi, PointFormatsAsHarvoReadsThem) {
  TempDir dir;
  const fixtures::Points pts = fixtures::unit_sphere(1500);
  write_file(dir.file("s.m"), m_model(pts));
  fixtures::Run h = fixtures::run_harvo({dir.file("s.m"), dir.file("q"), dir.file("b")}, dir);
  ASSERT_EQ(h.status, 0) << h.err;
  const std::string q = read_file(dir.file("q")), b = read_file(dir.file("b"));
  const std::string be = fixtures::point_file(pts, "ply_be");
  write_file(dir.file("s.ply"), be);
  write_file(dir.file("s.off"), fixtures::point_file(pts, "off"));
  for (const char* model : {"s.ply", "s.off"}) {
    fixtures::Run m = run_mpi(2, {dir.file(model), dir.file("mq"), dir.file("mb")}, dir);
    ASSERT_EQ(m.status, 0) << model << ": " << m.err;
    EXPECT_EQ(m.out.rfind("1500 vertices read.\n", 0), 0u) << model;
    EXPECT_TRUE(read_file(dir.file("mq")) == q) << model << ": Q differs";
    EXPECT_TRUE(read_file(dir.file("mb")) == b) << model << ": B differs";
  }
  write_file(dir.file("cut.ply"), be.substr(0, be.size() - 12));
  for (int R : {0, 2}) {
    fixtures::Run m = run_mpi(R, {dir.file("cut.ply"), dir.file("cq"), dir.file("cb")}, dir);
    EXPECT_EQ(m.status, 1) << "R = " << R;
    const std::string line = "harvo-mpi: the PLY file " + dir.file("cut.ply") +
                             " ends inside vertex 1500 of 1500 (truncated, or the header's "
                             "count is too large)\n";
    EXPECT_EQ(m.err.substr(0, line.size()), line) << "R = " << R;
    EXPECT_EQ(m.err.find(line, 1), std::string::npos) << m.err;  // once, from rank 0
    EXPECT_EQ(m.out, "") << "R = " << R;
    EXPECT_FALSE(file_exists(dir.file("cq")) || file_exists(dir.file("cb")));
  }
  fixtures::Run v = run_mpi(0, {"--version"}, dir);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("harvo-mpi ", 0), 0u) << v.out;
}

TEST(HarvoMpi, TooFewArgumentsOrABadThreadCount) {
  TempDir dir;
  fixtures::Run m = run_mpi(2, {"a.m", dir.file("q")}, dir);
  EXPECT_NE(m.status, 0);
  EXPECT_NE(m.err.find("expected three paths"), std::string::npos) << m.err;
  EXPECT_FALSE(file_exists(dir.file("q")));
  // Refused once (by rank 0), before anything is read.
  m = run_mpi(2, {"a.m", dir.file("q"), dir.file("b"), "--threads", "0"}, dir);
  EXPECT_NE(m.status, 0);
  const std::string line = "harvo-mpi: --threads needs a whole number from 1 to 4096, not '0'\n";
  EXPECT_NE(m.err.find(line), std::string::npos) << m.err;
  EXPECT_EQ(m.err.find(line), m.err.rfind(line)) << m.err;
  EXPECT_FALSE(file_exists(dir.file("q")));
}

// The bundled horse is unevenly sampled: harvo-mpi prints harvo's one
// warning line, and --adaptive gives harvo --adaptive's bytes.
TEST(HarvoMpi, UnevenSamplingLineAndAdaptiveAsHarvo) {
  TempDir dir;
  const std::string model = std::string(HARVO_DATA_DIR) + "/horse.m";
  auto warning = [](const std::string& err) {
    const std::size_t at = err.find("harvo: uneven sampling: ");
    return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
  };
  // The horse (sparse points and thin legs) and a slab of two sheets 0.04
  // apart (the kernel reaches across: the thin-parts line alone).
  fixtures::Points slab = fixtures::flat_patch(1500, 3);
  for (auto p : fixtures::flat_patch(1500, 4)) slab.push_back({p[0], p[1], 0.04});
  write_file(dir.file("slab.m"), m_model(slab));
  fixtures::Run h, m;
  for (const std::string& cloud : {model, dir.file("slab.m")}) {
    h = fixtures::run_harvo({cloud, dir.file("q"), dir.file("b")}, dir);
    ASSERT_EQ(h.status, 0) << h.err;
    ASSERT_NE(warning(h.err), "") << cloud << ": " << h.err;
    m = run_mpi(3, {cloud, dir.file("mq"), dir.file("mb")}, dir);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(warning(m.err), warning(h.err)) << cloud << ": " << m.err;
    EXPECT_EQ(m.err.find("harvo: uneven sampling: "), m.err.rfind("harvo: uneven sampling: "));
  }

  // --adaptive, and with the normals of the horse's faces.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--adaptive"}, std::vector<std::string>{"--adaptive", "--normals"}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {model, dir.file("q"), dir.file("b")});
    h = fixtures::run_harvo(args, dir);
    ASSERT_EQ(h.status, 0) << h.err;
    const std::string q = read_file(dir.file("q")), b = read_file(dir.file("b"));
    args.resize(options.size());
    args.insert(args.end(), {model, dir.file("mq"), dir.file("mb")});
    for (int R : {0, 3}) {
      m = run_mpi(R, args, dir);
      ASSERT_EQ(m.status, 0) << options.size() << " options, R = " << R << ": " << m.err;
      EXPECT_TRUE(read_file(dir.file("mq")) == q) << options.size() << ", R = " << R << ": Q differs";
      EXPECT_TRUE(read_file(dir.file("mb")) == b) << options.size() << ", R = " << R << ": B differs";
      EXPECT_EQ(warning(m.err), "");
    }
  }
}

// A coarse open sheet (much of it at the rim): harvo-mpi prints harvo's
// open-surface line, once, and no uneven-sampling line, as harvo.
TEST(HarvoMpi, OpenSurfaceLineAsHarvo) {
  TempDir dir;
  write_file(dir.file("sheet.m"), m_model(fixtures::flat_patch(1000, 4)));
  auto line = [](const std::string& err, const std::string& head) {
    const std::size_t at = err.find(head);
    if (at == std::string::npos) return std::string();
    EXPECT_EQ(at, err.rfind(head)) << err;
    return err.substr(at, err.find('\n', at) - at);
  };
  const fixtures::Run h = fixtures::run_harvo({dir.file("sheet.m"), dir.file("q"), dir.file("b")}, dir);
  ASSERT_EQ(h.status, 0) << h.err;
  const std::string open = line(h.err, "harvo: open surface: ");
  ASSERT_NE(open, "") << h.err;
  EXPECT_EQ(line(h.err, "harvo: uneven sampling: "), "") << h.err;
  const fixtures::Run m = run_mpi(3, {dir.file("sheet.m"), dir.file("mq"), dir.file("mb")}, dir);
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(line(m.err, "harvo: open surface: "), open) << m.err;
  EXPECT_EQ(line(m.err, "harvo: uneven sampling: "), "") << m.err;
}

namespace {

// The sampling lines of a run ("harvo: uneven sampling: ...", "harvo: open
// surface: ...") and its warning about B's digits (harvo-mpi's named as
// harvo's), in their order.
std::vector<std::string> sampling_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("harvo-mpi: warning: ", 0) == 0) line.replace(0, 9, "harvo");
    if (line.rfind("harvo: uneven sampling: ", 0) == 0 || line.rfind("harvo: open surface: ", 0) == 0 ||
        line.rfind("harvo: warning: ", 0) == 0)
      lines.push_back(line);
  }
  return lines;
}

}  // namespace

// Clouds with weakly coupled patches or pieces, and one with a separate
// piece that nothing couples: harvo-mpi prints harvo's sampling lines, the
// same text in the same order, however the rows are split.
TEST(HarvoMpi, WeakPatchesAndPiecesLinesAsHarvo) {
  fixtures::Points two_patches = fixtures::sphere_with_hanging_patch(6000, 0.25, 13, 0.3);
  for (auto p : fixtures::sphere_with_hanging_patch(0, 0.25, 10, 0.25)) {
    p[2] = -p[2];
    two_patches.push_back(p);
  }
  // The patches' points first: they fall in the first process's rows.
  fixtures::Points first = fixtures::sphere_with_hanging_patch(6000, 0.2, 13, 0.3);
  std::rotate(first.begin(), first.end() - 13, first.end());
  // The same 1e-7 the size: B's text keeps few digits, and the warning
  // about it follows the sampling line.
  fixtures::Points tiny = fixtures::sphere_with_hanging_patch(6000, 0.2, 13, 0.3);
  for (auto& p : tiny)
    for (double& x : p) x *= 1e-7;
  const struct {
    const char* name;
    fixtures::Points pts;
    const char* seen;  // in harvo's line ("": no sampling line)
    bool few_digits = false;  // harvo warns about B's digits too
  } cases[] = {
      {"13 points hung 2 h below a sphere", fixtures::sphere_with_hanging_patch(6000, 0.2, 13, 0.3),
       "13 points in 1 patch ("},
      {"the same, its points first", first, "13 points in 1 patch ("},
      {"the same, 1e-7 the size", tiny, "13 points in 1 patch (", true},
      {"two patches hung on either side", two_patches, "23 points in 2 patches ("},
      {"two sheets 0.12 apart", fixtures::two_sheets(1500, 0.12), "1500 points in 1 part ("},
      {"two sheets 0.30 apart (beyond the reach)", fixtures::two_sheets(1500, 0.30), ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("cloud.m"), m_model(c.pts));
    const fixtures::Run h = fixtures::run_harvo({dir.file("cloud.m"), dir.file("q"), dir.file("b")}, dir);
    ASSERT_EQ(h.status, 0) << c.name << ": " << h.err;
    const std::vector<std::string> want = sampling_lines(h.err);
    EXPECT_EQ(h.err.find("harvo: warning: ") != std::string::npos, c.few_digits) << c.name << ": " << h.err;
    if (*c.seen == '\0')
      EXPECT_EQ(h.err.find("harvo: uneven sampling: "), std::string::npos) << c.name << ": " << h.err;
    else
      ASSERT_NE(h.err.find(c.seen), std::string::npos) << c.name << ": " << h.err;
    for (int R : {1, 2, 3}) {
      const fixtures::Run m = run_mpi(R, {dir.file("cloud.m"), dir.file("mq"), dir.file("mb")}, dir);
      ASSERT_EQ(m.status, 0) << c.name << ", R = " << R << ": " << m.err;
      EXPECT_EQ(sampling_lines(m.err), want) << c.name << ", R = " << R << ": " << m.err;
      EXPECT_TRUE(read_file(dir.file("mq")) == read_file(dir.file("q"))) << c.name << ", R = " << R;
    }
  }
}

// --quiet (-q): no text on either stream from any process, the same files;
// a failure still prints its line (once) and sets the exit status.
TEST(HarvoMpi, QuietPrintsNothingButFailures) {
  TempDir dir;
  const std::string horse = std::string(HARVO_DATA_DIR) + "/horse.m";
  write_file(dir.file("one.m"), m_model(fixtures::Points(12, std::vector<double>{1, 2, 3})));
  const struct {
    int R;
    std::vector<std::string> options;
    std::string model, err;  // err: the one failure line expected, or empty
  } runs[] = {
      {0, {"--quiet", "--threads=2"}, horse, ""},
      {3, {"-q", "--threads=1"}, horse, ""},
      {3, {"--adaptive", "--quiet", "--threads=1"}, horse, ""},
      {2, {"--quiet", "--threads=1"}, dir.file("one.m"), "average spacing of the points is 0"},
  };
  for (const auto& run : runs) {
    std::vector<std::string> args = run.options;
    args.erase(std::remove_if(args.begin(), args.end(),
                              [](const std::string& a) { return a == "--quiet" || a == "-q"; }),
               args.end());
    args.insert(args.end(), {run.model, dir.file("q"), dir.file("b")});
    if (run.err.empty()) {
      ASSERT_EQ(fixtures::run_harvo(args, dir).status, 0);
    }
    args = run.options;
    args.insert(args.end(), {run.model, dir.file("mq"), dir.file("mb")});
    const fixtures::Run m = run_mpi(run.R, args, dir);
    const std::string what = "R = " + std::to_string(run.R) + " " + run.options[0];
    EXPECT_EQ(m.out, "") << what;
    if (run.err.empty()) {
      ASSERT_EQ(m.status, 0) << what << ": " << m.err;
      EXPECT_EQ(m.err, "") << what;
      EXPECT_TRUE(read_file(dir.file("mq")) == read_file(dir.file("q"))) << what << ": Q differs";
      EXPECT_TRUE(read_file(dir.file("mb")) == read_file(dir.file("b"))) << what << ": B differs";
    } else {
      EXPECT_EQ(m.status, 1) << what;
      EXPECT_NE(m.err.find(run.err), std::string::npos) << what << ": " << m.err;
      EXPECT_EQ(m.err.find(run.err), m.err.rfind(run.err)) << what << ": " << m.err;
      EXPECT_FALSE(file_exists(dir.file("mq")) || file_exists(dir.file("mb"))) << what;
    }
    std::remove(dir.file("mq").c_str());
    std::remove(dir.file("mb").c_str());
  }
}

// -h/--help and --version count wherever they stand; an unknown option is
// refused once; none of them writes a file.
TEST(HarvoMpi, HelpVersionAndUnknownOptionsAnywhere) {
  TempDir dir;
  const std::string q = dir.file("q"), b = dir.file("b");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start, err_line;
  };
  const Case cases[] = {
      {{"a.m", q, b, "--version"}, 0, "harvo-mpi ", ""},
      {{"a.m", "--help", q, b}, 0, "Usage: [mpirun -np R] harvo-mpi [options]", ""},
      {{"a.m", q, b, "--bogus"},
       2,
       "",
       "harvo-mpi: unknown option --bogus (harvo-mpi --help lists the options)\n"},
      {{"a.m", q, b, "--normals"},
       2,
       "",
       "harvo-mpi: --normals works only with --adaptive (the default operator takes no "
       "normals)\n"},
      // A cloud has no faces and no normals to give.
      {{"--adaptive", dir.file("c.xyz"), q, b, "--normals"},
       1,
       "",
       "harvo-mpi: the model file " + dir.file("c.xyz") +
           " has no faces and no vertex normals; --normals needs one or the other\n"},
  };
  {
    std::string cloud;
    for (int k = 0; k < 16; ++k)
      cloud += std::to_string(k % 4) + " " + std::to_string(k / 4) + " 0\n";
    fixtures::write_file(dir.file("c.xyz"), cloud);
  }
  for (const Case& c : cases) {
    const fixtures::Run m = run_mpi(2, c.args, dir);
    EXPECT_EQ(m.status, c.status) << c.args[3] << ": " << m.err;
    EXPECT_EQ(m.out.rfind(c.out_start, 0), 0u) << m.out;
    if (!c.err_line.empty()) {
      EXPECT_EQ(m.err.find(c.err_line), 0u) << m.err;
      EXPECT_EQ(m.err.find(c.err_line, 1), std::string::npos) << m.err;  // rank 0 only
    }
    EXPECT_FALSE(file_exists(q) || file_exists(b));
  }
}

// harvo-mpi killed at each rename of rank 0's commit (the test hook of
// StagedOutputs): Q and B are each the earlier file or the whole new one,
// the reader refuses the pair after every such kill (the commit record
// stays from before the first rename to after the last), and the next run
// puts its pair in place with no hidden file left. The earlier pair is
// harvo's for another cloud of as many points.
TEST(HarvoMpi, AKillAtEachRenameNeverLeavesAMixedPairThatIsRead) {
  TempDir dir;
  write_file(dir.file("old.m"), m_model(fixtures::unit_sphere(300, 7)));
  write_file(dir.file("new.m"), m_model(fixtures::unit_sphere(300, 8)));
  const std::string q = dir.file("q"), b = dir.file("b");
  ASSERT_EQ(fixtures::run_harvo({dir.file("old.m"), q, b}, dir).status, 0);
  const std::string old_q = read_file(q), old_b = read_file(b);
  ASSERT_EQ(run_mpi(2, {dir.file("new.m"), q, b}, dir).status, 0);
  const std::string new_q = read_file(q), new_b = read_file(b);
  for (int at = 1; at <= 3; ++at) {
    write_file(q, old_q);
    write_file(b, old_b);
    setenv("HARVO_TEST_KILL_AT_RENAME", std::to_string(at).c_str(), 1);
    const fixtures::Run killed = run_mpi(2, {dir.file("new.m"), q, b}, dir);
    unsetenv("HARVO_TEST_KILL_AT_RENAME");
    EXPECT_NE(killed.status, 0) << "kill at rename " << at;
    const std::string got_q = read_file(q), got_b = read_file(b);
    EXPECT_TRUE(got_q == old_q || got_q == new_q) << "kill at rename " << at;
    EXPECT_TRUE(got_b == old_b || got_b == new_b) << "kill at rename " << at;
    EXPECT_EQ(got_q == new_q, at >= 2) << "kill at rename " << at;
    EXPECT_EQ(got_b == new_b, at >= 3) << "kill at rename " << at;
    std::vector<double> B, S;
    std::vector<uint32_t> I, J;
    harvo::ReadFailure failure;
    EXPECT_FALSE(harvo::read_result_pair(q, b, B, I, J, S, failure)) << "kill at rename " << at;
    EXPECT_EQ(failure.kind, harvo::ReadFailure::kInterrupted) << failure.message;
    EXPECT_NE(failure.message.find("run harvo-mpi again"), std::string::npos) << failure.message;

    EXPECT_EQ(run_mpi(2, {dir.file("new.m"), q, b}, dir).status, 0);
    EXPECT_EQ(read_file(q), new_q);
    EXPECT_EQ(read_file(b), new_b);
    EXPECT_TRUE(harvo::read_result_pair(q, b, B, I, J, S, failure)) << failure.message;
    std::vector<std::string> names = listing(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b", "new.m", "old.m", "q"})) << "kill at " << at;
  }
}

// harvo-mpi stopped by each stop signal at known points of rank 0's staged
// outputs (the test hook HARVO_TEST_SIGNAL_AT: "staged" right after a
// temporary was made, "commit" with Q and B written): no hidden file left,
// the earlier pair as it was, the line once (rank 0's), and without mpirun
// the status 128 + N (under mpirun the status is mpirun's own).
TEST(HarvoMpi, AStopSignalRemovesTheTemporariesAndSaysSoInOneLine) {
  TempDir dir;
  write_file(dir.file("s.m"), m_model(fixtures::unit_sphere(300, 8)));
  const std::string q = dir.file("q"), b = dir.file("b");
  const int signals[] = {SIGTERM, SIGHUP, SIGINT, SIGXFSZ};
  for (int R : {0, 2}) {
    for (const char* point : {"staged", "commit"}) {
      for (int sig : signals) {
        write_file(q, "earlier q\n");
        write_file(b, "earlier b\n");
        const std::string what =
            "R " + std::to_string(R) + " " + point + " signal " + std::to_string(sig);
        setenv("HARVO_TEST_SIGNAL_AT", (std::string(point) + ":" + std::to_string(sig)).c_str(), 1);
        setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);  // as run_mpi does
        setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
        const fixtures::Run r =
            R == 0 ? fixtures::run_shell_status("", HARVO_MPI_BINARY, {dir.file("s.m"), q, b}, dir)
                   : run_mpi(R, {dir.file("s.m"), q, b}, dir);
        unsetenv("HARVO_TEST_SIGNAL_AT");
        if (R == 0) {
          EXPECT_EQ(r.status, 128 + sig) << what << ": " << r.err;
        } else {
          EXPECT_NE(r.status, 0) << what;
        }
        const std::string line = sig == SIGXFSZ ? "harvo-mpi: file too large: stopped by"
                                                : "harvo-mpi: stopped by SIG";
        const std::size_t at = r.err.find(line);
        EXPECT_NE(at, std::string::npos) << what << ": " << r.err;
        EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << what << ": " << r.err;
        EXPECT_EQ(read_file(q), "earlier q\n") << what;
        EXPECT_EQ(read_file(b), "earlier b\n") << what;
        std::vector<std::string> names = listing(dir);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"b", "q", "s.m"})) << what;
      }
    }
  }
}

namespace {

// The lines of a run's standard error that are the programs' own or the MPI
// library's file layer's (mpirun's banner about a failed process left out),
// with the program's name made "harvo".
std::vector<std::string> own_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("harvo-mpi: ", 0) == 0) line = "harvo: " + line.substr(11);
    if (line.rfind("harvo: ", 0) == 0 || line.rfind("mca_", 0) == 0) lines.push_back(line);
  }
  return lines;
}

}  // namespace

// A run that failed has said so; when mpirun then stops the processes still
// running with SIGTERM (here each one takes it right after its failure),
// nothing adds "stopped by SIGTERM" to the failure's line.
TEST(HarvoMpi, ASignalAfterAFailureAddsNoLine) {
  TempDir dir;
  write_file(dir.file("ten.m"), m_model(fixtures::unit_sphere(10)));
  const std::vector<std::string> args = {dir.file("ten.m"), dir.file("q"), dir.file("b")};
  const std::vector<std::string> said = own_lines(run_mpi(1, args, dir).err);
  ASSERT_FALSE(said.empty());
  EXPECT_NE(said[0].find("at least 11 are needed"), std::string::npos);
  setenv("HARVO_TEST_SIGNAL_AT", "said:15", 1);
  for (int R : {1, 3}) {
    const fixtures::Run m = run_mpi(R, args, dir);
    EXPECT_NE(m.status, 0) << "R = " << R;
    EXPECT_EQ(own_lines(m.err), said) << "R = " << R << ": " << m.err;
  }
  unsetenv("HARVO_TEST_SIGNAL_AT");
}

// One point far from the rest sets the width: rank 0 says so once, in
// harvo's words and before its other lines, and the run goes on as harvo's
// does.
TEST(HarvoMpi, AWidthSetByAFarPointIsSaidOnceAsHarvoSaysIt) {
  TempDir dir;
  fixtures::Points pts = fixtures::unit_sphere(1500);
  pts.push_back({1e4, 0, 0});
  write_file(dir.file("far.m"), m_model(pts));
  const fixtures::Run h = fixtures::run_harvo({dir.file("far.m"), "/dev/null", dir.file("b")}, dir);
  ASSERT_EQ(h.status, 0) << h.err;
  const std::vector<std::string> expected = own_lines(h.err);
  ASSERT_FALSE(expected.empty()) << h.err;
  EXPECT_EQ(expected[0].rfind("harvo: the kernel width is set by 1 far point: ", 0), 0u);
  for (int R : {1, 3}) {
    const fixtures::Run m = run_mpi(R, {dir.file("far.m"), dir.file("mq"), dir.file("mb")}, dir);
    EXPECT_EQ(m.status, 0) << "R = " << R << ": " << m.err;
    const std::vector<std::string> lines = own_lines(m.err);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), expected[0]), 1) << "R = " << R << ": " << m.err;
    EXPECT_EQ(lines.empty() ? "" : lines[0], expected[0]) << "R = " << R;
    EXPECT_EQ(read_file(dir.file("mb")), read_file(dir.file("b"))) << "R = " << R;
  }
}

// On a file system too small for Q, harvo-mpi ends as harvo does, with
// harvo's lines (its own name first) and the folder as it was: a Q that the
// rows' outlook finds too large is refused before any row is made, and a Q
// within the estimate but beyond the disk is refused when its blocks are
// reserved, before any line is written, so that no line of the MPI
// library's file layer comes from any process.
TEST(HarvoMpi, OnAFileSystemTooSmallForQTheLinesOfHarvo) {
  TempDir dir;
  write_file(dir.file("s.m"), m_model(fixtures::unit_sphere(1500)));
  ASSERT_EQ(fixtures::run_harvo({dir.file("s.m"), dir.file("q"), dir.file("b")}, dir).status, 0);
  const std::size_t q_bytes = read_file(dir.file("q")).size();
  fixtures::SmallFolder small(2 * q_bytes);
  if (!small.mounted()) GTEST_SKIP() << "no small file system to fill: " << small.why();
  const std::string q = small.file("q"), b = small.file("b");
  struct Case {
    const char* name;
    std::size_t free_bytes;
    std::string line;  // the first of the program's lines
  } cases[] = {
      {"refused by the outlook", q_bytes / 2, "harvo: Q would take about "},
      {"beyond the disk", q_bytes - (64 << 10),
       "harvo: could not write the Q file " + q + ": No space left on device; " + q + " and " + b +
           " are left as they were"},
  };
  for (const Case& c : cases) {
    std::remove(small.file("filler").c_str());
    write_file(small.file("filler"), std::string(2 * q_bytes - c.free_bytes, 'x'));
    const fixtures::Run h = fixtures::run_harvo({dir.file("s.m"), q, b}, dir);
    EXPECT_EQ(h.status, 1) << c.name << ": " << h.err;
    const std::vector<std::string> expected = own_lines(h.err);
    ASSERT_FALSE(expected.empty()) << c.name << ": " << h.err;
    EXPECT_EQ(expected[0].rfind(c.line, 0), 0u) << c.name << ": " << h.err;
    for (int R : {0, 2}) {
      const fixtures::Run m = run_mpi(R, {dir.file("s.m"), q, b}, dir);
      EXPECT_EQ(m.status, 1) << c.name << ", R = " << R << ": " << m.err;
      EXPECT_EQ(own_lines(m.err), expected) << c.name << ", R = " << R << ": " << m.err;
      EXPECT_FALSE(file_exists(q) || file_exists(b)) << c.name << ", R = " << R;
      EXPECT_EQ(system(("test \"$(ls -A '" + small.path() + "')\" = filler").c_str()), 0)
          << c.name << ", R = " << R << ": a temporary was left";
    }
  }
}

// npz and mtx (by QFILE's extension or --format): harvo-mpi's files have
// harvo's bytes for 1 to 4 processes, the npz archive's parts and CRCs
// put together from every process's rows, mtx's lines at their offsets;
// one cloud's Q is symmetric entry by entry, so that mtx's exact check
// across the processes decides it too. --adaptive writes them on rank 0.
TEST(HarvoMpi, NpzAndMtxHaveHarvosBytes) {
  const Cloud clouds[] = {
      {"sphere", m_model(fixtures::unit_sphere(3000)), false},
      {"patch with a rim", m_model(fixtures::flat_patch(1500)), false},
      {"small sphere", m_model(fixtures::unit_sphere(300)), false},
      {"horse", std::string(HARVO_DATA_DIR) + "/horse.m", true},
  };
  // The files' names (mq: harvo-mpi's) and the options that choose them.
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string q, b;  // b empty: not given
  } formats[] = {
      {"npz", {}, "q.npz", ""},
      {"--format npz, BFILE -", {"--format", "npz"}, "q", "-"},
      {"mtx", {}, "q.mtx", "b.mtx"},
      {"--format=mtx", {"--format=mtx"}, "q", "b"},
  };
  const struct {
    int R;
    const char* threads;
  } runs[] = {{0, "--threads=2"}, {1, ""}, {2, "--threads=3"}, {4, "--threads=1"}};
  bool symmetric_seen = false;
  for (const Cloud& c : clouds) {
    TempDir dir;
    std::string model = c.model;
    if (!c.is_path) {
      model = dir.file("model.m");
      write_file(model, c.model);
    }
    for (const auto& f : formats) {
      const std::string what = std::string(c.name) + ", " + f.name;
      auto args = [&](const std::string& prefix) {
        std::vector<std::string> a = f.options;
        a.push_back(model);
        a.push_back(dir.file(prefix + f.q));
        if (!f.b.empty()) a.push_back(f.b == "-" ? "-" : dir.file(prefix + f.b));
        return a;
      };
      fixtures::Run h = fixtures::run_harvo(args(""), dir);
      ASSERT_EQ(h.status, 0) << what << ": " << h.err;
      const std::string q = read_file(dir.file(f.q));
      const std::string b = f.b.empty() || f.b == "-" ? "" : read_file(dir.file(f.b));
      ASSERT_GT(q.size(), 0u) << what;
      if (q.rfind("%%MatrixMarket matrix coordinate real symmetric", 0) == 0) symmetric_seen = true;
      for (const auto& run : runs) {
        std::vector<std::string> a = args("m");
        if (*run.threads != '\0') a.push_back(run.threads);
        fixtures::Run m = run_mpi(run.R, a, dir);
        const std::string at = what + ", R = " + std::to_string(run.R);
        ASSERT_EQ(m.status, 0) << at << ": " << m.err;
        EXPECT_TRUE(read_file(dir.file("m" + f.q)) == q) << at << ": Q differs";
        if (!b.empty()) {
          EXPECT_TRUE(read_file(dir.file("m" + f.b)) == b) << at << ": B differs";
        }
        for (const std::string& name : listing(dir))
          EXPECT_EQ(name.find(".harvo-"), std::string::npos) << at << ": " << name;
        std::remove(dir.file("m" + f.q).c_str());
        if (!b.empty()) std::remove(dir.file("m" + f.b).c_str());
      }
    }
  }
  EXPECT_TRUE(symmetric_seen) << "no cloud gave a symmetric Q: the exact check went untried";

  TempDir dir;
  const std::string horse = std::string(HARVO_DATA_DIR) + "/horse.m";
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"q.npz"}, std::vector<std::string>{"q.mtx", "b.mtx"}}) {
    std::vector<std::string> h = {"--adaptive", horse}, m = h;
    for (const std::string& name : names) {
      h.push_back(dir.file(name));
      m.push_back(dir.file("m" + name));
    }
    ASSERT_EQ(fixtures::run_harvo(h, dir).status, 0);
    const fixtures::Run run = run_mpi(3, m, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string& name : names)
      EXPECT_TRUE(read_file(dir.file("m" + name)) == read_file(dir.file(name)))
          << "--adaptive " << name << " differs";
  }
}

// What harvo-mpi does not write is refused before any work, in one line
// (exit 2), as are harvo's refusals of the format and the paths; a write
// that fails leaves no result and says which file failed.
TEST(HarvoMpi, BinaryRefusalsAndFailedWrites) {
  TempDir dir;
  write_file(dir.file("s.m"), m_model(fixtures::unit_sphere(400)));
  const std::string model = dir.file("s.m");
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string line;
  } cases[] = {
      {"mat", {model, dir.file("q.mat")}, 2,
       "harvo-mpi: harvo-mpi does not write MAT files (their Q is stored by columns, to which "
       "every process's rows contribute): write --format npz or mtx, or the .mat with harvo\n"},
      {"--compress", {"--compress", model, dir.file("q.npz")}, 2,
       "--compress is not taken (deflated parts have sizes known only at the end)"},
      {"--compress with mtx", {"--compress", model, dir.file("q.mtx"), dir.file("b.mtx")}, 2,
       "harvo-mpi: --compress works only with --format npz (the mtx files are not compressed)\n"},
      {"npz with a BFILE", {model, dir.file("q.npz"), dir.file("b")}, 2,
       "holds B as well: give - as BFILE or leave it out"},
      {"mtx without BFILE", {model, dir.file("q.mtx")}, 2,
       "harvo-mpi: expected three paths: the M model to read, the Q file and the B file"},
      {"unknown format", {"--format", "csv", model, dir.file("q"), dir.file("b")}, 2,
       "harvo-mpi: --format needs text, npz, mtx or mat, not 'csv'\n"},
      {"npz on a full device", {model, "/dev/full", "-", "--format=npz"}, 1,
       "harvo-mpi: could not write the Q file /dev/full: No space left on device; /dev/full is "
       "left as it was\n"},
      {"mtx B unwritable", {model, dir.file("q.mtx"), dir.file("missing/b.mtx")}, 1,
       "could not write the B file " + dir.file("missing/b.mtx")},
  };
  for (const auto& c : cases)
    for (int R : {1, 3}) {
      const fixtures::Run m = run_mpi(R, c.args, dir);
      const std::string at = std::string(c.name) + ", R = " + std::to_string(R);
      EXPECT_EQ(m.status, c.status) << at << ": " << m.err;
      EXPECT_NE(m.err.find(c.line), std::string::npos) << at << ": " << m.err;
      EXPECT_EQ(m.err.find(c.line), m.err.rfind(c.line)) << at << ": " << m.err;
      std::vector<std::string> names = listing(dir);
      EXPECT_EQ(names, std::vector<std::string>{"s.m"}) << at;
    }
}
