/*
 * Builds the pane's widgets once and afterwards redraws them from the adapter's published values.
 * Messages, loading state, status line and the like lead to renderContent, which goes on to the
 * rows, the copy control and the composer; the caption and the link lead to renderHeader. User
 * actions go the other way, to the adapter or, for a submitted prompt, into a coroutine on its
 * model. The scroll follower and the toast state call back into the pane when it is time to scroll
 * or to show something. The build methods must run before these callbacks, which use the widgets
 * without a null check.
 */
#include "ui/qt/chat/ChatViewRoot.h"

#include <QAction>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include <asio/post.hpp>

#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/chat/AutoGrowingTextEditor.h"
#include "ui/qt/chat/ChatHistorySheet.h"
#include "ui/qt/chat/ChatMessageRow.h"

namespace quorvel {

namespace {

// The view need not end in a zero byte, so its length is passed along. The bytes are read as
// UTF-8.
QString paneText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The button becomes a child of parent, but the caller still has to put it in a layout and connect
// its click. The object name is read as Latin-1, the tool tip as UTF-8.
QToolButton* paneIconButton(QWidget* parent, const char* objectName, std::string_view symbol,
                            std::string_view fallback, std::string_view help) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QString::fromLatin1(objectName));
  setChatSymbol(*button, symbol, fallback);
  button->setToolTip(paneText(help));
  return button;
}

// InstantPopup opens the menu on the press, in place of a click. The style sheet removes the small
// arrow that Qt draws for a menu, together with its width, so the button looks like its
// neighbours.
void hideMenuIndicator(QToolButton& button) {
  button.setPopupMode(QToolButton::InstantPopup);
  button.setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
}

}  // namespace

// The initializers read the member services_, not the parameter, which has been moved from by
// then; this works because services_ is declared before follower_ and toastState_. The callbacks
// given to those two reach list_ and toast_, which stay null until the body has run the build
// methods.
ChatViewRoot::ChatViewRoot(ChatViewAdapter& adapter, Services services, QWidget* parent)
    : QWidget(parent),
      adapter_(adapter),
      services_(std::move(services)),
      follower_(services_.clock, services_.mainQueue.executor(),
                {[this] { scrollToBottom(); }, [this] { scrollToTop(); }}),
      toastState_(services_.clock, services_.mainQueue.executor(), [this](bool visible) {
        toast_->setVisible(visible);
        // Placed on each showing, since the buttons it hangs from may have moved while it was
        // hidden.
        if (visible) placeToast();
      }) {
  setObjectName("quorvel.chat.pane");
  auto* root = new QVBoxLayout(this);
  root->setSpacing(0);
  root->setContentsMargins(0, 0, 0, 8);
  buildHeader(*root);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  divider->setFixedHeight(1);
  root->addWidget(divider);
  buildContent(*root);
  buildComposer(*root);
  // Comes last because the observers draw into widgets from all three build methods.
  observeAdapter();
}

// The observers hold a bare pointer to the pane, so their tokens go first: no change of the
// adapter may reach a render method during the teardown.
ChatViewRoot::~ChatViewRoot() {
  observations_.clear();
  if (historySheet_ != nullptr) {
    // Without this, closing the sheet during its destruction could run the finished handler, which
    // calls the adapter and touches members of a pane that is going away.
    historySheet_->disconnect(this);
    // Deleted here, while the pane's members still exist. Left to the QWidget base class, which
    // deletes remaining children, the sheet would outlive services_.
    delete historySheet_;
  }
}

