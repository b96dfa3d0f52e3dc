// harvo --format npz|mtx|mat (and by QFILE's extension), run as a user runs
// it: the files hold the operator's doubles bit for bit, equal the text to
// its twenty decimals, are the same for every number of threads, and a
// wrong command line writes nothing.
#include <cmath>
#include <cstring>

#include "api/compute_operator.h"
#include "api/result_files.h"
#include "base/console_sink.h"
#include "io/result_reader.h"
#include "tests/fixtures.h"

using fixtures::file_exists;
using fixtures::read_file;
using fixtures::run_harvo;
using fixtures::TempDir;
using fixtures::write_file;

namespace {

struct Loaded {
  harvo::QRows q;
  std::vector<double> B;
};

Loaded load(const std::string& q, const std::string& b) {
  Loaded l;
  harvo::ReadFailure failure;
  EXPECT_TRUE(harvo::read_results(q, b, l.q, l.B, failure)) << failure.message;
  return l;
}

template <class A, class B>
bool same_bits(const A& a, const B& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

TEST(BinaryFormats, EachFormatHoldsTheOperatorsDoublesAndTheTextsNumbers) {
  TempDir dir;
  const fixtures::Points points = fixtures::unit_sphere(600, 7);
  write_file(dir.file("s.m"), fixtures::m_model(points));
  // The operator in memory: the doubles the text prints.
  harvo::OperatorChoice choice;
  choice.threads = 2;
  harvo::ComputedOperator op(points, choice);
  harvo::SilentSink silent;
  ASSERT_TRUE(op.compute(silent).ok());
  const harvo::QRows exact = harvo::operator_rows(op);
  const std::vector<double> exact_b = op.B();

  ASSERT_EQ(run_harvo({"-q", dir.file("s.m"), dir.file("q.txt"), dir.file("b.txt")}, dir).status, 0);
  const Loaded text = load(dir.file("q.txt"), dir.file("b.txt"));

  struct Case {
    std::vector<std::string> args;  // after the model
    std::string q, b;               // what the reader is given
  };
  const std::vector<Case> cases = {
      {{dir.file("q.npz")}, dir.file("q.npz"), "-"},
      {{"--compress", dir.file("qc.npz"), "-"}, dir.file("qc.npz"), "-"},
      {{dir.file("q.mat")}, dir.file("q.mat"), "-"},
      {{dir.file("q.mtx"), dir.file("b.mtx")}, dir.file("q.mtx"), dir.file("b.mtx")},
      {{"--format=npz", dir.file("npz.bin")}, dir.file("npz.bin"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    std::vector<std::string> args = {"--threads", "3", dir.file("s.m")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const fixtures::Run r = run_harvo(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string tail = "saving q matrix to: " + c.q + "\nsaving b matrix to: " +
                             (c.b == "-" || c.b.empty() ? c.q : c.b) + "\n";
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail);
    if (c.b.empty()) continue;  // not a name the reader knows: load_npz's (python tests)
    const Loaded got = load(c.q, c.b);
    EXPECT_EQ(got.q.indptr, exact.indptr);
    EXPECT_EQ(got.q.indices, exact.indices);
    EXPECT_TRUE(same_bits(got.q.data, exact.data));
    EXPECT_TRUE(same_bits(got.B, exact_b));
    // The text: the same pairs, each value within its twenty decimals.
    ASSERT_EQ(got.q.indices, text.q.indices);
    for (std::size_t k = 0; k < got.q.data.size(); ++k)
      ASSERT_LE(std::fabs(got.q.data[k] - text.q.data[k]), 5.1e-21 + 1e-16 * std::fabs(text.q.data[k]))
          << k;
    for (std::size_t k = 0; k < got.B.size(); ++k)
      ASSERT_LE(std::fabs(got.B[k] - text.B[k]), 5.1e-21 + 1e-16 * got.B[k]) << k;
  }
  // One thread or three, by extension or by --format: the same bytes.
  ASSERT_EQ(run_harvo({"-q", "--threads", "1", "--format", "npz", dir.file("s.m"),
                       dir.file("one.npz"), "-"},
                      dir)
                .status,
            0);
  EXPECT_EQ(read_file(dir.file("one.npz")), read_file(dir.file("q.npz")));
  EXPECT_EQ(read_file(dir.file("npz.bin")), read_file(dir.file("q.npz")));
}

TEST(BinaryFormats, AWrongCommandLineIsOneLineAndWritesNothing) {
  TempDir dir;
  write_file(dir.file("s.m"), fixtures::m_model(fixtures::unit_sphere(200, 3)));
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::string m = dir.file("s.m"), q = dir.file("out.npz");
  const std::vector<Case> cases = {
      {{m, q, dir.file("b.txt")}, "holds B as well: give - as BFILE or leave it out"},
      {{"--format", "mat", m, dir.file("out.txt"), dir.file("b.txt")}, "holds B as well"},
      {{"--compress", m, dir.file("out.mtx"), dir.file("b.mtx")}, "--compress works only with"},
      {{m, dir.file("out.mtx")}, "expected three paths"},
      {{"--format", "npy", m, q}, "--format needs text, npz, mtx or mat, not 'npy'"},
      {{m, q, "--format"}, "--format needs text, npz, mtx or mat"},
  };
  for (const Case& c : cases) {
    const fixtures::Run r = run_harvo(c.args, dir);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    for (const char* name : {"out.npz", "out.txt", "out.mtx", "b.txt", "b.mtx"})
      EXPECT_FALSE(file_exists(dir.file(name))) << name;
  }
  // A failed run leaves an earlier file as it was: too few points.
  write_file(q, "earlier");
  write_file(dir.file("few.m"), fixtures::m_model(fixtures::unit_sphere(5, 3)));
  EXPECT_EQ(run_harvo({"-q", dir.file("few.m"), q}, dir).status, 1);
  EXPECT_EQ(read_file(q), "earlier");
}
