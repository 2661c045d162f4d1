// Per-item pipeline resets: the strict single reset (all or nothing), the lenient one (step by step,
// only logging) and the batch, on a real database file whose clock stands still.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingResetMutationResult.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/processing/ProcessingTestSupport.h"
#include "database/search_index/SearchIndexStore.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::CallSite;

using Actor = PipelineTransitionActor;
using Stage = PipelineStage;
using State = PipelineProcessingState;

// 2025-01-01 00:00:00 UTC, where the manual clock stands.
constexpr std::string_view kNow = "1735689600.0";
// An id beyond 32 bits: every id must travel as a 64-bit integer.
constexpr std::int64_t kWideId = 5'000'000'000;
// Matched as a substring from the dot on, so whatever the log writes before it is left open.
constexpr std::string_view kErrorLine = ".database - \u274C ";

// Picks the method that reset() calls: strict is resetItemPipelineForStageThrowing, lenient is
// resetItemPipelineForStage. Both get the same arguments.
enum class Form { strict, lenient };

std::string formName(Form form) { return form == Form::strict ? "strict" : "lenient"; }

// What an item holds, by name, so that a failed expectation shows what differs.
using Outputs = std::map<std::string, std::string>;

// The tests work on snapshots: seed an item, read it with outputsOf(), overwrite the entries that
// a reset should change, run the reset and compare the whole map. An entry that is not overwritten
// is thereby asserted to be unchanged, so a reset that removes too much fails as surely as one
// that removes too little.
class PipelineResets : public ::testing::Test, protected testing_support::ProcessingRowsDatabase {
 protected:
  // seedItem() writes source_id 1 into each item, so this source has to exist first.
  void SetUp() override {
    exec("INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'n', 1)");
  }

  // An item with every output of the pipeline and a retry pair per stage (count n, time 10 + n),
  // in the given state since time 100, indexed for search.
  void seedItem(std::int64_t id, State state) {
    const std::string item = std::to_string(id);
    // Each stage gets a different count and time, so a reset that clears the wrong stage's pair
    // shows up in the string. The times go in as whole numbers but read back as reals: the
    // embedding pair appears as "1/11.0".
    exec(
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, processing_state, "
        "processing_state_updated_at, title_model, title_model_ts, embedding_retry_count, "
        "embedding_retry_not_before, summary_retry_count, summary_retry_not_before, title_retry_count, "
        "title_retry_not_before, tags_retry_count, tags_retry_not_before) VALUES (" +
        item + ", 1, 'item-" + item + "', 'name', 'Plain', 'body', " + std::to_string(rawValue(state)) +
        ", 100, 'Model Title', 50, 1, 11, 2, 12, 3, 13, 4, 14)");
    // Two summary languages follow the chunk, so the summaries entry starts at "2" and a reset
    // that deletes just one language would leave "1".
    addChunk(id);
    addSummary(id, "en", "english summary");
    addSummary(id, "de", "deutsche zusammenfassung");
    exec("INSERT INTO item_full_summaries(item_id, lang, inputs_hash, summary) VALUES (" + item +
         ", 'en', 'h', 'full')");
    // One tag from the model and one explicit tag: a reset has to take the first and leave the
    // second, which is why "mine:explicit" is what remains in the expectations.
    addTag(id, "topic", "llm");
    addTag(id, "mine", "explicit");
    // Comes last, once the title, summaries and tags are written, so that the indexed row can
    // reflect them. The refresh is a write and runs on the write queue.
    db.onWriteQueue([&] { db->searchIndex().refreshFTSRow(id, "en"); });
  }
  // The stage is the raw number stored in failed_at_stage: 0, 2, 4 or 6 for embeddings, summary,
  // title or tags, and -1 for OCR. Kind and reason are fixed, so a mark that survives for tags
  // reads "6|1|'broke'".
  void markFailure(std::int64_t id, int stage) {
    exec("UPDATE items SET failed_at_stage = " + std::to_string(stage) +
         ", failure_kind = 1, failure_reason = 'broke' WHERE id = " + std::to_string(id));
  }

