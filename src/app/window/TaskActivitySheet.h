// The sheet a long task without a measurable end shows on the main window: a window title, a
// title line, a detail line, a spinner, and optionally a Cancel button and the running cost of an
// analysis. It shows what its caller gives it and reports Cancel; it starts and stops no work.
// The Qt layer draws it; tests record it. Main queue only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class MainWindowHandle;

class TaskActivitySheet {
 public:
  static constexpr std::string_view kCancellingTitle = "Cancelling\u2026";

  struct Configuration {
    std::string windowTitle;
    std::string title;
    std::string detail;
    bool showsCancel = false;
    bool showsCost = false;
  };

  virtual ~TaskActivitySheet() = default;

  // Called once when the user presses Cancel; the sheet then shows kCancellingTitle with Cancel
  // disabled until its caller ends it.
  virtual void setOnCancel(std::function<void()> onCancel) = 0;
  virtual void beginSheet(MainWindowHandle& parent) = 0;
  // Stops the spinner, then ends the sheet through its window (or closes it without one).
  virtual void endSheet() = 0;
  // A given text replaces its line.
  virtual void update(std::optional<std::string> title, std::optional<std::string> detail) = 0;
  // Shows costText(usd) when the sheet has a cost line; does nothing otherwise.
  virtual void updateCost(std::optional<double> usd) = 0;

  // "Analysis cost so far: " and the amount, negative as 0, with "$%.4f" below 0.01 and "$%.2f"
  // from there, whatever the locale; "Analysis cost so far: unavailable" for none, NaN or infinity.
  static std::string costText(std::optional<double> usd);
};

}  // namespace quorvel
