/*
 * Builds a complete web server for the browser tests inside one folder, opens its listener on a
 * loopback port and later dismantles it. The constructor makes the parts in dependency order:
 * settings, library, page server and scripted chat, then the clipper, server and handlers that
 * borrow them by raw pointer. Data is seeded before the server exists, and every source and
 * handler is attached before apply() opens the listener. stop() lets held fetches go, ends the
 * server and chat work, waits for the clipper to disappear and only then frees what they borrowed.
 * A failed construction, an explicit call and the destructor all end in stop().
 */
#include "web/WebTestServerStack.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/strand.hpp>

#include "analytics/AnalyticsService.h"
#include "core/diagnostics/LogManager.h"
#include "core/files/QuorvelPaths.h"
#include "core/net/IPAddress.h"
#include "core/shell/AppVersionInfo.h"
#include "core/time/DateStringCache.h"
#include "database/SourcesDatabase.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/HttpClient.h"
#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/ServiceAdvertiser.h"
#include "platform/UserDefaults.h"
#include "sources/clips/WebServerClipper.h"
#include "support/AwaitResult.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeChatEngine.h"
#include "support/FreeLoopbackPort.h"
#include "support/LocalHttpServer.h"
#include "web/WebTestServerFixture.h"
#include "web/api/WebContentHandlers.h"
#include "web/api/WebServerContentHandlers.h"
#include "web/chat/WebChatSessionHandlers.h"
#include "web/credentials/WebServerPasswordStore.h"
#include "web/server/WebServer.h"
#include "web/server/WebServerConfig.h"
#include "web/server/WebServerStatus.h"

