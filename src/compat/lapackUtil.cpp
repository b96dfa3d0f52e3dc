// The published lapackUtil class: no data, nothing to do.
#include "compat/lapackUtil.h"

lapackUtil::lapackUtil() {}

lapackUtil::~lapackUtil() {}
