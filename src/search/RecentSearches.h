// The store side of recent searches: the table recent_searches holds the user's last searches, one
// row per text and scope, held at the caller's limit by trimming the oldest after every write. The
// search controller calls these through the database's bridges; nothing else reads or writes the
// table. None of them throws: failures are logged under the database category.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "search/SearchQuery.h"

namespace quorvel {

class SourcesDatabase;

// Write queue. Stores the text trimmed of white space and line breaks (case kept) with the scope's
// raw value and the current time, then deletes all but the newest `limit` rows. A blank text
// touches nothing, not even the trim.
void recordRecentSearch(SourcesDatabase& db, std::string_view query, SearchScope scope, std::int32_t limit);

// A read queue: its read connection, or the write connection when that queue has none open. At
// most `limit` entries, newest first; a row with a NULL column or a scope that names no scope is
// left out (it stays in the table). Empty on failure.
std::vector<RecentSearchEntry> fetchRecentSearches(SourcesDatabase& db, std::int32_t limit);

// Write queue. Empties the table.
void clearRecentSearches(SourcesDatabase& db);

}  // namespace quorvel
