#include "sources/feedbin/FeedbinClient.h"

#include <locale.h>
#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "core/diagnostics/LogManager.h"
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

bool isHttpScheme(const Url& url) {
  const std::string scheme = asciiLowercased(url.components().scheme.value_or(""));
  return scheme == "http" || scheme == "https";
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string basicAuthorization(const FeedbinCredentials& credentials) {
  const std::string pair = credentials.email + ":" + credentials.password;
  return "Basic " + platform::base64Encode(std::vector<std::uint8_t>(pair.begin(), pair.end()));
}

}  // namespace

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
                                                              const FeedbinCredentials& credentials) {
  const auto deadline = std::chrono::steady_clock::now() + options_.resourceTimeout;
  // Once a hop leaves the API's origin the credentials stay behind, even when a later hop
  // comes back: whoever sent us away must not learn them by redirecting to the API again.
  bool carriesCredentials = sameOrigin(url, baseURL_);
  int redirects = 0;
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
    platform::HttpResponse response = co_await http().send(std::move(request));

    const int status = response.status();
    const std::optional<std::string> location = response.header("Location");
    if (isRedirect(status) && location) {
      if (std::optional<Url> next = Url::resolve(*location, url)) {
        if (!isHttpScheme(*next)) throw platform::UrlError(platform::UrlError::Code::unsupportedURL);
        if (++redirects > kMaximumRedirects) {
          throw platform::UrlError(platform::UrlError::Code::httpTooManyRedirects);
        }
        carriesCredentials = carriesCredentials && sameOrigin(*next, baseURL_);
        url = *std::move(next);
        continue;
      }
      // A Location that names no address leaves the redirect as the answer.
    }

    const std::optional<std::string> retryAfter = response.header("Retry-After");
    std::string body = co_await response.readAll();
    if (status >= 200 && status <= 299) co_return Answer{status, std::move(body)};
    if (status == 401 || status == 403) throw FeedbinClientError::unauthorized();
    if (status == 404) throw FeedbinClientError::notFound();
    if (status == 429) throw FeedbinClientError::rateLimited(retryAfterSeconds(retryAfter));
    throw FeedbinClientError::server(
        status, isValidUtf8(body) ? std::optional<std::string>(std::move(body)) : std::nullopt);
  }
}

template <class T>
asio::awaitable<T> FeedbinClient::perform(Url url, const FeedbinCredentials& credentials) {
  const Answer answer = co_await execute(url, true, credentials);
  try {
    co_return JsonDecoder::decode<T>(answer.body);
  } catch (const DecodingError& error) {
    if (isValidUtf8(answer.body)) {
      logger().error("Feedbin decode failed for " + url.absoluteString() + ": " + answer.body,
                     LogCategory::error);
    }
    throw FeedbinClientError::decoding(error);
  }
}

asio::awaitable<void> FeedbinClient::authenticate(FeedbinCredentials credentials) {
  Url url = apiURL("authentication.json", {}, false);
  co_await execute(std::move(url), true, credentials);
}

asio::awaitable<std::vector<std::int64_t>> FeedbinClient::fetchStarredEntryIDs(
    FeedbinCredentials credentials) {
  info(logger(), "fetching starred entry IDs…");
  Url url = apiURL("starred_entries.json", {}, false);
  std::vector<std::int64_t> ids = co_await perform<std::vector<std::int64_t>>(std::move(url), credentials);
  info(logger(), "received " + std::to_string(ids.size()) + " starred IDs");
  co_return ids;
}

asio::awaitable<std::vector<FeedbinEntry>> FeedbinClient::fetchEntries(std::vector<std::int64_t> ids,
                                                                       FeedbinCredentials credentials,
                                                                       std::int64_t chunkSize) {
  std::vector<FeedbinEntry> entries;
  if (ids.empty() || chunkSize <= 0) co_return entries;
  const auto size = static_cast<std::size_t>(chunkSize);
  for (std::size_t start = 0; start < ids.size(); start += size) {
    const std::size_t end = start + std::min(size, ids.size() - start);
    std::vector<QueryItem> query;
    for (std::size_t i = start; i < end; ++i) query.push_back({"ids[]", std::to_string(ids[i])});
    query.push_back({"mode", "extended"});
    Url url = apiURL("entries.json", query, true);
    info(logger(), "fetching entries for ids chunk count=" + std::to_string(end - start));
    std::vector<FeedbinEntry> chunk =
        co_await perform<std::vector<FeedbinEntry>>(std::move(url), credentials);
    info(logger(), "decoded " + std::to_string(chunk.size()) + " entries for chunk");
    entries.insert(entries.end(), std::make_move_iterator(chunk.begin()),
                   std::make_move_iterator(chunk.end()));
  }
  co_return entries;
}

asio::awaitable<std::vector<FeedbinEntry>> FeedbinClient::fetchStarredEntriesPaged(
    FeedbinCredentials credentials, std::int64_t perPage, std::int64_t maxPages) {
  std::vector<FeedbinEntry> entries;
  for (std::int64_t page = 1; page <= maxPages; ++page) {
    const std::string perPageText = std::to_string(perPage);
    Url url = apiURL("entries.json",
                     {{"starred", "true"},
                      {"per_page", perPageText},
                      {"page", std::to_string(page)},
                      {"mode", "extended"}},
                     true);
    info(logger(), "fetching starred page " + std::to_string(page) + " per_page=" + perPageText);
    std::vector<FeedbinEntry> pageEntries;
    bool pastTheEnd = false;
    try {
      pageEntries = co_await perform<std::vector<FeedbinEntry>>(std::move(url), credentials);
    } catch (const FeedbinClientError& error) {
      if (error.kind() != FeedbinClientError::Kind::notFound || page == 1) throw;
      pastTheEnd = true;
    }
    if (pastTheEnd) {
      info(logger(), "starred pagination reached end at page " + std::to_string(page) + " (404)");
      break;
    }
    const auto count = static_cast<std::int64_t>(pageEntries.size());
    info(logger(), "decoded " + std::to_string(count) + " entries for page " + std::to_string(page));
    entries.insert(entries.end(), std::make_move_iterator(pageEntries.begin()),
                   std::make_move_iterator(pageEntries.end()));
    if (count < perPage) break;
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
  Answer answer = co_await execute(std::move(address), false, credentials);
  try {
    co_return JsonDecoder::decode<FeedbinExtractedContentResponse>(answer.body).content;
  } catch (const DecodingError&) {
  }
  // Feedbin answers some articles with the page itself rather than JSON.
  if (!isValidUtf8(answer.body)) throw FeedbinClientError::invalidResponse();
  co_return std::move(answer.body);
}

}  // namespace quorvel
