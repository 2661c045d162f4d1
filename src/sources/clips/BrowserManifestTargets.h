// The Chromium-family browsers the native-messaging manifest is installed for, in the order the
// installer serves and reports them. Each row keeps the browser's macOS folder and bundle
// identifiers and adds where the browser keeps its per-user folder on Linux, the desktop-file ids
// it is installed under and the names of its programs. Used by the host installer only.
#pragma once

#include <string_view>
#include <vector>

namespace quorvel {

struct BrowserManifestTarget {
  // Names the browser in logs, reports and prompts; the key of the browserNames scope.
  std::string_view name;
  // The folder path below the user's macOS "Application Support" folder, one element per level.
  std::vector<std::string_view> components;
  // The folder below the browsers' configuration base ($XDG_CONFIG_HOME or ~/.config); empty for a
  // browser that has no Linux build, which is then never installed.
  std::string_view linuxFolder;
  std::string_view manifestFolderName = "NativeMessagingHosts";
  std::vector<std::string_view> bundleIdentifiers;
  // The desktop entries the browser installs, which is also what `xdg-settings get
  // default-web-browser` answers when it is the default.
  std::vector<std::string_view> desktopIds;
  // The names its packages put on PATH.
  std::vector<std::string_view> programNames;
};

// The 31 rows, in table order.
const std::vector<BrowserManifestTarget>& browserManifestTargets();

}  // namespace quorvel
