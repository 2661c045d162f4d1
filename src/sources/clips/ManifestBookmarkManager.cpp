#include "sources/clips/ManifestBookmarkManager.h"

#include <exception>
#include <system_error>
#include <utility>

#include "core/clips/ChromeClipStorage.h"
#include "core/diagnostics/LogManager.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "sources/clips/FolderPrompt.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

std::string standardizedPathText(const fs::path& path) {
  return ChromeClipStorage::standardizedPath(path).string();
}

// A folder can only be written through a grant while it is there.
bool startAccess(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return false;
  return platform::Bookmark::startAccessing(folder);
}

}  // namespace

ManifestBookmarkManager::ManifestBookmarkManager(platform::UserDefaults& defaults, FolderPrompt* prompt,
                                                 platform::MainQueue* mainQueue, std::string keyPrefix)
    : defaults_(defaults), prompt_(prompt), mainQueue_(mainQueue), keyPrefix_(std::move(keyPrefix)) {}

std::string ManifestBookmarkManager::storageKey(const fs::path& manifestDirectory) const {
  const std::string path = standardizedPathText(manifestDirectory);
  return keyPrefix_ + platform::base64Encode(std::vector<std::uint8_t>(path.begin(), path.end()));
}

bool ManifestBookmarkManager::hasBookmark(const fs::path& manifestDirectory) const {
  return defaults_.contains(storageKey(manifestDirectory));
}

std::optional<ManifestDirectoryAccess> ManifestBookmarkManager::accessManifestDirectory(
    std::string_view browserName, const fs::path& manifestDirectory, bool allowPrompt) {
  const std::string key = storageKey(manifestDirectory);
  if (const std::optional<platform::Bookmark::Data> stored = defaults_.data(key)) {
    if (auto access = resolveAccess(*stored, manifestDirectory, key)) return access;
  }
  if (!allowPrompt) return std::nullopt;

  const std::optional<fs::path> chosen = promptForBookmark(manifestDirectory, manifestDirectory, browserName);
  if (!chosen) {
    LogInfo("ChromeHostInstaller: Manifest access not granted for " + std::string(browserName),
            LogCategory::sources);
    return std::nullopt;
  }
  platform::Bookmark::Data bookmark;
  try {
    bookmark = platform::Bookmark::create(*chosen);
  } catch (const std::exception& error) {
    defaults_.remove(key);
    LogManager::shared().error(
        "ChromeHostInstaller: Unable to store bookmark for " + std::string(browserName) + ": " + error.what(),
        LogCategory::sources);
    return std::nullopt;
  }
  defaults_.setData(key, bookmark);
  return resolveAccess(bookmark, manifestDirectory, key);
}

std::optional<ManifestDirectoryAccess> ManifestBookmarkManager::resolveAccess(
    const platform::Bookmark::Data& data, const fs::path& expectedRoot, const std::string& storageKey) {
  const std::string expectedPath = standardizedPathText(expectedRoot);
  platform::Bookmark::Resolution resolution;
  try {
    resolution = platform::Bookmark::resolve(data);
  } catch (const std::exception& error) {
    defaults_.remove(storageKey);
    LogManager::shared().error(
        "ChromeHostInstaller: Failed to resolve bookmark for " + expectedRoot.string() + ": " + error.what(),
        LogCategory::sources);
    return std::nullopt;
  }

  const fs::path resolved = resolution.path;
  const std::string resolvedPath = standardizedPathText(resolved);
  if (resolvedPath != expectedPath) {
    defaults_.remove(storageKey);
    LogWarning("ChromeHostInstaller: Bookmark path mismatch (expected " + expectedPath + ", got " +
                   resolvedPath + "); discarding stored permission",
               LogCategory::sources);
    return std::nullopt;
  }

  if (!startAccess(resolved)) {
    defaults_.remove(storageKey);
    LogManager::shared().error("ChromeHostInstaller: Unable to start security scope for " + resolvedPath,
                               LogCategory::sources);
    return std::nullopt;
  }

  if (resolution.isStale) {
    try {
      defaults_.setData(storageKey, platform::Bookmark::create(resolved));
    } catch (const std::exception& error) {
      platform::Bookmark::stopAccessing(resolved);
      defaults_.remove(storageKey);
      LogManager::shared().error("ChromeHostInstaller: Failed to resolve bookmark for " +
                                     expectedRoot.string() + ": " + error.what(),
                                 LogCategory::sources);
      return std::nullopt;
    }
  }

  return ManifestDirectoryAccess{resolved, resolved,
                                 [resolved] { platform::Bookmark::stopAccessing(resolved); }};
}

std::optional<fs::path> ManifestBookmarkManager::promptForBookmark(const fs::path& expectedRoot,
                                                                   const fs::path& manifestDirectory,
                                                                   std::string_view displayName) {
  const std::string name(displayName);
  FolderPromptRequest request;
  request.title = "Allow Access to " + name;
  request.message = "tessaro needs permission to update its " + name + " browser connector. The correct \"" +
                    ChromeClipStorage::standardizedPath(manifestDirectory).filename().string() +
                    "\" folder is preselected\u2014just click Grant Access.";
  request.confirmButtonTitle = "Grant Access";
  request.canChooseDirectories = true;
  request.canChooseFiles = false;
  request.allowsMultipleSelection = false;
  request.showsHiddenFiles = true;
  // Created first so that the dialog can open in it; when that fails the dialog still opens.
  std::error_code ignored;
  fs::create_directories(manifestDirectory, ignored);
  request.directory = manifestDirectory;

  const std::optional<fs::path> answer = runPrompt(request);
  if (!answer || answer->empty()) return std::nullopt;

  const fs::path chosen = ChromeClipStorage::standardizedPath(*answer);
  const fs::path expected = ChromeClipStorage::standardizedPath(expectedRoot);
  if (chosen.string() == expected.string()) return chosen;
  // The browser's own folder holds the manifest folder: choosing it means the one inside.
  if (standardizedPathText(chosen / expected.filename()) == expected.string()) return expected;
  LogWarning("ChromeHostInstaller: User selected " + chosen.string() + " which does not match expected " +
                 expected.string(),
             LogCategory::sources);
  return std::nullopt;
}

std::optional<fs::path> ManifestBookmarkManager::runPrompt(const FolderPromptRequest& request) {
  if (prompt_ == nullptr) return std::nullopt;
  platform::MainQueue& main = mainQueue_ != nullptr ? *mainQueue_ : platform::MainQueue::shared();
  if (main.isCurrent()) return prompt_->runModal(request);
  // The caller waits while the main queue shows the dialog, so the main queue itself never waits
  // for this call.
  return main.queue().sync([this, &request] { return prompt_->runModal(request); });
}

}  // namespace quorvel
