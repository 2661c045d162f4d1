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
// ---- timeline, item and original-file pages: includes ----
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "database/knowledge/KnowledgeStore.h"
// ---- end timeline, item and original-file pages: includes ----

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

// ---- timeline, item and original-file pages ----
// "Journal" holds 250 entries over five days, ten of them with the search word "heron" and two
// tags; the newest entry has a summary. "Disk notes" is a real folder with a Markdown note with
// front matter, a PDF, an HTML file with an inline script, a script, a stylesheet and a link to a
// file outside it. The
// newest item of all carries an image tag and a script link in its title and content.
std::string fixturePDF(std::string_view text) {
  const std::string content = "BT /F1 18 Tf 20 70 Td (" + std::string(text) + ") Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 144] /Contents 4 0 R /Resources << /Font << /F1 5 0 R "
      ">> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t index = 0; index < objects.size(); ++index) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(index + 1) + " 0 obj\n" + objects[index] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    std::string number = std::to_string(offset);
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

void writeFixtureFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("the fixture file " + file.string() + " was not written");
}

// Markdown of the given size as notes hold it.
std::string largeMarkdownNote(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 512);
  for (int section = 1; text.size() < bytes; ++section) {
    text += "# Section " + std::to_string(section) + "\n\n";
    text +=
        "Some paragraph text with *emphasis*, a [link](https://example.org/a?b=c&d=e) and <angle> brackets "
        "& ampersands.\n\n- a point\n- another point\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n";
  }
  text.resize(bytes);
  return text;
}

// A port of the address nothing listens on now.
int freePortOn(const char* address) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &bound.sin_addr);
  socklen_t length = sizeof bound;
  const bool ok = socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
                  ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
  if (socket >= 0) ::close(socket);
  if (!ok) throw std::runtime_error(std::string("no free port on ") + address);
  return ntohs(bound.sin_port);
}

