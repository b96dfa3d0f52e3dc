// The npz, Matrix Market and MAT level 5 writers of Q and B.
#include "io/binary_results.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "base/parallel_blocks.h"
#include "io/staged_output.h"

namespace harvo {

namespace {

// In the 32-bit size and offset fields of a ZIP header this value means "see the ZIP64 extra
// field", so a real size equal to it cannot be stored there either. That is why the ZIP tests
// below use >= and not >.
const uint64_t kMax32 = 0xFFFFFFFFull;
// Bytes of an entry handled by one thread at a time (CRC, deflate).
const std::size_t kChunk = std::size_t(8) << 20;

// Changes ASCII letters only and does not ask the locale, so the bytes of a UTF-8 path stay as
// they are.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool ends_with(const std::string& s, const char* tail) {
  // The length test comes first: for a string shorter than the tail, s.size() - k would wrap
  // around.
  const std::size_t k = std::strlen(tail);
  return s.size() >= k && s.compare(s.size() - k, k, tail) == 0;
}

// An output file, written in order; write failures keep errno's reason.
class Out {
 public:
  // A failed open does not throw. It is kept in reason_, which turns the later puts into no-ops,
  // and close() reports it, so callers may write everything and check once at the end.
  explicit Out(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) reason_ = errno;
  }
  bool ok() const { return reason_ == 0; }
  // The first failure sticks: later calls return at once, and offset_ counts only data that was
  // written in full.
  void put(const void* data, std::size_t size) {
    if (!ok() || size == 0) return;
    if (!write_all(fd_, static_cast<const char*>(data), size)) {
      // reason_ == 0 means success, so a failure that left errno at 0 must still be recorded as
      // something.
      reason_ = errno != 0 ? errno : EIO;
      return;
    }
    offset_ += size;
    // Hand what is written to the disk as it grows, so that the final
    // flush does not wait for all of it (not a regular file: no effect).
    if (offset_ - handed_ >= (uint64_t(64) << 20)) {
      ::sync_file_range(fd_, static_cast<off_t>(handed_), static_cast<off_t>(offset_ - handed_),
                        SYNC_FILE_RANGE_WRITE);
      // The next range starts where this one ended, so no stretch is handed over twice.
      handed_ = offset_;
    }
  }
  void put(const std::string& s) { put(s.data(), s.size()); }
  // Writes the object's own bytes, so T decides the width of the field. Callers name T explicitly
  // where the file format fixes the width.
  template <class T>
  void le(T value) {  // little-endian, as x86-64 stores it
    put(&value, sizeof value);
  }
  // The descriptor is released here, so an Out has to end with this call. An error from ::close
  // counts only if no earlier one was kept, as the first reason is the one worth reporting.
  bool close(std::string& error, const char* what) {
    if (fd_ >= 0 && ::close(fd_) != 0 && reason_ == 0) reason_ = errno;
    fd_ = -1;
    if (reason_ == 0) return true;
    error = std::string("cannot write the ") + what + " file " + path_ + ": " +
            std::strerror(reason_);
    return false;
  }
  uint64_t offset() const { return offset_; }

 private:
  std::string path_;
  int fd_ = -1;
  int reason_ = 0;
  // handed_ is the part of offset_ already given to sync_file_range; handed_ <= offset_ holds
  // throughout.
  uint64_t offset_ = 0, handed_ = 0;
};

// A piece of an entry's bytes.
struct Span {
  // Does not own the bytes: the buffer must outlive the span and whatever pieces chunks() cuts
  // from it.
  const unsigned char* data;
  std::size_t size;
};

// The spans of `parts`, cut into pieces of at most kChunk bytes.
std::vector<Span> chunks(const std::vector<Span>& parts) {
  // An empty span yields no piece, so no piece has size 0. Pieces do not reach across spans: a
  // 128-byte header followed by a 20 MiB array gives pieces of 128 bytes, 8 MiB, 8 MiB and 4 MiB.
  std::vector<Span> out;
  for (const Span& p : parts)
    for (std::size_t at = 0; at < p.size; at += kChunk)
      out.push_back({p.data + at, std::min(kChunk, p.size - at)});
  return out;
}

// CRC-32 of the concatenated spans, the pieces on threads.
uint32_t crc_of(const std::vector<Span>& pieces, unsigned threads) {
  // One slot per piece: each thread writes its own element, so no lock is needed. The values are
  // joined afterwards in piece order.
  std::vector<uLong> crc(pieces.size());
  run_blocks(
      pieces.size(), threads, 4 * std::max(1u, threads),
      [&](std::size_t k, unsigned) {
        uLong c = crc32(0L, Z_NULL, 0);
        // zlib takes sizes as uInt: kChunk fits.
        crc[k] = crc32(c, pieces[k].data, static_cast<uInt>(pieces[k].size));
      },
      [](std::size_t) { return true; });
  // The CRC of no bytes at all, returned as it is when there are no pieces.
  uLong total = crc32(0L, Z_NULL, 0);
  // crc32_combine(a, b, size of b) gives the CRC of a's bytes followed by b's without reading
  // either again. The order of the pieces therefore matters, and so does the size of the second
  // one.
  for (std::size_t k = 0; k < pieces.size(); ++k)
    total = k == 0 ? crc[0] : crc32_combine(total, crc[k], static_cast<z_off_t>(pieces[k].size));
  return static_cast<uint32_t>(total);
}

// Raw deflate of the concatenated spans, each piece compressed on its own
// (ending on a byte boundary with a sync flush, the last one final), so the
// pieces run on threads and their outputs joined form one deflate stream.
std::vector<std::vector<unsigned char>> deflate_pieces(const std::vector<Span>& pieces,
                                                       unsigned threads) {
  std::vector<std::vector<unsigned char>> out(pieces.size());
  // Set by the worker threads and turned into an exception once the blocks are done, on the
  // calling thread.
  std::atomic<bool> failed(false);
  run_blocks(
      pieces.size(), threads, 4 * std::max(1u, threads),
      [&](std::size_t k, unsigned) {
        z_stream z;
        // Zeroed zalloc, zfree and opaque make zlib use its default allocator; deflateInit2 reads
        // them.
        std::memset(&z, 0, sizeof z);
        // Window bits of -15 ask for raw deflate without the zlib header and trailer, as a ZIP
        // entry needs. Each piece starts with an empty window, so it holds no references back into
        // an earlier piece and the outputs can simply be joined.
        if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
          failed = true;
          return;
        }
        std::vector<unsigned char>& o = out[k];
        // The whole piece is compressed by a single deflate call, so the buffer must hold the
        // worst case. deflateBound gives that for the data, and the 16 bytes leave room for the
        // marker of the sync flush.
        o.resize(deflateBound(&z, static_cast<uLong>(pieces[k].size)) + 16);
        z.next_in = const_cast<Bytef*>(pieces[k].data);
        z.avail_in = static_cast<uInt>(pieces[k].size);
        z.next_out = o.data();
        z.avail_out = static_cast<uInt>(o.size());
        // Only the last piece may carry the final-block bit. A reader would stop at an earlier one
        // and lose the rest.
        const int flush = k + 1 == pieces.size() ? Z_FINISH : Z_SYNC_FLUSH;
        const int r = deflate(&z, flush);
        // Success looks different for the two modes: Z_STREAM_END after Z_FINISH, Z_OK after a
        // sync flush. Input left over means that the output buffer was too small.
        if ((flush == Z_FINISH && r != Z_STREAM_END) || (flush != Z_FINISH && r != Z_OK) ||
            z.avail_in != 0)
          failed = true;
        // avail_out is what deflate left unused, so this cuts the buffer to the bytes produced.
        o.resize(o.size() - z.avail_out);
        deflateEnd(&z);
      },
      [](std::size_t) { return true; });
  if (failed) throw std::bad_alloc();
  // Without pieces no call ran with Z_FINISH, and a stream without a final block would not be
  // valid.
  if (pieces.empty()) {  // an empty entry: one empty final block
    out.push_back({0x03, 0x00});
  }
  return out;
}

