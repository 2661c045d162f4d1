/*
 * Keeps one prepared export document in step with the selection and manages the temporary files
 * handed out by drags. Each invalidation raises a generation number; a document is stored or
 * returned only under a key of the current generation, so a late warm-up result for an old
 * selection is dropped. A drag's file is written, made the active file, and on finishing passed to
 * a timer that deletes it. The timers reach this object through a weak pointer, so without an
 * owning shared_ptr a scheduled deletion would do nothing.
 */
#include "ui/timeline/TimelineDragOutFiles.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/SystemPaths.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {

namespace fs = std::filesystem;

TimelineDragOutFiles::TimelineDragOutFiles(platform::MainQueue& mainQueue, platform::Clock& clock,
                                           LogManager& logger, std::optional<fs::path> temporaryDirectory)
    : mainQueue_(mainQueue),
      clock_(clock),
      logger_(logger),
      temporaryDirectory_(std::move(temporaryDirectory)) {}

TimelineDragOutFiles::~TimelineDragOutFiles() {
  if (warmTask_) warmTask_->cancel();
  warmTask_.reset();
  // Destroying the timers cancels their waits; the files of ended drags stay for their receivers.
  cleanups_.clear();
  // Only the file of an unfinished drag is still held here: finishActiveFile() clears it once a
  // timer has taken over.
  if (activeFile_) deleteDragTempFile(*activeFile_);
}

// ---- The document cache ----

bool TimelineDragOutFiles::setSelectionItemIds(std::vector<std::int64_t> itemIds) {
  // Comparing without duplicates keeps a selection given as 5, 5, 7 equal to 5, 7, so the document
  // survives. Order counts: 7, 5 is a new selection.
  std::vector<std::int64_t> ids = FlatTimelineTableCoordinator::dedupePreservingOrder(itemIds);
  if (ids == selectionItemIds_) return false;
  selectionItemIds_ = std::move(ids);
  invalidate();
  return true;
}

bool TimelineDragOutFiles::selectionContains(std::int64_t itemId) const {
  return std::find(selectionItemIds_.begin(), selectionItemIds_.end(), itemId) != selectionItemIds_.end();
}

TimelineDragOutFiles::DragPayloadCacheKey TimelineDragOutFiles::cacheKey(
    const std::vector<std::int64_t>& itemIds) const {
  // Duplicates are dropped as in setSelectionItemIds(), so a raw list and the remembered selection
  // give equal keys. The generation is the one at this moment: a key taken before an invalidate()
  // no longer matches after it.
  return DragPayloadCacheKey{FlatTimelineTableCoordinator::dedupePreservingOrder(itemIds), generation_};
}

std::optional<DragCombinedExportDocument> TimelineDragOutFiles::cachedDocument(
    const DragPayloadCacheKey& key) const {
  // A key of the current generation can still miss, because its ids may differ from those of the
  // stored document. An empty cacheKey_ equals no key, so an empty cache misses too.
  if (key.generation != generation_ || cacheKey_ != key) return std::nullopt;
  return cacheDocument_;
}

void TimelineDragOutFiles::storeDocument(DragCombinedExportDocument document,
                                         const DragPayloadCacheKey& key) {
  // With generation 3 in the key and 4 here, the document was made for an earlier selection and
  // must not replace the newer one.
  if (key.generation != generation_) return;
  cacheKey_ = key;
  cacheDocument_ = std::move(document);
}

void TimelineDragOutFiles::invalidate() {
  if (warmTask_) warmTask_->cancel();
  warmTask_.reset();
  // Raised although the task was cancelled, so that a result which arrives anyway fails the
  // generation test in storeDocument().
  ++generation_;
  cacheKey_.reset();
  cacheDocument_.reset();
}

void TimelineDragOutFiles::replaceWarmTask(platform::TaskHandle task) {
  if (warmTask_) warmTask_->cancel();
  warmTask_ = std::move(task);
}

// ---- The drag's file ----

