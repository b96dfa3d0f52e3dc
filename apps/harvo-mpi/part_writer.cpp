// Bounded-buffer writer of a part of the shared Q file.
#include "part_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace harvo {

PartWriter::PartWriter(MPI_File file, MPI_Offset offset, std::size_t block)
    : file_(file), offset_(offset), block_(std::max<std::size_t>(block, 1)), buffer_(block_) {
  out_ = buffer_.data();
}

void PartWriter::text(const char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t room = buffer_.size() - static_cast<std::size_t>(out_ - buffer_.data());
    const std::size_t take = std::min(room, size);
    std::memcpy(out_, data, take);
    out_ += take;
    data += take;
    size -= take;
    if (static_cast<std::size_t>(out_ - buffer_.data()) >= block_) flush();
  }
}

bool PartWriter::flush() {
  const int count = static_cast<int>(out_ - buffer_.data());
  out_ = buffer_.data();
  if (!ok_ || count == 0) return ok_;
  MPI_Status status;
  const MPI_Offset at = offset_ + static_cast<MPI_Offset>(written_);
  int got = 0;
  errno = 0;
  const int wrote = MPI_File_write_at(file_, at, buffer_.data(), count, MPI_CHAR, &status);
  if (wrote != MPI_SUCCESS) {
    char text[MPI_MAX_ERROR_STRING];
    int size = 0;
    MPI_Error_string(wrote, text, &size);
    error_.assign(text, size);
    ok_ = false;
  } else if (MPI_Get_count(&status, MPI_CHAR, &got) != MPI_SUCCESS || got != count) {
    // The MPI library keeps the system's reason for a short write in errno
    // (Open MPI's POSIX file layer does); without one, the counts.
    if (errno != 0)
      error_ = std::strerror(errno);
    else
      error_ = "the file took " + std::to_string(got) + " of " + std::to_string(count) + " bytes";
    ok_ = false;
  }
  written_ += static_cast<uint64_t>(count);
  return ok_;
}

}  // namespace harvo
