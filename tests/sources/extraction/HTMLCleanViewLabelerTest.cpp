// Labelling blocks with the model: windows, messages, strict answers with one retry, merging, the
// bound on requests in flight, and what a failure or a cancellation does to the windows in flight.
// The model is scripted; the windows and its waits run on a manual executor and a manual clock.
#include "sources/extraction/HTMLCleanViewLabeler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <nlohmann/json.hpp>

#include "core/text/TextUtils.h"
#include "sources/extraction/HTMLCleanViewTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::CapturedLog;
using testing_support::CleanViewWorld;
using testing_support::FakeModel;
using testing_support::infoLine;
using testing_support::numberedBlocks;
using testing_support::OperationOutcome;
using testing_support::warningLine;

using Outcome = std::shared_ptr<OperationOutcome<HTMLCleanViewLabelRun>>;

// Drives the labeler from page blocks to merged labels against a scripted model, on a manual
// clock, so that a ten-second request takes no real time. A test sets world.model.script, begins a
// run with start() or label(), and moves world.clock where the script gave a delay. It then reads
// three things: the outcome, the calls the model received, and the captured log. GoogleTest builds
// a new fixture for each test, but the cases looped over inside one test share a world, so those
// loops clear the recorded calls themselves.
class HTMLCleanViewLabelerTest : public ::testing::Test {
 protected:
  // Returns while windows may still be waiting for the model, so a test can look at the state in
  // mid-run. The character count is passed separately from the blocks and need not match their
  // text, which lets the size limit be tested without building a huge page. A handle is needed
  // only to cancel the run from outside.
  Outcome start(std::vector<HTMLCleanViewBlock> blocks, std::int64_t characters = 1'000,
                platform::TaskHandle* handle = nullptr) {
    // The run id "r" comes back in the traces and log lines as "run=r", which the expected strings
    // below rely on.
    return world.start(HTMLCleanViewLabeler::label(std::move(blocks), characters, "r", world.model.request(),
                                                   world.labelerOptions()),
                       handle);
  }
  // For tests that need only the finished value or the recorded calls; those that check an error
  // or a state in mid-run use start().
  HTMLCleanViewLabelRun label(std::vector<HTMLCleanViewBlock> blocks, std::int64_t characters = 1'000) {
    return world.run(HTMLCleanViewLabeler::label(std::move(blocks), characters, "r", world.model.request(),
                                                 world.labelerOptions()));
  }
  // The window of a call, from its trace ("run=r window=2/3").
  static std::string windowOf(const FakeModel::Call& call) {
    // The search begins at index 4, just past "run=", so it finds the second equals sign. For
    // "run=r window=2/3" that is the one after "window", and the result is "2/3".
    return call.trace.substr(call.trace.find('=', 4) + 1);
  }

  // Owns the model, the clock and the executor that a run uses, so it has to outlive the outcomes
  // of a test.
  CleanViewWorld world;
};

