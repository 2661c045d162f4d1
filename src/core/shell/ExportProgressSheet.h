// The sheet a Markdown export shows on the main window: a title, a bar, the counts with the file
// being written and a Cancel button. It shows what its caller gives it and reports Cancel; it
// starts and stops no work. The Qt layer draws it; tests record it. Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class MainWindowHandle;

class ExportProgressSheet {
 public:
  static constexpr std::string_view kCancellingTitle = "Cancelling\u2026";

  virtual ~ExportProgressSheet() = default;

  // Called once when the user presses Cancel; the sheet then shows kCancellingTitle with Cancel
  // disabled until its caller ends it.
  virtual void setOnCancel(std::function<void()> onCancel) = 0;
  // Presents the sheet on the window.
  virtual void beginSheet(MainWindowHandle& parent) = 0;
  // Ends the sheet through its window, or closes it when it has none.
  virtual void endSheet() = 0;
  // A given title replaces the current one; the bar shows progressFraction and the detail line
  // progressDetail of the rest.
  virtual void update(std::optional<std::string> title, std::int64_t completed, std::int64_t total,
                      std::optional<std::string> currentFileName) = 0;

  // completed / max(total, 1), within 0...1.
  static double progressFraction(std::int64_t completed, std::int64_t total);
  // "3/10", then " · a.md" when a file name is given and not empty.
  static std::string progressDetail(std::int64_t completed, std::int64_t total,
                                    const std::optional<std::string>& currentFileName);
};

}  // namespace quorvel
