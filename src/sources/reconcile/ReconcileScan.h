// The walk a reconcile run makes over a folder or vault source: two passes over the tree, the first
// only counting the files the source takes so that the second can report a meaningful share, the
// second listing each file under its stable id with its modification date. No file content is read.
// The tree is walked as the watchers and the first index walk it (SourceTreeWalk): hidden names,
// links and names that are not UTF-8 are passed over. A folder below the root that cannot be
// listed, and a file whose status cannot be read, is counted, so that the run can tell "these files
// are gone" from "these files could not be seen". Blocks its thread; runs off the main queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "database/Statement.h"

namespace quorvel {

namespace platform {
class Clock;
}

struct ReconcileScannedFile {
  std::string path;
  DbDate modified{};
  bool operator==(const ReconcileScannedFile&) const = default;
};

struct ReconcileScanResult {
  // By stable id; of two files with one stable id the later one of the walk.
  std::map<std::string, ReconcileScannedFile> files;
  // Files met in the second pass and in the first.
  std::int64_t scanned = 0;
  std::int64_t total = 0;
  // Folders below the root that could not be listed; their files are missing from `files`.
  std::int64_t unreadableFolders = 0;
  // Files the source takes whose status could not be read: there, but missing from `files`.
  std::int64_t unseenFiles = 0;
  // The root itself could not be listed.
  bool rootUnlistable = false;
};

struct ReconcileScanRequest {
  std::filesystem::path root;
  bool isObsidian = false;
  // Lower-case, without dot; a folder source with none takes nothing.
  std::set<std::string> supportedExtensions;
  // Looked at before every entry; a cancelled scan ends with no files.
  const std::atomic<bool>* cancelled = nullptr;
  // After every 200th file counted in the first pass, with the count so far.
  std::function<void(std::int64_t counted)> onCounted;
  // In the second pass, after the first file, every 50th and whenever more than half a second
  // passed since the last report: the files read, the denominator and the share (at most 0.85).
  std::function<void(std::int64_t scanned, std::int64_t denominator, double fraction)> onScanned;
  // Whether a folder may be listed: its error text when not. Every folder can be listed while empty;
  // tests refuse some, as a folder without read permission refuses ordinary users.
  std::function<std::optional<std::string>(const std::filesystem::path& folder)> listingError;
  // Test seam: the stable id a file is known by; its own (its path when unreadable) when empty.
  std::function<std::string(const std::string& path)> fileIdentity;
  // Test seam: an errno that reading a file's status fails with; 0 reads it.
  std::function<int(const std::filesystem::path& file)> statusErrno;
  // Times the half-second reports and dates a file whose modification date cannot be read.
  const platform::Clock* clock = nullptr;
};

class ReconcileScan {
 public:
  static constexpr std::int64_t kCountReportEvery = 200;
  static constexpr std::int64_t kScanReportEvery = 50;
  static constexpr double kScanShareCeiling = 0.85;
  static constexpr std::string_view kTagExceptionsFileName = "Quorvel_Tag_Exceptions.md";

  ReconcileScan() = delete;

  // Whether the source takes the file at this absolute path.
  static bool takesFile(std::string_view path, bool isObsidian,
                        const std::set<std::string>& supportedExtensions);

  static ReconcileScanResult run(const ReconcileScanRequest& request);
};

}  // namespace quorvel
