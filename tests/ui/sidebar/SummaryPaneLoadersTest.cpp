// The Summary pane's own loaders over a real database file in a temporary folder (items, short and
// long summaries, processing states, tags, demo and help items), on a manual main queue and clock,
// with the days of an injected time zone: the item texts, the not-ready gate with its repair and
// re-queue, and the day and daypart digests with their filter headers and forced deletions. The
// summary service and the pipeline are fakes that record their calls.
#include "ui/sidebar/SummaryPaneModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/shell/Pasteboard.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/knowledge/NamespaceSignature.h"
#include "database/processing/PipelineProcessingState.h"
#include "knowledge/ManualSummaryRegenerationOrchestrating.h"
#include "knowledge/SummaryService.h"
#include "knowledge/SummaryServicing.h"
#include "platform/Coroutines.h"
#include "platform/Crypto.h"
#include "platform/NotificationCenter.h"
#include "sources/ProcessingPipelineControl.h"
#include "support/MainQueueTestSupport.h"
#include "ui/sidebar/SummaryLabelBuilder.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Model = SummaryPaneModel;
using Display = SummaryPaneModel::DisplayContext;
using Date = std::chrono::system_clock::time_point;
using testing_support::TestDatabase;

// The zone is handed to the model, while berlin() builds its times from kDayStart by hand, so the
// expected hours do not depend on the zone of the machine that runs the tests.
constexpr const char* kZone = "Europe/Berlin";
// Midnight of Monday 15 January 2024 in Berlin (23:00 UTC the day before).
constexpr std::int64_t kDayStart = 1705273200;
// It starts with its own separator, so tests append it straight to a title or a count, as in "1
// item" followed by this tail. The same wording ends item captions, period captions and filter
// headers.
constexpr std::string_view kDemoTail =
    " \u2022 This is bundled demo content. Regeneration is disabled for bundled demo content.";

// Seconds since the epoch for a wall clock time on the test day. Hours past 23 run on into the
// next day: berlin(24, 10) is kDayStart + 86400 + 600, ten past midnight on the 16th. Plain
// addition works because Berlin has no clock change in January.
std::int64_t berlin(int hour, int minute = 0) { return kDayStart + hour * 3600 + minute * 60; }
Date at(std::int64_t seconds) { return Date(std::chrono::seconds(seconds)); }
// Noon, not midnight: selections carry a moment inside the day, whereas the stored digests further
// down are keyed by midnight, so the model has to get from one to the other.
const Date kDay = at(berlin(12));

// Each digest or item request appends a Call and returns a canned result that a test may replace
// beforehand. The bodies are coroutines that start when awaited, so an entry shows that the model
// really awaited the request and did not merely create it. One shared list keeps the order between
// different kinds of call.
class RecordingSummaries final : public SummaryServicing {
 public:
  // Filled by position in the braces above the returns, so the order of the fields matters: kind,
  // namespaces, item ids, force, suppress, then the hours.
  struct Call {
    std::string kind;
    std::vector<std::string> namespaces;
    std::vector<std::int64_t> itemIds;
    bool force = false;
    bool suppress = true;
    // -1 marks a call that has no hours. Zero would not do, because 0 is a real start hour, as in
    // the daypart from 0 to 5.
    std::int64_t startHour = -1;
    std::int64_t endHour = -1;
  };

  asio::awaitable<ItemSummaryResult> itemSummaryResult(Item item, bool force, bool suppress) override {
    calls.push_back({"item", {}, {item.id.value_or(0)}, force, suppress});
    co_return itemResult;
  }
  asio::awaitable<std::optional<AggregateSummaryResult>> dailySummary(Date,
                                                                      std::vector<std::string> namespaces,
                                                                      bool force, bool suppress) override {
    calls.push_back({"day", std::move(namespaces), {}, force, suppress});
    co_return digest;
  }
  asio::awaitable<std::optional<AggregateSummaryResult>> daypartSummary(Date, std::int64_t start,
                                                                        std::int64_t end,
                                                                        std::vector<std::string> namespaces,
                                                                        bool force, bool suppress) override {
    calls.push_back({"daypart", std::move(namespaces), {}, force, suppress, start, end});
    co_return digest;
  }
  asio::awaitable<std::optional<AggregateSummaryResult>> filteredDailySummary(
      Date, std::vector<std::string> namespaces, std::vector<Item> items, bool force,
      bool suppress) override {
    // The ids are kept in the order in which the model passed the items, so a test can check the
    // sorting as well as the choice of items.
    calls.push_back({"filteredDay", std::move(namespaces), ids(items), force, suppress});
    co_return digest;
  }
  asio::awaitable<std::optional<AggregateSummaryResult>> filteredDaypartSummary(
      Date, std::int64_t start, std::int64_t end, std::vector<std::string> namespaces,
      std::vector<Item> items, bool force, bool suppress) override {
    calls.push_back({"filteredDaypart", std::move(namespaces), ids(items), force, suppress, start, end});
    co_return digest;
  }
  asio::awaitable<void> invalidateDailySummary(std::string sourceNamespace, Date) override {
    // An invalidation has neither force nor suppress, so both are recorded as false. It goes into
    // the same list as the digest requests, which lets a test prove that the invalidations came
    // first.
    calls.push_back({"invalidate", {std::move(sourceNamespace)}, {}, false, false});
    co_return;
  }
  asio::awaitable<std::optional<TagSummaryResult>> tagSummary(std::int64_t,
                                                              std::vector<std::string>) override {
    co_return std::nullopt;
  }
  asio::awaitable<void> bumpManualEpoch() override {
    // Counted apart from the calls, so that a test can demand an empty call list although
    // selecting an item has bumped the epoch.
    ++epochs;
    co_return;
  }

