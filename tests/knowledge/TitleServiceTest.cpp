// Title cleaning, and title runs over a library file, the fake online service behind the real
// pipeline client and the dormant local runtime: reuse of a stored title, the summary the title is
// made from, what is asked of the model, the store under the run token, the notice, the fallback
// titles and how failures end.
#include "knowledge/TitleService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/AISubprocessError.h"
#include "ai/Prompts.h"
#include "ai/online/TaskCancellation.h"
#include "core/text/TextUtils.h"
#include "knowledge/TagServiceWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::printedLines;
using Title = std::optional<std::string>;

// Both parts must match on the same line. What stands between them is left open, so a caller can
// pin the category at the start and the message at the end without fixing the text in the middle.
bool loggedEnding(const std::vector<std::string>& lines, std::string_view prefix, std::string_view text) {
  for (const std::string& line : lines) {
    if (line.starts_with(prefix) && line.ends_with(text)) return true;
  }
  return false;
}

// ---- Cleaning -------------------------------------------------------------------------------------

struct SanitizeCase {
  // Becomes the last part of the generated test's name, so it has to be unique in the list and
  // made of letters and digits.
  const char* name;
  std::string reply;
  std::string expected;
};

class TitleSanitizeTest : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(TitleSanitizeTest, CleansTheReply) {
  EXPECT_EQ(TitleService::sanitizeTitle(GetParam().reply), GetParam().expected);
}

// 79 letters, a space and 20 more letters make 100 characters, so a cut after 80 falls right
// behind the space. The expected value keeps that space, which shows that the cut text is not
// trimmed again.
const std::string kHundred = std::string(79, 'a') + " " + std::string(20, 'b');

// A label is dropped when its word occurs in the text before the first separator, even inside
// another word, as in "Subtitle:". In "Well-known title: Budget" the hyphen is the first separator
// and "Well" holds no label word, so the reply stays whole although a labelled colon follows. A
// label that ends the first line leaves nothing, because the text on the next line is not taken
// up. "\r\n" counts as a single character that is no line end, so "a\r\nb" comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, TitleSanitizeTest,
    ::testing::Values(
        SanitizeCase{"ALabelGoes", "Title: Quarterly budget review", "Quarterly budget review"},
        SanitizeCase{"ALabelWordInsideAWordCounts", "Subtitle: Quarterly budget review",
                     "Quarterly budget review"},
        SanitizeCase{"AGermanLabelBeforeAnEnDash", "\u00dcberschrift \u2013 Neue Wege im Vertrieb",
                     "Neue Wege im Vertrieb"},
        SanitizeCase{"OnlyTheFirstSeparatorIsLookedAt", "Well-known title: Budget",
                     "Well-known title: Budget"},
        SanitizeCase{"ALabelEndingTheFirstLineLeavesNothing", "Here is a title:\nBudget review", ""},
        SanitizeCase{"StraightQuotesGo", "  \"Budget review\"  ", "Budget review"},
        SanitizeCase{"CurlyQuotesStay", "\u201cBudget review\u201d", "\u201cBudget review\u201d"},
        SanitizeCase{"EdgeDashesBulletsAndBackticksGo", "\u2022 `- Budget \u2014`", "Budget"},
        SanitizeCase{"EightyCharactersEvenEndingInASpace", kHundred, std::string(79, 'a') + " "},
        SanitizeCase{"EightyUserPerceivedCharacters", std::string(90, 'x') + "e\u0301", std::string(80, 'x')},
        SanitizeCase{"ACarriageReturnLineFeedEndsNoLine", "a\r\nb", "a\r\nb"},
        SanitizeCase{"TwelveShortWordsStayWhole", "one two three four five six seven eight nine ten ab cd",
                     "one two three four five six seven eight nine ten ab cd"}),
    [](const ::testing::TestParamInfo<SanitizeCase>& info) { return std::string(info.param.name); });

// ---- Runs -----------------------------------------------------------------------------------------

