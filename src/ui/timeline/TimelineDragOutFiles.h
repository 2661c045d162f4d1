// What the timeline's drag-out keeps between drags: the Markdown document prepared for the selected
// items (a cache that follows the selection by generations) and the files written for drags in a
// private temporary folder, each removed 120 s after its drag ended. The table coordinator owns one
// with std::make_shared (its removal timers hold it weakly) and makes every call on the main queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Coroutines.h"
#include "sources/export/DragCombinedExport.h"
#include "ui/timeline/table/FlatTimelineTableCoordinatorTypes.h"

namespace quorvel {

class LogManager;

namespace platform {
class Clock;
class MainQueue;
class Timer;
}  // namespace platform

class TimelineDragOutFiles : public std::enable_shared_from_this<TimelineDragOutFiles> {
 public:
  using DragPayloadCacheKey = FlatTimelineTableCoordinatorTypes::DragPayloadCacheKey;

  // The drag files' folder goes into the temporary directory, the private temporary folder when absent.
  TimelineDragOutFiles(platform::MainQueue& mainQueue, platform::Clock& clock, LogManager& logger,
                       std::optional<std::filesystem::path> temporaryDirectory);
  // Stops the warm-up and the pending removals; the file of a drag still under way goes at once,
  // the files of ended drags stay for their receivers.
  ~TimelineDragOutFiles();
  TimelineDragOutFiles(const TimelineDragOutFiles&) = delete;
  TimelineDragOutFiles& operator=(const TimelineDragOutFiles&) = delete;

  // ---- The document cache ----

  // True when the ids (each once, in order) differ from the selection remembered: the cache is then
  // invalidated and the caller prepares the new one.
  bool setSelectionItemIds(std::vector<std::int64_t> itemIds);
  const std::vector<std::int64_t>& selectionItemIds() const { return selectionItemIds_; }
  bool selectionContains(std::int64_t itemId) const;
  DragPayloadCacheKey cacheKey(const std::vector<std::int64_t>& itemIds) const;
  std::optional<DragCombinedExportDocument> cachedDocument(const DragPayloadCacheKey& key) const;
  // Kept only while the key's generation is the current one.
  void storeDocument(DragCombinedExportDocument document, const DragPayloadCacheKey& key);
  // Cancels the warm-up and starts a new generation without a document.
  void invalidate();
  // Cancels the running warm-up, if any, and keeps the new one.
  void replaceWarmTask(platform::TaskHandle task);

  std::int64_t generation() const { return generation_; }
  const std::optional<DragPayloadCacheKey>& cachedKey() const { return cacheKey_; }
  const std::optional<DragCombinedExportDocument>& cachedDocumentValue() const { return cacheDocument_; }
  bool hasWarmTask() const { return warmTask_.has_value(); }

  // ---- The drag's file ----

  // Writes the document as "<root>/<token>/<filename>" (token: upper-case UUID text) and takes back
  // a pending removal of the token's file; none, with a warning, when it cannot be written or the
  // name is no plain file name.
  std::optional<std::filesystem::path> writeDragTempFile(const DragCombinedExportDocument& document,
                                                         const std::string& token);
  // "ch.halvenor.Quorvel.drag" in the private temporary folder, made when missing; throws when it
  // cannot be made or what has its name is no private folder.
  std::filesystem::path ensureDragTempRootDirectory() const;
  // Replaces a removal pending for the token.
  void scheduleDragTempFileCleanup(const std::string& token, std::filesystem::path file,
                                   std::chrono::seconds delay);
  void releaseDragTempFile(const std::string& token, const std::filesystem::path& file);
  // Removes the file, then its folder once empty (never the root folder); a file that cannot be
  // removed stays, with a warning, and so does its folder.
  void deleteDragTempFile(const std::filesystem::path& file) const;
  // A name that stays in its folder: not empty, no separator or NUL, not "." or "..".
  static bool isPlainFileName(std::string_view name);

  // The file of the drag under way, if one was written.
  void setActiveFile(std::string token, std::filesystem::path file);
  const std::optional<std::filesystem::path>& activeFile() const { return activeFile_; }
  // The drag ended: its file is removed after the usual lifetime.
  void finishActiveFile();
  std::size_t pendingCleanupCount() const { return cleanups_.size(); }

 private:
  struct Cleanup {
    std::unique_ptr<platform::Timer> timer;
    std::uint64_t generation = 0;
  };

  platform::MainQueue& mainQueue_;
  platform::Clock& clock_;
  LogManager& logger_;
  std::optional<std::filesystem::path> temporaryDirectory_;

  std::vector<std::int64_t> selectionItemIds_;
  std::int64_t generation_ = 0;
  std::optional<DragPayloadCacheKey> cacheKey_;
  std::optional<DragCombinedExportDocument> cacheDocument_;
  std::optional<platform::TaskHandle> warmTask_;

  std::optional<std::filesystem::path> activeFile_;
  std::optional<std::string> activeFileToken_;
  // By token; a wait left behind by a newer scheduling finds its generation stale.
  std::unordered_map<std::string, Cleanup> cleanups_;
  std::uint64_t cleanupGeneration_ = 0;
};

}  // namespace quorvel
