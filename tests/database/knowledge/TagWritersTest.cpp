// The writers of item tags: the whole-set replacements (lenient and strict), the replacement of the
// model's tags alone, the strict tag upsert, the model-tags timestamp, clearing model tags, and
// the two reads the pipeline asks. Each write must leave the item's full-text row in step and,
// when it fails, leave the tags exactly as they were. Items are written with plain SQL into a real
// database file whose clock is a manual one.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/search_index/SearchIndexStore.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::writeErrorOf;
using Tags = std::vector<KnowledgeStore::TagEntry>;

// Item 1 carries an explicit tag, a model tag and a tag without source, and was last stamped at 50;
// item 2 carries one model tag and was never stamped.
constexpr const char* kFixture =
    "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'ns1', 1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, tags_llm_ts) VALUES"
    "  (1, 1, 'a', 'A', 'Alpha', 50), (2, 1, 'b', 'B', 'Beta', NULL);"
    "INSERT INTO tags(id, name) VALUES (1, 'Keep'), (2, 'old'), (3, 'legacy'), (4, 'other');"
    "INSERT INTO item_tags(item_id, tag_id, source, confidence) VALUES"
    "  (1, 1, 'explicit', 0.9), (1, 2, 'llm', 0.7), (1, 3, NULL, NULL), (2, 4, 'llm', 0.5);";
// What assignments(1) gives for the untouched fixture, used to prove that a failed write changed
// nothing. The entries come in byte order, so the capital K of "Keep" sorts before the lower-case
// names, and a missing source or confidence reads as NULL.
constexpr const char* kItemOneBefore = "Keep:explicit:0.9,legacy:NULL:NULL,old:llm:0.7";

// The manual clock starts at 2025-01-01 00:00:00 UTC: the lenient writer's stamp.
constexpr const char* kClockNow = "1735689600.0";
// The time the strict writers are handed.
constexpr double kGivenTime = 1700000000.5;
// kGivenTime as SQLite's quote() writes it. A half second has an exact binary form, so the stored
// real reads back without rounding.
constexpr const char* kGivenTimeText = "1700000000.5";

DbDate at(double seconds) { return dateFromSecondsSince1970(seconds); }

// Puts the words in byte order so that a comparison does not depend on the order in which the
// index stores the names: "old Keep legacy" becomes "Keep legacy old". Blank text gives an empty
// string, and a name that contains a space counts as several words.
std::string sortedWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  std::sort(words.begin(), words.end());
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// Compares all four parts of the error. Passing nullopt as the code is a check too: it demands
// that the error carry no SQLite code, as with failures that the store finds by itself.
void expectError(const DBWriteError& error, DBWriteErrorKind kind, const std::string& operation,
                 std::optional<std::int32_t> code, const std::string& message) {
  EXPECT_EQ(error.kind, kind) << toString(error.kind);
  EXPECT_EQ(error.operation, operation);
  EXPECT_EQ(error.sqliteCode, code);
  EXPECT_EQ(error.message, message);
}

class TagWriters : public ::testing::Test, protected testing_support::ClockedDatabase {
 protected:
  // The fixture is plain SQL, so the full-text rows are built here by hand, after the items and
  // tags exist. The rollback tests need this starting state, or they would have no index row to
  // compare with.
  void SetUp() override {
    exec(kFixture);
    db.onWriteQueue([&] {
      db->searchIndex().refreshFTSRow(1, "en");
      db->searchIndex().refreshFTSRow(2, "en");
    });
  }

  // "name:source:confidence" of each assignment of the item, by name.
  std::string assignments(std::int64_t id) { return testing_support::tagAssignments(db.file(), id); }
  // quote() keeps a missing stamp apart from a stored one: item 2 reads as "NULL". The fixture's
  // integer 50 reads as "50.0" because the column stores it as a real.
  std::string stamp(std::int64_t id) {
    return query("SELECT quote(tags_llm_ts) FROM items WHERE id = " + std::to_string(id));
  }
  // The index row shares its rowid with the item's id.
  std::string indexedTags(std::int64_t id) {
    return sortedWords(query("SELECT tags FROM search_index WHERE rowid = " + std::to_string(id)));
  }
  // Counts rows in tags whether or not an item uses them. The fixture has 4, so a failed write
  // that left a new tag behind would show as 5 even without an assignment.
  std::string tagCount() { return query("SELECT COUNT(*) FROM tags"); }
  bool hasLLMTags(std::int64_t id) {
    return db.onReadQueue([&] { return db->knowledge().hasLLMTags(id); });
  }
  std::optional<DbDate> tagsTime(std::int64_t id) {
    return db.onReadQueue([&] { return db->knowledge().getTagsLLMTS(id); });
  }
};

