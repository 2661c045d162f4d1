#include "sources/feedbin/FeedbinEntryChanges.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/net/PublicFetchAddresses.h"
#include "core/net/Url.h"
#include "core/settings/FeedbinSourceConfig.h"
#include "core/text/TextUtils.h"
#include "platform/TimeoutRace.h"
#include "platform/UrlError.h"
#include "sources/extraction/HtmlDocument.h"
#include "sources/extraction/HtmlParserProcess.h"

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

// Whether an article address could ever be fetched: a web address on a host name (judged when it
// is fetched, by what it resolves to then) or on a public IP address. Any other never is, so it is
// not kept waiting for a later sync.
bool mayEverBeFetched(const Url& url) {
  const auto resolveNothing = [](const std::string&) { return std::vector<IPAddress>{}; };
  const PublicFetchAddresses::Permission permission = PublicFetchAddresses::check(url, resolveNothing);
  return !permission.refusal || PublicFetchAddresses::mayPassLater(*permission.refusal);
}

bool mayEverBeFetched(const std::string& address) {
  const std::optional<Url> url = Url::parse(address);
  return url && mayEverBeFetched(*url);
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

asio::awaitable<FeedbinEntryChanges::Fetch> FeedbinEntryChanges::fetchArticle(
    const std::string& address, const FeedbinCredentials& credentials,
    std::optional<std::chrono::nanoseconds> limit, std::string& into) {
  std::optional<Url> url = Url::parse(address);
  if (!url || !mayEverBeFetched(*url)) co_return Fetch::failed;
  if (limit && *limit <= std::chrono::nanoseconds(0)) co_return Fetch::pending;
  try {
    if (limit) {
      auto racing = platform::raceWithTimeout(
          clock_, *limit, client_.fetchExtractedContent(*std::move(url), credentials),
          std::make_exception_ptr(platform::UrlError(platform::UrlError::Code::timedOut)));
      into = co_await std::move(racing);
    } else {
      into = co_await client_.fetchExtractedContent(*std::move(url), credentials);
    }
    co_return Fetch::fetched;
  } catch (const platform::UrlError& error) {
    // A redirect to an address no request can be sent to leads there again at every sync, and an
    // answer in a coding that is not read comes again as it is.
    if (error.code() == platform::UrlError::Code::unsupportedURL ||
        error.code() == platform::UrlError::Code::badURL ||
        error.code() == platform::UrlError::Code::cannotDecodeContentData) {
      co_return Fetch::failed;
    }
    // No answer in time, or none at all: the article may well be there at a later sync.
    co_return Fetch::pending;
  } catch (...) {
    // An answer that is no article, an address the public-fetch rule refuses, or a cancelled sync,
    // which stops at its next check.
  }
  co_return Fetch::failed;
}

bool FeedbinEntryChanges::isContentPending(const SourceChange& change) {
  if (!change.metadata || !change.metadata->is_object()) return false;
  const auto mark = change.metadata->find(kContentPendingKey);
  const auto address = change.metadata->find(kExtractedContentURLKey);
  // A mark an earlier version left on an address that can never be fetched waits for nothing.
  return mark != change.metadata->end() && mark->is_boolean() && mark->get<bool>() &&
         address != change.metadata->end() && address->is_string() &&
         mayEverBeFetched(address->get<std::string>());
}

asio::awaitable<std::optional<SourceChange>> FeedbinEntryChanges::refetchPendingContent(
    const SourceChange& pendingChange, FeedbinCredentials credentials, std::chrono::nanoseconds limit,
    bool& pending) {
  pending = false;
  if (!isContentPending(pendingChange)) co_return std::nullopt;
  const std::string address = (*pendingChange.metadata)[kExtractedContentURLKey].get<std::string>();
  std::string fetched;
  const Fetch outcome = co_await fetchArticle(address, credentials, limit, fetched);
  pending = outcome == Fetch::pending;
  if (outcome != Fetch::fetched) co_return std::nullopt;
  std::string content;
  try {
    content = normalizeContent(fetched);
  } catch (const HtmlParserUnavailable&) {
    // The article came but cannot be read now: it stays pending, for the next sync.
    pending = true;
    co_return std::nullopt;
  }
  SourceChange change = pendingChange;
  change.type = SourceChangeType::modified();
  nlohmann::json& metadata = *change.metadata;
  metadata["word_count"] = wordCount(content);
  metadata["content"] = content;
  metadata.erase(kContentPendingKey);
  metadata.erase(kExtractedContentURLKey);
  co_return change;
}

asio::awaitable<SourceChange> FeedbinEntryChanges::buildAdditionChange(
    FeedbinEntry entry, const FeedbinSubscriptionMap* subscriptionMap, FeedbinCredentials credentials,
    std::optional<std::chrono::nanoseconds> extractLimit) {
  const std::string itemId = stableId(entry.id);
  const DbDate timestamp = entry.published   ? *entry.published
                           : entry.createdAt ? *entry.createdAt
                                             : clock_.wallNow();

  std::optional<std::string> fetched;
  bool contentPending = false;
  if (entry.extractedContentURL) {
    std::string article;
    const Fetch outcome =
        co_await fetchArticle(*entry.extractedContentURL, credentials, extractLimit, article);
    if (outcome == Fetch::fetched) fetched = std::move(article);
    // The entry's own content stands in for the article meanwhile; the sync goes on.
    contentPending = outcome == Fetch::pending;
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
  if (contentPending) {
    metadata[kContentPendingKey] = true;
    metadata[kExtractedContentURLKey] = *entry.extractedContentURL;
  }

  co_return SourceChange{SourceChangeType::added(), itemId, timestamp, std::move(metadata)};
}

SourceChange FeedbinEntryChanges::deletionChange(std::int64_t entryId) const {
  const std::string itemId = stableId(entryId);
  nlohmann::json metadata = {{"itemId", itemId}, {"feedbin_entry_id", entryId}};
  return SourceChange{SourceChangeType::deleted(), itemId, clock_.wallNow(), std::move(metadata)};
}

}  // namespace quorvel
