// Folder web/server/: the web server itself: its listeners and life cycle, its configuration, the client and
// access policies, the rate limits and time limits, and the route tables of the browser and loopback
// listeners. It may include every web/ folder and the stores, search and the chat engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/net/IPAddress.h"
#include "core/shell/AppVersionInfo.h"
#include "database/ItemReadRecords.h"
#include "sources/clips/WebServerClipper.h"
#include "web/api/WebAPIRecords.h"
#include "web/api/WebContentSeams.h"
#include "web/chat/WebChatAPIRecords.h"
#include "web/chat/WebChatStreamHub.h"
#include "web/chat/WebChatWire.h"
#include "web/credentials/WebLoginHistory.h"
#include "web/credentials/WebLoginQueue.h"
#include "web/credentials/WebLoginRecords.h"
#include "web/credentials/WebServerPasswordStore.h"
#include "web/http/HTTPHandlerResult.h"
#include "web/http/HTTPRequest.h"
#include "web/http/HTTPResponse.h"
#include "web/http/WebRequestReaders.h"
#include "web/pages/WebPageBlocks.h"
#include "web/server/WebListenerSettings.h"
#include "web/server/WebRouteRules.h"
#include "web/server/WebSessionWork.h"
// ---- lifecycle and listeners: includes ----
#include <exception>
#include <system_error>

#include <asio/ip/address.hpp>

#include "platform/Coroutines.h"
#include "platform/InFlightWork.h"
#include "web/server/WebServerConfig.h"
#include "web/server/WebServerListener.h"
#include "web/server/WebServerOptions.h"
#include "web/server/WebServerStatus.h"
// ---- end lifecycle and listeners: includes ----

namespace quorvel {

class AnalyticsService;
class DateFormatter;
class DateStringCache;
class SemanticSearchService;
class SourcesDatabase;
class WebContentHandlers;
class WebServerShortcutTokenStore;
struct ChatCitation;
struct ItemHeader;
struct WebServerIPv4Addresses;
namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class SerialQueue;
class ServiceAdvertiser;
class UserDefaults;
}  // namespace platform