// Creates the buttons in the order they appear. The caption takes the left side and the stretch
// after it pushes the commands to the right. Four of the commands share actionGroup_, whose right
// edge placeToast uses as its anchor; the history button stands outside that group.
void ChatViewRoot::buildHeader(QVBoxLayout& root) {
  auto* header = new QWidget(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(12, 12, 12, 8);
  row->setSpacing(12);
  contextPill_ = new QLabel(header);
  contextPill_->setObjectName("chatContextPill");
  contextPill_->setWordWrap(true);
  contextPill_->setTextFormat(Qt::PlainText);
  QFont pillFont = contextPill_->font();
  pillFont.setWeight(QFont::DemiBold);
  contextPill_->setFont(pillFont);
  contextPill_->setStyleSheet(
      QStringLiteral("QLabel#chatContextPill { padding: 6px 10px; border-radius: 12px; "
                     "background: rgba(128, 128, 128, 0.12); }"));
  row->addWidget(contextPill_, 0, Qt::AlignVCenter);
  row->addStretch(1);

  actionGroup_ = new QWidget(header);
  auto* group = new QHBoxLayout(actionGroup_);
  group->setContentsMargins(0, 0, 0, 0);
  group->setSpacing(6);
  newChat_ = paneIconButton(actionGroup_, "chatNewChatButton", "square.and.pencil", "New", "New chat");
  connect(newChat_, &QToolButton::clicked, this, [this] { adapter_.startNewChat(); });
  group->addWidget(newChat_);

  export_ = paneIconButton(actionGroup_, "chatExportButton", "square.and.arrow.up", "Export",
                           "Export chat as Markdown");
  auto* exportMenu = new QMenu(export_);
  connect(exportMenu->addAction(QStringLiteral("Export Chat")), &QAction::triggered, this,
          [this] { adapter_.exportTranscript(ChatViewAdapter::TranscriptExportMode::chatOnly); });
  connect(exportMenu->addAction(QStringLiteral("Export Chat with Sources")), &QAction::triggered, this,
          [this] { adapter_.exportTranscript(ChatViewAdapter::TranscriptExportMode::chatWithSources); });
  export_->setMenu(exportMenu);
  hideMenuIndicator(*export_);
  group->addWidget(export_);

  copyLink_ = paneIconButton(actionGroup_, "chatCopyLinkButton", "link", "Link", "Copy chat link");
  connect(copyLink_, &QToolButton::clicked, this, [this] { copyCurrentChatSessionLink(); });
  group->addWidget(copyLink_);

  copy_ = paneIconButton(actionGroup_, "chatCopyButton", "doc.on.doc", "Copy", "Copy chat");
  // Created once and kept as a child of the button, but not attached yet: renderCopyControl
  // attaches and detaches it as the transcript gains or loses citations to copy.
  copyMenu_ = new QMenu(copy_);
  connect(copyMenu_->addAction(paneText(ChatMessageRowActions::kCopyWithoutCitations)), &QAction::triggered,
          this, [this] { adapter_.copyTranscript(false); });
  connect(copyMenu_->addAction(paneText(ChatMessageRowActions::kCopyWithCitations)), &QAction::triggered,
          this, [this] { adapter_.copyTranscript(true); });
  connect(copy_, &QToolButton::clicked, this, [this] {
    // Only the plain button's click: the menu form opens its menu instead.
    if (copy_->menu() == nullptr) adapter_.copyTranscript(true);
  });
  group->addWidget(copy_);
  row->addWidget(actionGroup_, 0, Qt::AlignVCenter);

  history_ =
      paneIconButton(header, "chatHistoryButton", "clock.arrow.circlepath", "History", "Open chat history");
  connect(history_, &QToolButton::clicked, this, [this] { adapter_.presentHistory(); });
  row->addWidget(history_, 0, Qt::AlignVCenter);
  root.addWidget(header);

  // A child of the pane that is in no layout, so showing it moves nothing else; placeToast gives
  // it its position.
  toast_ = new QLabel(paneText(ChatLinkCopiedToast::kText), this);
  toast_->setObjectName("chatLinkCopiedToast");
  QFont toastFont = toast_->font();
  // Two points below the usual size but at least 7: a 10 point font gives 8, an 8 point font gives
  // 7. A font set in pixels reports -1 as its point size, and the lower bound turns the resulting
  // -3 into 7 too.
  toastFont.setPointSizeF(std::max(7.0, toastFont.pointSizeF() - 2));
  toast_->setFont(toastFont);
  toast_->setStyleSheet(
      QStringLiteral("QLabel#chatLinkCopiedToast { padding: 4px 8px; border-radius: 9px; "
                     "background: palette(button); border: 1px solid palette(mid); }"));
  // The toast can lie over other widgets, and clicks on it go through to them.
  toast_->setAttribute(Qt::WA_TransparentForMouseEvents);
  toast_->hide();
}

// Sets up two pages, the message list with its status line and the reason for not chatting, of
// which renderContent shows one. Also connects the scroll bar, where the pane tells its own
// scrolling from the user's.
void ChatViewRoot::buildContent(QVBoxLayout& root) {
  content_ = new QStackedWidget(this);
  listPage_ = new QWidget(content_);
  auto* page = new QVBoxLayout(listPage_);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  list_ = new QScrollArea(listPage_);
  list_->setObjectName("chatMessageList");
  list_->setFrameShape(QFrame::NoFrame);
  // The column takes the width of the viewport, and with the horizontal bar off a wider row would
  // be cut; rows therefore get their limit from maxBubbleWidth.
  list_->setWidgetResizable(true);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  listColumn_ = new QWidget(list_);
  listLayout_ = new QVBoxLayout(listColumn_);
  listLayout_->setContentsMargins(16, 12, 16, 12);
  listLayout_->setSpacing(12);
  emptyState_ = plainTextLabel(new QLabel(listColumn_));
  emptyState_->setObjectName("chatEmptyState");
  emptyState_->setAlignment(Qt::AlignCenter);
  emptyState_->setWordWrap(true);
  emptyState_->setForegroundRole(QPalette::PlaceholderText);
  emptyState_->setContentsMargins(0, 40, 0, 40);
  listLayout_->addWidget(emptyState_);
  // This stretch must stay the last item of the layout. It keeps a few rows at the top of a tall
  // pane, and renderRows counts back from the end to insert in front of it.
  listLayout_->addStretch(1);
  list_->setWidget(listColumn_);
  page->addWidget(list_, 1);
  status_ = plainTextLabel(new QLabel(listPage_));
  status_->setObjectName("chatStatusLine");
  status_->setForegroundRole(QPalette::PlaceholderText);
  status_->setContentsMargins(12, 0, 12, 4);
  QFont statusFont = status_->font();
  statusFont.setPointSizeF(std::max(7.0, statusFont.pointSizeF() - 1));
  status_->setFont(statusFont);
  page->addWidget(status_);
  content_->addWidget(listPage_);

  disabledReason_ = plainTextLabel(new QLabel(content_));
  disabledReason_->setObjectName("chatDisabledReason");
  disabledReason_->setAlignment(Qt::AlignCenter);
  disabledReason_->setWordWrap(true);
  disabledReason_->setForegroundRole(QPalette::PlaceholderText);
  disabledReason_->setContentsMargins(12, 0, 12, 0);
  QFont reasonFont = disabledReason_->font();
  reasonFont.setPointSizeF(13);
  disabledReason_->setFont(reasonFont);
  content_->addWidget(disabledReason_);
  root.addWidget(content_, 1);

  QScrollBar* bar = list_->verticalScrollBar();
  // New or growing rows are laid out after the scroll that was meant to reveal them. If
  // scrollToBottom stopped at 900 and a later layout raises the maximum to 1040, this moves the
  // list on to 1040 while the pin holds.
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    if (!pinnedToBottom_) return;
    scrollingProgrammatically_ = true;
    bar->setValue(maximum);
    scrollingProgrammatically_ = false;
  });
  // Only the user's own scrolling (wheel, drag, keys, clicks on the bar) triggers actions.
  connect(bar, &QScrollBar::actionTriggered, this, [this](int) {
    if (scrollingProgrammatically_) return;
    // The pin goes before the follower is told, so a range change that comes next can't pull the
    // list away from where the user put it.
    pinnedToBottom_ = false;
    follower_.userPositionedList();
  });
}

