// Writes the native-messaging host manifest of the clip receiver into the folder of every
// supported Chromium-family browser the user has, allowing only the configured extension. A small
// install cache in the settings keeps launches from rewriting manifests that are already right;
// folders it cannot write directly may be reached through grants the user gives
// (ManifestBookmarkManager). Called on the main queue by the launch maintenance and the extension
// install flow; its file work runs synchronously on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sources/clips/BrowserManifestTargets.h"
#include "sources/clips/DefaultBrowserLookup.h"
#include "sources/clips/ManifestBookmarkManager.h"

namespace quorvel {

class BuildInfo;
class FolderPrompt;

namespace platform {
class MainQueue;
class UserDefaults;
}  // namespace platform

// Which browsers one run covers.
struct InstallScope {
  enum class Kind { allInstalled, defaultBrowserOnly, browserNames };

  static InstallScope allInstalled() { return {Kind::allInstalled, {}}; }
  static InstallScope defaultBrowserOnly() { return {Kind::defaultBrowserOnly, {}}; }
  static InstallScope browserNames(std::set<std::string> names) {
    return {Kind::browserNames, std::move(names)};
  }

  // "allInstalled", "defaultBrowserOnly", or "browserNames(" + the names sorted and joined with
  // "," + ")".
  std::string logDescription() const;

  Kind kind = Kind::allInstalled;
  // Matched exactly against the table's names; only for browserNames.
  std::set<std::string> names;
};

// A browser whose manifest is in place after a run: written, or found already right.
struct ServedBrowserTarget {
  std::string name;
  // The browser's own folder, whose NativeMessagingHosts folder holds the manifest.
  std::filesystem::path browserFolder;

  bool operator==(const ServedBrowserTarget&) const = default;
};

// What one run did.
struct InstallReport {
  // The covered browsers found installed (in a skipped run: the installed browsers of the table).
  std::int64_t installedTargets = 0;
  bool wroteAnyManifest = false;
  // Some manifest already held the right bytes (also true for a skipped run).
  bool matchedExistingManifest = false;
  // Some browser was served through a granted folder after its direct write failed.
  bool fallbackSuccess = false;
  // The browsers whose manifest was not installed, in table order.
  std::vector<std::string> failedTargets;
  // The browsers whose manifest is in place, in table order (in a skipped run: every installed
  // browser of the table).
  std::vector<ServedBrowserTarget> servedTargets;

  bool needsPermissionPrompt() const { return !failedTargets.empty(); }
  bool operator==(const InstallReport&) const = default;
};

// One installed browser, as the install flow lists it.
struct InstalledBrowserTarget {
  std::string name;
  bool isDefaultBrowser = false;

  bool operator==(const InstalledBrowserTarget&) const = default;
};

class ChromeHostInstaller {
 public:
  static constexpr std::string_view kManifestName = "com.tarvin.quorvel.clipper";
  static constexpr std::string_view kManifestDescription = "tessaro Web Clipper Host";
  static constexpr std::string_view kLastInstallHostPathKey = "ChromeHostInstaller.LastInstalledHostPath";
  static constexpr std::string_view kLastInstallExtensionIdKey =
      "ChromeHostInstaller.LastInstalledExtensionId";
  static constexpr std::string_view kInstallMigrationVersionKey =
      "ChromeHostInstaller.InstallMigrationVersion";
  static constexpr std::int64_t kInstallMigrationVersion = 1;
  // From the folder of the running program's executable, where the clip receiver is shipped: the
  // program in <prefix>/bin, the receiver in <prefix>/libexec/quorvel (the build tree is laid out
  // alike).
  static constexpr std::string_view kHostExecutableRelativePath = "../libexec/quorvel/QuorvelClipperHost";
  // Where earlier builds shipped it, below the program's own folder. An install recorded there is
  // this program's: the launch's run writes the browsers' manifests anew with the receiver's place.
  static constexpr std::string_view kEarlierHostExecutableRelativePath =
      "HelperApps/QuorvelClipperHost.app/Contents/MacOS/QuorvelClipperHost";

  using LocationProvider = std::function<std::optional<std::filesystem::path>()>;

