// Control characters of a path made visible for one-line messages.
#include "base/printable_path.h"

namespace harvo {

std::string printable_path(const std::string& path) {
  static const char hex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(path.size());
  for (const char ch : path) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative, fail the test for 0x20
    // and be escaped; the unsigned value keeps it.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      shown += ch;
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else {
      // High nibble first, so 0x1b becomes \x1b.
      shown += "\\x";
      shown += hex[c >> 4];
      shown += hex[c & 15];
    }
  }
  return shown;
}

}  // namespace harvo
