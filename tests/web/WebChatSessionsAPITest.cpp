// The chat sessions API over a real database file: two Sets with their sources, items with and
// without UUIDs, stored sessions and messages with citations; a settings file naming the current
// Set; a scripted chat engine. Listing and paging, creating over sources or one item, reading one
// session with its messages rewritten for the web, and the routes reached through the table.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/models/RemoteModelOption.h"
#include "database/DatabaseTestSupport.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeChatEngine.h"
#include "web/WebRouteTableWorld.h"
#include "web/chat/WebChatSessionHandlers.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using testing_support::awaitResult;

// 2025-01-01 00:00:00 UTC, where the manual clock starts.
constexpr std::string_view kStartText = "2025-01-01T00:00:00Z";

// Fixture for the handlers alone: list, create and get call them directly, while exec, query and
// column go straight to the database, so a test can check what was stored without trusting the
// API's own answer.
class ChatSessionsAPI : public ::testing::Test, protected testing_support::ClockedDatabase {
 protected:
  ChatSessionsAPI() {
    exec("INSERT INTO sets (id, name, created_at) VALUES ('A', 'Alpha', 10), ('B', 'Beta', 20)");
    // The handlers take the Set to work in from this setting, so everything stored under 'B' must
    // stay out of their answers.
    db.defaults().setString("dataSets.currentSetId", "A");
    // Only sources 1 and 2 are active, not internal and in the current Set, which is why a session
    // over all sources stores "[1,2]". Sources 3, 4 and 5 each break one of those conditions.
    exec(
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
        "(1, 'folder', 'ns-notes', 'A', 'Notes', 1, 0), (2, 'obsidian', 'ns-vault', 'A', 'Vault', 1, 0), "
        "(3, 'helpdocs', 'ns-help', 'A', 'Help', 1, 1), (4, 'folder', 'ns-off', 'A', 'Off', 0, 0), "
        "(5, 'folder', 'ns-beta', 'B', 'Beta', 1, 0)");
    // Item 43 has no UUID, so no /item/ link can be made for it. The rewriting tests use it for
    // the markers that must stay as they are.
    exec(
        "INSERT INTO items (id, source_id, item_id, stable_uuid, display_name, title, content) VALUES "
        "(42, 1, 'a', 'uuid-42', 'a.md', 'A', 'x'), (43, 1, 'b', NULL, 'b.md', 'B', 'y'), "
        "(44, 2, 'c', 'uuid-44', 'c.md', 'C', 'z')");
  }

  // A session of the Set as the store writes it, then its model id and times set as given.
  std::int64_t storedSession(const std::string& setId, const std::string& modelId, double createdAt,
                             double updatedAt) {
    // The values are joined into the SQL text unescaped, so an argument with a single quote would
    // end its literal early. The times are written by std::to_string with six decimals.
    exec(
        "INSERT INTO chat_sessions (set_id, source_ids_json, source_set_sig, model_id, context_type, "
        "created_at, updated_at) VALUES ('" +
        setId + "', '[]', '', '" + modelId + "', 'folder', " + std::to_string(createdAt) + ", " +
        std::to_string(updatedAt) + ")");
    // Relies on ids growing with each insert, which makes the largest id that of the row just
    // written.
    return std::stoll(query("SELECT MAX(id) FROM chat_sessions"));
  }
  void storedMessage(std::int64_t sessionId, const std::string& role, const std::string& content,
                     const std::string& citationsJSON, double createdAt) {
    // Content and citations are stored exactly as given, broken JSON included, but neither may
    // contain a single quote.
    exec("INSERT INTO chat_messages (session_id, role, content, citations_json, created_at) VALUES (" +
         std::to_string(sessionId) + ", '" + role + "', '" + content + "', '" + citationsJSON + "', " +
         std::to_string(createdAt) + ")");
  }
  std::string column(std::int64_t sessionId, const std::string& name) {
    return query("SELECT " + name + " FROM chat_sessions WHERE id = " + std::to_string(sessionId));
  }

