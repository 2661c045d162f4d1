#include "platform/HttpClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/HttpContentDecoding.h"

namespace quorvel::platform {

using SteadyClock = std::chrono::steady_clock;
using Code = UrlError::Code;

namespace {

// CURLcode to the code callers see. The connect failures whose cause is a missing network are
// told apart by the socket's errno.
struct CurlCodeMapping {
  CURLcode curl;
  Code code;
};

constexpr CurlCodeMapping kCurlCodes[] = {
    // Every other scheme is refused before anything is sent, so during a transfer this is curl
    // refusing a reply that is not HTTP at all (no status line).
    {CURLE_UNSUPPORTED_PROTOCOL, Code::badServerResponse},
    {CURLE_URL_MALFORMAT, Code::badURL},
    {CURLE_COULDNT_RESOLVE_PROXY, Code::cannotFindHost},
    {CURLE_COULDNT_RESOLVE_HOST, Code::cannotFindHost},
    {CURLE_COULDNT_CONNECT, Code::cannotConnectToHost},
    {CURLE_OPERATION_TIMEDOUT, Code::timedOut},
    {CURLE_GOT_NOTHING, Code::networkConnectionLost},
    {CURLE_SEND_ERROR, Code::networkConnectionLost},
    {CURLE_RECV_ERROR, Code::networkConnectionLost},
    {CURLE_PARTIAL_FILE, Code::networkConnectionLost},
    {CURLE_TOO_MANY_REDIRECTS, Code::httpTooManyRedirects},
    {CURLE_WEIRD_SERVER_REPLY, Code::badServerResponse},
    {CURLE_BAD_CONTENT_ENCODING, Code::badServerResponse},
    {CURLE_HTTP2, Code::badServerResponse},
    {CURLE_HTTP2_STREAM, Code::badServerResponse},
    {CURLE_HTTP3, Code::badServerResponse},
    {CURLE_SSL_CONNECT_ERROR, Code::secureConnectionFailed},
    {CURLE_SSL_ENGINE_NOTFOUND, Code::secureConnectionFailed},
    {CURLE_SSL_ENGINE_SETFAILED, Code::secureConnectionFailed},
    {CURLE_SSL_ENGINE_INITFAILED, Code::secureConnectionFailed},
    {CURLE_SSL_CERTPROBLEM, Code::secureConnectionFailed},
    {CURLE_SSL_CIPHER, Code::secureConnectionFailed},
    {CURLE_USE_SSL_FAILED, Code::secureConnectionFailed},
    {CURLE_SSL_SHUTDOWN_FAILED, Code::secureConnectionFailed},
    {CURLE_SSL_CRL_BADFILE, Code::secureConnectionFailed},
    {CURLE_PEER_FAILED_VERIFICATION, Code::serverCertificateUntrusted},
    {CURLE_SSL_CACERT_BADFILE, Code::serverCertificateUntrusted},
    {CURLE_SSL_ISSUER_ERROR, Code::serverCertificateUntrusted},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, Code::serverCertificateUntrusted},
    {CURLE_SSL_INVALIDCERTSTATUS, Code::serverCertificateUntrusted},
    {CURLE_ABORTED_BY_CALLBACK, Code::cancelled},
};

Code urlErrorCode(CURLcode result, long osErrno) {
  if (result == CURLE_COULDNT_CONNECT && (osErrno == ENETUNREACH || osErrno == ENETDOWN)) {
    return Code::notConnectedToInternet;
  }
  for (const CurlCodeMapping& mapping : kCurlCodes) {
    if (mapping.curl == result) return mapping.code;
  }
  return Code::unknown;
}

// For a transfer whose peer failed verification: whether its certificate chain was trusted and
// only the host name check failed. curl checks the name itself once the handshake has verified the
// chain, before it takes the chain's result, which keeps the value it had before the check
// (X509_V_ERR_UNSPECIFIED); a chain that failed gives its own error, and OpenSSL's own name check,
// where curl leaves the name to it, X509_V_ERR_HOSTNAME_MISMATCH.
bool certificateNamesAnotherHost(CURL* easy) {
  long verified = X509_V_OK;
  if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verified) != CURLE_OK) return false;
  return verified == X509_V_ERR_UNSPECIFIED || verified == X509_V_ERR_HOSTNAME_MISMATCH;
}

