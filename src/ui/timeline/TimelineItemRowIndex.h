// Item ids to the row that shows them, for the timeline's row patches, selections and deletions.
// The coordinator rebuilds it whenever the shown rows are replaced, some hundred thousand of them on
// the main thread, so it is one flat table of open addressing that keeps its storage from one
// rebuild to the next instead of a node per id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel {

class TimelineItemRowIndex {
 public:
  // Empty, with room for count ids without growing.
  void reset(std::size_t count);
  // The first row given for an id stays. A negative row is no row and is not taken.
  void insertIfAbsent(std::int64_t itemId, std::int64_t row);
  void insertOrAssign(std::int64_t itemId, std::int64_t row);
  std::optional<std::int64_t> find(std::int64_t itemId) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Every id with its row, in no particular order.
  template <class Visit>
  void forEach(Visit visit) const {
    for (const Slot& slot : slots_) {
      if (slot.row != kEmpty) visit(slot.itemId, slot.row);
    }
  }

 private:
  struct Slot {
    std::int64_t itemId = 0;
    // kEmpty, or the row (rows are never negative).
    std::int64_t row = kEmpty;
  };
  static constexpr std::int64_t kEmpty = -1;

  // The slot holding the id, or the empty one where it would go.
  Slot& slotFor(std::int64_t itemId);
  void grow();

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace quorvel
