// The visits of a pass over the points (see visit_order.h).
#include "operator/visit_order.h"

#include <algorithm>

namespace harvo {

VisitOrder visit_in_parts(const std::vector<uint32_t>& member, std::size_t lo, std::size_t hi,
                          std::size_t parts, std::size_t block) {
  VisitOrder order;
  const std::size_t count = hi - lo;
  order.lo = lo;
  // Rounded up, so that the parts cover the whole range. For lo = 100, hi = 110, parts = 3, block
  // = 2 this gives max(2, 12 / 3) = 4 indices per part, hence 3 parts of 4, 4 and 2.
  order.part = std::max(block, (count + parts - 1) / std::max<std::size_t>(parts, 1));
  const std::size_t used = (count + order.part - 1) / order.part;
  order.visit.resize(count);
  {
    // Counting sort of the member order by part: stable, so each part keeps
    // the member order.
    std::vector<std::size_t> at(used + 1, 0);
    for (uint32_t j : member)
      if (j >= lo && j < hi) ++at[(j - lo) / order.part + 1];
    // Counts were entered one place up, so after this sum at[c] is the first free position of part
    // c; the next loop advances it.
    for (std::size_t c = 0; c < used; ++c) at[c + 1] += at[c];
    for (uint32_t j : member)
      if (j >= lo && j < hi) order.visit[at[(j - lo) / order.part]++] = j;
  }
  order.begin.assign(1, 0);
  for (std::size_t c = 0; c < used; ++c) {
    const std::size_t end = std::min(count, (c + 1) * order.part);
    // Each part starts where the previous one's last block ended, so no block straddles two parts.
    // In the example begin becomes 0, 2, 4, 6, 8, 10 and closes_part 0, 1, 0, 1, 1. An empty range
    // leaves begin = {0} and no blocks.
    while (order.begin.back() < end) {
      order.begin.push_back(std::min(end, order.begin.back() + block));
      order.closes_part.push_back(order.begin.back() == end);
    }
  }
  return order;
}

namespace {

// The pointers lead into notes, so those blocks must stay unchanged until the lines are replayed.
std::vector<std::pair<uint32_t, RecordingSink>*> sorted_notes(std::vector<PointNotes>& notes,
                                                              std::size_t first,
                                                              std::size_t last) {
  std::vector<std::pair<uint32_t, RecordingSink>*> lines;
  for (std::size_t b = first; b <= last; ++b)
    for (auto& note : notes[b]) lines.push_back(&note);
  std::sort(lines.begin(), lines.end(),
            [](const std::pair<uint32_t, RecordingSink>* x,
               const std::pair<uint32_t, RecordingSink>* y) { return x->first < y->first; });
  return lines;
}

void forget(std::vector<PointNotes>& notes, std::size_t first, std::size_t last) {
  // Swapping with a temporary releases the memory, where clear() would keep the capacity.
  for (std::size_t b = first; b <= last; ++b) PointNotes().swap(notes[b]);
}

}  // namespace

void replay_in_index_order(std::vector<PointNotes>& notes, std::size_t first, std::size_t last,
                           ConsoleSink& to) {
  for (auto* note : sorted_notes(notes, first, last)) note->second.replay(to);
  forget(notes, first, last);
}

void replay_in_index_order(std::vector<PointNotes>& notes, std::size_t first, std::size_t last,
                           ConsoleSink& to, std::size_t from, std::size_t to_end,
                           void (*before)(ConsoleSink& to, std::size_t i)) {
  const std::vector<std::pair<uint32_t, RecordingSink>*> lines = sorted_notes(notes, first, last);
  std::size_t next = 0;
  for (std::size_t i = from; i < to_end; ++i) {
    before(to, i);
    // next only moves past a line whose index equals i: an index below from would hold back all
    // later lines, and forget would then drop them unprinted.
    for (; next < lines.size() && lines[next]->first == i; ++next) lines[next]->second.replay(to);
  }
  forget(notes, first, last);
}

}  // namespace harvo
