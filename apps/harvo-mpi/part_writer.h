// One process's part of a shared text file: whole lines collected in a
// bounded buffer and written with MPI-IO at consecutive offsets from the
// part's start.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace harvo {

class PartWriter {
 public:
  // Lines go to `file` from byte `offset` on, in blocks of `block` bytes
  // (the buffer's size).
  PartWriter(MPI_File file, MPI_Offset offset, std::size_t block = std::size_t(4) << 20);

  // Appends `size` bytes (whole lines).
  void text(const char* data, std::size_t size);

  // Writes what the buffer holds. False (and every later call false) when a
  // write failed or wrote less.
  bool flush();

  bool ok() const { return ok_; }
  // Why the first failed write failed (MPI's text for its error code), or
  // empty.
  const std::string& error() const { return error_; }
  // Bytes of lines appended so far (written or still buffered).
  uint64_t bytes() const { return written_ + static_cast<uint64_t>(out_ - buffer_.data()); }

 private:
  MPI_File file_;
  MPI_Offset offset_;
  std::size_t block_;
  std::vector<char> buffer_;
  char* out_;
  uint64_t written_ = 0;
  bool ok_ = true;
  std::string error_;
};

}  // namespace harvo
