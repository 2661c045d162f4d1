// Row identities to their row index, for the timeline's row diff, which looks up every row of two
// snapshots of up to some hundred thousand rows on the main thread. The identities themselves stay
// in the caller's list (the index holds positions in it and their hashes, in one flat table of
// open addressing), so building and dropping an index allocates once instead of once per row. The
// caller passes the same list to every call. A repeated identity maps to its last position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class TimelineIdentityIndex {
 public:
  // Empty, with room for count identities without growing.
  void reset(std::size_t count);
  // Maps ids[position] to position, replacing the position an equal identity had.
  void assign(const std::vector<std::string>& ids, std::size_t position);
  std::optional<std::size_t> find(const std::vector<std::string>& ids, std::string_view id) const;
  // Distinct identities.
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    // kEmpty, or the position in the caller's list.
    std::size_t position = kEmpty;
  };
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

  void grow();

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace quorvel
