// Spatial search over point keys: a kd-tree (Fair splitter, bucket size 10,
// aspect ratio 3, extended nodes, points cache) that stores 32-bit keys and
// reads the coordinates of locations[key], so every reported neighbour comes
// with its key. Three-dimensional clouds get a tree of static dimension
// (same splits, same order of results, inline bounding boxes); other
// dimensions a dynamic one.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "cloud/point_cloud.h"

namespace harvo {

class KeyedSearch {
 public:
  virtual ~KeyedSearch() {}

  // Keys of the locations inside the fuzzy sphere (centre, radius r,
  // fuzziness eps), in the tree's order. A location of a partly covered leaf
  // is inside exactly when its squared distance is strictly below r^2.
  virtual void fuzzy_sphere(const Point_d& centre, double r, double eps,
                            std::vector<uint32_t>& keys) const = 0;

  // The k nearest locations (approximation factor eps) as (key, squared
  // distance), nearest first.
  virtual void nearest(const Point_d& query, unsigned k, double eps,
                       std::vector<std::pair<uint32_t, double>>& found) const = 0;

  // The keys in the tree's own order: leaf by leaf, the lower side of a
  // split first, the order in which a search reports them.
  virtual std::vector<uint32_t> tree_order() const = 0;

  // Makes each key its position in tree_order(), the coordinates of key p
  // then read from in_tree_order[p] (which must hold the coordinates of
  // the p-th key of tree_order() and outlive the tree): the same tree with
  // other keys. False when that could not be done (the tree is then of no
  // use and must be built again); the tree must not be empty.
  virtual bool key_by_tree_order(const std::vector<Point_d>& in_tree_order) = 0;

  // A tree over all of `locations` (which must outlive it); keys are the
  // positions in that array. Built on up to `threads` threads: the same
  // tree (splits, leaves, order of results) for every number.
  static std::unique_ptr<KeyedSearch> build(const std::vector<Point_d>& locations,
                                            unsigned threads = 1);
  // A tree built from the keys `keys` in that order, the coordinates of key
  // k being locations[k]: the build depends only on the sequence of
  // coordinates, so two builds whose sequences are equal give the same tree
  // (splits, leaves, order of results), each reporting its own keys.
  static std::unique_ptr<KeyedSearch> build(const std::vector<Point_d>& locations,
                                            std::vector<uint32_t> keys, unsigned threads);
};

}  // namespace harvo
