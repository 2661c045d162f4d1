// The answer links without widgets: link targets, the three passes over a rendered text (UTF-16
// ranges, first index wins, no overwriting), the single-video rule, the probe beside a link, the
// payloads, the clicks and menu entries over a recording opener and notice centre, and the
// composer's Return rule.
#include "ui/chat/CitationLinks.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include "core/net/OpenableWebAddress.h"
#include "knowledge/ChatCitationLink.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "ui/ItemOpening.h"
#include "ui/chat/ChatLinkFakes.h"
#include "ui/markdown/MarkdownLinkPolicy.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Reports a text that does not parse and carries on with "x:" because ASSERT cannot be used in a
// function that returns a value. value_or evaluates its argument on each call, so "x:" itself must
// parse even when the text is fine.
Url linkUrl(const std::string& text) {
  std::optional<Url> url = Url::parse(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(*Url::parse("x:"));
}

// Each span as "the covered text -> link"; the covered text is cut from the UTF-16 form of the text.
std::map<std::string, std::string> linkedTexts(const std::string& text,
                                               const std::vector<ChatCitation>& citations,
                                               const std::function<bool(std::int32_t)>& hasLinkAt = {}) {
  const icu::UnicodeString wide = icu::UnicodeString::fromUTF8(text);
  std::map<std::string, std::string> result;
  // Span offsets count UTF-16 units while the text is UTF-8, so cutting from the std::string would
  // go wrong after the first non-ASCII character.
  for (const CitationLinkSpan& span : CitationLinkPass::spans(text, citations, hasLinkAt)) {
    std::string covered;
    wide.tempSubString(span.utf16Start, span.utf16Length).toUTF8String(covered);
    // The map is keyed by the covered text, so two spans over equal texts collapse into one entry.
    // A test that cares which of two equal markers was linked has to look at the spans themselves.
    result[covered] = span.url.absoluteString();
  }
  return result;
}

std::string itemLink(std::int64_t item) { return "quorvel-chat-citation://citation/" + std::to_string(item); }
// Builds the expected link with ChatCitationLink::url, so the tests compare with the real encoding
// of the source address and do not spell it out. The video id is pasted in unescaped and has to be
// plain URL characters.
std::string timedLink(std::int64_t item, const std::string& video, int seconds) {
  return ChatCitationLink::url(item, linkUrl("https://www.youtube.com/watch?v=" + video +
                                             "&t=" + std::to_string(seconds) + "s"))
      ->absoluteString();
}

TEST(CitationLinkTargetTest, TargetsOfLinks) {
  struct Case {
    std::string link;
    std::optional<std::int64_t> item;
  };
  // Scheme and host match in any case, but the parameter name does not: "ID=7" gives no target.
  // The first id counts, so "id=-9&id=3" gives -9, and a sign is accepted on either side of zero.
  // A value that is not a number, another scheme or another host gives no target at all.
  for (const Case& c : std::vector<Case>{
           {"quorvel-chat-citation://citation/10", 10},
           {"tessaro://select-item?id=7", 7},
           {"ZEL-QIV://Select-Item?id=+8", 8},
           {"quorvel://select-item?x=1&id=-9&id=3", -9},
           {"tessaro://select-item?id=x", std::nullopt},
           {"tessaro://select-item?ID=7", std::nullopt},
           {"tessaro://select-item", std::nullopt},
           {"other://select-item?id=7", std::nullopt},
           {"tessaro://item?id=7", std::nullopt},
           {"https://a.example", std::nullopt},
       }) {
    const std::optional<CitationLinkTarget> target = CitationLinkTarget::parse(linkUrl(c.link));
    EXPECT_EQ(target ? std::optional<std::int64_t>(target->itemId) : std::nullopt, c.item) << c.link;
  }

  // A timestamp address needs http or https, a YouTube host and a time parameter with something in
  // it. The names t, start and time_continue count, "T" as well, while "%20" decodes to a blank
  // and does not. notyoutube.com shows that a host merely ending in the right letters is not
  // enough.
  for (const auto& [link, timed] : std::vector<std::pair<std::string, bool>>{
           {"https://www.youtube.com/watch?v=abc&t=42s", true},
           {"HTTP://YOUTU.BE/abc?start=3", true},
           {"https://youtube.com/watch?v=a&time_continue=5", true},
           {"https://m.youtube.com/watch?v=a&T=5", true},
           {"https://www.youtube.com/watch?v=abc&t=%20", false},
           {"https://www.youtube.com/watch?v=abc", false},
           {"https://notyoutube.com/watch?t=5", false},
           {"ftp://youtube.com/watch?t=5", false},
       }) {
    EXPECT_EQ(CitationLinkTarget::isYouTubeTimestampURL(linkUrl(link)), timed) << link;
  }

  const CitationLinkTarget plain{10, std::nullopt};
  EXPECT_EQ(plain.selectionUserInfo(), (nlohmann::json{{"itemId", 10}}));
  const CitationLinkTarget video{20, linkUrl("https://www.youtube.com/watch?v=abc&t=3723s")};
  // openQuickLook is added, as false, only for the source that is a timed video. The other two
  // payloads hold the item id alone, and the comparison is exact, so an extra key would fail here.
  EXPECT_EQ(video.selectionUserInfo(), (nlohmann::json{{"itemId", 20}, {"openQuickLook", false}}));
  const CitationLinkTarget page{30, linkUrl("https://a.example/p")};
  EXPECT_EQ(page.selectionUserInfo(), (nlohmann::json{{"itemId", 30}}));
}

TEST(CitationLinkPassTest, CitationMarkersTimedCitationsAndBareTimes) {
  const std::vector<ChatCitation> one{{1, 10, "A", std::nullopt}};
  // [#7] has no citation of that index and stays text. [#1 @ 1:5] lacks the second digit of its
  // seconds and [#1 @ 123:45] has three digits of minutes, so neither is a marker. [#1 @ 1:05] is
  // one, but citation 1 has no video, so it links to the plain item without a time.
  EXPECT_EQ(linkedTexts("See [#1]. [#7] [ # 1 ] [#1 @ 1:05] [#1 @ 1:5] [#1 @ 123:45]", one),
            (std::map<std::string, std::string>{
                {"[#1]", itemLink(10)}, {"[ # 1 ]", itemLink(10)}, {"[#1 @ 1:05]", itemLink(10)}}));
  EXPECT_TRUE(linkedTexts("See [#1].", {}).empty());
  // Twenty nines do not fit in 64 bits. The marker has to be dropped, since a wrapped number could
  // match a real index and a thrown conversion error would lose the whole answer.
  EXPECT_TRUE(linkedTexts("[#99999999999999999999]", one).empty()) << "too large a number";

  // First citation of an index wins; a timed citation of a video carries its time.
  const std::vector<ChatCitation> video{{2, 20, "V", std::string("abc")}, {2, 21, "W", std::nullopt}};
  const auto timed = linkedTexts("[#2 @ 01:02:03] and [#2]", video);
  // 01:02:03 is 1 * 3600 + 2 * 60 + 3 = 3723 seconds. The item is 20, not 21, although both
  // citations have index 2, because the earlier one in the list is used.
  EXPECT_EQ(timed.at("[#2 @ 01:02:03]"), timedLink(20, "abc", 3723));
  EXPECT_EQ(timed.at("[#2]"), itemLink(20));

  // Bare times in an answer about one video, with ranges and wide characters before them.
  const auto bare =
      linkedTexts("\u00e9\U0001F600 [0:42], [1:00 \u2013 2:30], [1:00-1:10], \\[0:43] [0:44](x) [0:99]",
                  {{2, 20, "V", std::string("abc")}});
  // The accented letter takes one UTF-16 unit and the emoji two, so with the space [0:42] starts
  // at unit 4, though at byte 7. A range links to its start, 1:00 being 60 seconds. The escaped
  // [0:43], the link label [0:44] and [0:99], whose seconds pass 59, stay as they are.
  EXPECT_EQ(bare, (std::map<std::string, std::string>{{"[0:42]", timedLink(20, "abc", 42)},
                                                      {"[1:00 \u2013 2:30]", timedLink(20, "abc", 60)},
                                                      {"[1:00-1:10]", timedLink(20, "abc", 60)}}));
  EXPECT_EQ(linkedTexts("[#2] at [0:42]", {{2, 20, "V", std::string("abc")}}).size(), 2u);
  // Three ways to lose the single video while both markers are cited: a second item without a
  // video, a second item with the same video, and the same item with a second video. A bare time
  // could then belong to more than one source, so it gets no link.
  for (const std::vector<ChatCitation>& citations : std::vector<std::vector<ChatCitation>>{
           {{2, 20, "V", std::string("abc")}, {3, 30, "W", std::nullopt}},
           {{2, 20, "V", std::string("abc")}, {3, 21, "V", std::string("abc")}},
           {{2, 20, "V", std::string("abc")}, {3, 20, "V", std::string("def")}},
       }) {
    const auto links = linkedTexts("[#2] [#3] at [0:42]", citations);
    EXPECT_EQ(links.count("[0:42]"), 0u) << citations.size();
  }
  // Only [#3] is cited here. The citation list still holds just one video, but the number in the
  // text is not that video's, so the time stays text. The rule therefore depends on the markers in
  // the answer as well as on the list.
  EXPECT_EQ(linkedTexts("[#3] at [0:42]", {{2, 20, "V", std::string("abc")}, {3, 30, "W", std::nullopt}})
                .count("[0:42]"),
            0u)
      << "another number cited";

  // An existing link at a marker's first character wins.
  const auto kept = linkedTexts("[#1] [#1]", one, [](std::int32_t position) { return position == 0; });
  ASSERT_EQ(kept.size(), 1u);
  // Both markers read "[#1]", so the map above would have one entry even if both were linked. The
  // start of the first span settles it: position 0 is taken, and the second marker begins at 5,
  // after four characters and a space.
  EXPECT_EQ(CitationLinkPass::spans("[#1] [#1]", one, [](std::int32_t position) { return position == 0; })
                .at(0)
                .utf16Start,
            5);
}

TEST(CitationLinkPassTest, SingleVideoCitationAndTheProbeBesideALink) {
  EXPECT_FALSE(
      CitationLinkPass::singleYouTubeCitation({{1, 10, "A", std::nullopt}, {2, 11, "B", std::string()}}));
  const auto single = CitationLinkPass::singleYouTubeCitation(
      {{3, 20, "V", std::string("abc")}, {1, 30, "W", std::nullopt}, {2, 20, "V2", std::string("abc")}});
  ASSERT_TRUE(single);
  // Citations 3 and 2 name the same item and the same video, so they count as one video, and the
  // one with the lower index is returned although it comes last in the list. Citation 1 has no
  // video and does not spoil the result at this level.
  EXPECT_EQ(single->index, 2);

  // Links at 10 (the only one); probes from farther than three characters find nothing.
  const auto linkAt = [](std::int32_t position) -> std::optional<std::string> {
    if (position == 10) return std::string("https://a.example");
    if (position == 3) return std::string("not a url");
    return std::nullopt;
  };
  // 7 and 13 are exactly three characters from the link at 10 and still find it, while 6 and 14
  // are four away. Index 3 hits the text "not a url", which gives no result because it is no
  // address, and index 6 reaches that same position with the same outcome.
  for (const auto& [index, found] : std::vector<std::pair<int, bool>>{
           {10, true}, {7, true}, {13, true}, {6, false}, {14, false}, {3, false}}) {
    EXPECT_EQ(CitationLinkPass::linkURLNear(index, 20, linkAt).has_value(), found) << index;
  }
  // With 12 characters the last index is 11, so 50 is taken as 11 and finds the link one character
  // before it.
  EXPECT_TRUE(CitationLinkPass::linkURLNear(50, 12, linkAt))
      << "an index past the text is its last character";
  // The nearer side first, the earlier side before the later at equal distance.
  const auto twoLinks = [](std::int32_t position) -> std::optional<std::string> {
    if (position == 4) return std::string("https://before.example");
    if (position == 6) return std::string("https://after.example");
    return std::nullopt;
  };
  EXPECT_EQ(CitationLinkPass::linkURLNear(5, 20, twoLinks)->absoluteString(), "https://before.example");
  // An empty text has no last character to fall back to, so the result is empty whatever the probe
  // would answer.
  EXPECT_FALSE(CitationLinkPass::linkURLNear(0, 0, twoLinks));
}

TEST(CitationLinkActionsTest, ClicksAlternateClicksAndMenuEntries) {
  // Coroutines started on this executor run only when the test calls runUntilIdle. Whatever is
  // checked before that call must have happened inside the click itself.
  platform::ManualExecutor manual;
  platform::NotificationCenter center;
  testing_support::ChatRecordingOpening opening;
  testing_support::ChatNoItemLookup uuids;
  MarkdownLinkPolicy policy(center, opening, uuids, manual.executor());
  std::vector<std::string> resolved;
  // The lookup is a fake that records each address it is asked for and knows one of them, as item
  // 77. It takes the Url by value, so the coroutine frame owns its copy and can run after the
  // caller has returned. The vector it writes to is declared before the actions and so outlives
  // them.
  CitationLinkActions actions(
      center, opening, policy,
      [&](Url url) -> asio::awaitable<std::optional<std::int64_t>> {
        resolved.push_back(url.absoluteString());
        co_return url.absoluteString() == "https://stored.example" ? std::optional<std::int64_t>(77)
                                                                   : std::nullopt;
      },
      manual.executor(), "select");
  std::vector<nlohmann::json> posted;
  auto observation = center.addObserver("select", [&](const platform::Notification& notice) {
    posted.push_back(*notice.payloadAs<nlohmann::json>());
  });

  const std::string timed = timedLink(20, "abc", 42);
  actions.linkActivated(linkUrl(itemLink(10)), false);
  actions.linkActivated(linkUrl(timed), false);
  actions.linkActivated(linkUrl("tessaro://select-item?id=7"), false);
  actions.linkActivated(linkUrl("https://a.example"), false);
  // Each of these goes through the plain click, the alternate click and the menu's open entry. The
  // checks after the loop compare complete lists, so one stray notice or opened address from any
  // of the nine calls per link pair would show up there.
  for (const char* unsafe :
       {"file:///etc/passwd", "javascript:x", "tessaro://select-item?id=x", "smb://h/s"}) {
    actions.linkActivated(linkUrl(unsafe), false);
    actions.linkActivated(linkUrl(unsafe), true);
    actions.openInSource(CitationPayload::forLink(linkUrl(unsafe)));
  }
  // The order is that of the clicks. The timed citation selects its item and also opens its video,
  // which is why the same click appears in the addresses below. The web link selects nothing.
  EXPECT_EQ(posted, (std::vector<nlohmann::json>{
                        {{"itemId", 10}}, {{"itemId", 20}, {"openQuickLook", false}}, {{"itemId", 7}}}));
  EXPECT_EQ(opening.addresses,
            (std::vector<std::string>{"https://www.youtube.com/watch?v=abc&t=42s", "https://a.example"}));
  EXPECT_TRUE(opening.items.empty());

  // Alternate: the item, or the video at its time; a citation whose source may not leave opens the item.
  actions.linkActivated(linkUrl(itemLink(10)), true);
  actions.linkActivated(linkUrl(timed), true);
  actions.linkActivated(*ChatCitationLink::url(30, linkUrl("file:///etc/passwd")), true);
  // Item 20 is missing because its alternate click opened the video and not the item. Item 30 is
  // there because its file source was turned down; the last address is still the video, so nothing
  // was opened for that source.
  EXPECT_EQ(opening.items, (std::vector<std::int64_t>{10, 30}));
  EXPECT_EQ(opening.addresses.back(), "https://www.youtube.com/watch?v=abc&t=42s");
  EXPECT_EQ(posted.size(), 3u) << "nothing is selected";

  // Payloads and the menu's select entry.
  EXPECT_EQ(CitationPayload::forLink(linkUrl("tessaro://select-item?id=7")),
            (CitationPayload{7, std::nullopt}));
  // A web link carries no item id, so its payload keeps the address. The select entry later needs
  // that address to look the item up.
  EXPECT_EQ(CitationPayload::forLink(linkUrl("https://x.example")),
            (CitationPayload{std::nullopt, linkUrl("https://x.example")}));
  actions.selectInTimeline(CitationPayload::forLink(linkUrl(timed)));
  actions.selectInTimeline(CitationPayload::forLink(linkUrl("https://stored.example")));
  actions.selectInTimeline(CitationPayload::forLink(linkUrl("https://missing.example")));
  manual.runUntilIdle();
  // The timed citation already names its item and never reaches the lookup. The two web links do,
  // in the order they were chosen.
  EXPECT_EQ(resolved, (std::vector<std::string>{"https://stored.example", "https://missing.example"}));
  ASSERT_EQ(posted.size(), 5u);
  // The menu sends the item alone, without the openQuickLook key that a click on the same link
  // posts. Together with item 77 this makes five notices, since the address without a stored item
  // posts none.
  EXPECT_EQ(posted[3], (nlohmann::json{{"itemId", 20}}));
  EXPECT_EQ(posted[4], (nlohmann::json{{"itemId", 77}}));
}

TEST(ComposerKeyRuleTest, ReturnSendsBreaksTheLineOrBelongsToTheInputMethod) {
  struct Case {
    bool isReturn;
    bool altOrShift;
    bool composing;
    ComposerKeyAction action;
  };
  // Alt or Shift is decided first: with it Return breaks the line even during composition. Without
  // it a composing input method keeps the key, and only then does Return send. Keys other than
  // Return stay ordinary with or without a modifier.
  for (const Case& c : std::vector<Case>{
           {true, false, false, ComposerKeyAction::submit},
           {true, true, false, ComposerKeyAction::lineBreak},
           {true, true, true, ComposerKeyAction::lineBreak},
           {true, false, true, ComposerKeyAction::ordinary},
           {false, false, false, ComposerKeyAction::ordinary},
           {false, true, false, ComposerKeyAction::ordinary},
       }) {
    EXPECT_EQ(composerKeyAction(c.isReturn, c.altOrShift, c.composing), c.action)
        << c.isReturn << c.altOrShift << c.composing;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
