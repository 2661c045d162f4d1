// Applying a conversation scope: normalisation, the context loaded for it from a real database
// (note, day, daypart, tag), the signature that decides whether the conversation goes on, and the
// guard of an explicit history restore.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "knowledge/chat/ChatModelWorld.h"
#include "support/PrintedLines.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using chat_model_world::ChatModelWorld;
using chat_model_world::localDate;
using testing_support::printedLines;

// Adds log capture to the shared world, which supplies the model, the engine, the database and
// `apply`. Two records are in play: `log`, the ordered list of what the model told its observers
// and engine, and the logger's printed lines, which `applyLogged` returns. Tests read and change
// the model's state inside `runOnMain`.
class ChatModelConversationScopeTest : public ChatModelWorld {
 protected:
  // The lines the logger wrote while the scope was applied.
  std::vector<std::string> applyLogged(const ConversationScope& scope) {
    // The raised level must outlive the apply. It is restored when this object goes out of scope,
    // after the return value has been built.
    testing_support::ScopedLogLevel level(LogLevel::full);
    return printedLines([&] { apply(scope); });
  }
  // Matches part of a line, so whatever the logger puts before or after the message does not
  // matter.
  static bool containsLine(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(ChatModelConversationScopeTest, SignaturesOfEachScope) {
  struct Case {
    ConversationScope scope;
    std::string signature;
  };
  // Repeated ids keep their first place, so 3, 1, 3 becomes 3,1 and 5, 5, 2 becomes 5,2. An empty
  // list still keeps its prefix and colon. Tags and queries are lower-cased, beyond ASCII too, and
  // a blank query leaves nothing before the bar while its ids still count.
  const std::vector<Case> cases = {
      {ConversationScope::all(), "scope:all"},
      {ConversationScope::help(), "scope:help"},
      {ConversationScope::item(42), "scope:item:42"},
      {ConversationScope::items({3, 1, 3}), "scope:items:3,1"},
      {ConversationScope::items({}), "scope:items:"},
      // 8 May 23:30 in Zurich is 21:30 GMT, still the 8th; 9 May 01:00 is the 8th in GMT.
      {ConversationScope::day(localDate(8, 23, 30)), "scope:day:2024-05-08"},
      {ConversationScope::day(localDate(9, 1, 0)), "scope:day:2024-05-08"},
      {ConversationScope::daypart(localDate(8, 12, 0), 6, 11), "scope:daypart:2024-05-08:6-11"},
      {ConversationScope::tag("Foo"), "scope:tag:foo"},
      {ConversationScope::tag("\u00C4rger"), "scope:tag:\u00E4rger"},
      {ConversationScope::search({"  Tax  ", {5, 5, 2}}), "scope:search:tax|5,2"},
      {ConversationScope::search({"   ", {5, 2}}), "scope:search:|5,2"},
  };
  // The signature is built from the scope alone, without a model or a database, so these checks
  // need no main queue.
  for (const Case& each : cases) {
    EXPECT_EQ(ChatModel::makeContextSignature(each.scope), each.signature) << describe(each.scope);
  }
  // Normalising trims the ends of the text, newlines included, and drops repeated ids.
  EXPECT_EQ(ChatModel::normalizedConversationScope(ConversationScope::tag(" foo \n")),
            ConversationScope::tag("foo"));
  EXPECT_EQ(ChatModel::normalizedConversationScope(ConversationScope::search({" q ", {2, 2, 1}})),
            ConversationScope::search({"q", {2, 1}}));
  EXPECT_EQ(ChatModel::normalizedConversationScope(ConversationScope::items({4, 4})),
            ConversationScope::items({4}));
  // A daypart that ends before it starts is neither swapped nor rejected here; it passes through
  // unchanged and later yields an empty context.
  const ConversationScope daypart = ConversationScope::daypart(localDate(8, 0, 0), 9, 3);
  EXPECT_EQ(ChatModel::normalizedConversationScope(daypart), daypart);
}

TEST_F(ChatModelConversationScopeTest, RepeatedIdsKeepTheConversationAndAnotherOrderStartsAFreshOne) {
  runOnMain([&] { EXPECT_EQ(model->lastContextSignature(), "scope:all"); });
  // Moving from scope:all to this signature is a change, so this apply accounts for the one
  // startNewSession expected further down.
  apply(ConversationScope::items({3, 1, 3}));
  runOnMain([&] {
    EXPECT_EQ(model->lastContextSignature(), "scope:items:3,1");
    EXPECT_EQ(model->overrideContextItemIds(), (std::vector<std::int64_t>{3, 1}));
    EXPECT_EQ(model->currentSelectionSnapshot(), TimelineSelection::items({3, 1}));
    // Gives the conversation messages and context items, so that the later reset has something to
    // clear.
    model->setMessages({userMessage("q"), userMessage("a")});
    model->updateChatContextItems({3, 1}, 12, {}, {{3, 1}}, {});
  });
  log.clear();
  apply(ConversationScope::items({3, 1}));
  runOnMain([&] { EXPECT_EQ(model->messages().size(), 2u); });
  // The two lines come from clearing the old selection and pinning the items again. No messages,
  // notice or engine line follows, because 3,1 has the same signature as 3,1,3 after normalising.
  EXPECT_EQ(log, (std::vector<std::string>{"stats none", "stats none"}));
  // `engine->calls` is not emptied by `log.clear()`, so it still holds the call from the first
  // apply; a second entry would mean the repeated scope had started a new session.
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"startNewSession"}));

  // Set before the log is cleared, so the "loading false" line in the list below can come from
  // nothing but the reset.
  runOnMain([&] { model->setLoading(true); });
  log.clear();
  // The same two ids in another order. Order is part of the signature, so 1,3 is a different
  // conversation from 3,1.
  const std::vector<std::string> lines = applyLogged(ConversationScope::items({1, 3}));
  EXPECT_TRUE(containsLine(lines,
                           "[ChatModel] context signature changed scope:items:3,1 -> scope:items:1,3; "
                           "starting a fresh chat session"));
  runOnMain([&] {
    EXPECT_FALSE(model->isLoading());
    EXPECT_TRUE(model->messages().empty());
    EXPECT_TRUE(model->chatContextItemOrder().empty());
    EXPECT_EQ(model->chatContextSessionId(), 0);
    EXPECT_EQ(model->lastContextSignature(), "scope:items:1,3");
  });
  // The whole list is compared, so the order is fixed as well: the new context is put in place
  // first, then the old conversation is emptied, then the notices go out with session 0, and the
  // engine is asked for a new session last.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "stats none",  // the selection's context cleared
                     "stats none",  // the items pinned
                     "loading false",
                     "stats none",
                     "messages 0",
                     "items session 0",
                     "notice exit",
                     R"(notice citations {"itemIds":[],"sessionId":0})",
                     "engine startNewSession",
                 }));
}