// Send and Stop share the place at the right of the editor; renderComposer shows one of them at a
// time.
void ChatViewRoot::buildComposer(QVBoxLayout& root) {
  auto* area = new QWidget(this);
  auto* row = new QHBoxLayout(area);
  row->setContentsMargins(12, 0, 12, 4);
  row->setSpacing(8);
  AutoGrowingTextEditor::Configuration configuration;
  configuration.placeholder = std::string(kComposerPlaceholder);
  configuration.minLines = 1;
  configuration.maxLines = 6;
  configuration.fontSize = 13;
  configuration.accessibilityIdentifier = std::string(kComposerIdentifier);
  configuration.contentPadding = QMargins(6, 6, 6, 6);
  configuration.cornerRadius = 6;
  composer_ = new AutoGrowingTextEditor(std::move(configuration), area);
  // The draft lives in composerState_, and the editor reports each edit to it. Send is enabled
  // from that state, so it has to be refreshed after every change of the text.
  composer_->setOnTextChanged([this](const std::string& text) {
    composerState_.setDraft(text);
    renderComposer();
  });
  composer_->setOnSubmit([this] { sendMessage(); });
  row->addWidget(composer_, 1, Qt::AlignVCenter);
  send_ = new QPushButton(QStringLiteral("Send"), area);
  send_->setObjectName("chatSendButton");
  connect(send_, &QPushButton::clicked, this, [this] { sendMessage(); });
  row->addWidget(send_, 0, Qt::AlignVCenter);
  stop_ = paneIconButton(area, "chatStopButton", "stop.circle.fill", "Stop", "Stop");
  connect(stop_, &QToolButton::clicked, this, [this] { adapter_.cancelSend(); });
  row->addWidget(stop_, 0, Qt::AlignVCenter);
  root.addWidget(area);
}

