// One item's detail and its star over a real library: visibility, aliases, titles and links to
// the original, the JSON star change with its body and parameter rules, and the star form; then
// the star and the detail over the wire, with a chunked body, HEAD and "Expect: 100-continue".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/WebContentWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Calls the item handlers directly and checks both the answer and the stored row. GoogleTest
// builds a new fixture for each test, and the test bodies are derived classes, so they can reach
// the protected members of both bases.
class ItemAPITest : public testing::Test, protected testing_support::WebContentWorld {
 protected:
  // The sources must exist before a test adds items, since the tests name them by the numbers 1 to
  // 5.
  ItemAPITest() { addStandardSources(); }

  HTTPResponse detail(const std::string& uuid) { return call(server->itemAPIResponse(uuid)); }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A wrong status
  // is therefore reported, with the body, and decoding is still tried.
  std::optional<WebServer::APIItemResponse> detailRecord(const std::string& uuid) {
    const HTTPResponse answer = detail(uuid);
    EXPECT_EQ(answer.statusCode, 200) << answer.body;
    return answer.decodeJSON<WebServer::APIItemResponse>();
  }
  // The query is appended as it stands, so it must bring its own "?". An empty body with no query
  // expresses no wish.
  HTTPResponse star(const std::string& uuid, std::string body, const std::string& query = "") {
    return call(server->handleItemStarAPI(
        uuid, apiRequest("POST", "/api/items/" + uuid + "/star" + query, std::move(body))));
  }
  // Joins the flag and the time into one text, such as "1|1700000000.0" or "0|NULL". IFNULL is
  // needed because joining with NULL in SQL gives NULL, which would lose the flag too.
  std::string starredColumns(std::int64_t id) {
    return sqlText("SELECT is_starred || '|' || IFNULL(starred_at, 'NULL') FROM items WHERE id = " +
                   std::to_string(id));
  }
};

TEST_F(ItemAPITest, TheDetailOfAVisibleItemAndOfItsAlias) {
  const auto id = addItem(1, "note", testing_support::WebContentWorld::newYork("2024-05-01 10:15"),
                          "  My note ", "body text");
  db.onWriteQueue([&] {
    db->knowledge().setNoteTagsWithSource(id, {{"beta", "explicit", std::nullopt}, {"Alpha", "llm", 0.5}});
  });
  // Two languages with different texts and confidences, so picking the wrong row would show in
  // either member.
  exec("INSERT INTO item_summaries(item_id, lang, inputs_hash, summary, confidence) VALUES (" +
       std::to_string(id) + ", 'en', 'h', 'In short', 0.75), (" + std::to_string(id) +
       ", 'de', 'h', 'Kurz', 0.5);");
  exec("INSERT INTO stable_uuid_aliases(alias_uuid, item_id) VALUES ('alias-uuid-1', " + std::to_string(id) +
       ")");
  const std::string uuid = stableUUIDOf(id);

  const auto record = detailRecord(uuid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->stableUUID, uuid);
  EXPECT_EQ(record->itemId, id);
  // The stored title has spaces around it; the answer has them trimmed.
  EXPECT_EQ(record->title, "My note");
  EXPECT_EQ(record->content, "body text");
  // New York is four hours behind UTC in May, so 10:15 there is 14:15Z.
  EXPECT_EQ(record->modifiedAt, "2024-05-01T14:15:00Z");
  EXPECT_EQ(record->sourceType, "folder");
  EXPECT_EQ(record->sourceNamespace, "folder:a");
  EXPECT_EQ(record->openOriginalURL, "/original/" + std::to_string(id));
  // The tags were set as beta, then Alpha, and come back in alphabetical order, whether explicit
  // or from the model.
  EXPECT_EQ(record->tags, (std::vector<std::string>{"Alpha", "beta"}));
  EXPECT_EQ(record->summary, "In short");
  EXPECT_EQ(record->summaryConfidence, 0.75);

  const auto viaAlias = detailRecord("alias-uuid-1");
  ASSERT_TRUE(viaAlias);
  // The answer repeats the id that was asked for, not the item's own one; the equal itemId shows
  // that both lead to the same item.
  EXPECT_EQ(viaAlias->stableUUID, "alias-uuid-1");
  EXPECT_EQ(viaAlias->itemId, id);

  // Another language has no summary: both members are left out.
  defaults.setString("set.a.aiLanguage", "fr");
  // The raw body is searched because a decoded record could not tell a member that is left out
  // from one that is null.
  const HTTPResponse french = detail(uuid);
  EXPECT_EQ(french.body.find("summary"), std::string::npos) << french.body;
}