std::exception_ptr errorFor(std::optional<Code> code) {
  return code ? std::make_exception_ptr(UrlError(*code)) : nullptr;
}

bool isTokenCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool isAddressText(const std::string& text, bool& isIPv6) {
  unsigned char buffer[16];
  if (text.find('\0') != std::string::npos) return false;
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) {
    isIPv6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    isIPv6 = true;
    return true;
  }
  return false;
}

// A host as curl's host:port lists take it: IPv6 addresses in brackets.
std::string listHost(const std::string& host) {
  bool isIPv6 = false;
  if (isAddressText(host, isIPv6) && isIPv6) return "[" + host + "]";
  return host;
}

// A name for the host:port lists: no separators of those lists, no white space.
bool isListName(std::string_view host) {
  if (host.empty()) return false;
  return std::none_of(host.begin(), host.end(), [](char c) {
    return c == ':' || c == ',' || c == '[' || c == ']' || static_cast<unsigned char>(c) <= ' ' || c == 0x7F;
  });
}

bool isPort(int port) { return port > 0 && port <= 65535; }

std::string trimmedHeaderText(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// The no-proxy list of the environment with the loopback names and ranges added: those never go
// through a proxy, whatever the environment says.
std::string environmentNoProxyList() {
  const char* fromEnvironment = std::getenv("no_proxy");
  if (fromEnvironment == nullptr || *fromEnvironment == '\0') fromEnvironment = std::getenv("NO_PROXY");
  std::string list = fromEnvironment != nullptr ? fromEnvironment : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

struct CurlGlobal {
  CurlGlobal() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatalError("libcurl could not be initialised");
  }
};

void ensureCurlGlobal() {
  // Never cleaned up: pool threads and the shared client may run until exit.
  static CurlGlobal* global = new CurlGlobal();
  (void)global;
}

}  // namespace

namespace detail {

using HeadWaiter = std::function<void(std::exception_ptr)>;
using ChunkWaiter = std::function<void(std::exception_ptr, std::optional<std::string>)>;

struct HttpTransfer {
  ~HttpTransfer() {
    // Only a transfer that never reached the I/O thread still owns its handles here.
    if (easy != nullptr) curl_easy_cleanup(easy);
    releaseLists();
  }

  void releaseLists() {
    for (curl_slist** list : {&headerList, &resolveList, &connectToList}) {
      curl_slist_free_all(*list);
      *list = nullptr;
    }
    if (dnsShare != nullptr) curl_share_cleanup(dnsShare);
    dnsShare = nullptr;
  }

  std::weak_ptr<HttpEngine> engine;

  // Set up before the transfer starts; then the I/O thread's alone.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* resolveList = nullptr;
  curl_slist* connectToList = nullptr;
  CURLSH* dnsShare = nullptr;
  std::shared_ptr<HttpCookieJar> cookieJar;
  std::optional<std::chrono::milliseconds> idleTimeout;
  // Whether the request goes without a proxy, so that a certificate found wanting is the server's.
  bool direct = false;
  SteadyClock::time_point lastActivity;
  bool paused = false;
  bool headSeen = false;
  std::vector<HttpHeader> collecting;

  // Shared between the I/O thread and the response's reader.
  std::mutex mutex;
  bool headReady = false;
  int status = 0;
  std::vector<HttpHeader> headers;
  bool ended = false;
  std::optional<Code> failure;
  HeadWaiter headWaiter;
  ChunkWaiter chunkWaiter;
};

class HttpEngine {
 public:
  explicit HttpEngine(std::function<void()> afterEndDelivered)
      : afterEndDelivered_(std::move(afterEndDelivered)) {
    ensureCurlGlobal();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) fatalError("libcurl could not create a multi handle");
  }

  ~HttpEngine() {
    if (thread_.joinable()) fatalError("HttpEngine destroyed while its thread runs");
    curl_multi_cleanup(multi_);
  }

