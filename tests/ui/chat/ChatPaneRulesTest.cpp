// The chat pane's rules without widgets: bubble widths, empty-state texts, the composer's send
// checks and edit state, the row's action choice and render form, the thinking label, which rows a
// messages update redraws, and the list's follow and the toast on a manual clock.
#include "ui/chat/ChatPaneRules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/Clock.h"
#include "platform/ManualExecutor.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

// Tests the decisions behind the chat pane as plain values and small state objects, with no widget
// built. The first tests call functions and compare their results; paneMessage supplies the
// messages, final unless told otherwise. The tests on ChatPaneTimersTest share a manual clock and
// a follower whose two callbacks count scrolls to the bottom and to the top, so a timer is checked
// by advancing the clock and reading what has changed. In the composer and timer tests the steps
// build on one another: draft, edit state, counters and elapsed time carry over to the next step.
ChatMessage paneMessage(std::string id, ChatRole role, std::string content, bool isFinal = true) {
  ChatMessage message;
  message.id = std::move(id);
  message.role = role;
  message.content = std::move(content);
  message.isFinal = isFinal;
  return message;
}

TEST(ChatPaneRulesTest, BubbleWidthFollowsThePane) {
  // Pane width, then bubble width. 32 gives 0 and 232 gives 200, the pane less 32; wider panes get
  // less than that, 408 of 600 for 632 and 700 of 1200 for 1232. A pane of 0 gives 0, not a
  // negative width.
  const std::pair<double, double> cases[] = {{32, 0},    {232, 200},  {432, 320},
                                             {632, 408}, {1232, 700}, {0, 0}};
  for (const auto& [pane, bubble] : cases) EXPECT_DOUBLE_EQ(chatMaxBubbleWidth(pane), bubble) << pane;
}

TEST(ChatPaneRulesTest, EmptyStateTextByScope) {
  const std::string library = "Ask tessaro about anything in your library.";
  EXPECT_EQ(chatEmptyStateText(ChatSessionContextType::all), library);
  EXPECT_EQ(chatEmptyStateText(ChatSessionContextType::unknown), library);
  EXPECT_EQ(chatEmptyStateText(ChatSessionContextType::search),
            "Chat is scoped to your filtered results. Ask tessaro to synthesize them.");
  // Only equality is checked here, so the shared text may change as long as both scopes keep the
  // same one.
  EXPECT_EQ(chatEmptyStateText(ChatSessionContextType::day),
            chatEmptyStateText(ChatSessionContextType::daypart));
  EXPECT_EQ(chatEmptyStateText(ChatSessionContextType::help), "Ask me anything about using tessaro.");
}

TEST(ChatPaneRulesTest, ABlankDraftSendsNothingAndStaysAsItIs) {
  ChatComposerState composer;
  composer.setDraft("  \n\t ");
  EXPECT_FALSE(composer.canSend(false));
  EXPECT_EQ(composer.submit({}, false, false), std::nullopt);
  EXPECT_EQ(composer.draft(), "  \n\t ");

  composer.setDraft(" hi ");
  EXPECT_TRUE(composer.canSend(false));
  EXPECT_FALSE(composer.canSend(true)) << "no Send while input is disabled";
  EXPECT_EQ(composer.submit({}, true, false), std::nullopt) << "nothing while an answer is produced";
  EXPECT_EQ(composer.submit({}, false, true), std::nullopt);
  // Refused submissions leave the outer spaces in the draft; the trimming shows only in the text
  // handed over by the accepted one, after which the draft is empty.
  EXPECT_EQ(composer.draft(), " hi ");
  using Submission = ChatComposerState::Submission;
  EXPECT_EQ(composer.submit({}, false, false), (Submission{Submission::Kind::send, "hi"}));
  EXPECT_EQ(composer.draft(), "");
}

