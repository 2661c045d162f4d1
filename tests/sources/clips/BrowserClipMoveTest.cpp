// Moving Browser Clips to another Set: the AI policy, the destination's preparation, the one
// transaction that commits every move and the reset together or nothing, and the safety copies
// carried along afterwards, on a real database file and real safety folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/diagnostics/PlatformError.h"
#include "database/DBWriteError.h"
#include "sources/clips/BrowserClipMove.h"
#include "support/BrowserClipMoveWorld.h"
#include "support/PrintedLines.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::BrowserClipMoveWorld;
using testing_support::StoredMoveClip;
using Decision = BrowserClipMoveAIPolicy::Decision;
using State = PipelineProcessingState;

// The model counts only when both Sets are online: a to b resets the summary there and nothing in
// mixed mode. A different language resets from the summary when both are online, but from the
// embeddings when both are mixed. A change of mode in either direction resets from the embeddings,
// even with equal language and model.
TEST(BrowserClipMoveAIPolicy, ResetsOnlyWhereTheSetsDiffer) {
  // Any two different options would do: the table only needs one pair that is equal and one that
  // differs. The cases hold pointers to them, since a struct with reference members could not be
  // assigned.
  const RemoteModelOption& a = RemoteModelOption::deepSeekHigh();
  const RemoteModelOption& b = RemoteModelOption::grokHigh();
  using M = AIOperationalMode;
  using L = AILanguage;
  struct Case {
    M sourceMode, destMode;
    L sourceLang, destLang;
    const RemoteModelOption* sourceModel;
    const RemoteModelOption* destModel;
    Decision expected;
  };
  const std::vector<Case> cases = {
      {M::online, M::online, L::en, L::en, &a, &a, Decision::noReset()},
      {M::online, M::online, L::en, L::en, &a, &b, Decision::resetFrom(PipelineStage::summary)},
      {M::online, M::online, L::en, L::de, &a, &a, Decision::resetFrom(PipelineStage::summary)},
      {M::mixed, M::mixed, L::en, L::en, &a, &b, Decision::noReset()},
      {M::mixed, M::mixed, L::en, L::de, &a, &a, Decision::resetFrom(PipelineStage::embeddings)},
      {M::online, M::mixed, L::en, L::en, &a, &a, Decision::resetFrom(PipelineStage::embeddings)},
      {M::mixed, M::online, L::en, L::en, &a, &a, Decision::resetFrom(PipelineStage::embeddings)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The arguments go in pairs, source before destination, but languages come before modes here
    // while the table lists modes first. Keep that in mind when adding a row.
    EXPECT_EQ(BrowserClipMoveAIPolicy::resolve(c.sourceLang, c.destLang, c.sourceMode, c.destMode,
                                               *c.sourceModel, *c.destModel),
              c.expected)
        << "case " << i;
  }
  // A summary reset only makes sense for an item that already has its embeddings. One that is
  // pending or still embedding has yet to reach the summary stage and will do so under the new Set
  // anyway. An embeddings reset takes the pending item as well.
  EXPECT_FALSE(BrowserClipMoveAIPolicy::shouldResetItem(State::pending, PipelineStage::summary));
  EXPECT_FALSE(BrowserClipMoveAIPolicy::shouldResetItem(State::embeddingInProgress, PipelineStage::summary));
  EXPECT_TRUE(BrowserClipMoveAIPolicy::shouldResetItem(State::embeddingsComplete, PipelineStage::summary));
  EXPECT_TRUE(BrowserClipMoveAIPolicy::shouldResetItem(State::complete, PipelineStage::summary));
  EXPECT_TRUE(BrowserClipMoveAIPolicy::shouldResetItem(State::pending, PipelineStage::embeddings));
}

// Works on a real database with two Sets. Clips start in "home" and move to "work", which has no
// Browser Clips source until a test adds one or the move registers it.
class BrowserClipMoveTransaction : public ::testing::Test, protected BrowserClipMoveWorld {
 protected:
  void SetUp() override {
    addSet("home", "Home");
    addSet("work", "Work");
    homeSource = addClipsSource("home");
  }

  // Names the clip by row id and stable id together with the Set it leaves. The stable id is
  // passed apart from the row id so that a test can hand over a pair that does not match the
  // stored row.
  BrowserClipMoveCandidate candidate(std::int64_t itemId, const std::string& stableId) {
    return {itemId, stableId, "home"};
  }
  // Runs the transaction on the write queue, as its caller must provide, and lets its exceptions
  // through to the test. The clip folder decides what happens when "work" has no source: with a
  // path the move may register one, with std::nullopt it must refuse. The default path serves only
  // as that permission in these tests.
  MoveBrowserClipsDBResult move(
      const std::vector<BrowserClipMoveCandidate>& candidates, Decision decision,
      std::optional<std::filesystem::path> clipFolder = std::filesystem::path("/tmp")) {
    return db.onWriteQueue([&] {
      return moveBrowserClipsTransaction(db.db(), clipsNamespace("work"), "work", clipFolder, candidates,
                                         decision);
    });
  }
  // Gives the row id as text, or an empty string when the destination has no source; the tests
  // rely on both answers.
  std::string destinationSourceId() {
    return query("SELECT id FROM sources WHERE namespace = 'browser-clips:work'");
  }

  // Row id of the active source in "home", set again in SetUp for each test.
  std::int64_t homeSource = 0;
};

// Two clips are offered and "b" already exists in the destination. The result must name only "a"
// as moved and count "b" as skipped, and "b" must remain in "home" instead of being deleted or
// merged.
TEST_F(BrowserClipMoveTransaction, MovesTheNewClipsAndLeavesDuplicatesInTheirSet) {
  // The false makes the source inactive, which the last expectation of this test depends on.
  const std::int64_t workSource = addClipsSource("work", false);
  const std::int64_t a = addItem(homeSource, {.stableId = "a", .aiTitle = "Title A"});
  const std::int64_t b = addItem(homeSource, {.stableId = "b"});
  addItem(workSource, {.stableId = "b"});

  const MoveBrowserClipsDBResult result = move({candidate(a, "a"), candidate(b, "b")}, Decision::noReset());

  EXPECT_EQ(result.moved, std::vector<BrowserClipMoveCandidate>{candidate(a, "a")});
  EXPECT_EQ(result.skippedDuplicates, 1);
  EXPECT_EQ(result.strippedAI, 0);
  EXPECT_EQ(sourceOf(a), std::to_string(workSource));
  EXPECT_EQ(sourceOf(b), std::to_string(homeSource));
  // Without a reset the model's title travels with the clip. The namespace stored inside the
  // metadata must follow the new source, though, or the row would contradict itself.
  EXPECT_EQ(query("SELECT title_model FROM items WHERE id = " + std::to_string(a)), "Title A");
  EXPECT_EQ(
      query("SELECT json_extract(metadata_json, '$.namespace') FROM items WHERE id = " + std::to_string(a)),
      "browser-clips:work");
  // The destination's source was inactive: the move switched it on.
  EXPECT_EQ(query("SELECT is_active FROM sources WHERE id = " + std::to_string(workSource)), "1");
}

// The destination is prepared before the clips are looked at, so its source is there and active
// even when the move ends with nothing moved.
TEST_F(BrowserClipMoveTransaction, AllDuplicatesMoveNothingButLeaveTheDestinationCreatedAndActive) {
  const std::int64_t a = addItem(homeSource, {.stableId = "a"});
  // Without a destination source yet: the clip folder lets the move register one.
  const MoveBrowserClipsDBResult first = move({}, Decision::noReset());
  EXPECT_TRUE(first.moved.empty());
  ASSERT_FALSE(destinationSourceId().empty());
  // The duplicate can only be added now, because the source it belongs to was created by the
  // first, empty move.
  addItem(std::stoll(destinationSourceId()), {.stableId = "a"});

  const MoveBrowserClipsDBResult result = move({candidate(a, "a")}, Decision::noReset());
  EXPECT_TRUE(result.moved.empty());
  EXPECT_EQ(result.skippedDuplicates, 1);
  EXPECT_EQ(sourceOf(a), std::to_string(homeSource));
  EXPECT_EQ(
      query("SELECT type || '|' || is_active || '|' || set_id || '|' || display_name FROM sources WHERE "
            "namespace = 'browser-clips:work'"),
      "chrome|1|work|Browser Clips");
}

// Four clips in four states. The move first settles work in progress: 1 goes back to 0 and 3 back
// to 2. The reset then asks each item for its settled state, so "done" and "summarising" are reset
// and end at 2, while "waiting" and "embedding" stay at 0. That gives 4 moved and 2 stripped.
TEST_F(BrowserClipMoveTransaction, ASummaryResetSparesItemsWithoutEmbeddingsAndCountsTheRest) {
  const std::int64_t done =
      addItem(homeSource, {.stableId = "done", .aiTitle = "T", .summaries = {{"en", "S"}}});
  const std::int64_t waiting = addItem(homeSource, {.stableId = "waiting", .processingState = 0});
  // Embedding in progress falls back to pending during the move: the reset then spares it too.
  const std::int64_t embedding = addItem(homeSource, {.stableId = "embedding", .processingState = 1});
  // Summary in progress falls back to embeddingsComplete, which the reset covers.
  const std::int64_t summarising = addItem(homeSource, {.stableId = "summarising", .processingState = 3});

  const MoveBrowserClipsDBResult result =
      move({candidate(done, "done"), candidate(waiting, "waiting"), candidate(embedding, "embedding"),
            candidate(summarising, "summarising")},
           Decision::resetFrom(PipelineStage::summary));

  EXPECT_EQ(result.moved.size(), 4u);
  EXPECT_EQ(result.strippedAI, 2);
  EXPECT_EQ(stateOf(done), "2");
  EXPECT_EQ(stateOf(waiting), "0");
  EXPECT_EQ(stateOf(embedding), "0");
  EXPECT_EQ(stateOf(summarising), "2");
  // The reset leaves NULL in the column, not an empty text; COALESCE turns it into a word that can
  // be compared.
  EXPECT_EQ(query("SELECT COALESCE(title_model, 'none') FROM items WHERE id = " + std::to_string(done)),
            "none");
  EXPECT_EQ(query("SELECT COUNT(*) FROM item_summaries WHERE item_id = " + std::to_string(done)), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks WHERE item_id = " + std::to_string(done)), "1")
      << "a summary reset keeps the embeddings";
  // The transition row is the lasting trace of why the item went back, so both the actor and the
  // exact reason are fixed here.
  EXPECT_EQ(query("SELECT actor || '|' || reason FROM pipeline_transitions WHERE item_id = " +
                  std::to_string(done)),
            "sources_coordinator|Moved to Set with different AI settings");
}

// "waiting" is already pending and would be spared by a summary reset; here it is covered too. For
// "done" the difference to the test above is that its chunks go as well and its state falls to 0
// instead of 2.
TEST_F(BrowserClipMoveTransaction, AnEmbeddingsResetCoversEveryMovedItem) {
  const std::int64_t done = addItem(homeSource, {.stableId = "done"});
  const std::int64_t waiting = addItem(homeSource, {.stableId = "waiting", .processingState = 0});
  const MoveBrowserClipsDBResult result = move({candidate(done, "done"), candidate(waiting, "waiting")},
                                               Decision::resetFrom(PipelineStage::embeddings));
  EXPECT_EQ(result.moved.size(), 2u);
  EXPECT_EQ(stateOf(done), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks WHERE item_id = " + std::to_string(done)), "0");
}

// By the time the reset runs, both clips have been moved and the destination registered within the
// same transaction. Its failure must therefore undo work that had already succeeded, not just the
// reset itself.
TEST_F(BrowserClipMoveTransaction, AFailingResetRollsBackEveryMoveAndTheDestination) {
  const std::int64_t a = addItem(homeSource, {.stableId = "a", .aiTitle = "Kept"});
  const std::int64_t b = addItem(homeSource, {.stableId = "b"});
  // The bulk reset fails inside its savepoint: a trigger refuses the transition rows it writes.
  db.onWriteQueue([&] {
    // The trigger fires on the first transition row, so the failure comes from the database in the
    // middle of the reset, with no special hook in the code under test.
    db->executeSQLThrowing(
        "CREATE TRIGGER refuse_transitions BEFORE INSERT ON pipeline_transitions BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END;",
        "test.trigger");
  });
  // A fingerprint of the columns a move may touch: owner, identity and state of each item.
  // Comparing one text before and after shows any change left behind, including one in a clip the
  // test does not name.
  const std::string before = query(
      "SELECT group_concat(id || ':' || source_id || ':' || stable_uuid || ':' || "
      "processing_state, ',') FROM items");

  // Kept outside the lambda so that the error can be examined once the printed output has been
  // collected. If the move throws nothing, this stays empty and the assertion below ends the test
  // before it is dereferenced.
  std::optional<PlatformError> failure;
  const std::vector<std::string> lines = testing_support::printedLines([&] {
    try {
      move({candidate(a, "a"), candidate(b, "b")}, Decision::resetFrom(PipelineStage::embeddings));
    } catch (const PlatformError& error) {
      failure = error;
    }
  });
  ASSERT_TRUE(failure.has_value()) << "the move did not fail";
  // The caller sees one error of the move's own domain with a readable sentence, not the trigger's
  // text "refused".
  EXPECT_EQ(failure->domain, "BrowserClipsMove");
  EXPECT_EQ(failure->code, 2);
  EXPECT_STREQ(failure->what(), "AI reset failed; no Browser Clips were moved.");
  EXPECT_EQ(
      query("SELECT group_concat(id || ':' || source_id || ':' || stable_uuid || ':' || processing_state, "
            "',') FROM items"),
      before);
  EXPECT_EQ(query("SELECT title_model FROM items WHERE id = " + std::to_string(a)), "Kept");
  // A move may leave an alias for an identity it replaces. After the rollback none may remain, or
  // an alias would point to a change that never happened.
  EXPECT_EQ(query("SELECT COUNT(*) FROM stable_uuid_aliases"), "0");
  EXPECT_TRUE(destinationSourceId().empty()) << "the destination's registration went with the rollback";
}

// Two ways in which the destination can be wrong: there is no source for its namespace, or the row
// that holds the namespace is not a Browser Clips source. The error's kind tells them apart, and
// the clip stays in "home" after both.
TEST_F(BrowserClipMoveTransaction, ADestinationThatIsNotTheSetsOwnIsRefusedAndNothingChanges) {
  const std::int64_t a = addItem(homeSource, {.stableId = "a"});
  // Without a clip folder the source must exist.
  try {
    // std::nullopt takes away the permission to register a source, so the missing row is an error
    // here, whereas the default folder would have had it created.
    move({candidate(a, "a")}, Decision::noReset(), std::nullopt);
    FAIL() << "no error without a destination source";
  } catch (const BrowserClipMoveDestinationPreparation::PreparationError& error) {
    EXPECT_EQ(error.kind, BrowserClipMoveDestinationPreparation::PreparationError::Kind::missingSource);
    EXPECT_STREQ(error.what(), "Browser Clips source for the destination Set is missing.");
  }
  // The destination namespace held by a folder source of that Set.
  addSourceRow("folder", clipsNamespace("work"), "work");
  // The namespace and the Set now match, and only the type "folder" is wrong. A lookup by
  // namespace alone would accept this row and put clips into a folder source.
  try {
    move({candidate(a, "a")}, Decision::noReset(), std::nullopt);
    FAIL() << "no error for a source of another type";
  } catch (const BrowserClipMoveDestinationPreparation::PreparationError& error) {
    EXPECT_EQ(error.kind, BrowserClipMoveDestinationPreparation::PreparationError::Kind::identityMismatch);
    EXPECT_STREQ(error.what(), "The destination Browser Clips source no longer belongs to the selected Set.");
  }
  EXPECT_EQ(sourceOf(a), std::to_string(homeSource));
}

// The second candidate carries the right row id with the stable id "renamed", while the row still
// says "b". This stands for a clip that changed between being chosen and being moved. Its update
// finds no row, and "a", moved just before it, must return to "home".
TEST_F(BrowserClipMoveTransaction, AClipThatNoLongerMatchesRollsBackTheClipsMovedBeforeIt) {
  // Added beforehand so that preparing the destination cannot be what fails; the error has to come
  // from the second clip.
  addClipsSource("work");
  const std::int64_t a = addItem(homeSource, {.stableId = "a"});
  const std::int64_t b = addItem(homeSource, {.stableId = "b"});
  try {
    move({candidate(a, "a"), candidate(b, "renamed")}, Decision::noReset());
    FAIL() << "the move did not fail";
  } catch (const DBWriteError& error) {
    // The kind is checked because any other write error would also roll back, but would not show
    // that the mismatch was noticed.
    EXPECT_EQ(error.kind, DBWriteErrorKind::noRowReturned);
  }
  EXPECT_EQ(sourceOf(a), std::to_string(homeSource));
}

// ---- Safety copies ---------------------------------------------------------------------------------------

class BrowserClipSafetyCopies : public BrowserClipMoveTransaction {
 protected:
  // Runs the copying to its end without moving rows first: these tests look only at files, so the
  // database still lists the clips under "home". The flag says whether model output may go into a
  // newly written copy, and "en" is the language its summary is read in.
  MoveBrowserClipsSafetyResult copy(std::vector<BrowserClipMoveCandidate> moved, bool includeAI) {
    return run(moveBrowserClipSafetyCopies(std::move(moved), "work", db.db(), includeAI, "en"));
  }
};

// One candidate for each combination of copies: in both Sets, only in the old one, only in the new
// one, in neither. Two more have nothing to write: a deleted clip and one with an empty stable id.
// A copy already in the destination wins in each combination.
TEST_F(BrowserClipSafetyCopies, MovesSkipsOrWritesEachCopyAndNeverReplacesOne) {
  const std::int64_t both = addItem(homeSource, {.stableId = "both"});
  const std::int64_t onlyOld = addItem(homeSource, {.stableId = "onlyOld"});
  const std::int64_t onlyNew = addItem(homeSource, {.stableId = "onlyNew"});
  // The only clip whose copy has to be made from the database, so it gets everything that could go
  // into it: text with outer spaces, a title, a summary, and one tag from the model beside one
  // from the user.
  const std::int64_t neither =
      addItem(homeSource, {.stableId = "neither",
                           .content = "  The text  ",
                           .aiTitle = "AI title",
                           .summaries = {{"en", "Summary"}},
                           .tags = {{"ai-tag", "llm", 0.9}, {"mine", "explicit", {}}}});
  const std::int64_t gone = addItem(homeSource, {.stableId = "gone"});
  writeFile(safetyCopy("home", "both"), "old both");
  writeFile(safetyCopy("work", "both"), "new both");
  writeFile(safetyCopy("home", "onlyOld"), "old only");
  writeFile(safetyCopy("work", "onlyNew"), "new only");
  // Deleted after its row id was taken, as when a clip vanishes between the move and the copying.
  // It has no copy on disk either, so no file may appear for it.
  deleteItem(gone);

  // The last candidate has no stable id, and without one there is no file name to look for. It
  // must be passed over without disturbing the others.
  const MoveBrowserClipsSafetyResult result = copy({candidate(both, "both"),
                                                    candidate(onlyOld, "onlyOld"),
                                                    candidate(onlyNew, "onlyNew"),
                                                    candidate(neither, "neither"),
                                                    candidate(gone, "gone"),
                                                    {99, "", "home"}},
                                                   true);

  // Six candidates but a sum of four, so not each of them adds to a counter. The third number
  // counts newly written copies, as the next test shows with {0, 0, 1, 0}.
  EXPECT_EQ(result, (MoveBrowserClipsSafetyResult{1, 1, 1, 1}));
  EXPECT_EQ(fileText(safetyCopy("home", "both")), "old both") << "the old copy stays where it was";
  EXPECT_EQ(fileText(safetyCopy("work", "both")), "new both");
  // The copy is moved, not duplicated: the old place is empty and the same text stands in the new
  // one.
  EXPECT_FALSE(std::filesystem::exists(safetyCopy("home", "onlyOld")));
  EXPECT_EQ(fileText(safetyCopy("work", "onlyOld")), "old only");
  EXPECT_EQ(fileText(safetyCopy("work", "onlyNew")), "new only");
  const std::string written = fileText(safetyCopy("work", "neither"));
  EXPECT_NE(written.find("stable_id: \"neither\""), std::string::npos) << written;
  EXPECT_NE(written.find("ai_title: \"AI title\""), std::string::npos) << written;
  EXPECT_NE(written.find("summary_lang: \"en\"\nsummary: \"Summary\""), std::string::npos) << written;
  // Only the model's tag is written. The closing bracket right after "ai-tag" is part of the
  // search, so the user's tag "mine" would make it fail.
  EXPECT_NE(written.find("tags: [\"ai-tag\"]"), std::string::npos) << written;
  EXPECT_NE(written.find("\n\nThe text\n"), std::string::npos) << written;
  EXPECT_FALSE(std::filesystem::exists(safetyCopy("work", "gone")));
}

// No reset is run here, so the database still holds the title, the summary and the tag. That they
// are absent from the file is due to the flag alone.
TEST_F(BrowserClipSafetyCopies, AfterAResetTheNewCopyCarriesNoAIOutput) {
  const std::int64_t a = addItem(
      homeSource,
      {.stableId = "a", .aiTitle = "AI title", .summaries = {{"en", "S"}}, .tags = {{"ai-tag", "llm", 0.9}}});
  // There is no copy in either Set, so one is written: {0, 0, 1, 0}.
  EXPECT_EQ(copy({candidate(a, "a")}, false), (MoveBrowserClipsSafetyResult{0, 0, 1, 0}));
  const std::string written = fileText(safetyCopy("work", "a"));
  EXPECT_EQ(written.find("ai_title"), std::string::npos) << written;
  EXPECT_EQ(written.find("summary:"), std::string::npos) << written;
  EXPECT_NE(written.find("tags: []"), std::string::npos) << written;
}

// Files are handled after the transaction has committed, so a failure can no longer undo the move.
// It is counted and logged instead of thrown, and the old copy must survive because it is then the
// only one.
TEST_F(BrowserClipSafetyCopies, ACopyThatCannotBePlacedCountsAsFailedAndIsLogged) {
  const std::int64_t a = addItem(homeSource, {.stableId = "a"});
  writeFile(safetyCopy("home", "a"), "old");
  // The destination's folder is a file: nothing can be placed in it.
  const std::filesystem::path folder = safetyCopy("work", "a").parent_path();
  // Clears whatever stands at that path first, since a file cannot take the name of an existing
  // folder.
  std::filesystem::remove_all(folder);
  writeFile(folder, "not a folder");
  MoveBrowserClipsSafetyResult result;
  const std::vector<std::string> lines =
      testing_support::printedLines([&] { result = copy({candidate(a, "a")}, true); });
  EXPECT_EQ(result.failed, 1);
  EXPECT_EQ(fileText(safetyCopy("home", "a")), "old") << "the old copy is kept";
  // Searches the printed lines for the fixed start of the message. What follows the colon is the
  // system's own wording, so it is left out; the file is named without its folder.
  bool logged = false;
  for (const std::string& line : lines)
    logged = logged || line.find("Failed to move Browser Clips safety file " +
                                 safetyCopy("home", "a").filename().string() + ": ") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
