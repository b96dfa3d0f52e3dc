// Exact repeats among a point's projected neighbours.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "operator/repeated_sites.h"

namespace {

std::size_t repeats(const std::vector<double>& xy) {
  std::vector<uint32_t> scratch;
  return harvo::repeated_sites(xy.data(), xy.size() / 2, scratch);
}

// count minus the number of classes of sites equal under ==, pair by pair.
std::size_t brute_force(const std::vector<double>& xy) {
  const std::size_t n = xy.size() / 2;
  std::size_t r = 0;
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t j = 0; j < k; ++j)
      if (xy[2 * j] == xy[2 * k] && xy[2 * j + 1] == xy[2 * k + 1]) {
        ++r;
        break;
      }
  return r;
}

}  // namespace

TEST(RepeatedSites, SmallCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> xy;
    std::size_t repeats;
  } cases[] = {
      {"none", {}, 0},
      {"one site", {1, 2}, 0},
      {"distinct", {1, 2, 2, 1, 1, 1, 2, 2}, 0},
      {"pair apart", {1, 2, 5, 5, 1, 2}, 1},
      {"three copies and a pair", {0.5, 3, 7, 7, 0.5, 3, 7, 7, 0.5, 3}, 3},
      {"x equal only", {1, 2, 1, 3, 1, 4}, 0},
      // 0.0 == -0.0: the four signs of the origin are one site.
      {"signed zeros", {0.0, 0.0, -0.0, 0.0, 0.0, -0.0, -0.0, -0.0}, 3},
      {"infinities", {inf, -inf, inf, -inf, -inf, inf}, 1},
      {"next double apart", {1, 1, std::nextafter(1.0, 2.0), 1}, 0},
      // NaN equals nothing, not even the same bits.
      {"NaN twice", {nan, 1, nan, 1}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(repeats(c.xy), c.repeats) << c.name;
}

// Sites drawn from a few values (both zeros among them), so that most repeat;
// sizes on both sides of the table's growth steps.
TEST(RepeatedSites, MatchesPairwiseComparisonOnSeededSets) {
  std::mt19937 rng(42);
  const double values[] = {0.0, -0.0, 1.0, -1.0, 0.25, 1e-300, 3.0e300};
  std::uniform_int_distribution<int> pick(0, 6);
  for (int n : {2, 7, 8, 9, 16, 17, 127, 128, 300}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> xy;
      for (int k = 0; k < 2 * n; ++k) xy.push_back(values[pick(rng)]);
      EXPECT_EQ(repeats(xy), brute_force(xy)) << n << " sites, trial " << trial;
    }
  }
}
