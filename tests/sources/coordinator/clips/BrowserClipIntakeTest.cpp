// The intake of one browser clip envelope: real envelope files in the shared queue folder, the safety
// copy in the Set's folder beside a real database file, the real lifecycle registry, a pipeline that
// records what reaches it, and the coordinator's queues and clock on one manual executor.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/WholeFile.h"
#include "sources/clips/BrowserClipOutcomes.h"
#include "sources/coordinator/clips/BrowserClipWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Envelopes are written to the queue folder and taken in by the coordinator, and the tests compare
// the outcome, the log lines, the stored row, the safety copy and the pipeline calls. The cases
// show the order of the intake: parse the envelope, check the Set, write the safety copy, write
// the row, read it back, and only then delete the envelope. A failure on the way therefore leaves
// the envelope for another attempt. Pipeline calls are compared after the manual executor has run
// until idle, and log intervals are crossed by moving the clock by hand.
constexpr const char* kPage = "https://example.com/a";

// The fixed moment is 2024-05-01T12:34:56.789 in UTC. The odd milliseconds matter: they must show
// up in the safety copy's timestamp and in starred_at, so a value cut to whole seconds would fail.
std::chrono::system_clock::time_point clipTime() {
  using namespace std::chrono;
  return sys_days(year(2024) / 5 / 1) + hours(12) + minutes(34) + seconds(56) + milliseconds(789);
}

class ClipIntake : public testing_support::BrowserClipWorld {
 protected:
  // The wall clock is set before the coordinator exists, so nothing it does at its start can see
  // another time.
  ClipIntake() {
    clock.setWallNow(clipTime());
    makeClipCoordinator();
  }

  // The page stored once as a new clip, its pipeline calls forgotten; its row id.
  std::string storeOnce(const std::string& url, const std::string& content) {
    EXPECT_EQ(intake(writeClip("first.json", clip(url, content))).kind, Outcome::Kind::success);
    // The pipeline hears of the clip through the executor. Clearing before it is idle would let
    // calls of this first intake appear among those of the intake under test.
    manual.runUntilIdle();
    pipeline.calls.clear();
    return rowOf(url, "id");
  }
  // Joins the item's transitions in the order they were written, for example "8>0
  // sources_coordinator Chrome clip: content changed". With no transitions group_concat yields
  // NULL, which the cases expect to read as an empty string.
  std::string transitions(const std::string& rowId) {
    return query(
        "SELECT group_concat(from_state || '>' || to_state || ' ' || actor || ' ' || reason, '; ') "
        "FROM (SELECT * FROM pipeline_transitions WHERE item_id = " +
        rowId + " ORDER BY id)");
  }
  // Ends the ingestion run of the clips source, and nothing here starts another, so later intakes
  // in the same test are stale. The ASSERT leaves only this helper on failure, not the calling
  // test.
  void invalidateRun() {
    ASSERT_TRUE(registry.invalidateSource(source.identity.sourceId, kClips, "S", {SourceRunDomain::ingestion},
                                          "test"));
  }
};

