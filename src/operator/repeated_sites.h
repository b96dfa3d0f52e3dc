// How many of a point's projected neighbours repeat an earlier one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace harvo {

// The number of exact repeats among `count` 2-D sites given as x, y pairs
// (xy[2k], xy[2k+1]): count minus the number of distinct sites, where two
// sites are the same when x == x' and y == y' (so 0.0 and -0.0 are one
// value). A site with a NaN coordinate equals no site; when one is present the
// count is the one given by sorting the sites by (x, y) and counting the
// neighbours in that order that compare equal. `scratch` is working space
// kept by the caller between calls. Cost: O(count) expected.
std::size_t repeated_sites(const double* xy, std::size_t count, std::vector<uint32_t>& scratch);

}  // namespace harvo
