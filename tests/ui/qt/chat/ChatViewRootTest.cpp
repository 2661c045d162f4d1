// The chat pane's widgets over a real view adapter and chat model on a scripted engine, a manual
// clock, a recording opener and a private notice centre: header, rows, thinking bubble, composer
// keys, sending and editing, the list's scrolling, the toast, links and images of answers.
#include "ui/qt/chat/ChatViewRoot.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/qt/QtLoopTestSupport.h"
#include "core/net/OpenableWebAddress.h"
#include "core/net/Url.h"
#include "database/ItemNotifications.h"
#include "sources/coordinator/ScriptedPanels.h"
#include "support/ChatTestCollaborators.h"
#include "support/LocalHttpServer.h"
#include "ui/ItemOpening.h"
#include "ui/chat/ChatHistoryWorld.h"
#include "ui/chat/ChatLinkFakes.h"
#include "ui/chat/ChatViewAdapterServices.h"
#include "ui/qt/IconButtonChecks.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/chat/AutoGrowingTextEditor.h"
#include "ui/qt/chat/ChatHistorySheet.h"
#include "ui/qt/chat/ChatMessageRow.h"
#include "ui/qt/chat/ChatThinkingBubble.h"
#include "ui/qt/chat/CitationMarkdownTextView.h"
#include "ui/qt/markdown/MissingImage.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

// The model with its state setters open to the test.
class PaneChatModel final : public ChatModel {
 public:
  using ChatModel::ChatModel;
  using ChatModel::setLoading;
  using ChatModel::setMessages;
  using ChatModel::setThinkingState;
  using ChatModel::updateAssistantMessage;
  using ChatModel::updateChatContextItems;
};

// Pass isFinal as false for an answer that is still streaming. The citations stay empty here, so a
// test that needs them fills them in on the returned message.
ChatMessage paneRowMessage(std::string id, ChatRole role, std::string content, bool isFinal = true) {
  ChatMessage message;
  message.id = std::move(id);
  message.role = role;
  message.content = std::move(content);
  message.isFinal = isFinal;
  return message;
}

