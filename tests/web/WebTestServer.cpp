// The program the browser suite drives: the real web server, its browser listener on 127.0.0.1 and
// a free port, over a fresh temporary HOME with a library on a real SQLite file seeded by
// WebTestServerFixture, an in-memory keychain holding a known password, a clipper that fetches the
// fixture's pages from a local HTTP server as "clip.test", the digests of the fixture and a
// scripted chat engine.
//
//   WebTestServer [--password TEXT]
//
// Prints "FIXTURE <name> <value>" for each value the fixture announced, then "LISTENING <port>",
// and serves until its standard input closes; then it stops the server and removes its folder.
// Meanwhile the line "OPEN <gate>" opens a gate of the fixture and is answered "OPENED <gate>".
// Exit status 1, with the reason on standard error, when it cannot start.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/ip/address.hpp>

#include "analytics/AnalyticsService.h"
#include "core/diagnostics/LogManager.h"
#include "core/files/QuorvelPaths.h"
#include "core/net/IPAddress.h"
#include "core/shell/AppVersionInfo.h"
#include "core/time/DateStringCache.h"
#include "database/SourcesDatabase.h"
#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/ServiceAdvertiser.h"
#include "platform/UserDefaults.h"
#include "sources/clips/WebServerClipper.h"
#include "support/AwaitResult.h"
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

constexpr std::string_view kDefaultPassword = "browser-suite-password";
constexpr std::string_view kTimeZone = "UTC";
constexpr std::string_view kLocale = "en_US";

struct Arguments {
  std::string password{kDefaultPassword};
};

std::optional<Arguments> parseArguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--password" && i + 1 < argc) {
      arguments.password = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return arguments;
}

// A folder of its own for HOME and the XDG folders, set before any service reads them, so nothing
// of the user's (or of another run's) is read or written.
std::filesystem::path makePrivateHome() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvel-web.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  const std::filesystem::path root = pattern;
  for (const char* folder : {"home", "data", "config", "cache", "tmp", "db", "WebClips"})
    std::filesystem::create_directories(root / folder);
  // The clip folder is the clipper's to fill, the runtime folder the user's alone: both 0700.
  std::filesystem::create_directories(root / "run");
  for (const char* folder : {"run", "WebClips"})
    std::filesystem::permissions(root / folder, std::filesystem::perms::owner_all);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::setenv(QuorvelPaths::kDatabaseOverrideVariable, ((root / "db").string() + "/").c_str(), 1);
  // Nothing here may reach the online model service.
  ::setenv("QUORVEL_OPENROUTER_BASE_URL", "http://127.0.0.1:9", 1);
  return root;
}

// Reads commands from standard input until it ends: "OPEN <gate>" opens the fixture's gate and
// answers "OPENED <gate>"; anything else is ignored.
void serveCommands(WebTestServerWorld& world) {
  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("OPEN ")) {
      const std::string name = line.substr(5);
      world.openGate(name);
      std::cout << "OPENED " << name << std::endl;
    }
  }
}

// The listener opens on the server's own queue; its state reaches status() shortly after apply.
std::optional<std::uint16_t> waitUntilListening(WebServer& server, std::uint16_t port) {
  platform::Clock& clock = platform::Clock::system();
  const auto deadline = clock.steadyNow() + std::chrono::seconds(20);
  while (clock.steadyNow() < deadline) {
    const WebServerStatus status = awaitResult(server.status());
    if (status.state == WebServerStatus::State::running && status.port == port) return port;
    if (status.state == WebServerStatus::State::failed) {
      std::cerr << "WebTestServer: the server failed: " << status.lastError.value_or("") << "\n";
      return std::nullopt;
    }
    clock.sleepBlocking(std::chrono::milliseconds(5));
  }
  std::cerr << "WebTestServer: the listener did not open in time\n";
  return std::nullopt;
}

template <class T>
void waitUntilGone(const std::weak_ptr<T>& object) {
  platform::Clock& clock = platform::Clock::system();
  const auto deadline = clock.steadyNow() + std::chrono::seconds(20);
  while (!object.expired() && clock.steadyNow() < deadline) clock.sleepBlocking(std::chrono::milliseconds(1));
}