TEST_F(ItemAPITest, HiddenItemsAreNotFoundWhileTheirStarStillChanges) {
  const auto at = testing_support::WebContentWorld::newYork("2024-05-01 10:00");
  // One item for each reason to be hidden: an inactive source, an internal one and one of another
  // set.
  const std::vector<std::int64_t> hidden = {addItem(3, "inactive", at), addItem(4, "internal", at),
                                            addItem(5, "other-set", at)};
  for (const auto id : hidden) {
    const std::string uuid = stableUUIDOf(id);
    const HTTPResponse answer = detail(uuid);
    EXPECT_EQ(answer.statusCode, 404) << id;
    EXPECT_EQ(answer.body, R"({"error":"Not found"})");
    // The star is found by id without the detail's visibility rule, so the same id that just gave
    // 404 gives 200 here.
    const HTTPResponse starred = star(uuid, R"({"starred":true})");
    EXPECT_EQ(starred.statusCode, 200) << starred.body;
    // nlohmann::json keeps its keys sorted, so this is an exact comparison of the text, member
    // order included.
    EXPECT_EQ(starred.body,
              nlohmann::json({{"isStarred", true}, {"itemId", id}, {"stableUUID", uuid}}).dump());
  }
  EXPECT_EQ(detail("no-such-uuid").statusCode, 404);
}

TEST_F(ItemAPITest, LinksToTheOriginal) {
  const auto at = testing_support::WebContentWorld::newYork("2024-05-01 10:00");
  // The message id is trimmed and put between encoded angle brackets. The blank one in the next
  // item leaves nothing after trimming, so that item gets no link.
  const auto mail = addItem(2, "mail", at, "Hello", "body", nlohmann::json{{"message_id", " 1234.5678 "}});
  const auto mailWithout = addItem(2, "mail2", at, "Hello", "body", nlohmann::json{{"message_id", "  "}});
  const auto folder = addItem(1, "fm", at, "Front", "---\ntitle: x\n---\nVisible text");
  EXPECT_EQ(detailRecord(stableUUIDOf(mail))->openOriginalURL, "message://%3C1234.5678%3E");
  EXPECT_FALSE(detailRecord(stableUUIDOf(mailWithout))->openOriginalURL.has_value());
  const auto note = detailRecord(stableUUIDOf(folder));
  // The block between the "---" lines is not part of the content that is shown.
  EXPECT_EQ(note->content, "Visible text");
  EXPECT_EQ(note->openOriginalURL, "/original/" + std::to_string(folder));

  // A source type without its own rule: the metadata's first link, when it is a web link.
  exec(
      "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active) VALUES "
      "(6, 'feedbin', 'feeds', 'A', 'Feeds', 1)");
  const auto web = addItem(6, "web", at, "Web", "x", nlohmann::json{{"url", "https://example.com/a"}});
  // Here "url" is text, so it counts as the first link. It is not a web link, and the search ends
  // there without trying "canonical_url".
  const auto ftp =
      addItem(6, "ftp", at, "Ftp", "x",
              nlohmann::json{{"url", "ftp://example.com/a"}, {"canonical_url", "https://example.com/b"}});
  // A "url" that is not text is passed over, so the next key, "original_url", supplies the link.
  const auto number =
      addItem(6, "num", at, "Num", "x", nlohmann::json{{"url", 5}, {"original_url", "http://example.com/c"}});
  const auto webRecord = detailRecord(stableUUIDOf(web));
  EXPECT_EQ(webRecord->openOriginalURL, "https://example.com/a");
  EXPECT_FALSE(detailRecord(stableUUIDOf(ftp))->openOriginalURL.has_value());
  EXPECT_EQ(detailRecord(stableUUIDOf(number))->openOriginalURL, "http://example.com/c");
}