namespace quorvel::testing_support {

namespace {

// Given to both the date cache and the content sources, so the two agree and dates do not depend
// on the machine's settings.
constexpr std::string_view kTimeZone = "UTC";
constexpr std::string_view kLocale = "en_US";

// The listener opens on the server's own queue; its state reaches status() shortly after apply.
void waitUntilListening(WebServer& server, std::uint16_t port) {
  // Real time even when the options bring a manual clock: the deadline has to pass without anyone
  // advancing it.
  platform::Clock& clock = platform::Clock::system();
  const auto deadline = clock.steadyNow() + std::chrono::seconds(20);
  while (clock.steadyNow() < deadline) {
    const WebServerStatus status = awaitResult(server.status());
    // The port is compared too, so a running state reported for another port does not end the
    // wait.
    if (status.state == WebServerStatus::State::running && status.port == port) return;
    // A failed listener ends the wait at once with its own reason instead of using up the 20
    // seconds.
    if (status.state == WebServerStatus::State::failed)
      throw std::runtime_error("the server failed: " + status.lastError.value_or(""));
    clock.sleepBlocking(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("the listener did not open in time");
}

// Polls until the last owner has let go, for at most 20 seconds, and returns either way. It never
// locks the pointer, so the wait itself does not prolong the object's life. A pointer that was
// never set counts as expired and returns immediately.
template <class T>
void waitUntilGone(const std::weak_ptr<T>& object) {
  platform::Clock& clock = platform::Clock::system();
  const auto deadline = clock.steadyNow() + std::chrono::seconds(20);
  while (!object.expired() && clock.steadyNow() < deadline) clock.sleepBlocking(std::chrono::milliseconds(1));
}

}  // namespace

// In the order they are made, and destroyed in the reverse order: stop() first ends the server's
// work and the clipper's.
struct WebTestServerStack::Parts {
  // Borrowed, and null when the work runs on the global queue; stop() chooses its way of waiting
  // by it.
  platform::ManualExecutor* manual = nullptr;
  std::unique_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<WebServerPasswordStore> passwords;
  std::unique_ptr<LogManager> logger;
  std::unique_ptr<platform::NotificationCenter> notices;
  std::unique_ptr<AnalyticsService> analytics;
  std::unique_ptr<platform::ServiceAdvertiser> advertiser;
  std::unique_ptr<SourcesDatabase> database;
  std::unique_ptr<LocalHttpServer> pages;
  std::unique_ptr<FakeChatEngine> chat;
  std::unique_ptr<WebTestServerWorld> world;
  std::unique_ptr<platform::HttpClient> http;
  std::unique_ptr<WebServer> server;
  // The clipper's worker keeps it while a job runs, and a job uses the page server, the HTTP
  // client and the logger.
  std::weak_ptr<WebServerClipper> clipperAlive;
  // The server borrows this cache although it is declared after the server. That works because
  // stop() resets the server by hand before the remaining members are destroyed.
  std::unique_ptr<DateStringCache> dates;
  std::unique_ptr<WebChatSessionHandlers> chatSessions;
  std::unique_ptr<WebContentHandlersWithChat> withChat;
  std::unique_ptr<WebServerContentHandlers> content;
};

WebTestServerStack::WebTestServerStack(Options options) : parts_(std::make_unique<Parts>()) {
  Parts& parts = *parts_;
  const std::filesystem::path root = options.root;
  // The clip folder is the clipper's to fill: 0700. The library's file is the override's.
  std::filesystem::create_directories(root / "WebClips");
  // Creating a folder leaves its mode to the umask, so the mode is replaced outright afterwards.
  std::filesystem::permissions(root / "WebClips", std::filesystem::perms::owner_all);
  // The variable set next belongs to the whole process and must be in place before SourcesDatabase
  // is made below. A later stack in the same process overwrites it with its own folder.
  std::filesystem::create_directories(root / "db");
  ::setenv(QuorvelPaths::kDatabaseOverrideVariable, ((root / "db").string() + "/").c_str(), 1);
  parts.manual = options.manual;
  platform::Clock& clock = options.clock != nullptr ? *options.clock : platform::Clock::system();
  const asio::any_io_executor jobs =
      options.manual != nullptr ? options.manual->executor() : platform::GlobalQueue::shared().executor();
  // The folder's own store, not the process's: it goes with this stack, before the folder does,
  // writing what it still holds.
  parts.defaults =
      std::make_unique<platform::UserDefaults>(root / "config" / "Quorvel" / "settings.json", clock, jobs);
  platform::UserDefaults& defaults = *parts.defaults;
  try {
    WebServerPasswordStore::savePasswordToKeychain(options.password, *options.keychain);
    parts.passwords = std::make_unique<WebServerPasswordStore>(*options.keychain);
    parts.logger = std::make_unique<LogManager>(defaults);
    parts.notices = std::make_unique<platform::NotificationCenter>();
    parts.analytics = std::make_unique<AnalyticsService>(&defaults);
    parts.advertiser = platform::ServiceAdvertiser::makeNoOp();

    SourcesDatabase::Options databaseOptions;
    databaseOptions.defaults = &defaults;
    databaseOptions.mainQueue = options.mainQueue;
    parts.database = std::make_unique<SourcesDatabase>(databaseOptions);
    SourcesDatabase& database = *parts.database;
    // Seeding needs an open library. A refusal is reported as a value, not thrown by the wait, so
    // it is asked for separately and turned into an exception.
    awaitResult(database.waitForStartupReady());
    if (awaitResult(database.startupRefusal())) throw std::runtime_error("the library did not open");

    parts.pages = std::make_unique<LocalHttpServer>();
    parts.chat = std::make_unique<FakeChatEngine>();
    // Its scripts run on a strand, where a cancellation of the running one is delivered.
    parts.chat->executor = asio::make_strand(jobs);
    if (options.clock != nullptr) parts.chat->clock = options.clock;
    parts.world = std::make_unique<WebTestServerWorld>(database, defaults, *parts.pages, *parts.chat,
                                                       root / "db" / QuorvelPaths::kDatabaseFileName);
    // Library, pages and chat engine must all exist by now, since the seeding reaches them through
    // references the world holds.
    seedWebTestServerFixture(*parts.world);

    parts.http = std::make_unique<platform::HttpClient>();
    WebServerClipper::Options clipperOptions;
    // The folder is captured by value, because the clipper calls this after the constructor's
    // locals are gone.
    clipperOptions.clipsDirectoryProvider = [root] { return root / "WebClips"; };
    clipperOptions.hostAddressResolver = [](const std::string& host) {
      if (host == WebTestServerWorld::kClipHost)
        return std::vector<IPAddress>{*IPAddress::parse(WebTestServerWorld::kClipHostAddress)};
      return std::vector<IPAddress>{};
    };
    clipperOptions.sessionConfigurationProvider = [pages = parts.pages.get()] {
      WebServerClipper::SessionConfiguration session;
      session.connectTo.push_back(
          {std::string(WebTestServerWorld::kClipHost), 80, "127.0.0.1", pages->port()});
      return session;
    };
    clipperOptions.httpClient = parts.http.get();
    clipperOptions.defaults = &defaults;
    clipperOptions.logger = parts.logger.get();
    clipperOptions.releaseIdentifier = "1.0 (1)";
    clipperOptions.processStatusFile = root / "no-status";

    WebServer::Options serverOptions;
    serverOptions.passwordStore = parts.passwords.get();
    serverOptions.defaults = &defaults;
    serverOptions.notificationCenter = parts.notices.get();
    serverOptions.appVersion = AppVersionInfo("1.0", "1");
    serverOptions.browserBindAddress = asio::ip::make_address("127.0.0.1");
    serverOptions.serviceAdvertiser = parts.advertiser.get();
    serverOptions.mainQueue = options.mainQueue;
    parts.server = std::make_unique<WebServer>(std::move(serverOptions));
    WebServer& server = *parts.server;
    std::shared_ptr<WebServerClipper> clipper = WebServerClipper::create(std::move(clipperOptions));
    // Taken before the move below, after which this stack owns no reference; expiry then means the
    // server and the worker have both let go.
    parts.clipperAlive = clipper;
    server.setClipper(std::move(clipper));

    parts.dates = std::make_unique<DateStringCache>(kTimeZone, kLocale);
    WebServer::ContentSources sources;
    sources.database = &database;
    sources.dates = parts.dates.get();
    sources.timeZoneId = std::string(kTimeZone);
    sources.localeId = std::string(kLocale);
    sources.mainQueue = options.mainQueue;
    WebTestServerWorld* world = parts.world.get();
    // The summary is read when a request is answered, not copied here, so changing world().summary
    // alters the next answer. Both lambdas hold a raw pointer, so the world must outlive the
    // server.
    sources.summaries.dailySummary =
        [world](auto, auto, bool, bool) -> asio::awaitable<std::optional<WebServer::WebAggregateSummary>> {
      co_return world->summary;
    };
    sources.summaries.daypartSummary = [world](auto, std::int64_t, std::int64_t, auto, bool, bool)
        -> asio::awaitable<std::optional<WebServer::WebAggregateSummary>> { co_return world->summary; };
    server.setContentSources(std::move(sources));

    // The program's chain of content handlers, with the test's chat engine, streaming into this
    // server's hub.
    WebChatSessionHandlers::Options chatOptions;
    chatOptions.database = &database;
    chatOptions.defaults = &defaults;
    chatOptions.engine = parts.chat.get();
    chatOptions.server = &server;
    chatOptions.clock = options.clock;
    // Set only for a manual executor; otherwise the handlers keep their default.
    if (options.manual != nullptr) chatOptions.jobExecutor = jobs;
    parts.chatSessions = std::make_unique<WebChatSessionHandlers>(chatOptions);
    parts.withChat = std::make_unique<WebContentHandlersWithChat>(UnavailableWebContentHandlers::shared(),
                                                                  *parts.chatSessions);
    parts.content = std::make_unique<WebServerContentHandlers>(server, parts.withChat.get());
    WebServer::RouteTableSinks sinks;
    sinks.handlers = parts.content.get();
    sinks.analytics = parts.analytics.get();
    server.setRouteTableSinks(std::move(sinks));

    // The configuration is loaded from the settings store, so the port is written there first,
    // then awaited by number.
    const std::uint16_t port = freeLoopbackPort();
    defaults.setBool("webServerEnabled", true);
    defaults.setInteger("webServerPort", port);
    // Requests can arrive as soon as this takes effect, so the clipper, content sources and route
    // sinks are already attached.
    awaitResult(server.apply(WebServerConfig::load(defaults), false));
    waitUntilListening(server, port);
    port_ = port;
  } catch (...) {
    // A constructor that throws gets no destructor call, so the teardown happens here. stop() must
    // therefore cope with any later part still being null.
    stop();
    throw;
  }
}

WebTestServerStack::~WebTestServerStack() { stop(); }

// Valid only until stop(), which frees the parts; the same holds for defaults().
WebTestServerWorld& WebTestServerStack::world() { return *parts_->world; }

platform::UserDefaults& WebTestServerStack::defaults() { return *parts_->defaults; }

void WebTestServerStack::stop() {
  // A second call finds nothing left and returns, so the destructor may follow an explicit stop().
  if (!parts_) return;
  Parts& parts = *parts_;
  // A fetch still held behind a gate would keep the page server from stopping.
  if (parts.world) parts.world->openAllGates();
  if (parts.server) {
    // Jobs on a manual executor run only while someone drives it, so merely waiting for the stop
    // could block forever on chat work queued there. Without one, the global queue makes the
    // progress and waiting is enough.
    const auto finish = [manual = parts.manual](asio::awaitable<void> stopping) {
      if (manual != nullptr) {
        driveToEnd(*manual, manual->executor(), std::move(stopping));
      } else {
        awaitResult(std::move(stopping));
      }
    };
    // The connections first, and with them the streams; then the answers and reload waits the
    // chat handlers started.
    finish(parts.server->stop());
    if (parts.chatSessions) finish(parts.chatSessions->stop());
    // Drops the server's reference; a worker in the middle of a job may still hold its own.
    parts.server->setClipper(nullptr);
  }
  // Each of these refers to the next, and the chat handlers to the server, so users go before what
  // they use.
  parts.content.reset();
  parts.withChat.reset();
  parts.chatSessions.reset();
  parts.server.reset();
  // Must precede the final reset, which frees the page server, HTTP client and logger a running
  // clip job still uses.
  waitUntilGone(parts.clipperAlive);
  // The rest in the reverse order of their making, the settings store last.
  parts_.reset();
}

}  // namespace quorvel::testing_support
