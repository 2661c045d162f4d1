// The starred entries a Feedbin source's syncs skipped for a fault of their own (an unreadable
// member, an answer too large to read) and told the user of, each with the cause it was told with.
// The watcher tells an entry once, and again only when its cause changes; the list goes into the
// source's stored configuration, so a new start does not tell it again. An entry too large for any
// answer is not asked for again while it stays starred. A value type; the watcher guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "sources/feedbin/FeedbinClient.h"

namespace quorvel {

class FeedbinToldEntries {
 public:
  // An entry with an id is kept however many there are: the starred list bounds them, and one
  // dropped would be told again at every sync (and one too large asked for again). A service can
  // list any number of broken entries without ids; past this many of those, the keys in the highest
  // order are not kept, and those entries may be told again.
  static constexpr std::size_t kMaximumKeptWithoutId = 1000;

  // The told entries as stored: key to cause.
  using Stored = std::map<std::string, std::string>;

  FeedbinToldEntries() = default;
  explicit FeedbinToldEntries(Stored stored) : told_(std::move(stored)) {}

  // What names a skipped entry across syncs: its id, else (the entry has none that can be read)
  // where and why it failed.
  static std::string key(const FeedbinUnreadableEntry& entry);
  // "size" for an entry too large to read, else "member:" and the member that failed.
  static std::string cause(const FeedbinUnreadableEntry& entry);

  // The skipped entries not told yet, or told with another cause, in their order.
  std::vector<FeedbinUnreadableEntry> untold(const std::vector<FeedbinUnreadableEntry>& skipped) const;
  // The ids told as too large to read: a request for them would only be too large again.
  std::unordered_set<std::int64_t> tooLargeIds() const;

  // What one sync found of the entries it did not have.
  struct Sync {
    // The account's starred ids, and those of the items stored before this sync.
    const std::unordered_set<std::int64_t>& starred;
    const std::unordered_set<std::int64_t>& stored;
    // The ids the answers listed, read or not.
    const std::unordered_set<std::int64_t>& listed;
    // Whether the answers listed every entry asked for (a fallback's pages may end before them).
    bool listedAll = true;
    const std::vector<FeedbinUnreadableEntry>& skipped;
  };
  // The told entries after that sync: those skipped now, with the cause they have now, and of the
  // earlier ones those the sync may not have met: still starred, not stored, and not listed (a
  // fallback's pages that ended before them, an id not asked for again). One without an id stays
  // only while some entry was not listed.
  void update(const Sync& sync);

  const Stored& stored() const { return told_; }

 private:
  Stored told_;
};

}  // namespace quorvel