// The constructor builds the model and the adapter, but the pane appears only with show(). Tests
// of single rows or link views skip show() and use makeRow() or build the view themselves with
// rowServices. Work queued on the executor runs only when a test drives it, and time passes only
// through clock, so each step can be checked at an exact moment.
class ChatViewRootTest : public testing::Test {
 protected:
  ChatViewRootTest() {
    testing_support::qtApplication();
    // Stored before the model and the adapter are built, so that both find a current set from
    // their first read on.
    db.defaults().setString("dataSets.currentSetId", "A");
    runOnMain([&] {
      ChatModel::Collaborators collaborators = testing_support::chatModelCollaborators(
          engine, db.db(), readiness, center, clock, main, manual.executor());
      model = std::make_shared<PaneChatModel>(std::move(collaborators));
      ChatViewAdapter::Services services =
          testing_support::chatViewAdapterServices(db.db(), center, pasteboard, db.defaults(), clock, main);
      adapter = std::make_unique<ChatViewAdapter>(model, services);
    });
    // Only a notice with a JSON payload is recorded. The size of selected therefore counts the
    // selections made, and the link tests rely on that count staying put when nothing should
    // happen.
    selections = center.addObserver(std::string(quorvelChatSelectItemInTimeline),
                                    [this](const platform::Notification& notice) {
                                      if (const auto* payload = notice.payloadAs<nlohmann::json>())
                                        selected.push_back(*payload);
                                    });
  }
  ~ChatViewRootTest() override {
    runOnMain([&] {
      // The pane was built on a reference to the adapter, and the adapter on the model, so they go
      // in the reverse order of their making, in a main queue job like the one that made them.
      pane.reset();
      adapter.reset();
      model.reset();
    });
    // Work that was queued during the teardown runs now, while the clock, the database and the
    // other members are still alive. Members are destroyed only after this body ends.
    manual.runUntilIdle();
    // Deletions asked for with deleteLater() wait for an event loop that the tests never enter, so
    // this event type has to be sent by name.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // An ASSERT leaves only the function it stands in. One that fails inside fn ends that job, and
  // the test goes on after the runOnMain() call, so later lines must not count on what the job was
  // meant to check.
  void runOnMain(const std::function<void()>& fn) {
    ASSERT_TRUE(testing_support::runJobOnMainQueue(manual, main, fn));
  }
  // The executor runs first so that its results reach Qt, then Qt's events are delivered, and the
  // executor runs once more because their handlers may have queued new work. The clock is not
  // moved: a test that waits for a timer calls clock.advance() itself.
  void settle() {
    manual.runUntilIdle();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    manual.runUntilIdle();
  }
  CitationMarkdownTextView::Services linkServices() { return {center, opening, lookup, main.executor()}; }
  // The default width matters: the scrolling test expects a pane 432 wide to allow bubbles of 320.
  // The closing settle() lets the layout and the first updates finish before a test looks at the
  // widgets.
  void show(int width = 432, int height = 500) {
    runOnMain([&] {
      ChatHistorySheetModel::Services history;
      history.defaults = &db.defaults();
      history.notifications = &center;
      history.clock = &clock;
      history.mainQueue = &main;
      // The history sheet is offered no data sets at all, so opening it needs nothing more from
      // the test.
      history.listSets = []() -> asio::awaitable<std::vector<SetManager::DataSet>> {
        co_return std::vector<SetManager::DataSet>{};
      };
      pane = std::make_unique<ChatViewRoot>(
          *adapter, ChatViewRoot::Services{linkServices(), clock, main, history, &alerts});
      pane->resize(width, height);
      pane->show();
    });
    settle();
  }
  // Replaces the whole conversation rather than adding to it, so a test that wants one more
  // message passes the old ones too. The rows and the scroll position have caught up when this
  // returns.
  void setMessages(std::vector<ChatMessage> messages) {
    runOnMain([&] { model->setMessages(std::move(messages)); });
    settle();
  }
  // A row on its own, without a pane around it. The fixed width of 500 makes its placement
  // measurable: a bubble of at most 320 set flush right starts at 180 or beyond, one set left
  // starts at 0.
  std::unique_ptr<ChatMessageRow> makeRow(ChatMessageRow::Fields fields) {
    auto row = std::make_unique<ChatMessageRow>(std::move(fields), rowServices);
    row->resize(500, 200);
    row->show();
    return row;
  }
  // A button without a menu gives an empty list, so comparing with the expected texts fails
  // cleanly instead of reading through a null menu.
  static QStringList menuTexts(QToolButton* button) {
    QStringList texts;
    if (button->menu() != nullptr) {
      for (QAction* action : button->menu()->actions()) texts << action->text();
    }
    return texts;
  }

  // As a desktop without an icon theme shows the chat.
  testing_support::EmptyIconTheme noTheme;
  // Has to stay above main and clock, which are built from it and must be gone before it is.
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  InMemoryPasteboard pasteboard;
  testing_support::TestDatabase db;
  testing_support::HistoryWorldReadiness readiness;
  // Shared with the model, so what the model asks of the engine can be read here afterwards in
  // calls, userMessages and streamRequests.
  std::shared_ptr<testing_support::HistoryWorldEngine> engine =
      std::make_shared<testing_support::HistoryWorldEngine>();
  std::shared_ptr<PaneChatModel> model;
  std::unique_ptr<ChatViewAdapter> adapter;
  testing_support::ScriptedAlerts alerts;
  testing_support::ChatRecordingOpening opening;
  testing_support::ChatNoItemLookup lookup;
  // Built from center, opening, lookup and main, so it has to be declared below all four. It holds
  // the same parts as linkServices(), which the pane gets.
  CitationMarkdownTextView::Services rowServices{center, opening, lookup, main.executor()};
  platform::NotificationCenter::Observation selections;
  std::vector<nlohmann::json> selected;
  // Null until show() has run.
  std::unique_ptr<ChatViewRoot> pane;
};

TEST_F(ChatViewRootTest, HeaderControlsTheirHelpAndTheLinkToast) {
  show();
  EXPECT_EQ(testing_support::undrawnIconButtons(*pane), std::vector<std::string>{});
  runOnMain([&] {
    // isHidden() tells whether this widget itself was hidden, whatever its parents do, while
    // isVisible() also needs every parent to be on screen. The toast checks below use isVisible()
    // because there the pane is shown.
    EXPECT_TRUE(pane->contextPill()->isHidden()) << "no caption, no pill";
    EXPECT_EQ(pane->newChatButton()->toolTip(), "New chat");
    EXPECT_EQ(pane->exportButton()->toolTip(), "Export chat as Markdown");
    EXPECT_EQ(menuTexts(pane->exportButton()), (QStringList{"Export Chat", "Export Chat with Sources"}));
    EXPECT_EQ(pane->copyLinkButton()->toolTip(), "Copy chat link");
    EXPECT_FALSE(pane->copyLinkButton()->isEnabled()) << "no session, no link";
    EXPECT_EQ(pane->copyButton()->toolTip(), "Copy chat");
    EXPECT_EQ(pane->copyButton()->menu(), nullptr) << "nothing to strip: one plain button";
    EXPECT_EQ(pane->historyButton()->toolTip(), "Open chat history");
    adapter->setHistoryPresentationDisabledReason(std::string("Loading the timeline\u2026"));
    EXPECT_FALSE(pane->historyButton()->isEnabled());
    // Qt guesses whether a tool tip is rich text, so a reason handed in as data is expected in its
    // plainTextToolTip() form, unlike the fixed help texts above.
    EXPECT_EQ(pane->historyButton()->toolTip(), plainTextToolTip("Loading the timeline\u2026"));
    adapter->setContext("Chatting with: Library", ChatSessionContextType::all);
    EXPECT_FALSE(pane->contextPill()->isHidden());
    EXPECT_EQ(pane->contextPill()->text(), "Chatting with: Library");

    // Without a link a copy shows no toast.
    pane->copyCurrentChatSessionLink();
    EXPECT_FALSE(pane->linkCopiedToast()->isVisible());
    // Gives the model what it lacked for a link. It has to come before the click, because click()
    // on a disabled button does nothing.
    model->updateChatContextItems({}, 42, {}, {}, {});
    EXPECT_TRUE(pane->copyLinkButton()->isEnabled());
    pane->copyLinkButton()->click();
    EXPECT_TRUE(pane->linkCopiedToast()->isVisible());
    EXPECT_EQ(pane->linkCopiedToast()->text(), "Link to chat copied");
    EXPECT_NE(pasteboard.string(), std::nullopt);
  });
  // The second click comes 1000 ms after the first and starts the 1200 ms of the toast anew. The
  // first countdown would have ended at 1200 ms, yet the toast is still there at 2199 ms and goes
  // at 2200 ms.
  clock.advance(1s);
  runOnMain([&] { pane->copyLinkButton()->click(); });
  clock.advance(1199ms);
  runOnMain([&] { EXPECT_TRUE(pane->linkCopiedToast()->isVisible()); });
  clock.advance(1ms);
  runOnMain([&] { EXPECT_FALSE(pane->linkCopiedToast()->isVisible()); });

  // Hiding the pane drops both timers.
  setMessages({paneRowMessage("a", ChatRole::assistant, "x", false)});
  runOnMain([&] {
    pane->copyLinkButton()->click();
    EXPECT_TRUE(pane->toastState().hasPendingHide());
    // The toast was copied a moment ago and its hide is still pending, so this shows that hiding
    // the pane cancels the timer rather than letting it run out.
    pane->hide();
    EXPECT_FALSE(pane->toastState().hasPendingHide());
    EXPECT_FALSE(pane->scrollFollower().hasPendingScroll());
  });
}

TEST_F(ChatViewRootTest, CopyControlBecomesAMenuForAnswersWithCitations) {
  show();
  setMessages(
      {paneRowMessage("u", ChatRole::user, "q"), paneRowMessage("a", ChatRole::assistant, "See [#1].")});
  // The marker in the text is enough for the menu: the answer carries no citation records of its
  // own.
  runOnMain([&] {
    EXPECT_EQ(menuTexts(pane->copyButton()), (QStringList{"Copy without citations", "Copy with citations"}));
    pane->copyButton()->menu()->actions().at(0)->trigger();
    // The space before the marker goes with it, so "See [#1]." becomes "See." and not "See .".
    EXPECT_EQ(pasteboard.string().value_or(""), "## Prompt\nq\n\n## Response\nSee.");
  });
}

TEST_F(ChatViewRootTest, EmptyStatesDisabledReasonAndStatusLine) {
  show();
  runOnMain([&] {
    EXPECT_FALSE(pane->emptyStateLabel()->isHidden());
    EXPECT_EQ(pane->emptyStateLabel()->text(), "Ask tessaro about anything in your library.");
    adapter->setContext("Chatting with: Search", ChatSessionContextType::search);
    EXPECT_EQ(pane->emptyStateLabel()->text(),
              "Chat is scoped to your filtered results. Ask tessaro to synthesize them.");
    model->setLoading(true);
    EXPECT_TRUE(pane->emptyStateLabel()->isHidden()) << "loading: no text";
    EXPECT_FALSE(pane->stopButton()->isHidden());
    EXPECT_TRUE(pane->sendButton()->isHidden());
    EXPECT_EQ(pane->stopButton()->toolTip(), "Stop");
    model->setLoading(false);

    adapter->setInputDisabled(std::string("Add an API key to chat."));
    // Found by type alone, so a second stacked widget inside the pane could be picked up here
    // instead.
    auto* stack = pane->findChild<QStackedWidget*>();
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->currentWidget(), pane->disabledReasonLabel());
    EXPECT_EQ(pane->disabledReasonLabel()->text(), "Add an API key to chat.");
    EXPECT_TRUE(pane->composer()->isReadOnly()) << "read-only, still selectable";
    EXPECT_TRUE(pane->composer()->isEnabled());
    // setText() works on a read-only editor too. With a real draft in place, the send button can
    // be disabled only because the input is, not because there is nothing to send.
    pane->composer()->setText("hello");
    EXPECT_FALSE(pane->sendButton()->isEnabled());
    adapter->setInputDisabled(std::nullopt);
    EXPECT_NE(stack->currentWidget(), pane->disabledReasonLabel());
  });
}