  static std::vector<std::int64_t> ids(const std::vector<Item>& items) {
    std::vector<std::int64_t> out;
    for (const Item& item : items) out.push_back(item.id.value_or(0));
    return out;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Call& call : calls) out.push_back(call.kind);
    return out;
  }

  ItemSummaryResult itemResult{"Long generated", false, AIActionResultOrigin::generated};
  // Optional so that a test can reset it and play a service that has no digest to give.
  std::optional<AggregateSummaryResult> digest =
      AggregateSummaryResult{"Digest", 0.8, false, AIActionResultOrigin::generated};
  std::vector<Call> calls;
  int epochs = 0;
};

class RecordingPipeline final : public ProcessingPipelineControl {
 public:
  // The defaulted comparison lets a test compare the whole vector of requests with one expected
  // list, flags included.
  struct Enqueue {
    std::vector<std::int64_t> ids;
    bool force = false;
    bool front = false;
    bool operator==(const Enqueue&) const = default;
  };
  void kick() override {}
  asio::awaitable<void> enqueueLLM(std::vector<std::int64_t> noteIds, bool force, bool front) override {
    enqueued.push_back({std::move(noteIds), force, front});
    co_return;
  }
  std::vector<Enqueue> enqueued;
};

// One item row; metadata is JSON text without single quotes.
struct Row {
  // Tests fill rows by position and leave off the tail: {12} sets just the id, and Row{11, 1,
  // "Plain note"} the id, source and title. A new field therefore belongs at the end, or existing
  // rows change their meaning.
  std::int64_t id = 0;
  std::int64_t source = 1;
  std::string title = "Note";
  std::string content = "Body";
  // Nine o'clock on the test day, so a row left at its default falls into the daypart from 6 to
  // 11.
  std::int64_t modified = berlin(9);
  std::int64_t words = 10;
  std::string metadata = "{}";
  int state = 8;
};

// Both references must outlive the coroutine; gate() sees to that by running the queue until it is
// idle before its local answer goes away. The awaitable can be moved but not copied, hence the
// std::move on the named one.
asio::awaitable<void> gateInto(Model& model, std::int64_t itemId, std::optional<bool>& answer) {
  auto gating = model.gateIfSummaryNotReady(itemId, false);
  answer = co_await std::move(gating);
}