TEST_F(ChatModelConversationScopeTest, ATagOrQueryDifferingInCaseOrSpaceKeepsTheConversation) {
  apply(ConversationScope::tag("foo "));
  runOnMain([&] {
    EXPECT_EQ(model->activeConversationScope(), ConversationScope::tag("foo"));
    model->setMessages({userMessage("q")});
  });
  // Both spellings sign as scope:tag:foo, so the message set above survives.
  apply(ConversationScope::tag("Foo"));
  runOnMain([&] {
    EXPECT_EQ(model->lastContextSignature(), "scope:tag:foo");
    EXPECT_EQ(model->messages().size(), 1u);
  });

  apply(ConversationScope::search({"  Tax  ", {5, 5, 2}}));
  runOnMain([&] {
    // The model keeps the query trimmed but in its own case; the lower-casing happens in the
    // signature alone.
    EXPECT_EQ(model->searchQueryText(), std::optional<std::string>("Tax"));
    EXPECT_EQ(model->searchResultItemIds(), (std::optional<std::vector<std::int64_t>>{{5, 2}}));
    EXPECT_EQ(model->lastContextSignature(), "scope:search:tax|5,2");
    // A search has no selection, no context text and no pinned items. Its ids are held in
    // `searchResultItemIds` instead.
    EXPECT_FALSE(model->currentSelectionSnapshot());
    EXPECT_FALSE(model->selectionContext());
    EXPECT_TRUE(model->overrideContextItemIds().empty());
    model->setMessages({userMessage("q")});
  });
  // Trimmed, lower-cased and without the repeated 5, the previous search also signs as
  // scope:search:tax|5,2, so the conversation goes on.
  apply(ConversationScope::search({"tax", {5, 2}}));
  runOnMain([&] { EXPECT_EQ(model->messages().size(), 1u); });

  apply(ConversationScope::search({" \n ", {5, 2}}));
  runOnMain([&] {
    EXPECT_FALSE(model->searchQueryText());
    EXPECT_EQ(model->lastContextSignature(), "scope:search:|5,2");
  });
  apply(ConversationScope::search({"x", {}}));
  runOnMain([&] {
    // A search without results keeps a present but empty list. That differs from no list at all,
    // which is what the help scope leaves below.
    EXPECT_EQ(model->searchResultItemIds(),
              std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{}));
  });

  apply(ConversationScope::help());
  runOnMain([&] {
    EXPECT_TRUE(model->helpModeEnabled());
    EXPECT_FALSE(model->searchResultItemIds());
    EXPECT_FALSE(model->searchQueryText());
  });
  apply(ConversationScope::all());
  runOnMain([&] { EXPECT_FALSE(model->helpModeEnabled()); });
}

