// The tag cleaning every tag writer applies (white space, then quotes, dashes, bullets and brackets
// off both ends, too-short texts, stopwords and case-only repeats dropped, order and case of the
// kept texts unchanged), and tag runs over a library file, the fake online service behind the real
// pipeline client and the dormant local runtime: what a run asks the model, what it takes from the
// reply and how it fails.
#include "knowledge/TagLLMService.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/AISubprocessError.h"
#include "ai/Prompts.h"
#include "ai/online/TaskCancellation.h"
#include "core/models/RemoteModelOption.h"
#include "core/text/TextUtils.h"
#include "knowledge/TagServiceWorld.h"
#include "support/DriveManualExecutor.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Strings = std::vector<std::string>;

// The name becomes part of the test's name, so it must be unique within the table and hold only
// letters, digits or underscores.
struct SanitizeCase {
  const char* name;
  Strings input;
  Strings expected;
};

class TagSanitizeTest : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(TagSanitizeTest, CleansTheList) {
  EXPECT_EQ(TagLLMService::sanitize(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagSanitizeTest,
    ::testing::Values(
        SanitizeCase{"QuotesDashesStopwordsAndCaseRepeats",
                     {"\"News\"", "-tech-", "a", "the,", "NEWS"},
                     {"News", "tech"}},
        SanitizeCase{
            "EveryEdgeCharacterGoesInsideOnesStay",
            {"\u2022 x", "[(\u201csmart\u201d)]", "{`ai`}", "\u2013\u2014deep-learning;:", "'rock'n'roll'"},
            {" x", "\u201csmart\u201d", "ai", "deep-learning", "rock'n'roll"}},
        SanitizeCase{"WhiteSpaceFirstThenEdgesButNotWhiteSpaceAgain",
                     {"  \"  spaced  \"  \n", "\t-x-\t"},
                     {"  spaced  "}},
        SanitizeCase{
            "OneCharacterIsAUserPerceivedCharacter", {"\u00e9", "e\u0301", "\U0001F600", "ab"}, {"ab"}},
        SanitizeCase{"StopwordsInAnyCaseIncludingUmlauts", {"F\u00dcR", "\u00dcber", "Notiz", "NONE"}, {}},
        SanitizeCase{"TheFirstSpellingOfARepeatStays",
                     {"Swift", "swift", "SWIFT\"", "\u00c4pfel", "\u00e4pfel"},
                     {"Swift", "\u00c4pfel"}},
        SanitizeCase{"NothingIn", {}, {}}),
    [](const ::testing::TestParamInfo<SanitizeCase>& info) { return std::string(info.param.name); });

// The set holds lower-case words and compares them exactly, so a text has to be lower-cased before
// the lookup. The fixed size makes every added or removed word show up here.
TEST(TagLLMServiceTest, TheStopwordsAreTheEightyOneLowerCaseWords) {
  const auto& words = TagLLMService::stopwords();
  EXPECT_EQ(words.size(), 81u);
  for (const char* word : {"und", "zwischen", "f\u00fcr", "\u00fcber", "note", "notiz", "the", "well"}) {
    EXPECT_TRUE(words.contains(word)) << word;
  }
  EXPECT_FALSE(words.contains("The"));
}

// ---- Runs ---------------------------------------------------------------------------------------

using testing_support::hasLine;
using testing_support::printedLines;
using Tags = std::optional<Strings>;

// Compares only the start, for lines whose end depends on the error that was caught.
bool printedLineStarting(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

class TagGenerationTest : public testing_support::TagServiceWorld {
 protected:
  // The user message a run with these inputs sends: the prompt head, a line feed and the context.
  std::string expectedUserMessage(const std::string& title, const std::string& head,
                                  const std::string& context, const Strings& explicitTags = {},
                                  const Strings& llmTags = {}) {
    // The expected message is built with the service's own candidate and prompt functions. The
    // tests thus pin down which inputs reach the prompt, in which order and how many, and stay
    // valid when its wording changes.
    Strings candidates = TagLLMService::buildCandidates(title, head);
    // The prompt takes the first twenty candidates. The check is needed because resize would fill
    // a shorter list up with empty strings.
    if (candidates.size() > 20) candidates.resize(20);
    return Prompts::tagsForNote(AILanguage::en, explicitTags, llmTags, candidates) + "\n" + context;
  }
};

struct ReplyCase {
  const char* name;
  const char* reply;
  // Unset when no word of the reply is left as a new tag. Otherwise the explicit tags come first,
  // followed by the new ones in the order of the reply.
  Tags result;
  // The item's tags afterwards, "name:source:confidence" by name; it starts with "Kafka" alone.
  const char* stored;
};

// The fixture already is a gtest Test, so only the parameter interface is added; TestWithParam
// would bring in Test a second time.
class TagReplyTable : public TagGenerationTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(TagReplyTable, TakesAtMostFiveCleanWordsThatAreNoExplicitTag) {
  const ReplyCase& c = GetParam();
  addTag(10, "Kafka", "explicit");
  answer(c.reply);
  const auto run = generate(10, "Alpha", "alpha text", stageContext());
  ASSERT_FALSE(run.error);
  // The outer optional says that the run came to its end, the inner one whether it produced tags.
  // A run without tags is a normal result and not an error.
  EXPECT_EQ(run.value, std::optional<Tags>(c.result));
  EXPECT_EQ(assignments(10), c.stored);
  // The notice and the item's stamp go with a write: a run that found nothing new leaves both
  // untouched.
  EXPECT_EQ(tagNotices.size(), c.result ? 1u : 0u);
  EXPECT_EQ(stamp(10), c.result ? "1735689600.0" : "NULL");
}

// "one two ... seven" gives the first five words behind "Kafka", and the stored column lists the
// same tags by name. The confidence is 0.95 for "alpha", which occurs in the title and the text of
// the note, and 0.55 for the words that do not. "KAFKA kafka" leaves nothing once explicit tags
// are taken out regardless of case, so the result is unset although the item has a tag. A tab does
// not separate words, so "big\tdata" stays one tag.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagReplyTable,
    ::testing::Values(
        ReplyCase{"NothingLeftAfterCleaning", "- the, a", std::nullopt, "Kafka:explicit:NULL"},
        ReplyCase{"EmptyReply", " \n ", std::nullopt, "Kafka:explicit:NULL"},
        ReplyCase{"SevenWordsGiveFive", "one two three four five six seven",
                  Strings{"Kafka", "one", "two", "three", "four", "five"},
                  "Kafka:explicit:NULL,five:llm:0.55,four:llm:0.55,one:llm:0.55,three:llm:0.55,two:llm:0.55"},
        ReplyCase{"LineBreaksAtTheEndsOnly", "\n alpha beta \n", Strings{"Kafka", "alpha", "beta"},
                  "Kafka:explicit:NULL,alpha:llm:0.95,beta:llm:0.55"},
        ReplyCase{"OneWordInTwoCasesKeepsTheFirst", "Rust rust", Strings{"Kafka", "Rust"},
                  "Kafka:explicit:NULL,Rust:llm:0.55"},
        ReplyCase{"AnExplicitTagInAnotherCaseIsNoAITag", "kafka rust", Strings{"Kafka", "rust"},
                  "Kafka:explicit:NULL,rust:llm:0.55"},
        ReplyCase{"OnlyExplicitTags", "KAFKA kafka", std::nullopt, "Kafka:explicit:NULL"},
        ReplyCase{"OtherWhiteSpaceStaysInsideAWord", "big\tdata lake", Strings{"Kafka", "big\tdata", "lake"},
                  "Kafka:explicit:NULL,big\tdata:llm:0.55,lake:llm:0.55"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// A title of a megabyte in one word: the candidate terms the prompt lists come from its first
// characters only, so the prompt stays the size of its bounds on either road.
TEST_F(TagGenerationTest, AnItemsOwnTitleGivesThePromptNoMoreThanItsBound) {
  // One word without a break, 1,048,576 characters long: nothing but a cut by length can keep it
  // small.
  const std::string huge(std::size_t{1} << 20, 'k');
  answer("rust");
  ASSERT_FALSE(generate(10, huge, "alpha text", stageContext()).error);
  answer("rust");
  ASSERT_FALSE(generateFromSummary(11, huge, "A summary.", stageContext()).error);
  const std::vector<nlohmann::json> bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::string user = bodies[0].at("messages").at(1).at("content");
  // The expected candidates come from the cut title alone. They match only if the run cuts the
  // title before it collects candidates from it.
  EXPECT_EQ(user, expectedUserMessage(std::string(kPromptTitleCharacters, 'k'), "alpha text",
                                      "alpha text\n\nNote excerpt:\nalpha text"));
  // The bound holds for both bodies, the one built from content and the one built from a summary.
  for (const nlohmann::json& body : bodies) {
    EXPECT_LT(body.at("messages").at(1).at("content").get<std::string>().size(), std::size_t{8000});
  }
}

TEST_F(TagGenerationTest, OneCompletionOfTheTagRoleWithTheStagesModelAndRequestContext) {
  PipelineStageAIContext stage = stageContext();
  // A model fixed by the stage takes precedence over the one the current Set chose. The second
  // run, without a stage, shows the fallback.
  stage.automaticModelStorageId = "openai/gpt-5.4";
  stage.requestContext =
      OnlineRequestContext{OnlineSourceCostWarningCostContext{1, 10, PipelineStage::tags}, std::nullopt};
  answer("rust");
  ASSERT_FALSE(generate(10, "Alpha", "alpha text", stage).error);
  answer("rust");
  ASSERT_FALSE(generate(11, "Bare", "bare text", std::nullopt).error);

  const std::vector<nlohmann::json> bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  for (const nlohmann::json& body : bodies) {
    EXPECT_EQ(body.at("messages").at(0),
              (nlohmann::json{{"role", "system"}, {"content", "You are a concise assistant."}}));
    EXPECT_EQ(body.at("messages").at(1).at("role"), "user");
    EXPECT_EQ(body.at("max_tokens"), 80);
    // Checked first because at() throws on a missing key, and the temperature must be sent
    // explicitly even though it is zero.
    ASSERT_TRUE(body.contains("temperature"));
    EXPECT_EQ(body.at("temperature"), 0.0);
  }
  EXPECT_EQ(bodies[0].at("model"), "openai/gpt-5.4");
  // Without a stage, the model the current Set chose for the role.
  EXPECT_EQ(bodies[1].at("model"),
            RemoteModelOption::resolveCurrent(RemoteModelRole::aiTags, defaults).modelId);
  // If the Set's model happened to be the stage's, the check of the first body would prove
  // nothing.
  EXPECT_NE(bodies[1].at("model"), "openai/gpt-5.4");

  // Only the stage's request is charged to an item, its own.
  std::vector<std::string> requestItems;
  // A chat event without an item would add an empty string to the list. The single "10" therefore
  // also shows that the run without a stage left no chat event.
  for (const nlohmann::json& data : eventData()) {
    if (data.value("requestKind", "") == "chat") requestItems.push_back(data.value("itemId", ""));
  }
  EXPECT_EQ(requestItems, Strings{"10"});
}

struct ContextCase {
  const char* name;
  // SQL run before the request to shape the stored item. The text further down is the note's
  // content, or its summary when fromSummary is set.
  const char* library;
  bool fromSummary;
  std::string text;
  // The head the candidates are counted in, and the context after the prompt head.
  std::string head;
  // Exactly what follows the prompt head and its line feed, blanks included.
  std::string context;
};

// 1080 characters: "word0001 " to "word0120", a full stop for the last blank.
const std::string kLongContent = [] {
  std::string text;
  for (int i = 1; i <= 120; ++i) {
    std::string number = std::to_string(i);
    // Padding to four digits makes every word nine characters long with its blank, so 120 words
    // give 1080. The numbers have at most three digits, so the subtraction cannot wrap below zero.
    text += "word" + std::string(4 - number.size(), '0') + number + " ";
  }
  text.back() = '.';
  return text;
}();

class TagContextTable : public TagGenerationTest, public ::testing::WithParamInterface<ContextCase> {};

// Without a stage context: one case runs for an item whose row is gone, which a stage would refuse
// to store for.
TEST_P(TagContextTable, SendsThePromptHeadAndTheContextText) {
  // The title is the same in every case, so differences in the message come from the text and the
  // stored rows.
  const ContextCase& c = GetParam();
  exec(c.library);
  answer("rust");
  const auto run = c.fromSummary ? generateFromSummary(10, "Alpha", c.text, std::nullopt)
                                 : generate(10, "Alpha", c.text, std::nullopt);
  ASSERT_FALSE(run.error);
  EXPECT_EQ(userMessage(), expectedUserMessage("Alpha", c.head, c.context));
}

// The context is a summary, then the excerpt. Without a stored summary the first 1000 characters
// of the content stand in for it, and the excerpt is the first 800, so long content appears twice.
// A summary in the prompt's language wins, but the failure text counts as none and lets another
// language in. Summaries are trimmed; blank content is sent untrimmed and without the excerpt's
// heading. When a summary is passed in, the excerpt comes from the stored item, and if that row is
// gone the summary serves as both.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagContextTable,
    ::testing::Values(
        ContextCase{"ContentWithoutAnySummary", "", false, kLongContent, kLongContent,
                    kLongContent.substr(0, 1000) + "\n\nNote excerpt:\n" + kLongContent.substr(0, 800)},
        ContextCase{"ContentWithASummaryInTheLanguage",
                    "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES "
                    "(10, 'en', 'h', '  The summary.\n'), (10, 'de', 'h', 'Die Zusammenfassung.')",
                    false, "Body text.", "Body text.", "The summary.\n\nNote excerpt:\nBody text."},
        ContextCase{"ContentWithAFailedSummaryInTheLanguageTakesAnotherLanguage",
                    "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES "
                    "(10, 'en', 'h', 'Unable to create summary.'), (10, 'de', 'h', ' Die Zusammenfassung. ')",
                    false, "Body text.", "Body text.", "Die Zusammenfassung.\n\nNote excerpt:\nBody text."},
        ContextCase{"EmptyContentWithoutSummaryStillAsks", "", false, "", "", ""},
        ContextCase{"BlankContentSendsItsExcerpt", "", false, "  \n ", "  \n ", "  \n "},
        ContextCase{"FailedSummaryArgumentSendsTheStoredExcerpt", "", true, " Unable to create summary. ",
                    "alpha text", "alpha text"},
        ContextCase{"SummaryArgumentWithTheStoredExcerpt", "", true, "\n A summary. ", "alpha text",
                    "A summary.\n\nNote excerpt:\nalpha text"},
        ContextCase{"SummaryOfAnItemWithoutRowIsItsOwnText", "DELETE FROM items WHERE id = 10", true,
                    "A summary.", "A summary.", "A summary.\n\nNote excerpt:\nA summary."}),
    [](const ::testing::TestParamInfo<ContextCase>& info) { return std::string(info.param.name); });

TEST_F(TagGenerationTest, TheModelTitleAndTheStoredTagsShapeThePrompt) {
  // The stored model title replaces the "Alpha" passed to the run when the candidates are
  // collected.
  exec("UPDATE items SET title_model = 'Kernel Notes' WHERE id = 10");
  addTag(10, "Draft", "explicit");
  addTag(10, "Legacy", "");
  addTag(10, "older", "llm");
  answer("rust");
  ASSERT_FALSE(generate(10, "Alpha", "kernel kernel", stageContext()).error);
  // Rows without source count as the user's; the store orders them before the explicit ones.
  EXPECT_EQ(userMessage(), expectedUserMessage("Kernel Notes", "kernel kernel",
                                               "kernel kernel\n\nNote excerpt:\nkernel kernel",
                                               {"Legacy", "Draft"}, {"older"}));
}

// An error of the online service does not reach the caller: the run ends normally with an unset
// result, and the printed line is the only trace of the cause. The item's tags stay as they were
// and no notice goes out.
TEST_F(TagGenerationTest, AServiceErrorIsPrintedAndAnswersNothing) {
  server.enqueue(openrouter_test::kChatPath, openrouter_test::Fake::error(500, "upstream broke"));
  openrouter_test::Running<Tags> run;
  const std::vector<std::string> lines =
      printedLines([&] { run = generate(10, "Alpha", "alpha text", stageContext()); });
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.value, std::optional<Tags>(Tags()));
  EXPECT_TRUE(printedLineStarting(lines, "TagLLMService error: OpenRouter error"))
      << testing::PrintToString(lines);
  EXPECT_EQ(assignments(10), "");
  EXPECT_TRUE(tagNotices.empty());
}

TEST_F(TagGenerationTest, CancellationIsRethrownOnlyWhenAsked) {
  for (const bool propagate : {true, false}) {
    server.enqueue(openrouter_test::kChatPath, openrouter_test::neverAnswers());
    // Shared between the test and the spawned coroutine, which writes its outcome there when it
    // ends.
    auto state = std::make_shared<openrouter_test::Running<Tags>>();
    // Started by hand, because generate runs to the end and would leave no moment to cancel.
    platform::TaskHandle task = platform::coSpawn(
        main.executor(),
        openrouter_test::capture(service->generateTags(10, "Alpha", "alpha text", propagate, stageContext()),
                                 state));
    // Both passes add to the same list of bodies, so the wait is for one more than before. The
    // request has to be out before the cancel, otherwise the test would not cover a run waiting
    // for its reply.
    const std::size_t before = chatBodies().size();
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return chatBodies().size() == before + 1; }));
    // The cancel and the end of the run both lie inside the capture, since the error line is
    // printed only while the run unwinds.
    const std::vector<std::string> lines = printedLines([&] {
      task.cancel();
      finish(state);
    });
    // When cancellation is passed on, the caller gets the exception and no error line is printed.
    // When it is not, it is handled like a service error: a line and an unset result.
    if (propagate) {
      EXPECT_TRUE(isCancellationError(state->error));
      EXPECT_FALSE(printedLineStarting(lines, "TagLLMService error: "));
    } else {
      EXPECT_FALSE(state->error);
      EXPECT_EQ(state->value, std::optional<Tags>(Tags()));
      EXPECT_TRUE(printedLineStarting(lines, "TagLLMService error: ")) << testing::PrintToString(lines);
    }
  }
  EXPECT_EQ(assignments(10), "");
}

