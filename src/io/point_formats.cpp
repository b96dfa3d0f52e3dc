// Readers of PLY, OFF, OBJ and XYZ vertex lists (see point_formats.h).
//
// Each reader works on the whole file held in memory and checks the file's
// structure itself: the general-purpose readers that come with the geometry
// library accept files whose counts disagree with their bodies (dropping the
// extra vertices), misread PLY files with property types they do not know,
// refuse OBJ files without faces and print to std::cerr, none of which a
// reader of measurement data can afford.
#include "io/point_formats.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/model_number.h"

namespace harvo {

namespace {

// ---------------------------------------------------------------- helpers

std::string lower(std::string s) {
  // std::tolower takes an unsigned char value or EOF, so a byte above 0x7F in a path must not
  // reach it as a negative char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A run of characters inside the file's buffer.
struct Span {
  // The span does not own its characters: it is valid as long as the string holding the file lives
  // and is not changed. The readers keep that string const while they run.
  const char* begin = nullptr;
  std::size_t size = 0;
  const char* end() const { return begin + size; }
  std::string text() const { return std::string(begin, size); }
  // The lengths are compared first, so a mere prefix does not match and memcmp stays inside the
  // field. The match is case-sensitive.
  bool is(const char* word) const {
    return size == std::strlen(word) && std::memcmp(begin, word, size) == 0;
  }
};

// The text of a field for a message: quoted, cut to 40 characters.
std::string quoted(const Span& s) {
  std::string t(s.begin, std::min<std::size_t>(s.size, 40));
  if (s.size > 40) t += "...";
  return "\"" + t + "\"";
}

// The whole field as a double, by the model readers' one rule.
bool to_double(const Span& f, double& out) {
  return harvo::parse_model_number(f.begin, f.size, out);
}

// The field as a non-negative integer (digits only, optional '+').
bool to_count(const Span& f, std::uint64_t& out) {
  const char* p = f.begin;
  const char* end = f.end();
  // std::from_chars does not take a leading '+', so it is stepped over by hand. A lone "+" leaves
  // an empty range and fails.
  if (p < end && *p == '+') ++p;
  if (p == end) return false;
  const std::from_chars_result r = std::from_chars(p, end, out);
  // The number must fill the whole field: "12a" stops at the 'a' and is refused, and a value above
  // 64 bits comes back with an error code instead of wrapping.
  return r.ec == std::errc() && r.ptr == end;
}

// The field as an integer with optional sign.
bool to_integer(const Span& f, std::int64_t& out) {
  const char* p = f.begin;
  const char* end = f.end();
  if (p < end && *p == '+') ++p;
  if (p == end) return false;
  const std::from_chars_result r = std::from_chars(p, end, out);
  return r.ec == std::errc() && r.ptr == end;
}

// The carriage return counts as a blank, which is how files with CR LF line ends are read without
// special handling. The line feed is not listed because Lines has already cut it off.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits a line into its blank-separated fields.
void split(const Span& line, std::vector<Span>& fields) {
  // The caller's vector is reused from line to line, which saves an allocation per line; fields of
  // the previous line are gone after this.
  fields.clear();
  const char* p = line.begin;
  const char* end = line.end();
  while (p < end) {
    while (p < end && blank(*p)) ++p;
    // Trailing blanks end here, so they do not produce an empty field. Each field pushed below
    // holds at least one character.
    if (p == end) break;
    const char* start = p;
    while (p < end && !blank(*p)) ++p;
    fields.push_back(Span{start, static_cast<std::size_t>(p - start)});
  }
}

// Lines of a text held in memory, numbered from 1, without their line feed.
class Lines {
 public:
  Lines(const char* begin, const char* end) : p_(begin), end_(end) {}
  bool next(Span& line) {
    // A line feed at the very end of the text does not open another line: "a\nb\n" gives two
    // lines, and so does "a\nb".
    if (p_ >= end_) return false;
    const char* nl = static_cast<const char*>(std::memchr(p_, '\n', end_ - p_));
    const char* stop = nl ? nl : end_;
    line = Span{p_, static_cast<std::size_t>(stop - p_)};
    // The position moves just past the line feed. The binary PLY reader relies on this, since the
    // body begins at the byte after the end_header line.
    p_ = nl ? nl + 1 : end_;
    ++number_;
    return true;
  }
  std::size_t number() const { return number_; }
  const char* position() const { return p_; }

 private:
  const char* p_;
  const char* end_;
  std::size_t number_ = 0;
};

// True when the line holds a byte that no text file has: NUL or a control
// character other than tab, carriage return, vertical tab and form feed.
bool binary_bytes(const Span& line) {
  for (std::size_t i = 0; i < line.size; ++i) {
    // Taken as unsigned, bytes from 0x80 up pass the test, so UTF-8 text in comments is accepted.
    // As a signed char they would be negative and count as control characters.
    const unsigned char c = static_cast<unsigned char>(line.begin[i]);
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\v' && c != '\f') return true;
  }
  return false;
}

// Failure: one line into `error`, false back.
struct Failure {
  // A reference to the caller's string, so the message reaches the caller of read_points although
  // the readers get this object as const.
  std::string& error;
  std::string prefix;  // "the PLY file a.ply"
  // The constant false lets a reader leave with "return fail(...)" in one statement, with the
  // message set and nothing else to undo.
  bool operator()(const std::string& what) const {
    error = prefix + " " + what;
    return false;
  }
  bool at(std::size_t line, const std::string& what) const {
    error = prefix + ", line " + std::to_string(line) + ": " + what;
    return false;
  }
};

// The singular is used for 1 alone: "1 byte", but "0 bytes" and "2 bytes".
std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ---------------------------------------------------------------- PLY

enum class PlyType { none, int8, uint8, int16, uint16, int32, uint32, float32, float64 };

// Both families of type names are accepted, the C-like and the sized ones. An unknown word gives
// none, which the header parser must refuse at once, because the size of such a value is not
// known.
PlyType ply_type(const Span& s) {
  if (s.is("char") || s.is("int8")) return PlyType::int8;
  if (s.is("uchar") || s.is("uint8")) return PlyType::uint8;
  if (s.is("short") || s.is("int16")) return PlyType::int16;
  if (s.is("ushort") || s.is("uint16")) return PlyType::uint16;
  if (s.is("int") || s.is("int32")) return PlyType::int32;
  if (s.is("uint") || s.is("uint32")) return PlyType::uint32;
  if (s.is("float") || s.is("float32")) return PlyType::float32;
  if (s.is("double") || s.is("float64")) return PlyType::float64;
  return PlyType::none;
}

// The size is 0 for none. Since the header parser lets no property with that type through, the
// binary reader can divide by the size of a property's type.
std::size_t ply_size(PlyType t) {
  switch (t) {
    case PlyType::int8:
    case PlyType::uint8:
      return 1;
    case PlyType::int16:
    case PlyType::uint16:
      return 2;
    case PlyType::int32:
    case PlyType::uint32:
    case PlyType::float32:
      return 4;
    case PlyType::float64:
      return 8;
    default:
      return 0;
  }
}

// This is also true for none, so a caller has to test for none separately, as the check of the
// list size type does.
bool ply_integer(PlyType t) { return t != PlyType::float32 && t != PlyType::float64; }

struct PlyProperty {
  std::string name;
  PlyType type = PlyType::none;        // scalar type, or the list's item type
  PlyType count_type = PlyType::none;  // none for a scalar
};

// The properties stand in the order of their header lines, which is also the order of the values
// in each item of the body.
struct PlyElement {
  std::string name;
  std::uint64_t count = 0;
  std::vector<PlyProperty> properties;
};

enum class PlyEncoding { ascii, little, big };

bool host_little_endian() {
  const std::uint16_t one = 1;
  unsigned char first;
  // The first byte in memory of the 16-bit value 1 is 1 when the low byte comes first, and 0
  // otherwise.
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// The value of type T in the bytes at b (host order).
template <typename T>
double host_value(const unsigned char* b) {
  T v;
  // Copying the bytes avoids reading them through a pointer of another type, which the language
  // does not allow.
  std::memcpy(&v, b, sizeof v);
  return static_cast<double>(v);
}

// The binary value at p as a double (exact for every PLY type).
double ply_value(const unsigned char* p, PlyType t, bool swap) {
  unsigned char b[8];
  const std::size_t n = ply_size(t);
  // The bytes go through a local buffer, so p needs no alignment. With swap they are taken back to
  // front: the big-endian int 00 00 00 07 becomes 07 00 00 00, which is 7 on a little-endian host.
  for (std::size_t i = 0; i < n; ++i) b[i] = swap ? p[n - 1 - i] : p[i];
  switch (t) {
    case PlyType::int8:
      return host_value<std::int8_t>(b);
    case PlyType::uint8:
      return host_value<std::uint8_t>(b);
    case PlyType::int16:
      return host_value<std::int16_t>(b);
    case PlyType::uint16:
      return host_value<std::uint16_t>(b);
    case PlyType::int32:
      return host_value<std::int32_t>(b);
    case PlyType::uint32:
      return host_value<std::uint32_t>(b);
    case PlyType::float32:
      return host_value<float>(b);
    case PlyType::float64:
      return host_value<double>(b);
    default:
      return 0;
  }
}

// The item's name in messages: "vertex 7 of 100", "face 3 of 9".
std::string item_of(const PlyElement& e, std::uint64_t i) {
  return e.name + " " + std::to_string(i + 1) + " of " + std::to_string(e.count);
}

// Works in three steps: the header is parsed into elements, the places of x, y, z (and of the
// normals and the face list) are looked up, then the body is walked element by element in header
// order. The walk must use up the body exactly, so counts that are too large or too small are both
// caught. Everything is gathered in local variables and handed over at the end, so a failure
// leaves out and extras as they were.
bool read_ply(const std::string& data, std::vector<std::vector<double>>& out, const Failure& fail,
              MeshExtras* extras) {
  const char* begin = data.data();
  const char* end = begin + data.size();
  Lines lines(begin, end);
  Span line;
  std::vector<Span> f;

  // The split runs inside the condition, and only when there is a line; the comma makes the test
  // after it the result. "ply" must be the sole field of the first line.
  if (!lines.next(line) || !(split(line, f), f.size() == 1 && f[0].is("ply")))
    return fail("does not start with the line \"ply\" (not a PLY file?)");

  PlyEncoding encoding = PlyEncoding::ascii;
  bool have_format = false, have_end = false;
  std::vector<PlyElement> elements;
  while (lines.next(line)) {
    const std::size_t ln = lines.number();
    // Tested before the line is looked at, so control bytes are refused in comment lines too. It
    // also stops the parser when a lost end_header line lets it run into a binary body.
    if (binary_bytes(line)) return fail.at(ln, "binary data inside the header");
    split(line, f);
    if (f.empty()) continue;
    if (f[0].is("comment") || f[0].is("obj_info")) continue;
    if (f[0].is("end_header")) {
      have_end = true;
      break;
    }
    if (f[0].is("format")) {
      if (have_format) return fail.at(ln, "a second format line");
      // Type and version are compared as words, so "1.0" has to be written exactly like that.
      if (f.size() != 3 || !f[2].is("1.0"))
        return fail.at(ln,
                       "the format line must be \"format ascii|binary_little_endian|"
                       "binary_big_endian 1.0\"");
      if (f[1].is("ascii"))
        encoding = PlyEncoding::ascii;
      else if (f[1].is("binary_little_endian"))
        encoding = PlyEncoding::little;
      else if (f[1].is("binary_big_endian"))
        encoding = PlyEncoding::big;
      else
        return fail.at(ln, "unknown format " + quoted(f[1]));
      have_format = true;
    } else if (f[0].is("element")) {
      std::uint64_t count;
      if (f.size() != 3 || !to_count(f[2], count))
        return fail.at(ln, "an element line must be \"element NAME COUNT\"");
      elements.push_back(PlyElement{f[1].text(), count, {}});
    } else if (f[0].is("property")) {
      // A property belongs to the element line most recently read, so there must be one already;
      // back() on an empty vector would be undefined.
      if (elements.empty()) return fail.at(ln, "a property before the first element");
      PlyProperty p;
      // "property list uchar int vertex_indices" has five words and gives count_type uint8 and
      // type int32. A scalar has three words, and its count_type stays none, which is what marks
      // it as a scalar from here on.
      if (f.size() == 5 && f[1].is("list")) {
        p.count_type = ply_type(f[2]);
        p.type = ply_type(f[3]);
        p.name = f[4].text();
        if (p.count_type == PlyType::none || !ply_integer(p.count_type))
          return fail.at(ln,
                         "the list size type " + quoted(f[2]) + " is not one of the integer types");
        if (p.type == PlyType::none) return fail.at(ln, "unknown property type " + quoted(f[3]));
      } else if (f.size() == 3) {
        p.type = ply_type(f[1]);
        p.name = f[2].text();
        if (p.type == PlyType::none) return fail.at(ln, "unknown property type " + quoted(f[1]));
      } else {
        return fail.at(ln,
                       "a property line must be \"property TYPE NAME\" or "
                       "\"property list SIZETYPE TYPE NAME\"");
      }
      elements.back().properties.push_back(p);
    } else {
      return fail.at(ln, "unknown header line starting with " + quoted(f[0]));
    }
  }
  if (!have_end) return fail("has no end_header line (header truncated?)");
  if (!have_format) return fail("has no format line in its header");

  // The vertex element and the places of x, y, z in it.
  const PlyElement* vertex = nullptr;
  // From here on, elements must not change: vertex, face and face_list point into it, and the body
  // loops recognise these elements and properties by comparing addresses.
  for (const PlyElement& e : elements)
    if (e.name == "vertex") {
      if (vertex) return fail("declares two vertex elements");
      vertex = &e;
    }
  if (!vertex) return fail("has no vertex element");
  // These are positions among all properties of the vertex, lists included. They serve to find the
  // byte offsets in a binary record.
  std::size_t xyz[3];
  const char* names[3] = {"x", "y", "z"};
  for (int c = 0; c < 3; ++c) {
    const auto& props = vertex->properties;
    auto it = std::find_if(props.begin(), props.end(),
                           [&](const PlyProperty& p) { return p.name == names[c]; });
    if (it == props.end())
      return fail("has no property " + std::string(names[c]) + " in its vertex element");
    if (it->count_type != PlyType::none)
      return fail("has a list as property " + std::string(names[c]) + " of its vertices");
    xyz[c] = static_cast<std::size_t>(it - props.begin());
  }
  // Refused here, before the body is read, so that count - 1 in the message about a wrong vertex
  // index cannot wrap around.
  if (vertex->count == 0) return fail("holds no vertex (element vertex 0)");
  // x, y, z among the vertex's scalar values (list properties hold none).
  std::size_t scalar_index[3];
  // For a vertex with the properties list, x, y, z in this order, xyz is 1, 2, 3 but scalar_index
  // is 0, 1, 2, because the values vector of an item leaves lists out.
  for (int c = 0; c < 3; ++c) {
    scalar_index[c] = 0;
    for (std::size_t q = 0; q < xyz[c]; ++q)
      if (vertex->properties[q].count_type == PlyType::none) ++scalar_index[c];
  }

  // With extras: the vertex normals nx, ny, nz (scalars of the vertex
  // element) and the faces (the list vertex_indices or vertex_index of the
  // element "face").
  std::size_t normal_index[3] = {0, 0, 0};
  bool want_normals = false;
  const PlyElement* face = nullptr;
  const PlyProperty* face_list = nullptr;
  // Filled while the body is read and moved to the caller only after the whole file has been
  // accepted.
  MeshExtras got;
  if (extras != nullptr) {
    const char* nnames[3] = {"nx", "ny", "nz"};
    int found = 0;
    for (int c = 0; c < 3; ++c) {
      std::size_t scalars = 0;
      for (const PlyProperty& p : vertex->properties) {
        // A list is passed over without being counted, so normal_index refers to the same
        // list-free values as scalar_index. A list that happens to be called nx is not taken for a
        // normal.
        if (p.count_type != PlyType::none) continue;
        if (p.name == nnames[c]) {
          normal_index[c] = scalars;
          ++found;
          break;
        }
        ++scalars;
      }
    }
    // Normals are taken when all three components exist. With fewer the file is still valid, and
    // the normals stay empty.
    want_normals = found == 3;
    for (const PlyElement& e : elements)
      if (e.name == "face" && face == nullptr)
        for (const PlyProperty& p : e.properties)
          if (p.count_type != PlyType::none &&
              (p.name == "vertex_indices" || p.name == "vertex_index")) {
            // The first suitable list of the first face element that has one is used. Without any,
            // both pointers stay null, no property address matches later, and the faces are read
            // over like any other element.
            face = &e;
            face_list = &p;
            break;
          }
    // face_start holds offsets into face_vertex, one more than there are faces: face i has the
    // corners from face_start[i] up to, but not including, face_start[i + 1]. A triangle followed
    // by a quad gives 0, 3, 7.
    got.face_start.push_back(0);
  }
  // One face's vertex index, checked against the vertex count.
  auto add_corner = [&](double v, const PlyElement& e, std::uint64_t i) {
    // Written as a negated condition so that NaN, for which every comparison here is false, is
    // refused as well. Fractions and values outside the range are refused before the conversion to
    // an integer, which would be undefined for values that do not fit. The declared count is used,
    // so faces may come before the vertices in the file.
    if (!(v >= 0 && v < static_cast<double>(vertex->count) && v == std::floor(v)))
      return fail("has the vertex index " + std::to_string(v) + " in " + item_of(e, i) +
                  ", not in 0.." + std::to_string(vertex->count - 1));
    got.face_vertex.push_back(static_cast<std::uint32_t>(v));
    return true;
  };
  // Call this only with want_normals set and with the scalar values of one vertex; otherwise
  // normal_index does not hold real places.
  auto add_normal = [&](const std::vector<double>& v) {
    for (int c = 0; c < 3; ++c) got.normals.push_back(v[normal_index[c]]);
  };

  std::vector<std::vector<double>> result;
  std::vector<double> values;  // one item's scalar values (lists skipped)

  if (encoding == PlyEncoding::ascii) {
    // The declared count is not yet proven, so it must not decide the allocation alone. The
    // shortest vertex line, "0 0 0" and its line feed, takes 6 bytes; a 600-byte file that
    // declares a billion vertices therefore reserves 101 entries.
    result.reserve(std::min<std::uint64_t>(vertex->count, data.size() / 6 + 1));
    for (const PlyElement& e : elements) {
      const bool is_vertex = (&e == vertex);
      for (std::uint64_t i = 0; i < e.count; ++i) {
        // Each item takes one line of its own. Blank lines in between are skipped, and an item may
        // not continue on the next line.
        do {
          if (!lines.next(line))
            return fail("ends before " + item_of(e, i) +
                        " (truncated, or the header's "
                        "count is too large)");
          split(line, f);
        } while (f.empty() && !binary_bytes(line));
        const std::size_t ln = lines.number();
        if (binary_bytes(line)) return fail.at(ln, "binary data in an ASCII PLY body");
        // k is the next unread field. It runs through all properties of the item and must end
        // exactly at the number of fields.
        std::size_t k = 0;
        values.clear();
        for (const PlyProperty& p : e.properties) {
          if (k >= f.size())
            return fail.at(
                ln, item_of(e, i) + " has too few values (" + std::to_string(f.size()) + ")");
          // A scalar is treated as a run of one value, so the loop below serves both kinds. For
          // the line "3 0 1 2" and a list, n becomes 3, k moves to 1, and the loop leaves k at 4,
          // the number of fields.
          std::uint64_t n = 1;
          if (p.count_type != PlyType::none) {
            if (!to_count(f[k], n))
              return fail.at(
                  ln, "the list size " + quoted(f[k]) + " of " + item_of(e, i) + " is not a count");
            ++k;
            // Compared by subtraction because k + n could wrap for a huge list size. k is at most
            // f.size() here, since the field before it exists.
            if (n > f.size() - k)
              return fail.at(ln, item_of(e, i) + " has too few values for its " + p.name +
                                     " list of " + std::to_string(n));
          }
          for (std::uint64_t j = 0; j < n; ++j, ++k) {
            double v;
            if (!to_double(f[k], v))
              return fail.at(ln, quoted(f[k]) + " in " + item_of(e, i) + " is not a number");
            // List items must be numbers too, but they are left out here, which keeps the places
            // in values equal to scalar_index and normal_index.
            if (p.count_type == PlyType::none) values.push_back(v);
            if (&p == face_list && !add_corner(v, e, i)) return false;
          }
          // Closes the face after its last corner. A list of size 0 still adds an entry, so the
          // faces keep their numbering.
          if (&p == face_list) got.face_start.push_back(got.face_vertex.size());
        }
        if (k != f.size())
          return fail.at(ln, item_of(e, i) + " has " + std::to_string(f.size()) +
                                 " values, more than its properties take (" + std::to_string(k) +
                                 ")");
        if (is_vertex) {
          result.push_back(
              {values[scalar_index[0]], values[scalar_index[1]], values[scalar_index[2]]});
          if (want_normals) add_normal(values);
        }
      }
    }
    // After the last item, blank lines alone are accepted.
    while (lines.next(line)) {
      split(line, f);
      if (!f.empty())
        return fail.at(lines.number(),
                       "data after the last element (the header's counts "
                       "are too small?)");
    }
  } else {
    // Bytes have to be reversed when host and file differ: a little-endian host with a big-endian
    // file, or the other way round.
    const bool swap = host_little_endian() != (encoding == PlyEncoding::little);
    // The body begins right after the line feed of end_header. From here on the data is no longer
    // split into lines, since a byte with the value of a line feed can be part of a number.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(lines.position());
    const unsigned char* stop = reinterpret_cast<const unsigned char*>(end);
    for (const PlyElement& e : elements) {
      const bool is_vertex = (&e == vertex);
      bool fixed = true;
      // For x, y, z as float followed by one uchar, the record is 13 bytes and the offsets are 0,
      // 4 and 8. With a list in the element these sums mean nothing, and the item-by-item loop
      // below does not use them.
      std::size_t record = 0, offset[3] = {0, 0, 0};
      for (std::size_t q = 0; q < e.properties.size(); ++q) {
        if (e.properties[q].count_type != PlyType::none) fixed = false;
        for (int c = 0; c < 3; ++c)
          if (is_vertex && q == xyz[c]) offset[c] = record;
        record += ply_size(e.properties[q].type);
      }
      if (fixed) {
        // Records of one size: check the length once, then take x, y, z.
        const std::uint64_t left = static_cast<std::uint64_t>(stop - p);
        // The division avoids record * e.count, which could overflow for a false count. An element
        // without properties has records of 0 bytes and skips the test. With 30 bytes left,
        // records of 12 bytes and a count of 3, 30 / 12 = 2 whole records fit, and the message
        // names vertex 3 of 3.
        if (record > 0 && left / record < e.count)
          return fail("ends inside " + item_of(e, left / record) +
                      " (truncated, or the "
                      "header's count is too large)");
        if (is_vertex) {
          // The count has just been checked against the bytes left, so it can be reserved in full
          // here, unlike in the ASCII branch.
          result.reserve(e.count);
          PlyType t[3];
          for (int c = 0; c < 3; ++c) t[c] = e.properties[xyz[c]].type;
          for (std::uint64_t i = 0; i < e.count; ++i, p += record)
            result.push_back({ply_value(p + offset[0], t[0], swap),
                              ply_value(p + offset[1], t[1], swap),
                              ply_value(p + offset[2], t[2], swap)});
          if (want_normals) {
            // The scalars of each record again, for nx, ny, nz.
            const unsigned char* r = p - record * e.count;
            // p already stands behind the last vertex, so r starts again at the first one. It must
            // cover the same number of records for the normals to match the vertices one to one.
            for (std::uint64_t i = 0; i < e.count; ++i, r += record) {
              values.clear();
              std::size_t at = 0;
              for (const PlyProperty& q : e.properties) {
                values.push_back(ply_value(r + at, q.type, swap));
                at += ply_size(q.type);
              }
              add_normal(values);
            }
          }
        } else {
          // The product cannot overflow or pass the end, as the length check above has shown that
          // this many records fit.
          p += record * e.count;
        }
        continue;
      }
      // With a list in the element, the size of an item is known only once its list sizes have
      // been read, so the items are walked one at a time and each read is checked against the end
      // first.
      for (std::uint64_t i = 0; i < e.count; ++i) {
        values.clear();
        for (const PlyProperty& prop : e.properties) {
          std::uint64_t n = 1;
          if (prop.count_type != PlyType::none) {
            const std::size_t cs = ply_size(prop.count_type);
            if (static_cast<std::size_t>(stop - p) < cs)
              return fail("ends inside " + item_of(e, i) + " (truncated)");
            const double c = ply_value(p, prop.count_type, swap);
            // A signed size type can hold a negative number, such as char -1. It is caught while
            // still a double, before the conversion to an unsigned integer.
            if (c < 0) return fail("has a negative list size in " + item_of(e, i));
            n = static_cast<std::uint64_t>(c);
            p += cs;
          }
          const std::size_t s = ply_size(prop.type);
          // Divides rather than multiplying s by n, which keeps the test free of overflow. A
          // scalar has n = 1, so the same line checks that its bytes are there before they are
          // read.
          if (static_cast<std::uint64_t>(stop - p) / s < n)
            return fail("ends inside " + item_of(e, i) + " (truncated)");
          if (prop.count_type == PlyType::none) values.push_back(ply_value(p, prop.type, swap));
          // Lists other than the face list are not decoded; the step below moves over their bytes.
          if (&prop == face_list) {
            for (std::uint64_t j = 0; j < n; ++j)
              if (!add_corner(ply_value(p + s * j, prop.type, swap), e, i)) return false;
            got.face_start.push_back(got.face_vertex.size());
          }
          p += s * n;
        }
        if (is_vertex) {
          result.push_back(
              {values[scalar_index[0]], values[scalar_index[1]], values[scalar_index[2]]});
          if (want_normals) add_normal(values);
        }
      }
    }
    // Every byte must belong to an element, so even a single line feed after the last record is
    // refused.
    if (p != stop)
      return fail("has " + plural(static_cast<std::uint64_t>(stop - p), "byte", "bytes") +
                  " after its last element (the header's counts are too small?)");
  }
  // All checks have passed, so the caller's vector is replaced here; whatever it held before is
  // dropped with result.
  out.swap(result);
  if (extras != nullptr) *extras = std::move(got);
  return true;
}

// ---------------------------------------------------------------- OFF

// The next line that holds a field once comments ('#' to the end of the
// line) are cut off; false at the end of the text. Binary bytes fail.
bool next_fields(Lines& lines, std::vector<Span>& f, const Failure& fail, bool& failed) {
  // A false return has two meanings, and failed tells them apart: when it is set, the error text
  // is already written and the caller just returns false; when not, the text has ended and the
  // caller decides whether that is an error.
  Span line;
  failed = false;
  while (lines.next(line)) {
    // The whole line is tested before its comment is cut off, so control bytes inside a comment
    // are refused too.
    if (binary_bytes(line)) {
      failed = true;
      return fail.at(lines.number(), "binary data (not a text file?)");
    }
    const char* hash = static_cast<const char*>(std::memchr(line.begin, '#', line.size));
    if (hash) line.size = static_cast<std::size_t>(hash - line.begin);
    split(line, f);
    if (!f.empty()) return true;
  }
  return false;
}

// Reads the keyword, the counts, then one line per vertex and one per face through next_fields.
// Extra columns such as colours or normals are checked to be numbers and then dropped, so extras
// receives faces but no normals.
bool read_off(const std::string& data, std::vector<std::vector<double>>& out, const Failure& fail,
              MeshExtras* extras) {
  MeshExtras got;
  got.face_start.push_back(0);
  Lines lines(data.data(), data.data() + data.size());
  std::vector<Span> f;
  bool failed;
  if (!next_fields(lines, f, fail, failed))
    return failed ? false : fail("holds only comments and blank lines");

  // Keyword [ST][C][N]OFF; [4][n]OFF (other dimensions) and BINARY are refused.
  const std::string key = f[0].text();
  if (key.size() < 3 || key.compare(key.size() - 3, 3, "OFF") != 0)
    return fail.at(lines.number(), "expected an OFF keyword, found " + quoted(f[0]));
  const std::string prefix = key.substr(0, key.size() - 3);
  // q counts the letters of the prefix accepted so far, in the fixed order ST, C, N. For "STCNOFF"
  // it goes 2, 3, 4 and reaches the end of "STCN"; for "NCOFF" it stops at 1 of 2, and "4OFF"
  // stays at 0, so both are refused.
  std::size_t q = 0;
  if (prefix.compare(0, 2, "ST") == 0) q = 2;
  if (q < prefix.size() && prefix[q] == 'C') ++q;
  if (q < prefix.size() && prefix[q] == 'N') ++q;
  if (q != prefix.size())
    return fail.at(lines.number(), "the keyword " + quoted(f[0]) +
                                       " is not supported "
                                       "(only 3D [ST][C][N]OFF)");
  const bool plain = prefix.empty();
  const std::size_t key_line = lines.number();
  // The counts may follow the keyword on the same line, as in "OFF 8 6 12", or stand on the next
  // line with fields. They are copied out of f because next_fields reuses that vector; the
  // characters stay in the file's buffer.
  std::vector<Span> counts(f.begin() + 1, f.end());
  if (counts.size() == 1 && counts[0].is("BINARY"))
    return fail.at(key_line, "binary OFF is not supported");
  if (counts.empty()) {
    if (!next_fields(lines, f, fail, failed))
      return failed ? false : fail("ends after its keyword (no counts line)");
    counts = f;
  }
  // The edge count may be left out, so ne has a start value while the other two are set by
  // to_count before they are used.
  std::uint64_t nv, nf, ne = 0;
  if (counts.size() < 2 || counts.size() > 3 || !to_count(counts[0], nv) ||
      !to_count(counts[1], nf) || (counts.size() == 3 && !to_count(counts[2], ne)))
    return fail.at(lines.number(), "the counts line must be \"VERTICES FACES EDGES\"");
  if (nv == 0) return fail("holds no vertex (0 vertices declared)");

  std::vector<std::vector<double>> result;
  // The same bound as for ASCII PLY: at least 6 bytes per vertex line, whatever count the file
  // declares.
  result.reserve(std::min<std::uint64_t>(nv, data.size() / 6 + 1));
  for (std::uint64_t i = 0; i < nv; ++i) {
    if (!next_fields(lines, f, fail, failed))
      return failed ? false
                    : fail("ends before vertex " + std::to_string(i + 1) + " of " +
                           std::to_string(nv) + " (truncated, or the vertex count is too large)");
    const std::size_t ln = lines.number();
    // Without a prefix the vertex line must have exactly three values, since nothing announces
    // more. With a prefix, further columns are allowed and their number is not checked.
    if (f.size() < 3 || (plain && f.size() != 3))
      return fail.at(ln, "vertex " + std::to_string(i + 1) + " has " +
                             plural(f.size(), "value", "values") + ", expected " +
                             (plain ? "3" : "at least 3"));
    double v[3];
    for (std::size_t k = 0; k < f.size(); ++k) {
      double x;
      if (!to_double(f[k], x))
        return fail.at(ln,
                       quoted(f[k]) + " in vertex " + std::to_string(i + 1) + " is not a number");
      if (k < 3) v[k] = x;
    }
    result.push_back({v[0], v[1], v[2]});
  }
  for (std::uint64_t i = 0; i < nf; ++i) {
    if (!next_fields(lines, f, fail, failed))
      return failed ? false
                    : fail("ends before face " + std::to_string(i + 1) + " of " +
                           std::to_string(nf) + " (truncated, or the face count is too large)");
    const std::size_t ln = lines.number();
    std::uint64_t k;
    // next_fields returns at least one field, so f.size() - 1 cannot wrap. For "3 0 1 2" both k
    // and f.size() - 1 are 3. This check keeps f[j] in the loop below inside the line.
    if (!to_count(f[0], k) || k > f.size() - 1)
      return fail.at(ln, "face " + std::to_string(i + 1) +
                             " does not start with its "
                             "number of vertices followed by as many indices");
    for (std::size_t j = 1; j <= k; ++j) {
      std::uint64_t index;
      // All vertices have been read by now and OFF indices start at 0, so the range can be checked
      // on the spot, with or without extras.
      if (!to_count(f[j], index) || index >= nv)
        return fail.at(ln, "face " + std::to_string(i + 1) + " has the vertex index " +
                               quoted(f[j]) + ", not in 0.." + std::to_string(nv - 1));
      if (extras != nullptr) got.face_vertex.push_back(static_cast<std::uint32_t>(index));
    }
    if (extras != nullptr) got.face_start.push_back(got.face_vertex.size());
    // What follows the indices, such as the face's colour, must be numeric but is not kept.
    for (std::size_t j = k + 1; j < f.size(); ++j) {
      double x;
      if (!to_double(f[j], x))
        return fail.at(ln, quoted(f[j]) + " in face " + std::to_string(i + 1) + " is not a number");
    }
  }
  if (next_fields(lines, f, fail, failed))
    return fail.at(lines.number(), "data after the last face (the counts are too small?)");
  // The call above also returns false when it meets binary bytes, so the end of the text has to be
  // told from a failure here.
  if (failed) return false;
  out.swap(result);
  if (extras != nullptr) *extras = std::move(got);
  return true;
}

// ---------------------------------------------------------------- OBJ

bool read_obj(const std::string& data, std::vector<std::vector<double>>& out, const Failure& fail,
              MeshExtras* extras) {
  MeshExtras got;
  got.face_start.push_back(0);
  // Statements read and ignored.
  static const char* const ignored[] = {
      "vt",       "vn",         "vp",        "g",      "o",     "s",      "mg",
      "usemtl",   "mtllib",     "usemap",    "maplib", "lod",   "bevel",  "c_interp",
      "d_interp", "shadow_obj", "trace_obj", "ctech",  "stech", "cstype", "deg",
      "bmat",     "step",       "curv",      "curv2",  "surf",  "parm",   "trim",
      "hole",     "scrv",       "sp",        "end",    "con",   "call",   "csh"};
  Lines lines(data.data(), data.data() + data.size());
  std::vector<Span> f;
  std::vector<std::vector<double>> result;
  // A positive reference may point to a vertex further down the file. The largest one is therefore
  // kept with its line and compared with the number of vertices once the file has been read.
  std::int64_t max_index = 0;
  std::size_t max_index_line = 0;
  bool failed;
  while (next_fields(lines, f, fail, failed)) {
    const std::size_t ln = lines.number();
    if (f[0].is("v")) {
      const std::size_t n = f.size() - 1;
      // The number of values decides how the line is read, and 5 values fit none of the forms. w
      // and the colours must be numbers but are dropped; x, y, z are taken as written, not divided
      // by w.
      if (n != 3 && n != 4 && n != 6)
        return fail.at(ln, "a vertex line with " + plural(n, "value", "values") +
                               " (expected x y z, x y z w or x y z r g b)");
      double v[6];
      for (std::size_t k = 0; k < n; ++k)
        if (!to_double(f[k + 1], v[k]))
          return fail.at(ln, quoted(f[k + 1]) + " in vertex " + std::to_string(result.size() + 1) +
                                 " is not a number");
      result.push_back({v[0], v[1], v[2]});
    } else if (f[0].is("f") || f[0].is("l") || f[0].is("p")) {
      if (f.size() < 2) return fail.at(ln, "a " + f[0].text() + " statement without indices");
      for (std::size_t k = 1; k < f.size(); ++k) {
        // v, v/vt, v//vn or v/vt/vn: only the vertex index is checked.
        Span idx = f[k];
        const char* slash = static_cast<const char*>(std::memchr(idx.begin, '/', idx.size));
        if (slash) idx.size = static_cast<std::size_t>(slash - idx.begin);
        std::int64_t i;
        if (!to_integer(idx, i) || i == 0)
          return fail.at(ln, "the vertex reference " + quoted(f[k]) +
                                 " is not a non-zero "
                                 "integer");
        // Relative references count back from the vertices read so far and must be checked now, as
        // later vertices would change their meaning. After 5 vertices, -1 becomes 5 - 1 = 4, the
        // 0-based last vertex; -5 gives 0, and -6 is refused.
        if (i < 0) {
          if (static_cast<std::uint64_t>(-i) > result.size())
            return fail.at(ln, "the relative vertex reference " + quoted(f[k]) +
                                   " points before the first vertex");
        } else if (i > max_index) {
          max_index = i;
          max_index_line = ln;
        }
        // A face's corners, 0-based (a relative reference counts back from
        // the vertices read so far); forward references are checked below.
        if (extras != nullptr && f[0].is("f"))
          got.face_vertex.push_back(static_cast<std::uint32_t>(
              i < 0 ? static_cast<std::int64_t>(result.size()) + i : i - 1));
      }
      // Only f statements are stored as faces. The references of l and p are checked in the same
      // way but add nothing to extras.
      if (extras != nullptr && f[0].is("f")) got.face_start.push_back(got.face_vertex.size());
    } else if (std::none_of(std::begin(ignored), std::end(ignored),
                            [&](const char* w) { return f[0].is(w); })) {
      // A word that is neither handled above nor in the table stops the reading, so that a
      // mistyped vertex keyword cannot silently lose a point.
      return fail.at(ln, "unknown statement " + quoted(f[0]));
    }
  }
  // The loop ends both at the end of the text and on binary bytes; in the second case the message
  // is already set.
  if (failed) return false;
  if (result.empty()) return fail("holds no vertex line (v x y z)");
  // max_index stays 0 when there is no positive reference, so the test then passes. Corners
  // gathered from forward references are confirmed here, before got is handed over.
  if (static_cast<std::uint64_t>(max_index) > result.size())
    return fail.at(max_index_line, "refers to vertex " + std::to_string(max_index) +
                                       " but the file has " +
                                       plural(result.size(), "vertex", "vertices"));
  out.swap(result);
  if (extras != nullptr) *extras = std::move(got);
  return true;
}

// ---------------------------------------------------------------- XYZ

bool read_xyz(const std::string& data, std::vector<std::vector<double>>& out, const Failure& fail) {
  Lines lines(data.data(), data.data() + data.size());
  Span line;
  std::vector<Span> f;
  std::vector<std::vector<double>> result;
  // A guess of 12 bytes per line to save reallocations; the vector still grows when lines are
  // shorter.
  result.reserve(data.size() / 12 + 1);
  bool first = true, have_count = false;
  std::uint64_t declared = 0;
  std::size_t count_line = 0;
  while (lines.next(line)) {
    const std::size_t ln = lines.number();
    if (binary_bytes(line)) return fail.at(ln, "binary data (not a text file?)");
    split(line, f);
    // Here '#' marks a comment only as the first character of a line's first field. Unlike
    // next_fields, nothing is cut off behind the numbers.
    if (f.empty() || f[0].begin[0] == '#') continue;
    // Only the first line with content can be a point count, and only when it is a single whole
    // number. The order of the tests matters: to_count writes declared, so it must not run for
    // later lines.
    if (first && f.size() == 1 && to_count(f[0], declared)) {
      have_count = true;
      count_line = ln;
      first = false;
      continue;
    }
    // From the first point on, a line with a single number is an error and no longer a count.
    first = false;
    if (f.size() < 3)
      return fail.at(ln, "a point line with " + plural(f.size(), "value", "values") +
                             " (expected at least x y z)");
    double v[3];
    // All columns are checked, not just the first three, so a damaged value in an extra column is
    // reported even though the column is dropped.
    for (std::size_t k = 0; k < f.size(); ++k) {
      double x;
      if (!to_double(f[k], x))
        return fail.at(ln, quoted(f[k]) + " in point " + std::to_string(result.size() + 1) +
                               " is not a number");
      if (k < 3) v[k] = x;
    }
    result.push_back({v[0], v[1], v[2]});
  }
  // Reported at the count line, because the declared number stands there. A declared 0 with no
  // points passes this test and is refused by the next one.
  if (have_count && declared != result.size())
    return fail.at(count_line, "declares " + plural(declared, "point", "points") +
                                   " but the file holds " + std::to_string(result.size()));
  if (result.empty()) return fail("holds no point line (x y z)");
  out.swap(result);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- entry

PointFormat point_format_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: in "scan.d/points" the dot is at 4 and the
  // slash at 6, so the file has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return PointFormat::none;
  // Only the text after the last dot counts, in any case: "a.PLY" is a PLY file, "a.ply.gz" is
  // none. The content of the file is not looked at.
  const std::string ext = lower(path.substr(dot + 1));
  if (ext == "ply") return PointFormat::ply;
  if (ext == "off") return PointFormat::off;
  if (ext == "obj") return PointFormat::obj;
  if (ext == "xyz" || ext == "pts") return PointFormat::xyz;
  return PointFormat::none;
}

bool is_point_format(const std::string& path) { return point_format_of(path) != PointFormat::none; }

const char* point_format_name(PointFormat format) {
  switch (format) {
    case PointFormat::ply:
      return "PLY";
    case PointFormat::off:
      return "OFF";
    case PointFormat::obj:
      return "OBJ";
    case PointFormat::xyz:
      return "XYZ";
    default:
      // Reached for none. read_points builds its message prefix before it refuses such a path, and
      // the text then reads "the model file a.txt has no extension ...".
      return "model";
  }
}

bool read_points(const std::string& path, std::vector<std::vector<double>>& vertices,
                 std::string& error) {
  // Without extras the readers still check the faces as part of the file's structure but do not
  // store them.
  return read_points(path, vertices, error, nullptr);
}

// Loads the whole file, closes it and passes the buffer to the reader for the extension. On
// failure error is set and vertices keeps its old content; on success vertices is replaced and
// error is not touched.
bool read_points(const std::string& path, std::vector<std::vector<double>>& vertices,
                 std::string& error, MeshExtras* extras) {
  const PointFormat format = point_format_of(path);
  const Failure fail{error, std::string("the ") + point_format_name(format) + " file " + path};
  if (format == PointFormat::none)
    return fail("has no extension of a point format (.ply, .off, .obj, .xyz, .pts)");

  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return fail(std::string("cannot be opened: ") + std::strerror(errno));
  // Tested on its own because opening a directory for reading can succeed and fail only later, at
  // the first read, with a less clear message.
  if (S_ISDIR(st.st_mode)) return fail("is a directory");
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return fail(std::string("cannot be opened: ") + std::strerror(errno));
  std::string data;
  // The size is a hint for the allocation and is used for regular files alone, as it says nothing
  // useful about a pipe. The loop below reads until nothing more comes, so a file that has grown
  // since is still read to its end.
  if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) data.append(buffer, got);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart, so a
  // partly read file is not parsed as if it were complete.
  const bool read_error = std::ferror(in) != 0;
  // Saved before fclose, which may change errno.
  const int read_errno = errno;
  std::fclose(in);
  if (read_error) return fail(std::string("cannot be read: ") + std::strerror(read_errno));
  if (data.empty()) return fail("is empty");

  switch (format) {
    case PointFormat::ply:
      return read_ply(data, vertices, fail, extras);
    case PointFormat::off:
      return read_off(data, vertices, fail, extras);
    case PointFormat::obj:
      return read_obj(data, vertices, fail, extras);
    default:
      // XYZ lines give neither faces nor normals, so extras is emptied to keep an earlier file's
      // data from staying in it. This happens before the reading, hence also when the reading then
      // fails.
      if (extras != nullptr) *extras = MeshExtras();
      return read_xyz(data, vertices, fail);
  }
}

}  // namespace harvo
