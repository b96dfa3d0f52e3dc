// The operator on threads: the same bytes (Q, B, the console text and its
// order across the two streams) for every number of threads, equal to the
// one-thread assembly of the operator core, also when computed in parts; the ordered hand-over of blocks
// when a block fails or the writer refuses; the CPUs a process may use;
// --threads on the command line.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "compat/harvo.h"
#include "operator/operator_core.h"
#include "base/parallel_blocks.h"
#include "operator/sampling_report.h"
#include "operator/slot_runs.h"
#include "operator/streamed_operator.h"
#include "operator/visit_order.h"
#include "io/writers.h"
#include "tests/fixtures.h"

namespace {

using fixtures::TempDir;

// Keeps both streams in one text, each piece tagged with its stream, so that
// the order across the streams is compared too.
class TaggingSink final : public harvo::ConsoleSink {
 public:
  void out(std::string_view text) override { add('O', text); }
  void err(std::string_view text) override { add('E', text); }
  std::string text;

 private:
  void add(char stream, std::string_view piece) {
    text += stream;
    text.append(piece);
    text += '\x1f';
  }
};

// A cloud whose rows say things: a flat patch (rim points: unbounded cells,
// boundary lines after the repair) with every 40th vertex repeated (the
// repeated-vertex count, "Containing duplicated points"). 1500 points are
// twelve blocks of rows, so that seven threads finish them out of order.
fixtures::Points talkative_cloud() {
  fixtures::Points pts = fixtures::flat_patch(1460, 7);
  for (std::size_t k = 0; k < 1460 && pts.size() < 1500; k += 40) pts.push_back(pts[k]);
  return pts;
}

struct Result {
  bool ok = false;
  std::string console, q;
  std::vector<double> B;
  std::vector<uint32_t> I, J;
  std::vector<double> S;
  harvo::SamplingFigure sampling;
  std::vector<uint64_t> sizes;
  std::vector<std::vector<std::pair<uint32_t, double>>> rows;
  // The rows again from sorted_row_blocks, whose blocks (in any order)
  // must tile the rows, their counts the rows'.
  std::vector<std::vector<std::pair<uint32_t, double>>> block_rows;
  bool blocks_in_order = true;
};

// The one-thread assembly: build_operator, then save_IJS.
Result assembled(const fixtures::Points& pts, const TempDir& dir) {
  Result r;
  TaggingSink sink;
  harvo::OperatorDetails details;
  r.ok = harvo::build_operator(pts, r.I, r.J, r.S, r.B, sink, nullptr, &details).ok() &&
         save_IJS(dir.file("q-assembled").c_str(), r.I, r.J, r.S, sink);
  if (r.ok)
    r.sampling = harvo::sampling_figure(pts, r.I, r.J, r.B, details.width.h, details.spacing_terms);
  r.console = sink.text;
  r.q = fixtures::read_file(dir.file("q-assembled"));
  return r;
}

// The streamed operator on `threads` threads: Q to a file, then once more
// as triplets (the Python module's form).
Result streamed(const fixtures::Points& pts, unsigned threads, const TempDir& dir) {
  Result r;
  TaggingSink sink;
  harvo::StreamedOperator op(pts, threads);
  const std::string path = dir.file("q-" + std::to_string(threads));
  r.ok = op.areas(sink).ok() && save_IJS_streamed(
                                    path.c_str(), [&](int fd) { return op.write_q(fd); }, sink);
  r.console = sink.text;
  r.q = fixtures::read_file(path);
  r.B = op.B();
  if (r.ok) {
    r.sampling = harvo::sampling_figure_from_counts(op.close_counts(), op.B(), op.width().h,
                                                    op.spacing_terms());
    op.triplets(r.I, r.J, r.S);
    // And as sorted rows (the module's compressed rows), with their sizes.
    r.sizes = op.row_sizes();
    r.rows.resize(pts.size());
    std::mutex mutex;
    op.sorted_rows(
        [&](std::size_t i, const uint32_t* columns, const double* values, std::size_t count) {
          std::lock_guard<std::mutex> lock(mutex);
          for (std::size_t k = 0; k < count; ++k) r.rows[i].emplace_back(columns[k], values[k]);
        });
    // Blocks in any order: collected, then put in row order.
    std::map<std::size_t, std::vector<std::vector<std::pair<uint32_t, double>>>> blocks;
    op.sorted_row_blocks([&](std::size_t first, std::size_t end, const uint32_t* columns,
                             const double* values, std::size_t count) {
      std::lock_guard<std::mutex> lock(mutex);
      auto& rows = blocks[first];
      std::size_t k = 0;
      for (std::size_t i = first; i < end && i < r.sizes.size(); ++i) {
        rows.emplace_back();
        for (uint64_t c = 0; c < r.sizes[i] && k < count; ++c, ++k)
          rows.back().emplace_back(columns[k], values[k]);
      }
      if (k != count || end <= first || rows.size() != end - first) r.blocks_in_order = false;
      return true;
    });
    std::size_t next = 0;
    for (auto& block : blocks) {
      if (block.first != next) r.blocks_in_order = false;
      next = block.first + block.second.size();
      for (auto& row : block.second) r.block_rows.push_back(std::move(row));
    }
    if (next != pts.size()) r.blocks_in_order = false;
  }
  return r;
}

// The triplets' rows, 0-based, each sorted by column (no pair repeats).
std::vector<std::vector<std::pair<uint32_t, double>>> sorted_rows_of(const Result& r) {
  std::vector<std::vector<std::pair<uint32_t, double>>> rows(r.B.size());
  for (std::size_t k = 0; k < r.S.size(); ++k) rows[r.I[k] - 1].emplace_back(r.J[k] - 1, r.S[k]);
  for (auto& row : rows) std::sort(row.begin(), row.end());
  return rows;
}

// The code that carries a row's slots from the areas pass to the Q pass
// gives back every sequence exactly: runs, single slots, steps back, gaps
// across the varints' byte lengths, the largest slots, no slots at all.
TEST(Threads, SlotRunsGiveBackTheSlots) {
  const std::vector<std::vector<uint32_t>> cases = {{},
                                                    {0},
                                                    {5, 6, 7, 8, 20, 21, 22, 300, 301},
                                                    {9, 8, 7, 100, 3},
                                                    {127, 128, 16383, 16384, 2097151, 2097152},
                                                    {UINT32_MAX - 1, UINT32_MAX, 0, UINT32_MAX}};
  std::vector<uint8_t> code;
  std::vector<std::size_t> ends;
  for (const auto& slots : cases) {
    harvo::SlotRuns::encode(slots, code);
    ends.push_back(code.size());
  }
  std::vector<uint32_t> back = {42};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    harvo::SlotRuns::decode(code.data() + (k == 0 ? 0 : ends[k - 1]), back);
    EXPECT_EQ(back, cases[k]) << "case " << k;
  }
  // Ascending runs take a few bytes each, not a few per slot.
  std::vector<uint32_t> runs;
  for (uint32_t start : {1000u, 1040u, 5000u})
    for (uint32_t k = 0; k < 30; ++k) runs.push_back(start + k);
  code.clear();
  harvo::SlotRuns::encode(runs, code);
  EXPECT_LE(code.size(), 10u);
}

