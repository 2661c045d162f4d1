// The folder grants of the host installer: when a browser's manifest folder cannot be written
// directly, the user may grant it once in a folder dialog, and the grant is kept as a bookmark in
// the settings, one per manifest folder, checked against the folder it must point to on every use.
// Owned by ChromeHostInstaller; used from the installer's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bookmark.h"

namespace quorvel {

class FolderPrompt;
struct FolderPromptRequest;

namespace platform {
class MainQueue;
class UserDefaults;
}  // namespace platform

// An open grant. Its holder calls stopAccess exactly once, when its writing is done.
struct ManifestDirectoryAccess {
  std::filesystem::path rootURL;
  // Where the manifest is written: the same folder as rootURL.
  std::filesystem::path manifestDirectoryURL;
  std::function<void()> stopAccess;
};

class ManifestBookmarkManager {
 public:
  static constexpr std::string_view kKeyPrefix = "ChromeHostInstaller.ManifestBookmark.";

  // Without a prompt every question is answered as if the user had cancelled. The prompt runs on
  // mainQueue (the shared main queue, looked up when first needed, when null); a call from any
  // other thread waits there for the answer.
  ManifestBookmarkManager(platform::UserDefaults& defaults, FolderPrompt* prompt,
                          platform::MainQueue* mainQueue, std::string keyPrefix = std::string(kKeyPrefix));

  // The key prefix followed by the Base64 of the folder's standardised path, so that one folder
  // reached through "." or ".." segments has one key.
  std::string storageKey(const std::filesystem::path& manifestDirectory) const;
  bool hasBookmark(const std::filesystem::path& manifestDirectory) const;

  // The stored grant of the folder when it still fits; otherwise, when allowed, a fresh grant the
  // user gives through the prompt. Nothing when neither works (the reason is logged).
  std::optional<ManifestDirectoryAccess> accessManifestDirectory(
      std::string_view browserName, const std::filesystem::path& manifestDirectory, bool allowPrompt);

 private:
  std::optional<ManifestDirectoryAccess> resolveAccess(const platform::Bookmark::Data& data,
                                                       const std::filesystem::path& expectedRoot,
                                                       const std::string& storageKey);
  std::optional<std::filesystem::path> promptForBookmark(const std::filesystem::path& expectedRoot,
                                                         const std::filesystem::path& manifestDirectory,
                                                         std::string_view displayName);
  std::optional<std::filesystem::path> runPrompt(const FolderPromptRequest& request);

  platform::UserDefaults& defaults_;
  FolderPrompt* prompt_;
  platform::MainQueue* mainQueue_;
  std::string keyPrefix_;
};

}  // namespace quorvel
