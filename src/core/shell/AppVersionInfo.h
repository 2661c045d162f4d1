// The program's version and build as the build recorded them, for the About pane, the web server,
// clip jobs and usage analytics.
#pragma once

#include <string>
#include <utility>

namespace quorvel {

class BuildInfo;

struct AppVersionInfo {
  static constexpr const char* kMissingVersion = "0.0.0";
  static constexpr const char* kMissingBuild = "0";

  // "CFBundleShortVersionString" and "CFBundleVersion", or "0.0.0" and "0" when absent.
  explicit AppVersionInfo(const BuildInfo& info);
  AppVersionInfo(std::string version, std::string build)
      : version(std::move(version)), build(std::move(build)) {}

  // "v1.2.3 - 42"
  std::string aboutDisplayVersion() const;
  // "1.2.3 (42)"
  std::string releaseIdentifier() const;

  std::string version;
  std::string build;
};

struct AppVersion {
  // Read anew from BuildInfo::main() at each call.
  static AppVersionInfo current();
};

}  // namespace quorvel