class TitleServiceTest : public testing_support::TagServiceWorld {
 protected:
  // The options hold addresses of objects that belong to the world or to this fixture, so those
  // have to outlive the service. The model list is passed as a function that reads the installed
  // field at the time of the call. A test can therefore fill the list after the service has been
  // built.
  TitleServiceTest() {
    TitleService::Options options;
    options.database = &db.db();
    options.pipelineClient = pipeline.get();
    options.subprocess = subprocess.get();
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.clock = &clock;
    options.defaults = &defaults;
    options.logger = &logger;
    options.installedChatModels = [this] { return installed; };
    titles = std::make_unique<TitleService>(std::move(options));
  }
  // Ends the service before any member or base is destroyed. Its model callback reads the
  // installed list through this fixture, and its options point into the world, so both are still
  // whole while the service goes.
  ~TitleServiceTest() override { titles.reset(); }

  // Starts the coroutine and drives it to its end, so the result holds either an error or a value.
  // The value is an optional inside an optional: the outer one says that the run returned, the
  // inner one whether it returned a title. With propagate set to false, the local refusals tested
  // below come back as an empty inner optional, not as an error.
  openrouter_test::Running<Title> title(std::int64_t itemId, std::string originalTitle,
                                        std::optional<PipelineStageAIContext> stage, bool propagate = true) {
    return finish(start(
        titles->generateTitle(itemId, std::move(originalTitle), "ignored", propagate, std::move(stage))));
  }
  // The question mark stands for a run that gave no value. It equals none of the expected titles,
  // so such a run shows up as a plain mismatch.
  std::string fallback(std::int64_t itemId, std::string originalTitle) {
    return finish(start(titles->fallbackTitleForMissingSummary(itemId, std::move(originalTitle))))
        .value.value_or("?");
  }
  // SQLite's quote() gives the bare word NULL for a null column and puts text in single quotes. A
  // title that was not stored can so be told from an empty one, which would read as two quotes.
  std::string modelTitle(std::int64_t itemId) {
    return query("SELECT quote(title_model) FROM items WHERE id = " + std::to_string(itemId));
  }
  // The text goes into the SQL statement as it is, so it must not contain a single quote. The
  // inputs hash is the same fixed value for each row; the tests tell rows apart by item and
  // language.
  void summary(std::int64_t itemId, const std::string& lang, const std::string& text) {
    exec("INSERT INTO item_summaries (item_id, lang, inputs_hash, summary) VALUES (" +
         std::to_string(itemId) + ", '" + lang + "', 'h', '" + text + "')");
  }

  std::vector<std::string> installed;
  std::unique_ptr<TitleService> titles;
  std::vector<nlohmann::json> titleNotices;
  // Declared after the list that its callback fills, so the list exists before the first notice
  // can arrive and is still there when the observation ends. A payload of another type is recorded
  // as JSON null, which keeps the number of notices right and makes the content check fail.
  platform::NotificationCenter::Observation titleObservation = center.addObserver(
      std::string(quorvelDidUpdateModelTitle), [this](const platform::Notification& notification) {
        const nlohmann::json* userInfo = notification.payloadAs<nlohmann::json>();
        titleNotices.push_back(userInfo != nullptr ? *userInfo : nlohmann::json());
      });
};

// Follows one run from end to end. The stored summary loses its outer spaces before it is sent,
// and the reply loses its label and its quotes before it is returned, stored and announced. The
// same cleaned title is expected in all three places.
TEST_F(TitleServiceTest, ANewTitleIsAskedForFromTheSummaryStoredUnderTheTokenAndAnnounced) {
  summary(10, "en", "  Budget planning for the next quarter.  ");
  answer("Title: \"Quarterly budget review\"");
  const openrouter_test::Running<Title> run = title(10, "", stageContext());
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.value, std::optional<Title>("Quarterly budget review"));

  const std::vector<nlohmann::json> bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].at("messages").at(0).at("content"), "You are a concise assistant.");
  EXPECT_EQ(bodies[0].at("max_tokens"), 64);
  EXPECT_EQ(bodies[0].at("temperature"), 0.0);
  const std::string user = bodies[0].at("messages").at(1).at("content");
  EXPECT_EQ(user, Prompts::titleFromSummaryPrompt(AILanguage::en, "") +
                      "\n\nMicro summary:\nBudget planning for the next quarter.");
  // The comparison above takes its expected text from the prompt builder itself and would accept
  // whatever wording that returns. This line fixes the wording for an item without a title, and
  // where the summary starts.
  EXPECT_TRUE(user.find("Existing title: (none)\n\nMicro summary:\n") != std::string::npos) << user;

  EXPECT_EQ(modelTitle(10), "'Quarterly budget review'");
  ASSERT_EQ(titleNotices.size(), 1u);
  EXPECT_EQ(titleNotices[0],
            (nlohmann::json{
                {"itemId", 10}, {"filepath", "/notes/alpha.md"}, {"title", "Quarterly budget review"}}));
}

