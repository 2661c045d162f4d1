#include "sources/reconcile/ReconcileScan.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/files/PathExtension.h"
#include "core/identity/FilesystemIdentity.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/FileIdentity.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kObsidianFolderMarker = "/.obsidian/";
constexpr std::array<std::string_view, 3> kFolderSkippedPathParts = {"/.git/", "/.DS_Store",
                                                                     "/node_modules/"};
constexpr auto kScanReportInterval = std::chrono::milliseconds(500);

bool isHidden(const fs::path& path) { return path.filename().string().starts_with('.'); }

// The visible entries of a folder in name order, so that every walk meets files in the same order;
// nothing when the folder cannot be listed.
std::optional<std::vector<fs::directory_entry>> visibleChildren(const fs::path& folder,
                                                                const ReconcileScanRequest& request) {
  if (request.listingError && request.listingError(folder)) return std::nullopt;
  std::error_code error;
  std::vector<fs::directory_entry> children;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!isHidden(it->path())) children.push_back(*it);
  }
  if (error) return std::nullopt;
  std::sort(children.begin(), children.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  return children;
}

enum class Walk { finished, cancelled, rootUnlistable };

// Depth first over the visible entries below the root; visit gets every regular file (a link to one
// included). Real folders are entered, links to folders are not; a folder that cannot be listed is
// counted in unreadable.
template <class Visit>
Walk walkFiles(const ReconcileScanRequest& request, std::int64_t& unreadable, Visit&& visit) {
  const std::atomic<bool>* cancelled = request.cancelled;
  std::optional<std::vector<fs::directory_entry>> top = visibleChildren(request.root, request);
  if (!top) return Walk::rootUnlistable;
  struct Frame {
    std::vector<fs::directory_entry> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({std::move(*top)});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed)) return Walk::cancelled;
    const fs::directory_entry entry = std::move(frame.entries[frame.next++]);
    std::error_code error;
    const fs::file_status own = entry.symlink_status(error);
    if (fs::is_directory(own)) {
      if (auto children = visibleChildren(entry.path(), request)) {
        stack.push_back({std::move(*children)});
      } else {
        ++unreadable;
      }
      continue;
    }
    // A pipe or a device is no document, and a link to a folder is a folder the walk does not enter.
    if (!entry.is_regular_file(error)) continue;
    visit(entry);
  }
  return Walk::finished;
}

}  // namespace

bool ReconcileScan::takesFile(std::string_view path, bool isObsidian,
                              const std::set<std::string>& supportedExtensions) {
  const std::string extension = asciiLowercased(pathExtension(path));
  if (isObsidian) {
    return extension == "md" && path.find(kObsidianFolderMarker) == std::string_view::npos &&
           lastPathComponent(path) != kTagExceptionsFileName;
  }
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
  const Walk counting = walkFiles(request, ignoredUnreadable, [&](const fs::directory_entry& entry) {
    if (!takes(entry.path())) return;
    ++result.total;
    if (result.total % kCountReportEvery == 0 && request.onCounted) request.onCounted(result.total);
  });
  if (counting == Walk::rootUnlistable) {
    result.rootUnlistable = true;
    return result;
  }
  if (counting == Walk::cancelled) return result;

  // Second pass: the files. The first one always reports: the last report lies in the distant past.
  std::optional<std::chrono::steady_clock::time_point> lastReport;
  const Walk listing = walkFiles(request, result.unreadableFolders, [&](const fs::directory_entry& entry) {
    const fs::path& path = entry.path();
    if (!takes(path)) return;
    const DbDate modified = platform::contentModificationTime(path).value_or(clock.wallNow());
    result.files[FilesystemIdentity::stableIdWithPathFallback(path)] = {path.string(), modified};
    ++result.scanned;
    const auto now = clock.steadyNow();
    if (result.scanned % kScanReportEvery != 0 && lastReport && now - *lastReport <= kScanReportInterval) {
      return;
    }
    lastReport = now;
    const std::int64_t denominator = std::max<std::int64_t>({result.total, result.scanned, 1});
    const double fraction =
        std::min(static_cast<double>(result.scanned) / static_cast<double>(denominator) * kScanShareCeiling,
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
  if (listing == Walk::cancelled) result.files.clear();
  return result;
}

}  // namespace quorvel
