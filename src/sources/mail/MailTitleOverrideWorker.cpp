/*
 * Turns a batch of item ids into stored titles for the items that belong to listed Mail sources.
 * The work hops to the worker's queue, loads the source list once, then goes through the ids one
 * by one: read the item and its stored title, build the new title, and write it only if the two
 * differ. Title building touches no database: an address header is split, its first entry reduced
 * to a name, the name shortened and then joined to the subject. Progress is kept in local
 * variables, so calls that overlap at an await do not mix their rows.
 */
#include "sources/mail/MailTitleOverrideWorker.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/net/Url.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"

namespace quorvel {

namespace {

constexpr std::string_view kMailSourceType = "mail";
// Names this long or longer are cut to kTruncatedLength characters and the ellipsis.
constexpr std::int64_t kMaxWholeNameLength = 16;
constexpr std::int64_t kTruncatedLength = 12;
constexpr std::string_view kEllipsis = "...";

// A metadata value that is missing or not text counts as empty.
std::string metadataText(const Item& item, std::string_view key) {
  return item.metadataString(key).value_or("");
}

// Trims white space, line breaks and double quotes from both ends, in any mix.
std::string_view trimWhitespaceAndQuotes(std::string_view text) {
  // Repeats until a pass removes nothing, because stripping quotes can expose new white space and
  // the reverse. For `" Ann "` the first pass drops the quotes, the second the spaces, and the
  // third finds the size unchanged and returns. Text made only of quotes and spaces ends up empty.
  while (true) {
    const std::string_view trimmed = trimmedView(text);
    std::string_view unquoted = trimmed;
    while (!unquoted.empty() && unquoted.front() == '"') unquoted.remove_prefix(1);
    while (!unquoted.empty() && unquoted.back() == '"') unquoted.remove_suffix(1);
    if (unquoted.size() == text.size()) return unquoted;
    text = unquoted;
  }
}

// The title of a Mail item, or nothing when it has no subject, no address or no name to show.
std::optional<std::string> mailTitle(const Item& item) {
  std::string subject = quorvelSingleLineNormalized(metadataText(item, "subject"));
  // Emptiness is tested after normalizing, so a subject that normalizes to nothing also falls back
  // to the item's own title.
  if (subject.empty()) subject = quorvelSingleLineNormalized(item.title);
  if (subject.empty()) return std::nullopt;

  const std::string mailbox = lowercasedIgnoringLocale(metadataText(item, "mailbox"));
  // Matches anywhere in the lowercased name, so "Sent Messages" and "Drafts" both count.
  const bool sentLike =
      mailbox.find("sent") != std::string::npos || mailbox.find("draft") != std::string::npos;
  const std::vector<std::string> to = MailTitleOverrideWorker::parseAddressList(metadataText(item, "to"));
  const std::vector<std::string> cc = MailTitleOverrideWorker::parseAddressList(metadataText(item, "cc"));
  const std::vector<std::string> from = MailTitleOverrideWorker::parseAddressList(metadataText(item, "from"));

  // A message the user sent is named by whom it went to, any other by whom it came from.
  const std::vector<std::string>& people = sentLike ? (to.empty() ? cc : to) : from;
  if (people.empty()) return std::nullopt;
  // The subtraction is unsigned and relies on the empty check above. Only the chosen list is
  // counted: cc entries add nothing when "to" has one.
  const std::size_t furtherCount = sentLike ? people.size() - 1 : 0;

  std::string name = quorvelSingleLineNormalized(MailTitleOverrideWorker::extractDisplayName(people.front()));
  if (name.empty()) return std::nullopt;
  name = quorvelSingleLineNormalized(MailTitleOverrideWorker::truncateName(name));
  // Appended after the cut so that the count survives a long name: "Alexandra Montgomery" with two
  // further recipients gives "Alexandra Mo... (+2)".
  if (furtherCount > 0) name += " (+" + std::to_string(furtherCount) + ")";
  return quorvelSingleLineNormalized(name + " - " + subject);
}

}  // namespace

MailTitleOverrideWorker::MailTitleOverrideWorker(SourcesDatabase& database, asio::any_io_executor executor,
                                                 platform::Clock& clock)
    : database_(database), queue_(std::string(kQueueLabel), std::move(executor)), clock_(clock) {}

asio::awaitable<std::vector<MailTitleOverrideWorker::Row>> MailTitleOverrideWorker::process(
    std::vector<std::int64_t> ids) {
  auto processing = platform::awaitOn(queue_.executor(), processOnQueue(std::move(ids)));
  co_return co_await std::move(processing);
}

asio::awaitable<std::vector<MailTitleOverrideWorker::Row>> MailTitleOverrideWorker::processOnQueue(
    std::vector<std::int64_t> ids) {
  std::vector<Row> rows;
  // The set removes duplicates and fixes the order of work and of the returned rows: 7, 3, 7 is
  // handled as 3, 7.
  const std::set<std::int64_t> uniqueIds(ids.begin(), ids.end());
  if (uniqueIds.empty()) co_return rows;

  auto listSources = [](SourcesDatabase& db) {
    // Internal sources are left out here, so their items fail the lookup below and are skipped.
    return db.sources().listSources(/*includeInternal=*/false, std::nullopt);
  };
  auto listing = database_.performRead(std::move(listSources));
  std::vector<SourceStore::SourceInfo> sources = co_await std::move(listing);
  std::map<std::int64_t, SourceStore::SourceInfo> sourcesById;
  for (SourceStore::SourceInfo& source : sources) {
    const std::int64_t sourceId = source.id;
    sourcesById.emplace(sourceId, std::move(source));
  }

  for (const std::int64_t id : uniqueIds) {
    auto readItem = [id](SourcesDatabase& db) {
      std::optional<Item> item = db.items().getItemById(id);
      std::optional<std::string> currentTitle = db.knowledge().getModelTitle(id);
      if (currentTitle) currentTitle = trimWhitespaceAndNewlines(*currentTitle);
      return std::make_pair(std::move(item), std::move(currentTitle));
    };
    auto reading = database_.performRead(std::move(readItem));
    const auto [item, currentTitle] = co_await std::move(reading);
    if (!item) continue;
    const auto source = sourcesById.find(item->sourceId);
    if (source == sourcesById.end() || source->second.type != kMailSourceType) continue;
    std::optional<std::string> title = mailTitle(*item);
    // The stored title was trimmed when read, so a difference only in outer white space causes no
    // write. An item with no stored title always gets one.
    if (!title || (currentTitle && *currentTitle == *title)) continue;

    // The time is taken when this lambda is built, not when the write queue runs it. The title is
    // copied because the row below still needs the original.
    auto store = [this, id, title = *title, ts = clock_.wallNow()] {
      database_.knowledge().setModelTitle(id, title, ts);
    };
    auto storing = database_.performWrite(std::move(store));
    co_await std::move(storing);
    std::optional<std::string> filepath = item->metadataString("filepath");
    // The display name is used only when the path is absent; a path that is present but empty is
    // kept.
    rows.push_back(Row{id, filepath ? std::move(*filepath) : item->displayName, std::move(*title)});
  }
  co_return rows;
}

std::vector<std::string> MailTitleOverrideWorker::parseAddressList(std::string_view text) {
  std::vector<std::string> addresses;
  std::size_t start = 0;
  // The last piece sets end to the text's size, so start becomes size + 1 and the loop stops.
  // Without replacing npos, end + 1 would wrap to 0 and the scan would start over.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",;", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = trimmedView(text.substr(start, end - start));
    if (!piece.empty()) addresses.emplace_back(piece);
    start = end + 1;
  }
  return addresses;
}

