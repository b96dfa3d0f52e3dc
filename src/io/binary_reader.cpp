// The strict readers of the npz, Matrix Market and MAT level 5 files of Q
// and B (io/result_reader.h: read_results), and the checks every format's
// Q and B share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "base/parallel_blocks.h"
#include "io/binary_results.h"
#include "io/result_reader.h"

namespace harvo {

namespace {

// Returns false so that a reader can record the failure and leave in one statement. errno_value is
// cleared because the fault lies in the file's content, not in a system call.
bool format_failure(ReadFailure& failure, const std::string& message) {
  failure.kind = ReadFailure::kFormat;
  failure.errno_value = 0;
  failure.message = message;
  return false;
}

// The counterpart for system errors, also returning false. The errno text is appended here, so
// callers pass only what they were doing; they may choose the value themselves, as with EISDIR for
// a directory.
bool file_failure(ReadFailure& failure, int errno_value, const std::string& message) {
  failure.kind = ReadFailure::kFile;
  failure.errno_value = errno_value;
  failure.message = message + ": " + std::strerror(errno_value);
  return false;
}

// Seventeen significant digits tell any two different finite doubles apart, so the two values of a
// symmetry message never look equal. 0.1 prints as 0.10000000000000001.
std::string number_text(double v) {
  char s[40];
  std::snprintf(s, sizeof s, "%.17g", v);
  return s;
}

// An open file read by offset.
class In {
 public:
  // Closes the descriptor on each way out of a reader, including the failures inside open() that
  // come after the file was opened.
  ~In() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open(const std::string& path, const std::string& what, ReadFailure& failure) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return file_failure(failure, errno, "cannot open the " + what + " " + path);
    struct stat st;
    if (fstat(fd_, &st) != 0) return file_failure(failure, errno, "cannot open the " + what + " " + path);
    // A directory can be opened read-only without an error on POSIX systems, so it is caught here
    // and given EISDIR instead of failing at the first read.
    if (S_ISDIR(st.st_mode)) return file_failure(failure, EISDIR, "the " + what + " " + path + " is a directory");
    if (!S_ISREG(st.st_mode))
      return format_failure(failure, "the " + what + " " + path + " is not a regular file");
    // The size is taken once, and the bounds check in read() relies on it. path_ and what_ are
    // kept for that method's messages.
    size_ = static_cast<uint64_t>(st.st_size);
    path_ = path;
    what_ = what;
    return true;
  }
  uint64_t size() const { return size_; }
  // Reads [at, at + size) into out; false with a kFile failure (a read
  // error) or kFormat (the file ends before: `cut` says where).
  bool read(uint64_t at, void* out, uint64_t size, ReadFailure& failure) const {
    // Tested as size > size_ - at rather than by adding, because offsets come from the file and a
    // sum could wrap around 64 bits. The first test keeps the subtraction from going below zero.
    if (at > size_ || size > size_ - at)
      return format_failure(failure, what_ + " " + path_ + ": the file ends after " +
                                         std::to_string(size_) + " bytes, before " +
                                         std::to_string(at + size) + " (cut short?)");
    char* p = static_cast<char*>(out);
    // pread may deliver less than it was asked for, so the loop goes on until the range is full. A
    // request of zero bytes succeeds without a call.
    while (size > 0) {
      const ssize_t got = ::pread(fd_, p, std::min<uint64_t>(size, 1u << 30), static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      // got == 0 means the file has become shorter than it was at opening. No errno is set in that
      // case, so EIO stands in for it.
      if (got <= 0) return file_failure(failure, got < 0 ? errno : EIO, "cannot read the " + what_ + " " + path_);
      p += got;
      at += static_cast<uint64_t>(got);
      size -= static_cast<uint64_t>(got);
    }
    return true;
  }

 private:
  // -1 means nothing was opened, and the destructor then closes nothing.
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_, what_;
};

// Copies with memcpy because the fields of these formats can sit at any offset, where a direct
// typed load could be misaligned. The caller must have checked that sizeof(T) bytes remain. Bytes
// are taken in the machine's order, which has to be little-endian to match the files.
template <class T>
T get(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// CRC-32 of a buffer, in pieces on threads.
uint32_t crc_of(uint32_t start, const unsigned char* data, uint64_t size, unsigned threads) {
  // Pieces of 8 MiB, the last one shorter: 20 MiB make pieces of 8, 8 and 4. Each length also fits
  // the 32-bit count that crc32 takes.
  const uint64_t piece = uint64_t(8) << 20;
  const std::size_t count = static_cast<std::size_t>((size + piece - 1) / piece);
  std::vector<uLong> crc(count);
  run_blocks(
      count, threads, 4 * std::max(1u, threads),
      [&](std::size_t k, unsigned) {
        const uint64_t len = std::min(piece, size - k * piece);
        // Each piece starts from the CRC of nothing and writes its own slot, so the pieces do not
        // depend on one another and may finish in any order.
        crc[k] = crc32(crc32(0L, Z_NULL, 0), data + k * piece, static_cast<uInt>(len));
      },
      [](std::size_t) { return true; });
  // The pieces are joined in buffer order onto `start`, which gives the same value as one crc32
  // pass continued from `start`. An empty buffer returns `start` unchanged.
  uLong total = start;
  for (std::size_t k = 0; k < count; ++k)
    total = crc32_combine(total, crc[k], static_cast<z_off_t>(std::min(piece, size - k * piece)));
  return static_cast<uint32_t>(total);
}

// ------------------------------------------------------------------ npz

struct ZipEntry {
  // `packed` counts the bytes in the archive and `size` those after decompression; they are equal
  // for a stored entry. `offset` leads to the entry's local header, not to its data.
  uint64_t size = 0, packed = 0, offset = 0;
  uint32_t crc = 0;
  uint16_t method = 0, flags = 0;
};

// The central directory of a ZIP archive: name -> entry.
bool read_zip_directory(const In& in, const std::string& where, std::map<std::string, ZipEntry>& entries,
                        ReadFailure& failure) {
  const uint64_t size = in.size();
  // The end record takes 22 bytes and may be followed by a comment of up to 65535; the other 20
  // are for the ZIP64 locator just before it. A shorter file is read whole.
  const uint64_t tail = std::min<uint64_t>(size, 22 + 65535 + 20);
  std::vector<unsigned char> t(tail);
  if (!in.read(size - tail, t.data(), tail, failure)) return false;
  std::size_t eocd = std::string::npos;
  // Searches backwards, so the last signature in the file is used. The start is one too high
  // because k-- lowers it before the body runs: a tail of 100 bytes tries 78 first, the last place
  // where 22 bytes fit. A tail below 22 skips the loop.
  for (std::size_t k = tail >= 22 ? tail - 22 + 1 : 0; k-- > 0;)
    if (get<uint32_t>(&t[k]) == 0x06054b50) {
      eocd = k;
      break;
    }
  if (size < 22 || eocd == std::string::npos)
    return format_failure(failure, where + ": not a ZIP archive (no end of central directory; "
                                           "cut short or not an npz file?)");
  // These fields are only 16 and 32 bits wide; when the archive has a ZIP64 record, the block
  // below replaces all three.
  uint64_t count = get<uint16_t>(&t[eocd + 10]);
  uint64_t dir_size = get<uint32_t>(&t[eocd + 12]);
  uint64_t dir_at = get<uint32_t>(&t[eocd + 16]);
  // The locator sits directly before the end record and holds the file offset of the ZIP64 end
  // record. The eocd >= 20 test keeps the look-back inside the buffer.
  if (eocd >= 20 && get<uint32_t>(&t[eocd - 20]) == 0x07064b50) {
    const uint64_t at = get<uint64_t>(&t[eocd - 20 + 8]);
    unsigned char r[56];
    if (!in.read(at, r, 56, failure)) return false;
    if (get<uint32_t>(r) != 0x06064b50)
      return format_failure(failure, where + ": the ZIP64 end record is missing");
    count = get<uint64_t>(r + 32);
    dir_size = get<uint64_t>(r + 40);
    dir_at = get<uint64_t>(r + 48);
  }
  // Compared by subtraction so that nothing wraps, and limited to 1 GiB before the size is used to
  // allocate the buffer.
  if (dir_at > size || dir_size > size - dir_at || dir_size > (uint64_t(1) << 30))
    return format_failure(failure, where + ": the ZIP central directory lies outside the file (cut short?)");
  std::vector<unsigned char> d(dir_size);
  if (!in.read(dir_at, d.data(), dir_size, failure)) return false;
  std::size_t p = 0;
  for (uint64_t e = 0; e < count; ++e) {
    // 46 bytes is the fixed part of a directory record. The name, extra field and comment follow
    // it in that order, and their lengths are checked together before the name is read.
    if (p + 46 > d.size() || get<uint32_t>(&d[p]) != 0x02014b50)
      return format_failure(failure, where + ": the ZIP central directory is damaged");
    ZipEntry z;
    z.flags = get<uint16_t>(&d[p + 8]);
    z.method = get<uint16_t>(&d[p + 10]);
    z.crc = get<uint32_t>(&d[p + 16]);
    z.packed = get<uint32_t>(&d[p + 20]);
    z.size = get<uint32_t>(&d[p + 24]);
    const std::size_t name_len = get<uint16_t>(&d[p + 28]);
    const std::size_t extra_len = get<uint16_t>(&d[p + 30]);
    const std::size_t comment_len = get<uint16_t>(&d[p + 32]);
    z.offset = get<uint32_t>(&d[p + 42]);
    if (p + 46 + name_len + extra_len + comment_len > d.size())
      return format_failure(failure, where + ": the ZIP central directory is damaged");
    const std::string name(reinterpret_cast<const char*>(&d[p + 46]), name_len);
    // The ZIP64 fields of the values that are 0xFFFFFFFF, in their order.
    for (std::size_t x = p + 46 + name_len; x + 4 <= p + 46 + name_len + extra_len;) {
      const uint16_t id = get<uint16_t>(&d[x]);
      const uint16_t len = get<uint16_t>(&d[x + 2]);
      std::size_t f = x + 4;
      // Limited by the field's own length and by the end of the extra area, so a field that claims
      // too much cannot reach into the next record.
      const std::size_t end = std::min<std::size_t>(f + len, p + 46 + name_len + extra_len);
      if (id == 0x0001) {
        // The field holds 64-bit values only for those that are saturated above, without gaps, so
        // f moves on only when one is taken. If just the offset is saturated, the first 8 bytes
        // are the offset.
        for (uint64_t* v : {&z.size, &z.packed, &z.offset})
          if (*v == 0xFFFFFFFFull && f + 8 <= end) {
            *v = get<uint64_t>(&d[f]);
            f += 8;
          }
      }
      x += 4 + len;
    }
    // If a name occurs twice, the later record replaces the earlier one.
    entries[name] = z;
    p += 46 + name_len + extra_len + comment_len;
  }
  return true;
}

// One .npy array of an archive: its dtype text, shape and payload bytes.
struct NpyArray {
  std::string descr;
  bool fortran = false;
  std::vector<uint64_t> shape;
  // Its length is also where the payload starts within `inflated`. For a stored entry the bytes
  // themselves are needed, because the archive's CRC begins with them.
  std::vector<unsigned char> header;  // bytes before the payload
  uint64_t payload_at = 0;            // offset of the payload in the file (stored entries)
  uint64_t payload_size = 0;
  // npy_payload takes a non-empty buffer as the sign of a deflated entry, whose CRC has already
  // been checked.
  std::vector<unsigned char> inflated;  // a deflated entry's whole bytes
};

// The value of 'key' in a .npy header dict: the text up to the next
// top-level comma.
bool dict_value(const std::string& dict, const std::string& key, std::string& value) {
  const std::size_t at = dict.find("'" + key + "'");
  if (at == std::string::npos) return false;
  std::size_t p = dict.find(':', at);
  if (p == std::string::npos) return false;
  ++p;
  while (p < dict.size() && dict[p] == ' ') ++p;
  // A comma inside parentheses belongs to the value. In "'shape': (3, 4), }" the inner comma is
  // met at depth 1 and passed; the scan stops at the one after the closing parenthesis and yields
  // "(3, 4)".
  int depth = 0;
  std::size_t e = p;
  for (; e < dict.size(); ++e) {
    if (dict[e] == '(') ++depth;
    if (dict[e] == ')') --depth;
    if ((dict[e] == ',' || dict[e] == '}') && depth == 0) break;
  }
  value = dict.substr(p, e - p);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return true;
}

// Fills descr, fortran and shape, and returns in header_size the distance from the first byte to
// the payload. `avail` may cover just the beginning of an entry, but the whole header has to lie
// within it.
bool parse_npy_header(const unsigned char* h, std::size_t avail, const std::string& where, NpyArray& a,
                      std::size_t& header_size, ReadFailure& failure) {
  if (avail < 10 || std::memcmp(h, "\x93NUMPY", 6) != 0)
    return format_failure(failure, where + ": not a .npy array");
  const int major = h[6];
  std::size_t len, start;
  // Version 1 gives the header length in 16 bits, versions 2 and 3 in 32, so the dict starts at
  // byte 10 or 12.
  if (major == 1) {
    len = get<uint16_t>(h + 8);
    start = 10;
  } else if ((major == 2 || major == 3) && avail >= 12) {
    len = get<uint32_t>(h + 8);
    start = 12;
  } else {
    return format_failure(failure, where + ": .npy version " + std::to_string(major) + " is not read");
  }
  if (start + len > avail) return format_failure(failure, where + ": the .npy header is cut short");
  const std::string dict(reinterpret_cast<const char*>(h + start), len);
  std::string descr, fortran, shape;
  if (!dict_value(dict, "descr", descr) || !dict_value(dict, "fortran_order", fortran) ||
      !dict_value(dict, "shape", shape))
    return format_failure(failure, where + ": the .npy header lacks descr, fortran_order or shape");
  // Takes off the quotes, leaving text such as <f8. The dtype of a record array is a list and
  // keeps its brackets; it then matches none of the types the callers compare with.
  if (descr.size() >= 2 && (descr[0] == '\'' || descr[0] == '"')) descr = descr.substr(1, descr.size() - 2);
  a.descr = descr;
  a.fortran = fortran == "True";
  if (shape.size() < 2 || shape.front() != '(' || shape.back() != ')')
    return format_failure(failure, where + ": the .npy shape " + shape + " is not a tuple");
  a.shape.clear();
  // Blanks and commas both separate sizes, so "()" gives no dimension (a scalar), "(5,)" gives one
  // and "(3, 4)" gives two.
  const std::string inner = shape.substr(1, shape.size() - 2);
  std::size_t p = 0;
  while (p < inner.size()) {
    while (p < inner.size() && (inner[p] == ' ' || inner[p] == ',')) ++p;
    if (p >= inner.size()) break;
    uint64_t v = 0;
    const auto r = std::from_chars(inner.data() + p, inner.data() + inner.size(), v);
    // Covers text that does not start with a digit, such as a minus sign, and also a number too
    // large for 64 bits.
    if (r.ec != std::errc())
      return format_failure(failure, where + ": the .npy shape " + shape + " is not a tuple of sizes");
    a.shape.push_back(v);
    p = static_cast<std::size_t>(r.ptr - inner.data());
  }
  header_size = start + len;
  return true;
}

// Reads the archive entry `name` as a .npy array with its payload checked
// against the dtype's size.
bool open_npy(const In& in, const std::map<std::string, ZipEntry>& entries, const std::string& path,
              const std::string& name, NpyArray& a, ReadFailure& failure) {
  const std::string where = "Q file " + path + ", entry " + name;
  const auto it = entries.find(name);
  if (it == entries.end())
    return format_failure(failure, "Q file " + path + ": no entry " + name +
                                       " (an npz file of harvo holds data, indices, indptr, shape, "
                                       "format and B)");
  const ZipEntry& z = it->second;
  if (z.flags & 1) return format_failure(failure, where + ": encrypted");
  // Method 0 is stored and 8 is deflate, the two kinds handled below.
  if (z.method != 0 && z.method != 8)
    return format_failure(failure, where + ": compression method " + std::to_string(z.method) + " is not read");
  unsigned char local[30];
  if (!in.read(z.offset, local, 30, failure)) return false;
  if (get<uint32_t>(local) != 0x04034b50) return format_failure(failure, where + ": no local header");
  // The name and extra lengths come from the local header because they can differ from those in
  // the directory. The sizes and the CRC are still taken from the directory, since a ZIP written
  // as a stream may leave them zero in the local header.
  const uint64_t data_at = z.offset + 30 + get<uint16_t>(local + 26) + get<uint16_t>(local + 28);
  if (data_at > in.size() || z.packed > in.size() - data_at)
    return format_failure(failure, where + ": the file ends inside the entry (cut short?)");
  std::size_t header_size = 0;
  if (z.method == 0) {
    if (z.packed != z.size) return format_failure(failure, where + ": sizes disagree");
    // Only the front of a stored entry is read here, enough for any version 1 header (at most 10 +
    // 65535 bytes). The payload stays in the file until npy_payload can read it straight into its
    // destination, without a second copy in memory.
    std::vector<unsigned char> h(std::min<uint64_t>(z.size, 65536 + 12));
    if (!in.read(data_at, h.data(), h.size(), failure)) return false;
    if (!parse_npy_header(h.data(), h.size(), where, a, header_size, failure)) return false;
    a.header.assign(h.begin(), h.begin() + header_size);
    a.payload_at = data_at + header_size;
  } else {
    std::vector<unsigned char> packed(z.packed);
    if (!in.read(data_at, packed.data(), z.packed, failure)) return false;
    a.inflated.resize(z.size);
    z_stream s;
    std::memset(&s, 0, sizeof s);
    // Negative window bits select raw deflate data: a ZIP entry has no zlib header or trailer. 15
    // is the largest window, so it suits every stream.
    if (inflateInit2(&s, -15) != Z_OK) throw std::bad_alloc();
    s.next_in = packed.data();
    // zlib counts its buffers in 32 bits, so a large entry is passed on in portions: input of at
    // most 4 GiB less one byte, output of at most 1 GiB per call.
    s.avail_in = static_cast<uInt>(std::min<uint64_t>(packed.size(), 0xFFFFFFFFu));
    uint64_t in_left = packed.size() - s.avail_in;
    uint64_t out_at = 0;
    int r = Z_OK;
    while (r == Z_OK) {
      const uint64_t room = std::min<uint64_t>(a.inflated.size() - out_at, 1u << 30);
      s.next_out = a.inflated.data() + out_at;
      s.avail_out = static_cast<uInt>(room);
      if (s.avail_in == 0 && in_left > 0) {
        const uint64_t more = std::min<uint64_t>(in_left, 0xFFFFFFFFu);
        s.avail_in = static_cast<uInt>(more);
        in_left -= more;
      }
      r = inflate(&s, Z_NO_FLUSH);
      out_at += room - s.avail_out;
      // Once the output is full, a further call with no room may still consume the end of the
      // stream. If it does not, the loop stops here instead of repeating, and the test below
      // refuses the entry.
      if (r == Z_OK && room == 0) break;
    }
    inflateEnd(&s);
    // Both conditions are needed: a stream can end properly and still give fewer bytes than the
    // directory promises.
    if (r != Z_STREAM_END || out_at != z.size)
      return format_failure(failure, where + ": the deflated data is damaged or cut short");
    // The CRC covers the .npy header and the payload together, so it is complete here and
    // npy_payload does not repeat it.
    if (crc_of(0, a.inflated.data(), a.inflated.size(), 8) != z.crc)
      return format_failure(failure, where + ": CRC-32 mismatch (the entry is damaged)");
    if (!parse_npy_header(a.inflated.data(), a.inflated.size(), where, a, header_size, failure)) return false;
    a.header.assign(a.inflated.begin(), a.inflated.begin() + header_size);
  }
  a.payload_size = z.size - header_size;
  return true;
}

// The payload of `a` into `out` (count items of `item` bytes), CRC-checked
// against the entry when stored.
bool npy_payload(const In& in, const std::map<std::string, ZipEntry>& entries, const std::string& path,
                 const std::string& name, const NpyArray& a, void* out, uint64_t item, unsigned threads,
                 ReadFailure& failure) {
  const std::string where = "Q file " + path + ", entry " + name;
  // Starting from 1 makes a scalar, whose shape is empty, count as one value; a dimension of 0
  // gives no values.
  uint64_t count = 1;
  for (uint64_t s : a.shape) count *= s;
  // The caller sizes `out` from the shape, so the payload must match the shape exactly before
  // anything is copied. 3 values of 8 bytes need a payload of 24.
  if (a.payload_size != count * item)
    return format_failure(failure, where + ": " + std::to_string(a.payload_size) +
                                       " bytes of data for " + std::to_string(count) + " values of " +
                                       std::to_string(item) + " bytes (cut short?)");
  if (!a.inflated.empty()) {
    std::memcpy(out, a.inflated.data() + a.header.size(), a.payload_size);
    return true;
  }
  if (!in.read(a.payload_at, out, a.payload_size, failure)) return false;
  // The archive's CRC starts at the first byte of the .npy header, so the sum begins with the
  // header kept by open_npy and continues over the payload. The test runs after `out` was filled;
  // on false its content must not be used.
  const uint32_t crc = crc_of(crc32(0L, a.header.data(), static_cast<uInt>(a.header.size())),
                              static_cast<const unsigned char*>(out), a.payload_size, threads);
  if (crc != entries.at(name).crc)
    return format_failure(failure, where + ": CRC-32 mismatch (the entry is damaged)");
  return true;
}

// Goes from the small entries to the large ones: format, shape, B, then the three arrays of
// compressed rows, whose types and lengths are compared before q is sized. Column order, offsets
// and symmetry are left to check_results.
bool read_npz(const std::string& path, QRows& q, std::vector<double>& B, unsigned threads,
              ReadFailure& failure) {
  In in;
  if (!in.open(path, "Q file", failure)) return false;
  std::map<std::string, ZipEntry> entries;
  if (!read_zip_directory(in, "Q file " + path, entries, failure)) return false;
  NpyArray shape, format, indptr, indices, data, b;
  const std::string where = "Q file " + path;
  // format: "csr", as a unicode or byte string.
  if (!open_npy(in, entries, path, "format.npy", format, failure)) return false;
  {
    std::vector<unsigned char> f(format.payload_size);
    // The string is read as one item of payload_size bytes. If npy_payload failed, the failure is
    // already described and is kept; if the form was refused before that, kind is still kNone and
    // the message is set here. This needs the caller to pass a cleared `failure`.
    if (format.payload_size > 64 || !format.shape.empty() ||
        !npy_payload(in, entries, path, "format.npy", format, f.data(), format.payload_size, 1, failure))
      return failure.kind != ReadFailure::kNone ? false
                                                : format_failure(failure, where + ": format is not \"csr\"");
    std::string text;
    // NumPy stores a <U3 string as three 4-byte characters, so the text is picked from bytes 0, 4
    // and 8 of the 12.
    if (format.descr == "<U3" && f.size() == 12)
      for (int k = 0; k < 3; ++k) text += static_cast<char>(f[4 * k]);
    else if (format.descr == "|S3")
      text.assign(f.begin(), f.end());
    if (text != "csr") return format_failure(failure, where + ": format is not \"csr\" (harvo writes Q in compressed rows)");
  }
  if (!open_npy(in, entries, path, "shape.npy", shape, failure)) return false;
  int64_t dims[2] = {0, 0};
  if (shape.descr != "<i8" || shape.shape != std::vector<uint64_t>{2})
    return format_failure(failure, where + ", entry shape.npy: expected two int64 values, got " + shape.descr);
  if (!npy_payload(in, entries, path, "shape.npy", shape, dims, 8, 1, failure)) return false;
  // At most 2^31 - 1 rows, so that every valid column fits the 32-bit indices with room above it
  // for marking bad ones.
  if (dims[0] != dims[1] || dims[0] < 0 || dims[0] > 0x7FFFFFFF)
    return format_failure(failure, where + ": Q is " + std::to_string(dims[0]) + " x " +
                                       std::to_string(dims[1]) + ", not square");
  const std::size_t n = static_cast<std::size_t>(dims[0]);
  if (!open_npy(in, entries, path, "B.npy", b, failure)) return false;
  if (b.descr != "<f8" || b.shape.size() != 1)
    return format_failure(failure, where + ", entry B.npy: expected a float64 vector, got " + b.descr);
  B.resize(b.shape[0]);
  if (!npy_payload(in, entries, path, "B.npy", b, B.data(), 8, threads, failure)) return false;
  if (B.size() != n)
    return format_failure(failure, where + ": Q is " + std::to_string(n) + " x " + std::to_string(n) +
                                       " but B holds " + std::to_string(B.size()) + " values");
  if (!open_npy(in, entries, path, "indptr.npy", indptr, failure)) return false;
  if (!open_npy(in, entries, path, "indices.npy", indices, failure)) return false;
  if (!open_npy(in, entries, path, "data.npy", data, failure)) return false;
  for (const NpyArray* a : {&indptr, &indices})
    if ((a->descr != "<i4" && a->descr != "<i8") || a->shape.size() != 1)
      return format_failure(failure, where + ": the index arrays must be int32 or int64 vectors, got " + a->descr);
  if (data.descr != "<f8" || data.shape.size() != 1)
    return format_failure(failure, where + ", entry data.npy: expected a float64 vector, got " + data.descr);
  if (indptr.shape[0] != n + 1)
    return format_failure(failure, where + ": indptr holds " + std::to_string(indptr.shape[0]) +
                                       " offsets, expected n + 1 = " + std::to_string(n + 1));
  if (indices.shape[0] != data.shape[0])
    return format_failure(failure, where + ": indices holds " + std::to_string(indices.shape[0]) +
                                       " values but data " + std::to_string(data.shape[0]));
  q.n = n;
  q.indptr.resize(n + 1);
  if (indptr.descr == "<i8") {
    if (!npy_payload(in, entries, path, "indptr.npy", indptr, q.indptr.data(), 8, threads, failure)) return false;
  } else {
    std::vector<int32_t> p32(n + 1);
    if (!npy_payload(in, entries, path, "indptr.npy", indptr, p32.data(), 4, threads, failure)) return false;
    // Going through int64 keeps the sign, so an offset of -1 becomes 2^64 - 1. check_results then
    // refuses it, as the offsets must start at 0, not decrease and end at the entry count.
    for (std::size_t k = 0; k <= n; ++k) q.indptr[k] = static_cast<uint64_t>(static_cast<int64_t>(p32[k]));
  }
  const uint64_t nnz = indices.shape[0];
  q.indices.resize(nnz);
  if (indices.descr == "<i4") {
    // int32 bytes into uint32: a negative column becomes one >= 2^31,
    // refused by the range check.
    if (!npy_payload(in, entries, path, "indices.npy", indices, q.indices.data(), 4, threads, failure)) return false;
  } else {
    std::vector<int64_t> i64(nnz);
    if (!npy_payload(in, entries, path, "indices.npy", indices, i64.data(), 8, threads, failure)) return false;
    // A column outside 0..n-1 becomes 0xFFFFFFFF, which is above any n allowed here, so
    // check_results reports it. A plain cast would turn 2^32 into column 0 and hide the fault.
    for (uint64_t k = 0; k < nnz; ++k)
      q.indices[k] = i64[k] < 0 || i64[k] >= static_cast<int64_t>(n) ? 0xFFFFFFFFu : static_cast<uint32_t>(i64[k]);
  }
  q.data.resize(nnz);
  return npy_payload(in, entries, path, "data.npy", data, q.data.data(), 8, threads, failure);
}

// ------------------------------------------------------------------ mtx

// The header of a Matrix Market file: its banner words and the size line,
// with the offset of the first data byte and the lines before it.
bool mtx_header(const In& in, const std::string& where, std::vector<std::string>& banner,
                std::vector<uint64_t>& sizes, uint64_t& body_at, std::size_t& lines, ReadFailure& failure) {
  std::string text;
  uint64_t at = 0;
  lines = 0;
  banner.clear();
  sizes.clear();
  for (;;) {
    // One line (at most 4096 bytes).
    char buf[4097];
    // The window of 4097 bytes holds a line of 4096 and its line end. `at` then moves just past
    // that line end, so the next round starts at the beginning of a line and reads the rest again.
    const uint64_t want = std::min<uint64_t>(sizeof buf, in.size() - at);
    if (want == 0) return format_failure(failure, where + ": the file ends in its header (cut short?)");
    if (!in.read(at, buf, want, failure)) return false;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', want));
    if (nl == nullptr) return format_failure(failure, where + ": line " + std::to_string(lines + 1) + " has no line end");
    std::string line(buf, static_cast<std::size_t>(nl - buf));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at += static_cast<uint64_t>(nl - buf) + 1;
    ++lines;
    if (lines == 1) {
      std::string word;
      // The added blank closes the last word. Letters are lowered because the banner's case does
      // not matter: %%MatrixMarket and %%matrixmarket are the same to the callers.
      for (char c : line + " ") {
        if (c == ' ' || c == '\t') {
          if (!word.empty()) banner.push_back(word);
          word.clear();
        } else {
          word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
      }
      if (banner.empty() || banner[0] != "%%matrixmarket")
        return format_failure(failure, where + ": not a Matrix Market file (no %%MatrixMarket line)");
      continue;
    }
    if (!line.empty() && line[0] == '%') continue;
    const char* p = line.data();
    const char* e = p + line.size();
    while (p < e) {
      while (p < e && (*p == ' ' || *p == '\t')) ++p;
      if (p == e) break;
      uint64_t v = 0;
      const auto r = std::from_chars(p, e, v);
      // A number must be followed by a blank or the line's end: 4.5 stops at the point and is
      // refused. A sign is refused too, since an unsigned value is being parsed.
      if (r.ec != std::errc() || (r.ptr < e && *r.ptr != ' ' && *r.ptr != '\t'))
        return format_failure(failure, where + ": line " + std::to_string(lines) + ": the size line is not whole numbers");
      sizes.push_back(v);
      p = r.ptr;
    }
    if (sizes.empty()) continue;  // a blank line
    // Everything from here on is data. `lines` counts the lines up to and including the size line,
    // and read_mtx_q hands it to the text parser.
    body_at = at;
    return true;
  }
}

// n is the length of B, so B has to be read first. The entries are gathered as triplets, mirrored
// when the file is symmetric, and turned into rows at the end.
bool read_mtx_q(const std::string& path, std::size_t n, QRows& q, unsigned threads, ReadFailure& failure) {
  In in;
  if (!in.open(path, "Q file", failure)) return false;
  const std::string where = "Q file " + path;
  std::vector<std::string> banner;
  std::vector<uint64_t> sizes;
  uint64_t body_at = 0;
  std::size_t lines = 0;
  if (!mtx_header(in, where, banner, sizes, body_at, lines, failure)) return false;
  if (banner.size() != 5 || banner[1] != "matrix" || banner[2] != "coordinate" || banner[3] != "real" ||
      (banner[4] != "symmetric" && banner[4] != "general"))
    return format_failure(failure, where + ": expected \"%%MatrixMarket matrix coordinate real symmetric\" (or general)");
  const bool symmetric = banner[4] == "symmetric";
  if (sizes.size() != 3 || sizes[0] != sizes[1])
    return format_failure(failure, where + ": the size line must give n n entries of a square matrix");
  if (sizes[0] != n)
    return format_failure(failure, where + ": Q is " + std::to_string(sizes[0]) + " x " +
                                       std::to_string(sizes[0]) + " but B holds " + std::to_string(n) + " values");
  // The entries are "i j value" lines: harvo's Q text parser reads them.
  std::vector<uint32_t> I, J;
  std::vector<double> S;
  I.reserve(sizes[2]);
  J.reserve(sizes[2]);
  S.reserve(sizes[2]);
  QTextParser parser(path, n, I, J, S, lines);
  // The body is passed on in pieces of 16 MiB, cut without regard to line ends, so one line may be
  // split between two calls of feed.
  std::vector<char> buf(std::size_t(1) << 24);
  for (uint64_t at = body_at; at < in.size();) {
    const uint64_t want = std::min<uint64_t>(buf.size(), in.size() - at);
    if (!in.read(at, buf.data(), want, failure)) return false;
    if (!parser.feed(buf.data(), want)) {
      failure = parser.failure();
      return false;
    }
    at += want;
  }
  if (!parser.end_of_text()) {
    failure = parser.failure();
    return false;
  }
  // Tested after the end of the text but before mirrored entries are added, while S still holds
  // just what the file lists. A file cut exactly at a line end has whole lines, but too few of
  // them.
  if (S.size() != sizes[2])
    return format_failure(failure, where + ": " + std::to_string(S.size()) + " entries, but the size line says " +
                                       std::to_string(sizes[2]) + " (cut short?)");
  if (!parser.finish()) {
    failure = parser.failure();
    return false;
  }
  // Fixed before the loop, because the vectors grow inside it and the mirrored entries must not be
  // visited in turn.
  const std::size_t stored = S.size();
  if (symmetric) {
    for (std::size_t k = 0; k < stored; ++k) {
      if (J[k] > I[k])
        return format_failure(failure, where + ": entry " + std::to_string(k + 1) + " (" + std::to_string(I[k]) +
                                           ", " + std::to_string(J[k]) +
                                           ") lies above the diagonal of a symmetric file (lower triangle only)");
      // A diagonal entry is its own mirror and would be stored twice. Entry (5, 2) adds (2, 5)
      // with the same value.
      if (I[k] != J[k]) {
        I.push_back(J[k]);
        J.push_back(I[k]);
        S.push_back(S[k]);
      }
    }
  }
  q = rows_of_triplets(n, I, J, S);
  (void)threads;
  // The test rests on repeated pairs being merged into one entry, which leaves the rows with fewer
  // entries than there are triplets.
  if (q.indices.size() != S.size())
    return format_failure(failure, where + ": a pair is stored more than once");
  return true;
}

// Brings the body into the one-line form of harvo's own B text and lets that parser read it. The
// whole body is held in memory for this.
bool read_mtx_b(const std::string& path, std::vector<double>& B, ReadFailure& failure) {
  In in;
  if (!in.open(path, "B file", failure)) return false;
  const std::string where = "B file " + path;
  std::vector<std::string> banner;
  std::vector<uint64_t> sizes;
  uint64_t body_at = 0;
  std::size_t lines = 0;
  if (!mtx_header(in, where, banner, sizes, body_at, lines, failure)) return false;
  if (banner.size() != 5 || banner[1] != "matrix" || banner[2] != "array" || banner[3] != "real" ||
      banner[4] != "general")
    return format_failure(failure, where + ": expected \"%%MatrixMarket matrix array real general\"");
  // Either a column (n 1) or a row (1 n) is accepted. As one of the two sizes is 1, their product
  // below is simply the other and cannot overflow.
  if (sizes.size() != 2 || (sizes[1] != 1 && sizes[0] != 1))
    return format_failure(failure, where + ": the size line must give n 1 (a column of areas)");
  const uint64_t n = sizes[0] * sizes[1];
  if (n > 0x7FFFFFFF) return format_failure(failure, where + ": more than 2147483647 values");
  std::string body(in.size() - body_at, '\0');
  if (!in.read(body_at, &body[0], body.size(), failure)) return false;
  // The values, one a line: the B text parser reads blank-separated values
  // on its first line, so each line end is taken as a blank.
  for (char& c : body)
    if (c == '\n') c = ' ';
  // Line ends are blanks by now, so any other last character means the last line was not finished:
  // 12.5 might be the front of 12.53. Carriage returns are replaced only after this test, which
  // accepts one at the very end.
  if (!body.empty() && body.back() != ' ' && body.back() != '\r')
    return format_failure(failure, where + ": the last value has no line end (cut short?)");
  for (char& c : body)
    if (c == '\r') c = ' ';
  BTextParser parser(path, B);
  if (!parser.feed(body.data(), body.size()) || !parser.finish()) {
    failure = parser.failure();
    return false;
  }
  if (B.size() != n)
    return format_failure(failure, where + ": " + std::to_string(B.size()) + " values, but the size line says " +
                                       std::to_string(n) + " (cut short?)");
  return true;
}

// ------------------------------------------------------------------ mat

struct MatArray {
  std::string name;
  // cls is the low byte of flags; in the MAT format 5 is a sparse array and 6 a full array of
  // doubles.
  uint32_t cls = 0, flags = 0;
  std::vector<int64_t> dims;
  // These point into the file's bytes or an inflated element and own nothing, so that buffer must
  // outlive the struct. They stay null for classes whose data parse_mat_array does not read. The
  // data may be unaligned, so it is copied out with memcpy.
  const unsigned char* ir = nullptr;
  const unsigned char* jc = nullptr;
  const unsigned char* pr = nullptr;
  uint64_t ir_size = 0, jc_size = 0, pr_size = 0;  // bytes
  uint32_t ir_type = 0, jc_type = 0, pr_type = 0;
};

// The sub-element at p of [p, end): its type, data and size; false when it
// does not fit.
bool mat_element(const unsigned char*& p, const unsigned char* end, uint32_t& type, const unsigned char*& data,
                 uint64_t& size) {
  // On success p is left behind the element, so repeated calls walk through neighbouring elements.
  // Even the shortest one takes 8 bytes.
  if (end - p < 8) return false;
  type = get<uint32_t>(p);
  // The upper half of the word is zero in the normal form. 0x00040005 is the small form: type 5
  // with 4 bytes of data.
  if (type >> 16) {  // small element: size and type in one word, data in the next four bytes
    size = type >> 16;
    type &= 0xffff;
    if (size > 4) return false;
    data = p + 4;
    p += 8;
    return true;
  }
  size = get<uint32_t>(p + 4);
  data = p + 8;
  const uint64_t room = static_cast<uint64_t>(end - data);
  if (size > room) return false;
  // A sub-element's data is padded to a multiple of 8, so 12 bytes move p by 16. The limit to
  // `room` lets a last element without padding end exactly at `end` rather than beyond it.
  p = data + std::min<uint64_t>((size + 7) / 8 * 8, room);
  return true;
}

// Takes the sub-elements in the order the format fixes: flags, dimensions, name, then row indices
// and column offsets for a sparse array, then the real values. For other classes it stops after
// the name, which is enough for read_mat to pass over them.
bool parse_mat_array(const unsigned char* p, const unsigned char* end, MatArray& a) {
  uint32_t type;
  const unsigned char* data;
  uint64_t size;
  // Type numbers of the format: 6 is uint32, 5 is int32, 1 is int8 and, in read_mat, 9 is double.
  if (!mat_element(p, end, type, data, size) || type != 6 || size != 8) return false;
  a.flags = get<uint32_t>(data);
  a.cls = a.flags & 0xff;
  if (!mat_element(p, end, type, data, size) || type != 5 || size % 4 != 0) return false;
  for (uint64_t k = 0; k < size / 4; ++k) a.dims.push_back(get<int32_t>(data + 4 * k));
  if (!mat_element(p, end, type, data, size) || type != 1) return false;
  a.name.assign(reinterpret_cast<const char*>(data), size);
  if (a.cls == 5) {
    if (!mat_element(p, end, a.ir_type, a.ir, a.ir_size)) return false;
    if (!mat_element(p, end, a.jc_type, a.jc, a.jc_size)) return false;
  }
  if (a.cls == 5 || a.cls == 6) {
    if (!mat_element(p, end, a.pr_type, a.pr, a.pr_size)) return false;
  }
  return true;
}

// Holds the whole file in memory, walks its top-level elements to find Q and B, then checks B,
// checks Q against it, and turns Q's compressed columns into rows. No other variable is used.
bool read_mat(const std::string& path, QRows& q, std::vector<double>& B, ReadFailure& failure) {
  In in;
  if (!in.open(path, "Q file", failure)) return false;
  const std::string where = "Q file " + path;
  std::vector<unsigned char> file(in.size());
  if (!in.read(0, file.data(), file.size(), failure)) return false;
  // The header is 128 bytes long and ends with the version and two letters that show the byte
  // order: a little-endian file has IM there, a big-endian one MI.
  if (file.size() < 128 || get<uint16_t>(&file[124]) != 0x0100 || file[126] != 'I' || file[127] != 'M')
    return format_failure(failure, where + ": not a little-endian MAT-file of level 5");
  // Must live until the function returns, because qa and ba may point into these buffers. When the
  // outer vector grows it moves the inner ones, and their bytes stay where they are.
  std::vector<std::vector<unsigned char>> inflated;  // miCOMPRESSED elements' bytes
  MatArray qa, ba;
  bool have_q = false, have_b = false;
  const unsigned char* p = file.data() + 128;
  const unsigned char* end = file.data() + file.size();
  while (p < end) {
    uint32_t type;
    const unsigned char* data;
    uint64_t size;
    if (!mat_element(p, end, type, data, size))
      return format_failure(failure, where + ": the file ends inside an element (cut short?)");
    const unsigned char* body = data;
    const unsigned char* body_end = data + size;
    if (type == 15) {  // miCOMPRESSED: a zlib stream of one element
      std::vector<unsigned char> out;
      z_stream s;
      std::memset(&s, 0, sizeof s);
      if (inflateInit(&s) != Z_OK) throw std::bad_alloc();
      s.next_in = const_cast<unsigned char*>(data);
      s.avail_in = static_cast<uInt>(size);
      int r = Z_OK;
      while (r == Z_OK) {
        // The final size is not known beforehand, so the buffer grows to 1, 3, 7, 15 MiB and so
        // on. A resize may move it, which is why next_out is worked out again from total_out in
        // each round.
        out.resize(out.size() + (std::size_t(1) << 20) + out.size());
        s.next_out = out.data() + s.total_out;
        s.avail_out = static_cast<uInt>(out.size() - s.total_out);
        r = inflate(&s, Z_NO_FLUSH);
      }
      out.resize(s.total_out);
      inflateEnd(&s);
      // When the input runs out before the stream's end, inflate can make no progress and returns
      // Z_BUF_ERROR; that ends the loop and is refused here.
      if (r != Z_STREAM_END) return format_failure(failure, where + ": a compressed element is damaged or cut short");
      inflated.push_back(std::move(out));
      const unsigned char* ip = inflated.back().data();
      const unsigned char* ie = ip + inflated.back().size();
      // The inflated bytes hold an element with a tag of its own. type, data and size are
      // overwritten, so the test below sees the inner element instead of the compressed wrapper.
      if (!mat_element(ip, ie, type, data, size))
        return format_failure(failure, where + ": a compressed element is damaged");
      body = data;
      body_end = data + size;
    }
    // 14 is an array; any other kind of element is passed over.
    if (type != 14) continue;
    MatArray a;
    if (!parse_mat_array(body, body_end, a))
      return format_failure(failure, where + ": an array element is damaged or cut short");
    // If a name occurs twice, the later array replaces the earlier one.
    if (a.name == "Q") {
      qa = a;
      have_q = true;
    } else if (a.name == "B") {
      ba = a;
      have_b = true;
    }
  }
  if (!have_q || !have_b) return format_failure(failure, where + ": no " + std::string(!have_q ? "Q" : "B") +
                                                             " in the MAT-file (harvo writes the variables Q and B)");
  // Flag 0x800 marks complex data. A MAT-file may store the values of a double array in a smaller
  // integer type; such a B is refused, not converted, because the bytes are copied as doubles
  // below.
  if (ba.cls != 6 || (ba.flags & 0x800) || ba.pr_type != 9 || ba.dims.size() != 2 ||
      (ba.dims[0] != 1 && ba.dims[1] != 1))
    return format_failure(failure, where + ": B must be a real double vector");
  const uint64_t nb = static_cast<uint64_t>(ba.dims[0] * ba.dims[1]);
  if (ba.pr_size != nb * 8) return format_failure(failure, where + ": B's data disagrees with its size");
  B.resize(nb);
  std::memcpy(B.data(), ba.pr, nb * 8);
  // 0xA00 joins the flags for complex (0x800) and logical (0x200) data. Row indices and column
  // offsets have to be int32, as they are copied without conversion.
  if (qa.cls != 5 || (qa.flags & 0xA00) || qa.dims.size() != 2 || qa.ir_type != 5 || qa.jc_type != 5 ||
      qa.pr_type != 9)
    return format_failure(failure, where + ": Q must be a real double sparse matrix");
  if (qa.dims[0] != qa.dims[1] || qa.dims[0] < 0)
    return format_failure(failure, where + ": Q is " + std::to_string(qa.dims[0]) + " x " +
                                       std::to_string(qa.dims[1]) + ", not square");
  const std::size_t n = static_cast<std::size_t>(qa.dims[0]);
  if (n != B.size())
    return format_failure(failure, where + ": Q is " + std::to_string(n) + " x " + std::to_string(n) +
                                       " but B holds " + std::to_string(B.size()) + " values");
  // One 4-byte offset per column and one for the end, so n = 3 needs 16 bytes.
  if (qa.jc_size != (n + 1) * 4) return format_failure(failure, where + ": Q's column offsets disagree with n");
  std::vector<int32_t> jc(n + 1);
  std::memcpy(jc.data(), qa.jc, jc.size() * 4);
  // The offsets are checked before any serves as an index: starting at 0 and never decreasing,
  // they make nnz non-negative and keep k within the nnz entries in the loops below.
  if (jc[0] != 0) return format_failure(failure, where + ": Q's column offsets do not start at 0");
  for (std::size_t c = 0; c < n; ++c)
    if (jc[c + 1] < jc[c]) return format_failure(failure, where + ": Q's column offsets decrease at column " + std::to_string(c + 1));
  const uint64_t nnz = static_cast<uint64_t>(jc[n]);
  // More room than entries is accepted, since a MATLAB sparse matrix may have spare space
  // allocated; only the first nnz items are copied.
  if (qa.ir_size < nnz * 4 || qa.pr_size < nnz * 8)
    return format_failure(failure, where + ": Q's row indices or values are fewer than its " + std::to_string(nnz) + " entries");
  // Compressed columns to rows: the rows of the transpose, with rows
  // ascending in each column checked.
  std::vector<int32_t> ir(nnz);
  std::vector<double> pr(nnz);
  std::memcpy(ir.data(), qa.ir, nnz * 4);
  std::memcpy(pr.data(), qa.pr, nnz * 8);
  q.n = n;
  // Row r is first counted in indptr[r + 1], and the running sum below turns the counts into
  // offsets. Rows with 2, 0 and 3 entries give 0, 2, 2, 5.
  q.indptr.assign(n + 1, 0);
  for (std::size_t c = 0; c < n; ++c)
    for (int64_t k = jc[c]; k < jc[c + 1]; ++k) {
      // Has to come before the count, which uses the row index to address indptr.
      if (ir[k] < 0 || static_cast<uint64_t>(ir[k]) >= n)
        return format_failure(failure, where + ": Q's row index " + std::to_string(int64_t(ir[k]) + 1) +
                                           " in column " + std::to_string(c + 1) + " is outside 1.." + std::to_string(n));
      // Demanding a strict rise also rules out a row that appears twice in a column.
      if (k > jc[c] && ir[k] <= ir[k - 1])
        return format_failure(failure, where + ": Q's rows are not ascending in column " + std::to_string(c + 1));
      ++q.indptr[ir[k] + 1];
    }
  for (std::size_t r = 0; r < n; ++r) q.indptr[r + 1] += q.indptr[r];
  q.indices.resize(nnz);
  q.data.resize(nnz);
  // next[r] is the next free slot of row r. Columns are visited in ascending order, so each row
  // receives its columns in ascending order, as check_results demands.
  std::vector<uint64_t> next(q.indptr.begin(), q.indptr.end() - 1);
  for (std::size_t c = 0; c < n; ++c)
    for (int64_t k = jc[c]; k < jc[c + 1]; ++k) {
      const uint64_t at = next[ir[k]]++;
      q.indices[at] = static_cast<uint32_t>(c);
      q.data[at] = pr[k];
    }
  return true;
}

}  // namespace

// Runs after the reader of each format. The order matters: lengths and offsets are checked before
// the rows are walked, and the rows are known to be in range and ascending before the symmetry
// pass searches them and uses columns as indices.
bool check_results(const std::string& path, const QRows& q, const std::vector<double>& B, unsigned threads,
                   ReadFailure& failure) {
  const std::string where = "Q file " + path;
  const std::size_t n = q.n;
  for (std::size_t k = 0; k < B.size(); ++k)
    if (!std::isfinite(B[k]) || !(B[k] > 0.0))
      return format_failure(failure, "B of " + path + ", value " + std::to_string(k + 1) + " " + number_text(B[k]) +
                                         (std::isfinite(B[k]) ? " is not greater than 0 (every value is an area)"
                                                              : " is not a finite number"));
  if (B.size() != n)
    return format_failure(failure, where + ": Q is " + std::to_string(n) + " x " + std::to_string(n) +
                                       " but B holds " + std::to_string(B.size()) + " values");
  // The length comes first, because the conditions after it read the first and last offsets.
  if (q.indptr.size() != n + 1 || q.indptr[0] != 0 || q.indptr[n] != q.indices.size() ||
      q.data.size() != q.indices.size())
    return format_failure(failure, where + ": the row offsets disagree with the " +
                                       std::to_string(q.indices.size()) + " entries");
  for (std::size_t i = 0; i < n; ++i)
    if (q.indptr[i + 1] < q.indptr[i])
      return format_failure(failure, where + ": the row offsets decrease at row " + std::to_string(i + 1));
  // Each row's checks; "" when it is fine. On the threads in blocks, the
  // first faulty row named.
  auto row_fault = [&](std::size_t i) -> std::string {
    bool diagonal = false;
    for (uint64_t k = q.indptr[i]; k < q.indptr[i + 1]; ++k) {
      const uint32_t j = q.indices[k];
      // The signed cast is for the message, which counts from 1: the mark 0xFFFFFFFF set by
      // read_npz shows as column 0, and an int32 column of -5 shows as -4.
      if (j >= n)
        return "row " + std::to_string(i + 1) + ": column " + std::to_string(int64_t(int32_t(j)) + 1) +
               " is outside 1.." + std::to_string(n);
      // The strict rise makes each pair unique within its row and allows the binary searches and
      // the merge in the symmetry pass.
      if (k > q.indptr[i] && j <= q.indices[k - 1])
        return "row " + std::to_string(i + 1) + ": columns not ascending or repeated at column " +
               std::to_string(j + 1);
      if (!std::isfinite(q.data[k]))
        return "Q(" + std::to_string(i + 1) + ", " + std::to_string(j + 1) + ") = " + number_text(q.data[k]) +
               " is not a finite number";
      if (j == i) diagonal = true;
    }
    if (!diagonal)
      return "row " + std::to_string(i + 1) +
             " has no diagonal element (harvo writes one for every row): the file is cut short or not a Q "
             "file of harvo";
    return "";
  };
  {
    // 10000 rows make 3 blocks. A block keeps its first fault and stops there, and the blocks are
    // then looked through in order, so the lowest faulty row is named whichever thread finishes
    // first.
    const std::size_t block = 4096;
    const std::size_t blocks = (n + block - 1) / block;
    std::vector<std::string> fault(blocks);
    run_blocks(
        blocks, threads, 4 * std::max(1u, threads),
        [&](std::size_t b, unsigned) {
          for (std::size_t i = b * block; i < std::min(n, (b + 1) * block) && fault[b].empty(); ++i)
            fault[b] = row_fault(i);
        },
        [](std::size_t) { return true; });
    for (const std::string& f : fault)
      if (!f.empty()) return format_failure(failure, where + ": " + f);
  }
  // A pair stored from both sides holds the same value on both (harvo
  // computes each pair once); one stored from one side only is kept, as in
  // the text. Each thread takes a range of rows r and gathers, from every
  // later row c, the entries (c, r) of its range (the lower triangle's
  // columns, in row order: each a contiguous run of row c), then merges
  // them with row r's entries (r, c > r): reads in order, no lookups.
  const unsigned parts = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(n / 1024 + 1)));
  // r stays UINT64_MAX when a part finds nothing. `upper` is Q(r, c) and `lower` is Q(c, r), with
  // c > r.
  struct Mismatch {
    uint64_t r = UINT64_MAX, c = 0;
    double upper = 0, lower = 0;
  };
  // One slot per part, so the threads need no lock. Parts cover rising row ranges and stop at
  // their first mismatch, so the loop at the end reports the one with the lowest r.
  std::vector<Mismatch> found(parts);
  run_blocks(
      parts, parts, parts,
      [&](std::size_t part, unsigned) {
        // The ranges [r0, r1) meet without gap or overlap: 5000 rows in 3 parts split at 1666 and
        // 3333.
        const std::size_t r0 = n * part / parts, r1 = n * (part + 1) / parts;
        // First counts the gathered entries of column r0 + i in start[i + 1]; after the running
        // sum, start[i] is where that column begins in `rows` and `values`.
        std::vector<uint64_t> start(r1 - r0 + 1, 0);
        std::vector<std::pair<uint64_t, uint64_t>> runs;  // per row c > r0: its run [first, last)
        runs.reserve(n - r0);
        // An entry (c, r) below the diagonal with r >= r0 has c > r0, so earlier rows have nothing
        // for this part.
        for (std::size_t c = r0 + 1; c < n; ++c) {
          const uint32_t* lo = q.indices.data() + q.indptr[c];
          const uint32_t* hi = q.indices.data() + q.indptr[c + 1];
          // Ends the run at the range's end or just before the diagonal, whichever comes first.
          // With r0 = 100 and r1 = 200, row 150 gives columns 100 to 149 and row 900 gives 100 to
          // 199.
          const uint32_t top = static_cast<uint32_t>(std::min(r1, c));
          const uint32_t* f = std::lower_bound(lo, hi, static_cast<uint32_t>(r0));
          const uint32_t* l = std::lower_bound(f, hi, top);
          // Added even when the run is empty, so that runs[c - r0 - 1] belongs to row c in the
          // second pass, which then needs no search.
          runs.emplace_back(f - q.indices.data(), l - q.indices.data());
          for (const uint32_t* p = f; p < l; ++p) ++start[*p - r0 + 1];
        }
        for (std::size_t r = 0; r < r1 - r0; ++r) start[r + 1] += start[r];
        std::vector<uint32_t> rows(start.back());
        std::vector<double> values(start.back());
        std::vector<uint64_t> next(start.begin(), start.end() - 1);
        // Rows are visited in ascending order, so the row numbers gathered for each column ascend
        // too, as the merge below requires.
        for (std::size_t c = r0 + 1; c < n; ++c) {
          const auto& run = runs[c - r0 - 1];
          for (uint64_t k = run.first; k < run.second; ++k) {
            const uint64_t at = next[q.indices[k] - r0]++;
            rows[at] = static_cast<uint32_t>(c);
            values[at] = q.data[k];
          }
        }
        for (std::size_t r = r0; r < r1; ++r) {
          // u walks row r to the right of the diagonal and l walks the entries gathered from
          // column r. The side with the smaller index moves on alone, so a pair stored on one side
          // only passes.
          uint64_t u = q.indptr[r], l = start[r - r0];
          const uint64_t u_end = q.indptr[r + 1], l_end = start[r - r0 + 1];
          while (u < u_end && q.indices[u] <= r) ++u;
          while (u < u_end && l < l_end) {
            if (q.indices[u] < rows[l]) {
              ++u;
            } else if (rows[l] < q.indices[u]) {
              ++l;
            } else {
              // Compares the bits, without a tolerance: values that differ in the last digit are a
              // mismatch, and so are 0.0 and -0.0. NaN does not occur here, since the row checks
              // have refused it.
              if (std::memcmp(&q.data[u], &values[l], 8) != 0) {
                found[part] = {r, rows[l], q.data[u], values[l]};
                return;
              }
              ++u;
              ++l;
            }
          }
        }
      },
      [](std::size_t) { return true; });
  for (const Mismatch& m : found)
    if (m.r != UINT64_MAX)
      return format_failure(failure, where + ": Q is not symmetric: Q(" + std::to_string(m.r + 1) + ", " +
                                         std::to_string(m.c + 1) + ") = " + number_text(m.upper) + " but Q(" +
                                         std::to_string(m.c + 1) + ", " + std::to_string(m.r + 1) + ") = " +
                                         number_text(m.lower));
  return true;
}

// Picks the reader from the Q path alone and ends with the checks common to all formats. On false,
// q and B may be partly filled and only `failure` has meaning.
bool read_results(const std::string& q_path, const std::string& b_path, QRows& q, std::vector<double>& B,
                  ReadFailure& failure, unsigned threads) {
  // Cleared first so that nothing of an earlier call remains; read_npz also depends on kind being
  // kNone when it starts.
  failure = ReadFailure();
  q = QRows();
  B.clear();
  // 0 asks for the number of available processors, kept between 1 and 8.
  if (threads == 0) threads = std::max(1u, std::min(8u, available_cpus()));
  const ResultFormat format = result_format_of_path(q_path);
  // An empty path and "-" both mean that there is no B file. A format that holds B refuses a
  // separate one and the others require it, so B has exactly one source; this is settled before
  // any file is opened.
  const bool no_b = b_path.empty() || b_path == "-";
  if (format_holds_b(format) && !no_b)
    return format_failure(failure, "the Q file " + q_path + " holds B as well: give - as the B file, not " + b_path);
  if (!format_holds_b(format) && no_b)
    return format_failure(failure, "the Q file " + q_path + " needs a B file beside it");
  bool ok = false;
  switch (format) {
    case ResultFormat::kNpz:
      ok = read_npz(q_path, q, B, threads, failure);
      break;
    case ResultFormat::kMat:
      ok = read_mat(q_path, q, B, failure);
      break;
    case ResultFormat::kMtx:
      // B is read first because its length is the n that Q is checked against. The && stops at the
      // first failure, so a fault in B is not overwritten by one in Q.
      ok = read_mtx_b(b_path, B, failure) && read_mtx_q(q_path, B.size(), q, threads, failure);
      break;
    case ResultFormat::kText: {
      std::vector<uint32_t> I, J;
      std::vector<double> S;
      ok = read_b_file(b_path, B, failure) && read_q_file(q_path, B.size(), I, J, S, failure);
      // Rows are built only from a complete set of triplets; after a failure q stays empty.
      if (ok) q = rows_of_triplets(B.size(), I, J, S);
      break;
    }
  }
  if (!ok) return false;
  // The readers settle the form of the file; the values, column order, diagonal and symmetry are
  // settled here, so callers get true only after both.
  return check_results(q_path, q, B, threads, failure);
}

}  // namespace harvo