// ---- The three replacements, side by side -------------------------------------------------------

enum class Form { lenient, strict, llmOnly };

// GoogleTest appends this to each test name and accepts only letters, digits and underscores
// there. The switch covers the whole enum, so the return after it serves only a value outside it.
std::string formName(const ::testing::TestParamInfo<Form>& info) {
  switch (info.param) {
    case Form::lenient:
      return "Lenient";
    case Form::strict:
      return "Strict";
    case Form::llmOnly:
      return "LLMOnly";
  }
  return "Unknown";
}

// Runs each test below once per form. The forms differ in how they report failure and where their
// time comes from, and replace() and expectedStamp() hide both, so a test branches only where the
// stored result differs.
class TagReplacement : public TagWriters, public ::testing::WithParamInterface<Form> {
 protected:
  // The failure of the replacement, returned or thrown; nothing when it succeeded.
  std::optional<DBWriteError> replace(std::int64_t itemId, const Tags& tags) {
    // The return type is spelled out because the branches return an optional, a plain error and
    // nullopt, from which a lambda cannot deduce one type.
    return db.onWriteQueue([&]() -> std::optional<DBWriteError> {
      KnowledgeStore& store = db->knowledge();
      try {
        switch (GetParam()) {
          // The lenient form takes neither a time nor an operation name. It stamps with the
          // database's clock and reports failures under its own method name.
          case Form::lenient:
            return store.setNoteTagsWithSource(itemId, tags);
          case Form::strict:
            store.setNoteTagsWithSourceThrowing(itemId, tags, at(kGivenTime), "test.tags");
            break;
          case Form::llmOnly:
            store.replaceLLMTagsThrowing(itemId, tags, at(kGivenTime), "test.tags");
            break;
        }
      } catch (const DBWriteError& error) {
        // Only a DBWriteError becomes a result. Another kind of exception leaves replace() and
        // fails the test.
        return error;
      }
      return std::nullopt;
    });
  }
  bool isStrict() const { return GetParam() != Form::lenient; }
  // The lenient value can be an exact constant because these tests do not move the manual clock.
  std::string expectedStamp() const { return isStrict() ? kGivenTimeText : kClockNow; }
};

INSTANTIATE_TEST_SUITE_P(Forms, TagReplacement, ::testing::Values(Form::lenient, Form::strict, Form::llmOnly),
                         formName);

TEST_P(TagReplacement, StoresEntriesWithTheirSourceAndConfidenceAndStamps) {
  // The three entries cover a model tag, an explicit tag and a tag without source, and even the
  // model-only form stores each with the source it was given. All three names are new, so tags
  // grows from 4 to 7 rows in every form: a replacement deletes assignments, not the tags
  // themselves.
  const Tags tags = {
      {"new", "llm", 0.8}, {"Fresh", "explicit", std::nullopt}, {"bare", std::nullopt, std::nullopt}};
  ASSERT_EQ(replace(1, tags), std::nullopt);

  // Only the model tags make way in the model-only form; the whole-set forms drop every source.
  const std::string expected =
      GetParam() == Form::llmOnly
          ? "Fresh:explicit:NULL,Keep:explicit:0.9,bare:NULL:NULL,legacy:NULL:NULL,new:llm:0.8"
          : "Fresh:explicit:NULL,bare:NULL:NULL,new:llm:0.8";
  EXPECT_EQ(assignments(1), expected);
  EXPECT_EQ(stamp(1), expectedStamp());
  EXPECT_EQ(indexedTags(1), GetParam() == Form::llmOnly ? "Fresh Keep bare legacy new" : "Fresh bare new");
  // Tags left without assignments wait for the orphan clean-up.
  EXPECT_EQ(tagCount(), "7");
  // Item 2 was not named in the call, so its tag and its missing stamp show that the delete and
  // the update are limited to one item.
  EXPECT_EQ(assignments(2), "other:llm:0.5");
  EXPECT_EQ(stamp(2), "NULL");
}

