// A path as it is printed inside a one-line message.
#pragma once

#include <string>

namespace harvo {

// `path` with every control character (bytes 0x01-0x1f and 0x7f) replaced
// by a visible escape: "\n", "\r", "\t", or "\xHH" for the others, so that
// a newline in a file name cannot split a message into two lines. Other
// bytes (UTF-8 included) are kept as they are.
std::string printable_path(const std::string& path);

}  // namespace harvo