  HTTPResponse list(std::map<std::string, std::string> query = {}) {
    HTTPRequest request;
    request.method = "GET";
    request.path = "/api/chat/sessions";
    request.query = std::move(query);
    return awaitResult(chat.handleChatSessionsListAPI(request));
  }
  HTTPResponse create(std::string body) {
    HTTPRequest request;
    request.method = "POST";
    request.path = "/api/chat/sessions";
    request.body = std::move(body);
    return awaitResult(chat.handleChatSessionCreateAPI(request));
  }
  // Takes the id as a number; how an id is read from a path is covered by the route test at the
  // end.
  HTTPResponse get(std::int64_t sessionId) { return awaitResult(chat.handleChatSessionGetAPI(sessionId)); }

  // With exceptions turned off, a body that is not JSON gives a discarded value instead of a parse
  // error.
  static json parsed(const HTTPResponse& response) { return json::parse(response.body, nullptr, false); }

  // Must be declared before chat, which is given its address: members are built in this order and
  // destroyed in reverse, so the engine outlives the handlers.
  testing_support::FakeChatEngine engine;
  WebChatSessionHandlers chat{WebChatSessionHandlers::Options{&db.db(), &db.defaults(), &engine}};
};

TEST_F(ChatSessionsAPI, WithoutSessionsTheListIsOneEmptyPage) {
  // Page 5 of nothing is brought back to page 1, and the page count is 1 rather than 0.
  const HTTPResponse answer = list({{"page", "5"}});
  EXPECT_EQ(answer.statusCode, 200);
  EXPECT_EQ(answer.body, R"({"page":1,"pageSize":50,"sessions":[],"totalPages":1,"totalSessions":0})");
  EXPECT_EQ(answer.headers.at("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(ChatSessionsAPI, TheListPagesTheCurrentSetsSessionsNewestFirst) {
  // Makes 120 sessions with update times 2001 to 2120, so the row at offset n of the newest-first
  // list has the time 2120 - n.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
      "INSERT INTO chat_sessions (set_id, source_ids_json, source_set_sig, model_id, created_at, updated_at) "
      "SELECT 'A', '[]', '', 'm', 1000 + i, 2000 + i FROM n");
  // If the Set were not filtered, this row would lead the list and the total would be 121.
  storedSession("B", "m", 1, 9999);  // newest of all, but another Set's

  struct Case {
    std::map<std::string, std::string> query;
    std::int64_t page, pageSize, totalPages;
    std::size_t rows;
    std::int64_t firstUpdated;
  };
  // A page past the end becomes the last one: page 9 of 50 rows each becomes page 3, which skips
  // 100 rows and starts at 2020 with 20 left. Page sizes are held to 1 to 200, so 0 gives 1 and
  // 500 gives 200. Text that is no number gives the default of 50, a negative page gives page 1,
  // and "+60" reads as 60.
  const Case cases[] = {
      {{{"page", "9"}, {"pageSize", "50"}}, 3, 50, 3, 20, 2020},
      {{}, 1, 50, 3, 50, 2120},
      {{{"pageSize", "0"}, {"page", "2"}}, 2, 1, 120, 1, 2119},
      {{{"pageSize", "500"}}, 1, 200, 1, 120, 2120},
      {{{"pageSize", "x"}, {"page", "-4"}}, 1, 50, 3, 50, 2120},
      {{{"pageSize", "+60"}, {"page", "2"}}, 2, 60, 2, 60, 2060},
  };
  for (const Case& c : cases) {
    const json answer = parsed(list(c.query));
    SCOPED_TRACE(answer.dump().substr(0, 120));
    EXPECT_EQ(answer["page"], c.page);
    EXPECT_EQ(answer["pageSize"], c.pageSize);
    EXPECT_EQ(answer["totalPages"], c.totalPages);
    EXPECT_EQ(answer["totalSessions"], 120);
    // Has to stop the test on a mismatch, because indexing a const JSON array past its end, as the
    // next check would on an empty one, is undefined.
    ASSERT_EQ(answer["sessions"].size(), c.rows);
    EXPECT_EQ(answer["sessions"][0]["updatedAt"],
              WebServer::chatAPITime(static_cast<double>(c.firstUpdated)));
  }
}

TEST_F(ChatSessionsAPI, ASummaryShowsTheModelItsTimesAndTheEarliestMessage) {
  // An empty model id is shown as the default option for manual selection. This session has the
  // later update time and so comes first in the list.
  const std::int64_t blank = storedSession("A", "", 1738311304, 1738311400);
  // The stored model id has spaces and a newline around it, which the summary trims.
  const std::int64_t unknown = storedSession("A", "  some/model \n", 1, 2);
  // The preview needs no user message: the earliest one is used whatever its role.
  storedMessage(blank, "assistant", "Only the answer.", "[]", 1738311305);

  const json answer = parsed(list());
  ASSERT_EQ(answer["sessions"].size(), 2U);
  // Comparing the dumped text also fails on an extra or missing field. The two times are 96
  // seconds apart, from 08:15:04 to 08:16:40.
  EXPECT_EQ(answer["sessions"][0].dump(),
            json({{"id", blank},
                  {"title", ""},
                  {"modelId", RemoteModelOption::defaultOption(RemoteModelSelection::manual).identifier()},
                  {"contextType", "folder"},
                  {"createdAt", "2025-01-31T08:15:04Z"},
                  {"updatedAt", "2025-01-31T08:16:40Z"},
                  {"messageCount", 1},
                  {"firstMessagePreview", "Only the answer."}})
                .dump());
  EXPECT_EQ(answer["sessions"][1]["id"], unknown);
  EXPECT_EQ(answer["sessions"][1]["modelId"], "some/model");
  EXPECT_EQ(answer["sessions"][1]["firstMessagePreview"], "");
}

TEST_F(ChatSessionsAPI, CreatingOverSourcesMakesAWebSessionAndLoadsItIntoTheEngine) {
  // Resolved from the same settings the handlers were given, so the test does not depend on which
  // model is the current one.
  const std::string model =
      RemoteModelOption::current(RemoteModelSelection::manual, db.defaults()).identifier();
  struct Case {
    std::string body;
    std::string sourceIds;
  };
  // An unreadable body asks for nothing; "all" is read trimmed; a named source alone.
  const Case cases[] = {
      {"", "[1,2]"},
      {"not json", "[1,2]"},
      {R"({"source":5})", "[1,2]"},
      {R"({"source":" all "})", "[1,2]"},
      {R"({"source":null})", "[1,2]"},
      {"{}", "[1,2]"},
      {R"({"source":" ns-vault\n"})", "[2]"},
  };
  // A source that is not text, such as 5 or null, counts as not given and yields all usable
  // sources. In the last case the \n is a JSON escape inside a raw string, so it becomes a real
  // newline and is then trimmed away.
  for (const Case& c : cases) {
    // The engine keeps its calls across requests; clearing them lets the check below demand
    // exactly one load for this session.
    engine.calls.clear();
    const HTTPResponse answer = create(c.body);
    ASSERT_EQ(answer.statusCode, 201) << c.body << " " << answer.body;
    const std::int64_t id = parsed(answer)["sessionId"].get<std::int64_t>();
    EXPECT_EQ(answer.body, R"({"ok":true,"sessionId":)" + std::to_string(id) + "}");
    EXPECT_EQ(column(id, "set_id"), "A");
    EXPECT_EQ(column(id, "source_ids_json"), c.sourceIds) << c.body;
    EXPECT_EQ(column(id, "context_type"), "web");
    EXPECT_EQ(column(id, "context_metadata"), "{}");
    EXPECT_EQ(column(id, "context_item_ids"), "[]");
    EXPECT_EQ(column(id, "model_id"), model);
    // Comparing the whole list catches a second load as well as a load of the wrong session.
    EXPECT_EQ(engine.calls, std::vector<std::string>{"loadSession " + std::to_string(id)}) << c.body;
  }
}

TEST_F(ChatSessionsAPI, CreatingOverOneItemMakesASelectionSession) {
  const HTTPResponse answer = create(R"({"itemStableUUID":" uuid-44 "})");
  ASSERT_EQ(answer.statusCode, 201) << answer.body;
  const std::int64_t id = parsed(answer)["sessionId"].get<std::int64_t>();
  EXPECT_EQ(column(id, "context_type"), "selection");
  EXPECT_EQ(column(id, "context_item_ids"), "[44]");
  // Compared as parsed JSON, so the key order of the stored text does not matter. The signature
  // ends in the numeric item id, 44, not in the UUID.
  EXPECT_EQ(json::parse(column(id, "context_metadata")),
            json({{"itemId", 44}, {"signature", "selection:item:44"}, {"stableUUID", "uuid-44"}}));
  // Its scope is all active sources: the item need not belong to a chosen one.
  EXPECT_EQ(column(id, "source_ids_json"), "[1,2]");
  // The creation time comes from the manual clock, which has not moved since the fixture was
  // built.
  EXPECT_EQ(parsed(get(id))["session"]["createdAt"], kStartText);
}

TEST_F(ChatSessionsAPI, CreateRefusalsComeInTheirOrderAndCreateNothing) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // "All" is refused because the keyword is matched by case, which leaves it to be read as a
  // source name. Inactive, internal and foreign sources share one answer. When source and item are
  // both wrong the source error wins, so the source is checked before the item.
  const Case cases[] = {
      {R"({"source":"All"})", 400, "Source is not active."},
      {R"({"source":"ns-off"})", 400, "Source is not active."},
      {R"({"source":"ns-help"})", 400, "Source is not active."},
      {R"({"source":"ns-beta"})", 400, "Source is not active."},
      {R"({"source":"All","itemStableUUID":"missing"})", 400, "Source is not active."},
      {R"({"itemStableUUID":"missing"})", 404, "Item not found."},
  };
  for (const Case& c : cases) {
    const HTTPResponse answer = create(c.body);
    EXPECT_EQ(answer.statusCode, c.status) << c.body;
    EXPECT_EQ(answer.body, json({{"error", c.error}}).dump()) << c.body;
  }
  // Leaves the Set without a usable source. The request that gave 404 above now gives 400, which
  // shows that the sources are checked before the item is looked up.
  exec("UPDATE sources SET is_active = 0 WHERE set_id = 'A' AND is_internal = 0");
  const HTTPResponse none = create(R"({"itemStableUUID":"missing"})");
  EXPECT_EQ(none.statusCode, 400);
  EXPECT_EQ(none.body, R"({"error":"No active sources."})");

  // Counted after all the refusals, over every Set, so a row left behind by any of them would show
  // here.
  EXPECT_EQ(query("SELECT COUNT(*) FROM chat_sessions"), "0");
  EXPECT_TRUE(engine.calls.empty());
}