std::string MailTitleOverrideWorker::extractDisplayName(std::string_view from) {
  const std::string_view text = trimmedView(from);
  // Searching from the back takes the last bracket pair, so an earlier "<" stays in the name. An
  // unclosed or reversed pair falls through to the "@" test.
  const std::size_t open = text.rfind('<');
  const std::size_t close = text.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    const std::string_view name = trimWhitespaceAndQuotes(text.substr(0, open));
    if (!name.empty()) return std::string(name);
    return displayNameFromEmail(trimmedView(text.substr(open + 1, close - open - 1)));
  }
  if (text.find('@') != std::string_view::npos) return displayNameFromEmail(text);
  return std::string(text);
}

std::string MailTitleOverrideWorker::displayNameFromEmail(std::string_view text) {
  const std::string_view trimmed = trimmedView(text);
  const std::size_t at = trimmed.find('@');
  // A leading "@" would leave an empty name, and mailTitle gives no title for that, so "@team" is
  // returned whole.
  if (at != std::string_view::npos && at > 0) return std::string(trimmed.substr(0, at));
  return std::string(trimmed);
}

std::string MailTitleOverrideWorker::truncateName(std::string_view name) {
  const std::string_view trimmed = trimmedView(name);
  // Length is measured in characters, not bytes, so accented letters are not cut in half. A name
  // of 15 stays whole; one of 16 becomes 12 plus the ellipsis, 15 in all.
  if (characterCount(trimmed) < kMaxWholeNameLength) return std::string(trimmed);
  return std::string(characterPrefix(trimmed, kTruncatedLength)) + std::string(kEllipsis);
}

}  // namespace quorvel
