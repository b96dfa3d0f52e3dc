// A progress line for a terminal: "harvo: rows: 12000 of 200000 points,
// 35 s left" on standard error, rewritten in place (carriage return) at most
// four times a second while the rows are computed, then closed with
// "harvo: rows: 200000 of 200000 points, 41.2 s" and a line end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/console_sink.h"

namespace harvo {

// True when standard error is a terminal (isatty(2)): the programs show the
// progress line only then, so logs and pipes get exactly the text they got
// before.
bool stderr_is_terminal();

// A ConsoleSink that passes every text on to `inner` unchanged and watches
// the rows' counter texts ("i: N\r", N the 0-based row about to be made) to
// keep the progress line of `total` rows on standard error (fwrite to
// stderr, stdout flushed first so that the two streams do not interleave
// inside a line). A line end text after the last row's counter closes the
// line, as does finish() (idempotent; the destructor calls it); an err text
// while the line is shown first wipes it, so that it starts at the line's
// beginning.
class ProgressLineSink final : public ConsoleSink {
 public:
  ProgressLineSink(ConsoleSink& inner, uint64_t total) : inner_(inner), total_(total) {}
  ~ProgressLineSink() override { finish(); }
  void out(std::string_view text) override;
  void err(std::string_view text) override;
  void finish();

 private:
  typedef std::chrono::steady_clock Clock;
  void tick(uint64_t done);
  void print(bool last);

  ConsoleSink& inner_;
  uint64_t total_, done_ = 0;
  bool started_ = false, finished_ = false, shown_ = false;
  Clock::time_point start_, last_;
};

}  // namespace harvo
