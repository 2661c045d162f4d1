#include "sources/clips/ChromeHostInstaller.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clips/ChromeClipStorage.h"
#include "core/diagnostics/LogManager.h"
#include "core/json/JsonText.h"
#include "core/shell/BuildInfo.h"
#include "platform/MainQueue.h"
#include "platform/ProcessLauncher.h"
#include "platform/SystemPaths.h"
#include "platform/UserDefaults.h"
#include "platform/WholeFile.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

const char* text(bool value) { return value ? "true" : "false"; }

void logInfo(const std::string& message) { LogInfo(message, LogCategory::sources); }
void logError(const std::string& message) { LogManager::shared().error(message, LogCategory::sources); }

std::optional<fs::path> runningProgramDirectory() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error || program.empty()) return std::nullopt;
  return program.parent_path();
}

DefaultBrowserLookup* ownLookupUnless(DefaultBrowserLookup* given,
                                      std::unique_ptr<DefaultBrowserLookup>& own) {
  if (given != nullptr) return given;
  own = std::make_unique<XdgDefaultBrowserLookup>(platform::ProcessLauncher::system());
  return own.get();
}

}  // namespace

std::string InstallScope::logDescription() const {
  switch (kind) {
    case Kind::allInstalled:
      return "allInstalled";
    case Kind::defaultBrowserOnly:
      return "defaultBrowserOnly";
    case Kind::browserNames: {
      std::string joined;
      for (const std::string& name : names) {
        if (!joined.empty()) joined += ",";
        joined += name;
      }
      return "browserNames(" + joined + ")";
    }
  }
  return "allInstalled";
}

std::string ChromeHostInstaller::logList(const std::vector<std::string>& names) {
  std::string listed = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) listed += ", ";
    listed += "\"" + names[i] + "\"";
  }
  return listed + "]";
}

ChromeHostInstaller& ChromeHostInstaller::shared() {
  static auto* const installer = new ChromeHostInstaller();
  return *installer;
}

ChromeHostInstaller::ChromeHostInstaller() : ChromeHostInstaller(Options{}) {}

ChromeHostInstaller::ChromeHostInstaller(Options options)
    : defaults_(options.defaults != nullptr ? *options.defaults : platform::UserDefaults::standard()),
      buildInfo_(options.buildInfo != nullptr ? *options.buildInfo : BuildInfo::main()),
      programDirectoryProvider_(options.programDirectoryProvider ? std::move(options.programDirectoryProvider)
                                                                 : LocationProvider(runningProgramDirectory)),
      browserConfigurationDirectoryProvider_(options.browserConfigurationDirectoryProvider
                                                 ? std::move(options.browserConfigurationDirectoryProvider)
                                                 : LocationProvider(browserConfigurationBaseDirectory)),
      defaultBrowser_(*ownLookupUnless(options.defaultBrowser, ownDefaultBrowser_)),
      bookmarkManager_(defaults_, options.folderPrompt, options.mainQueue) {}

ChromeHostInstaller::~ChromeHostInstaller() = default;

std::optional<fs::path> ChromeHostInstaller::browserConfigurationBaseDirectory() {
  return platform::configDirectory();
}

std::optional<fs::path> ChromeHostInstaller::hostExecutableURL() const {
  const std::optional<fs::path> folder = programDirectoryProvider_();
  if (!folder) return std::nullopt;
  const fs::path host = (*folder / kHostExecutableRelativePath).lexically_normal();
  std::error_code error;
  if (!fs::exists(host, error)) return std::nullopt;
  return host;
}

std::optional<fs::path> ChromeHostInstaller::browserConfigurationDirectory() const {
  return browserConfigurationDirectoryProvider_();
}

std::optional<ChromeHostInstaller::ManifestLocation> ChromeHostInstaller::manifestLocation(
    const BrowserManifestTarget& target, const std::optional<fs::path>& base) {
  if (!base || target.linuxFolder.empty()) return std::nullopt;
  const fs::path directory = *base / target.linuxFolder / target.manifestFolderName;
  return ManifestLocation{directory, directory / (std::string(kManifestName) + ".json")};
}

