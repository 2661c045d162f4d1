// The long summary of an item over a library file, the real model router and the fake online
// service on 127.0.0.1: the request, the stored row and when it is served again, and the excerpt
// without a key or after a failed request.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/Prompts.h"
#include "core/net/YouTubeTimestampLinker.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/SummaryService.h"
#include "knowledge/TagServiceWorld.h"
#include "platform/Crypto.h"
#include "support/PrintedLines.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Result = SummaryService::ItemSummaryResult;
using testing_support::printedLines;

bool logged(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class FullItemSummaryWorld : public testing_support::TagServiceWorld {
 protected:
  FullItemSummaryWorld() {
    exec(
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, word_count, modified_at) "
        "VALUES (42, 1, 'n42', 'Note 42', 'Note', 'text', 120, 1700000000), "
        "(43, 1, 'v43', 'Video', 'Video', 'transcript', 50, 1700000000);");
    summaries = std::make_unique<SummaryService>(summaryServiceOptions());
  }
  ~FullItemSummaryWorld() override { summaries.reset(); }

  void storeKey() {
    keychainStore.storePassword(openrouter_test::kKey, OpenRouterAPIKeyStore::kKeychainAccount);
  }

  // Id, word count and date feed the hash that decides whether a stored row may be served. The
  // content does not, so tests can vary the text and still meet the same row.
  static Item item42(std::string content = "Alpha beta.") {
    Item item;
    item.id = 42;
    item.sourceId = 1;
    item.displayName = "Note 42";
    item.content = std::move(content);
    item.wordCount = 120;
    item.modifiedAt = DbDate(std::chrono::seconds(1'700'000'000));
    return item;
  }

  // Runs one request to its end. An operation that ended with an error fails the check and yields
  // an empty Result, so the caller never reads a missing value.
  Result summarise(Item item, bool force, bool suppress = false) {
    auto run = finish(start(summaries->itemSummaryResult(std::move(item), force, suppress)));
    EXPECT_FALSE(run.error);
    return run.value.value_or(Result{});
  }

  // "summary|confidence|hash" of the item's row in the language, or "".
  std::string storedRow(std::int64_t itemId, const std::string& lang = "en") {
    // MAX makes this an aggregate query, which returns one line even when no row matches; the
    // outer COALESCE turns that NULL into "". The inner one is needed because a NULL confidence
    // would make the whole joined text NULL.
    return query(
        "SELECT COALESCE(MAX(summary || '|' || COALESCE(confidence, 'NULL') || '|' || inputs_hash), '') FROM "
        "item_full_summaries WHERE lang = '" +
        lang + "' AND item_id = " + std::to_string(itemId));
  }

  std::unique_ptr<SummaryService> summaries;
};

TEST_F(FullItemSummaryWorld, GeneratesOnceStoresAtSevenTenthsAndServesTheRowUntilForced) {
  storeKey();
  answer("  Long summary.\n");
  // The heading mark survives, while the tags and the link's target go and runs of white space
  // become one space: the model sees "# Alpha beta link".
  const Result made = summarise(item42("# Alpha  <b>beta</b>\n\n[link](https://x.test)"), false);
  EXPECT_EQ(made, (Result{"Long summary.", false, AIActionResultOrigin::generated}));

  const std::vector<nlohmann::json> bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  const nlohmann::json& messages = bodies[0].at("messages");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("content"),
            Prompts::chatSystemHeader(AILanguage::en, false, std::nullopt, clock.wallNow()) +
                "\n\nContext:\n\n# Alpha beta link");
  EXPECT_EQ(messages[1].at("content"), Prompts::fullSummary(AILanguage::en));
  EXPECT_FALSE(bodies[0].contains("max_tokens"));
  EXPECT_FALSE(bodies[0].contains("temperature"));
  // This item's content differs from the one just summarised, yet its hash is that of the stored
  // row. For the same reason the next unforced call is served from the row.
  const std::string hash = SummaryService::inputsHash(item42());
  EXPECT_EQ(storedRow(42), "Long summary.|0.7|" + hash);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkBegan), 1);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkEnded), 1);

  EXPECT_EQ(summarise(item42(), false), (Result{"Long summary.", false, AIActionResultOrigin::cache}));
  EXPECT_EQ(chatBodies().size(), 1u);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkBegan), 1);

  answer("Again.");
  EXPECT_EQ(summarise(item42(), true), (Result{"Again.", false, AIActionResultOrigin::generated}));
  EXPECT_EQ(chatBodies().size(), 2u);
  EXPECT_EQ(storedRow(42), "Again.|0.7|" + hash);
}

