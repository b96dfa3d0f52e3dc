/*
 * Measures how much of each area survives printing in fixed-point text, then words the outcome.
 * One pass gathers the counts and extremes; the error and the warning are built from them, and at
 * most one of the two is non-empty for the same counts.
 */
#include "io/area_text.h"

#include <cstdio>
#include <cstring>

namespace harvo {

AreaTextLoss area_text_loss(const std::vector<double>& B) {
  AreaTextLoss loss;
  for (const double a : B) {
    if (a > loss.largest) loss.largest = a;
    // Written as a negation so that a NaN is skipped along with zero and negative values.
    if (!(a > 0)) continue;
    // 0 means that no positive area has been seen yet.
    if (loss.smallest == 0 || a < loss.smallest) loss.smallest = a;
    if (a >= 1e-15) continue;
    bool zero = false;
    // Only the tiniest values pay for the formatting: 4e-21 prints as all zeros, while 6e-21 ends
    // in a 1 and goes to few_digits.
    if (a < 1e-20) {  // the text decides: "%4.20f" rounds at the 20th decimal
      char text[64];
      std::snprintf(text, sizeof text, "%4.20f", a);
      zero = std::strcmp(text, "0.00000000000000000000") == 0;
    }
    if (zero)
      ++loss.written_as_zero;
    else
      ++loss.few_digits;
  }
  return loss;
}

std::string area_text_error(const AreaTextLoss& loss, std::size_t n, const char* program) {
  if (loss.written_as_zero == 0) return "";
  char line[512];
  std::snprintf(line, sizeof line,
                "%s: %zu of the %zu areas are below 5e-21 and the B file's 20 decimals would "
                "write them as 0 (smallest %.3g, largest %.3g); scale the model up: Q does not "
                "change with the scale, B grows with its square",
                program, loss.written_as_zero, n, loss.smallest, loss.largest);
  return line;
}

std::string area_text_warning(const AreaTextLoss& loss, std::size_t n, const char* program) {
  if (loss.written_as_zero != 0 || loss.few_digits == 0) return "";
  char line[512];
  std::snprintf(line, sizeof line,
                "%s: warning: %zu of the %zu areas are below 1e-15 and keep fewer than 6 "
                "significant digits in the B file's 20 decimals (smallest %.3g); scale the model "
                "up for full precision",
                program, loss.few_digits, n, loss.smallest);
  return line;
}

}  // namespace harvo
