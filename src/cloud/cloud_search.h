// The search structures over a cloud, built once per run and shared by the
// average spacing and the generator's rows: the groups of equal points, one
// location per group, and a kd-tree over those locations.
//
// The tree's keys are slots: the groups numbered in the tree's own order
// (leaf by leaf), so that the groups a search reports come in ascending
// slots, mostly in runs, and what is stored by slot (the members, their
// coordinates) is read in memory order. The tree is the one built over the
// locations in group order (the same splits and the same order of results);
// only its keys differ.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cloud/distinct_points.h"
#include "cloud/index_search.h"
#include "cloud/point_cloud.h"

namespace harvo {

class CloudSearch {
 public:
  // Groups the points (O(n log n)) and builds the tree over one copy of each
  // distinct location (O(n log n)). `points`
  // must outlive this object and stay unchanged. An allocation failure
  // propagates (nothing is leaked). The sort and the tree builds run on up
  // to `threads` threads; the structures are the same for every number.
  explicit CloudSearch(const std::vector<VPCloud>& points, unsigned threads = 1);

  const std::vector<VPCloud>& points() const { return *points_; }
  // Group g's location is locations()[g]; its members groups().member[...].
  const DistinctPoints& groups() const { return groups_; }
  const std::vector<Point_d>& locations() const { return locations_; }
  // Keys of the tree are slots.
  const KeyedSearch& tree() const { return *tree_; }
  // The group at each slot, and the slot of each group.
  const std::vector<uint32_t>& slot_group() const { return slot_group_; }
  const std::vector<uint32_t>& group_slot() const { return group_slot_; }
  // The members of the group at slot s, ascending:
  // slot_member()[slot_start()[s]] ... slot_member()[slot_start()[s+1]-1].
  const std::vector<uint32_t>& slot_start() const { return slot_start_; }
  const std::vector<uint32_t>& slot_member() const { return slot_member_; }
  std::size_t slot_size(std::size_t s) const { return slot_start_[s + 1] - slot_start_[s]; }

 private:
  const std::vector<VPCloud>* points_;
  DistinctPoints groups_;
  std::vector<Point_d> locations_, slot_locations_;
  std::vector<uint32_t> slot_group_, group_slot_, slot_start_, slot_member_;
  std::unique_ptr<KeyedSearch> tree_;
};

// The per-point terms of the average spacing (PCloud::average_size) for the
// points begin ... end-1 (end limited to the cloud's size), in index order:
// term i is the mean Euclidean distance of point i to its k nearest points,
// itself and its copies included, found by an approximate k-NN search
// (eps SearchConstants::kSearchEps); 0 when the search finds none. Prints nothing.
std::vector<double> spacing_terms(const CloudSearch& search, unsigned k, std::size_t begin,
                                  std::size_t end);

// The same terms for the points points[0] ... points[count-1] (indices
// below the cloud's size), in that order.
std::vector<double> spacing_terms_of(const CloudSearch& search, unsigned k, const uint32_t* points,
                                     std::size_t count);

// The average spacing of n points from all their terms: 0 + term 0 + term 1
// + ... in index order, divided by n (NaN for n = 0). Callers that compute
// the terms in pieces get PCloud::average_size's bits by gathering them in
// index order first.
double average_of_spacing_terms(const std::vector<double>& terms);

}  // namespace harvo