TEST_F(FullItemSummaryWorld, ARowOfOtherInputsOrAnotherLanguageIsNeverServed) {
  storeKey();
  db.onWriteQueue([&] {
    db->knowledge().upsertItemFullSummary(42, "en", "stale-hash", "old", 0.9);
    db->knowledge().upsertItemFullSummary(42, "de", SummaryService::inputsHash(item42()), "alt", 0.9);
  });
  answer("Fresh.");
  // 121 words instead of 120 give a hash that neither row has. The new text replaces the English
  // row, and the German one keeps its text and its 0.9.
  Item moreWords = item42();
  moreWords.wordCount = 121;
  EXPECT_EQ(summarise(moreWords, false), (Result{"Fresh.", false, AIActionResultOrigin::generated}));
  EXPECT_EQ(storedRow(42), "Fresh.|0.7|" + SummaryService::inputsHash(moreWords));
  EXPECT_EQ(storedRow(42, "de"), "alt|0.9|" + SummaryService::inputsHash(item42()));

  // The German row matches item42's hash but English is the output language.
  answer("English.");
  // The English row now holds the hash for 121 words, so going back to 120 misses it: a language
  // keeps only the row of its latest inputs.
  EXPECT_EQ(summarise(item42(), false).origin, AIActionResultOrigin::generated);
  EXPECT_EQ(chatBodies().size(), 2u);
}

TEST_F(FullItemSummaryWorld, AnItemWithoutIdIsSummarisedButNothingIsStored) {
  storeKey();
  answer("Unsaved.");
  Item unsaved = item42();
  unsaved.id.reset();
  EXPECT_EQ(summarise(unsaved, false), (Result{"Unsaved.", false, AIActionResultOrigin::generated}));
  // Counts the whole table, since a row filed under another id, such as 0, would escape
  // storedRow(42). In the hash the missing id does stand as 0.
  EXPECT_EQ(query("SELECT COUNT(*) FROM item_full_summaries"), "0");
  EXPECT_EQ(SummaryService::fullSummaryInputsHash(unsaved), platform::sha256Hex("0:120:1700000000"));
}

TEST_F(FullItemSummaryWorld, WithoutAKeyTheExcerptIsStoredAsAnErrorWithoutRequestOrNotice) {
  // Lines are trimmed and blank ones dropped before five are taken, so the leading newline uses up
  // no bullet. The 130 x are cut to 120, and Six and Seven are left out.
  const std::string content =
      "\n  First line \nSecond\n\n" + std::string(130, 'x') + "\nFour\nFive\nSix\nSeven";
  Result result;
  const std::vector<std::string> lines = printedLines([&] { result = summarise(item42(content), false); });
  const std::string excerpt = SummaryService::heuristicItemSummary(item42(content));
  // At most five bullets of at most 120 characters.
  EXPECT_EQ(excerpt, "\u2022 First line\n\u2022 Second\n\u2022 " + std::string(120, 'x') +
                         "\n\u2022 Four\n\u2022 Five");
  EXPECT_EQ(result, (Result{excerpt, true, AIActionResultOrigin::error}));
  EXPECT_TRUE(logged(lines, "Item summary skipped: OpenRouter API key not set."))
      << testing::PrintToString(lines);
  EXPECT_TRUE(chatBodies().empty());
  EXPECT_EQ(noticeCount(quorvelSummaryWorkBegan), 0);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkEnded), 0);
  // The row does not keep the error mark. Stored at 0.7 like a model's answer, the excerpt comes
  // back from the cache as an ordinary result.
  EXPECT_EQ(storedRow(42), excerpt + "|0.7|" + SummaryService::inputsHash(item42()));

  // A stored excerpt is a row like any other.
  EXPECT_EQ(summarise(item42(content), false), (Result{excerpt, false, AIActionResultOrigin::cache}));
}

TEST_F(FullItemSummaryWorld, AFailedRequestGivesTheExcerptAndEndsItsWorkNotice) {
  storeKey();
  server.enqueue(openrouter_test::kChatPath, openrouter_test::Fake::error(500, "upstream broke"));
  Result result;
  const std::vector<std::string> lines = printedLines([&] { result = summarise(item42("One\nTwo"), false); });
  EXPECT_EQ(result, (Result{"\u2022 One\n\u2022 Two", true, AIActionResultOrigin::error}));
  EXPECT_TRUE(logged(lines, "fullSummary LLM error: ")) << testing::PrintToString(lines);
  // Only the two work notices are kept, in the order they came. The sequence shows that the end
  // follows the beginning, which two counts of 1 would not.
  std::vector<std::string> work;
  for (const Notice& notice : notices) {
    if (notice.name == quorvelSummaryWorkBegan || notice.name == quorvelSummaryWorkEnded)
      work.push_back(notice.name);
  }
  EXPECT_EQ(work, (std::vector<std::string>{std::string(quorvelSummaryWorkBegan),
                                            std::string(quorvelSummaryWorkEnded)}));
  EXPECT_EQ(storedRow(42), "\u2022 One\n\u2022 Two|0.7|" + SummaryService::inputsHash(item42()));
}