// The visits of a range (the whole, or one process's share of it) take each
// index of the range once, part by part in member order, in blocks of at
// most the block size that never cross a part, the last block of each part
// marked.
TEST(Threads, VisitsInPartsCoverTheRangeInMemberOrder) {
  std::vector<uint32_t> member(1000);
  for (uint32_t k = 0; k < member.size(); ++k) member[k] = (k * 617u) % 1000u;  // a permutation
  struct Case {
    std::size_t lo, hi, parts, block;
  };
  for (const Case& c : {Case{0, 1000, 16, 8}, Case{333, 666, 4, 10}, Case{990, 1000, 16, 128},
                        Case{500, 500, 16, 8}, Case{1, 999, 1, 1000}}) {
    const std::string name = std::to_string(c.lo) + ".." + std::to_string(c.hi);
    const harvo::VisitOrder order = harvo::visit_in_parts(member, c.lo, c.hi, c.parts, c.block);
    ASSERT_EQ(order.visit.size(), c.hi - c.lo) << name;
    ASSERT_EQ(order.begin.size(), order.blocks() + 1) << name;
    EXPECT_EQ(order.begin.back(), c.hi - c.lo) << name;
    // The expected visits: the member order filtered to each part in turn.
    std::vector<uint32_t> want;
    for (std::size_t first = c.lo; first < c.hi; first += order.part)
      for (uint32_t j : member)
        if (j >= first && j < std::min(c.hi, first + order.part)) want.push_back(j);
    EXPECT_EQ(order.visit, want) << name;
    for (std::size_t b = 0; b < order.blocks(); ++b) {
      const std::size_t from = order.begin[b], to = order.begin[b + 1];
      ASSERT_LT(from, to) << name;
      EXPECT_LE(to - from, c.block) << name;
      const std::size_t part = (order.visit[from] - c.lo) / order.part;
      EXPECT_EQ((order.visit[to - 1] - c.lo) / order.part, part) << name << " block " << b;
      const bool last = to == c.hi - c.lo || (order.visit[to] - c.lo) / order.part != part;
      EXPECT_EQ(order.closes_part[b] != 0, last) << name << " block " << b;
    }
  }
}

