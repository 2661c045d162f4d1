/*
 * Lays out one chat message as a bubble and updates it whenever new fields arrive. The constructor
 * and setFields both store the fields and then run rebuild, which picks the kind of content, edits
 * the existing widget or has buildContent replace it, and finally has buildActions remake the
 * buttons. These steps take no data as arguments beyond the previous fields: they read fields_, so
 * it has to be stored before they run. Button clicks read the closures from fields_ too, at the
 * time of the click.
 */
#include "ui/qt/chat/ChatMessageRow.h"

#include <QAction>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

#include "database/ItemNotifications.h"
#include "ui/qt/BundledIcons.h"
#include "ui/qt/chat/ChatThinkingBubble.h"

namespace quorvel {

namespace {

// The size is passed explicitly because a string_view need not end in a null character.
QString chatRowText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Linear lookup by exact name: "pencil" gives "document-edit", and a name not in the table gives
// an empty string.
QString chatThemeIconName(std::string_view symbolName) {
  static const std::pair<std::string_view, const char*> kIcons[] = {
      {"pencil", "document-edit"},
      {"doc.on.doc", "edit-copy"},
      {"square.and.pencil", "document-new"},
      {"square.and.arrow.up", "document-export"},
      {"link", "insert-link"},
      {"clock.arrow.circlepath", "document-open-recent"},
      {"stop.circle.fill", "process-stop"},
  };
  for (const auto& [symbol, theme] : kIcons) {
    if (symbol == symbolName) return QString::fromLatin1(theme);
  }
  return {};
}

constexpr int kBubbleInset = 12;

}  // namespace

void setChatSymbol(QToolButton& button, std::string_view symbolName, std::string_view fallbackText) {
  button.setProperty("symbolName", chatRowText(symbolName));
  const QIcon icon = bundledThemeIcon(chatThemeIconName(symbolName).toStdString());
  // Only one of icon and text is set, so with an icon the fallback text appears nowhere on the
  // button.
  if (!icon.isNull()) {
    button.setIcon(icon);
    button.setToolButtonStyle(Qt::ToolButtonIconOnly);
  } else {
    button.setText(chatRowText(fallbackText));
    button.setToolButtonStyle(Qt::ToolButtonTextOnly);
  }
  button.setAutoRaise(true);
}

// The services are kept by reference, not copied, so they must outlive the row; buildContent may
// use them long after construction.
ChatMessageRow::ChatMessageRow(Fields fields, const CitationMarkdownTextView::Services& services,
                               QWidget* parent)
    : QWidget(parent), services_(services), fields_(std::move(fields)) {
  outer_ = new QHBoxLayout(this);
  outer_->setContentsMargins(0, 0, 0, 0);
  bubble_ = new QFrame(this);
  bubble_->setObjectName("chatBubble");
  // Maximum makes the size hint the upper limit, so a short message gets a narrow bubble and the
  // stretch beside it takes the rest of the row.
  bubble_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  bubbleLayout_ = new QVBoxLayout(bubble_);
  bubbleLayout_->setContentsMargins(kBubbleInset, kBubbleInset, kBubbleInset, kBubbleInset);
  bubbleLayout_->setSpacing(8);
  // The side and the background are chosen here once, from the first message's role. setFields
  // does not revisit them, so a row has to keep its role for life.
  const bool isUser = fields_.message.role == ChatRole::user;
  if (isUser) outer_->addStretch(1);
  outer_->addWidget(bubble_, 0, Qt::AlignVCenter);
  if (!isUser) outer_->addStretch(1);
  // The user's accent or the quiet label colour, both faint.
  bubble_->setStyleSheet(isUser ? QStringLiteral("QFrame#chatBubble { background: rgba(%1, %2, %3, 0.2); "
                                                 "border-radius: 12px; }")
                                      .arg(palette().color(QPalette::Highlight).red())
                                      .arg(palette().color(QPalette::Highlight).green())
                                      .arg(palette().color(QPalette::Highlight).blue())
                                : QStringLiteral("QFrame#chatBubble { background: rgba(128, 128, 128, 0.2); "
                                                 "border-radius: 12px; }"));
  // With first set, the content is built whatever the comparison says, so passing the current
  // fields as the previous ones does no harm.
  rebuild(fields_, true);
}

void ChatMessageRow::setFields(Fields fields) {
  // The old fields are kept until rebuild has compared them with the new ones.
  Fields previous = std::exchange(fields_, std::move(fields));
  rebuild(previous, false);
}

// The bubble's width less the inset on both sides: 400.7 is floored to 400 and gives 376. A bubble
// of 20 would give -4, which is raised to 1.
int ChatMessageRow::textWidth() const {
  return std::max(1, static_cast<int>(std::floor(fields_.maxBubbleWidth)) - 2 * kBubbleInset);
}

void ChatMessageRow::rebuild(const Fields& previous, bool first) {
  bubble_->setMaximumWidth(std::max(0, static_cast<int>(std::floor(fields_.maxBubbleWidth))));
  const bool hasThinking = fields_.thinkingState.has_value();
  // A thinking state wins for an assistant message; otherwise the render policy decides between
  // citation view and plain text. A thinking state on any other role never leads to the thinking
  // bubble.
  ContentKind kind = ContentKind::plainText;
  if (fields_.message.role == ChatRole::assistant && hasThinking) {
    kind = ContentKind::thinking;
  } else if (ChatRenderPolicy::shouldRenderMarkdown(fields_.message.role, fields_.message.isFinal,
                                                    hasThinking)) {
    kind = ContentKind::citationText;
  }
  const bool contentChanged = first || kind != contentKind_ ||
                              previous.message.content != fields_.message.content ||
                              previous.message.citations != fields_.message.citations ||
                              previous.thinkingState != fields_.thinkingState;
  // A new width alone takes this path too: going from 400 to 300 sets the same text again and
  // lowers its limit from 376 to 276.
  if (contentChanged || previous.maxBubbleWidth != fields_.maxBubbleWidth) {
    if (!first && kind == contentKind_) {
      // The same form: edit it in place, so a streamed answer redraws one label.
      switch (kind) {
        case ContentKind::plainText:
          plainText_->setText(chatRowText(fields_.message.content));
          plainText_->setMaximumWidth(textWidth());
          break;
        case ContentKind::citationText:
          citationView_->setMarkdown(fields_.message.content, fields_.message.citations);
          citationView_->setMaximumTextWidth(textWidth());
          break;
        case ContentKind::thinking:
          // The kind is thinking only when thinkingState holds a value, so the dereference always
          // finds one.
          thinking_->setState(*fields_.thinkingState);
          thinking_->setMaximumWidth(textWidth());
          break;
      }
    } else {
      // The kind must be stored first, since buildContent switches on it.
      contentKind_ = kind;
      buildContent();
    }
  }
  // Runs even when the content is unchanged, because isLastUserMessage and isEditingDisabled
  // affect the buttons but are not part of the comparison above.
  buildActions();
}

void ChatMessageRow::buildContent() {
  ++contentBuilds_;
  if (content_ != nullptr) {
    bubbleLayout_->removeWidget(content_);
    delete content_;
  }
  // All three are cleared so that only the pointer for the current kind is set afterwards; the
  // others would otherwise point at the deleted widget.
  plainText_ = nullptr;
  citationView_ = nullptr;
  thinking_ = nullptr;
  switch (contentKind_) {
    case ContentKind::plainText: {
      plainText_ = new QLabel(chatRowText(fields_.message.content), bubble_);
      plainText_->setObjectName("chatMessageText");
      plainText_->setTextFormat(Qt::PlainText);
      plainText_->setWordWrap(true);
      plainText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      QFont font = plainText_->font();
      font.setPointSizeF(13);
      plainText_->setFont(font);
      plainText_->setMaximumWidth(textWidth());
      content_ = plainText_;
      break;
    }
    case ContentKind::citationText:
      citationView_ =
          new CitationMarkdownTextView(fields_.message.content, fields_.message.citations,
                                       std::string(quorvelChatSelectItemInTimeline), services_, bubble_);
      citationView_->setMaximumTextWidth(textWidth());
      content_ = citationView_;
      break;
    case ContentKind::thinking:
      thinking_ = new ChatThinkingBubble(*fields_.thinkingState, bubble_);
      thinking_->setMaximumWidth(textWidth());
      content_ = thinking_;
      break;
  }
  // Index 0 keeps the text above the action row, which may still be in the layout from the
  // previous fields.
  bubbleLayout_->insertWidget(0, content_);
}

void ChatMessageRow::buildActions() {
  const ChatMessageRowActions actions = ChatMessageRowActions::of(
      fields_.message, fields_.thinkingState.has_value(), fields_.isLastUserMessage);
  if (actionRow_ != nullptr) {
    bubbleLayout_->removeWidget(actionRow_);
    // Deleting the row also deletes its child buttons and the copy menu, so the button pointers
    // have to be cleared with it.
    delete actionRow_;
    actionRow_ = nullptr;
    edit_ = nullptr;
    copy_ = nullptr;
  }
  if (!actions.showsActionRow) return;
  actionRow_ = new QWidget(bubble_);
  actionRow_->setObjectName("chatActionRow");
  auto* row = new QHBoxLayout(actionRow_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addStretch(1);
  if (actions.showsEdit) {
    edit_ = new QToolButton(actionRow_);
    edit_->setObjectName("chatEditButton");
    setChatSymbol(*edit_, "pencil", "Edit");
    edit_->setToolTip(chatRowText(ChatMessageRowActions::kEditHelp));
    edit_->setEnabled(!fields_.isEditingDisabled);
    // Looks up the closure on click rather than capturing it; an empty one makes the click do
    // nothing.
    connect(edit_, &QToolButton::clicked, this, [this] {
      if (fields_.onEdit) fields_.onEdit();
    });
    row->addWidget(edit_);
  }
  if (actions.copy != ChatMessageRowActions::Copy::none) {
    copy_ = new QToolButton(actionRow_);
    copy_->setObjectName("chatCopyButton");
    setChatSymbol(*copy_, "doc.on.doc", "Copy");
    copy_->setToolTip(chatRowText(actions.copyHelp));
    // The two entries differ only in the flag they pass to onCopy. InstantPopup opens the menu on
    // press, so this variant needs no clicked handler.
    if (actions.copy == ChatMessageRowActions::Copy::menu) {
      auto* menu = new QMenu(copy_);
      QAction* without = menu->addAction(chatRowText(ChatMessageRowActions::kCopyWithoutCitations));
      QAction* with = menu->addAction(chatRowText(ChatMessageRowActions::kCopyWithCitations));
      connect(without, &QAction::triggered, this, [this] {
        if (fields_.onCopy) fields_.onCopy(false);
      });
      connect(with, &QAction::triggered, this, [this] {
        if (fields_.onCopy) fields_.onCopy(true);
      });
      copy_->setMenu(menu);
      copy_->setPopupMode(QToolButton::InstantPopup);
      copy_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    } else {
      // Without a menu the flag is always true; only the menu's first entry passes false.
      connect(copy_, &QToolButton::clicked, this, [this] {
        if (fields_.onCopy) fields_.onCopy(true);
      });
    }
    row->addWidget(copy_);
  }
  bubbleLayout_->addWidget(actionRow_);
}

}  // namespace quorvel
