// The processing-state values: state numbers, labels and the legality rule of state changes, the
// stages with their states and JSON form, the audit-trail actors, failure kinds, the never-retry
// marker of embeddings, and the content normalisation that replaces inline data-URI images before
// content is stored or hashed.
#include "database/processing/PipelineProcessingState.h"
#include "database/processing/ProcessingStateStore.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/text/Regex.h"
#include "database/SourcesDatabase.h"
#include "support/RandomPieces.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using S = PipelineProcessingState;

// The rows stand in raw-number order, so a row's index equals its raw value. Odd numbers are work
// in progress and even ones are resting points. An in-progress state falls back to the number just
// below it, as summaryInProgress (3) does to embeddingsComplete (2), and a resting state has no
// fallback.
TEST(PipelineProcessingStateTest, RawValuesLabelsAndFallbacks) {
  struct Row {
    S state;
    std::int32_t raw;
    const char* label;
    bool inProgress;
    std::optional<S> fallback;
  };
  const std::vector<Row> table = {
      {S::pending, 0, "pending", false, std::nullopt},
      {S::embeddingInProgress, 1, "embedding_in_progress", true, S::pending},
      {S::embeddingsComplete, 2, "embeddings_complete", false, std::nullopt},
      {S::summaryInProgress, 3, "summary_in_progress", true, S::embeddingsComplete},
      {S::summaryComplete, 4, "summary_complete", false, std::nullopt},
      {S::titleInProgress, 5, "title_in_progress", true, S::summaryComplete},
      {S::titleComplete, 6, "title_complete", false, std::nullopt},
      {S::tagsInProgress, 7, "tags_in_progress", true, S::titleComplete},
      {S::complete, 8, "complete", false, std::nullopt},
  };
  // This has to be an assertion that ends the test: the loop indexes the constant array by the
  // table's size, so a shorter array would be read past its end.
  ASSERT_EQ(kPipelineProcessingStates.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    EXPECT_EQ(kPipelineProcessingStates[i], row.state);
    EXPECT_EQ(rawValue(row.state), row.raw);
    EXPECT_EQ(label(row.state), row.label);
    EXPECT_EQ(isActiveWork(row.state), row.inProgress) << row.label;
    EXPECT_EQ(fallbackState(row.state), row.fallback) << row.label;
    EXPECT_EQ(pipelineProcessingStateFromRawValue(row.raw), row.state);
    EXPECT_EQ(pipelineProcessingStateFrom(row.raw), row.state);
  }
  EXPECT_EQ(toString(S::embeddingInProgress), "embeddingInProgress");
  // States compare in pipeline order, here 4 < 5, so reordering the enumerators would change what
  // such comparisons mean.
  EXPECT_LT(S::summaryComplete, S::titleInProgress);
}

TEST(PipelineProcessingStateTest, NumbersOutsideTheRangeHaveNoStateOrReadAsPending) {
  // The last two numbers catch a reader that narrows to 32 bits before its range check: 4294967298
  // is 2^32 + 2 and would turn into 2 (embeddingsComplete), while -4294967296 would turn into 0
  // and pass for a real pending.
  for (std::int64_t raw : {-1LL, 9LL, 100LL, 4294967298LL, -4294967296LL}) {
    EXPECT_EQ(pipelineProcessingStateFromRawValue(raw), std::nullopt) << raw;
    EXPECT_EQ(pipelineProcessingStateFrom(raw), S::pending) << raw;
  }
}

// The row index is the raw number of the state being left, and the set holds the raw numbers it
// may move to. Each state may stay where it is, and backward moves land on even, resting states, 0
// always among them. Forward moves go up by one, except 2 to 8. From 5, for instance, 0, 2 and 4
// are open behind it and 6 ahead, but not 3.
TEST(PipelineProcessingStateTest, LegalTargetsOfEveryState) {
  const std::vector<std::set<int>> legal = {
      {0, 1},          {0, 1, 2},       {0, 2, 3, 8},       {0, 2, 3, 4},    {0, 2, 4, 5},
      {0, 2, 4, 5, 6}, {0, 2, 4, 6, 7}, {0, 2, 4, 6, 7, 8}, {0, 2, 4, 6, 8},
  };
  for (S from : kPipelineProcessingStates) {
    for (S to : kPipelineProcessingStates) {
      // All 81 pairs are compared, so a move that becomes legal by accident fails here just as a
      // lost one does.
      const bool expected = legal[static_cast<std::size_t>(rawValue(from))].count(rawValue(to)) == 1;
      EXPECT_EQ(isValidTransition(from, to), expected) << label(from) << " -> " << label(to);
    }
  }
}

