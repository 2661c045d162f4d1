// What the two timeline builders share besides the snapshot: the cancellation checkpoint, the two
// store reads, the trimming rule for optional text and the word total of the headers a build starts
// from. Only the builders include it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/ItemHeader.h"
#include "database/items/ItemStore.h"
#include "search/ItemsQuery.h"

namespace quorvel {
class SourcesDatabase;
namespace platform {
class UserDefaults;
}
}  // namespace quorvel

namespace quorvel::timeline_build {

// Throws std::system_error(asio::error::operation_aborted) when the running task has been
// cancelled. The store's reads return their value even then, so the checkpoint after each read is
// what ends a superseded build.
asio::awaitable<void> checkpoint();

// Absent stays absent; otherwise the text trimmed of white space and line breaks, absent when
// nothing is left.
std::optional<std::string> trimmedNonEmpty(const std::optional<std::string>& text);

// The headers of the sources (as notes) within the range, newest first.
asio::awaitable<std::vector<ItemHeader>> readHeaders(SourcesDatabase& database,
                                                     std::vector<std::string> namespaces,
                                                     ItemsQuery::RangeKind range);
// The display facts of the headers' present item ids in the current output language, without
// summary text; no read (and no wait for the store) when no header has an id.
asio::awaitable<ItemStore::TimelineBulkInfoMap> readBulkFacts(SourcesDatabase& database,
                                                              const platform::UserDefaults& defaults,
                                                              const std::vector<ItemHeader>& headers);

std::int64_t totalWordsOf(const std::vector<ItemHeader>& headers);

}  // namespace quorvel::timeline_build