TEST(Threads, SameBytesAsTheAssemblyForEveryThreadCount) {
  TempDir dir;
  const fixtures::Points pts = talkative_cloud();
  const Result want = assembled(pts, dir);
  ASSERT_TRUE(want.ok);
  // The cloud does say what it is meant to.
  ASSERT_NE(want.console.find("boundry detected"), std::string::npos);
  ASSERT_NE(want.console.find("Containing duplicated points"), std::string::npos);
  for (unsigned threads : {1u, 2u, 3u, 7u}) {
    const Result got = streamed(pts, threads, dir);
    ASSERT_TRUE(got.ok) << threads;
    EXPECT_TRUE(got.console == want.console) << threads << " threads: console text differs";
    EXPECT_TRUE(got.q == want.q) << threads << " threads: Q differs";
    EXPECT_TRUE(got.I == want.I && got.J == want.J) << threads << " threads: triplets differ";
    // The uneven-sampling figure from the rows' counts is the triplets' one.
    EXPECT_EQ(got.sampling.sparse_share, want.sampling.sparse_share) << threads;
    EXPECT_EQ(got.sampling.spacing_spread, want.sampling.spacing_spread) << threads;
    ASSERT_EQ(got.S.size(), want.S.size()) << threads;
    EXPECT_EQ(std::memcmp(got.S.data(), want.S.data(), want.S.size() * sizeof(double)), 0)
        << threads;
    ASSERT_EQ(got.B.size(), want.B.size());
    EXPECT_EQ(std::memcmp(got.B.data(), want.B.data(), want.B.size() * sizeof(double)), 0)
        << threads;
    // The sorted rows hold the same entries (the same values: == on
    // doubles that are never NaN here), and row_sizes() counts them.
    const auto rows = sorted_rows_of(want);
    EXPECT_TRUE(got.rows == rows) << threads << " threads: sorted rows differ";
    EXPECT_TRUE(got.blocks_in_order) << threads << " threads";
    EXPECT_TRUE(got.block_rows == rows) << threads << " threads: the rows of the blocks differ";
    for (std::size_t i = 0; i < rows.size(); ++i)
      ASSERT_EQ(got.sizes[i], rows[i].size()) << threads << " threads, row " << i;
  }
}

// Parts of one run, each on a thread of its own (as harvo-mpi's processes):
// gather() puts each part's values in place and waits for the others.
class ThreadPart final : public harvo::OperatorPart {
 public:
  struct Shared {
    explicit Shared(int parts) : parts(parts) {}
    const int parts;
    int arrived = 0;
    long round = 0;
    std::vector<double> all;
    std::mutex mutex;
    std::condition_variable changed;
  };
  ThreadPart(Shared& shared, std::size_t begin, std::size_t end, harvo::ConsoleSink& lines)
      : OperatorPart(begin, end, lines), shared_(shared) {}
  bool gather(Gathered, const std::vector<double>& own, std::vector<double>& all) override {
    wait();  // every part has read the last round
    {
      std::lock_guard<std::mutex> lock(shared_.mutex);
      shared_.all.resize(all.size());
      std::copy(own.begin(), own.end(), shared_.all.begin() + begin());
    }
    wait();  // every part has written its values
    all = shared_.all;
    return true;
  }
  bool diagonal_lines(uint64_t bytes) override {
    diagonal_bytes = bytes;
    return true;
  }
  uint64_t diagonal_bytes = 0;

