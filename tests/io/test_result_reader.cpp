// The one strict reader of Q and B files (result_reader.h): what it accepts,
// one table of the malformed files it refuses with their messages, the file
// errors, and that a file cut short anywhere is refused.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "io/result_reader.h"
#include "tests/fixtures.h"

using fixtures::TempDir;
using fixtures::write_file;

namespace {

// I, J and S run in parallel: element k of the matrix is S[k] at row I[k], column J[k], with
// indices counted from 1 as in the file. B.size() is the number of rows, which the Q reader takes
// as its upper bound for both indices.
struct Read {
  bool ok = false;
  std::vector<double> B;
  std::vector<uint32_t> I, J;
  std::vector<double> S;
  harvo::ReadFailure failure;
};

// Reads B and then Q, as harvo-eigs and harvo.load do.
Read read_pair(const std::string& q_path, const std::string& b_path) {
  Read r;
  // B has to come first, because its size bounds the indices of Q and sets how many diagonals Q
  // must hold. The && stops at a refused B: Q is then not opened, failure is the one of B, and I,
  // J and S stay empty.
  r.ok = harvo::read_b_file(b_path, r.B, r.failure) &&
         harvo::read_q_file(q_path, r.B.size(), r.I, r.J, r.S, r.failure);
  return r;
}

// Takes file contents, not paths. Each call overwrites the same two names, so one TempDir serves a
// whole table of cases and the paths inside the messages stay the same.
Read read_texts(const TempDir& dir, const std::string& q, const std::string& b) {
  write_file(dir.file("q.txt"), q);
  write_file(dir.file("b.txt"), b);
  return read_pair(dir.file("q.txt"), dir.file("b.txt"));
}

// A 3-point Q as harvo writes it: off-diagonals, then one diagonal per row;
// the pair {1, 3} is stored from one side only.
const std::string kQ =
    "1 2 0.50000000000000000000\n2 1 0.50000000000000000000\n"
    "1 3 0.25000000000000000000\n2 3 1.00000000000000000000\n3 2 1.00000000000000000000\n"
    "1 1 -0.75000000000000000000\n2 2 -1.50000000000000000000\n"
    "3 3 -1.00000000000000000000\n";
// Twenty decimals are enough to give back exactly the doubles 0.1, 0.2 and 0.3, so the tests
// compare with == and need no tolerance. The space after the last value is part of the format:
// without it the reader takes the file as cut short.
const std::string kB = "0.10000000000000000555 0.20000000000000001110 0.29999999999999998890 ";

}  // namespace