  // Reads each output with a query of its own and turns it into one string. In SQL, joining text
  // with NULL gives NULL, so nullable columns go through quote(), which spells out "NULL", and the
  // lists fall back to 'none' when no row matches. The subqueries sort their rows, tags by name
  // and transitions by id, to keep the joined strings comparable between two snapshots.
  Outputs outputsOf(std::int64_t id) {
    const std::string item = std::to_string(id);
    const std::string row = " FROM items WHERE id = " + item;
    return {
        {"chunks", query("SELECT COUNT(*) FROM chunks WHERE item_id = " + item)},
        {"summaries", query("SELECT COUNT(*) FROM item_summaries WHERE item_id = " + item)},
        {"fullSummaries", query("SELECT COUNT(*) FROM item_full_summaries WHERE item_id = " + item)},
        {"title", query("SELECT quote(title_model) || '|' || quote(title_model_ts)" + row)},
        {"tags", query("SELECT COALESCE(group_concat(entry, ','), 'none') FROM (SELECT t.name || ':' || "
                       "it.source AS entry FROM item_tags it JOIN tags t ON t.id = it.tag_id WHERE "
                       "it.item_id = " +
                       item + " ORDER BY t.name)")},
        {"retry", query("SELECT embedding_retry_count || '/' || quote(embedding_retry_not_before) || ' ' || "
                        "summary_retry_count || '/' || quote(summary_retry_not_before) || ' ' || "
                        "title_retry_count || '/' || quote(title_retry_not_before) || ' ' || "
                        "tags_retry_count || '/' || quote(tags_retry_not_before)" +
                        row)},
        {"mark", query("SELECT quote(failed_at_stage) || '|' || quote(failure_kind) || '|' || "
                       "quote(failure_reason)" +
                       row)},
        {"state", query("SELECT processing_state || '|' || processing_state_updated_at" + row)},
        {"audit", query("SELECT COALESCE(group_concat(entry, ';'), 'none') FROM (SELECT from_state || '>' || "
                        "to_state || ' ' || actor || ' ' || reason AS entry FROM pipeline_transitions "
                        "WHERE item_id = " +
                        item + " ORDER BY id)")},
        {"search", query("SELECT COALESCE((SELECT ai_title || '|' || tags FROM search_index WHERE rowid = " +
                         item + "), 'none')")},
    };
  }

  ProcessingStateStore& store() { return db->processing(); }