TEST_F(ChatModelConversationScopeTest, AnItemBecomesItsNoteTitledFromItsFileWhenUntitled) {
  apply(ConversationScope::item(3));
  runOnMain([&] {
    // A single item fills the note and is pinned as well, while the selection text used by days,
    // dayparts and tags stays unset.
    EXPECT_EQ(model->noteContext(), std::optional<std::string>("Title: report\n\nquarterly figures"));
    EXPECT_EQ(model->overrideContextItemIds(), (std::vector<std::int64_t>{3}));
    EXPECT_FALSE(model->selectionContext());
    EXPECT_EQ(model->currentSelectionSnapshot(), TimelineSelection::item(3));
  });
  // The payload is read for the id passed in, whatever the active scope: item 1 is fetched while
  // the chat is on item 3.
  const auto payload = drive(model->noteContextPayload(1));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->title, "A");
  EXPECT_EQ(payload->context, "Title: A\n\nalpha");

  // A deleted item and an id without an item leave the chat without a note.
  for (const std::int64_t missing : {std::int64_t{5}, std::int64_t{99}}) {
    // Item 3's note and pin are still set when the loop starts, so the first pass also shows that
    // they are cleared and not left behind.
    apply(ConversationScope::item(missing));
    runOnMain([&] {
      EXPECT_FALSE(model->noteContext()) << missing;
      EXPECT_TRUE(model->overrideContextItemIds().empty()) << missing;
    });
  }
}