TEST_F(FullItemSummaryWorld, ALoadCancelledDuringItsRequestStopsItAndNeitherLogsNorStoresTheExcerpt) {
  storeKey();
  // The server holds its reply until this gate opens, so the request is under way and unanswered
  // when the load is cancelled.
  testing_support::FakeGate held;
  testing_support::FakeReply reply;
  reply.header("Content-Type", "application/json");
  reply.waitFor(held);
  reply.bytes(openrouter_test::Fake::chatCompletion("Too late.").dump());
  server.enqueue(openrouter_test::kChatPath, std::move(reply));

  auto state = std::make_shared<openrouter_test::Running<Result>>();
  const std::vector<std::string> lines = printedLines([&] {
    // Spawned here rather than through summarise, because the test needs the task's handle to
    // cancel it.
    const platform::TaskHandle load = platform::coSpawn(
        main.executor(), openrouter_test::capture(summaries->itemSummaryResult(item42("One"), true, false), state));
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return chatBodies().size() == 1; }));
    load.cancel();
    finish(state);
  });
  // Opened only after the operation has finished, so that its end cannot be due to the reply. A
  // failed ASSERT in the lambda leaves only the lambda, so the gate is opened in that case too.
  held.open();
  EXPECT_TRUE(server.waitForClientClosedConnections(1));
  ASSERT_TRUE(state->value);
  // The cancellation does not reach the caller as an error: it gets the excerpt with the error
  // mark. As no row is written, a later load cannot be served this excerpt from the store.
  EXPECT_EQ(*state->value, (Result{"\u2022 One", true, AIActionResultOrigin::error}));
  EXPECT_FALSE(logged(lines, "fullSummary LLM error")) << testing::PrintToString(lines);
  EXPECT_EQ(storedRow(42), "");
  EXPECT_EQ(noticeCount(quorvelSummaryWorkBegan), 1);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkEnded), 1);
}

TEST_F(FullItemSummaryWorld, SuppressedWorkSignalsPostNothing) {
  storeKey();
  answer("Quiet.");
  // The text shows that the request really ran; without it the two zeros below could mean that
  // nothing happened.
  EXPECT_EQ(summarise(item42(), true, true).text, "Quiet.");
  EXPECT_EQ(noticeCount(quorvelSummaryWorkBegan), 0);
  EXPECT_EQ(noticeCount(quorvelSummaryWorkEnded), 0);
}

TEST_F(FullItemSummaryWorld, ATranscriptGetsItsPromptAndLinkedTimestamps) {
  storeKey();
  answer("At [00:05] it starts.");
  Item video = item42("[00:01 - 00:05] Hello\n[00:05 - 00:09]  World");
  video.id = 43;
  // "de" is the language of the transcript, not of the summary: the prompt stays English and is
  // only told of it.
  video.metadata = nlohmann::json{{"youTubeVideoId", "vid123"}, {"transcriptLanguage", "de"}};
  const std::string linked =
      YouTubeTimestampLinker::linkifyTimestamps("At [00:05] it starts.", "vid123", false);
  EXPECT_EQ(summarise(video, false), (Result{linked, false, AIActionResultOrigin::generated}));
  const std::vector<nlohmann::json> bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].at("messages")[1].at("content"), Prompts::fullSummaryYouTube(AILanguage::en, "de"));
  // Each range is cut to its start, "[00:01 - 00:05]" to "[00:01]", and the double space goes, but
  // the line break stays, unlike in a plain item's text.
  EXPECT_TRUE(bodies[0].at("messages")[0].at("content").get<std::string>().ends_with(
      "\n\nContext:\n\n[00:01] Hello\n[00:05] World"));

  // A description video is a plain item.
  answer("Plain [00:05].");
  // The video id is still there, yet this mark alone turns off both the transcript prompt and the
  // linking. The call is forced so that the row stored just before cannot answer it.
  video.metadata->emplace("youtubeContentSource", "description");
  EXPECT_EQ(summarise(video, true).text, "Plain [00:05].");
  EXPECT_EQ(chatBodies()[1].at("messages")[1].at("content"), Prompts::fullSummary(AILanguage::en));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
