// The library timeline builder against a real database file: folder, Browser Clips and Mail
// sources with tags, summaries in two languages, chunks, model titles, failure marks and stars;
// titles, symbols, day grouping in the date cache's zone, the sections hash and cancellation. The
// database queues, the main queue and the automation recorder run on one manual executor.
#include "ui/timeline/TimelineDataBuilder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <nlohmann/json.hpp>

#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/identity/StableItemIdentity.h"
#include "core/time/DateTimeFormat.h"
#include "database/items/ItemReadTestSupport.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelineTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using BuildResult = TimelineDataBuilder::BuildResult;
using Snapshot = FlatTimelineSnapshot;
using testing_support::berlinCache;
using testing_support::berlinTime;

// The three namespaces are seeded as the sources rows in SetUp and named again in every query that
// lists sources, so both sides must use the same strings. kFolder also feeds the expected derived
// UUID of item 1.
constexpr const char* kFolder = "/home/u/notes";
constexpr const char* kClips = "browser-clips:set1";
constexpr const char* kMail = "mail:account";

// Gives the modified_at column its value: seconds since the epoch as a double, so fractions of a
// second would survive.
double secondsOf(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// How a build ended: its result, or the error it threw.
struct BuildOutcome {
  // Once finished is true, exactly one of result and error is set. An exception other than
  // std::system_error escapes the recorder and leaves finished false, which a test then sees as a
  // build that did not end.
  std::optional<BuildResult> result;
  std::optional<std::error_code> error;
  bool finished = false;
};

// Both arguments are taken by value, so the coroutine frame owns the build and a share of the
// outcome for as long as it is suspended. A reference to the outcome could dangle if the caller's
// scope ended first.
asio::awaitable<void> recordBuildOutcome(asio::awaitable<BuildResult> build,
                                         std::shared_ptr<BuildOutcome> outcome) {
  try {
    outcome->result = co_await std::move(build);
  } catch (const std::system_error& error) {
    outcome->error = error.code();
  }
  // Set after the result or the error is stored, so a loop that polls this flag between executor
  // steps finds the outcome complete.
  outcome->finished = true;
}

class TimelineDataBuilderTest : public testing_support::ItemReadTest {
 protected:
  // Seeds one item per source, two on 14 March and one a minute before midnight on 13 March. Their
  // word counts of 10, 20 and 30 make the expected total 60. Tests that override headers still
  // read bulk facts from these rows by item id.
  void SetUp() override {
    const double march14Morning = secondsOf(berlinTime(2025y / 3 / 14, 9h));
    const double march14Evening = secondsOf(berlinTime(2025y / 3 / 14, 20h));
    const double march13Night = secondsOf(berlinTime(2025y / 3 / 13, 23h + 59min));
    exec(std::string("INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', '") + kFolder +
         "', 1), (2, 'chrome', '" + kClips + "', 1), (3, 'mail', '" + kMail + "', 1);");
    // Each item covers a different branch. Item 1 has a title with stray blanks and no stored
    // UUID, item 2 a model title of blanks and a stored UUID, item 3 no metadata and no model
    // title. The last column matters too: value 2 on item 2 must not show as a permanent failure,
    // while value 1 on item 3 must.
    exec(
        "INSERT INTO items(id, source_id, item_id, display_name, title, title_model, modified_at, word_count,"
        " metadata_json, stable_uuid, processing_state, is_starred, failure_kind) VALUES"
        " (1, 1, 's1', 'notes/plan.md', '  Plan \n  final  ', 'Model plan', " +
        std::to_string(march14Morning) +
        ", 10, '{\"filepath\":\"notes/plan.md\",\"stable_id\":\"s1\"}', NULL, 8, 1, NULL),"
        " (2, 2, 'c2', 'Clip', 'Clip title', '   ', " +
        std::to_string(march14Evening) +
        ", 20, '{\"url\":\"https://example.org/a\"}', 'stored-uuid', 3, 0, 2),"
        " (3, 3, 'm3', 'Inbox/3.emlx', 'Mail title', NULL, " +
        std::to_string(march13Night) + ", 30, NULL, NULL, 5, 0, 1);");
    // Item 2 gets near misses on purpose: a summary in German alone, and the tag beta without a
    // source or confidence. Item 1 has the same tag with source llm, so the two differ in
    // hasLLMTags through the link row and not through the tag.
    exec(
        "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES (1, 'en', 'h', 'English'),"
        " (2, 'de', 'h', 'Deutsch');"
        "INSERT INTO chunks(item_id, chunk_index, content) VALUES (1, 0, 'a');"
        "INSERT INTO tags(id, name) VALUES (1, 'alpha'), (2, 'beta');"
        "INSERT INTO item_tags(item_id, tag_id, source, confidence) VALUES (1, 1, 'explicit', NULL),"
        " (1, 2, 'llm', 0.75), (2, 2, NULL, NULL);");
  }

  // kFolder is listed twice and the order differs from the source ids. If the duplicate were read
  // as a further source, item 1 would count twice and the word total would be 70 instead of 60.
  TimelineQuery allSources(bool useAiTitles = false) const {
    return TimelineQuery(TimelineQuery::RangeKind::all, {kMail, kFolder, kClips, kFolder}, useAiTitles);
  }

  // previous is the sectionsHash of an earlier build, against which hasChanges is decided.
  // headers, when given, take the place of the rows the builder would read for the query.
  BuildResult build(const TimelineQuery& query, std::optional<std::int64_t> previous = std::nullopt,
                    std::optional<std::vector<ItemHeader>> headers = std::nullopt) {
    return await(builder.buildSnapshot(query, previous, std::move(headers)));
  }

  // Makes a header that need not match the database: title and path come from the caller, while
  // itemId decides which stored facts are joined to it. Each header counts one word unless a test
  // changes that.
  static ItemHeader header(std::int64_t itemId, std::string title, std::optional<std::string> filepath,
                           std::optional<std::string> sourceNamespace = std::string(kFolder)) {
    ItemHeader h;
    h.id = ItemHeader::noteId(itemId);
    h.itemId = itemId;
    h.sourceNamespace = std::move(sourceNamespace);
    h.filepath = std::move(filepath);
    h.title = std::move(title);
    h.modifiedAt = berlinTime(2025y / 3 / 14, 10h);
    h.wordCount = 1;
    return h;
  }

  // The pointers lead into snapshot.rows, so the snapshot must outlive them and stay unmodified.
  // Passing a temporary and keeping the vector would leave them dangling.
  static std::vector<const Snapshot::ItemRow*> itemRows(const Snapshot& snapshot) {
    std::vector<const Snapshot::ItemRow*> rows;
    for (const Snapshot::Row& row : snapshot.rows) {
      if (const auto* item = row.item()) rows.push_back(item);
    }
    return rows;
  }

  // The reference belongs to result. For an unknown id the test is marked failed and a static
  // empty row is returned, so the caller's further checks can run without a null pointer; a fatal
  // ASSERT is not possible in a function that returns a value.
  static const Snapshot::ItemRow& itemRow(const BuildResult& result, const std::string& id) {
    for (const Snapshot::ItemRow* row : itemRows(result.snapshot)) {
      if (row->id == id) return *row;
    }
    ADD_FAILURE() << "no row " << id;
    static const Snapshot::ItemRow none;
    return none;
  }

  // Drains the executor first, because the recorder writes through its own queue and events could
  // still be pending when a build returns. The file holds one JSON object per line; a line that
  // parses but is no event is skipped, while malformed JSON throws.
  std::vector<UIAutomationEvent> recordedEvents() {
    world.manual.runUntilIdle();
    std::vector<UIAutomationEvent> events;
    std::ifstream in(eventsFile);
    for (std::string line; std::getline(in, line);) {
      if (auto event = UIAutomationEvent::fromJson(nlohmann::json::parse(line))) events.push_back(*event);
    }
    return events;
  }

  // Declaration order matters from here on: eventsFile is needed to construct automation, and
  // automation to construct builder. Destruction runs the other way, so the builder goes before
  // the recorder it was given.
  std::filesystem::path eventsFile = db.dir() / "events.jsonl";
  UIAutomationEventLog automation{
      true, eventsFile, db.defaults(), world.clock,
      std::make_unique<platform::SerialQueue>("timeline-test.automation", world.manual.executor())};
  TimelineDataBuilder builder{db.db(), db.defaults(), berlinCache(), automation};
};

TEST_F(TimelineDataBuilderTest, RowsCarryTheBulkFactsOfEverySource) {
  const BuildResult result = build(allSources());
  EXPECT_EQ(result.totalWords, 60);
  std::vector<std::string> days;
  for (const Snapshot::Row& row : result.snapshot.rows) {
    if (const auto* day = row.day()) days.push_back(day->dayKey);
  }
  // Two items share 14 March but give one day row, and the newer day comes first.
  EXPECT_EQ(days, (std::vector<std::string>{"2025-03-14", "2025-03-13"}));

  const Snapshot::ItemRow& note = itemRow(result, "note:1");
  // Outer blanks are dropped and the inner run of blanks and newline becomes one space. The stored
  // model title is ignored because the query leaves AI titles off.
  EXPECT_EQ(note.title, "Plan final");
  EXPECT_EQ(note.iconName, "doc.text");
  EXPECT_EQ(note.iconColor, timelineColorForSourceIconColor("systemBlue"));
  EXPECT_EQ(note.itemURL, "notes/plan.md");
  // The stored UUID is NULL, so the expected one is derived from the metadata's stable_id and the
  // source's namespace. Item 2 below shows that a stored UUID is used as it is.
  EXPECT_EQ(note.stableUUID, StableItemIdentity::uuidString("s1", std::string_view(kFolder)));
  // The store's tag order: explicit tags after the others.
  EXPECT_EQ(note.tags,
            (std::vector<Snapshot::TagInfo>{{"beta", false, 0.75}, {"alpha", true, std::nullopt}}));
  EXPECT_TRUE(note.hasLLMTags);
  EXPECT_TRUE(note.hasSummary);
  EXPECT_TRUE(note.hasChunks);
  EXPECT_TRUE(note.isStarred);
  EXPECT_EQ(note.processingState, 8);
  // This is Berlin time: the same instant is 08:00 in UTC.
  EXPECT_EQ(note.timeString, "09:00");
  EXPECT_EQ(note.dayKey, "2025-03-14");

  const Snapshot::ItemRow& clip = itemRow(result, "note:2");
  EXPECT_EQ(clip.iconName, "globe");
  EXPECT_EQ(clip.iconColor, timelineColorForSourceIconColor("systemGreen"));
  EXPECT_EQ(clip.itemURL, "https://example.org/a");
  EXPECT_EQ(clip.stableUUID, "stored-uuid");
  EXPECT_FALSE(clip.hasLLMTags);
  EXPECT_FALSE(clip.hasSummary);             // only a German summary
  EXPECT_FALSE(clip.hasAIPermanentFailure);  // noContent

  const Snapshot::ItemRow& mail = itemRow(result, "note:3");
  EXPECT_EQ(mail.iconName, "envelope");
  EXPECT_EQ(mail.iconColor, timelineColorForSourceIconColor("brown"));
  EXPECT_TRUE(mail.hasAIPermanentFailure);
  EXPECT_EQ(mail.dayKey, "2025-03-13");
}

TEST_F(TimelineDataBuilderTest, EachRowGetsTheSymbolOfItsOwnItemWhereTheTypeReadsIt) {
  // Folder symbols follow each file's extension, so the build asks for every row; a mail source's
  // symbol is the type's own and is asked once, yet every mail row must still carry it.
  const double noon = secondsOf(berlinTime(2025y / 3 / 12, 12h));
  // The new items lie one minute apart on 12 March, so the mail row 14 sorts next to the folder
  // rows and symbols assigned by position would land on the wrong row. Item 12 has its extension
  // in capitals in the file path, and item 13 has no extension or metadata and falls back to the
  // plain document symbol.
  exec(
      "INSERT INTO items(id, source_id, item_id, display_name, title, modified_at, word_count, metadata_json)"
      " VALUES (11, 1, 's11', 'notes/a.pdf', 'A', " +
      std::to_string(noon) + ", 1, '{\"filepath\":\"notes/a.pdf\"}'), (12, 1, 's12', 'notes/b.png', 'B', " +
      std::to_string(noon + 60) + ", 1, '{\"filepath\":\"notes/b.PNG\"}'), (13, 1, 's13', 'c', 'C', " +
      std::to_string(noon + 120) + ", 1, NULL), (14, 3, 'm14', 'Inbox/14.emlx', 'Mail 2', " +
      std::to_string(noon + 180) + ", 1, NULL);");
  const BuildResult result = build(allSources());
  const std::pair<std::string, std::string> symbols[] = {
      {"note:1", "doc.text"}, {"note:11", "doc.richtext"}, {"note:12", "photo"},
      {"note:13", "doc"},     {"note:3", "envelope"},      {"note:14", "envelope"},
  };
  for (const auto& [id, icon] : symbols) EXPECT_EQ(itemRow(result, id).iconName, icon) << id;
  EXPECT_EQ(itemRow(result, "note:14").iconColor, itemRow(result, "note:3").iconColor);
  EXPECT_EQ(itemRow(result, "note:3").iconColor, timelineColorForSourceIconColor("brown"));
}

TEST_F(TimelineDataBuilderTest, OnlyAFailedMarkRecordsOneFailureEvent) {
  build(allSources());
  const std::vector<UIAutomationEvent> events = recordedEvents();
  // Fatal, because events[0] is read next. Item 2 also carries a failure mark, so a second event
  // here would mean its kind was reported as failed.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, UIAutomationEvent::Kind::timelineFailurePresentation);
  EXPECT_EQ(
      events[0].data,
      (UIAutomationEvent::Data{
          {"itemId", "3"}, {"displayName", "3.emlx"}, {"processingState", "5"}, {"indicator", "failed"}}));
}

// title and filepath go into the override header, while itemId picks the stored model title that
// competes with them.
struct TitleCase {
  std::string name;
  std::string title;
  std::optional<std::string> filepath;
  std::int64_t itemId;
  bool useAiTitles;
  std::string expected;
};

TEST_F(TimelineDataBuilderTest, TitleChoice) {
  // Item 1 has the model title "Model plan", item 2 one of blanks, item 3 none.
  const std::vector<TitleCase> cases = {
      {"normalised", "  Plan \n  final  ", std::nullopt, 3, false, "Plan final"},
      {"path stem", "", "notes/Plan.final.md", 3, false, "Plan.final"},
      {"model title", "Own", std::nullopt, 1, true, "Model plan"},
      {"blank model title", "Own", std::nullopt, 2, true, "Own (AI title pending)"},
      {"no model title", "", std::nullopt, 3, true, " (AI title pending)"},
      {"AI titles off", "Own", std::nullopt, 2, false, "Own"},
  };
  for (const TitleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const BuildResult result = build(allSources(c.useAiTitles), std::nullopt,
                                     std::vector<ItemHeader>{header(c.itemId, c.title, c.filepath)});
    const auto rows = itemRows(result.snapshot);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->title, c.expected);
  }
}

