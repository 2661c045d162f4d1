/*
 * Writes item links from UUIDs and reads UUIDs back out of free text. Both directions use the same
 * path after the scheme, but writing produces one scheme while reading accepts three.
 */
#include "core/net/ItemDeepLinkFormatter.h"

#include <algorithm>

#include "core/identity/StableItemIdentity.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"

namespace quorvel {

std::optional<std::string> ItemDeepLinkFormatter::pasteboardString(const std::vector<std::string>& forStableUUIDs) {
  if (forStableUUIDs.empty()) return std::nullopt;
  std::string text;
  for (const std::string& entry : forStableUUIDs) {
    auto uuid = parseCanonicalUuid(trimmedView(entry));
    // One bad entry discards the links already built, so the caller never gets a partial list.
    if (!uuid) return std::nullopt;
    if (!text.empty()) text.push_back('\n');
    text.append(kItemLinkPrefix).append(*uuid);
  }
  return text;
}

std::vector<std::string> ItemDeepLinkFormatter::stableUUIDs(std::string_view in) {
  static const Regex pattern(
      "(?i)\\b(?:tessaro|zel-qiv|quorvel)://item/"
      "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
  std::vector<std::string> uuids;
  for (const Regex::Match& match : pattern.allMatches(in)) {
    if (match.groups.empty() || !match.groups[0]) continue;
    // Lower-casing comes before the search, so links differing only in letter case count as one.
    std::string uuid = asciiLowercased(*match.groups[0]);
    if (std::find(uuids.begin(), uuids.end(), uuid) == uuids.end()) uuids.push_back(std::move(uuid));
  }
  return uuids;
}

}  // namespace quorvel
