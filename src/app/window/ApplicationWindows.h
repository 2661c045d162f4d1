// Which of the program's windows has the keyboard, as the window commands of the menus need it.
// The Qt layer answers from the application's active window; tests pass a fake. Main queue only.
#pragma once

namespace quorvel {

enum class KeyWindow { none, main, other };

class ApplicationWindows {
 public:
  virtual ~ApplicationWindows() = default;
  virtual KeyWindow keyWindow() const = 0;
  // Closes the key window when it is not the main window, as its close button would.
  virtual void performCloseOfKeyWindow() = 0;
};

}  // namespace quorvel
