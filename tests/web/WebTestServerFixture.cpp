#include "web/WebTestServerFixture.h"

#include "database/Item.h"
#include "database/items/ItemStore.h"
// ---- chat: includes ----
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "platform/Clock.h"
// ---- end chat: includes ----

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::testing_support {

// ---- the world's helpers ----

void WebTestServerWorld::exec(const std::string& sql) {
  onWriteQueue([&] { database_.executeSQLThrowing(sql, "web-test-server.seed"); });
}

std::int64_t WebTestServerWorld::addSource(std::string_view type, std::string_view sourceNamespace,
                                           std::string_view setId, std::string_view displayName,
                                           bool isActive) {
  // The values are the fixture's own constants; quotes are doubled all the same.
  const auto quoted = [](std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  };
  exec("INSERT INTO sources (type, namespace, set_id, display_name, is_active, is_internal) VALUES (" +
       quoted(type) + ", " + quoted(sourceNamespace) + ", " + quoted(setId) + ", " + quoted(displayName) +
       ", " + (isActive ? "1" : "0") + ", 0)");
  const std::string id =
      readFirstText("SELECT id FROM sources WHERE namespace = ?", std::string(sourceNamespace));
  if (id.empty())
    throw std::runtime_error("the fixture source " + std::string(sourceNamespace) + " was not stored");
  return std::stoll(id);
}

std::int64_t WebTestServerWorld::addItem(std::int64_t sourceId, const std::string& stableId,
                                         std::chrono::system_clock::time_point at, const std::string& title,
                                         const std::string& content, std::optional<nlohmann::json> metadata) {
  Item item;
  item.sourceId = sourceId;
  item.itemId = stableId;
  item.displayName = stableId + ".md";
  item.title = title;
  item.content = content;
  item.createdAt = at;
  item.modifiedAt = at;
  item.wordCount = 0;
  for (bool inWord = false; const char c : content) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space && !inWord) ++item.wordCount;
    inWord = !space;
  }
  item.metadata = std::move(metadata);
  const std::optional<std::int64_t> rowId =
      onWriteQueue([&] { return database_.items().upsertItem(item).rowId(); });
  if (!rowId) throw std::runtime_error("the fixture item " + stableId + " was not stored");
  return *rowId;
}

std::string WebTestServerWorld::readFirstText(const char* sql,
                                              const std::variant<std::int64_t, std::string>& value) const {
  // A connection of its own, as another process would read the file: it sees what was committed.
  sqlite3* connection = nullptr;
  if (sqlite3_open_v2(databaseFile_.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(connection);
    throw std::runtime_error("the fixture could not read the library");
  }
  sqlite3_stmt* statement = nullptr;
  std::string text;
  if (sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr) == SQLITE_OK) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      sqlite3_bind_int64(statement, 1, *number);
    } else {
      const std::string& bound = std::get<std::string>(value);
      sqlite3_bind_text(statement, 1, bound.data(), static_cast<int>(bound.size()), SQLITE_TRANSIENT);
    }
    if (sqlite3_step(statement) == SQLITE_ROW) {
      if (const unsigned char* column = sqlite3_column_text(statement, 0))
        text = reinterpret_cast<const char*>(column);
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(connection);
  return text;
}

std::string WebTestServerWorld::stableUUIDOf(std::int64_t itemRowId) const {
  std::string uuid = readFirstText("SELECT stable_uuid FROM items WHERE id = ?", itemRowId);
  if (uuid.empty()) throw std::runtime_error("the fixture item has no stable UUID");
  return uuid;
}

void WebTestServerWorld::servePage(const std::string& path, const std::string& html,
                                   const std::string& gateName) {
  std::shared_ptr<Latch> gate;
  if (!gateName.empty()) {
    auto& slot = gates_[gateName];
    if (!slot) slot = std::make_shared<Latch>();
    gate = slot;
  }
  pages_.routes().Get(path, [html, gate](const httplib::Request&, httplib::Response& response) {
    if (gate) gate->wait();
    response.set_content(html, "text/html; charset=utf-8");
  });
}

void WebTestServerWorld::openGate(const std::string& name) {
  const auto found = gates_.find(name);
  if (found != gates_.end()) found->second->set();
}

void WebTestServerWorld::openAllGates() {
  for (const auto& [name, gate] : gates_) gate->set();
}

