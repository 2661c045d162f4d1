// Micro summaries over a library file, the fake online service behind the real pipeline client and
// a stand-in for the local chat (or the dormant local supervisor itself): reuse of a stored summary,
// the online request and its repetition retry, the placeholder on failure, the stored row, its
// notice with the resolved namespace, the run-token guard, and the local lane with its windows.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/AISubprocessError.h"
#include "ai/Prompts.h"
#include "ai/online/TaskCancellation.h"
#include "core/net/YouTubeTimestampLinker.h"
#include "database/DBWriteError.h"
#include "knowledge/SummaryService.h"
#include "knowledge/TagServiceWorld.h"
#include "platform/UrlError.h"
#include "support/DriveManualExecutor.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Summary = std::optional<std::string>;
using testing_support::printedLines;

// Returned and stored when no summary could be made. Its row has no confidence, and a later run
// does not reuse it but tries again.
constexpr std::string_view kPlaceholder = "Unable to create summary.";
// SHA-256 of "42:120:1700000000".
constexpr std::string_view kItem42Hash = "46cbdd6c2f344ef72f710c1b36eddedb639d6a0edea5edb431de4d789941e479";

// Matches the tail of a line, so whatever the logger puts in front does not matter. Used where the
// whole end of the message is known.
bool loggedEnding(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& line : lines) {
    if (line.ends_with(text)) return true;
  }
  return false;
}
// Matches anywhere in a line, for messages that end in an error description the test does not want
// to fix.
bool loggedContaining(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Joins the word with single spaces, without one at either end, so repeated("go", 3) is "go go
// go". A count of 0 gives an empty text.
std::string repeated(std::string_view word, int count) {
  std::string text;
  for (int index = 0; index < count; ++index) {
    if (index > 0) text += ' ';
    text += word;
  }
  return text;
}

// Words "w1" to "wN".
std::string numberedWords(int count) {
  // Each word occurs once, so the first and last words of a window show exactly where it was cut.
  std::string text;
  for (int index = 1; index <= count; ++index) {
    if (index > 1) text += ' ';
    text += "w" + std::to_string(index);
  }
  return text;
}

// Puts a summary service over the base world's store, online server and queues, and replaces its
// local chat with a recorder. Tests choose the lane through the operational mode and steer the
// local one through chatModel, useSupervisor and localFailure.
class MicroSummaryWorld : public testing_support::TagServiceWorld {
 protected:
  // Keeps only the arguments tests compare. The token limit also tells which kind of local request
  // it was: 400 for a direct one, 160 for a window, 220 for combining.
  struct LocalCall {
    std::string prompt;
    std::string context;
    int maxTokens = 0;
  };

  MicroSummaryWorld() {
    // Item 42 of the folder source; 43 a video transcript of it.
    exec(
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, word_count, modified_at, "
        "metadata_json) VALUES (42, 1, 'n42', 'Note 42', 'Note', 'text', 120, 1700000000.9, "
        "'{\"filepath\":\"\\/notes\\/n42.md\"}'),"
        "(43, 1, 'v43', 'Video', 'Video', 'transcript', 50, 1700000000, NULL);"
        // Sources without a display name are not listed.
        "UPDATE sources SET display_name = 'Folder' WHERE id = 1;");
    SummaryService::Options options = summaryServiceOptions();
    // Read through the fixture at each call, so a test can change memoryBytes or chatModel after
    // the service has been built.
    options.physicalMemoryBytes = [this] { return memoryBytes; };
    options.resourcesDirectory = [this]() -> std::optional<std::filesystem::path> {
      return dir / "resources";
    };
    options.chatModelLocation = [this]() -> std::optional<std::filesystem::path> { return chatModel; };
    options.localChat = [this](std::string prompt, std::string context, std::vector<std::string> history,
                               int maxTokens,
                               std::optional<std::string> grammarPath) -> asio::awaitable<std::string> {
      // Recorded ahead of everything else, because the strings are moved away in the supervisor
      // branch and because failing calls have to be counted too.
      localCalls.push_back({prompt, context, maxTokens});
      // Takes precedence over localFailure: with the real supervisor in use, a preset failure is
      // ignored.
      if (useSupervisor) {
        auto chatting = subprocess->chat(std::move(prompt), std::move(context), std::move(history), maxTokens,
                                         std::move(grammarPath));
        co_return co_await std::move(chatting);
      }
      // The same error is thrown on each call until a test clears it, so a fallback request fails
      // as well.
      if (localFailure) std::rethrow_exception(localFailure);
      // The number is the count of recorded calls, so clearing localCalls starts again at "answer
      // 1". The surrounding white space shows where the service trims an answer and where it
      // passes it on.
      co_return " answer " + std::to_string(localCalls.size()) + " \n";
    };
    summaries = std::make_unique<SummaryService>(std::move(options));
  }

  // Ends the service first, while the notice list, the recorder's fields and the base world that
  // its callbacks refer to are all still alive.
  ~MicroSummaryWorld() override { summaries.reset(); }

  // Matches the row inserted above in id, source, word count and time, but not in text, so tests
  // can vary the content without changing the expected hash.
  static Item item42(std::string content = "Alpha beta.") {
    Item item;
    item.id = 42;
    item.sourceId = 1;
    item.displayName = "Note 42";
    item.content = std::move(content);
    item.wordCount = 120;
    // 1700000000.9 seconds. The hash is taken over "42:120:1700000000", so the fraction is cut
    // off, not rounded up.
    item.modifiedAt = DbDate(std::chrono::milliseconds(1'700'000'000'900));
    item.metadata = nlohmann::json{{"filepath", "/notes/n42.md"}};
    return item;
  }
  // Item 43, a video of the same source.
  static Item transcriptItem(std::string content) {
    // Starts from item 42 and changes what makes it a video. With a video id and no
    // youtubeContentSource entry, the content is treated as a transcript.
    Item item = item42(std::move(content));
    item.id = 43;
    item.displayName = "Video";
    item.wordCount = 50;
    item.metadata = nlohmann::json{{"youTubeVideoId", "vid123"}, {"filepath", "/v/43"}};
    return item;
  }

  // Runs a request to its end. By default the work notices are held back and errors are passed to
  // the caller; a test has to pass false for suppressSignals to count began and ended notices.
  openrouter_test::Running<Summary> generate(Item item, std::optional<PipelineStageAIContext> stage,
                                             bool suppressSignals = true, bool propagate = true) {
    return finish(start(
        summaries->generateMicroSummary(std::move(item), suppressSignals, propagate, std::move(stage))));
  }

  // "summary|confidence|hash" of the item's English row, or "" without one.
  std::string storedRow(std::int64_t itemId) {
    // MAX makes the query return one row even when nothing matches, which COALESCE turns into "".
    // The inner COALESCE is needed because joining with a NULL confidence would make the whole
    // text NULL.
    return query(
        "SELECT COALESCE(MAX(summary || '|' || COALESCE(confidence, 'NULL') || '|' || inputs_hash), '') "
        "FROM item_summaries WHERE lang = 'en' AND item_id = " +
        std::to_string(itemId));
  }
  // The hash "old" matches no item here. That a summary stored this way is still reused shows that
  // reuse does not depend on the hash.
  void storeSummary(std::int64_t itemId, const std::string& summary) {
    db.onWriteQueue([&] { db->knowledge().upsertItemSummary(itemId, "en", "old", summary, 0.5); });
  }

  std::optional<std::filesystem::path> chatModel;
  // Sends local requests to the real supervisor instead of the numbered answers, to see how the
  // service takes its refusals.
  bool useSupervisor = false;
  std::exception_ptr localFailure;
  std::vector<LocalCall> localCalls;
  std::unique_ptr<SummaryService> summaries;
  std::vector<nlohmann::json> summaryNotices;
  platform::NotificationCenter::Observation summaryObservation = center.addObserver(
      std::string(quorvelNoteSummaryUpdated), [this](const platform::Notification& notification) {
        // A notice without the expected payload is kept as null, so it still counts and then fails
        // the comparison.
        const nlohmann::json* userInfo = notification.payloadAs<nlohmann::json>();
        summaryNotices.push_back(userInfo != nullptr ? *userInfo : nlohmann::json());
      });
};

// ---- Online -------------------------------------------------------------------------------------

TEST_F(MicroSummaryWorld, OnlineSendsOneRequestStoresTheTrimmedAnswerAndAnnouncesIt) {
  PipelineStageAIContext stage = stageContext();
  // The stage's own model id is the one that must appear in the request body.
  stage.automaticModelStorageId = "openai/gpt-5.4";
  answer("  ## Heading\n- point \n");
  // Cleaning keeps the heading mark, drops the HTML tags, reduces the link to its text and joins
  // everything with single spaces, giving "# Alpha beta link".
  const auto run = generate(item42("# Alpha  <b>beta</b>\n\n[link](https://x.test)"), stage);
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.value, Summary("## Heading\n- point"));

  const std::vector<nlohmann::json> bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].at("model"), "openai/gpt-5.4");
  EXPECT_EQ(bodies[0].at("messages").at(0).at("content"), Prompts::microSummaryOnline(AILanguage::en));
  EXPECT_EQ(bodies[0].at("messages").at(1).at("content"), "# Alpha beta link");
  EXPECT_EQ(bodies[0].at("max_tokens"), 400);
  // Checked for presence first: a temperature of 0.0 must really be sent and not be left to the
  // server's default.
  ASSERT_TRUE(bodies[0].contains("temperature"));
  EXPECT_EQ(bodies[0].at("temperature"), 0.0);

  EXPECT_EQ(storedRow(42), "## Heading\n- point|0.8|" + std::string(kItem42Hash));
  ASSERT_EQ(summaryNotices.size(), 1u);
  // The item names no namespace of its own, so "ns-folder" was looked up from its source.
  // Comparing the whole object also rules out extra fields.
  EXPECT_EQ(summaryNotices[0], (nlohmann::json{{"itemId", 42},
                                               {"filepath", "/notes/n42.md"},
                                               {"namespace", "ns-folder"},
                                               {"hasSummary", true},
                                               {"lang", "en"}}));
  // Signals were suppressed, so neither work notice appears; the summary's own notice is sent
  // regardless.
  EXPECT_EQ(noticeCount(quorvelSummaryWorkBegan), 0);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkEnded), 0);
}

