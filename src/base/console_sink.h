// Where the library's console lines go. The routines of the operator print
// nothing themselves: they hand every line to a ConsoleSink that the caller
// chooses. The programs pass stdio_sink(), which writes each text with C
// stdio to standard output or standard error, so their console bytes are
// those of printf, puts and fprintf; the Python module passes a
// CollectingSink per call, so calls on different threads keep their lines
// apart and nothing touches the process's descriptors.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harvo {

class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  // Text meant for standard output / standard error, exactly as given (line
  // ends included; a text may hold part of a line, e.g. "i: 7\r").
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;

  // printf-formatted versions of out() and err().
  void outf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void errf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // out(text) followed by a line end, as puts does.
  void out_line(std::string_view text);
};

// The printf-formatted text as a string, whatever its length (the same
// formatting as outf and errf).
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes out() to stdout and err() to stderr with fwrite: the streams'
// buffering and byte order are those of printf/puts/fprintf on them.
// Stateless; one instance serves every thread.
ConsoleSink& stdio_sink();

// Keeps everything it is given, per stream, in order. Not shared between
// threads: one per call.
class CollectingSink final : public ConsoleSink {
 public:
  void out(std::string_view text) override { out_.append(text); }
  void err(std::string_view text) override { err_.append(text); }
  const std::string& out_text() const { return out_; }
  const std::string& err_text() const { return err_; }

 private:
  std::string out_, err_;
};

// Keeps the texts it is given in the order of the calls, with the stream of
// each, to hand them on later with replay(): a block of points computed on
// one thread records its lines here, and the blocks are replayed in index
// order, so the other sink gets the same calls (the same texts, in the same
// order, on the same streams) as if it had been given them directly. Not
// shared between threads.
class RecordingSink final : public ConsoleSink {
 public:
  void out(std::string_view text) override { add(text, false); }
  void err(std::string_view text) override { add(text, true); }
  // Hands every text to `to` in order, then forgets them.
  void replay(ConsoleSink& to);
  bool empty() const { return pieces_.empty(); }

 private:
  void add(std::string_view text, bool err);
  std::string text_;
  std::vector<std::pair<std::size_t, bool>> pieces_;  // length, stream (true: err)
};

// Drops everything (for callers that want the results without the text).
class SilentSink final : public ConsoleSink {
 public:
  void out(std::string_view) override {}
  void err(std::string_view) override {}
};

}  // namespace harvo
