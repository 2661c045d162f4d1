/*
 * Sizes a plain-text editor to its wrapped lines and turns Return, focus changes and typing into
 * callbacks. Edits and resizes both end in updateHeight(), which counts the laid-out lines, clamps
 * them and fixes the widget's height. Three flags carry state between events: settingText_ mutes
 * the text callback while the host writes, focusRequested_ holds a focus request until the editor
 * is shown, and composing_ tells the key handler that input-method text is pending. The callbacks
 * are optional and are checked before each call.
 */
#include "ui/qt/chat/AutoGrowingTextEditor.h"

#include <QFocusEvent>
#include <QFont>
#include <QFontMetrics>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QShowEvent>
#include <QString>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/text/TextUtils.h"
#include "ui/chat/CitationLinks.h"

namespace quorvel {

namespace {

QString growingEditorText(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

AutoGrowingTextEditor::AutoGrowingTextEditor(Configuration configuration, QWidget* parent)
    : QPlainTextEdit(parent), configuration_(std::move(configuration)) {
  configuration_.minLines = std::max(1, configuration_.minLines);
  configuration_.maxLines = std::max(1, configuration_.maxLines);
  QFont editorFont = font();
  editorFont.setPointSizeF(configuration_.fontSize);
  setFont(editorFont);
  setPlaceholderText(growingEditorText(configuration_.placeholder));
  setTabChangesFocus(true);
  setAccessibilityIdentifier(configuration_.accessibilityIdentifier);
  document()->setDocumentMargin(0);
  const QMargins& padding = configuration_.contentPadding;
  // The text's inset is the leading padding across and the top padding above and below.
  setViewportMargins(padding.left(), padding.top(), padding.left(), padding.top());
  setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid palette(mid); border-radius: %1px; }")
                    .arg(configuration_.cornerRadius));
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setDisabled(configuration_.isDisabled);

  // The height follows each change of the document, setText()'s included; only the callback is
  // held back then.
  connect(document(), &QTextDocument::contentsChanged, this, [this] {
    updateHeight();
    if (!settingText_ && onTextChanged_) onTextChanged_(text());
  });
  updateHeight();
}

std::string AutoGrowingTextEditor::text() const { return toPlainText().toStdString(); }

void AutoGrowingTextEditor::setText(const std::string& text) {
  if (this->text() == text) return;
  // setPlainText() emits contentsChanged before it returns, so the flag has to be up around it or
  // the host would hear its own text back.
  settingText_ = true;
  setPlainText(growingEditorText(text));
  moveCursor(QTextCursor::End);
  settingText_ = false;
}

void AutoGrowingTextEditor::setFocused(bool focused) {
  // The host may ask for the focus but never takes it away.
  if (!focused) return;
  if (!isVisible()) {
    focusRequested_ = true;
    return;
  }
  focusRequested_ = false;
  setFocus(Qt::OtherFocusReason);
}

void AutoGrowingTextEditor::showEvent(QShowEvent* event) {
  QPlainTextEdit::showEvent(event);
  // Taking the request and clearing it in one step keeps a later show from pulling the focus back.
  if (std::exchange(focusRequested_, false)) setFocus(Qt::OtherFocusReason);
}

// Hides QWidget::setDisabled, which is not virtual, so the widget itself stays enabled.
void AutoGrowingTextEditor::setDisabled(bool disabled) {
  configuration_.isDisabled = disabled;
  // Disabled text stays selectable and copyable; only editing stops.
  setReadOnly(disabled);
  // setReadOnly() sets interaction flags of its own, so these come after it; in the other order
  // selecting by keyboard would be lost.
  setTextInteractionFlags(disabled ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                   : Qt::TextEditorInteraction);
}

void AutoGrowingTextEditor::setAccessibilityIdentifier(const std::optional<std::string>& identifier) {
  const std::string trimmed = identifier ? trimWhitespaceAndNewlines(*identifier) : std::string();
  configuration_.accessibilityIdentifier =
      trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  setObjectName(growingEditorText(trimmed));
  setAccessibleName(growingEditorText(trimmed));
}

// With 3 lines, a line spacing of 16, a top padding of 8 and a frame of 1, this gives 48 + 16 + 2
// = 66.
int AutoGrowingTextEditor::heightForLines(int lines) const {
  const QMargins& padding = configuration_.contentPadding;
  return lines * fontMetrics().lineSpacing() + 2 * padding.top() + 2 * frameWidth();
}

// Nine laid-out lines with limits 1 and 5 give 5; with limits 3 and 2, one line gives 3.
int AutoGrowingTextEditor::visibleLineCount() const {
  int lines = 0;
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    const QTextLayout* layout = block.layout();
    // A paragraph counts once for each wrapped line; one without a layout, or with no lines laid
    // out yet, still takes one.
    lines += layout != nullptr ? std::max(1, layout->lineCount()) : 1;
  }
  // A greatest below the least is the host's error: the least wins.
  return std::clamp(lines, configuration_.minLines,
                    std::max(configuration_.minLines, configuration_.maxLines));
}

void AutoGrowingTextEditor::updateHeight() {
  const int height = heightForLines(visibleLineCount());
  // Setting the height can resize the editor and lead back here through resizeEvent(), so an
  // unchanged height ends the round. The minimum is compared too, as the height may match without
  // being fixed yet.
  if (height != this->height() || minimumHeight() != height) setFixedHeight(height);
}

void AutoGrowingTextEditor::keyPressEvent(QKeyEvent* event) {
  const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  switch (composerKeyAction(isReturn, (event->modifiers() & (Qt::AltModifier | Qt::ShiftModifier)) != 0,
                            composing_)) {
    case ComposerKeyAction::lineBreak:
      // Alt+Return (and Shift+Return, as elsewhere on the desktop): a line break, which the text
      // control would not insert itself for Alt.
      if (!isReadOnly()) insertPlainText(QStringLiteral("\n"));
      event->accept();
      return;
    case ComposerKeyAction::submit:
      event->accept();
      if (onSubmit_) onSubmit_();
      return;
    case ComposerKeyAction::ordinary:
      break;
  }
  QPlainTextEdit::keyPressEvent(event);
}

void AutoGrowingTextEditor::inputMethodEvent(QInputMethodEvent* event) {
  // The preedit is empty once the input method commits or cancels, which ends the composition.
  composing_ = !event->preeditString().isEmpty();
  QPlainTextEdit::inputMethodEvent(event);
}

void AutoGrowingTextEditor::focusInEvent(QFocusEvent* event) {
  QPlainTextEdit::focusInEvent(event);
  if (onFocusChanged_) onFocusChanged_(true);
}

void AutoGrowingTextEditor::focusOutEvent(QFocusEvent* event) {
  QPlainTextEdit::focusOutEvent(event);
  if (onFocusChanged_) onFocusChanged_(false);
}

void AutoGrowingTextEditor::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  // A new width wraps the text anew.
  updateHeight();
}

}  // namespace quorvel