// A title is as long as its source makes it (a feed entry's title of a megabyte): the prompt takes
// its first characters only, as it takes only the summary of the text.
TEST_F(TitleServiceTest, AnItemsOwnTitleGoesIntoThePromptNoLongerThanItsBound) {
  summary(10, "en", "Budget planning for the next quarter.");
  answer("Quarterly budget review");
  // Accented letters at the front make bytes and characters differ: the first three letters take
  // five bytes in UTF-8. The expected prefix is counted in characters, so a cut by bytes would
  // give a different message.
  const std::string huge = "\u00e9t\u00e9 " + std::string(std::size_t{1} << 20, 'T');
  const openrouter_test::Running<Title> run = title(10, huge, stageContext());
  ASSERT_FALSE(run.error);
  const std::vector<nlohmann::json> bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string user = bodies[0].at("messages").at(1).at("content");
  EXPECT_EQ(user,
            Prompts::titleFromSummaryPrompt(AILanguage::en, characterPrefix(huge, kPromptTitleCharacters)) +
                "\n\nMicro summary:\nBudget planning for the next quarter.");
  // An upper limit in plain bytes, independent of the constant used above. Raising that constant
  // far enough would still satisfy the comparison but would fail here.
  EXPECT_LT(user.size(), std::size_t{2000});
}

// A stored title ends the run early: " Budget " is returned with its spaces, no request goes out
// and no notice follows, since nothing has changed. A title made of blanks is not reused, so item
// 11 goes through the whole run and gets a new one.
TEST_F(TitleServiceTest, AStoredTitleIsReusedAsStoredAndABlankOneCountsAsMissing) {
  exec(
      "UPDATE items SET title_model = ' Budget ' WHERE id = 10; UPDATE items SET title_model = '  ' WHERE id "
      "= 11;");
  EXPECT_EQ(title(10, "Alpha", stageContext()).value, std::optional<Title>(" Budget "));
  EXPECT_TRUE(chatBodies().empty());
  EXPECT_TRUE(titleNotices.empty());

  summary(11, "en", "Notes on the bare item.");
  answer("Bare notes");
  EXPECT_EQ(title(11, "Bare", stageContext()).value, std::optional<Title>("Bare notes"));
  EXPECT_EQ(chatBodies().size(), 1u);
  // Item 11 has no identifier: the notice names no file.
  ASSERT_EQ(titleNotices.size(), 1u);
  EXPECT_EQ(titleNotices[0].at("filepath"), "");
}

// The placeholder is stored in an ordinary summary row, so finding a row in the wanted language is
// not enough. The service has to look at the text and move on to the other language, otherwise the
// model would be asked to name an item after an error message.
TEST_F(TitleServiceTest, ThePlaceholderInTheRunsLanguageGivesWayToAValidSummaryInAnother) {
  summary(10, "en", "Unable to create summary.");
  summary(10, "de", "Haushaltsplanung fuer das Quartal.");
  answer("Haushalt");
  title(10, "Alpha", stageContext());
  const std::string user = userMessage();
  EXPECT_TRUE(user.ends_with("\n\nMicro summary:\nHaushaltsplanung fuer das Quartal.")) << user;
}

// Two ways of having no usable summary, each with its own log line: no row at all, and a row whose
// text has no words. Both end before the model is asked, and the fallback is only returned. The
// column stays NULL, so a later run can still make a real title once a summary exists.
TEST_F(TitleServiceTest, WithoutAUsableSummaryTheFallbackIsReturnedUnstored) {
  openrouter_test::Running<Title> missing;
  std::vector<std::string> lines = printedLines([&] { missing = title(10, "- Draft -", stageContext()); });
  EXPECT_EQ(missing.value, std::optional<Title>("Draft"));
  EXPECT_TRUE(loggedEnding(lines, ".titles - ",
                           "[TitleService] Micro summary missing for item #10; falling back to raw title."))
      << testing::PrintToString(lines);

  // An ellipsis, an exclamation mark and a question mark are text but count as 0 words. The row
  // for the same item moves the second run from the "missing" branch to the "empty" one.
  summary(10, "en", "\u2026!?");
  openrouter_test::Running<Title> empty;
  lines = printedLines([&] { empty = title(10, "Alpha", stageContext()); });
  EXPECT_EQ(empty.value, std::optional<Title>("Alpha"));
  EXPECT_TRUE(loggedEnding(lines, ".titles - ",
                           "[TitleService] Micro summary empty (0 words) for item #10; reusing raw title."))
      << testing::PrintToString(lines);
  EXPECT_TRUE(chatBodies().empty());
  EXPECT_EQ(modelTitle(10), "NULL");
  EXPECT_TRUE(titleNotices.empty());
}