TEST_F(ChatModelConversationScopeTest, ADayIsTheFullTextOfItsItemsSourceBySource) {
  apply(ConversationScope::day(localDate(7, 15, 0)));
  runOnMain([&] {
    // Each item is written as a heading, a blank line, its content and a newline. A rule with
    // blank lines around it joins the items and does not follow the last one.
    EXPECT_EQ(model->selectionContext(),
              std::optional<std::string>("# A\n\nalpha\n\n\n---\n\n# B\n\nbeta\n"));
    EXPECT_EQ(model->overrideContextItemIds(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_FALSE(model->noteContext());
    EXPECT_EQ(model->currentSelectionSnapshot(), TimelineSelection::day(localDate(7, 15, 0)));
    // The order of the selected sources decides the order of the items: with b before a, item 2
    // comes ahead of item 1.
    model->setSelectedSourceNamespaces({"b", "a"});
  });
  apply(ConversationScope::day(localDate(7, 15, 0)));
  runOnMain([&] { EXPECT_EQ(model->overrideContextItemIds(), (std::vector<std::int64_t>{2, 1})); });

  // An item with neither title nor identifier gets an empty heading; an empty day gives empty text.
  apply(ConversationScope::day(localDate(9, 12, 0)));
  runOnMain([&] { EXPECT_EQ(model->selectionContext(), std::optional<std::string>("# \n\nplain\n")); });
  apply(ConversationScope::day(localDate(20, 12, 0)));
  runOnMain([&] {
    // The text is present but empty, which differs from the missing value that scopes without a
    // selection text leave.
    EXPECT_EQ(model->selectionContext(), std::optional<std::string>(""));
    EXPECT_TRUE(model->overrideContextItemIds().empty());
  });
}

TEST_F(ChatModelConversationScopeTest, ADaypartReadsItsHoursOfOneDayOldestFirst) {
  struct Case {
    std::int64_t startHour;
    std::int64_t endHour;
    std::vector<std::int64_t> ids;
  };
  // Item 4 is at 11:59, item 6 at 12:00, item 8 at 23:30 on 8 May and item 7 at 01:00 on 9 May,
  // the 25th hour after the 8th began. Item 5 is deleted, yet the hour listings give it.
  const std::vector<Case> cases = {
      {6, 11, {3, 5, 4}}, {12, 12, {6}}, {22, 30, {8}}, {9, 3, {}}, {-5, 9, {3}},
  };
  // The end hour is included: 6 to 11 takes item 4 at 11:59 but not item 6 at 12:00. Hours outside
  // the day add nothing: 22 to 30 stops before item 7 at hour 25, and -5 to 9 finds just item 3.
  // The 14:00 in the date merely names the day.
  for (const Case& each : cases) {
    apply(ConversationScope::daypart(localDate(8, 14, 0), each.startHour, each.endHour));
    runOnMain([&] {
      EXPECT_EQ(model->overrideContextItemIds(), each.ids) << each.startHour << "-" << each.endHour;
      EXPECT_TRUE(model->selectionContext()) << each.startHour << "-" << each.endHour;
    });
  }
  apply(ConversationScope::daypart(localDate(8, 14, 0), 6, 11));
  runOnMain([&] {
    // Deleted item 5 contributes its text here, between items 3 and 4, although as a single item
    // scope it gives no note.
    EXPECT_EQ(
        model->selectionContext(),
        std::optional<std::string>("# report\n\nquarterly figures\n\n\n---\n\n# Gone\n\nlost\n\n\n---\n\n"
                                   "# C\n\ngamma\n"));
  });
  apply(ConversationScope::daypart(localDate(8, 14, 0), 9, 3));
  runOnMain([&] { EXPECT_EQ(model->selectionContext(), std::optional<std::string>("")); });
}

TEST_F(ChatModelConversationScopeTest, ATagIsTheTextOfItsItemsNewestFirstPerSource) {
  apply(ConversationScope::tag("  foo "));
  runOnMain([&] {
    // Item 4 is from 8 May and item 1 from 7 May, so the newer one leads, the reverse of a
    // daypart's order.
    EXPECT_EQ(model->overrideContextItemIds(), (std::vector<std::int64_t>{4, 1}));
    EXPECT_EQ(model->selectionContext(),
              std::optional<std::string>("# C\n\ngamma\n\n\n---\n\n# A\n\nalpha\n"));
    EXPECT_EQ(model->currentSelectionSnapshot(), TimelineSelection::tag("foo"));
  });
  // A tag nobody carries is created and gives an empty context.
  apply(ConversationScope::tag("unused"));
  runOnMain([&] {
    EXPECT_EQ(model->selectionContext(), std::optional<std::string>(""));
    EXPECT_TRUE(model->overrideContextItemIds().empty());
  });
  // Applying a tag scope can write to the database: an unknown name gets a row in `tags`.
  EXPECT_EQ(testing_support::queryText(db.file(), "SELECT COUNT(*) FROM tags WHERE name = 'unused'"), "1");

  // A tag whose id cannot be had pins nothing, even one that has items.
  exec("ALTER TABLE tags RENAME TO tags_elsewhere;");
  // Leaves a note and a pin in place, so the failing tag lookup that follows has to clear them.
  // The selection still names the tag afterwards. The table stays renamed, so later steps in this
  // test could not look up tags.
  apply(ConversationScope::item(1));
  apply(ConversationScope::tag("foo"));
  runOnMain([&] {
    EXPECT_EQ(model->selectionContext(), std::optional<std::string>(""));
    EXPECT_FALSE(model->noteContext());
    EXPECT_TRUE(model->overrideContextItemIds().empty());
    EXPECT_EQ(model->currentSelectionSnapshot(), TimelineSelection::tag("foo"));
  });
}

TEST_F(ChatModelConversationScopeTest, ApplyingTheSameScopeAgainRebuildsTheContextButKeepsTheMessages) {
  apply(ConversationScope::item(1));
  runOnMain([&] {
    model->setMessages({userMessage("q")});
    model->setContextStats(ChatContextStats{});
  });
  // Changed directly in the database, so the new text can reach the note only if the second apply
  // reads the item again.
  exec("UPDATE items SET content = 'alpha two' WHERE id = 1");
  apply(ConversationScope::item(1));
  runOnMain([&] {
    EXPECT_EQ(model->messages().size(), 1u);
    // The stats go with the old context, even though the unchanged signature keeps the messages.
    EXPECT_FALSE(model->contextStats());
    EXPECT_EQ(model->noteContext(), std::optional<std::string>("Title: A\n\nalpha two"));
  });
  // Leaving the item for a search clears the note and the pins.
  apply(ConversationScope::search({"x", {1}}));
  // Item 1 is among the search results here, yet it is not pinned: results and pins are separate
  // state.
  runOnMain([&] {
    EXPECT_FALSE(model->noteContext());
    EXPECT_TRUE(model->overrideContextItemIds().empty());
  });
}

TEST_F(ChatModelConversationScopeTest, DuringAnExplicitHistoryRestoreAnApplyOnlyWritesItsLine) {
  apply(ConversationScope::item(1));
  runOnMain([&] {
    model->setMessages({userMessage("q")});
    // While the depth is raised, an apply is dropped before it touches the scope, the pins, the
    // signature or the engine. Each raise needs its matching lower, or later applies would be
    // ignored too.
    model->raiseHistoryRestoreDepth();
  });
  log.clear();
  const std::vector<std::string> lines = applyLogged(ConversationScope::items({3, 5}));
  EXPECT_TRUE(containsLine(
      lines, "[ChatModel] ignored conversation scope apply during explicit history restore: items(3,5)"));
  // Even the "stats none" lines that a repeated scope produces are absent, so the guard acts
  // before the context is cleared.
  EXPECT_TRUE(log.empty());
  runOnMain([&] {
    EXPECT_EQ(model->activeConversationScope(), ConversationScope::item(1));
    EXPECT_EQ(model->overrideContextItemIds(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(model->lastContextSignature(), "scope:item:1");
    model->lowerHistoryRestoreDepth();
  });
  // With the depth lowered the same scope goes through. Deleted item 5 stays in the signature,
  // which is made from the requested ids and not from what the database holds.
  apply(ConversationScope::items({3, 5}));
  runOnMain([&] { EXPECT_EQ(model->lastContextSignature(), "scope:items:3,5"); });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
