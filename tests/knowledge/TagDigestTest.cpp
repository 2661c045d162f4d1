// The tag digest over a library file: reading the model's sections and headings, the title list of
// several sources, one source's generated, stored and served digest, the retry with its reminder,
// the three per-section requests sent at once, failures, the missing key, supersession, the wait for
// a build running elsewhere and a digest never creating a source. The router's online client is the
// recording fake.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ai/Prompts.h"
#include "core/net/Url.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "knowledge/DigestWorld.h"
#include "support/RandomPieces.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Sections = SummaryService::TagSections;
using Tag = std::optional<SummaryService::TagSummary>;
using testing_support::countContaining;

// The second request sends the first prompt again with this text behind it. The retry test
// compares the whole message, so the two leading line feeds and every blank count.
constexpr std::string_view kReminder =
    "\n\nImportant: The output MUST include the three headings exactly as specified and in this order. If "
    "not, "
    "regenerate and fix the headings.";

// Besides sorting lines under their headings, the parser drops text before the first heading,
// turns CRLF into LF, rewrites "*" and "•" bullets as "- " and removes code fence lines. A reply
// without a single heading becomes the status section whole. A heading with nothing under it
// leaves its section unset, as the last case shows, so a caller can tell that it is missing.
TEST(TagDigestReading, SectionsFollowTheirHeadingsAndBulletsAreMadeAlike) {
  struct Case {
    std::string reply;
    Sections sections;
  };
  const std::vector<Case> cases = {
      {"### Status\n- a\n### Chronology\n- b\n### Open Questions\n- c", {"- a", "- b", "- c"}},
      {"Intro lost\r\n## Aktueller Stand:\r\n* one\r\n\u2022 two\r\nVerlauf\n```\n- b\n```\nN\u00e4chste "
       "Schritte:\n- c",
       {"- one\n- two", "- b", "- c"}},
      // A bullet is never a heading; a heading that comes again goes on with its section.
      {"Status\n- Status\n- Timeline\nTimeline\n- t\nSTATUS\n- more",
       {"- Status\n- Timeline\n- more", "- t", {}}},
      {"No headings at all.\r\n- just text\n", {"No headings at all.\n- just text", {}, {}}},
      {"  \n", {}},
      {"### Status\n\n### Chronology\n- b", {{}, "- b", {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SummaryService::parseTagAggregateMarkdown(c.reply), c.sections) << c.reply;
  }
  const std::vector<std::pair<std::string_view, std::string_view>> headings = {
      {"## Status:", "status"},
      {"Offene Fragen:", "offene fragen"},
      {"NEXT STEPS", "next steps"},
      {"- to-dos", "to-dos"},
      {"Timeline\u2014", "timeline"},
      {"Timeline \u2014", "timeline "},
      {"### \u00dcberblick", "\u00fcberblick"},
  };
  for (const auto& [heading, normalized] : headings) {
    EXPECT_EQ(SummaryService::normalizeHeading(heading), normalized) << heading;
  }
  // None of these normalizes to a known heading: bold marks and list numbers stay, and the third
  // keeps its trailing blank. The reply then counts as one without headings, and its first line
  // stays in the status text.
  for (const std::string_view content : {"**Status**", "1. Status", "Timeline \u2014"}) {
    const Sections parsed = SummaryService::parseTagAggregateMarkdown(std::string(content) + "\n- x");
    EXPECT_EQ(parsed.status, std::string(content) + "\n- x") << content;
    EXPECT_FALSE(parsed.chronology);
  }
}

// The three expressions serve as the reference here, applied in a fixed order: trim, hashes,
// bullet, trailing colons and dashes. "# - a:" goes through "- a:" and "a:" to "a". The order
// matters, since a bullet mark is only seen at the very front once the hashes are gone. The seed
// is fixed, so the engine yields the same numbers in each run and a failing line comes back.
TEST(TagDigestReading, HeadingsNormaliseAsTheFirstExpressionsNormalisedThem) {
  static const Regex hashes("^#{1,6}\\s*");
  static const Regex bullet("^[-*]\\s+");
  static const Regex trailing("[:\u2014\u2013-]+\\s*$");
  // The no-break and the ideographic space are there because trimming and the expression's \s must
  // agree on what white space is.
  const std::string_view pieces[] = {" ",      "\t", "\u00a0", "\u3000", ":", "\u2014",
                                     "\u2013", "-",  "#",      "*",      "a", "Status"};
  std::mt19937 random(29);
  for (int i = 0; i < 20000; ++i) {
    const std::string line = testing_support::randomPieces(random, pieces, 12);
    const std::string expected = lowercasedIgnoringLocale(trailing.replaceAll(
        bullet.replaceAll(hashes.replaceAll(trimWhitespaceAndNewlines(line), ""), ""), ""));
    ASSERT_EQ(SummaryService::normalizeHeading(line), expected) << line;
  }
}

// Runs of spaces or dashes inside a line cost the first expressions time quadratic in their length.
TEST(TagDigestReading, LongRunsInsideALineAreReadInLinearTime) {
  const std::string spaces(200000, ' ');
  const std::string dashes(200000, '-');
  // The "b" at the end keeps both runs inside the line, so nothing may be cut. Comparing inside
  // EXPECT_TRUE avoids printing two strings of 400,002 characters on a failure.
  EXPECT_TRUE(SummaryService::normalizeHeading("a" + dashes + spaces + "b") == "a" + dashes + spaces + "b");
  // Here the runs stand at the end: trimming takes the spaces, then all the dashes go as trailing
  // marks.
  EXPECT_EQ(SummaryService::normalizeHeading("Status" + dashes + spaces), "status");
  const std::string reply = "Status\n- a" + spaces + "b\n- c" + spaces + "\n";
  EXPECT_TRUE(SummaryService::parseTagAggregateMarkdown(reply).status == "- a" + spaces + "b\n- c");
}

// The hash decides whether a stored digest still fits its items. Each item adds "id:seconds",
// joined by semicolons in list order, so the same items in another order give another hash. The
// 900 ms of the first item are cut off, and an item whose id was not set counts as 0.
TEST(TagDigestReading, TheInputsHashCoversIdsOrderAndWholeSeconds) {
  Item first;
  first.id = 12;
  first.modifiedAt = std::chrono::sys_seconds(1000s) + 900ms;
  Item second;
  second.modifiedAt = std::chrono::sys_seconds(2000s);
  EXPECT_EQ(SummaryService::tagInputsHash({first, second}), SummaryService::sha256Hex("12:1000;0:2000"));
  EXPECT_EQ(SummaryService::tagInputsHash({}), SummaryService::sha256Hex(""));
  // Marks count from 1 by position, not by item id: mark 1 stands for item 7. The citations keep
  // that mapping so that a mark in a reply can be turned back into an item. A line feed inside the
  // content becomes a blank, which keeps the blank lines for the layout between the parts.
  const SummaryService::MarkedContext marked =
      SummaryService::buildMarkedContext({{7, "T", "a\nb", {}, false}, {9, "U", "c", {}, true}});
  EXPECT_EQ(marked.context, "[#1] T\n\na b\n\n---\n\n[#2] U\n\nc");
  EXPECT_EQ(marked.citations, (std::vector<SummaryService::CitationEntry>{{1, 7, "T"}, {2, 9, "U"}}));
}

// Adds two tags to the items of the base world: "plan" on three items and "bare" on two. The
// database assigns the tag ids, so they are read back by name and not assumed.
class TagDigestTest : public testing_support::DigestWorld {
 protected:
  TagDigestTest() {
    for (const std::int64_t item : {21, 22, 23}) addTag(item, "plan", "llm");
    for (const std::int64_t item : {10, 11}) addTag(item, "bare", "llm");
    // Newest first: 10, then 11.
    exec("UPDATE items SET modified_at = modified_at - 1 WHERE id = 11");
    plan = std::stoll(query("SELECT id FROM tags WHERE name = 'plan'"));
    bare = std::stoll(query("SELECT id FROM tags WHERE name = 'bare'"));
  }
  // Runs one digest to its end and unwraps it; lines, when given, receives what was printed
  // meanwhile. Tests that hold replies back use begin and finish instead, because they must act
  // while the run is still waiting.
  Tag tag(std::int64_t tagId, std::vector<std::string> namespaces,
          std::vector<std::string>* lines = nullptr) {
    return result(online->tagSummary(tagId, std::move(namespaces)), lines);
  }
  // Counts the stored digests of all tags and sources, so "0" proves that nothing was written
  // anywhere.
  std::string rows() { return query("SELECT COUNT(*) FROM tag_summaries"); }

  std::int64_t plan = 0;
  std::int64_t bare = 0;
};

TEST_F(TagDigestTest, SeveralSourcesListTheFirstTenTitlesWithoutAModel) {
  std::string sql =
      "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, "
      "metadata_json) VALUES"
      "(101, 5, 'p', 'p', '', '', 1000006, '{\"filepath\":\"notes/Plan.md\"}'),"
      "(102, 5, 'q', 'bare-name', '', '', 1000005, NULL),"
      "(103, 5, 'r', 'r', '   ', '', 1000004, NULL),"
      "(104, 5, 's', 's', 'A4', '', 1000003, NULL),"
      "(105, 5, 't', 't', 'A5', '', 1000002, NULL),"
      "(106, 5, 'u', 'u', 'A6', '', 1000001, NULL)";
  // The modification times rise with n, so B19 is the newest of its source. It is newer than every
  // title of the first source too, yet must come after them.
  for (int n = 1; n <= 19; ++n) {
    sql += ",(" + std::to_string(200 + n) + ", 6, 'bb" + std::to_string(n) + "', 'b', 'B" +
           std::to_string(n) + "', '', " + std::to_string(1000000 + n) + ", NULL)";
  }
  exec(sql);
  for (int id = 101; id <= 106; ++id) addTag(id, "list", "");
  for (int id = 201; id <= 219; ++id) addTag(id, "list", "");
  const std::int64_t list = std::stoll(query("SELECT id FROM tags WHERE name = 'list'"));
  storeKey();
  const Tag listed = tag(list, {"a", "b"});
  ASSERT_TRUE(listed);
  // Sources follow one another in the order given, newest item first within each, and the limit of
  // ten spans them all: six titles of the first source leave room for B19 to B16. An empty title
  // falls back to the file name without its extension, then to the display name. A title of three
  // blanks is not empty and stays as it is.
  EXPECT_EQ(listed->status, "- Plan\n- bare-name\n-    \n- A4\n- A5\n- A6\n- B19\n- B18\n- B17\n- B16");
  EXPECT_FALSE(listed->chronology);
  EXPECT_FALSE(listed->openQuestions);
  EXPECT_FALSE(listed->isError);
  EXPECT_EQ(listed->origin, AIActionResultOrigin::generated);
  // A key is stored, so the absence of requests comes from the path taken and not from a missing
  // key.
  EXPECT_EQ(requests(), 0u);
  EXPECT_TRUE(notices.empty());

  // Sources without an item of this tag give an empty digest, while an empty list of sources gives
  // no digest at all. Callers have to tell the two apart.
  EXPECT_EQ(tag(list, {"ns", "h"}), (SummaryService::TagSummary{}));
  EXPECT_FALSE(tag(list, {}));
  EXPECT_EQ(rows(), "0");
}

TEST_F(TagDigestTest, OneSourceIsWrittenStoredAndServedWhileItsItemsStayTheSame) {
  storeKey();
  // Items 10 and 11 have no micro summaries: an empty context without citations.
  replies = {"### Status\n- a\n### Chronology\n- b\n### Open Questions\n- c"};
  const Tag written = tag(bare, {"ns-folder"});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written,
            (SummaryService::TagSummary{"- a", "- b", "- c", false, AIActionResultOrigin::generated}));
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(user(0), Prompts::tagAggregate(AILanguage::en, {2, 3}));
  // The context belongs at the end of the system message, behind the separator. With no context
  // the message ends at the separator, and the user message is the prompt alone.
  EXPECT_EQ(recording.chatRequests[0].system,
            Prompts::chatSystemHeader(AILanguage::en, false, std::nullopt, clock.wallNow()) +
                std::string(LLMRouter::kContextSeparator));
  EXPECT_EQ(notices, (std::vector<std::string>{"began", "ended"}));
  EXPECT_EQ(query("SELECT status || chronology || open_questions FROM tag_summaries WHERE source_id = 1"),
            "- a- b- c");

  // The items' hash is unchanged, so the stored row answers: no further request, and the count of
  // notices stays at two.
  const Tag served = tag(bare, {"ns-folder"});
  EXPECT_EQ(served->origin, AIActionResultOrigin::cache);
  EXPECT_EQ(served->status, "- a");
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(notices.size(), 2u);

  // One item moved by a second: built anew.
  exec("UPDATE items SET modified_at = modified_at + 1 WHERE id = 11");
  replies = {"### Status\n- a2\n### Chronology\n- b\n### Open Questions\n- c"};
  // The hash covers whole seconds, so a move by one second is enough to make the row stale. The
  // new digest replaces the old row instead of adding a second one.
  EXPECT_EQ(tag(bare, {"ns-folder"})->status, "- a2");
  EXPECT_EQ(rows(), "1");
}

TEST_F(TagDigestTest, CitedMicroSummariesAreLinkedAndAReplyCitingNothingGetsReferences) {
  storeKey();
  replies = {"### Status\n- a [#1]\n### Chronology\n- b\n### Open Questions\n- c"};
  const Tag linked = tag(plan, {"ns"});
  ASSERT_TRUE(linked);
  ASSERT_EQ(requests(), 1u);
  // Newest first: 23, 22, 21.
  EXPECT_EQ(recording.chatRequests[0].system.substr(recording.chatRequests[0].system.find("[#1] Three")),
            "[#1] Three\n\nalpha beta gamma delta epsilon\n\n---\n\n[#2] Two\n\nzeta eta theta iota "
            "kappa\n\n---\n\n"
            "[#3] One\n\nalpha beta gamma delta epsilon");
  // Mark 1 is the newest item, 23, so the link must lead there and not to the item with the lowest
  // id.
  EXPECT_EQ(linked->status, "- a [#1](" + SummaryService::itemLink(23) + ")");
  EXPECT_EQ(linked->openQuestions, "- c");
}

TEST_F(TagDigestTest, AMissingSectionIsAskedAgainThenSectionBySectionAllAtOnce) {
  storeKey();
  recording.holdReplies = true;
  // The replies are used in the order of the requests: first try, retry with the reminder, then
  // status, chronology and open questions. In the first one "**Open Questions**" is no heading, so
  // its lines run on under Chronology and the third section is missing.
  replies = {"### Status\n- a\n### Chronology\n- b\n**Open Questions**\n- c", "### Chronology\n- b2", "- s",
             "- ch", "\u2022 o\n```"};
  auto running = begin(online->tagSummary(bare, {"ns-folder"}));
  ASSERT_EQ(recording.heldReplyCount(), 1u);
  recording.releaseHeldReply();
  manual.runUntilIdle();
  ASSERT_EQ(recording.heldReplyCount(), 1u);
  EXPECT_EQ(user(1), Prompts::tagAggregate(AILanguage::en, {2, 3}) + std::string(kReminder));
  recording.releaseHeldReply();
  manual.runUntilIdle();
  // The three section requests are all under way before any of them answers.
  ASSERT_EQ(recording.heldReplyCount(), 3u);
  // Both notices are out while three replies are still held: "ended" does not wait for the section
  // requests.
  EXPECT_EQ(notices, (std::vector<std::string>{"began", "ended"}));
  while (recording.heldReplyCount() > 0) recording.releaseHeldReply();
  const auto& done = finish(running);
  ASSERT_TRUE(done.value && *done.value);
  const Prompts::TagSummaryPrompts prompts = Prompts::tagSummary(AILanguage::en);
  const std::string items = "\nItems:\n- Alpha: alpha text\n- Bare: bare text";
  EXPECT_EQ(user(2), prompts.status + items);
  EXPECT_EQ(user(3), prompts.chronology + items);
  EXPECT_EQ(user(4), prompts.open + items);
  // Section replies only fill gaps. Status keeps "- a" of the first try, chronology takes the
  // retry's "- b2", and only the open questions, missing from both, come from their own request.
  // "- s" and "- ch" are discarded.
  EXPECT_EQ(**done.value,
            (SummaryService::TagSummary{"- a", "- b2", "- o", false, AIActionResultOrigin::generated}));
  EXPECT_EQ(query("SELECT open_questions FROM tag_summaries"), "- o");
}

TEST_F(TagDigestTest, FailedRequestsLeaveTheirSectionsOutAndAWhollyFailedBuildIsNotStored) {
  storeKey();
  // The first failure is the request for all sections. It gets no retry with the reminder but
  // leads straight to the three section requests, which makes four in all; the second of those
  // fails as well.
  replies = {std::string(kFail), "- s", std::string(kFail), "- o"};
  const Tag partial = tag(bare, {"ns-folder"});
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, (SummaryService::TagSummary{"- s", {}, "- o", false, AIActionResultOrigin::generated}));
  EXPECT_EQ(requests(), 4u);
  EXPECT_EQ(query("SELECT COALESCE(chronology, 'null') FROM tag_summaries"), "null");

  exec("DELETE FROM tag_summaries");
  replies = {std::string(kFail), std::string(kFail), std::string(kFail), std::string(kFail)};
  const Tag failed = tag(bare, {"ns-folder"});
  ASSERT_TRUE(failed);
  // A build in which every request failed still returns a digest, marked as an error, and not an
  // empty optional. Storing it would serve the failure until an item changed.
  EXPECT_EQ(*failed, (SummaryService::TagSummary{{}, {}, {}, true, AIActionResultOrigin::error}));
  EXPECT_EQ(rows(), "0");
  // The next request tries again.
  replies = {"### Status\n- a\n### Chronology\n- b\n### Open Questions\n- c"};
  EXPECT_EQ(tag(bare, {"ns-folder"})->origin, AIActionResultOrigin::generated);
}