TEST_F(MicroSummaryWorld, WithoutAStageTheWriteIsLenientAndTheSetsModelIsAsked) {
  answer("plain");
  setAIMode(AIOperationalMode::online);
  // No stage means no run token to check at the write. With signals on, the single request gives
  // one began and one ended notice.
  const auto run = generate(item42(), std::nullopt, false);
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.value, Summary("plain"));
  EXPECT_EQ(storedRow(42), "plain|0.8|" + std::string(kItem42Hash));
  EXPECT_EQ(summaryNotices.size(), 1u);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkBegan), 1);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkEnded), 1);
}

TEST_F(MicroSummaryWorld, AStoredSummaryIsReusedUntrimmedUnlessItIsThePlaceholder) {
  storeSummary(42, " kept summary \n");
  // A reused summary comes back with its white space as stored. It costs no request and posts
  // nothing, not even work notices, although signals are on.
  const auto reused = generate(item42(), stageContext(), false);
  EXPECT_EQ(reused.value, Summary(" kept summary \n"));
  EXPECT_TRUE(chatBodies().empty());
  EXPECT_TRUE(summaryNotices.empty());
  EXPECT_EQ(noticeCount(quorvelSummaryWorkBegan), 0);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkEnded), 0);

  // Recognised as the placeholder in spite of the "error:" prefix, the different case, the
  // exclamation marks and the blanks, so a new request is made.
  storeSummary(42, " error: UNABLE to create summary!! ");
  answer("fresh");
  EXPECT_EQ(generate(item42(), stageContext()).value, Summary("fresh"));
  EXPECT_EQ(chatBodies().size(), 1u);
}

