// The HTML extraction backfill of maintenance runs and the timeline's re-extraction, on a real
// database file with folder and clip sources in two Sets and saved pages in a temporary folder:
// what each item kind gets written, how a batch counts and ends, the per-Set completion flag, the
// pipeline hold, and the writes that find the Set or the item changed under them.
#include "maintenance/DatabaseMaintenanceController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/TextUtils.h"
#include "core/time/UserIdleMonitor.h"
#include "database/DatabaseTestSupport.h"
#include "database/Statement.h"
#include "database/sources/SetManager.h"
#include "maintenance/MaintenanceEngine.h"
#include "maintenance/ScriptedMaintenancePipeline.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemPowerEvents.h"
#include "platform/UserActivity.h"
#include "platform/UserDefaults.h"
#include "sources/extraction/TextExtractor.h"
#include "support/AwaitResult.h"
#include "support/PrintedLines.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Controller = DatabaseMaintenanceController;
using Outcome = Controller::HTMLCandidateMutationOutcome;
using Result = DatabaseMaintenanceActionResult;
using nlohmann::json;

// Set A: folder 1, clips 2; Set B: folder 3, clips 4.
constexpr std::string_view kSources =
    "INSERT INTO sets (id, name, created_at) VALUES ('A', 'Main', 10), ('B', 'Work', 20);"
    "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
    "(1, 'folder', 'folder:a', 'A', 'a', 1, 0),"
    "(2, 'chrome', 'browser-clips:A', 'A', 'Clips', 1, 0),"
    "(3, 'folder', 'folder:b', 'B', 'b', 1, 0),"
    "(4, 'chrome', 'browser-clips:B', 'B', 'Clips B', 1, 0);";

// The clock is built from this same second, so a stamp written before a test advances the clock
// reads kStart, and a retry time reads kStart plus its delay.
constexpr double kStart = 1'700'000'000;

// Nothing is due and nothing fails: a run's only step of interest is its backfill.
class QuietEngine final : public MaintenanceEngine {
 public:
  asio::awaitable<DatabaseMaintenanceMetrics> databaseMaintenanceMetrics() override {
    co_return DatabaseMaintenanceMetrics{};
  }
  asio::awaitable<bool> ensureAutoVacuumConfiguredForIncremental() override { co_return true; }
  asio::awaitable<Result> runCheckpoint(SQLiteCheckpointMode) override { co_return ok("checkpoint"); }
  asio::awaitable<Result> runPragmaOptimizeIfDue() override { co_return ok("pragma_optimize"); }
  asio::awaitable<Result> runFTSOptimizeIfDue() override { co_return ok("fts_optimize"); }
  asio::awaitable<Result> runIncrementalVacuum(std::int64_t) override { co_return ok("incremental_vacuum"); }
  asio::awaitable<Result> runFullVacuumExclusive() override { co_return ok("full_vacuum"); }

 private:
  // The action is the one field that differs between steps. runBackfill searches by action, so
  // none of these successes can be taken for the backfill's result.
  static Result ok(std::string action) { return Result{std::move(action), {}, 0, true, "skipped_not_due"}; }
};

// State 8 differs from the 0 that a reset writes, so a test can tell an item sent back to the
// pipeline from one left alone. With equal modifiedAt values the tests expect the lower id first;
// a higher value puts an item ahead of the others.
struct ItemRow {
  std::int64_t id = 0;
  std::int64_t source = 1;
  std::string content = "old text";
  json metadata = json::object();
  int state = 8;
  double modifiedAt = 100;
};

// The body is inserted without escaping, so callers pass markup and not plain text.
std::string page(std::string_view body) {
  return "<html><head><script>var hidden = 1;</script></head><body>" + std::string(body) + "</body></html>";
}

