// The tag service's stored tags over a library file: when earlier AI tags end a run before the
// model is asked, and what a run's write leaves behind (scores, stamp, full-text row, notice), under
// a stage's run token and without one, when the token went stale and when a statement fails. A tag
// run replaces the AI tags only: the user's tags, however many, always stay.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/DBWriteError.h"
#include "knowledge/TagLLMService.h"
#include "knowledge/TagServiceWorld.h"

namespace quorvel {
namespace {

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

TEST_F(TagPersistenceTest, AFailedStageWriteIsThrownAndChangesNothing) {
  storeAITags("50");
  const std::string indexedBefore = indexedTags(10);
  exec("CREATE TRIGGER refuse BEFORE INSERT ON item_tags BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  answer("rust");
  const auto result = generate(10, "Alpha", "alpha text", stageContext());
  try {
    std::rethrow_exception(result.error);
  } catch (const DBWriteError& error) {
    EXPECT_TRUE(error.operation.starts_with("pipeline.tags-detailed-persist.")) << error.operation;
  } catch (...) {
    ADD_FAILURE() << "no write error";
  }
  EXPECT_EQ(assignments(10), kStoredAITags);
  EXPECT_EQ(stamp(10), "50.0");
  EXPECT_EQ(indexedTags(10), indexedBefore);
  EXPECT_TRUE(tagNotices.empty());
}

TEST_F(TagPersistenceTest, AFailedWriteWithoutStageIsLoggedAndTheNamesStillComeBack) {
  storeAITags("50");
  exec("CREATE TRIGGER refuse BEFORE INSERT ON item_tags BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  answer("rust");
  openrouter_test::Running<Tags> result;
  const std::vector<std::string> lines =
      printedLines([&] { result = generate(10, "Alpha", "alpha text", std::nullopt); });
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.value, std::optional<Tags>(Strings{"rust"}));
  EXPECT_TRUE(
      hasLine(lines,
              ".tags - \u274C TagLLMService persistDetailed failed (setNoteTagsWithSource.assign.step, "
              "kind=stepFailed, code=19): refused"))
      << testing::PrintToString(lines);
  EXPECT_EQ(assignments(10), kStoredAITags);
  EXPECT_EQ(stamp(10), "50.0");
  EXPECT_EQ(tagNotices.size(), 1u);
}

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

}  // namespace
}  // namespace quorvel
