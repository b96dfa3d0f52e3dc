// A computed operator's Q and B in the binary formats.
#include "api/result_files.h"

namespace harvo {

QRows operator_rows(ComputedOperator& op) {
  StreamedOperator* rows = op.streamed();
  if (rows == nullptr) {
    std::vector<uint32_t> I, J;
    std::vector<double> S;
    op.triplets(I, J, S);
    // The row count is the length of B, not the largest index found in the triplets.
    return rows_of_triplets(op.B().size(), I, J, S);
  }
  return streamed_rows(*rows);
}

QRows streamed_rows(StreamedOperator& op) {
  QRows q;
  const std::vector<uint64_t> sizes = op.row_sizes();
  q.n = sizes.size();
  q.indptr.resize(q.n + 1);
  q.indptr[0] = 0;
  // A running sum of the row sizes: sizes 3, 1, 2 give indptr 0, 3, 4, 6, so row 1 owns entry 3
  // alone and the last value is the number of entries to allocate.
  for (std::size_t r = 0; r < q.n; ++r) q.indptr[r + 1] = q.indptr[r] + sizes[r];
  q.indices.resize(q.indptr[q.n]);
  q.data.resize(q.indptr[q.n]);
  const std::size_t first = op.first_row();
  // Each row is copied into its own range of the arrays, so the result does not depend on the
  // order in which rows arrive. This relies on `count` being the size that row_sizes() gave for
  // the row.
  op.sorted_rows(
      [&](std::size_t i, const uint32_t* columns, const double* values, std::size_t count) {
        // `i` counts over all points while indptr starts at the part's first row: for a part
        // beginning at row 100, row 102 starts at indptr[2].
        const uint64_t at = q.indptr[i - first];
        std::copy(columns, columns + count, q.indices.begin() + at);
        std::copy(values, values + count, q.data.begin() + at);
      });
  return q;
}

namespace {

// The stored npz of the default operator, its rows written as they are made
// (in row order, no copy of Q held): the bytes of write_npz.
bool write_streamed_npz(StreamedOperator& op, const std::vector<double>& B,
                        const std::string& path, const BinaryWriteOptions& options,
                        std::string& error) {
  const std::vector<uint64_t> sizes = op.row_sizes();
  std::vector<uint64_t> indptr(sizes.size() + 1, 0);
  for (std::size_t r = 0; r < sizes.size(); ++r) indptr[r + 1] = indptr[r] + sizes[r];
  // The writer is given every row's offset before the first row is made, which is why the sizes
  // are summed beforehand.
  NpzRowsWriter npz(path, indptr, B, options);
  // Each block of rows goes to its place from the thread that made it.
  const std::size_t first = op.first_row();
  op.sorted_row_blocks([&](std::size_t begin, std::size_t, const uint32_t* columns,
                           const double* values, std::size_t count) {
    // A block's rows lie one after another, so the offset of its first row places all `count`
    // entries. The result of add() goes back to the operator, and the error text comes from
    // close().
    return npz.add(indptr[begin - first], columns, values, count);
  });
  return npz.close(error);
}

}  // namespace

bool write_operator_results(ComputedOperator& op, ResultFormat format, const std::string& q_path,
                            const std::string& b_path, const BinaryWriteOptions& options,
                            std::string& error) {
  // The row sizes alone settle whether the format can hold Q. An operator without streamed rows
  // skips this and goes on to write_mat.
  if (format == ResultFormat::kMat && op.streamed() != nullptr) {
    const std::vector<uint64_t> sizes = op.streamed()->row_sizes();
    uint64_t entries = 0;
    for (uint64_t s : sizes) entries += s;
    const std::string limit = mat_limit_error(sizes.size(), entries);
    if (!limit.empty()) {
      error = "cannot write the Q file " + q_path + ": " + limit;
      return false;
    }
  }
  // Blocks are placed by entry offset, so only the uncompressed npz is streamed; a compressed one
  // takes the route below, with the whole of Q in memory.
  if (format == ResultFormat::kNpz && !options.compress && op.streamed() != nullptr)
    return write_streamed_npz(*op.streamed(), op.B(), q_path, options, error);
  const QRows q = operator_rows(op);
  switch (format) {
    case ResultFormat::kNpz:
      return write_npz(q_path, q, op.B(), options, error);
    case ResultFormat::kMtx:
      return write_mtx(q_path, b_path, q, op.B(), options, error);
    case ResultFormat::kMat:
      return write_mat(q_path, q, op.B(), error, options.threads);
    case ResultFormat::kText:
      break;
  }
  error = "internal: the text files are written by write_q and write_b";
  return false;
}

}  // namespace harvo