TEST_F(ChatViewRootTest, ComposerKeysAndSending) {
  show();
  runOnMain([&] {
    AutoGrowingTextEditor* composer = pane->composer();
    EXPECT_EQ(composer->placeholderText(), "Type a message");
    EXPECT_EQ(composer->accessibleName(), "ui.chat.input");
    EXPECT_EQ(composer->height(), composer->heightForLines(1));
    QTest::keyClicks(composer, "   ");
    EXPECT_FALSE(pane->sendButton()->isEnabled());
    QTest::keyClick(composer, Qt::Key_Return);
    EXPECT_EQ(composer->text(), "   ") << "a blank draft stays";

    composer->selectAll();
    QTest::keyClicks(composer, "a");
    // Alt and Shift each turn Return into a line break, which makes the three lines counted below.
    QTest::keyClick(composer, Qt::Key_Return, Qt::AltModifier);
    QTest::keyClicks(composer, "b");
    QTest::keyClick(composer, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(composer, "c");
    EXPECT_EQ(composer->text(), "a\nb\nc");
    EXPECT_EQ(composer->height(), composer->heightForLines(3));
    // Six more breaks on top of three lines make nine, well past the limit, so the height has to
    // stop at six.
    for (int line = 0; line < 6; ++line) QTest::keyClick(composer, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(composer->height(), composer->heightForLines(6)) << "six lines at most, then it scrolls";
    composer->selectAll();
    QTest::keyClicks(composer, "hello ");

    // While an input method composes, Return belongs to it.
    QInputMethodEvent composing(QStringLiteral("ka"), {});
    // The "ka" is only preedit text and not yet part of the draft. A Return that got through here
    // would send "hello" too early, which the empty userMessages rules out.
    QCoreApplication::sendEvent(composer, &composing);
    QTest::keyClick(composer, Qt::Key_Return);
    EXPECT_TRUE(engine->userMessages.empty());
    QInputMethodEvent committed;
    // An empty commit ends the composition and discards "ka", so the draft is "hello " again and
    // Return belongs to the composer once more.
    committed.setCommitString(QString());
    QCoreApplication::sendEvent(composer, &committed);

    EXPECT_TRUE(pane->sendButton()->isEnabled());
    // The Enter key of the number pad arrives as its own key code with its own modifier, and it
    // has to submit just as Return does.
    QTest::keyClick(composer, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(composer->text(), "") << "Return submits and inserts nothing";
  });
  settle();
  // Sending goes on through queued work, so the test drives the executor until the request shows
  // up instead of expecting it at once.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return !engine->streamRequests.empty(); }));
  ASSERT_EQ(engine->streamRequests.size(), 1u);
  // The draft was "hello " with a space at the end, which is trimmed before sending.
  EXPECT_EQ(engine->streamRequests[0].text, "hello");
}

TEST_F(ChatViewRootTest, EditingTheLastPromptAndANewChat) {
  show();
  setMessages(
      {paneRowMessage("u1", ChatRole::user, "first"), paneRowMessage("a1", ChatRole::assistant, "one"),
       paneRowMessage("u2", ChatRole::user, "second"), paneRowMessage("a2", ChatRole::assistant, "two")});
  runOnMain([&] {
    ASSERT_EQ(pane->rows().size(), 4u);
    EXPECT_EQ(pane->rows()[0]->editButton(), nullptr) << "only the last prompt can be edited";
    QToolButton* edit = pane->rows()[2]->editButton();
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->toolTip(), "Edit last prompt");
    edit->click();
    EXPECT_EQ(pane->composer()->text(), "second");
    EXPECT_EQ(pane->composerState().editingMessageId(), "u2");
  });
  settle();
  runOnMain([&] {
    // A widget has focus only in an active window, and not every test platform activates one, so
    // an inactive pane passes as well.
    EXPECT_TRUE(pane->composer()->hasFocus() || !pane->isActiveWindow());
    pane->composer()->selectAll();
    QTest::keyClicks(pane->composer(), " second, better ");
    pane->sendButton()->click();
    // The edit state ends with the click itself, before the engine has seen the request.
    EXPECT_EQ(pane->composerState().editingMessageId(), std::nullopt);
  });
  settle();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return !engine->streamRequests.empty(); }));
  // An edited prompt replaces the old turn, so the engine must be told to delete that turn. The
  // search shows only that the call was made, not when.
  EXPECT_NE(std::find(engine->calls.begin(), engine->calls.end(), "deleteTurnsFromLastUser"),
            engine->calls.end());
  EXPECT_EQ(engine->streamRequests.back().text, "second, better");

  // An edit, then a new chat: the draft and the edit state go.
  runOnMain([&] {
    // Loading is ended by hand so that the next edit does not depend on how far the scripted
    // answer got.
    model->setLoading(false);
    ASSERT_FALSE(pane->rows().empty());
    // The resend has changed the rows, so the one to click is found by its edit button rather than
    // by a fixed index.
    for (ChatMessageRow* row : pane->rows()) {
      if (row->editButton() != nullptr) row->editButton()->click();
    }
    EXPECT_TRUE(pane->composerState().editingMessageId().has_value());
    // The checks follow in the same job without settle(), so the draft and the edit state have to
    // be cleared before this call returns.
    adapter->handleStartNewChat();
    EXPECT_EQ(pane->composer()->text(), "");
    EXPECT_EQ(pane->composerState().editingMessageId(), std::nullopt);
  });
}

