// The published lapackUtil class: no data, nothing to do.
#include "linalg/lapackUtil.h"

lapackUtil::lapackUtil() {}

lapackUtil::~lapackUtil() {}
