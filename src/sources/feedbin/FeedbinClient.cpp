#include "sources/feedbin/FeedbinClient.h"

#include <locale.h>
#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <tuple>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/net/WebAnswerText.h"
#include "core/text/TextUtils.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

constexpr std::string_view kLinePrefix = "FeedbinClient: ";

void info(LogManager& logger, std::string_view message) {
  logger.info(std::string(kLinePrefix) + std::string(message), LogCategory::sources);
}

// What decides where the credentials may go: the scheme and host without regard to ASCII case,
// and the port the address connects to.
using Origin = std::tuple<std::string, std::string, int>;

std::optional<Origin> originOf(const Url& url) {
  const Url::Components& components = url.components();
  if (!components.scheme) return std::nullopt;
  const std::string scheme = asciiLowercased(*components.scheme);
  const std::optional<std::string> host = url.hostName();
  if (!host) return std::nullopt;
  int port = scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
  if (components.port && !components.port->empty()) {
    const std::string& digits = *components.port;
    if (digits.size() > 5) return std::nullopt;
    port = std::atoi(digits.c_str());
  }
  return Origin{scheme, asciiLowercased(*host), port};
}

bool sameOrigin(const Url& url, const Url& base) {
  const std::optional<Origin> origin = originOf(url);
  return origin && origin == originOf(base);
}

// "https://host:port" of an address, as the foreign-origin error names it.
std::string originText(const Url& url) {
  const std::optional<Origin> origin = originOf(url);
  if (!origin) return url.absoluteString();
  const auto& [scheme, host, port] = *origin;
  return scheme + "://" + host + (port >= 0 ? ":" + std::to_string(port) : std::string());
}

// The Content-Length an answer announces, when it is one decimal number.
std::optional<std::uint64_t> announcedLength(const std::optional<std::string>& header) {
  if (!header || header->empty() || header->size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : *header) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Whether a Content-Type names JSON: application/json, text/json or a type ending in "+json".
bool isJsonMediaType(std::string_view contentType) {
  const std::string type = asciiLowercased(asciiTrimmedView(contentType.substr(0, contentType.find(';'))));
  return type == "application/json" || type == "text/json" || type.ends_with("+json");
}

bool isHttpScheme(const Url& url) {
  const std::string scheme = asciiLowercased(url.components().scheme.value_or(""));
  return scheme == "http" || scheme == "https";
}

// Why an entry that alone makes an answer past the bound is not read.
std::string tooLargeReason() {
  return "its answer alone is larger than " + std::to_string(FeedbinClient::kMaximumAnswerBytes >> 20) +
         " MB";
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string basicAuthorization(const FeedbinCredentials& credentials) {
  const std::string pair = credentials.email + ":" + credentials.password;
  return "Basic " + platform::base64Encode(std::vector<std::uint8_t>(pair.begin(), pair.end()));
}

}  // namespace

void FeedbinEntryBatch::append(FeedbinEntryBatch&& more) {
  entries.insert(entries.end(), std::make_move_iterator(more.entries.begin()),
                 std::make_move_iterator(more.entries.end()));
  unreadable.insert(unreadable.end(), std::make_move_iterator(more.unreadable.begin()),
                    std::make_move_iterator(more.unreadable.end()));
}

FeedbinClient::FeedbinClient(Url baseURL, Options options)
    : baseURL_(std::move(baseURL)), options_(std::move(options)) {}

FeedbinClient::FeedbinClient(Url baseURL) : FeedbinClient(std::move(baseURL), Options()) {}

LogManager& FeedbinClient::logger() const {
  return options_.logger != nullptr ? *options_.logger : LogManager::shared();
}

platform::HttpClient& FeedbinClient::http() const {
  return options_.http != nullptr ? *options_.http : platform::HttpClient::shared();
}

std::optional<double> FeedbinClient::retryAfterSeconds(const std::optional<std::string>& header) {
  if (!header || header->empty()) return std::nullopt;
  const std::string& text = *header;
  // strtod would skip leading white space; the whole text must be the number.
  const auto first = static_cast<unsigned char>(text.front());
  if (std::isspace(first) != 0 || text.find('\0') != std::string::npos) return std::nullopt;
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, cLocale);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // Such delays have no whole-second form to show or wait for.
  if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0) {
    return std::nullopt;
  }
  return value;
}