TEST_F(ChatViewRootTest, RowsByRoleAndState) {
  ChatMessageRow::Fields prompt;
  prompt.message = paneRowMessage("u", ChatRole::user, "**x**");
  prompt.maxBubbleWidth = 320;
  prompt.isLastUserMessage = true;
  // The button is still made, only greyed out. For an answer editButton() is null instead.
  prompt.isEditingDisabled = true;
  std::vector<bool> copies;
  // Records the choice passed with each copy: true keeps the citations, false strips them.
  prompt.onCopy = [&](bool include) { copies.push_back(include); };
  auto user = makeRow(prompt);
  EXPECT_EQ(user->contentKind(), ChatMessageRow::ContentKind::plainText);
  EXPECT_EQ(user->plainTextLabel()->text(), "**x**");
  EXPECT_GT(user->bubble()->x(), 100) << "prompts sit on the right";
  EXPECT_LE(user->bubble()->width(), 320);
  ASSERT_NE(user->editButton(), nullptr);
  // Without an icon theme the actions show the program's icons.
  EXPECT_TRUE(testing_support::drawsPixels(user->editButton()->icon()));
  EXPECT_TRUE(testing_support::drawsPixels(user->copyButton()->icon()));
  EXPECT_EQ(user->copyButton()->toolButtonStyle(), Qt::ToolButtonIconOnly);
  EXPECT_EQ(testing_support::undrawnIconButtons(*user), std::vector<std::string>{});
  EXPECT_FALSE(user->editButton()->isEnabled()) << "greyed out while editing is disabled";
  EXPECT_EQ(user->copyButton()->toolTip(), "Copy prompt");
  user->copyButton()->click();
  // A plain click without a menu passes true, as there is nothing to strip.
  EXPECT_EQ(copies, std::vector<bool>{true});

  ChatMessageRow::Fields streaming;
  streaming.message =
      paneRowMessage("a", ChatRole::assistant, "**x** and a long streamed answer that wraps", false);
  streaming.maxBubbleWidth = 200;
  streaming.onCopy = prompt.onCopy;
  auto answer = makeRow(streaming);
  EXPECT_EQ(answer->bubble()->x(), 0) << "answers sit on the left";
  EXPECT_LE(answer->bubble()->width(), 200) << "never wider than allowed";
  EXPECT_EQ(answer->plainTextLabel()->text(), "**x** and a long streamed answer that wraps")
      << "raw while streaming";
  EXPECT_EQ(answer->editButton(), nullptr);
  EXPECT_EQ(answer->copyButton()->menu(), nullptr);
  EXPECT_EQ(answer->copyButton()->toolTip(), "Copy assistant response");

  // Final, with a marker: formatted, citation links, and the two-item menu.
  streaming.message.content = "**x** see [#1]";
  streaming.message.isFinal = true;
  // Marker 1 stands for item 42. The link checked below carries the item's id, not the number of
  // the marker.
  streaming.message.citations = {ChatCitation{1, 42, "Item", std::nullopt}};
  // The same row changes from raw text to formatted text in place, without being made anew.
  answer->setFields(streaming);
  EXPECT_EQ(answer->contentKind(), ChatMessageRow::ContentKind::citationText);
  CitationMarkdownTextView* view = answer->citationView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->document()->toPlainText().left(1), "x") << "the Markdown is formatted";
  EXPECT_TRUE(view->document()->toHtml().contains("quorvel-chat-citation://citation/42"));
  EXPECT_EQ(menuTexts(answer->copyButton()), (QStringList{"Copy without citations", "Copy with citations"}));
  answer->copyButton()->menu()->actions().at(0)->trigger();
  answer->copyButton()->menu()->actions().at(1)->trigger();
  // The first true is left from the prompt's copy, because both rows share one callback. The menu
  // adds false and then true.
  EXPECT_EQ(copies, (std::vector<bool>{true, false, true}));

  // In work: the thinking bubble and no action row, whatever the content.
  streaming.thinkingState = ChatThinkingState{ChatThinkingState::Thought{"t", "line one\nline two"}};
  answer->setFields(streaming);
  EXPECT_EQ(answer->contentKind(), ChatMessageRow::ContentKind::thinking);
  EXPECT_EQ(answer->actionRow(), nullptr);
  // This pointer is used again after the next setFields(), so the row has to keep its bubble when
  // one thought follows another.
  ChatThinkingBubble* thinking = answer->thinkingBubble();
  EXPECT_EQ(thinking->statusLabel()->text(), "Thinking");
  EXPECT_FALSE(thinking->thoughtLabel()->isHidden());
  EXPECT_EQ(thinking->thoughtLabel()->text(), "line one\nline two");
  EXPECT_LE(thinking->thoughtLabel()->maximumHeight(), 260);
  std::string many;
  // Thirty lines go in and at most 18 may be shown. Lines are counted as breaks plus one, so 17
  // breaks are the most that pass.
  for (int line = 0; line < 30; ++line) many += "l" + std::to_string(line) + "\n";
  streaming.thinkingState = ChatThinkingState{ChatThinkingState::Thought{"t", many}};
  answer->setFields(streaming);
  EXPECT_LE(thinking->thoughtLabel()->text().count('\n') + 1, 18);
  // These two states bring no thought, so the label that showed the earlier one has to be hidden
  // again.
  for (const auto& [state, text] : std::vector<std::pair<ChatThinkingState, QString>>{
           {{ChatThinkingState::CollectingContext{}}, QStringLiteral("Collecting relevant data\u2026")},
           {{ChatThinkingState::PreparingFinalResponse{}},
            QStringLiteral("Preparing final response\u2026")}}) {
    streaming.thinkingState = state;
    answer->setFields(streaming);
    EXPECT_EQ(answer->thinkingBubble()->statusLabel()->text(), text);
    EXPECT_TRUE(answer->thinkingBubble()->thoughtLabel()->isHidden());
  }
}