TEST_F(ClipIntake, ANewClipBecomesOneVerifiedItemItsSafetyCopyAndPipelineWorkAndTheEnvelopeGoes) {
  // The blank lines around the text tell the two copies apart: the row keeps the content as sent,
  // while the safety copy holds it trimmed, with one blank line before it and one newline after
  // it.
  const fs::path envelope = writeClip("2024-05-01T12-34-56Z-a.json", clip(kPage, "\n\nHello\n"));
  Strings lines;
  const Outcome outcome = intake(envelope, lines);
  manual.runUntilIdle();

  const std::string stableId = stableIdOf(kPage);
  EXPECT_EQ(outcome, Outcome::success(stableId, "chrome_clip_inserted"));
  // The header writes strings with escaped slashes, as JSON allows, and repeats the page's address
  // as canonical_url when the clip brings no other.
  EXPECT_EQ(platform::readWholeFile(safetyFile(kPage)),
            "---\nschema_version: 1\nsource: \"chrome\"\nstable_id: \"" + stableId +
                "\"\nurl: \"https:\\/\\/example.com\\/a\"\ncanonical_url: \"https:\\/\\/example.com\\/a\"\n"
                "timestamp: \"2024-05-01T12:34:56.789Z\"\noriginal_title: \"\"\ntags: []\n---\n\nHello\n");
  // The file name is the stable id without its first four characters, plus the extension.
  EXPECT_EQ(safetyFile(kPage).filename().string(), stableId.substr(4) + ".md");
  struct stat info {};
  ASSERT_EQ(::stat(safetyFile(kPage).c_str(), &info), 0);
  // Only the owner may read or write the copy, whatever the umask of the test run.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The copy is the only entry, so no temporary file of the write is left beside it.
  EXPECT_EQ(testing_support::sortedEntryNames(safetyFolder()),
            Strings{safetyFile(kPage).filename().string()});

  // The clip has no title, so the display name falls back to the address and the title to its
  // host.
  EXPECT_EQ(rowOf(kPage, "display_name"), kPage);
  EXPECT_EQ(rowOf(kPage, "title"), "example.com");
  EXPECT_EQ(rowOf(kPage, "content"), "\n\nHello\n");
  EXPECT_EQ(rowOf(kPage, "processing_state"), "0");
  EXPECT_EQ(rowOf(kPage, "is_starred"), "0");
  EXPECT_EQ(rowOf(kPage, "json_extract(metadata_json, '$.namespace')"), kClips);
  EXPECT_EQ(rowOf(kPage, "json_extract(metadata_json, '$.itemId')"), stableId);
  // The path stays in the metadata as a record of where the clip came from, although the envelope
  // itself is deleted by the end of the intake.
  EXPECT_EQ(rowOf(kPage, "json_extract(metadata_json, '$.filepath')"), envelope.string());
  EXPECT_EQ(rowOf(kPage, "json_extract(metadata_json, '$.url')"), kPage);
  const std::string rowId = rowOf(kPage, "id");
  // Order counts in this comparison: the kick comes first, then the new row is put at the front.
  EXPECT_EQ(pipeline.calls, (Strings{"kick", "enqueue " + rowId + " force front"}));

  EXPECT_FALSE(fs::exists(envelope));
  EXPECT_EQ(
      count(lines, infoLine("Browser Clips acknowledged 2024-05-01T12-34-56Z-a.json after verified ingest")),
      1);
}

TEST_F(ClipIntake, AStoredClipIsRefreshedUpdatedOrRecreatedAsItsRowAndContentRequire) {
  struct Case {
    const char* label;
    std::string url;
    // Changes the row that the first intake stored, before the second envelope is taken in.
    std::function<void(const std::string& rowId)> prepare;
    std::string newContent;
    std::string decisionKey;
    // True when the second intake must keep the row id, false when it must replace the row by a
    // new one.
    bool sameRow;
    std::string state;
    // Of the row that holds the clip afterwards. Resetting a pending row moves nothing and writes
    // none, so a new row has none.
    std::string transitions;
    bool pipelineWork;
  };
  // In the changed case the row is stored at state 0, set to 8 by prepare, and sent back to 0 by
  // the new text, which logs "8>0". The same text leaves it at 8 with no pipeline work. Without a
  // hash there is nothing to compare, so even the same text counts as changed.
  const std::vector<Case> cases = {
      {"the same content of a complete item", "https://example.com/same",
       [this](const std::string& id) { exec("UPDATE items SET processing_state = 8 WHERE id = " + id); },
       "Text", "chrome_clip_metadata_refreshed", true, "8", "", false},
      {"new content of a complete item", "https://example.com/changed",
       [this](const std::string& id) { exec("UPDATE items SET processing_state = 8 WHERE id = " + id); },
       "Other text", "chrome_clip_content_updated", true, "0",
       "8>0 sources_coordinator Chrome clip: content changed", true},
      {"a row without a content hash", "https://example.com/unhashed",
       [this](const std::string& id) {
         exec("UPDATE items SET content_hash = NULL, processing_state = 8 WHERE id = " + id);
       },
       "Text", "chrome_clip_content_updated", true, "0",
       "8>0 sources_coordinator Chrome clip: content changed", true},
      {"a deleted row", "https://example.com/deleted",
       [this](const std::string& id) {
         exec("UPDATE items SET deleted = 1, deleted_at = 1 WHERE id = " + id);
       },
       "Text", "chrome_clip_inserted", false, "0", "", true},
  };
  for (const Case& testCase : cases) {
    const std::string before = storeOnce(testCase.url, "Text");
    // The states are set by plain SQL, which logs no transition, so whatever transitions() finds
    // later was written by the intake.
    testCase.prepare(before);

    const fs::path again = writeClip("again.json", clip(testCase.url, testCase.newContent));
    const Outcome outcome = intake(again);
    manual.runUntilIdle();

    EXPECT_EQ(outcome, Outcome::success(stableIdOf(testCase.url), testCase.decisionKey)) << testCase.label;
    const std::string after = rowOf(testCase.url, "id");
    EXPECT_EQ(after == before, testCase.sameRow) << testCase.label;
    if (!testCase.sameRow) {
      // The row marked deleted must be gone from the table, not merely hidden beside its
      // replacement.
      EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE id = " + before), "0") << testCase.label;
    }
    EXPECT_EQ(rowOf(testCase.url, "content"), testCase.newContent) << testCase.label;
    EXPECT_EQ(rowOf(testCase.url, "processing_state"), testCase.state) << testCase.label;
    EXPECT_EQ(transitions(after), testCase.transitions) << testCase.label;
    // The id is that of the row found after the intake, so a replaced row must be queued under its
    // new id.
    EXPECT_EQ(pipeline.calls,
              (testCase.pipelineWork ? Strings{"kick", "enqueue " + after + " force front"} : Strings{}))
        << testCase.label;
    EXPECT_FALSE(fs::exists(again)) << testCase.label;
    // The safety copy holds the clip as last taken in.
    EXPECT_NE(
        platform::readWholeFile(safetyFile(testCase.url)).find("\n---\n\n" + testCase.newContent + "\n"),
        std::string::npos)
        << testCase.label;
  }
}

