// Software updates: whether this build has an update feed and key, and the answers and log lines
// of the updater's delegate. Linux has no updater framework, so the application shell never
// starts one; this is the configuration such an updater would be given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/Url.h"
#include "core/shell/BuildInfo.h"

namespace quorvel {
namespace platform {
class UserDefaults;
}

class SoftwareUpdateConfig {
 public:
  // A developer's feed address in the settings; nothing in the program writes it.
  static constexpr std::string_view kFeedUrlOverrideKey = "softwareUpdate.feedURLOverride";

  SoftwareUpdateConfig() = delete;

  // A feed address and a public key both resolve.
  static bool isConfigured(const BuildInfo& info, const platform::UserDefaults& defaults);
  static bool isConfigured();

  // The override when it is a valid absolute URL, else the build's feed address under the
  // placeholder rule when that is one, else nothing.
  static std::optional<Url> resolvedFeedURL(const BuildInfo& info, const platform::UserDefaults& defaults);
  static std::optional<Url> resolvedFeedURL();

 private:
  static std::optional<std::string> resolvedPublicKey(const BuildInfo& info);
};

// The kind of an update check, numbered as updaters number them.
enum class SoftwareUpdateCheckKind : std::int64_t { user = 0, background = 1, probe = 2 };

class SoftwareUpdateDelegate {
 public:
  // Our own prefix of the delegate's log lines.
  static constexpr std::string_view kLogPrefix = "Software update: ";

  // Keeps a copy of the build values; defaults must outlive the delegate.
  SoftwareUpdateDelegate(BuildInfo info, const platform::UserDefaults& defaults);
  SoftwareUpdateDelegate();

  // The feed address's text, or nothing so that the updater uses its own setting.
  std::optional<std::string> feedURLString() const;

  // Logged in the category startup: "scheduled next update check in <whole seconds>s.".
  void willScheduleUpdateCheck(double delaySeconds) const;
  // Logged as an error: "update check aborted: <description>".
  void didAbort(std::string_view errorDescription) const;
  // "update check finished (<label>)." or "... (<label>) with error: <description>".
  void didFinishUpdateCycle(SoftwareUpdateCheckKind kind,
                            std::optional<std::string_view> errorDescription) const;

  // "user", "background", "probe", else "unknown:" and the raw number.
  static std::string label(SoftwareUpdateCheckKind kind);

 private:
  const BuildInfo info_;
  const platform::UserDefaults& defaults_;
};

}  // namespace quorvel