 private:
  void wait() {
    std::unique_lock<std::mutex> lock(shared_.mutex);
    const long round = shared_.round;
    if (++shared_.arrived < shared_.parts) {
      shared_.changed.wait(lock, [&] { return shared_.round != round; });
      return;
    }
    shared_.arrived = 0;
    ++shared_.round;
    shared_.changed.notify_all();
  }
  Shared& shared_;
};

// Three parts of the rows, put together (the parts' off-diagonal lines in
// order, then their diagonal lines), give the whole run's Q, B and close
// counts; each part measures its lines' bytes exactly beforehand.
TEST(Threads, PartsOfTheRowsGiveTheWholeOperator) {
  const fixtures::Points pts = talkative_cloud();
  harvo::SilentSink silent;
  harvo::StreamedOperator whole(pts, 2);
  ASSERT_TRUE(whole.areas(silent).ok());
  std::string q;
  ASSERT_TRUE(whole.write_q([&](const char* text, std::size_t size) {
    q.append(text, size);
    return true;
  }));

  const std::size_t n = pts.size(), parts = 3;
  ThreadPart::Shared shared(parts);
  struct Outcome {
    harvo::Status status;
    std::string off, diagonal;
    uint64_t measured = 0, again = 0;
    std::vector<double> B;
    std::vector<unsigned> close;
  };
  std::vector<Outcome> got(parts);
  std::vector<std::thread> threads;
  for (std::size_t p = 0; p < parts; ++p)
    threads.emplace_back([&, p] {
      ThreadPart part(shared, n * p / parts, n * (p + 1) / parts, silent);
      harvo::StreamedOperator op(harvo::column_major_coordinates(pts), part, 2);
      Outcome& mine = got[p];
      mine.status = op.areas(silent);
      if (!mine.status.ok()) return;
      mine.measured = op.off_diagonal_bytes(mine.again);
      op.write_q([&](const char* text, std::size_t size) {
        (part.diagonal_bytes == 0 ? mine.off : mine.diagonal).append(text, size);
        return true;
      });
      EXPECT_EQ(part.diagonal_bytes, mine.diagonal.size()) << "part " << p;
      mine.B = op.B();
      mine.close = op.close_counts();
    });
  for (std::thread& t : threads) t.join();
  std::string off, diagonal;
  std::vector<unsigned> close;
  for (std::size_t p = 0; p < parts; ++p) {
    ASSERT_TRUE(got[p].status.ok()) << "part " << p << ": " << got[p].status.message;
    EXPECT_EQ(got[p].measured, got[p].off.size()) << "part " << p;
    // The patch's rim rows (the repaired areas) are among those measured again.
    EXPECT_GT(got[p].again, 0u) << "part " << p;
    EXPECT_TRUE(got[p].B == whole.B()) << "part " << p;
    off += got[p].off;
    diagonal += got[p].diagonal;
    close.insert(close.end(), got[p].close.begin(), got[p].close.end());
  }
  EXPECT_TRUE(off + diagonal == q);
  EXPECT_EQ(close, whole.close_counts());
}

TEST(Threads, FailuresOfTheStreamedOperatorAreTheAssemblysStatuses) {
  fixtures::Points same(20, std::vector<double>{1.0, 2.0, 3.0});  // no spacing
  fixtures::Points nan = fixtures::unit_sphere(30);
  nan[4][1] = std::nan("");
  const struct {
    const char* name;
    fixtures::Points pts;
  } cases[] = {{"too few", fixtures::unit_sphere(5)}, {"one place", same}, {"not finite", nan}};
  for (const auto& c : cases) {
    TaggingSink a, b;
    std::vector<uint32_t> I, J;
    std::vector<double> S, B;
    const harvo::Status want = harvo::build_operator(c.pts, I, J, S, B, a);
    harvo::StreamedOperator op(c.pts, 3);
    const harvo::Status got = op.areas(b);
    EXPECT_FALSE(want.ok()) << c.name;
    EXPECT_EQ(got.code, want.code) << c.name;
    EXPECT_EQ(got.message, want.message) << c.name;
    EXPECT_EQ(b.text, a.text) << c.name;
  }
}

// Blocks emitted by run_blocks, in the order of the calls.
struct Emitted {
  std::vector<std::size_t> order;
  bool returned = true;
  bool threw = false;
};