TEST(ChatPaneRulesTest, EditingTheLastPromptEditsItUnlessTheConversationWasReplaced) {
  using Submission = ChatComposerState::Submission;
  // The last prompt is u2, although a2 follows it: an answer after a prompt does not stop it from
  // being edited.
  const std::vector<ChatMessage> conversation = {
      paneMessage("u1", ChatRole::user, "first"), paneMessage("a1", ChatRole::assistant, "answer"),
      paneMessage("u2", ChatRole::user, "second"), paneMessage("a2", ChatRole::assistant, "answer")};
  ChatComposerState composer;
  composer.beginEdit(conversation[2]);
  EXPECT_EQ(composer.draft(), "second");
  EXPECT_EQ(composer.editingMessageId(), "u2");
  composer.setDraft(" second, better \n");
  EXPECT_EQ(composer.submit(conversation, false, false),
            (Submission{Submission::Kind::editLastPrompt, "second, better"}));
  EXPECT_EQ(composer.editingMessageId(), std::nullopt);

  // Replaced meanwhile: the edited id is no longer the last prompt, so it is a new prompt.
  composer.beginEdit(conversation[2]);
  const std::vector<ChatMessage> replaced = {paneMessage("u9", ChatRole::user, "other")};
  // beginEdit put the old text back in the draft, so that text goes out as a new prompt, and the
  // edit state ends with it.
  EXPECT_EQ(composer.submit(replaced, false, false), (Submission{Submission::Kind::send, "second"}));
  EXPECT_EQ(composer.editingMessageId(), std::nullopt);

  // A blank draft keeps the edit state; a new chat clears it.
  composer.beginEdit(conversation[2]);
  composer.setDraft("");
  EXPECT_EQ(composer.submit(conversation, false, false), std::nullopt);
  EXPECT_EQ(composer.editingMessageId(), "u2");
  composer.reset();
  EXPECT_EQ(composer.draft(), "");
  EXPECT_EQ(composer.editingMessageId(), std::nullopt);
}

TEST(ChatPaneRulesTest, RowActionsAndRenderForm) {
  using Copy = ChatMessageRowActions::Copy;
  // The marker in this prompt does not earn it a copy menu; below, the same marker in an answer
  // does.
  const ChatMessage prompt = paneMessage("u", ChatRole::user, "**x** [#1]");
  EXPECT_EQ(ChatMessageRowActions::of(prompt, false, true),
            (ChatMessageRowActions{true, true, Copy::button, "Copy prompt"}));
  EXPECT_EQ(ChatMessageRowActions::of(prompt, false, false),
            (ChatMessageRowActions{true, false, Copy::button, "Copy prompt"}));
  EXPECT_EQ(ChatMessageRowActions::of(paneMessage("a", ChatRole::assistant, "See [#1]."), false, false),
            (ChatMessageRowActions{true, false, Copy::menu, "Copy assistant response"}));
  EXPECT_EQ(ChatMessageRowActions::of(paneMessage("a", ChatRole::assistant, "No markers."), false, false),
            (ChatMessageRowActions{true, false, Copy::button, "Copy assistant response"}));
  EXPECT_FALSE(ChatMessageRowActions::of(paneMessage("a", ChatRole::assistant, "See [#1]."), true, false)
                   .showsActionRow);

  // Each refusal below differs from this accepted call in one argument, so each argument is shown
  // to matter.
  EXPECT_TRUE(ChatRenderPolicy::shouldRenderMarkdown(ChatRole::assistant, true, false));
  EXPECT_FALSE(ChatRenderPolicy::shouldRenderMarkdown(ChatRole::assistant, false, false));
  EXPECT_FALSE(ChatRenderPolicy::shouldRenderMarkdown(ChatRole::assistant, true, true));
  EXPECT_FALSE(ChatRenderPolicy::shouldRenderMarkdown(ChatRole::user, true, false));
}

TEST(ChatPaneRulesTest, ThinkingLabels) {
  const ChatThinkingPresentation collecting =
      ChatThinkingPresentation::of({ChatThinkingState::CollectingContext{}});
  EXPECT_EQ(collecting,
            (ChatThinkingPresentation{"Collecting relevant data\u2026", "collecting", std::nullopt}));
  EXPECT_EQ(ChatThinkingPresentation::of({ChatThinkingState::PreparingFinalResponse{}}),
            (ChatThinkingPresentation{"Preparing final response\u2026", "preparing", std::nullopt}));
  // An empty string, not nullopt: the two states above have no reasoning at all, this one has
  // reasoning with no text in it.
  EXPECT_EQ(ChatThinkingPresentation::of({ChatThinkingState::Thought{"t", ""}}),
            (ChatThinkingPresentation{"Thinking", "streaming", std::string()}))
      << "an empty reasoning still has its place";
}

