// The PLY, OFF, OBJ and XYZ readers: the same cloud in every format reads to
// the bits that the M model reader gives, the layouts that other programs
// (harvo-eigs among them) write are read, and every kind of broken file fails
// with one line naming the file, leaving the vertex list as it was.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "io/pcdwrapper.h"
#include "io/point_formats.h"
#include "tests/fixtures.h"

using fixtures::TempDir;
using fixtures::write_file;
using harvo::PointFormat;
typedef std::vector<std::vector<double>> Points;

namespace {

// %.17g: the shortest form that always reads back to the same double.
std::string g17(double v) {
  // The longest result has 24 characters: a sign, 17 digits, a point and an exponent such as
  // e-308. With the closing NUL that fits easily.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string xyz_line(const std::vector<double>& p, const char* before = "") {
  return before + g17(p[0]) + " " + g17(p[1]) + " " + g17(p[2]) + "\n";
}

// Appends the bytes of v in the byte order asked for. Callers name T explicitly because it sets
// the width in the file: put<std::uint8_t>(s, 3, big) adds one byte, where a deduced int would add
// the size of an int.
template <typename T>
void put(std::string& out, T v, bool big_endian) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  const std::uint16_t one = 1;
  const bool host_little = *reinterpret_cast<const unsigned char*>(&one) == 1;
  // The bytes are in host order, so they are turned round only when the wanted order differs. On a
  // little-endian host, big_endian true equals host_little true and reverses; big_endian false
  // leaves them as they are.
  if (big_endian == host_little) std::reverse(b, b + sizeof(T));
  out.append(reinterpret_cast<const char*>(b), sizeof(T));
}

// The cloud in each format, the way common writers lay them out: faces and
// extra properties beside the vertices, so that the readers have to skip them.
std::string ply_ascii(const Points& v) {
  std::string s = "ply\nformat ascii 1.0\ncomment written by the test\nelement vertex " +
                  std::to_string(v.size()) +
                  "\nproperty double x\nproperty double y\nproperty double z\n"
                  "property uchar red\nelement face 1\nproperty list uchar int vertex_indices\n"
                  "end_header\n";
  // The 200 fills the red property, so a reader that takes a line for three values and nothing
  // else fails here. The face line after the loop refers to vertices 0 to 2, so the cloud needs at
  // least three points.
  for (const auto& p : v) s += g17(p[0]) + " " + g17(p[1]) + " " + g17(p[2]) + " 200\n";
  return s + "3 0 1 2\n";
}

// A vertex takes 3 * 8 = 24 bytes and a face 1 + 3 * 4 = 13, with no padding. The broken-file test
// cuts its files by these sizes, so a change of layout here has to be carried over there.
std::string ply_binary(const Points& v, bool big) {
  std::string s = std::string("ply\nformat ") +
                  (big ? "binary_big_endian" : "binary_little_endian") + " 1.0\nelement vertex " +
                  std::to_string(v.size()) +
                  "\nproperty double x\nproperty double y\nproperty double z\n"
                  "element face 2\nproperty list uchar int vertex_indices\nend_header\n";
  for (const auto& p : v)
    for (int c = 0; c < 3; ++c) put<double>(s, p[c], big);
  for (int f = 0; f < 2; ++f) {
    put<std::uint8_t>(s, 3, big);
    for (int i = 0; i < 3; ++i) put<std::int32_t>(s, f + i, big);
  }
  return s;
}

std::string off(const Points& v) {
  std::string s = "OFF\n# a comment\n" + std::to_string(v.size()) + " 1 0\n";
  for (const auto& p : v) s += xyz_line(p);
  return s + "3 0 1 2\n";
}

std::string obj(const Points& v) {
  std::string s = "# written by the test\no cloud\n";
  for (const auto& p : v) s += xyz_line(p, "v ");
  // OBJ counts from 1, so this is the same triangle that the PLY and OFF texts write as 0 1 2. The
  // form 1//1 names a vertex and a normal without a texture index.
  return s + "vn 0 0 1\nf 1//1 2//1 3//1\n";
}

std::string xyz(const Points& v, bool with_count) {
  std::string s = with_count ? std::to_string(v.size()) + "\n" : "# x y z nx ny nz\n";
  // Mixes a tab with spaces as separators and adds three normal values, which the reader has to
  // leave out of the point.
  for (const auto& p : v) s += g17(p[0]) + "\t" + g17(p[1]) + " " + g17(p[2]) + " 0 0 1\n";
  return s;
}

// Compares bits, so -0 and 0 count as different. Only the rows of a are checked for three values;
// b has to be the expected cloud, whose rows are known to hold three.
bool same_bits(const Points& a, const Points& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].size() != 3 || std::memcmp(a[i].data(), b[i].data(), 3 * sizeof(double)) != 0)
      return false;
  return true;
}

}  // namespace

