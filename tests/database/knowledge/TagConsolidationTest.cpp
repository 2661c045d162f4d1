// The scoped consolidation of model tags on a real database file: the listing of a scope's model
// tags, the apply that folds reviewed aliases into their canonical names item by item, the orphan
// clean-up that follows it, and the pure helpers that decide which names are the same tag and which
// tag sets are unchanged.
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <clocale>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/knowledge/TagConsolidationFixture.h"
#include "database/search_index/SearchIndexStore.h"
#include "support/DeathTests.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {

// Readable failure messages; internal linkage, found by argument-dependent lookup.
static void PrintTo(const KnowledgeStore::ScopedTagConsolidationApplyResult& result, std::ostream* out) {
  *out << "{affected " << result.affectedItemCount << ", updated " << result.updatedItemCount
       << ", rewritten " << result.rewrittenTagRows << ", ids [";
  for (std::size_t i = 0; i < result.updatedItemIds.size(); ++i)
    *out << (i ? ", " : "") << result.updatedItemIds[i];
  *out << "]}";
}
static void PrintTo(const KnowledgeStore::ScopedLLMTagAssignment& assignment, std::ostream* out) {
  *out << "{" << assignment.itemId << ", " << assignment.sourceNamespace << ", " << assignment.tagName
       << ", ";
  if (assignment.confidence) {
    *out << *assignment.confidence;
  } else {
    *out << "nil";
  }
  *out << "}";
}

namespace {
namespace QUORVEL_UNITY_ID {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::CallSite;
using testing_support::kTagConsolidationFixture;
using testing_support::kTagConsolidationFixtureMappings;
using testing_support::ReadQueueStatementTrace;
using testing_support::ScopedLogLevel;
using testing_support::TestDatabase;
using testing_support::WriteStatementTrace;
using Assignment = KnowledgeStore::ScopedLLMTagAssignment;
using Mapping = KnowledgeStore::ScopedTagConsolidationMapping;
using Mappings = std::vector<Mapping>;
using Result = KnowledgeStore::ScopedTagConsolidationApplyResult;
using Namespaces = std::vector<std::string>;
using Tags = std::vector<KnowledgeStore::TagEntry>;

// ---- Helpers ---------------------------------------------------------------------------------------

// Runs the body under the ICU default locale given, then puts the previous one back.
template <class F>
void underIcuLocale(const icu::Locale& locale, F&& body) {
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(locale, status);
  body();
  icu::Locale::setDefault(saved, status);
}

TEST(TagConsolidationHelpers, KeysCollapseWhiteSpaceAndLowerCaseButKeepAccents) {
  struct Case {
    const char* input;
    const char* collapsed;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"  Machine\n  LEARNING ", "Machine LEARNING", "machine learning"},
      {"machine learning", "machine learning", "machine learning"},
      {"a\t\tb\r\nc", "a b c", "a b c"},
      // A no-break space and an ideographic space are white space too.
      {"\xC2\xA0"
       "Deep"
       "\xE3\x80\x80"
       "Learning"
       "\xC2\xA0",
       "Deep Learning", "deep learning"},
      {"Café", "Café", "café"},
      {"Cafe", "Cafe", "cafe"},
      {"ÉTÉ", "ÉTÉ", "été"},
      // The root locale's mapping: a dotted capital I keeps its dot as a combining mark.
      {"İSTANBUL", "İSTANBUL", "i\xCC\x87stanbul"},
      {" \n\t ", "", ""},
      {"", "", ""},
  };
  // The key must not follow the user's locale: under Turkish rules "I" would become a dotless i.
  for (const char* locale : {"en_US", "tr_TR"}) {
    underIcuLocale(icu::Locale(locale), [&] {
      for (const Case& c : cases) {
        EXPECT_EQ(KnowledgeStore::collapseWhitespace(c.input), c.collapsed) << locale << ": " << c.input;
        EXPECT_EQ(KnowledgeStore::normalizedTagKey(c.input), c.key) << locale << ": " << c.input;
      }
    });
  }
  EXPECT_NE(KnowledgeStore::normalizedTagKey("Café"), KnowledgeStore::normalizedTagKey("Cafe"));
}

// Runs the body in the C library's current numeric locale and again, when one is installed, in a
// locale whose decimal separator is a comma.
template <class F>
void inEveryNumericLocale(F&& body) {
  body();
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous ? previous : "C";
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      body();
      break;
    }
  }
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(TagConsolidationHelpers, SignaturesWriteSourceNameAndNineDecimalsWhateverTheLocale) {
  struct Case {
    Tags entries;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"AI", "llm", 0.8}}, {"llm|AI|0.800000000"}},
      {{{"x", std::nullopt, std::nullopt}}, {"nil|x|nil"}},
      {{{"b", "llm", 1.0}, {"a", "explicit", 0.123456789123}},
       {"explicit|a|0.123456789", "llm|b|1.000000000"}},
      {{}, {}},
  };
  inEveryNumericLocale([&] {
    underIcuLocale(icu::Locale("de_DE"), [&] {
      for (const Case& c : cases) EXPECT_EQ(KnowledgeStore::signature(c.entries), c.expected);
    });
  });
  // The order of the entries does not matter; their source and confidence do.
  const Tags forward = {{"a", "llm", 0.5}, {"b", "explicit", std::nullopt}};
  const Tags backward = {{"b", "explicit", std::nullopt}, {"a", "llm", 0.5}};
  EXPECT_EQ(KnowledgeStore::signature(forward), KnowledgeStore::signature(backward));
  EXPECT_NE(KnowledgeStore::signature(forward),
            KnowledgeStore::signature({{"a", "llm", 0.5}, {"b", "llm", std::nullopt}}));
  EXPECT_NE(KnowledgeStore::signature(forward),
            KnowledgeStore::signature({{"a", "llm", 0.5}, {"b", "explicit", 0.0}}));
}

