// Finishing items without usable text through the program's stage work over a real library file:
// the batch under each request's run token, what one finished image stores (with the user's tag
// kept), the requests that change nothing, a failure that rolls back one request only, and the
// notices and log lines that follow.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/settings/LanguageSettings.h"
#include "database/ItemNotifications.h"
#include "database/processing/ProcessingTestSupport.h"
#include "pipeline/ProductionStageWorkTestSupport.h"
#include "pipeline/StageExecutionTestSupport.h"
#include "support/PrintedLines.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::anyLineContains;
using testing_support::linesContaining;
using testing_support::PipelineItemSeed;
using testing_support::ProductionStageWorkWorld;
using Family = NoContentDisposition::Family;
using State = PipelineProcessingState;

// The SQL literals, the trigger condition and the expected log texts below spell this id out as 5
// or #5, so a new value has to be changed there too.
constexpr std::int64_t kItem = 5;
constexpr std::int64_t kOther = 6;
// What failureOf shows for an item the finalisation left alone.
constexpr const char* kUntouched = "0|NULL|NULL|NULL|NULL";

// Builds a seed in the default state, whose row reads as kUntouched until something finishes it.
// The content is empty unless a case passes a placeholder such as the pending OCR text, and the
// file path is what tells a note, mail, image or page apart. The default source belongs with
// folderToken, which request() attaches; an item of another source needs its own token.
PipelineItemSeed emptyItem(std::int64_t id, const std::string& filepath, std::string content = "",
                           std::int64_t source = 1) {
  PipelineItemSeed seed;
  seed.id = id;
  seed.source = source;
  seed.content = std::move(content);
  seed.metadata = nlohmann::json{{"filepath", filepath}};
  return seed;
}

// Runs the real stage work against a database file and checks three traces of it: the outcome it
// returns, the rows it leaves, and the notices and log lines it emits. Tests seed items, call
// finalize or finalizePrinting, and then read the rows back through steps and failureOf. Notices
// and recorded steps pile up within one test, so a test that loops over cases must clear what it
// compares.
class NoContentFinalizationTest : public ::testing::Test, protected ProductionStageWorkWorld {
 protected:
  // SQLite fires this trigger for every update that sets processing_state, including one made by a
  // test or by another trigger. Its insert belongs to the same transaction as the update, so a
  // rolled-back request leaves no steps behind.
  NoContentFinalizationTest() {
    // Every state change is recorded, so the walk to complete shows one step at a time.
    exec(
        "CREATE TABLE steps(id INTEGER PRIMARY KEY, item INTEGER, f INTEGER, t INTEGER);"
        "CREATE TRIGGER record_step AFTER UPDATE OF processing_state ON items BEGIN INSERT INTO "
        "steps(item, f, t) VALUES (new.id, old.processing_state, new.processing_state); END");
  }

  NoContentFinalizationRequest request(std::int64_t id, Family family) { return {id, family, folderToken}; }

  // The lambda holds its own copy of the list, and drive receives the lambda, so the requests do
  // not depend on this function's parameter while the coroutine runs. If drive yields no value,
  // the caller gets a default-constructed outcome.
  NoContentFinalizationBatchOutcome finalize(std::vector<NoContentFinalizationRequest> requests) {
    std::function<asio::awaitable<NoContentFinalizationBatchOutcome>()> operation = [this, requests] {
      return work->finalizeNoContentBatch(*orchestrator, requests);
    };
    return drive(std::move(operation)).value_or(NoContentFinalizationBatchOutcome{});
  }
  // The same, with what was printed meanwhile.
  std::vector<std::string> finalizePrinting(std::vector<NoContentFinalizationRequest> requests,
                                            NoContentFinalizationBatchOutcome& outcome) {
    // The return value carries the printed lines, so the outcome comes back through the reference.
    // The list is moved into finalize, which means the callback can use it only once.
    return testing_support::printedLines([&] { outcome = finalize(std::move(requests)); });
  }

  // Joins the recorded changes of one item into text such as "0>1 1>2". The inner query sorts by
  // step id before the outer one concatenates. group_concat over no rows gives NULL, which
  // COALESCE turns into 'none' so that the string is never a NULL result.
  std::string steps(std::int64_t id) {
    return query(
        "SELECT COALESCE(group_concat(f || '>' || t, ' '), 'none') FROM (SELECT f, t FROM steps "
        "WHERE item = " +
        std::to_string(id) + " ORDER BY id)");
  }
  // In SQL, joining anything to NULL gives NULL, so one unset column would wipe out the whole
  // line. quote() prevents that by writing NULL as a word, and it puts text in single quotes,
  // which is why the expected strings contain them.
  std::string failureOf(std::int64_t id) {
    return query(
        "SELECT processing_state || '|' || quote(failed_at_stage) || '|' || quote(failure_kind) || "
        "'|' || quote(failure_reason) || '|' || quote(title_model) FROM items WHERE id = " +
        std::to_string(id));
  }