  void start() {
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "qiv.http");
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
  }

  // Runs command on the I/O thread; false when the engine has stopped and it will never run.
  bool post(std::function<void()> command) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    commands_.push_back(std::move(command));
    curl_multi_wakeup(multi_);
    return true;
  }

  // I/O thread.
  void add(const std::shared_ptr<HttpTransfer>& transfer) {
    if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
      finish(transfer, Code::unknown);
      return;
    }
    transfer->lastActivity = SteadyClock::now();
    active_.emplace(transfer.get(), transfer);
  }

  // I/O thread. Ends a transfer still running; a finished one is left alone.
  void cancel(const std::shared_ptr<HttpTransfer>& transfer, Code code) {
    if (active_.contains(transfer.get())) finish(transfer, code);
  }

  // I/O thread. Lets a paused transfer deliver its next piece.
  void resume(const std::shared_ptr<HttpTransfer>& transfer) {
    if (!active_.contains(transfer.get()) || !transfer->paused) return;
    transfer->paused = false;
    transfer->lastActivity = SteadyClock::now();
    // Delivers the held data to the write callback before it returns.
    curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
  }

  // Before the transfer starts: the jar's cookies into the transfer's cookie engine.
  static void loadCookies(HttpTransfer& transfer, const std::shared_ptr<HttpCookieJar>& jar);

  // The transfer's cookies into its jar; once the head is in, and again when it ends.
  static void storeCookies(HttpTransfer& transfer);

  static size_t onHeader(char* data, size_t size, size_t count, void* user);
  static size_t onBody(char* data, size_t size, size_t count, void* user);

 private:
  void run();
  void finishDone();
  void expireIdle(SteadyClock::time_point now);
  int nextWaitMilliseconds(SteadyClock::time_point now) const;
  // Removes the transfer from the multi handle, keeps its cookies, releases its handles and
  // completes whoever waits on it: with the failure, or (none) with the end of the body.
  void finish(const std::shared_ptr<HttpTransfer>& transfer, std::optional<Code> failure);

  CURLM* multi_ = nullptr;
  std::function<void()> afterEndDelivered_;
  std::thread thread_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::function<void()>> commands_;
  // I/O thread only.
  std::unordered_map<HttpTransfer*, std::shared_ptr<HttpTransfer>> active_;
};

void HttpEngine::loadCookies(HttpTransfer& transfer, const std::shared_ptr<HttpCookieJar>& jar) {
  transfer.cookieJar = jar;
  // The empty file name starts the cookie engine without reading any file.
  if (curl_easy_setopt(transfer.easy, CURLOPT_COOKIEFILE, "") != CURLE_OK) throw UrlError(Code::unknown);
  std::lock_guard lock(jar->mutex_);
  for (const std::string& line : jar->lines_) {
    if (curl_easy_setopt(transfer.easy, CURLOPT_COOKIELIST, line.c_str()) != CURLE_OK) {
      throw UrlError(Code::unknown);
    }
  }
}

void HttpEngine::storeCookies(HttpTransfer& transfer) {
  if (!transfer.cookieJar) return;
  curl_slist* cookies = nullptr;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) return;
  std::vector<std::string> lines;
  for (curl_slist* item = cookies; item != nullptr; item = item->next) lines.emplace_back(item->data);
  curl_slist_free_all(cookies);
  std::lock_guard lock(transfer.cookieJar->mutex_);
  transfer.cookieJar->lines_ = std::move(lines);
}

size_t HttpEngine::onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<HttpTransfer*>(user);
  const size_t length = size * count;
  transfer->lastActivity = SteadyClock::now();
  // Trailers of a chunked body come through here too; the head is already out.
  if (transfer->headSeen) return length;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    transfer->collecting.clear();
    return length;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim answer (100 Continue) comes before the real one.
    if (code >= 100 && code < 200) {
      transfer->collecting.clear();
      return length;
    }
    transfer->headSeen = true;
    // Before the caller hears of the head: its next request, a redirect's, carries these cookies.
    storeCookies(*transfer);
    HeadWaiter waiter;
    {
      std::lock_guard lock(transfer->mutex);
      transfer->headReady = true;
      transfer->status = static_cast<int>(code);
      transfer->headers = std::move(transfer->collecting);
      waiter = std::move(transfer->headWaiter);
      transfer->headWaiter = nullptr;
    }
    transfer->collecting.clear();
    if (waiter) waiter(nullptr);
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !transfer->collecting.empty()) {
    std::string& value = transfer->collecting.back().value;
    const std::string continuation = trimmedHeaderText(line);
    if (!continuation.empty()) value += (value.empty() ? "" : " ") + continuation;
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  transfer->collecting.push_back(
      {trimmedHeaderText(line.substr(0, colon)), trimmedHeaderText(line.substr(colon + 1))});
  return length;
}