std::string FeedbinClient::quotedAnswer(std::string_view body) {
  if (body.size() <= kQuotedAnswerBytes) return std::string(body);
  const std::string_view head =
      characterPrefixWithinBytes(body, static_cast<std::int64_t>(kQuotedAnswerBytes));
  return std::string(head) + "\u2026 (" + std::to_string(body.size()) + " bytes)";
}

Url FeedbinClient::apiURL(std::string_view path, const std::vector<QueryItem>& query, bool logURL) const {
  Url::Components components = baseURL_.components();
  std::string joined = components.path;
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += path;
  components.path = std::move(joined);
  components.fragment.reset();
  components.query.reset();
  if (!query.empty()) {
    std::string text;
    for (const QueryItem& item : query) {
      if (!text.empty()) text += '&';
      text += percentEncodedQueryItemPart(item.name);
      text += '=';
      text += percentEncodedQueryItemPart(item.value);
    }
    components.query = std::move(text);
  }
  std::optional<Url> url = Url::fromComponents(components);
  if (!url) throw FeedbinClientError::invalidResponse();
  if (logURL) info(logger(), "Request URL " + url->absoluteString());
  return *std::move(url);
}

asio::awaitable<FeedbinClient::Answer> FeedbinClient::execute(Url url, bool acceptJSON,
                                                              const FeedbinCredentials& credentials,
                                                              Reach reach) {
  const auto deadline = std::chrono::steady_clock::now() + options_.resourceTimeout;
  // Once a hop leaves the API's origin the credentials stay behind, even when a later hop
  // comes back: whoever sent us away must not learn them by redirecting to the API again.
  bool carriesCredentials = sameOrigin(url, baseURL_);
  int hops = 0;
  while (true) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining <= std::chrono::milliseconds(0))
      throw platform::UrlError(platform::UrlError::Code::timedOut);

    platform::HttpRequest request;
    request.method = "GET";
    request.url = url.absoluteString();
    if (carriesCredentials) request.headers.push_back({"Authorization", basicAuthorization(credentials)});
    if (acceptJSON) request.headers.push_back({"Accept", "application/json"});
    request.idleTimeout = options_.requestIdleTimeout;
    request.totalTimeout = remaining;
    request.connectTo = options_.connectTo;
    if (reach == Reach::publicHosts) admitArticleHop(url, request);
    platform::HttpResponse response = co_await http().send(std::move(request));

    const int status = response.status();
    const std::optional<std::string> location = response.header("Location");
    if (isRedirect(status) && location) {
      if (std::optional<Url> next = Url::resolve(*location, url)) {
        if (!isHttpScheme(*next)) throw platform::UrlError(platform::UrlError::Code::unsupportedURL);
        if (reach == Reach::apiOrigin && !sameOrigin(*next, baseURL_)) {
          // The credentials would stay behind, so whoever answers there answers unauthenticated:
          // an empty starred list from such a host would read as "nothing is starred".
          throw FeedbinClientError::foreignOrigin(originText(*next));
        }
        if (++hops > kMaximumRedirects) {
          throw platform::UrlError(platform::UrlError::Code::httpTooManyRedirects);
        }
        carriesCredentials = carriesCredentials && sameOrigin(*next, baseURL_);
        url = *std::move(next);
        continue;
      }
      // A Location that names no address leaves the redirect as the answer.
    }

    const std::optional<std::string> retryAfter = response.header("Retry-After");
    if (const std::optional<std::uint64_t> length = announcedLength(response.header("Content-Length"));
        length && *length > kMaximumAnswerBytes) {
      throw FeedbinClientError::tooLarge(kMaximumAnswerBytes);
    }
    std::string body;
    try {
      while (std::optional<std::string> piece = co_await response.next()) {
        body += *piece;
        // Ends the transfer at the first piece past the limit instead of receiving all of it.
        if (body.size() > kMaximumAnswerBytes) throw FeedbinClientError::tooLarge(kMaximumAnswerBytes);
      }
    } catch (const platform::UrlError& error) {
      // An error answer's body only goes into its message, which does without one that cannot be
      // decoded; the status still says what failed.
      const bool succeeded = status >= 200 && status <= 299;
      if (succeeded || error.code() != platform::UrlError::Code::cannotDecodeContentData) throw;
      body.clear();
    }
    if (status >= 200 && status <= 299)
      co_return Answer{status, std::move(body), response.header("Content-Type")};
    if (status == 401 || status == 403) throw FeedbinClientError::unauthorized();
    if (status == 404) throw FeedbinClientError::notFound();
    if (status == 429) throw FeedbinClientError::rateLimited(retryAfterSeconds(retryAfter));
    throw FeedbinClientError::server(
        status, isValidUtf8(body) ? std::optional<std::string>(quotedAnswer(body)) : std::nullopt,
        retryAfterSeconds(retryAfter));
  }
}

