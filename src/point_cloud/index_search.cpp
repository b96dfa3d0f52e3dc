#include "point_cloud/index_search.h"

#include <CGAL/Euclidean_distance.h>
#include <CGAL/Fuzzy_sphere.h>
#include <CGAL/Kd_tree.h>
#include <CGAL/Orthogonal_k_neighbor_search.h>
#include <CGAL/Search_traits_adapter.h>
#include <CGAL/Search_traits_d.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <boost/property_map/property_map.hpp>
#include <stdexcept>

namespace harvo {

namespace {

// key -> (**points)[key]: the copies of the map inside the tree read the
// array the search object points them to (see key_by_tree_order).
struct KeyedPointMap {
  typedef uint32_t key_type;
  typedef Point_d value_type;
  typedef const Point_d& reference;
  typedef boost::readable_property_map_tag category;
  const std::vector<Point_d>* const* points;
  friend reference get(const KeyedPointMap& m, key_type k) { return (**m.points)[k]; }
};

template <class Dimension>
class Search final : public KeyedSearch {
  typedef CGAL::Search_traits_d<Kernel_d, Dimension> Base;
  typedef CGAL::Search_traits_adapter<uint32_t, KeyedPointMap, Base> Traits;
  typedef CGAL::Fair<Traits> Splitter;
  typedef CGAL::Kd_tree<Traits, Splitter, CGAL::Tag_true, CGAL::Tag_true> Tree;
  typedef CGAL::Fuzzy_sphere<Traits> Sphere;
  typedef CGAL::Distance_adapter<uint32_t, KeyedPointMap, CGAL::Euclidean_distance<Base>> Distance;
  typedef CGAL::Orthogonal_k_neighbor_search<Traits, Distance, Splitter, Tree> KNN;

 public:
  Search(const std::vector<Point_d>& locations, std::vector<uint32_t> keys, unsigned threads)
      : locations_(&locations), map_{&locations_}, traits_(map_), keys_(std::move(keys)) {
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
    tree_->search(std::back_inserter(keys), Sphere(centre, r, eps, traits_));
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
    locations_ = &in_tree_order;
    std::vector<uint32_t>().swap(keys_);
    // Should a search not report those keys, say so (the caller builds again).
    std::vector<uint32_t> found;
    for (uint32_t k : {uint32_t(0), position / 2, position - 1}) {
      found.clear();
      tree_->search(std::back_inserter(found), Sphere(in_tree_order[k], 1e-150, 0.0, traits_));
      if (std::find(found.begin(), found.end(), k) == found.end()) return false;
    }
    return true;
  }

  void nearest(const Point_d& query, unsigned k, double eps,
               std::vector<std::pair<uint32_t, double>>& found) const override {
    KNN search(*tree_, query, k, eps, true, Distance(map_));
    for (auto it = search.begin(); it != search.end(); ++it)
      found.emplace_back(it->first, it->second);
  }

 private:
  const std::vector<Point_d>* locations_;
  KeyedPointMap map_;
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
    return std::make_unique<Search<CGAL::Dimension_tag<3>>>(locations, std::move(keys), threads);
  return std::make_unique<Search<CGAL::Dynamic_dimension_tag>>(locations, std::move(keys), threads);
}

}  // namespace harvo