// The order matters: the stage gets its token first, then the Set is invalidated. The model's
// answer is ready, but a stale token must keep it from being stored. The run ends as a
// cancellation, so the caller's flag decides here too between an exception and an unset result.
TEST_F(TagGenerationTest, ATokenTurnedStaleBeforeTheWriteCancelsTheRun) {
  const PipelineStageAIContext stage = stageContext();
  registry.invalidateSet("A", {SourceRunDomain::pipeline}, "test");
  answer("rust");
  EXPECT_TRUE(isCancellationError(generate(10, "Alpha", "alpha text", stage).error));
  answer("rust");
  openrouter_test::Running<Tags> quiet;
  const std::vector<std::string> lines =
      printedLines([&] { quiet = generate(10, "Alpha", "alpha text", stage, false); });
  EXPECT_EQ(quiet.value, std::optional<Tags>(Tags()));
  EXPECT_TRUE(printedLineStarting(lines, "TagLLMService error: ")) << testing::PrintToString(lines);
  // Checked after both runs, so neither of them stored a tag.
  EXPECT_EQ(assignments(10), "");
  EXPECT_TRUE(tagNotices.empty());
}

// ---- The mixed-mode path ------------------------------------------------------------------------

TEST_F(TagGenerationTest, MixedModeWithoutALocalModelRefusesOrAnswersNothing) {
  // In mixed mode the chat runs on a local model, and none is set here. The run refuses before
  // anything is sent.
  setAIMode(AIOperationalMode::mixed);
  try {
    // The exception is thrown again to read its kind and text; an error of another type ends in
    // the last handler and fails the test.
    std::rethrow_exception(generate(10, "Alpha", "alpha text", stageContext()).error);
  } catch (const AISubprocessError& error) {
    EXPECT_EQ(error.kind(), AISubprocessError::Kind::helperUnavailable);
    EXPECT_EQ(error.text(), "Chat model missing or invalid");
  } catch (...) {
    ADD_FAILURE() << "not the refusal";
  }
  openrouter_test::Running<Tags> quiet;
  // With the last argument false the same refusal turns into an unset result, and unlike a service
  // error it prints no error line.
  const std::vector<std::string> lines =
      printedLines([&] { quiet = generate(10, "Alpha", "alpha text", stageContext(), false); });
  EXPECT_FALSE(quiet.error);
  EXPECT_EQ(quiet.value, std::optional<Tags>(Tags()));
  EXPECT_FALSE(printedLineStarting(lines, "TagLLMService error: "));
  // Neither run fell back to the online service, which would have sent the note's text out.
  EXPECT_TRUE(chatBodies().empty());
}