TEST(ChatPaneRulesTest, RenderKeyTellsWhichRowsChanged) {
  ChatMessage answer = paneMessage("a", ChatRole::assistant, "text", false);
  ChatThinkingStates states;
  const ChatRowRenderKey before = ChatRowRenderKey::of(answer, states);
  answer.timestamp += 5s;
  EXPECT_EQ(ChatRowRenderKey::of(answer, states), before) << "the time is not drawn";
  answer.isFinal = true;
  EXPECT_NE(ChatRowRenderKey::of(answer, states), before);
  // Each change is undone before the next, so a differing key has one cause; the shifted timestamp
  // may stay, since it was just shown not to count.
  answer.isFinal = false;
  answer.citations.push_back(ChatCitation{1, 42, "Item", std::nullopt});
  EXPECT_NE(ChatRowRenderKey::of(answer, states), before);
  answer.citations.clear();
  states.byMessageId["a"] = ChatThinkingState{ChatThinkingState::PreparingFinalResponse{}};
  EXPECT_NE(ChatRowRenderKey::of(answer, states), before);
}

class ChatPaneTimersTest : public testing::Test {
 protected:
  platform::ManualExecutor manual;
  platform::ManualClock clock{manual};
  int bottoms = 0;
  int tops = 0;
  // Declared last, as it uses the clock and executor above and its callbacks write to the
  // counters.
  ChatScrollFollower follower{clock, manual.executor(), {[this] { ++bottoms; }, [this] { ++tops; }}};
};

TEST_F(ChatPaneTimersTest, TheListFollowsAStreamAfterAPauseUntilTheUserScrolls) {
  std::vector<ChatMessage> messages = {paneMessage("u", ChatRole::user, "q"),
                                       paneMessage("a", ChatRole::assistant, "", false)};
  follower.update(messages);
  EXPECT_EQ(bottoms, 1) << "a list with messages appears at its bottom";
  clock.advance(250ms);
  EXPECT_EQ(bottoms, 2);

  // Updates 100 ms apart keep postponing the follow.
  for (const char* text : {"a", "ab", "abc"}) {
    messages.back().content = text;
    follower.update(messages);
    clock.advance(100ms);
  }
  EXPECT_EQ(bottoms, 2);
  // The last update came at 200 ms on the loop's own time, which now stands at 300, so the follow
  // is due at 450. Without the postponing, the first update's follow would have run at 250.
  clock.advance(150ms);
  EXPECT_EQ(bottoms, 3) << "250 ms after the last update";

  // Scrolled by hand: streaming no longer moves the list, even a follow already pending.
  messages.back().content = "abcd";
  follower.update(messages);
  follower.userPositionedList();
  clock.advance(1s);
  messages.back().content = "abcde";
  follower.update(messages);
  clock.advance(1s);
  EXPECT_EQ(bottoms, 3);
  EXPECT_FALSE(follower.hasPendingScroll());

  // The next message jumps to the bottom and following resumes.
  messages.push_back(paneMessage("u2", ChatRole::user, "again"));
  follower.update(messages);
  EXPECT_EQ(bottoms, 4);
  EXPECT_FALSE(follower.isPositionedByUser());

  // Emptied: back to the top, no follow.
  clock.advance(1s);
  // Taken after the one-second pause, so the follow started by the new message is already counted
  // and cannot be mistaken for one started by the emptying.
  const int before = bottoms;
  follower.update({});
  clock.advance(1s);
  EXPECT_EQ(tops, 1);
  EXPECT_EQ(bottoms, before);
}

TEST_F(ChatPaneTimersTest, HidingCancelsThePendingFollow) {
  std::vector<ChatMessage> messages = {paneMessage("a", ChatRole::assistant, "x", false)};
  follower.update(messages);
  // Without a follow waiting, the cancel below would prove nothing.
  ASSERT_TRUE(follower.hasPendingScroll());
  follower.cancel();
  clock.advance(1s);
  // The one scroll is the immediate one on the first update.
  EXPECT_EQ(bottoms, 1);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(ChatPaneTimersTest, TheToastStaysUntilOnePointTwoSecondsAfterTheLastCopy) {
  std::vector<bool> changes;
  ChatLinkCopiedToast toast(clock, manual.executor(), [&](bool visible) { changes.push_back(visible); });
  toast.show();
  clock.advance(1s);
  toast.show();
  // The second show moves the hiding from 1200 ms to 2200; this stops at 2199, and the next
  // millisecond reaches it. The list of changes holds one true, as showing a visible toast again
  // reports nothing.
  clock.advance(1199ms);
  EXPECT_TRUE(toast.isVisible());
  clock.advance(1ms);
  EXPECT_FALSE(toast.isVisible());
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));

  toast.show();
  toast.cancel();
  clock.advance(5s);
  EXPECT_TRUE(toast.isVisible()) << "a cancelled hide leaves the toast alone";
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