TEST_F(ChatViewRootTest, LinksInAnswersOpenOnlyWhatIsSafe) {
  CitationMarkdownTextView view("See [#1] and [site](https://a.example).",
                                {ChatCitation{1, 42, "Item", std::nullopt}},
                                std::string(quorvelChatSelectItemInTimeline), rowServices);
  view.activateLink(QUrl("quorvel-chat-citation://citation/42"), Qt::NoModifier);
  // A plain click posts the selection notice, while Alt or Control opens the item through opening.
  // That is why selected stays at one entry while items grows to two.
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0], (nlohmann::json{{"itemId", 42}}));
  view.activateLink(QUrl("quorvel-chat-citation://citation/42"), Qt::AltModifier);
  view.activateLink(QUrl("quorvel-chat-citation://citation/42"), Qt::ControlModifier);
  EXPECT_EQ(opening.items, (std::vector<std::int64_t>{42, 42}));
  view.activateLink(QUrl("https://a.example"), Qt::NoModifier);
  EXPECT_EQ(opening.addresses, std::vector<std::string>{"https://a.example"});
  // None of these is a web address or a citation, so they must be ignored with and without Alt.
  // The three counts after the loop would show one that got through.
  for (const char* address : {"file:///etc/passwd", "tessaro://chat?session=1", "javascript:x"}) {
    view.activateLink(QUrl(address), Qt::NoModifier);
    view.activateLink(QUrl(address), Qt::AltModifier);
  }
  EXPECT_EQ(opening.addresses.size(), 1u);
  EXPECT_EQ(opening.items.size(), 2u);
  EXPECT_EQ(selected.size(), 1u);

  // A real click on the citation in the page.
  view.resize(400, 100);
  // The page has to be laid out before cursorRect() can tell where the citation stands.
  view.show();
  const QTextDocument* page = view.document();
  const int at = page->toPlainText().indexOf("#1");
  ASSERT_GE(at, 0);
  // QTextCursor accepts only a non-const document. The cursor is just moved here and changes no
  // text.
  QTextCursor cursor(const_cast<QTextDocument*>(page));
  // One past the start lies between "#" and "1", so the rectangle falls inside the link and not on
  // its edge. It is given in viewport coordinates, which is why the click goes to the viewport.
  cursor.setPosition(at + 1);
  const QRect place = view.cursorRect(cursor);
  QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, place.center());
  EXPECT_EQ(selected.size(), 2u);
}

