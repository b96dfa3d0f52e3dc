// Whether a text model may end inside its last point.
#include "io/cut_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/console_sink.h"
#include "io/io_messages.h"
#include "io/point_formats.h"

namespace harvo {

namespace {

// The bytes of the file's last line (after its last '\n'), at most `most`;
// false when the file cannot be read or is not a regular file.
bool last_line(const std::string& path, std::string& line, bool& line_end) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    const off_t most = 64 * 1024;
    const off_t start = st.st_size > most ? st.st_size - most : 0;
    std::vector<char> tail(static_cast<std::size_t>(st.st_size - start));
    std::size_t got = 0;
    while (ok && got < tail.size()) {
      const ssize_t r = ::pread(fd, tail.data() + got, tail.size() - got, start + got);
      if (r <= 0) ok = false;
      else got += static_cast<std::size_t>(r);
    }
    if (ok) {
      line_end = tail.empty() || tail.back() == '\n';
      std::size_t from = tail.size();
      while (from > 0 && tail[from - 1] != '\n') --from;
      line.assign(tail.begin() + from, tail.end());
    }
  }
  ::close(fd);
  return ok;
}

bool has_field(const std::string& text, std::size_t from) {
  for (std::size_t k = from; k < text.size(); ++k)
    if (text[k] != ' ' && text[k] != '\t' && text[k] != '\r') return true;
  return false;
}

}  // namespace

std::string cut_last_vertex_note(const std::string& path) {
  const PointFormat format = point_format_of(path);
  if (format != PointFormat::none && format != PointFormat::obj && format != PointFormat::xyz)
    return "";
  std::string line;
  bool line_end = true;
  if (!last_line(path, line, line_end) || line_end) return "";
  bool vertex = false;
  if (format == PointFormat::none)
    vertex = line.compare(0, 6, "Vertex") == 0;
  else if (format == PointFormat::obj)
    vertex = line.size() > 1 && line[0] == 'v' && (line[1] == ' ' || line[1] == '\t');
  else
    vertex = line[0] != '#' && has_field(line, 0);
  if (!vertex) return "";
  return formatted(msg::kCutLastVertexFormat, path.c_str());
}

}  // namespace harvo