TEST(PointFormats, FormatByExtension) {
  // The last extension of the file name decides, in either case. In "x.ply/model" the dot belongs
  // to a directory and in "x.ply.m" the ending is .m, so both give none, while ".ply" counts
  // although nothing stands before the dot.
  const std::vector<std::pair<std::string, PointFormat>> cases = {
      {"a.ply", PointFormat::ply},        {"dir/A.PLY", PointFormat::ply},
      {"b.Off", PointFormat::off},        {"c.obj", PointFormat::obj},
      {"d.xyz", PointFormat::xyz},        {"e.PTS", PointFormat::xyz},
      {"horse.m", PointFormat::none},     {"model", PointFormat::none},
      {"x.ply/model", PointFormat::none}, {"x.ply.m", PointFormat::none},
      {"x.txt", PointFormat::none},       {".ply", PointFormat::ply}};
  for (const auto& c : cases) {
    EXPECT_EQ(harvo::point_format_of(c.first), c.second) << c.first;
    EXPECT_EQ(harvo::is_point_format(c.first), c.second != PointFormat::none) << c.first;
  }
}

// horse.m written in every format with round-trip digits (text) or as the
// doubles themselves (binary) reads back to the M reader's bits, in order.
TEST(PointFormats, HorseInEveryFormatGivesTheMReadersBits) {
  pcdwrapper m;
  ASSERT_TRUE(m.readMFile(HARVO_DATA_DIR "/horse.m"));
  // A reference into m, not a copy, so m has to stay unchanged while the files are written and
  // compared.
  const Points& horse = m.vertices;
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"horse.ply", ply_ascii(horse)},
      {"horse_le.ply", ply_binary(horse, false)},
      {"horse_be.PLY", ply_binary(horse, true)},
      {"horse.off", off(horse)},
      {"horse.obj", obj(horse)},
      {"horse.xyz", xyz(horse, false)},
      {"horse.pts", xyz(horse, true)}};
  for (const auto& f : files) {
    write_file(dir.file(f.first), f.second);
    Points got;
    std::string error;
    ASSERT_TRUE(harvo::read_points(dir.file(f.first), got, error)) << error;
    EXPECT_TRUE(same_bits(got, horse)) << f.first;
  }
}

// Layouts met in practice: harvo-eigs' coloured float PLY with an empty face
// element, properties in another order and of integer types, duplicated
// points (kept, in file order), CRLF line ends, OBJ homogeneous and coloured
// vertices.
TEST(PointFormats, LayoutsOfOtherWriters) {
  TempDir dir;
  std::string eigs =
      "ply\nformat binary_little_endian 1.0\ncomment harvo-eigs eigenvector 1\n"
      "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
      "property uchar red\nproperty uchar green\nproperty uchar blue\n"
      "element face 0\nproperty list uchar int vertex_indices\nend_header\n";
  // The third point repeats the first, so a reader that merges equal points would return two
  // instead of three.
  const float fv[3][3] = {{0.1f, 0.2f, 0.3f}, {-1.5f, 2.25f, 1e-3f}, {0.1f, 0.2f, 0.3f}};
  for (const auto& p : fv) {
    for (float c : p) put<float>(eigs, c, false);
    for (int c = 0; c < 3; ++c) put<std::uint8_t>(eigs, 255, false);
  }
  std::string reordered =
      "ply\r\nformat binary_big_endian 1.0\r\nelement vertex 2\r\nproperty int id\r\n"
      "property list uchar float extra\r\nproperty short z\r\nproperty float y\r\n"
      "property double x\r\nend_header\r\n";
  // Record i holds a list of i floats, so the records differ in length: 4 + 1 + 0 + 2 + 4 + 8 = 19
  // bytes for the first and 23 for the second. A reader that assumes a fixed record size would
  // misplace the second one.
  for (int i = 0; i < 2; ++i) {
    put<std::int32_t>(reordered, i, true);
    put<std::uint8_t>(reordered, static_cast<std::uint8_t>(i), true);
    for (int k = 0; k < i; ++k) put<float>(reordered, 9.0f, true);
    put<std::int16_t>(reordered, static_cast<std::int16_t>(-3 - i), true);
    put<float>(reordered, 0.5f, true);
    // Doubling is exact in binary, so 0.1 * 2 has the same bits as the 0.2 in the expected points.
    put<double>(reordered, 0.1 * (i + 1), true);
  }
  // The points of eigs.ply are taken from fv because a float widened to double is not the decimal
  // literal: 0.1f differs from 0.1. In ascii_list.ply, "2 7 8 3 1 2" is a list of two items, 7 and
  // 8, and then z = 3, x = 1, y = 2, which gives {1, 2, 3}. The next record has an empty list: "0
  // 6 4 5" gives {4, 5, 6}.
  const struct {
    std::string name, text;
    Points want;
  } cases[] = {
      {"eigs.ply",
       eigs,
       {{fv[0][0], fv[0][1], fv[0][2]},
        {fv[1][0], fv[1][1], fv[1][2]},
        {fv[0][0], fv[0][1], fv[0][2]}}},
      {"reordered.ply", reordered, {{0.1, 0.5, -3}, {0.2, 0.5, -4}}},
      {"ascii_list.ply",
       "ply\nformat ascii 1.0\nelement vertex 2\nproperty list uchar int n\nproperty float z\n"
       "property float x\nproperty float y\nend_header\n2 7 8 3 1 2\n\n0 6 4 5\n",
       {{1, 2, 3}, {4, 5, 6}}},
      {"crlf.off", "COFF\r\n2 0 0\r\n1 2 3 255 0 0\r\n1 2 3 0 0 255\r\n", {{1, 2, 3}, {1, 2, 3}}},
      {"one_line_header.off",
       "OFF 2 1 1\n0 0 0\n1e-300 -0 5\n2 0 1\n",
       {{0, 0, 0}, {1e-300, -0.0, 5}}},
      {"w_rgb.obj",
       "v 1 2 3 1\nv 4 5 6 0.5 0.5 0.5\nv -1 -2 -3\nl 1 -1\np 2\n",
       {{1, 2, 3}, {4, 5, 6}, {-1, -2, -3}}},
      {"comments.xyz", "\n# scan 1\n1 2 3\n  4 5 6 7\n", {{1, 2, 3}, {4, 5, 6}}},
  };
  for (const auto& c : cases) {
    write_file(dir.file(c.name), c.text);
    Points got;
    std::string error;
    ASSERT_TRUE(harvo::read_points(dir.file(c.name), got, error)) << c.name << ": " << error;
    EXPECT_TRUE(same_bits(got, c.want)) << c.name;
  }
}