// The order is the title passed in, the display name, the file name without its last extension,
// then the fixed name. The first step is decided by blankness before cleaning. "--" is not blank,
// so it is chosen, cleans to nothing and ends at "Untitled note", while "  " is blank and moves on
// to the file name.
TEST_F(TitleServiceTest, TheFallbackTitleComesFromTheItemsOwnNames) {
  exec(
      "UPDATE items SET title = '', display_name = '', metadata_json = "
      "'{\"filepath\":\"/notes/Plan.final.md\"}' "
      "WHERE id = 10;");
  EXPECT_EQ(fallback(10, "- Draft -"), "Draft");
  EXPECT_EQ(fallback(10, "--"), "Untitled note");
  // Only the last extension goes: "Plan.final.md" gives "Plan.final". The display name is still
  // empty here; once the next statement fills it, it wins over the file name.
  EXPECT_EQ(fallback(10, "  "), "Plan.final");
  exec("UPDATE items SET display_name = ' Shown ' WHERE id = 10;");
  EXPECT_EQ(fallback(10, ""), "Shown");
  EXPECT_EQ(fallback(99, ""), "Untitled note");
}

// The reply is one that cleaning turns into an empty string. That counts as no title, so neither
// the column nor the observers see an empty one.
TEST_F(TitleServiceTest, AReplyThatCleansToNothingGivesTheFallback) {
  summary(10, "en", "Budget review notes.");
  answer("Here is a title:\nBudget review");
  EXPECT_EQ(title(10, "Alpha", stageContext()).value, std::optional<Title>("Alpha"));
  EXPECT_EQ(modelTitle(10), "NULL");
  EXPECT_TRUE(titleNotices.empty());
}

TEST_F(TitleServiceTest, AStaleTokenWritesNothingAndThrowsACancellation) {
  summary(10, "en", "Budget review notes.");
  // Taken before the set is invalidated, so the run carries the token from before that step. A
  // context made afterwards would not show what happens to a run that has been overtaken.
  const PipelineStageAIContext stage = stageContext();
  registry.invalidateSet("A", {SourceRunDomain::pipeline}, "test");
  answer("Budget review");
  const openrouter_test::Running<Title> run = title(10, "Alpha", stage);
  // A run that has been overtaken ends with a cancellation and not with the fallback title. A
  // caller would otherwise take "Alpha" for the result of a run that no longer counts.
  EXPECT_TRUE(isCancellationError(run.error));
  EXPECT_EQ(modelTitle(10), "NULL");
  EXPECT_TRUE(titleNotices.empty());
}

// Without a context there is no run token to check, and the title is still stored and announced.
// The language then comes from the settings of the current set, which decides both the summary
// that is read and the language of the prompt.
TEST_F(TitleServiceTest, WithoutAStageContextTheStoreIsLenientAndTheCurrentLanguageIsUsed) {
  // The world's current Set is "work".
  LanguageSettings::set(AILanguage::de, "work", defaults);
  summary(10, "de", "Haushaltsplanung.");
  answer("Haushalt");
  EXPECT_EQ(title(10, "Alpha", std::nullopt).value, std::optional<Title>("Haushalt"));
  EXPECT_TRUE(userMessage().starts_with(Prompts::titleFromSummaryPrompt(AILanguage::de, "Alpha")));
  EXPECT_EQ(modelTitle(10), "'Haushalt'");
  EXPECT_EQ(titleNotices.size(), 1u);
}

