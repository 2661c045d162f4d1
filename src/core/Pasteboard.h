// The general clipboard as the menu commands use it: cleared and given plain text. The Qt layer
// puts QClipboard behind it; tests pass one in memory. Main queue only.
#pragma once

#include <optional>
#include <string>

namespace quorvel {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Clears the clipboard and puts the text on it as plain text.
  virtual void clearAndSetString(const std::string& text) = 0;
  // The plain text on the clipboard, nothing when it holds none.
  virtual std::optional<std::string> string() const = 0;
};

// Keeps the text in memory: the program's clipboard when there is no window system.
class InMemoryPasteboard final : public Pasteboard {
 public:
  void clearAndSetString(const std::string& text) override { text_ = text; }
  std::optional<std::string> string() const override { return text_; }

 private:
  std::optional<std::string> text_;
};

}  // namespace quorvel
