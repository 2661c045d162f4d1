// The chat pane of the detail sidebar's Chat tab: a header with the scope caption and the
// conversation commands (new chat, export, copy link with its toast, copy, history), a divider, the
// message list or the reason chatting is unavailable, the status line, and the composer with Send
// or Stop. Everything shown comes from the adapter and is redrawn on each of its changes; commands
// go to it, sending and editing a prompt to its model. The pane keeps only the draft with its edit
// state, the list's scroll position and the two timers (the list following a streamed answer, the
// toast), both on the clock and both cancelled when the pane is hidden. A messages update redraws
// only the rows whose message changed. Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "core/shell/Observable.h"
#include "ui/chat/ChatHistorySheetModel.h"
#include "ui/chat/ChatPaneRules.h"
#include "ui/chat/ChatViewAdapter.h"
#include "ui/qt/chat/CitationMarkdownTextView.h"

class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace quorvel {

class AlertPresenter;
class AutoGrowingTextEditor;
class ChatHistorySheet;
class ChatMessageRow;
namespace platform {
class Clock;
class MainQueue;
}  // namespace platform

class ChatViewRoot final : public QWidget {
  Q_OBJECT

 public:
  // All outlive the pane.
  struct Services {
    CitationMarkdownTextView::Services links;
    platform::Clock& clock;
    platform::MainQueue& mainQueue;
    // The history sheet's collaborators and alerts; without alerts the history button opens nothing.
    ChatHistorySheetModel::Services history;
    AlertPresenter* alerts = nullptr;
  };

  static constexpr std::string_view kComposerPlaceholder = "Type a message";
  static constexpr std::string_view kComposerIdentifier = "ui.chat.input";

  ChatViewRoot(ChatViewAdapter& adapter, Services services, QWidget* parent = nullptr);
  ~ChatViewRoot() override;

  ChatViewAdapter& adapter() const { return adapter_; }

  // The parts, for the pane's tests.
  QLabel* contextPill() const { return contextPill_; }
  QToolButton* newChatButton() const { return newChat_; }
  QToolButton* exportButton() const { return export_; }
  QToolButton* copyLinkButton() const { return copyLink_; }
  QToolButton* copyButton() const { return copy_; }
  QToolButton* historyButton() const { return history_; }
  QLabel* linkCopiedToast() const { return toast_; }
  QLabel* emptyStateLabel() const { return emptyState_; }
  QLabel* disabledReasonLabel() const { return disabledReason_; }
  QLabel* statusLabel() const { return status_; }
  QScrollArea* messageList() const { return list_; }
  AutoGrowingTextEditor* composer() const { return composer_; }
  QPushButton* sendButton() const { return send_; }
  QToolButton* stopButton() const { return stop_; }
  ChatHistorySheet* historySheet() const { return historySheet_; }
  const std::vector<ChatMessageRow*>& rows() const { return rows_; }
  const ChatComposerState& composerState() const { return composerState_; }
  const ChatScrollFollower& scrollFollower() const { return follower_; }
  const ChatLinkCopiedToast& toastState() const { return toastState_; }
  double maxBubbleWidth() const { return chatMaxBubbleWidth(width()); }

  // What the Send button and the composer's Return do.
  void sendMessage();
  // What the link button does: the toast after a successful copy.
  void copyCurrentChatSessionLink();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildHeader(QVBoxLayout& root);
  void buildContent(QVBoxLayout& root);
  void buildComposer(QVBoxLayout& root);
  void observeAdapter();
  void renderHeader();
  void renderContent();
  void renderRows();
  void renderComposer();
  void renderCopyControl();
  void renderHistory();
  void placeToast();
  void scrollToBottom();
  void scrollToTop();
  void beginEdit(const ChatMessage& message);
  void focusComposerSoon();

  ChatViewAdapter& adapter_;
  Services services_;
  ChatComposerState composerState_;
  ChatScrollFollower follower_;
  ChatLinkCopiedToast toastState_;
  std::vector<ObservationToken> observations_;
  std::optional<std::int64_t> seenFocusToken_;
  std::optional<std::int64_t> seenResetDraftToken_;
  // Keeps the list at the bottom while its range grows after a scroll there, until the user scrolls.
  bool pinnedToBottom_ = false;
  bool scrollingProgrammatically_ = false;
  std::vector<ChatRowRenderKey> rowKeys_;

  QWidget* actionGroup_ = nullptr;
  QLabel* contextPill_ = nullptr;
  QToolButton* newChat_ = nullptr;
  QToolButton* export_ = nullptr;
  QToolButton* copyLink_ = nullptr;
  QToolButton* copy_ = nullptr;
  QMenu* copyMenu_ = nullptr;
  QToolButton* history_ = nullptr;
  QLabel* toast_ = nullptr;
  QStackedWidget* content_ = nullptr;
  QWidget* listPage_ = nullptr;
  QScrollArea* list_ = nullptr;
  QWidget* listColumn_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  QLabel* emptyState_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* disabledReason_ = nullptr;
  AutoGrowingTextEditor* composer_ = nullptr;
  QPushButton* send_ = nullptr;
  QToolButton* stop_ = nullptr;
  ChatHistorySheet* historySheet_ = nullptr;
  std::vector<ChatMessageRow*> rows_;
};

}  // namespace quorvel