// Everything on one manual executor the test thread drives: the main queue, the database queues,
// the runs and the clock. The application is inactive with no known background time, which the
// idle gate lets through, and Set A is current.
class HTMLBackfill : public ::testing::Test {
 protected:
  // Time stands still unless a test calls advance, which is what makes exact comparisons of start
  // times and stamps possible.
  HTMLBackfill()
      : clock(manual, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))) {}

  // The order matters: the database must exist before the controller's options take its address,
  // and its sources must be in place before a test adds items that refer to them.
  void SetUp() override {
    SourcesDatabase::Options options;
    options.defaults = &defaults;
    options.mainQueue = &main;
    options.queueExecutor = &manual;
    options.clock = &clock;
    db = std::make_unique<testing_support::TestDatabase>(options);
    // A new file would call for a full vacuum, and with it a hold of its own.
    defaults.setBool(Controller::kPendingAutoVacuumActivationKey, false);
    exec(std::string(kSources));
    defaults.setString(SetManager::kCurrentSetIdKey, "A");

    Controller::Options controllerOptions;
    controllerOptions.engine = &engine;
    controllerOptions.pipeline = &pipeline;
    controllerOptions.mainQueue = &main;
    controllerOptions.runExecutor = manual.executor();
    controllerOptions.clock = &clock;
    controllerOptions.defaults = &defaults;
    controllerOptions.notificationCenter = &center;
    controllerOptions.powerEvents = &power;
    controllerOptions.userActivity = &activity;
    controllerOptions.idleMonitor = &idle;
    controllerOptions.database = &db->db();
    // The real extraction, awaited where the pass awaits it, so that the test thread drives it.
    controllerOptions.extractHTML =
        [this](std::filesystem::path file) -> asio::awaitable<std::optional<HTMLExtractionOutput>> {
      // The name is recorded before the extraction is tried, so the list shows attempts, including
      // those that end without a text.
      extracted.push_back(file.filename().string());
      // The exchange empties the slot before the callback runs, so the callback fires for one
      // extraction and a later page in the same pass does not trigger it again.
      if (onExtract) std::exchange(onExtract, nullptr)();
      co_return testing_support::awaitResult(TextExtractor::extractHTMLOutput(file));
    };
    // Each run replaces the previous list, so a test that wants results from two runs must look at
    // the first before it starts the second.
    controllerOptions.runResultsForTesting = [this](const std::vector<Result>& results) {
      lastResults = results;
    };
    controller = Controller::create(std::move(controllerOptions));
  }

  void exec(const std::string& sql) {
    db->onWriteQueue([&] { db->db().executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return testing_support::queryText(db->file(), sql); }

  // The word count is a fixed 7 whatever the content, so a test can see whether a write touched
  // that column. The failed assertion at the end returns from this helper alone; the calling test
  // carries on.
  void add(const ItemRow& row) {
    const bool done = db->onWriteQueue([&] {
      return db->db().executeUpdate(
          "INSERT INTO items (id, source_id, item_id, display_name, title, content, modified_at, "
          "metadata_json, "
          "processing_state, word_count) VALUES (?, ?, ?, 'name', 'title', ?, ?, ?, ?, 7)",
          [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, row.id);
            sqlite3_bind_int64(s, 2, row.source);
            // bindText takes the text first and the parameter index last, unlike the sqlite3_bind
            // calls around it.
            db->db().bindText("item-" + std::to_string(row.id), s, 3);
            db->db().bindText(row.content, s, 4);
            sqlite3_bind_double(s, 5, row.modifiedAt);
            db->db().bindText(row.metadata.dump(), s, 6);
            sqlite3_bind_int(s, 7, row.state);
          });
    });
    ASSERT_TRUE(done) << "item " << row.id;
  }
  // A folder item of Set A over a page file written now (none when html is empty).
  std::string addFolderItem(std::int64_t id, const std::string& name, const std::string& html,
                            std::string content = "old text", std::int64_t source = 1,
                            double modifiedAt = 100) {
    const std::filesystem::path file = pages.path() / name;
    // The temporary stream is closed at the end of this statement, so the page is complete on disk
    // before its row exists. Binary mode keeps the bytes as given. With empty html the row still
    // names a path, which is how a missing page is set up.
    if (!html.empty()) std::ofstream(file, std::ios::binary) << html;
    add({id, source, std::move(content), {{"filepath", file.string()}}, 8, modifiedAt});
    return file.string();
  }
  void addClip(std::int64_t id, std::string content, json metadata = json::object(),
               std::int64_t source = 2) {
    // This is set on top of the caller's metadata, so a source_metadata passed in stays beside it.
    metadata["browser"] = "Web Access";
    add({id, source, std::move(content), std::move(metadata)});
  }

  json metadataOf(std::int64_t id) {
    return json::parse(query("SELECT metadata_json FROM items WHERE id = " + std::to_string(id)));
  }
  std::string contentOf(std::int64_t id) {
    return query("SELECT content FROM items WHERE id = " + std::to_string(id));
  }
  std::string stateOf(std::int64_t id) {
    return query("SELECT processing_state FROM items WHERE id = " + std::to_string(id));
  }
  // The expected text comes from the extractor itself, so the tests do not depend on how it lays
  // out whitespace. The call goes around the controller's hook and leaves no entry in the
  // extracted list. No output gives an empty string, so a comparison of two failed extractions
  // would pass unless the test checks for that first.
  std::string extractionOf(const std::string& file) {
    const std::optional<HTMLExtractionOutput> output =
        testing_support::awaitResult(TextExtractor::extractHTMLOutput(file));
    return output ? output->canonicalText : std::string();
  }
  // Asks the database directly, without a run and whatever the completion flag says. The limit of
  // 100 is above the batch size of 20, so items that a batch left over show up here. The ids keep
  // the order of the listing.
  std::vector<std::int64_t> backfillCandidateIds(std::string_view setId = "A") {
    const std::vector<HTMLExtractionBackfillCandidate> found = db->onReadQueue(
        [&] { return db->db().processing().listHTMLExtractionBackfillCandidates(setId, 100); });
    std::vector<std::int64_t> ids;
    for (const HTMLExtractionBackfillCandidate& candidate : found) ids.push_back(candidate.itemId);
    return ids;
  }
  bool completed(std::string_view setId) { return defaults.boolean(Controller::completionKey(setId)); }

  // Work that runs can post more work, so the loop goes on until a pass has run nothing.
  void settle() {
    while (manual.runUntilIdle() > 0) {
    }
  }
  // Awaits the operation on the main queue while the test thread drives every queue.
  template <class T>
  T drive(asio::awaitable<T> operation) {
    // The coroutine writes to this local through a reference, so the operation has to finish
    // within settle. If it has not, the expectation records that and value() then throws, which
    // ends the test instead of handing back an invented result.
    std::optional<T> value;
    platform::coSpawn(main.executor(),
                      [&value, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
                        value.emplace(co_await std::move(operation));
                      });
    settle();
    EXPECT_TRUE(value.has_value());
    return std::move(value.value());
  }
  // One maintenance run; its backfill result, if it gave one.
  std::optional<Result> runBackfill() {
    // Cleared first, so that a run that reports nothing cannot be mistaken for the one before it.
    lastResults.clear();
    controller->requestRun(DatabaseMaintenanceTrigger::scheduler);
    settle();
    for (const Result& result : lastResults)
      if (result.action == "html_extraction_backfill") return result;
    // No entry means that the pass found its Set already done. A refused hold or an empty Set does
    // give an entry, with its reason in the details.
    return std::nullopt;
  }
  // Starts the re-extraction on the main queue; the result arrives once the executor has run it.
  std::shared_ptr<std::optional<HTMLReextractResult>> startReextract(std::vector<std::int64_t> ids,
                                                                     platform::TaskHandle* handle = nullptr) {
    // The result is shared between the caller and the coroutine because this function returns
    // before the work is done; a local captured by reference would be gone by then.
    auto result = std::make_shared<std::optional<HTMLReextractResult>>();
    platform::TaskHandle task =
        platform::coSpawn(main.executor(), [this, result, ids = std::move(ids)]() -> asio::awaitable<void> {
          auto running = controller->reextractHTMLForItemIds(ids);
          *result = co_await std::move(running);
        });
    // The caller gets the handle before it drives the executor, so it can arrange a cancellation
    // for a chosen moment of the pass.
    if (handle != nullptr) *handle = task;
    return result;
  }
  HTMLReextractResult reextract(std::vector<std::int64_t> ids) {
    const auto result = startReextract(std::move(ids));
    settle();
    EXPECT_TRUE(result->has_value());
    return result->value_or(HTMLReextractResult{});
  }
  // Goes straight to the write step with a snapshot taken earlier by the test. Whatever the test
  // changes between the snapshot and this call looks to the controller like another writer at work
  // during the extraction.
  Outcome applyFolderOutput(std::int64_t id, const Item& expected, std::string text,
                            std::string setId = "A") {
    HTMLExtractionBackfillCandidate candidate{id, "folder", expected.metadataString("filepath"),
                                              std::nullopt};
    HTMLExtractionOutput output;
    // The order of these lines counts: this one copies the text, the next moves it away, and the
    // character count must then be taken from canonicalText because text no longer holds its
    // value.
    output.canonicalText = text;
    output.fullText = std::move(text);
    output.diagnostics.fullChars = characterCount(output.canonicalText);
    return drive(controller->applyExtractedFolderOutput(candidate, expected, std::move(setId),
                                                        std::move(output), "html_extraction_backfill_v3"));
  }
  // value() throws when the item does not exist, so a wrong id ends the test here.
  Item itemOf(std::int64_t id) {
    return db->onReadQueue([&] { return db->db().items().getItemById(id); }).value();
  }

  // Members are destroyed in reverse order. The controller and the database come after the queues,
  // clock, defaults, engine and pipeline they hold pointers to, and the controller comes after the
  // database, so the fixture lets go of the users before the things they use. Keep that order when
  // adding a member.
  testing_support::TempDir dir;
  testing_support::TempDir pages;
  platform::UserDefaults defaults{dir / "settings.json"};
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock;
  platform::NotificationCenter center;
  platform::SystemPowerEvents power;
  platform::UserActivity activity{center, false};
  UserIdleMonitor idle{activity, center, main, clock};
  QuietEngine engine;
  testing_support::ScriptedMaintenancePipeline pipeline;
  std::unique_ptr<testing_support::TestDatabase> db;
  std::shared_ptr<Controller> controller;
  std::vector<std::string> extracted;
  // Runs once, at the next extraction.
  std::function<void()> onExtract;
  std::vector<Result> lastResults;
};

