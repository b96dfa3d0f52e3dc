// Repeats among projected sites, counted in a small open-addressing table of
// the sites' bit patterns.
#include "operator/repeated_sites.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace harvo {

namespace {

// The bit pattern of v with -0.0 read as 0.0: for numbers that are not NaN,
// equal patterns <=> equal values.
inline uint64_t key_bits(double v) {
  if (v == 0.0) return 0;
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The order-based count, for sets that hold a NaN: the comparison is then no
// strict weak order and the count is whatever this sort leaves adjacent.
std::size_t repeated_by_sorting(const double* xy, std::size_t count, std::vector<uint32_t>& order) {
  order.resize(count);
  for (uint32_t k = 0; k < count; ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [xy](uint32_t a, uint32_t b) {
    if (xy[2 * a] < xy[2 * b]) return true;
    if (xy[2 * b] < xy[2 * a]) return false;
    return xy[2 * a + 1] < xy[2 * b + 1];
  });
  std::size_t repeats = 0;
  for (std::size_t k = 1; k < count; ++k)
    if (xy[2 * order[k]] == xy[2 * order[k - 1]] &&
        xy[2 * order[k] + 1] == xy[2 * order[k - 1] + 1])
      ++repeats;
  return repeats;
}

}  // namespace

std::size_t repeated_sites(const double* xy, std::size_t count, std::vector<uint32_t>& scratch) {
  for (std::size_t k = 0; k < 2 * count; ++k)
    if (std::isnan(xy[k])) return repeated_by_sorting(xy, count, scratch);

  // Slots hold site index + 1 (0: empty); at most half of them are used.
  std::size_t size = 16;
  while (size < 2 * count) size *= 2;
  const std::size_t mask = size - 1;
  scratch.assign(size, 0);
  std::size_t repeats = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const uint64_t kx = key_bits(xy[2 * k]);
    const uint64_t ky = key_bits(xy[2 * k + 1]);
    uint64_t h = (kx ^ (ky * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
    std::size_t s = static_cast<std::size_t>(h >> 40) & mask;
    for (;; s = (s + 1) & mask) {
      const uint32_t at = scratch[s];
      if (at == 0) {
        scratch[s] = static_cast<uint32_t>(k + 1);
        break;
      }
      if (key_bits(xy[2 * (at - 1)]) == kx && key_bits(xy[2 * (at - 1) + 1]) == ky) {
        ++repeats;
        break;
      }
    }
  }
  return repeats;
}

}  // namespace harvo