  // Runs the reset of the form and returns what it wrote to standard output.
  std::string reset(Form form, std::int64_t id, Stage stage, const std::string& reason = "because",
                    bool clearFailures = true, bool clearRetryState = true) {
    ::testing::internal::CaptureStdout();
    // GoogleTest allows one stdout capture at a time. An exception that left this one open would
    // break the next CaptureStdout(), so the capture is ended before the exception goes on to the
    // test.
    try {
      db.onWriteQueue([&] {
        // The two calls differ in how they report trouble: the strict one throws, the lenient one
        // writes to the output captured here.
        if (form == Form::strict) {
          store().resetItemPipelineForStageThrowing(id, stage, Actor::userAction, reason, clearFailures,
                                                    clearRetryState);
        } else {
          store().resetItemPipelineForStage(id, stage, Actor::userAction, reason, clearFailures,
                                            clearRetryState);
        }
      });
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }
  // For resets that are expected to throw. The actor differs from the one in reset(), but no
  // expectation reads it back, because a failed strict reset must leave the audit as it was.
  DBWriteError strictResetError(std::int64_t id, Stage stage) {
    return testing_support::writeErrorOf(db, [&] {
      store().resetItemPipelineForStageThrowing(id, stage, Actor::pipelineGuard, "because", true, true);
    });
  }
  // Resets with the reason "regenerate", so an audit row from a batch reads "8>0 user_action
  // regenerate" and can be told from one written through reset(). Failure is expected in the
  // result and the log, not as an exception.
  ProcessingResetMutationResult batch(const std::vector<std::int64_t>& ids, Stage stage,
                                      std::string* output = nullptr) {
    ::testing::internal::CaptureStdout();
    const ProcessingResetMutationResult result = db.onWriteQueue([&] {
      return store().resetItemsPipelineForStage(ids, stage, Actor::userAction, "regenerate", true, true);
    });
    const std::string written = ::testing::internal::GetCapturedStdout();
    // Replaces the former text, so a test can pass the same string to several batches and see just
    // the latest output.
    if (output) *output = written;
    return result;
  }
};

// ---- What each stage removes --------------------------------------------------------------------

struct StageCase {
  Stage stage;
  // The failure mark the item carries: the stage's own, cleared with the other outputs.
  int mark;
  // Holds just the entries that differ from the seeded item. The tags case has no "chunks" entry,
  // for example, so the chunk count must stay as seeded. The mark and search entries are filled in
  // by the tests.
  Outputs changes;
};

// One case per stage for an item that starts at complete (8). The target is the state in which the
// stage is ready to run: 0 for embeddings, 2 for summary, 4 for title, 6 for tags. Retry pairs go
// from that stage onwards, so a summary reset keeps "1/11.0" and empties the other three. The
// embeddings case must stay first, because the blank-reason test takes it with front().
const std::vector<StageCase>& stageCases() {
  static const std::vector<StageCase> cases = {
      {Stage::embeddings,
       -1,
       {{"chunks", "0"},
        {"summaries", "0"},
        {"fullSummaries", "0"},
        {"title", "NULL|NULL"},
        {"tags", "mine:explicit"},
        {"retry", "0/NULL 0/NULL 0/NULL 0/NULL"},
        {"state", "0|" + std::string(kNow)},
        {"audit", "8>0 user_action because"}}},
      {Stage::summary,
       2,
       {{"summaries", "0"},
        {"fullSummaries", "0"},
        {"title", "NULL|NULL"},
        {"tags", "mine:explicit"},
        {"retry", "1/11.0 0/NULL 0/NULL 0/NULL"},
        {"state", "2|" + std::string(kNow)},
        {"audit", "8>2 user_action because"}}},
      {Stage::title,
       4,
       {{"title", "NULL|NULL"},
        {"tags", "mine:explicit"},
        {"retry", "1/11.0 2/12.0 0/NULL 0/NULL"},
        {"state", "4|" + std::string(kNow)},
        {"audit", "8>4 user_action because"}}},
      {Stage::tags,
       6,
       {{"tags", "mine:explicit"},
        {"retry", "1/11.0 2/12.0 3/13.0 0/NULL"},
        {"state", "6|" + std::string(kNow)},
        {"audit", "8>6 user_action because"}}},
  };
  return cases;
}

// Starting from a complete item, where each stage's target lies below the current state, both
// forms must give the same result. They part ways only when a move is refused or a step fails,
// which later tests cover.
TEST_F(PipelineResets, EachStageRemovesItsOutputsAndTheLaterOnesInBothForms) {
  for (Form form : {Form::strict, Form::lenient}) {
    for (const StageCase& c : stageCases()) {
      SCOPED_TRACE(formName(form) + " " + std::string(toString(c.stage)));
      // The same id is seeded again in each round. The audit entry is compared as a whole, so
      // transitions of the former round have to disappear with the item; otherwise the second
      // round would read two entries joined by ';'.
      exec("DELETE FROM items");
      // Cut to 32 bits, 5000000000 would become 705032704, an id that no item has. The reset would
      // then miss the item and the comparison below would fail.
      seedItem(kWideId, State::complete);
      markFailure(kWideId, c.mark);
      // Taken after the mark is set and before the reset, so it describes exactly what the reset
      // finds.
      Outputs expected = outputsOf(kWideId);
      for (const auto& [key, value] : c.changes) expected[key] = value;
      expected["mark"] = "NULL|NULL|NULL";
      // The search row loses the AI title with the title and the model's tags always.
      expected["search"] = (c.stage == Stage::tags ? "Model Title" : "") + std::string("|mine");

      const std::string output = reset(form, kWideId, c.stage);
      EXPECT_EQ(outputsOf(kWideId), expected);
      // The lenient form reports a failed step in the log alone, so a failure without a visible
      // effect on the outputs would otherwise pass unnoticed.
      EXPECT_THAT(output, Not(HasSubstr(kErrorLine)));
    }
  }
}

// A strict reset writes state and time when the target is below the current state. From
// titleComplete a tags reset is already at its target 6, so the old time 100.0 stays and no audit
// row appears, though the outputs still go. Dropping from embedding_in_progress (1) to pending (0)
// does write the state, but leaves no audit row, while 3>2 and 7>4 do.
TEST_F(PipelineResets, StrictMovesDownToTheReadyStateAndAuditsOnlyGivenUpWork) {
  struct Case {
    Stage stage;
    State from;
    // State number and change time as outputsOf() joins them: "4|" plus the clock's time for a
    // move, "6|100.0" when nothing was written.
    std::string state;
    std::string audit;
  };
  const std::string now(kNow);
  const Case cases[] = {
      {Stage::tags, State::titleComplete, "6|100.0", "none"},
      {Stage::title, State::tagsInProgress, "4|" + now, "7>4 user_action because"},
      {Stage::summary, State::summaryInProgress, "2|" + now, "3>2 user_action because"},
      {Stage::summary, State::embeddingsComplete, "2|100.0", "none"},
      {Stage::embeddings, State::embeddingInProgress, "0|" + now, "none"},
      {Stage::embeddings, State::embeddingsComplete, "0|" + now, "2>0 user_action because"},
      {Stage::embeddings, State::pending, "0|100.0", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(toString(c.stage)) + " from " + std::string(toString(c.from)));
    exec("DELETE FROM items");
    seedItem(5, c.from);
    // Uses the default arguments, so failure marks and retry state are asked to go too; this test
    // looks at state, audit, tags and search.
    reset(Form::strict, 5, c.stage);
    const Outputs outputs = outputsOf(5);
    EXPECT_EQ(outputs.at("state"), c.state);
    EXPECT_EQ(outputs.at("audit"), c.audit);
    // The model's tags go in every case, and the search row no longer holds them.
    EXPECT_EQ(outputs.at("tags"), "mine:explicit");
    EXPECT_THAT(outputs.at("search"), Not(HasSubstr("topic")));
  }
}

// The reason decides about the audit row alone. Outputs, marks, retry pairs, state and search row
// have to change just as with a real reason.
TEST_F(PipelineResets, BlankReasonChangesEverythingButWritesNoAuditRow) {
  // An empty reason and two made of whitespace, including line break and tab, are treated alike.
  for (const std::string reason : {"", "  ", "\n\t "}) {
    SCOPED_TRACE("[" + reason + "]");
    exec("DELETE FROM items");
    seedItem(5, State::complete);
    markFailure(5, -1);
    Outputs expected = outputsOf(5);
    // The first stage case is the embeddings one, which fits the reset below. It also brings an
    // audit entry, so "none" has to be assigned after this loop.
    for (const auto& [key, value] : stageCases().front().changes) expected[key] = value;
    expected["mark"] = "NULL|NULL|NULL";
    expected["search"] = "|mine";
    expected["audit"] = "none";

    reset(Form::strict, 5, Stage::embeddings, reason);
    EXPECT_EQ(outputsOf(5), expected);
  }
}

// Spaces and the line break around the reason are cut off, while the spaces between its words
// stay. Both clearing flags are off here, which shows that the audit row does not depend on them.
TEST_F(PipelineResets, StrictAuditCarriesTheCallersActorAndTrimmedReason) {
  seedItem(5, State::complete);
  db.onWriteQueue([&] {
    store().resetItemPipelineForStageThrowing(5, Stage::embeddings, Actor::sourcesCoordinator,
                                              "  Browser Clips safety sync \n", false, false);
  });
  EXPECT_EQ(outputsOf(5).at("audit"), "8>0 sources_coordinator Browser Clips safety sync");
  // The audit row carries the time of the standing clock, the same value that the state change
  // gets.
  EXPECT_EQ(query("SELECT ts FROM pipeline_transitions WHERE item_id = 5"), kNow);
}

// ---- Failure marks and retry state ----------------------------------------------------------------

TEST_F(PipelineResets, FailureMarksAreClearedOnlyForTheResetStagesAndOnlyWhenAsked) {
  struct Case {
    Stage stage;
    bool clearFailures;
    int mark;
    // Whether the mark should be gone afterwards; if not, it must survive with its kind and
    // reason.
    bool cleared;
  };
  // A mark goes when clearing is asked for and its stage is the reset one or a later one. Title
  // (4) clears mark 6, but summary (2) keeps mark 0 and tags (6) keeps mark 4. The OCR mark -1
  // belongs to the embeddings reset: that one clears it, and a summary reset leaves it.
  const Case cases[] = {
      {Stage::embeddings, false, 6, false}, {Stage::title, true, 6, true},
      {Stage::summary, true, 0, false},     {Stage::tags, true, 4, false},
      {Stage::embeddings, true, 6, true},   {Stage::embeddings, true, -1, true},
      {Stage::summary, true, -1, false},    {Stage::embeddings, false, -1, false},
  };
  for (Form form : {Form::strict, Form::lenient}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(formName(form) + " " + std::string(toString(c.stage)) + " mark " + std::to_string(c.mark) +
                   (c.clearFailures ? " clearing" : " keeping"));
      exec("DELETE FROM items");
      seedItem(5, State::complete);
      markFailure(5, c.mark);
      // Failure clearing varies by case while retry clearing is off, so the two flags are shown to
      // work independently of each other.
      reset(form, 5, c.stage, "because", c.clearFailures, false);
      EXPECT_EQ(outputsOf(5).at("mark"),
                c.cleared ? "NULL|NULL|NULL" : std::to_string(c.mark) + "|1|'broke'");
      // Retry state was not asked to go.
      EXPECT_EQ(outputsOf(5).at("retry"), "1/11.0 2/12.0 3/13.0 4/14.0");
    }
  }
}