TEST_F(TimelineDataBuilderTest, HasChangesFollowsTheSectionsHash) {
  const BuildResult first = build(allSources());
  EXPECT_TRUE(first.snapshot.hasChanges);
  // Each build is compared with the hash of the one just before it, so every check below measures
  // a single change.
  const BuildResult second = build(allSources(), first.sectionsHash);
  EXPECT_FALSE(second.snapshot.hasChanges);
  EXPECT_EQ(second.snapshot.rows, first.snapshot.rows);

  exec("UPDATE items SET is_starred = 1 WHERE id = 2;");
  const BuildResult starred = build(allSources(), second.sectionsHash);
  EXPECT_TRUE(starred.snapshot.hasChanges);

  // No item changes here. The setting alters the time text of the rows, and the same builder must
  // pick it up on its next build and report a change.
  db.defaults().setString(DateTimeFormatSettings::kTimeFormatKey, "twelveHourDottedLower");
  const BuildResult reformatted = build(allSources(), starred.sectionsHash);
  EXPECT_TRUE(reformatted.snapshot.hasChanges);
  EXPECT_EQ(itemRow(reformatted, "note:1").timeString, "9:00 a.m.");
}

TEST_F(TimelineDataBuilderTest, NoSourcesGiveAnEmptyStableSnapshot) {
  // An empty source list means no items, not all of them: the three seeded items are still in the
  // database. The build still yields a hash that a second build can match.
  const TimelineQuery none(TimelineQuery::RangeKind::all, {}, false);
  const BuildResult first = build(none);
  EXPECT_TRUE(first.snapshot.rows.empty());
  EXPECT_EQ(first.totalWords, 0);
  EXPECT_FALSE(build(none, first.sectionsHash).snapshot.hasChanges);
}