size_t HttpEngine::onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<HttpTransfer*>(user);
  const size_t length = size * count;
  if (length == 0) return 0;
  ChunkWaiter waiter;
  {
    std::lock_guard lock(transfer->mutex);
    waiter = std::move(transfer->chunkWaiter);
    transfer->chunkWaiter = nullptr;
  }
  if (!waiter) {
    // Nobody reads yet: curl keeps the bytes and hands them over again once resumed.
    transfer->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer->lastActivity = SteadyClock::now();
  waiter(nullptr, std::string(data, length));
  return length;
}

void HttpEngine::run() {
  while (true) {
    std::vector<std::function<void()>> batch;
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      batch.swap(commands_);
      stopping = stopping_;
    }
    for (auto& command : batch) command();
    if (stopping) break;

    int running = 0;
    curl_multi_perform(multi_, &running);
    finishDone();
    const SteadyClock::time_point now = SteadyClock::now();
    expireIdle(now);
    curl_multi_poll(multi_, nullptr, 0, nextWaitMilliseconds(now), nullptr);
  }
  // Commands posted before the stop have run; what still runs ends as cancelled.
  std::vector<std::shared_ptr<HttpTransfer>> remaining;
  for (auto& entry : active_) remaining.push_back(entry.second);
  for (auto& transfer : remaining) finish(transfer, Code::cancelled);
}

void HttpEngine::finishDone() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    HttpTransfer* raw = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
    const auto found = active_.find(raw);
    if (found == active_.end()) continue;
    const CURLcode result = message->data.result;
    std::optional<Code> failure;
    const std::shared_ptr<HttpTransfer> transfer = found->second;
    if (result != CURLE_OK) {
      long osErrno = 0;
      curl_easy_getinfo(message->easy_handle, CURLINFO_OS_ERRNO, &osErrno);
      failure = urlErrorCode(result, osErrno);
      if (result == CURLE_PEER_FAILED_VERIFICATION && transfer->direct &&
          certificateNamesAnotherHost(message->easy_handle))
        failure = Code::serverCertificateHostMismatch;
    }
    finish(transfer, failure);
  }
}

void HttpEngine::expireIdle(SteadyClock::time_point now) {
  std::vector<std::shared_ptr<HttpTransfer>> expired;
  for (auto& [raw, transfer] : active_) {
    if (transfer->idleTimeout && !transfer->paused &&
        now - transfer->lastActivity >= *transfer->idleTimeout) {
      expired.push_back(transfer);
    }
  }
  for (auto& transfer : expired) finish(transfer, Code::timedOut);
}

int HttpEngine::nextWaitMilliseconds(SteadyClock::time_point now) const {
  // curl_multi_poll also wakes for curl's own timers and for wakeups; this bounds the idle checks.
  auto wait = std::chrono::milliseconds(1000);
  for (const auto& [raw, transfer] : active_) {
    if (!transfer->idleTimeout || transfer->paused) continue;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(transfer->lastActivity + *transfer->idleTimeout - now);
    wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
  }
  return static_cast<int>(wait.count());
}

void HttpEngine::finish(const std::shared_ptr<HttpTransfer>& transfer, std::optional<Code> failure) {
  if (transfer->easy == nullptr) return;
  curl_multi_remove_handle(multi_, transfer->easy);
  storeCookies(*transfer);
  curl_easy_cleanup(transfer->easy);
  transfer->easy = nullptr;
  transfer->releaseLists();
  active_.erase(transfer.get());

  HeadWaiter headWaiter;
  ChunkWaiter chunkWaiter;
  {
    std::lock_guard lock(transfer->mutex);
    // A transfer cannot end well without a head; should curl ever let one, it is unreadable.
    if (!failure && !transfer->headReady) failure = Code::badServerResponse;
    transfer->ended = true;
    transfer->failure = failure;
    headWaiter = std::move(transfer->headWaiter);
    chunkWaiter = std::move(transfer->chunkWaiter);
    transfer->headWaiter = nullptr;
    transfer->chunkWaiter = nullptr;
  }
  // A waiter moves what it delivers onto the awaiting coroutine's executor before it returns, so
  // releasing it here touches nothing of that executor, which may be gone by then.
  if (headWaiter) headWaiter(errorFor(failure));
  if (chunkWaiter) chunkWaiter(errorFor(failure), std::nullopt);
  if ((headWaiter || chunkWaiter) && afterEndDelivered_) afterEndDelivered_();
}