// The cases sit on both sides of each limit. The length limit refuses 131072 whatever the old
// length was, and it is reported ahead of growth: 0 to 131072 breaks both rules and gives the
// length reason.
TEST(HTMLBackfillRules, TheSanityRuleRefusesTooLongAndTooMuchGrownTexts) {
  struct Case {
    std::int64_t original;
    std::int64_t output;
    std::optional<std::string> reason;
  };
  // An empty reason stands for a text that may be written.
  const std::optional<std::string> accepted;
  // Growth needs two conditions at once in these cases: at least 32768 characters more, and at
  // least 8 times the old length. 10000 to 80000 meets both, while 79999 falls short of the
  // factor. 4000 to 36000 is 9 times the old length but adds 32000, so it passes. From 0 the
  // factor is met by any length, which leaves 32768 as the limit.
  for (const Case& c :
       {Case{0, 131071, "sanity_rejected_growth"}, Case{200000, 131071, accepted},
        Case{0, 131072, "sanity_rejected_max_characters"},
        Case{200000, 131072, "sanity_rejected_max_characters"}, Case{0, 32768, "sanity_rejected_growth"},
        Case{0, 32767, accepted}, Case{10000, 80000, "sanity_rejected_growth"}, Case{10000, 79999, accepted},
        Case{4000, 36000, accepted}, Case{1, 40000, "sanity_rejected_growth"}})
    EXPECT_EQ(Controller::htmlRewriteSanityRejection(c.original, c.output), c.reason)
        << c.original << " -> " << c.output;
}

