// The progress line of the rows on a terminal.
#include "base/progress_line.h"

#include <unistd.h>

#include <cstdio>

namespace harvo {

bool stderr_is_terminal() { return ::isatty(2) == 1; }

namespace {

// N of a counter text "i: N\r"; false for every other text.
bool counter_of(std::string_view text, uint64_t& n) {
  if (text.size() < 5 || text.compare(0, 3, "i: ") != 0 || text.back() != '\r') return false;
  uint64_t v = 0;
  for (std::size_t k = 3; k + 1 < text.size(); ++k) {
    const char c = text[k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  n = v;
  return true;
}

}  // namespace

void ProgressLineSink::out(std::string_view text) {
  uint64_t n = 0;
  if (!finished_ && counter_of(text, n)) {
    inner_.out(text);
    tick(n);
    return;
  }
  // The loop's own line end follows the last row's counter (and that row's
  // messages, if any); every other text leaves the line open.
  if (started_ && done_ + 1 >= total_ && text == "\n") finish();
  inner_.out(text);
}

void ProgressLineSink::err(std::string_view text) {
  if (shown_ && !finished_) {
    std::fflush(stdout);
    std::fputs("\r                                                            \r", stderr);
    shown_ = false;
  }
  inner_.err(text);
}

void ProgressLineSink::tick(uint64_t done) {
  const Clock::time_point now = Clock::now();
  if (!started_) {
    started_ = true;
    start_ = last_ = now;
  }
  done_ = done;
  if (now - last_ >= std::chrono::milliseconds(250)) {
    last_ = now;
    print(false);
  }
}

void ProgressLineSink::finish() {
  if (!started_ || finished_) return;
  finished_ = true;
  done_ = total_;
  print(true);
}

void ProgressLineSink::print(bool last) {
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  const unsigned long long done = done_, total = total_;
  std::fflush(stdout);
  if (last) {
    std::fprintf(stderr, "harvo: rows: %llu of %llu points, %.1f s          \n", done, total,
                 elapsed);
  } else {
    char left[32] = "?";
    if (done > 0 && done <= total)
      std::snprintf(left, sizeof left, "%.0f s",
                    elapsed * static_cast<double>(total - done) / done);
    // Trailing spaces wipe the rest of a longer earlier text.
    std::fprintf(stderr, "harvo: rows: %llu of %llu points, %s left    \r", done, total, left);
    shown_ = true;
  }
  std::fflush(stderr);
}

}  // namespace harvo