class SummaryPaneLoadersTest : public testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  // databaseOptions() runs before any member of this class exists. That works because it takes the
  // addresses of the queue, executor and clock, which belong to the base class and are built
  // already.
  SummaryPaneLoadersTest() : db(databaseOptions()) {
    // The ids are fixed because Row::source refers to them: 1, 2 and 3 are the ordinary sources a,
    // b and c, and 4 is the internal help source that marks an item as a help page.
    sql("INSERT INTO sources(id, type, namespace, is_active, is_internal) VALUES (1, 'folder', 'a', 1, 0),"
        " (2, 'folder', 'b', 1, 0), (3, 'folder', 'c', 1, 0), (4, 'helpdocs', 'helpdocs:', 1, 1);");
    // The selection model is an empty weak pointer, so nothing but the tests' own update() calls
    // and notifications drives the pane.
    onMain([&] {
      model = std::make_unique<Model>(std::weak_ptr<SelectionModel>(),
                                      Model::Services{db.db(), summaries, orchestrator, pasteboard, center,
                                                      main, clock, manual.executor(), &pipeline, kZone});
    });
    // Whatever the construction put on the queue is finished here, so that a test starts from a
    // quiet queue.
    manual.runUntilIdle();
  }
  ~SummaryPaneLoadersTest() override {
    // The model goes first and on the main queue. The run that follows lets leftover work finish
    // while the database, the fakes and the notification center still exist.
    onMain([&] { model.reset(); });
    manual.runUntilIdle();
  }

  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    options.mainQueue = &main;
    options.queueExecutor = &manual;
    options.clock = &clock;
    return options;
  }
  // Runs on the database's write queue and not on the test's own thread of control, like the other
  // writes of this fixture.
  void sql(const std::string& statements) {
    db.onWriteQueue([&] { db->executeSQLThrowing(statements, "loaders.setup"); });
  }
  // The values are spliced into the statement without escaping, so a single quote in the title or
  // content would end the SQL literal early. Summary texts do not have this limit, as they go
  // through the knowledge store.
  void addItem(const Row& row) {
    sql("INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, word_count, "
        "metadata_json, processing_state) VALUES (" +
        std::to_string(row.id) + ", " + std::to_string(row.source) + ", 'item-" + std::to_string(row.id) +
        "', 'item.md', '" + row.title + "', '" + row.content + "', " + std::to_string(row.modified) + ", " +
        std::to_string(row.words) + ", '" + row.metadata + "', " + std::to_string(row.state) + ");");
  }
  // The store's upsert takes no time, so a test that cares which summary is newer sets updated_at
  // afterwards. With 0 the time written by the store stays.
  void shortSummary(std::int64_t itemId, const std::string& lang, const std::string& text,
                    int updatedAt = 0) {
    db.onWriteQueue([&] { db->knowledge().upsertItemSummary(itemId, lang, "hash", text, 0.8); });
    if (updatedAt > 0) {
      sql("UPDATE item_summaries SET updated_at = " + std::to_string(updatedAt) +
          " WHERE item_id = " + std::to_string(itemId) + " AND lang = '" + lang + "';");
    }
  }
  // The hash is made from the row's id, word count and modification time, so pass the same Row
  // that addItem() stored. If modified_at later changes in the table, the hash no longer fits and
  // the long summary counts as stale.
  void longSummary(const Row& row, const std::string& text) {
    const std::string hash = SummaryService::fullSummaryInputsHash(row.id, row.words, at(row.modified));
    db.onWriteQueue([&] { db->knowledge().upsertItemFullSummary(row.id, "en", hash, text, 0.7); });
  }
  // A name that exists already is left alone, and the second statement looks its id up by name.
  // Several items tagged "travel" thus share one tag row, which the counting of top tags relies
  // on.
  void tag(std::int64_t itemId, const std::string& name) {
    sql("INSERT OR IGNORE INTO tags(name) VALUES ('" + name +
        "'); INSERT INTO item_tags(item_id, tag_id, source) "
        "SELECT " +
        std::to_string(itemId) + ", id, 'llm' FROM tags WHERE name = '" + name + "';");
  }
  // Reads from the database file itself, so the tests see what was really stored and not what the
  // model believes.
  std::string query(const std::string& text) { return testing_support::queryText(db.file(), text); }
  std::string stateOf(std::int64_t itemId) {
    return query("SELECT processing_state FROM items WHERE id = " + std::to_string(itemId));
  }
  // One entry per transition in the form "6>2 actor reason", joined by semicolons. An item that
  // never changed its state gives an empty text, which is what the cases without a repair expect.
  std::string transitionsOf(std::int64_t itemId) {
    return query(
        "SELECT group_concat(from_state || '>' || to_state || ' ' || actor || ' ' || reason, ';') "
        "FROM pipeline_transitions WHERE item_id = " +
        std::to_string(itemId));
  }

  // Returns when the manual queue has nothing left to do, so the load has run to its end and the
  // checks can follow directly.
  void update(std::optional<TimelineSelection> selection, std::vector<std::string> sources = {"a"},
              std::optional<ScopeSearchContext> search = std::nullopt) {
    onMain([&] {
      model->update(std::move(selection), std::move(sources), std::move(search),
                    SelectionModelTrigger::userAction);
    });
    manual.runUntilIdle();
  }
  // Loads the current selection again with force, so it needs an update() before it. It reaches
  // the loader directly, past the selection handling.
  void reloadForced() {
    onMain([&] {
      model->loadSummary(true, SelectionModelTrigger::programmatic, Model::SummaryItemLoadPolicy::immediate,
                         false);
    });
    manual.runUntilIdle();
  }
  // True means that the item was stopped, false that it may go on. The answer stays empty if the
  // coroutine never finished, and then neither comparison with true nor with false passes.
  std::optional<bool> gate(std::int64_t itemId) {
    std::optional<bool> answer;
    onMain([&] { platform::coSpawn(main.executor(), gateInto(*model, itemId, answer)); });
    manual.runUntilIdle();
    return answer;
  }
  const SummaryPanePresentation& shown() const { return model->presentation(); }
  // Checking the spinner as well makes sure that the load ended and did not just leave a matching
  // text behind.
  void expectPage(const std::string& text, const std::string& info) {
    EXPECT_FALSE(shown().pageHidden);
    EXPECT_EQ(shown().content.text, text);
    EXPECT_EQ(shown().infoText, info);
    EXPECT_FALSE(shown().spinnerVisible);
  }
  // A placeholder and a page have separate hidden flags, so both are checked: the page has to go
  // when the placeholder comes.
  void expectPlaceholder(std::string_view sentence) {
    EXPECT_TRUE(shown().pageHidden);
    EXPECT_FALSE(shown().placeholderHidden);
    EXPECT_EQ(shown().placeholderText, sentence);
    EXPECT_FALSE(shown().spinnerVisible);
  }

  // The order of declaration is the order of lifetimes. The model stands last because it works
  // with everything above it; it is created in the constructor body, once the others exist, and
  // would also be destroyed first.
  platform::NotificationCenter center;
  TestDatabase db;
  RecordingSummaries summaries;
  RecordingPipeline pipeline;
  ManualSummaryRegenerationOrchestrating orchestrator;
  InMemoryPasteboard pasteboard;
  std::unique_ptr<Model> model;
};

// ---- Pure helpers ----------------------------------------------------------------------------------