// A browser makes its folder only at its first start, and looks for the manifest there from that
// start on: a browser the system has but that never ran counts too, so that its first start finds
// the connector.
bool ChromeHostInstaller::isBrowserInstalled(const BrowserManifestTarget& target,
                                             const std::optional<fs::path>& base) {
  if (!base || target.linuxFolder.empty()) return false;
  std::error_code error;
  if (fs::is_directory(*base / target.linuxFolder, error)) return true;
  for (std::string_view program : target.programNames) {
    if (platform::executableOnPath(program)) return true;
  }
  for (const fs::path& data : platform::dataDirectories()) {
    for (std::string_view desktopId : target.desktopIds) {
      if (fs::is_regular_file(data / "applications" / desktopId, error)) return true;
    }
  }
  return false;
}

std::optional<std::string> ChromeHostInstaller::defaultBrowserDesktopId() {
  return defaultBrowser_.defaultBrowserDesktopId();
}

std::vector<const BrowserManifestTarget*> ChromeHostInstaller::selectedBrowserManifestTargets(
    const InstallScope& scope) {
  std::vector<const BrowserManifestTarget*> selected;
  const std::vector<BrowserManifestTarget>& targets = browserManifestTargets();
  switch (scope.kind) {
    case InstallScope::Kind::allInstalled:
      for (const BrowserManifestTarget& target : targets) selected.push_back(&target);
      break;
    case InstallScope::Kind::defaultBrowserOnly: {
      const std::optional<std::string> desktopId = defaultBrowserDesktopId();
      if (!desktopId) break;
      for (const BrowserManifestTarget& target : targets) {
        if (std::find(target.desktopIds.begin(), target.desktopIds.end(), *desktopId) !=
            target.desktopIds.end()) {
          selected.push_back(&target);
        }
      }
      break;
    }
    case InstallScope::Kind::browserNames:
      for (const BrowserManifestTarget& target : targets) {
        if (scope.names.contains(std::string(target.name))) selected.push_back(&target);
      }
      break;
  }
  return selected;
}