// The .npy (version 1.0) header of an array of `descr` and `shape`
// ("(5,)", "()"), padded so that the data starts at a multiple of 64.
std::string npy_header(const std::string& descr, const std::string& shape, bool fortran) {
  std::string dict = "{'descr': '" + descr + "', 'fortran_order': " +
                     (fortran ? "True" : "False") + ", 'shape': " + shape + ", }";
  // The 10 bytes are the magic (6), the version (2) and the length field (2); the 1 is the closing
  // newline. For '<f8' and "(5,)" the dict has 57 characters, so total is 68, padded is 128, and
  // 60 spaces are added before the newline.
  std::size_t total = 10 + dict.size() + 1;
  const std::size_t padded = (total + 63) / 64 * 64;
  dict.append(padded - total, ' ');
  dict += '\n';
  std::string h = "\x93NUMPY";
  h += '\x01';
  // Appended as a single char: a string literal holding a NUL would end there and add nothing.
  h += '\x00';
  // The length field counts the dict with its padding and newline, 118 in the example above, and
  // is stored low byte first.
  const uint16_t len = static_cast<uint16_t>(dict.size());
  h += static_cast<char>(len & 0xff);
  h += static_cast<char>(len >> 8);
  return h + dict;
}

// The comma makes it a Python tuple of one element; "(5)" would be read as a plain number.
std::string shape1(std::size_t n) { return "(" + std::to_string(n) + ",)"; }

// Little-endian bytes appended to a string (as x86-64 stores them).
struct Bytes {
  std::string text;
  template <class T>
  void le(T value) {
    text.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void put(const std::string& s) { text += s; }
};

// One entry of a ZIP archive, as its headers describe it.
struct ZipEntry {
  std::string name;
  // size is the length of the entry's contents, packed the length as stored in the archive (equal
  // to size without compression), and offset the place of its local header.
  uint64_t size = 0, packed = 0, offset = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
};

// Looks at the sizes only, as a local header holds no offset. The layout, the local header and the
// directory all use this same test, so they agree on which entries have the ZIP64 extra.
bool big_entry(const ZipEntry& e, bool force_zip64) {
  return force_zip64 || e.size >= kMax32 || e.packed >= kMax32;
}

// Bytes of an entry's local header (with its name and ZIP64 extra).
uint64_t local_header_size(const std::string& name, bool zip64) {
  // 30 is the fixed part; the 20 are the extra field's id and length (4) and two 64-bit sizes
  // (16). "B.npy" takes 35 bytes, or 55 with ZIP64. npz_layout places the arrays by this number,
  // so it must match what local_header() writes.
  return 30 + name.size() + (zip64 ? 20 : 0);
}

// The local header of `e`.
std::string local_header(const ZipEntry& e, bool force_zip64) {
  const bool zip64 = big_entry(e, force_zip64);
  Bytes b;
  b.le<uint32_t>(0x04034b50);
  b.le<uint16_t>(zip64 ? 45 : 20);
  // Zero also says that no data descriptor follows the entry, so the CRC and sizes below must
  // already be the final ones.
  b.le<uint16_t>(0);  // flags
  b.le<uint16_t>(e.method);
  // With a fixed time and date the header depends only on the entry, not on when it was written.
  // 0x0021 is year 0 (1980), month 1 << 5, day 1.
  b.le<uint16_t>(0);       // time 00:00:00
  b.le<uint16_t>(0x0021);  // date 1980-01-01
  b.le<uint32_t>(e.crc);
  b.le<uint32_t>(zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(e.packed));
  b.le<uint32_t>(zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(e.size));
  b.le<uint16_t>(static_cast<uint16_t>(e.name.size()));
  b.le<uint16_t>(zip64 ? 20 : 0);
  b.put(e.name);
  if (zip64) {
    // A local ZIP64 extra carries both sizes, the uncompressed one first, which is the reverse of
    // the order of the 32-bit fields above.
    b.le<uint16_t>(0x0001);
    b.le<uint16_t>(16);
    b.le<uint64_t>(e.size);
    b.le<uint64_t>(e.packed);
  }
  return b.text;
}

// The central directory of `entries` at offset `directory`, and the end
// records (ZIP64 ones when the directory's place or size needs them).
std::string central_directory(const std::vector<ZipEntry>& entries, uint64_t directory,
                              bool force_zip64) {
  Bytes b;
  for (const ZipEntry& e : entries) {
    const bool big_size = big_entry(e, force_zip64);
    // Tested apart from the sizes: a small entry that lies beyond 4 GiB needs only its offset in
    // the extra field.
    const bool big_offset = force_zip64 || e.offset >= kMax32;
    // The bytes of data in the extra field: 0, 8, 16 or 24. Its id and length add 4 more, but only
    // if there is data.
    const uint16_t extra = static_cast<uint16_t>((big_size ? 16 : 0) + (big_offset ? 8 : 0));
    b.le<uint32_t>(0x02014b50);
    b.le<uint16_t>(0x0300 | 45);  // made by: Unix, 4.5
    b.le<uint16_t>(big_size || big_offset ? 45 : 20);
    b.le<uint16_t>(0);
    b.le<uint16_t>(e.method);
    b.le<uint16_t>(0);
    b.le<uint16_t>(0x0021);
    b.le<uint32_t>(e.crc);
    b.le<uint32_t>(big_size ? 0xFFFFFFFFu : static_cast<uint32_t>(e.packed));
    b.le<uint32_t>(big_size ? 0xFFFFFFFFu : static_cast<uint32_t>(e.size));
    b.le<uint16_t>(static_cast<uint16_t>(e.name.size()));
    b.le<uint16_t>(extra > 0 ? static_cast<uint16_t>(extra + 4) : 0);
    b.le<uint16_t>(0);  // comment
    b.le<uint16_t>(0);  // disk
    b.le<uint16_t>(0);  // internal attributes
    // The Unix mode sits in the upper 16 bits. Readers take it as such because the "made by" field
    // above names Unix.
    b.le<uint32_t>(0100644u << 16);  // a regular file, rw-r--r--
    b.le<uint32_t>(big_offset ? 0xFFFFFFFFu : static_cast<uint32_t>(e.offset));
    b.put(e.name);
    if (extra > 0) {
      b.le<uint16_t>(0x0001);
      b.le<uint16_t>(extra);
      // The extra holds just those values whose 32-bit field was set to 0xFFFFFFFF, in the fixed
      // order size, packed, offset. A reader finds them by that rule, so these conditions must
      // stay the same as those of the 32-bit fields.
      if (big_size) {
        b.le<uint64_t>(e.size);
        b.le<uint64_t>(e.packed);
      }
      if (big_offset) b.le<uint64_t>(e.offset);
    }
  }
  // Taken before the end records are appended: this is where the directory stops and where the
  // ZIP64 end record, if there is one, begins.
  const uint64_t end = directory + b.text.size();
  const uint64_t directory_size = end - directory;
  const bool zip64 = force_zip64 || directory >= kMax32 || directory_size >= kMax32;
  if (zip64) {
    b.le<uint32_t>(0x06064b50);
    // The length of the rest of this record, without the signature and this field: 2 + 2 + 4 + 4 +
    // 4 * 8 = 44.
    b.le<uint64_t>(44);
    b.le<uint16_t>(0x0300 | 45);
    b.le<uint16_t>(45);
    b.le<uint32_t>(0);
    b.le<uint32_t>(0);
    b.le<uint64_t>(entries.size());
    b.le<uint64_t>(entries.size());
    b.le<uint64_t>(directory_size);
    b.le<uint64_t>(directory);
    // The locator, which a reader finds just before the ordinary end record and follows to the
    // ZIP64 end record at `end`.
    b.le<uint32_t>(0x07064b50);
    b.le<uint32_t>(0);
    b.le<uint64_t>(end);
    b.le<uint32_t>(1);
  }
  b.le<uint32_t>(0x06054b50);
  b.le<uint16_t>(0);
  b.le<uint16_t>(0);
  // The classic end record has 16 bits for the number of entries, so the count has to fit there.
  b.le<uint16_t>(static_cast<uint16_t>(entries.size()));
  b.le<uint16_t>(static_cast<uint16_t>(entries.size()));
  b.le<uint32_t>(zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(directory_size));
  b.le<uint32_t>(zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(directory));
  b.le<uint16_t>(0);
  return b.text;
}

// A ZIP archive written in order: each entry's sizes and CRC are known
// before its local header.
class ZipWriter {
 public:
  // Keeps a reference to `out`, which must outlive the writer, but its own copy of the options.
  ZipWriter(Out& out, const BinaryWriteOptions& options) : out_(out), options_(options) {}