// Builds the id sets that parseLabels takes from string literals; a repeated id would collapse
// into one.
std::set<std::string> ids(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// ---- Size limits and windows ------------------------------------------------------------------------

TEST_F(HTMLCleanViewLabelerTest, PagesAboveAMillionCharactersOrTwoThousandBlocksFailBeforeAnyRequest) {
  struct Case {
    std::int64_t characters;
    std::int64_t blocks;
    bool tooLarge;
  };
  // Both limits are inclusive: 1,000,000 characters with 2,000 blocks passes, and one more of
  // either fails. The last case has just 10 characters, so its block count alone must stop it.
  for (const Case& c : {Case{1'000'000, 2'000, false}, Case{1'000'001, 2'000, true}, Case{10, 2'001, true}}) {
    world.model.calls.clear();
    Outcome outcome;
    // The outcome is declared outside because the captured work runs inside the lambda, while the
    // checks on its result come afterwards.
    const CapturedLog log([&] { outcome = start(numberedBlocks(c.blocks), c.characters); });
    ASSERT_TRUE(outcome->finished);
    const std::string limits =
        "chars=" + std::to_string(c.characters) + " blocks=" + std::to_string(c.blocks);
    if (!c.tooLarge) {
      EXPECT_FALSE(outcome->error) << limits << ": " << outcome->errorDescription();
      // 2,000 blocks at 50 targets a window make 40 windows, with one request each.
      EXPECT_EQ(world.model.calls.size(), 40u);
      continue;
    }
    EXPECT_EQ(outcome->errorDescription(), "This page is too large to clean.");
    // The whole log is compared, so the warning must be the single line: the size check comes
    // before the windowing line is written.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{warningLine("[HTMLCleanView] run=r page_too_large " + limits)});
    EXPECT_TRUE(world.model.calls.empty());
  }
}

TEST_F(HTMLCleanViewLabelerTest,
       WindowsHoldFiftyTargetsOrFiftyFiveThousandCharactersWithTwoContextBlocksEachSide) {
  struct Case {
    const char* name;
    std::vector<HTMLCleanViewBlock> blocks;
    std::vector<std::vector<std::string>> targets;
    std::vector<std::vector<std::string>> context;
  };
  std::vector<HTMLCleanViewBlock> withGiant = numberedBlocks(3);
  // One character over the 55,000 limit before any overhead is added, so no window could hold this
  // block within its budget. It still has to be sent, in a window of its own.
  withGiant[1].text = std::string(55'001, 'x');
  // Costs of 54,037 and 937 stay within 55,000; another 137 would not.
  std::vector<HTMLCleanViewBlock> nearTheEdge = numberedBlocks(3);
  // Each block costs its text plus 37. The first two come to 54,037 + 937 = 54,974, which fits;
  // the third would bring the sum to 55,111, so it opens a second window.
  nearTheEdge[0].text = std::string(54'000, 'x');
  nearTheEdge[1].text = std::string(900, 'y');
  nearTheEdge[2].text = std::string(100, 'z');
  // Both ends are included: range(1, 50) gives fifty ids, b0001 to b0050.
  const auto range = [](int from, int to) {
    std::vector<std::string> list;
    for (int i = from; i <= to; ++i) list.push_back(HTMLCleanViewSegmenter::blockId(i));
    return list;
  };
  // Targets split the page without overlap, while context repeats up to two neighbours from each
  // side. With 120 blocks the middle window has targets 51 to 100 and context 49, 50, 101 and 102.
  // At the page's edges there are fewer neighbours, and a page that fits in one window has no
  // context at all. Context may also be a giant block, as b0002 is for both of its neighbours.
  const std::vector<Case> cases = {
      {"no blocks", {}, {}, {}},
      {"one block", numberedBlocks(1), {{"b0001"}}, {{}}},
      {"fifty blocks", numberedBlocks(50), {range(1, 50)}, {{}}},
      {"fifty-one blocks", numberedBlocks(51), {range(1, 50), {"b0051"}}, {{"b0051"}, {"b0049", "b0050"}}},
      {"a giant block goes alone",
       withGiant,
       {{"b0001"}, {"b0002"}, {"b0003"}},
       {{"b0002", "b0003"}, {"b0001", "b0003"}, {"b0001", "b0002"}}},
      {"cost at the edge", nearTheEdge, {{"b0001", "b0002"}, {"b0003"}}, {{"b0003"}, {"b0001", "b0002"}}},
      {"a hundred and twenty blocks",
       numberedBlocks(120),
       {range(1, 50), range(51, 100), range(101, 120)},
       {{"b0051", "b0052"}, {"b0049", "b0050", "b0101", "b0102"}, {"b0099", "b0100"}}},
  };
  for (const Case& c : cases) {
    const std::vector<HTMLCleanViewLabeler::Window> windows = HTMLCleanViewLabeler::makeWindows(c.blocks);
    // Stops here on a mismatch, since the loop below indexes the expected lists by window number.
    ASSERT_EQ(windows.size(), c.targets.size()) << c.name;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      std::vector<std::string> targets;
      std::vector<std::string> context;
      for (const HTMLCleanViewBlock& block : windows[i].targetBlocks) targets.push_back(block.id);
      for (const HTMLCleanViewBlock& block : windows[i].contextBlocks) context.push_back(block.id);
      EXPECT_EQ(targets, c.targets[i]) << c.name << " window " << i + 1;
      EXPECT_EQ(context, c.context[i]) << c.name << " window " << i + 1;
    }
  }
}

TEST_F(HTMLCleanViewLabelerTest, ConcurrencyAndOutputLimitFollowTheWindows) {
  struct Case {
    std::int64_t blocks;
    std::int64_t windows;
    std::int64_t concurrency;
    std::vector<std::int64_t> maxTokens;
  };
  // Concurrency is the number of windows, at least 1 and at most 4, so an empty page still reports
  // 1 with no windows. The token limits fit 256 plus 20 per target with a floor of 512: 12 targets
  // would give 496 and are raised to 512, 13 give 516, and 50 give 1,256. For 51 blocks the second
  // window has one target and falls back to the floor.
  const std::vector<Case> cases = {
      {0, 0, 1, {}},
      {1, 1, 1, {512}},
      {12, 1, 1, {512}},
      {13, 1, 1, {516}},
      {50, 1, 1, {1'256}},
      {51, 2, 2, {1'256, 512}},
      {250, 5, 4, {1'256, 1'256, 1'256, 1'256, 1'256}},
  };
  for (const Case& c : cases) {
    world.model.calls.clear();
    const HTMLCleanViewLabelRun run = label(numberedBlocks(c.blocks));
    EXPECT_TRUE(run.labels.empty());
    EXPECT_EQ(run.diagnostics.blockCount, c.blocks);
    EXPECT_EQ(run.diagnostics.windowCount, c.windows) << c.blocks;
    EXPECT_EQ(run.diagnostics.maxConcurrentRequests, c.concurrency) << c.blocks;
    EXPECT_EQ(run.diagnostics.windows.size(), static_cast<std::size_t>(c.windows));
    std::vector<std::int64_t> maxTokens;
    // A call without a token limit would show up as -1, a value no case expects, instead of
    // throwing here.
    for (const FakeModel::Call& call : world.model.calls) maxTokens.push_back(call.maxTokens.value_or(-1));
    EXPECT_EQ(maxTokens, c.maxTokens) << c.blocks;
  }
  // The same sum at 64 targets, more than a window holds: 256 + 64 * 20 = 1,536.
  EXPECT_EQ(HTMLCleanViewService::labelCompletionTokenBudget(64), 1'536);
}

// ---- Messages ----------------------------------------------------------------------------------------

TEST_F(HTMLCleanViewLabelerTest, MessagesListContextBeforeTargetsAndEndWithOneLineFeed) {
  // 53 blocks give windows of 50 and 3 targets. The second window's message is short enough to
  // compare in full, yet has context in front of its targets.
  std::vector<HTMLCleanViewBlock> blocks = numberedBlocks(53);
  // A line feed inside a block has to reach the model unchanged, although blank lines are what
  // separate the blocks in the message.
  blocks[52].text = "Last\nblock";
  const CapturedLog log([&] { label(blocks); });
  ASSERT_EQ(world.model.calls.size(), 2u);
  const FakeModel::Call& second = world.model.calls[1];
  EXPECT_EQ(second.trace, "run=r window=2/2");
  // The prompt is compared word for word, so any change of wording has to be made here as well.
  // The junk types it lists are the ones an answer may use; another type, such as "menu", is
  // rejected when the answer is parsed.
  EXPECT_EQ(
      second.system,
      "You label junk blocks in saved HTML-derived page text. Never rewrite, summarize, or invent content. "
      "Return exactly one minified JSON object and nothing else: {\"remove\":[[\"block_id\",\"junk_type\","
      "0.95]]}. Do not include keep lists, commentary, markdown, or code fences. Junk types must be one "
      "of: ad, app_shell, cookie, duplicate, footer, nav, newsletter_promo, related, technical. If "
      "uncertain, omit the block. If no target block should be removed, return {\"remove\":[]}.");
  // Blocks are separated by an empty line, but the last one ends with a single line feed. The
  // retry reminder is appended directly to this text, so the ending matters there too.
  EXPECT_EQ(
      second.user,
      "Remove only deterministic junk: navigation, footers, cookie banners, ads, newsletter promos, app "
      "shell, related-content blocks, duplicated chrome, or technical boilerplate.\n"
      "Keep article body, authored examples, textarea/default snippet text, quotes, code, tables, "
      "comments, and anything uncertain.\n"
      "Return remove rows only for target block IDs. Context blocks help classification but context-only "
      "IDs are never removable.\n"
      "Output schema: {\"remove\":[[\"b0001\",\"nav\",0.95]]}. No other keys.\n"
      "\n"
      "[context] b0049\nBlock 49\n\n"
      "[context] b0050\nBlock 50\n\n"
      "[target] b0051\nBlock 51\n\n"
      "[target] b0052\nBlock 52\n\n"
      "[target] b0053\nLast\nblock\n");
  // The first window: its context follows its targets in the text, but comes first in the message.
  const std::string& first = world.model.calls[0].user;
  // Positions are compared because the first window's context, b0051 and b0052, comes later in the
  // page than its targets.
  EXPECT_LT(first.find("[context] b0052"), first.find("[target] b0001"));
  // promptChars counts the characters of the user message alone; the system prompt is not
  // included.
  EXPECT_TRUE(
      log.has(infoLine("[HTMLCleanView] run=r window=1/2 request_start attempt=1 targets=50 context=2 "
                       "promptChars=" +
                       std::to_string(characterCount(first)) + " maxTokens=1256")));
  EXPECT_TRUE(log.has(infoLine("[HTMLCleanView] run=r windowing windows=2 blocks=53 concurrent=2")));
}

TEST_F(HTMLCleanViewLabelerTest, AWindowLogsItsRequestAndAnswer) {
  world.model.script = [](const FakeModel::Call&) {
    // The delay of 1,234.6 ms is chosen to show rounding: the log and the diagnostics say 1235,
    // where cutting off the fraction would give 1234.
    return FakeModel::answer(R"({"remove":[["b0001","nav",0.9]]})", 1'234'600us);
  };
  Outcome outcome;
  const CapturedLog log([&] {
    outcome = start(numberedBlocks(50));
    // The clock has to move inside the captured block, or the request_end line would fall outside
    // the log. Going past the answer's time does no harm, since the elapsed time is taken when the
    // answer arrives and not at the end of the two seconds.
    world.clock.advance(2s);
  });
  ASSERT_TRUE(outcome->finished);
  const std::string user = world.model.calls.at(0).user;
  // The full list of lines is compared, so an extra line, or these in another order, fails the
  // test. responseChars=32 is the length of the raw JSON answer.
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          infoLine("[HTMLCleanView] run=r windowing windows=1 blocks=50 concurrent=1"),
          infoLine(
              "[HTMLCleanView] run=r window=1/1 request_start attempt=1 targets=50 context=0 promptChars=" +
              std::to_string(characterCount(user)) + " maxTokens=1256"),
          infoLine("[HTMLCleanView] run=r window=1/1 request_end attempt=1 elapsedMs=1235 responseChars=32"),
      }));
  EXPECT_EQ(outcome->value->diagnostics.elapsedMs, 1'235);
  EXPECT_EQ(outcome->value->diagnostics.windows.at(0).elapsedMs, 1'235);
}

// ---- Answers ---------------------------------------------------------------------------------------

TEST(HTMLCleanViewLabelerAnswers, RowsAreCheckedOneByOneAgainstTheWindow) {
  // The request set holds all the ids the model was shown, the target set those it may remove.
  // b0001 is in the first alone and so plays the context block.
  const std::set<std::string> request = ids({"b0001", "b0002", "b0003"});
  const std::set<std::string> targets = ids({"b0002", "b0003"});
  struct Case {
    const char* name;
    std::string answer;
    std::vector<HTMLCleanViewLabel> labels;
    std::string malformed;
  };
  // Rows that are valid but unwanted are dropped quietly: a context id, or a confidence under
  // 0.85. A row that breaks the format fails the whole answer, even after a good row, so no
  // partial list of labels gets through. Duplicate ids are kept at this stage because choosing
  // between them belongs to the merge. A confidence must be a JSON number; 1 is accepted, while
  // "0.9" and true are not.
  const std::vector<Case> cases = {
      {"nothing to remove", R"({"remove":[]})", {}, ""},
      {"a context row is ignored",
       R"({"remove":[["b0001","nav",0.99],["b0002","ad",0.9]]})",
       {{"b0002", "ad", 0.9}},
       ""},
      {"0.85 kept, 0.8499 dropped",
       R"({"remove":[["b0002","nav",0.85],["b0003","nav",0.8499]]})",
       {{"b0002", "nav", 0.85}},
       ""},
      {"above one is stored as one",
       R"({"remove":[["b0002","footer",1.7]]})",
       {{"b0002", "footer", 1.0}},
       ""},
      {"an integer confidence", R"({"remove":[["b0002","cookie",1]]})", {{"b0002", "cookie", 1.0}}, ""},
      {"extra elements and keys are ignored",
       R"({"remove":[["b0002","related",0.9,"why"]],"keep":[]})",
       {{"b0002", "related", 0.9}},
       ""},
      {"an id twice stays twice",
       R"({"remove":[["b0002","nav",0.9],["b0002","ad",0.95]]})",
       {{"b0002", "nav", 0.9}, {"b0002", "ad", 0.95}},
       ""},
      {"an id of another window", R"({"remove":[["b0099","nav",0.9]]})", {}, "unknown block id b0099"},
      {"an unknown junk type", R"({"remove":[["b0002","menu",0.9]]})", {}, "unknown junk type menu"},
      {"a confidence in quotes", R"({"remove":[["b0002","nav","0.9"]]})", {}, "invalid remove row"},
      {"a Boolean confidence", R"({"remove":[["b0002","nav",true]]})", {}, "invalid remove row"},
      {"a row of two", R"({"remove":[["b0002","nav"]]})", {}, "invalid remove row"},
      {"a row that is an object", R"({"remove":[{"id":"b0002"}]})", {}, "invalid remove row"},
      {"a bad row after a good one",
       R"({"remove":[["b0002","nav",0.9],["b0003",1,0.9]]})",
       {},
       "invalid remove row"},
      {"no remove key", R"({"keep":[]})", {}, "expected JSON object with remove array"},
      {"remove is no array", R"({"remove":{}})", {}, "expected JSON object with remove array"},
      {"an array at the top", R"([["b0002","nav",0.9]])", {}, "expected JSON object with remove array"},
      {"bytes that are not UTF-8", "{\"remove\":[\"\xFF\"]}", {}, "expected JSON object with remove array"},
  };
  for (const Case& c : cases) {
    try {
      // An accepted answer passes both checks here, and a rejected one must go to the handler with
      // its exact detail. The line after the comparison catches a malformed answer that was let
      // through, which an empty label list alone would not reveal.
      EXPECT_EQ(HTMLCleanViewLabeler::parseLabels(c.answer, request, targets), c.labels) << c.name;
      EXPECT_TRUE(c.malformed.empty()) << c.name << ": no error";
    } catch (const HTMLCleanViewError& error) {
      EXPECT_EQ(error.kind(), HTMLCleanViewError::Kind::malformedModelOutput) << c.name;
      EXPECT_EQ(error.detail(), c.malformed) << c.name;
      EXPECT_EQ(std::string(error.what()), "Clean view could not read the model response: " + c.malformed);
    }
  }
}

TEST(HTMLCleanViewLabelerAnswers, TextThatIsNotJSONFailsWithTheReadersOwnError) {
  // Correct JSON is no use if anything surrounds it: a code fence, a leading word or a trailing
  // one each make the parser throw.
  for (const char* answer :
       {"```json\n{\"remove\":[]}\n```", "Sure: {\"remove\":[]}", "{\"remove\":[]} done"}) {
    try {
      HTMLCleanViewLabeler::parseLabels(answer, ids({"b0001"}), ids({"b0001"}));
      ADD_FAILURE() << answer << ": no error";
    } catch (const HTMLCleanViewError& error) {
      // The error kind decides about a retry: an HTMLCleanViewError for malformed output is asked
      // again, while a parse_error ends the run. If one became the other here, that behaviour
      // would change too.
      ADD_FAILURE() << answer << ": " << error.what();
    } catch (const nlohmann::json::parse_error&) {
    }
  }
}

// ---- Retries and failures -----------------------------------------------------------------------------

TEST_F(HTMLCleanViewLabelerTest, AMalformedAnswerIsAskedOnceMoreWithTheReminderAndTheFiguresAddUp) {
  world.model.script = [](const FakeModel::Call& call) {
    FakeModel::Step step;
    // The second attempt is recognised by the end of the reminder, which is the last thing in its
    // message.
    if (call.user.ends_with("if no target block should be removed.")) {
      step = FakeModel::answer(R"({"remove":[["b0001","nav",0.9]]})", 500ms);
      step.reply.promptTokens = 20;
      step.reply.completionTokens = 4;
      step.reply.generationId = "g2";
    } else {
      // b0099 is not in this one-block window, so the answer is valid JSON but malformed for the
      // labeler. It carries a provider and no completion tokens, the reverse of the second answer,
      // to show how missing figures are combined.
      step = FakeModel::answer(R"({"remove":[["b0099","nav",0.9]]})", 1s);
      step.reply.promptTokens = 10;
      step.reply.generationId = "g1";
      step.reply.provider = "p1";
    }
    return step;
  };
  Outcome outcome;
  const CapturedLog log([&] {
    outcome = start(numberedBlocks(1));
    // Two seconds cover both attempts, which take 1 s and then 0.5 s.
    world.clock.advance(2s);
  });
  ASSERT_TRUE(outcome->finished);
  ASSERT_FALSE(outcome->error) << outcome->errorDescription();
  ASSERT_EQ(world.model.calls.size(), 2u);
  EXPECT_EQ(world.model.calls[1].user,
            world.model.calls[0].user + std::string(HTMLCleanViewLabeler::kRetryReminder));
  EXPECT_EQ(outcome->value->labels, (std::vector<HTMLCleanViewLabel>{{"b0001", "nav", 0.9}}));
  // Time and tokens are summed over the attempts: 1,000 + 500 ms and 10 + 20 prompt tokens. The
  // completion count is the 4 that the second answer gave. The later generation id replaces the
  // first, but the provider stays "p1" because the second reply names none.
  const HTMLCleanViewWindowDiagnostics expected{1, 1'500, 2, 30, 4, "g2", "p1"};
  EXPECT_EQ(outcome->value->diagnostics.windows, std::vector<HTMLCleanViewWindowDiagnostics>{expected});
  EXPECT_EQ(
      log.containing("request_error"),
      std::vector<std::string>{warningLine(
          "[HTMLCleanView] run=r window=1/1 request_error attempt=1 elapsedMs=1000 error=Clean view could "
          "not read the model response: unknown block id b0099")});
  EXPECT_TRUE(log.has(warningLine("[HTMLCleanView] run=r window=1/1 retry malformed_output")));
  // A window that recovers on its second attempt must not leave a failure line behind.
  EXPECT_TRUE(log.containing("failed error=").empty());
}

TEST_F(HTMLCleanViewLabelerTest, WhatEndsAWindowAndTheLinesItLeaves) {
  struct Case {
    const char* name;
    std::function<FakeModel::Step(const FakeModel::Call&)> script;
    std::size_t calls;
    // Empty for success.
    std::string error;
    std::vector<std::string> lastLines;
  };
  const std::string prefix = "[HTMLCleanView] run=r window=1/1 ";
  // A second malformed answer ends the window, and its request_error line is the last one, with no
  // "failed" line after it. An ordinary request error is not retried and does leave a "failed"
  // line. Malformed output thrown by the request itself is treated like an answer that failed
  // parsing, so it gets the one retry.
  const std::vector<Case> cases = {
      {"a second malformed answer",
       [](const FakeModel::Call&) { return FakeModel::answer(R"({"remove":[["b0001","menu",0.9]]})"); },
       2,
       "Clean view could not read the model response: unknown junk type menu",
       {warningLine(prefix + "request_error attempt=2 elapsedMs=0 error=Clean view could not read the model "
                             "response: unknown junk type menu")}},
      {"a request failure",
       [](const FakeModel::Call&) { return FakeModel::failure(std::runtime_error("offline"), 250ms); },
       1,
       "offline",
       {warningLine(prefix + "request_error attempt=1 elapsedMs=250 error=offline"),
        warningLine(prefix + "failed error=offline")}},
      {"a malformed answer from the request itself",
       [](const FakeModel::Call& call) {
         // The first message ends with the block's text and a line feed, so this ending matches
         // the retry alone.
         if (call.user.ends_with("removed.")) return FakeModel::answer(R"({"remove":[]})");
         return FakeModel::failure(HTMLCleanViewError::malformedModelOutput("truncated"));
       },
       2,
       "",
       {infoLine(prefix + "request_end attempt=2 elapsedMs=0 responseChars=13")}},
  };
  for (const Case& c : cases) {
    world.model.calls.clear();
    world.model.script = c.script;
    Outcome outcome;
    const CapturedLog log([&] {
      outcome = start(numberedBlocks(1));
      world.clock.advance(1s);
    });
    ASSERT_TRUE(outcome->finished) << c.name;
    EXPECT_EQ(world.model.calls.size(), c.calls) << c.name;
    EXPECT_EQ(outcome->error ? outcome->errorDescription() : "", c.error) << c.name;
    // Makes sure the log is long enough before the next check steps back from its end.
    ASSERT_GE(log.lines().size(), c.lastLines.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(log.lines().end() - static_cast<std::ptrdiff_t>(c.lastLines.size()),
                                       log.lines().end()),
              c.lastLines)
        << c.name;
  }
}

TEST_F(HTMLCleanViewLabelerTest, AnAnswerThatIsNotJSONEndsTheRunWithoutARetry) {
  // The fenced object would be acceptable without its fence, so the failure comes from the text
  // around it and not from its content.
  world.model.script = [](const FakeModel::Call&) {
    return FakeModel::answer("```json\n{\"remove\":[]}\n```");
  };
  Outcome outcome;
  const CapturedLog log([&] { outcome = start(numberedBlocks(1)); });
  ASSERT_TRUE(outcome->finished);
  try {
    // The stored exception is thrown again to check its type, which the description alone would
    // not prove.
    std::rethrow_exception(outcome->error);
  } catch (const nlohmann::json::parse_error&) {
  } catch (...) {
    ADD_FAILURE() << outcome->errorDescription();
  }
  // One call and no retry line: the parser's own error does not count as malformed model output.
  EXPECT_EQ(world.model.calls.size(), 1u);
  EXPECT_TRUE(log.containing("retry").empty());
  EXPECT_EQ(log.lines().back(),
            warningLine("[HTMLCleanView] run=r window=1/1 failed error=" + outcome->errorDescription()));
}

// ---- Merging and concurrency --------------------------------------------------------------------------

TEST_F(HTMLCleanViewLabelerTest, MergedLabelsKeepTheHighestConfidencePerBlockInBlockOrder) {
  // Window 1 answers last; window 2 names one block twice.
  world.model.script = [this](const FakeModel::Call& call) {
    // Of 60 blocks, window 1 has 1 to 50 and window 2 has 51 to 60. The delays make window 2
    // finish first, so merging in order of arrival would give the wrong order.
    if (windowOf(call) == "1/2") return FakeModel::answer(R"({"remove":[["b0003","footer",0.9]]})", 2s);
    return FakeModel::answer(
        R"({"remove":[["b0060","nav",0.9],["b0060","ad",0.95],["b0051","nav",0.95],["b0051","ad",0.95]]})",
        1s);
  };
  const Outcome outcome = start(numberedBlocks(60));
  world.clock.advance(3s);
  ASSERT_TRUE(outcome->finished);
  ASSERT_FALSE(outcome->error) << outcome->errorDescription();
  // b0060 takes "ad" because 0.95 beats 0.9. b0051 has two rows at 0.95, and the first one, "nav",
  // stays. The result follows the page, although the model named b0060 before b0051 and window 2
  // answered before window 1.
  EXPECT_EQ(outcome->value->labels,
            (std::vector<HTMLCleanViewLabel>{
                {"b0003", "footer", 0.9}, {"b0051", "nav", 0.95}, {"b0060", "ad", 0.95}}));
  const HTMLCleanViewRunDiagnostics& diagnostics = outcome->value->diagnostics;
  ASSERT_EQ(diagnostics.windows.size(), 2u);
  // The diagnostics list windows as they finish, while the metadata object below puts them in
  // index order.
  EXPECT_EQ(diagnostics.windows[0].index, 2);
  EXPECT_EQ(diagnostics.windows[1].index, 1);
  // The windows overlap, so the run takes as long as the slower one, 2 s, and not the 3 s their
  // times add up to.
  EXPECT_EQ(diagnostics.elapsedMs, 2'000);
  EXPECT_EQ(diagnostics.metadataObject(),
            nlohmann::json::parse(R"({"runId":"r","elapsedMs":2000,"sourceCharacters":1000,"blockCount":60,
              "windowCount":2,"maxConcurrentRequests":2,"windows":[
              {"index":1,"elapsedMs":2000,"attempts":1},{"index":2,"elapsedMs":1000,"attempts":1}]})"));
}

TEST_F(HTMLCleanViewLabelerTest, AtMostFourWindowsAreInFlightAndANewOneStartsAsOneEnds) {
  // Ten windows of differing lengths.
  world.model.script = [this](const FakeModel::Call& call) {
    const int window = std::stoi(windowOf(call));
    // Window 3 takes 1 s, windows 1 and 4 take 2 s, and window 2 takes 3 s. The number is read
    // from text such as "3/10", where stoi stops at the slash.
    return FakeModel::answer(R"({"remove":[]})", std::chrono::seconds(1 + window % 3));
  };
  const Outcome outcome = start(numberedBlocks(500));
  EXPECT_EQ(world.model.calls.size(), 4u);
  // Window 3 ends first (after one second) and window 5 takes its place at once.
  world.clock.advance(1s);
  // One second ends just window 3, so exactly one new request is due. Waiting for the whole group
  // of four would leave the count at 4.
  ASSERT_EQ(world.model.calls.size(), 5u);
  EXPECT_EQ(windowOf(world.model.calls[4]), "5/10");
  world.clock.advance(20s);
  ASSERT_TRUE(outcome->finished);
  EXPECT_FALSE(outcome->error) << outcome->errorDescription();
  EXPECT_EQ(world.model.calls.size(), 10u);
  // The peak is checked as well as the start, because a slot filled twice later in the run would
  // not show in the first count.
  EXPECT_EQ(world.model.maxInFlight, 4);
  std::vector<std::string> order;
  for (const FakeModel::Call& call : world.model.calls) order.push_back(windowOf(call));
  EXPECT_EQ(order.front(), "1/10");
  EXPECT_EQ(order.back(), "10/10");
  EXPECT_EQ(outcome->value->diagnostics.windows.size(), 10u);
}

TEST_F(HTMLCleanViewLabelerTest, AFailingWindowCancelsThoseInFlightAndReturnsAfterTheyStopped) {
  world.model.script = [this](const FakeModel::Call& call) {
    if (windowOf(call) == "2/6") return FakeModel::failure(std::runtime_error("service down"), 1s);
    return FakeModel::answer(R"({"remove":[]})", 10s);
  };
  // 300 blocks make 6 windows, of which 4 start and 2 wait for a slot.
  const Outcome outcome = start(numberedBlocks(300));
  EXPECT_EQ(world.model.inFlight, 4);
  world.clock.advance(1s);
  // The run is over at one second although the other answers were due at ten, so they were
  // cancelled and not waited for. The caller gets the original error, not the cancellations it
  // caused.
  ASSERT_TRUE(outcome->finished);
  EXPECT_EQ(outcome->errorDescription(), "service down");
  // Windows 5 and 6 must not take the slots that the failure sets free.
  EXPECT_EQ(world.model.calls.size(), 4u);
  EXPECT_EQ(world.model.cancelled, 3);
  EXPECT_EQ(world.model.inFlight, 0);
  // A timer still pending here would mean that a cancelled request had left its wait behind.
  EXPECT_EQ(world.clock.pendingTimers(), 0u);
}

TEST_F(HTMLCleanViewLabelerTest, CancellingTheCallerCancelsTheWindowsAndFailsWithTheCancellation) {
  world.model.script = [](const FakeModel::Call&) { return FakeModel::answer(R"({"remove":[]})", 10s); };
  platform::TaskHandle caller;
  // 120 blocks give 3 windows, under the limit of four, so the whole run is in flight when the
  // cancellation comes.
  const Outcome outcome = start(numberedBlocks(120), 1'000, &caller);
  ASSERT_EQ(world.model.inFlight, 3);
  caller.cancel();
  // The cancellation has to travel through the executor before the windows stop. The clock stays
  // where it is, so no answer can arrive and end the run instead.
  world.manual.runUntilIdle();
  ASSERT_TRUE(outcome->finished);
  try {
    std::rethrow_exception(outcome->error);
  } catch (const std::system_error& error) {
    // The caller sees the standard aborted code, so it can tell a cancellation from a failure of
    // the service.
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << outcome->errorDescription();
  }
  EXPECT_EQ(world.model.cancelled, 3);
  EXPECT_EQ(world.model.inFlight, 0);
  EXPECT_EQ(world.model.calls.size(), 3u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