// The returned tokens are kept in observations_ for the life of the pane. Both shared lambdas
// ignore the value they are handed and read the adapter again, so one render method can serve
// values of different types.
void ChatViewRoot::observeAdapter() {
  const ChatViewAdapter::Published& published = adapter_.published();
  auto content = [this](const auto&) { renderContent(); };
  auto header = [this](const auto&) { renderHeader(); };
  observations_.push_back(published.messages.observe(content));
  observations_.push_back(published.thinkingStates.observe(content));
  observations_.push_back(published.isLoading.observe(content));
  observations_.push_back(published.inputDisabledReason.observe(content));
  observations_.push_back(published.statusLine.observe(content));
  observations_.push_back(published.contextKind.observe(content));
  observations_.push_back(published.contextDescription.observe(header));
  observations_.push_back(published.currentChatSessionDeepLink.observe(header));
  observations_.push_back(published.historyPresentationDisabledReason.observe(header));
  observations_.push_back(published.showHistory.observe([this](bool) { renderHistory(); }));
  observations_.push_back(published.focusToken.observe([this](std::int64_t token) {
    // The first token seen is only a starting point, so opening a pane doesn't take the focus. If
    // the first is 3, it is just recorded; a following 4 moves the focus to the composer.
    const bool first = !seenFocusToken_.has_value();
    seenFocusToken_ = token;
    if (!first) focusComposerSoon();
  }));
  observations_.push_back(published.resetDraftToken.observe([this](std::int64_t token) {
    const bool first = !seenResetDraftToken_.has_value();
    seenResetDraftToken_ = token;
    // As with the focus token, the first value only sets the baseline and leaves the draft alone.
    if (first) return;
    composerState_.reset();
    composer_->setText("");
    // A new draft starts with a fresh scroll position: the follower forgets where it was, and the
    // pin is released so that the next range change doesn't jump to the bottom.
    follower_.resetPosition();
    pinnedToBottom_ = false;
    // Called directly, so Send is right whether or not setText reports the change back to the
    // pane.
    renderComposer();
  }));
}

// An empty caption hides the pill altogether, which would otherwise remain as an empty rounded
// box. The link button needs a deep link to copy, and a disabled history button gives the reason
// in its tool tip.
void ChatViewRoot::renderHeader() {
  const ChatViewAdapter::Published& published = adapter_.published();
  const std::string& description = published.contextDescription.get();
  contextPill_->setText(QString::fromStdString(description));
  contextPill_->setVisible(!description.empty());
  copyLink_->setEnabled(published.currentChatSessionDeepLink->has_value());
  const std::optional<std::string>& historyReason = published.historyPresentationDisabledReason.get();
  history_->setEnabled(!historyReason.has_value());
  history_->setToolTip(historyReason ? plainTextToolTip(*historyReason)
                                     : QStringLiteral("Open chat history"));
  renderCopyControl();
}