TEST_F(MicroSummaryWorld, AFailingRequestStoresAndReturnsThePlaceholder) {
  server.enqueue(openrouter_test::kChatPath, openrouter_test::Fake::error(500, "upstream broke"));
  openrouter_test::Running<Summary> run;
  const std::vector<std::string> lines =
      printedLines([&] { run = generate(item42(), stageContext(), false); });
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.value, Summary(std::string(kPlaceholder)));
  EXPECT_TRUE(loggedContaining(lines, "generateMicroSummary (online) error: "))
      << testing::PrintToString(lines);
  EXPECT_TRUE(loggedEnding(lines, "Micro summary placeholder recorded for item #42 (remote_llm_error)"))
      << testing::PrintToString(lines);
  // No confidence but the current hash. The notice below says hasSummary false, so a listener can
  // tell this row from a real summary.
  EXPECT_EQ(storedRow(42), std::string(kPlaceholder) + "|NULL|" + std::string(kItem42Hash));
  ASSERT_EQ(summaryNotices.size(), 1u);
  EXPECT_EQ(summaryNotices[0].at("hasSummary"), false);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkBegan), 1);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkEnded), 1);
}

TEST_F(MicroSummaryWorld, AStaleTokenOrAnItemWithoutIdWritesNothingAndCancels) {
  const PipelineStageAIContext stage = stageContext();
  // The token in stage was taken before this call, so the run it belongs to has been superseded.
  // The result must end as a cancellation and leave neither row nor notice.
  registry.invalidateSet("A", {SourceRunDomain::pipeline}, "test");
  answer("late");
  const auto stale = generate(item42(), stage, false);
  EXPECT_TRUE(isTaskCancellation(stale.error));
  EXPECT_EQ(storedRow(42), "");
  EXPECT_TRUE(summaryNotices.empty());
  // The ended notice comes even on this path; without it a progress display would wait forever.
  EXPECT_EQ(noticeCount(quorvelSummaryWorkEnded), 1);

  // There is no row to attach a summary to, and this ends as a cancellation as well, here without
  // any stage. The counts below are totals over both runs.
  Item unsaved = item42();
  unsaved.id.reset();
  answer("unsaved");
  EXPECT_TRUE(isTaskCancellation(generate(unsaved, std::nullopt, false).error));
  EXPECT_TRUE(summaryNotices.empty());
  EXPECT_EQ(noticeCount(quorvelSummaryWorkBegan), 2);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkEnded), 2);
}

