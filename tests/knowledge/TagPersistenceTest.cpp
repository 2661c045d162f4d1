// The tag service's stored tags over a library file: when earlier AI tags end a run before the
// model is asked, and what a run's write leaves behind (scores, stamp, full-text row, notice), under
// a stage's run token and without one, when the token went stale and when a statement fails. A tag
// run replaces the AI tags only: the user's tags, however many, always stay.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "database/DBWriteError.h"
#include "knowledge/TagLLMService.h"
#include "knowledge/TagServiceWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::hasLine;
using testing_support::printedLines;
using Strings = std::vector<std::string>;
using Tags = std::optional<Strings>;

// Item 10's stored AI tags as a tag run leaves them, stamped at this time.
constexpr const char* kStoredAITags = "Kernel:llm:0.6,Linux:llm:0.6";

class TagPersistenceTest : public testing_support::TagServiceWorld {
 protected:
  void storeAITags(const std::string& stampSql) {
    addTag(10, "Linux", "llm");
    addTag(10, "Kernel", "llm");
    exec("UPDATE items SET tags_llm_ts = " + stampSql + " WHERE id = 10");
  }
};

struct FreshnessCase {
  const char* name;
  bool withAITags;
  const char* stamp;
  bool fresh;
};

class TagFreshnessTable : public TagPersistenceTest, public ::testing::WithParamInterface<FreshnessCase> {};

TEST_P(TagFreshnessTable, CurrentAITagsEndTheRunWithoutAskingTheModel) {
  const FreshnessCase& c = GetParam();
  if (c.withAITags) {
    storeAITags(c.stamp);
  } else {
    addTag(10, "Mine", "explicit");
    exec(std::string("UPDATE items SET tags_llm_ts = ") + c.stamp + " WHERE id = 10");
  }
  answer("rust");
  const auto run = generate(10, "Alpha", "alpha text", stageContext());
  ASSERT_FALSE(run.error);
  if (c.fresh) {
    // In the store's order: higher confidence first, then by name.
    EXPECT_EQ(run.value, std::optional<Tags>(Strings{"Kernel", "Linux"}));
    EXPECT_TRUE(chatBodies().empty());
    EXPECT_EQ(assignments(10), kStoredAITags);
    EXPECT_TRUE(tagNotices.empty());
  } else {
    EXPECT_EQ(chatBodies().size(), 1u);
    ASSERT_TRUE(run.value && *run.value);
    EXPECT_EQ(run.value->value().back(), "rust");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagFreshnessTable,
    ::testing::Values(FreshnessCase{"StampedAtTheModification", true, "1735600000", true},
                      FreshnessCase{"StampedAfterTheModification", true, "1735600001", true},
                      FreshnessCase{"StampedASecondEarlier", true, "1735599999", false},
                      FreshnessCase{"AITagsWithoutAStamp", true, "NULL", false},
                      FreshnessCase{"AStampWithoutAITags", false, "1735600000", false}),
    [](const ::testing::TestParamInfo<FreshnessCase>& info) { return std::string(info.param.name); });

TEST_F(TagPersistenceTest, AnItemTheStoreNoLongerShowsDoesNotMakeItsAITagsStale) {
  storeAITags("1");
  exec("UPDATE items SET deleted = 1 WHERE id = 10");
  EXPECT_EQ(run(service->existingLLMTagsIfFresh(10)).value, std::optional<Tags>(Strings{"Kernel", "Linux"}));
  EXPECT_EQ(run(service->existingLLMTagsIfFresh(99)).value, std::optional<Tags>(Tags()));
}

TEST_F(TagPersistenceTest, ARunStoresScoredAITagsStampsIndexesAndAnnouncesAfterReturning) {
  addTag(10, "Draft", "explicit");
  answer("Rust Kafka");
  const auto result = generate(10, "Alpha", "rust rust kafka", stageContext());
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.value, std::optional<Tags>(Strings{"Draft", "Rust", "Kafka"}));
  // rust is the most frequent word; kafka has half its count.
  EXPECT_EQ(assignments(10), "Draft:explicit:NULL,Kafka:llm:0.7075,Rust:llm:0.865");
  EXPECT_EQ(stamp(10), "1735689600.0");
  const std::string indexed = indexedTags(10);
  for (const char* name : {"Draft", "Rust", "Kafka"})
    EXPECT_NE(indexed.find(name), std::string::npos) << indexed;

  ASSERT_EQ(tagNotices.size(), 1u);
  EXPECT_EQ(tagNotices[0].userInfo, (nlohmann::json{{"itemId", 10},
                                                    {"filepath", std::string(testing_support::kTagItemPath)},
                                                    {"tags", {"Draft", "Rust", "Kafka"}}}));
  EXPECT_TRUE(tagNotices[0].onMainQueue);
  EXPECT_TRUE(tagNotices[0].afterTheRun);
}

