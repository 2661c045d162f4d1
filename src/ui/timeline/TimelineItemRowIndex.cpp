/*
 * Maps ids to rows by linear probing over a table kept at most half full. Both inserts go through
 * slotFor, which may grow the table, and then fill the slot and keep the count themselves. find
 * follows the same path and stops at the first empty slot, which is sound because single ids are
 * not removed.
 */
#include "ui/timeline/TimelineItemRowIndex.h"

#include <algorithm>

#include "ui/timeline/ProbedTableSlots.h"

namespace quorvel {

namespace {

// Item ids are row ids, consecutive more often than not: mixed so that they spread over the table.
std::size_t itemRowSlotOf(std::int64_t itemId, std::size_t mask) {
  // Unsigned, so that negative ids shift in zeros and the multiplications wrap instead of
  // overflowing.
  auto mixed = static_cast<std::uint64_t>(itemId);
  mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
  mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
  mixed ^= mixed >> 31;
  return static_cast<std::size_t>(mixed) & mask;
}

}  // namespace

void TimelineItemRowIndex::reset(std::size_t count) {
  // If 1024 slots are wanted, a table of 1024 to 4096 is reused.
  const std::size_t wanted = probedTableSlotCountFor(count);
  // A table far larger than needed is given back; one large enough is cleared in place.
  if (slots_.size() < wanted || slots_.size() > 4 * wanted) {
    slots_.assign(wanted, Slot{});
  } else {
    std::fill(slots_.begin(), slots_.end(), Slot{});
  }
  size_ = 0;
}

// The reference holds only until the table next grows or is reset.
TimelineItemRowIndex::Slot& TimelineItemRowIndex::slotFor(std::int64_t itemId) {
  if (slots_.empty() || 2 * (size_ + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = itemRowSlotOf(itemId, mask);; slot = (slot + 1) & mask) {
    Slot& entry = slots_[slot];
    // The row tells an empty slot, not the id, as 0 may be a real id.
    if (entry.row == kEmpty || entry.itemId == itemId) return entry;
  }
}

void TimelineItemRowIndex::insertIfAbsent(std::int64_t itemId, std::int64_t row) {
  // Storing -1 would count an entry whose slot still reads as empty.
  if (row < 0) return;
  Slot& entry = slotFor(itemId);
  if (entry.row != kEmpty) return;
  entry = Slot{itemId, row};
  ++size_;
}

void TimelineItemRowIndex::insertOrAssign(std::int64_t itemId, std::int64_t row) {
  if (row < 0) return;
  Slot& entry = slotFor(itemId);
  // Counted before the slot is overwritten, while it still shows whether the id is new.
  if (entry.row == kEmpty) ++size_;
  entry = Slot{itemId, row};
}

std::optional<std::int64_t> TimelineItemRowIndex::find(std::int64_t itemId) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = itemRowSlotOf(itemId, mask);; slot = (slot + 1) & mask) {
    const Slot& entry = slots_[slot];
    if (entry.row == kEmpty) return std::nullopt;
    if (entry.itemId == itemId) return entry.row;
  }
}

void TimelineItemRowIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  // At least twice the slots there were.
  slots_.assign(probedTableSlotCountFor(std::max(size_ + 1, old.size())), Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& entry : old) {
    if (entry.row == kEmpty) continue;
    // The wider mask changes the starting slot, so it is worked out again.
    std::size_t slot = itemRowSlotOf(entry.itemId, mask);
    while (slots_[slot].row != kEmpty) slot = (slot + 1) & mask;
    slots_[slot] = entry;
  }
}

}  // namespace quorvel