TEST_F(MicroSummaryWorld, CancellingTheCallerStopsTheRequestAndStoresNothing) {
  server.enqueue(openrouter_test::kChatPath, openrouter_test::neverAnswers());
  auto state = std::make_shared<openrouter_test::Running<Summary>>();
  // Spawned by hand and not through generate, because the test needs the handle to cancel while
  // the request is open.
  platform::TaskHandle task = platform::coSpawn(
      main.executor(), openrouter_test::capture(
                           summaries->generateMicroSummary(item42(), false, true, stageContext()), state));
  // Waits until the server has seen the request, so that the cancellation hits a running transfer
  // and not a task that has yet to begin.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return chatBodies().size() == 1; }));
  task.cancel();
  finish(state);
  // The transfer ends as cancelled: thrown as a cancellation, or no result.
  if (state->error) {
    EXPECT_TRUE(isCancellationError(state->error));
  } else {
    EXPECT_EQ(state->value, std::optional<Summary>(Summary()));
  }
  // Whichever way the cancellation surfaced, no placeholder may be written: that is reserved for
  // failures. The work notices stay paired.
  EXPECT_EQ(storedRow(42), "");
  EXPECT_TRUE(summaryNotices.empty());
  EXPECT_EQ(noticeCount(quorvelSummaryWorkBegan), 1);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkEnded), 1);
}

// answers are served in order, and requests is how many of them should be used up. stored is the
// text before timestamps become links. An empty warnings list means that no line may mention a
// degenerate answer.
struct RepetitionCase {
  const char* name;
  std::vector<std::string> answers;
  std::size_t requests;
  const char* stored;
  std::vector<const char*> warnings;
};

class TranscriptRepetitionTable : public MicroSummaryWorld,
                                  public ::testing::WithParamInterface<RepetitionCase> {};

TEST_P(TranscriptRepetitionTable, RetriesOnceAtTheHigherTemperatureThenCuts) {
  const RepetitionCase& c = GetParam();
  for (const std::string& text : c.answers) answer(text);
  openrouter_test::Running<Summary> run;
  const std::vector<std::string> lines = printedLines([&] {
    // The first transcript line has a time range and the second also a double blank, to show how
    // the text is prepared for the request.
    run = generate(transcriptItem("[00:01 - 00:05] Hello\n[00:05 - 00:09]  World"), stageContext());
  });
  ASSERT_FALSE(run.error);
  // Links are added after the repetition check, and both the returned and the stored text contain
  // them.
  const std::string expected = YouTubeTimestampLinker::linkifyTimestamps(c.stored, "vid123", false);
  EXPECT_EQ(run.value, Summary(expected));
  const std::vector<nlohmann::json> bodies = chatBodies();
  ASSERT_EQ(bodies.size(), c.requests);
  // Each range is cut to its start and blanks are reduced, but line breaks stay, unlike in the
  // cleaning of an ordinary note.
  EXPECT_EQ(bodies[0].at("messages").at(1).at("content"), "[00:01] Hello\n[00:05] World");
  EXPECT_EQ(bodies[0].at("temperature"), 0.0);
  EXPECT_EQ(bodies[0].at("max_tokens"), 1600);
  EXPECT_EQ(bodies[0].at("messages").at(0).at("content"),
            Prompts::microSummaryYouTubeThematicOnline(AILanguage::en, std::nullopt, 600, 7));
  // The retry repeats the same messages and changes only the temperature, from 0.0 to 0.15. A
  // third request is not made.
  if (c.requests == 2) {
    EXPECT_EQ(bodies[1].at("temperature"), 0.15);
    EXPECT_EQ(bodies[1].at("messages"), bodies[0].at("messages"));
  }
  for (const char* warning : c.warnings)
    EXPECT_TRUE(loggedEnding(lines, warning)) << warning << testing::PrintToString(lines);
  if (c.warnings.empty()) {
    EXPECT_FALSE(loggedContaining(lines, "degenerate"));
  }
  EXPECT_EQ(query("SELECT summary FROM item_summaries WHERE item_id = 43"), expected);
}