TEST(ResultReader, ReadsHarvosFilesAndTheHarmlessVariations) {
  TempDir dir;
  const Read r = read_texts(dir, kQ, kB);
  ASSERT_TRUE(r.ok) << r.failure.message;
  EXPECT_EQ(r.B, (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_EQ(r.I, (std::vector<uint32_t>{1, 2, 1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(r.J, (std::vector<uint32_t>{2, 1, 3, 3, 2, 1, 2, 3}));
  // Triplets come back in file order, neither sorted nor merged, and {1, 3} gets no mirrored {3,
  // 1}: eight lines give eight entries.
  EXPECT_EQ(r.S, (std::vector<double>{0.5, 0.5, 0.25, 1, 1, -0.75, -1.5, -1}));

  // Carriage returns before the line ends, blank lines, tabs and runs of
  // blanks, exponent notation, a repeated element (kept), a B line end and
  // blank lines after it: the same numbers.
  const Read v =
      read_texts(dir,
                 "\r\n1\t2  5e-1\r\n\n2 1 0.5\r\n   \n1 3 0.125\n1 3 0.125\n2 3 1\n3 2 1\n"
                 "1 1 -0.75\n2 2 -1.5\n3 3 -1\r\n\n",
                 "0.1\t0.2 0.3\r\n\n \n");
  ASSERT_TRUE(v.ok) << v.failure.message;
  EXPECT_EQ(v.B, r.B);
  // The two lines "1 3 0.125" stay two entries of 0.125 and are not summed to 0.25, so this list
  // has nine values where the first read had eight.
  EXPECT_EQ(v.S, (std::vector<double>{0.5, 0.5, 0.125, 0.125, 1, 1, -0.75, -1.5, -1}));

  // Empty files are an empty result (harvo writes them for no result).
  const Read e = read_texts(dir, "", "");
  ASSERT_TRUE(e.ok) << e.failure.message;
  // With no B values there are no rows, so no diagonal can be missing. The same empty Q beside
  // three B values is refused in the table of the next test.
  EXPECT_TRUE(e.B.empty() && e.S.empty());
}

TEST(ResultReader, RefusesEveryMalformedFileNamingWhereAndWhat) {
  TempDir dir;
  const std::string Q = dir.file("q.txt"), B = dir.file("b.txt");
  const std::string diagonals = "1 1 -1\n2 2 -1\n3 3 -1\n";
  // Each message must start with "Q file Q" or "B file B", since the loop below relies on both
  // letters. An overlong line or value is quoted by its first 60 bytes: "1 2 " and 56 ones for Q,
  // "0." and 58 ones for B.
  struct Case {
    const char* name;
    // These are contents, held as std::string because a case may contain a NUL byte: the control
    // byte case passes the length 13, or the text would end at the NUL. The case without a line
    // end drops 5 bytes of kQ, the newline and four zeros, so its last line keeps 16 of its 20
    // decimals.
    std::string q, b;
    std::string message;  // the whole message; Q and B stand for the paths
  } cases[] = {
      // Q: fields and indices.
      {"two fields", "1 2 0.5\n2 1\n" + diagonals, kB,
       "Q file Q, line 2: 2 fields, expected \"i j value\": \"2 1\""},
      {"four fields", "1 2 0.5 7\n", kB,
       "Q file Q, line 1: 4 fields, expected \"i j value\": \"1 2 0.5 7\""},
      {"fraction in an index", "1 2 0.5\n\n2.5 1 1.0\n", kB,
       "Q file Q, line 3: row index \"2.5\" is not a whole number of decimal digits"},
      {"signed index", "1 -2 0.5\n", kB,
       "Q file Q, line 1: column index \"-2\" is not a whole number of decimal digits"},
      {"index 0", "0 2 0.5\n", kB,
       "Q file Q, line 1: row index 0 is outside 1..3 (the B file holds 3 values)"},
      {"index beyond B", diagonals + "2 4 0.5\n", kB,
       "Q file Q, line 4: column index 4 is outside 1..3 (the B file holds 3 values)"},
      {"index beyond 2^64", "99999999999999999999 1 0.5\n", kB,
       "Q file Q, line 1: row index \"99999999999999999999\" is not a whole number of decimal "
       "digits"},
      // Q: values.
      {"value not a number", "1 2 one\n", kB, "Q file Q, line 1: value \"one\" is not a number"},
      {"value with trailing text", "1 2 0.5x\n", kB,
       "Q file Q, line 1: value \"0.5x\" is not a number"},
      {"value with a plus sign", "1 2 +0.5\n", kB,
       "Q file Q, line 1: value \"+0.5\" is not a number"},
      {"value nan", "1 2 nan\n", kB, "Q file Q, line 1: value \"nan\" is not a finite number"},
      {"value -inf", "1 2 -inf\n", kB, "Q file Q, line 1: value \"-inf\" is not a finite number"},
      {"value beyond a double", "1 2 1e999\n", kB,
       "Q file Q, line 1: value \"1e999\" is not a finite number"},
      {"carriage return inside a line", "1 2\r0.5\n", kB,
       "Q file Q, line 1: 2 fields, expected \"i j value\": \"1 2\\x0d0.5\""},
      {"line too long", "1 2 " + std::string(5000, '1') + "\n", kB,
       "Q file Q, line 1: longer than 4096 bytes: \"1 2 " + std::string(56, '1') + "...\""},
      // Q: completeness.
      {"last line without its line end", kQ.substr(0, kQ.size() - 5), kB,
       "Q file Q, line 8: the file ends inside this line, without its line end (cut short?): "
       "\"3 3 -1.0000000000000000\""},
      {"no diagonal of row 2", "1 2 0.5\n2 1 0.5\n1 1 -0.5\n3 3 0\n", kB,
       "Q file Q, row 2 has no diagonal element \"2 2 value\" (harvo writes one for every row, "
       "last): the file is cut short or not a Q file of harvo"},
      {"empty Q, three B values", "", kB,
       "Q file Q, holds no triplet, but the B file holds 3 values"},
      {"Q but an empty B", "1 1 -1\n", "",
       "Q file Q, line 1: row index 1 is outside 1..0 (the B file holds 0 values)"},
      // B.
      {"B value not a number", kQ, "0.1 x 0.3 ", "B file B, value 2 \"x\" is not a number"},
      {"B comma separated", kQ, "0.1,0.2 ", "B file B, value 1 \"0.1,0.2\" is not a number"},
      {"B value zero", kQ, "0.1 0.0 0.3 ",
       "B file B, value 2 \"0.0\" is not greater than 0 (every value is an area)"},
      {"B value negative", kQ, "0.1 0.2 -0.3 ",
       "B file B, value 3 \"-0.3\" is not greater than 0 (every value is an area)"},
      {"B value nan", kQ, "nan 0.2 0.3 ", "B file B, value 1 \"nan\" is not a finite number"},
      {"B value inf", kQ, "0.1 0.2 inf ", "B file B, value 3 \"inf\" is not a finite number"},
      {"B on two lines", kQ, "0.1 0.2\n0.3 ",
       "B file B, line 2: text after the first line, expected all values on the first line"},
      {"B carriage return inside the line", kQ, "0.1\r0.2 0.3 ",
       "B file B, line 1: a carriage return inside the line, not before its line end"},
      {"B ends inside a value", kQ, "0.1 0.2 0.3",
       "B file B, value 3 \"0.3\": the file ends inside this value, which harvo follows by a "
       "space (cut short?)"},
      {"B value too long", kQ, "0." + std::string(5000, '1') + " ",
       "B file B, value 1: longer than 4096 bytes: \"0." + std::string(58, '1') + "...\""},
      {"B control byte", kQ, std::string("0.1 0.\0002 0.3 ", 13),
       "B file B, value 2 \"0.\\x002\" is not a number"},
  };
  for (const Case& c : cases) {
    const Read r = read_texts(dir, c.q, c.b);
    EXPECT_FALSE(r.ok) << c.name;
    // Bad contents are kFormat. A file that cannot be opened or is a directory is kFile, as the
    // last test checks.
    EXPECT_EQ(r.failure.kind, harvo::ReadFailure::kFormat) << c.name;
    std::string expected = c.message;
    // "Q file " is seven characters long, so index 7 is the letter that stands for the path. The
    // letter at index 0 says which path goes there, and it is still intact for the test after the
    // comparison.
    expected.replace(7, 1, expected[0] == 'Q' ? Q : B);
    EXPECT_EQ(r.failure.message, expected) << c.name;
    // For a refused B the Q reader was never reached, so there is no Q message to compare.
    if (expected[0] != 'Q') continue;
    // Read in parts on threads (down to one byte a part): the same message.
    for (std::size_t part : {1, 5, 64}) {
      std::vector<uint32_t> I, J;
      std::vector<double> S;
      harvo::ReadFailure failure;
      EXPECT_FALSE(harvo::read_q_file_in_parts(Q, r.B.size(), I, J, S, failure, part))
          << c.name << ", parts of " << part;
      EXPECT_EQ(failure.message, expected) << c.name << ", parts of " << part;
    }
  }
}

TEST(ResultReader, ReadingInPartsGivesTheOnePassResultAndMessage) {
  // harvo's Q file of a small sphere, whole and with one bad line deep
  // inside: parts of any size give the triplets and the message (with its
  // line number) of the one-pass read.
  TempDir dir;
  const std::string model = dir.file("s.m"), q = dir.file("q.txt"), b = dir.file("b.txt");
  write_file(model, fixtures::m_model(fixtures::unit_sphere(300)));
  ASSERT_EQ(fixtures::run_harvo({model, q, b}, dir).status, 0);
  std::vector<double> B;
  harvo::ReadFailure failure;
  ASSERT_TRUE(harvo::read_b_file(b, B, failure)) << failure.message;
  std::string text = fixtures::read_file(q);
  std::size_t at = 0;
  for (int line = 1; line < 23456; ++line) at = text.find('\n', at) + 1;
  const std::string bad = dir.file("bad.txt");
  // The bad line is inserted whole at a line start, so it has the number 23456 itself and no line
  // of harvo's is damaged.
  write_file(bad, text.substr(0, at) + "1 2 0.5 junk\n" + text.substr(at));
  struct Result {
    bool ok;
    std::vector<uint32_t> I, J;
    std::vector<double> S;
    std::string message;
  };
  // A part size of 0 is this lambda's own mark for the one-pass reader; other sizes go to the
  // reader in parts. Both get the same B.size(), so their results differ only if the readers do.
  auto read = [&](const std::string& path, std::size_t part) {
    Result r;
    harvo::ReadFailure f;
    r.ok = part == 0 ? harvo::read_q_file(path, B.size(), r.I, r.J, r.S, f)
                     : harvo::read_q_file_in_parts(path, B.size(), r.I, r.J, r.S, f, part);
    r.message = f.message;
    return r;
  };
  const Result whole = read(q, 0), broken = read(bad, 0);
  ASSERT_TRUE(whole.ok) << whole.message;
  ASSERT_FALSE(broken.ok);
  // Pins the line number itself. Comparing the two readers alone would not notice if both counted
  // wrongly in the same way.
  EXPECT_NE(broken.message.find("line 23456: 4 fields"), std::string::npos) << broken.message;
  for (std::size_t part : {4096, 100000, 333333}) {
    const Result w = read(q, part), x = read(bad, part);
    EXPECT_TRUE(w.ok) << part << ": " << w.message;
    // Compares the order as well as the values, so parts must be joined in file order.
    EXPECT_TRUE(w.I == whole.I && w.J == whole.J && w.S == whole.S) << part;
    EXPECT_FALSE(x.ok) << part;
    EXPECT_EQ(x.message, broken.message) << part;
  }
}

TEST(ResultReader, RefusesAQFileCutShortAtAnyByte) {
  // harvo's own Q file of a small sphere, cut at every 1009th byte: never
  // accepted, and a cut at a line end names the first row left without its
  // diagonal.
  TempDir dir;
  const std::string model = dir.file("s.m"), q = dir.file("q.txt"), b = dir.file("b.txt");
  write_file(model, fixtures::m_model(fixtures::unit_sphere(200)));
  ASSERT_EQ(fixtures::run_harvo({model, q, b}, dir).status, 0);
  const std::string text = fixtures::read_file(q);
  std::vector<double> B;
  harvo::ReadFailure failure;
  ASSERT_TRUE(harvo::read_b_file(b, B, failure)) << failure.message;
  ASSERT_EQ(B.size(), 200u);
  const std::string cut = dir.file("cut.txt");
  // Size 0 is the empty file, and size stays below text.size(), so the whole file is never among
  // the cuts. A cut inside a line lacks its line end; a cut at a line end lacks at least the last
  // diagonal, since the diagonals come last.
  for (std::size_t size = 0; size < text.size(); size += 1009) {
    write_file(cut, text.substr(0, size));
    std::vector<uint32_t> I, J;
    std::vector<double> S;
    EXPECT_FALSE(harvo::read_q_file(cut, B.size(), I, J, S, failure)) << size;
  }
  // Cut after the diagonal of row 57.
  const std::size_t at = text.find("\n57 57 ") + 1;
  // Keeps the line end of row 57, so every remaining line is complete and only the missing
  // diagonals can give the cut away. Rows 58 to 200 lack theirs, and the message names the first.
  write_file(cut, text.substr(0, text.find('\n', at) + 1));
  std::vector<uint32_t> I, J;
  std::vector<double> S;
  EXPECT_FALSE(harvo::read_q_file(cut, B.size(), I, J, S, failure));
  EXPECT_NE(failure.message.find(", row 58 has no diagonal element \"58 58 value\""),
            std::string::npos)
      << failure.message;
  // The whole file is read.
  EXPECT_TRUE(harvo::read_q_file(q, B.size(), I, J, S, failure)) << failure.message;
}

TEST(ResultReader, NamesAFileItCannotRead) {
  TempDir dir;
  write_file(dir.file("b.txt"), kB);
  write_file(dir.file("q.txt"), kQ);
  struct Case {
    const char* name;
    // Here q and b are paths, not contents. Each case spoils one of the two and points the other
    // at a good file, so the failure can only come from the spoilt one.
    std::string q, b;
    int errno_value;
    std::string message;
  } cases[] = {
      {"missing Q", dir.file("none"), dir.file("b.txt"), ENOENT,
       "cannot open the Q file " + dir.file("none") + ": " + std::strerror(ENOENT)},
      {"missing B", dir.file("q.txt"), dir.file("none"), ENOENT,
       "cannot open the B file " + dir.file("none") + ": " + std::strerror(ENOENT)},
      {"Q a directory", dir.path(), dir.file("b.txt"), EISDIR,
       "the Q file " + dir.path() + " is a directory: " + std::strerror(EISDIR)},
      {"B a directory", dir.file("q.txt"), dir.path(), EISDIR,
       "the B file " + dir.path() + " is a directory: " + std::strerror(EISDIR)},
  };
  for (const Case& c : cases) {
    const Read r = read_pair(c.q, c.b);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.failure.kind, harvo::ReadFailure::kFile) << c.name;
    // The number is checked apart from the message, which carries only its strerror text.
    EXPECT_EQ(r.failure.errno_value, c.errno_value) << c.name;
    EXPECT_EQ(r.failure.message, c.message) << c.name;
  }
}
