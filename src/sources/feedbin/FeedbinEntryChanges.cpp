#include "sources/feedbin/FeedbinEntryChanges.h"

#include <limits>
#include <string>
#include <system_error>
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

#include <asio/error.hpp>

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

FeedbinEntryChanges::ArticleTry FeedbinEntryChanges::articleFailure(const std::exception_ptr& error) {
  using Outcome = ArticleTry::Outcome;
  try {
    std::rethrow_exception(error);
  } catch (const platform::UrlError& failure) {
    switch (failure.code()) {
      // A redirect to an address no request can be sent to, or a chain of them past the bound,
      // leads there again at every sync; an answer in a coding that is not read comes again as it
      // is; a certificate made out to another host stays that host's.
      case platform::UrlError::Code::unsupportedURL:
      case platform::UrlError::Code::badURL:
      case platform::UrlError::Code::cannotDecodeContentData:
      case platform::UrlError::Code::httpTooManyRedirects:
      case platform::UrlError::Code::serverCertificateHostMismatch:
        return {Outcome::ended, std::nullopt};
      default:
        // No answer in time, or none at all, or one cut short: the article may well be there at a
        // later sync. So may it be for a sync cancelled meanwhile, which stops at its next check.
        return {Outcome::passing, std::nullopt};
    }
  } catch (const FeedbinClientError& failure) {
    const bool busy = failure.kind() == FeedbinClientError::Kind::rateLimited ||
                      (failure.kind() == FeedbinClientError::Kind::server &&
                       (failure.status() >= 500 || failure.status() == 408));
    if (busy) return {Outcome::passing, failure.retryAfter()};
    // An answer that is no article, a status saying it is not there or not to be had, an address
    // the public-fetch rule refuses for good.
    return {Outcome::ended, std::nullopt};
  } catch (const HtmlParserUnavailable&) {
    return {Outcome::passing, std::nullopt};
  } catch (const std::system_error& failure) {
    if (failure.code() == asio::error::operation_aborted) return {Outcome::passing, std::nullopt};
  } catch (...) {
  }
  return {Outcome::ended, std::nullopt};
}

asio::awaitable<FeedbinEntryChanges::ArticleTry> FeedbinEntryChanges::fetchArticle(
    const std::string& address, const FeedbinCredentials& credentials,
    std::optional<std::chrono::nanoseconds> limit, std::string& into) {
  std::optional<Url> url = Url::parse(address);
  if (!url || !mayEverBeFetched(*url)) co_return ArticleTry{ArticleTry::Outcome::ended, std::nullopt};
  if (limit && *limit <= std::chrono::nanoseconds(0)) co_return ArticleTry{};
  std::exception_ptr failure;
  try {
    if (limit) {
      auto racing = platform::raceWithTimeout(
          clock_, *limit, client_.fetchExtractedContent(*std::move(url), credentials),
          std::make_exception_ptr(platform::UrlError(platform::UrlError::Code::timedOut)));
      into = co_await std::move(racing);
    } else {
      into = co_await client_.fetchExtractedContent(*std::move(url), credentials);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return articleFailure(failure);
  co_return ArticleTry{ArticleTry::Outcome::fetched, std::nullopt};
}

bool FeedbinEntryChanges::carriesPendingMark(const SourceChange& change) {
  if (!change.metadata || !change.metadata->is_object()) return false;
  const auto mark = change.metadata->find(kContentPendingKey);
  return mark != change.metadata->end() && mark->is_boolean() && mark->get<bool>();
}

bool FeedbinEntryChanges::isContentPending(const SourceChange& change) {
  if (!carriesPendingMark(change)) return false;
  const auto address = change.metadata->find(kExtractedContentURLKey);
  // A mark an earlier version left on an address that can never be fetched waits for nothing.
  return address != change.metadata->end() && address->is_string() &&
         mayEverBeFetched(address->get<std::string>());
}

asio::awaitable<std::optional<SourceChange>> FeedbinEntryChanges::refetchPendingContent(
    const SourceChange& pendingChange, FeedbinCredentials credentials, std::chrono::nanoseconds limit,
    ArticleTry& tried) {
  tried = ArticleTry{ArticleTry::Outcome::ended, std::nullopt};
  if (!carriesPendingMark(pendingChange)) co_return std::nullopt;
  const nlohmann::json& marked = *pendingChange.metadata;
  const auto address = marked.find(kExtractedContentURLKey);
  std::string fetched;
  if (address != marked.end() && address->is_string()) {
    tried = co_await fetchArticle(address->get<std::string>(), credentials, limit, fetched);
  }
  if (tried.outcome == ArticleTry::Outcome::passing) co_return std::nullopt;
  SourceChange change = pendingChange;
  change.type = SourceChangeType::modified();
  nlohmann::json& metadata = *change.metadata;
  if (tried.outcome == ArticleTry::Outcome::fetched) {
    std::string content;
    try {
      content = normalizeContent(fetched);
    } catch (const HtmlParserUnavailable&) {
      // The article came but cannot be read now: it stays pending, for the next sync.
      tried = ArticleTry{};
      co_return std::nullopt;
    }
    metadata["word_count"] = wordCount(content);
    metadata["content"] = content;
  }
  // Its tries are over either way: the item keeps the text it has, without a mark that would
  // have the next start ask again.
  metadata.erase(kContentPendingKey);
  metadata.erase(kExtractedContentURLKey);
  co_return change;
}

asio::awaitable<SourceChange> FeedbinEntryChanges::buildAdditionChange(
    FeedbinEntry entry, const FeedbinSubscriptionMap* subscriptionMap, FeedbinCredentials credentials,
    std::optional<std::chrono::nanoseconds> extractLimit, ArticleTry* tried) {
  const std::string itemId = stableId(entry.id);
  const DbDate timestamp = entry.published   ? *entry.published
                           : entry.createdAt ? *entry.createdAt
                                             : clock_.wallNow();

  std::optional<std::string> fetched;
  ArticleTry outcome{ArticleTry::Outcome::ended, std::nullopt};
  if (entry.extractedContentURL) {
    std::string article;
    outcome = co_await fetchArticle(*entry.extractedContentURL, credentials, extractLimit, article);
    if (outcome.outcome == ArticleTry::Outcome::fetched) fetched = std::move(article);
  }
  if (tried != nullptr) *tried = outcome;
  // The entry's own content stands in for the article meanwhile; the sync goes on.
  const bool contentPending = outcome.outcome == ArticleTry::Outcome::passing;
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
