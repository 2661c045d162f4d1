// Files of folders and vaults that are there but whose read the system refused (an I/O error, a
// permission, a file replaced while it was read), and changes of them whose write failed: each is
// taken in again later by a batch of its own, with a pause that grows while it keeps failing, so
// that a file a failing disk, a permission or a half-finished copy kept from the first read still
// gets its item, with its text, once it can be read, and a change one write refused is not lost.
// Owned by the source coordinator; main queue only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "platform/Coroutines.h"
#include "sources/SourceChange.h"

namespace quorvel {

namespace platform {
class Clock;
}  // namespace platform

class UnreadableFileRetries {
 public:
  // Takes the change of the namespace in again, once its pause has passed; main queue. A file read
  // again comes as modified, without metadata.
  using ReadAgain = std::function<void(const std::string& sourceNamespace, SourceChange change)>;
  // (namespace, path) → the reads in a row that failed.
  using Waiting = std::map<std::pair<std::string, std::string>, std::int64_t>;

  UnreadableFileRetries(asio::any_io_executor main, platform::Clock& clock, ReadAgain readAgain);
  ~UnreadableFileRetries();
  UnreadableFileRetries(const UnreadableFileRetries&) = delete;
  UnreadableFileRetries& operator=(const UnreadableFileRetries&) = delete;

  // 30 s after the first failure, twice as long after each further one, at most half an hour.
  static std::chrono::nanoseconds retryDelay(std::int64_t failures);

  // What a batch's reads settle for each path it read: a refused read waits longer for the next,
  // any other outcome (a read that got its text, a file gone) ends the retries of that path.
  void settle(const std::string& sourceNamespace, const std::vector<std::string>& readPaths,
              const std::vector<std::string>& unreadablePaths);
  // Changes whose write failed: each taken in again after its path's pause, which grows while its
  // changes keep failing (a later read that gets the file's text ends it, as above).
  void retryFailedChanges(const std::string& sourceNamespace, const std::vector<SourceChange>& changes);
  Waiting waiting() const;

 private:
  struct Retry {
    std::int64_t failures = 0;
    platform::TaskHandle pause;
  };

  // One more failure of the path: its next attempt, with the change, after the grown pause.
  void schedule(const std::string& sourceNamespace, SourceChange change, std::string_view what);

  asio::any_io_executor main_;
  platform::Clock& clock_;
  ReadAgain readAgain_;
  std::map<std::pair<std::string, std::string>, Retry> retries_;
};

}  // namespace quorvel
