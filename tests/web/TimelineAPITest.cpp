// The sources listing and the timeline page over a real library: paging and its bounds, the
// source filter, days and parts of days in New York time, day titles, and rank ordering.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "database/ItemHeader.h"
#include "web/WebContentWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Fills a library with items at chosen New York times and checks what the sources and items routes
// answer, mostly through the decoded page. A page nests days, parts of the day and items, newest
// first, and its counts describe the whole selection, not just the items sent. The last test skips
// the route and hands headers to the day builder in rank order, where days may repeat. Items are
// added under source ids 1, 2 and 3, of which 3 is inactive.
class TimelineAPITest : public testing::Test, protected testing_support::WebContentWorld {
 protected:
  TimelineAPITest() { addStandardSources(); }

  WebServer::APITimelineResponse items(const std::string& query, int expectedStatus = 200) {
    const HTTPResponse answer = mcp("GET", "/api/items" + query);
    // This check does not stop the test, and a body that cannot be decoded yields a default page.
    // Callers that index into days therefore check the size first or use at().
    EXPECT_EQ(answer.statusCode, expectedStatus) << query << " " << answer.body;
    return answer.decodeJSON<WebServer::APITimelineResponse>().value_or(WebServer::APITimelineResponse{});
  }
  static std::vector<std::string> dayKeys(const WebServer::APITimelineResponse& page) {
    std::vector<std::string> keys;
    for (const auto& day : page.days) keys.push_back(day.dayKey);
    return keys;
  }
  static std::size_t itemCount(const WebServer::APITimelineResponse& page) {
    // Counts the items actually sent on this page, which can be fewer than totalItems.
    std::size_t count = 0;
    for (const auto& day : page.days)
      for (const auto& part : day.parts) count += part.items.size();
    return count;
  }
};

TEST_F(TimelineAPITest, SourcesOfTheCurrentSetAreListedWithTheirActivity) {
  const HTTPResponse answer = mcp("GET", "/api/sources");
  ASSERT_EQ(answer.statusCode, 200);
  // By type, then display name; the internal source and the other Set's are not listed.
  EXPECT_EQ(answer.body,
            R"([{"displayName":"Notes","id":1,"isActive":true,"namespace":"folder:a","type":"folder"},)"
            R"({"displayName":"Old","id":3,"isActive":false,"namespace":"folder:off","type":"folder"},)"
            R"({"displayName":"Mail","id":2,"isActive":true,"namespace":"mail:b","type":"mail"}])");
}

TEST_F(TimelineAPITest, PageSizeAndPageAreClampedAndUnreadableNumbersFallBack) {
  for (int i = 0; i < 3; ++i)
    addItem(1, "n" + std::to_string(i), newYork("2024-05-01 10:0" + std::to_string(i)));
  struct Case {
    std::string query;
    std::int64_t pageSize;
    std::int64_t page;
  };
  // Sizes are held between 1 and 200, and the default is 100. An unreadable pageSize gives way to
  // limit, and an unreadable page to 1. %2B2 decodes to +2 and reads as 2. Three items at two a
  // page make two pages, so page 7 becomes 2.
  const std::vector<Case> cases = {
      {"?pageSize=0", 1, 1},
      {"?pageSize=500", 200, 1},
      {"?pageSize=abc&limit=20", 20, 1},
      {"", 100, 1},
      {"?page=-3", 100, 1},
      {"?pageSize=%2B2&page=2", 2, 2},
      {"?pageSize=2&page=7", 2, 2},
      {"?limit=1&page=x", 1, 1},
  };
  for (const Case& c : cases) {
    const auto page = items(c.query);
    EXPECT_EQ(page.pageSize, c.pageSize) << c.query;
    EXPECT_EQ(page.page, c.page) << c.query;
    // The total ignores paging: it stays 3 even when a page holds one item.
    EXPECT_EQ(page.totalItems, 3) << c.query;
  }
}

TEST_F(TimelineAPITest, APagePastTheEndShowsTheLastPage) {
  const auto start = newYork("2024-01-10 08:00");
  // One item a minute, alternating between two sources, so the pages have to merge both by time.
  for (int i = 0; i < 250; ++i)
    addItem(i % 2 == 0 ? 1 : 2, "i" + std::to_string(i), start + std::chrono::minutes(i));
  const auto page = items("?pageSize=100&page=9");
  // 250 items at 100 a page make three pages, so page 9 becomes 3 and holds the remaining 50.
  EXPECT_EQ(page.page, 3);
  EXPECT_EQ(page.totalPages, 3);
  EXPECT_EQ(page.totalItems, 250);
  EXPECT_EQ(itemCount(page), 50u);
  // Newest first: the last page holds the oldest fifty.
  EXPECT_EQ(page.days.back().parts.back().items.back().modifiedAt, "2024-01-10T13:00:00Z");
}