TEST_F(TimelineDataBuilderTest, AnItemWithoutBulkFactsShowsTheDefaults) {
  // Deleted between the header read and the bulk read.
  const BuildResult result =
      build(allSources(), std::nullopt, std::vector<ItemHeader>{header(999, "Gone", "notes/gone.md")});
  const Snapshot::ItemRow& row = itemRow(result, "note:999");
  EXPECT_EQ(row.iconName, "doc.text");
  // Gray, although the header names the folder source: the source's blue is not applied when the
  // item has no stored facts. The URL below still comes from the header's own path.
  EXPECT_EQ(row.iconColor, timelineGrayColor());
  EXPECT_EQ(row.processingState, 0);
  EXPECT_TRUE(row.tags.empty());
  EXPECT_EQ(row.itemURL, "notes/gone.md");
  EXPECT_FALSE(row.stableUUID.has_value());
}

TEST_F(TimelineDataBuilderTest, OverrideHeadersIgnoreTheRange) {
  const TimelineQuery today(TimelineQuery::RangeKind::today, {kFolder}, false);
  // The today range follows this clock, so moving it on leaves the seeded items outside the range.
  // That proves the query alone finds nothing before the same query is given headers.
  world.clock.advance(std::chrono::days(180));
  EXPECT_TRUE(build(today).snapshot.rows.empty());  // the fixture's items are months old now
  ItemHeader old = header(3, "Old", std::nullopt, std::string(kMail));
  old.modifiedAt = berlinTime(2001y / 1 / 2, 12h);
  ItemHeader unnumbered = header(1, "No id", std::nullopt);
  // The header's id still holds the value made from item 1, yet the row is expected as "note:-1".
  // Row ids are thus built from itemId, with -1 standing for none, and this row does not collide
  // with the first header's "note:1".
  unnumbered.itemId.reset();
  unnumbered.wordCount = 5;
  const BuildResult result =
      build(today, std::nullopt, std::vector<ItemHeader>{header(1, "Kept", std::nullopt), old, unnumbered});
  EXPECT_EQ(itemRows(result.snapshot).size(), 3u);
  EXPECT_EQ(itemRow(result, "note:3").dayKey, "2001-01-02");
  EXPECT_EQ(itemRow(result, "note:-1").title, "No id");
  // Override headers supply the word counts: 1 + 1 + 5 = 7, not the 10 and 30 stored for items 1
  // and 3.
  EXPECT_EQ(result.totalWords, 7);
}

