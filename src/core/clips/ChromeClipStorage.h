// The shared clip folder through which the clip receivers hand browser clips to the main program,
// with the older folders earlier builds used, and the identifier of the Chromium extension that
// the native-messaging manifest must allow.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell/BuildInfo.h"
#include "platform/UserDefaults.h"

namespace quorvel {

class ChromeClipStorage {
 public:
  static constexpr std::string_view kAppGroupIdentifier = "group.ch.halvenor.Quorvel";
  // Searched in this order after the current group.
  static constexpr std::array<std::string_view, 2> kLegacyAppGroupIdentifiers = {
      "K7TQ2PLM9X.ch.halvenor.Quorvel", "group.ch.tarvin.Quorvel"};
  static constexpr std::string_view kClipsFolderName = "WebClips";

  static constexpr std::string_view kErrorDomain = "ChromeClipStorage";
  static constexpr std::int64_t kContainerUnavailableCode = 1;
  static constexpr std::int64_t kFolderCreationFailedCode = 2;

  ChromeClipStorage() = delete;

  // "WebClips" in the current group's container, created when missing. Throws PlatformError: code 1
  // when the container cannot be found, code 2 (with the system's message) when the folder cannot be
  // created.
  static std::filesystem::path clipsDirectoryURL();

  // The clip folders of the older groups: each group's container folder (existing or not), then its
  // folder under ~/Library/Group Containers when that exists. May hold duplicates.
  static std::vector<std::filesystem::path> legacyClipsDirectoryURLs();

  // Every clip folder to watch or scan: the preferred one, the current one (left out when it cannot
  // be had) and, when asked, the older ones; standardised, each path once, first occurrence first.
  static std::vector<std::filesystem::path> compatibleClipsDirectoryURLs(
      const std::optional<std::filesystem::path>& preferred, bool includeLegacyPaths);

  // Lexically normal form without a trailing separator ("/" stays "/"); the key that tells two
  // addresses of one folder apart. Letter case counts, as it does on Linux file systems.
  static std::filesystem::path standardizedPath(const std::filesystem::path& path);
};

class ChromeExtensionConfig {
 public:
  static constexpr std::string_view kOverrideDefaultsKey = "chromeExtensionIdOverride";

  ChromeExtensionConfig() = delete;

  // The user's override when it holds a non-blank text (trimmed), else the configured build value;
  // nothing when neither is set.
  static std::optional<std::string> resolvedExtensionId();
  static std::optional<std::string> resolvedExtensionId(const platform::UserDefaults& defaults,
                                                        const BuildInfo& buildInfo);

  // resolvedExtensionId() for the native-messaging manifest; when there is none it first logs the
  // error kMissingExtensionIdMessage (category sources), since the browser connector cannot work.
  static constexpr std::string_view kMissingExtensionIdMessage =
      "ChromeExtensionConfig: ChromeExtensionID is missing or placeholder. Set it in Info.plist or override "
      "via UserDefaults before enabling the browser source.";
  static std::optional<std::string> manifestExtensionIdOrLog();
  static std::optional<std::string> manifestExtensionIdOrLog(const platform::UserDefaults& defaults,
                                                             const BuildInfo& buildInfo);
};

}  // namespace quorvel