TEST_F(ItemAPITest, StarChangesByBodyAndByParameter) {
  const auto id = addItem(1, "s", testing_support::WebContentWorld::newYork("2024-05-01 10:00"));
  const std::string uuid = stableUUIDOf(id);
  // The wall clock is set by hand so that the stored star time can be compared exactly.
  clock.setWallNow(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));

  EXPECT_EQ(bodyOf(star(uuid, "{}"))["isStarred"], true);  // toggles on
  EXPECT_EQ(starredColumns(id), "1|1700000000.0");
  // Moved on by 500 seconds, so a needless second write would show as 1700000500.0.
  clock.setWallNow(std::chrono::system_clock::time_point(std::chrono::seconds(1700000500)));
  // Starring a starred item writes nothing: the star time stays.
  EXPECT_EQ(bodyOf(star(uuid, R"({"starred":true})"))["isStarred"], true);
  EXPECT_EQ(starredColumns(id), "1|1700000000.0");
  EXPECT_EQ(bodyOf(star(uuid, "", "?starred=0"))["isStarred"], false);
  // Taking the star away clears its time as well.
  EXPECT_EQ(starredColumns(id), "0|NULL");
  // The parameter's words are accepted in any letter case.
  EXPECT_EQ(bodyOf(star(uuid, "", "?starred=On"))["isStarred"], true);
  EXPECT_EQ(bodyOf(star(uuid, ""))["isStarred"], false);  // no wish: toggles

  struct Failure {
    std::string uuid;
    std::string body;
    std::string query;
    int status;
    std::string error;
  };
  // A malformed id, blank or 129 characters long, gives 400, while a well-formed but unknown one
  // gives 404. A value that cannot be understood is an error and never falls back to toggling.
  const std::vector<Failure> failures = {
      {uuid, R"({"starred":"yes"})", "", 400, "Invalid request."},
      {uuid, "not json", "", 400, "Invalid request."},
      {uuid, "", "?starred=maybe", 400, "Invalid starred value."},
      {std::string(129, 'a'), R"({"starred":true})", "", 400, "Invalid item id."},
      {"   ", "", "", 400, "Invalid item id."},
      {"no-such-uuid", "", "", 404, "Not found"},
  };
  for (const Failure& f : failures) {
    const HTTPResponse answer = star(f.uuid, f.body, f.query);
    EXPECT_EQ(answer.statusCode, f.status) << f.body << f.query;
    EXPECT_EQ(bodyOf(answer)["error"], f.error) << f.body << f.query;
  }
  // A body wins over the parameter.
  EXPECT_EQ(bodyOf(star(uuid, R"({"starred":true})", "?starred=maybe"))["isStarred"], true);
}

TEST_F(ItemAPITest, TheStarFormRedirectsBackToTheItemPage) {
  const auto id = addItem(1, "s", testing_support::WebContentWorld::newYork("2024-05-01 10:00"));
  const std::string uuid = stableUUIDOf(id);
  // Cuts the id out of the target: "/item/" is 6 characters and the id the next 36. It works only
  // for ids of that length, which the assertion below makes sure of.
  const auto form = [&](const std::string& target, const std::string& body = "") {
    return call(server->handleItemStarRedirect(target.substr(0, target.find('?')).substr(6, 36),
                                               apiRequest("POST", target, body)));
  };
  ASSERT_EQ(uuid.size(), 36u);
  const HTTPResponse answer = form("/item/" + uuid + "/star?page=2&q=x&starred=1", "starred=0");
  EXPECT_EQ(answer.statusCode, 302);
  // Only "starred" is taken out of the query; the page and the search stay, so the reader returns
  // to the same place.
  EXPECT_EQ(answer.headers.at("Location"), "/item/" + uuid + "?page=2&q=x");
  // Only the flag is compared, as this test does not set the clock.
  EXPECT_EQ(starredColumns(id).substr(0, 1), "1");  // the form body's field is ignored

  const HTTPResponse bad = form("/item/" + uuid + "/star?starred=perhaps");
  EXPECT_EQ(bad.statusCode, 400);
  EXPECT_NE(bad.body.find("Invalid starred value."), std::string::npos);
  EXPECT_NE(bad.body.find("Bad Request"), std::string::npos);

  // These ids are not 36 characters long, so the handler is called without the helper above.
  const HTTPResponse longId =
      call(server->handleItemStarRedirect(std::string(129, 'a'), apiRequest("POST", "/item/x/star")));
  EXPECT_EQ(longId.statusCode, 400);
  EXPECT_NE(longId.body.find("Invalid item."), std::string::npos);
  const HTTPResponse missing =
      call(server->handleItemStarRedirect("nope", apiRequest("POST", "/item/nope/star")));
  EXPECT_EQ(missing.statusCode, 404);
  EXPECT_NE(missing.body.find("Item not found."), std::string::npos);
}