// Switches the copy button between a menu with two choices and a plain button that copies at once.
// It runs on header and content changes alike, so it touches the button only when the form really
// differs.
void ChatViewRoot::renderCopyControl() {
  if (adapter_.canCopyTranscriptWithCitations()) {
    if (copy_->menu() == nullptr) {
      copy_->setMenu(copyMenu_);
      hideMenuIndicator(*copy_);
    }
  } else if (copy_->menu() != nullptr) {
    // Detaching doesn't delete the menu, which still belongs to the button and can be attached
    // again later.
    copy_->setMenu(nullptr);
    copy_->setPopupMode(QToolButton::DelayedPopup);
  }
}

// Redraws everything below the header from the current values, whichever of them changed. The rows
// are updated even while the reason page covers them, so they are current when the list returns.
void ChatViewRoot::renderContent() {
  const ChatViewAdapter::Published& published = adapter_.published();
  const std::optional<std::string>& reason = published.inputDisabledReason.get();
  if (reason) {
    disabledReason_->setText(QString::fromStdString(*reason));
    content_->setCurrentWidget(disabledReason_);
  } else {
    content_->setCurrentWidget(listPage_);
  }
  const std::optional<std::string>& statusLine = published.statusLine.get();
  status_->setVisible(statusLine.has_value() && !statusLine->empty());
  status_->setText(statusLine ? QString::fromStdString(*statusLine) : QString());
  // While the first answer is loading there may be no messages yet, and the hint for an empty chat
  // would be wrong then.
  const bool showsEmptyState = published.messages->empty() && !published.isLoading.get();
  emptyState_->setVisible(showsEmptyState);
  emptyState_->setText(showsEmptyState ? paneText(chatEmptyStateText(published.contextKind.get()))
                                       : QString());
  renderRows();
  renderCopyControl();
  renderComposer();
}