TEST(SummaryPaneLoaderStatics, TheFallbackSummaryKeepsFiveBulletLinesOfAtMost120Characters) {
  // Two code points and three bytes in UTF-8 but one visible character. The text of 120 of them
  // has 360 bytes and must still pass uncut, so counting bytes or code points would fail here.
  const std::string accented = "e\u0301";
  std::string accented120;
  for (int i = 0; i < 120; ++i) accented120 += accented;
  struct Case {
    std::string text;
    std::string expected;
  };
  // The limit is 120 characters: a line of 120 stays whole, one of 121 is cut to 117 plus an
  // ellipsis. Lines are trimmed and blank ones dropped before the counting, so the list of seven
  // words keeps its first five. Text without any visible line gives an empty result, not a lone
  // bullet.
  const std::vector<Case> cases = {
      {std::string(120, 'x'), "\u2022 " + std::string(120, 'x')},
      {std::string(121, 'y'), "\u2022 " + std::string(117, 'y') + "\u2026"},
      // A letter with its combining accent is one character.
      {accented120, "\u2022 " + accented120},
      {accented120 + accented, "\u2022 " + accented120.substr(0, 117 * accented.size()) + "\u2026"},
      {"  one  \n\n two\nthree\n\t \nfour\nfive\nsix\nseven",
       "\u2022 one\n\u2022 two\n\u2022 three\n\u2022 four\n\u2022 five"},
      {" \n\n \t \n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Model::heuristicSummary(c.text), c.expected) << c.text;
}

TEST(SummaryPaneLoaderStatics, TheLongSummaryKeyHashesIdWordsAndWholeSecondsTowardZero) {
  // Lets the cases write fractions of a second. The clock's own duration is finer than a second,
  // so the fraction survives to the hash, which then has to drop it itself.
  const auto seconds = [](double value) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(value)));
  };
  EXPECT_EQ(SummaryService::fullSummaryInputsHash(42, 7, seconds(1700000000.9)),
            "5f0501b6f2547c110639c209eb7ea6ef94b06536c2c2cd1d997cc6e8c9a7b2ca");
  // Spells out the hashed text as id, words and seconds joined by colons. Going toward zero turns
  // -1.5 into -1, whereas rounding down would give -2.
  EXPECT_EQ(SummaryService::fullSummaryInputsHash(42, 7, seconds(-1.5)), platform::sha256Hex("42:7:-1"));
  Item item;
  item.id = 42;
  item.wordCount = 7;
  item.modifiedAt = seconds(1700000000.9);
  // The times .9 and .2 lie in the same second, so both give the same key. The item overload must
  // agree with the one that takes loose values, or a summary stored through one would not be found
  // through the other.
  EXPECT_EQ(SummaryService::inputsHash(item),
            SummaryService::fullSummaryInputsHash(42, 7, seconds(1700000000.2)));
}

TEST(SummaryPaneLoaderStatics, TheFilterHeaderShortensLongQueriesAndCountsNotes) {
  // Exactly at the limit, so it stays whole. With one more letter it becomes 77 characters and an
  // ellipsis. The tag part is left out when there are no tags, and the demo sentence comes last.
  const std::string query80(80, 'q');
  EXPECT_EQ(Model::filterHeader(query80, 2, {}, false), "Filtered: " + query80 + " \u2022 2 notes");
  EXPECT_EQ(Model::filterHeader(query80 + "r", 1, {"travel", "budget"}, false),
            "Filtered: " + std::string(77, 'q') + "\u2026 \u2022 1 notes \u2022 Top tags: travel, budget");
  EXPECT_EQ(Model::filterHeader("budget", 0, {}, true),
            "Filtered: budget \u2022 0 notes" + std::string(kDemoTail));
}

// ---- Item texts ------------------------------------------------------------------------------------

TEST_F(SummaryPaneLoadersTest, AFreshLongSummaryIsShownAndOneOlderThanTheLastEditIsPassedOver) {
  const Row row{11, 1, "Plain note"};
  addItem(row);
  // The stray blanks and line breaks around both texts are there to show that the page trims them.
  shortSummary(11, "en", "  Short text \n");
  longSummary(row, "\nLong text  ");
  update(TimelineSelection::item(11), {"a"});
  expectPage("Long text", "Plain note");
  EXPECT_EQ(shown().regenerateTitle, Model::kGenerateFullSummaryTitle);
  EXPECT_FALSE(shown().regenerateHidden);
  // One selection bumps the epoch once, and showing a stored text asks the service for nothing
  // else.
  EXPECT_EQ(summaries.epochs, 1);

  // An edit moves the modification time on: the stored long summary no longer counts.
  sql("UPDATE items SET modified_at = " + std::to_string(row.modified + 60) + " WHERE id = 11;");
  // The changed row alone does not reach the pane; this notification for the shown item makes it
  // load again. The long summary's key was made with the time 60 seconds earlier, so the load
  // falls back to the short text.
  onMain([&] { center.post(quorvelNoteSummaryUpdated, nlohmann::json{{"itemId", 11}, {"namespace", "a"}}); });
  manual.runUntilIdle();
  expectPage("Short text", "Plain note");
  EXPECT_TRUE(summaries.calls.empty());
  EXPECT_TRUE(pipeline.enqueued.empty());
}

