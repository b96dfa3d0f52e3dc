// libFuzzer target of the M model reader (pcdwrapper::readMFile).
//
// Each input is written to an in-memory file and read; the result is checked
// against a plain second reading of the same bytes that follows the rules of
// the format word by word (Boost's split at " \n" and lexical_cast, after the
// byte-order mark and the carriage return are dropped): the same vertices to
// the last bit, the same count of skipped "Vertex" lines and the same first
// line number. It is read once more on 2 to 4 threads in blocks of a few
// bytes (their size from the input's size and first byte), so that lines and
// line ends fall across the cuts: that read must give the same vertices,
// counts and report text as the one-thread read. Anything else aborts, as do
// the sanitizers.
//
// Needs src/io/pcdwrapper.cpp and the io files it uses; tests/fuzz/run.sh
// builds and runs it, e.g.
//   clang++-14 -std=c++17 -g -O1 -frounding-math -fsanitize=fuzzer,address,undefined
//     -Isrc tests/fuzz/mfile_fuzz.cpp src/io/pcdwrapper.cpp src/base/console_sink.cpp
//     src/base/model_number.cpp src/io/point_formats.cpp src/base/parallel_blocks.cpp
//     -o mfile_fuzz
//   ./mfile_fuzz -max_total_time=600 -max_len=4096 corpus/
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/algorithm/string.hpp>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/console_sink.h"
#include "io/pcdwrapper.h"

namespace {

using harvo::MFileReport;

struct Expected {
  std::vector<std::vector<double>> vertices;
  std::size_t skipped = 0, first = 0;
};

bool starts_with_vertex(const std::string& line) {
  const std::size_t p = line.find_first_not_of(' ');
  if (p == std::string::npos || line.compare(p, 6, "Vertex") != 0) return false;
  return p + 6 == line.size() || std::memchr(" \t\r\v\f", line[p + 6], 5) != nullptr;
}

Expected reference(const std::string& text) {
  Expected e;
  std::vector<std::string> lines;
  boost::split(lines, text, boost::is_any_of("\n"));
  if (!text.empty() && text.back() == '\n') lines.pop_back();  // no line after the last line feed
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::string line = lines[k];
    if (k == 0 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> all, fields;
    boost::split(all, line, boost::is_any_of(" \n"), boost::token_compress_off);
    for (const std::string& f : all)
      if (!f.empty()) fields.push_back(f);
    bool read = false;
    if (fields.size() >= 5 && fields[0] == "Vertex") {
      try {
        const double x = boost::lexical_cast<double>(fields[2]);
        const double y = boost::lexical_cast<double>(fields[3]);
        const double z = boost::lexical_cast<double>(fields[4]);
        e.vertices.push_back({x, y, z});
        read = true;
      } catch (const boost::bad_lexical_cast&) {
      }
      if (read) continue;
    } else if (!starts_with_vertex(line)) {
      continue;
    }
    if (e.skipped++ == 0) e.first = k + 1;
  }
  return e;
}

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

int input_fd = -1;
char input_path[64];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  input_fd = memfd_create("mfile", 0);
  if (input_fd < 0) std::abort();
  std::snprintf(input_path, sizeof input_path, "/proc/self/fd/%d", input_fd);
  // The reader's messages about unreadable numbers would flood the log.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(input_fd, 0) != 0 || pwrite(input_fd, data, size, 0) != static_cast<ssize_t>(size))
    std::abort();
  pcdwrapper w;
  w.vertices.push_back({7, 7, 7});  // replaced by any readable file
  harvo::CollectingSink said;
  const bool ok = w.readMFile(input_path, said);
  const Expected e = reference(std::string(reinterpret_cast<const char*>(data), size));

  if (ok != !w.vertices.empty()) std::abort();
  if (w.vertices.size() != e.vertices.size()) std::abort();
  for (std::size_t k = 0; k < e.vertices.size(); ++k) {
    if (w.vertices[k].size() != 3) std::abort();
    for (int c = 0; c < 3; ++c)
      if (!same_bits(w.vertices[k][c], e.vertices[k][c])) std::abort();
  }
  if (w.skippedVertexLines != e.skipped || w.firstSkippedVertexLine != e.first) std::abort();

  pcdwrapper t;
  harvo::CollectingSink t_said;
  harvo::detail::MFileCuts cuts;
  cuts.block_bytes = 1 + (size > 0 ? data[0] % 23 : 0) + size / 16;  // up to ~40 blocks
  cuts.range_bytes = 1;
  const bool t_ok =
      harvo::detail::read_mfile(t, input_path, t_said, 2 + static_cast<unsigned>(size % 3), cuts);
  if (t_ok != ok || t.vertices.size() != w.vertices.size() ||
      t.skippedVertexLines != w.skippedVertexLines ||
      t.firstSkippedVertexLine != w.firstSkippedVertexLine || t_said.out_text() != said.out_text())
    std::abort();
  for (std::size_t k = 0; k < w.vertices.size(); ++k)
    if (t.vertices[k].size() != 3 ||
        std::memcmp(t.vertices[k].data(), w.vertices[k].data(), 3 * sizeof(double)) != 0)
      std::abort();

  const MFileReport r = harvo::report_mfile_read(input_path, w);
  const bool want_text = e.skipped > 0 || e.vertices.empty();
  if (r.text.empty() == want_text) std::abort();
  if (!e.vertices.empty() && e.skipped > 0 && r.kind != MFileReport::kSomeSkipped) std::abort();
  if (e.vertices.empty() &&
      r.kind != (e.skipped > 0 ? MFileReport::kNoneRead : MFileReport::kNoVertexLine))
    std::abort();
  return 0;
}
