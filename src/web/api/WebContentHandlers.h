// The content behind both route tables: the JSON API, the pages and the chat stream. The tables
// only choose the handler; everything a handler reads (ids, query, body) it checks itself. The
// page files (scripts, icon fonts, site icon) are the server's own and are not part of this.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "core/net/IPAddress.h"
#include "web/http/HTTPHandlerResult.h"
#include "web/http/HTTPRequest.h"
#include "web/http/HTTPResponse.h"

namespace quorvel {

// Defines one contract for the content routes, with a chain of implementations behind it. A call
// enters at WebServerContentHandlers, which passes it to the WebServer, or falls through
// ForwardingWebContentHandlers to the next set, with UnavailableWebContentHandlers as the last.
// Every route is pure virtual, so a new one needs an override in both the unavailable and the
// forwarding class. Without them those classes turn abstract, and the shared instance can no
// longer be made. Most answers are asio awaitables, which do no work until they are awaited, so
// what a caller passes by reference must live until the answer is complete.
class WebContentHandlers {
 public:
  // Virtual, so that an implementation deleted through a pointer to this interface runs its own
  // destructor.
  virtual ~WebContentHandlers() = default;

  // The JSON API. Ids and keys arrive as the path segment's text, unchecked, except the numeric
  // session and file ids, which the table has already read as numbers above 0.
  virtual asio::awaitable<HTTPResponse> handleSourcesAPI() = 0;
  // The request is passed by reference into work that may suspend. The caller keeps it alive until
  // the awaitable has finished, not merely until this call returns.
  virtual asio::awaitable<HTTPResponse> handleItemsAPI(const HTTPRequest& request) = 0;
  virtual asio::awaitable<HTTPResponse> handleSearchAPI(const HTTPRequest& request) = 0;
  // The id is taken by value, unlike the request: a coroutine moves its by-value parameters into
  // its own frame, so the text stays valid across suspensions even when the caller's string is
  // gone.
  virtual asio::awaitable<HTTPResponse> itemAPIResponse(std::string stableUUID) = 0;
  virtual asio::awaitable<HTTPResponse> handleItemStarAPI(std::string stableUUID,
                                                          const HTTPRequest& request) = 0;
  virtual asio::awaitable<HTTPResponse> handleDailySummaryAPI(std::string dayKey,
                                                              const HTTPRequest& request) = 0;
  // Both texts come straight from the path, so an implementation has to reject a malformed day as
  // well as an unknown part before using them.
  virtual asio::awaitable<HTTPResponse> handleDaypartSummaryAPI(std::string dayKey, std::string part,
                                                                const HTTPRequest& request) = 0;
  virtual asio::awaitable<HTTPResponse> handleClipAPI(const HTTPRequest& request) = 0;
  // Takes the job id from the path, while handleClipStatusPage finds it in the query. WebServer
  // answers an unknown id here with 404.
  virtual asio::awaitable<HTTPResponse> handleClipJobAPI(std::string jobId) = 0;
  virtual asio::awaitable<HTTPResponse> handleOriginalFile(std::int64_t itemId) = 0;
  virtual asio::awaitable<HTTPResponse> handleChatSessionsListAPI(const HTTPRequest& request) = 0;
  virtual asio::awaitable<HTTPResponse> handleChatSessionCreateAPI(const HTTPRequest& request) = 0;
  virtual asio::awaitable<HTTPResponse> handleChatSessionGetAPI(std::int64_t sessionId) = 0;
  virtual asio::awaitable<HTTPResponse> handleChatMessageSendAPI(std::int64_t sessionId,
                                                                 const HTTPRequest& request) = 0;
  // The one streamed answer: the session's server-sent events.
  virtual HTTPHandlerResult handleChatStreamSSE(std::int64_t sessionId) = 0;

  // The pages and their forms.
  virtual asio::awaitable<HTTPResponse> handleIndex(const HTTPRequest& request) = 0;
  // Returns a finished response instead of an awaitable, so an implementation cannot suspend here
  // and should not wait on a database or a queue.
  virtual HTTPResponse handleLoginPage(const HTTPRequest& request) = 0;
  // The address is a reference like the request and falls under the same lifetime rule: both must
  // outlive the awaited login.
  virtual asio::awaitable<HTTPResponse> handleLoginForm(const HTTPRequest& request,
                                                        const IPAddress& remoteAddress) = 0;
  virtual asio::awaitable<HTTPResponse> handleLogoutRedirect(const HTTPRequest& request) = 0;
  virtual asio::awaitable<HTTPResponse> handleChatPage(const HTTPRequest& request) = 0;
  virtual asio::awaitable<HTTPResponse> handleItemPage(std::string stableUUID,
                                                       const HTTPRequest& request) = 0;
  virtual asio::awaitable<HTTPResponse> handleItemStarRedirect(std::string stableUUID,
                                                               const HTTPRequest& request) = 0;
  virtual asio::awaitable<HTTPResponse> handleClipPage(const HTTPRequest& request) = 0;
  // The POST half of the clip form. In WebServer's version a accepted URL ends in a redirect to
  // the status page, which handleClipStatusPage then serves from the id in the query.
  virtual asio::awaitable<HTTPResponse> handleClipStart(const HTTPRequest& request) = 0;
  virtual asio::awaitable<HTTPResponse> handleClipStatusPage(const HTTPRequest& request) = 0;
};

// What the program serves until the content handlers exist: 503 "Service Unavailable" as plain
// text for every one of them.
class UnavailableWebContentHandlers final : public WebContentHandlers {
 public:
  // Static, so the same answer can be had without an instance or a route.
  static HTTPResponse unavailable();
  // The program's one instance.
  static UnavailableWebContentHandlers& shared();