TEST_F(SummaryPaneLoadersTest, TheFailurePlaceholderIsPassedOverForTheNewestValidSummaryOfAnotherLanguage) {
  addItem({12});
  // The failure text has blanks around it, a small "unable" and a final period, unlike the one
  // stored for item 13 below. Both must be recognised, so the comparison cannot be exact.
  shortSummary(12, "en", " Error: unable to create summary. ", 150);
  shortSummary(12, "fr", "Ancien résumé", 100);
  // The newest of the three at 200. The French text at 100 is valid but older, and was stored
  // earlier, so neither the first row nor the first valid one would give the right answer.
  shortSummary(12, "de", "Gültige Zusammenfassung", 200);
  update(TimelineSelection::item(12));
  expectPage("Gültige Zusammenfassung", "Note");

  // The same placeholder as an item's only summary, in whatever language, is no summary at all.
  addItem({13});
  shortSummary(13, "de", "Error: Unable to create summary");
  update(TimelineSelection::item(13));
  expectPlaceholder(Model::kItemBeingProcessed);
}

TEST_F(SummaryPaneLoadersTest, AHelpPageShowsItsTitleOverItsDescriptionOrFallbackBulletsWithoutRegenerate) {
  // A description of blanks counts as none, so the page falls back to bullets from the content,
  // under the trimmed title as a heading.
  addItem({40, 4, " Guide ", "First line\n\n  Second line  \n", berlin(9), 4, R"({"description": "  "})"});
  // With an empty title the heading is left out entirely, and the description stands alone.
  addItem({41, 4, "", "Body", berlin(9), 1, R"({"description": " Read me first. "})"});
  update(TimelineSelection::item(40));
  // Passing the shown caption as the expected one leaves the caption out of this check; the text
  // and the spinner are what count here.
  expectPage("# Guide\n\n\u2022 First line\n\u2022 Second line", shown().infoText);
  EXPECT_TRUE(shown().regenerateHidden);
  update(TimelineSelection::item(41));
  expectPage("Read me first.", shown().infoText);
  // Forced, it is still the page's own text: nothing is generated.
  reloadForced();
  expectPage("Read me first.", shown().infoText);
  EXPECT_TRUE(summaries.calls.empty());
  // A help page needs no summary, so the gate lets it through.
  EXPECT_EQ(gate(40), false);
  EXPECT_TRUE(pipeline.enqueued.empty());
}

TEST_F(SummaryPaneLoadersTest, VideosOfAnOnlineSetAndDemoItemsNeverOfferRegenerate) {
  addItem({13, 1, "Video", "Transcript", berlin(9), 2, R"({"isYouTubeVideo": true})"});
  addItem({14, 1, "Demo note", "Body", berlin(9), 1, R"({"bundled_demo_item": 1})"});
  shortSummary(13, "en", "Video summary");
  shortSummary(14, "en", "Demo summary");
  update(TimelineSelection::item(13));
  expectPage("Video summary", "Video");
  EXPECT_TRUE(shown().regenerateHidden);
  // The rule is the operational mode's.
  db.defaults().setString("aiOperationalMode", "mixed");
  // Chosen after the mode changed, to show that the mode matters for the video but not for the
  // demo item: this one still has no regenerate button, while the video gets its button back
  // below.
  update(TimelineSelection::item(14));
  expectPage("Demo summary", "Demo note" + std::string(kDemoTail));
  EXPECT_TRUE(shown().regenerateHidden);
  update(TimelineSelection::item(13));
  EXPECT_FALSE(shown().regenerateHidden);
}

TEST_F(SummaryPaneLoadersTest, AForcedItemLoadAsksTheServiceForANewLongSummary) {
  const Row row{11, 1, "Plain note"};
  addItem(row);
  shortSummary(11, "en", "Short text");
  longSummary(row, "Stored long text");
  update(TimelineSelection::item(11));
  // The stored long summary still fits the row, so an ordinary load would show it. Force passes
  // over it and takes the service's result instead.
  reloadForced();
  ASSERT_EQ(summaries.kinds(), std::vector<std::string>{"item"});
  EXPECT_EQ(summaries.calls[0].itemIds, std::vector<std::int64_t>{11});
  EXPECT_TRUE(summaries.calls[0].force);
  EXPECT_FALSE(summaries.calls[0].suppress);
  expectPage("Long generated", "Plain note");
  EXPECT_FALSE(shown().regenerateHidden);
}

// ---- Items without a summary -------------------------------------------------------------------------

struct NotReadyCase {
  const char* name;
  int state;
  bool demo;
  std::string_view placeholder;
  int stateAfter;
  // Whether a transition must be on record, as distinct from whether the item was queued: an item
  // can be queued without a repair.
  bool repaired;
  bool queued;
};

// State 6 claims to be done although no summary exists, so it is set back to 2 and queued. State 3
// is at work already and is left alone. State 0 needs no repair but is queued. A demo item in
// state 6 is neither repaired nor queued and gets its own sentence.
const std::vector<NotReadyCase> kNotReadyCases = {
    {"done stages without a summary", 6, false, Model::kItemBeingProcessed, 2, true, true},
    {"summary in progress", 3, false, Model::kItemBeingProcessed, 3, false, false},
    {"not yet summarised", 0, false, Model::kItemBeingProcessed, 0, false, true},
    {"demo item", 6, true, Model::kDemoWithoutSummary, 6, false, false},
};

