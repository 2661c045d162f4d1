// The client of the Feedbin REST API (version 2, JSON, HTTP Basic authentication, GET only): the
// credential check of a new source, and the starred ids, entries, subscriptions and extracted
// article texts the Feedbin watcher syncs. It holds no account state: every call takes the
// account's credentials. Only the API's own origin answers the API's requests, an article is
// fetched only from a public host (PublicFetchAddresses, every hop), and no answer is read past
// kMaximumAnswerBytes. Failures are FeedbinClientError, or the transport's platform::UrlError
// unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/net/PublicFetchAddresses.h"
#include "core/net/Url.h"
#include "platform/HttpClient.h"
#include "sources/feedbin/FeedbinAuthenticating.h"
#include "sources/feedbin/FeedbinClientError.h"
#include "sources/feedbin/FeedbinRecords.h"

namespace quorvel {

class LogManager;

// An entry of an answer that did not decode as a FeedbinEntry; the others of its answer still do.
struct FeedbinUnreadableEntry {
  // The entry's "id" when that is an integer.
  std::optional<std::int64_t> id;
  // The member that failed ("published"); empty when the entry itself is not an object.
  std::string member;
  // The failure's path and description, as the log line gives it.
  std::string reason;
  // The entry alone made its answer larger than FeedbinClient::kMaximumAnswerBytes, so it was
  // never read; member is empty.
  bool tooLarge = false;

  bool operator==(const FeedbinUnreadableEntry&) const = default;
};

// What the entries requests bring back: the entries in the order received, and those that could
// not be read.
struct FeedbinEntryBatch {
  std::vector<FeedbinEntry> entries;
  std::vector<FeedbinUnreadableEntry> unreadable;
  // Paging only: the last page read was page maxPages and full, so more starred entries may follow.
  bool reachedPageLimit = false;
  // By ids only: the failure of the chunk that ended the requests early, the entries of the chunks
  // before it kept (those after it were not asked for); nothing when every chunk was answered.
  std::exception_ptr failure;

  // The entries and unreadable ones of more after these.
  void append(FeedbinEntryBatch&& more);
};

// The fetches the watcher makes; every call is awaited on its own, never overlapping another.
class FeedbinClientProtocol {
 public:
  virtual ~FeedbinClientProtocol() = default;

