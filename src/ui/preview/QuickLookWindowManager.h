// The floating Quick Look window as the rest of the program sees it: one process-wide manager that
// shows the window for an item, keeps it on the timeline's selection while it shows, closes it,
// and answers the window's keys (Return opens the item, the arrows move the timeline's selection,
// Space and Escape close). The window itself is made on the first show by the collaborators the
// program hands over at launch, which the manager holds weakly: before that, or once they are
// gone, nothing shows. After a close the item stays current for one second. Qt-free; main queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ui/timeline/QuickLookPresenting.h"

namespace quorvel {

class ItemOpening;
class QuickLookWindowManager;
namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class Timer;
}  // namespace platform

// The window and its preview, as the manager drives them.
class QuickLookWindowControlling {
 public:
  virtual ~QuickLookWindowControlling() = default;
  // The preview loads the item at once; the window comes to the front, takes the keyboard and is
  // centred on the screen.
  virtual void show(std::int64_t itemId) = 0;
  // The preview moves to the item after its short debounce, so quick runs load only the last.
  virtual void update(std::int64_t itemId) = 0;
  // The preview shows its placeholder and the window is hidden.
  virtual void hide() = 0;
};

struct QuickLookEnvironment {
  platform::MainQueue& mainQueue;
  platform::Clock& clock;
  platform::NotificationCenter& center;
  ItemOpening& opening;
  // Makes the window on the first show; it lives as long as the manager.
  std::function<std::unique_ptr<QuickLookWindowControlling>(QuickLookWindowManager& manager)> makeWindow;
};

class QuickLookWindowManager final : public QuickLookPresenting {
 public:
  static constexpr std::chrono::seconds kCurrentItemKeptAfterClose{1};

  // The keys the window answers; modifiers make no difference.
  enum class Key { returnKey, enter, space, escape, down, up, other };

  // The program's manager, made on first use and never released.
  static QuickLookWindowManager& shared();

  QuickLookWindowManager();
  ~QuickLookWindowManager() override;
  QuickLookWindowManager(const QuickLookWindowManager&) = delete;
  QuickLookWindowManager& operator=(const QuickLookWindowManager&) = delete;

  // Held weakly; called during start-up, and with nothing when the collaborators go: a window made
  // with earlier ones is dropped.
  void configure(std::weak_ptr<QuickLookEnvironment> environment);

  bool isShowing() const override { return isShowing_; }
  void show(std::int64_t itemId) override;
  void updateItem(std::int64_t itemId) override;
  void close() override;
  const std::optional<std::int64_t>& currentItemId() const { return currentItemId_; }
  bool hasWindow() const { return window_ != nullptr; }

  // A key pressed in the window; true when the window takes it (the preview never sees it).
  bool handleKeyDown(Key key);
  // The window was closed by the window system after all: hidden, and the item cleared later.
  void windowWillClose();

 private:
  void hideAndScheduleClearing();

  std::weak_ptr<QuickLookEnvironment> environment_;
  std::unique_ptr<QuickLookWindowControlling> window_;
  std::unique_ptr<platform::Timer> clearingTimer_;
  std::uint64_t clearingGeneration_ = 0;
  bool isShowing_ = false;
  std::optional<std::int64_t> currentItemId_;
  std::shared_ptr<QuickLookWindowManager*> liveness_;
};

}  // namespace quorvel
