// Everything the WebTestServer program serves with, made in order over a private home folder and
// taken down in the reverse order by stop(): the settings store (on the folder's own settings
// file), the library seeded by WebTestServerFixture, the pages the clipper fetches, the scripted
// chat engine, the clipper, the real web server with its browser listener on 127.0.0.1 and a free
// port, and its chat handlers. The program runs one until its input closes; the web tests run the
// same one in process, to stop it while its work is in flight.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quorvel {
namespace platform {
class InMemoryKeychain;
class MainQueue;
class ManualClock;
class ManualExecutor;
class UserDefaults;
}  // namespace platform

namespace testing_support {

class WebTestServerWorld;

class WebTestServerStack {
 public:
  struct Options {
    // The private home: the settings go to config/Quorvel/settings.json, the clips to WebClips
    // (0700), the library to db/sources.db, which the database override (set here) names.
    std::filesystem::path root;
    std::string password;
    // Running; posts of the server and the library go there.
    platform::MainQueue* mainQueue = nullptr;
    platform::InMemoryKeychain* keychain = nullptr;
    // A test's manual executor and its clock, or none (the global queue and the system clock): the
    // chat's jobs and answers (their pieces, coalescing and reload grace) and the settings store's
    // delayed writes then run on it in its virtual time, and stop() drives it while it waits.
    platform::ManualExecutor* manual = nullptr;
    platform::ManualClock* clock = nullptr;
  };

  // Seeds the library and opens the listener; throws std::runtime_error with the reason when it
  // cannot (then nothing of it is left running).
  explicit WebTestServerStack(Options options);
  // stop() unless it ran.
  ~WebTestServerStack();
  WebTestServerStack(const WebTestServerStack&) = delete;
  WebTestServerStack& operator=(const WebTestServerStack&) = delete;

  std::uint16_t port() const { return port_; }
  WebTestServerWorld& world();
  platform::UserDefaults& defaults();

  // Opens every gate, stops the server and everything it started, then takes the rest down; the
  // settings store goes last and writes what it still holds. Nothing of it runs or writes into
  // the folder afterwards, so the caller may remove it.
  void stop();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
}  // namespace quorvel