// An empty list is a valid answer: the old tags go and the time is still recorded. Item 1 then has
// a fresh stamp but no model tag, so the stamp cannot be read as a sign that tags exist.
TEST_P(TagReplacement, AnEmptyListStillStampsAndRefreshesTheIndex) {
  ASSERT_EQ(replace(1, {}), std::nullopt);
  EXPECT_EQ(assignments(1), GetParam() == Form::llmOnly ? "Keep:explicit:0.9,legacy:NULL:NULL" : "");
  EXPECT_EQ(indexedTags(1), GetParam() == Form::llmOnly ? "Keep legacy" : "");
  EXPECT_EQ(stamp(1), expectedStamp());
  EXPECT_FALSE(hasLLMTags(1));
}

// The second "dup" is dropped whole. Its higher confidence and its explicit source do not replace
// or mix with the first entry.
TEST_P(TagReplacement, ARepeatedNameKeepsTheFirstEntry) {
  ASSERT_EQ(replace(2, {{"dup", "llm", 0.1}, {"dup", "explicit", 0.9}}), std::nullopt);
  EXPECT_EQ(assignments(2), "dup:llm:0.1");
}

// "Keep" reuses the fixture's row and only "keep" is inserted, so the count goes from 4 to 5.
TEST_P(TagReplacement, NamesDifferingInCaseAreTwoTags) {
  ASSERT_EQ(replace(2, {{"Keep", "llm", 0.4}, {"keep", "llm", 0.6}}), std::nullopt);
  EXPECT_EQ(assignments(2), "Keep:llm:0.4,keep:llm:0.6");
  EXPECT_EQ(tagCount(), "5");
}

// In the untrimmed result the tab sorts before the space, which is why the tabbed name comes first
// there but second once trimmed.
TEST_P(TagReplacement, OnlyTheStrictFormsTrimNames) {
  ASSERT_EQ(replace(2, {{" spaced ", "llm", 0.5}, {"\ttabbed\n", "llm", 0.5}}), std::nullopt);
  EXPECT_EQ(assignments(2),
            isStrict() ? "spaced:llm:0.5,tabbed:llm:0.5" : "\ttabbed\n:llm:0.5, spaced :llm:0.5");
}

// The model-only form deletes just the llm rows, so the explicit "Keep" is still there and the new
// entry for it gives way. "old" is deleted before it is inserted again and so takes 0.2 instead of
// 0.7. In the whole-set forms the explicit row is already gone, and "Keep" becomes a model tag.
TEST_P(TagReplacement, AnExplicitTagOfTheSameNameStaysAsItIsInTheModelOnlyForm) {
  ASSERT_EQ(replace(1, {{"Keep", "llm", 0.5}, {"old", "llm", 0.2}}), std::nullopt);
  EXPECT_EQ(assignments(1), GetParam() == Form::llmOnly ? "Keep:explicit:0.9,legacy:NULL:NULL,old:llm:0.2"
                                                        : "Keep:llm:0.5,old:llm:0.2");
  EXPECT_TRUE(hasLLMTags(1));
}

// The tag "brand new" must have its row before it can be assigned, and only the assignment breaks
// the foreign key. The count of 4 afterwards shows that the tag row was rolled back with it, in
// the lenient form as well.
TEST_P(TagReplacement, AMissingItemLeavesNothingBehind) {
  const std::optional<DBWriteError> withTags = replace(99, {{"brand new", "llm", 0.5}});
  ASSERT_TRUE(withTags.has_value());
  expectError(*withTags, DBWriteErrorKind::stepFailed,
              isStrict() ? "test.tags.assign.step" : "setNoteTagsWithSource.insert.step", SQLITE_CONSTRAINT,
              "FOREIGN KEY constraint failed");
  EXPECT_EQ(tagCount(), "4");

  // Without entries nothing names the item until the strict forms demand their one stamped row.
  const std::optional<DBWriteError> empty = replace(99, {});
  // For SQLite an UPDATE that matches no row is a success, so the strict error comes from counting
  // the changed rows and has no SQLite code. The lenient form reports success here.
  if (isStrict()) {
    ASSERT_TRUE(empty.has_value());
    expectError(*empty, DBWriteErrorKind::noRowReturned, "test.tags.timestamp", std::nullopt,
                "item 99 tag timestamp was not updated");
  } else {
    EXPECT_EQ(empty, std::nullopt);
  }
  EXPECT_EQ(assignments(1), kItemOneBefore);
  EXPECT_EQ(stamp(1), "50.0");
}