namespace {

// Runs cancel(code) for the transfer on its engine's thread, when both still exist.
void postCancel(const std::weak_ptr<HttpTransfer>& weakTransfer, Code code) {
  const std::shared_ptr<HttpTransfer> transfer = weakTransfer.lock();
  if (!transfer) return;
  const std::shared_ptr<HttpEngine> engine = transfer->engine.lock();
  if (!engine) return;
  engine->post([engine, transfer, code] { engine->cancel(transfer, code); });
}

// Whether the awaiting coroutine's task has been cancelled already. Its cancellation reaches a
// transfer through the slot only while the transfer waits; a task that goes on after its
// cancellation without throwing (one that looks at it itself) must not start or go on with one.
asio::awaitable<bool> awaitingTaskCancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The handler of an awaiting coroutine as a waiter the I/O thread may call from its thread: the
// coroutine resumes on its own executor, where its cancellation slot is cleared first. The slot
// itself ends the transfer when the coroutine is cancelled.
template <class Handler, class... Args>
std::function<void(Args...)> resumingWaiter(Handler handler, const std::shared_ptr<HttpTransfer>& transfer) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<HttpTransfer>(transfer)](asio::cancellation_type) {
      postCancel(weak, Code::cancelled);
    });
  }
  const asio::any_io_executor home = asio::get_associated_executor(handler);
  return platform::resumptionOf<Args...>(
      asio::bind_executor(home, [handler = std::move(handler)](Args... args) mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(std::move(args)...);
      }));
}

}  // namespace

}  // namespace detail

using detail::HttpEngine;
using detail::HttpTransfer;

// --- HttpResponse ---

HttpResponse::HttpResponse(std::shared_ptr<HttpTransfer> transfer, int status,
                           std::vector<HttpHeader> headers)
    : transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(headers)),
      decoding_(HttpContentDecoding::forHeaders(headers_)) {}