// Days are grouped in the date cache's zone: 01:30 UTC on the night Berlin's clocks move forward is
// 03:30 there, night of 31 March; 23:59 and 00:01 fall on two days.
TEST_F(TimelineDataBuilderTest, DaysAreTheDateCachesDays) {
  ItemHeader dst = header(1, "DST", std::nullopt);
  dst.modifiedAt = std::chrono::sys_days{2024y / 3 / 31} + 1h + 30min;
  ItemHeader lateEvening = header(2, "Late", std::nullopt);
  lateEvening.modifiedAt = berlinTime(2024y / 3 / 29, 23h + 59min);
  ItemHeader earlyMorning = header(3, "Early", std::nullopt);
  earlyMorning.modifiedAt = berlinTime(2024y / 3 / 30, 1min);
  // The headers are passed out of order, so the outline below also proves that the builder sorts
  // them newest first.
  const BuildResult result =
      build(allSources(), std::nullopt, std::vector<ItemHeader>{lateEvening, dst, earlyMorning});
  // Flattens the rows into strings, with D: for a day and P: for a part of the day, so that one
  // comparison covers nesting, order and stray rows.
  std::vector<std::string> outline;
  for (const Snapshot::Row& row : result.snapshot.rows) {
    if (const auto* day = row.day()) outline.push_back("D:" + day->dayKey);
    if (const auto* part = row.daypart()) outline.push_back("P:" + part->title);
    if (const auto* item = row.item()) outline.push_back(item->id);
  }
  EXPECT_EQ(outline, (std::vector<std::string>{"D:2024-03-31", "P:Night", "note:1", "D:2024-03-30", "P:Night",
                                               "note:3", "D:2024-03-29", "P:Evening", "note:2"}));
  // The day's date is local midnight, before the clocks change, so it equals 23:00 UTC on 30
  // March.
  EXPECT_EQ(result.snapshot.rows[0].day()->date, berlinTime(2024y / 3 / 31, 0h));
  EXPECT_EQ(itemRow(result, "note:1").timeString, "03:30");
}