// ---- Failures of the strict forms ------------------------------------------------------------

class StrictTagReplacement : public TagReplacement {};

// Deriving from TagReplacement shares replace() but does not run that suite's tests again. The
// lenient form is left out because its failures carry other operation names and have their own
// test further down.
INSTANTIATE_TEST_SUITE_P(Forms, StrictTagReplacement, ::testing::Values(Form::strict, Form::llmOnly),
                         formName);

// The cases share one database, so each relies on the one before having been rolled back
// completely. Every trigger is named t and has to be dropped before the next case can create its
// own.
TEST_P(StrictTagReplacement, EveryFailingStepRollsTheWholeReplacementBack) {
  const std::string indexBefore = indexedTags(1);
  struct Case {
    const char* name;
    const char* breakSql;
    const char* repairSql;
    DBWriteErrorKind kind;
    std::string operation;
    std::optional<std::int32_t> code;
    std::string message;
  };
  // Each trigger hits one step, and RAISE(ABORT) surfaces as SQLITE_CONSTRAINT with the text
  // "boom". The data makes sure the step is reached: item 1 has a model tag to delete in both
  // forms, and "fine" is a new name that needs an insert into tags. Where the code is nullopt, the
  // store refused the work itself.
  const std::vector<Case> cases = {
      {"blank name", "", "", DBWriteErrorKind::invalidInput, "test.tags.tag", std::nullopt,
       "tag name must not be empty"},
      {"delete", "CREATE TRIGGER t BEFORE DELETE ON item_tags BEGIN SELECT RAISE(ABORT, 'boom'); END;",
       "DROP TRIGGER t;", DBWriteErrorKind::stepFailed, "test.tags.delete.step", SQLITE_CONSTRAINT, "boom"},
      {"tag insert", "CREATE TRIGGER t BEFORE INSERT ON tags BEGIN SELECT RAISE(ABORT, 'boom'); END;",
       "DROP TRIGGER t;", DBWriteErrorKind::stepFailed, "test.tags.tag.insert.step", SQLITE_CONSTRAINT,
       "boom"},
      {"assignment", "CREATE TRIGGER t BEFORE INSERT ON item_tags BEGIN SELECT RAISE(ABORT, 'boom'); END;",
       "DROP TRIGGER t;", DBWriteErrorKind::stepFailed, "test.tags.assign.step", SQLITE_CONSTRAINT, "boom"},
      {"timestamp",
       "CREATE TRIGGER t BEFORE UPDATE OF tags_llm_ts ON items BEGIN SELECT RAISE(ABORT, 'boom'); END;",
       "DROP TRIGGER t;", DBWriteErrorKind::stepFailed, "test.tags.timestamp.step", SQLITE_CONSTRAINT,
       "boom"},
      // Last: an outdated index refuses the bounded refresh after every other step succeeded.
      {"index refresh", "DROP TABLE search_index;", "", DBWriteErrorKind::stepFailed,
       "test.tags.searchIndex.schema", std::nullopt,
       "search index schema is not ready for a bounded item mutation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.breakSql != '\0') exec(c.breakSql);
    // The blank name comes after a valid one, so the count of 4 below also shows that "fine" was
    // not left behind. Its spaces, newline and tab trim to nothing, which makes it empty to the
    // strict forms.
    const Tags tags = std::string(c.name) == "blank name" ? Tags{{"fine", "llm", 0.5}, {" \n\t", "llm", 0.5}}
                                                          : Tags{{"fine", "llm", 0.5}, {"Keep", "llm", 0.5}};
    const std::optional<DBWriteError> error = replace(1, tags);
    // Stops the test when no error came back, since the next line dereferences it.
    ASSERT_TRUE(error.has_value());
    expectError(*error, c.kind, c.operation, c.code, c.message);
    if (*c.repairSql != '\0') exec(c.repairSql);
    EXPECT_EQ(assignments(1), kItemOneBefore);
    EXPECT_EQ(stamp(1), "50.0");
    EXPECT_EQ(tagCount(), "4");
    // The last case has dropped search_index, so there is no table left to query.
    if (std::string(c.name) != "index refresh") {
      EXPECT_EQ(indexedTags(1), indexBefore);
    }
  }
}

// The inner replacement succeeds, and then the caller fails. Releasing a nested savepoint does not
// commit while an outer one is open, so the outer rollback must also undo the tags, the stamp and
// the index row.
TEST_P(StrictTagReplacement, NestsInTheCallersSavepoint) {
  EXPECT_THROW(db.onWriteQueue([&] {
    db->withStrictMutationSavepoint("test.outer", [&] {
      if (GetParam() == Form::strict) {
        db->knowledge().setNoteTagsWithSourceThrowing(1, {{"inner", "llm", 0.5}}, at(kGivenTime),
                                                      "test.tags");
      } else {
        db->knowledge().replaceLLMTagsThrowing(1, {{"inner", "llm", 0.5}}, at(kGivenTime), "test.tags");
      }
      // Thrown only after the replacement has returned, so the rollback checked below is the outer
      // savepoint's work, not the replacement's own.
      throw makeWriteError(DBWriteErrorKind::invalidInput, "test.outer", std::nullopt, "later step failed");
    });
  }),
               DBWriteError);
  EXPECT_EQ(assignments(1), kItemOneBefore);
  EXPECT_EQ(stamp(1), "50.0");
  EXPECT_EQ(indexedTags(1), "Keep legacy old");
}

// ---- Failures of the lenient form ----------------------------------------------------------------

TEST_F(TagWriters, LenientFailuresAreRolledBackLoggedAndReturned) {
  struct Case {
    const char* name;
    const char* breakSql;
    std::string operation;
    std::string message;
  };
  // "Keep" already has a row in tags, so the insert trigger stops at "brand new", the name the
  // message gives. That step reports its own text instead of the trigger's "boom".
  const std::vector<Case> cases = {
      {"delete", "CREATE TRIGGER t BEFORE DELETE ON item_tags BEGIN SELECT RAISE(ABORT, 'boom'); END;",
       "setNoteTagsWithSource.delete.step", "boom"},
      {"tag", "CREATE TRIGGER t BEFORE INSERT ON tags BEGIN SELECT RAISE(ABORT, 'boom'); END;",
       "setNoteTagsWithSource.upsertTag", "Failed to upsert tag 'brand new'"},
      {"assignment", "CREATE TRIGGER t BEFORE INSERT ON item_tags BEGIN SELECT RAISE(ABORT, 'boom'); END;",
       "setNoteTagsWithSource.insert.step", "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.breakSql);
    CaptureStdout();
    const std::optional<DBWriteError> error = db.onWriteQueue([&] {
      return db->knowledge().setNoteTagsWithSource(1, {{"Keep", "llm", 0.1}, {"brand new", "llm", 0.2}});
    });
    // The capture is ended and the trigger dropped before the first ASSERT, so a failed check
    // cannot leave the output captured.
    const std::string output = GetCapturedStdout();
    exec("DROP TRIGGER t;");

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, DBWriteErrorKind::stepFailed);
    EXPECT_EQ(error->operation, c.operation);
    EXPECT_EQ(error->message, c.message);
    // The log line is matched in two pieces, up to "code=" and from the closing bracket on, so the
    // number between them is not pinned.
    EXPECT_NE(output.find("setNoteTagsWithSource failed (" + c.operation + ", kind=stepFailed, code="),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("): " + c.message), std::string::npos) << output;
    EXPECT_EQ(assignments(1), kItemOneBefore);
    EXPECT_EQ(stamp(1), "50.0");
    EXPECT_EQ(tagCount(), "4");
    EXPECT_EQ(indexedTags(1), "Keep legacy old");
  }
}

// Unlike in the strict forms, the stamp is not part of what must succeed: its failure is logged,
// the call returns no error, and the new tags and index row stay. Item 1 then has new tags beside
// its old stamp of 50.
TEST_F(TagWriters, LenientReplacementOutlivesAFailedStamp) {
  exec("CREATE TRIGGER t BEFORE UPDATE OF tags_llm_ts ON items BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  CaptureStdout();
  const std::optional<DBWriteError> error = db.onWriteQueue([&] {
    return db->knowledge().setNoteTagsWithSource(1, {{"new", "llm", 0.3}});
  });
  const std::string output = GetCapturedStdout();
  EXPECT_EQ(error, std::nullopt);
  EXPECT_NE(output.find("Error setting tags_llm_ts: boom"), std::string::npos) << output;
  EXPECT_EQ(assignments(1), "new:llm:0.3");
  EXPECT_EQ(indexedTags(1), "new");
  EXPECT_EQ(stamp(1), "50.0");
}

// ---- The strict tag upsert -------------------------------------------------------------------

TEST_F(TagWriters, StrictUpsertFindsTrimmedNamesAndCreatesNewOnes) {
  // Names are trimmed before the lookup but compared with case, so "Keep" and " \tKeep\n" both
  // give id 1, while "keep" gets a row of its own. Ids 1 to 4 are taken by the fixture, hence the
  // check for a larger one.
  db.onWriteQueue([&] {
    KnowledgeStore& store = db->knowledge();
    EXPECT_EQ(store.upsertTagThrowing("Keep", "test.tag"), 1);
    EXPECT_EQ(store.upsertTagThrowing(" \tKeep\n", "test.tag"), 1);
    const std::int64_t lower = store.upsertTagThrowing("keep", "test.tag");
    EXPECT_GT(lower, 4);
    EXPECT_EQ(store.upsertTagThrowing("keep ", "test.tag"), lower);
  });
  EXPECT_EQ(tagCount(), "5");
  expectError(writeErrorOf(db, [&] { db->knowledge().upsertTagThrowing("\n  ", "test.tag"); }),
              DBWriteErrorKind::invalidInput, "test.tag", std::nullopt, "tag name must not be empty");
}

// ---- Timestamp -------------------------------------------------------------------------------------

TEST_F(TagWriters, LenientStampLogsAndStrictStampDemandsOneRow) {
  // A default DbDate is the epoch and is stored as 0.0, not as NULL, so item 1 still counts as
  // stamped.
  db.onWriteQueue([&] {
    db->knowledge().setTagsLLMTS(2, at(kGivenTime));
    db->knowledge().setTagsLLMTSThrowing(1, DbDate{}, "test.ts");
  });
  EXPECT_EQ(stamp(2), kGivenTimeText);
  EXPECT_EQ(stamp(1), "0.0");

  // The lenient setter neither logs nor reports a missing item, because an update of no rows is
  // not an SQLite error. The strict one turns the same outcome into noRowReturned.
  CaptureStdout();
  db.onWriteQueue([&] { db->knowledge().setTagsLLMTS(99, at(1)); });
  EXPECT_EQ(GetCapturedStdout(), "");
  expectError(writeErrorOf(db, [&] { db->knowledge().setTagsLLMTSThrowing(99, at(1), "test.ts"); }),
              DBWriteErrorKind::noRowReturned, "test.ts", std::nullopt,
              "item 99 tag timestamp was not updated");

  // A row trigger fires only when a row matches, so this part uses the existing item 2. Its stamp
  // must remain the one written at the start of the test.
  exec("CREATE TRIGGER t BEFORE UPDATE OF tags_llm_ts ON items BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  CaptureStdout();
  db.onWriteQueue([&] { db->knowledge().setTagsLLMTS(2, at(1)); });
  const std::string output = GetCapturedStdout();
  EXPECT_NE(output.find("Error setting tags_llm_ts: boom"), std::string::npos) << output;
  expectError(writeErrorOf(db, [&] { db->knowledge().setTagsLLMTSThrowing(2, at(1), "test.ts"); }),
              DBWriteErrorKind::stepFailed, "test.ts.step", SQLITE_CONSTRAINT, "boom");
  EXPECT_EQ(stamp(2), kGivenTimeText);
}

TEST_F(TagWriters, TimestampReadsBackWhatWasStored) {
  // SQLite hands back 0.0 when a NULL column is read as a number, so a reader that looked only at
  // the value would confuse this item with the unstamped item 2.
  exec("INSERT INTO items(id, source_id, item_id, display_name, tags_llm_ts) VALUES (3, 1, 'c', 'C', 0.0);");
  struct Case {
    std::int64_t id;
    std::optional<DbDate> expected;
  };
  // Item 2 was never stamped, item 3 at the epoch itself (a real time), item 99 does not exist.
  const std::vector<Case> cases = {{1, at(50)}, {2, std::nullopt}, {3, DbDate{}}, {99, std::nullopt}};
  // A missing item and an unstamped one both give nullopt, so a caller cannot tell them apart from
  // this read.
  for (const Case& c : cases) EXPECT_EQ(tagsTime(c.id), c.expected) << "item " << c.id;
}

// ---- Model tags ----------------------------------------------------------------------------------

TEST_F(TagWriters, ClearingModelTagsKeepsEveryOtherSourceAndTheStamp) {
  // Checked before the clear as well, so that the false below is known to come from it.
  EXPECT_TRUE(hasLLMTags(1));
  EXPECT_TRUE(hasLLMTags(2));
  db.onWriteQueue([&] { db->knowledge().clearLLMTags(1); });

  EXPECT_EQ(assignments(1), "Keep:explicit:0.9,legacy:NULL:NULL");
  EXPECT_EQ(indexedTags(1), "Keep legacy");
  // Clearing leaves the time of the last tagging in place, and the row for "old" stays in tags
  // although no item uses it now.
  EXPECT_EQ(stamp(1), "50.0");
  EXPECT_EQ(tagCount(), "4");
  EXPECT_FALSE(hasLLMTags(1));
  EXPECT_TRUE(hasLLMTags(2));
  EXPECT_FALSE(hasLLMTags(99));
}

TEST_F(TagWriters, AFailedClearIsLoggedAndTheIndexIsRefreshedAnyway) {
  // A tag written behind the index's back shows that the refresh ran.
  exec(
      "INSERT INTO tags(id, name) VALUES (5, 'unindexed'); INSERT INTO item_tags(item_id, tag_id) VALUES (1, "
      "5);"
      "CREATE TRIGGER t BEFORE DELETE ON item_tags BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  // The fixture's index row lacks "unindexed", so finding it there afterwards proves that the
  // refresh ran. "old" is still listed because the delete was refused.
  CaptureStdout();
  db.onWriteQueue([&] { db->knowledge().clearLLMTags(1); });
  const std::string output = GetCapturedStdout();
  EXPECT_NE(output.find("Error clearing llm tags: boom"), std::string::npos) << output;
  EXPECT_TRUE(hasLLMTags(1));
  EXPECT_EQ(indexedTags(1), "Keep legacy old unindexed");
}

// ---- Queue checks ------------------------------------------------------------------------------

TEST(TagWritersDeathTest, EachOperationAssertsItsQueueUnderItsOwnName) {
  // The threadsafe style starts the test program anew for each death. A plain fork would carry
  // over only the calling thread, without the threads that other work may depend on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each message names both the broken rule and the method. The main thread has its own wording,
  // while other wrong places count as off-queue, including the read queue for a write and the
  // write queue for a read.
  testing_support::expectGuardDeaths(std::vector<testing_support::GuardCase<KnowledgeStore>>{
      {CallSite::readQueue, [](KnowledgeStore& k) { k.setNoteTagsWithSource(1, {}); },
       "DB write off-queue access in setNoteTagsWithSource(itemId:items:)"},
      {CallSite::mainThread, [](KnowledgeStore& k) { k.setNoteTagsWithSource(1, {}); },
       "DB write access on main thread in setNoteTagsWithSource(itemId:items:)"},
      // The strict replacements are checked by their savepoint.
      {CallSite::readQueue, [](KnowledgeStore& k) { k.setNoteTagsWithSourceThrowing(1, {}, DbDate{}, "op"); },
       "DB write off-queue access in withSavepoint(operation:_:)"},
      {CallSite::foreignThread, [](KnowledgeStore& k) { k.replaceLLMTagsThrowing(1, {}, DbDate{}, "op"); },
       "DB write off-queue access in withSavepoint(operation:_:)"},
      {CallSite::pipelineQueue, [](KnowledgeStore& k) { k.setTagsLLMTS(1, DbDate{}); },
       "DB write off-queue access in setTagsLLMTS(itemId:ts:)"},
      {CallSite::readQueue, [](KnowledgeStore& k) { k.clearLLMTags(1); },
       "DB write off-queue access in clearLLMTags(itemId:)"},
      {CallSite::writeQueue, [](KnowledgeStore& k) { k.getTagsLLMTS(1); },
       "DB read off-queue access in getTagsLLMTS(itemId:)"},
      {CallSite::mainThread, [](KnowledgeStore& k) { k.hasLLMTags(1); },
       "DB read access on main thread in hasLLMTags(itemId:)"},
  });
}

}  // namespace
}  // namespace quorvel
