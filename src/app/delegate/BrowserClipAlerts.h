// The alert of a browser clip file that the Browser Clips watcher set aside for its size: the
// browser's receiver refuses such a clip itself, so a file this large came from another program
// that writes into the shared clips folder, and nothing else would tell the user that it was never
// taken in, nor where it now lies. One alert for each file, which holds no window. The launch makes
// one; it watches until it is destroyed. Main queue.
#pragma once

#include <string>
#include <string_view>

#include "platform/NotificationCenter.h"

namespace quorvel {

namespace platform {
class MainQueue;
}

class AlertPresenter;
struct BrowserClipSetAside;

class BrowserClipAlerts {
 public:
  static constexpr std::string_view kTitle = "tessaro did not take in a browser clip";

  struct Collaborators {
    platform::MainQueue* mainQueue = nullptr;
    platform::NotificationCenter* center = nullptr;
    AlertPresenter* alerts = nullptr;  // nothing is shown without one; the watcher logs it anyway
  };

  explicit BrowserClipAlerts(Collaborators collaborators);

  // "The clip file "<name>" is larger than 8 MiB, ... renamed "<aside>" in <folder> ..."
  static std::string message(const BrowserClipSetAside& aside);

 private:
  AlertPresenter* alerts_ = nullptr;
  platform::NotificationCenter::Observation observation_;
};

}  // namespace quorvel
