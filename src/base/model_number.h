// The one rule by which harvo's model readers turn a field of text into a
// coordinate, so that the same number gives the same double in every format.
#pragma once

#include <cstddef>

namespace harvo {

// Reads the whole of [begin, begin + size) as a double by the rules of Boost's
// lexical_cast: plain decimal numbers (optional sign, digits with an optional
// point, optional exponent) through std::from_chars, which rounds correctly
// as the stream conversion behind lexical_cast does, so both give the same
// double; everything else (inf, nan, out-of-range and subnormal values,
// non-numbers) through lexical_cast itself. Returns false, leaving `out` as
// it was, when the text is not a number by those rules.
bool parse_model_number(const char* begin, std::size_t size, double& out);

}  // namespace harvo