  struct Options {
    platform::UserDefaults* defaults = nullptr;  // the standard store when null
    const BuildInfo* buildInfo = nullptr;        // BuildInfo::main() when null
    // The folder that holds the running program's executable; that of /proc/self/exe when empty.
    LocationProvider programDirectoryProvider;
    // Where the browsers keep their per-user folders; browserConfigurationBaseDirectory() when empty.
    LocationProvider browserConfigurationDirectoryProvider;
    // `xdg-settings` through the system launcher when null.
    DefaultBrowserLookup* defaultBrowser = nullptr;
    // The folder dialog of runs that may ask; without one nobody is ever asked.
    FolderPrompt* folderPrompt = nullptr;
    platform::MainQueue* mainQueue = nullptr;  // the shared main queue when null
  };

  static ChromeHostInstaller& shared();
  ChromeHostInstaller();
  explicit ChromeHostInstaller(Options options);
  ~ChromeHostInstaller();
  ChromeHostInstaller(const ChromeHostInstaller&) = delete;
  ChromeHostInstaller& operator=(const ChromeHostInstaller&) = delete;

  // Where the browsers keep their per-user folders, found as they find it: $XDG_CONFIG_HOME when
  // set and absolute, else $HOME (the user database's home when it is unset) followed by ".config".
  static std::optional<std::filesystem::path> browserConfigurationBaseDirectory();

  // The names in double quotes, separated by a comma and a space, in square brackets ("[]" for
  // none): how the log lines list browsers.
  static std::string logList(const std::vector<std::string>& names);

  // Writes the manifest for the covered browsers. allowFallbackPrompt lets the user be asked for
  // folders that cannot be written directly (a modal dialog); force ignores the install cache.
  InstallReport installOrUpdateHost(bool allowFallbackPrompt, bool force, const InstallScope& scope);
  // The installed browsers in table order, the default browser marked. Writes nothing.
  std::vector<InstalledBrowserTarget> installedBrowserTargetsForUI();
  // A folder grant is stored for some browser, or else the install cache matches this program and
  // extension (the receiver at its place, or at the earlier place below this program's folder).
  bool hasStoredPermissions() const;
  static bool shouldRunAutomaticMaintenance(bool hasBrowserSource, bool hasStoredPermissions) {
    return hasBrowserSource && hasStoredPermissions;
  }

 private:
  struct ManifestLocation {
    std::filesystem::path manifestDirectoryURL;
    std::filesystem::path manifestURL;
  };
  enum class ManifestInstallResult { installed, matchedExisting, failed };
  struct ManifestInstallOutcome {
    ManifestInstallResult result;
    std::string errorText;
  };

  std::optional<std::filesystem::path> hostExecutableURL() const;
  std::optional<std::filesystem::path> browserConfigurationDirectory() const;
  std::vector<const BrowserManifestTarget*> selectedBrowserManifestTargets(const InstallScope& scope);
  // Its folder below the base exists (it ran for this user), its program is on PATH, or its
  // desktop entry is in an applications folder of the XDG data folders. A browser without a Linux
  // folder never is.
  static bool isBrowserInstalled(const BrowserManifestTarget& target,
                                 const std::optional<std::filesystem::path>& base);
  std::optional<std::string> defaultBrowserDesktopId();
  static std::optional<ManifestLocation> manifestLocation(const BrowserManifestTarget& target,
                                                          const std::optional<std::filesystem::path>& base);
  // Nothing when the manifest cannot be serialised (a host path that is not UTF-8).
  static std::optional<std::string> makeManifestData(const std::string& hostPath,
                                                     const std::string& extensionId);
  bool shouldBypassCacheForMigrationVersion() const;
  void markMigrationBypassCompleted();
  bool shouldSkipInstall(const std::string& hostPath, const std::string& extensionId,
                         const std::string& manifestData, bool force, bool bypassCacheForMigration) const;
  bool cachedInstallMatchesCurrent() const;
  void recordSuccessfulInstall(const std::string& hostPath, const std::string& extensionId);
  bool hasStoredBrowserBookmarks() const;
  static ManifestInstallOutcome installManifest(const std::filesystem::path& directory,
                                                const BrowserManifestTarget& target,
                                                const std::string& manifestData);
  static bool manifestAtLocationMatches(const std::filesystem::path& manifestFile, const std::string& data);

  platform::UserDefaults& defaults_;
  const BuildInfo& buildInfo_;
  LocationProvider programDirectoryProvider_;
  LocationProvider browserConfigurationDirectoryProvider_;
  std::unique_ptr<DefaultBrowserLookup> ownDefaultBrowser_;
  DefaultBrowserLookup& defaultBrowser_;
  ManifestBookmarkManager bookmarkManager_;
};

}  // namespace quorvel