  // The class has no fields, so these overrides share no state of their own and one instance can
  // serve all requests at once.
  asio::awaitable<HTTPResponse> handleSourcesAPI() override;
  asio::awaitable<HTTPResponse> handleItemsAPI(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleSearchAPI(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> itemAPIResponse(std::string stableUUID) override;
  asio::awaitable<HTTPResponse> handleItemStarAPI(std::string stableUUID,
                                                  const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleDailySummaryAPI(std::string dayKey,
                                                      const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleDaypartSummaryAPI(std::string dayKey, std::string part,
                                                        const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleClipAPI(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleClipJobAPI(std::string jobId) override;
  asio::awaitable<HTTPResponse> handleOriginalFile(std::int64_t itemId) override;
  asio::awaitable<HTTPResponse> handleChatSessionsListAPI(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleChatSessionCreateAPI(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleChatSessionGetAPI(std::int64_t sessionId) override;
  asio::awaitable<HTTPResponse> handleChatMessageSendAPI(std::int64_t sessionId,
                                                         const HTTPRequest& request) override;
  // The return type differs from the other routes, since HTTPHandlerResult also has to cover a
  // stream. Even so, this class gives a plain 503 here and opens no stream.
  HTTPHandlerResult handleChatStreamSSE(std::int64_t sessionId) override;
  asio::awaitable<HTTPResponse> handleIndex(const HTTPRequest& request) override;
  HTTPResponse handleLoginPage(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleLoginForm(const HTTPRequest& request,
                                                const IPAddress& remoteAddress) override;
  asio::awaitable<HTTPResponse> handleLogoutRedirect(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleChatPage(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleItemPage(std::string stableUUID, const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleItemStarRedirect(std::string stableUUID,
                                                       const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleClipPage(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleClipStart(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleClipStatusPage(const HTTPRequest& request) override;
};

// Hands every route to the next handlers: the base of a set that answers some routes itself (it
// overrides those) and leaves the rest to the next one, in the end UnavailableWebContentHandlers.
class ForwardingWebContentHandlers : public WebContentHandlers {
 public:
  // Keeps a reference and takes no ownership, so the next set must outlive this one. The chain
  // must also end: a set that reaches itself again through next would forward a call without end.
  explicit ForwardingWebContentHandlers(WebContentHandlers& next) : next_(next) {}

  // A derived class overrides just the routes it answers. A route it leaves out still works, but
  // silently goes to the next set, so a forgotten override shows up as the next set's answer (a
  // 503 at the end of the chain) and not as a build error.
  asio::awaitable<HTTPResponse> handleSourcesAPI() override;
  asio::awaitable<HTTPResponse> handleItemsAPI(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleSearchAPI(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> itemAPIResponse(std::string stableUUID) override;
  asio::awaitable<HTTPResponse> handleItemStarAPI(std::string stableUUID,
                                                  const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleDailySummaryAPI(std::string dayKey,
                                                      const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleDaypartSummaryAPI(std::string dayKey, std::string part,
                                                        const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleClipAPI(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleClipJobAPI(std::string jobId) override;
  asio::awaitable<HTTPResponse> handleOriginalFile(std::int64_t itemId) override;
  // WebServerContentHandlers.cpp defines none of the chat methods, so the session, message, stream
  // and chat page calls are the ones that pass through this class to its fallback.
  asio::awaitable<HTTPResponse> handleChatSessionsListAPI(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleChatSessionCreateAPI(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleChatSessionGetAPI(std::int64_t sessionId) override;
  asio::awaitable<HTTPResponse> handleChatMessageSendAPI(std::int64_t sessionId,
                                                         const HTTPRequest& request) override;
  HTTPHandlerResult handleChatStreamSSE(std::int64_t sessionId) override;
  asio::awaitable<HTTPResponse> handleIndex(const HTTPRequest& request) override;
  HTTPResponse handleLoginPage(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleLoginForm(const HTTPRequest& request,
                                                const IPAddress& remoteAddress) override;
  asio::awaitable<HTTPResponse> handleLogoutRedirect(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleChatPage(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleItemPage(std::string stableUUID, const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleItemStarRedirect(std::string stableUUID,
                                                       const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleClipPage(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleClipStart(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleClipStatusPage(const HTTPRequest& request) override;

 private:
  // A reference, so it is never reseated after construction and the class has no copy assignment.
  // To change the next set, build a new object.
  WebContentHandlers& next_;
};

}  // namespace quorvel
