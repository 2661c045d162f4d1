// The Browser Clips safety-folder sync: the clip Markdown files of the current Set's safety folder
// (its direct entries only) brought back into its Browser Clips source. A clip missing or deleted
// there is written anew, one whose file is newer than the item replaces it; each write is one
// strict mutation under the source's run token and sends the clip back to the pipeline's start.
// It never deletes a live clip and never changes a file. The coordinator's
// syncBrowserClipsFromSafetyFolder finds the source on the main queue, awaits scanFolder on the
// utility executor and announces what changed.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <string_view>

#include <asio/awaitable.hpp>

#include "sources/clips/BrowserClipsTransferRun.h"
#include "sources/coordinator/SourcesCoordinating.h"

namespace quorvel {

// How a scan ended: the counts, and the database error that stopped it after them, if any.
struct BrowserClipsSafetySyncScan {
  BrowserClipsSafetySyncResult result;
  std::exception_ptr failure;
};

class BrowserClipsSafetySync {
 public:
  BrowserClipsSafetySync() = delete;

  static constexpr std::string_view kOperation = "browser-clips.safety-sync";
  static constexpr std::string_view kResetReason = "Browser Clips safety sync";

  // Whether a live item modified at itemModifiedAt already holds what a file of this time says.
  static bool isUpToDate(std::chrono::system_clock::time_point fileTimestamp,
                         std::chrono::system_clock::time_point itemModifiedAt);

  // All zeros for an empty path, one that is no folder, or a folder that cannot be listed. Throws
  // BrowserClipsTransferError lifecycleStale at the first write the token no longer allows
  // (earlier clips stay); a database error ends the scan and comes back with the counts so far,
  // the failing clip rolled back whole.
  static asio::awaitable<BrowserClipsSafetySyncScan> scanFolder(BrowserClipsTransferRun run,
                                                                std::filesystem::path folder);
};

}  // namespace quorvel