TEST(PipelineProcessingStateTest, NamedTransitions) {
  EXPECT_TRUE(isValidTransition(S::complete, S::pending));
  EXPECT_TRUE(isValidTransition(S::tagsInProgress, S::embeddingsComplete));
  EXPECT_FALSE(isValidTransition(S::complete, S::tagsInProgress));
  EXPECT_FALSE(isValidTransition(S::summaryInProgress, S::embeddingInProgress));
  EXPECT_FALSE(isValidTransition(S::pending, S::embeddingsComplete));
  // Embeddings may lead straight to complete, skipping the three later stages. Once the summary or
  // title is complete that shortcut is closed, and the item has to pass through tagsInProgress.
  EXPECT_TRUE(isValidTransition(S::embeddingsComplete, S::complete));
  EXPECT_FALSE(isValidTransition(S::summaryComplete, S::complete));
  EXPECT_FALSE(isValidTransition(S::titleComplete, S::complete));
}

TEST(PipelineProcessingStateTest, OnlyBackwardMovesFromEmbeddingsCompleteOrAboveAreAudited) {
  for (S from : kPipelineProcessingStates) {
    for (S to : kPipelineProcessingStates) {
      // Worked cases: 8 to 0 is audited. 1 to 0 goes backward but starts below 2, so it is not,
      // and 3 to 3 is no move back. Legality plays no part: 5 to 3 counts as audited here although
      // isValidTransition refuses it.
      const bool expected = rawValue(from) >= 2 && rawValue(to) < rawValue(from);
      EXPECT_EQ(shouldPersistPipelineTransition(from, to), expected) << label(from) << " -> " << label(to);
    }
  }
}

// Neighbouring stages share a state, because the completion of one is the ready state of the next:
// summary runs 2, 3, 4 and title 4, 5, 6. A new stage therefore has to be fitted into the state
// numbers as well.
TEST(PipelineStageTest, EachStageOwnsThreeConsecutiveStates) {
  struct Row {
    PipelineStage stage;
    const char* name;
    S ready;
    S inProgress;
    S completion;
    bool llm;
  };
  const std::vector<Row> table = {
      {PipelineStage::embeddings, "embeddings", S::pending, S::embeddingInProgress, S::embeddingsComplete,
       false},
      {PipelineStage::summary, "summary", S::embeddingsComplete, S::summaryInProgress, S::summaryComplete,
       true},
      {PipelineStage::title, "title", S::summaryComplete, S::titleInProgress, S::titleComplete, true},
      {PipelineStage::tags, "tags", S::titleComplete, S::tagsInProgress, S::complete, true},
  };
  ASSERT_EQ(kPipelineStages.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    EXPECT_EQ(kPipelineStages[i], row.stage);
    EXPECT_EQ(toString(row.stage), row.name);
    EXPECT_EQ(storageName(row.stage), row.name);
    EXPECT_EQ(readyState(row.stage), row.ready) << row.name;
    EXPECT_EQ(inProgressState(row.stage), row.inProgress) << row.name;
    EXPECT_EQ(completionState(row.stage), row.completion) << row.name;
    // fallbackState has one overload for a stage and one for a state. Both have to name the
    // stage's ready state, or interrupted work would return to different places depending on which
    // one the caller used.
    EXPECT_EQ(fallbackState(row.stage), row.ready) << row.name;
    EXPECT_EQ(fallbackState(row.inProgress), row.ready) << row.name;
    EXPECT_EQ(requiresLLM(row.stage), row.llm) << row.name;
    // Claiming and completing a stage are both legal single moves.
    EXPECT_TRUE(isValidTransition(row.ready, row.inProgress)) << row.name;
    EXPECT_TRUE(isValidTransition(row.inProgress, row.completion)) << row.name;
  }
}

