// Placeholder watchers for bookmark and feed sources, whose live watching does not exist yet: they
// keep the watcher contract (start never throws, no delegate call, an empty scan) and say so in a
// warning at start.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/Url.h"
#include "sources/watchers/SourceWatcher.h"
#include "sources/watchers/SourceWatcherOptions.h"

namespace quorvel {

namespace platform {
// A forward declaration is enough here because only a std::unique_ptr to Timer appears in this
// header.
class Timer;
}

// The namespace and browser type are const, so watching another browser means making another
// watcher, not changing this one.
class BookmarkSourceWatcher final : public SourceWatcher {
 public:
  enum class BrowserType { safari, chrome, firefox, arc, edge };

  static std::shared_ptr<BookmarkSourceWatcher> make(std::string sourceNamespace, BrowserType browserType,
                                                     SourceWatcherOptions options = {});

 private:
  // Tag for the public constructor: std::make_shared needs a constructor it can reach, while the
  // private name of this type points outside code to make().
  struct Key {};

 public:
  BookmarkSourceWatcher(Key, std::string sourceNamespace, BrowserType browserType);

  const std::string& sourceType() const override { return sourceType_; }
  const std::string& sourceNamespace() const override { return namespace_; }
  std::shared_ptr<SourceWatcherDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) override;

  void startWatching() override;
  void stopWatching() override;
  // An awaitable does no work until it is awaited, so keep a shared_ptr to the watcher until the
  // result has arrived.
  asio::awaitable<std::vector<SourceChange>> checkForChanges() override;

  BrowserType browserType() const { return browserType_; }
  const std::optional<std::string>& bookmarksDatabasePath() const { return bookmarksDatabasePath_; }
  const std::optional<std::chrono::system_clock::time_point>& lastSyncTimestamp() const {
    return lastSyncTimestamp_;
  }

 private:
  // The const members down to the mutex cannot change after construction, so their accessors
  // return references without locking; such a reference is valid only while the watcher lives.
  const std::string sourceType_ = "bookmark";
  const std::string namespace_;
  const BrowserType browserType_;
  const std::optional<std::string> bookmarksDatabasePath_;
  const std::optional<std::chrono::system_clock::time_point> lastSyncTimestamp_;

  // Mutable so that the const delegate() can lock it too.
  mutable std::mutex mutex_;
  // Weak, so the watcher does not keep its delegate alive; locking it gives null once the
  // delegate's owners have let go.
  std::weak_ptr<SourceWatcherDelegate> delegate_;
  std::map<std::string, std::chrono::system_clock::time_point> bookmarkSnapshots_;  // path to date
};

// The case name: "safari", "chrome", "firefox", "arc", "edge".
std::string_view rawValue(BookmarkSourceWatcher::BrowserType browserType);

class FeedSourceWatcher final : public SourceWatcher {
 public:
  // 900 seconds is 15 minutes, which comes to 96 intervals a day.
  static constexpr std::chrono::seconds kCheckInterval{900};

  static std::shared_ptr<FeedSourceWatcher> make(std::string sourceNamespace, std::vector<Url> feedURLs,
                                                 SourceWatcherOptions options = {});

 private:
  struct Key {};

 public:
  FeedSourceWatcher(Key, std::string sourceNamespace, std::vector<Url> feedURLs);
  // Declared here and defined out of line because destroying pollingTimer_ needs the complete
  // Timer type, which this header does not have.
  ~FeedSourceWatcher() override;

  const std::string& sourceType() const override { return sourceType_; }
  const std::string& sourceNamespace() const override { return namespace_; }
  std::shared_ptr<SourceWatcherDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) override;

  void startWatching() override;
  void stopWatching() override;
  asio::awaitable<std::vector<SourceChange>> checkForChanges() override;

  const std::vector<Url>& feedURLs() const { return feedURLs_; }

 private:
  const std::string sourceType_ = "feed";
  const std::string namespace_;
  // Fixed at construction: a changed list of feeds needs a new watcher.
  const std::vector<Url> feedURLs_;

  mutable std::mutex mutex_;
  std::weak_ptr<SourceWatcherDelegate> delegate_;
  std::unique_ptr<platform::Timer> pollingTimer_;
  std::map<std::string, std::chrono::system_clock::time_point> lastFetchDates_;  // by address
  std::set<std::string> seenArticleIDs_;
};

}  // namespace quorvel