void FeedbinClient::admitArticleHop(const Url& url, platform::HttpRequest& request) const {
  const PublicFetchAddresses::HostAddressResolver& resolve =
      options_.hostAddressResolver ? options_.hostAddressResolver : PublicFetchAddresses::resolveIPAddresses;
  PublicFetchAddresses::Permission permission = PublicFetchAddresses::check(url, resolve);
  if (permission.refusal) {
    // A name without addresses may have them once the network answers again, and an address whose
    // route could not be asked may be told at a later check; any other refusal stands for good.
    if (*permission.refusal == PublicFetchAddresses::kUnresolvableHost)
      throw platform::UrlError(platform::UrlError::Code::cannotFindHost);
    if (PublicFetchAddresses::mayPassLater(*permission.refusal))
      throw platform::UrlError(platform::UrlError::Code::cannotConnectToHost);
    throw FeedbinClientError::addressRefused(originText(url), *permission.refusal);
  }
  request.resolvePins = PublicFetchAddresses::resolvePins(url, permission.addresses);
  // A proxy would connect to the host by a lookup of its own, past the addresses checked here.
  request.proxy = platform::HttpProxy::none;
}

void FeedbinClient::failDecoding(const Url& url, const std::string& body, const DecodingError& error) const {
  if (isValidUtf8(body)) {
    logger().error("Feedbin decode failed for " + url.absoluteString() + ": " + quotedAnswer(body),
                   LogCategory::error);
  }
  throw FeedbinClientError::decoding(error);
}

template <class T>
asio::awaitable<T> FeedbinClient::perform(Url url, const FeedbinCredentials& credentials) {
  const Answer answer = co_await execute(url, true, credentials, Reach::apiOrigin);
  try {
    co_return JsonDecoder::decode<T>(answer.body);
  } catch (const DecodingError& error) {
    failDecoding(url, answer.body, error);
  }
}

asio::awaitable<std::pair<FeedbinEntryBatch, std::size_t>> FeedbinClient::performEntries(
    Url url, const FeedbinCredentials& credentials) {
  const Answer answer = co_await execute(url, true, credentials, Reach::apiOrigin);
  nlohmann::json root;
  try {
    root = JsonDecoder::parse(answer.body);
    // Anything but a list fails whole, with the error the strict list gives.
    if (!root.is_array()) (void)SingleValueDecodingContainer(root, {}).decode<std::vector<FeedbinEntry>>();
  } catch (const DecodingError& error) {
    failDecoding(url, answer.body, error);
  }
  FeedbinEntryBatch batch;
  batch.entries.reserve(root.size());
  for (std::size_t i = 0; i < root.size(); ++i) {
    const nlohmann::json& element = root[i];
    try {
      batch.entries.push_back(
          SingleValueDecodingContainer(element, {CodingKey::index(static_cast<std::int64_t>(i))})
              .decode<FeedbinEntry>());
    } catch (const DecodingError& error) {
      FeedbinUnreadableEntry unreadable;
      if (element.is_object()) {
        const auto id = element.find("id");
        const bool beyondRange =
            id != element.end() && id->is_number_unsigned() &&
            id->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (id != element.end() && id->is_number_integer() && !beyondRange) {
          unreadable.id = id->get<std::int64_t>();
        }
      }
      if (error.codingPath.size() > 1) unreadable.member = error.codingPath[1].stringValue;
      unreadable.reason =
          codingPathDescription(error.codingPath) + ": " +
          (error.debugDescription.empty() ? std::string(error.what()) : error.debugDescription);
      logger().warning(
          std::string(kLinePrefix) + "skipped unreadable entry " +
              (unreadable.id ? "id=" + std::to_string(*unreadable.id) : std::string("without id")) + " (" +
              quotedAnswer(unreadable.reason) + ")",
          LogCategory::sources);
      batch.unreadable.push_back(std::move(unreadable));
    }
  }
  co_return std::pair{std::move(batch), root.size()};
}