// ---- Refused moves --------------------------------------------------------------------------------

struct RefusedCase {
  Stage stage;
  State from;
  // Start of the operation name in the error; the strict test appends ".invalidTransition" to it.
  std::string prefix;
  // The two states in words, joined by " to ". The strict error message contains it as it stands,
  // and the lenient test swaps the joint for an arrow.
  std::string movement;
};

// Illegal moves, and targets above the current state: the item would skip work it never finished.
const std::vector<RefusedCase>& refusedCases() {
  // In each case the target is higher than the current state: a summary reset aims at 2 from 0 or
  // 1, a title reset at 4 from 3, a tags reset at 6 from 5 or 2.
  static const std::vector<RefusedCase> cases = {
      {Stage::summary, State::pending, "stageReset.summary", "pending to embeddings_complete"},
      {Stage::summary, State::embeddingInProgress, "stageReset.summary",
       "embedding_in_progress to embeddings_complete"},
      {Stage::title, State::summaryInProgress, "stageReset.title", "summary_in_progress to summary_complete"},
      {Stage::tags, State::titleInProgress, "stageReset.tags", "title_in_progress to title_complete"},
      {Stage::tags, State::embeddingsComplete, "stageReset.tags", "embeddings_complete to title_complete"},
  };
  return cases;
}