  // Reads the data twice, once for the CRC and once to compress or write it, so the spans must
  // stay valid and unchanged until it returns.
  void add(const std::string& name, const std::vector<Span>& parts) {
    const std::vector<Span> pieces = chunks(parts);
    uint64_t size = 0;
    for (const Span& p : pieces) size += p.size;
    ZipEntry e;
    e.name = name;
    e.size = size;
    // Taken before anything of the entry is written: the directory must point at the local header,
    // not at the data.
    e.offset = out_.offset();
    e.crc = crc_of(pieces, options_.threads);
    std::vector<std::vector<unsigned char>> packed;
    if (options_.compress) {
      packed = deflate_pieces(pieces, options_.threads);
      // 8 is ZIP's number for deflate; the default of 0 means stored. packed is the sum over all
      // pieces, as the header describes the joined stream.
      e.method = 8;
      e.packed = 0;
      for (const auto& p : packed) e.packed += p.size();
    } else {
      e.packed = size;
    }
    out_.put(local_header(e, options_.force_zip64));
    if (options_.compress) {
      for (const auto& p : packed) out_.put(p.data(), p.size());
    } else {
      for (const Span& p : pieces) out_.put(p.data, p.size);
    }
    // Recorded even if a put failed. The Out remembers the failure, and its close() refuses the
    // file as a whole.
    entries_.push_back(e);
  }

  // Call it once, after the last add(): the current offset is taken as the start of the directory.
  void finish() { out_.put(central_directory(entries_, out_.offset(), options_.force_zip64)); }

 private:
  Out& out_;
  BinaryWriteOptions options_;
  std::vector<ZipEntry> entries_;
};

// The bytes of format.npy's and shape.npy's arrays.
std::string format_array() {
  // Three characters of 4 bytes give 12 bytes, which is the "<U3" type and the byte count that
  // npz_layout states for this entry.
  const char32_t csr[3] = {U'c', U's', U'r'};  // UTF-32, little-endian on x86-64
  return std::string(reinterpret_cast<const char*>(csr), 12);
}
std::string shape_array(std::size_t n) {
  // Two 64-bit values, 16 bytes, matching the "<i8" and "(2,)" of the entry's header in
  // npz_layout.
  const int64_t shape[2] = {static_cast<int64_t>(n), static_cast<int64_t>(n)};
  return std::string(reinterpret_cast<const char*>(shape), 16);
}

// Points into the string, so it must be given one that lives on, not a temporary.
Span span_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}
template <class T, class A>
Span span_of(const std::vector<T, A>& v) {
  return {reinterpret_cast<const unsigned char*>(v.data()), v.size() * sizeof(T)};
}

// "%.17g" of v at out (locale-free); returns the new end. limit - out >= 32.
char* g17(char* out, char* limit, double v) {
  // 17 significant digits are enough to read back the same finite double. The longest result is 24
  // characters, such as -1.2345678901234567e-308, hence a limit of 32 with room to spare.
  return std::to_chars(out, limit, v, std::chars_format::general, 17).ptr;
}

char* decimal(char* out, char* limit, uint64_t v) { return std::to_chars(out, limit, v).ptr; }

}  // namespace

// Matches the exact lower-case names. For an unknown name it returns false and leaves `format` as
// it was, so a caller's default survives.
bool parse_result_format(const std::string& name, ResultFormat& format) {
  if (name == "text") format = ResultFormat::kText;
  else if (name == "npz") format = ResultFormat::kNpz;
  else if (name == "mtx") format = ResultFormat::kMtx;
  else if (name == "mat") format = ResultFormat::kMat;
  else return false;
  return true;
}

const char* result_format_name(ResultFormat format) {
  switch (format) {
    case ResultFormat::kNpz: return "npz";
    case ResultFormat::kMtx: return "mtx";
    case ResultFormat::kMat: return "mat";
    // Text shares the return after the switch, so that a value outside the enumerators also gets a
    // name.
    case ResultFormat::kText: break;
  }
  return "text";
}

// Judges by the ending alone, in either case: "Q.NPZ" is npz, while "Q.npz.gz" and a path without
// an extension fall back to text.
ResultFormat result_format_of_path(const std::string& path) {
  const std::string p = lower(path);
  if (ends_with(p, ".npz")) return ResultFormat::kNpz;
  if (ends_with(p, ".mtx")) return ResultFormat::kMtx;
  if (ends_with(p, ".mat")) return ResultFormat::kMat;
  return ResultFormat::kText;
}

