// Q and B in files that numpy/scipy, Octave/MATLAB and Julia load at disk
// speed: npz (scipy.sparse.load_npz's CSR layout plus B), Matrix Market
// (Q coordinate, B array) and MAT-file level 5 (sparse Q, column vector B).
// The values are the doubles harvo computes, bit for bit (the text files
// hold their "%4.20f" rounding instead); see docs/formats.md.
//
// Layouts written:
//   npz  a ZIP archive (no ZIP64 unless an entry, an offset or the
//        directory passes 0xFFFFFFFF bytes; entries stored, or deflated
//        with `compress`, each with its CRC-32) of the .npy (version 1.0)
//        files data.npy (float64, nnz), indices.npy (int32, or int64 when
//        nnz or n passes 2^31 - 1), indptr.npy (same type, n + 1),
//        shape.npy (int64, (2,): n, n), format.npy (a 0-d '<U3' "csr")
//        and B.npy (float64, n).
//   mtx  Q: "%%MatrixMarket matrix coordinate real symmetric", the lower
//        triangle (i >= j), when Q is symmetric entry by entry (the same
//        pairs and the same bits on both sides); else "... real general"
//        with every entry, so that the file always holds Q exactly. Entries
//        row by row, 1-based, values "%.17g" (they read back to the same
//        double). B: "%%MatrixMarket matrix array real general", n x 1.
//   mat  MAT-file level 5, little-endian, uncompressed: the sparse double
//        matrix "Q" (compressed columns: ir, jc int32, pr double) and the
//        n x 1 double matrix "B". Level 5 sizes are 32-bit: a Q whose
//        element passes 2^32 - 1 bytes (about 357 million entries) or whose
//        indices pass 2^31 - 1 is refused (write npz or mtx instead).
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace harvo {

// The file formats of Q and B.
enum class ResultFormat { kText, kNpz, kMtx, kMat };

// "text", "npz", "mtx", "mat" -> the format; false for any other name.
bool parse_result_format(const std::string& name, ResultFormat& format);
const char* result_format_name(ResultFormat format);
// The format that `path`'s extension names (.npz, .mtx, .mat in any case);
// text for every other name.
ResultFormat result_format_of_path(const std::string& path);
// npz and mat files hold B beside Q (no B file of their own).
inline bool format_holds_b(ResultFormat format) {
  return format == ResultFormat::kNpz || format == ResultFormat::kMat;
}

// A vector whose new elements are left uninitialised (resize does not zero
// them), so that the threads that fill a large array are the ones that
// first touch its pages.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    typedef UninitAllocator<U> other;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) {}
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using Array = std::vector<T, UninitAllocator<T>>;

// An n x n matrix in compressed rows: the entries of row r are
// indices/data[indptr[r] .. indptr[r+1]), 0-based columns, ascending, each
// at most once.
struct QRows {
  std::size_t n = 0;
  std::vector<uint64_t> indptr;  // n + 1 offsets
  Array<uint32_t> indices;       // column of each entry
  Array<double> data;            // value of each entry
};

// The rows of the 1-based triplets (I[k], J[k], S[k]), every index in 1..n
// (callers check): a pair that occurs more than once holds the sum of its
// values, added in triplet order. Memory: 12 bytes per triplet besides them.
QRows rows_of_triplets(std::size_t n, const std::vector<uint32_t>& I,
                       const std::vector<uint32_t>& J, const std::vector<double>& S);

// The 1-based triplets of `q` in row order, appended to I, J, S (the
// arrays harvo-eigs takes from a text Q file).
void triplets_of_rows(const QRows& q, std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                      std::vector<double>& S);

// Whether every stored pair (i, j) is also stored as (j, i) with the same
// bits. Runs on `threads` threads; O(nnz log(longest row)).
bool exactly_symmetric(const QRows& q, unsigned threads);

// The rows of Q from row `first` on (part.n of them; columns over all
// points), and another such run of rows: whether every entry (i, j) of
// `part` whose row j lies in `other` is stored there as (j, i) with the
// same bits. exactly_symmetric(q) is mirrored_in(q, 0, q, 0). On `threads`.
bool mirrored_in(const QRows& part, std::size_t first, const QRows& other,
                 std::size_t other_first, unsigned threads);

// Order-free prints of the entries off the diagonal below it (j < i) and
// above it: sums of two 64-bit hashes of (min(i, j), max(i, j), the value's
// bits), so that the prints of parts of the rows add up to the whole's. A
// symmetric Q has equal prints; unequal prints prove it is not symmetric.
struct TrianglePrints {
  uint64_t lower[2] = {0, 0};
  uint64_t upper[2] = {0, 0};
};
TrianglePrints triangle_prints(const QRows& part, std::size_t first, unsigned threads);

struct BinaryWriteOptions {
  bool compress = false;  // npz: deflate the entries
  unsigned threads = 1;   // CRC-32, deflate and number text on this many threads
  // npz: write the ZIP64 records whatever the sizes (for tests of readers).
  bool force_zip64 = false;
};

// Each writer creates or empties `path` (q_path, b_path) and writes the
// layout above. False with `error` (one line naming the file, with the
// system's reason) when a file cannot be written, and for a Q that the
// format cannot hold (mat: the line says so and suggests npz or mtx; no
// file is touched then). B must hold q.n values.
bool write_npz(const std::string& path, const QRows& q, const std::vector<double>& B,
               const BinaryWriteOptions& options, std::string& error);
// The stored (not deflated) npz archive of an n x n Q with nnz entries,
// laid out before its arrays exist, so that several writers can put the
// parts of the arrays at known offsets (harvo-mpi): the bytes of
// write_npz without `compress` (and with the same force_zip64).
struct NpzLayout {
  // The entries in archive order.
  enum Part { kIndices, kIndptr, kFormat, kShape, kData, kB };
  static const int kParts = 6;
  static constexpr std::size_t kN = ~std::size_t(0);  // npz_layout's b_values: n
  struct Entry {
    std::string name;        // "indices.npy", ...
    std::string npy_header;  // the .npy header before the array
    uint64_t array_bytes = 0;
    uint64_t offset = 0;  // of the entry's local header
    uint64_t array = 0;   // of the array's first byte
  };
  std::size_t n = 0;
  uint64_t nnz = 0;
  bool force_zip64 = false;
  // indices and indptr as int64 (n or nnz past 2^31 - 1), else int32.
  bool wide = false;
  Entry entries[kParts];
  uint64_t directory = 0;  // offset of the central directory
  uint64_t end = 0;        // the archive's size
  uint64_t index_bytes() const { return wide ? 8 : 4; }
};
// b_values: B's count when it is not n (only a malformed archive, for
// tests of readers, has another).
NpzLayout npz_layout(std::size_t n, uint64_t nnz, bool force_zip64 = false,
                     std::size_t b_values = NpzLayout::kN);

// put(offset, bytes): false stops the writing (returned).
typedef std::function<bool(uint64_t offset, const std::string& bytes)> PutAt;
// Everything of the archive but the four arrays indices, indptr, data and
// B: each entry's local header and .npy header, the arrays of format.npy
// and shape.npy, and the central directory with the end records.
// array_crc[k] is the CRC-32 of entry k's array bytes (not its .npy
// header; ignored for kFormat and kShape).
bool write_npz_frame(const NpzLayout& layout, const uint32_t array_crc[NpzLayout::kParts],
                     const PutAt& put);

// A stored npz archive (write_npz's bytes without `compress`) written as
// the entries of Q come, without holding them: each run of entries goes to
// its place in indices.npy and data.npy when handed on (from any thread),
// the rest (indptr, B, the headers, format, shape, the directory) at close.
class NpzRowsWriter {
 public:
  // Q's row offsets `indptr` (n + 1 of them) and B (n values) must outlive
  // the writer. The file is created or emptied now.
  NpzRowsWriter(const std::string& path, const std::vector<uint64_t>& indptr,
                const std::vector<double>& B, const BinaryWriteOptions& options);
  ~NpzRowsWriter();
  NpzRowsWriter(const NpzRowsWriter&) = delete;
  NpzRowsWriter& operator=(const NpzRowsWriter&) = delete;
  // Entries first ... first + count - 1 of Q in row order (columns
  // ascending in each row): their columns and values. From any thread, the
  // runs in any order, several at once. False once a write failed (nothing
  // further is written).
  bool add(uint64_t first, const uint32_t* columns, const double* values, std::size_t count);
  // The rest of the archive. False with `error` (one line naming the file)
  // when a write failed or the runs handed on did not cover every entry
  // once.
  bool close(std::string& error);

 private:
  struct Piece {
    uint64_t first = 0, count = 0;
    uint32_t crc_indices = 0, crc_data = 0;
  };
  bool put(const void* data, std::size_t size, uint64_t offset);
  std::string path_;
  const std::vector<uint64_t>& indptr_;
  const std::vector<double>& B_;
  unsigned threads_;
  NpzLayout layout_;
  int fd_ = -1;
  std::atomic<int> reason_{0};  // errno of the first failed write
  std::atomic<uint64_t> written_{0};
  std::mutex mutex_;  // guards pieces_ and outside_
  std::vector<Piece> pieces_;
  bool outside_ = false;
};

// CRC-32 (ZIP's) of `size` bytes, in pieces on `threads` threads; and the
// CRC of two byte runs one after the other from the CRCs of each.
uint32_t crc32_of(const void* data, std::size_t size, unsigned threads);
uint32_t crc32_joined(uint32_t first, uint32_t second, uint64_t second_size);

bool write_mtx(const std::string& q_path, const std::string& b_path, const QRows& q,
               const std::vector<double>& B, const BinaryWriteOptions& options,
               std::string& error);
// The pieces of write_mtx, for writers of parts of the rows (harvo-mpi):
// the Q file is mtx_q_header, then mtx_lines of every part in row order.
// A part is the rows from `first` on (part.n of them); `symmetric` says
// that Q is (every entry mirrored), so that only its lower triangle goes.
typedef std::function<bool(const char* text, std::size_t size)> TextPut;
uint64_t mtx_entries(const QRows& part, std::size_t first, bool symmetric);
std::string mtx_q_header(std::size_t n, uint64_t entries, bool symmetric);
// The part's lines, formatted on `threads` threads and handed to put in
// order; false when put returned false (nothing further is handed on).
bool mtx_lines(const QRows& part, std::size_t first, bool symmetric, unsigned threads,
               const TextPut& put);
// B's Matrix Market file.
bool write_mtx_b(const std::string& b_path, const std::vector<double>& B, std::string& error);

// write_mat transposes Q into columns on `threads` threads.
bool write_mat(const std::string& path, const QRows& q, const std::vector<double>& B,
               std::string& error, unsigned threads = 1);
// The mat refusal's line for a Q that level 5 cannot hold, or "" when it
// fits (checked before any work by the programs).
std::string mat_limit_error(std::size_t n, uint64_t entries);

// A real double matrix (rows x cols, column-major `values`) as the variable
// `name` of a MAT-file level 5 (harvo-eigs's eigenvalues and eigenvectors).
// Refused (no file touched) beyond level 5's 4 GiB.
bool write_mat_array(const std::string& path, const std::string& name, const double* values,
                     std::size_t rows, std::size_t cols, std::string& error);

// One array as a .npy file (version 1.0, float64, shape (count,) or, with
// columns > 0, (count / columns, columns) in Fortran order): harvo-eigs's
// eigenvalues and eigenvectors.
bool write_npy(const std::string& path, const double* values, std::size_t count,
               std::size_t columns, std::string& error);

}  // namespace harvo
