// The content handlers the program's route tables call: the JSON API of the server's own members
// (sources, items, search, item detail and star, the star form, the digests), the login and
// logout forms, the clip routes, the timeline, item and original-file pages; every other route goes to the
// fallback, which answers 503 until its handlers exist.
#pragma once

#include "web/api/WebContentHandlers.h"

namespace quorvel {

class WebServer;

class WebServerContentHandlers final : public ForwardingWebContentHandlers {
 public:
  // The fallback defaults to UnavailableWebContentHandlers::shared().
  explicit WebServerContentHandlers(WebServer& server, WebContentHandlers* fallback = nullptr);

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
  asio::awaitable<HTTPResponse> handleItemStarRedirect(std::string stableUUID,
                                                       const HTTPRequest& request) override;

  asio::awaitable<HTTPResponse> handleClipAPI(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleClipJobAPI(std::string jobId) override;
  HTTPResponse handleLoginPage(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleLoginForm(const HTTPRequest& request,
                                                const IPAddress& remoteAddress) override;
  asio::awaitable<HTTPResponse> handleLogoutRedirect(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleClipPage(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleClipStart(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleClipStatusPage(const HTTPRequest& request) override;

  // ---- timeline, item and original-file pages ----
  asio::awaitable<HTTPResponse> handleIndex(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleItemPage(std::string stableUUID, const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleOriginalFile(std::int64_t itemId) override;
  // ---- end timeline, item and original-file pages ----

 private:
  WebServer& server_;
};

}  // namespace quorvel