HttpResponse::HttpResponse(HttpResponse&& other) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    if (transfer_) detail::postCancel(transfer_, Code::cancelled);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    decoding_ = std::move(other.decoding_);
    receivedAll_ = other.receivedAll_;
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  if (transfer_) detail::postCancel(transfer_, Code::cancelled);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& header : headers_) {
    if (equalsIgnoringAsciiCase(header.name, name)) return header.value;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> HttpResponse::next() {
  if (!decoding_) co_return co_await nextReceived();
  if (!transfer_) throw std::logic_error("HttpResponse read after it was moved from");
  // A piece already decoded is no more a cancelled task's to read than one still on the wire.
  if (co_await detail::awaitingTaskCancelled()) {
    detail::postCancel(transfer_, Code::cancelled);
    throw UrlError(Code::cancelled);
  }
  while (true) {
    std::string piece = decoding_->take(kDecodedPieceBytes);
    if (!piece.empty()) co_return piece;
    // The bytes after a finished stream are not read: the transfer ends with the response.
    if (decoding_->ended()) co_return std::nullopt;
    if (receivedAll_) {
      decoding_->finish();
      co_return std::nullopt;
    }
    std::optional<std::string> received = co_await nextReceived();
    if (received) {
      decoding_->feed(*received);
    } else {
      receivedAll_ = true;
    }
  }
}

asio::awaitable<std::optional<std::string>> HttpResponse::nextReceived() {
  if (!transfer_) throw std::logic_error("HttpResponse read after it was moved from");
  if (co_await detail::awaitingTaskCancelled()) {
    detail::postCancel(transfer_, Code::cancelled);
    throw UrlError(Code::cancelled);
  }
  // Named, not written inside the co_await: g++ 12 destroys such a temporary twice.
  auto initiation = [transfer = transfer_](auto handler) {
    auto waiter = detail::resumingWaiter<decltype(handler), std::exception_ptr, std::optional<std::string>>(
        std::move(handler), transfer);
    {
      std::unique_lock lock(transfer->mutex);
      if (transfer->ended) {
        const std::optional<Code> failure = transfer->failure;
        lock.unlock();
        waiter(errorFor(failure), std::nullopt);
        return;
      }
      transfer->chunkWaiter = waiter;
    }
    const std::shared_ptr<HttpEngine> engine = transfer->engine.lock();
    if (!engine || !engine->post([engine, transfer] { engine->resume(transfer); })) {
      // The client is gone: nothing will ever deliver the piece.
      std::unique_lock lock(transfer->mutex);
      detail::ChunkWaiter pending = std::move(transfer->chunkWaiter);
      transfer->chunkWaiter = nullptr;
      lock.unlock();
      if (pending) pending(errorFor(Code::cancelled), std::nullopt);
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, std::optional<std::string>)>(
      std::move(initiation), asio::use_awaitable);
}

asio::awaitable<std::string> HttpResponse::readAll() {
  std::string body;
  while (std::optional<std::string> piece = co_await next()) body += *piece;
  co_return body;
}

// --- HttpClient ---

namespace {

// Sets an option or fails the request as one that cannot be sent as given.
template <class Value>
void setOption(CURL* easy, CURLoption option, Value value) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK) throw UrlError(Code::badURL);
}

void appendToList(curl_slist*& list, const std::string& item) {
  curl_slist* extended = curl_slist_append(list, item.c_str());
  if (extended == nullptr) throw UrlError(Code::unknown);
  list = extended;
}

void checkUrl(const std::string& url) {
  if (url.find('\0') != std::string::npos) throw UrlError(Code::badURL);
  CURLU* parsed = curl_url();
  if (parsed == nullptr) throw UrlError(Code::unknown);
  const CURLUcode result = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  const bool hasScheme =
      result == CURLUE_OK && curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  const std::string schemeText = hasScheme ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(parsed);
  if (result == CURLUE_UNSUPPORTED_SCHEME) throw UrlError(Code::unsupportedURL);
  if (!hasScheme) throw UrlError(Code::badURL);
  if (!equalsIgnoringAsciiCase(schemeText, "http") && !equalsIgnoringAsciiCase(schemeText, "https")) {
    throw UrlError(Code::unsupportedURL);
  }
}

// Checks the request and builds its easy handle; nothing reaches the network here.
std::shared_ptr<HttpTransfer> prepareTransfer(HttpRequest& request) {
  checkUrl(request.url);
  if (!isToken(request.method)) throw UrlError(Code::badURL);
  for (const HttpHeader& header : request.headers) {
    if (!isToken(header.name)) throw UrlError(Code::badURL);
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw UrlError(Code::badURL);
    }
  }
  for (const HttpResolvePin& pin : request.resolvePins) {
    if (!isListName(pin.host) || !isPort(pin.port) || pin.addresses.empty()) throw UrlError(Code::badURL);
    for (const std::string& address : pin.addresses) {
      bool isIPv6 = false;
      if (!isAddressText(address, isIPv6)) throw UrlError(Code::badURL);
    }
  }
  for (const HttpConnectTo& target : request.connectTo) {
    if (!isListName(target.host) || !isPort(target.port) || !isPort(target.toPort))
      throw UrlError(Code::badURL);
    bool isIPv6 = false;
    if (!isListName(target.toHost) && !isAddressText(target.toHost, isIPv6)) throw UrlError(Code::badURL);
  }

  auto transfer = std::make_shared<HttpTransfer>();
  transfer->easy = curl_easy_init();
  if (transfer->easy == nullptr) throw UrlError(Code::unknown);
  CURL* easy = transfer->easy;

  setOption(easy, CURLOPT_URL, request.url.c_str());
  setOption(easy, CURLOPT_PRIVATE, static_cast<void*>(transfer.get()));
  setOption(easy, CURLOPT_NOSIGNAL, 1L);
  setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  setOption(easy, CURLOPT_FOLLOWLOCATION, 0L);
  setOption(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  setOption(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  setOption(easy, CURLOPT_HEADERFUNCTION, &HttpEngine::onHeader);
  setOption(easy, CURLOPT_HEADERDATA, static_cast<void*>(transfer.get()));
  setOption(easy, CURLOPT_WRITEFUNCTION, &HttpEngine::onBody);
  setOption(easy, CURLOPT_WRITEDATA, static_cast<void*>(transfer.get()));
  if (request.totalTimeout) {
    setOption(easy, CURLOPT_TIMEOUT_MS,
              static_cast<long>(std::max<long long>(request.totalTimeout->count(), 1)));
  }
  transfer->idleTimeout = request.idleTimeout;

  if (request.method == "GET" && request.body.empty()) {
    setOption(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD" && request.body.empty()) {
    setOption(easy, CURLOPT_NOBODY, 1L);
  } else {
    setOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    setOption(easy, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    if (request.method != "POST") setOption(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  bool hasAccept = false;
  bool hasExpect = false;
  for (const HttpHeader& header : request.headers) {
    hasAccept = hasAccept || equalsIgnoringAsciiCase(header.name, "Accept");
    hasExpect = hasExpect || equalsIgnoringAsciiCase(header.name, "Expect");
    // "Name:" would remove the header; "Name;" sends it empty.
    appendToList(transfer->headerList,
                 header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // curl's own additions would be headers the caller never asked for.
  if (!hasAccept) appendToList(transfer->headerList, "Accept:");
  if (!hasExpect) appendToList(transfer->headerList, "Expect:");
  setOption(easy, CURLOPT_HTTPHEADER, transfer->headerList);

  if (!request.resolvePins.empty()) {
    for (const HttpResolvePin& pin : request.resolvePins) {
      std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
      for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
        entry += (i ? "," : "") + listHost(pin.addresses[i]);
      }
      appendToList(transfer->resolveList, entry);
    }
    setOption(easy, CURLOPT_RESOLVE, transfer->resolveList);
    // Pins enter a name cache of this transfer alone: in the multi handle's shared cache they would
    // answer other requests for the same name too.
    transfer->dnsShare = curl_share_init();
    if (transfer->dnsShare == nullptr ||
        curl_share_setopt(transfer->dnsShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
      throw UrlError(Code::unknown);
    }
    setOption(easy, CURLOPT_SHARE, transfer->dnsShare);
    setOption(easy, CURLOPT_FRESH_CONNECT, 1L);
    setOption(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!request.connectTo.empty()) {
    for (const HttpConnectTo& target : request.connectTo) {
      appendToList(transfer->connectToList, target.host + ":" + std::to_string(target.port) + ":" +
                                                listHost(target.toHost) + ":" +
                                                std::to_string(target.toPort));
    }
    setOption(easy, CURLOPT_CONNECT_TO, transfer->connectToList);
  }

  switch (request.proxy) {
    case HttpProxy::none:
      // The empty text also overrides the environment's proxy variables.
      setOption(easy, CURLOPT_PROXY, "");
      transfer->direct = true;
      break;
    case HttpProxy::environment:
      setOption(easy, CURLOPT_NOPROXY, environmentNoProxyList().c_str());
      break;
  }

  if (request.cookieJar) HttpEngine::loadCookies(*transfer, request.cookieJar);
  return transfer;
}

}  // namespace

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options)
    : engine_(std::make_shared<HttpEngine>(std::move(options.afterEndDelivered))),
      trustedAuthorities_(std::move(options.trustedAuthorities)) {
  engine_->start();
}

HttpClient::~HttpClient() { engine_->stop(); }

HttpClient& HttpClient::shared() {
  static HttpClient* client = new HttpClient();
  return *client;
}

asio::awaitable<HttpResponse> HttpClient::send(HttpRequest request) {
  const std::shared_ptr<HttpTransfer> transfer = prepareTransfer(request);
  if (!trustedAuthorities_.empty()) {
    curl_blob authorities{const_cast<char*>(trustedAuthorities_.data()), trustedAuthorities_.size(),
                          CURL_BLOB_COPY};
    setOption(transfer->easy, CURLOPT_CAINFO_BLOB, &authorities);
  }
  if (co_await detail::awaitingTaskCancelled()) throw UrlError(Code::cancelled);
  transfer->engine = engine_;
  // Named, not written inside the co_await: g++ 12 destroys such a temporary twice.
  auto initiation = [transfer, engine = engine_](auto handler) {
    transfer->headWaiter =
        detail::resumingWaiter<decltype(handler), std::exception_ptr>(std::move(handler), transfer);
    if (!engine->post([engine, transfer] { engine->add(transfer); })) {
      detail::HeadWaiter waiter = std::move(transfer->headWaiter);
      transfer->headWaiter = nullptr;
      waiter(errorFor(Code::cancelled));
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      std::move(initiation), asio::use_awaitable);
  std::lock_guard lock(transfer->mutex);
  co_return HttpResponse(transfer, transfer->status, transfer->headers);
}

}  // namespace quorvel::platform
