/*
 * Holds bookmark and feed watchers that can be created, started and stopped but report no changes:
 * starting logs a warning, and checking gives an empty list. In each, a mutex guards the delegate
 * and the state that stopWatching clears, while the browser type and the feed addresses are set on
 * construction and read without it.
 */
#include "sources/watchers/StubSourceWatchers.h"

#include <utility>

#include "core/diagnostics/LogManager.h"
#include "platform/Clock.h"

namespace quorvel {

// parseBrowserType compares lower-cased input with these texts, so they must stay lower-case and
// distinct.
std::string_view rawValue(BookmarkSourceWatcher::BrowserType browserType) {
  switch (browserType) {
    case BookmarkSourceWatcher::BrowserType::safari:
      return "safari";
    case BookmarkSourceWatcher::BrowserType::chrome:
      return "chrome";
    case BookmarkSourceWatcher::BrowserType::firefox:
      return "firefox";
    case BookmarkSourceWatcher::BrowserType::arc:
      return "arc";
    case BookmarkSourceWatcher::BrowserType::edge:
      return "edge";
  }
  // Reached only by a value that matches none of the cases, such as one cast from another number.
  return "safari";
}

// --- Bookmarks -------------------------------------------------------------------------------

std::shared_ptr<BookmarkSourceWatcher> BookmarkSourceWatcher::make(std::string sourceNamespace,
                                                                   BrowserType browserType,
                                                                   SourceWatcherOptions /*options*/) {
  return std::make_shared<BookmarkSourceWatcher>(Key{}, std::move(sourceNamespace), browserType);
}

BookmarkSourceWatcher::BookmarkSourceWatcher(Key, std::string sourceNamespace, BrowserType browserType)
    : namespace_(std::move(sourceNamespace)), browserType_(browserType) {}

std::shared_ptr<SourceWatcherDelegate> BookmarkSourceWatcher::delegate() const {
  std::lock_guard lock(mutex_);
  // The watcher does not keep its delegate alive: this gives null when none was set or it has been
  // destroyed. A pointer that is returned keeps the delegate alive while the caller holds it.
  return delegate_.lock();
}

void BookmarkSourceWatcher::setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void BookmarkSourceWatcher::startWatching() {
  LogWarning("BookmarkSourceWatcher: Watching not yet implemented for " + std::string(rawValue(browserType_)),
             LogCategory::fileWatcher);
}

void BookmarkSourceWatcher::stopWatching() {
  std::lock_guard lock(mutex_);
  bookmarkSnapshots_.clear();
}

asio::awaitable<std::vector<SourceChange>> BookmarkSourceWatcher::checkForChanges() {
  // The co_return makes this a coroutine, so the empty list is produced when the result is
  // awaited, not at the call.
  co_return std::vector<SourceChange>{};
}

// --- Feeds -----------------------------------------------------------------------------------

std::shared_ptr<FeedSourceWatcher> FeedSourceWatcher::make(std::string sourceNamespace,
                                                           std::vector<Url> feedURLs,
                                                           SourceWatcherOptions /*options*/) {
  return std::make_shared<FeedSourceWatcher>(Key{}, std::move(sourceNamespace), std::move(feedURLs));
}

FeedSourceWatcher::FeedSourceWatcher(Key, std::string sourceNamespace, std::vector<Url> feedURLs)
    : namespace_(std::move(sourceNamespace)), feedURLs_(std::move(feedURLs)) {}

// Destroying pollingTimer_ needs the complete platform::Timer type, which is visible in this file.
FeedSourceWatcher::~FeedSourceWatcher() = default;

std::shared_ptr<SourceWatcherDelegate> FeedSourceWatcher::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void FeedSourceWatcher::setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void FeedSourceWatcher::startWatching() {
  LogWarning(
      "FeedSourceWatcher: Watching not yet implemented for " + std::to_string(feedURLs_.size()) + " feeds",
      LogCategory::fileWatcher);
}

void FeedSourceWatcher::stopWatching() {
  // The timer is moved out under the lock and cancelled after its release, so a cancel that waited
  // for a callback needing mutex_ could not deadlock. The move leaves pollingTimer_ null, so a
  // second stop skips the cancel.
  std::unique_ptr<platform::Timer> timer;
  {
    std::lock_guard lock(mutex_);
    timer = std::move(pollingTimer_);
    seenArticleIDs_.clear();
  }
  if (timer) timer->cancel();
}

asio::awaitable<std::vector<SourceChange>> FeedSourceWatcher::checkForChanges() {
  co_return std::vector<SourceChange>{};
}

}  // namespace quorvel