TEST_F(TagPersistenceTest, ScoresAreKeptWithinZeroAndOneAndAMissingOneIsThreeQuarters) {
  const auto stored = run(service->persistDetailedChecked(10, {" Draft "}, {"Rust", "Zig", "Nim"},
                                                          {{"rust", 1.5}, {"nim", -2}}, stageContext()));
  ASSERT_FALSE(stored.error);
  EXPECT_EQ(stored.value, std::optional<Tags>(Strings{"Draft", "Rust", "Zig", "Nim"}));
  EXPECT_EQ(assignments(10), "Nim:llm:0.0,Rust:llm:1.0,Zig:llm:0.75");
}

TEST_F(TagPersistenceTest, NothingToStoreWhenBothCleanedListsAreEmpty) {
  const auto stored =
      run(service->persistDetailedChecked(10, {"a", "note"}, {"the", "-"}, {}, stageContext()));
  EXPECT_EQ(stored.value, std::optional<Tags>(Tags()));
  EXPECT_EQ(stamp(10), "NULL");
  EXPECT_TRUE(tagNotices.empty());
}

TEST_F(TagPersistenceTest, AnItemWithoutIdentifierGetsItsTagsButNoNotice) {
  answer("rust");
  const auto result = generate(11, "Bare", "bare text", stageContext());
  EXPECT_EQ(result.value, std::optional<Tags>(Strings{"rust"}));
  EXPECT_EQ(assignments(11), "rust:llm:0.55");
  EXPECT_TRUE(tagNotices.empty());
}

TEST_F(TagPersistenceTest, AStaleTokenWritesNothingAndAnswersNothing) {
  storeAITags("50");
  const PipelineStageAIContext stage = stageContext();
  registry.invalidateSet("A", {SourceRunDomain::pipeline}, "test");
  const auto stored = run(service->persistDetailedChecked(10, {}, {"rust"}, {}, stage));
  ASSERT_FALSE(stored.error);
  EXPECT_EQ(stored.value, std::optional<Tags>(Tags()));
  EXPECT_EQ(assignments(10), kStoredAITags);
  EXPECT_EQ(stamp(10), "50.0");
  EXPECT_TRUE(tagNotices.empty());
}

// A step of the write that fails, as the trigger (or the dropped index) makes it fail: the name it
// appends to the write's operation, the SQLite code and the message.
struct FailedStepCase {
  const char* name;
  const char* breakSql;
  const char* step;
  const char* code;
  const char* message;
};

constexpr const char* kRefuse = "BEGIN SELECT RAISE(ABORT, 'refused'); END;";

const FailedStepCase kFailedSteps[] = {
    {"Delete", "CREATE TRIGGER refuse BEFORE DELETE ON item_tags ", ".delete.step", "19", "refused"},
    {"Tag", "CREATE TRIGGER refuse BEFORE INSERT ON tags ", ".tag.insert.step", "19", "refused"},
    {"Assign", "CREATE TRIGGER refuse BEFORE INSERT ON item_tags ", ".assign.step", "19", "refused"},
    {"Timestamp", "CREATE TRIGGER refuse BEFORE UPDATE OF tags_llm_ts ON items ", ".timestamp.step", "19",
     "refused"},
    // The last step, after every other one went through.
    {"SearchIndex", "DROP TABLE search_index;", ".searchIndex.schema", "-1",
     "search index schema is not ready for a bounded item mutation"},
};

// Under a stage the failure is thrown and the savepoint leaves everything as it was; without one the
// write's own savepoint does the same, the failure is logged and the run goes on as after a success.
class TagFailedWriteTable : public TagPersistenceTest,
                            public ::testing::WithParamInterface<std::tuple<FailedStepCase, bool>> {};

