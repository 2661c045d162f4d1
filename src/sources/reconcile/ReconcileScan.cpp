/*
 * Walks a source's tree twice: first to count the files it takes, then to record each one's path
 * and modification time under its stable id. Both passes go through one adapter around the tree
 * walk and one filter, so total and listing follow the same rules. The count from the first pass
 * serves as the denominator for progress in the second. A scan that is cancelled or cannot list
 * its root returns an empty file table.
 */
#include "sources/reconcile/ReconcileScan.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/files/PathExtension.h"
#include "core/identity/FilesystemIdentity.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/FileIdentity.h"
#include "sources/indexing/SourceTreeWalk.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kObsidianFolderMarker = "/.obsidian/";
// Slashes on both sides match a whole folder name: "/v/.git/config" is skipped, "/v/.github/a.md"
// is not. The entry without a closing slash matches any name that begins that way.
constexpr std::array<std::string_view, 3> kFolderSkippedPathParts = {"/.git/", "/.DS_Store",
                                                                     "/node_modules/"};
constexpr auto kScanReportInterval = std::chrono::milliseconds(500);

enum class Walk { finished, cancelled, rootUnlistable };

// Every regular file below the root (links are not followed); a folder that cannot be listed is
// counted in unreadable. With unseen, each file's status is read and given too; a file the source
// takes whose status cannot be read is counted there instead.
template <class Visit>
Walk walkFiles(const ReconcileScanRequest& request, std::int64_t& unreadable, std::int64_t* unseen,
               bool logInvalidNames, Visit&& visit) {
  // The request's hooks are handed on to the walk. The lambdas hold references to the request and
  // the counters, which is sound because the walk ends before this function returns.
  SourceTreeWalk::Options options;
  options.cancelled = request.cancelled;
  if (request.listingError) {
    options.listErrno = [&request](const fs::path& folder) {
      // The hook answers yes or no while the walk expects an errno value, so a yes becomes EACCES
      // and a no becomes 0.
      return request.listingError(folder) ? EACCES : 0;
    };
  }
  options.statusErrno = request.statusErrno;
  SourceTreeWalk::Visitor visitor;
  // Without an unseen counter the visitor gets a null status; with one it gets a pointer that must
  // not be kept beyond the call.
  if (unseen == nullptr) {
    visitor.entry = [&visit](const fs::directory_entry& entry, SourceTreeWalk::EntryKind kind) {
      if (kind == SourceTreeWalk::EntryKind::file) visit(entry, nullptr);
    };
  } else {
    visitor.file = [&visit](const fs::directory_entry& entry, const platform::FileStatus& status) {
      visit(entry, &status);
    };
    visitor.unseenFile = [&request, unseen](const fs::path& file, std::error_code) {
      // The filter runs here too, so an unreadable file the source would ignore anyway does not
      // raise the count.
      if (ReconcileScan::takesFile(file.native(), request.isObsidian, request.supportedExtensions)) ++*unseen;
    };
  }
  visitor.unlistable = [&unreadable](const fs::path&, std::error_code) { ++unreadable; };
  visitor.invalidName = [logInvalidNames](const fs::path& path) {
    if (!logInvalidNames) return;
    LogWarning("[Reconcile] Skipping " + SourceTreeWalk::printablePath(path.string()) +
                   ": its name is not valid UTF-8",
               LogCategory::startup);
  };
  switch (SourceTreeWalk::walk(request.root, options, visitor)) {
    case SourceTreeWalk::End::finished:
      return Walk::finished;
    case SourceTreeWalk::End::cancelled:
      return Walk::cancelled;
    case SourceTreeWalk::End::rootUnlistable:
      return Walk::rootUnlistable;
  }
  return Walk::finished;
}

}  // namespace

