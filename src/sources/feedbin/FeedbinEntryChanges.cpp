#include "sources/feedbin/FeedbinEntryChanges.h"

#include <limits>
#include <utility>

#include "core/net/Url.h"
#include "core/settings/FeedbinSourceConfig.h"
#include "core/text/TextUtils.h"
#include "sources/extraction/HtmlDocument.h"

namespace quorvel {

namespace {

constexpr std::string_view kItemIdPrefix = "feedbin:";

// An optional sign, then one digit or more and nothing else, within the signed 64-bit range.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range reaches one further than the positive one.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

std::string removingAll(std::string_view text, std::string_view piece) {
  std::string out;
  std::size_t position = 0;
  while (true) {
    const std::size_t found = text.find(piece, position);
    if (found == std::string_view::npos) break;
    out.append(text.substr(position, found - position));
    position = found + piece.size();
  }
  out.append(text.substr(position));
  return out;
}

}  // namespace

FeedbinEntryChanges::FeedbinEntryChanges(FeedbinClientProtocol& client, platform::Clock& clock)
    : client_(client), clock_(clock) {}

std::string FeedbinEntryChanges::stableId(std::int64_t entryId) {
  return std::string(kItemIdPrefix) + std::to_string(entryId);
}

std::optional<std::int64_t> FeedbinEntryChanges::entryId(std::string_view itemId) {
  if (itemId.starts_with(kItemIdPrefix)) {
    const std::string rest = removingAll(itemId, kItemIdPrefix);
    if (auto id = decimalInteger(rest)) return id;
  }
  return decimalInteger(itemId);
}

std::optional<std::string> FeedbinEntryChanges::hostName(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  const std::optional<Url> parsed = Url::parse(*url);
  if (!parsed) return std::nullopt;
  const std::optional<std::string> host = parsed->hostName();
  if (!host) return std::nullopt;
  std::string shown = removingAll(*host, "www.");
  if (shown.empty()) return std::nullopt;
  return shown;
}

std::string FeedbinEntryChanges::normalizeContent(std::string_view text) {
  if (text.empty()) return {};
  if (!isValidUtf8(text)) return std::string(text);
  const std::optional<HtmlDocument> document = HtmlDocument::parse(std::string(text));
  if (!document) return std::string(text);
  const std::optional<HtmlDocument::Element> body = document->body();
  if (!body) return std::string(text);
  return document->lineText(*body);
}

asio::awaitable<SourceChange> FeedbinEntryChanges::buildAdditionChange(
    FeedbinEntry entry, const FeedbinSubscriptionMap* subscriptionMap, FeedbinCredentials credentials) {
  const std::string itemId = stableId(entry.id);
  const DbDate timestamp = entry.published   ? *entry.published
                           : entry.createdAt ? *entry.createdAt
                                             : clock_.wallNow();

  std::optional<std::string> fetched;
  if (entry.extractedContentURL) {
    if (std::optional<Url> address = Url::parse(*entry.extractedContentURL)) {
      try {
        fetched = co_await client_.fetchExtractedContent(*std::move(address), credentials);
      } catch (...) {
        // The entry's own content stands in for the article; the sync goes on.
      }
    }
  }
  const std::string content = normalizeContent(fetched ? *fetched : entry.content.value_or(""));

  const FeedbinSubscription* subscription = nullptr;
  if (entry.feedID && subscriptionMap != nullptr) {
    const auto found = subscriptionMap->find(*entry.feedID);
    if (found != subscriptionMap->end()) subscription = &found->second;
  }

  std::string displayName = trimWhitespaceAndNewlines(entry.title.value_or(""));
  if (displayName.empty()) {
    displayName = hostName(entry.url).value_or("Feedbin Article #" + std::to_string(entry.id));
  }

  nlohmann::json metadata = nlohmann::json::object();
  metadata["itemId"] = itemId;
  metadata["feedbin_entry_id"] = entry.id;
  metadata["feedbin_feed_id"] = entry.feedID ? nlohmann::json(*entry.feedID) : nlohmann::json(nullptr);
  metadata["original_url"] = entry.url.value_or("");
  metadata["title"] = entry.title.value_or("");
  metadata["author"] = entry.author.value_or("");
  metadata["summary"] = entry.summary.value_or("");
  metadata["word_count"] = wordCount(content);
  metadata["display_name"] = displayName;
  metadata["content"] = content;
  if (entry.published) metadata["published_at"] = FeedbinSourceConfig::formatDate(*entry.published);
  if (entry.createdAt) metadata["created_at"] = FeedbinSourceConfig::formatDate(*entry.createdAt);
  if (subscription != nullptr) {
    if (subscription->title) metadata["feed_title"] = *subscription->title;
    if (subscription->siteURL) metadata["feed_site_url"] = *subscription->siteURL;
  }

  co_return SourceChange{SourceChangeType::added(), itemId, timestamp, std::move(metadata)};
}

SourceChange FeedbinEntryChanges::deletionChange(std::int64_t entryId) const {
  const std::string itemId = stableId(entryId);
  nlohmann::json metadata = {{"itemId", itemId}, {"feedbin_entry_id", entryId}};
  return SourceChange{SourceChangeType::deleted(), itemId, clock_.wallNow(), std::move(metadata)};
}

}  // namespace quorvel