// Broken files of every format: false, a one-line message that names the
// file and the fault, and the vertex list left as it was.
TEST(PointFormats, BrokenFilesFailWithOneLineNamingTheFile) {
  // Put into the list before each read, so that a reader which clears or partly fills it before
  // failing is noticed.
  const Points one = {{1, 2, 3}};
  std::string good_le = ply_binary({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, false);
  // The output of mt19937 is fixed by the C++ standard, so a given seed yields the same garbage on
  // each platform.
  std::mt19937 rng(42);
  std::string garbage(4096, '\0');
  for (char& c : garbage) c = static_cast<char>(rng() & 0xff);
  const std::string ply_head =
      "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
      "property float z\nend_header\n";
  // 11 is the length of "end_header\n", so le_head stops exactly where the binary body starts. The
  // row without end_header cuts the same 11 characters from ply_head.
  const std::string le_head = good_le.substr(0, good_le.find("end_header\n") + 11);
  // The binary cuts follow the record sizes: 3 * 24 + 5 bytes pass the three vertices and end
  // inside the first 13-byte face, and 40 bytes end 16 bytes into vertex 2. With a garbage body,
  // the vertices take 72 bytes and two faces at most 2 * (1 + 255 * 4) = 2042, so some of the 4096
  // bytes are left over whatever the list counts are. The index rows show the two bases: with
  // three vertices OFF allows 0..2, and with two vertices OBJ index 3 is one too many.
  const struct {
    std::string name, text, reason;
  } cases[] = {
      // PLY
      {"empty.ply", "", "is empty"},
      {"header_only.ply", ply_head, "ends before vertex 1 of 2"},
      {"no_end_header.ply", ply_head.substr(0, ply_head.size() - 11), "no end_header"},
      {"truncated_ascii.ply", ply_head + "1 2 3\n4 5", "too few values"},
      {"count_too_large.ply", ply_head + "1 2 3\n", "ends before vertex 2 of 2"},
      {"count_too_small.ply", ply_head + "1 2 3\n4 5 6\n7 8 9\n", "data after the last element"},
      {"not_a_number.ply", ply_head + "1 2 3\n4 five 6\n",
       "\"five\" in vertex 2 of 2 is not a number"},
      {"extra_value.ply", ply_head + "1 2 3\n4 5 6 7\n", "more than its properties take"},
      {"unknown_type.ply",
       "ply\nformat ascii 1.0\nelement vertex 1\nproperty int64 t\n"
       "property float x\nproperty float y\nproperty float z\nend_header\n"
       "5 1 2 3\n",
       "unknown property type \"int64\""},
      {"no_z.ply",
       "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
       "end_header\n1 2\n",
       "no property z"},
      {"zero_vertices.ply",
       "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\n"
       "property float y\nproperty float z\nend_header\n",
       "holds no vertex"},
      {"bad_format.ply", "ply\nformat binary 1.0\nend_header\n", "format"},
      {"binary_header_only.ply", le_head, "ends inside vertex 1 of 3"},
      {"binary_truncated.ply", good_le.substr(0, le_head.size() + 3 * 24 + 5),
       "ends inside face 1 of 2"},
      {"binary_truncated_vertex.ply", good_le.substr(0, le_head.size() + 40),
       "ends inside vertex 2 of 3"},
      {"binary_trailing.ply", good_le + "junk", "4 bytes after its last element"},
      {"binary_body_garbage.ply", le_head + garbage, "bytes after its last element"},
      {"garbage.ply", garbage, "does not start with the line \"ply\""},
      // OFF
      {"empty.off", "", "is empty"},
      {"header_only.off", "OFF\n3 1 0\n", "ends before vertex 1 of 3"},
      {"no_counts.off", "OFF\n", "no counts line"},
      {"truncated.off", "OFF\n3 0 0\n1 2 3\n4 5", "vertex 2 has 2 values"},
      {"count_too_large.off", "OFF\n3 0 0\n1 2 3\n4 5 6\n", "ends before vertex 3 of 3"},
      {"count_too_small.off", "OFF\n1 0 0\n1 2 3\n4 5 6\n", "data after the last face"},
      {"faces_missing.off", "OFF\n3 1 0\n1 2 3\n4 5 6\n7 8 9\n", "ends before face 1 of 1"},
      {"bad_index.off", "OFF\n3 1 0\n1 2 3\n4 5 6\n7 8 9\n3 0 1 3\n", "not in 0..2"},
      {"not_off.off", "PLY\n1 0 0\n1 2 3\n", "expected an OFF keyword, found \"PLY\""},
      {"binary.off", "OFF BINARY\n", "binary OFF is not supported"},
      {"four_d.off", "4OFF\n1 0 0\n1 2 3 4\n", "not supported"},
      {"garbage.off", garbage, "binary data"},
      // OBJ
      {"empty.obj", "", "is empty"},
      {"only_comments.obj", "# nothing\nmtllib a.mtl\n", "holds no vertex line"},
      {"truncated.obj", "v 1 2 3\nv 4 5", "a vertex line with 2 values"},
      {"not_a_number.obj", "v 1 2 3\nv 4 5 x\n", "\"x\" in vertex 2 is not a number"},
      {"face_out_of_range.obj", "v 1 2 3\nv 4 5 6\nf 1 2 3\n", "refers to vertex 3"},
      {"unknown_statement.obj", "v 1 2 3\nvertex 4 5 6\n", "unknown statement \"vertex\""},
      {"garbage.obj", garbage, "binary data"},
      // XYZ
      {"empty.xyz", "", "is empty"},
      {"only_comment.xyz", "# x y z\n", "holds no point line"},
      {"truncated.xyz", "1 2 3\n4 5", "a point line with 2 values"},
      {"not_a_number.xyz", "1 2 3\n4 5 6 seven\n", "\"seven\" in point 2 is not a number"},
      {"count_wrong.pts", "3\n1 2 3\n4 5 6\n", "declares 3 points but the file holds 2"},
      {"garbage.xyz", garbage, "binary data"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    write_file(path, c.text);
    Points got = one;
    std::string error;
    EXPECT_FALSE(harvo::read_points(path, got, error)) << c.name;
    EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    // The message has no line feed, not even at its end, so a caller that prints it adds its own.
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(same_bits(got, one)) << c.name;
  }
}

TEST(PointFormats, MissingFilesAndDirectories) {
  TempDir dir;
  // The directory has a point format's extension, so the name passes the format check and the
  // failure has to come from its being a directory.
  const std::string folder = dir.file("cloud.ply");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // cloud.m is never created, yet the expected reason is its extension, so the name has to be
  // judged before a missing file is reported.
  const struct {
    std::string path, reason;
  } cases[] = {{dir.file("missing.xyz"), "cannot be opened: No such file or directory"},
               {folder, "is a directory"},
               {dir.file("cloud.m"), "has no extension of a point format"}};
  for (const auto& c : cases) {
    Points got;
    std::string error;
    EXPECT_FALSE(harvo::read_points(c.path, got, error));
    EXPECT_EQ(error.find(c.path) != std::string::npos && error.find(c.reason) != std::string::npos,
              true)
        << error;
    EXPECT_TRUE(got.empty());
  }
}