TEST(TagConsolidationHelpers, MergedConfidenceIsTheLargestPresentValue) {
  struct Case {
    std::vector<std::optional<double>> confidences;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {{std::nullopt, 0.4, 0.7}, 0.7},
      {{0.9, std::nullopt, 0.2}, 0.9},
      {{std::nullopt, std::nullopt}, std::nullopt},
      {{}, std::nullopt},
      {{0.0}, 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(KnowledgeStore::mergedLLMConfidence(c.confidences), c.expected);
}

// ---- The scope on a database -----------------------------------------------------------------------

// The manual clock's time, 2025-01-01 00:00:00 UTC: the stamp of every rewritten item.
constexpr const char* kClockNow = "1735689600.0";

constexpr const char* kConflictWarning =
    "Tag consolidation skipped conflicting alias keys in DB apply path: ml";

class TagConsolidation : public ::testing::Test, protected testing_support::ClockedDatabase {
 protected:
  void SetUp() override {
    exec(kTagConsolidationFixture);
    db.onWriteQueue([&] {
      for (std::int64_t id = 1; id <= 7; ++id) db->searchIndex().refreshFTSRow(id, "en");
    });
  }

  Result apply(const Mappings& mappings, const Namespaces& namespaces) {
    return db.onWriteQueue(
        [&] { return db->knowledge().applyScopedLLMTagConsolidation(mappings, namespaces); });
  }
  // The apply with what it wrote to standard output at the full log level.
  std::pair<Result, std::string> applyCapturingLog(const Mappings& mappings, const Namespaces& namespaces) {
    ScopedLogLevel full(LogLevel::full);
    CaptureStdout();
    Result result = apply(mappings, namespaces);
    return {std::move(result), GetCapturedStdout()};
  }
  std::vector<Assignment> list(const Namespaces& namespaces) {
    return db.onReadQueue([&] { return db->knowledge().listScopedLLMTagAssignments(namespaces); });
  }
  std::int64_t cleanupOrphanTags() {
    return db.onWriteQueue([&] { return db->knowledge().cleanupOrphanTags(); });
  }

  // "name:source:confidence" of each assignment of the item, by name.
  std::string assignments(std::int64_t id) { return testing_support::tagAssignments(db.file(), id); }
  // Every item's assignments and stamp: what an apply that writes nothing leaves as it was.
  std::string everything() {
    std::string all;
    for (std::int64_t id = 1; id <= 7; ++id) all += assignments(id) + "@" + stamp(id) + ";";
    return all;
  }
  std::string stamp(std::int64_t id) {
    return query("SELECT quote(tags_llm_ts) FROM items WHERE id = " + std::to_string(id));
  }
  std::string tagNames() {
    return query("SELECT group_concat(name, ',') FROM (SELECT name FROM tags ORDER BY id)");
  }
};

TEST_F(TagConsolidation, FoldsAliasesIntoCanonicalNamesWithinTheScope) {
  const auto [result, output] = applyCapturingLog(kTagConsolidationFixtureMappings, {"a"});

  EXPECT_NE(output.find(kConflictWarning), std::string::npos) << output;
  EXPECT_EQ(result, (Result{5, 3, 3, {1, 2, 5}}));
  // One model tag per key with the larger confidence; the explicit tag spelled like an alias stays.
  EXPECT_EQ(assignments(1), "Machine Learning:llm:0.7");
  EXPECT_EQ(assignments(2), "Machine Learning:llm:NULL,ml:explicit:1.0");
  EXPECT_EQ(assignments(5), "Machine Learning:llm:0.6");
  // Deleted, outside the scope, already canonical, and renamed onto an explicit tag's name.
  EXPECT_EQ(assignments(3), "ml:llm:0.5");
  EXPECT_EQ(assignments(4), "ml:llm:NULL");
  EXPECT_EQ(assignments(6), "Machine Learning:llm:0.9");
  EXPECT_EQ(assignments(7), "Python:explicit:1.0,python:llm:0.3");
  for (std::int64_t id : {1, 2, 5}) EXPECT_EQ(stamp(id), kClockNow) << id;
  for (std::int64_t id : {3, 4, 6, 7}) EXPECT_EQ(stamp(id), "50.0") << id;
  // The full-text row follows the rewrite.
  EXPECT_EQ(query("SELECT tags FROM search_index WHERE rowid = 5"), "Machine Learning");

  // "ML" and "machine learning" lost their last assignment and wait for the clean-up.
  EXPECT_EQ(tagNames(), "Machine Learning,ml,ML,machine learning,Python,python");
  EXPECT_EQ(cleanupOrphanTags(), 2);
  EXPECT_EQ(tagNames(), "Machine Learning,ml,Python,python");
}

TEST_F(TagConsolidation, AFailedItemKeepsItsTagsWhileTheOthersAreWritten) {
  exec(
      "CREATE TRIGGER refuse_item_two BEFORE INSERT ON item_tags WHEN NEW.item_id = 2 "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  const auto [result, output] = applyCapturingLog(kTagConsolidationFixtureMappings, {"a"});

  EXPECT_NE(output.find("Scoped tag consolidation write failed (setNoteTagsWithSource.insert.step, "
                        "kind=stepFailed, code=19): boom"),
            std::string::npos)
      << output;
  // The writer's own line comes too.
  EXPECT_NE(output.find("setNoteTagsWithSource failed (setNoteTagsWithSource.insert.step"), std::string::npos)
      << output;
  // Item 2's rewritten row still counts.
  EXPECT_EQ(result, (Result{5, 2, 3, {1, 5}}));
  EXPECT_EQ(assignments(2), "ML:llm:NULL,ml:explicit:1.0");
  EXPECT_EQ(stamp(2), "50.0");
  EXPECT_EQ(assignments(1), "Machine Learning:llm:0.7");
  EXPECT_EQ(assignments(5), "Machine Learning:llm:0.6");
  EXPECT_EQ(cleanupOrphanTags(), 1);
}

TEST_F(TagConsolidation, AModelTagIsNotRenamedOntoTheNameOfAnExplicitTag) {
  // Python <- python alone: item 7 carries the canonical name as an explicit tag. Renaming its model
  // tag would make the explicit assignment a model tag, which the next clearing of model tags
  // would delete.
  const Result result = apply({{"Python", {"python"}}}, {"a"});
  EXPECT_EQ(result, (Result{1, 0, 0, {}}));
  EXPECT_EQ(assignments(7), "Python:explicit:1.0,python:llm:0.3");
  EXPECT_EQ(stamp(7), "50.0");

  db.onWriteQueue([&] { db->knowledge().clearLLMTags(7); });
  EXPECT_EQ(assignments(7), "Python:explicit:1.0");
}

TEST_F(TagConsolidation, ModelTagsOfOneKeyMergeAndTheFirstNameReadSurvives) {
  // Item 20: two unmapped spellings of one key and an alias; item 21: the canonical and an alias,
  // both without confidence.
  exec(
      "INSERT INTO items(id, source_id, item_id, display_name, tags_llm_ts) VALUES (20, 1, 'i20', 'T', 50),"
      "  (21, 1, 'i21', 'U', 50);"
      "INSERT INTO tags(id, name) VALUES (20, 'deep  learning'), (21, 'Deep learning'), (22, 'ai'), (23, "
      "'AI');"
      "INSERT INTO item_tags(item_id, tag_id, source, confidence) VALUES"
      "  (20, 20, 'llm', 0.2), (20, 21, 'llm', NULL), (20, 22, 'llm', 0.5),"
      "  (21, 23, 'llm', NULL), (21, 22, 'llm', NULL);");
  const Result result = apply({{"AI", {"ai"}}}, {"a"});
  EXPECT_EQ(result, (Result{2, 2, 2, {20, 21}}));
  EXPECT_EQ(assignments(20), "AI:llm:0.5,deep  learning:llm:0.2");
  EXPECT_EQ(assignments(21), "AI:llm:NULL");
}

TEST_F(TagConsolidation, ConflictingKeysGoToTheFirstMappingAndAreNamedSorted) {
  // The second canonical spells a key the first one holds: the key stays with the first, while the
  // second mapping's other alias still folds into its canonical.
  const Mappings mappings = {
      {"Machine Learning", {"ML"}},
      {"machine learning", {"python"}},
      {"Other", {"ml"}},
  };
  const auto [result, output] = applyCapturingLog(mappings, {"a", "b", "a"});
  EXPECT_NE(
      output.find("Tag consolidation skipped conflicting alias keys in DB apply path: machine learning, ml"),
      std::string::npos)
      << output;
  EXPECT_EQ(result, (Result{4, 4, 4, {1, 2, 4, 7}}));
  EXPECT_EQ(assignments(1), "Machine Learning:llm:0.7");
  EXPECT_EQ(assignments(4), "Machine Learning:llm:NULL");
  EXPECT_EQ(assignments(5), "machine learning:llm:0.6");
  EXPECT_EQ(assignments(7), "Python:explicit:1.0,machine learning:llm:0.3");
}

TEST_F(TagConsolidation, MappingsThatRewriteNothingGiveTheEmptyResult) {
  struct Case {
    const char* name;
    Mappings mappings;
    Namespaces namespaces;
  };
  const std::vector<Case> cases = {
      {"no mapping", {}, {"a"}},
      {"no namespace", kTagConsolidationFixtureMappings, {}},
      {"unknown namespace", kTagConsolidationFixtureMappings, {"zz"}},
      {"blank canonical with its aliases", {{" \n", {"ml", "ML"}}}, {"a"}},
      {"alias equal to the canonical", {{"Python", {"Python", " Python\t", " "}}}, {"a"}},
      {"aliases no live item in scope carries", {{"Zeta", {"nothing here"}}}, {"a"}},
  };
  const std::string before = everything();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply(c.mappings, c.namespaces), Result{});
    EXPECT_EQ(everything(), before);
  }
}

TEST_F(TagConsolidation, ListingGivesTheModelTagsOfLiveItemsInScope) {
  const std::vector<Assignment> inA = {
      {1, "a", "Machine Learning", 0.7}, {1, "a", "ml", 0.4},
      {2, "a", "ML", std::nullopt},      {5, "a", "machine learning", 0.6},
      {6, "a", "Machine Learning", 0.9}, {7, "a", "python", 0.3},
  };
  EXPECT_EQ(list({"a"}), inA);

  std::vector<Assignment> inBoth = inA;
  inBoth.insert(inBoth.begin() + 3, {4, "b", "ml", std::nullopt});
  EXPECT_EQ(list({"b", "a"}), inBoth);
  EXPECT_EQ(list({"zz", "b"}), (std::vector<Assignment>{{4, "b", "ml", std::nullopt}}));
  EXPECT_EQ(list({"zz"}), std::vector<Assignment>{});
  EXPECT_EQ(list({}), std::vector<Assignment>{});
}

// ---- Scopes of many sources --------------------------------------------------------------------------

TEST(TagConsolidationOverManySources, BothStatementsBindNineHundredSourcesAndKeepItemOrder) {
  TestDatabase db;
  // 901 sources; source n holds item 902 - n, so the last slice holds the smallest item id.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 901) "
        "INSERT INTO sources(id, type, namespace) SELECT x, 'folder', 'ns' || x FROM n;"
        "INSERT INTO items(id, source_id, item_id, display_name) SELECT 902 - id, id, 'i', 'name' FROM "
        "sources;"
        "INSERT INTO tags(id, name) VALUES (1, 'ML');"
        "INSERT INTO item_tags(item_id, tag_id, source, confidence) SELECT id, 1, 'llm', 0.5 FROM items;",
        "test.setup");
  });
  Namespaces namespaces;
  for (int n = 1; n <= 901; ++n) namespaces.push_back("ns" + std::to_string(n));
  std::vector<std::int64_t> ascending;
  for (std::int64_t id = 1; id <= 901; ++id) ascending.push_back(id);

  {
    ReadQueueStatementTrace trace(db);
    const std::vector<Assignment> listed =
        db.onReadQueue([&] { return db->knowledge().listScopedLLMTagAssignments(namespaces); });
    EXPECT_EQ(trace.parameterCounts("JOIN sources s ON s.id = i.source_id"), (std::vector<int>{900, 1}));
    std::vector<std::int64_t> listedIds;
    for (const Assignment& assignment : listed) listedIds.push_back(assignment.itemId);
    EXPECT_EQ(listedIds, ascending);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front(), (Assignment{1, "ns901", "ML", 0.5}));
  }

  WriteStatementTrace trace(db);
  const Result result = db.onWriteQueue([&] {
    return db->knowledge().applyScopedLLMTagConsolidation({{"Machine Learning", {"ml"}}}, namespaces);
  });
  EXPECT_EQ(trace.parameterCounts("SELECT i.id, t.name FROM items i"), (std::vector<int>{900, 1}));
  // One read of its tags for each affected item.
  EXPECT_EQ(trace.parameterCounts("SELECT t.name, it.source, it.confidence").size(), 901u);
  EXPECT_EQ(result, (Result{901, 901, 901, ascending}));
  EXPECT_EQ(testing_support::queryText(db.file(),
                                       "SELECT COUNT(*) FROM item_tags it JOIN tags t ON t.id = it.tag_id "
                                       "WHERE t.name = 'Machine Learning'"),
            "901");
}

// ---- Queue checks ------------------------------------------------------------------------------------

TEST(TagConsolidationDeathTest, BothOperationsAssertTheirQueueFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::expectGuardDeaths(std::vector<testing_support::GuardCase<KnowledgeStore>>{
      {CallSite::writeQueue, [](KnowledgeStore& k) { k.listScopedLLMTagAssignments({}); },
       "DB read off-queue access in listScopedLLMTagAssignments(sourceNamespaces:)"},
      {CallSite::mainThread, [](KnowledgeStore& k) { k.listScopedLLMTagAssignments({"a"}); },
       "DB read access on main thread in listScopedLLMTagAssignments(sourceNamespaces:)"},
      {CallSite::readQueue, [](KnowledgeStore& k) { k.applyScopedLLMTagConsolidation({}, {}); },
       "DB write off-queue access in applyScopedLLMTagConsolidation(mappings:sourceNamespaces:)"},
      {CallSite::mainThread,
       [](KnowledgeStore& k) {
         k.applyScopedLLMTagConsolidation({{"A", {"b"}}}, {"a"});
       },
       "DB write access on main thread in applyScopedLLMTagConsolidation(mappings:sourceNamespaces:)"},
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