TEST(PipelineStageTest, ReadyStateMappingKnowsOnlyTheFourReadyStates) {
  const std::map<std::int64_t, PipelineStage> expected = {
      {0, PipelineStage::embeddings},
      {2, PipelineStage::summary},
      {4, PipelineStage::title},
      {6, PipelineStage::tags},
  };
  EXPECT_EQ(readyStateMapping(), expected);
  EXPECT_EQ(readyStateMapping().at(4), PipelineStage::title);
  // 8 is absent although it is even, since no stage starts from complete. The odd numbers 1 and 3
  // are absent because a stage is already running there.
  for (std::int64_t absent : {-1, 1, 3, 8, 9}) EXPECT_EQ(readyStateMapping().count(absent), 0u) << absent;
  // Equal addresses show that the calls hand out one shared map instead of building a new one each
  // time.
  EXPECT_EQ(&readyStateMapping(), &readyStateMapping());
}

TEST(PipelineStageJsonTest, EncodesAsItsCaseNameOverAnEmptyObjectAndRoundTrips) {
  EXPECT_EQ(toJson(PipelineStage::summary).dump(), R"({"summary":{}})");
  // Building a nlohmann::json directly from the enum goes through the library's conversion hook.
  // It has to give the same shape as toJson, or a stage nested in a record would be written
  // differently from one encoded alone.
  EXPECT_EQ(nlohmann::json(PipelineStage::title).dump(), R"({"title":{}})");
  for (PipelineStage stage : kPipelineStages) {
    EXPECT_EQ(pipelineStageFromJson(toJson(stage)), stage) << toString(stage);
    EXPECT_EQ(nlohmann::json::parse(nlohmann::json(stage).dump()).get<PipelineStage>(), stage);
  }
  // Inside a larger record, as the per-stage samples of a cost warning carry it.
  const nlohmann::json record = {{"stage", PipelineStage::tags}, {"count", 3}};
  // nlohmann::json keeps object keys sorted by default, so "count" comes out before "stage"
  // although it was added second.
  EXPECT_EQ(record.dump(), R"({"count":3,"stage":{"tags":{}}})");
  EXPECT_EQ(record.at("stage").get<PipelineStage>(), PipelineStage::tags);
}

// The count covers recognised case names, not keys. {"tags":{},"x":1} decodes because "x" is
// passed over, while {"Title":{},"x":{}} fails with none recognised, as names are case-sensitive.
// The value under the name must be an object, but its contents are ignored.
TEST(PipelineStageJsonTest, DecodingNeedsExactlyOneCaseNameOverAnObject) {
  struct Case {
    const char* json;
    std::optional<PipelineStage> stage;
    const char* type;  // of the mismatch, when decoding fails
    // When the value under a case name is wrong, the path ends in that name. When the outer value
    // is at fault, the path stays empty.
    std::vector<std::string> path;
    const char* description;
  };
  const char* keyCount = "Invalid number of keys found, expected one.";
  const std::vector<Case> cases = {
      {R"({"tags":{},"x":1})", PipelineStage::tags, "", {}, ""},
      {R"({"embeddings":{"ignored":[1,2]}})", PipelineStage::embeddings, "", {}, ""},
      {R"({})", std::nullopt, "PipelineStage", {}, keyCount},
      {R"({"title":{},"tags":{}})", std::nullopt, "PipelineStage", {}, keyCount},
      {R"({"Title":{},"x":{}})", std::nullopt, "PipelineStage", {}, keyCount},
      {R"({"summary":1})",
       std::nullopt,
       "object",
       {"summary"},
       "Expected to decode an object but found number instead."},
      {R"({"summary":null})",
       std::nullopt,
       "object",
       {"summary"},
       "Expected to decode an object but found null instead."},
      {R"("summary")", std::nullopt, "object", {}, "Expected to decode an object but found string instead."},
      {R"([{"summary":{}}])",
       std::nullopt,
       "object",
       {},
       "Expected to decode an object but found array instead."},
  };
  for (const Case& c : cases) {
    const nlohmann::json value = nlohmann::json::parse(c.json);
    if (c.stage) {
      EXPECT_EQ(pipelineStageFromJson(value), *c.stage) << c.json;
      continue;
    }
    // The error's fields are inspected, so a plain check that something was thrown would not do.
    // ADD_FAILURE records the missing error without throwing, so the catch below cannot swallow
    // it.
    try {
      pipelineStageFromJson(value);
      ADD_FAILURE() << "decoded " << c.json;
    } catch (const JsonTypeMismatchError& error) {
      EXPECT_EQ(error.type, c.type) << c.json;
      EXPECT_EQ(error.codingPath, c.path) << c.json;
      EXPECT_EQ(error.description, c.description) << c.json;
      EXPECT_STREQ(error.what(), c.description) << c.json;
    }
  }
}