  // The account's starred entry ids, in the order received.
  virtual asio::awaitable<std::vector<std::int64_t>> fetchStarredEntryIDs(FeedbinCredentials credentials) = 0;
  // The entries of these ids, one request per chunk of at most chunkSize ids, in chunk order, as
  // the service sent them (asked for or not). No request for an empty list or a chunk size below
  // 1; the first failing chunk ends the requests, its failure in the batch beside the entries read
  // before it (a password refused halfway must not cost them). An entry that does not decode is
  // passed over and listed among the unreadable ones; an answer that is not a list fails its chunk.
  // A chunk whose answer is too large is asked again in halves, down to one id, and an id whose
  // answer alone is too large is listed among the unreadable ones (tooLarge) while the others come
  // in.
  virtual asio::awaitable<FeedbinEntryBatch> fetchEntries(std::vector<std::int64_t> ids,
                                                          FeedbinCredentials credentials,
                                                          std::int64_t chunkSize) = 0;
  // The starred entries page by page from page 1, until a page holds fewer than perPage entries
  // (unreadable ones count), page maxPages has been read, or a page after the first answers 404.
  // A page whose answer is too large is read again as smaller pages covering the same entries,
  // down to pages of one entry; an entry whose page of one is too large is listed among the
  // unreadable ones (tooLarge, without its id) and still holds its place.
  virtual asio::awaitable<FeedbinEntryBatch> fetchStarredEntriesPaged(FeedbinCredentials credentials,
                                                                      std::int64_t perPage,
                                                                      std::int64_t maxPages) = 0;
  virtual asio::awaitable<std::vector<FeedbinSubscription>> fetchSubscriptions(
      FeedbinCredentials credentials) = 0;
  // The article text at an entry's extracted-content address: the answer's "content" (read as
  // JSON, so UTF-8; invalidResponse when it holds a control character no text holds), or, for an
  // answer not declared JSON, the whole body when it is text that is not such JSON (UTF-8, or the
  // character set it declares or names; invalidResponse for any other bytes). An answer declared
  // JSON that does not decode so fails with invalidResponse. An address (or a redirect) the public-fetch rule
  // refuses fails with addressRefused before anything is sent; a host name that resolves to
  // nothing fails with the transport's cannotFindHost, and an address whose route could not be
  // asked with cannotConnectToHost.
  virtual asio::awaitable<std::string> fetchExtractedContent(Url address, FeedbinCredentials credentials) = 0;
};

class FeedbinClient final : public FeedbinClientProtocol, public FeedbinAuthenticating {
 public:
  static constexpr std::string_view kProgramBaseURL = "https://api.feedbin.com/v2";
  // The longest wait for the next bytes of an answer.
  static constexpr std::chrono::milliseconds kRequestIdleTimeout{60'000};
  // The longest a whole request may take, redirects included.
  static constexpr std::chrono::milliseconds kResourceTimeout{30'000};
  // Redirects followed for one request; one more fails it with httpTooManyRedirects.
  static constexpr int kMaximumRedirects = 10;
  // The longest answer read. A page of 50 entries with their full articles stays well below a few
  // megabytes; an answer past this is not Feedbin's page but a fault, and reading it whole would
  // cost its size many times over in the JSON tree.
  static constexpr std::size_t kMaximumAnswerBytes = std::size_t{16} << 20;
  // How much of an answer a log line or an error text quotes.
  static constexpr std::size_t kQuotedAnswerBytes = 4096;

  struct Options {
    // The shared client when null; must outlive this one.
    platform::HttpClient* http = nullptr;
    // The shared logger when null.
    LogManager* logger = nullptr;
    std::chrono::milliseconds requestIdleTimeout = kRequestIdleTimeout;
    std::chrono::milliseconds resourceTimeout = kResourceTimeout;
    // Every article host's addresses; PublicFetchAddresses::resolveIPAddresses when empty.
    PublicFetchAddresses::HostAddressResolver hostAddressResolver;
    // For tests: connections meant for a host go elsewhere instead (an article host's instead of to
    // its checked addresses); the address, its Host header and the name TLS checks stay.
    std::vector<platform::HttpConnectTo> connectTo;
  };

  // baseURL's path ends in "/v2"; every API path is appended to it as one more segment. Its
  // origin (scheme, host, port) is the only one the account's credentials are ever sent to.
  FeedbinClient(Url baseURL, Options options);
  explicit FeedbinClient(Url baseURL);

  const Url& baseURL() const { return baseURL_; }

  // Succeeds on any 2xx answer to "authentication.json"; the body is ignored.
  asio::awaitable<void> authenticate(FeedbinCredentials credentials) override;

  asio::awaitable<std::vector<std::int64_t>> fetchStarredEntryIDs(FeedbinCredentials credentials) override;
  asio::awaitable<FeedbinEntryBatch> fetchEntries(std::vector<std::int64_t> ids,
                                                  FeedbinCredentials credentials,
                                                  std::int64_t chunkSize) override;
  asio::awaitable<FeedbinEntryBatch> fetchStarredEntriesPaged(FeedbinCredentials credentials,
                                                              std::int64_t perPage,
                                                              std::int64_t maxPages) override;
  asio::awaitable<std::vector<FeedbinSubscription>> fetchSubscriptions(
      FeedbinCredentials credentials) override;
  asio::awaitable<std::string> fetchExtractedContent(Url address, FeedbinCredentials credentials) override;

  // The delay of a "Retry-After" value: the whole text one number as the C library reads it in
  // the C locale, no white space before or after; nothing otherwise, and nothing for a number that
  // is infinite, not a number or beyond the signed 64-bit range.
  static std::optional<double> retryAfterSeconds(const std::optional<std::string>& header);
  // The answer as a log line or an error text quotes it: whole when short, else its first
  // kQuotedAnswerBytes (whole characters) and how long it was.
  static std::string quotedAnswer(std::string_view body);

 private:
  struct QueryItem {
    std::string name;
    std::string value;
  };
  struct Answer {
    int status = 0;
    std::string body;
    std::optional<std::string> contentType;
  };

  // The API address of path with the query, each name and value percent-encoded; invalidResponse
  // when it cannot be formed. With logURL, writes the "Request URL" line.
  Url apiURL(std::string_view path, const std::vector<QueryItem>& query, bool logURL) const;
  // What a request may reach: an API request only the API's origin, an article request any public
  // host (without the credentials once it leaves the origin), each hop connecting only to the
  // addresses its check found.
  enum class Reach { apiOrigin, publicHosts };

  // Sends a GET, following redirects itself, and maps the final status; returns a 2xx answer.
  asio::awaitable<Answer> execute(Url url, bool acceptJSON, const FeedbinCredentials& credentials,
                                  Reach reach);
  // The request of one article hop: refused (addressRefused, or a transport error for a refusal
  // that may pass later) unless the public-fetch rule admits it, else pinned to the addresses it
  // checked.
  void admitArticleHop(const Url& url, platform::HttpRequest& request) const;
  // execute() then the body decoded as T; a failure writes the decode error line first.
  template <class T>
  asio::awaitable<T> perform(Url url, const FeedbinCredentials& credentials);
  // execute() then the body read as a list of entries, each decoded on its own; the count is that
  // of the list, readable or not.
  asio::awaitable<std::pair<FeedbinEntryBatch, std::size_t>> performEntries(
      Url url, const FeedbinCredentials& credentials);
  // The entries of ids (one request), or, when its answer is too large, of its halves in turn.
  asio::awaitable<FeedbinEntryBatch> fetchEntriesSplitting(std::vector<std::int64_t> ids,
                                                           FeedbinCredentials credentials);
  // The starred entries from offset on, count of them: the page of count entries that starts there
  // (offset a multiple of count), or, when its answer is too large, the same entries as pages of
  // a smaller size in turn. The count listed, readable or not (fewer than count at the list's end),
  // and whether the list ended there with a 404.
  struct StarredRange {
    FeedbinEntryBatch batch;
    std::int64_t listed = 0;
    bool pastTheEnd = false;
  };
  asio::awaitable<StarredRange> fetchStarredRange(FeedbinCredentials credentials, std::int64_t offset,
                                                  std::int64_t count);
  [[noreturn]] void failDecoding(const Url& url, const std::string& body, const DecodingError& error) const;

  LogManager& logger() const;
  platform::HttpClient& http() const;

  Url baseURL_;
  Options options_;
};

}  // namespace quorvel
