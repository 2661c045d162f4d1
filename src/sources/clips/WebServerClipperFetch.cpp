// The address policy, name resolution and the page fetch of the web clipper.
#include "sources/clips/WebServerClipper.h"

#include <set>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/net/PublicFetchAddresses.h"
#include "core/net/WebAnswerText.h"
#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

// Fetches one page hop by hop under the address policy. The caller checks the first URL and hands
// over its addresses; from there the fetch loop checks each redirect target itself before a
// request goes to it, and pins each request to the addresses that check gave. A hop ends in a
// redirect to follow, a failure, or a page decoded to text, and a returned failure or page leaves
// one summary line in the log. The URL, addresses, cookies and visited keys are local to one call,
// so they must be updated together there and carry nothing over to the next fetch.
ClipError notAllowed(std::string reason) { return ClipError::urlNotAllowed(std::move(reason)); }

std::string absoluteOrDash(const std::optional<Url>& url) { return url ? url->absoluteString() : "-"; }

}  // namespace

// --- Address policy ---

WebServerClipper::FetchPermission WebServerClipper::validateFetchURL(const Url& url,
                                                                     const HostAddressResolver& resolveHost) {
  PublicFetchAddresses::Permission permission = PublicFetchAddresses::check(url, resolveHost);
  // A refusal goes out with an empty address list, which looks the same as the list of a permitted
  // IP literal. Callers have to test refusal, not whether addresses is empty.
  if (permission.refusal) return {notAllowed(*permission.refusal), {}};
  return {std::nullopt, std::move(permission.addresses)};
}

std::optional<ClipError> WebServerClipper::validateResolvedIPAddress(const IPAddress& address) {
  if (std::optional<std::string> refusal = PublicFetchAddresses::refusalOf(address))
    return notAllowed(*refusal);
  return std::nullopt;
}

std::vector<IPAddress> WebServerClipper::resolveIPAddresses(const std::string& host) {
  return PublicFetchAddresses::resolveIPAddresses(host);
}

std::string WebServerClipper::redirectNormalizationKey(const Url& url) {
  Url::Components components = url.components();
  components.fragment.reset();
  if (components.scheme) components.scheme = asciiLowercased(*components.scheme);
  if (components.host) components.host = asciiLowercased(*components.host);
  // Runs after the scheme is lower-cased, because the comparisons below are exact. Port 443 is
  // dropped for https but kept for http.
  if (components.port && components.scheme && !components.port->empty()) {
    const std::optional<int> port = PublicFetchAddresses::connectionPort(url);
    const bool isDefault =
        (*components.scheme == "http" && port == 80) || (*components.scheme == "https" && port == 443);
    if (isDefault) components.port.reset();
  }
  if (components.path.empty()) components.path = "/";
  // If the changed parts no longer form a URL, the unchanged text serves as the key, so the loop
  // check still has something to compare.
  const std::optional<Url> key = Url::fromComponents(components);
  return key ? key->absoluteString() : url.absoluteString();
}

std::string_view WebServerClipper::failureClass(const ClipError& error) {
  switch (error.kind) {
    case ClipError::Kind::redirectBlocked:
      return "redirect_blocked";
    case ClipError::Kind::tooManyRedirects:
      return "too_many_redirects";
    case ClipError::Kind::redirectLoop:
      return "redirect_loop";
    case ClipError::Kind::httpError:
      return "http_error";
    case ClipError::Kind::responseTooLarge:
      return "response_too_large";
    case ClipError::Kind::decodeFailed:
      return "decode_failed";
    case ClipError::Kind::networkError:
      return "network_error";
    default:
      // No other failure reaches the summary.
      return toString(error.kind);
  }
}

// --- The fetch ---

namespace {

// The request of one hop: a plain GET from a private cookie jar, without a proxy, connecting only
// to the addresses the policy checked for it.
platform::HttpRequest hopRequest(const Url& current, const std::vector<IPAddress>& addresses,
                                 const WebServerClipper::SessionConfiguration& session,
                                 const std::shared_ptr<platform::HttpCookieJar>& jar) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = current.absoluteString();
  request.headers = {{"User-Agent", std::string(WebServerClipper::kUserAgent)}};
  request.idleTimeout = WebServerClipper::kRequestIdleTimeout;
  // Set anew for each hop, so a chain of redirects can take longer in total than this limit.
  request.totalTimeout = WebServerClipper::kResourceTimeout;
  request.cookieJar = jar;
  // A proxy would look up the host and connect by itself, past the checked addresses.
  request.proxy = platform::HttpProxy::none;
  request.connectTo = session.connectTo;
  // Without the pins the client would look the name up again, and that second answer could differ
  // from the one the policy checked.
  request.resolvePins = PublicFetchAddresses::resolvePins(current, addresses);
  return request;
}

}  // namespace