TEST_F(ItemAPITest, OverTheWireAChunkedStarSetsTheStarEveryTimeHEADAnswersAHeadAndExpectWaitsForTheSession) {
  const auto id = addItem(1, "wire", testing_support::WebContentWorld::newYork("2024-05-01 10:00"), "Wire");
  const std::string uuid = stableUUIDOf(id);
  const std::uint16_t port = startBrowserListener();
  // These header lines end without the blank line, so every request below must add it after its
  // own last header.
  const std::string session = "Host: 127.0.0.1\r\nCookie: " + std::string(WebServer::sessionCookieName) +
                              "=" + loggedInToken(address("127.0.0.1")) + "\r\n";
  const std::string starRoute = "POST /api/items/" + uuid + "/star HTTP/1.1\r\n";
  // {"starred":true} in two chunks.
  const std::string chunked =
      "Transfer-Encoding: chunked\r\n\r\na\r\n{\"starred\"\r\n6;x=1\r\n:true}\r\n0\r\n\r\n";
  // The wish is explicit, so repeating it must not toggle. If the chunked body were lost, the
  // request would express no wish and the second round would turn the star off.
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    // Chunk sizes are hexadecimal: "a" counts the 10 bytes of {"starred" and "6" those of :true}.
    // The ";x=1" is a chunk extension and not part of the data.
    const std::string answer =
        exchange(port, starRoute + session + "Content-Type: application/json\r\n" + chunked);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find(R"("isStarred":true)"), std::string::npos) << answer;
    EXPECT_TRUE(starredColumns(id).starts_with("1|")) << starredColumns(id);
  }

  // HEAD: the GET answer's head, its length included, and no body.
  const std::string detailRoute = " /api/items/" + uuid + " HTTP/1.1\r\n" + session + "\r\n";
  const std::string get = exchange(port, "GET" + detailRoute);
  ASSERT_TRUE(get.starts_with("HTTP/1.1 200 OK\r\n")) << get;
  // Adding 4 keeps the blank line that ends the head, so anything sent after it would fail the
  // comparison.
  EXPECT_EQ(exchange(port, "HEAD" + detailRoute), get.substr(0, get.find("\r\n\r\n") + 4));

  // Without a session the client that waits for "100 Continue" is answered at once; with one it
  // hears it and its body is read.
  const std::string unstar = R"({"starred":false})";
  const std::string expecting =
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(unstar.size()) +
      "\r\nExpect: 100-continue\r\n\r\n";
  // The body is announced but never sent, so the 401 has to come without waiting for it.
  const std::string refused = exchange(port, starRoute + "Host: 127.0.0.1\r\n" + expecting);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refused;
  // A client of its own is needed because the test must pause between the head and the body.
  testing_support::RawTcpClient client("127.0.0.1", port);
  client.send(starRoute + session + expecting);
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return client.receivedOrClosed("\r\n\r\n"); }));
  // The exact comparison shows that nothing but the interim answer came before the body was sent.
  EXPECT_EQ(client.received(), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send(unstar);
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return client.closed(); }));
  // The received text keeps growing, so the interim answer is still in front of the final one.
  EXPECT_TRUE(client.received().starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"))
      << client.received();
  // The rounds above left the star on, so this shows that the body sent after the pause was read
  // and applied.
  EXPECT_EQ(starredColumns(id), "0|NULL");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
