// What the application delegate does with the main window: show it, bring it back, save its frame.
// The Qt window implements it; launch tests pass a recording fake.
#pragma once

namespace quorvel {

class MainWindowController;

class MainWindowHandle {
 public:
  virtual ~MainWindowHandle() = default;
  // The controller the menus validate against and command; null for a window without one.
  virtual MainWindowController* windowController() { return nullptr; }
  // Shows the window, in front and key.
  virtual void showWindow() = 0;
  virtual bool isVisible() const = 0;
  virtual void makeKeyAndOrderFront() = 0;
  // Saves the frame unless persistence is not yet enabled or a restore fallback frame is shown.
  virtual void saveMainWindowFrameIfAllowed() = 0;
};

}  // namespace quorvel