  // Read from the same defaults the world uses, so the expectations follow the configured language
  // instead of fixing one.
  std::string language() { return std::string(rawValue(LanguageSettings::current(defaults))); }

  // As a member it is in place before the constructor body runs and lasts for the whole test, so
  // the log lines the tests search for are printed at full level. It is destroyed before the base
  // world.
  testing_support::ScopedLogLevel fullLog{LogLevel::full};
};

// ---- The batch and its notices ----------------------------------------------------------------------

TEST_F(NoContentFinalizationTest, AnEmptyListAnswersAnEmptyOutcomeAndPostsNothing) {
  const NoContentFinalizationBatchOutcome outcome = finalize({});
  EXPECT_TRUE(outcome.finalized.empty());
  EXPECT_EQ(outcome.staleOrNoopCount, 0);
  EXPECT_EQ(outcome.persistenceFailureCount, 0);
  EXPECT_TRUE(notices.empty());
  // A batch that finishes something leaves a "progress" entry here, as the next test shows.
  // Checking the posted notices alone would miss one that is still waiting.
  EXPECT_TRUE(state().pendingNotifications.empty());
}

// Both items share a source and a token, so the notices are grouped: one mutation notice with a
// changedCount of 2, not two notices of 1. The finished items keep the order of the requests.
TEST_F(NoContentFinalizationTest, TwoItemsOfOneSourceAreAnnouncedOnceWithTheirToken) {
  addItems({emptyItem(kItem, "/Notes/a.md"), emptyItem(kOther, "/Notes/b.md")});
  const NoContentFinalizationBatchOutcome outcome =
      finalize({request(kItem, Family::generic), request(kOther, Family::generic)});

  ASSERT_EQ(outcome.finalized.size(), 2U);
  EXPECT_EQ(outcome.finalized[0].item.id, kItem);
  EXPECT_EQ(outcome.finalized[1].item.id, kOther);
  EXPECT_EQ(outcome.finalized[1].disposition, NoContentDisposition::genericWithoutText());
  const std::vector<Notice> mutated = noticesNamed(quorvelItemsMutated);
  ASSERT_EQ(mutated.size(), 1U);
  EXPECT_TRUE(mutated[0].onMainQueue);
  // The whole object is compared, so an added or missing key fails too. The lifecycle generation
  // has to be the one from the request's token.
  EXPECT_EQ(mutated[0].userInfo, (nlohmann::json{{"namespace", "pipeline:no-content"},
                                                 {"setId", kSetId},
                                                 {"sourceId", kFolderSource},
                                                 {"sourceLifecycleGeneration", folderToken.sourceGeneration},
                                                 {"reason", "noContentFinalized"},
                                                 {"changedCount", 2},
                                                 {"requiresSnapshotReload", true}}));
  // The progress notice is due, and the watchdog sees progress.
  EXPECT_TRUE(state().pendingNotifications.contains("progress"));
  // State 8 is the completed state. The stage is 0 here, while an image that ran out of retries
  // gets -1, so the two kinds of finish can be told apart in the row.
  EXPECT_EQ(failureOf(kOther), "8|0|2|'No text content (no chunks)'|'No text content'");
}

// The expected title and tags come from the disposition itself, so the test checks that notices
// and disposition agree and need not change when the wording does.
TEST_F(NoContentFinalizationTest, EachFinishedItemAnnouncesTheTitleTagsAndSummaryItsRowShows) {
  addItems({emptyItem(kItem, "/Notes/a.md"), emptyItem(kOther, "/Notes/b.md")});
  finalize({request(kItem, Family::generic), request(kOther, Family::generic)});

  const NoContentDisposition disposition = NoContentDisposition::genericWithoutText();
  const struct {
    std::string_view name;
    nlohmann::json extra;
  } expected[] = {
      {quorvelDidUpdateModelTitle, {{"title", std::string(disposition.title())}}},
      {quorvelNoteTagsUpdated, {{"tags", disposition.tags()}}},
      {quorvelNoteSummaryUpdated, {{"hasSummary", true}, {"lang", language()}}},
  };
  for (const auto& [name, extra] : expected) {
    const std::vector<Notice> posted = noticesNamed(name);
    ASSERT_EQ(posted.size(), 2U) << name;
    for (std::size_t i = 0; i < posted.size(); ++i) {
      // The notices of one name come in request order, so index 0 belongs to kItem and index 1 to
      // kOther. update() then adds the keys that only this kind of notice has to the three they
      // share.
      nlohmann::json userInfo{{"itemId", i == 0 ? kItem : kOther},
                              {"filepath", i == 0 ? "/Notes/a.md" : "/Notes/b.md"},
                              {"processingGeneration", state().processingGeneration}};
      userInfo.update(extra);
      EXPECT_EQ(posted[i].userInfo, userInfo) << name;
      EXPECT_TRUE(posted[i].onMainQueue) << name;
    }
  }
}