QRows rows_of_triplets(std::size_t n, const std::vector<uint32_t>& I,
                       const std::vector<uint32_t>& J, const std::vector<double>& S) {
  QRows q;
  q.n = n;
  const std::size_t m = S.size();
  q.indptr.assign(n + 1, 0);
  for (std::size_t k = 0; k < m; ++k) ++q.indptr[I[k]];
  for (std::size_t r = 0; r < n; ++r) q.indptr[r + 1] += q.indptr[r];
  q.indices.resize(m);
  q.data.resize(m);
  {
    // A moving copy of the row starts, because indptr itself is still needed for the row bounds
    // below. The triplets of a row keep their order here, which the stable sort then relies on.
    std::vector<uint64_t> next(q.indptr.begin(), q.indptr.end() - 1);
    for (std::size_t k = 0; k < m; ++k) {
      const uint64_t at = next[I[k] - 1]++;
      q.indices[at] = J[k] - 1;
      q.data[at] = S[k];
    }
  }
  // Each row sorted by column (stably: repeated pairs summed in triplet
  // order) and compacted towards the front.
  std::vector<std::pair<uint32_t, double>> row;
  uint64_t write = 0;
  for (std::size_t r = 0; r < n; ++r) {
    // Both bounds are read before indptr[r] is overwritten; indptr[r + 1] still has its old value
    // when the next row comes.
    const uint64_t begin = q.indptr[r], end = q.indptr[r + 1];
    row.clear();
    for (uint64_t k = begin; k < end; ++k) row.emplace_back(q.indices[k], q.data[k]);
    std::stable_sort(row.begin(), row.end(),
                     [](const std::pair<uint32_t, double>& a,
                        const std::pair<uint32_t, double>& b) { return a.first < b.first; });
    // write is at most begin, as merging only shrinks rows. The row was copied out first, so
    // writing to the front overwrites no entry that is still to be read.
    q.indptr[r] = write;
    for (std::size_t k = 0; k < row.size(); ++k) {
      // Equal columns are neighbours after the sort, and write - 1 is then this row's entry for
      // that column. Columns 2, 2, 5 with values 1, 3, 4 become 2 -> 4 and 5 -> 4. A sum of zero
      // is kept as an entry.
      if (k > 0 && row[k].first == row[k - 1].first) {
        q.data[write - 1] += row[k].second;
      } else {
        q.indices[write] = row[k].first;
        q.data[write] = row[k].second;
        ++write;
      }
    }
  }
  q.indptr[n] = write;
  q.indices.resize(write);
  q.data.resize(write);
  return q;
}

// The inverse step: it goes back to 1-based indices and appends to I, J and S, leaving what they
// already hold.
void triplets_of_rows(const QRows& q, std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                      std::vector<double>& S) {
  I.reserve(I.size() + q.indices.size());
  J.reserve(J.size() + q.indices.size());
  S.reserve(S.size() + q.indices.size());
  for (std::size_t i = 0; i < q.n; ++i)
    for (uint64_t k = q.indptr[i]; k < q.indptr[i + 1]; ++k) {
      I.push_back(static_cast<uint32_t>(i + 1));
      J.push_back(q.indices[k] + 1);
      S.push_back(q.data[k]);
    }
}

// Works out the place of every byte of an uncompressed archive from the sizes alone. This lets
// arrays be written at their final offsets before their contents, and so their CRCs, are known in
// full.
NpzLayout npz_layout(std::size_t n, uint64_t nnz, bool force_zip64, std::size_t b_values) {
  if (b_values == NpzLayout::kN) b_values = n;
  NpzLayout l;
  l.n = n;
  l.nnz = nnz;
  l.force_zip64 = force_zip64;
  // The index arrays as load_npz expects them: one integer type for both.
  l.wide = n > 0x7FFFFFFFull || nnz > 0x7FFFFFFFull;
  const char* itype = l.wide ? "<i8" : "<i4";
  const uint64_t ib = l.index_bytes();
  const struct {
    const char* name;
    std::string header;
    uint64_t bytes;
  } parts[NpzLayout::kParts] = {
      {"indices.npy", npy_header(itype, shape1(nnz), false), nnz * ib},
      {"indptr.npy", npy_header(itype, shape1(n + 1), false), (uint64_t(n) + 1) * ib},
      {"format.npy", npy_header("<U3", "()", false), 12},
      {"shape.npy", npy_header("<i8", "(2,)", false), 16},
      {"data.npy", npy_header("<f8", shape1(nnz), false), nnz * 8},
      {"B.npy", npy_header("<f8", shape1(b_values), false), uint64_t(b_values) * 8},
  };
  uint64_t at = 0;
  // Stand for the real entries with their CRCs left at 0. The CRC has a fixed width, so it does
  // not change the length of any header.
  std::vector<ZipEntry> zip(NpzLayout::kParts);
  for (int k = 0; k < NpzLayout::kParts; ++k) {
    NpzLayout::Entry& e = l.entries[k];
    e.name = parts[k].name;
    e.npy_header = parts[k].header;
    e.array_bytes = parts[k].bytes;
    e.offset = at;
    zip[k].name = e.name;
    zip[k].size = zip[k].packed = e.npy_header.size() + e.array_bytes;
    zip[k].offset = at;
    // An entry is its local header, the .npy header and the array, without gaps. `array` is where
    // the array's first value goes, and the next entry starts right after its last.
    e.array = at + local_header_size(e.name, big_entry(zip[k], force_zip64)) + e.npy_header.size();
    at = e.array + e.array_bytes;
  }
  l.directory = at;
  // The directory is built only to measure it; write_npz_frame builds it again with the CRCs.
  l.end = at + central_directory(zip, at, force_zip64).size();
  return l;
}

// Writes all that is not bulk data: the headers, the two tiny arrays and the directory. array_crc
// must hold the CRCs of the index, value and B arrays; its kFormat and kShape elements are not
// read.
bool write_npz_frame(const NpzLayout& layout, const uint32_t array_crc[NpzLayout::kParts],
                     const PutAt& put) {
  std::vector<ZipEntry> zip(NpzLayout::kParts);
  for (int k = 0; k < NpzLayout::kParts; ++k) {
    const NpzLayout::Entry& e = layout.entries[k];
    std::string bytes = e.npy_header;
    // A ZIP CRC covers the .npy header and the array together. The header's own CRC is joined with
    // the array's, so that the array need not be read again.
    const uint32_t header_crc = crc32_of(bytes.data(), bytes.size(), 1);
    ZipEntry& z = zip[k];
    z.name = e.name;
    z.size = z.packed = e.npy_header.size() + e.array_bytes;
    z.offset = e.offset;
    // These two arrays depend on nothing but n, so they are made here and written in one go with
    // their headers.
    if (k == NpzLayout::kFormat || k == NpzLayout::kShape) {
      const std::string array = k == NpzLayout::kFormat ? format_array() : shape_array(layout.n);
      bytes += array;
      z.crc = crc32_joined(header_crc, crc32_of(array.data(), array.size(), 1), array.size());
    } else {
      z.crc = crc32_joined(header_crc, array_crc[k], e.array_bytes);
    }
    // For the other entries the bytes end exactly at e.array, where the array itself belongs. This
    // holds because the layout measured the same headers with the same force_zip64.
    if (!put(e.offset, local_header(z, layout.force_zip64) + bytes)) return false;
  }
  return put(layout.directory, central_directory(zip, layout.directory, layout.force_zip64));
}

uint32_t crc32_of(const void* data, std::size_t size, unsigned threads) {
  // Cut into chunks even for one thread, as zlib takes a 32-bit size per call. An empty range
  // gives 0.
  return crc_of(chunks({{static_cast<const unsigned char*>(data), size}}), std::max(1u, threads));
}