TEST_F(TimelineAPITest, TheSourceFilterTakesOnlyActiveSourcesOfTheCurrentSet) {
  addItem(1, "a1", newYork("2024-05-01 10:00"));
  addItem(2, "b1", newYork("2024-05-01 11:00"));
  addItem(3, "off1", newYork("2024-05-01 12:00"));
  EXPECT_EQ(itemCount(items("?source=mail:b")), 1u);
  // The filter is trimmed of spaces and line breaks before it is matched.
  EXPECT_EQ(itemCount(items("?source=%20folder:a%0A")), 1u);
  // Two of the three items: the one in the inactive source is left out.
  EXPECT_EQ(itemCount(items("?source=all")), 2u);
  // Blanks alone mean all sources here, whereas the digest routes refuse them.
  EXPECT_EQ(itemCount(items("?source=%20%20")), 2u);
  // Names are matched with their letter case, so FOLDER:A is not folder:a.
  for (const std::string source : {"folder:off", "help", "folder:other", "FOLDER:A"}) {
    const HTTPResponse answer = mcp("GET", "/api/items?source=" + source);
    EXPECT_EQ(answer.statusCode, 400) << source;
    EXPECT_EQ(answer.body, R"({"error":"Source is not active."})") << source;
  }
}

TEST_F(TimelineAPITest, WithoutAnActiveSourceThePageIsEmpty) {
  exec("UPDATE sources SET is_active = 0");
  // Page 4 falls back to 1 and the page count stays at 1, not 0, while the requested size is still
  // reported.
  const HTTPResponse answer = mcp("GET", "/api/items?page=4&pageSize=7");
  EXPECT_EQ(answer.body, R"({"days":[],"page":1,"pageSize":7,"totalItems":0,"totalPages":1})");
}

TEST_F(TimelineAPITest, ItemsFallIntoTheirLocalDayAndPartOfTheDay) {
  // The items are added out of time order, so the order checked below comes from the server and
  // not from insertion.
  const auto late = addItem(1, "late", newYork("2024-05-01 23:59"), "Late");
  addItem(1, "early", newYork("2024-05-02 00:01"), "Early");
  addItem(1, "six", newYork("2024-05-02 06:00"), "Six");
  addItem(1, "fivefiftynine", newYork("2024-05-02 05:59"), "Before six");
  addItem(1, "morning", newYork("2024-05-01 09:30"), "Morning item");
  const auto page = items("");
  // Late and Early are two minutes apart and share the UTC date 2 May, at 03:59Z and 04:01Z. Local
  // time puts them on different days.
  ASSERT_EQ(dayKeys(page), (std::vector<std::string>{"2024-05-02", "2024-05-01"}));

  const auto& second = page.days[0];
  // Parts run newest first as well, so Morning precedes Night. Six and Before six are one minute
  // apart and lie on either side of the boundary.
  ASSERT_EQ(second.parts.size(), 2u);
  EXPECT_EQ(second.parts[0].title, "Morning");
  EXPECT_EQ(second.parts[0].items.at(0).title, "Six");
  EXPECT_EQ(second.parts[1].title, "Night");
  EXPECT_EQ(second.parts[1].range, "00:00\u201305:59");
  EXPECT_EQ(second.parts[1].startHour, 0);
  // The hour is inclusive, so 5 goes with a range ending at 05:59.
  EXPECT_EQ(second.parts[1].endHour, 5);
  ASSERT_EQ(second.parts[1].items.size(), 2u);
  EXPECT_EQ(second.parts[1].items[0].title, "Before six");  // newest first
  EXPECT_EQ(second.parts[1].items[1].title, "Early");

  const auto& first = page.days[1];
  ASSERT_EQ(first.parts.size(), 2u);  // no empty afternoon or night
  EXPECT_EQ(first.parts[0].title, "Evening");
  EXPECT_EQ(first.parts[0].range, "18:00\u201323:59");
  EXPECT_EQ(first.parts[1].title, "Morning");
  const auto& item = first.parts[0].items.at(0);
  EXPECT_EQ(item.itemId, late);
  EXPECT_EQ(item.stableUUID, stableUUIDOf(late));
  // modifiedAt is in UTC, four hours ahead in May and so already the next date, while time below
  // is the local 23:59.
  EXPECT_EQ(item.modifiedAt, "2024-05-02T03:59:00Z");
  EXPECT_EQ(item.time, "23:59");
  EXPECT_EQ(item.sourceNamespace, "folder:a");
  EXPECT_EQ(item.sourceType, "folder");
  EXPECT_FALSE(item.summary.has_value());
  // Default date format, en_US.
  EXPECT_EQ(first.title, "Wednesday, 01. May 2024");
}