// Five "data", "DATA", "Data" and three more make ten in a row regardless of case, which is the
// limit; nine pass. After a second bad answer the text is cut ahead of the run, leaving "Keep
// this."; if the run starts the text, nothing would be left, so all of it is kept. "go" passes
// twelve times because two-letter words are not counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranscriptRepetitionTable,
    ::testing::Values(
        RepetitionCase{
            "TenInARowAnyCaseRetriesAndKeepsTheRetry",
            {"Intro [00:01] " + repeated("data", 5) + " DATA Data " + repeated("data", 3), " Fine [00:05] "},
            2,
            "Fine [00:05]",
            {"YouTube micro summary appears degenerate (repeating 'data'); retrying with temperature=0.15"}},
        RepetitionCase{
            "DegenerateTwiceIsCutBeforeTheRepetition",
            {repeated("data", 10), "Keep this. " + repeated("data", 12)},
            2,
            "Keep this.",
            {"YouTube micro summary appears degenerate (repeating 'data'); retrying with temperature=0.15",
             "YouTube micro summary still degenerate (repeating 'data'); truncating output before "
             "repetition"}},
        RepetitionCase{"ARepetitionAtTheStartKeepsTheWholeText",
                       {repeated("data", 10), repeated("data", 10)},
                       2,
                       "data data data data data data data data data data",
                       {"YouTube micro summary still degenerate (repeating 'data'); truncating output before "
                        "repetition"}},
        RepetitionCase{"NineInARowIsNoRepetition",
                       {repeated("data", 9)},
                       1,
                       "data data data data data data data data data",
                       {}},
        RepetitionCase{"TwoLetterWordsAreNoRepetition",
                       {repeated("go", 12)},
                       1,
                       "go go go go go go go go go go go go",
                       {}}),
    [](const ::testing::TestParamInfo<RepetitionCase>& info) { return std::string(info.param.name); });

TEST_F(MicroSummaryWorld, PlainItemsGetNoRepetitionCheckAndADescriptionVideoNoTranscriptPrompt) {
  // Ten repeats would trigger a retry for a transcript. A plain note takes the answer as it is.
  answer(repeated("data", 10));
  EXPECT_EQ(generate(item42(), stageContext()).value, Summary(repeated("data", 10)));
  Item description = transcriptItem("[00:01 - 00:05] Hi");
  // Marks the text as the video's description, so it gets the general prompt, keeps its time range
  // and skips the repetition check. Two bodies for two items confirm that neither was retried.
  description.metadata->emplace("youtubeContentSource", "description");
  answer(repeated("data", 10));
  EXPECT_EQ(generate(description, stageContext()).value, Summary(repeated("data", 10)));
  const std::vector<nlohmann::json> bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1].at("messages").at(0).at("content"), Prompts::microSummaryOnline(AILanguage::en));
  EXPECT_EQ(bodies[1].at("messages").at(1).at("content"), "[00:01 - 00:05] Hi");
}

// ---- The notice's namespace -----------------------------------------------------------------------

struct NamespaceCase {
  const char* name;
  // SQL run on top of the world's rows before the summary is made; empty when the case needs no
  // change.
  const char* setup;
  nlohmann::json metadata;
  const char* displayName;
  // May name a source that does not exist, which shows whether the lookup by file or the one by
  // source gave the result.
  std::int64_t sourceId;
  const char* filepath;
  const char* expected;
};

class SummaryNamespaceTable : public MicroSummaryWorld,
                              public ::testing::WithParamInterface<NamespaceCase> {};

TEST_P(SummaryNamespaceTable, OwnNamespaceThenTheFilesSourceThenTheItemsListedSource) {
  const NamespaceCase& c = GetParam();
  exec(c.setup);
  Item item = item42();
  item.metadata = c.metadata;
  item.displayName = c.displayName;
  item.sourceId = c.sourceId;
  answer("text");
  // With no stage given, the lookup has only the item and the listed sources to go by.
  ASSERT_FALSE(generate(item, std::nullopt).error);
  ASSERT_EQ(summaryNotices.size(), 1u);
  EXPECT_EQ(summaryNotices[0].at("filepath"), c.filepath);
  EXPECT_EQ(summaryNotices[0].at("namespace"), c.expected);
}

// "  mine \n" is trimmed and wins. A blank one falls back to the source of /notes/n42.md, found
// although the item claims source 9. Without a path the display name takes its place. An empty
// path leads to the item's source 2, trimmed to "ns-two". Source 3 is internal and so not listed,
// which leaves the namespace empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, SummaryNamespaceTable,
    ::testing::Values(
        NamespaceCase{"OwnNamespaceTrimmed",
                      "",
                      {{"namespace", "  mine \n"}, {"filepath", "/notes/n42.md"}},
                      "x",
                      1,
                      "/notes/n42.md",
                      "mine"},
        NamespaceCase{"BlankOwnNamespaceFallsToTheFile",
                      "UPDATE sources SET namespace = 'other' WHERE id = 1;",
                      {{"namespace", "   "}, {"filepath", "/notes/n42.md"}},
                      "x",
                      9,
                      "/notes/n42.md",
                      "other"},
        NamespaceCase{"NoFilepathIsTheDisplayName", "", nlohmann::json::object(), "Note 42", 1, "Note 42",
                      "ns-folder"},
        NamespaceCase{"AnEmptyPathGoesToTheItemsSource",
                      "INSERT INTO sources(id, type, namespace, display_name, set_id, is_active) VALUES(2, "
                      "'folder', ' ns-two ', 'Two', 'A', 1);",
                      {{"filepath", ""}},
                      "",
                      2,
                      "",
                      "ns-two"},
        NamespaceCase{
            "AnInternalSourceIsNotListed",
            "INSERT INTO sources(id, type, namespace, display_name, set_id, is_active, is_internal) "
            "VALUES(3, 'help', 'ns-help', 'Help', 'A', 1, 1);",
            {{"filepath", "/nowhere"}},
            "x",
            3,
            "/nowhere",
            ""}),
    [](const ::testing::TestParamInfo<NamespaceCase>& info) { return std::string(info.param.name); });

