// The program the browser suite drives: the real web server, its browser listener on 127.0.0.1 and
// a free port, over a fresh temporary HOME with a library on a real SQLite file seeded by
// WebTestServerFixture, an in-memory keychain holding a known password, a clipper that fetches the
// fixture's pages from a local HTTP server as "clip.test", the digests of the fixture and a
// scripted chat engine.
//
//   WebTestServer [--password TEXT]
//
// Prints "FIXTURE <name> <value>" for each value the fixture announced, then "LISTENING <port>",
// and serves until its standard input closes; then it stops the server and everything it started,
// takes the rest down (WebTestServerStack) and removes its folder.
// Meanwhile the line "OPEN <gate>" opens a gate of the fixture and is answered "OPENED <gate>".
// Exit status 1, with the reason on standard error, when it cannot start.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "web/WebTestServerFixture.h"
#include "web/WebTestServerStack.h"

namespace quorvel::testing_support {
namespace {

constexpr std::string_view kDefaultPassword = "browser-suite-password";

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
  for (const char* folder : {"home", "data", "config", "cache", "tmp"})
    std::filesystem::create_directories(root / folder);
  // The runtime folder is the user's alone: 0700. The stack makes the library's and the clips'.
  std::filesystem::create_directories(root / "run");
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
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
    WebTestServerStack::Options options;
    options.root = root;
    options.password = arguments.password;
    options.mainQueue = &mainQueue;
    options.keychain = &keychain;
    WebTestServerStack stack(std::move(options));
    for (const auto& [name, value] : stack.world().announced())
      std::cout << "FIXTURE " << name << " " << value << "\n";
    std::cout << "LISTENING " << stack.port() << std::endl;
    serveCommands(stack.world());
    // Everything it started has ended and its settings are written: nothing writes into the
    // folder after this.
    stack.stop();
    exitStatus = 0;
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