std::optional<std::string> ChromeHostInstaller::makeManifestData(const std::string& hostPath,
                                                                 const std::string& extensionId) {
  const nlohmann::json manifest = {
      {"name", kManifestName},
      {"description", kManifestDescription},
      {"path", hostPath},
      {"type", "stdio"},
      {"allowed_origins", nlohmann::json::array({"chrome-extension://" + extensionId + "/"})},
  };
  try {
    return jsonTextEscapingSlashes(manifest, /*indent=*/2);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool ChromeHostInstaller::shouldBypassCacheForMigrationVersion() const {
  return defaults_.integer(kInstallMigrationVersionKey) < kInstallMigrationVersion;
}

void ChromeHostInstaller::markMigrationBypassCompleted() {
  defaults_.setInteger(kInstallMigrationVersionKey, kInstallMigrationVersion);
}

bool ChromeHostInstaller::manifestAtLocationMatches(const fs::path& manifestFile, const std::string& data) {
  const std::optional<std::string> existing = platform::readWholeFileIfPresent(manifestFile);
  return existing && *existing == data;
}

bool ChromeHostInstaller::shouldSkipInstall(const std::string& hostPath, const std::string& extensionId,
                                            const std::string& manifestData, bool force,
                                            bool bypassCacheForMigration) const {
  if (force || bypassCacheForMigration) return false;
  const std::optional<std::string> lastHostPath = defaults_.string(kLastInstallHostPathKey);
  const std::optional<std::string> lastExtensionId = defaults_.string(kLastInstallExtensionIdKey);
  if (!lastHostPath || !lastExtensionId || *lastHostPath != hostPath || *lastExtensionId != extensionId) {
    return false;
  }
  const std::optional<fs::path> base = browserConfigurationDirectory();
  for (const BrowserManifestTarget& target : browserManifestTargets()) {
    if (!isBrowserInstalled(target, base)) continue;
    const std::optional<ManifestLocation> location = manifestLocation(target, base);
    if (!location || !manifestAtLocationMatches(location->manifestURL, manifestData)) {
      logInfo("ChromeHostInstaller: Cache match but manifest missing/stale for " + std::string(target.name) +
              "; reinstall required");
      return false;
    }
  }
  return true;
}

bool ChromeHostInstaller::cachedInstallMatchesCurrent() const {
  const std::optional<fs::path> host = hostExecutableURL();
  if (!host) return false;
  const std::optional<std::string> lastHostPath = defaults_.string(kLastInstallHostPathKey);
  const std::optional<std::string> lastExtensionId = defaults_.string(kLastInstallExtensionIdKey);
  if (!lastHostPath || !lastExtensionId) return false;
  const std::optional<std::string> extensionId =
      ChromeExtensionConfig::resolvedExtensionId(defaults_, buildInfo_);
  if (!extensionId) return false;
  if (*lastExtensionId != *extensionId) return false;
  if (*lastHostPath == host->string()) return true;
  const std::optional<fs::path> folder = programDirectoryProvider_();
  return folder && *lastHostPath == (*folder / kEarlierHostExecutableRelativePath).string();
}

void ChromeHostInstaller::recordSuccessfulInstall(const std::string& hostPath,
                                                  const std::string& extensionId) {
  defaults_.setString(kLastInstallHostPathKey, hostPath);
  defaults_.setString(kLastInstallExtensionIdKey, extensionId);
}

bool ChromeHostInstaller::hasStoredBrowserBookmarks() const {
  const std::optional<fs::path> base = browserConfigurationDirectory();
  for (const BrowserManifestTarget& target : browserManifestTargets()) {
    const std::optional<ManifestLocation> location = manifestLocation(target, base);
    if (location && bookmarkManager_.hasBookmark(location->manifestDirectoryURL)) return true;
  }
  return false;
}

bool ChromeHostInstaller::hasStoredPermissions() const {
  return hasStoredBrowserBookmarks() || cachedInstallMatchesCurrent();
}

ChromeHostInstaller::ManifestInstallOutcome ChromeHostInstaller::installManifest(
    const fs::path& directory, const BrowserManifestTarget& target, const std::string& manifestData) {
  try {
    // The browser's own folder too, before its first start: closed to others, as the browser makes
    // it, since the browser keeps its profiles there.
    platform::createPrivateDirectories(directory);
  } catch (const std::system_error& failure) {
    return {ManifestInstallResult::failed, failure.what()};
  }
  const fs::path file = directory / (std::string(kManifestName) + ".json");
  if (manifestAtLocationMatches(file, manifestData)) {
    logInfo("ChromeHostInstaller: Existing manifest matches for " + std::string(target.name) + " at " +
            file.string());
    return {ManifestInstallResult::matchedExisting, {}};
  }
  try {
    // Browsers run as the user and need no more than the user's own reading right.
    platform::writeFileAtomically(file, manifestData, 0644);
  } catch (const std::system_error& failure) {
    return {ManifestInstallResult::failed, failure.what()};
  }
  logInfo("ChromeHostInstaller: Installed native messaging manifest for " + std::string(target.name) +
          " at " + file.string());
  return {ManifestInstallResult::installed, {}};
}

InstallReport ChromeHostInstaller::installOrUpdateHost(bool allowFallbackPrompt, bool force,
                                                       const InstallScope& scope) {
  logInfo(std::string("ChromeHostInstaller: installOrUpdateHost(allowFallbackPrompt: ") +
          text(allowFallbackPrompt) + ", force: " + text(force) + ", scope: " + scope.logDescription() + ")");

  const std::optional<std::string> extensionId =
      ChromeExtensionConfig::manifestExtensionIdOrLog(defaults_, buildInfo_);
  if (!extensionId) {
    logError("ChromeHostInstaller: Skipping manifest install because extension ID is unavailable");
    return {};
  }
  const std::optional<fs::path> host = hostExecutableURL();
  if (!host) {
    logError("ChromeHostInstaller: Unable to resolve host executable path");
    return {};
  }
  const std::string hostPath = host->string();

  const bool bypassCacheForMigration = shouldBypassCacheForMigrationVersion();
  if (bypassCacheForMigration) {
    logInfo("ChromeHostInstaller: Migration bypass active (version=" +
            std::to_string(kInstallMigrationVersion) + "); forcing one direct-write pass");
  }

  const std::optional<std::string> manifestData = makeManifestData(hostPath, *extensionId);
  if (!manifestData) {
    logError("ChromeHostInstaller: Failed to serialize manifest");
    return {};
  }

  if (shouldSkipInstall(hostPath, *extensionId, *manifestData, force, bypassCacheForMigration)) {
    logInfo("ChromeHostInstaller: Skipping manifest install (no changes detected)");
    // The count of installedBrowserTargetsForUI(), without asking for the default browser.
    const std::optional<fs::path> base = browserConfigurationDirectory();
    InstallReport skipped;
    for (const BrowserManifestTarget& target : browserManifestTargets()) {
      if (!isBrowserInstalled(target, base)) continue;
      ++skipped.installedTargets;
      // The cache check found each installed browser's manifest right.
      if (const std::optional<ManifestLocation> location = manifestLocation(target, base)) {
        skipped.servedTargets.push_back(
            {std::string(target.name), location->manifestDirectoryURL.parent_path()});
      }
    }
    skipped.matchedExistingManifest = true;
    return skipped;
  }

  const std::optional<fs::path> base = browserConfigurationDirectory();
  const std::vector<const BrowserManifestTarget*> selected = selectedBrowserManifestTargets(scope);
  logInfo("ChromeHostInstaller: Starting install loop (targets=" + std::to_string(selected.size()) +
          ", allowFallbackPrompt=" + text(allowFallbackPrompt) + ")");

  InstallReport report;
  for (const BrowserManifestTarget* target : selected) {
    const std::string name(target->name);
    const std::optional<ManifestLocation> location = manifestLocation(*target, base);
    if (!location || !isBrowserInstalled(*target, base)) {
      logInfo("ChromeHostInstaller: Skipping " + name + " because browser is not installed");
      continue;
    }
    ++report.installedTargets;

    const ServedBrowserTarget served{name, location->manifestDirectoryURL.parent_path()};
    const ManifestInstallOutcome direct =
        installManifest(location->manifestDirectoryURL, *target, *manifestData);
    if (direct.result == ManifestInstallResult::installed) {
      report.wroteAnyManifest = true;
      report.servedTargets.push_back(served);
      continue;
    }
    if (direct.result == ManifestInstallResult::matchedExisting) {
      report.matchedExistingManifest = true;
      report.servedTargets.push_back(served);
      continue;
    }
    logError("ChromeHostInstaller: Direct-write attempt failed for " + name + ": " + direct.errorText);
    if (!allowFallbackPrompt) {
      report.failedTargets.push_back(name);
      continue;
    }

    std::optional<ManifestDirectoryAccess> access =
        bookmarkManager_.accessManifestDirectory(name, location->manifestDirectoryURL, /*allowPrompt=*/true);
    if (!access) {
      LogWarning("ChromeHostInstaller: Prompt/bookmark fallback failed for " + name, LogCategory::sources);
      report.failedTargets.push_back(name);
      continue;
    }
    const ManifestInstallOutcome granted =
        installManifest(access->manifestDirectoryURL, *target, *manifestData);
    switch (granted.result) {
      case ManifestInstallResult::installed:
        report.fallbackSuccess = true;
        report.wroteAnyManifest = true;
        report.servedTargets.push_back(served);
        break;
      case ManifestInstallResult::matchedExisting:
        report.fallbackSuccess = true;
        report.matchedExistingManifest = true;
        report.servedTargets.push_back(served);
        break;
      case ManifestInstallResult::failed:
        logError("ChromeHostInstaller: Bookmark fallback write failed for " + name + ": " +
                 granted.errorText);
        report.failedTargets.push_back(name);
        break;
    }
    if (access->stopAccess) access->stopAccess();
  }

  if (bypassCacheForMigration) markMigrationBypassCompleted();
  if (report.installedTargets > 0 &&
      (report.wroteAnyManifest || report.matchedExistingManifest || report.fallbackSuccess)) {
    recordSuccessfulInstall(hostPath, *extensionId);
  }

  logInfo("ChromeHostInstaller: Install summary installedTargets=" + std::to_string(report.installedTargets) +
          " wroteAnyManifest=" + text(report.wroteAnyManifest) + " matchedExistingManifest=" +
          text(report.matchedExistingManifest) + " fallbackSuccess=" + text(report.fallbackSuccess) +
          " failedTargets=" + logList(report.failedTargets));
  return report;
}

std::vector<InstalledBrowserTarget> ChromeHostInstaller::installedBrowserTargetsForUI() {
  const std::optional<fs::path> base = browserConfigurationDirectory();
  std::vector<InstalledBrowserTarget> installed;
  std::optional<std::optional<std::string>> desktopId;
  for (const BrowserManifestTarget& target : browserManifestTargets()) {
    if (!isBrowserInstalled(target, base)) continue;
    // Asked once, and only when some browser is there to be marked.
    if (!desktopId) desktopId = defaultBrowserDesktopId();
    const bool isDefault =
        desktopId->has_value() &&
        std::find(target.desktopIds.begin(), target.desktopIds.end(), **desktopId) != target.desktopIds.end();
    installed.push_back({std::string(target.name), isDefault});
  }
  return installed;
}

}  // namespace quorvel