TEST(HTMLBackfillRules, AClipsCaptureFiguresTakeTheirDefaultsWhenMissingOrOfTheWrongType) {
  // Two characters of which one is a letter with a combining accent and one a flag.
  const std::string content = "e\u0301 \U0001F1E8\U0001F1ED";
  // The string has five code points and 12 UTF-8 bytes, but counts as three characters: the
  // accented letter, the space and the flag. The default figure of 3 expected below therefore
  // shows that whole characters are counted.
  ASSERT_EQ(characterCount(content), 3);
  struct Case {
    // A braced list of pairs that each start with a string becomes a JSON object, which is why the
    // nested braces below read as keys and values.
    json metadata;
    std::int64_t fullChars;
    std::int64_t engineVersion;
    std::optional<std::int64_t> visibleChars;
  };
  for (const Case& c : {
           // The first three cases fall back to the defaults for different reasons: no metadata, a
           // text where an object is expected, and a number stored as text. The \"900\" is not
           // converted; the figure comes from the content. In the last case 900 wins over the
           // content's own 3.
           Case{json::object(), 3, 4, std::nullopt},
           Case{{{"source_metadata", "text"}}, 3, 4, std::nullopt},
           Case{{{"source_metadata", {{"fullCapture", {{"fullChars", "900"}}}}}}, 3, 4, std::nullopt},
           Case{{{"source_metadata",
                  {{"fullCapture", {{"fullChars", 900}, {"engineVersion", 3}, {"visibleChars", 950}}}}}},
                900,
                3,
                950},
       }) {
    const HTMLExtractionOutput output = Controller::extractDiagnosticsFromSourceMetadata(c.metadata, content);
    EXPECT_EQ(output.canonicalText, content);
    EXPECT_EQ(output.fullText, content);
    EXPECT_EQ(output.cleanText, "");
    EXPECT_EQ(output.diagnostics.fullChars, c.fullChars) << c.metadata.dump();
    // A clip has no older text to compare with, so its baseline is the same figure as its full
    // length, also when that figure comes from the capture.
    EXPECT_EQ(output.diagnostics.baselineChars, c.fullChars);
    EXPECT_EQ(output.diagnostics.engineVersion, c.engineVersion);
    EXPECT_EQ(output.diagnostics.visibleChars, c.visibleChars);
    EXPECT_EQ(output.diagnostics.selectionReason, HTMLExtractionSelectionReason::fullCapture);
    EXPECT_EQ(output.diagnostics.selected, HTMLExtractionSelectedCandidate::full);
    EXPECT_EQ(output.diagnostics.cleanChars, 0);
  }
}