TEST_F(NoContentFinalizationTest, AGlobalInternalSourcesItemsAreFinishedWithoutAnItemsMutatedNotice) {
  addItem(emptyItem(kItem, "/Docs/a.md", "", kHelpSource));
  // The request is written out because request() would attach the folder's token, which does not
  // belong to this source. The item is finished as usual; only the mutation notice is left out.
  const NoContentFinalizationBatchOutcome outcome = finalize({{kItem, Family::generic, helpToken}});
  EXPECT_EQ(outcome.finalized.size(), 1U);
  EXPECT_TRUE(noticesNamed(quorvelItemsMutated).empty());
}

TEST_F(NoContentFinalizationTest, MailAndTranscriptItemsAnnounceTheirCompletionAndImagesDoNot) {
  struct Case {
    std::string name;
    PipelineItemSeed seed;
    Family family;
    std::string reason;
    bool announced;
  };
  // The transcript case needs both the placeholder content and the metadata flag set below.
  PipelineItemSeed video = emptyItem(kItem, "/Notes/clip.webloc", "[YouTube transcript unavailable]");
  video.metadata["isYouTubeVideo"] = true;
  const std::vector<Case> cases = {
      {"mail", emptyItem(kItem, "/Mail/1.emlx"), Family::mail, "Mail body empty (no chunks)", true},
      {"video", video, Family::transcript, "Transcript unavailable", true},
      {"image", emptyItem(kItem, "/Pictures/scan.png"), Family::image, "OCR returned no text", false},
  };
  for (const Case& c : cases) {
    // Each case reuses item 5, so the former row must go before the next insert. The notices are
    // cleared as well, or the image case, which expects none, would count those of the mail and
    // the video.
    exec("DELETE FROM items");
    notices.clear();
    addItem(c.seed);
    NoContentFinalizationBatchOutcome outcome;
    const std::vector<std::string> lines = finalizePrinting({request(kItem, c.family)}, outcome);
    EXPECT_EQ(outcome.finalized.size(), 1U) << c.name;
    EXPECT_TRUE(anyLineContains(lines, "Completing item #5 with no-content defaults (" + c.reason + ")"))
        << c.name;
    const std::vector<Notice> complete = noticesNamed(quorvelItemProcessingComplete);
    // A fatal check, so that complete[0] is not read from an empty list.
    ASSERT_EQ(complete.size(), c.announced ? 1U : 0U) << c.name;
    if (c.announced) {
      EXPECT_EQ(complete[0].userInfo["itemId"], kItem) << c.name;
    }
  }
}

// ---- What a finished image stores --------------------------------------------------------------------