TEST_F(ClipIntake, AStarredClipStarsItsRowAtTheClipTimeAndAnUnstarredOneLeavesAStar) {
  // Seconds since the epoch as a floating-point number, the unit in which starred_at is stored.
  const double clipSeconds = std::chrono::duration<double>(clipTime().time_since_epoch()).count();
  struct Case {
    const char* label;
    bool storedStarred;  // a row exists, starred or not, before the clip comes
    bool clipStarred;
    // Empty means that no row is stored beforehand and the clip brings "Text"; storedStarred then
    // has no effect.
    std::string content;  // the stored row holds "Text"
    std::string starredAt;
  };
  // Times are compared in whole milliseconds to avoid rounding noise: the clip time gives
  // 1714566896789, and a stored star at 5 seconds gives 5000.
  const std::string at = std::to_string(std::llround(clipSeconds * 1000));
  const std::vector<Case> cases = {
      {"new row, starred clip", false, true, "", at},
      {"unstarred row, starred clip of the same text", false, true, "Text", at},
      {"starred row, unstarred clip of new text", true, false, "New", "5000"},
      {"starred row, unstarred clip of the same text", true, false, "Text", "5000"},
  };
  int page = 0;
  for (const Case& testCase : cases) {
    const std::string url = "https://example.com/star" + std::to_string(++page);
    if (!testCase.content.empty()) {
      const std::string rowId = storeOnce(url, "Text");
      // Five seconds after the epoch is far from the clip time, so a star that was set anew could
      // not pass for one that was kept.
      if (testCase.storedStarred) exec("UPDATE items SET is_starred = 1, starred_at = 5 WHERE id = " + rowId);
    }
    Json json = clip(url, testCase.content.empty() ? "Text" : testCase.content);
    json["starred"] = testCase.clipStarred;
    EXPECT_EQ(intake(writeClip("star.json", json)).kind, Outcome::Kind::success) << testCase.label;
    // Holds in all four cases: a starred clip sets the star, and an unstarred one does not take it
    // away.
    EXPECT_EQ(rowOf(url, "is_starred"), "1") << testCase.label;
    EXPECT_EQ(rowOf(url, "CAST(round(starred_at * 1000) AS INTEGER)"), testCase.starredAt) << testCase.label;
  }
}

