// The order in which a pass over the points visits a range of indices: the
// range is cut into parts of consecutive indices, and each part's points are
// visited in the search's member order (CloudSearch::slot_member: slot by
// slot, the tree's leaves), so that one point's neighbours and search path
// are mostly those of the point before, in the cache. The visits are grouped
// in blocks for the threads, none across two parts; when a part's last block
// is done, the part's results can be handed on in index order. The console
// lines of the visited points are kept with their indices (PointNotes) and
// handed on part by part in index order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/console_sink.h"

namespace harvo {

struct VisitOrder {
  // The first index of the range and the indices per part: part c holds
  // lo + c*part ... min(hi, lo + (c+1)*part) - 1.
  std::size_t lo = 0, part = 1;
  // The indices of the range, part after part, each part in member order.
  std::vector<uint32_t> visit;
  // Block b visits visit[begin[b]] ... visit[begin[b+1]-1]; begin has one
  // entry more than there are blocks.
  std::vector<std::size_t> begin;
  // Per block: true when it is the last block of its part.
  std::vector<char> closes_part;

  std::size_t blocks() const { return closes_part.size(); }
};

// The visits of the indices lo ... hi-1 (lo <= hi <= member.size(), member
// a permutation of 0 ... member.size()-1) in `parts` parts of at least
// `block` indices each (fewer parts when the range is small), in blocks of
// at most `block` visits. O(member.size()) time, O(hi - lo) memory;
// std::bad_alloc propagates.
VisitOrder visit_in_parts(const std::vector<uint32_t>& member, std::size_t lo, std::size_t hi,
                          std::size_t parts, std::size_t block);

// The console lines of one block's points, each point that printed anything
// with its index, in visit order.
typedef std::vector<std::pair<uint32_t, RecordingSink>> PointNotes;

// Hands the lines of notes[first] ... notes[last] to `to` in index order
// (a point's own lines in their order) and empties those blocks' notes.
// The second form calls before(to, i) ahead of the lines of each index i of
// from ... to_end-1, whether or not i printed anything; the notes' indices
// must lie in that range.
void replay_in_index_order(std::vector<PointNotes>& notes, std::size_t first, std::size_t last,
                           ConsoleSink& to);
void replay_in_index_order(std::vector<PointNotes>& notes, std::size_t first, std::size_t last,
                           ConsoleSink& to, std::size_t from, std::size_t to_end,
                           void (*before)(ConsoleSink& to, std::size_t i));

}  // namespace harvo
