#include "sources/feedbin/FeedbinToldEntries.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorvel {

namespace {

constexpr std::string_view kTooLargeCause = "size";

// The id of a key made from one; nothing for the key of an entry without an id.
std::optional<std::int64_t> idOfKey(const std::string& key) {
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
  if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return id;
}

}  // namespace

std::string FeedbinToldEntries::key(const FeedbinUnreadableEntry& entry) {
  return entry.id ? std::to_string(*entry.id) : "?" + entry.member + "|" + entry.reason;
}

std::string FeedbinToldEntries::cause(const FeedbinUnreadableEntry& entry) {
  return entry.tooLarge ? std::string(kTooLargeCause) : "member:" + entry.member;
}

std::vector<FeedbinUnreadableEntry> FeedbinToldEntries::untold(
    const std::vector<FeedbinUnreadableEntry>& skipped) const {
  std::vector<FeedbinUnreadableEntry> untold;
  for (const FeedbinUnreadableEntry& entry : skipped) {
    const auto told = told_.find(key(entry));
    if (told == told_.end() || told->second != cause(entry)) untold.push_back(entry);
  }
  return untold;
}

std::unordered_set<std::int64_t> FeedbinToldEntries::tooLargeIds() const {
  std::unordered_set<std::int64_t> ids;
  for (const auto& [key, cause] : told_) {
    if (cause != kTooLargeCause) continue;
    if (const std::optional<std::int64_t> id = idOfKey(key)) ids.insert(*id);
  }
  return ids;
}

void FeedbinToldEntries::update(const Sync& sync) {
  Stored next;
  for (auto& [key, cause] : told_) {
    const std::optional<std::int64_t> id = idOfKey(key);
    // One that came in, is no longer starred or was read now is told again should it fail once
    // more; one the sync did not meet keeps its word.
    const bool kept =
        id ? sync.starred.contains(*id) && !sync.stored.contains(*id) && !sync.listed.contains(*id)
           : !sync.listedAll;
    if (kept) next.emplace(key, std::move(cause));
  }
  for (const FeedbinUnreadableEntry& entry : sync.skipped) next.insert_or_assign(key(entry), cause(entry));
  std::size_t withoutId = 0;
  for (auto kept = next.begin(); kept != next.end();) {
    if (!idOfKey(kept->first) && ++withoutId > kMaximumKeptWithoutId) {
      kept = next.erase(kept);
    } else {
      ++kept;
    }
  }
  told_ = std::move(next);
}

}  // namespace quorvel