TEST_F(ChatViewRootTest, ImagesInAnswersAreNeverFetched) {
  testing_support::LocalHttpServer server;
  // The route exists so that a request for the picture would reach a working address and be
  // counted.
  server.routes().Get("/p.png", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("not really", "image/png");
  });
  const std::string image = server.url("/p.png?q=secret");
  // The same address is given once as Markdown and once as raw HTML, since either form could lead
  // to a load.
  CitationMarkdownTextView view("Look: ![p](" + image + ") and <img src=\"" + image + "\">", {},
                                std::string(quorvelChatSelectItemInTimeline), rowServices);
  view.resize(400, 200);
  view.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(
      view.loadResource(QTextDocument::ImageResource, QUrl(QString::fromStdString(image))).value<QImage>(),
      missingImagePicture());
  EXPECT_EQ(view.loadResource(QTextDocument::ImageResource, QUrl("https://x.example/p.png?q=secret"))
                .value<QImage>(),
            missingImagePicture());
  // Painting may ask for pictures that the layout did not, so the view is drawn once before the
  // requests are counted.
  view.grab();
  EXPECT_EQ(server.receivedCount(), 0u);
}

TEST_F(ChatViewRootTest, ScrollingFollowsTheStreamUntilTheUserScrolls) {
  show(432, 300);
  std::vector<ChatMessage> messages;
  // Twenty pairs and the two messages after them make 42 rows, far more than a pane 300 high can
  // show, so the list has room to scroll.
  for (int index = 0; index < 20; ++index) {
    messages.push_back(
        paneRowMessage("u" + std::to_string(index), ChatRole::user, "question " + std::to_string(index)));
    messages.push_back(paneRowMessage("a" + std::to_string(index), ChatRole::assistant, "answer"));
  }
  messages.push_back(paneRowMessage("u-last", ChatRole::user, "last"));
  // Empty and unfinished, this is the answer that the updates below stream into by its id.
  messages.push_back(paneRowMessage("a-last", ChatRole::assistant, "", false));
  setMessages(messages);
  QScrollBar* bar = pane->messageList()->verticalScrollBar();
  runOnMain([&] {
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum()) << "adding messages jumps to the bottom";
    EXPECT_DOUBLE_EQ(pane->rows()[0]->fields().maxBubbleWidth, 320);
  });

  // The user scrolls up; the streamed text does not move the list.
  runOnMain([&] { bar->triggerAction(QAbstractSlider::SliderToMinimum); });
  // triggerAction() emits actionTriggered, as scrolling by a user does, while setValue() does not.
  // That is how this move can count as the user's own.
  EXPECT_TRUE(pane->scrollFollower().isPositionedByUser());
  for (const char* text : {"a", "a longer\nanswer", "a longer\nanswer\nstill"}) {
    runOnMain([&] { model->updateAssistantMessage("a-last", text, std::nullopt, std::nullopt); });
    settle();
    // Gives a delayed scroll time to come due. Without it the list could stay at the top merely
    // because the scroll was still waiting.
    clock.advance(300ms);
    settle();
  }
  runOnMain([&] { EXPECT_EQ(bar->value(), 0); });

  // The next message goes to the bottom again.
  messages.back().content = "done";
  messages.back().isFinal = true;
  messages.push_back(paneRowMessage("u-next", ChatRole::user, "next"));
  setMessages(messages);
  runOnMain([&] {
    EXPECT_EQ(bar->value(), bar->maximum());
    // A new message also ends the user's hold on the position, so the list follows the stream
    // again from here.
    EXPECT_FALSE(pane->scrollFollower().isPositionedByUser());
  });

  // An emptied conversation goes back to the top.
  setMessages({});
  runOnMain([&] {
    EXPECT_EQ(bar->value(), 0);
    EXPECT_TRUE(pane->rows().empty());
  });
}