// ---- Mixed mode -------------------------------------------------------------------------------------

TEST_F(MicroSummaryWorld, MixedModeWithoutAChatModelRefusesOrStoresThePlaceholder) {
  setAIMode(AIOperationalMode::mixed);
  // chatModel is unset, so the local lane cannot start. With errors passed on, the caller gets the
  // refusal and no row is written.
  const auto refused = generate(item42(), stageContext(), false);
  try {
    std::rethrow_exception(refused.error);
  } catch (const AISubprocessError& error) {
    EXPECT_EQ(error.kind(), AISubprocessError::Kind::helperUnavailable);
    EXPECT_EQ(error.text(), "Chat model missing or invalid");
  } catch (...) {
    ADD_FAILURE() << "not the missing-model refusal";
  }
  EXPECT_EQ(storedRow(42), "");
  EXPECT_TRUE(summaryNotices.empty());

  openrouter_test::Running<Summary> quiet;
  // The same situation with propagation off: the placeholder is stored and returned instead of an
  // error.
  const std::vector<std::string> lines =
      printedLines([&] { quiet = generate(item42(), stageContext(), false, false); });
  EXPECT_EQ(quiet.value, Summary(std::string(kPlaceholder)));
  EXPECT_TRUE(
      loggedEnding(lines, "Micro summary placeholder recorded for item #42 (no local model available)"));
  EXPECT_EQ(storedRow(42), std::string(kPlaceholder) + "|NULL|" + std::string(kItem42Hash));
  // Both runs had signals on, but they stopped before any work started, so there is neither a
  // began nor an ended notice.
  EXPECT_EQ(noticeCount(quorvelSummaryWorkBegan), 0);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkEnded), 0);
  EXPECT_TRUE(localCalls.empty());
  // Without a local model, mixed mode does not fall back to an online request for the summary.
  EXPECT_TRUE(chatBodies().empty());
}

TEST_F(MicroSummaryWorld, MixedModeOnABigMachineThrowsTheRetiredHelperAndStoresNothing) {
  setAIMode(AIOperationalMode::mixed);
  // Only the location is set; it is enough to get past the check for a model and reach the helper.
  chatModel = dir / "model.gguf";
  useSupervisor = true;
  openrouter_test::Running<Summary> run;
  const std::vector<std::string> lines =
      printedLines([&] { run = generate(item42(), stageContext(), false); });
  try {
    std::rethrow_exception(run.error);
  } catch (const AISubprocessError& error) {
    EXPECT_EQ(error.kind(), AISubprocessError::Kind::helperUnavailable);
  } catch (...) {
    ADD_FAILURE() << "not the helper refusal";
  }
  EXPECT_TRUE(loggedContaining(lines, "generateMicroSummary local helper unavailable for item #42: "))
      << testing::PrintToString(lines);
  // An unavailable helper says nothing about the item, so no placeholder is stored and a later run
  // starts from scratch. The work notices appear because the attempt had already begun.
  EXPECT_EQ(storedRow(42), "");
  EXPECT_EQ(noticeCount(quorvelSummaryWorkBegan), 1);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkEnded), 1);

  // With propagation off the same refusal becomes an empty result without an error, and again no
  // row, unlike the case without a model, which stores the placeholder.
  const auto quiet = generate(item42(), stageContext(), true, false);
  EXPECT_FALSE(quiet.error);
  EXPECT_EQ(quiet.value, std::optional<Summary>(Summary()));
  EXPECT_EQ(storedRow(42), "");
}

TEST_F(MicroSummaryWorld, MixedModeWithAClosedLaneStoresThePlaceholder) {
  setAIMode(AIOperationalMode::mixed);
  chatModel = dir / "model.gguf";
  useSupervisor = true;
  // Pausing the governor closes the helper's lane, so the chat is skipped with a limit of 0.
  onMain([&] { governor->togglePause(); });
  openrouter_test::Running<Summary> run;
  const std::vector<std::string> lines =
      printedLines([&] { run = generate(item42("one two three"), stageContext()); });
  // Here the error is not thrown although propagation is on: a closed lane is treated like a
  // failed answer and gets the placeholder.
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.value, Summary(std::string(kPlaceholder)));
  EXPECT_TRUE(loggedEnding(lines, ".helper - chat skipped: clamped (limits=0)"))
      << testing::PrintToString(lines);
  EXPECT_TRUE(loggedContaining(lines, "generateMicroSummary LLM error: ")) << testing::PrintToString(lines);
  // Three words are estimated as 3 tokens, which fits 1.3 tokens for each word rounded down, as in
  // 769 words giving 999.
  EXPECT_TRUE(loggedEnding(lines, " tokens=3 youtube=false")) << testing::PrintToString(lines);
  EXPECT_TRUE(loggedEnding(lines, "Micro summary placeholder recorded for item #42 (llm_error)"));
  EXPECT_EQ(storedRow(42), std::string(kPlaceholder) + "|NULL|" + std::string(kItem42Hash));
}

