/*
 * Connects the route tables' content interface to the WebServer, which holds the actual handlers.
 * Each method here passes its arguments to the server method of the same name and returns the
 * result unchanged, so checks and error answers belong there. Routes not overridden, the chat
 * ones, go through the base class to the fallback. The methods are plain functions and not
 * coroutines: they hand back the server's awaitable itself, which the caller then awaits.
 */
#include "web/api/WebServerContentHandlers.h"

#include <utility>

#include "web/server/WebServer.h"

namespace quorvel {

// A null fallback selects the shared 503 set, so the base always has a valid reference. Neither
// the server nor the fallback is owned; both must outlive this object.
WebServerContentHandlers::WebServerContentHandlers(WebServer& server, WebContentHandlers* fallback)
    : ForwardingWebContentHandlers(fallback != nullptr ? *fallback : UnavailableWebContentHandlers::shared()),
      server_(server) {}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleSourcesAPI() {
  return server_.handleSourcesAPI();
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleItemsAPI(const HTTPRequest& request) {
  // The request reference passes straight through, so it must stay valid until the returned
  // awaitable has finished, well after this function has returned.
  return server_.handleItemsAPI(request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleSearchAPI(const HTTPRequest& request) {
  return server_.handleSearchAPI(request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::itemAPIResponse(std::string stableUUID) {
  // Moved because the server method takes its own string; this parameter is gone once the function
  // returns, before the awaitable runs.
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

HTTPResponse WebServerContentHandlers::handleLoginPage(const HTTPRequest& request) {
  // Runs to its end within this call, as the response is returned directly and nothing is awaited.
  return server_.handleLoginPage(request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleLoginForm(const HTTPRequest& request,
                                                                        const IPAddress& remoteAddress) {
  // Both references must outlive the awaited login, the address no less than the request.
  return server_.handleLoginForm(request, remoteAddress);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleLogoutRedirect(const HTTPRequest& request) {
  return server_.handleLogoutRedirect(request);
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

// ---- timeline, item and original-file pages ----
asio::awaitable<HTTPResponse> WebServerContentHandlers::handleIndex(const HTTPRequest& request) {
  return server_.handleIndex(request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleItemPage(std::string stableUUID,
                                                                       const HTTPRequest& request) {
  return server_.handleItemPage(std::move(stableUUID), request);
}

asio::awaitable<HTTPResponse> WebServerContentHandlers::handleOriginalFile(std::int64_t itemId) {
  // The id is a plain number copied along, so it brings no lifetime rule with it.
  return server_.handleOriginalFile(itemId);
}
// ---- end timeline, item and original-file pages ----

}  // namespace quorvel
