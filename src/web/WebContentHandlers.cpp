/*
 * Answers every content route with one fixed 503 text response, standing in where no real content
 * handlers have been set. Each override ignores its arguments and returns what unavailable()
 * builds, so no database, session or clip queue is touched and the object holds no state of its
 * own. Most overrides are coroutines, whose answer is built once the caller awaits them; the login
 * page and the chat stream answer directly.
 */
#include "web/WebContentHandlers.h"

namespace quorvel {

HTTPResponse UnavailableWebContentHandlers::unavailable() {
  // Built anew for each call and returned by value, so a caller that changes its answer leaves
  // later answers as they were.
  return HTTPResponse::text("Service Unavailable", 503, {});
}

UnavailableWebContentHandlers& UnavailableWebContentHandlers::shared() {
  // A function-local static is made on the first call, with concurrent first calls waiting for
  // that one construction. The caller gets a reference to a process-wide object and must not
  // delete it.
  static UnavailableWebContentHandlers handlers;
  return handlers;
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleSourcesAPI() { co_return unavailable(); }

// The request is taken by reference but left unnamed and unread, so the suspended coroutine does
// not depend on how long the request lives.
asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleItemsAPI(const HTTPRequest&) {
  co_return unavailable();
}

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleSearchAPI(const HTTPRequest&) {
  co_return unavailable();
}

// No lookup happens, so an existing and an unknown item both get 503, never 404.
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

// Not a coroutine: the plain response converts to HTTPHandlerResult, so a client asking for an
// event stream gets an ordinary 503 and no stream is opened.
HTTPHandlerResult UnavailableWebContentHandlers::handleChatStreamSSE(std::int64_t) { return unavailable(); }

asio::awaitable<HTTPResponse> UnavailableWebContentHandlers::handleIndex(const HTTPRequest&) {
  co_return unavailable();
}

HTTPResponse UnavailableWebContentHandlers::handleLoginPage(const HTTPRequest&) { return unavailable(); }

// The password is neither read nor checked, so an attempt here counts as no failed login and sets
// no session cookie.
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

// Gives 503 like the API routes rather than a redirect, and changes no star.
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

}  // namespace quorvel
