/*
 * Two complete sets of web handlers that do no work of their own. The first answers every call
 * with the same 503 text and can be used wherever a handler object is required but none was given;
 * WebServerContentHandlers does so for a null fallback. The second passes every call to another
 * handler object, next_, unchanged, so a class built on it can override a few calls and leave the
 * rest as they are. A new handler call needs a method in both sets to keep them complete.
 */
#include "web/api/WebContentHandlers.h"

#include <utility>

namespace quorvel {

// The single source of the 503 answer, so all the methods of this class agree on status and text.
// A new response is built for each call, and the caller may change or move from it freely.
HTTPResponse UnavailableWebContentHandlers::unavailable() {
  return HTTPResponse::text("Service Unavailable", 503, {});
}

// The one instance is made on the first call, which C++ guarantees to happen once even when
// threads race, and lives until the program exits. Callers may therefore keep the reference
// without owning anything. Sharing it between servers works because the methods below keep nothing
// between calls.
UnavailableWebContentHandlers& UnavailableWebContentHandlers::shared() {
  static UnavailableWebContentHandlers handlers;
  return handlers;
}

// The co_return makes this a coroutine, as in the other awaitable methods of this class: the
// response is built when the caller awaits the result, not when the method is called. A result
// that is never awaited produces no response.
asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleSourcesAPI() { co_return unavailable(); }

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleItemsAPI(const HTTPRequest&) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleSearchAPI(const HTTPRequest&) {
  co_return unavailable();
}

// The id is neither checked nor looked up, so a malformed or unknown one also gets 503, not a "not
// found" answer.
asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::itemAPIResponse(std::string) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleItemStarAPI(std::string,
                                                                               const HTTPRequest&) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleDailySummaryAPI(std::string,
                                                                                   const HTTPRequest&) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleDaypartSummaryAPI(std::string, std::string,
                                                                                     const HTTPRequest&) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleClipAPI(const HTTPRequest&) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleClipJobAPI(std::string) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleOriginalFile(std::int64_t) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleChatSessionsListAPI(const HTTPRequest&) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleChatSessionCreateAPI(const HTTPRequest&) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleChatSessionGetAPI(std::int64_t) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleChatMessageSendAPI(std::int64_t,
                                                                                      const HTTPRequest&) {
  co_return unavailable();
}

// A plain return, since HTTPHandlerResult is no awaitable: the text response converts to the
// result type, and the client gets an ordinary 503 with no event stream opened.
HTTPHandlerResult UnavailableWebContentHandlers::handleChatStreamSSE(std::int64_t) { return unavailable(); }

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleIndex(const HTTPRequest&) {
  co_return unavailable();
}

// Also without a coroutine, because this call returns the response itself; the 503 is ready when
// the method returns.
HTTPResponse UnavailableWebContentHandlers::handleLoginPage(const HTTPRequest&) { return unavailable(); }

// The form and the address are ignored, so no login can succeed through this object.
asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleLoginForm(const HTTPRequest&,
                                                                             const IPAddress&) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleLogoutRedirect(const HTTPRequest&) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleChatPage(const HTTPRequest&) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleItemPage(std::string, const HTTPRequest&) {
  co_return unavailable();
}

// Answers 503 like the JSON star call; despite the name, no redirect is sent.
asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleItemStarRedirect(std::string,
                                                                                    const HTTPRequest&) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleClipPage(const HTTPRequest&) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleClipStart(const HTTPRequest&) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleClipStatusPage(const HTTPRequest&) {
  co_return unavailable();
}

// Returns the awaitable of next_ without awaiting it, which saves a coroutine frame per call. An
// override that has to act on the finished response must be a coroutine itself and co_await the
// call. The awaitable may use next_ while it runs, so next_ has to live until it is done.
asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleSourcesAPI() {
  return next_.handleSourcesAPI();
}

asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleItemsAPI(const HTTPRequest& request) {
  return next_.handleItemsAPI(request);
}

asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleSearchAPI(const HTTPRequest& request) {
  return next_.handleSearchAPI(request);
}

// Only calls made on this object pass through an override. If next_ calls its own itemAPIResponse
// while serving another request, that call stays within next_ and a wrapper does not see it.
asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::itemAPIResponse(std::string stableUUID) {
  return next_.itemAPIResponse(std::move(stableUUID));
}

asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleItemStarAPI(std::string stableUUID,
                                                                              const HTTPRequest& request) {
  return next_.handleItemStarAPI(std::move(stableUUID), request);
}

asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleDailySummaryAPI(
    std::string dayKey, const HTTPRequest& request) {
  return next_.handleDailySummaryAPI(std::move(dayKey), request);
}

// Both strings are moved, so neither may be read after this call; an override that needs them
// later has to copy them before forwarding.
asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleDaypartSummaryAPI(
    std::string dayKey, std::string part, const HTTPRequest& request) {
  return next_.handleDaypartSummaryAPI(std::move(dayKey), std::move(part), request);
}

asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleClipAPI(const HTTPRequest& request) {
  return next_.handleClipAPI(request);
}

asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleClipJobAPI(std::string jobId) {
  return next_.handleClipJobAPI(std::move(jobId));
}

asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleOriginalFile(std::int64_t itemId) {
  return next_.handleOriginalFile(itemId);
}

asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleChatSessionsListAPI(
    const HTTPRequest& request) {
  return next_.handleChatSessionsListAPI(request);
}

asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleChatSessionCreateAPI(
    const HTTPRequest& request) {
  return next_.handleChatSessionCreateAPI(request);
}

asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleChatSessionGetAPI(std::int64_t sessionId) {
  return next_.handleChatSessionGetAPI(sessionId);
}

// The session id is copied but the request is only referred to, so the request must outlive the
// awaitable while the id need not.
asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleChatMessageSendAPI(
    std::int64_t sessionId, const HTTPRequest& request) {
  return next_.handleChatMessageSendAPI(sessionId, request);
}

// Forwarded synchronously: whatever next_ does to prepare the stream happens inside this call, and
// an exception it throws reaches the caller here rather than at a co_await.
HTTPHandlerResult ForwardingWebContentHandlers::handleChatStreamSSE(std::int64_t sessionId) {
  return next_.handleChatStreamSSE(sessionId);
}

asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleIndex(const HTTPRequest& request) {
  return next_.handleIndex(request);
}

HTTPResponse ForwardingWebContentHandlers::handleLoginPage(const HTTPRequest& request) {
  return next_.handleLoginPage(request);
}

// The address is a reference like the request, so a temporary passed here must last until the
// awaitable has finished.
asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleLoginForm(const HTTPRequest& request,
                                                                            const IPAddress& remoteAddress) {
  return next_.handleLoginForm(request, remoteAddress);
}

asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleLogoutRedirect(const HTTPRequest& request) {
  return next_.handleLogoutRedirect(request);
}

asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleChatPage(const HTTPRequest& request) {
  return next_.handleChatPage(request);
}

asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleItemPage(std::string stableUUID,
                                                                           const HTTPRequest& request) {
  return next_.handleItemPage(std::move(stableUUID), request);
}

// Has the same signature as handleItemStarAPI, so forwarding to the wrong one would compile and
// give the client the other kind of answer. Overriding one of them leaves the other untouched.
asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleItemStarRedirect(
    std::string stableUUID, const HTTPRequest& request) {
  return next_.handleItemStarRedirect(std::move(stableUUID), request);
}

asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleClipPage(const HTTPRequest& request) {
  return next_.handleClipPage(request);
}

asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleClipStart(const HTTPRequest& request) {
  return next_.handleClipStart(request);
}

// Separate from handleClipJobAPI: this one passes the whole request, that one only a job id, so a
// wrapper that changes how clip status is answered has to cover both.
asio::awaitable<HTTPResponse> ForwardingWebContentHandlers::handleClipStatusPage(const HTTPRequest& request) {
  return next_.handleClipStatusPage(request);
}

}  // namespace quorvel
