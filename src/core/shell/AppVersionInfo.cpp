/*
 * Formats the recorded version and build for display, filling gaps with fixed defaults.
 */
#include "core/shell/AppVersionInfo.h"

#include "core/shell/BuildInfo.h"

namespace quorvel {

// Each field falls back on its own, and only when its key is absent; a recorded empty string stays
// empty.
AppVersionInfo::AppVersionInfo(const BuildInfo& info)
    : version(info.string(BuildInfo::kVersionKey).value_or(kMissingVersion)),
      build(info.string(BuildInfo::kBuildKey).value_or(kMissingBuild)) {}

std::string AppVersionInfo::aboutDisplayVersion() const { return "v" + version + " - " + build; }

std::string AppVersionInfo::releaseIdentifier() const { return version + " (" + build + ")"; }

AppVersionInfo AppVersion::current() { return AppVersionInfo(BuildInfo::main()); }

}  // namespace quorvel