namespace {

std::chrono::system_clock::time_point utc(int year, unsigned month, unsigned day, int hour, int minute) {
  return std::chrono::sys_days{std::chrono::year{year} / month / day} + std::chrono::hours(hour) +
         std::chrono::minutes(minute);
}

// ---- the library every page starts from ----
// Set "main" is current; its folder source "Notes" holds two notes.
void seedLibrary(WebTestServerWorld& world) {
  world.exec("INSERT INTO sets (id, name) VALUES ('main', 'Main')");
  world.defaults().setString("dataSets.currentSetId", "main");
  const std::int64_t notes = world.addSource("folder", "folder:notes", "main", "Notes");
  const std::int64_t first = world.addItem(notes, "reading-list", utc(2024, 5, 1, 14, 30), "Reading list",
                                           "Books to read this summer.");
  const std::int64_t second = world.addItem(notes, "garden-plan", utc(2024, 5, 1, 9, 5), "Garden plan",
                                            "Tomatoes by the south wall, beans along the fence.");
  world.announce("NOTES_SOURCE_ID", std::to_string(notes));
  world.announce("READING_LIST_UUID", world.stableUUIDOf(first));
  world.announce("GARDEN_PLAN_UUID", world.stableUUIDOf(second));
}
// ---- end the library every page starts from ----

// ---- clip pages: the article the clip test saves, held until the test opens "clip-article" ----
void seedClipPages(WebTestServerWorld& world) {
  world.servePage("/article",
                  "<html><head><title>A page worth keeping</title></head><body><article><h1>A page worth "
                  "keeping</h1><p>Plain words about keeping pages, long enough to be read as the page's "
                  "text.</p></article></body></html>",
                  "clip-article");
  world.announce("CLIP_URL", "http://" + std::string(WebTestServerWorld::kClipHost) + "/article");
}
// ---- end clip pages ----

}  // namespace

// ---- chat: lookups ----
std::int64_t WebTestServerWorld::itemRowIdOfStableId(const std::string& stableId) const {
  const std::string id = readFirstText("SELECT id FROM items WHERE item_id = ?", stableId);
  return id.empty() ? 0 : std::stoll(id);
}
// ---- end chat: lookups ----

namespace {

// ---- chat: sessions load from the store; the engine's answers, one per streamed message in order ----
// The first answer comes in pieces over about four seconds, so a page sees it grow and can be reloaded
// while it streams; it cites the reading list. The second holds a remote image.
void seedChatAnswers(WebTestServerWorld& world) {
  using Step = FakeChatEngine::StreamStep;
  using namespace std::chrono_literals;
  FakeChatEngine& chat = world.chat();
  SourcesDatabase* database = &world.database();
  chat.loadSessionFrom = [database](std::int64_t id)
      -> asio::awaitable<std::pair<std::vector<ChatTurn>, std::optional<ChatStore::ChatSessionRecord>>> {
    auto loading = database->knowledge().chat().loadChatSessionAsync(id);
    ChatStore::ChatSessionLoad load = co_await std::move(loading);
    co_return std::make_pair(std::vector<ChatTurn>{}, std::move(load.session));
  };
  chat.clock = &platform::Clock::system();

  const std::int64_t readingList = world.itemRowIdOfStableId("reading-list");
  FakeChatEngine::StreamScript cited;
  cited.steps = {Step::text(0ms, "The reading list "), Step::text(600ms, "names the summer's "),
                 Step::text(1200ms, "books "), Step::text(4000ms, "[#1].")};
  cited.result.response = "The reading list names the summer's **books** [#1].";
  cited.result.citations = {ChatCitation{1, readingList, "Reading list", std::nullopt}};
  cited.result.citedItemIds = {readingList};
  FakeChatEngine::StreamScript image;
  image.steps = {Step::text(0ms, "A picture:")};
  image.result.response = "A picture: ![x](http://198.51.100.7/x.png)";
  chat.streams = {cited, image};
  world.announce("CHAT_LIVE_FIRST_PIECE", "The reading list");
  world.announce("CHAT_REMOTE_IMAGE", "http://198.51.100.7/x.png");
}
// ---- end chat ----

}  // namespace

void seedWebTestServerFixture(WebTestServerWorld& world) {
  seedLibrary(world);
  seedClipPages(world);
  seedChatAnswers(world);
}

}  // namespace quorvel::testing_support
