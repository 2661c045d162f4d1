/*
 * Shows an answer in progress as a busy bar and status label above the latest lines of reasoning.
 * The widgets are created once in the constructor, which ends by calling setState; later states go
 * through setState alone and change only texts and visibility.
 */
#include "ui/qt/chat/ChatThinkingBubble.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "ui/qt/PlainText.h"

namespace quorvel {

namespace {

QString thinkingText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The model hands in only the tail of the reasoning; the label keeps to its line bound as well.
QString lastThoughtLines(const std::string& text) {
  // Empty parts are kept, so blank lines count towards the bound. With two lines too many, the
  // first two are dropped and the newest stay. Only real line breaks count, not wrapped ones.
  QStringList lines = thinkingText(text).split(QLatin1Char('\n'));
  if (lines.size() > ChatThinkingPresentation::kMaxThoughtLines)
    lines = lines.mid(lines.size() - ChatThinkingPresentation::kMaxThoughtLines);
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

ChatThinkingBubble::ChatThinkingBubble(const ChatThinkingState& state, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* row = new QHBoxLayout();
  row->setSpacing(6);
  spinner_ = new QProgressBar(this);
  spinner_->setObjectName("chatThinkingSpinner");
  // Equal minimum and maximum of 0 put a QProgressBar into its busy mode, without a percentage.
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(26, 10);
  status_ = plainTextLabel(new QLabel(this));
  status_->setObjectName("chatThinkingStatus");
  QFont statusFont = status_->font();
  statusFont.setPointSizeF(12);
  statusFont.setWeight(QFont::DemiBold);
  status_->setFont(statusFont);
  status_->setForegroundRole(QPalette::PlaceholderText);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(spinner_, 0, Qt::AlignVCenter);
  row->addWidget(status_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  column->addLayout(row);
  thought_ = new QLabel(this);
  thought_->setObjectName("chatThinkingThought");
  // Keeps markup in the reasoning from being rendered as rich text.
  thought_->setTextFormat(Qt::PlainText);
  thought_->setWordWrap(true);
  thought_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  thought_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  // Wrapping can make a few long lines tall, so the height is bounded besides the line count.
  thought_->setMaximumHeight(ChatThinkingPresentation::kMaxThoughtHeight);
  QFont thoughtFont = thought_->font();
  thoughtFont.setPointSizeF(13);
  thought_->setFont(thoughtFont);
  column->addWidget(thought_);
  // Must come last, as setState writes to both labels.
  setState(state);
}

void ChatThinkingBubble::setState(const ChatThinkingState& state) {
  presentation_ = ChatThinkingPresentation::of(state);
  status_->setText(thinkingText(presentation_.statusText));
  status_->setProperty("statusKey", thinkingText(presentation_.statusKey));
  // An empty reasoning still has its (empty) place under the label.
  thought_->setVisible(presentation_.thoughtText.has_value());
  // Without a thought the label is emptied as well as hidden, so no earlier text stays behind in
  // it.
  thought_->setText(presentation_.thoughtText ? lastThoughtLines(*presentation_.thoughtText) : QString());
}

}  // namespace quorvel