// A failed request is logged and swallowed even though propagate is true. Cancellations and
// refusals of the local runtime are the endings that reach the caller as errors.
TEST_F(TitleServiceTest, AnOnlineFailureIsLoggedAndGivesTheFallback) {
  summary(10, "en", "Budget review notes.");
  server.enqueue(openrouter_test::kChatPath, openrouter_test::Fake::error(500, "upstream broke"));
  openrouter_test::Running<Title> run;
  const std::vector<std::string> lines = printedLines([&] { run = title(10, "Alpha", stageContext()); });
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.value, std::optional<Title>("Alpha"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with(".titles - ") && line.find("TitleService error: ") != std::string::npos;
  })) << testing::PrintToString(lines);
}

// No model is installed, so the run ends before any generation. The same refusal has two outcomes:
// an error when propagate is true, and a finished run with an empty title and no log line when it
// is false. Neither gives the fallback title.
TEST_F(TitleServiceTest, MixedModeWithoutALocalModelRefusesOrAnswersNothing) {
  setAIMode(AIOperationalMode::mixed);
  summary(10, "en", "Budget review notes.");
  const std::exception_ptr error = title(10, "Alpha", stageContext()).error;
  const std::optional<AISubprocessError> refusal = openrouter_test::errorAs<AISubprocessError>(error);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind(), AISubprocessError::Kind::helperUnavailable);
  EXPECT_EQ(refusal->text(), "Chat model missing or invalid");

  openrouter_test::Running<Title> quiet;
  const std::vector<std::string> lines =
      printedLines([&] { quiet = title(10, "Alpha", stageContext(), false); });
  EXPECT_FALSE(quiet.error);
  EXPECT_EQ(quiet.value, std::optional<Title>(Title()));
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

TEST_F(TitleServiceTest, MixedModeWithAClampedLaneLogsTheClampThenTheErrorAndFallsBack) {
  setAIMode(AIOperationalMode::mixed);
  installed = {"local-chat"};
  summary(10, "en", "Budget review notes.");
  // Pausing takes the chat lane's limit down to 0 while a model is installed. The run gets past
  // the model check and is stopped at the lane, which is handled as an ordinary failure with a
  // fallback title.
  onMain([&] { governor->togglePause(); });
  openrouter_test::Running<Title> run;
  const std::vector<std::string> lines = printedLines([&] { run = title(10, "Alpha", stageContext()); });
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.value, std::optional<Title>("Alpha"));
  // The number of lines serves as "not found". If the clamp line is missing, the first check below
  // fails, and if the error line is missing, the second one does. Together they prove that both
  // lines exist and in which order.
  std::size_t clamp = lines.size();
  std::size_t failure = lines.size();
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (lines[index] == ".helper - chat skipped: clamped (limits=0)") clamp = index;
    if (lines[index].find("TitleService error: ") != std::string::npos) failure = index;
  }
  EXPECT_LT(clamp, failure) << testing::PrintToString(lines);
  EXPECT_LT(failure, lines.size()) << testing::PrintToString(lines);
}

// Here a model is installed and the lane is open, so the refusal comes from the helper itself. It
// is thrown as blocked local infrastructure after a warning that names the item. With propagate
// off the same state gives an empty title and not "Alpha".
TEST_F(TitleServiceTest, MixedModeRefusalOfTheRetiredHelperIsThrownWithAWarning) {
  setAIMode(AIOperationalMode::mixed);
  installed = {"local-chat"};
  summary(10, "en", "Budget review notes.");
  openrouter_test::Running<Title> run;
  const std::vector<std::string> lines = printedLines([&] { run = title(10, "Alpha", stageContext()); });
  const std::optional<AISubprocessError> refusal = openrouter_test::errorAs<AISubprocessError>(run.error);
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->isLocalInfrastructureBlocked());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("TitleService local helper unavailable for item #10: ") != std::string::npos;
  })) << testing::PrintToString(lines);
  EXPECT_EQ(title(10, "Alpha", stageContext(), false).value, std::optional<Title>(Title()));
}

// An empty list gives a finished run without a name, not an error. The list is filled after the
// service was built and still counts, because it is read at the time of the call.
TEST_F(TitleServiceTest, TheAvailableModelIsTheFirstInstalledOne) {
  EXPECT_EQ(finish(start(titles->availableModel())).value, std::optional<Title>(Title()));
  installed = {"first", "second"};
  EXPECT_EQ(finish(start(titles->availableModel())).value, std::optional<Title>("first"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