asio::awaitable<void> FeedbinClient::authenticate(FeedbinCredentials credentials) {
  Url url = apiURL("authentication.json", {}, false);
  co_await execute(std::move(url), true, credentials, Reach::apiOrigin);
}

asio::awaitable<std::vector<std::int64_t>> FeedbinClient::fetchStarredEntryIDs(
    FeedbinCredentials credentials) {
  info(logger(), "fetching starred entry IDs…");
  Url url = apiURL("starred_entries.json", {}, false);
  std::vector<std::int64_t> ids = co_await perform<std::vector<std::int64_t>>(std::move(url), credentials);
  info(logger(), "received " + std::to_string(ids.size()) + " starred IDs");
  co_return ids;
}

asio::awaitable<FeedbinEntryBatch> FeedbinClient::fetchEntries(std::vector<std::int64_t> ids,
                                                               FeedbinCredentials credentials,
                                                               std::int64_t chunkSize) {
  FeedbinEntryBatch entries;
  if (ids.empty() || chunkSize <= 0) co_return entries;
  const auto size = static_cast<std::size_t>(chunkSize);
  for (std::size_t start = 0; start < ids.size(); start += size) {
    const std::size_t end = start + std::min(size, ids.size() - start);
    std::vector<std::int64_t> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                    ids.begin() + static_cast<std::ptrdiff_t>(end));
    FeedbinEntryBatch read;
    try {
      read = co_await fetchEntriesSplitting(std::move(chunk), credentials);
    } catch (...) {
      entries.failure = std::current_exception();
      break;
    }
    entries.append(std::move(read));
  }
  co_return entries;
}

asio::awaitable<FeedbinEntryBatch> FeedbinClient::fetchEntriesSplitting(std::vector<std::int64_t> ids,
                                                                        FeedbinCredentials credentials) {
  std::vector<QueryItem> query;
  for (const std::int64_t id : ids) query.push_back({"ids[]", std::to_string(id)});
  query.push_back({"mode", "extended"});
  Url url = apiURL("entries.json", query, true);
  info(logger(), "fetching entries for ids chunk count=" + std::to_string(ids.size()));
  try {
    std::pair<FeedbinEntryBatch, std::size_t> chunk = co_await performEntries(std::move(url), credentials);
    info(logger(), "decoded " + std::to_string(chunk.first.entries.size()) + " entries for chunk");
    co_return std::move(chunk.first);
  } catch (const FeedbinClientError& error) {
    if (error.kind() != FeedbinClientError::Kind::tooLarge) throw;
  }
  FeedbinEntryBatch batch;
  if (ids.size() == 1) {
    // Alone too large: the one entry that cannot come in, told as such; the others still do.
    batch.unreadable.push_back({ids[0], "", tooLargeReason(), true});
    logger().warning(std::string(kLinePrefix) + "skipped entry id=" + std::to_string(ids[0]) + " (" +
                         tooLargeReason() + ")",
                     LogCategory::sources);
    co_return batch;
  }
  // Two large entries in one chunk must not hold back the others: each half is asked on its own.
  info(logger(), "answer for " + std::to_string(ids.size()) + " ids too large, asking again in halves");
  const auto half = static_cast<std::ptrdiff_t>(ids.size() / 2);
  std::vector<std::int64_t> second(ids.begin() + half, ids.end());
  ids.resize(static_cast<std::size_t>(half));
  FeedbinEntryBatch first = co_await fetchEntriesSplitting(std::move(ids), credentials);
  batch.append(std::move(first));
  FeedbinEntryBatch rest = co_await fetchEntriesSplitting(std::move(second), credentials);
  batch.append(std::move(rest));
  co_return batch;
}

namespace {

// The smallest factor of n above 1 (n itself for a prime): pages of n / factor entries cover the
// page of n exactly, so they begin where it did.
std::int64_t smallestFactor(std::int64_t n) {
  for (std::int64_t f = 2; f * f <= n; ++f) {
    if (n % f == 0) return f;
  }
  return n;
}

}  // namespace