TEST_F(ClipIntake, EveryFailureLeavesTheEnvelopeAndSaysWhereItStopped) {
  const std::string url = "https://example.com/fails";
  const std::string stableId = stableIdOf(url);
  const std::string key = safetyFile(url).filename().string();
  struct Case {
    const char* label;
    std::string sourceNamespace;
    // Runs after the envelope is written and right before the intake; undo runs right after it,
    // before the expectations, so a failed check cannot leave the obstacle in place.
    std::function<void()> prepare;
    std::function<void()> undo;
    Outcome expected;
    std::string line;  // the error line, up to the description of the cause
    bool safetyCopy;
    std::string rows;
  };
  const auto nothing = [] {};
  // The cases stop later and later. Up to the safety write there is neither copy nor row, a
  // refused upsert leaves the copy alone, and a failed read-back leaves both the copy and the row.
  const std::vector<Case> cases = {
      {"a namespace of another Set", "browser-clips:T", nothing, nothing,
       Outcome::retryableFailure(stableId, "set-scope"),
       "Browser Clips rejected fails.json: its Set scope is no longer current; the envelope remains on disk",
       false, "0"},
      {"a namespace without the prefix", "clips:S", nothing, nothing,
       Outcome::retryableFailure(stableId, "set-scope"),
       "Browser Clips rejected fails.json: its Set scope is no longer current; the envelope remains on disk",
       false, "0"},
      {"a blank Set", "browser-clips: \n", nothing, nothing, Outcome::retryableFailure(stableId, "set-scope"),
       "Browser Clips rejected fails.json: its Set scope is no longer current; the envelope remains on disk",
       false, "0"},
      // A current Set whose id could name another folder gets none.
      {"a Set id that is no folder name", "browser-clips:../S",
       [this] { db.defaults().setString("dataSets.currentSetId", "../S"); },
       [this] { db.defaults().setString("dataSets.currentSetId", "S"); },
       Outcome::retryableFailure(stableId, "safety-url"),
       "Browser Clips could not resolve the safety-copy URL for " + stableId +
           "; the envelope remains on disk",
       false, "0"},
      {"a plain file in the safety folder's place", kClips,
       [] {
         // With a file where the folder should be, no copy can be created below it. The parent has
         // to exist first, or the obstacle itself could not be written.
         fs::create_directories(safetyFolder().parent_path());
         std::ofstream(safetyFolder()) << "x";
       },
       [] { fs::remove(safetyFolder()); }, Outcome::retryableFailure(stableId, "safety-write"),
       "Browser Clips failed to write safety copy " + key + ": ", false, "0"},
      {"a write the database refuses", kClips,
       [this] {
         // A temporary trigger belongs to the connection that created it, so it works only because
         // exec uses the connection the intake writes with.
         exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'refused'); END");
       },
       [this] { exec("DROP TRIGGER refuse"); }, Outcome::retryableFailure(stableId, "database-upsert"),
       "Browser Clips database upsert failed for " + stableId + ": ", true, "0"},
      {"a row that reads back otherwise", kClips,
       [this] {
         // The insert itself succeeds and the trigger then changes the title within the same
         // statement, so only the comparison with the read-back row can notice it.
         exec(
             "CREATE TEMP TRIGGER retitle AFTER INSERT ON items BEGIN "
             "UPDATE items SET title = 'Other' WHERE id = NEW.id; END");
       },
       [this] {
         exec("DROP TRIGGER retitle");
         // The failed read-back keeps its row, so the undo has to remove it as well as the
         // trigger.
         exec("DELETE FROM items");
       },
       Outcome::retryableFailure(stableId, "database-readback"),
       "Browser Clips database read-back verification failed for " + stableId +
           "; the envelope remains on disk",
       true, "1"},
  };
  for (const Case& testCase : cases) {
    const fs::path envelope = writeClip("fails.json", clip(url, "Text"));
    testCase.prepare();
    Strings lines;
    const Outcome outcome = intake(envelope, lines, testCase.sourceNamespace);
    manual.runUntilIdle();
    // Counted before undo, because the undo of the read-back case deletes the row it is meant to
    // count.
    const std::string rows = itemCount();
    testCase.undo();

    EXPECT_EQ(outcome, testCase.expected) << testCase.label;
    ASSERT_EQ(lines.size() >= 1, true) << testCase.label;
    const std::string prefix = failureLine(testCase.line);
    // Both ends are checked because the cause between them is the system's own error text. Exactly
    // one line must match, so a failure reported twice fails too.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.starts_with(prefix) &&
                                     line.ends_with("; the envelope remains on disk");
                            }),
              1)
        << testCase.label;
    EXPECT_EQ(rows, testCase.rows) << testCase.label;
    EXPECT_EQ(fs::exists(safetyFile(url)), testCase.safetyCopy) << testCase.label;
    EXPECT_TRUE(fs::exists(envelope)) << testCase.label;
    EXPECT_TRUE(pipeline.calls.empty()) << testCase.label;
    fs::remove(safetyFile(url));
    fs::remove(envelope);
    // The next case's line is the same under the same key: past the failure log's interval.
    clock.advance(300s);
  }
}

