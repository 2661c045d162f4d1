// What the browser suite's server runs over, and the one place its data is seeded: the library on
// a real SQLite file, the settings, the outside pages the clipper fetches (a real HTTP server on
// 127.0.0.1 that the clipper reaches as the host "clip.test"), the scripted chat engine and the
// digest the summary routes answer. WebTestServer builds the world, calls seedWebTestServerFixture
// once before its listener opens, and prints every announced value as "FIXTURE <name> <value>"
// before "LISTENING <port>", so a browser test can find the rows it was given.
//
// A page that needs data adds one seeding function of its own to WebTestServerFixture.cpp and one
// call to it in seedWebTestServerFixture.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/SourcesDatabase.h"
#include "platform/UserDefaults.h"
#include "support/FakeChatEngine.h"
#include "support/LocalHttpServer.h"
#include "support/Threading.h"
#include "web/server/WebServer.h"

namespace quorvel::testing_support {

class WebTestServerWorld {
 public:
  // The host name the clipper's lookups answer with a public address and whose requests go to
  // pages() instead.
  static constexpr std::string_view kClipHost = "clip.test";
  // The address the clipper's lookups answer for kClipHost (a documentation range, never reached).
  static constexpr std::string_view kClipHostAddress = "203.0.113.5";

  WebTestServerWorld(SourcesDatabase& database, platform::UserDefaults& defaults, LocalHttpServer& pages,
                     FakeChatEngine& chat, std::filesystem::path databaseFile)
      : database_(database),
        defaults_(defaults),
        pages_(pages),
        chat_(chat),
        databaseFile_(std::move(databaseFile)) {}

  SourcesDatabase& database() { return database_; }
  platform::UserDefaults& defaults() { return defaults_; }
  LocalHttpServer& pages() { return pages_; }
  FakeChatEngine& chat() { return chat_; }

  // What the daily and the daypart digest routes answer; nothing answers as no digest yet.
  std::optional<WebServer::WebAggregateSummary> summary =
      WebServer::WebAggregateSummary{"A quiet day of reading and notes.", 0.9, false};

  // Runs fn on the database's write queue and returns its value. Only from this thread, before the
  // server listens.
  template <class F>
  auto onWriteQueue(F&& fn) {
    return database_.dbQueue().sync(std::forward<F>(fn));
  }
  void exec(const std::string& sql);

  // A source row; its id.
  std::int64_t addSource(std::string_view type, std::string_view sourceNamespace, std::string_view setId,
                         std::string_view displayName, bool isActive = true);
  // An item of the source at the time; its row id.
  std::int64_t addItem(std::int64_t sourceId, const std::string& stableId,
                       std::chrono::system_clock::time_point at, const std::string& title,
                       const std::string& content, std::optional<nlohmann::json> metadata = std::nullopt);
  // The stable UUID the store gave the item row, read back from the file.
  std::string stableUUIDOf(std::int64_t itemRowId) const;

  // ---- chat: lookups ----
  // The row id of the item with that stable id; 0 when there is none.
  std::int64_t itemRowIdOfStableId(const std::string& stableId) const;
  // ---- end chat: lookups ----

  // A page of the outside web at "http://clip.test<path>". With a gate, each request waits until
  // the gate is open, so a browser test sees a clip while its fetch runs.
  void servePage(const std::string& path, const std::string& html, const std::string& gateName = {});

  // Opened by the line "OPEN <name>" on the program's standard input (a name never made is
  // ignored); every gate opens when the program ends. Gates are made while seeding only.
  void openGate(const std::string& name);
  void openAllGates();

  // Printed as "FIXTURE <name> <value>" before the server listens; names hold no space.
  void announce(std::string name, std::string value) {
    announced_.emplace_back(std::move(name), std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>>& announced() const { return announced_; }

 private:
  SourcesDatabase& database_;
  platform::UserDefaults& defaults_;
  LocalHttpServer& pages_;
  FakeChatEngine& chat_;
  std::filesystem::path databaseFile_;
  std::vector<std::pair<std::string, std::string>> announced_;
  std::map<std::string, std::shared_ptr<Latch>> gates_;

  // The first column of the first row, one value bound; "" when there is none.
  std::string readFirstText(const char* sql, const std::variant<std::int64_t, std::string>& value) const;
};

// Fills the world, once, before the browser listener opens.
void seedWebTestServerFixture(WebTestServerWorld& world);

}  // namespace quorvel::testing_support