// Brings the rows in line with the messages in two passes. The first updates rows in place as long
// as the ids agree, the second appends new rows for what is left. With rows a, b, c and messages
// a, x, c, the first pass stops at 1, rows b and c are deleted, and x and c are built. rows_ and
// rowKeys_ have the same length and order whenever this returns.
void ChatViewRoot::renderRows() {
  const ChatViewAdapter::Published& published = adapter_.published();
  const std::vector<ChatMessage>& messages = published.messages.get();
  const ChatThinkingStates& thinking = published.thinkingStates.get();
  const std::optional<std::string> lastUserId = chatLastUserMessageId(messages);
  const bool editingDisabled = published.isLoading.get() || published.inputDisabledReason->has_value();
  const double bubbleWidth = maxBubbleWidth();
  // Worked out before the keys are overwritten below. Four rows and four messages whose last text
  // went from "Hel" to "Hello" count as streamed; a fifth message doesn't, because the sizes
  // differ.
  const bool streamedUpdate = !messages.empty() && rowKeys_.size() == messages.size() &&
                              rowKeys_.back().content != messages.back().content;

  // Rows are matched by position and id; from the first row whose message is another one, the rest
  // are built anew. Usually only the last row changes, or rows are added at the end.
  std::size_t index = 0;
  for (; index < messages.size(); ++index) {
    const ChatMessage& message = messages[index];
    ChatRowRenderKey key = ChatRowRenderKey::of(message, thinking);
    // Can change for an older row without any change to its message: when a new prompt arrives,
    // the former last one loses this mark. That is why it is compared separately from the key.
    const bool isLastUser = message.role == ChatRole::user && lastUserId == message.id;
    if (index < rows_.size() && rowKeys_[index].id != message.id) break;
    if (index < rows_.size()) {
      ChatMessageRow& row = *rows_[index];
      const ChatMessageRow::Fields& shown = row.fields();
      // The key covers the message and its thinking state, the other three comparisons what the
      // pane adds. Leaving one out would keep a row in an outdated state, for example with the old
      // bubble width after a resize.
      if (rowKeys_[index] == key && shown.isLastUserMessage == isLastUser &&
          shown.isEditingDisabled == editingDisabled && shown.maxBubbleWidth == bubbleWidth)
        continue;
      // Starts from the shown fields to keep the row's onCopy and onEdit callbacks, which remain
      // valid because the id hasn't changed.
      ChatMessageRow::Fields fields = shown;
      fields.message = message;
      fields.thinkingState = key.thinkingState;
      fields.maxBubbleWidth = bubbleWidth;
      fields.isLastUserMessage = isLastUser;
      fields.isEditingDisabled = editingDisabled;
      row.setFields(std::move(fields));
      rowKeys_[index] = std::move(key);
      continue;
    }
    break;
  }
  // Drop the rows from the first mismatch on.
  for (std::size_t drop = index; drop < rows_.size(); ++drop) {
    listLayout_->removeWidget(rows_[drop]);
    delete rows_[drop];
  }
  rows_.resize(std::min(rows_.size(), index));
  rowKeys_.resize(rows_.size());
  for (; index < messages.size(); ++index) {
    const ChatMessage& message = messages[index];
    ChatRowRenderKey key = ChatRowRenderKey::of(message, thinking);
    ChatMessageRow::Fields fields;
    fields.message = message;
    fields.thinkingState = key.thinkingState;
    fields.maxBubbleWidth = bubbleWidth;
    fields.isLastUserMessage = message.role == ChatRole::user && lastUserId == message.id;
    fields.isEditingDisabled = editingDisabled;
    // The callbacks keep the id instead of the message. The text may grow after the row was built,
    // so they look up the current message when used; if the id is gone, nothing happens.
    const std::string id = message.id;
    fields.onCopy = [this, id](bool includeCitations) {
      for (const ChatMessage& current : adapter_.published().messages.get()) {
        if (current.id == id) {
          adapter_.copyMessage(current, includeCitations);
          return;
        }
      }
    };
    fields.onEdit = [this, id] {
      for (const ChatMessage& current : adapter_.published().messages.get()) {
        if (current.id == id) {
          beginEdit(current);
          return;
        }
      }
    };
    auto* row = new ChatMessageRow(std::move(fields), services_.links, listColumn_);
    // Before the closing stretch.
    listLayout_->insertWidget(listLayout_->count() - 1, row);
    rows_.push_back(row);
    rowKeys_.push_back(std::move(key));
  }

  // A streamed update waits for the follow delay instead of sticking to the bottom at once.
  if (streamedUpdate) pinnedToBottom_ = false;
  // A hidden pane starts no follow timer; showEvent hands over the messages once it is visible
  // again.
  if (isVisible()) follower_.update(messages);
}

// Input can be disabled without an answer loading, and the editor stays usable while one loads.
// The two states are therefore applied separately: one to the editor and Send, the other to the
// choice between Send and Stop.
void ChatViewRoot::renderComposer() {
  const ChatViewAdapter::Published& published = adapter_.published();
  const bool inputDisabled = published.inputDisabledReason->has_value();
  composer_->setDisabled(inputDisabled);
  const bool loading = published.isLoading.get();
  send_->setVisible(!loading);
  stop_->setVisible(loading);
  send_->setEnabled(composerState_.canSend(inputDisabled));
}

// Opens or closes the sheet to match showHistory, and does nothing when it already matches, so
// repeated calls are harmless.
void ChatViewRoot::renderHistory() {
  const bool shown = adapter_.published().showHistory.get();
  if (shown && historySheet_ == nullptr && services_.alerts != nullptr) {
    historySheet_ = new ChatHistorySheet(adapter_, services_.history, *services_.alerts, this);
    connect(historySheet_, &QDialog::finished, this, [this](int) {
      // The pointer is cleared before the adapter is told. Setting showHistory to false leads back
      // into renderHistory, which then finds no sheet left to close.
      ChatHistorySheet* sheet = std::exchange(historySheet_, nullptr);
      // The sheet is still emitting its signal here, so it can only be deleted later.
      if (sheet != nullptr) sheet->deleteLater();
      adapter_.setShowHistory(false);
    });
    historySheet_->open();
  } else if (!shown && historySheet_ != nullptr) {
    ChatHistorySheet* sheet = std::exchange(historySheet_, nullptr);
    // The adapter has already asked for the close. Disconnecting first keeps reject from running
    // the finished handler, which would report the same close to the adapter again.
    sheet->disconnect(this);
    sheet->reject();
    sheet->deleteLater();
  }
}