TEST_F(TagGenerationTest, MixedModeOnASmallMachineRethrowsTheHardwareRefusal) {
  setAIMode(AIOperationalMode::mixed);
  localModel = "local-chat";
  // Exactly 8 GiB, 8 times 1024 to the third power. A local model is named, so the refusal can no
  // longer come from a missing one.
  memoryBytes = 8'589'934'592ULL;
  std::exception_ptr error;
  const std::vector<std::string> lines =
      printedLines([&] { error = generate(10, "Alpha", "alpha text", stageContext()).error; });
  try {
    std::rethrow_exception(error);
  } catch (const AISubprocessError& refusal) {
    EXPECT_EQ(refusal.kind(), AISubprocessError::Kind::hardwareUnavailable);
  } catch (...) {
    ADD_FAILURE() << "not the hardware refusal";
  }
  // The missing grammar only earns a line and the run goes on; what stops it is the hardware
  // refusal.
  EXPECT_TRUE(hasLine(lines,
                      ".helper - \u26A0\uFE0F Grammar tags requested but resource not found; "
                      "continuing without grammar."))
      << testing::PrintToString(lines);
  EXPECT_TRUE(chatBodies().empty());
}

TEST_F(TagGenerationTest, MixedModeWithAClosedLaneLogsTheClampAndAnswersNothing) {
  setAIMode(AIOperationalMode::mixed);
  localModel = "local-chat";
  // Pausing the governor takes the limit to 0 and closes the lane. It is done on the main executor
  // through the fixture's helper.
  onMain([&] { governor->togglePause(); });
  openrouter_test::Running<Tags> run;
  const std::vector<std::string> lines =
      printedLines([&] { run = generate(10, "Alpha", "alpha text", stageContext()); });
  // Unlike the two refusals above, a closed lane is not thrown to the caller even with the default
  // flag. It is handled like a service error: unset result, one line for the skipped chat and one
  // for the error.
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.value, std::optional<Tags>(Tags()));
  EXPECT_TRUE(hasLine(lines, ".helper - chat skipped: clamped (limits=0)")) << testing::PrintToString(lines);
  EXPECT_TRUE(printedLineStarting(lines, "TagLLMService error: ")) << testing::PrintToString(lines);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
