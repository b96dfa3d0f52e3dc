// The model holder and the M model reader.
#include "io/pcdwrapper.h"

#include <sys/stat.h>

#include <array>
#include <boost/lexical_cast.hpp>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "io/console_sink.h"
#include "io/model_number.h"
#include "io/point_formats.h"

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
};

// The whole field as a double, by the model readers' one rule.
bool to_double(const Field& f, double& out) {
  return harvo::parse_model_number(f.begin, f.size, out);
}

// Cuts `line` into its non-empty space-separated fields; keeps the first five
// and returns how many there are in all.
std::size_t split_fields(const std::string& line, Field (&first)[5]) {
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
bool begins_with_vertex(const std::string& line) {
  std::size_t p = line.find_first_not_of(' ');
  if (p == std::string::npos || line.compare(p, 6, "Vertex") != 0) return false;
  p += 6;
  if (p == line.size()) return true;
  const char c = line[p];
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool is_directory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The next line of a model that is not empty, with a byte-order mark before
// the first line and the carriage return of a carriage-return/line-feed line
// end removed (no part of the text); `number` counts every line read.
// getline stops at end of file and at any read error alike: false then.
bool next_text_line(std::istream& in, std::string& line, std::size_t& number) {
  while (std::getline(in, line)) {
    ++number;
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) return true;
  }
  return false;
}

}  // namespace

bool pcdwrapper::readMFile(char const* path) { return readMFile(path, harvo::stdio_sink()); }

bool pcdwrapper::readMFile(char const* path, harvo::ConsoleSink& sink) {
  // A directory opens as a stream on some systems but holds no lines.
  if (is_directory(path)) return !vertices.empty();
  std::ifstream in(path);
  if (!in.is_open()) return !vertices.empty();
  vertices.clear();
  skippedVertexLines = 0;
  firstSkippedVertexLine = 0;

  std::string line;
  Field f[5];
  std::size_t number = 0;
  // At end of file or a read error the vertices read so far are kept.
  while (next_text_line(in, line, number)) {
    const std::size_t count = split_fields(line, f);
    bool vertex =
        count >= 5 && f[0].size == 6 && line.compare(f[0].begin - line.data(), 6, "Vertex") == 0;
    if (vertex) {
      double x, y, z;
      if (to_double(f[2], x) && to_double(f[3], y) && to_double(f[4], z)) {
        vertices.push_back(std::vector<double>{x, y, z});
        continue;
      }
      sink.outf("pcdwrapper::readMFile: lexical_cast fail: %d: %s %s %s\n", static_cast<int>(count),
                f[2].text().c_str(), f[3].text().c_str(), f[4].text().c_str());
    } else if (!begins_with_vertex(line)) {
      continue;
    }
    if (skippedVertexLines++ == 0) firstSkippedVertexLine = number;
  }
  return !vertices.empty();
}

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
  std::string line;
  Field f[5];
  std::size_t number = 0;
  uint32_t vertices = 0;
  while (next_text_line(in, line, number)) {
    const std::size_t count = split_fields(line, f);
    if (count < 5) continue;
    const std::size_t key = static_cast<std::size_t>(f[0].begin - line.data());
    if (f[0].size == 6 && line.compare(key, 6, "Vertex") == 0) {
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
    } else if (f[0].size == 4 && line.compare(key, 4, "Face") == 0) {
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