TEST_F(ChatSessionsAPI, OneSessionComesWithEveryMessageRewrittenForTheWeb) {
  const std::int64_t id = storedSession("A", "m", 100, 200);
  // The link names item 42 and carries a source parameter; the rewritten link keeps only the item,
  // as /item/uuid-42.
  storedMessage(id, "user",
                "What about [this](quorvel-chat-citation://citation/42?source=https://a.example/x)?", "[]",
                1738311304);
  // Covers three outcomes. [#2] cites item 44, which has a UUID, and becomes an item link. [#3]
  // cites item 43, which has none, and stays plain. [#2@1:05] has a video id and a time, so it
  // becomes a YouTube link at 1 * 60 + 5 = 65 seconds.
  storedMessage(
      id, "assistant", "See [#2] and [#3] at [#2@1:05].",
      R"([{"index":2,"itemId":44,"title":"C","videoId":"vid"},{"index":3,"itemId":43,"title":"B"}])",
      1738311305);
  // Citations that cannot be parsed count as none: the message is still delivered, with its marker
  // unchanged.
  storedMessage(id, "assistant", "Broken citations [#2].", "{not json", 1738311306);

  const HTTPResponse answer = get(id);
  ASSERT_EQ(answer.statusCode, 200) << answer.body;
  const json body = parsed(answer);
  EXPECT_EQ(body["session"]["id"], id);
  EXPECT_EQ(body["session"]["messageCount"], 3);
  // The preview is the stored text, with the internal link still in it; only the messages are
  // rewritten.
  EXPECT_EQ(body["session"]["firstMessagePreview"],
            "What about [this](quorvel-chat-citation://citation/42?source=https://a.example/x)?");
  ASSERT_EQ(body["messages"].size(), 3U);
  // The message id is taken from the answer itself, so this checks every field but the id's value.
  EXPECT_EQ(body["messages"][0].dump(), json({{"id", body["messages"][0]["id"]},
                                              {"role", "user"},
                                              {"content", "What about [this](/item/uuid-42)?"},
                                              {"createdAt", "2025-01-31T08:15:04Z"}})
                                            .dump());
  // The inner brackets are escaped with backslashes so that Markdown shows them as part of the
  // link text.
  EXPECT_EQ(body["messages"][1]["content"],
            "See [\\[#2\\]](/item/uuid-44) and [#3] at [\\[#2 @ "
            "1:05\\]](https://www.youtube.com/watch?v=vid&t=65s).");
  EXPECT_EQ(body["messages"][2]["content"], "Broken citations [#2].");
  EXPECT_EQ(body["messages"][2]["role"], "assistant");
  // "/" is written escaped, as in every answer.
  EXPECT_NE(answer.body.find(R"(\/item\/uuid-42)"), std::string::npos);
  // Reading does not touch the engine.
  EXPECT_TRUE(engine.calls.empty());
}

