// The conversation scope and the pure resolution of what a chat covers: the scope chosen by mode,
// freeze, search and selection, the tab flags, the buttons and the captions, the scope's context
// type, equality and textual form.
#include "knowledge/ConversationScope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/SelectionModel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Ids = std::vector<std::int64_t>;
using Date = std::chrono::system_clock::time_point;

// The cast is needed because a floating-point duration does not convert implicitly to the clock's
// integer ticks. It cuts toward zero; halves of a second, such as 1718000000.5 or -1.5, come
// through exactly.
Date secondsAfter1970(double seconds) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

// Writes out the initial value field by field, so that the comparison with resolve() at the end
// also fixes what empty inputs give.
TEST(ConversationScopeTest, InitialIsTheLibraryWithOnlyChatOn) {
  const ScopeResolution initial = ScopeResolution::initial();
  EXPECT_EQ(initial.conversationScope, ConversationScope::all());
  EXPECT_EQ(initial.inspectionSelection, std::nullopt);
  EXPECT_EQ(initial.searchContext, std::nullopt);
  EXPECT_FALSE(initial.isFrozenByChatRetrieval);
  const ScopeUIState& ui = initial.ui;
  EXPECT_FALSE(ui.summaryEnabled);
  EXPECT_FALSE(ui.originalEnabled);
  EXPECT_TRUE(ui.chatEnabled);
  EXPECT_EQ(ui.chatInputDisabledReason, std::nullopt);
  EXPECT_EQ(ui.displayLabel, "Chatting with: Library");
  EXPECT_FALSE(ui.selectionChatEnabled);
  EXPECT_EQ(ui.allChatButtonTitle, "Library");
  EXPECT_EQ(ui.allChatButtonToolTip, "Chat with Library");
  // What the resolver computes for no input at all is the same value, so its first rebuild
  // publishes nothing.
  EXPECT_EQ(ScopeResolution::resolve(ScopeResolverInputs{}, std::nullopt), initial);
}

