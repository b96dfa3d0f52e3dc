// The linear-algebra and file utilities under their published name: result-
// file writers, plain readers, dense conversion of triplet matrices with a
// general eigen solver, and the Voronoi cell area of a 2-D site. Each lives in
// its own header, included here; new code includes the one it needs.
#pragma once

#include "compat/dense.h"
#include "compat/plain_readers.h"
#include "operator/voronoi_cell_area.h"
#include "io/writers.h"

// No data; every utility of this module is a free function. Kept for library
// users who name the class.
class lapackUtil {
 public:
  lapackUtil();
  ~lapackUtil();
};