Emitted run(unsigned threads, std::size_t blocks, long throw_at, long refuse_at) {
  Emitted e;
  std::vector<std::atomic<int>> computed(blocks);
  try {
    e.returned = harvo::run_blocks(
        blocks, threads, 2 * threads,
        [&](std::size_t b, unsigned) {
          if (static_cast<long>(b) == throw_at) throw std::runtime_error("block fails");
          computed[b] = 1;
        },
        [&](std::size_t b) {
          EXPECT_EQ(computed[b].load(), 1) << "block " << b << " emitted before it was computed";
          e.order.push_back(b);
          return static_cast<long>(b) != refuse_at;
        });
  } catch (const std::runtime_error&) {
    e.threw = true;
  }
  return e;
}

// A cloud made on threads in blocks holds the points in the array's order:
// several blocks and a ragged last one, in 2 and 3 dimensions.
TEST(Threads, ACloudMadeOnThreadsHoldsThePointsInOrder) {
  for (unsigned d : {2u, 3u}) {
    const unsigned n = 3 * 65536 + 123;
    std::vector<double> flat(static_cast<std::size_t>(d) * n);
    for (std::size_t k = 0; k < flat.size(); ++k) flat[k] = 0.5 * static_cast<double>(k) - 7.0;
    const PCloud one(flat.data(), n, d);
    for (unsigned threads : {2u, 5u}) {
      const PCloud many(flat.data(), n, d, threads);
      ASSERT_EQ(many.points.size(), n);
      EXPECT_EQ(many.dim, d);
      for (unsigned i = 0; i < n; ++i) {
        ASSERT_EQ(many.points[i].point.dimension(), static_cast<int>(d));
        for (unsigned j = 0; j < d; ++j)
          ASSERT_EQ(many.points[i].point[j], one.points[i].point[j]) << i << " " << j;
      }
    }
  }
}

TEST(Threads, BlocksAreHandedOnInOrderUpToAFailure) {
  for (unsigned threads : {1u, 2u, 3u, 7u}) {
    // Every block, in order.
    Emitted all = run(threads, 50, -1, -1);
    EXPECT_TRUE(all.returned && !all.threw) << threads;
    ASSERT_EQ(all.order.size(), 50u) << threads;
    for (std::size_t b = 0; b < 50; ++b) EXPECT_EQ(all.order[b], b) << threads;
    // The writer refuses block 20: blocks 0 ... 20 were handed on, no later one.
    Emitted refused = run(threads, 50, -1, 20);
    EXPECT_FALSE(refused.returned) << threads;
    ASSERT_EQ(refused.order.size(), 21u) << threads;
    for (std::size_t b = 0; b < 21; ++b) EXPECT_EQ(refused.order[b], b) << threads;
    // Block 20 fails: the exception reaches the caller; what was handed on is
    // a prefix of the blocks before it.
    Emitted failed = run(threads, 50, 20, -1);
    EXPECT_TRUE(failed.threw) << threads;
    EXPECT_LE(failed.order.size(), 20u) << threads;
    for (std::size_t b = 0; b < failed.order.size(); ++b) EXPECT_EQ(failed.order[b], b);
    // Fewer blocks than threads, and none.
    EXPECT_EQ(run(threads, 1, -1, -1).order.size(), 1u) << threads;
    EXPECT_TRUE(run(threads, 0, -1, -1).order.empty()) << threads;
  }
}