TEST(PipelineStageJsonTest, ErrorsNameWhereInTheRecordTheStageSits) {
  try {
    // The third argument position belongs to the caller's path to the stage. The decoder appends
    // the case name whose value is wrong, here "title" with an array, so the reported path leads
    // from the record's root to the bad value.
    pipelineStageFromJson(nlohmann::json::parse(R"({"title":[]})"), {"samples", "0", "stage"});
    ADD_FAILURE() << "decoded";
  } catch (const JsonTypeMismatchError& error) {
    EXPECT_EQ(error.codingPath, (std::vector<std::string>{"samples", "0", "stage", "title"}));
  }
  try {
    // Decoding through get<> has to raise the same JsonTypeMismatchError as pipelineStageFromJson,
    // so callers can handle both routes with one catch.
    nlohmann::json::parse(R"({"stage":{}})").at("stage").get<PipelineStage>();
    ADD_FAILURE() << "decoded";
  } catch (const JsonTypeMismatchError& error) {
    EXPECT_EQ(error.type, "PipelineStage");
    EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
  }
}

TEST(PipelineTransitionActorTest, StoredStringsRoundTrip) {
  const std::vector<std::pair<PipelineTransitionActor, std::string>> table = {
      {PipelineTransitionActor::orchestrator, "orchestrator"},
      {PipelineTransitionActor::pipelineGuard, "pipeline_guard"},
      {PipelineTransitionActor::sourcesCoordinator, "sources_coordinator"},
      {PipelineTransitionActor::userAction, "user_action"},
      {PipelineTransitionActor::maintenance, "maintenance"},
      {PipelineTransitionActor::migration, "migration"},
      {PipelineTransitionActor::unknown, "unknown"},
  };
  ASSERT_EQ(kPipelineTransitionActors.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(kPipelineTransitionActors[i], table[i].first);
    EXPECT_EQ(rawValue(table[i].first), table[i].second);
    EXPECT_EQ(pipelineTransitionActorFromRawValue(table[i].second), table[i].first);
  }
  // The display name and the stored string differ for names of several words: pipelineGuard is
  // stored as pipeline_guard. Passing toString's result to the raw-value reader therefore finds no
  // actor.
  EXPECT_EQ(toString(PipelineTransitionActor::pipelineGuard), "pipelineGuard");
  // Matching is exact: other letter case, an empty string or a leading blank yields no actor. None
  // of them is turned into the actor called unknown.
  for (const char* other : {"pipelineGuard", "Orchestrator", "", " unknown"}) {
    EXPECT_EQ(pipelineTransitionActorFromRawValue(other), std::nullopt) << other;
  }
}

// The strict reader gives nothing for a number it does not know, while the lenient one reads it as
// failed, so 7 or 0 still counts as a failure. An absent value stays absent even in the lenient
// reader, which keeps items without a failure from gaining one.
TEST(FailureKindTest, StrictAndLenientReaders) {
  EXPECT_EQ(rawValue(FailureKind::failed), 1);
  EXPECT_EQ(rawValue(FailureKind::noContent), 2);
  EXPECT_EQ(failureKindFromRawValue(1), FailureKind::failed);
  EXPECT_EQ(failureKindFromRawValue(2), FailureKind::noContent);
  EXPECT_EQ(failureKindFromRawValue(7), std::nullopt);
  EXPECT_EQ(failureKindFromRawValue(0), std::nullopt);

  EXPECT_EQ(failureKindFrom(2), FailureKind::noContent);
  EXPECT_EQ(failureKindFrom(1), FailureKind::failed);
  EXPECT_EQ(failureKindFrom(7), FailureKind::failed);
  EXPECT_EQ(failureKindFrom(0), FailureKind::failed);
  EXPECT_EQ(failureKindFrom(std::nullopt), std::nullopt);
}

