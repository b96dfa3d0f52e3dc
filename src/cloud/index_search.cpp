#include "cloud/index_search.h"

#include <CGAL/Euclidean_distance.h>
#include <CGAL/Fuzzy_sphere.h>
#include <CGAL/Kd_tree.h>
#include <CGAL/Orthogonal_k_neighbor_search.h>
#include <CGAL/Search_traits.h>
#include <CGAL/Search_traits_adapter.h>
#include <CGAL/Search_traits_d.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <boost/property_map/property_map.hpp>
#include <stdexcept>

namespace harvo {

namespace {

// The coordinates of one location of a three-dimensional cloud, held inline:
// the tree's build reads them from one flat array instead of through each
// Point_d's own block.
struct Point3 {
  double c[3];
};

struct Point3Coordinates {
  typedef const double* result_type;
  const double* operator()(const Point3& p) const { return p.c; }
  const double* operator()(const Point3& p, int) const { return p.c + 3; }
};

// How a tree keeps its locations. Dynamic dimension: the caller's Point_d,
// read where they are. Dimension three: a copy as Point3. Either way the
// tree sees the same coordinates in the same sequence, so it makes the same
// splits and reports in the same order.
struct DynamicLocations {
  typedef CGAL::Search_traits_d<Kernel_d, CGAL::Dynamic_dimension_tag> Base;
  typedef Point_d Location;
  static const std::vector<Location>* use(const std::vector<Point_d>& in, std::vector<Location>&) {
    return &in;
  }
  static const Point_d& location(const Point_d& p) { return p; }
};

struct FlatLocations3 {
  typedef CGAL::Search_traits<double, Point3, const double*, Point3Coordinates,
                              CGAL::Dimension_tag<3>>
      Base;
  typedef Point3 Location;
  static const std::vector<Location>* use(const std::vector<Point_d>& in,
                                          std::vector<Location>& own) {
    std::vector<Location> flat(in.size());
    for (std::size_t k = 0; k < in.size(); ++k) flat[k] = location(in[k]);
    own.swap(flat);
    return &own;
  }
  static Point3 location(const Point_d& p) { return Point3{{p[0], p[1], p[2]}}; }
};

// key -> (**points)[key]: the copies of the map inside the tree read the
// array the search object points them to (see key_by_tree_order).
template <class Location>
struct KeyedPointMap {
  typedef uint32_t key_type;
  typedef Location value_type;
  typedef const Location& reference;
  typedef boost::readable_property_map_tag category;
  const std::vector<Location>* const* points;
  friend reference get(const KeyedPointMap& m, key_type k) { return (**m.points)[k]; }
};

template <class Locations>
class Search final : public KeyedSearch {
  typedef typename Locations::Base Base;
  typedef typename Locations::Location Location;
  typedef KeyedPointMap<Location> Map;
  typedef CGAL::Search_traits_adapter<uint32_t, Map, Base> Traits;
  typedef CGAL::Fair<Traits> Splitter;
  typedef CGAL::Kd_tree<Traits, Splitter, CGAL::Tag_true, CGAL::Tag_true> Tree;
  typedef CGAL::Fuzzy_sphere<Traits> Sphere;
  typedef CGAL::Distance_adapter<uint32_t, Map, CGAL::Euclidean_distance<Base>> Distance;
  typedef CGAL::Orthogonal_k_neighbor_search<Traits, Distance, Splitter, Tree> KNN;

 public:
  Search(const std::vector<Point_d>& locations, std::vector<uint32_t> keys, unsigned threads)
      : locations_(Locations::use(locations, own_)),
        map_{&locations_},
        traits_(map_),
        keys_(std::move(keys)) {
    tree_ = std::make_unique<Tree>(keys_.begin(), keys_.end(), Splitter(10, 3.0), traits_);
    if (keys_.empty()) return;
    if (threads > 1) {
      // The two halves of a node are split on two threads; each split is
      // the one the sequential build makes.
      try {
        tbb::task_arena arena(static_cast<int>(threads));
        arena.execute([&] { tree_->template build<CGAL::Parallel_tag>(); });
        return;
      } catch (const std::runtime_error&) {
        // No threads to be had (TBB could not start them): built again on
        // this one.
        tree_ = std::make_unique<Tree>(keys_.begin(), keys_.end(), Splitter(10, 3.0), traits_);
      }
    }
    tree_->build();
  }

  void fuzzy_sphere(const Point_d& centre, double r, double eps,
                    std::vector<uint32_t>& keys) const override {
    tree_->search(std::back_inserter(keys),
                  Sphere(Locations::location(centre), r, eps, traits_));
  }

  std::vector<uint32_t> tree_order() const override {
    return std::vector<uint32_t>(tree_->begin(), tree_->end());
  }

  bool key_by_tree_order(const std::vector<Point_d>& in_tree_order) override {
    if (in_tree_order.size() != tree_->size()) return false;
    // The tree reports the keys it keeps in its own order (what begin()
    // shows, a vector of its own): each becomes its position there.
    uint32_t position = 0;
    for (auto it = tree_->begin(); it != tree_->end(); ++it)
      const_cast<uint32_t&>(*it) = position++;
    locations_ = Locations::use(in_tree_order, own_);
    std::vector<uint32_t>().swap(keys_);
    // Should a search not report those keys, say so (the caller builds again).
    std::vector<uint32_t> found;
    for (uint32_t k : {uint32_t(0), position / 2, position - 1}) {
      found.clear();
      tree_->search(std::back_inserter(found),
                    Sphere(Locations::location(in_tree_order[k]), 1e-150, 0.0, traits_));
      if (std::find(found.begin(), found.end(), k) == found.end()) return false;
    }
    return true;
  }

  void nearest(const Point_d& query, unsigned k, double eps,
               std::vector<std::pair<uint32_t, double>>& found) const override {
    KNN search(*tree_, Locations::location(query), k, eps, true, Distance(map_));
    for (auto it = search.begin(); it != search.end(); ++it)
      found.emplace_back(it->first, it->second);
  }

 private:
  std::vector<Location> own_;
  const std::vector<Location>* locations_;
  Map map_;
  Traits traits_;
  std::vector<uint32_t> keys_;
  std::unique_ptr<Tree> tree_;
};

}  // namespace

std::unique_ptr<KeyedSearch> KeyedSearch::build(const std::vector<Point_d>& locations,
                                                unsigned threads) {
  std::vector<uint32_t> keys(locations.size());
  for (uint32_t k = 0; k < keys.size(); ++k) keys[k] = k;
  return build(locations, std::move(keys), threads);
}

std::unique_ptr<KeyedSearch> KeyedSearch::build(const std::vector<Point_d>& locations,
                                                std::vector<uint32_t> keys, unsigned threads) {
  if (!locations.empty() && locations[0].dimension() == 3)
    return std::make_unique<Search<FlatLocations3>>(locations, std::move(keys), threads);
  return std::make_unique<Search<DynamicLocations>>(locations, std::move(keys), threads);
}

}  // namespace harvo
