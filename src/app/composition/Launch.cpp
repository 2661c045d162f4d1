/*
 * Resolves the program's file locations and writes them, with the build's identity, to the startup
 * log; the entry function does just that and returns.
 */
#include "app/composition/Launch.h"

#include <string>

#include "core/clips/ChromeClipStorage.h"
#include "core/diagnostics/LogManager.h"
#include "core/files/QuorvelPaths.h"
#include "core/shell/BuildInfo.h"

namespace quorvel {

namespace {

// A path that cannot be resolved still yields text, so its log line appears either way.
std::string describe(const std::optional<std::filesystem::path>& path) {
  return path ? path->string() : std::string("(unavailable)");
}

}  // namespace

void logLaunchLocations() {
  LogManager::shared();
  const BuildInfo& info = BuildInfo::main();
  // Each missing build value has its own fallback, so a build without any of them logs "?
  // version=0.0.0 build=0".
  LogInfo("[Launch] " + info.bundleIdentifier().value_or("?") +
              " version=" + info.string(BuildInfo::kVersionKey).value_or("0.0.0") +
              " build=" + info.string(BuildInfo::kBuildKey).value_or("0"),
          LogCategory::startup);
  LogInfo("[Launch] database=" + describe(QuorvelPaths::resolveDatabaseFileURL()), LogCategory::startup);
  LogInfo("[Launch] backups=" + describe(QuorvelPaths::resolveBackupsDirectoryURL(false)),
          LogCategory::startup);
  std::string clips;
  for (const auto& folder : ChromeClipStorage::compatibleClipsDirectoryURLs(std::nullopt, true)) {
    // The separator goes before every folder but the first: /a and /b become "/a, /b".
    if (!clips.empty()) clips += ", ";
    clips += folder.string();
  }
  LogInfo("[Launch] clipFolders=" + (clips.empty() ? std::string("(unavailable)") : clips),
          LogCategory::startup);
}

int runLaunch() {
  logLaunchLocations();
  return 0;
}

}  // namespace quorvel