TEST_F(HTMLBackfill, ABatchRewritesFolderPagesAndStampsClipsOfTheCurrentSetOnly) {
  const std::string html = addFolderItem(10, "page.html", page("<p>Fresh article text here</p>"));
  // The upper-case extension checks that the page is still taken as HTML, and the longer old text
  // that a shrinking text is accepted.
  addFolderItem(11, "SHOUT.HTM", page("<p>Loud page</p>"), "old text, a longer one");
  // Item 10 starts with leftovers of an earlier attempt. The retry time of 5.0 lies far before the
  // clock's time, so the item is due, and a successful write must remove both keys.
  exec(
      "UPDATE items SET metadata_json = json_set(metadata_json, '$.htmlExtractionSelected', 'clean', "
      "'$.htmlExtractionRetryAfter', 5.0) WHERE id = 10");
  addClip(12, "clip text that stays", json::object());
  addClip(13, "a clip whose figure is text", {{"source_metadata", {{"fullCapture", {{"fullChars", "12"}}}}}});
  addFolderItem(20, "other.html", page("<p>Other Set</p>"), "old text", 3);
  // Read before the run, so that the later comparison shows that the hash was recomputed with the
  // new text.
  const std::string oldHash = query("SELECT content_hash FROM items WHERE id = 10");
  // Switched on before the run because the test expects the rewrite itself to bring the index row
  // up to date.
  db->onWriteQueue([&] { db->db().setContentIndexEnabled(true); });

  const std::optional<Result> result = runBackfill();
  ASSERT_TRUE(result);
  // Four items are the two pages and two clips of Set A. All get a stamp, but just the pages get a
  // new text, hence reset=2. The page in Set B is counted neither as processed nor as remaining.
  EXPECT_EQ(result->details, "processed=4,updated=4,skipped=0,failed=0,remaining=0,reset=2");
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->startedAt, clock.wallNow());

  // The folder pages: new text, word count, hash and index row; the full stamp; back to pending.
  const std::string fresh = extractionOf(html);
  // Without this check an extraction that gave nothing would let the comparisons below pass on
  // empty strings.
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(contentOf(10), fresh);
  EXPECT_EQ(query("SELECT word_count FROM items WHERE id = 10"), std::to_string(wordCount(fresh)));
  EXPECT_NE(query("SELECT content_hash FROM items WHERE id = 10"), oldHash);
  EXPECT_EQ(query("SELECT content FROM content_index WHERE rowid = 10"), fresh);
  // The stamp is merged into the existing metadata: the file path must survive it, since a later
  // extraction needs it to find the page.
  json metadata = metadataOf(10);
  EXPECT_EQ(metadata["htmlExtractionVersion"], 4);
  EXPECT_EQ(metadata["htmlExtractionMode"], "full_capture");
  EXPECT_EQ(metadata["htmlExtractionFullChars"], characterCount(fresh));
  EXPECT_FALSE(metadata.contains("htmlExtractionSelected"));
  EXPECT_FALSE(metadata.contains("htmlExtractionRetryAfter"));
  EXPECT_EQ(metadata["filepath"], html);
  for (const std::int64_t id : {10, 11}) {
    EXPECT_EQ(stateOf(id), "0") << id;
    EXPECT_EQ(query("SELECT reason FROM pipeline_transitions WHERE item_id = " + std::to_string(id)),
              "html_extraction_backfill_v3");
  }
  EXPECT_EQ(contentOf(11), extractionOf((pages.path() / "SHOUT.HTM").string()));
  // Neither clip appears, because a clip's text is already in the database and there is no file to
  // read. The order is that of the ids, as both pages have the same modification time.
  EXPECT_EQ(extracted, (std::vector<std::string>{"page.html", "SHOUT.HTM"}));

  // The clips keep their text and get the figures of their capture.
  EXPECT_EQ(contentOf(12), "clip text that stays");
  EXPECT_EQ(metadataOf(12)["htmlExtractionMode"], "full_capture");
  EXPECT_EQ(metadataOf(12)["htmlExtractionFullChars"], characterCount("clip text that stays"));
  EXPECT_EQ(metadataOf(12)["htmlExtractionEngineVersion"], 4);
  EXPECT_EQ(metadataOf(13)["htmlExtractionFullChars"], characterCount("a clip whose figure is text"));
  EXPECT_EQ(stateOf(12), "8");

  // The other Set's page is left for when its Set is current.
  EXPECT_EQ(contentOf(20), "old text");
  // One hold, given back; one kick beyond the release's for the items sent back.
  EXPECT_EQ(pipeline.holdTimeouts, std::vector<double>{5.0});
  EXPECT_EQ(pipeline.releases, 1);
  EXPECT_EQ(pipeline.held, 0);
  // The kick follows from reset=2, and there is one for the batch, not one for each item.
  EXPECT_EQ(pipeline.kicks, 1);
  EXPECT_TRUE(completed("A"));
  EXPECT_FALSE(completed("B"));

  // Done: the next run costs a probe, takes no hold and reports nothing.
  {
    // The trace covers this one run. One statement on the version key is the probe; a second would
    // mean that the candidates were listed as well.
    testing_support::ReadQueueStatementTrace reads(*db);
    EXPECT_EQ(runBackfill(), std::nullopt);
    EXPECT_EQ(reads.parameterCounts("$.htmlExtractionVersion").size(), 1u);
  }
  EXPECT_EQ(pipeline.holdTimeouts.size(), 1u);
  // Two results show that the run took place and that its backfill alone was left out.
  EXPECT_EQ(lastResults.size(), 2u);

  // The flag is the Set's own: Set B still has its page to do.
  defaults.setString(SetManager::kCurrentSetIdKey, "B");
  const std::optional<Result> other = runBackfill();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->details, "processed=1,updated=1,skipped=0,failed=0,remaining=0,reset=1");
  EXPECT_EQ(contentOf(20), extractionOf((pages.path() / "other.html").string()));
  EXPECT_TRUE(completed("B"));
}

TEST_F(HTMLBackfill, AnUnchangedTextIsStampedWithoutAResetAndARejectedOneKeepsTheContent) {
  const std::string html = addFolderItem(10, "same.html", page("<p>Same text as stored</p>"), "placeholder");
  // The stored text has to equal what the extractor gives, which is known once the file exists, so
  // the placeholder is replaced here. The text goes into the SQL as it is and must not contain a
  // quote.
  exec("UPDATE items SET content = '" + extractionOf(html) + "' WHERE id = 10");
  // Old text of 0 characters, new of 40000: grown too much.
  std::string words;
  while (words.size() < 40000) words += "word ";
  // 8000 repeats of five characters make 40000, above the growth limit of 32768 and below the
  // length limit of 131072, so growth is the reason that applies.
  const std::string huge = addFolderItem(11, "huge.html", page("<p>" + words + "</p>"), "");

  const std::optional<Result> result = runBackfill();
  ASSERT_TRUE(result);
  // The refused page counts twice: as updated, because its stamp was written, and as skipped,
  // because its text was not. It is no failure, so the result is still a success.
  EXPECT_EQ(result->details, "processed=2,updated=2,skipped=1,failed=0,remaining=0,reset=0");
  EXPECT_TRUE(result->success);
  EXPECT_EQ(metadataOf(10)["htmlExtractionVersion"], 4);
  EXPECT_EQ(stateOf(10), "8");
  EXPECT_EQ(pipeline.kicks, 0);

  EXPECT_EQ(contentOf(11), "");
  EXPECT_EQ(query("SELECT word_count FROM items WHERE id = 11"), "7");
  json rejected = metadataOf(11);
  EXPECT_EQ(rejected["htmlExtractionMode"], "sanity_rejected_growth");
  EXPECT_EQ(rejected["htmlExtractionSelectionReason"], "sanity_rejected_growth");
  // A refused text is stamped with 3 while a finished extraction gets 4, so the version alone does
  // not keep this item out of the next listing; the reason does.
  EXPECT_EQ(rejected["htmlExtractionVersion"], 3);
  EXPECT_EQ(rejected["htmlExtractionFullChars"], characterCount(extractionOf(huge)));
  EXPECT_EQ(rejected["htmlExtractionBaselineChars"], 0);
  EXPECT_EQ(rejected["htmlExtractionLastAttemptAt"], kStart);
  EXPECT_EQ(stateOf(11), "8");
  // A terminal reason ends the candidacy.
  EXPECT_EQ(backfillCandidateIds(), std::vector<std::int64_t>{});
}