TEST_F(NoContentFinalizationTest, AnImageStillWaitingForRecognitionIsFinishedOnlyAtTenRetries) {
  // Starts one retry short of the limit of ten. The retry date is set only so that the end of the
  // test can see it cleared, and the two tags show which kind survives.
  PipelineItemSeed image = emptyItem(kItem, "/Pictures/scan.png", "[Image - OCR pending]");
  image.embeddingRetryCount = 9;
  image.embeddingNotBefore = 1'900'000'000;
  addItem(image);
  addTag(kItem, "C", "explicit");
  addTag(kItem, "old", "llm");

  const NoContentFinalizationBatchOutcome early = finalize({request(kItem, Family::image)});
  // At nine retries recognition may still deliver text, so the request counts as a no-op and the
  // row stays as it was.
  EXPECT_TRUE(early.finalized.empty());
  EXPECT_EQ(early.staleOrNoopCount, 1);
  EXPECT_EQ(failureOf(kItem), kUntouched);

  // Only the retry count changes between the two calls, so the different result can come from
  // nothing else.
  exec("UPDATE items SET embedding_retry_count = 10 WHERE id = 5");
  const NoContentFinalizationBatchOutcome outcome = finalize({request(kItem, Family::image)});
  ASSERT_EQ(outcome.finalized.size(), 1U);
  EXPECT_EQ(outcome.finalized[0].disposition, NoContentDisposition::imageWithoutText(true));
  EXPECT_EQ(failureOf(kItem), "8|-1|2|'OCR exhausted retries without text'|'Image without text'");
  // The item passes through every state from 0 to 8, one update at a time. A direct jump would be
  // recorded as "0>8" and fail here.
  EXPECT_EQ(steps(kItem), "0>1 1>2 2>3 3>4 4>5 5>6 6>7 7>8");
  EXPECT_EQ(query("SELECT lang || '|' || inputs_hash || '|' || summary || '|' || quote(confidence) FROM "
                  "item_summaries WHERE item_id = 5"),
            language() + "|no-content-image|No text content detected after OCR retries|NULL");
  // Only the model's tags are replaced.
  EXPECT_EQ(testing_support::itemTagLinks(db.file(), kItem), "C:explicit:NULL,no-text-content:llm:0.8");
  // Finishing also resets the retry bookkeeping: the count goes from 10 to 0 and the date from its
  // seeded value to NULL.
  EXPECT_EQ(query("SELECT embedding_retry_count || '|' || quote(embedding_retry_not_before) FROM items WHERE "
                  "id = 5"),
            "0|NULL");
}

// ---- Requests that change nothing, and failures ------------------------------------------------------

TEST_F(NoContentFinalizationTest, ARequestWhoseItemNoLongerQualifiesWritesNothingAndNotesNoRejection) {
  // Both cases are asked for as images but no longer fit: one is now an HTML page, and the other
  // has a chunk again and so has text to work with.
  struct Case {
    std::string name;
    PipelineItemSeed seed;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"now a page", emptyItem(kItem, "/Pages/a.html"), false},
      {"chunks again", emptyItem(kItem, "/Pictures/scan.png"), true},
  };
  for (const Case& c : cases) {
    // Both tables are emptied because the cases share one id, and a chunk left behind would count
    // as text of the next item 5.
    exec("DELETE FROM chunks; DELETE FROM items");
    addItem(c.seed);
    if (c.chunked) addChunk(kItem);
    NoContentFinalizationBatchOutcome outcome;
    const std::vector<std::string> lines = finalizePrinting({request(kItem, Family::image)}, outcome);
    EXPECT_TRUE(outcome.finalized.empty()) << c.name;
    EXPECT_EQ(outcome.staleOrNoopCount, 1) << c.name;
    EXPECT_EQ(outcome.persistenceFailureCount, 0) << c.name;
    EXPECT_EQ(failureOf(kItem), kUntouched) << c.name;
    // The token is still valid, so this is an ordinary no-op and not a rejection. Both raise
    // staleOrNoopCount, and only the log tells them apart.
    EXPECT_FALSE(anyLineContains(lines, "stale mutation rejected")) << c.name;
    EXPECT_TRUE(noticesNamed(quorvelItemsMutated).empty()) << c.name;
  }
}

TEST_F(NoContentFinalizationTest, AStaleTokenWritesNothingAndNotesOneRejection) {
  addItem(emptyItem(kItem, "/Notes/a.md"));
  // Invalidating the source after folderToken was taken makes the token outdated, while the item
  // itself still qualifies. The refusal can therefore only come from the token.
  registry.invalidateSource(kFolderSource, "folder:notes", kSetId, {SourceRunDomain::pipeline}, "test");
  NoContentFinalizationBatchOutcome outcome;
  const std::vector<std::string> lines = finalizePrinting({request(kItem, Family::generic)}, outcome);
  EXPECT_TRUE(outcome.finalized.empty());
  EXPECT_EQ(outcome.staleOrNoopCount, 1);
  EXPECT_EQ(failureOf(kItem), kUntouched);
  // Exactly one line, so a rejection is neither silent nor reported twice.
  EXPECT_EQ(linesContaining(lines, "operation=pipeline.finalize-no-content"), 1);
  EXPECT_TRUE(notices.empty());
}