// The transition check comes before the first removal, so the item keeps even the outputs that a
// permitted reset would have deleted.
TEST_F(PipelineResets, StrictRefusesAMoveUpBeforeChangingAnything) {
  for (const RefusedCase& c : refusedCases()) {
    SCOPED_TRACE(c.movement);
    exec("DELETE FROM items");
    seedItem(5, c.from);
    // Mark 6 is one that a summary, title or tags reset would each clear. Finding it intact shows
    // that the clearing steps did not take effect.
    markFailure(5, 6);
    const Outputs before = outputsOf(5);
    const DBWriteError error = strictResetError(5, c.stage);
    EXPECT_EQ(error.kind, DBWriteErrorKind::invalidInput);
    EXPECT_EQ(error.operation, c.prefix + ".invalidTransition");
    // The refusal comes from the transition check and not from SQLite, so there is no result code
    // to carry.
    EXPECT_EQ(error.sqliteCode, std::nullopt);
    EXPECT_EQ(error.message, "invalid transition from " + c.movement);
    EXPECT_EQ(outputsOf(5), before);
  }
}

// Here the refused transition costs just the state change. The steps that remove outputs, marks
// and retry pairs go ahead, so the item may end up without outputs while its state and time stay
// as they were.
TEST_F(PipelineResets, LenientKeepsTheStateOfARefusedMoveButStillRemovesTheOutputs) {
  for (const RefusedCase& c : refusedCases()) {
    SCOPED_TRACE(c.movement);
    exec("DELETE FROM items");
    seedItem(5, c.from);
    markFailure(5, 6);
    // State and audit are not overwritten below, so the test also asserts that the refused move
    // writes no audit row and leaves the time at 100.0.
    Outputs expected = outputsOf(5);
    expected["tags"] = "mine:explicit";
    expected["mark"] = "NULL|NULL|NULL";
    // The pairs go from the reset stage onwards, whatever the item's state: summary empties three
    // pairs, title two and tags one.
    expected["retry"] = c.stage == Stage::summary ? "1/11.0 0/NULL 0/NULL 0/NULL"
                        : c.stage == Stage::title ? "1/11.0 2/12.0 0/NULL 0/NULL"
                                                  : "1/11.0 2/12.0 3/13.0 0/NULL";
    if (c.stage == Stage::summary) {
      expected["summaries"] = "0";
      expected["fullSummaries"] = "0";
    }
    if (c.stage != Stage::tags) expected["title"] = "NULL|NULL";
    expected["search"] = (c.stage == Stage::tags ? "Model Title" : "") + std::string("|mine");

    const std::string output = reset(Form::lenient, 5, c.stage);
    EXPECT_EQ(outputsOf(5), expected);
    std::string arrow = c.movement;
    arrow.replace(arrow.find(" to "), 4, " \u2192 ");
    EXPECT_THAT(output,
                HasSubstr(std::string(kErrorLine) + "Illegal processing state transition item=5 " + arrow));
  }
}