TEST_F(ChatViewRootTest, AnUpdateRedrawsOnlyTheRowsThatChanged) {
  show();
  std::vector<ChatMessage> messages = {paneRowMessage("u", ChatRole::user, "q"),
                                       paneRowMessage("a", ChatRole::assistant, "old [#1]")};
  setMessages(messages);
  std::vector<ChatMessageRow*> before;
  runOnMain([&] { before = pane->rows(); });
  ASSERT_EQ(before.size(), 2u);
  // The number of builds would give away a row that was rebuilt with the same text, which
  // comparing pointers or contents cannot show.
  const int firstBuilds = before[0]->contentBuilds();
  // The ids and the number of messages stay the same, so only the second row has a reason to
  // change.
  messages[1].content = "new [#1]";
  setMessages(messages);
  runOnMain([&] {
    EXPECT_EQ(pane->rows(), before) << "the same rows, updated in place";
    EXPECT_EQ(before[0]->contentBuilds(), firstBuilds);
    EXPECT_EQ(before[1]->citationView()->document()->toPlainText().left(3), "new");
  });
}

TEST_F(ChatViewRootTest, HistoryButtonOpensTheSheetAndClosingWritesBack) {
  show();
  runOnMain([&] { pane->historyButton()->click(); });
  settle();
  runOnMain([&] {
    ASSERT_NE(pane->historySheet(), nullptr);
    // The sheet and the published flag have to agree: the click sets the flag, and the sheet is
    // there once settle() has run.
    EXPECT_TRUE(adapter->published().showHistory.get());
    // Closes the sheet from its own side, as Escape does in a dialog. The pane then has to write
    // false back, or the adapter would go on saying that the history is open.
    pane->historySheet()->reject();
  });
  settle();
  runOnMain([&] {
    EXPECT_EQ(pane->historySheet(), nullptr);
    EXPECT_FALSE(adapter->published().showHistory.get());
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