TEST_F(ClipIntake, ARowKeptByAFailedReadBackIsRefreshedByTheNextAttempt) {
  // Two milliseconds are more than the read-back allows for modified_at, so the first attempt
  // fails although its row is stored.
  exec(
      "CREATE TEMP TRIGGER redate AFTER INSERT ON items BEGIN "
      "UPDATE items SET modified_at = modified_at + 0.002 WHERE id = NEW.id; END");
  const fs::path envelope = writeClip("late.json", clip(kPage, "Text"));
  EXPECT_EQ(intake(envelope), Outcome::retryableFailure(stableIdOf(kPage), "database-readback"));
  // Removed before the second attempt, so that nothing but the kept row sets it apart from a first
  // intake.
  exec("DROP TRIGGER redate");
  manual.runUntilIdle();
  // Cleared so that the check below speaks of the second attempt alone.
  pipeline.calls.clear();

  // The same envelope meets the row left by the failed attempt. Its content is equal, so the
  // intake takes the refresh path and hands nothing to the pipeline.
  EXPECT_EQ(intake(envelope), Outcome::success(stableIdOf(kPage), "chrome_clip_metadata_refreshed"));
  manual.runUntilIdle();
  EXPECT_TRUE(pipeline.calls.empty());
  EXPECT_FALSE(fs::exists(envelope));
}

TEST_F(ClipIntake, AReadBackDateWithinAMillisecondOfTheClipTimePasses) {
  // The shifts lie half a millisecond inside and outside the limit, in both directions: 0.0005 s
  // passes and 0.0015 s fails, so a check that looked at one side only would be noticed.
  for (const auto& [shift, expected] :
       std::vector<std::pair<std::string, Outcome::Kind>>{{"0.0005", Outcome::Kind::success},
                                                          {"-0.0005", Outcome::Kind::success},
                                                          {"0.0015", Outcome::Kind::retryableFailure},
                                                          {"-0.0015", Outcome::Kind::retryableFailure}}) {
    exec(
        "CREATE TEMP TRIGGER redate AFTER INSERT ON items BEGIN "
        "UPDATE items SET modified_at = modified_at + " +
        shift + " WHERE id = NEW.id; END");
    // The shift is part of the address, so each round stores a new page. That matters because the
    // trigger reacts to inserts, not to the update of a row already there.
    const Outcome outcome = intake(writeClip("date.json", clip("https://example.com/date" + shift, "Text")));
    exec("DROP TRIGGER redate");
    EXPECT_EQ(outcome.kind, expected) << shift;
  }
}