TEST_F(TimelineDataBuilderTest, ACancelledBuildEndsWithTheCancellationErrorAtEveryStep) {
  // Cancelled after n executor steps, for every n until a build finishes on its own.
  bool completed = false;
  int cancelled = 0;
  // The cap of 200 keeps a build that never completes from looping forever; reaching it fails the
  // completed check after the loop.
  for (int steps = 0; steps < 200 && !completed; ++steps) {
    SCOPED_TRACE(steps);
    auto outcome = std::make_shared<BuildOutcome>();
    // Spawned rather than awaited through the build helper, because the test must stop the
    // executor partway and needs the handle to cancel.
    platform::TaskHandle task = platform::coSpawn(
        world.main.executor(),
        recordBuildOutcome(builder.buildSnapshot(allSources(), std::nullopt, std::nullopt), outcome));
    int ran = 0;
    // The counter rises at each check while the build is unfinished. With steps at 0 the first
    // check already holds, so the build is cancelled before this call runs any of it.
    world.manual.runUntil([&] { return outcome->finished || ran++ >= steps; });
    if (!outcome->finished) task.cancel();
    // Lets the cancellation reach the coroutine and empties the executor, so no work left from
    // this round is counted in the next one.
    world.manual.runUntilIdle();
    ASSERT_TRUE(outcome->finished);
    if (outcome->result) {
      // The first round that ends with a result stops the loop, and its snapshot must be whole:
      // the cancelled builds before it, made with the same builder, must leave nothing behind that
      // changes it.
      completed = true;
      EXPECT_EQ(itemRows(outcome->result->snapshot).size(), 3u);
    } else {
      ASSERT_TRUE(outcome->error.has_value());
      EXPECT_EQ(*outcome->error, std::error_code(asio::error::operation_aborted));
      ++cancelled;
    }
  }
  EXPECT_TRUE(completed);
  // At the start, between the three header reads and after the bulk read.
  EXPECT_GE(cancelled, 4);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