TEST_F(MicroSummaryWorld, ACancelledTransferStoresNothingAndAWriteErrorPasses) {
  setAIMode(AIOperationalMode::mixed);
  chatModel = dir / "model.gguf";
  // A transfer error with the cancelled code counts as a cancellation, not as a failed answer: the
  // result is empty, without error or placeholder.
  localFailure = std::make_exception_ptr(platform::UrlError(platform::UrlError::Code::cancelled));
  const auto cancelled = generate(item42(), stageContext(), false);
  EXPECT_FALSE(cancelled.error);
  EXPECT_EQ(cancelled.value, std::optional<Summary>(Summary()));
  EXPECT_EQ(storedRow(42), "");
  EXPECT_EQ(noticeCount(quorvelSummaryWorkEnded), 1);

  localFailure = nullptr;
  // The trigger makes the insert fail after the answer has arrived. A write error goes to the
  // caller and is not covered up by a placeholder, which could not be stored either.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON item_summaries BEGIN SELECT RAISE(ABORT, 'no'); END;");
  const auto refused = generate(item42(), stageContext(), false);
  try {
    std::rethrow_exception(refused.error);
  } catch (const DBWriteError&) {
  } catch (...) {
    ADD_FAILURE() << "not the write error";
  }
  // Totals of both runs: each began once and ended once, even though one was cancelled and the
  // other failed.
  EXPECT_EQ(noticeCount(quorvelSummaryWorkBegan), 2);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkEnded), 2);
}

TEST_F(MicroSummaryWorld, TheLocalLaneAsksOnceUpToAThousandTokensAndInWindowsBeyond) {
  setAIMode(AIOperationalMode::mixed);
  chatModel = dir / "model.gguf";
  // 769 pieces estimate 999.
  EXPECT_EQ(generate(item42(numberedWords(769)), stageContext()).value, Summary("answer 1"));
  ASSERT_EQ(localCalls.size(), 1u);
  // Below the limit the whole text goes out in one request with the ordinary prompt and 400 tokens
  // for the answer.
  EXPECT_EQ(localCalls[0].maxTokens, 400);
  EXPECT_EQ(localCalls[0].prompt, Prompts::microSummary(AILanguage::en));
  EXPECT_EQ(storedRow(42), "answer 1|0.8|" + std::string(kItem42Hash));

  // 770 pieces estimate 1001: one window of 770 words, whose trimmed answer is the summary.
  localCalls.clear();
  // Needed because the stored "answer 1" would otherwise be reused and no second request would be
  // made.
  exec("DELETE FROM item_summaries;");
  EXPECT_EQ(generate(item42(numberedWords(770)), stageContext()).value, Summary("answer 1"));
  ASSERT_EQ(localCalls.size(), 1u);
  // 160 shows that the text took the window path. With a single window there is nothing to
  // combine, so no further request follows.
  EXPECT_EQ(localCalls[0].maxTokens, 160);
}

TEST_F(MicroSummaryWorld, AHelperAskingForASplitGetsTheWindows) {
  setAIMode(AIOperationalMode::mixed);
  chatModel = dir / "model.gguf";
  // This message from the helper makes the service try again with windows, although the text
  // itself is short enough for a direct request.
  localFailure = std::make_exception_ptr(AISubprocessError::operationFailed("decode failed rc=22"));
  const auto run = generate(item42(), stageContext());
  // The windows fail the same way: the placeholder.
  EXPECT_EQ(run.value, Summary(std::string(kPlaceholder)));
  // One direct attempt, one window, then the end: a window that fails the same way is not split
  // further.
  ASSERT_EQ(localCalls.size(), 2u);
  EXPECT_EQ(localCalls[0].maxTokens, 400);
  EXPECT_EQ(localCalls[1].maxTokens, 160);
}

// ---- Sliding windows ----------------------------------------------------------------------------

