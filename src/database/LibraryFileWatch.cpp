#include "database/LibraryFileWatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/LibraryFileSystem.h"
#include "platform/FolderEntryWatch.h"

namespace quorvel {

namespace {

// The file a name leads to now (a link is not followed); nothing when the name leads nowhere, or
// cannot be looked at (errno tells).
std::optional<LibraryFileSystem::FileId> fileAt(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return LibraryFileSystem::FileId{static_cast<std::uint64_t>(info.st_dev),
                                   static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

LibraryFileWatch::LibraryFileWatch(LibraryFileSystem& files,
                                   std::function<void(const std::string& name)> onReplaced)
    : files_(files), onReplaced_(std::move(onReplaced)) {}

LibraryFileWatch::~LibraryFileWatch() { stop(); }

void LibraryFileWatch::start(const std::filesystem::path& databaseFile) {
  {
    std::lock_guard lock(mutex_);
    if (watch_) return;
    databaseFile_ = databaseFile;
  }
  const std::string name = databaseFile.filename().string();
  auto watch = std::make_unique<platform::FolderEntryWatch>(
      databaseFile.parent_path(), std::vector<std::string>{name, name + "-wal", name + "-shm"},
      [this] { (void)check(); });
  if (const int failure = watch->watchFailure(); failure != 0) {
    LogError("The library's folder cannot be watched for its files being replaced: " +
                 std::generic_category().message(failure),
             LogCategory::database);
  }
  {
    std::lock_guard lock(mutex_);
    watch_ = std::move(watch);
  }
  // A change before the watch began is not missed.
  (void)check();
}

void LibraryFileWatch::stop() {
  std::unique_ptr<platform::FolderEntryWatch> ending;
  {
    std::lock_guard lock(mutex_);
    ending = std::move(watch_);
  }
  // Outside the lock, which a look under way on the watch's thread holds.
  ending.reset();
}

bool LibraryFileWatch::replaced() const {
  std::lock_guard lock(mutex_);
  return replaced_;
}

std::optional<std::string> LibraryFileWatch::check() {
  std::unique_lock lock(mutex_);
  if (replaced_ || !databaseFile_) return std::nullopt;
  const std::string base = databaseFile_->string();
  const std::map<std::string, LibraryFileSystem::FileId> opened = files_.openedLibraryFiles();
  std::optional<std::string> changed;
  for (const auto& [suffix, id] : opened) {
    errno = 0;
    const std::optional<LibraryFileSystem::FileId> found = fileAt(base + suffix);
    // A name that cannot be looked at (its folder made unreadable) says nothing of its file.
    if (!found && errno != ENOENT) continue;
    if (found != id) {
      changed = databaseFile_->filename().string() + suffix;
      break;
    }
  }
  if (!changed) return std::nullopt;
  replaced_ = true;
  LogError("[SourcesDatabase] The library's file \"" + *changed +
               "\" was replaced or removed while the library was open: nothing more is written to it",
           LogCategory::database);
  // Before the names change again: no write of the engine's reaches any of these files from now on.
  files_.endWrites();
  // A log left at the name would be applied by the next start to whatever file is there then.
  for (const char* side : {"-wal", "-shm"}) {
    const auto id = opened.find(side);
    if (id != opened.end() && fileAt(base + side) == id->second) ::unlink((base + side).c_str());
  }
  // Told last: whoever hears of it finds the old log already gone from the names.
  if (onReplaced_) onReplaced_(*changed);
  return changed;
}

}  // namespace quorvel