asio::awaitable<FeedbinClient::StarredRange> FeedbinClient::fetchStarredRange(FeedbinCredentials credentials,
                                                                              std::int64_t offset,
                                                                              std::int64_t count) {
  const std::int64_t page = offset / count + 1;
  const std::string perPageText = std::to_string(count);
  Url url = apiURL(
      "entries.json",
      {{"starred", "true"}, {"per_page", perPageText}, {"page", std::to_string(page)}, {"mode", "extended"}},
      true);
  info(logger(), "fetching starred page " + std::to_string(page) + " per_page=" + perPageText);
  StarredRange range;
  bool tooLarge = false;
  try {
    std::pair<FeedbinEntryBatch, std::size_t> read = co_await performEntries(std::move(url), credentials);
    range.batch = std::move(read.first);
    range.listed = static_cast<std::int64_t>(read.second);
    co_return range;
  } catch (const FeedbinClientError& error) {
    if (error.kind() == FeedbinClientError::Kind::notFound && page > 1) {
      range.pastTheEnd = true;
    } else if (error.kind() == FeedbinClientError::Kind::tooLarge) {
      tooLarge = true;
    } else {
      throw;
    }
  }
  if (!tooLarge) co_return range;
  if (count == 1) {
    range.batch.unreadable.push_back({std::nullopt, "", tooLargeReason(), true});
    logger().warning(std::string(kLinePrefix) + "skipped starred entry " + std::to_string(offset + 1) +
                         " of the list (" + tooLargeReason() + ")",
                     LogCategory::sources);
    range.listed = 1;
    co_return range;
  }
  const std::int64_t size = count / smallestFactor(count);
  info(logger(),
       "starred page " + std::to_string(page) + " too large, reading it as pages of " + std::to_string(size));
  for (std::int64_t start = offset; start < offset + count; start += size) {
    StarredRange piece = co_await fetchStarredRange(credentials, start, size);
    range.batch.append(std::move(piece.batch));
    range.listed += piece.listed;
    // The list ends inside this page: the pieces after it hold nothing.
    if (piece.pastTheEnd || piece.listed < size) break;
  }
  co_return range;
}

asio::awaitable<FeedbinEntryBatch> FeedbinClient::fetchStarredEntriesPaged(FeedbinCredentials credentials,
                                                                           std::int64_t perPage,
                                                                           std::int64_t maxPages) {
  FeedbinEntryBatch entries;
  if (perPage <= 0) co_return entries;
  for (std::int64_t page = 1; page <= maxPages; ++page) {
    StarredRange read = co_await fetchStarredRange(credentials, (page - 1) * perPage, perPage);
    if (read.pastTheEnd) {
      info(logger(), "starred pagination reached end at page " + std::to_string(page) + " (404)");
      break;
    }
    info(logger(), "decoded " + std::to_string(read.batch.entries.size()) + " entries for page " +
                       std::to_string(page));
    entries.append(std::move(read.batch));
    // An entry that could not be read still held its place on the page.
    if (read.listed < perPage) break;
    if (page == maxPages) entries.reachedPageLimit = true;
  }
  co_return entries;
}

asio::awaitable<std::vector<FeedbinSubscription>> FeedbinClient::fetchSubscriptions(
    FeedbinCredentials credentials) {
  Url url = apiURL("subscriptions.json", {}, false);
  co_return co_await perform<std::vector<FeedbinSubscription>>(std::move(url), credentials);
}

asio::awaitable<std::string> FeedbinClient::fetchExtractedContent(Url address,
                                                                  FeedbinCredentials credentials) {
  info(logger(), "fetching extracted content from " + address.absoluteString());
  Answer answer = co_await execute(std::move(address), false, credentials, Reach::publicHosts);
  std::optional<std::string> content;
  try {
    content = JsonDecoder::decode<FeedbinExtractedContentResponse>(answer.body).content;
  } catch (const DecodingError&) {
  }
  // A JSON string may spell out what no text holds.
  if (content && WebAnswerText::holdsControlCharacters(*content)) throw FeedbinClientError::invalidResponse();
  if (content) co_return *std::move(content);
  // JSON is UTF-8 whatever its header names, and its article is its "content": an answer declared
  // JSON that does not read so (cut short, in another character set, without it) is no article,
  // and its text would be the JSON itself.
  if (answer.contentType && isJsonMediaType(*answer.contentType)) throw FeedbinClientError::invalidResponse();
  // Feedbin answers some articles with the page itself rather than JSON.
  std::optional<std::string> page =
      WebAnswerText::text(answer.body, answer.contentType, WebAnswerText::Undeclared::refused);
  if (!page) throw FeedbinClientError::invalidResponse();
  co_return *std::move(page);
}

}  // namespace quorvel
