// A file of the io layer that reaches up into the operator layer. It must
// not compile: tests/CMakeLists.txt builds it and expects the header to be
// missing from the io layer's include path.
#include "operator/operator_core.h"

int upward_include_probe() { return 0; }