TEST(Threads, AvailableCpusFollowTheAffinityMask) {
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  const unsigned all = harvo::available_cpus();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&mask)));
  // A child bound to one CPU of this process's mask may use one.
  int first = 0;
  while (!CPU_ISSET(first, &mask)) ++first;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(2);
    _exit(harvo::available_cpus() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The CPU quota of a cgroup tree laid out in a folder as /sys/fs/cgroup
// would be: the smallest one on the way up from the process's cgroup.
TEST(Threads, CgroupQuotasOfBothVersionsLimitTheCpus) {
  TempDir dir;
  const std::string root = dir.path();
  auto put = [&](const std::string& folder, const std::string& file, const std::string& text) {
    ASSERT_EQ(std::system(("mkdir -p '" + root + folder + "'").c_str()), 0);
    fixtures::write_file(root + folder + "/" + file, text);
  };
  // v2: 2.5 CPUs at the job, none below, 6 at the slice above it.
  put("/user.slice", "cpu.max", "600000 100000\n");
  put("/user.slice/job", "cpu.max", "250000 100000\n");
  put("/user.slice/job/leaf", "cpu.max", "max 100000\n");
  // v1: the cpu controller mounted as "cpu,cpuacct", 1.5 CPUs for docker/abc.
  put("/cpu,cpuacct/docker/abc", "cpu.cfs_quota_us", "150000\n");
  put("/cpu,cpuacct/docker/abc", "cpu.cfs_period_us", "100000\n");
  put("/cpu,cpuacct", "cpu.cfs_quota_us", "-1\n");
  put("/cpu,cpuacct", "cpu.cfs_period_us", "100000\n");
  // v1 inside a container: the host's path is not there, the root has 3.
  put("/cpu", "cpu.cfs_quota_us", "300000\n");
  put("/cpu", "cpu.cfs_period_us", "100000\n");
  const struct {
    const char* membership;
    unsigned cpus;
  } cases[] = {
      {"0::/user.slice/job/leaf\n", 3},
      {"0::/user.slice\n", 6},
      {"0::/elsewhere\n", 0},
      {"0::/\n", 0},
      {"12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n", 2},
      {"4:cpu,cpuacct:/\n", 0},
      {"4:cpu:/kubepods/host-path\n", 3},
      {"4:cpuacct,cpu:/\n", 3},  // no folder of that name: the "cpu" one
      {"12:memory:/docker/abc\n", 0},
      {"", 0},
      {"garbage\n0:x\n", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(harvo::cgroup_quota_cpus(c.membership, root), c.cpus) << c.membership;
}

TEST(Threads, TheProgramWritesTheSameBytesOnAnyNumberOfThreads) {
  TempDir dir;
  fixtures::write_file(dir.file("m.m"), fixtures::m_model(talkative_cloud()));
  fixtures::Run one;
  std::string q1, b1;
  const std::vector<std::vector<std::string>> options = {
      {"--threads", "1"}, {"--threads", "2"}, {"--threads=3"}, {"--threads", "7"}, {}};
  for (const std::vector<std::string>& opts : options) {
    const std::string name = opts.empty() ? "default" : opts.back();
    // The results under the same names (the console text names them).
    TempDir run_dir;
    std::vector<std::string> args = opts;
    args.insert(args.end(), {dir.file("m.m"), run_dir.file("q.txt"), run_dir.file("b.txt")});
    fixtures::Run r = fixtures::run_harvo(args, run_dir);
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    const std::string q = fixtures::read_file(run_dir.file("q.txt"));
    const std::string b = fixtures::read_file(run_dir.file("b.txt"));
    // The folder differs per run: compare the text with it taken out.
    auto local = [&](std::string text) {
      for (std::size_t at; (at = text.find(run_dir.path())) != std::string::npos;)
        text.replace(at, run_dir.path().size(), "DIR");
      return text;
    };
    r.out = local(r.out);
    r.err = local(r.err);
    if (q1.empty()) {
      one = r;
      q1 = q;
      b1 = b;
      ASSERT_FALSE(q1.empty());
      continue;
    }
    EXPECT_TRUE(q == q1) << name << ": Q differs";
    EXPECT_TRUE(b == b1) << name << ": B differs";
    EXPECT_EQ(r.out, one.out) << name;
    EXPECT_EQ(r.err, one.err) << name;
  }
}

TEST(Threads, ThreadCountsThatAreRefused) {
  TempDir dir;
  fixtures::write_file(dir.file("m.m"), fixtures::m_model(fixtures::unit_sphere(50)));
  const std::vector<std::vector<std::string>> cases = {
      {"--threads", "0"},  {"--threads", "-2"}, {"--threads", "two"}, {"--threads", "4097"},
      {"--threads", "3x"}, {"--threads="},      {"--threads", ""},    {"--threads"}};
  for (const std::vector<std::string>& opts : cases) {
    std::vector<std::string> args = {dir.file("m.m"), dir.file("q.txt"), dir.file("b.txt")};
    args.insert(args.end(), opts.begin(), opts.end());
    const fixtures::Run r = fixtures::run_harvo(args, dir);
    const std::string name = opts.back();
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err.rfind("harvo: --threads needs ", 0), 0u) << name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << name << ": " << r.err;
    EXPECT_FALSE(fixtures::file_exists(dir.file("q.txt"))) << name;
  }
}

}  // namespace