TEST_F(HTMLBackfill, AMissingPageIsTriedAgainAfterSixHoursAndAnUnreadableOneIsAFailure) {
  // The empty html writes no file, but the row points to where it would be.
  addFolderItem(10, "gone.html", "");
  exec(
      "UPDATE items SET metadata_json = json_set(metadata_json, '$.htmlExtractionSelected', 'clean') WHERE "
      "id = 10");
  const std::optional<Result> first = runBackfill();
  ASSERT_TRUE(first);
  // A missing file is skipped and not failed: the stamp with the retry time counts as an update
  // and the run stays a success.
  EXPECT_EQ(first->details, "processed=1,updated=1,skipped=1,failed=0,remaining=0,reset=0");
  EXPECT_TRUE(first->success);
  json stamp = metadataOf(10);
  EXPECT_EQ(stamp["htmlExtractionSelectionReason"], "source_file_missing");
  EXPECT_EQ(stamp["htmlExtractionVersion"], 3);
  EXPECT_EQ(stamp["htmlExtractionRetryAfter"], kStart + 21600);
  EXPECT_EQ(stamp["htmlExtractionLastAttemptAt"], kStart);
  EXPECT_FALSE(stamp.contains("htmlExtractionSelected"));
  // The Set is marked done although this item will come due again, so the flag cannot be the last
  // word. The probe of later runs has to find items whose retry time has passed.
  EXPECT_TRUE(completed("A"));

  // One second short of the 21600, so the item must not be listed yet. The next advance brings the
  // clock to 21601 seconds after the attempt.
  clock.advance(21599s);
  EXPECT_EQ(backfillCandidateIds(), std::vector<std::int64_t>{});
  EXPECT_EQ(runBackfill(), std::nullopt);

  // Back after its retry time, now as a page that is not UTF-8: it cannot be read.
  clock.advance(2s);
  EXPECT_EQ(backfillCandidateIds(), std::vector<std::int64_t>{10});
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The space after them also ends the hex escape;
  // a letter such as b directly behind it would be read as part of the number.
  std::ofstream(pages.path() / "gone.html", std::ios::binary) << "<p>\xff\xfe broken</p>";
  const std::optional<Result> second = runBackfill();
  ASSERT_TRUE(second);
  // Here the stamp counts as updated and the item as failed, and one failure is enough to make the
  // whole result unsuccessful.
  EXPECT_EQ(second->details, "processed=1,updated=1,skipped=0,failed=1,remaining=0,reset=0");
  EXPECT_FALSE(second->success);
  EXPECT_EQ(metadataOf(10)["htmlExtractionSelectionReason"], "extraction_failed");
  // Without a retry time the failure is final, so the item leaves the listing for good and cannot
  // fail each run anew.
  EXPECT_FALSE(metadataOf(10).contains("htmlExtractionRetryAfter"));
  EXPECT_EQ(contentOf(10), "old text");
  EXPECT_EQ(backfillCandidateIds(), std::vector<std::int64_t>{});
}

TEST_F(HTMLBackfill, AnEmptySetIsMarkedDoneAndAFullBatchLeavesTheRestForTheNextRun) {
  const std::optional<Result> empty = runBackfill();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->details, "no_candidates");
  EXPECT_TRUE(empty->success);
  // The first pass over an unmarked Set takes the hold before it knows that there is nothing to
  // do, and must give it back on that path too.
  EXPECT_EQ(pipeline.releases, 1);
  EXPECT_TRUE(completed("A"));
  EXPECT_EQ(runBackfill(), std::nullopt);
  EXPECT_EQ(pipeline.holdTimeouts.size(), 1u);

  // New clips arrive: the flag is cleared and a batch of 20 leaves one.
  for (std::int64_t id = 100; id < 121; ++id) addClip(id, std::string(static_cast<std::size_t>(id), 'x'));
  const std::optional<Result> batch = runBackfill();
  ASSERT_TRUE(batch);
  // The loop adds ids 100 to 120, which are 21 clips. The batch takes the first 20 in id order and
  // leaves 120. As remaining is 1, the flag must stay off, or the last clip would wait for
  // something else to clear it.
  EXPECT_EQ(batch->details, "processed=20,updated=20,skipped=0,failed=0,remaining=1,reset=0");
  EXPECT_FALSE(completed("A"));
  EXPECT_EQ(backfillCandidateIds(), std::vector<std::int64_t>{120});
  const std::optional<Result> rest = runBackfill();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->details, "processed=1,updated=1,skipped=0,failed=0,remaining=0,reset=0");
  EXPECT_TRUE(completed("A"));
}

