// A compact code for the slots (CloudSearch) one search reports, kept
// between the passes of the streamed operator: the number of runs of
// consecutive slots, then for each run the distance of its first slot from
// the end of the run before (zigzag coded: it may go back) and its length,
// all as base-128 varints. A search reports its slots in ascending runs, so
// a row of ~150 neighbours takes some tens of bytes; any sequence of slots
// is coded and decoded exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/parallel_blocks.h"

namespace harvo {

struct SlotRuns {
  static void put(std::vector<uint8_t>& to, uint64_t v) {
    while (v >= 0x80) {
      to.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    to.push_back(static_cast<uint8_t>(v));
  }
  static uint64_t get(const uint8_t*& from) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t byte = *from++;
      v |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return v;
    }
  }
  // Appends the code of `slots` to `to`.
  static void encode(const std::vector<uint32_t>& slots, std::vector<uint8_t>& to) {
    std::size_t runs = 0;
    for (std::size_t k = 0; k < slots.size(); ++k)
      if (k == 0 || slots[k] != uint64_t(slots[k - 1]) + 1) ++runs;
    put(to, runs);
    int64_t end = 0;
    for (std::size_t k = 0; k < slots.size();) {
      std::size_t length = 1;
      while (k + length < slots.size() && slots[k + length] == uint64_t(slots[k]) + length)
        ++length;
      const int64_t gap = static_cast<int64_t>(slots[k]) - end;
      put(to, gap >= 0 ? 2 * static_cast<uint64_t>(gap) : 2 * static_cast<uint64_t>(-gap) - 1);
      put(to, length);
      end = static_cast<int64_t>(slots[k]) + static_cast<int64_t>(length);
      k += length;
    }
  }
  // The slots of the code at `from` (replacing those in `slots`).
  static void decode(const uint8_t* from, std::vector<uint32_t>& slots) {
    slots.clear();
    int64_t end = 0;
    for (uint64_t runs = get(from); runs > 0; --runs) {
      const uint64_t zigzag = get(from);
      const int64_t gap =
          (zigzag & 1) ? -static_cast<int64_t>((zigzag + 1) / 2) : static_cast<int64_t>(zigzag / 2);
      const uint64_t length = get(from);
      const uint32_t first = static_cast<uint32_t>(end + gap);
      for (uint64_t k = 0; k < length; ++k) slots.push_back(first + static_cast<uint32_t>(k));
      end = static_cast<int64_t>(first) + static_cast<int64_t>(length);
    }
  }
};

// Each row's search result (its slots) kept between two passes, run-coded
// (SlotRuns), for the rows first ... first+rows-1: one byte string per block
// of a pass's visits, so that the threads fill the blocks at once without
// locks. A row of ~150 neighbours keeps some tens of bytes.
class KeptSlots {
 public:
  // Room for `rows` rows from index `first`, kept in `blocks` blocks;
  // forgets what was kept. std::bad_alloc propagates.
  void reset(std::size_t first, std::size_t rows, std::size_t blocks) {
    first_ = first;
    codes_.assign(blocks, OwnLines<std::vector<uint8_t>>());
    block_.assign(rows, 0);
    from_.assign(rows, 0);
  }
  // Keeps the slots of row i in block `block`; calls for different blocks
  // may run at once, those of one block one after the other.
  void keep(std::size_t block, std::size_t i, const std::vector<uint32_t>& slots) {
    std::vector<uint8_t>& code = codes_[block].value;
    block_[i - first_] = static_cast<uint32_t>(block);
    from_[i - first_] = static_cast<uint32_t>(code.size());
    SlotRuns::encode(slots, code);
  }
  // After a block's last row: gives back its string's spare room.
  void close(std::size_t block) { codes_[block].value.shrink_to_fit(); }
  // The slots kept for row i (replacing those in `slots`).
  void slots(std::size_t i, std::vector<uint32_t>& slots) const {
    SlotRuns::decode(codes_[block_[i - first_]].value.data() + from_[i - first_], slots);
  }

 private:
  std::size_t first_ = 0;
  // Each block's string on cache lines of its own: the threads append to
  // neighbouring blocks at once.
  std::vector<OwnLines<std::vector<uint8_t>>> codes_;
  std::vector<uint32_t> block_, from_;  // per row: its block, its code's start there
};

}  // namespace harvo
