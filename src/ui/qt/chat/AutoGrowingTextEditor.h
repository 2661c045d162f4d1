// A plain-text editor in a rounded, bordered box that grows with its content between a least and a
// greatest number of lines (values below 1 count as 1), then scrolls, the scroll bar showing only
// when needed. Return or keypad Enter without Alt or Shift, while no input-method text is being
// composed, submits and inserts nothing; Alt+Return or Shift+Return inserts a line break. The
// placeholder sits where the first character goes. The chat composer and the advanced search
// editor use it. Main thread only.
#pragma once

#include <QMargins>
#include <QPlainTextEdit>

#include <functional>
#include <optional>
#include <string>

class QFocusEvent;
class QInputMethodEvent;
class QKeyEvent;
class QResizeEvent;
class QShowEvent;

namespace quorvel {

class AutoGrowingTextEditor final : public QPlainTextEdit {
 public:
  struct Configuration {
    std::string placeholder;
    int minLines = 1;
    int maxLines = 5;
    double fontSize = 13;
    bool isDisabled = false;
    // Trimmed, set as the widget's object and accessible name; a blank or absent one clears them.
    std::optional<std::string> accessibilityIdentifier;
    QMargins contentPadding;
    double cornerRadius = 0;
  };

  explicit AutoGrowingTextEditor(Configuration configuration, QWidget* parent = nullptr);

  // The text binding: setText changes nothing (not even the cursor) when the text is the same;
  // onTextChanged hears every edit the user makes, never setText's.
  std::string text() const;
  void setText(const std::string& text);
  void setOnTextChanged(std::function<void(const std::string&)> handler) {
    onTextChanged_ = std::move(handler);
  }
  void setOnSubmit(std::function<void()> handler) { onSubmit_ = std::move(handler); }
  // The focus binding: setFocused(true) asks for the keyboard focus (a request made before the
  // editor is shown is honoured once it is); false leaves the focus where it is. onFocusChanged
  // hears the focus move.
  void setFocused(bool focused);
  void setOnFocusChanged(std::function<void(bool)> handler) { onFocusChanged_ = std::move(handler); }
  // Read-only while disabled: the text can still be selected and copied.
  void setDisabled(bool disabled);
  void setAccessibilityIdentifier(const std::optional<std::string>& identifier);

  const Configuration& configuration() const { return configuration_; }
  // The height for a number of lines: the lines, twice the top padding (the text's inset above and
  // below) and the frame.
  int heightForLines(int lines) const;
  // The lines shown now: the laid-out lines of the text, kept between the least and the greatest.
  int visibleLineCount() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void updateHeight();

  Configuration configuration_;
  bool composing_ = false;
  bool settingText_ = false;
  bool focusRequested_ = false;
  std::function<void(const std::string&)> onTextChanged_;
  std::function<void()> onSubmit_;
  std::function<void(bool)> onFocusChanged_;
};

}  // namespace quorvel