// The web server. The helpers its handlers share, which need none of its state, live in the bases
// by topic, so they are still named WebServer::escapeHTML and so on.
class WebServer : public WebRequestReaders,
                  public WebPageBlocks,
                  public WebRouteRules,
                  public WebLoginRecords,
                  public WebChatWire,
                  public WebContentSeams,
                  public WebListenerSettings {
 public:
  // ---- too-many-requests answers, content types and static assets ----

  // The page files, read from the resources on every request (named folder first, then the top
  // level): 200 with exactly their content type and caching, or 404 "Not found" when the file is
  // missing, unreadable or empty.
  HTTPResponse handleMarkedJS() const;
  HTTPResponse handleAppJS() const;
  // Only the five icon-font names under "/static/phosphor/" reach the disk; any other path is 404.
  HTTPResponse handlePhosphorAsset(std::string_view path) const;
  HTTPResponse handleFavicon() const;

  // Where the page files are looked up instead of the program's resources (tests hand a fixture).
  void setResourcesDirectory(std::optional<std::filesystem::path> directory) {
    resourcesDirectory_ = std::move(directory);
  }
  // ---- end too-many-requests answers, content types and static assets ----

  // ---- login, sessions, throttling and time limits ----
  // The server's state lives on its own queue, but for the sessions, which every gated request
  // reads: they are kept under a lock of their own and checked on the request's thread. Sessions,
  // failed logins and write counts are kept in memory only: they end with the program, with the
  // browser listener and with a password change.

  // What the server is made with (web/server/WebServerOptions.h).
  using Options = WebServerOptions;

  WebServer();
  // Registers with the password store: every saved password ends every session.
  explicit WebServer(Options options);
  // Not while a job of its queue runs elsewhere: after stop(), which ends all the server started.
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  static constexpr std::string_view kQueueLabel = "qiv.quorvel.webserver";

  // POST "/api/auth/login": the JSON body's password against the stored hash. 200 with the token
  // and the session cookie; 500 without a stored hash, 429 with "Retry-After" while the address is
  // throttled, 400 for a body that is not a login request, 503 with "Retry-After" while the login
  // queue is full (counted as a failure only for an address that failed within the throttle's
  // window), 401 for a wrong password (counted). Never fails.
  asio::awaitable<HTTPResponse> handleLogin(const HTTPRequest& request, const IPAddress& remoteAddress);
  // POST "/api/auth/logout": ends the request's session, if it has one, and expires the session
  // cookie then; {"ok":true} in every case. Never fails.
  asio::awaitable<HTTPResponse> handleLogout(const HTTPRequest& request);
  // The first valid token of the bearer header, the session cookie and the legacy cookie; an
  // invalid one does not stop the search. Nothing when none is valid.
  asio::awaitable<std::optional<std::string>> validatedSessionToken(const HTTPRequest& request);
  // Whether the token names a session that has not expired; an expired one is removed.
  asio::awaitable<bool> validateSessionToken(std::string token);
  // Nothing when the write is allowed, and then it is counted; else the seconds to wait (1 to the
  // window), and the refused write is not counted. Per bucket and exact client address.
  asio::awaitable<std::optional<std::int64_t>> consumeWriteRateLimit(WriteRateLimitBucket bucket,
                                                                     IPAddress remoteAddress);
  // Forgets every session, failed login and write count; the browser listener's stop and every
  // saved password call it. The sessions end before the call returns (a saved password ends them
  // on the saving thread), so no session check that starts later finds one of them.
  asio::awaitable<void> endAllSessions();

  // The operation's response, or its exception, when it ends first; WebRequestTimeoutError when
  // the limit (at least a millisecond) passes first. Either way the other side is cancelled and
  // awaited: a timed-out operation is answered only once it has stopped. Runs on a strand of the
  // caller's executor; the operation reaches the server's state only through its queue.
  asio::awaitable<HTTPResponse> withRequestTimeout(double seconds, asio::awaitable<HTTPResponse> operation);
  // The loopback routes' limit: 504 "Request timed out." after 30 s, 500 with the failure's text
  // for any other failure (a cancelled caller too), else the operation's response. Never fails.
  asio::awaitable<HTTPResponse> withStandardLocalRouteTimeout(asio::awaitable<HTTPResponse> operation);
  // GET "/api/health": 200 {"appVersion":"<version> (<build>)","ok":true}.
  HTTPResponse handleHealth() const;

  // ---- end login, sessions, throttling and time limits ----

  // ---- route tables ----
  // The loopback API and the browser interface each have one fixed table. The tables choose the
  // answer; the content handlers do the work.

  // Where the tables send their work; each null or empty member means the program's own.
  struct RouteTableSinks {
    WebContentHandlers* handlers = nullptr;                 // UnavailableWebContentHandlers::shared()
    WebServerShortcutTokenStore* shortcutTokens = nullptr;  // WebServerShortcutTokenStore::shared()
    AnalyticsService* analytics = nullptr;                  // AnalyticsService::shared()
    // Runs a usage-event job apart from the request; when empty the job runs at once, on the
    // request's thread (the program's analytics service queues its events itself).
    std::function<void(std::function<void()>)> postEvent;
  };
  void setRouteTableSinks(RouteTableSinks sinks);

  // The loopback listener's hand-off: routeLocalCore's result after the MCP connector's usage has
  // been counted; a failure that escapes it is logged and answered 500. Never fails.
  asio::awaitable<HTTPHandlerResult> routeLocal(HTTPRequest request, std::optional<IPAddress> remoteAddress);
  // A loopback peer whose Host and Origin pass, health before the client policy, then its
  // routes (some under the 30 s limit), else 404 "Not Found". Always a plain answer. Never fails.
  asio::awaitable<HTTPHandlerResult> routeLocalCore(HTTPRequest request,
                                                    std::optional<IPAddress> remoteAddress);

  // The browser listener's hand-off: routeCore's result after its usage is counted; a failure that
  // escapes it is logged and answered 500 with the JSON error. Never fails.
  asio::awaitable<HTTPHandlerResult> route(HTTPRequest request, std::optional<IPAddress> remoteAddress);
  // The address filter (remote-access switch read now), the open routes, the Shortcut clip token,
  // the session gate (403 for a cookie's state change from elsewhere), the gated routes, else 404.
  asio::awaitable<HTTPHandlerResult> routeCore(HTTPRequest request, std::optional<IPAddress> remoteAddress);
  // The browser listener's check of a head whose body is still to come: routeCore's 403 or its
  // unauthenticated answer, counted as route counts it, before the body is read; else nothing.
  asio::awaitable<std::optional<HTTPResponse>> browserHeadAnswer(HTTPRequest head,
                                                                 std::optional<IPAddress> remoteAddress);

  // 200 {"ok":true} with a valid session, else 401 {"ok":false}.
  asio::awaitable<HTTPResponse> handleAuthCheck(const HTTPRequest& request);

  // Counts the request (and a 401, 403 or 429 as an authentication failure) here, before the
  // answer goes; the usage events go to jobs of their own that the answer does not wait for.
  void recordWebAccessTelemetry(const HTTPRequest& request, std::string_view mode,
                                const HTTPHandlerResult& result,
                                std::chrono::steady_clock::time_point startedAt);

  // ---- end route tables ----

  // ---- chat stream hub, chat citations and chat sessions ----
  // The one hub of streamed chat answers, made with the server, with no sessions.
  WebChatStreamHub& chatStreamHub() const { return *chatStreamHub_; }

  // ---- end chat stream hub, chat citations and chat sessions ----

  // ---- JSON API content: sources, timeline, search, item detail and star, summaries ----
  void setContentSources(ContentSources sources);

  // GET "/api/sources": every source of the current Set (all Sets without one), marked active.
  asio::awaitable<HTTPResponse> handleSourcesAPI();
  // GET "/api/items": one page of the active sources' timeline, or of one active source.
  asio::awaitable<HTTPResponse> handleItemsAPI(const HTTPRequest& request);
  // The page's headers as days and parts of days: newest first, or by rank when ranks are given.
  // The items' facts are read unless given, read with the page in the same block
  // (timelineFactsOf).
  asio::awaitable<std::vector<APITimelineDay>> buildTimelineDays(
      std::vector<ItemHeader> headers, bool includeSummaries,
      std::unordered_map<std::int64_t, double> relevanceScoresByItemId,
      std::unordered_map<std::int64_t, std::int64_t> searchRankByItemId,
      std::optional<std::unordered_map<std::int64_t, TimelineBulkInfo>> facts = std::nullopt);
  // On a read queue: the facts buildTimelineDays shows of the headers, in the user's language.
  std::unordered_map<std::int64_t, TimelineBulkInfo> timelineFactsOf(SourcesDatabase& db,
                                                                     const std::vector<ItemHeader>& headers,
                                                                     bool includeSummaries) const;

  // GET or POST "/api/search": full-text or semantic search, 20 s at most.
  asio::awaitable<HTTPResponse> handleSearchAPI(const HTTPRequest& request);

  // GET "/api/items/{uuid}": 200 with the item's detail, else 404 "Not found".
  asio::awaitable<HTTPResponse> itemAPIResponse(std::string stableUUID);
  // Sets the star, or flips it without a wish; throws ItemStarUpdateError.
  asio::awaitable<APIItemStarResponse> updateItemStar(std::string stableUUID,
                                                      std::optional<bool> desiredStarred);
  asio::awaitable<HTTPResponse> handleItemStarAPI(std::string stableUUID, const HTTPRequest& request);
  asio::awaitable<HTTPResponse> handleItemStarRedirect(std::string stableUUID, const HTTPRequest& request);

  // GET the daily and the daypart digest of the chosen active sources.
  asio::awaitable<HTTPResponse> handleDailySummaryAPI(std::string dayKey, const HTTPRequest& request);
  asio::awaitable<HTTPResponse> handleDaypartSummaryAPI(std::string dayKey, std::string part,
                                                        const HTTPRequest& request);
  // ---- end JSON API content ----

  // ---- login page, form login and logout; clip API, jobs and pages ----
  // GET "/login": the password form, with "Login failed." under it when the query's "error" is
  // not empty (the line is there, empty, otherwise). 200.
  HTTPResponse handleLoginPage(const HTTPRequest& request) const;
  // POST "/login": the form's "password" field, trimmed, through the one login queue. A session
  // cookie and 302 to "/" when it is right; 302 to "/login?error=1" for every failure (no
  // password set, empty, wrong: only a wrong one is counted); for a throttled address 429 with
  // "Retry-After" n and the password form whose error line says "Too many login attempts. Try
  // again in ns.", as the JSON login does; 503 with "Retry-After" while the login queue is full.
  // Never fails.
  asio::awaitable<HTTPResponse> handleLoginForm(const HTTPRequest& request, const IPAddress& remoteAddress);
  // POST "/logout": ends the request's session, if any, and always answers 302 to "/login" with
  // the session cookie expired (never the legacy one).
  asio::awaitable<HTTPResponse> handleLogoutRedirect(const HTTPRequest& request);

  // The clip queue the clip routes hand URLs to: WebServerClipper::create() on first use unless
  // one was set before.
  void setClipper(std::shared_ptr<WebServerClipper> clipper);
  std::shared_ptr<WebServerClipper> clipper();

  // The length a clip URL is measured in: user-perceived characters, not bytes.
  static std::size_t clipURLLength(std::string_view url);

  // POST "/api/clip": 202 {"job":…,"ok":true} for a queued URL; 400 for a body that is not a
  // clip request, a blank or too long URL or one the clipper refuses; 500 when the new job has
  // no status. Never fails.
  asio::awaitable<HTTPResponse> handleClipAPI(const HTTPRequest& request);
  // GET "/api/clip/jobs/{id}": 200 with the job's status object, else 404 "Not found".
  asio::awaitable<HTTPResponse> handleClipJobAPI(std::string jobId);
  // GET "/clip": the entry card, or the confirmation card for a non-blank "url".
  asio::awaitable<HTTPResponse> handleClipPage(const HTTPRequest& request);
  // POST "/clip": queues the form's URL and redirects to its status page; a blank one back to
  // "/clip?error=1" without touching the queue; 400 pages for a too long or refused URL.
  asio::awaitable<HTTPResponse> handleClipStart(const HTTPRequest& request);
  // GET "/clip/status?id=": the job's state, reloading itself every 2 s until the job has ended.
  // A missing or unknown id gets an error page with status 200.
  asio::awaitable<HTTPResponse> handleClipStatusPage(const HTTPRequest& request);
  // The status page of the job, whose id the "Refresh" link names.
  static std::string clipStatusPage(const WebServerClipper::Job& job, std::string_view id);
  // ---- end login page, form login and logout; clip API, jobs and pages ----

  // ---- timeline, item and original-file pages ----
  // GET "/": the timeline, or the search results for a non-blank "q", rendered from the items or
  // the search handler's answer to the very same request; a redirect to "/login" without a session,
  // before anything is read. Always 200 otherwise.
  asio::awaitable<HTTPResponse> handleIndex(const HTTPRequest& request);
  // The current Set's active sources (internal ones left out), in the order they are listed, for
  // the source select. One read.
  asio::awaitable<std::vector<APISource>> loadActiveSourcesForUI();
  // GET "/item/{uuid}": the item with its star form, links, tags, summary and content, rendered in
  // the browser, 200; "Not Found" / "Item not found." with 404 for anything the item handler does
  // not answer (unknown, or in no active source of the current Set), as the JSON route answers.
  asio::awaitable<HTTPResponse> handleItemPage(std::string stableUUID, const HTTPRequest& request);
  // GET "/original/{n}": the file behind a folder or vault item, confined to its source's folder;
  // Markdown as a rendered page, any other file as its bytes (sent from the file as the client
  // takes them), never cached, sandboxed and (for the kinds a browser would run) as a download.
  // Error pages answer 404 (no such item, file path or original, or a file no longer there), 403
  // (outside the folder, or no regular file) and 500 (the read failed).
  asio::awaitable<HTTPResponse> handleOriginalFile(std::int64_t itemId);
  // Whether the path, inside the root, names nothing at all: the file (or a folder of its path,
  // the root's too) was deleted. A link there whose target is gone, or a path that leaves the root,
  // is not missing.
  static bool originalFileIsMissing(std::string_view filePath, std::string_view sourceRootPath);
  // The file, with every link resolved and "." and ".." removed, when the root is an existing folder
  // and the file an existing regular file inside it (relative paths count from the working folder);
  // nothing otherwise.
  static std::optional<std::filesystem::path> safeResolvedFileURL(std::string_view filePath,
                                                                  std::string_view sourceRootPath);
  // ---- end timeline, item and original-file pages ----

  // ---- lifecycle and listeners ----
  // The program's server, made on first use with the program's services and kept to the end.
  static WebServer& shared();

  // None of these fails: every outcome ends in the status.
  // Both listeners, addresses read now.
  asio::awaitable<WebServerStatus> status();
  // The loopback listener, then the browser listener from the stored settings.
  asio::awaitable<void> applyCurrentConfig();
  // Starts, keeps, restarts or stops the browser listener to match; never the loopback one.
  asio::awaitable<void> apply(WebServerConfig config, bool preservingBrowserRecovery);
  // Both listeners again after a wake, and once more a second later for a late network.
  asio::awaitable<void> reconcileAfterWake();
  // A port scan when no loopback listener exists and no scan runs; returns when the scan ends.
  asio::awaitable<void> ensureLocalAPIServerRunning();
  // Both listeners for good (at quit), every session ended and open connection closed; returns once
  // nothing it started (requests, streams, usage events, main-queue jobs, wake passes) runs or waits.
  asio::awaitable<void> stop();
  // ---- end lifecycle and listeners ----

 private:
  // ---- clip queue state ----
  std::mutex clipperMutex_;
  std::shared_ptr<WebServerClipper> clipper_;
  // ---- end clip queue state ----

  // ---- static asset state ----
  std::optional<std::filesystem::path> resourcesDirectory_;
  // ---- end static asset state ----

  // ---- login, sessions, throttling and time limits: state ----
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  // The one road to the password, for the JSON login and the form login alike. A throttled
  // address is answered on arrival; any other login waits for its place in the login queue, where
  // logins of one throttle key take turns, and its keychain read and bcrypt run off the queue, on
  // the check threads. A password that is nothing (an unreadable or empty entry) is an invalid
  // request. The caller's cancellation (its client gone) drops a login waiting for its place; a
  // check that has begun runs to its end.
  asio::awaitable<PasswordLoginOutcome> attemptPasswordLogin(IPAddress remoteAddress, LoginName name,
                                                             std::optional<std::string> password);
  // On the queue's executor; the turn with a place in the login queue.
  asio::awaitable<PasswordLoginOutcome> passwordLoginOnQueue(IPAddress remoteAddress, LoginName name,
                                                             std::optional<std::string> password);
  asio::awaitable<PasswordLoginOutcome> passwordLoginTurn(LoginThrottleKey throttleKey,
                                                          std::optional<std::string> password);

  asio::awaitable<HTTPResponse> loginResponse(IPAddress remoteAddress, LoginName name,
                                              std::optional<std::string> password);
  asio::awaitable<HTTPResponse> logoutResponse(std::vector<std::string> candidates,
                                               std::uint16_t listenerPort);
  asio::awaitable<std::optional<std::string>> firstValidSessionToken(std::vector<std::string> candidates);
  // The bearer token, the listener's session cookie, the unnumbered one and the legacy one, in order.
  static std::vector<std::string> sessionTokenCandidates(const HTTPRequest& request);
  // max(1, the window less the time since the oldest counted time), rounded up to a second.
  static std::int64_t secondsUntilWindowFrees(SteadyTime now, SteadyTime oldest, std::chrono::seconds window);

  // From any thread: the sessions are read where the request runs, under their own lock, so a
  // session check costs no hop to the queue and back.
  bool validateSessionTokenNow(const std::string& token);
  std::optional<std::string> firstValidSessionTokenNow(const std::vector<std::string>& candidates);
  // Ends the first valid session of the candidates; whether there was one.
  bool endSessionOf(const std::vector<std::string>& candidates);
  // Ends every session at once and raises the generation, so a login whose check raced it opens none.
  void endEverySession();
  // Nothing when the session has ended or expired meanwhile. From any thread.
  std::optional<SessionBoundWork> bindToSession(const std::string& token, WebSessionWork::Kind kind,
                                                std::function<void()> end);
  std::uint64_t sessionGenerationNow();

  // On the queue only.
  std::optional<std::int64_t> loginRetryAfterSeconds(const LoginThrottleKey& throttleKey);
  // A failure within the throttle's window; those logins are the first refused for load.
  bool loginFailedRecently(const LoginThrottleKey& throttleKey) const;
  void recordLoginFailure(const LoginThrottleKey& throttleKey);
  std::optional<std::int64_t> consumeWriteRateLimitOnQueue(WriteRateLimitBucket bucket,
                                                           const IPAddress& remoteAddress);
  void pruneWriteRateLimitBucketIfNeeded(WriteRateLimitBucket bucket, SteadyTime now,
                                         const WriteRateLimitRule& rule);
  // Every session, then the failed logins and write counts.
  void endAllSessionsOnQueue();
  void forgetLoginFailuresAndWriteCounts();

  WebServerPasswordStore* passwordStore_ = nullptr;
  platform::UserDefaults* defaults_ = nullptr;
  platform::Clock* clock_ = nullptr;
  platform::NotificationCenter* notificationCenter_ = nullptr;
  asio::any_io_executor passwordCheckExecutor_;
  std::optional<AppVersionInfo> appVersion_;
  std::unique_ptr<platform::SerialQueue> queue_;

  // Token → expiry (wall time: a stored date), under sessionsMutex_ with the generation. Windows of
  // counted times use the steady clock.
  std::mutex sessionsMutex_;
  std::unordered_map<std::string, WallTime> sessions_;
  // Raised by every end of all sessions: a login whose check raced it opens no session.
  std::uint64_t sessionGeneration_ = 0;
  // What each session has under way, ended with it.
  WebSessionWork sessionWork_;
  // Throttle key → failure times, oldest first.
  std::unordered_map<LoginThrottleKey, std::vector<SteadyTime>> loginFailures_;
  WebLoginHistory loginHistory_;
  // Bucket → address → accepted write times, oldest first.
  std::unordered_map<WriteRateLimitBucket, std::unordered_map<IPAddress, std::vector<SteadyTime>>>
      writeRateLimitTimestamps_;
  std::unordered_map<WriteRateLimitBucket, SteadyTime> lastWriteRateLimitPruneAt_;
  WebLoginQueue loginQueue_;

  // Held weakly by the password observer and its queued job.
  std::shared_ptr<WebServer*> liveness_;
  // Declared last, so it is dropped first.
  WebServerPasswordStore::ObserverRegistration passwordObserver_;
  // ---- end login, sessions, throttling and time limits: state ----

  // ---- route tables: state ----
  WebContentHandlers& contentHandlers() const;
  AnalyticsService& routeAnalytics() const;
  void postRouteEvent(std::function<void()> job);
  asio::awaitable<HTTPResponse> timedHealthAnswer();
  // The gated rows, after the session gate; nothing when no row matches.
  asio::awaitable<std::optional<HTTPHandlerResult>> gatedRoute(const HTTPRequest& request,
                                                               const std::string& method,
                                                               const IPAddress& remoteAddress);

  RouteTableSinks routeSinks_;
  // The usage-event jobs posted and not yet run or dropped: they read the analytics sink.
  platform::InFlightWork routeEvents_;
  // ---- end route tables: state ----

  // ---- chat stream hub: state ----
  std::unique_ptr<WebChatStreamHub> chatStreamHub_;
  // ---- end chat stream hub: state ----

  // ---- JSON API content: state ----
  SourcesDatabase& contentDatabase() const;
  const DateStringCache& contentDates() const;
  std::string contentTimeZoneId() const;
  std::string contentLocaleId() const;
  // The current Set's id, trimmed; nothing when blank.
  std::optional<std::string> currentSetId() const;
  struct SearchInputs;
  asio::awaitable<HTTPResponse> searchOperation(std::shared_ptr<const SearchInputs> inputs);
  // Without namespaces, the active sources (or the one asked for) are read in the page's block.
  asio::awaitable<HTTPResponse> runTextSearch(std::shared_ptr<const SearchInputs> inputs,
                                              std::optional<std::vector<std::string>> namespaces,
                                              bool toFullScope, std::string effectiveScope,
                                              std::optional<std::string> fallbackReason);
  asio::awaitable<HTTPResponse> summaryAnswer(std::string dayKey, std::optional<std::string> part,
                                              const HTTPRequest& request);

  // The formatter of the days' titles for the date format, locale and time zone of the moment, built
  // once for each such triple: ICU takes far longer to build one than to write a page's titles.
  std::shared_ptr<const DateFormatter> dayTitleFormatter() const;

  ContentSources contentSources_;
  mutable std::mutex dayTitleFormattersMutex_;
  mutable std::map<std::tuple<std::string, std::string, std::string>, std::shared_ptr<const DateFormatter>>
      dayTitleFormatters_;
  // ---- end JSON API content: state ----

  // ---- lifecycle and listeners: state ----
  // The one pending loopback start: its listener's generation and its resumption.
  struct LocalStartWaiter {
    std::uint64_t generation = 0;
    std::function<void(std::exception_ptr)> complete;
  };
  // A timer and the job its expiry runs; dropping it cancels the job.
  struct PendingTimer;
  struct StatusNotificationKey {
    WebServerStatus::State state = WebServerStatus::State::stopped;
    std::optional<std::uint16_t> port;
    std::optional<std::string> lastError;
    WebServerStatus::LocalAPIStatus::State localState = WebServerStatus::LocalAPIStatus::State::stopped;
    std::optional<std::uint16_t> localPort;
    std::optional<std::string> localLastError;

    bool operator==(const StatusNotificationKey&) const = default;
  };

  // Everything below runs on the server's queue.
  WebServerStatus statusOnQueue() const;
  asio::awaitable<void> applyOnQueue(WebServerConfig config, bool preservingBrowserRecovery);
  asio::awaitable<void> ensureLocalOnQueue();
  asio::awaitable<void> startLocalAPI(std::uint16_t port);
  void start(std::uint16_t port);
  void stopInternal(bool clearError, bool preservingBrowserRecovery);
  void stopLocalInternal(bool markStopped, bool intentional);
  void setLocalAPIStatus(WebServerStatus::LocalAPIStatus::State state, std::optional<std::uint16_t> port,
                         std::optional<std::string> error);
  void notifyStatusChanged();
  void handleListenerState(WebServerListener::State state, std::error_code error, std::uint64_t generation,
                           std::uint16_t port);
  void handleLocalListenerState(WebServerListener::State state, std::error_code error,
                                std::uint64_t generation, std::uint16_t port);
  void failLocalStartIfNeeded(std::uint64_t generation, std::exception_ptr error);
  void scheduleLocalRestartIfNeeded(std::error_code reason, std::string description);
  void recoverLocalListenerAfterReadyFailure(std::uint16_t port, std::string message, std::error_code reason);
  void scheduleBrowserRestartIfNeeded(std::error_code reason);
  void recoverBrowserListenerAfterReadyFailure(std::uint16_t port, std::string message,
                                               std::error_code reason);
  void scheduleBrowserRestartIfRecoveryStillNeeded();
  void startBonjour(std::uint16_t port);
  void stopBonjour();
  // These two on the listener queue, where the listener reports the connection.
  void accept(std::shared_ptr<platform::TcpConnection> connection, WebServerListenerKind kind,
              std::uint64_t generation);
  void handOff(std::shared_ptr<platform::TcpConnection> connection, bool local);
  // A new listener with both handlers carrying its generation back to the queue.
  std::unique_ptr<WebServerListener> makeListener(WebServerListenerKind kind, std::uint16_t port,
                                                  std::uint64_t generation);
  std::unique_ptr<PendingTimer> startTimer(std::chrono::nanoseconds delay, std::function<void()> job);
  double restartJitter();
  // On the queue: the program's own when none was given, made on first use.
  platform::ServiceAdvertiser& advertiser();
  platform::MainQueue& mainQueue();
  platform::SerialQueue& listenerQueue();
  static std::uint64_t nextGeneration(std::atomic<std::uint64_t>& generation);

  WebServerListenerFactory listenerFactory_;
  std::uint16_t localPortFirst_ = 18765;
  std::uint16_t localPortLast_ = 18775;
  std::function<double()> restartJitter_;
  platform::ServiceAdvertiser* serviceAdvertiser_ = nullptr;
  platform::MainQueue* mainQueue_ = nullptr;
  std::unique_ptr<platform::SerialQueue> ownListenerQueue_;
  platform::SerialQueue* listenerQueue_ = nullptr;
  asio::any_io_executor requestExecutor_;
  std::chrono::nanoseconds answerWriteTimeLimit_{};

  std::unique_ptr<WebServerListener> listener_;
  // Raised on the queue, read on the listener queue too (accept).
  std::atomic<std::uint64_t> listenerGeneration_ = 0;
  bool listenerHasReachedReady_ = false;
  bool listenerIntentionalStop_ = false;
  std::unique_ptr<PendingTimer> listenerRestartTask_;
  std::int64_t listenerRestartAttempt_ = 0;
  bool listenerRecoveryActive_ = false;

  std::unique_ptr<WebServerListener> localListener_;
  std::atomic<std::uint64_t> localListenerGeneration_ = 0;
  std::optional<std::uint16_t> localActivePort_;
  WebServerStatus::LocalAPIStatus::State localAPIState_ = WebServerStatus::LocalAPIStatus::State::stopped;
  std::optional<std::string> localLastError_;
  bool localListenerHasReachedReady_ = false;
  bool localIntentionalStop_ = false;
  bool localEnsureInProgress_ = false;
  std::optional<LocalStartWaiter> localStartWaiter_;
  std::unique_ptr<PendingTimer> localStartTimeoutTask_;
  std::unique_ptr<PendingTimer> localRestartTask_;
  std::int64_t localRestartAttempt_ = 0;

  WebServerStatus::State state_ = WebServerStatus::State::stopped;
  std::optional<std::uint16_t> activePort_;
  std::optional<std::string> lastError_;
  std::optional<StatusNotificationKey> lastNotifiedStatusKey_;
  // The connection handlers handed off, each until it is gone (after its last request task).
  struct HandedOffConnections;
  std::shared_ptr<HandedOffConnections> connections_;
  std::vector<platform::TaskHandle> wakeSecondPasses_;
  // ---- end lifecycle and listeners: state ----
};

}  // namespace quorvel
