// Silencing and capturing the console text that a harvo library routine
// prints with printf, puts and fprintf, for the span of one call. Only the
// M reader (read_m) still needs it; laplacian takes the operator's lines
// from a sink of its own (base/console_sink.h).
#pragma once

#include <cstdio>
#include <string>

namespace harvo {

// While alive, sends file descriptor 1 (standard output) to /dev/null unless
// `show_stdout`, and file descriptor 2 (standard error) to a temporary file.
// C stdio is flushed before each switch, so no text crosses over. finish()
// (or the destructor) puts both descriptors back and returns what reached
// standard error; with `show_stdout` that text is also written to the
// restored standard error, so a verbose call shows all of it.
//
// The descriptors are process-wide: text printed by other threads in the
// meantime is redirected too, and two captures must not overlap (callers
// hold one lock around them). When a redirection cannot be set up (no
// /dev/null, no temporary file, no free descriptor) that stream is left as
// it is and nothing is captured from it.
class ConsoleCapture {
 public:
  explicit ConsoleCapture(bool show_stdout);
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Restores the descriptors and returns the captured standard error text
  // (empty on a second call).
  std::string finish();

 private:
  bool show_stdout_;
  int saved_out_ = -1;  // duplicate of the original descriptor 1, or -1
  int saved_err_ = -1;  // duplicate of the original descriptor 2, or -1
  std::FILE* err_file_ = nullptr;
};

}  // namespace harvo