class SummaryPaneNotReadyTest : public SummaryPaneLoadersTest {
 protected:
  void addCase(std::int64_t id, const NotReadyCase& c) {
    addItem({id, 1, "Note", "Body", berlin(9), 1, c.demo ? R"({"bundled_demo_item": 1})" : "{}", c.state});
  }
  // Shared by the loader and the gate, which have to treat an item without a summary alike: same
  // placeholder, same repair, same request.
  void expectOutcome(std::int64_t id, const NotReadyCase& c) {
    expectPlaceholder(c.placeholder);
    EXPECT_EQ(stateOf(id), std::to_string(c.stateAfter));
    EXPECT_EQ(transitionsOf(id), c.repaired ? std::to_string(c.state) + ">2 " +
                                                  std::string(rawValue(PipelineTransitionActor::userAction)) +
                                                  " " + std::string(Model::kMissingSummaryRepairReason)
                                            : "");
    if (c.queued) {
      // The item is queued once, with force and at the front.
      EXPECT_EQ(pipeline.enqueued, (std::vector<RecordingPipeline::Enqueue>{{{id}, true, true}}));
    } else {
      EXPECT_TRUE(pipeline.enqueued.empty());
    }
    // The cases of a loop share one fixture, so the list is emptied here; otherwise the next case
    // would find the request of this one.
    pipeline.enqueued.clear();
  }
};

TEST_F(SummaryPaneNotReadyTest, TheItemLoaderShowsThePlaceholderRepairsAndRequeuesAsTheStageNeeds) {
  std::int64_t id = 50;
  for (const NotReadyCase& c : kNotReadyCases) {
    SCOPED_TRACE(c.name);
    // Counted up first, so the cases use the items 51 to 54 and no state or transition of one case
    // reaches the next.
    addCase(++id, c);
    update(TimelineSelection::item(id));
    expectOutcome(id, c);
    // The placeholder ended the load.
    EXPECT_FALSE(model->isItemLoadInFlight());
    // No page came up for this item, so nothing is remembered as last displayed.
    EXPECT_FALSE(model->lastDisplay());
  }
}

TEST_F(SummaryPaneNotReadyTest, TheGateStopsAnItemWithoutASummaryAndLetsTheOthersThrough) {
  std::int64_t id = 60;
  for (const NotReadyCase& c : kNotReadyCases) {
    SCOPED_TRACE(c.name);
    addCase(++id, c);
    // Nothing is selected here: the gate brings up the placeholder by itself.
    EXPECT_EQ(gate(id), true);
    expectOutcome(id, c);
  }
  addItem({70});
  shortSummary(70, "en", "Ready");
  // Puts a known sentence on the pane first, so that the check below can tell that letting an item
  // through leaves the pane untouched.
  onMain([&] { model->showPlaceholder(Model::kSelectPrompt); });
  EXPECT_EQ(gate(70), false);
  EXPECT_EQ(shown().placeholderText, Model::kSelectPrompt);
  // A missing item is stopped with that said: nothing to queue or repair.
  const std::size_t enqueuedBefore = pipeline.enqueued.size();
  EXPECT_EQ(gate(999), true);
  expectPlaceholder(Model::kItemNoLongerExists);
  EXPECT_EQ(pipeline.enqueued.size(), enqueuedBefore);
}

// A deleted item a search still lists kept the page of the item shown before it, as if that were its
// summary. It says that it no longer exists.
TEST_F(SummaryPaneLoadersTest, AMissingItemSaysItNoLongerExistsInsteadOfThePreviousPage) {
  addItem({11});
  shortSummary(11, "en", "Short text");
  // A real page has to be up first, or the test could not tell a stale page from an empty pane.
  update(TimelineSelection::item(11));
  expectPage("Short text", "Note");
  update(TimelineSelection::item(999));
  expectPlaceholder(Model::kItemNoLongerExists);
  EXPECT_FALSE(model->lastDisplay());
  EXPECT_TRUE(pipeline.enqueued.empty());
}

// ---- Days and dayparts -------------------------------------------------------------------------------

