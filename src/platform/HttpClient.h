// HTTP and HTTPS requests as awaitables, over libcurl's multi interface on one I/O thread of the
// client. A request resumes its caller, on the caller's own executor, once the status line and the
// headers have arrived; the body follows piece by piece on demand (the transfer waits, paused,
// while a piece lies unread) or as a whole. Cancelling the awaiting coroutine, or dropping the
// response, ends the transfer; a request or a read from a task already cancelled fails with
// cancelled at once, without sending or reading. Always: http and https only, TLS certificates and host names
// verified, redirects handed to the caller rather than followed, and the body read as its
// Content-Encoding says (gzip and deflate undone, any other coding refused), though no
// Accept-Encoding is sent unless the caller sends one. Failures are UrlError.
// The online services' clients and the web clipper build on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/UrlError.h"

namespace quorvel::platform {

namespace detail {
class HttpEngine;
struct HttpTransfer;
}  // namespace detail

class HttpContentDecoding;

struct HttpHeader {
  std::string name;
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};

// A host and port that connect only to these addresses (IPv4 or IPv6 text, no brackets), with no
// name lookup. A request with pins opens a connection of its own and leaves none behind, so no
// other request's connection to the same name stands in for the pinned addresses.
struct HttpResolvePin {
  std::string host;
  int port = 0;
  std::vector<std::string> addresses;
};

// For tests: connections meant for host:port go to toHost:toPort instead; the URL, the "Host"
// header and the name TLS checks stay those of the URL.
struct HttpConnectTo {
  std::string host;
  int port = 0;
  std::string toHost;
  int toPort = 0;
};

enum class HttpProxy {
  // Never through a proxy. A trusted certificate made out to another host than the URL's fails
  // such a request with serverCertificateHostMismatch; through a proxy, whose own certificate could
  // be the one found wanting, it is serverCertificateUntrusted as any other.
  none,
  // The proxy the environment names (http_proxy, https_proxy, all_proxy, no_proxy), but never for
  // localhost or loopback addresses.
  environment,
};

// Cookies in memory, shared by the requests that carry the same jar: each request sends the jar's
// cookies that match it, and the jar takes the request's cookies when it ends.
class HttpCookieJar {
 public:
  HttpCookieJar() = default;
  HttpCookieJar(const HttpCookieJar&) = delete;
  HttpCookieJar& operator=(const HttpCookieJar&) = delete;

 private:
  friend class detail::HttpEngine;

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // one cookie a line, in the Netscape cookie-file form
};

struct HttpRequest {
  std::string method = "GET";
  // Absolute, http or https.
  std::string url;
  // Sent as given, in order; nothing else is added but what HTTP requires ("Host", the body's
  // length) and the jar's cookies. A value holding CR, LF or NUL fails the request with badURL
  // before anything is sent.
  std::vector<HttpHeader> headers;
  std::string body;
  // The longest wait for the next bytes of the response, from the start on (time the transfer
  // spends paused, waiting for the caller to read, does not count); none for no limit.
  std::optional<std::chrono::milliseconds> idleTimeout;
  // The longest time the whole transfer may take, from sending to the last byte; none for no limit.
  std::optional<std::chrono::milliseconds> totalTimeout;
  std::vector<HttpResolvePin> resolvePins;
  // No cookies are sent or kept without a jar.
  std::shared_ptr<HttpCookieJar> cookieJar;
  HttpProxy proxy = HttpProxy::environment;
  std::vector<HttpConnectTo> connectTo;
};

class HttpResponse {
 public:
  HttpResponse(HttpResponse&& other) noexcept;
  HttpResponse& operator=(HttpResponse&& other) noexcept;
  // Ends the transfer when its body was not read to the end.
  ~HttpResponse();

  int status() const { return status_; }
  // In the order received; a folded line continues the value before it.
  const std::vector<HttpHeader>& headers() const { return headers_; }
  // The first header of that name, the name compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body in arrival order, decoded as its Content-Encoding says, never empty;
  // nothing once the body has ended. A decoded piece holds at most kDecodedPieceBytes, so a reader
  // that stops at its bound never holds much more than the bound. Throws UrlError when the
  // transfer fails meanwhile, cannotDecodeContentData for a body its coding does not read (or in
  // a coding that is not undone); cancelling the awaiting coroutine ends the transfer with
  // cancelled. One read at a time.
  asio::awaitable<std::optional<std::string>> next();
  // The rest of the body, however long: callers that must bound it read piece by piece.
  asio::awaitable<std::string> readAll();

  static constexpr std::size_t kDecodedPieceBytes = 64 * 1024;

 private:
  friend class HttpClient;
  HttpResponse(std::shared_ptr<detail::HttpTransfer> transfer, int status, std::vector<HttpHeader> headers);

  // The next piece as it came over the wire.
  asio::awaitable<std::optional<std::string>> nextReceived();

  std::shared_ptr<detail::HttpTransfer> transfer_;
  int status_ = 0;
  std::vector<HttpHeader> headers_;
  // Nothing for a body sent as it is.
  std::unique_ptr<HttpContentDecoding> decoding_;
  bool receivedAll_ = false;
};

class HttpClient {
 public:
  struct Options {
    // Test seam: runs on the I/O thread right after a transfer's end was handed to whoever awaited
    // it, before the thread goes on, so a test can end the awaiting caller's executor meanwhile.
    std::function<void()> afterEndDelivered;
    // Test seam: the certificate authorities (PEM text) the client trusts instead of the system's,
    // so a test's TLS server can stand for a public host; empty for the system's.
    std::string trustedAuthorities;
  };

  // Starts the I/O thread.
  HttpClient();
  explicit HttpClient(Options options);
  // Ends every transfer still running (their awaiting callers get cancelled) and joins the thread.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The program's client; never destroyed.
  static HttpClient& shared();

  // Sends the request and returns once the response's head has arrived; the body is read from the
  // response. Throws UrlError: badURL or unsupportedURL, at once and without sending, for a
  // request that cannot be sent as given; otherwise the transfer's failure.
  asio::awaitable<HttpResponse> send(HttpRequest request);

 private:
  std::shared_ptr<detail::HttpEngine> engine_;
  const std::string trustedAuthorities_;
};

}  // namespace quorvel::platform
