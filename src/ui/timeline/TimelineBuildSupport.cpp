/*
 * Gives a snapshot build its two store reads and the small helpers around them. A build reads the
 * headers first, then hands them to the second read to get the display facts, and sums their words
 * from the same list. The functions keep nothing between calls.
 */
#include "ui/timeline/TimelineBuildSupport.h"

#include <system_error>

#include <asio/error.hpp>

#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "platform/Coroutines.h"
#include "platform/UserDefaults.h"

namespace quorvel::timeline_build {

asio::awaitable<void> checkpoint() {
  const bool cancelled = co_await platform::isCancelled();
  if (cancelled) throw std::system_error(asio::error::operation_aborted);
  co_return;
}

std::optional<std::string> trimmedNonEmpty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Text of blanks alone, such as a space and a line break, trims to empty and comes back as
  // absent, so callers need to test for presence only.
  std::string trimmed = trimWhitespaceAndNewlines(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

asio::awaitable<std::vector<ItemHeader>> readHeaders(SourcesDatabase& database,
                                                     std::vector<std::string> namespaces,
                                                     ItemsQuery::RangeKind range) {
  ItemsQuery query;
  query.range = range;
  query.sources.reserve(namespaces.size());
  for (std::string& sourceNamespace : namespaces)
    query.sources.push_back({ItemType::note, std::move(sourceNamespace)});
  // Named first: a temporary with a destructor inside a co_await expression is destroyed twice.
  auto reading = query.fetchItemHeadersAsync(database);
  co_return co_await std::move(reading);
}

// An asio awaitable starts only when awaited, so the referenced headers and defaults must stay
// alive until the read is done.
asio::awaitable<ItemStore::TimelineBulkInfoMap> readBulkFacts(SourcesDatabase& database,
                                                              const platform::UserDefaults& defaults,
                                                              const std::vector<ItemHeader>& headers) {
  std::vector<std::int64_t> itemIds;
  itemIds.reserve(headers.size());
  for (const ItemHeader& header : headers) {
    // Headers without an id are skipped, so the id list can be shorter than the header list.
    if (header.itemId) itemIds.push_back(*header.itemId);
  }
  std::string language(rawValue(LanguageSettings::current(defaults)));
  // Named before the await for the reason given in readHeaders.
  auto reading = database.items().getTimelineBulkInfoAsync(std::move(itemIds), std::move(language), false);
  co_return co_await std::move(reading);
}

std::int64_t totalWordsOf(const std::vector<ItemHeader>& headers) {
  std::int64_t total = 0;
  for (const ItemHeader& header : headers) total += header.wordCount;
  return total;
}

}  // namespace quorvel::timeline_build
