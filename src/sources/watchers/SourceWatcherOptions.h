// What every source watcher is built with: where it delivers, what it waits on, where its own
// serial queue runs, and the test seams of its file access. Null or empty members take the
// program's shared instances. The watcher factory holds one and hands it to each watcher.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "platform/Bookmark.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class ManualExecutor;
class NotificationCenter;
class SerialQueue;
}  // namespace platform

class MailMessageParsing;

struct SourceWatcherOptions {
  platform::NotificationCenter* notificationCenter = nullptr;  // shared() when null
  platform::MainQueue* mainQueue = nullptr;                    // shared() when null
  platform::Clock* clock = nullptr;                            // system() when null
  asio::any_io_executor queueExecutor;                         // the shared pool when empty
  platform::ManualExecutor* manualExecutor = nullptr;          // tests: the queue sits on it
  std::function<void()> kickPipeline;  // the shared pipeline control's kick when empty
  // The Mail watcher's message reader: the program's default when null.
  const MailMessageParsing* mailParser = nullptr;
  // Test seam of the file event stream: an errno that adding a watch on the folder fails with.
  std::function<int(const std::string& folder)> addWatchErrno;
  // Test seam: an errno that listing the directory fails with; 0 lists it.
  std::function<int(const std::string& directory)> listErrno;
  // Test seam of the folder and vault scans: an errno that reading a file's status fails with; 0
  // reads it.
  std::function<int(const std::string& file)> statusErrno;
  // Test seam of the folder and vault scans: the identity of the folder at the source's root, as a
  // drive mounted there (or not) would give it; the disk's answer when empty.
  std::function<std::optional<platform::Bookmark::Identity>(const std::filesystem::path& folder)>
      folderIdentity;
  // Test seam of the folder and vault scans: the identity a file is known by (its stable id, or
  // "path:" and its path when that cannot be read, when empty). Lets a test hand a new file the
  // identity of one it deleted, as a file system that reuses file numbers does.
  std::function<std::string(const std::string& path)> fileIdentity;

  // The watcher's own serial queue with this label, on the manual executor or the queue executor.
  std::unique_ptr<platform::SerialQueue> makeQueue(const std::string& label) const;
};

}  // namespace quorvel