TEST_F(ClipIntake, AnEnvelopeThatIsNotAQueuedClipStaysUntouchedAndIsReportedOncePerFiveMinutes) {
  const fs::path elsewhere = files / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string valid = clip(kPage, "Text").dump();
  // This clip is valid in itself, so where it appears below it can be refused for its place alone.
  std::ofstream(elsewhere / "valid.json") << valid;
  struct Case {
    const char* label;
    std::function<fs::path()> make;
    std::string cause;  // the start of the error's description
  };
  const std::vector<Case> cases = {
      {"not JSON", [this] { return writeEnvelope("broken.json", "not json"); },
       "[json.exception.parse_error"},
      {"no url",
       [this] {
         return writeClip("nourl.json", Json{{"content", "Text"}});
       },
       "Clip is missing url"},
      {"no content", [this] { return writeClip("empty.json", clip(kPage, "")); }, "Clip content is empty"},
      {"a link to a clip elsewhere",
       [&] {
         // The link lies directly in the queue and leads to a regular file, so the check has to
         // look at the link itself and not at its target.
         fs::create_symlink(elsewhere / "valid.json", queue / "link.json");
         return queue / "link.json";
       },
       "not a regular file directly inside a Browser Clips queue folder"},
      {"a clip outside the queue folders", [&] { return elsewhere / "valid.json"; },
       "not a regular file directly inside a Browser Clips queue folder"},
      {"a clip in a folder of the queue",
       [&] {
         fs::create_directories(queue / "inner");
         std::ofstream(queue / "inner" / "valid.json") << valid;
         return queue / "inner" / "valid.json";
       },
       "not a regular file directly inside a Browser Clips queue folder"},
  };
  for (const Case& testCase : cases) {
    const fs::path path = testCase.make();
    // For the link this reads the file it points to, so the comparison at the end also shows that
    // the target was left alone.
    const std::string before = platform::readWholeFileIfPresent(path).value_or("");
    const std::string prefix =
        failureLine("Browser Clips could not parse " + path.filename().string() + ": " + testCase.cause);
    // Looks only at the lines of the latest intake: the second call expects zero without clearing
    // the list, so intake must replace what it held.
    const auto reported = [&](const Strings& lines) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with(prefix) && line.ends_with("; the envelope remains on disk");
      });
    };

    // The clock does not move between cases, and the last two share the file name valid.json and
    // the cause. Both must still be reported at once, so the file name alone cannot decide whether
    // a failure was already logged.
    Strings lines;
    EXPECT_EQ(intake(path, lines), Outcome::invalidEnvelope()) << testCase.label;
    EXPECT_EQ(reported(lines), 1) << testCase.label;
    clock.advance(299s);
    EXPECT_EQ(intake(path, lines), Outcome::invalidEnvelope()) << testCase.label;
    EXPECT_EQ(reported(lines), 0) << testCase.label;
    // Makes 300 seconds since the first report, the first moment at which the same failure is
    // written again. The suppressed attempt at 299 seconds must not restart the interval.
    clock.advance(1s);
    EXPECT_EQ(intake(path, lines), Outcome::invalidEnvelope()) << testCase.label;
    EXPECT_EQ(reported(lines), 1) << testCase.label;

    EXPECT_EQ(platform::readWholeFileIfPresent(path).value_or(""), before) << testCase.label;
    EXPECT_EQ(itemCount(), "0") << testCase.label;
    // The folder must not even exist, which shows that the envelope is refused before anything is
    // prepared for a safety copy.
    EXPECT_FALSE(fs::exists(safetyFolder())) << testCase.label;
  }
  EXPECT_TRUE(fs::exists(elsewhere / "valid.json"));
}

TEST_F(ClipIntake, TheFailureLogWritesAKeysMessageOnceInFiveMinutesAndANewMessageAtOnce) {
  // Captures the output of a single call, so each expectation below is about that call alone.
  const auto logged = [this](const std::string& key, const std::string& message) {
    captureOutput();
    onMain([&] { coordinator->logBrowserClipFailure(key, message); });
    return output();
  };
  EXPECT_EQ(logged("k", "first"), Strings{failureLine("first")});
  clock.advance(299s);
  EXPECT_TRUE(logged("k", "first").empty());
  // The interval is kept per key: the same text under another key is written although "k" is still
  // silent.
  EXPECT_EQ(logged("other", "first"), Strings{failureLine("first")});
  EXPECT_EQ(logged("k", "second"), Strings{failureLine("second")});
  clock.advance(1s);
  // The new message's time counts now.
  EXPECT_TRUE(logged("k", "second").empty());
  // At 300 seconds the last message of "k" is "second", so "first" counts as new. "second",
  // written at 299 seconds, is one second old and was held back just before.
  EXPECT_EQ(logged("k", "first"), Strings{failureLine("first")});
  clock.advance(300s);
  // "first" was last written at 300 seconds and the clock now stands at 600, so exactly five
  // minutes are enough.
  EXPECT_EQ(logged("k", "first"), Strings{failureLine("first")});
}

