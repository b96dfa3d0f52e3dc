// The binary files of Q and B (io/binary_results.h) read back through the
// one strict reader (io/result_reader.h: read_results): every writer round
// trips bit for bit, and one table of malformed files is refused with one
// line naming the fault.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "io/binary_results.h"
#include "io/result_reader.h"
#include "tests/fixtures.h"

using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;
using harvo::QRows;
using harvo::ResultFormat;

namespace {

// A 5 x 5 Q in the shape harvo writes: rows summing to zero, a diagonal in
// every row, awkward doubles, and (one_sided) the pair (1, 4) stored from
// row 1 only, as harvo stores a few pairs at the edge of its radius.
QRows small_q(bool one_sided) {
  // The values differ by up to some 300 orders of magnitude. In the second row 1/3 + 1e-300 rounds
  // to 1/3, so that diagonal is exactly -1/3, and 1/3 and 0.1 need all 17 digits to survive a text
  // file.
  const double a = 1.0 / 3.0, b = 1e-300, c = 0.1, d = 2.5e-7;
  std::vector<std::vector<std::pair<uint32_t, double>>> rows(5);
  // Stores the pair in both rows with the same double, which is what keeps the matrix symmetric
  // bit for bit.
  auto pair = [&](uint32_t i, uint32_t j, double v) {
    rows[i].push_back({j, v});
    rows[j].push_back({i, v});
  };
  pair(0, 1, a);
  pair(1, 2, b);
  pair(2, 3, c);
  pair(3, 4, d);
  // Column 4 of row 1 gets no partner in row 4. Q then has 14 entries instead of 13, and its first
  // row holds columns 1, 2 and 4; the malformed cases below count on these positions.
  if (one_sided) rows[0].push_back({3, 1e-9});
  QRows q;
  q.n = 5;
  q.indptr.push_back(0);
  // The diagonal is minus the sum of the entries already in the row, so it must be added after
  // them. Sorting then orders the row by column, as a column occurs once per row. Without the
  // one-sided pair indptr becomes 0, 2, 5, 8, 11, 13, and data[1] is Q(1, 2) = 1/3 either way.
  for (uint32_t i = 0; i < 5; ++i) {
    double sum = 0;
    for (const auto& e : rows[i]) sum += e.second;
    rows[i].push_back({i, -sum});
    std::sort(rows[i].begin(), rows[i].end());
    for (const auto& e : rows[i]) {
      q.indices.push_back(e.first);
      q.data.push_back(e.second);
    }
    q.indptr.push_back(q.indices.size());
  }
  return q;
}

// One positive value per row of small_q, as the reader refuses zero and negative ones. 2.5 prints
// as a short line of its own, which a case below finds in the mtx file and replaces.
const std::vector<double> kSmallB = {0.1, 0.2, 1.0 / 3.0, 2.5, 1e-12};

// A tridiagonal Q of n rows whose arrays pass the writers' 8 MiB pieces.
QRows long_q(std::size_t n) {
  // With n = 400000 there are 3n - 2 = 1199998 entries, so data takes 9599984 bytes and passes 8
  // MiB (8388608).
  QRows q;
  q.n = n;
  q.indptr.push_back(0);
  for (std::size_t i = 0; i < n; ++i) {
    // Row i stores 1/(i + 2) to its right, and row i + 1 computes its left entry as 1/((i + 1) +
    // 1), the same division, so the two sides agree to the last bit. The columns come out
    // ascending without a sort. The rows do not sum to zero here.
    const double w = 1.0 / static_cast<double>(i + 2);
    if (i > 0) {
      q.indices.push_back(static_cast<uint32_t>(i - 1));
      q.data.push_back(1.0 / static_cast<double>(i + 1));
    }
    q.indices.push_back(static_cast<uint32_t>(i));
    q.data.push_back(-w * std::sqrt(2.0));
    if (i + 1 < n) {
      q.indices.push_back(static_cast<uint32_t>(i + 1));
      q.data.push_back(w);
    }
    q.indptr.push_back(q.indices.size());
  }
  return q;
}

// Compares bytes instead of values: 0.0 and -0.0 differ, and a NaN equals itself when its bits
// match. The sizes are compared first so that memcmp stays inside both arrays, whose elements must
// be doubles.
template <class A, class B>
bool same_bits(const A& a, const B& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct Written {
  std::string q, b;  // b "-" when inside q
};

// Writes q and B in `format` into dir ("npz", "npz-deflate", "npz-zip64",
// "mtx", "mat").
Written write_as(const std::string& format, const QRows& q, const std::vector<double>& B,
                 const TempDir& dir) {
  // The thread count reaches the mtx and npz writers; write_mat is called without options.
  // Failures are reported with EXPECT because googletest's ASSERT macros need a function that
  // returns void, so a caller gets the paths even after a failed write.
  harvo::BinaryWriteOptions options;
  options.threads = 3;
  options.compress = format == "npz-deflate";
  options.force_zip64 = format == "npz-zip64";
  std::string error;
  Written w;
  if (format == "mtx") {
    w = {dir.file("q.mtx"), dir.file("b.mtx")};
    EXPECT_TRUE(harvo::write_mtx(w.q, w.b, q, B, options, error)) << error;
  } else if (format == "mat") {
    w = {dir.file("q.mat"), "-"};
    EXPECT_TRUE(harvo::write_mat(w.q, q, B, error)) << error;
  } else {
    w = {dir.file(format + ".npz"), "-"};
    EXPECT_TRUE(harvo::write_npz(w.q, q, B, options, error)) << error;
  }
  return w;
}

const char* const kFormats[] = {"npz", "npz-deflate", "npz-zip64", "mtx", "mat"};

}  // namespace

TEST(BinaryResults, EveryWriterRoundTripsThroughTheReaderBitForBit) {
  struct Case {
    const char* name;
    QRows q;
    std::vector<double> B;
  };
  // The one-sided pair must be accepted: an entry with no partner is not an error to the reader,
  // while two partners with different values are, as the refusal cases below show.
  std::vector<Case> cases = {{"symmetric", small_q(false), kSmallB},
                             {"one-sided pair", small_q(true), kSmallB},
                             {"several pieces", long_q(400000), std::vector<double>(400000, 0.25)}};
  for (const Case& c : cases)
    for (const char* format : kFormats) {
      if (c.q.n > 5 && std::string(format) == "mtx") continue;  // text: the small cases suffice
      SCOPED_TRACE(std::string(c.name) + " as " + format);
      TempDir dir;
      const Written w = write_as(format, c.q, c.B, dir);
      QRows back;
      std::vector<double> B;
      harvo::ReadFailure failure;
      ASSERT_TRUE(harvo::read_results(w.q, w.b, back, B, failure)) << failure.message;
      EXPECT_EQ(back.n, c.q.n);
      EXPECT_EQ(back.indptr, c.q.indptr);
      EXPECT_EQ(back.indices, c.q.indices);
      EXPECT_TRUE(same_bits(back.data, c.q.data));
      EXPECT_TRUE(same_bits(B, c.B));
    }
}

// One entry without a partner is enough to make the writer choose "general". Both files hold the
// line "2 1 ..." since it lies in the lower triangle, but the symmetric one must leave out its
// mirror "1 2 ...".
TEST(BinaryResults, MatrixMarketIsSymmetricOnlyWhenQIsEntryByEntry) {
  for (bool one_sided : {false, true}) {
    TempDir dir;
    const Written w = write_as("mtx", small_q(one_sided), kSmallB, dir);
    const std::string text = read_file(w.q);
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_EQ(first, std::string("%%MatrixMarket matrix coordinate real ") +
                         (one_sided ? "general" : "symmetric"));
    // "%.17g": 1/3 exactly as printf prints it.
    EXPECT_NE(text.find("2 1 0.33333333333333331\n"), std::string::npos) << text;
    if (!one_sided) {
      EXPECT_EQ(text.find("1 2 "), std::string::npos);  // lower triangle only
    }
    // The first 41 characters are the whole header line with its line end, so nothing may follow
    // "general" on it.
    EXPECT_EQ(read_file(w.b).substr(0, 41), "%%MatrixMarket matrix array real general\n");
  }
}

// The extension counts in any letter case, and a name without a dot is text even if it reads
// "npz". An empty string from mat_limit_error means that the sizes fit; a refusal is one line that
// names the other formats.
TEST(BinaryResults, TheFormatComesFromTheNameOrTheOption) {
  struct Case {
    const char* path;
    ResultFormat format;
  };
  for (const Case& c : {Case{"q.npz", ResultFormat::kNpz}, Case{"Q.NPZ", ResultFormat::kNpz},
                        Case{"a/q.mtx", ResultFormat::kMtx}, Case{"q.Mat", ResultFormat::kMat},
                        Case{"q.txt", ResultFormat::kText}, Case{"npz", ResultFormat::kText}})
    EXPECT_EQ(harvo::result_format_of_path(c.path), c.format) << c.path;
  ResultFormat f;
  EXPECT_TRUE(harvo::parse_result_format("mat", f));
  EXPECT_EQ(f, ResultFormat::kMat);
  EXPECT_FALSE(harvo::parse_result_format("npy", f));
  EXPECT_EQ(harvo::mat_limit_error(1000, 100000), "");
  const std::string refused = harvo::mat_limit_error(2000000, 400000000);
  EXPECT_NE(refused.find("npz or mtx"), std::string::npos) << refused;
  EXPECT_EQ(refused.find('\n'), std::string::npos);
}

TEST(BinaryResults, RefusesEveryMalformedFileWithOneLine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case makes its files in dir and names the reader's q and b paths.
  struct Case {
    const char* name;
    std::function<Written(const TempDir&)> make;
    const char* says;
  };
  // Changes the arrays before they are written, so the file itself is well formed, checksums
  // included, and the fault is in the values alone. Based on the one-sided Q: data[1] is Q(1, 2),
  // doubled from 1/3 to 2/3 in one case, and data[2] is Q(1, 4). Setting indices[0] and [1] to 1
  // and 2 turns the first row's columns 1, 2, 4 into 2, 3, 4, still ascending but without the
  // diagonal.
  auto with = [](const char* format, std::function<void(QRows&, std::vector<double>&)> change) {
    return [format, change](const TempDir& dir) {
      QRows q = small_q(true);
      std::vector<double> B = kSmallB;
      change(q, B);
      return write_as(format, q, B, dir);
    };
  };
  // A keep of 0 or more is the new length of the Q file; a negative one counts from its end. So
  // 700 keeps the first 700 bytes, and -3 drops the last line end of an mtx file with the two
  // characters before it.
  auto cut = [](const char* format, long keep) {
    return [format, keep](const TempDir& dir) {
      Written w = write_as(format, small_q(true), kSmallB, dir);
      struct stat st;
      stat(w.q.c_str(), &st);
      EXPECT_EQ(truncate(w.q.c_str(), keep >= 0 ? keep : st.st_size + keep), 0);
      return w;
    };
  };
  // Changes the bytes of a finished file, for faults that the writers would not produce. It starts
  // from the symmetric Q, so an mtx file holds the lower triangle: 5 diagonal entries and 4 pairs,
  // the 9 of its size line. b_file needs a format with a separate B file, since otherwise the path
  // is "-".
  auto edit = [](const char* format, std::function<void(std::string&)> change, bool b_file) {
    return [format, change, b_file](const TempDir& dir) {
      Written w = write_as(format, small_q(false), kSmallB, dir);
      const std::string& path = b_file ? w.b : w.q;
      std::string bytes = read_file(path);
      change(bytes);
      write_file(path, bytes);
      return w;
    };
  };
  // Copies both strings into the closure, because the arguments are temporaries that are gone when
  // the case runs. A missing search text fails the test, so a changed number format cannot turn a
  // case into an unedited file unnoticed.
  auto replace = [](const std::string& from, const std::string& to) {
    return [from, to](std::string& s) {
      const std::size_t at = s.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      s.replace(at, from.size(), to);
    };
  };
  // A ZIP local header has 30 bytes before the name, so 40 bytes before the first "B.npy" is
  // inside the member ahead of B, and one flipped bit there breaks its CRC-32. For the mtx cut by
  // a line, the search starts at size - 2 to pass over the final line end; it finds the one before
  // it, and the last entry goes, leaving 8 of 9. Searches that begin with a line end match at the
  // start of a line only.
  const std::vector<Case> cases = {
      {"npz cut in its directory", cut("npz", -30), "not a ZIP archive"},
      {"npz cut in half", cut("npz", 700), "not a ZIP archive"},
      {"npz with a damaged value",
       edit("npz", [](std::string& s) { s[s.find("B.npy") - 40] ^= 1; }, false), "CRC-32 mismatch"},
      {"npz of the wrong shape", with("npz", [](QRows&, std::vector<double>& B) { B.push_back(1); }),
       "but B holds 6 values"},
      {"npz not symmetric", with("npz", [](QRows& q, std::vector<double>&) { q.data[1] *= 2; }),
       "Q is not symmetric: Q(1, 2) = 0.66666666666666663 but Q(2, 1) = 0.33333333333333331"},
      {"npz with NaN", with("npz", [nan](QRows& q, std::vector<double>&) { q.data[2] = nan; }),
       "is not a finite number"},
      {"npz with a zero area", with("npz", [](QRows&, std::vector<double>& B) { B[3] = 0; }),
       "value 4 0 is not greater than 0"},
      {"npz with a negative area", with("npz", [](QRows&, std::vector<double>& B) { B[0] = -1; }),
       "value 1 -1 is not greater than 0"},
      {"npz without a diagonal",
       with("npz", [](QRows& q, std::vector<double>&) { q.indices[0] = 1, q.indices[1] = 2; }),
       "row 1 has no diagonal element"},
      {"npz with a column out of range",
       with("npz", [](QRows& q, std::vector<double>&) { q.indices.back() = 9; }),
       "row 5: column 10 is outside 1..5"},
      {"npz given a B file", [](const TempDir& dir) {
         // b.txt is never created. The expected kFormat message therefore shows that the reader
         // objects to the second path itself and not to a file it could not open.
         Written w = write_as("npz", small_q(true), kSmallB, dir);
         w.b = dir.file("b.txt");
         return w;
       }, "holds B as well"},
      {"mtx cut by a line",
       edit("mtx", [](std::string& s) { s.erase(s.rfind('\n', s.size() - 2) + 1); }, false),
       "8 entries, but the size line says 9 (cut short?)"},
      {"mtx cut inside a line", cut("mtx", -3), "without its line end"},
      {"mtx above the diagonal", edit("mtx", replace("\n2 1 ", "\n1 2 "), false),
       "lies above the diagonal of a symmetric file"},
      {"mtx of another size", edit("mtx", replace("\n5 5 ", "\n4 4 "), false),
       "Q is 4 x 4 but B holds 5 values"},
      {"mtx with a zero area", edit("mtx", replace("\n2.5\n", "\n0\n"), true),
       "is not greater than 0"},
      {"mtx with NaN", edit("mtx", replace("\n2 1 0.33333333333333331", "\n2 1 nan"), false),
       "is not a finite number"},
      {"mat cut short", cut("mat", -20), "cut short"},
      {"mat not symmetric", with("mat", [](QRows& q, std::vector<double>&) { q.data[1] = 7; }),
       "Q is not symmetric"},
      {"mat with a zero area", with("mat", [](QRows&, std::vector<double>& B) { B[1] = 0; }),
       "value 2 0 is not greater than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Written w = c.make(dir);
    QRows q;
    std::vector<double> B;
    harvo::ReadFailure failure;
    EXPECT_FALSE(harvo::read_results(w.q, w.b, q, B, failure));
    // Bad contents are kFormat; a file that cannot be opened is kFile, which a later test checks.
    EXPECT_EQ(failure.kind, harvo::ReadFailure::kFormat);
    EXPECT_NE(failure.message.find(c.says), std::string::npos) << failure.message;
    EXPECT_EQ(failure.message.find('\n'), std::string::npos) << failure.message;
  }
}

// Tries every 37th length from the empty file up to less than the whole, so the cuts fall in
// headers, arrays and directory alike. The complete file is never among them, as it would be
// accepted.
TEST(BinaryResults, AnNpzCutShortAnywhereIsRefused) {
  TempDir dir;
  const Written w = write_as("npz", small_q(true), kSmallB, dir);
  const std::string whole = read_file(w.q);
  for (std::size_t keep = 0; keep < whole.size(); keep += 37) {
    write_file(w.q, whole.substr(0, keep));
    QRows q;
    std::vector<double> B;
    harvo::ReadFailure failure;
    EXPECT_FALSE(harvo::read_results(w.q, "-", q, B, failure)) << keep;
    EXPECT_FALSE(failure.message.empty());
  }
}

// Covers a missing file, a directory in place of a file, and a missing pair of mtx files. The
// first must also carry the system's error number.
TEST(BinaryResults, NamesAFileItCannotOpen) {
  TempDir dir;
  QRows q;
  std::vector<double> B;
  harvo::ReadFailure failure;
  EXPECT_FALSE(harvo::read_results(dir.file("none.npz"), "-", q, B, failure));
  EXPECT_EQ(failure.kind, harvo::ReadFailure::kFile);
  EXPECT_EQ(failure.errno_value, ENOENT);
  EXPECT_FALSE(harvo::read_results(dir.path() + "/", "", q, B, failure));
  EXPECT_FALSE(harvo::read_results(dir.file("q.mtx"), dir.file("b.mtx"), q, B, failure));
  EXPECT_EQ(failure.kind, harvo::ReadFailure::kFile);
}

namespace {

// Rows [a, b) of q as a part (indptr from 0, columns over all points).
QRows part_of(const QRows& q, std::size_t a, std::size_t b) {
  // Needs a <= b <= q.n. The offsets are rebased to the part, but the columns stay those of the
  // whole matrix: row 2 alone (counted from 0) of the symmetric small_q turns offsets 5, 8 into 0,
  // 3 and keeps columns 1, 2, 3. With a == b the part has no rows and indptr is just 0.
  QRows p;
  p.n = b - a;
  for (std::size_t r = a; r <= b; ++r) p.indptr.push_back(q.indptr[r] - q.indptr[a]);
  p.indices.assign(q.indices.begin() + q.indptr[a], q.indices.begin() + q.indptr[b]);
  p.data.assign(q.data.begin() + q.indptr[a], q.data.begin() + q.indptr[b]);
  return p;
}

}  // namespace

// The stored npz three ways give write_npz's bytes: in runs of entries that
// ignore the rows' ends, handed on out of order (NpzRowsWriter, as harvo's
// threads write the default operator's rows), and as parts of the rows at their layout's offsets
// with per-part CRCs joined (as harvo-mpi's processes write them); with and
// without ZIP64, on arrays that pass the 8 MiB pieces of the CRCs.
TEST(BinaryResults, NpzWrittenInPiecesHasTheBytesOfWriteNpz) {
  const struct {
    const char* name;
    QRows q;
  } cases[] = {{"small", small_q(true)}, {"long", long_q(400000)}};
  for (const auto& c : cases)
    for (bool zip64 : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (zip64 ? ", zip64" : ""));
      TempDir dir;
      const QRows& q = c.q;
      std::vector<double> B(q.n);
      // All values differ, so a B element written to the wrong place shows in the byte comparison.
      for (std::size_t i = 0; i < q.n; ++i) B[i] = 1.0 / (3.0 + i);
      harvo::BinaryWriteOptions options;
      options.threads = 3;
      options.force_zip64 = zip64;
      std::string error;
      ASSERT_TRUE(harvo::write_npz(dir.file("whole.npz"), q, B, options, error)) << error;
      const std::string whole = read_file(dir.file("whole.npz"));

      // Runs of 1 to 7 entries, handed on from the last to the first.
      harvo::NpzRowsWriter runs(dir.file("runs.npz"), q.indptr, B, options);
      // The step is updated after it has been added to the position. For the 14 entries of the
      // small Q the runs are (0, 1), (1, 2), (3, 3), (6, 4) and (10, 4), the last one shortened
      // from 5. The run at 6 crosses the row end at 9.
      std::vector<std::pair<std::size_t, std::size_t>> pieces;
      for (std::size_t at = 0, step = 1; at < q.indices.size(); at += step, step = step % 7 + 1)
        pieces.emplace_back(at, std::min(step, q.indices.size() - at));
      for (auto p = pieces.rbegin(); p != pieces.rend(); ++p)
        ASSERT_TRUE(runs.add(p->first, q.indices.data() + p->first, q.data.data() + p->first,
                             p->second));
      // The file is compared after close, which completes the archive and reports whether the runs
      // covered it.
      ASSERT_TRUE(runs.close(error)) << error;
      EXPECT_TRUE(read_file(dir.file("runs.npz")) == whole) << "in runs";

      const harvo::NpzLayout layout = harvo::npz_layout(q.n, q.indices.size(), zip64);
      ASSERT_EQ(layout.end, whole.size());
      // Filled with a byte other than zero, so that a gap which nobody writes does not pass for
      // zeros that belong there.
      std::string parts(layout.end, '\x55');
      auto put = [&](uint64_t at, const void* data, std::size_t size) {
        std::memcpy(&parts[at], data, size);
      };
      // Zero is the CRC-32 of no bytes, the right start for joining. The loop sets the entries of
      // the three row arrays and B's is set after it; the others stay 0 when the frame is written.
      uint32_t crc[harvo::NpzLayout::kParts] = {0, 0, 0, 0, 0, 0};
      // For n = 5 the parts are row 0, row 1 and rows 2 to 4, so one part is a single row.
      const std::size_t cuts[] = {0, q.n / 3, q.n / 3 + 1, q.n};
      for (int p = 0; p < 3; ++p) {
        const QRows part = part_of(q, cuts[p], cuts[p + 1]);
        const uint64_t before = q.indptr[cuts[p]];
        std::vector<int64_t> wide(part.indices.begin(), part.indices.end());
        // Takes the offsets of the whole matrix, not the rebased ones of the part. Each part gives
        // one offset per row and the last adds the closing one: 1 + 1 + 4 = 6 for n = 5, with none
        // written twice.
        std::vector<int32_t> ptr32(q.indptr.begin() + cuts[p],
                                   q.indptr.begin() + cuts[p + 1] + (p == 2 ? 1 : 0));
        // The element sizes of 4 bytes below hold only for a layout with 32-bit indices.
        ASSERT_FALSE(layout.wide);
        const std::pair<int, std::pair<const void*, std::size_t>> arrays[] = {
            {harvo::NpzLayout::kIndices, {part.indices.data(), part.indices.size() * 4}},
            {harvo::NpzLayout::kIndptr, {ptr32.data(), ptr32.size() * 4}},
            {harvo::NpzLayout::kData, {part.data.data(), part.data.size() * 8}}};
        // Byte offsets of this part inside each array, looked up by the array's number in
        // NpzLayout; the two zeros only fill the places between.
        const uint64_t first[] = {before * 4, cuts[p] * 4, 0, 0, before * 8};
        for (const auto& a : arrays) {
          put(layout.entries[a.first].array + first[a.first], a.second.first, a.second.second);
          // Joining needs the CRC of all earlier bytes, that of the new piece and the piece's
          // length, so the parts must be taken in row order even though their bytes could be
          // placed in any order.
          crc[a.first] = harvo::crc32_joined(
              crc[a.first], harvo::crc32_of(a.second.first, a.second.second, 2), a.second.second);
        }
      }
      put(layout.entries[harvo::NpzLayout::kB].array, B.data(), B.size() * 8);
      crc[harvo::NpzLayout::kB] = harvo::crc32_of(B.data(), B.size() * 8, 1);
      ASSERT_TRUE(harvo::write_npz_frame(layout, crc, [&](uint64_t at, const std::string& bytes) {
        put(at, bytes.data(), bytes.size());
        return true;
      }));
      EXPECT_TRUE(parts == whole) << "in parts";
    }
}

// NpzRowsWriter refuses to close an archive whose runs leave out entries,
// repeat them or pass the rows' end, and names the file and the system's
// reason when a write fails.
TEST(BinaryResults, NpzRowsWriterRefusesRunsThatMissEntriesAndFailedWrites) {
  TempDir dir;
  const QRows q = small_q(false);
  const std::size_t m = q.indices.size();
  const struct {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // first, count
    std::string says;
  } cases[] = {
      {"last entry missing", {{0, m - 1}}, "cover " + std::to_string(m - 1) + " of "},
      {"a gap", {{0, 3}, {4, m - 4}}, "cover 3 of " + std::to_string(m)},
      {"an entry twice", {{0, 3}, {2, m - 2}}, "cover 3 of " + std::to_string(m)},
      {"beyond the end", {{0, m}, {m, 1}}, "beyond the rows' " + std::to_string(m)},
      {"all entries twice", {{0, m}, {0, m}}, "cover " + std::to_string(m) + " of "},
  };
  std::string error;
  for (const auto& c : cases) {
    harvo::NpzRowsWriter npz(dir.file("bad.npz"), q.indptr, kSmallB, {});
    // One spare element at the end gives the run that starts at m valid memory to point to.
    std::vector<uint32_t> columns(q.indices.begin(), q.indices.end());
    columns.push_back(0);
    std::vector<double> values(q.data.begin(), q.data.end());
    values.push_back(0);
    // The result of add is not looked at here; the verdict under test is the one from close.
    for (const auto& r : c.runs) npz.add(r.first, &columns[r.first], &values[r.first], r.second);
    EXPECT_FALSE(npz.close(error)) << c.name;
    EXPECT_NE(error.find("bad.npz: "), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
  }
  {
    // On Linux every write to /dev/full fails with ENOSPC, which gives the reason text without
    // filling a disk.
    harvo::NpzRowsWriter npz("/dev/full", q.indptr, kSmallB, {});
    npz.add(0, q.indices.data(), q.data.data(), q.indices.size());
    EXPECT_FALSE(npz.close(error));
    EXPECT_EQ(error, "cannot write the Q file /dev/full: No space left on device");
  }
}

// Symmetry decided on parts of the rows as on the whole: the parts' prints
// add up to equal triangles exactly when Q is symmetric, and the parts
// mirrored in each other (all pairs of parts) say what exactly_symmetric
// says; a one-sided pair and a value one bit off on one side are caught.
TEST(BinaryResults, SymmetryOfPartsIsTheSymmetryOfTheWhole) {
  QRows one_bit = small_q(false);
  // Moves 1/3 up to the next double while Q(2, 1) keeps the old value, the smallest difference
  // there can be.
  one_bit.data[1] = std::nextafter(one_bit.data[1], 1.0);  // Q(1, 2) only
  const struct {
    const char* name;
    QRows q;
    bool symmetric;
  } cases[] = {{"symmetric", small_q(false), true},
               {"one-sided pair", small_q(true), false},
               {"one bit off", one_bit, false}};
  const std::size_t cuts[] = {0, 2, 3, 5};
  for (const auto& c : cases) {
    EXPECT_EQ(harvo::exactly_symmetric(c.q, 2), c.symmetric) << c.name;
    harvo::TrianglePrints sum;
    bool mirrored = true;
    for (int p = 0; p < 3; ++p) {
      const QRows part = part_of(c.q, cuts[p], cuts[p + 1]);
      // The part's first row is passed along because its rows count from 0 and its columns do not.
      // Row 2 with column 1 is in the lower triangle, but as row 0 of its part it would look like
      // the upper one.
      const harvo::TrianglePrints t = harvo::triangle_prints(part, cuts[p], 2);
      for (int s = 0; s < 2; ++s) {
        sum.lower[s] += t.lower[s];
        sum.upper[s] += t.upper[s];
      }
      // Includes the part paired with itself, for partners that lie in the same rows. The call
      // stands before && so that it is made for every pair, even after one has failed.
      for (int o = 0; o < 3; ++o)
        mirrored = harvo::mirrored_in(part, cuts[p], part_of(c.q, cuts[o], cuts[o + 1]), cuts[o],
                                      2) &&
                   mirrored;
    }
    const bool equal_prints = sum.lower[0] == sum.upper[0] && sum.lower[1] == sum.upper[1];
    EXPECT_EQ(equal_prints, c.symmetric) << c.name;
    EXPECT_EQ(mirrored, c.symmetric) << c.name;
  }
}

// The MAT file's columns, made on threads from runs of rows, have the bytes
// of the one-thread transposition (each column's rows ascending), also on a
// Q whose pairs reach across the runs.
TEST(BinaryResults, MatColumnsAreTheSameOnEveryThreadCount) {
  QRows wide_pairs = long_q(30000);
  // A few pairs far apart (row i with column n - 1 - i), so columns gather
  // rows from every run.
  std::vector<std::vector<std::pair<uint32_t, double>>> rows(wide_pairs.n);
  // Spreads the rows into lists, since entries can be added to those without moving every later
  // row.
  for (std::size_t i = 0; i < wide_pairs.n; ++i)
    for (uint64_t k = wide_pairs.indptr[i]; k < wide_pairs.indptr[i + 1]; ++k)
      rows[i].emplace_back(wide_pairs.indices[k], wide_pairs.data[k]);
  // The first pair joins row 0 and column 29999 with 0.5. The test j > i + 1 leaves out pairs on
  // or next to the diagonal, which are stored already, and those past the middle. Both sides get
  // the same value, so the reader accepts the file at the end.
  for (std::size_t i = 0; i < wide_pairs.n; i += 97) {
    const uint32_t j = static_cast<uint32_t>(wide_pairs.n - 1 - i);
    if (j > i + 1) {
      rows[i].emplace_back(j, 0.5 / (i + 1));
      rows[j].emplace_back(static_cast<uint32_t>(i), 0.5 / (i + 1));
    }
  }
  wide_pairs.indices.clear();
  wide_pairs.data.clear();
  // Restores the leading 0 that the loop below builds on, one closing offset per row.
  wide_pairs.indptr.assign(1, 0);
  for (auto& row : rows) {
    // The added columns were appended at the end: row 29999 has column 0 last until it is sorted.
    std::sort(row.begin(), row.end());
    for (const auto& e : row) {
      wide_pairs.indices.push_back(e.first);
      wide_pairs.data.push_back(e.second);
    }
    wide_pairs.indptr.push_back(wide_pairs.indices.size());
  }
  const std::vector<double> B(wide_pairs.n, 0.25);
  TempDir dir;
  std::string error;
  ASSERT_TRUE(harvo::write_mat(dir.file("1.mat"), wide_pairs, B, error, 1)) << error;
  const std::string one = read_file(dir.file("1.mat"));
  for (unsigned threads : {2u, 5u, 16u}) {
    ASSERT_TRUE(harvo::write_mat(dir.file("t.mat"), wide_pairs, B, error, threads)) << error;
    EXPECT_TRUE(read_file(dir.file("t.mat")) == one) << threads << " threads";
  }
  // And it reads back as the rows written.
  QRows q;
  std::vector<double> back;
  harvo::ReadFailure failure;
  ASSERT_TRUE(harvo::read_results(dir.file("1.mat"), "-", q, back, failure)) << failure.message;
  EXPECT_EQ(q.indices, wide_pairs.indices);
  EXPECT_TRUE(same_bits(q.data, wide_pairs.data));
}
