// libFuzzer target of the PLY, OFF, OBJ and XYZ readers (harvo::read_points).
//
// The first input byte picks the format (bits 0-1: PLY, OFF, OBJ, XYZ) and,
// with bit 2 set, one of a few valid headers that is put before the other
// bytes (so that the bodies are reached without the fuzzer having to find
// the header grammar first); the rest is the file. The file is written under
// the format's extension and read. Checked after every reading:
//  - failure: the vertex list is unchanged and the message is one line that
//    begins with "the FORMAT file PATH";
//  - success: at least one vertex, each of three values, and the vertices
//    written as an XYZ file with %.17g read back to the same bits (NaN as
//    NaN), so no format reads a value that the text formats would not give.
// Anything else aborts, as do the sanitizers.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/point_formats.h"

namespace {

std::string folder;

const char* const kExtension[] = {".ply", ".off", ".obj", ".xyz"};
const char* const kName[] = {"PLY", "OFF", "OBJ", "XYZ"};

// Valid starts of each format, picked by bits 3-4 of the first byte.
const char* const kHeaders[4][4] = {
    {"ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
     "property float z\nend_header\n",
     "ply\nformat binary_little_endian 1.0\nelement vertex 2\nproperty double x\n"
     "property double y\nproperty double z\nelement face 1\n"
     "property list uchar int vertex_indices\nend_header\n",
     "ply\nformat binary_big_endian 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
     "property float z\nproperty uchar red\nend_header\n",
     "ply\nformat binary_little_endian 1.0\ncomment c\nelement vertex 1\nproperty short x\n"
     "property int y\nproperty ushort z\nelement edge 1\nproperty int vertex1\nend_header\n"},
    {"OFF\n3 1 0\n", "COFF\n2 0 0\n", "NOFF\n1 0 0\n", "OFF 4 2 0\n"},
    {"v 0 0 0\nv 1 0 0\n", "# c\no a\nv 1 2 3 1\n", "v 0 0 0 1 1 1\nvn 0 0 1\n", "g a\n"},
    {"3\n", "# x y z\n", "1 2 3\n", "2\n0 0 0\n"},
};

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

bool write_all(const std::string& path, const std::string& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/harvo-point-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  folder = tmpl;
  std::atexit([] {
    for (const char* name : {"/in.ply", "/in.off", "/in.obj", "/in.xyz", "/again.xyz"})
      std::remove((folder + name).c_str());
    rmdir(folder.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int format = data[0] & 3;
  std::string text;
  if (data[0] & 4) text = kHeaders[format][(data[0] >> 3) & 3];
  text.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string path = folder + "/in" + kExtension[format];
  if (!write_all(path, text)) std::abort();

  std::vector<std::vector<double>> v = {{7, 7, 7}};
  std::string error;
  const bool ok = harvo::read_points(path, v, error);
  if (!ok) {
    if (v.size() != 1 || v[0] != std::vector<double>{7, 7, 7}) std::abort();
    const std::string start = std::string("the ") + kName[format] + " file " + path;
    if (error.compare(0, start.size(), start) != 0) std::abort();
    if (error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  if (v.empty()) std::abort();
  std::string xyz;
  char line[120];
  for (const auto& p : v) {
    if (p.size() != 3) std::abort();
    std::snprintf(line, sizeof line, "%.17g %.17g %.17g\n", p[0], p[1], p[2]);
    xyz += line;
  }
  const std::string again_path = folder + "/again.xyz";
  if (!write_all(again_path, xyz)) std::abort();
  std::vector<std::vector<double>> again;
  if (!harvo::read_points(again_path, again, error)) std::abort();
  if (again.size() != v.size()) std::abort();
  for (std::size_t k = 0; k < v.size(); ++k)
    for (int c = 0; c < 3; ++c)
      if (!same_bits(again[k][c], v[k][c])) std::abort();
  return 0;
}
