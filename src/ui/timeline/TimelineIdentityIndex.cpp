/*
 * Finds a string's position by linear probing from hash & mask, with assign and find walking the
 * same path. The first empty slot therefore proves an identity absent, which holds because single
 * entries are not removed. The mask reaches every slot only when the slot count is a power of two.
 * reset drops the old contents, and assign grows the table when it needs room.
 */
#include "ui/timeline/TimelineIdentityIndex.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "ui/timeline/ProbedTableSlots.h"

namespace quorvel {

void TimelineIdentityIndex::reset(std::size_t count) {
  slots_.assign(probedTableSlotCountFor(count), Slot{});
  size_ = 0;
}

void TimelineIdentityIndex::assign(const std::vector<std::string>& ids, std::size_t position) {
  // At most half the slots fill, so the probe loops meet an empty one and end: with 8 slots, a
  // call that finds 4 entries grows first.
  if (slots_.empty() || 2 * (size_ + 1) > slots_.size()) grow();
  const std::string& id = ids[position];
  const std::uint64_t hash = std::hash<std::string_view>{}(id);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    Slot& entry = slots_[slot];
    if (entry.position == kEmpty) {
      entry = Slot{hash, position};
      ++size_;
      return;
    }
    if (entry.hash == hash && ids[entry.position] == id) {
      entry.position = position;
      return;
    }
  }
}

std::optional<std::size_t> TimelineIdentityIndex::find(const std::vector<std::string>& ids,
                                                       std::string_view id) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint64_t hash = std::hash<std::string_view>{}(id);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const Slot& entry = slots_[slot];
    if (entry.position == kEmpty) return std::nullopt;
    if (entry.hash == hash && ids[entry.position] == id) return entry.position;
  }
}

void TimelineIdentityIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  // At least twice the slots there were.
  slots_.assign(probedTableSlotCountFor(std::max(size_ + 1, old.size())), Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& entry : old) {
    if (entry.position == kEmpty) continue;
    // The stored hash places the entry again without reading the caller's list.
    std::size_t slot = entry.hash & mask;
    while (slots_[slot].position != kEmpty) slot = (slot + 1) & mask;
    slots_[slot] = entry;
  }
}

}  // namespace quorvel
