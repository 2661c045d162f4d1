/*
 * Finds the folders browser clips pass through and the extension id the native-messaging manifest
 * needs. The current folder is created on demand and a failure there throws, while older folders
 * are collected without being created here. The combined list puts a preferred folder first and
 * drops repeats by standardised path. For the id, a user default outranks the build's value.
 */
#include "core/clips/ChromeClipStorage.h"

#include <set>
#include <system_error>

#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/PlatformError.h"
#include "core/text/TextUtils.h"
#include "platform/SystemPaths.h"

namespace quorvel {
namespace fs = std::filesystem;

fs::path ChromeClipStorage::clipsDirectoryURL() {
  const auto container = platform::appGroupContainer(kAppGroupIdentifier);
  if (!container) {
    throw PlatformError(std::string(kErrorDomain), kContainerUnavailableCode,
                        "Unable to resolve App Group container " + std::string(kAppGroupIdentifier));
  }
  fs::path folder = *container / kClipsFolderName;
  std::error_code error;
  // A check that fails counts as no directory and falls through to the creation, which sets error
  // afresh, so the thrown message describes the creation.
  if (fs::is_directory(folder, error)) return folder;
  // A plain file in the folder's place fails here too: receivers could not write clips into it.
  fs::create_directories(folder, error);
  if (error) throw PlatformError(std::string(kErrorDomain), kFolderCreationFailedCode, error.message());
  return folder;
}

std::vector<fs::path> ChromeClipStorage::legacyClipsDirectoryURLs() {
  std::vector<fs::path> folders;
  const auto home = platform::homeDirectory();
  for (std::string_view group : kLegacyAppGroupIdentifiers) {
    if (auto container = platform::appGroupContainer(group)) folders.push_back(*container / kClipsFolderName);
    if (home) {
      fs::path groupFolder = *home / "Library/Group Containers" / group / kClipsFolderName;
      std::error_code error;
      // An error during this check reads as not existing, so a group folder that cannot be
      // examined is left out silently.
      if (fs::exists(groupFolder, error)) folders.push_back(std::move(groupFolder));
    }
  }
  return folders;
}

std::vector<fs::path> ChromeClipStorage::compatibleClipsDirectoryURLs(
    const std::optional<fs::path>& preferred, bool includeLegacyPaths) {
  std::vector<fs::path> candidates;
  if (preferred) candidates.push_back(*preferred);
  try {
    candidates.push_back(clipsDirectoryURL());
  } catch (const PlatformError&) {
    // The current folder is optional here: scanning the others is still worth doing.
  }
  if (includeLegacyPaths) {
    for (auto& folder : legacyClipsDirectoryURLs()) candidates.push_back(std::move(folder));
  }

  std::vector<fs::path> folders;
  std::set<std::string> seen;
  for (const auto& candidate : candidates) {
    // "/a/WebClips/" and "/a/./WebClips" both become "/a/WebClips", and the earlier one decides
    // the position. Links are not resolved, so two links to one folder stay two entries.
    fs::path standardized = standardizedPath(candidate);
    if (seen.insert(standardized.string()).second) folders.push_back(std::move(standardized));
  }
  return folders;
}

fs::path ChromeClipStorage::standardizedPath(const fs::path& path) {
  // Normalising "/a/b/../c/" gives "/a/c/" with its separator kept, which the loop strips to
  // "/a/c". The size test also keeps back() from running on an empty text.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

std::optional<std::string> ChromeExtensionConfig::resolvedExtensionId() {
  return resolvedExtensionId(platform::UserDefaults::standard(), BuildInfo::main());
}

std::optional<std::string> ChromeExtensionConfig::resolvedExtensionId(const platform::UserDefaults& defaults,
                                                                      const BuildInfo& buildInfo) {
  if (auto userOverride = defaults.string(kOverrideDefaultsKey); userOverride && !isBlank(*userOverride)) {
    return trimWhitespaceAndNewlines(*userOverride);
  }
  return buildInfo.configuredString(BuildInfo::kChromeExtensionIdKey,
                                    BuildInfo::kChromeExtensionIdPlaceholder);
}

std::optional<std::string> ChromeExtensionConfig::manifestExtensionIdOrLog() {
  return manifestExtensionIdOrLog(platform::UserDefaults::standard(), BuildInfo::main());
}

std::optional<std::string> ChromeExtensionConfig::manifestExtensionIdOrLog(
    const platform::UserDefaults& defaults, const BuildInfo& buildInfo) {
  std::optional<std::string> extensionId = resolvedExtensionId(defaults, buildInfo);
  // Logged on every call that finds no id; the caller still receives the empty result.
  if (!extensionId) LogManager::shared().error(kMissingExtensionIdMessage, LogCategory::sources);
  return extensionId;
}

}  // namespace quorvel