// Everything but the main queue and the keychain, made, served and taken down in order.
int runServer(const Arguments& arguments, const std::filesystem::path& root, platform::MainQueue& mainQueue,
              platform::InMemoryKeychain& keychain) {
  int exitStatus = 0;
  WebServerPasswordStore::savePasswordToKeychain(arguments.password, keychain);
  WebServerPasswordStore passwords(keychain);

  platform::UserDefaults& defaults = platform::UserDefaults::standard();
  LogManager logger(defaults);
  platform::NotificationCenter notices;
  AnalyticsService analytics(&defaults);
  const std::unique_ptr<platform::ServiceAdvertiser> advertiser = platform::ServiceAdvertiser::makeNoOp();

  SourcesDatabase::Options databaseOptions;
  databaseOptions.defaults = &defaults;
  databaseOptions.mainQueue = &mainQueue;
  SourcesDatabase database(databaseOptions);
  awaitResult(database.waitForStartupReady());
  if (const auto refusal = awaitResult(database.startupRefusal())) {
    std::cerr << "WebTestServer: the library did not open\n";
    exitStatus = 1;
  }

  LocalHttpServer pages;
  FakeChatEngine chat;
  WebTestServerWorld world(database, defaults, pages, chat, root / "db" / QuorvelPaths::kDatabaseFileName);
  if (exitStatus == 0) seedWebTestServerFixture(world);

  platform::HttpClient http;
  WebServerClipper::Options clipperOptions;
  clipperOptions.clipsDirectoryProvider = [root] { return root / "WebClips"; };
  clipperOptions.hostAddressResolver = [](const std::string& host) {
    if (host == WebTestServerWorld::kClipHost)
      return std::vector<IPAddress>{*IPAddress::parse(WebTestServerWorld::kClipHostAddress)};
    return std::vector<IPAddress>{};
  };
  clipperOptions.sessionConfigurationProvider = [&pages] {
    WebServerClipper::SessionConfiguration session;
    session.connectTo.push_back({std::string(WebTestServerWorld::kClipHost), 80, "127.0.0.1", pages.port()});
    return session;
  };
  clipperOptions.httpClient = &http;
  clipperOptions.defaults = &defaults;
  clipperOptions.logger = &logger;
  clipperOptions.releaseIdentifier = "1.0 (1)";
  clipperOptions.processStatusFile = root / "no-status";

  WebServer::Options serverOptions;
  serverOptions.passwordStore = &passwords;
  serverOptions.defaults = &defaults;
  serverOptions.notificationCenter = &notices;
  serverOptions.appVersion = AppVersionInfo("1.0", "1");
  serverOptions.browserBindAddress = asio::ip::make_address("127.0.0.1");
  serverOptions.serviceAdvertiser = advertiser.get();
  serverOptions.mainQueue = &mainQueue;
  auto server = std::make_unique<WebServer>(std::move(serverOptions));
  std::shared_ptr<WebServerClipper> clipper = WebServerClipper::create(std::move(clipperOptions));
  const std::weak_ptr<WebServerClipper> clipperAlive = clipper;
  server->setClipper(std::move(clipper));

  const DateStringCache dates(kTimeZone, kLocale);
  WebServer::ContentSources sources;
  sources.database = &database;
  sources.dates = &dates;
  sources.timeZoneId = std::string(kTimeZone);
  sources.localeId = std::string(kLocale);
  sources.mainQueue = &mainQueue;
  sources.summaries.dailySummary =
      [&world](auto, auto, bool, bool) -> asio::awaitable<std::optional<WebServer::WebAggregateSummary>> {
    co_return world.summary;
  };
  sources.summaries.daypartSummary = [&world](auto, std::int64_t, std::int64_t, auto, bool, bool)
      -> asio::awaitable<std::optional<WebServer::WebAggregateSummary>> { co_return world.summary; };
  server->setContentSources(std::move(sources));

  // The program's chain of content handlers, with the test's chat engine.
  WebChatSessionHandlers::Options chatOptions;
  chatOptions.database = &database;
  chatOptions.defaults = &defaults;
  chatOptions.engine = &chat;
  // ---- chat messages and the event stream: this server's hub ----
  chatOptions.server = server.get();
  // ---- end chat messages and the event stream ----
  WebChatSessionHandlers chatSessions(chatOptions);
  WebContentHandlersWithChat withChat(UnavailableWebContentHandlers::shared(), chatSessions);
  WebServerContentHandlers content(*server, &withChat);
  WebServer::RouteTableSinks sinks;
  sinks.handlers = &content;
  sinks.analytics = &analytics;
  server->setRouteTableSinks(std::move(sinks));

  if (exitStatus == 0) {
    const std::uint16_t port = freeLoopbackPort();
    defaults.setBool("webServerEnabled", true);
    defaults.setInteger("webServerPort", port);
    awaitResult(server->apply(WebServerConfig::load(defaults), false));
    if (waitUntilListening(*server, port)) {
      for (const auto& [name, value] : world.announced())
        std::cout << "FIXTURE " << name << " " << value << "\n";
      std::cout << "LISTENING " << port << std::endl;
      serveCommands(world);
    } else {
      exitStatus = 1;
    }
  }

  // A fetch still held behind a gate would keep the page server from stopping.
  world.openAllGates();
  awaitResult(server->stop());
  server->setClipper(nullptr);
  server.reset();
  // The clipper's worker keeps it while a job runs, and a job uses the page server, the HTTP
  // client and the logger, which go next.
  waitUntilGone(clipperAlive);
  return exitStatus;
}

int serve(const Arguments& arguments) {
  // A browser that hangs up on an answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path root = makePrivateHome();

  // Both live until the process ends, as the shared queue and the installed keychain must.
  auto& mainQueue = *new platform::MainQueue;
  platform::MainQueue::setShared(mainQueue);
  std::thread mainLoop([&mainQueue] { mainQueue.run(); });
  auto& keychain = *new platform::InMemoryKeychain;
  platform::Keychain::installSystem(keychain);

  int exitStatus = 1;
  try {
    exitStatus = runServer(arguments, root, mainQueue, keychain);
  } catch (const std::exception& error) {
    std::cerr << "WebTestServer: " << error.what() << "\n";
  }
  mainQueue.stop();
  mainLoop.join();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return exitStatus;
}

}  // namespace
}  // namespace quorvel::testing_support

int main(int argc, char** argv) {
  const auto arguments = quorvel::testing_support::parseArguments(argc, argv);
  if (!arguments) {
    std::cerr << "usage: WebTestServer [--password TEXT]\n";
    return 2;
  }
  try {
    return quorvel::testing_support::serve(*arguments);
  } catch (const std::exception& error) {
    std::cerr << "WebTestServer: " << error.what() << "\n";
    return 1;
  }
}