TEST_F(ChatSessionsAPI, ASessionOfAnotherSetOrNoneIsNotFound) {
  const std::int64_t other = storedSession("B", "m", 1, 2);
  // The first id exists in Set B and the second does not exist at all. Both must give the same
  // answer, so a caller cannot tell that another Set holds the session.
  for (const std::int64_t id : {other, other + 100}) {
    const HTTPResponse answer = get(id);
    EXPECT_EQ(answer.statusCode, 404);
    EXPECT_EQ(answer.body, R"({"error":"Not found"})");
  }
  EXPECT_EQ(parsed(list())["totalSessions"], 0);
}

TEST_F(ChatSessionsAPI, TextWithoutLinksOrCitationsIsNeverLookedUp) {
  ChatStore::ChatMessageRecord plain{1, 9, "user", "No links here, just [#1].", "ctx", "[]", 1738311304};
  // The half second in the time is dropped, not rounded, which gives 08:15:05.
  ChatStore::ChatMessageRecord other{2, 9, "system", "Nor here.", "", "", 1738311305.5};
  // Starts after the fixture has filled the database, so only reads made by the rewriting below
  // are counted.
  testing_support::ReadQueueStatementTrace trace(db);
  // The second round shows that repeating the same messages causes no read either.
  for (int round = 0; round < 2; ++round) {
    const std::vector<WebServer::APIChatMessage> messages =
        awaitResult(chat.rewriteChatMessagesForWeb({plain, other}));
    EXPECT_EQ(messages, (std::vector<WebServer::APIChatMessage>{
                            {1, "user", "No links here, just [#1].", "2025-01-31T08:15:04Z"},
                            {2, "system", "Nor here.", "2025-01-31T08:15:05Z"}}));
  }
  // A marker alone is no reason for a lookup: with no citations and no ids there is nothing it
  // could point to.
  EXPECT_EQ(awaitResult(chat.rewriteChatMarkdownForWeb("Plain [#1] answer.", {}, {})), "Plain [#1] answer.");
  EXPECT_EQ(trace.runCount(), 0U);

  // An answer with ids is looked up: its links, markers and cited ids alike.
  const std::string rewritten = awaitResult(chat.rewriteChatMarkdownForWeb(
      "[a](<quorvel-chat-citation://citation/42>) [#1] [#7]",
      {ChatCitation{1, 44, "C", std::nullopt}, ChatCitation{7, 43, "B", std::nullopt}}, {43}));
  // The angle brackets around the link target are gone after the rewrite. [#7] cites item 43,
  // which has no UUID, and so stays as written.
  EXPECT_EQ(rewritten, "[a](/item/uuid-42) [\\[#1\\]](/item/uuid-44) [#7]");
  // The same trace now counts reads, which proves that the zero above was not just a trace that
  // sees nothing.
  EXPECT_GT(trace.runCount(), 0U);
}

