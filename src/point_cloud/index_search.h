// Kd-tree over point indices: the tree stores 32-bit keys and reads the
// coordinates through a property map, so every reported neighbour comes with
// its key. Bucket size 10, aspect ratio 3, extended nodes, points cache.
#pragma once

#include "point_cloud.h"

#include <CGAL/Kd_tree.h>
#include <CGAL/Search_traits_adapter.h>
#include <CGAL/Search_traits_d.h>

#include <boost/property_map/property_map.hpp>

#include <cstdint>
#include <vector>

// key -> (*points)[key]
struct KeyedPointMap {
  typedef uint32_t key_type;
  typedef Point_d value_type;
  typedef const Point_d& reference;
  typedef boost::readable_property_map_tag category;
  const std::vector<Point_d>* points;
  friend reference get(const KeyedPointMap& m, key_type k) { return (*m.points)[k]; }
};

typedef CGAL::Search_traits_d<Kernel_d> PointTraits;
typedef CGAL::Search_traits_adapter<uint32_t, KeyedPointMap, PointTraits> KeyedTraits;
typedef CGAL::Fair<KeyedTraits> KeyedSplitter;
// With the points cache, a point of a partly covered leaf is inside a fuzzy
// sphere exactly when its squared distance is strictly below r^2.
typedef CGAL::Kd_tree<KeyedTraits, KeyedSplitter, CGAL::Tag_true, CGAL::Tag_true> KeyedTree;

inline KeyedSplitter keyed_splitter() { return KeyedSplitter(10, 3.0); }
