// Keeps the copy of the Chromium extension that the user loads into the browser as an unpacked
// extension: the extension folder of the program's resources is fingerprinted, and when the
// fingerprint differs from the one recorded in the staged copy's marker, a fresh copy is built in
// a temporary sibling folder and swapped in as a whole. The launch refreshes an existing copy; the
// extension install flow stages it on the user's request. Holds no mutable state.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace quorvel {

namespace platform {
class Clock;
}

// The stager's own failures; those of the file system are passed on as they come.
class ChromeExtensionStagerError : public std::runtime_error {
 public:
  enum class Kind { enumerationFailed, relativePathFailed, bundledExtensionMissing, supportDirectoryMissing };

  static ChromeExtensionStagerError enumerationFailed(const std::filesystem::path& folder);
  static ChromeExtensionStagerError relativePathFailed(const std::filesystem::path& file,
                                                       const std::filesystem::path& root);
  static ChromeExtensionStagerError bundledExtensionMissing();
  static ChromeExtensionStagerError supportDirectoryMissing();

  Kind kind() const { return kind_; }
  // The folder that could not be read, or the file outside its root.
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  ChromeExtensionStagerError(Kind kind, const std::string& description, std::filesystem::path path = {},
                             std::filesystem::path root = {});

  Kind kind_;
  std::filesystem::path path_;
  std::filesystem::path root_;
};

class ChromeExtensionStager {
 public:
  using LocationProvider = std::function<std::optional<std::filesystem::path>()>;

  // The extension's folder in the resources, and the staged folder's name.
  static constexpr std::string_view kStagedFolderName = "ChromeExtension";
  static constexpr std::string_view kMarkerFilename = ".tessaro-staged-extension.json";
  // The source folder counts as present only when it holds this file.
  static constexpr std::string_view kExtensionManifestFilename = "manifest.json";
  static constexpr std::string_view kTemporaryFolderPrefix = ".ChromeExtension.staging.";
  static constexpr std::string_view kLaunchRefreshReason = "launch_refresh";
  static constexpr int kMarkerSchemaVersion = 1;

  // Empty providers and a null executor or clock take the program's own: the resources folder,
  // the folder that holds the database file, the shared pool and the system clock.
  explicit ChromeExtensionStager(LocationProvider resourceURLProvider = {},
                                 LocationProvider supportDirectoryProvider = {},
                                 asio::any_io_executor backgroundExecutor = {},
                                 platform::Clock* clock = nullptr);

  static ChromeExtensionStager& shared();

  // Something is at the staged folder's path. Cheap enough for the main queue.
  bool hasExistingStagedExtension() const;

  // Brings the staged copy up to date and returns the staged folder; blocks the calling thread for
  // the whole file work. The reason only appears in log lines. Throws ChromeExtensionStagerError
  // or the file system's error; until the swap a failed run leaves the staged copy as it was.
  std::filesystem::path stageOrRefreshFromBundle(std::string_view reason) const;
  // The same on the background executor; the awaiting coroutine resumes on its own executor.
  asio::awaitable<std::filesystem::path> stageOrRefreshFromBundleAsync(std::string reason) const;

  // Returns at once. When a staged copy exists, a background task nobody waits for refreshes it and
  // logs a failure as a warning; without one nothing happens, so the first staging is always the
  // user's.
  void refreshExistingStageAfterStartup() const;

  // 64 lower-case hex digits over the folder's visible files (their relative paths and contents),
  // independent of dates and of the walk's order; the marker file never counts. A folder without
  // files gives the SHA-256 of empty input.
  static std::string fingerprintDirectory(const std::filesystem::path& folder);

 private:
  std::optional<std::filesystem::path> bundledExtensionURL() const;
  std::optional<std::filesystem::path> stagedFolderURL() const;
  static std::optional<std::string> stagedFingerprint(const std::filesystem::path& stagedFolder);
  static void copyDirectoryContents(const std::filesystem::path& source,
                                    const std::filesystem::path& destination);
  void writeMarker(const std::string& fingerprint, const std::filesystem::path& folder) const;
  static void replaceDirectory(const std::filesystem::path& staged, const std::filesystem::path& temporary);

  LocationProvider resourceURLProvider_;
  LocationProvider supportDirectoryProvider_;
  asio::any_io_executor backgroundExecutor_;
  platform::Clock& clock_;
};

}  // namespace quorvel