// composerState_ decides whether there is something to send and whether it is a new prompt or an
// edit of the last one. No submission leaves the draft and the editor as they are.
void ChatViewRoot::sendMessage() {
  const ChatViewAdapter::Published& published = adapter_.published();
  std::optional<ChatComposerState::Submission> submission = composerState_.submit(
      published.messages.get(), published.isLoading.get(), published.inputDisabledReason->has_value());
  if (!submission) return;
  // The text now lives in submission, so the editor can be emptied at once without waiting for the
  // answer.
  composer_->setText("");
  renderComposer();
  // The coroutine holds the model through a shared pointer and doesn't use the pane, so an answer
  // can go on after the pane is gone.
  std::shared_ptr<ChatModel> model = adapter_.model().shared_from_this();
  platform::coSpawn(services_.mainQueue.executor(),
                    [model, submission = std::move(*submission)]() -> asio::awaitable<void> {
                      if (submission.kind == ChatComposerState::Submission::Kind::editLastPrompt) {
                        auto editing = model->editLastPrompt(submission.text);
                        co_await std::move(editing);
                      } else {
                        auto sending = model->send(submission.text);
                        co_await std::move(sending);
                      }
                    });
}

void ChatViewRoot::copyCurrentChatSessionLink() {
  // A failed copy shows no toast. On success toastState_ calls the lambda from the constructor,
  // which shows and places the label.
  if (!adapter_.copyCurrentChatSessionLink()) return;
  toastState_.show();
}

// The state goes first, because the editor is then filled from the draft it prepared. From here on
// a submission can be an edit of the last prompt.
void ChatViewRoot::beginEdit(const ChatMessage& message) {
  composerState_.beginEdit(message);
  composer_->setText(composerState_.draft());
  renderComposer();
  focusComposerSoon();
}

void ChatViewRoot::focusComposerSoon() {
  // On the next turn of the main queue, once the change that asked for it has been drawn.
  asio::post(services_.mainQueue.executor(), [pane = QPointer<ChatViewRoot>(this)] {
    if (pane) pane->composer_->setFocused(true);
  });
}

void ChatViewRoot::scrollToBottom() {
  // Pinned before the resize below, so that a range change it causes is already followed.
  pinnedToBottom_ = true;
  // Lets the column take its new height first; otherwise the maximum read next could still be the
  // one from before the latest rows.
  listColumn_->adjustSize();
  QScrollBar* bar = list_->verticalScrollBar();
  scrollingProgrammatically_ = true;
  bar->setValue(bar->maximum());
  scrollingProgrammatically_ = false;
}

void ChatViewRoot::scrollToTop() {
  // Without releasing the pin, the next growth of the list would move it straight back to the
  // bottom.
  pinnedToBottom_ = false;
  scrollingProgrammatically_ = true;
  list_->verticalScrollBar()->setValue(0);
  scrollingProgrammatically_ = false;
}

// Puts the toast under the command buttons, right edges aligned. With the group ending at x 300, a
// toast 90 wide starts at 210; with the group ending at 60 it would start at -30 and is held at 0.
void ChatViewRoot::placeToast() {
  toast_->adjustSize();
  const QPoint topRight = actionGroup_->mapTo(this, QPoint(actionGroup_->width(), 0));
  toast_->move(std::max(0, topRight.x() - toast_->width()), topRight.y() + 26);
  // Needed because the toast overlaps widgets created after it, which would be painted on top.
  toast_->raise();
}

void ChatViewRoot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Makes up for the updates that renderRows kept from the follower while the pane was hidden.
  follower_.update(adapter_.published().messages.get());
}

void ChatViewRoot::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Ends a pending scroll and the toast's countdown, neither of which should act on a hidden pane.
  follower_.cancel();
  toastState_.cancel();
}

void ChatViewRoot::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Only the width affects the bubbles, so a change of height alone doesn't go through the rows.
  if (event->oldSize().width() != event->size().width()) renderRows();
  if (toast_->isVisible()) placeToast();
}

}  // namespace quorvel