TEST_F(HTMLBackfill, ASetSwitchStopsThePassAndAHoldNotGrantedDoesNothing) {
  addClip(10, "a");
  addClip(11, "bb");
  addClip(12, "ccc");
  // Refusal is tested first, while all three clips are untouched, so the check on item 10 shows
  // that nothing was written without the hold.
  pipeline.grantHold = false;
  const std::optional<Result> refused = runBackfill();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->details, "hold_timeout");
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->durationMs, 0);
  // A hold that was not granted must not be released, or the count of holds would go out of
  // balance.
  EXPECT_EQ(pipeline.releases, 0);
  EXPECT_EQ(metadataOf(10).contains("htmlExtractionVersion"), false);

  pipeline.grantHold = true;
  controller->requestRun(DatabaseMaintenanceTrigger::scheduler);
  // Drives the executor just until the first clip is stamped, so that the switch below falls
  // between two items of the same pass.
  ASSERT_TRUE(manual.runUntil([&] { return metadataOf(10).contains("htmlExtractionVersion"); }));
  defaults.setString(SetManager::kCurrentSetIdKey, "B");
  settle();
  ASSERT_EQ(lastResults.size(), 3u);
  // The clip done before the switch stays counted. The -1 marks remaining as unknown, which keeps
  // it apart from a 0 that would mark the Set as done.
  EXPECT_EQ(lastResults.back().details, "processed=1,updated=1,skipped=0,failed=0,remaining=-1,reset=0");
  EXPECT_FALSE(metadataOf(11).contains("htmlExtractionVersion"));
  // The key must be absent altogether: a stopped pass says nothing about the Set, neither done nor
  // open.
  EXPECT_FALSE(defaults.contains(Controller::completionKey("A")));
  EXPECT_EQ(pipeline.held, 0);
}