bool ReconcileScan::takesFile(std::string_view path, bool isObsidian,
                              const std::set<std::string>& supportedExtensions) {
  // The extension is lowered before comparing, so "Note.MD" passes as "md"; the supported set must
  // hold lower-case entries to match.
  const std::string extension = asciiLowercased(pathExtension(path));
  if (isObsidian) {
    return extension == "md" && path.find(kObsidianFolderMarker) == std::string_view::npos &&
           lastPathComponent(path) != kTagExceptionsFileName;
  }
  // An empty set takes no file at all; it does not mean every type.
  if (supportedExtensions.empty() || !supportedExtensions.contains(extension)) return false;
  return std::none_of(kFolderSkippedPathParts.begin(), kFolderSkippedPathParts.end(),
                      [path](std::string_view part) { return path.find(part) != std::string_view::npos; });
}

ReconcileScanResult ReconcileScan::run(const ReconcileScanRequest& request) {
  ReconcileScanResult result;
  const platform::Clock& clock = request.clock != nullptr ? *request.clock : platform::Clock::system();
  const auto takes = [&request](const fs::path& path) {
    return takesFile(path.native(), request.isObsidian, request.supportedExtensions);
  };

  // First pass: the total only.
  std::int64_t ignoredUnreadable = 0;
  // Unreadable folders met here go into a throwaway counter, and bad names are not logged, because
  // the second pass meets them again and would double both.
  const Walk counting = walkFiles(request, ignoredUnreadable, nullptr, /*logInvalidNames=*/false,
                                  [&](const fs::directory_entry& entry, const platform::FileStatus*) {
                                    if (!takes(entry.path())) return;
                                    ++result.total;
                                    if (result.total % kCountReportEvery == 0 && request.onCounted)
                                      request.onCounted(result.total);
                                  });
  if (counting == Walk::rootUnlistable) {
    result.rootUnlistable = true;
    return result;
  }
  // The total then holds only what was counted before the cancellation, and no file is listed.
  if (counting == Walk::cancelled) return result;

  // Second pass: the files. The first one always reports: the last report lies in the distant past.
  std::optional<std::chrono::steady_clock::time_point> lastReport;
  const Walk listing =
      walkFiles(request, result.unreadableFolders, &result.unseenFiles, /*logInvalidNames=*/true,
                [&](const fs::directory_entry& entry, const platform::FileStatus* status) {
                  const fs::path& path = entry.path();
                  if (!takes(path)) return;
                  // The status is never null here, because this pass hands walkFiles an unseen
                  // counter.
                  const DbDate modified = status->modifiedAt;
                  const std::string stableId = request.fileIdentity
                                                   ? request.fileIdentity(path.string())
                                                   : FilesystemIdentity::stableIdWithPathFallback(path);
                  // If two paths yield one id, the later replaces the earlier while scanned counts
                  // both, so scanned can exceed the size of the table.
                  result.files[stableId] = {path.string(), modified};
                  ++result.scanned;
                  const auto now = clock.steadyNow();
                  // A report is skipped only when the count is no multiple of kScanReportEvery and
                  // the last report is at most 500 milliseconds old. Slow scans thus still report
                  // between multiples.
                  if (result.scanned % kScanReportEvery != 0 && lastReport &&
                      now - *lastReport <= kScanReportInterval) {
                    return;
                  }
                  lastReport = now;
                  // Files may appear after the count: with a total of 100 and 103 scanned the
                  // denominator becomes 103, so the count never exceeds it. With 50 of 200 scanned
                  // the fraction is a quarter of kScanShareCeiling.
                  const std::int64_t denominator = std::max<std::int64_t>({result.total, result.scanned, 1});
                  const double fraction = std::min(static_cast<double>(result.scanned) /
                                                       static_cast<double>(denominator) * kScanShareCeiling,
                                                   kScanShareCeiling);
                  if (request.onScanned) request.onScanned(result.scanned, denominator, fraction);
                });
  if (listing == Walk::rootUnlistable) {
    // Gone between the passes: as if it could not be listed at all.
    result.rootUnlistable = true;
    result.files.clear();
    result.scanned = 0;
    return result;
  }
  // A partial table would look like a tree from which files had vanished, so it is dropped; the
  // counters keep what was reached.
  if (listing == Walk::cancelled) result.files.clear();
  return result;
}

}  // namespace quorvel