// The trigger fires when the finalisation writes last_indexed for item 5 and moves that item to
// state 3, so the walk to complete no longer finds the state it expects. Item 6 does not match the
// trigger's condition and goes through within the same batch.
TEST_F(NoContentFinalizationTest, AnItemThatMovesOnDuringTheWriteRollsBackAloneAndTheNextIsApplied) {
  addItems({emptyItem(kItem, "/Notes/a.md"), emptyItem(kOther, "/Notes/b.md")});
  // A summary run claims item 5 between the evidence read and the failure mark.
  exec(
      "CREATE TRIGGER claim_first BEFORE UPDATE OF last_indexed ON items WHEN new.id = 5 BEGIN "
      "UPDATE items SET processing_state = 3 WHERE id = 5; END");
  NoContentFinalizationBatchOutcome outcome;
  const std::vector<std::string> lines =
      finalizePrinting({request(kItem, Family::generic), request(kOther, Family::generic)}, outcome);
  EXPECT_EQ(outcome.persistenceFailureCount, 1);
  EXPECT_TRUE(outcome.hasPersistenceFailure());
  ASSERT_EQ(outcome.finalized.size(), 1U);
  EXPECT_EQ(outcome.finalized[0].item.id, kOther);
  EXPECT_TRUE(anyLineContains(lines, "No-content bookkeeping failed for item #5: "));
  EXPECT_TRUE(anyLineContains(lines, "item changed processing state before no-content completion"));
  // Rolled back whole: the trigger's own change went with it.
  EXPECT_EQ(failureOf(kItem), kUntouched);
  // No summary remains either, so a failed request does not leave a half-finished item.
  EXPECT_EQ(testing_support::itemSummaryRows(db.file(), kItem), "none");
  EXPECT_EQ(failureOf(kOther), "8|0|2|'No text content (no chunks)'|'No text content'");
  // Only the applied item is counted: two were requested, one failed, and the notice says 1.
  EXPECT_EQ(noticesNamed(quorvelItemsMutated).at(0).userInfo["changedCount"], 1);
}

// ---- One item ----------------------------------------------------------------------------------------

TEST_F(NoContentFinalizationTest, OneItemIsSeenAsAppliedOrStaleOrNoop) {
  addItem(emptyItem(kItem, "/Mail/1.emlx"));
  // Read once and passed to both calls, so on the second call this copy still shows the unfinished
  // item. That call can answer staleOrNoop only by looking at the stored row.
  const Item item = storedItem(kItem);
  auto once = [&] {
    std::function<asio::awaitable<NoContentFinalizationOutcome>()> operation = [this, item] {
      return work->finalizeNoContent(*orchestrator, item, NoContentDisposition::mailWithoutText(),
                                     folderToken);
    };
    // With no result from drive, the fallback is a failure, which neither expectation below would
    // accept as a pass.
    return drive(std::move(operation)).value_or(NoContentFinalizationOutcome::persistenceFailed());
  };
  const NoContentFinalizationOutcome applied = once();
  EXPECT_EQ(applied.kind, NoContentFinalizationOutcome::Kind::applied);
  ASSERT_TRUE(applied.result.has_value());
  EXPECT_EQ(applied.result->item.id, kItem);
  // Finished already: nothing to do.
  EXPECT_EQ(once().kind, NoContentFinalizationOutcome::Kind::staleOrNoop);
}

TEST_F(NoContentFinalizationTest, TheDispositionIsReadFreshFromTheStore) {
  PipelineItemSeed image = emptyItem(kItem, "/Pictures/scan.png", "[Image - OCR pending]");
  image.embeddingRetryCount = 10;
  addItem(image);
  // The operation's own answer is optional, so drive wraps one optional in another. value_or
  // flattens them, and no result reads the same as no disposition.
  auto disposition = [&](Item item) {
    std::function<asio::awaitable<std::optional<NoContentDisposition>>()> operation = [this, item] {
      return work->noContentDispositionForBookkeeping(*orchestrator, item);
    };
    return drive(std::move(operation)).value_or(std::nullopt);
  };
  // The caller's copy says ordinary text; the store's row decides.
  Item stale = storedItem(kItem);
  stale.content = "Some text";
  EXPECT_EQ(disposition(stale), NoContentDisposition::imageWithoutText(true));
  // One retry below the limit, the stored image is still waiting for recognition and has no
  // disposition yet. The caller's copy has not changed since the call above, so the new answer
  // comes from the row.
  exec("UPDATE items SET embedding_retry_count = 9 WHERE id = 5");
  EXPECT_EQ(disposition(stale), std::nullopt);
  Item withoutId = stale;
  withoutId.id.reset();
  EXPECT_EQ(disposition(withoutId), std::nullopt);
  exec("DELETE FROM items");
  EXPECT_EQ(disposition(stale), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
