// What the B file's text keeps of the areas.
//
// B is written as "%4.20f " per area: twenty decimals, whatever the size of
// the number. An area below 5e-21 is written as 0 and one below 1e-15 keeps
// fewer than six significant digits. Q does not change when the model is
// scaled and B grows with the square of the scale, so a model in too small a
// unit has a B file that says less than the computation knew (all zeros for
// a cloud of spacing 1e-11). The programs check before writing.
#ifndef HARVO_LINALG_AREA_TEXT_H
#define HARVO_LINALG_AREA_TEXT_H

#include <cstddef>
#include <string>
#include <vector>

namespace harvo {

struct AreaTextLoss {
  std::size_t written_as_zero = 0;  // positive areas whose text is 0.000...0
  std::size_t few_digits = 0;       // other positive areas below 1e-15
  double smallest = 0;              // the smallest positive area (0 if none)
  double largest = 0;               // the largest area
};

// Counts, for the areas `B` (units: the model's length squared), the ones the
// B file's fixed-point text would write as zero or with fewer than six
// significant digits. Exact: an area counts as written as zero when its text
// is all zeros. O(n), no allocation.
AreaTextLoss area_text_loss(const std::vector<double>& B);

// The line a program (`program`: its name, the line's first word) prints on
// standard error when some area would be written as 0 (the run then writes
// nothing), or "" when none would. No line end.
std::string area_text_error(const AreaTextLoss& loss, std::size_t n, const char* program = "harvo");

// The warning line when some areas keep fewer than six significant digits
// but none is written as 0, or "" when all keep six or more. No line end.
std::string area_text_warning(const AreaTextLoss& loss, std::size_t n,
                              const char* program = "harvo");

}  // namespace harvo

#endif  // HARVO_LINALG_AREA_TEXT_H