TEST_P(TagFailedWriteTable, LeavesTheStoredTagsAsTheyWere) {
  const auto& [c, staged] = GetParam();
  storeAITags("50");
  const std::string indexedBefore = indexedTags(10);
  const bool dropsIndex = std::string_view(c.breakSql).starts_with("DROP");
  exec(dropsIndex ? std::string(c.breakSql) : std::string(c.breakSql) + kRefuse);
  answer("rust");
  openrouter_test::Running<Tags> result;
  const std::vector<std::string> lines = printedLines([&] {
    result = generate(10, "Alpha", "alpha text",
                      staged ? std::optional<PipelineStageAIContext>(stageContext()) : std::nullopt);
  });

  EXPECT_EQ(assignments(10), kStoredAITags);
  EXPECT_EQ(stamp(10), "50.0");
  if (!dropsIndex) {
    EXPECT_EQ(indexedTags(10), indexedBefore);
  }
  const std::string code = c.code;
  if (staged) {
    try {
      std::rethrow_exception(result.error);
    } catch (const DBWriteError& error) {
      EXPECT_EQ(error.operation, std::string(TagLLMService::kPersistOperation) + c.step);
      EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
      EXPECT_EQ(error.sqliteCode, code == "-1" ? std::nullopt : std::optional<std::int32_t>(std::stoi(code)));
      EXPECT_EQ(error.message, c.message);
    } catch (...) {
      ADD_FAILURE() << "no write error";
    }
    EXPECT_TRUE(tagNotices.empty());
  } else {
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.value, std::optional<Tags>(Strings{"rust"}));
    EXPECT_TRUE(hasLine(lines, std::string(".tags - \u274C TagLLMService persistDetailed failed (") +
                                   "setNoteTagsWithSource" + c.step + ", kind=stepFailed, code=" + code +
                                   "): " + c.message))
        << testing::PrintToString(lines);
    EXPECT_EQ(tagNotices.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, TagFailedWriteTable,
                         ::testing::Combine(::testing::ValuesIn(kFailedSteps), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<FailedStepCase, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "UnderAStage" : "WithoutAStage");
                         });

// Item 10 carries 25 explicit tags; by name "C" is the first, "Kafka" the 23rd and "note" the 24th.
// The prompt names only the first 20 and the cleaning drops "C" and "note", yet all stay.
class TagExplicitKeepTable : public TagPersistenceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TagExplicitKeepTable, ARunReplacesOnlyTheAITagsAndKeepsEveryExplicitOne) {
  Strings explicitTags = {"C"};
  for (int i = 1; i <= 21; ++i) explicitTags.push_back((i < 10 ? "e0" : "e") + std::to_string(i));
  explicitTags.insert(explicitTags.end(), {"Kafka", "note", "zeta"});
  for (const std::string& name : explicitTags) addTag(10, name, "explicit");
  storeAITags("50");

  answer("kafka rust");
  const std::optional<PipelineStageAIContext> stage =
      GetParam() ? std::optional<PipelineStageAIContext>(stageContext()) : std::nullopt;
  const auto result = generate(10, "Alpha", "alpha text", stage);
  ASSERT_FALSE(result.error);

  std::string expected = "C:explicit:NULL,Kafka:explicit:NULL,";
  for (int i = 1; i <= 21; ++i) expected += (i < 10 ? "e0" : "e") + std::to_string(i) + ":explicit:NULL,";
  expected += "note:explicit:NULL,rust:llm:0.55,zeta:explicit:NULL";
  EXPECT_EQ(assignments(10), expected);

  // The prompt named the first twenty, "C" to "e19"; the result and notice list them cleaned.
  const std::string user = userMessage();
  EXPECT_NE(user.find("e19"), std::string::npos);
  EXPECT_EQ(user.find("e20"), std::string::npos);
  Strings named(explicitTags.begin() + 1, explicitTags.begin() + 20);
  named.push_back("rust");
  EXPECT_EQ(result.value, std::optional<Tags>(named));
}

INSTANTIATE_TEST_SUITE_P(Writes, TagExplicitKeepTable, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "UnderAStage" : "WithoutAStage");
                         });

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