bool TimelineDragOutFiles::isPlainFileName(std::string_view name) {
  // A NUL would end the path early where the system reads it as a C string, and the file made
  // would not be the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

fs::path TimelineDragOutFiles::ensureDragTempRootDirectory() const {
  const fs::path parent = temporaryDirectory_ ? *temporaryDirectory_ : platform::privateTemporaryDirectory();
  fs::path root = parent / FlatTimelineTableCoordinatorTypes::kDragTempRootFolderName;
  platform::ensurePrivateDirectory(root);
  return root;
}

std::optional<fs::path> TimelineDragOutFiles::writeDragTempFile(const DragCombinedExportDocument& document,
                                                                const std::string& token) {
  fs::path file;
  try {
    // Both become parts of the path: a name that could leave its folder is refused.
    if (!isPlainFileName(token))
      throw std::invalid_argument("the drag token '" + token + "' is no folder name");
    if (!isPlainFileName(document.filename)) {
      throw std::invalid_argument("the document's name '" + document.filename + "' is no plain file name");
    }
    // With a folder for each token, two drags can use the same document name without overwriting
    // each other's file.
    const fs::path folder = ensureDragTempRootDirectory() / token;
    platform::ensurePrivateDirectory(folder);
    file = folder / document.filename;
    platform::writeFileAtomically(file, document.markdown, 0600);
  } catch (const std::exception& error) {
    logger_.warning(
        std::string("Failed to materialize temporary drag file URL representation: ") + error.what(),
        LogCategory::timeline);
    return std::nullopt;
  }
  // A timer left from an earlier use of this token would delete the file just written. After a
  // failed write this is not reached, and the earlier timer stays in force.
  cleanups_.erase(token);
  return file;
}

void TimelineDragOutFiles::scheduleDragTempFileCleanup(const std::string& token, fs::path file,
                                                       std::chrono::seconds delay) {
  Cleanup& cleanup = cleanups_[token];
  // Replacing the timer cancels the earlier wait.
  cleanup.timer = clock_.makeTimer(mainQueue_.executor());
  // A wait that has already expired may still run its handler after its timer is replaced. One
  // counter serves all tokens, so a number does not come back when a token's entry is erased and
  // made again.
  cleanup.generation = ++cleanupGeneration_;
  cleanup.timer->expiresAfter(delay);
  cleanup.timer->asyncWait([weak = weak_from_this(), token, file = std::move(file),
                            generation = cleanup.generation](std::error_code error) {
    if (error) return;
    const std::shared_ptr<TimelineDragOutFiles> self = weak.lock();
    if (!self) return;
    const auto found = self->cleanups_.find(token);
    if (found == self->cleanups_.end() || found->second.generation != generation) return;
    self->releaseDragTempFile(token, file);
  });
}

void TimelineDragOutFiles::releaseDragTempFile(const std::string& token, const fs::path& file) {
  cleanups_.erase(token);
  deleteDragTempFile(file);
}

void TimelineDragOutFiles::deleteDragTempFile(const fs::path& file) const {
  std::error_code error;
  // remove() returns false without an error when the file is already gone; that counts as done,
  // and the folder is still tidied.
  if (!fs::remove(file, error) && error) {
    logger_.warning(
        "Failed deleting temporary drag file '" + file.filename().string() + "': " + error.message(),
        LogCategory::timeline);
    return;
  }
  const fs::path folder = file.parent_path();
  // A file lying directly in the root has the root as its parent, which the other drags share.
  if (folder.empty() || folder.filename() == FlatTimelineTableCoordinatorTypes::kDragTempRootFolderName)
    return;
  // An iterator equal to the end means an empty folder; one with anything left in it, or one that
  // cannot be listed, is kept.
  const fs::directory_iterator entries(folder, error);
  if (error || entries != fs::directory_iterator()) return;
  fs::remove(folder, error);
}

void TimelineDragOutFiles::setActiveFile(std::string token, fs::path file) {
  activeFileToken_ = std::move(token);
  activeFile_ = std::move(file);
}

void TimelineDragOutFiles::finishActiveFile() {
  // The handler gets its own copy of the path, so both members can be cleared at once, and the
  // destructor then leaves the file to its receiver.
  if (activeFileToken_ && activeFile_) {
    scheduleDragTempFileCleanup(*activeFileToken_, *activeFile_,
                                FlatTimelineTableCoordinatorTypes::kDragTempFileLifetime);
  }
  activeFile_.reset();
  activeFileToken_.reset();
}

}  // namespace quorvel