// Deleting or updating rows of a missing item is no error in SQL; it just matches nothing. Reading
// the current state is the step that notices, and the error names it, as in
// "stageReset.tags.currentState.step".
TEST_F(PipelineResets, StrictResetOfAMissingItemFailsAtTheStateRead) {
  for (Stage stage : kPipelineStages) {
    SCOPED_TRACE(toString(stage));
    const DBWriteError error = strictResetError(404, stage);
    EXPECT_EQ(error.kind, DBWriteErrorKind::noRowReturned);
    EXPECT_EQ(error.operation, "stageReset." + std::string(storageName(stage)) + ".currentState.step");
  }
}

// ---- All or nothing --------------------------------------------------------------------------------

TEST_F(PipelineResets, AFailingStepRollsTheWholeStrictResetBackAndNamesTheStep) {
  struct Case {
    Stage stage;
    // Picks which clearing statement finds a row. A row trigger fires only for rows that a
    // statement matches, so with mark 2 an embeddings reset is stopped at clearFailure.summary,
    // and with mark -1 at clearOCRFailure.
    int mark;
    // Event and table of the trigger, placed after its name. "UPDATE OF" a column limits it to
    // statements that set that column, which singles out one step among the several that update
    // items.
    std::string trigger;
    std::string operation;
  };
  // Steps that a reset repeats for several stages carry the stage in their name, as in
  // "stageReset.embeddings.clearRetry.tags.step". A tags reset has just its own stage to clear, so
  // its steps are plain "clearRetry" and "clearFailure".
  const Case cases[] = {
      {Stage::embeddings, -1, "BEFORE DELETE ON chunks", "stageReset.embeddings.clearChunks.step"},
      {Stage::embeddings, -1, "BEFORE DELETE ON item_full_summaries",
       "stageReset.embeddings.clearFullSummaries.step"},
      {Stage::embeddings, -1, "BEFORE DELETE ON item_tags", "stageReset.embeddings.clearTags.step"},
      {Stage::embeddings, -1, "BEFORE UPDATE OF tags_retry_count ON items",
       "stageReset.embeddings.clearRetry.tags.step"},
      {Stage::embeddings, 2, "BEFORE UPDATE OF failed_at_stage ON items",
       "stageReset.embeddings.clearFailure.summary.step"},
      {Stage::embeddings, -1, "BEFORE UPDATE OF failed_at_stage ON items",
       "stageReset.embeddings.clearOCRFailure.step"},
      {Stage::embeddings, -1, "BEFORE UPDATE OF processing_state ON items",
       "stageReset.embeddings.setState.step"},
      {Stage::embeddings, -1, "BEFORE INSERT ON pipeline_transitions", "stageReset.embeddings.audit.step"},
      {Stage::summary, 2, "BEFORE DELETE ON item_summaries", "stageReset.summary.clearSummaries.step"},
      {Stage::summary, 2, "BEFORE UPDATE OF title_model ON items", "stageReset.summary.clearTitle.step"},
      {Stage::summary, 2, "BEFORE UPDATE OF title_retry_count ON items",
       "stageReset.summary.clearRetry.title.step"},
      {Stage::title, 6, "BEFORE UPDATE OF failed_at_stage ON items",
       "stageReset.title.clearFailure.tags.step"},
      {Stage::tags, 6, "BEFORE UPDATE OF tags_retry_count ON items", "stageReset.tags.clearRetry.step"},
      {Stage::tags, 6, "BEFORE UPDATE OF failed_at_stage ON items", "stageReset.tags.clearFailure.step"},
      {Stage::tags, 6, "BEFORE INSERT ON pipeline_transitions", "stageReset.tags.audit.step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    exec("DELETE FROM items");
    seedItem(5, State::complete);
    markFailure(5, c.mark);
    // Created after seeding and marking, since those statements touch the same tables and columns
    // and would be refused themselves. RAISE(ABORT) undoes the failing statement but leaves the
    // transaction open with the earlier changes in it, so the untouched outputs below depend on
    // the reset rolling back as a whole.
    exec("CREATE TRIGGER refuse " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    const Outputs before = outputsOf(5);
    const DBWriteError error = strictResetError(5, c.stage);
    // Has to go before the next round, which reuses the trigger's name and first deletes and seeds
    // items.
    exec("DROP TRIGGER refuse");
    EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
    EXPECT_EQ(error.operation, c.operation);
    EXPECT_EQ(error.message, "refused by test");
    EXPECT_EQ(outputsOf(5), before);
  }
}

// The opposite of the rollback test: one step fails, the others are kept, and the state still
// moves to 2 with an audit row.
TEST_F(PipelineResets, LenientCarriesOnPastAFailingStepAndLogsIt) {
  seedItem(5, State::complete);
  exec("CREATE TRIGGER refuse BEFORE DELETE ON item_summaries BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // The summaries entry is left at its seeded "2", because deleting them is what the trigger
  // refuses. The full summaries live in another table and do go.
  Outputs expected = outputsOf(5);
  expected["fullSummaries"] = "0";
  expected["title"] = "NULL|NULL";
  expected["tags"] = "mine:explicit";
  expected["retry"] = "1/11.0 0/NULL 0/NULL 0/NULL";
  expected["state"] = "2|" + std::string(kNow);
  expected["audit"] = "8>2 user_action because";
  expected["search"] = "|mine";

  const std::string output = reset(Form::lenient, 5, Stage::summary);
  // The log line names the failed action and ends with the message raised by the trigger.
  EXPECT_THAT(output, HasSubstr(std::string(kErrorLine) + "Error deleting item_summaries: kept"));
  EXPECT_EQ(outputsOf(5), expected);
}

// Where the strict form throws noRowReturned, this one returns normally. The present item 5 shows
// that no other row is hit, and the transitions table that no audit row is written for the missing
// id.
TEST_F(PipelineResets, LenientResetOfAMissingItemChangesNothingAndDoesNotThrow) {
  seedItem(5, State::complete);
  const Outputs before = outputsOf(5);
  reset(Form::lenient, 404, Stage::embeddings);
  EXPECT_EQ(outputsOf(5), before);
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "0");
}

// ---- Batches -------------------------------------------------------------------------------------

TEST_F(PipelineResets, BatchResetsEachPositiveIdOnce) {
  seedItem(5, State::complete);
  // Zero and the negative id are dropped and the second 5 is ignored, so four given ids give a
  // count of 1 and the list {5}.
  const ProcessingResetMutationResult result = batch({0, -3, 5, 5}, Stage::embeddings);
  EXPECT_EQ(result, (ProcessingResetMutationResult{true, 1, {5}}));
  EXPECT_EQ(outputsOf(5).at("state"), "0|" + std::string(kNow));
  EXPECT_EQ(outputsOf(5).at("audit"), "8>0 user_action regenerate");

  exec("DELETE FROM items");
  seedItem(7, State::complete);
  seedItem(kWideId, State::titleComplete);
  seedItem(6, State::complete);
  // Five ids with three different ones among them, including one beyond 32 bits. They start from
  // different states, complete and titleComplete, and all end at 2.
  const ProcessingResetMutationResult three = batch({7, kWideId, 7, 6, kWideId}, Stage::summary);
  EXPECT_TRUE(three.succeeded);
  EXPECT_EQ(three.changedCount, 3);
  // The order of the reported ids is left open.
  EXPECT_THAT(three.resetItemIds, ::testing::UnorderedElementsAre(7, kWideId, 6));
  for (std::int64_t id : {std::int64_t{7}, kWideId, std::int64_t{6}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(outputsOf(id).at("state"), "2|" + std::string(kNow));
    EXPECT_EQ(outputsOf(id).at("summaries"), "0");
  }
}

TEST_F(PipelineResets, BatchWithoutIdsSucceedsWithoutTouchingTheDatabase) {
  seedItem(5, State::complete);
  const Outputs before = outputsOf(5);
  // A database that refuses every write would fail any statement: none is run.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON items BEGIN SELECT RAISE(ABORT, 'no'); END");
  // An empty list, and one that is empty once ids below 1 are dropped: both must succeed with a
  // count of 0 and print nothing.
  for (const std::vector<std::int64_t>& ids :
       {std::vector<std::int64_t>{}, std::vector<std::int64_t>{0, -1}}) {
    std::string output;
    EXPECT_EQ(batch(ids, Stage::embeddings, &output), (ProcessingResetMutationResult{true, 0, {}}));
    EXPECT_EQ(output, "");
  }
  EXPECT_EQ(outputsOf(5), before);
}

// The batch is all or nothing across its items, and it reports failure through its result and one
// log line instead of an exception.
TEST_F(PipelineResets, BatchWithOneBadItemChangesNoItemAndReportsFailure) {
  seedItem(5, State::complete);
  seedItem(6, State::complete);
  // Pending, so a summary reset of this item would be a move up from 0 to 2, which the strict
  // rules refuse.
  seedItem(7, State::pending);
  const Outputs five = outputsOf(5);
  const Outputs six = outputsOf(6);

  std::string output;
  // The missing id stands between two good ones. Taken in list order, item 5 would already be
  // reset when 404 fails, so its unchanged outputs show that finished items are rolled back too.
  EXPECT_EQ(batch({5, 404, 6}, Stage::embeddings, &output), ProcessingResetMutationResult::failed());
  // The batch line wraps the single reset's error: the operation in parentheses is the step that
  // failed for the item, followed by the kind.
  EXPECT_THAT(output, HasSubstr(std::string(kErrorLine) +
                                "stageReset.batch failed (stageReset.embeddings.currentState.step, "
                                "kind=noRowReturned"));
  EXPECT_EQ(outputsOf(5), five);
  EXPECT_EQ(outputsOf(6), six);

  // A refused move fails the batch the same way.
  EXPECT_EQ(batch({5, 7, 6}, Stage::summary, &output), ProcessingResetMutationResult::failed());
  // With no SQLite code in the error, the log prints code=-1. The text after the colon is the
  // single reset's own message.
  EXPECT_THAT(output, HasSubstr("(stageReset.summary.invalidTransition, kind=invalidInput, code=-1): "
                                "invalid transition from pending to embeddings_complete"));
  EXPECT_EQ(outputsOf(5), five);
  EXPECT_EQ(outputsOf(6), six);
}

// ---- Queues ----------------------------------------------------------------------------------------

TEST(PipelineResetsDeathTest, EveryResetAssertsTheWriteQueueUnderItsOwnName) {
  // The threadsafe style starts the test program afresh for each death test instead of merely
  // forking it. That matters when queue threads are running, since a forked child has just one
  // thread and may inherit locks that nobody releases.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each entry gives the place to call from, the call and the message expected at its death. The
  // message names the method that was called, so a guard hit further down under another name would
  // not match.
  testing_support::expectGuardDeaths({
      {CallSite::readQueue,
       [](ProcessingStateStore& s) {
         s.resetItemPipelineForStageThrowing(1, Stage::embeddings, Actor::userAction, "r", true, true);
       },
       "DB write off-queue access in "
       "resetItemPipelineForStageThrowing(itemId:stage:actor:reason:clearFailures:clearRetryState:)"},
      {CallSite::mainThread,
       [](ProcessingStateStore& s) {
         // The lenient form forgives failing steps but not the wrong thread: the guard ends the
         // process here too.
         s.resetItemPipelineForStage(1, Stage::summary, Actor::userAction, "r", true, true);
       },
       "DB write access on main thread in "
       "resetItemPipelineForStage(itemId:stage:actor:reason:clearFailures:clearRetryState:)"},
      {CallSite::pipelineQueue,
       [](ProcessingStateStore& s) {
         s.resetItemsPipelineForStage({1}, Stage::tags, Actor::userAction, "r", true, true);
       },
       "DB write off-queue access in "
       "resetItemsPipelineForStage(itemIds:stage:actor:reason:clearFailures:clearRetryState:)"},
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