// The CRC of two stretches of bytes, one after the other. Starting from 0, the CRC of nothing, it
// can gather any number of pieces in order.
uint32_t crc32_joined(uint32_t first, uint32_t second, uint64_t second_size) {
  if (second_size == 0) return first;
  return static_cast<uint32_t>(
      crc32_combine(first, second, static_cast<z_off_t>(second_size)));
}

bool write_npz(const std::string& path, const QRows& q, const std::vector<double>& B,
               const BinaryWriteOptions& options, std::string& error) {
  const uint64_t nnz = q.indices.size();
  // Only the names, the .npy headers and the integer width are used from the layout here. The
  // offsets come from ZipWriter, as compressed entries have other sizes than the layout assumes.
  const NpzLayout layout = npz_layout(q.n, nnz, options.force_zip64, B.size());
  // Converted copies of the index arrays; just the ones that the chosen width needs are filled.
  // They are declared here so that the spans into them stay valid through the zip.add calls.
  std::vector<int32_t> ptr32;
  std::vector<int64_t> ptr64, idx64;
  if (layout.wide) {
    ptr64.assign(q.indptr.begin(), q.indptr.end());
    idx64.assign(q.indices.begin(), q.indices.end());
  } else {
    ptr32.assign(q.indptr.begin(), q.indptr.end());
  }
  const std::string format = format_array(), shape = shape_array(q.n);
  // indices.npy: int32 columns are the uint32 ones' bytes (all below 2^31).
  const Span arrays[NpzLayout::kParts] = {
      layout.wide ? span_of(idx64) : span_of(q.indices),
      layout.wide ? span_of(ptr64) : span_of(ptr32),
      span_of(format),
      span_of(shape),
      span_of(q.data),
      span_of(B),
  };
  Out out(path);
  ZipWriter zip(out, options);
  // `arrays` must list its spans in the order of the layout's entries: each header is paired with
  // its array by position alone.
  for (int k = 0; k < NpzLayout::kParts; ++k)
    zip.add(layout.entries[k].name, {span_of(layout.entries[k].npy_header), arrays[k]});
  zip.finish();
  return out.close(error, "Q");
}

NpzRowsWriter::NpzRowsWriter(const std::string& path, const std::vector<uint64_t>& indptr,
                             const std::vector<double>& B, const BinaryWriteOptions& options)
    : path_(path),
      indptr_(indptr),
      B_(B),
      threads_(std::max(1u, options.threads)),
      layout_(npz_layout(indptr.size() - 1, indptr.back(), options.force_zip64)) {
  // The layout is fixed before the file is opened, and it stores the arrays uncompressed, as add()
  // must know where each entry goes. indptr must not be empty: its last element is taken as the
  // number of entries.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) reason_ = errno;
}

NpzRowsWriter::~NpzRowsWriter() {
  // Reached with an open descriptor only if close() did not run. The headers and the directory are
  // missing then, so what is on disk is not an archive yet.
  if (fd_ >= 0) ::close(fd_);
}