TEST_F(ClipIntake, TheAcknowledgementDeletesTheEnvelopeOnlyWhileTheRunIsCurrent) {
  struct Case {
    const char* label;
    // Called through beforeAcknowledge, when the row is already stored and verified but the
    // envelope not yet deleted.
    std::function<void(const fs::path& envelope)> meanwhile;
    Outcome::Kind expected;
    std::string stage;
    std::string line;
    bool envelopeStays;
  };
  // An envelope that is already gone counts as acknowledged, since the aim of the deletion is met.
  // One that cannot be deleted may be tried again, while an ended run is stale and leaves its
  // envelope without asking for a retry.
  const std::vector<Case> cases = {
      {"the envelope went meanwhile", [](const fs::path& envelope) { fs::remove(envelope); },
       Outcome::Kind::success, "", infoLine("Browser Clips acknowledged ack.json after verified ingest"),
       false},
      {"the envelope cannot be deleted",
       [](const fs::path& envelope) {
         // A folder with something in it takes the envelope's place, and a plain remove refuses a
         // folder that is not empty. An empty one would be deleted and the case would succeed.
         fs::remove(envelope);
         fs::create_directories(envelope / "inside");
       },
       Outcome::Kind::retryableFailure, "envelope-delete",
       failureLine("Browser Clips ingested " + stableIdOf(kPage) + " but could not delete ack.json: "), true},
      // Last: the run stays ended.
      {"the run ended", [this](const fs::path&) { invalidateRun(); }, Outcome::Kind::stale, "",
       infoLine("Browser Clips retained stale envelope ack.json without retry classification"), true},
  };
  for (const Case& testCase : cases) {
    const fs::path envelope = writeClip("ack.json", clip(kPage, "Text"));
    beforeAcknowledge = [&] { testCase.meanwhile(envelope); };
    Strings lines;
    const Outcome outcome = intake(envelope, lines);
    // The hook refers to this round's case and envelope, so it must not outlive the round.
    beforeAcknowledge = nullptr;

    EXPECT_EQ(outcome.kind, testCase.expected) << testCase.label;
    EXPECT_EQ(outcome.stage, testCase.stage) << testCase.label;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.starts_with(testCase.line); }),
              1)
        << testCase.label;
    // The row stays whatever became of the envelope.
    EXPECT_EQ(itemCount(), "1") << testCase.label;
    EXPECT_EQ(fs::exists(envelope), testCase.envelopeStays) << testCase.label;
    // One case leaves a folder with an entry under the envelope's name, which needs remove_all.
    // The name and the table must both be free before the next round writes ack.json and expects
    // one row.
    fs::remove_all(envelope);
    exec("DELETE FROM items");
  }
}

TEST_F(ClipIntake, ARunEndedBeforeTheWriteWritesNothingButTheSafetyCopy) {
  // The run ends before the intake begins, unlike in the acknowledgement test, where the row is
  // already stored by then.
  invalidateRun();
  const fs::path envelope = writeClip("stale.json", clip(kPage, "Text"));
  EXPECT_EQ(intake(envelope), Outcome::stale());
  EXPECT_EQ(itemCount(), "0");
  // The safety copy is written before the run is checked, so it is there even though the database
  // got nothing.
  EXPECT_TRUE(fs::exists(safetyFile(kPage)));
  EXPECT_TRUE(fs::exists(envelope));
  // Lets any queued work come out first; otherwise an empty call list would prove little.
  manual.runUntilIdle();
  EXPECT_TRUE(pipeline.calls.empty());
}

TEST(BrowserClipsTransferError, DescribesItselfAsTheUserReadsIt) {
  using Error = BrowserClipsTransferError;
  // The inherited what() must give the same text as errorDescription, so code that catches a plain
  // std::exception reports the same words.
  EXPECT_STREQ(Error::ioError("x").what(), "x");
  // The text of an I/O error is passed on as given, colon included, with no prefix added.
  EXPECT_EQ(Error::ioError("disk: full").errorDescription(), "disk: full");
  EXPECT_EQ(Error::chromeSourceMissing().errorDescription(), "Browser Clips source is not configured.");
  EXPECT_EQ(Error::invalidFolder().errorDescription(), "Please choose a valid folder.");
  EXPECT_EQ(Error::lifecycleStale().errorDescription(),
            "The Browser Clips source changed while the operation was running. No retry was scheduled.");
  // Callers can tell the stale case by its kind, without comparing the message.
  EXPECT_EQ(Error::lifecycleStale().kind(), Error::Kind::lifecycleStale);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
