// The model holder and the M model reader.
#include "io/pcdwrapper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/console_sink.h"
#include "base/model_number.h"
#include "io/point_formats.h"
#include "base/parallel_blocks.h"

pcdwrapper::pcdwrapper() {}

pcdwrapper::~pcdwrapper() {}

namespace {

// A field of an M model line: a maximal run of characters other than the
// space (lines come without their line feed, so the space is the only
// separator left).
struct Field {
  const char* begin;
  std::size_t size;
  std::string text() const { return std::string(begin, size); }
  bool is(std::string_view word) const {
    return size == word.size() && std::memcmp(begin, word.data(), size) == 0;
  }
};

// The whole field as a double, by the model readers' one rule.
bool to_double(const Field& f, double& out) {
  return harvo::parse_model_number(f.begin, f.size, out);
}

// Cuts `line` into its non-empty space-separated fields; keeps the first five
// and returns how many there are in all.
std::size_t split_fields(std::string_view line, Field (&first)[5]) {
  std::size_t count = 0;
  const char* p = line.data();
  const char* end = p + line.size();
  while (p < end) {
    while (p < end && (*p == ' ' || *p == '\n')) ++p;
    if (p == end) break;
    const char* start = p;
    while (p < end && *p != ' ' && *p != '\n') ++p;
    if (count < 5) first[count] = Field{start, static_cast<std::size_t>(p - start)};
    ++count;
  }
  return count;
}

// True when the line, after its leading spaces, begins with the keyword
// "Vertex" standing alone: followed by the end of the line or by white space
// ("Vertexx" and "VertexNormal" are other keywords).
bool begins_with_vertex(std::string_view line) {
  std::size_t p = line.find_first_not_of(' ');
  if (p == std::string_view::npos || line.compare(p, 6, "Vertex") != 0) return false;
  p += 6;
  if (p == line.size()) return true;
  const char c = line[p];
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool is_directory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The text of a model line (given without its line feed): a byte-order mark
// before the first line of the file and the carriage return of a
// carriage-return/line-feed line end are no part of it.
std::string_view line_text(std::string_view line, bool first_of_file) {
  if (first_of_file && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.remove_prefix(3);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The next line of a model that is not empty, its text (line_text) in
// `line`, which points into `buffer`; `number` counts every line read.
// getline stops at end of file and at any read error alike: false then.
bool next_text_line(std::istream& in, std::string& buffer, std::string_view& line,
                    std::size_t& number) {
  while (std::getline(in, buffer)) {
    ++number;
    line = line_text(buffer, number == 1);
    if (!line.empty()) return true;
  }
  return false;
}

// What one stretch of whole lines of a model gives besides its vertices:
// the reports of its unreadable coordinates, its lines (empty ones too),
// and its lines that begin with Vertex but give none (the first one's number
// counted from the stretch's start, 1-based).
struct VertexLines {
  harvo::RecordingSink reports;
  std::size_t lines = 0;
  std::size_t skipped = 0;
  std::size_t first_skipped = 0;
};

// Reads the lines of [begin, end), appending their vertices to `vertices`
// and the rest to `got` (empty before): each line ends at a line feed or,
// the last one, at `end`; an empty stretch has no line. `file_start`: the
// stretch begins the file (its first line may carry a byte-order mark).
void read_vertex_lines(const char* begin, const char* end, bool file_start,
                       std::vector<std::vector<double>>& vertices, VertexLines& got) {
  Field f[5];
  const char* p = begin;
  while (p < end) {
    const char* feed = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* stop = feed != nullptr ? feed : end;
    const std::string_view line = line_text(std::string_view(p, static_cast<std::size_t>(stop - p)),
                                            file_start && got.lines == 0);
    ++got.lines;
    p = feed != nullptr ? feed + 1 : end;
    if (line.empty()) continue;
    const std::size_t count = split_fields(line, f);
    if (count >= 5 && f[0].is("Vertex")) {
      double x, y, z;
      if (to_double(f[2], x) && to_double(f[3], y) && to_double(f[4], z)) {
        vertices.push_back(std::vector<double>{x, y, z});
        continue;
      }
      got.reports.outf("pcdwrapper::readMFile: lexical_cast fail: %d: %s %s %s\n",
                       static_cast<int>(count), f[2].text().c_str(), f[3].text().c_str(),
                       f[4].text().c_str());
    } else if (!begins_with_vertex(line)) {
      continue;
    }
    if (got.skipped++ == 0) got.first_skipped = got.lines;
  }
}

// How a piece of a file read ended: `got` bytes, fewer than asked for only
// at the end of the file (`end`) or at a read error (`failed`).
struct ReadPiece {
  std::size_t got = 0;
  bool end = false;
  bool failed = false;
};

// Reads `size` bytes of `fd` into `to`, at `offset` with pread when
// `seekable`, else from the file's position with read.
ReadPiece read_piece(int fd, bool seekable, off_t offset, char* to, std::size_t size) {
  ReadPiece r;
  while (r.got < size) {
    const ssize_t n =
        seekable ? ::pread(fd, to + r.got, size - r.got, offset + static_cast<off_t>(r.got))
                 : ::read(fd, to + r.got, size - r.got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.failed = true;
      break;
    }
    if (n == 0) {
      r.end = true;
      break;
    }
    r.got += static_cast<std::size_t>(n);
  }
  return r;
}

// Reads the next `size` bytes of the file (at `offset` when `seekable`) into
// `to`: a regular file in up to `threads` pieces of at least `piece_bytes`
// read at once, over the `expected` bytes that the file holds from `offset`
// on (the last piece reads on to `size`), anything else in one. The bytes
// count up to the end of the file or the first read error, as one read after
// another would give them.
ReadPiece read_block(int fd, bool seekable, off_t offset, char* to, std::size_t size,
                     std::size_t expected, unsigned threads, std::size_t piece_bytes) {
  const std::size_t span = std::min(size, expected);
  std::size_t pieces = 1;
  if (seekable && threads > 1)
    pieces = std::min<std::size_t>(threads, std::max<std::size_t>(1, span / piece_bytes));
  if (pieces == 1) return read_piece(fd, seekable, offset, to, size);
  std::vector<ReadPiece> got(pieces);
  const std::size_t each = span / pieces;
  harvo::run_blocks(
      pieces, threads, pieces,
      [&](std::size_t k, unsigned) {
        const std::size_t from = k * each, to_end = k + 1 == pieces ? size : from + each;
        got[k] = read_piece(fd, true, offset + static_cast<off_t>(from), to + from, to_end - from);
      },
      [](std::size_t) { return true; });
  ReadPiece all;
  for (std::size_t k = 0; k < pieces; ++k) {
    all.got += got[k].got;
    if (got[k].end || got[k].failed) {
      all.end = got[k].end;
      all.failed = got[k].failed;
      break;
    }
  }
  return all;
}

}  // namespace

bool pcdwrapper::readMFile(char const* path) { return readMFile(path, harvo::stdio_sink()); }

bool pcdwrapper::readMFile(char const* path, harvo::ConsoleSink& sink) {
  return readMFile(path, sink, 1);
}

bool pcdwrapper::readMFile(char const* path, harvo::ConsoleSink& sink, unsigned threads) {
  return harvo::detail::read_mfile(*this, path, sink, threads, harvo::detail::MFileCuts());
}

namespace harvo {
namespace detail {

bool read_mfile(pcdwrapper& model, const char* path, ConsoleSink& sink, unsigned threads,
                const MFileCuts& cuts) {
  // A directory opens on some systems but holds no lines.
  if (is_directory(path)) return !model.vertices.empty();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return !model.vertices.empty();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  model.vertices.clear();
  model.skippedVertexLines = 0;
  model.firstSkippedVertexLine = 0;
  // Under a limit of the address space every thread's stack counts: one
  // thread then, as before.
  threads = pool_threads(std::max(threads, 1u));
  // One thread gains nothing from a large block: 1 MiB at most then.
  const std::size_t block = std::max<std::size_t>(
      threads > 1 ? cuts.block_bytes : std::min<std::size_t>(cuts.block_bytes, 1 << 20), 1);
  const std::size_t range = std::max<std::size_t>(cuts.range_bytes, 1);
  struct stat info;
  // A regular file is read at offsets (pread), anything else in order.
  const bool seekable =
      ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::lseek(fd, 0, SEEK_CUR) == 0;
  const std::size_t file_bytes = seekable ? static_cast<std::size_t>(info.st_size) : 0;

  // The text read and not yet parsed: buffer[0, held), whole lines but the
  // last, which is carried into the next block until its line feed is read.
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0, held = 0;
  off_t offset = 0;              // of the next byte to read
  std::size_t lines_before = 0;  // of the text parsed so far
  std::size_t bytes_before = 0;  // likewise
  bool file_start = true, end = false, failed = false;
  std::vector<VertexLines> parts;
  std::vector<std::vector<std::vector<double>>> part_vertices;
  std::vector<std::size_t> cut;
  while (!end && !failed) {
    if (capacity - held < block) {
      // A line longer than a block grows the buffer geometrically.
      const std::size_t grown = std::max(held + block, capacity + capacity / 2);
      std::unique_ptr<char[]> larger(new char[grown]);
      if (held > 0) std::memcpy(larger.get(), buffer.get(), held);
      buffer = std::move(larger);
      capacity = grown;
    }
    const std::size_t before = held;
    const ReadPiece read = read_block(fd, seekable, offset, buffer.get() + held, block,
                                      file_bytes > static_cast<std::size_t>(offset)
                                          ? file_bytes - static_cast<std::size_t>(offset)
                                          : 0,
                                      threads, range);
    held += read.got;
    offset += static_cast<off_t>(read.got);
    end = read.end;
    failed = read.failed;
    // At the end of the file the last line needs no line feed; after a read
    // error the line being read is lost (as getline drops it).
    std::size_t whole = held;
    if (!end || failed) {
      const void* feed =
          held > before ? ::memrchr(buffer.get() + before, '\n', held - before) : nullptr;
      if (feed == nullptr && !failed) continue;  // no whole line yet: read on
      whole = feed == nullptr
                  ? 0
                  : static_cast<std::size_t>(static_cast<const char*>(feed) - buffer.get()) + 1;
    }
    if (whole == 0) break;

    // The whole lines in stretches of about equal size, each cut after a
    // line feed, read on the threads and handed on in order. One stretch is
    // read straight into the model's vertices.
    const char* text = buffer.get();
    std::size_t stretches = 1;
    if (threads > 1)
      stretches = std::min<std::size_t>(4 * static_cast<std::size_t>(threads),
                                        std::max<std::size_t>(1, whole / range));
    cut.assign(stretches + 1, whole);
    cut[0] = 0;
    for (std::size_t k = 1; k < stretches; ++k) {
      const std::size_t from = std::max(cut[k - 1], k * (whole / stretches));
      const void* feed = from < whole ? std::memchr(text + from, '\n', whole - from) : nullptr;
      cut[k] = feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - text) + 1
                               : whole;
    }
    parts.clear();
    parts.resize(stretches);
    part_vertices.clear();
    part_vertices.resize(stretches);
    run_blocks(
        stretches, threads, stretches,
        [&](std::size_t k, unsigned) {
          read_vertex_lines(text + cut[k], text + cut[k + 1], file_start && k == 0,
                            stretches == 1 ? model.vertices : part_vertices[k], parts[k]);
        },
        [&](std::size_t k) {
          VertexLines& got = parts[k];
          got.reports.replay(sink);
          if (got.skipped > 0 && model.skippedVertexLines == 0)
            model.firstSkippedVertexLine = lines_before + got.first_skipped;
          model.skippedVertexLines += got.skipped;
          lines_before += got.lines;
          std::vector<std::vector<double>>& v = part_vertices[k];
          if (!v.empty()) {
            // Room for the vertices of the whole file at the density of the
            // text read so far: no copy of the list as it grows. Only address
            // space until used; where even that is short, the list grows.
            const std::size_t parsed = bytes_before + cut[k + 1];
            if (model.vertices.empty() && seekable && parsed < file_bytes) {
              try {
                model.vertices.reserve(static_cast<std::size_t>(
                    1.05 * static_cast<double>(v.size()) * static_cast<double>(file_bytes) /
                    static_cast<double>(parsed)));
              } catch (const std::exception&) {  // bad_alloc, length_error
              }
            }
            model.vertices.insert(model.vertices.end(), std::make_move_iterator(v.begin()),
                                  std::make_move_iterator(v.end()));
            std::vector<std::vector<double>>().swap(v);
          }
          return true;
        });
    file_start = false;
    bytes_before += whole;
    std::memmove(buffer.get(), buffer.get() + whole, held - whole);
    held -= whole;
  }
  return !model.vertices.empty();
}

}  // namespace detail
}  // namespace harvo

namespace harvo {

namespace {

// The field as a whole number (optional sign, digits only).
bool to_whole(const Field& f, long long& out) {
  const char* b = f.begin;
  if (f.size > 1 && *b == '+') ++b;
  const std::from_chars_result r = std::from_chars(b, f.begin + f.size, out);
  return r.ec == std::errc() && r.ptr == f.begin + f.size && f.size > 0;
}

}  // namespace

bool read_mfile_faces(const char* path, MeshExtras& extras, std::string& error) {
  const std::string where = std::string("the model file ") + path;
  if (is_directory(path)) {
    error = where + " is a directory";
    return false;
  }
  std::ifstream in(path);
  if (!in.is_open()) {
    error = "cannot open " + where;
    return false;
  }
  std::map<long long, std::pair<uint32_t, std::size_t>> index;  // number: vertex, line
  std::vector<std::array<long long, 3>> corners;
  std::vector<std::size_t> corner_line;
  std::string buffer;
  std::string_view line;
  Field f[5];
  std::size_t number = 0;
  uint32_t vertices = 0;
  while (next_text_line(in, buffer, line, number)) {
    const std::size_t count = split_fields(line, f);
    if (count < 5) continue;
    if (f[0].is("Vertex")) {
      double x, y, z;
      if (!(to_double(f[2], x) && to_double(f[3], y) && to_double(f[4], z))) continue;
      long long id;
      if (to_whole(f[1], id)) {
        const auto placed = index.emplace(id, std::make_pair(vertices, number));
        if (!placed.second) {
          error = where + ", line " + std::to_string(number) + ": the vertex number " +
                  f[1].text() + " is already given on line " +
                  std::to_string(placed.first->second.second);
          return false;
        }
      }
      ++vertices;
    } else if (f[0].is("Face")) {
      std::array<long long, 3> c;
      for (int k = 0; k < 3; ++k)
        if (!to_whole(f[2 + k], c[k])) {
          error = where + ", line " + std::to_string(number) + ": the face's vertex number " +
                  f[2 + k].text() + " is not a whole number";
          return false;
        }
      corners.push_back(c);
      corner_line.push_back(number);
    }
  }
  MeshExtras got;
  got.face_start.reserve(corners.size() + 1);
  got.face_start.push_back(0);
  got.face_vertex.reserve(3 * corners.size());
  for (std::size_t t = 0; t < corners.size(); ++t) {
    for (long long id : corners[t]) {
      const auto it = index.find(id);
      if (it == index.end()) {
        error = where + ", line " + std::to_string(corner_line[t]) + ": the face names vertex " +
                std::to_string(id) + ", which no readable vertex line gives";
        return false;
      }
      got.face_vertex.push_back(it->second.first);
    }
    got.face_start.push_back(got.face_vertex.size());
  }
  extras = std::move(got);
  return true;
}

namespace {

// True when the file name in `path` ends in ".m" or ".M".
bool has_m_extension(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.size() > 2 && name[name.size() - 2] == '.' &&
         (name.back() == 'm' || name.back() == 'M');
}

}  // namespace

MFileReport report_mfile_read(const char* path, const pcdwrapper& model) {
  MFileReport r;
  const std::string file = std::string("the model file ") + path;
  const std::size_t skipped = model.skippedVertexLines;
  const std::string line = std::to_string(model.firstSkippedVertexLine);
  if (!model.vertices.empty()) {
    if (skipped == 0) return r;
    r.kind = MFileReport::kSomeSkipped;
    if (skipped == 1)
      r.text =
          "1 line that begins with Vertex in " + file + " could not be read; it is line " + line;
    else
      r.text = std::to_string(skipped) + " lines that begin with Vertex in " + file +
               " could not be read; the first is line " + line;
  } else if (is_directory(path)) {
    r.kind = MFileReport::kDirectory;
    r.text = file + " is a directory";
  } else if (!std::ifstream(path).is_open()) {
    r.kind = MFileReport::kCannotOpen;
    r.text = "cannot open " + file;
  } else if (skipped == 0) {
    r.kind = MFileReport::kNoVertexLine;
    r.text = "no vertex line in " + file;
    if (!has_m_extension(path) && !is_point_format(path))  // another format, under another name
      r.text +=
          " (read as an M model: only names ending in .ply, .off, .obj, .xyz or .pts are "
          "read as those formats)";
  } else {
    r.kind = MFileReport::kNoneRead;
    if (skipped == 1)
      r.text = "the only line that begins with Vertex in " + file +
               " could not be read; it is line " + line;
    else
      r.text = "none of the " + std::to_string(skipped) + " lines that begin with Vertex in " +
               file + " could be read; the first is line " + line;
  }
  return r;
}

}  // namespace harvo