// May run on several threads at once: each write names its own offset, so there is no shared file
// position, and the counters it touches are atomic.
bool NpzRowsWriter::put(const void* data, std::size_t size, uint64_t offset) {
  if (reason_ != 0) return false;
  if (!write_all_at(fd_, data, size, static_cast<int64_t>(offset))) {
    // Stores the reason only if none is there yet, so the first failing thread's error is the one
    // that close() reports.
    int expected = 0;
    reason_.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
    return false;
  }
  // Hand what is written to the disk as it grows (every 64 MiB, from the
  // thread that passes the mark), so that the final flush does not wait
  // for all of it.
  const uint64_t mark = uint64_t(64) << 20;
  // fetch_add gives each thread its own stretch of the running total, so a mark is passed by one
  // thread alone. Going from 60 to 70 MiB, the quotients are 0 and 1 and the sync is started. The
  // range 0, 0 means the whole file, as pieces may land anywhere in it.
  const uint64_t before = written_.fetch_add(size);
  if (before / mark != (before + size) / mark) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

// Takes the entries first .. first + count - 1 of the whole matrix, from any thread and in any
// order. close() later demands that the pieces cover the matrix without gap or overlap.
bool NpzRowsWriter::add(uint64_t first, const uint32_t* columns, const double* values,
                        std::size_t count) {
  if (reason_ != 0) return false;
  Piece piece;
  piece.first = first;
  piece.count = count;
  // Written as a subtraction because first + count could overflow; the first test makes sure that
  // nnz - first does not wrap.
  if (first > layout_.nnz || count > layout_.nnz - first) {
    std::lock_guard<std::mutex> lock(mutex_);
    outside_ = true;  // refused at close
    return false;
  }
  const NpzLayout::Entry* e = layout_.entries;
  bool ok;
  if (layout_.wide) {
    const std::vector<int64_t> wide(columns, columns + count);
    // Taken over the bytes as they go to the file, that is after widening; the CRC of the 32-bit
    // columns would not match the entry.
    piece.crc_indices = crc32_of(wide.data(), count * 8, 1);
    ok = put(wide.data(), count * 8, e[NpzLayout::kIndices].array + first * 8);
  } else {
    // int32 columns are the uint32 ones' bytes (all below 2^31).
    piece.crc_indices = crc32_of(columns, count * 4, 1);
    ok = put(columns, count * 4, e[NpzLayout::kIndices].array + first * 4);
  }
  piece.crc_data = crc32_of(values, count * 8, 1);
  ok = ok && put(values, count * 8, e[NpzLayout::kData].array + first * 8);
  // The lock covers only the list. Conversion, CRC and writing are done before it, so threads do
  // not wait for each other's output.
  std::lock_guard<std::mutex> lock(mutex_);
  pieces_.push_back(piece);
  return ok;
}

// Reads the list of pieces without the lock, so all calls of add() must have returned. It then
// writes what depends on the complete data: the row starts, B, the headers with their CRCs and the
// directory.
bool NpzRowsWriter::close(std::string& error) {
  const NpzLayout::Entry* e = layout_.entries;
  uint32_t crc[NpzLayout::kParts] = {0, 0, 0, 0, 0, 0};
  // The pieces in entry order must cover the entries once each; their
  // CRCs joined in that order.
  std::sort(pieces_.begin(), pieces_.end(),
            [](const Piece& a, const Piece& b) { return a.first < b.first; });
  uint64_t covered = 0;
  std::size_t joined = 0;
  for (const Piece& p : pieces_) {
    // A gap or an overlap shows as a first entry that differs from the count so far. Pieces (0, 3)
    // and (3, 4) with nnz = 7 give covered = 7 and joined = 2; with (4, 3) as the second piece the
    // loop stops at covered = 3.
    if (p.first != covered) break;
    ++joined;
    crc[NpzLayout::kIndices] = crc32_joined(crc[NpzLayout::kIndices], p.crc_indices,
                                            p.count * layout_.index_bytes());
    crc[NpzLayout::kData] = crc32_joined(crc[NpzLayout::kData], p.crc_data, p.count * 8);
    covered += p.count;
  }
  // A write error goes first: it is reported at the end with the system's reason, while this
  // message is about pieces that do not fit together.
  if (reason_ == 0 && (outside_ || covered != layout_.nnz || joined != pieces_.size())) {
    error = "cannot write the Q file " + path_ + ": " +
            (outside_ ? std::string("entries were handed on beyond the rows' ") +
                            std::to_string(layout_.nnz)
                      : "the entries handed on cover " + std::to_string(covered) + " of " +
                            std::to_string(layout_.nnz) + " from the first on");
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  // The row starts must have the same integer type as the columns, whose width the layout chose.
  if (layout_.wide) {
    const std::vector<int64_t> ptr(indptr_.begin(), indptr_.end());
    crc[NpzLayout::kIndptr] = crc32_of(ptr.data(), ptr.size() * 8, threads_);
    put(ptr.data(), ptr.size() * 8, e[NpzLayout::kIndptr].array);
  } else {
    const std::vector<int32_t> ptr(indptr_.begin(), indptr_.end());
    crc[NpzLayout::kIndptr] = crc32_of(ptr.data(), ptr.size() * 4, threads_);
    put(ptr.data(), ptr.size() * 4, e[NpzLayout::kIndptr].array);
  }
  crc[NpzLayout::kB] = crc32_of(B_.data(), B_.size() * 8, threads_);
  put(B_.data(), B_.size() * 8, e[NpzLayout::kB].array);
  // The result is not looked at here, as each failing put leaves its error in reason_, which is
  // tested after the close.
  write_npz_frame(layout_, crc, [&](uint64_t at, const std::string& bytes) {
    return put(bytes.data(), bytes.size(), at);
  });
  if (fd_ >= 0 && ::close(fd_) != 0 && reason_ == 0) reason_ = errno;
  fd_ = -1;
  if (reason_ == 0) return true;
  error = "cannot write the Q file " + path_ + ": " + std::strerror(reason_.load());
  return false;
}

bool write_npy(const std::string& path, const double* values, std::size_t count,
               std::size_t columns, std::string& error) {
  // With columns > 0 the values are taken column after column, hence the Fortran order in the
  // header: count = 12 and columns = 3 give "(4, 3)". With columns == 0 it is a plain vector.
  // count should be a multiple of columns.
  const std::string shape = columns > 0 ? "(" + std::to_string(count / columns) + ", " +
                                              std::to_string(columns) + ")"
                                        : shape1(count);
  Out out(path);
  out.put(npy_header("<f8", shape, columns > 0));
  out.put(values, count * sizeof(double));
  return out.close(error, "npy");
}

// Checks that each off-diagonal entry (i, j) of `part` whose row j lies in `other` has an entry
// (j, i) there with the same bits. The columns in each row of `other` must ascend. It looks one
// way only: an entry of `other` without a partner in `part` goes unnoticed.
bool mirrored_in(const QRows& part, std::size_t first, const QRows& other,
                 std::size_t other_first, unsigned threads) {
  const std::size_t block = 4096;
  // Rounded up, so 4097 rows make two blocks and no rows make none.
  const std::size_t blocks = (part.n + block - 1) / block;
  std::atomic<bool> mirrored(true);
  run_blocks(
      blocks, std::max(1u, threads), 4 * std::max(1u, threads),
      [&](std::size_t b, unsigned) {
        const std::size_t end = std::min(part.n, (b + 1) * block);
        // The flag is tested at every row, so the other threads stop soon after one has found a
        // mismatch.
        for (std::size_t r = b * block; r < end && mirrored; ++r) {
          const uint32_t i = static_cast<uint32_t>(first + r);
          for (uint64_t k = part.indptr[r]; k < part.indptr[r + 1]; ++k) {
            const uint32_t j = part.indices[k];
            // Skips the diagonal and the columns whose rows `other` does not hold. j < other_first
            // is tested before the subtraction, which would wrap otherwise.
            if (j == i || j < other_first || j - other_first >= other.n) continue;
            const std::size_t jr = j - other_first;
            const uint32_t* lo = other.indices.data() + other.indptr[jr];
            const uint32_t* hi = other.indices.data() + other.indptr[jr + 1];
            const uint32_t* at = std::lower_bound(lo, hi, i);
            // The values are compared as bytes, so 0.0 and -0.0 count as different, and a NaN
            // matches a NaN with the same bits.
            if (at == hi || *at != i ||
                std::memcmp(&other.data[at - other.indices.data()], &part.data[k],
                            sizeof(double)) != 0) {
              mirrored = false;
              return;
            }
          }
        }
      },
      [](std::size_t) { return true; });
  return mirrored;
}

bool exactly_symmetric(const QRows& q, unsigned threads) {
  // With the matrix on both sides, each off-diagonal entry is looked up from its own row, so the
  // one-way check covers both directions.
  return mirrored_in(q, 0, q, 0, threads);
}

namespace {

// A 64-bit mix of (a, b, bits) (splitmix64's finaliser over a running
// value), seeded so that two seeds give independent prints.
uint64_t mix(uint64_t x) {
  // Each step can be undone (a shifted xor, a product with an odd number), so different inputs
  // give different outputs.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}
uint64_t pair_print(uint64_t seed, uint64_t a, uint64_t b, uint64_t bits) {
  // Nested, so the order of a and b matters. The caller passes the smaller index first to give (i,
  // j) and (j, i) the same print.
  return mix(mix(mix(seed ^ a) ^ b) ^ bits);
}

}  // namespace

// Sums a print of each off-diagonal entry for the two triangles. The sums wrap modulo 2^64 and do
// not depend on order, so the results of separate parts can be added up. A symmetric matrix gives
// lower == upper; equal sums are strong evidence of symmetry, not a proof.
TrianglePrints triangle_prints(const QRows& part, std::size_t first, unsigned threads) {
  const std::size_t block = 4096;
  const std::size_t blocks = (part.n + block - 1) / block;
  std::vector<TrianglePrints> sums(blocks);
  run_blocks(
      blocks, std::max(1u, threads), 4 * std::max(1u, threads),
      [&](std::size_t b, unsigned) {
        TrianglePrints t;
        const std::size_t end = std::min(part.n, (b + 1) * block);
        for (std::size_t r = b * block; r < end; ++r) {
          const uint64_t i = first + r;
          for (uint64_t k = part.indptr[r]; k < part.indptr[r + 1]; ++k) {
            const uint64_t j = part.indices[k];
            if (j == i) continue;
            uint64_t bits;
            // The bit pattern of the value, not its number, goes into the print, in line with the
            // bytewise comparison in mirrored_in.
            std::memcpy(&bits, &part.data[k], sizeof bits);
            uint64_t* side = j < i ? t.lower : t.upper;
            const uint64_t lo = std::min(i, j), hi = std::max(i, j);
            // Entry (5, 2) adds to lower and (2, 5) to upper, both with the key (2, 5): equal
            // values add the same amount to each side.
            side[0] += pair_print(0x9e3779b97f4a7c15ull, lo, hi, bits);
            side[1] += pair_print(0xd1b54a32d192ed03ull, lo, hi, bits);
          }
        }
        // Each block stores its own sum in its own slot, so the threads share nothing while they
        // add.
        sums[b] = t;
      },
      [](std::size_t) { return true; });
  TrianglePrints total;
  for (const TrianglePrints& t : sums)
    for (int s = 0; s < 2; ++s) {
      total.lower[s] += t.lower[s];
      total.upper[s] += t.upper[s];
    }
  return total;
}

// Counts the lines that mtx_lines will write, which the header must state in advance. For a
// symmetric file these are the entries on and below the diagonal, so the test here must match the
// filter there.
uint64_t mtx_entries(const QRows& part, std::size_t first, bool symmetric) {
  if (!symmetric) return part.indices.size();
  uint64_t entries = 0;
  for (std::size_t r = 0; r < part.n; ++r)
    for (uint64_t k = part.indptr[r]; k < part.indptr[r + 1]; ++k)
      if (part.indices[k] <= first + r) ++entries;
  return entries;
}

// `entries` is the number for the whole matrix, also when its rows are then written in several
// parts.
std::string mtx_q_header(std::size_t n, uint64_t entries, bool symmetric) {
  return std::string("%%MatrixMarket matrix coordinate real ") +
         (symmetric ? "symmetric" : "general") +
         "\n% harvo's Q: 1-based, values printed with %.17g\n" + std::to_string(n) + " " +
         std::to_string(n) + " " + std::to_string(entries) + "\n";
}

bool mtx_lines(const QRows& part, std::size_t first, bool symmetric, unsigned threads,
               const TextPut& put) {
  threads = std::max(1u, threads);
  // Blocks of rows formatted on the threads, handed on in order.
  const std::size_t block = 2048;
  const std::size_t blocks = (part.n + block - 1) / block;
  const std::size_t window = 4 * threads;
  // One buffer per place in the window, reused by block b + window. This needs run_blocks to hand
  // on block b before it starts that later block.
  std::vector<OwnLines<std::vector<char>>> text(window);
  return run_blocks(
      blocks, threads, window,
      [&](std::size_t b, unsigned) {
        std::vector<char>& t = text[b % window].value;
        t.clear();
        const std::size_t end = std::min(part.n, (b + 1) * block);
        std::size_t used = 0;
        for (std::size_t r = b * block; r < end; ++r) {
          const uint64_t i = first + r;
          for (uint64_t k = part.indptr[r]; k < part.indptr[r + 1]; ++k) {
            // A symmetric file lists one triangle; readers add the mirrored entries themselves.
            if (symmetric && part.indices[k] > i) continue;
            // A line needs at most 20 + 1 + 10 + 1 + 24 + 1 = 57 characters, so 80 free bytes hold
            // it and leave g17 its 32. The first growth goes to 64 KiB, later ones double the
            // buffer.
            if (t.size() - used < 80) t.resize(std::max<std::size_t>(2 * t.size(), 1 << 16));
            char* p = t.data() + used;
            char* const limit = t.data() + t.size();
            p = decimal(p, limit, i + 1);
            *p++ = ' ';
            p = decimal(p, limit, uint64_t(part.indices[k]) + 1);
            *p++ = ' ';
            p = g17(p, limit, part.data[k]);
            *p++ = '\n';
            used = static_cast<std::size_t>(p - t.data());
          }
        }
        // Cuts off the unused tail, so that size() is the length of the text to hand on.
        t.resize(used);
      },
      [&](std::size_t b) {
        const std::vector<char>& t = text[b % window].value;
        return put(t.data(), t.size());
      });
}

static std::string mtx_b_text(const std::vector<double>& B) {
  std::string head =
      "%%MatrixMarket matrix array real general\n% harvo's B: the area of each point\n" +
      std::to_string(B.size()) + " 1\n";
  // 32 bytes per value leave room for the longest number and its newline; the extra byte keeps the
  // buffer from being empty when B is.
  std::vector<char> t(B.size() * 32 + 1);
  char* p = t.data();
  for (double v : B) {
    p = g17(p, t.data() + t.size(), v);
    *p++ = '\n';
  }
  return head.append(t.data(), static_cast<std::size_t>(p - t.data()));
}

bool write_mtx_b(const std::string& b_path, const std::vector<double>& B, std::string& error) {
  Out out(b_path);
  out.put(mtx_b_text(B));
  return out.close(error, "B");
}

bool write_mtx(const std::string& q_path, const std::string& b_path, const QRows& q,
               const std::vector<double>& B, const BinaryWriteOptions& options,
               std::string& error) {
  const unsigned threads = std::max(1u, options.threads);
  // Decides the form of the whole file: only if every pair agrees bit for bit is it enough to
  // write one triangle.
  const bool symmetric = exactly_symmetric(q, threads);
  {
    Out out(q_path);
    out.put(mtx_q_header(q.n, mtx_entries(q, 0, symmetric), symmetric));
    // The result can be ignored: put returns false to stop the formatting after a failed write,
    // and `out` keeps the reason for close().
    mtx_lines(q, 0, symmetric, threads, [&](const char* text, std::size_t size) {
      out.put(text, size);
      return out.ok();
    });
    // Q is finished before B is begun, so after a failure here no B file is touched.
    if (!out.close(error, "Q")) return false;
  }
  return write_mtx_b(b_path, B, error);
}

namespace {

// MAT level 5 data types and classes.
const uint32_t miINT8 = 1, miINT32 = 5, miUINT32 = 6, miDOUBLE = 9, miMATRIX = 14;
const uint32_t mxSPARSE = 5, mxDOUBLE = 6;

// Rounds up to a multiple of 8: 0 stays 0, 5 becomes 8, 8 stays 8.
uint64_t padded8(uint64_t size) { return (size + 7) / 8 * 8; }

// Bytes of a miMATRIX element's body (after its 8-byte tag).
uint64_t matrix_body(std::size_t name, uint64_t ir, uint64_t jc, uint64_t pr) {
  // Flags (16), dimensions (16), then name and values, each with an 8-byte tag and padding. Three
  // doubles under a one-letter name give 16 + 16 + 8 + 8 + 8 + 24 = 80. It goes into the element's
  // tag before the body is written, so it must equal what the writers below put out.
  uint64_t body = 16 + 16 + 8 + padded8(name) + 8 + padded8(pr * 8);
  if (ir > 0 || jc > 0) body += 8 + padded8(ir * 4) + 8 + padded8(jc * 4);
  return body;
}

// The size in a tag is that of the data without padding, so callers pass the plain size and add
// mat_pad() themselves.
void mat_tag(Out& out, uint32_t type, uint64_t size) {
  out.le<uint32_t>(type);
  out.le<uint32_t>(static_cast<uint32_t>(size));
}

void mat_pad(Out& out, uint64_t size) {
  static const char zeros[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // Writes 0 to 7 zero bytes, as each part of a matrix must start at a multiple of 8.
  out.put(zeros, padded8(size) - size);
}

// Array flags, dimensions and name of a miMATRIX element.
void mat_head(Out& out, uint32_t cls, uint32_t nzmax, uint32_t rows, uint32_t cols,
              const std::string& name) {
  // The parts of a matrix have no names of their own; readers know them by this order: flags,
  // dimensions, name. nzmax has a meaning for sparse matrices only, and full ones pass 0.
  mat_tag(out, miUINT32, 8);
  out.le<uint32_t>(cls);
  out.le<uint32_t>(nzmax);
  mat_tag(out, miINT32, 8);
  out.le<int32_t>(static_cast<int32_t>(rows));
  out.le<int32_t>(static_cast<int32_t>(cols));
  mat_tag(out, miINT8, name.size());
  out.put(name);
  mat_pad(out, name.size());
}

}  // namespace

std::string mat_limit_error(std::size_t n, uint64_t entries) {
  // Indices and dimensions are int32, and the size in the tag is 32 bits. Each entry takes 12
  // bytes, 4 for its row and 8 for its value, so the tag is the tighter limit: 4294967295 / 12 is
  // about 357.9 million, less what the n + 1 column starts take. An empty result means that Q
  // fits.
  if (n <= 0x7FFFFFFFull && entries <= 0x7FFFFFFFull &&
      matrix_body(1, entries, n + 1, entries) <= kMax32)
    return "";
  return "Q has " + std::to_string(entries) + " entries, more than a level 5 MAT-file holds (" +
         "a matrix of at most 4 GiB, about 357 million entries): write --format npz or mtx";
}

bool write_mat(const std::string& path, const QRows& q, const std::vector<double>& B,
               std::string& error, unsigned threads) {
  const uint64_t nnz = q.indices.size();
  const std::string limit = mat_limit_error(q.n, nnz);
  if (!limit.empty()) {
    error = "cannot write the Q file " + path + ": " + limit;
    return false;
  }
  // Compressed columns of Q: the rows of its transpose. The rows are cut
  // into one run per thread; each counts its entries per column, so that
  // it knows where its rows go in each column (after the runs before it)
  // and puts them there, rows ascending: every column's rows ascend.
  const std::size_t runs = std::max<std::size_t>(
      1, std::min<std::size_t>({std::max(1u, threads), 16, (q.n + 4095) / 4096}));
  // One counter per run and column. At first it holds the number of entries, later the place where
  // that run's next entry of the column goes.
  std::vector<std::vector<int32_t>> at(runs, std::vector<int32_t>(q.n, 0));
  auto run_rows = [&](std::size_t r, std::size_t& begin, std::size_t& end) {
    // Neighbouring runs share their bound, so each row is in exactly one run: 10 rows in 3 runs
    // give 0-3, 3-6 and 6-10.
    begin = q.n * r / runs;
    end = q.n * (r + 1) / runs;
  };
  auto each_run = [&](const std::function<void(std::size_t)>& work) {
    run_blocks(
        runs, std::max(1u, threads), runs, [&](std::size_t r, unsigned) { work(r); },
        [](std::size_t) { return true; });
  };
  each_run([&](std::size_t r) {
    std::size_t begin, end;
    run_rows(r, begin, end);
    std::vector<int32_t>& count = at[r];
    for (uint64_t k = q.indptr[begin]; k < q.indptr[end]; ++k) ++count[q.indices[k]];
  });
  std::vector<int32_t> jc(q.n + 1, 0), ir(nnz);
  std::vector<double> pr(nnz);
  for (std::size_t c = 0; c < q.n; ++c) {
    // Goes through the runs in row order. With jc[c] = 5 and counts 2 and 1, the runs begin at 5
    // and 7, and jc[c + 1] is 8. int32 is enough, as the limit was checked above.
    int32_t next = jc[c];
    for (std::size_t r = 0; r < runs; ++r) {
      const int32_t count = at[r][c];
      at[r][c] = next;  // where run r's rows of column c begin
      next += count;
    }
    jc[c + 1] = next;
  }
  each_run([&](std::size_t r) {
    std::size_t begin, end;
    run_rows(r, begin, end);
    std::vector<int32_t>& next = at[r];
    for (std::size_t i = begin; i < end; ++i)
      for (uint64_t k = q.indptr[i]; k < q.indptr[i + 1]; ++k) {
        // The counting pass gave each run its own slots in every column, so the threads write to
        // different elements of ir and pr without a lock.
        const int32_t to = next[q.indices[k]]++;
        ir[to] = static_cast<int32_t>(i);
        pr[to] = q.data[k];
      }
  });
  // Releases the counters (runs times n of them) before the writing starts; clear() would keep
  // their memory.
  std::vector<std::vector<int32_t>>().swap(at);
  // Opened only now, so a matrix refused by the limit leaves an existing file as it was.
  Out out(path);
  std::string text = "MATLAB 5.0 MAT-file, written by harvo: sparse Q and the column vector B";
  // The file header has 128 bytes: 116 of text padded with blanks, 8 for the subsystem, 2 for the
  // version and 2 for the byte order mark.
  text.resize(116, ' ');
  out.put(text);
  out.put(std::string(8, '\0'));  // no subsystem data
  out.le<uint16_t>(0x0100);
  // Read as a little-endian 16-bit number these bytes are "MI", which tells a reader that it need
  // not swap bytes.
  out.put("IM", 2);
  const uint32_t n = static_cast<uint32_t>(q.n);
  mat_tag(out, miMATRIX, matrix_body(1, nnz, q.n + 1, nnz));
  // nzmax is stated as at least 1, also for a matrix without entries.
  mat_head(out, mxSPARSE, static_cast<uint32_t>(std::max<uint64_t>(nnz, 1)), n, n, "Q");
  mat_tag(out, miINT32, nnz * 4);
  out.put(ir.data(), nnz * 4);
  mat_pad(out, nnz * 4);
  mat_tag(out, miINT32, (q.n + 1) * 4);
  out.put(jc.data(), (q.n + 1) * 4);
  mat_pad(out, (q.n + 1) * 4);
  // Doubles fill whole multiples of 8 bytes, so no padding follows them, unlike the int32 arrays
  // above.
  mat_tag(out, miDOUBLE, nnz * 8);
  out.put(pr.data(), nnz * 8);
  mat_tag(out, miMATRIX, matrix_body(1, 0, 0, B.size()));
  mat_head(out, mxDOUBLE, 0, static_cast<uint32_t>(B.size()), 1, "B");
  mat_tag(out, miDOUBLE, B.size() * 8);
  out.put(B.data(), B.size() * 8);
  return out.close(error, "Q");
}

// Writes one full matrix. A MAT-file stores full matrices column after column, so `values` must be
// in that order, rows * cols of them.
bool write_mat_array(const std::string& path, const std::string& name, const double* values,
                     std::size_t rows, std::size_t cols, std::string& error) {
  const uint64_t count = uint64_t(rows) * cols;
  const uint64_t body = matrix_body(name.size(), 0, 0, count);
  // The size must fit the 32-bit tag and both dimensions an int32. The test precedes the open, so
  // a refused array does not truncate an existing file.
  if (body > kMax32 || rows > 0x7FFFFFFFull || cols > 0x7FFFFFFFull) {
    error = "cannot write " + path + ": " + std::to_string(rows) + " x " + std::to_string(cols) +
            " values are more than a level 5 MAT-file holds (4 GiB): write npy instead";
    return false;
  }
  Out out(path);
  std::string text = "MATLAB 5.0 MAT-file, written by harvo-eigs";
  text.resize(116, ' ');
  out.put(text);
  out.put(std::string(8, '\0'));
  out.le<uint16_t>(0x0100);
  out.put("IM", 2);
  mat_tag(out, miMATRIX, body);
  mat_head(out, mxDOUBLE, 0, static_cast<uint32_t>(rows), static_cast<uint32_t>(cols), name);
  mat_tag(out, miDOUBLE, count * 8);
  out.put(values, count * 8);
  return out.close(error, "MAT");
}

}  // namespace harvo