// The rows fix one order of precedence: help docs, then a frozen scope during chat retrieval, then
// a committed search, then the selection, and the library when none of these is there. The
// interface does not simply follow the winning scope: tabs and buttons are taken from the
// selection and the search even while a frozen scope holds.
TEST(ConversationScopeTest, ResolveChoosesTheScopeAndDerivesTheInterface) {
  const Date day = secondsAfter1970(1718000000);
  const std::optional<std::string> busy = "busy";
  struct Case {
    std::string name;
    // Filled by position in the rows: selection, search context, help docs on, chat retrieval
    // running, and the reason an item's chat input is disabled.
    ScopeResolverInputs inputs;
    // Takes effect only together with the chat retrieval flag of the inputs. Either one alone
    // leaves the result as if neither were set, which the last two rows show.
    std::optional<ConversationScope> frozen;
    ConversationScope scope;
    std::string label;
    // On for a selected item, tag, day or daypart, and off for a list, for no selection and when
    // help docs are on. It looks at the selection, so a frozen day with item 7 selected still has
    // both tabs on.
    bool summary;
    // Needs a selection of the single item kind; a list holding one id does not count.
    bool original;
    // True for any selection, an empty list included, and help docs do not switch it off.
    bool selectionChat;
    bool filtered;  // the buttons of a committed search
    // The reason survives only where the resulting scope is a single item, whether selected or
    // frozen. A list, a search, help docs or a frozen day drop it although the inputs still carry
    // it.
    std::optional<std::string> reason;
    // Records that a freeze is in force, not that it won: under help docs the scope is help and
    // this is still true.
    bool isFrozen;
  };
  const std::vector<Case> cases = {
      {"nothing",
       {},
       std::nullopt,
       ConversationScope::all(),
       "Chatting with: Library",
       false,
       false,
       false,
       false,
       std::nullopt,
       false},
      {"repeated items are one each",
       {TimelineSelection::items({3, 5, 3}), std::nullopt, false, false, busy},
       std::nullopt,
       ConversationScope::items({3, 5}),
       "Chatting with: 2 items",
       false,
       false,
       true,
       false,
       std::nullopt,
       false},
      {"a list of one item is still a list",
       {TimelineSelection::items({7}), std::nullopt, false, false, std::nullopt},
       std::nullopt,
       ConversationScope::items({7}),
       "Chatting with: 1 item",
       false,
       false,
       true,
       false,
       std::nullopt,
       false},
      {"an empty list",
       {TimelineSelection::items({}), std::nullopt, false, false, std::nullopt},
       std::nullopt,
       ConversationScope::items({}),
       "Chatting with: 0 items",
       false,
       false,
       true,
       false,
       std::nullopt,
       false},
      {"one item carries its reason",
       {TimelineSelection::item(7), std::nullopt, false, false, busy},
       std::nullopt,
       ConversationScope::item(7),
       "Chatting with: Current item",
       true,
       true,
       true,
       false,
       busy,
       false},
      {"a search wins over the selection and drops the item's reason",
       {TimelineSelection::item(7), ScopeSearchContext{"budget", {9}}, false, false, busy},
       std::nullopt,
       ConversationScope::search({"budget", {9}}),
       "Chatting with: Search \"budget\" - 1 item",
       true,
       true,
       true,
       true,
       std::nullopt,
       false},
      {"a search without text or rows",
       {std::nullopt, ScopeSearchContext{"", {}}, false, false, std::nullopt},
       std::nullopt,
       ConversationScope::search({"", {}}),
       "Chatting with: Search results - 0 items",
       false,
       false,
       false,
       true,
       std::nullopt,
       false},
      {"a search counts repeated rows",
       {std::nullopt, ScopeSearchContext{"x", {4, 4}}, false, false, std::nullopt},
       std::nullopt,
       ConversationScope::search({"x", {4, 4}}),
       "Chatting with: Search \"x\" - 2 items",
       false,
       false,
       false,
       true,
       std::nullopt,
       false},
      {"help docs with an item selected",
       {TimelineSelection::item(7), std::nullopt, true, false, busy},
       std::nullopt,
       ConversationScope::help(),
       "Chatting with: tessaro Documentation",
       false,
       false,
       true,
       false,
       std::nullopt,
       false},
      {"help docs win over a freeze and a search",
       {std::nullopt, ScopeSearchContext{"q", {}}, true, true, std::nullopt},
       ConversationScope::day(day),
       ConversationScope::help(),
       "Chatting with: tessaro Documentation",
       false,
       false,
       false,
       true,
       std::nullopt,
       true},
      {"a tag",
       {TimelineSelection::tag("x"), std::nullopt, false, false, std::nullopt},
       std::nullopt,
       ConversationScope::tag("x"),
       "Chatting with: #x",
       true,
       false,
       true,
       false,
       std::nullopt,
       false},
      {"a day",
       {TimelineSelection::day(day), std::nullopt, false, false, std::nullopt},
       std::nullopt,
       ConversationScope::day(day),
       "Chatting with: Selected day",
       true,
       false,
       true,
       false,
       std::nullopt,
       false},
      {"a part of a day",
       {TimelineSelection::daypart(day, 9, 12), std::nullopt, false, false, std::nullopt},
       std::nullopt,
       ConversationScope::daypart(day, 9, 12),
       "Chatting with: Selected time range",
       true,
       false,
       true,
       false,
       std::nullopt,
       false},
      {"a freeze holds the scope while the tabs follow the selection",
       {TimelineSelection::item(7), ScopeSearchContext{"q", {1}}, false, true, busy},
       ConversationScope::day(day),
       ConversationScope::day(day),
       "Chatting with: Selected day",
       true,
       true,
       true,
       true,
       std::nullopt,
       true},
      {"a frozen item scope shows the item's reason",
       {TimelineSelection::day(day), std::nullopt, false, true, busy},
       ConversationScope::item(7),
       ConversationScope::item(7),
       "Chatting with: Current item",
       true,
       false,
       true,
       false,
       busy,
       true},
      {"chat retrieval without a frozen scope is not frozen",
       {TimelineSelection::item(7), std::nullopt, false, true, std::nullopt},
       std::nullopt,
       ConversationScope::item(7),
       "Chatting with: Current item",
       true,
       true,
       true,
       false,
       std::nullopt,
       false},
      {"a frozen scope outside chat retrieval is ignored",
       {TimelineSelection::item(7), std::nullopt, false, false, std::nullopt},
       ConversationScope::day(day),
       ConversationScope::item(7),
       "Chatting with: Current item",
       true,
       true,
       true,
       false,
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopeResolution resolution = ScopeResolution::resolve(c.inputs, c.frozen);
    // The text makes a mismatch readable, but for a search it gives only the query and the number
    // of rows. The equality check that follows also covers the row ids.
    EXPECT_EQ(describe(resolution.conversationScope), describe(c.scope));
    EXPECT_EQ(resolution.conversationScope, c.scope);
    EXPECT_EQ(resolution.ui.displayLabel, c.label);
    EXPECT_EQ(resolution.ui.summaryEnabled, c.summary);
    EXPECT_EQ(resolution.ui.originalEnabled, c.original);
    EXPECT_TRUE(resolution.ui.chatEnabled);
    EXPECT_EQ(resolution.ui.selectionChatEnabled, c.selectionChat);
    // The title follows the search context and not the scope, so a frozen day or help docs with a
    // search behind them still say Filtered.
    EXPECT_EQ(resolution.ui.allChatButtonTitle, c.filtered ? "Filtered" : "Library");
    EXPECT_EQ(resolution.ui.allChatButtonToolTip,
              c.filtered ? "Chat with filtered results" : "Chat with Library");
    EXPECT_EQ(resolution.ui.chatInputDisabledReason, c.reason);
    EXPECT_EQ(resolution.isFrozenByChatRetrieval, c.isFrozen);
    EXPECT_EQ(resolution.inspectionSelection, c.inputs.selection);
    EXPECT_EQ(resolution.searchContext, c.inputs.searchContext);
  }
}

TEST(ConversationScopeTest, ContextTypesHaveTheirNineRawValues) {
  const Date day = secondsAfter1970(0);
  // Eight scopes for nine raw values: unknown has no scope in this list and is checked only
  // through its text.
  const std::vector<std::pair<ConversationScope, std::string>> scopes = {
      {ConversationScope::all(), "all"},    {ConversationScope::help(), "help"},
      {ConversationScope::item(1), "item"}, {ConversationScope::items({1, 2}), "items"},
      {ConversationScope::day(day), "day"}, {ConversationScope::daypart(day, 1, 2), "daypart"},
      {ConversationScope::tag("t"), "tag"}, {ConversationScope::search({"q", {}}), "search"},
  };
  for (const auto& [scope, raw] : scopes) EXPECT_EQ(toString(scope.contextType()), raw) << raw;

  const std::vector<std::string> raws = {"all",     "help", "item",   "items",  "day",
                                         "daypart", "tag",  "search", "unknown"};
  for (const std::string& raw : raws) {
    const std::optional<ChatSessionContextType> type = chatSessionContextTypeFromString(raw);
    ASSERT_TRUE(type) << raw;
    EXPECT_EQ(toString(*type), raw);
  }
  // Matching is exact: a capital letter, a trailing space or a line break is enough to fail.
  // Unrecognised text gives no type at all and is not turned into unknown, which is a value of its
  // own.
  for (const std::string raw : {"", "Item", "all ", "unknown\n"}) {
    EXPECT_EQ(chatSessionContextTypeFromString(raw), std::nullopt) << raw;
  }
}

TEST(ConversationScopeTest, FromSelectionKeepsPayloadsAndTheFirstPlaceOfEachItem) {
  // The half second shows that the instant is passed on whole; cutting it to full seconds would
  // break the comparisons below.
  const Date day = secondsAfter1970(1718000000.5);
  EXPECT_EQ(ConversationScope::from(std::nullopt), ConversationScope::all());
  EXPECT_EQ(ConversationScope::from(TimelineSelection::item(4)), ConversationScope::item(4));
  // Repeats go and the order stays: 5 and 3 are kept, the second 5 is dropped, 1 is kept, and the
  // last two 3s are dropped, which leaves 5, 3, 1.
  const ConversationScope items = ConversationScope::from(TimelineSelection::items({5, 3, 5, 1, 3, 3}));
  ASSERT_NE(items.as<ConversationScope::Items>(), nullptr);
  EXPECT_EQ(items.as<ConversationScope::Items>()->ids, (Ids{5, 3, 1}));
  EXPECT_EQ(ConversationScope::from(TimelineSelection::day(day)), ConversationScope::day(day));
  EXPECT_EQ(ConversationScope::from(TimelineSelection::daypart(day, 9, 12)),
            ConversationScope::daypart(day, 9, 12));
  EXPECT_EQ(ConversationScope::from(TimelineSelection::tag("Reise")), ConversationScope::tag("Reise"));
}

TEST(ConversationScopeTest, EqualityComparesCasesPayloadsInstantsAndCanonicalTagNames) {
  const Date day = secondsAfter1970(1718000000);
  // One word in two byte forms: the accented letter as the single code point U+00E9, bytes C3 A9,
  // and below as a plain e followed by the combining accent U+0301, bytes CC 81. The two are
  // canonically equivalent, so a bytewise comparison of tag names would fail the first row.
  const std::string precomposed = "caf\xC3\xA9";
  const std::string decomposed = "cafe\xCC\x81";
  struct Case {
    ConversationScope a;
    ConversationScope b;
    bool equal;
  };
  // Apart from that equivalence the comparison is strict. Letter case counts, one microsecond
  // separates two days, the order of ids counts, and a list of one id is not an item.
  const std::vector<Case> cases = {
      {ConversationScope::tag(precomposed), ConversationScope::tag(decomposed), true},
      {ConversationScope::tag("x"), ConversationScope::tag("X"), false},
      {ConversationScope::day(day), ConversationScope::day(day + std::chrono::nanoseconds(0)), true},
      {ConversationScope::day(day), ConversationScope::day(day + std::chrono::microseconds(1)), false},
      {ConversationScope::daypart(day, 9, 12), ConversationScope::daypart(day, 9, 13), false},
      {ConversationScope::items({3, 5}), ConversationScope::items({5, 3}), false},
      {ConversationScope::items({1}), ConversationScope::item(1), false},
      {ConversationScope::search({"q", {1, 2}}), ConversationScope::search({"q", {1, 2}}), true},
      {ConversationScope::search({"q", {1, 2}}), ConversationScope::search({"q", {1}}), false},
      {ConversationScope::search({"q", {}}), ConversationScope::search({"Q", {}}), false},
      {ConversationScope::all(), ConversationScope::all(), true},
      {ConversationScope::all(), ConversationScope::help(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << describe(c.a) << " vs " << describe(c.b);
    EXPECT_EQ(c.b == c.a, c.equal) << describe(c.b) << " vs " << describe(c.a);
  }
}

TEST(ConversationScopeTest, TextualFormIsCompactEscapedAndLocaleFree) {
  // Grouping and a decimal comma in the global locale must not reach the text.
  struct Grouping : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The new locale owns the facet and deletes it with its last copy, so there is no delete here.
  // The call returns the locale that was in force, which is needed to put it back.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
  const Date day = secondsAfter1970(1718000000);
  // Times are seconds since 1970 with a fraction only where there is one, so 250 ms more gives
  // 1718000000.25. A search is shortened to its query and its number of rows, counted with
  // repeats: {1, 2, 2} gives 3.
  const std::vector<std::pair<ConversationScope, std::string>> cases = {
      {ConversationScope::all(), "all"},
      {ConversationScope::help(), "help"},
      {ConversationScope::item(42), "item(42)"},
      {ConversationScope::items({3, 5}), "items(3,5)"},
      {ConversationScope::items({}), "items()"},
      {ConversationScope::day(day), "day(1718000000)"},
      {ConversationScope::day(day + std::chrono::milliseconds(250)), "day(1718000000.25)"},
      {ConversationScope::day(secondsAfter1970(-1.5)), "day(-1.5)"},
      {ConversationScope::daypart(day, 9, 12), "daypart(1718000000,9,12)"},
      {ConversationScope::tag("x"), "tag(\"x\")"},
      // A quote or a line break in data stays inside the one quoted text.
      {ConversationScope::tag("a\"b\nc"), "tag(\"a\\\"b\\nc\")"},
      {ConversationScope::tag("caf\xC3\xA9"), "tag(\"caf\xC3\xA9\")"},
      {ConversationScope::search({"budget", {9}}), "search(\"budget\",1)"},
      {ConversationScope::search({"", {1, 2, 2}}), "search(\"\",3)"},
  };
  for (const auto& [scope, text] : cases) EXPECT_EQ(describe(scope), text);
  // Reached even after a mismatch, because EXPECT_EQ does not leave the function. An ASSERT in the
  // loop would return early and leave the changed locale to later tests in the process.
  std::locale::global(previous);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
