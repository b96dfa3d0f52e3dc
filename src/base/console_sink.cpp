/*
 * Formats printf-style text and passes it to a sink, which decides where it goes. outf(), errf()
 * and formatted() share one formatter and differ only in what they do with the finished text. A
 * recording sink instead stores the texts end to end with their lengths and streams, and replay()
 * cuts them apart again in call order.
 */
#include "base/console_sink.h"

#include <cstdio>
#include <vector>

namespace harvo {

namespace {

// vsnprintf into a stack buffer, or into a heap one for a longer text.
template <class Emit>
void format_and_emit(const char* format, va_list args, Emit emit) {
  char text[512];
  va_list again;
  // The first vsnprintf uses up `args`, so a second pass needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  // On a formatting error nothing is emitted: formatted() returns an empty string, and outf() and
  // errf() make no call.
  if (length < 0) {
    va_end(again);
    return;
  }
  // Strictly less, to leave room for the terminating null: 511 characters fit, 512 go to a heap
  // buffer of 513.
  if (static_cast<std::size_t>(length) < sizeof text) {
    emit(std::string_view(text, static_cast<std::size_t>(length)));
  } else {
    std::vector<char> big(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    emit(std::string_view(big.data(), static_cast<std::size_t>(length)));
  }
  va_end(again);
}

class StdioSink final : public ConsoleSink {
 public:
  void out(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stdout); }
  void err(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stderr); }
};

}  // namespace

std::string formatted(const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  format_and_emit(format, args, [&text](std::string_view t) { text.assign(t); });
  va_end(args);
  return text;
}

void ConsoleSink::outf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_and_emit(format, args, [this](std::string_view t) { out(t); });
  va_end(args);
}

void ConsoleSink::errf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_and_emit(format, args, [this](std::string_view t) { err(t); });
  va_end(args);
}

void ConsoleSink::out_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  out(line);
}

void RecordingSink::add(std::string_view text, bool err) {
  text_.append(text);
  pieces_.emplace_back(text.size(), err);
}

void RecordingSink::replay(ConsoleSink& to) {
  std::size_t at = 0;
  for (const std::pair<std::size_t, bool>& piece : pieces_) {
    // A view into text_, which is why text_ is cleared only after the loop.
    const std::string_view text(text_.data() + at, piece.first);
    if (piece.second)
      to.err(text);
    else
      to.out(text);
    at += piece.first;
  }
  text_.clear();
  pieces_.clear();
}

ConsoleSink& stdio_sink() {
  static StdioSink sink;
  return sink;
}

}  // namespace harvo