TEST(EmbeddingTerminalFailureTest, MarkerMatchesWithinOneSecond) {
  const double marker = EmbeddingTerminalFailure::kRetryNotBeforeSeconds;
  EXPECT_EQ(marker, 253402300799.0);
  struct Case {
    std::optional<double> seconds;
    bool terminal;
  };
  // The window is open at both ends: 0.999 away still matches and exactly 1.0 away does not.
  // Doubles of this size lie about 0.00003 apart, so these offsets survive the addition.
  const std::vector<Case> cases = {
      {marker, true},         {marker + 0.5, true},  {marker - 0.5, true},
      {marker - 0.999, true}, {marker + 1.0, false}, {marker - 1.0, false},
      {marker - 3600, false}, {0.0, false},          {std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EmbeddingTerminalFailure::isTerminalRetry(c.seconds), c.terminal)
        << (c.seconds ? std::to_string(*c.seconds - marker) : "absent");
  }
}

TEST(StripDataURIImagesTest, ReplacesDataImagesAndLeavesEverythingElse) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Trace of "![a](data:x)y)": the target ends at the first ")", so "![a](data:x)" becomes
  // "[image]" and "y)" remains. Attribute names match in any letter case, but a text without a
  // lower-case "data:" is returned before tags are looked at, which is why src='DATA:x' stays.
  const std::vector<Case> cases = {
      {"both kinds, img in capitals",
       "A ![x](data:image/png;base64,AAA) B <IMG src='data:image/gif;base64,R0l'>", "A [image] B [image]"},
      {"empty", "", ""},
      {"no data URI", "plain ![a](https://x.example/a.png) <img src=\"b.png\">",
       "plain ![a](https://x.example/a.png) <img src=\"b.png\">"},
      {"double-quoted src with other attributes",
       "<img alt=\"a\" src = \"data:image/png;base64,QQ==\" width=3>x", "[image]x"},
      {"mixed-case attribute", "<Img SRC='data:x'>", "[image]"},
      {"unquoted src stays", "<img src=data:image/png;base64,AAA>", "<img src=data:image/png;base64,AAA>"},
      {"mismatched quotes stay", "<img src=\"data:abc'>", "<img src=\"data:abc'>"},
      {"img without white space after the name", "<imgsrc='data:x'>", "<imgsrc='data:x'>"},
      {"img with a line break after the name", "<img\nsrc='data:x'>", "[image]"},
      {"empty alt text", "![](data:a)", "[image]"},
      {"several Markdown images", "![a](data:1) and ![b](data:2)", "[image] and [image]"},
      {"Markdown target ends at the first parenthesis", "![a](data:x)y)", "[image]y)"},
      {"Markdown data URI needs a body", "![a](data:)", "![a](data:)"},
      {"Markdown scheme is case-sensitive", "![a](DATA:x) data:", "![a](DATA:x) data:"},
      {"no lower-case marker at all leaves the text", "<img src='DATA:x'>", "<img src='DATA:x'>"},
      {"ordinary Markdown image beside a data one", "![a](x.png) ![b](data:y)", "![a](x.png) [image]"},
      {"non-ASCII text around", "Grüße ![ö](data:z) – fin", "Grüße [image] – fin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessingStateStore::stripDataURIImages(c.input), c.expected) << c.name;
  }
}

TEST(StripDataURIImagesTest, TextWithoutMarkerComesBackByteForByte) {
  // The bytes FF and FE never occur in valid UTF-8. They must come back as they are, neither
  // repaired nor rejected.
  const std::string invalid("a\xff\xfe b", 5);
  EXPECT_EQ(ProcessingStateStore::stripDataURIImages(invalid), invalid);
}

// The two expressions the images were first removed with: the reference the one-pass reading must
// equal wherever these finish in time.
std::string regexStripDataURIImages(std::string_view text) {
  static const Regex markdown(R"(!\[[^\]]*\]\(data:[^)]+\))");
  // The back-reference \1 demands the closing quote that opened the value, and the URI itself may
  // hold neither kind of quote. The greedy [^>]* before src makes the last fitting data source in
  // the tag win.
  static const Regex html(R"(<img\s[^>]*src\s*=\s*(['"])data:[^'"]*\1[^>]*>)", Regex::caseInsensitive);
  if (text.find("data:") == std::string_view::npos) return std::string(text);
  // Markdown images go first and the tag expression reads the result, so a Markdown image inside
  // an alt text is already "[image]" when its surrounding tag is matched.
  return html.replaceAll(markdown.replaceAll(text, "[image]"), "[image]");
}

