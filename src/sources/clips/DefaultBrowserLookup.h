// Which web browser the desktop opens links with, as the host installer marks it in its list and
// narrows a default-browser-only run to it. Behind an interface so that tests name the browser.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quorvel {

namespace platform {
class ProcessLauncher;
}

class DefaultBrowserLookup {
 public:
  virtual ~DefaultBrowserLookup() = default;
  // The desktop-file id of the default web browser ("chromium.desktop"), or nothing when it
  // cannot be found.
  virtual std::optional<std::string> defaultBrowserDesktopId() = 0;
};

// Asks `xdg-settings get default-web-browser`. Nothing when the tool is missing, fails, answers
// nothing, or has not answered within kTimeout (the installer runs on the main queue).
class XdgDefaultBrowserLookup final : public DefaultBrowserLookup {
 public:
  static constexpr std::chrono::milliseconds kTimeout{3000};

  explicit XdgDefaultBrowserLookup(platform::ProcessLauncher& launcher) : launcher_(launcher) {}
  std::optional<std::string> defaultBrowserDesktopId() override;

 private:
  platform::ProcessLauncher& launcher_;
};

}  // namespace quorvel