// The table hands the chat session routes to the chat handlers and every other route on.
class ChatSessionRoutes : public ChatSessionsAPI, protected testing_support::WebRouteTableWorld {
 protected:
  // Members are built before this body runs, so combined is complete when its address is handed
  // over. The server works through these pointers, and events posted to it are dropped without
  // being run.
  ChatSessionRoutes() {
    WebServer::RouteTableSinks sinks;
    sinks.handlers = &combined;
    sinks.shortcutTokens = &tokens;
    sinks.analytics = &analytics;
    sinks.postEvent = [](std::function<void()>) {};
    server->setRouteTableSinks(std::move(sinks));
  }
  // Sends a request through the server's real routing, unlike list, create and get, so the login
  // check and the reading of the path take part. The routing is driven to its end on the manual
  // executor before the result is turned into a response.
  HTTPResponse browse(std::string method, std::string path, std::map<std::string, std::string> headers,
                      std::string body = {}) {
    HTTPRequest value = request(method, path, std::move(headers));
    value.body = std::move(body);
    auto routing = server->route(std::move(value), address("192.168.1.20"));
    const HTTPHandlerResult result = testing_support::driveToEnd(
        WebRouteTableWorld::manual, WebRouteTableWorld::manual.executor(), std::move(routing));
    return plain(result);
  }

