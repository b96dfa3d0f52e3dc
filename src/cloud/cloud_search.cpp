#include "cloud/cloud_search.h"

#include <cmath>

#include "cloud/search_constants.h"

namespace harvo {

CloudSearch::CloudSearch(const std::vector<VPCloud>& points, unsigned threads)
    : points_(&points), groups_(group_equal_points(points, threads)) {
  // A kd-tree cannot split a bucket of more equal points than its bucket
  // size: one location per group, a reported location stands for all its
  // copies.
  const std::size_t groups = groups_.groups();
  locations_.reserve(groups);
  for (uint32_t rep : groups_.representative) locations_.push_back(points[rep].point);
  // The slots are the tree's order of the groups: its keys become slots.
  tree_ = KeyedSearch::build(locations_, threads);
  slot_group_ = tree_->tree_order();
  group_slot_.resize(groups);
  slot_locations_.reserve(groups);
  for (uint32_t s = 0; s < groups; ++s) {
    group_slot_[slot_group_[s]] = s;
    slot_locations_.push_back(locations_[slot_group_[s]]);
  }
  // Should the keys not change in place, a second build over the same
  // coordinates in the same sequence gives the same tree, keyed by slot.
  if (groups > 0 && !tree_->key_by_tree_order(slot_locations_)) {
    tree_.reset();
    tree_ = KeyedSearch::build(slot_locations_, group_slot_, threads);
  }
  slot_start_.reserve(groups + 1);
  slot_member_.reserve(points.size());
  slot_start_.push_back(0);
  for (uint32_t g : slot_group_) {
    for (uint32_t m = groups_.start[g]; m < groups_.start[g + 1]; ++m)
      slot_member_.push_back(groups_.member[m]);
    slot_start_.push_back(static_cast<uint32_t>(slot_member_.size()));
  }
}

namespace {

// Term of point i (see spacing_terms); `found` is scratch.
double spacing_term(const CloudSearch& search, unsigned k, std::size_t i,
                    std::vector<std::pair<uint32_t, double>>& found) {
  found.clear();
  search.tree().nearest(search.points()[i].point, k, SearchConstants::kSearchEps, found);
  double sum = 0.0;
  unsigned m = 0;
  // Each reported location counts once per copy, at the same distance.
  for (auto it = found.begin(); it != found.end() && m < k; ++it) {
    const double d = std::sqrt(it->second);
    for (std::size_t c = search.slot_size(it->first); c > 0 && m < k; --c) {
      sum += d;
      ++m;
    }
  }
  return m > 0 ? sum / m : 0.0;
}

}  // namespace

std::vector<double> spacing_terms(const CloudSearch& search, unsigned k, std::size_t begin,
                                  std::size_t end) {
  std::vector<double> terms;
  if (end > search.points().size()) end = search.points().size();
  if (begin >= end) return terms;
  terms.reserve(end - begin);
  std::vector<std::pair<uint32_t, double>> found;
  for (std::size_t i = begin; i < end; ++i) terms.push_back(spacing_term(search, k, i, found));
  return terms;
}

std::vector<double> spacing_terms_of(const CloudSearch& search, unsigned k, const uint32_t* points,
                                     std::size_t count) {
  std::vector<double> terms;
  terms.reserve(count);
  std::vector<std::pair<uint32_t, double>> found;
  for (std::size_t c = 0; c < count; ++c)
    terms.push_back(spacing_term(search, k, points[c], found));
  return terms;
}

double average_of_spacing_terms(const std::vector<double>& terms) {
  // Adding a term of 0 leaves the positive running total as it is, so this
  // is the sum of the terms of the points with a neighbour, in index order.
  double total = 0.0;
  for (double t : terms) total += t;
  return total / terms.size();
}

}  // namespace harvo