TEST(StripDataURIImagesTest, ImagesGoAsTheRegularExpressionsRemoveThem) {
  // Besides fragments of tags and images, the pieces hold a no-break space (C2 A0), a long s (C5
  // BF), which Unicode case folding equates with "s", and a lone invalid byte. They probe whether
  // both readings agree on white space, letter case and broken UTF-8.
  const std::string_view pieces[] = {
      "<img", "<IMG", "<imgs", "<i",     " ",     "\n",    "\xC2\xA0",    "src",         "SRC", "\xC5\xBFrc",
      "=",    "'",    "\"",    "data:",  "DATA:", "x",     ">",           "<",           "![",  "[",
      "]",    "(",    ")",     "(data:", "\xFF",  "<img ", " src='data:", " src=\"data:"};
  // The expression takes the last data source before the tag's first ">", whose URI may hold a
  // ">"; with none closed by its own quote, a tag starting inside the first stays too.
  const std::pair<std::string, std::string> cases[] = {
      {"<img src='data:a' src='data:b>c'>d", "[image]d"},
      {"<img src='data:a\" <img src=\"data:b'>c", "<img src='data:a\" <img src=\"data:b'>c"},
      {"<img src=\"data:a\" src='data:b>c\">d", "[image]c\">d"},
  };
  // Both readings are held to a written-out result, so the random comparison below does not rest
  // on the two merely agreeing with each other.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ProcessingStateStore::stripDataURIImages(text), expected) << text;
    EXPECT_EQ(regexStripDataURIImages(text), expected) << text;
  }
  std::mt19937 random(3);
  for (int i = 0; i < 30000; ++i) {
    // The appended "data:" gets every text past the early return. Without it, many random texts
    // would come back unchanged and compare nothing.
    const std::string text = testing_support::randomPieces(random, pieces, 14) + "data:";
    ASSERT_EQ(ProcessingStateStore::stripDataURIImages(text), regexStripDataURIImages(text)) << text;
  }
}

// Texts on which the expressions take minutes or more: cubic in the unclosed img tags with a data
// source, quadratic in the openings without a close. Each is read in one pass.
TEST(StripDataURIImagesTest, HostileContentIsReadInTimeLinearInItsSize) {
  using testing_support::repeated;
  // No ">" occurs here, so no tag ever closes and the text stays whole. A single ">" at the end
  // closes the tag begun by the first "<img", which takes in all the later ones and leaves one
  // "[image]".
  const std::string sources = repeated("<img src='data:' ", 50000);
  EXPECT_EQ(ProcessingStateStore::stripDataURIImages(sources), sources);
  EXPECT_EQ(ProcessingStateStore::stripDataURIImages(sources + ">"), "[image]");
  const std::string openings = repeated("<img ", 200000) + "data:";
  EXPECT_EQ(ProcessingStateStore::stripDataURIImages(openings), openings);
  const std::string images = repeated("![", 500000) + "data:";
  EXPECT_EQ(ProcessingStateStore::stripDataURIImages(images), images);
  // The same holds for Markdown: a target runs to the first ")", so one at the very end makes the
  // first opening swallow all 100000 repetitions.
  const std::string targets = repeated("![](data:x", 100000);
  EXPECT_EQ(ProcessingStateStore::stripDataURIImages(targets), targets);
  EXPECT_EQ(ProcessingStateStore::stripDataURIImages(targets + ")"), "[image]");
}

TEST(StripDataURIImagesTest, LargeContentIsHandled) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "para " + std::to_string(i) + " ![i](data:image/png;base64,AAAA)\n";
  const std::string result = ProcessingStateStore::stripDataURIImages(text);
  EXPECT_EQ(result.find("data:"), std::string::npos);
  // The last line is checked with its number and line break, which shows that the replacement
  // reached the end and kept the text around each image.
  EXPECT_NE(result.find("para 1999 [image]\n"), std::string::npos);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