asio::awaitable<WebServerClipper::FetchOutcome> WebServerClipper::fetchHTML(
    Url url, std::vector<IPAddress> firstHopAddresses) {
  const SessionConfiguration session = sessionConfigurationProvider_();
  // Cookies set by one hop go to the next hops of this fetch and are gone afterwards.
  const auto jar = std::make_shared<platform::HttpCookieJar>();
  // The starting URL counts as visited, so a redirect straight back to it is already a loop.
  std::set<std::string> visited = {redirectNormalizationKey(url)};
  int redirectCount = 0;
  Url current = url;
  std::vector<IPAddress> addresses = std::move(firstHopAddresses);

  // Logs and builds the failure in one step, so each failure returned through it has its summary
  // line. The fallback is the URL a placeholder clip records, final the one the log shows. They
  // differ only for a refused redirect, which names its target in the log but offers no fallback.
  auto fail = [&](ClipError error, std::optional<Url> fallback, const std::optional<Url>& final,
                  std::optional<int> status, int redirects) -> FetchOutcome {
    logFetchSummary(url, final, status, redirects, error);
    return FetchFailure{std::move(error), std::move(fallback)};
  };

  while (true) {
    platform::HttpRequest request = hopRequest(current, addresses, session, jar);
    if (session.requestObserver) session.requestObserver(request);
    std::optional<platform::HttpResponse> response;
    std::optional<std::string> transferFailure;
    try {
      // Only UrlError becomes a networkError outcome; another exception leaves the fetch without a
      // summary line.
      response.emplace(co_await httpClient_.send(std::move(request)));
    } catch (const platform::UrlError& error) {
      transferFailure = error.what();
    }
    if (transferFailure) {
      co_return fail(ClipError::networkError(*transferFailure), current, current, std::nullopt,
                     redirectCount);
    }

    const int status = response->status();
    if (status >= 300 && status <= 399) {
      const std::optional<std::string> location = response->header("Location");
      // A relative Location such as "/login" is resolved against the hop that sent it, not the
      // first URL. A 3xx answer without a usable Location, such as a 304, falls through and ends
      // as httpError.
      const std::optional<Url> next = location ? Url::resolve(*location, current) : std::nullopt;
      if (next) {
        // The redirect's own body is of no use.
        response.reset();
        const int nextCount = redirectCount + 1;
        // The policy comes before the limit and loop tests, so a refused target ends as
        // redirectBlocked, which gets no fallback clip, even when it is also one redirect too
        // many.
        FetchPermission permission = validateFetchURL(*next, hostAddressResolver_);
        if (permission.refusal) {
          co_return fail(ClipError::of(ClipError::Kind::redirectBlocked), std::nullopt, next, status,
                         nextCount);
        }
        // redirectCount holds the redirects already followed. With a limit of 10, ten are followed
        // and the eleventh ends here, logged as redirects=11.
        if (redirectCount == redirectLimit_) {
          co_return fail(ClipError::of(ClipError::Kind::tooManyRedirects), next, next, status, nextCount);
        }
        std::string key = redirectNormalizationKey(*next);
        // The key has no fragment, so a redirect that only adds "#top" to a visited URL counts as
        // a loop.
        if (visited.contains(key)) {
          co_return fail(ClipError::of(ClipError::Kind::redirectLoop), next, next, status, nextCount);
        }
        visited.insert(std::move(key));
        redirectCount = nextCount;
        // URL and addresses change together: the next request must carry the addresses checked for
        // its own host.
        current = *next;
        addresses = std::move(permission.addresses);
        continue;
      }
    }
    if (status < 200 || status > 299) {
      co_return fail(ClipError::httpError(status), current, current, status, redirectCount);
    }

    std::string body;
    bool tooLarge = false;
    bool undecodable = false;
    try {
      while (std::optional<std::string> piece = co_await response->next()) {
        // The piece is added before the size test, so body can pass the limit by part of one
        // piece. A body of exactly kMaxBodyBytes is accepted.
        body += *piece;
        // Stops the transfer at the first byte over the limit instead of receiving all of it.
        if (body.size() > kMaxBodyBytes) {
          tooLarge = true;
          break;
        }
      }
    } catch (const platform::UrlError& error) {
      // Kept apart from transfer errors: the bytes arrived but cannot be decoded, so the summary
      // says decode_failed and not network_error.
      if (error.code() == platform::UrlError::Code::cannotDecodeContentData) {
        undecodable = true;
      } else {
        transferFailure = error.what();
      }
    }
    // Copied before the reset below, which gives up the response and, after an early break, the
    // rest of its transfer.
    const std::optional<std::string> contentType = response->header("Content-Type");
    response.reset();
    if (transferFailure) {
      // A transfer that breaks midway is logged like one that never got an answer, with "-" as
      // status, and the partial body is dropped.
      co_return fail(ClipError::networkError(*transferFailure), current, current, std::nullopt,
                     redirectCount);
    }
    if (tooLarge) {
      co_return fail(ClipError::of(ClipError::Kind::responseTooLarge), current, current, status,
                     redirectCount);
    }
    // A body its content coding does not read, or whose bytes are no text, is never kept as the
    // page's text: the clip records the URL instead.
    std::optional<std::string> html =
        undecodable ? std::nullopt
                    : WebAnswerText::text(body, contentType, WebAnswerText::Undeclared::latin1);
    if (!html) {
      co_return fail(ClipError::of(ClipError::Kind::decodeFailed), current, current, status, redirectCount);
    }
    logFetchSummary(url, current, status, redirectCount, std::nullopt);
    // current is the last hop, not the URL asked for; clip takes the clip's identity and the
    // page's base URL from it.
    co_return FetchResult{*std::move(html), current};
  }
}

void WebServerClipper::logFetchSummary(const Url& sourceURL, const std::optional<Url>& finalURL,
                                       std::optional<int> statusCode, int redirectCount,
                                       const std::optional<ClipError>& failure) {
  std::string line = "Web clip fetch summary source=" + sourceURL.absoluteString();
  line += " final=" + absoluteOrDash(finalURL);
  line += " status=" + (statusCode ? std::to_string(*statusCode) : std::string("-"));
  line += " redirects=" + std::to_string(redirectCount);
  line += " failure=" + (failure ? std::string(failureClass(*failure)) : std::string("none"));
  logger_.log(line, LogCategory::debug, LogLevel::full);
}

}  // namespace quorvel
