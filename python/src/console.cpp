// Descriptor redirection around a library call.
#include "python/src/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

namespace harvo {

namespace {

void flush_all() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);  // every C output stream, stdout and stderr included
}

// Writes all of `text` to descriptor `fd`, retrying short writes.
void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t done = ::write(fd, p, left);
    if (done <= 0) return;
    p += done;
    left -= static_cast<std::size_t>(done);
  }
}

}  // namespace

ConsoleCapture::ConsoleCapture(bool show_stdout) : show_stdout_(show_stdout) {
  flush_all();
  if (!show_stdout_) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      saved_out_ = ::dup(1);
      if (saved_out_ >= 0 && ::dup2(null_fd, 1) < 0) {
        ::close(saved_out_);
        saved_out_ = -1;
      }
      ::close(null_fd);
    }
  }
  err_file_ = std::tmpfile();
  if (err_file_ != nullptr) {
    saved_err_ = ::dup(2);
    if (saved_err_ < 0 || ::dup2(::fileno(err_file_), 2) < 0) {
      if (saved_err_ >= 0) ::close(saved_err_);
      saved_err_ = -1;
      std::fclose(err_file_);
      err_file_ = nullptr;
    }
  }
}

ConsoleCapture::~ConsoleCapture() { finish(); }

std::string ConsoleCapture::finish() {
  flush_all();
  if (saved_out_ >= 0) {
    ::dup2(saved_out_, 1);
    ::close(saved_out_);
    saved_out_ = -1;
  }
  std::string text;
  if (saved_err_ >= 0) {
    ::dup2(saved_err_, 2);
    ::close(saved_err_);
    saved_err_ = -1;
  }
  if (err_file_ != nullptr) {
    // Descriptor 2 shared the file's offset: read back from the start.
    std::rewind(err_file_);
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, err_file_)) > 0) text.append(chunk, got);
    std::fclose(err_file_);
    err_file_ = nullptr;
    if (show_stdout_) write_all(2, text);
  }
  return text;
}

}  // namespace harvo