class SlidingWindowTest : public MicroSummaryWorld {
 protected:
  // Calls the window step directly, past the size estimate. Sizes are in tokens: 1200 becomes 923
  // words at 1.3 each, and an overlap of 200 becomes 153. Passing nullopt lets the service choose
  // by memory.
  openrouter_test::Running<std::string> windows(std::string content, std::optional<std::int64_t> chunk = 1200,
                                                std::optional<std::int64_t> overlap = 200) {
    return finish(start(
        summaries->processSlidingWindowSummaryLocal(std::move(content), "P", std::nullopt, chunk, overlap)));
  }
  // Gives each test here a chat model; the test for its absence clears it again.
  void SetUp() override { chatModel = dir / "model.gguf"; }
};

TEST_F(SlidingWindowTest, OneWindowAnswersTrimmedTwoAreCombinedUntrimmed) {
  EXPECT_EQ(windows(numberedWords(770)).value, std::optional<std::string>("answer 1"));
  ASSERT_EQ(localCalls.size(), 1u);
  EXPECT_EQ(localCalls[0].context, numberedWords(770));

  localCalls.clear();
  // The first window holds words 1 to 923. The next begins 923 - 153 = 770 words later, at w771,
  // and ends with the text at w1000. Both answers are then combined by a third request.
  const auto combined = windows(numberedWords(1000));
  // The combined answer is passed on with its white space, while the section answers were trimmed
  // before they were put into the combining context.
  EXPECT_EQ(combined.value, std::optional<std::string>(" answer 3 \n"));
  ASSERT_EQ(localCalls.size(), 3u);
  EXPECT_EQ(localCalls[0].context, numberedWords(923));
  EXPECT_TRUE(localCalls[1].context.starts_with("w771 w772 "));
  EXPECT_TRUE(localCalls[1].context.ends_with(" w1000"));
  EXPECT_EQ(localCalls[0].maxTokens, 160);
  EXPECT_EQ(localCalls[1].maxTokens, 160);
  EXPECT_EQ(localCalls[2].context, "Section 1:\nanswer 1\n\nSection 2:\nanswer 2");
  EXPECT_EQ(localCalls[2].prompt, "P\n\nCombine these section summaries into a single coherent summary:");
  EXPECT_EQ(localCalls[2].maxTokens, 220);
}

TEST_F(SlidingWindowTest, AnEmptyTextGoesStraightToTheCombiningRequest) {
  // White space yields no window at all, so the only request is the combining one, with an empty
  // context and its limit of 220.
  EXPECT_EQ(windows(" \n ").value, std::optional<std::string>(" answer 1 \n"));
  ASSERT_EQ(localCalls.size(), 1u);
  EXPECT_EQ(localCalls[0].context, "");
  EXPECT_EQ(localCalls[0].maxTokens, 220);
}

TEST_F(SlidingWindowTest, WithoutAChatModelNothingIsAsked) {
  // Undoes SetUp. The step reports this with its own error type and code 404, not with the
  // AISubprocessError that generateMicroSummary throws in the same situation.
  chatModel.reset();
  const auto run = windows("a b c");
  try {
    std::rethrow_exception(run.error);
  } catch (const SummaryService::Error& error) {
    EXPECT_EQ(error.domain(), "SummaryService");
    EXPECT_EQ(error.code(), 404);
    EXPECT_STREQ(error.what(), "No local model available for sliding window summaries");
  } catch (...) {
    ADD_FAILURE() << "not the missing-model error";
  }
  EXPECT_TRUE(localCalls.empty());
}

TEST_F(SlidingWindowTest, TheDefaultSizesFollowTheMachinesMemory) {
  struct MemoryCase {
    std::uint64_t bytes;
    std::size_t firstWindowWords;
    const char* secondStart;
  };
  // The border is 17 GiB, and one byte less gives the smaller sizes. There the window is 6153
  // words and the next starts at w4616, an overlap of 1538 words; from the border on it is 12307
  // words and w9232, an overlap of 3076.
  for (const MemoryCase& c :
       {MemoryCase{18'253'611'007ULL, 6153, "w4616 "}, MemoryCase{18'253'611'008ULL, 12307, "w9232 "}}) {
    memoryBytes = c.bytes;
    localCalls.clear();
    // 13000 words exceed the larger first window of 12307, so a second window exists in both
    // cases.
    ASSERT_FALSE(windows(numberedWords(13000), std::nullopt, std::nullopt).error);
    ASSERT_GE(localCalls.size(), 2u);
    EXPECT_EQ(localCalls[0].context, numberedWords(static_cast<int>(c.firstWindowWords))) << c.bytes;
    EXPECT_TRUE(localCalls[1].context.starts_with(c.secondStart)) << c.bytes;
  }
}

TEST_F(SlidingWindowTest, TheFirstFailingWindowEndsTheStep) {
  localFailure = std::make_exception_ptr(AISubprocessError::clamped());
  // 2000 words would need three windows, starting at w1, w771 and w1541. The first failure is
  // passed on at once, so the other two and the combining request are not sent.
  EXPECT_TRUE(windows(numberedWords(2000)).error);
  EXPECT_EQ(localCalls.size(), 1u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