TEST_F(HTMLBackfill, AFolderWriteFindingTheItemOrTheSetChangedWritesNothing) {
  addFolderItem(10, "page.html", page("<p>x</p>"));
  // The snapshot is what the extraction is supposed to have started from. It stays the same while
  // the row is changed and restored around it.
  const Item expected = itemOf(10);
  const json before = metadataOf(10);

  // The Set was switched.
  EXPECT_EQ(applyFolderOutput(10, expected, "new text", "B"), Outcome::stale());
  // Another writer changed the text.
  exec("UPDATE items SET content = 'edited elsewhere' WHERE id = 10");
  EXPECT_EQ(applyFolderOutput(10, expected, "new text"), Outcome::stale());
  // Each change is undone before the next, so that every stale outcome has a single cause.
  exec("UPDATE items SET content = 'old text' WHERE id = 10");
  // The file moved.
  exec(
      "UPDATE items SET metadata_json = json_set(metadata_json, '$.filepath', '/elsewhere/page.html') WHERE "
      "id = 10");
  EXPECT_EQ(applyFolderOutput(10, expected, "new text"), Outcome::stale());
  exec("UPDATE items SET metadata_json = '" + before.dump() + "' WHERE id = 10");
  EXPECT_EQ(contentOf(10), "old text");
  EXPECT_EQ(metadataOf(10), before);

  // The metadata update fails after the content update: both are rolled back.
  exec(
      "CREATE TEMP TRIGGER refuse_metadata BEFORE UPDATE OF metadata_json ON items "
      "BEGIN SELECT RAISE(ABORT, 'metadata refused'); END;");
  std::vector<std::string> lines;
  Outcome outcome;
  lines = testing_support::printedLines([&] { outcome = applyFolderOutput(10, expected, "new text"); });
  // A write that fails reports the same outcome as one that found the item changed. The log line
  // is where the two can be told apart, so the test checks for it as well.
  EXPECT_EQ(outcome, Outcome::stale());
  EXPECT_EQ(contentOf(10), "old text");
  EXPECT_EQ(stateOf(10), "8");
  bool logged = false;
  for (const std::string& line : lines) {
    if (line.find("[Maintenance] HTML extraction write failed (item=10, error=") != std::string::npos &&
        line.find("metadata refused") != std::string::npos && line.find("database") != std::string::npos)
      logged = true;
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(lines);
  // The trigger would refuse every later metadata update, the rejection stamp below included.
  exec("DROP TRIGGER refuse_metadata");

  // Old 10000 characters, new 80000: refused; 79999 would pass.
  exec("UPDATE items SET content = '" + std::string(10000, 'o') + "' WHERE id = 10");
  // A new snapshot is needed because the old one still holds the short text and would give stale
  // instead of a growth check.
  const Item longer = itemOf(10);
  EXPECT_EQ(applyFolderOutput(10, longer, std::string(80000, 'n')),
            Outcome::rejected("sanity_rejected_growth"));
  json rejected = metadataOf(10);
  EXPECT_EQ(rejected["htmlExtractionFullChars"], 80000);
  // The baseline is the length of the stored text, so the stamp shows both sides of the refused
  // change.
  EXPECT_EQ(rejected["htmlExtractionBaselineChars"], 10000);
  EXPECT_EQ(contentOf(10), std::string(10000, 'o'));
  // The text still matches: accepted, and changed.
  EXPECT_EQ(applyFolderOutput(10, longer, std::string(79999, 'n')), Outcome::updated(true));
  // The rejection has changed the metadata since the snapshot, yet the write went through: the
  // comparison covers the text and the file path, not the whole metadata, so a stamp of our own
  // does not make an item stale.
  EXPECT_EQ(stateOf(10), "0");
}

TEST_F(HTMLBackfill, ReextractionTakesTheCurrentSetsItemsWhateverTheirStamps) {
  // Ids that are zero or negative are dropped before counting, so this list is as good as empty.
  const HTMLReextractResult none = reextract({0, -3});
  EXPECT_EQ(none.requested, 0);
  EXPECT_EQ(none.error, "no_item_ids");

  defaults.remove(SetManager::kCurrentSetIdKey);
  const HTMLReextractResult noSet = reextract({5, 5, 3});
  // Requested counts distinct ids: 5, 5 and 3 make two. The count is filled in even when the call
  // then stops for lack of a Set.
  EXPECT_EQ(noSet.requested, 2);
  EXPECT_EQ(noSet.error, "no_current_set");
  EXPECT_TRUE(pipeline.holdTimeouts.empty());
  defaults.setString(SetManager::kCurrentSetIdKey, "A");

  // Already extracted by the current engine, and its page has changed since.
  const std::string html = addFolderItem(10, "done.html", page("<p>Rewritten page</p>"));
  exec(
      "UPDATE items SET metadata_json = json_set(metadata_json, '$.htmlExtractionVersion', 4) WHERE id = 10");
  addFolderItem(20, "other.html", page("<p>Other Set</p>"), "old text", 3);
  // Confirms that the backfill would pass over item 10, so that the rewrite below is due to the
  // explicit request.
  ASSERT_EQ(backfillCandidateIds(), std::vector<std::int64_t>{});

  const HTMLReextractResult done = reextract({20, 10, 10, 999});
  EXPECT_EQ(done.error, std::nullopt);
  // Three distinct ids were asked for, but 20 belongs to Set B and 999 does not exist. Both are
  // left out without being counted as skipped or failed.
  EXPECT_EQ(done.requested, 3);
  EXPECT_EQ(done.processed, 1);
  EXPECT_EQ(done.updated, 1);
  EXPECT_EQ(done.skipped, 0);
  EXPECT_EQ(done.failed, 0);
  EXPECT_EQ(done.resetCount, 1);
  EXPECT_EQ(contentOf(10), extractionOf(html));
  EXPECT_EQ(contentOf(20), "old text");
  // The reason differs from the backfill's, so the transition log shows which of the two sent the
  // item back.
  EXPECT_EQ(query("SELECT reason FROM pipeline_transitions WHERE item_id = 10"), "html_extraction_reextract");
  EXPECT_EQ(pipeline.holdTimeouts, std::vector<double>{5.0});
  EXPECT_EQ(pipeline.releases, 1);
  EXPECT_EQ(pipeline.kicks, 1);

  // Once more: the same text, so no reset and no kick.
  const HTMLReextractResult again = reextract({10});
  // Updated counts the stamp, which is written again even though the text is the same.
  EXPECT_EQ(again.updated, 1);
  EXPECT_EQ(again.resetCount, 0);
  EXPECT_EQ(pipeline.kicks, 1);

  // No HTML item among the ids: nothing to hold the pipeline for.
  const HTMLReextractResult notHTML = reextract({20, 999});
  // The figures are requested, processed, updated, skipped, failed and resets, in that order.
  EXPECT_EQ(notHTML, (HTMLReextractResult{2, 0, 0, 0, 0, 0, std::nullopt}));
  EXPECT_EQ(pipeline.holdTimeouts.size(), 2u);

  pipeline.grantHold = false;
  const HTMLReextractResult refused = reextract({10});
  EXPECT_EQ(refused, (HTMLReextractResult{1, 0, 0, 0, 0, 0, "hold_timeout"}));
  // Still the two releases of the granted holds; the refused one adds none.
  EXPECT_EQ(pipeline.releases, 2);
}

TEST_F(HTMLBackfill, ACancelledReextractionStopsBeforeItsNextItemAndGivesTheHoldBack) {
  // The newer first.
  addFolderItem(10, "first.html", page("<p>First</p>"), "old text", 1, 200);
  addFolderItem(11, "second.html", page("<p>Second</p>"));
  platform::TaskHandle handle;
  const auto result = startReextract({10, 11}, &handle);
  // The cancellation arrives while the first page is being extracted. That page is still written,
  // counted and sent back, and the pass stops before it starts on the second.
  onExtract = [&] { handle.cancel(); };
  settle();
  // The cancelled call still delivers a result with its partial counts, so the caller learns what
  // was done before the stop.
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->processed, 1);
  EXPECT_EQ((*result)->updated, 1);
  EXPECT_EQ((*result)->resetCount, 1);
  EXPECT_EQ(extracted, std::vector<std::string>{"first.html"});
  EXPECT_EQ(contentOf(11), "old text");
  EXPECT_EQ(pipeline.releases, 1);
  EXPECT_EQ(pipeline.held, 0);
  // The kick must not be lost with the cancellation, since the first item is already back in the
  // pending state and needs the pipeline to pick it up.
  EXPECT_EQ(pipeline.kicks, 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