void seedTimelinePages(WebTestServerWorld& world) {
  std::int64_t total = 2;  // the library's own two notes
  const std::int64_t journal = world.addSource("folder", "folder:journal", "main", "Journal");
  std::int64_t newestEntry = 0;
  const auto firstEntry = utc(2024, 5, 2, 6, 0);
  for (int index = 0; index < 250; ++index) {
    const bool heron = index % 25 == 7;
    const std::string title =
        heron ? "Heron sighting " + std::to_string(index) : "Journal entry " + std::to_string(index);
    const std::int64_t id = world.addItem(
        journal, "journal-" + std::to_string(index), firstEntry + std::chrono::minutes(30 * index), title,
        "# Entry " + std::to_string(index) + "\n\nSome *notes* of the day.");
    if (heron) {
      world.onWriteQueue([&] {
        world.database().knowledge().setNoteTagsWithSource(
            id, {{"birds", "explicit", std::nullopt}, {"Wetlands", "llm", 0.8}});
      });
    }
    newestEntry = id;
    ++total;
  }
  world.exec("INSERT INTO item_summaries(item_id, lang, inputs_hash, summary, confidence) VALUES (" +
             std::to_string(newestEntry) +
             ", 'en', 'fixture', 'A **short** summary of the last entry.', 0.9)");
  world.announce("JOURNAL_NEWEST_UUID", world.stableUUIDOf(newestEntry));
  world.announce("SEARCH_WORD", "heron");

  const std::filesystem::path base = std::filesystem::temp_directory_path() / "timeline-fixture";
  const std::filesystem::path folder = base / "Disk notes";
  std::filesystem::create_directories(folder);
  writeFixtureFile(folder / "note.md",
                   "---\ntitle: Front matter title\ntags: [hidden]\n---\n# Field note\n\nA *Markdown* note "
                   "with a [link](https://example.org/) and a [bad link](javascript:alert(1)).\n");
  writeFixtureFile(folder / "scan.pdf", fixturePDF("A scanned page"));
  writeFixtureFile(folder / "page.html",
                   "<!doctype html><html><head><title>Original page</title></head><body><p>Saved page</p>"
                   "<script>document.title = 'script ran'; fetch('/api/items').then(function (r) "
                   "{ document.title = 'api ' + r.status; });</script></body></html>");
  writeFixtureFile(folder / "widget.js", "window.originalRan = true;\n");
  writeFixtureFile(folder / "theme.css", "body { background-color: rgb(1, 2, 3) !important; }\n");
  writeFixtureFile(base / "outside.md", "# Outside the folder\n");
  // A second world of the same process seeds the same folder.
  std::filesystem::remove(folder / "escape.md");
  std::filesystem::create_symlink(base / "outside.md", folder / "escape.md");
  const std::int64_t disk = world.addSource("folder", folder.string(), "main", "Disk notes");
  struct DiskFile {
    std::string name;
    std::string title;
    std::string announced;
  };
  const std::vector<DiskFile> files = {
      {"note.md", "Field note", "NOTE"},   {"scan.pdf", "Scanned page", "PDF"},
      {"page.html", "Saved page", "HTML"}, {"escape.md", "Escaping link", "ESCAPE"},
      {"widget.js", "A script", "SCRIPT"}, {"theme.css", "A stylesheet", "STYLE"}};
  int minute = 0;
  for (const DiskFile& file : files) {
    const std::int64_t id =
        world.addItem(disk, "disk-" + file.name, utc(2024, 5, 7, 10, minute++), file.title, "# " + file.title,
                      nlohmann::json{{"filepath", (folder / file.name).string()}});
    world.announce(file.announced + "_ITEM_ID", std::to_string(id));
    world.announce(file.announced + "_UUID", world.stableUUIDOf(id));
    ++total;
  }

  // Markdown originals of 1, 4 and 16 MiB, the largest the page shows whole, as notes hold them:
  // headings, lists, links, a table.
  for (const int mebibytes : {1, 4, 16}) {
    const std::string name = "large-" + std::to_string(mebibytes) + ".md";
    writeFixtureFile(folder / name, largeMarkdownNote(std::size_t(mebibytes) << 20));
    const std::int64_t id =
        world.addItem(disk, "disk-" + name, utc(2024, 5, 6, 9, mebibytes),
                      "Large note of " + std::to_string(mebibytes) + " MiB", "# Large note",
                      nlohmann::json{{"filepath", (folder / name).string()}});
    world.announce("LARGE_" + std::to_string(mebibytes) + "_ITEM_ID", std::to_string(id));
    ++total;
  }

  // A note whose image names an address of this machine that the page's own origin is not: the
  // pages never ask it, and a test listens there to see so.
  const std::string beacon = "http://127.0.0.2:" + std::to_string(freePortOn("127.0.0.2")) + "/beacon.png";
  const std::string beaconNote = "# Beacon note\n\nA picture: ![beacon](" + beacon + ")\n";
  writeFixtureFile(folder / "beacon.md", beaconNote);
  const std::int64_t beaconId =
      world.addItem(journal, "beacon", utc(2024, 5, 8, 12, 30), "Beacon note", beaconNote,
                    nlohmann::json{{"filepath", (folder / "beacon.md").string()}});
  ++total;
  const std::int64_t beaconOriginal =
      world.addItem(disk, "disk-beacon.md", utc(2024, 5, 7, 11, 0), "Beacon original", beaconNote,
                    nlohmann::json{{"filepath", (folder / "beacon.md").string()}});
  ++total;
  world.announce("BEACON_URL", beacon);
  world.announce("BEACON_UUID", world.stableUUIDOf(beaconId));
  world.announce("BEACON_ITEM_ID", std::to_string(beaconOriginal));

  const std::string hostile = "<img src=x onerror=alert(1)>";
  const std::int64_t hostileId =
      world.addItem(journal, "hostile", utc(2024, 5, 8, 12, 0), hostile,
                    hostile + "\n\n[x](javascript:alert(1))\n\nThe **end** of a hostile note.");
  ++total;
  world.announce("HOSTILE_TITLE", hostile);
  world.announce("HOSTILE_UUID", world.stableUUIDOf(hostileId));
  world.announce("TIMELINE_TOTAL", std::to_string(total));
}
// ---- end timeline, item and original-file pages ----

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
// while it streams; it cites the reading list. The second holds a remote image; the third is whole
// at once.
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
  // A clock given before the seeding (a test's manual one) stays.
  if (chat.clock == nullptr) chat.clock = &platform::Clock::system();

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
  FakeChatEngine::StreamScript brief;
  brief.steps = {Step::text(0ms, "Done at once.")};
  brief.result.response = "Done at once.";
  chat.streams = {cited, image, brief};
  world.announce("CHAT_LIVE_FIRST_PIECE", "The reading list");
  world.announce("CHAT_REMOTE_IMAGE", "http://198.51.100.7/x.png");
  world.announce("CHAT_BRIEF_ANSWER", "Done at once.");
}
// ---- end chat ----

}  // namespace

void seedWebTestServerFixture(WebTestServerWorld& world) {
  seedLibrary(world);
  seedClipPages(world);
  seedTimelinePages(world);
  seedChatAnswers(world);
}

}  // namespace quorvel::testing_support