TEST_F(SummaryPaneLoadersTest, AFilteredDayWithoutMatchesAsksForNoDigestAndOneMatchShowsItsTopTag) {
  addItem({21, 1, "Trip", "Body", berlin(10)});
  addItem({22, 2, "Other", "Body", berlin(11)});
  tag(21, "travel");
  // No item has the id 99, so the search finds nothing in the day. The result is a page with a
  // sentence and a header, not a placeholder, and the query is trimmed for the header.
  update(TimelineSelection::day(kDay), {"a", "b"}, ScopeSearchContext{" budget ", {99}});
  expectPage(std::string(Model::kNoMatchingDayNotes), "Filtered: budget \u2022 0 notes");
  EXPECT_TRUE(shown().regenerateHidden);
  EXPECT_TRUE(summaries.calls.empty());

  // Of the two ids, 99 still has no item and drops out. Item 22 lies in the same day and in source
  // b, but the search does not list it. Both namespaces are passed on even though just one has a
  // match.
  update(TimelineSelection::day(kDay), {"a", "b"}, ScopeSearchContext{"budget", {21, 99}});
  ASSERT_EQ(summaries.kinds(), std::vector<std::string>{"filteredDay"});
  EXPECT_EQ(summaries.calls[0].itemIds, std::vector<std::int64_t>{21});
  EXPECT_EQ(summaries.calls[0].namespaces, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(summaries.calls[0].force);
  EXPECT_FALSE(summaries.calls[0].suppress);
  expectPage("Digest", "Filtered: budget \u2022 1 notes \u2022 Top tags: travel");
  EXPECT_FALSE(shown().regenerateHidden);
}

TEST_F(SummaryPaneLoadersTest, AFilteredEveningHoldsTheItemOfTwentyToMidnightInTheInjectedZone) {
  // 23:40 and 18:30 lie inside the hours 18 to 23, whose last hour runs to midnight. 17:59 misses
  // the start by a minute, and 24:10 is already ten past midnight on the next day.
  addItem({31, 1, "Late", "Body", berlin(23, 40)});
  addItem({32, 1, "Early", "Body", berlin(17, 59)});
  addItem({33, 2, "Next day", "Body", berlin(24, 10)});
  addItem({34, 1, "Evening", "Body", berlin(18, 30)});
  // Hour by hour for each source in turn; 18:30 and 00:10 in Berlin are 17:30 and 23:10 in UTC.
  update(TimelineSelection::daypart(kDay, 18, 23), {"a", "b"}, ScopeSearchContext{"note", {31, 32, 33, 34}});
  ASSERT_EQ(summaries.kinds(), std::vector<std::string>{"filteredDaypart"});
  // In order of time, not in the order of the search, which lists 31 before 34. With UTC hours 34
  // would fall out and 33 would come in.
  EXPECT_EQ(summaries.calls[0].itemIds, (std::vector<std::int64_t>{34, 31}));
  EXPECT_EQ(summaries.calls[0].startHour, 18);
  EXPECT_EQ(summaries.calls[0].endHour, 23);
  expectPage("Digest", "Filtered: note \u2022 2 notes");

  // Item 33 is at ten past midnight, but on the following day. Matching the hour without the date
  // would find it here.
  update(TimelineSelection::daypart(kDay, 0, 5), {"a", "b"}, ScopeSearchContext{"note", {31, 32, 33}});
  expectPage(std::string(Model::kNoMatchingRangeNotes), "Filtered: note \u2022 0 notes");
}

TEST_F(SummaryPaneLoadersTest, AForcedDayInvalidatesEachSourceInTurnThenAsksWithoutRegenerating) {
  addItem({21, 1, "Trip", "Body", berlin(10)});
  tag(21, "travel");
  update(TimelineSelection::day(kDay), {"a", "b", "c"});
  expectPage("Digest", "1 item \u2022 Top tags: travel");
  // Drops the request of the ordinary load, so that the list below holds the forced one alone.
  summaries.calls.clear();
  reloadForced();
  // All three sources are invalidated before the digest is asked for. The force is used up by
  // that: the request itself carries false, unlike the one of a forced filtered load.
  ASSERT_EQ(summaries.kinds(), (std::vector<std::string>{"invalidate", "invalidate", "invalidate", "day"}));
  EXPECT_EQ(summaries.calls[0].namespaces, std::vector<std::string>{"a"});
  EXPECT_EQ(summaries.calls[1].namespaces, std::vector<std::string>{"b"});
  EXPECT_EQ(summaries.calls[2].namespaces, std::vector<std::string>{"c"});
  EXPECT_EQ(summaries.calls[3].namespaces, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(summaries.calls[3].force);
  EXPECT_FALSE(summaries.calls[3].suppress);
  EXPECT_FALSE(shown().regenerateHidden);
}

class SummaryPaneDaypartDigestsTest : public SummaryPaneLoadersTest {
 protected:
  // Stored digests of the day for the three sources, their pairs and c alone, morning and afternoon,
  // in two languages.
  void storeDigests() {
    // Two parts, two languages and six keys make 24 rows, 12 for single sources and 12 for pairs.
    // No source d exists; the pairs are stored under their serialized signature, such as |a|b|,
    // and not under a source id.
    db.onWriteQueue([&] {
      KnowledgeStore& knowledge = db->knowledge();
      for (const char* part : {"morning", "afternoon"}) {
        for (const char* lang : {"en", "de"}) {
          for (const char* ns : {"a", "b", "c"}) {
            knowledge.upsertDaypartSummary(ns, dayStart(), part, lang, "h", "S", 0.8, false);
          }
          for (const std::vector<std::string>& list :
               std::vector<std::vector<std::string>>{{"a", "b"}, {"b", "c"}, {"c", "d"}}) {
            const NamespaceSignature signature = canonicalNamespaceSignature(list);
            knowledge.upsertMultiSourceDaypartSummary(signature.hash, signature.serialized, dayStart(), part,
                                                      lang, "h", "S", 0.8, false);
          }
        }
      }
    });
  }
  Date dayStart() const { return at(kDayStart); }
  // Lists the digests of both tables as one sorted text, with entries such as a/afternoon/de or
  // |a|b|/morning/en, so a single comparison shows both what was deleted and what stayed.
  std::string remaining() {
    return query(
        "SELECT group_concat(entry, ' ') FROM (SELECT s.namespace || '/' || d.part || '/' || d.lang AS entry "
        "FROM daypart_summaries d JOIN sources s ON s.id = d.source_id UNION ALL SELECT "
        "m.source_namespaces || '/' || m.part || '/' || m.lang FROM multi_source_daypart_summaries m "
        "ORDER BY entry)");
  }
};

TEST_F(SummaryPaneDaypartDigestsTest,
       AForcedDaypartDeletesOnlyThatPartPerSourceAndMultiSourceInAllLanguages) {
  storeDigests();
  const std::string before = remaining();
  // An ordinary load deletes nothing, which the comparison with the earlier list confirms before
  // the forced one follows.
  update(TimelineSelection::daypart(kDay, 6, 11), {"a", "b"});
  EXPECT_EQ(remaining(), before);
  summaries.calls.clear();
  reloadForced();
  // 16 of the 24 rows stay. Gone are the mornings of a, of b and of the pairs |a|b| and |b|c|, in
  // both languages. The pair of b and c goes because b is selected; c alone and |c|d| keep their
  // mornings, as they contain neither a nor b.
  EXPECT_EQ(remaining(),
            "a/afternoon/de a/afternoon/en b/afternoon/de b/afternoon/en c/afternoon/de c/afternoon/en "
            "c/morning/de c/morning/en |a|b|/afternoon/de |a|b|/afternoon/en |b|c|/afternoon/de "
            "|b|c|/afternoon/en |c|d|/afternoon/de |c|d|/afternoon/en |c|d|/morning/de |c|d|/morning/en");
  // No invalidation appears among the calls: for a daypart the model removes the rows from the
  // database itself, and for a day it asks the service.
  ASSERT_EQ(summaries.kinds(), std::vector<std::string>{"daypart"});
  EXPECT_FALSE(summaries.calls[0].force);
  EXPECT_EQ(summaries.calls[0].startHour, 6);
  EXPECT_EQ(summaries.calls[0].endHour, 11);
}

TEST_F(SummaryPaneDaypartDigestsTest, AForcedFilteredLoadDeletesNothingAndPassesTheForce) {
  storeDigests();
  addItem({21, 1, "Trip", "Body", berlin(8)});
  const std::string before = remaining();
  // The same search serves both periods: item 21 is at eight, inside the day as well as inside the
  // hours 6 to 11.
  const ScopeSearchContext search{"trip", {21}};
  update(TimelineSelection::daypart(kDay, 6, 11), {"a", "b"}, search);
  reloadForced();
  update(TimelineSelection::day(kDay), {"a", "b"}, search);
  reloadForced();
  EXPECT_EQ(remaining(), before);
  // Each period is loaded plainly and then with force, so the flags alternate. Filtered loads
  // leave the stored digests alone and hand the force to the service instead.
  ASSERT_EQ(summaries.kinds(),
            (std::vector<std::string>{"filteredDaypart", "filteredDaypart", "filteredDay", "filteredDay"}));
  EXPECT_FALSE(summaries.calls[0].force);
  EXPECT_TRUE(summaries.calls[1].force);
  EXPECT_FALSE(summaries.calls[2].force);
  EXPECT_TRUE(summaries.calls[3].force);
}

TEST_F(SummaryPaneLoadersTest, DaypartCaptionsCountItemsWithTheirTopTagsAndMarkAllDemoPeriods) {
  addItem({21, 1, "One", "Body", berlin(7)});
  update(TimelineSelection::daypart(kDay, 6, 11), {"a"});
  expectPage("Digest", "1 item");

  // Even ids go to source 2 and odd ones to source 1. With item 21 that makes seven items over
  // both sources.
  for (std::int64_t id = 22; id <= 27; ++id) addItem({id, id % 2 == 0 ? 2 : 1, "More", "Body", berlin(8)});
  // Four items carry travel, two budget and one garden, so the expected caption is in order of
  // frequency; an alphabetical one would start with budget.
  for (std::int64_t id : {21, 22, 23, 24}) tag(id, "travel");
  for (std::int64_t id : {25, 26}) tag(id, "budget");
  tag(27, "garden");
  // A digest marked as an error is still shown as a page, but flagged, and regenerating stays on
  // offer so that the user can try again.
  summaries.digest = SummaryServicing::AggregateSummaryResult{"Failed digest", std::nullopt, true,
                                                              AIActionResultOrigin::error};
  update(TimelineSelection::daypart(kDay, 6, 11), {"a", "b"});
  expectPage("Failed digest", "7 items \u2022 Top tags: travel, budget, garden");
  EXPECT_TRUE(shown().configuration.isError);
  EXPECT_FALSE(shown().regenerateHidden);

  // The only item of source c in these hours, so the whole period counts as demo content: the
  // caption gets the demo sentence and the regenerate button goes.
  addItem({28, 3, "Demo", "Body", berlin(13), 1, R"({"bundled_demo_item": 1})"});
  summaries.digest =
      SummaryServicing::AggregateSummaryResult{"Demo digest", 0.8, false, AIActionResultOrigin::generated};
  update(TimelineSelection::daypart(kDay, 12, 17), {"c"});
  expectPage("Demo digest", "1 item" + std::string(kDemoTail));
  EXPECT_TRUE(shown().regenerateHidden);

  // No digest: the previous page stays.
  summaries.digest.reset();
  update(TimelineSelection::daypart(kDay, 18, 23), {"c"});
  expectPage("Demo digest", "1 item" + std::string(kDemoTail));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