  // Joins the world's handlers with the chat handlers of the fixture. Both come from base classes,
  // which are built before this member.
  WebContentHandlersWithChat combined{handlers, chat};
};

TEST_F(ChatSessionRoutes, TheChatRoutesAnswerFromTheStoreBehindTheSessionGate) {
  {
    // The traces live only in this block, so the statements of the login below are not counted.
    testing_support::ReadQueueStatementTrace reads(db);
    testing_support::WriteStatementTrace writes(db);
    EXPECT_EQ(browse("GET", "/api/chat/sessions", {}).statusCode, 401);
    EXPECT_EQ(browse("POST", "/api/chat/sessions", {}, "{}").statusCode, 401);
    EXPECT_EQ(browse("GET", "/api/chat/sessions/1", {}).statusCode, 401);
    // A request without a token must be turned away before any statement is run, neither reading
    // nor writing.
    EXPECT_EQ(reads.runCount() + writes.runCount(), 0U);
  }

  // The password must be stored before a token can be had by logging in, and the token is taken
  // for the same address that browse sends from.
  storePassword();
  const std::map<std::string, std::string> session = {
      {"authorization", "Bearer " + loggedInToken(address("192.168.1.20"))}};
  const HTTPResponse created = browse("POST", "/api/chat/sessions", session, R"({"source":"ns-notes"})");
  ASSERT_EQ(created.statusCode, 201) << created.body;
  const std::int64_t id = parsed(created)["sessionId"].get<std::int64_t>();

  EXPECT_EQ(parsed(browse("GET", "/api/chat/sessions", session))["totalSessions"], 1);
  // A trailing slash, a doubled slash and a plus sign before the number all lead to the same
  // session.
  for (const std::string& path :
       {"/api/chat/sessions/" + std::to_string(id) + "/", "/api/chat/sessions//" + std::to_string(id),
        "/api/chat/sessions/+" + std::to_string(id)}) {
    const HTTPResponse answer = browse("GET", path, session);
    EXPECT_EQ(answer.statusCode, 200) << path;
    EXPECT_EQ(parsed(answer)["session"]["id"], id) << path;
  }
  const HTTPResponse unknownPath =
      browse("GET", "/api/chat/sessions/" + std::to_string(id) + "/messages", session);
  EXPECT_EQ(unknownPath.statusCode, 404);
  // This plain text differs from the JSON {"error":"Not found"} that the session handler gives for
  // an unknown id, so the two kinds of 404 can be told apart.
  EXPECT_EQ(unknownPath.body, "Not Found");
  // A further path part, or a negative id, does not match the route for one session and gets the
  // plain 404 too.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/chat/sessions/" + std::to_string(id) + "/stream"},
           {"GET", "/api/chat/sessions/" + std::to_string(id) + "/messages/extra"},
           {"GET", "/api/chat/sessions/-3"}}) {
    const HTTPResponse answer = browse(method, path, session);
    EXPECT_EQ(answer.statusCode, 404) << method << " " << path;
    EXPECT_EQ(answer.body, "Not Found") << method << " " << path;
  }
  // Every other route still reaches the handlers it had.
  EXPECT_EQ(browse("GET", "/api/sources", session).body, "handleSourcesAPI");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