TEST_F(TimelineAPITest, DayTitlesAndTimesFollowTheDisplaySettings) {
  addItem(1, "a", newYork("2024-05-01 14:05"));
  defaults.setString("appearance.dateFormat", "monthDayYearWeekday");
  defaults.setString("appearance.timeFormat", "twelveHourUpper");
  const auto page = items("");
  ASSERT_EQ(page.days.size(), 1u);
  EXPECT_EQ(page.days[0].title, "May 1, 2024 (Wednesday)");
  // The key keeps its fixed form whatever the display format, so it can still be sent to the
  // digest routes.
  EXPECT_EQ(page.days[0].dayKey, "2024-05-01");
  EXPECT_EQ(page.days[0].parts.at(0).items.at(0).time, "2:05 PM");
  EXPECT_EQ(page.days[0].parts.at(0).range, "12:00 PM\u20135:59 PM");
}

TEST_F(TimelineAPITest, TitlesFallBackFromTheAITitleToTheHeaderTitle) {
  // The stored title has blanks around it, which must be gone on the page.
  const auto blankAI = addItem(1, "ai-blank", newYork("2024-05-01 10:00"), "  Header title ");
  const auto withAI = addItem(1, "ai", newYork("2024-05-01 11:00"), "Plain");
  db.onWriteQueue([&] {
    // A model title made of blanks counts as none, so this item falls back to its header title.
    db->knowledge().setModelTitle(blankAI, "   ", clock.wallNow());
    db->knowledge().setModelTitle(withAI, " Model title ", clock.wallNow());
  });
  defaults.setBool("useAiTitles", true);
  const auto page = items("");
  const auto& list = page.days.at(0).parts.at(0).items;
  ASSERT_EQ(list.size(), 2u);
  // Newest first puts the 11:00 item with the model title ahead of the 10:00 one.
  EXPECT_EQ(list[0].title, "Model title");
  EXPECT_EQ(list[1].title, "Header title");
  defaults.setBool("useAiTitles", false);
  // The model title is still stored, but with the setting off the same item shows its own title.
  EXPECT_EQ(items("").days.at(0).parts.at(0).items.at(0).title, "Plain");
}

TEST_F(TimelineAPITest, RanksInterleavingDaysSendADayOnceForEachRun) {
  const auto a1 = addItem(1, "a1", newYork("2024-05-01 10:00"));
  const auto b = addItem(1, "b", newYork("2024-05-02 10:00"));
  const auto a2 = addItem(1, "a2", newYork("2024-05-01 20:00"));
  std::vector<ItemHeader> headers;
  // The headers go in by rank, not by time: 1 May, 2 May, then 1 May again.
  for (const auto id : {a1, b, a2}) {
    ItemHeader header;
    header.id = ItemHeader::noteId(id);
    header.itemId = id;
    header.title = "t";
    header.modifiedAt = db.onReadQueue([&] { return db->items().getItemById(id)->modifiedAt; });
    headers.push_back(header);
  }
  // The first map holds relevance scores and the second search ranks, both by item id. Just a1 has
  // a score.
  const auto days = call(server->buildTimelineDays(headers, false, {{a1, 0.9}}, {{a1, 1}, {b, 2}, {a2, 3}}));
  // A new day starts whenever the key differs from the header before. Merging both runs of 1 May
  // would move a2, rank 3, ahead of b, rank 2.
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0].dayKey, "2024-05-01");
  EXPECT_EQ(days[1].dayKey, "2024-05-02");
  EXPECT_EQ(days[2].dayKey, "2024-05-01");
  EXPECT_EQ(days[0].parts.at(0).items.at(0).searchRank, 1);
  EXPECT_EQ(days[0].parts.at(0).items.at(0).relevanceScore, 0.9);
  EXPECT_EQ(days[2].parts.at(0).items.at(0).itemId, a2);
  // An item missing from the score map gets no score, not zero.
  EXPECT_FALSE(days[2].parts.at(0).items.at(0).relevanceScore.has_value());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