TEST_F(TagDigestTest, WithoutAKeyOrWhenSupersededThereIsNothing) {
  std::vector<std::string> lines;
  EXPECT_FALSE(tag(42, {"ns"}, &lines));
  EXPECT_EQ(countContaining(lines, "Tag summary skipped: OpenRouter API key not set (tag=42)."), 1u);

  storeKey();
  recording.holdReplies = true;
  auto running = begin(online->tagSummary(plan, {"ns"}));
  ASSERT_EQ(recording.heldReplyCount(), 1u);
  // The epoch moves on while the reply is still held, so the run learns that it is superseded only
  // after the model has answered. It must then drop the answer: no digest and no row.
  complete(online->bumpManualEpoch());
  recording.holdReplies = false;
  recording.releaseHeldReply();
  const auto& done = finish(running);
  ASSERT_TRUE(done.value);
  EXPECT_FALSE(*done.value);
  EXPECT_EQ(rows(), "0");
  // A superseded run has to give up its key as well, otherwise a later request would wait for a
  // build that no longer runs. The keys are read on the service's own queue.
  EXPECT_TRUE(value(platform::runOn(online->queue(), [this] { return online->inflightKeys().empty(); })));
}

TEST_F(TagDigestTest, ASecondRequestTakesTheFirstOnesStoredRow) {
  storeKey();
  recording.holdReplies = true;
  replies = {"### Status\n- a\n### Chronology\n- b\n### Open Questions\n- c"};
  auto first = begin(online->tagSummary(plan, {"ns"}));
  auto second = begin(online->tagSummary(plan, {"ns"}));
  // Both runs have started but only one request is out: the second found the first one's build
  // under way and waits for it.
  ASSERT_EQ(recording.heldReplyCount(), 1u);
  // The row is written with the clock at 450 ms, since the reply is released only then. By 600 ms
  // the waiting run has found it and answers from the cache without a request of its own.
  clock.advance(450ms);
  recording.releaseHeldReply();
  manual.runUntilIdle();
  clock.advance(150ms);
  EXPECT_EQ((*finish(first).value)->origin, AIActionResultOrigin::generated);
  const Tag joined = *finish(second).value;
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->origin, AIActionResultOrigin::cache);
  EXPECT_EQ(joined->status, "- a");
  EXPECT_EQ(requests(), 1u);
}

TEST_F(TagDigestTest, ADigestOfAnUnknownNamespaceCreatesNoSource) {
  storeKey();
  // An unknown namespace is treated like one without items: an empty digest, not an empty
  // optional. Looking it up must not insert a row in sources.
  const Tag ghost = tag(plan, {"ghost"});
  ASSERT_TRUE(ghost);
  EXPECT_EQ(*ghost, (SummaryService::TagSummary{}));
  EXPECT_EQ(requests(), 0u);
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(query("SELECT COUNT(*) FROM sources WHERE namespace = 'ghost'"), "0");
  EXPECT_EQ(rows(), "0");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
