/*
 * Divides the web requests between two receivers: the sources, items, search, star, summary, clip,
 * login and logout calls go to the WebServer, while the chat, index, item page and original file
 * calls go to a second handler object, the fallback. Each method is a plain function that hands
 * back the receiver's own result, so it adds no coroutine and runs nothing once the receiver has
 * answered. Both receivers are chosen at construction and have to outlive this object and the
 * awaitables it has handed out.
 */
#include "web/WebServerContentHandlers.h"

#include <utility>

#include "web/WebServer.h"

namespace quorvel {

// A null fallback is replaced by the shared 503 handlers, so no method below needs a null check.
// With nullptr, handleIndex answers 503 while handleItemsAPI still reaches the server.
WebServerContentHandlers::WebServerContentHandlers(WebServer& server, WebContentHandlers* fallback)
    : server_(server), fallback_(fallback != nullptr ? *fallback : UnavailableWebContentHandlers::shared()) {}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleSourcesAPI() {
  return server_.handleSourcesAPI();
}

// The request travels by reference and an asio awaitable starts only when awaited, so the caller
// keeps the request alive until the awaitable has finished.
asio::awaitable<HTTPResponse> WebServerContentHandlers::handleItemsAPI(const HTTPRequest& request) {
  return server_.handleItemsAPI(request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleSearchAPI(const HTTPRequest& request) {
  return server_.handleSearchAPI(request);
}

// This parameter is gone before the returned awaitable runs; the move passes its text on, and the
// receiver has to hold the string itself rather than refer to this one.
asio::awaitable<HTTPResponse> WebServerContentHandlers::itemAPIResponse(std::string stableUUID) {
  return server_.itemAPIResponse(std::move(stableUUID));
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleItemStarAPI(std::string stableUUID,
                                                                          const HTTPRequest& request) {
  return server_.handleItemStarAPI(std::move(stableUUID), request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleDailySummaryAPI(std::string dayKey,
                                                                              const HTTPRequest& request) {
  return server_.handleDailySummaryAPI(std::move(dayKey), request);
}

// Day first, then part: both are strings, so swapping them would still compile.
asio::awaitable<HTTPResponse> WebServerContentHandlers::handleDaypartSummaryAPI(std::string dayKey,
                                                                                std::string part,
                                                                                const HTTPRequest& request) {
  return server_.handleDaypartSummaryAPI(std::move(dayKey), std::move(part), request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleItemStarRedirect(std::string stableUUID,
                                                                               const HTTPRequest& request) {
  return server_.handleItemStarRedirect(std::move(stableUUID), request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleClipAPI(const HTTPRequest& request) {
  return server_.handleClipAPI(request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleClipJobAPI(std::string jobId) {
  return server_.handleClipJobAPI(std::move(jobId));
}

// Goes by the numeric item id, unlike the item calls that take a stableUUID.
asio::awaitable<HTTPResponse> WebServerContentHandlers::handleOriginalFile(std::int64_t itemId) {
  return fallback_.handleOriginalFile(itemId);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleChatSessionsListAPI(
    const HTTPRequest& request) {
  return fallback_.handleChatSessionsListAPI(request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleChatSessionCreateAPI(
    const HTTPRequest& request) {
  return fallback_.handleChatSessionCreateAPI(request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleChatSessionGetAPI(std::int64_t sessionId) {
  return fallback_.handleChatSessionGetAPI(sessionId);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleChatMessageSendAPI(std::int64_t sessionId,
                                                                                 const HTTPRequest& request) {
  return fallback_.handleChatMessageSendAPI(sessionId, request);
}

// No awaitable here: the result is settled during the call. Without a fallback it is a plain 503
// response instead of a stream.
HTTPHandlerResult WebServerContentHandlers::handleChatStreamSSE(std::int64_t sessionId) {
  return fallback_.handleChatStreamSSE(sessionId);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleIndex(const HTTPRequest& request) {
  return fallback_.handleIndex(request);
}

HTTPResponse WebServerContentHandlers::handleLoginPage(const HTTPRequest& request) {
  return server_.handleLoginPage(request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleLoginForm(const HTTPRequest& request,
                                                                        const IPAddress& remoteAddress) {
  return server_.handleLoginForm(request, remoteAddress);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleLogoutRedirect(const HTTPRequest& request) {
  return server_.handleLogoutRedirect(request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleChatPage(const HTTPRequest& request) {
  return fallback_.handleChatPage(request);
}

// The page comes from the fallback but itemAPIResponse from the server, so without a fallback the
// page answers 503 while the item's JSON call still reaches the server.
asio::awaitable<HTTPResponse> WebServerContentHandlers::handleItemPage(std::string stableUUID,
                                                                       const HTTPRequest& request) {
  return fallback_.handleItemPage(std::move(stableUUID), request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleClipPage(const HTTPRequest& request) {
  return server_.handleClipPage(request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleClipStart(const HTTPRequest& request) {
  return server_.handleClipStart(request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleClipStatusPage(const HTTPRequest& request) {
  return server_.handleClipStatusPage(request);
}

}  // namespace quorvel
