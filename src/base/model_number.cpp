// Text to coordinate for the model readers (see model_number.h).
#include "base/model_number.h"

#include <boost/lexical_cast.hpp>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <system_error>

namespace harvo {
namespace {

// True when [p, end) is a plain decimal number: optional sign, digits with an
// optional point (at least one digit), optional exponent with digits.
bool plain_decimal(const char* p, const char* end) {
  if (p < end && (*p == '+' || *p == '-')) ++p;
  std::size_t digits = 0;
  while (p < end && *p >= '0' && *p <= '9') ++p, ++digits;
  if (p < end && *p == '.') {
    ++p;
    while (p < end && *p >= '0' && *p <= '9') ++p, ++digits;
  }
  if (digits == 0) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    std::size_t exp_digits = 0;
    while (p < end && *p >= '0' && *p <= '9') ++p, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return p == end;
}

}  // namespace

bool parse_model_number(const char* begin, std::size_t size, double& out) {
  const char* end = begin + size;
  if (plain_decimal(begin, end)) {
    const char* digits = (*begin == '+') ? begin + 1 : begin;
    double v;
    const std::from_chars_result r = std::from_chars(digits, end, v);
    // Subnormal results and a zero whose sign from_chars would lose go the
    // lexical_cast way, so that they come out as they always have.
    if (r.ec == std::errc() && r.ptr == end && (v == 0 || std::fabs(v) >= DBL_MIN) &&
        !(v == 0 && std::signbit(v) != (*begin == '-'))) {
      out = v;
      return true;
    }
  }
  try {
    out = boost::lexical_cast<double>(begin, size);
    return true;
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
}

}  // namespace harvo
