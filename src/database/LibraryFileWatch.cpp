#include "database/LibraryFileWatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/files/QuorvelPaths.h"
#include "platform/FileLock.h"
#include "platform/FolderEntryWatch.h"

namespace quorvel {

namespace {

constexpr std::size_t kSuffixCount = std::size(LibraryFileSystem::kLibrarySuffixes);

// The file a name leads to now (a link is not followed); nothing when the name leads nowhere, or
// cannot be looked at (errno tells).
std::optional<LibraryFileSystem::FileId> fileAt(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return LibraryFileSystem::FileId{static_cast<std::uint64_t>(info.st_dev),
                                   static_cast<std::uint64_t>(info.st_ino)};
}

std::string_view describe(LibraryFileChange::Kind kind) {
  switch (kind) {
    case LibraryFileChange::Kind::replaced:
      return "replaced by another file";
    case LibraryFileChange::Kind::removed:
      return "removed";
    case LibraryFileChange::Kind::written:
      return "written by another program";
  }
  return "changed";
}

}  // namespace

LibraryFileWatch::LibraryFileWatch(LibraryFileSystem& files, Handlers handlers)
    : files_(files), handlers_(std::move(handlers)) {}

LibraryFileWatch::~LibraryFileWatch() { stop(); }

void LibraryFileWatch::start(const std::filesystem::path& databaseFile) { start(databaseFile, Options{}); }

void LibraryFileWatch::start(const std::filesystem::path& databaseFile, Options options) {
  {
    std::lock_guard lock(mutex_);
    if (watch_) return;
    databaseFile_ = databaseFile;
  }
  const std::string name = databaseFile.filename().string();
  std::vector<std::string> names;
  for (const char* suffix : LibraryFileSystem::kLibrarySuffixes) names.push_back(name + suffix);
  platform::FolderEntryWatch::Options watching;
  watching.writes = true;
  watching.namedWriters = options.namedWriters;
  watching.beforeReading = [this] { noteOwnWrites(); };
  watching.alsoWakeOn = files_.mappingFaultEvent();
  auto watch = std::make_unique<platform::FolderEntryWatch>(
      databaseFile.parent_path(), std::move(names),
      [this](const platform::FolderEntryWatch::Batch& batch) {
        (void)look(&batch.written, batch.writersNamed);
        looks_.fetch_add(1, std::memory_order_acq_rel);
      },
      std::move(watching));
  if (const int failure = watch->watchFailure(); failure != 0) {
    LogError("The library's folder cannot be watched for its files being replaced: " +
                 std::generic_category().message(failure),
             LogCategory::database);
  } else if (!watch->namesWriters()) {
    LogInfo(
        "The system does not name who writes the library's files here: writes of other programs are told "
        "from the program's own by the file layer's count of its own",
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
    // Nothing is told once stopped, also by a look under way.
    databaseFile_.reset();
  }
  // Outside the lock, which a look under way on the watch's thread holds.
  ending.reset();
}

bool LibraryFileWatch::namesWriters() const {
  std::lock_guard lock(mutex_);
  return watch_ && watch_->namesWriters();
}

void LibraryFileWatch::noteOwnWrites() {
  std::lock_guard lock(mutex_);
  for (std::size_t suffix = 0; suffix < kSuffixCount; ++suffix) {
    ownAtReadBefore_[suffix] = ownAtThisRead_[suffix];
    ownAtThisRead_[suffix] = files_.ownWrites(suffix);
  }
}

bool LibraryFileWatch::mayBeOwnWrite(std::size_t suffix) const {
  // A write read now was made after the read before began (that read took everything made until it
  // ended): a write of the layer's that made it ended after that, or has not ended yet.
  const LibraryFileSystem::OwnWrites now = files_.ownWrites(suffix);
  return now.ended != ownAtReadBefore_[suffix].ended || now.begun != now.ended;
}

std::optional<LibraryFileChange> LibraryFileWatch::check() { return look(nullptr, false); }

std::optional<LibraryFileChange> LibraryFileWatch::look(const std::vector<std::string>* written,
                                                        bool writersNamed) {
  std::unique_lock lock(mutex_);
  if (!databaseFile_) return std::nullopt;
  for (const std::size_t mapped : {std::size_t{0}, std::size_t{2}}) {
    if (mapMetCutFile_[mapped] || !files_.mappingFaulted(mapped)) continue;
    mapMetCutFile_[mapped] = true;
    LogError(
        "[SourcesDatabase] A memory map of the library's file \"" + databaseFile_->filename().string() +
            LibraryFileSystem::kLibrarySuffixes[mapped] +
            "\" met the file cut short by another program: it reads zeros there, and nothing more is written",
        LogCategory::database);
  }
  if (replaced()) return std::nullopt;
  const std::string base = databaseFile_->string();
  const std::string fileName = databaseFile_->filename().string();
  const std::map<std::string, LibraryFileSystem::FileId> opened = files_.openedLibraryFiles();
  std::optional<LibraryFileChange> change;
  for (std::size_t suffix = 0; suffix < kSuffixCount; ++suffix) {
    const std::string side = LibraryFileSystem::kLibrarySuffixes[suffix];
    const auto id = opened.find(side);
    if (id == opened.end()) continue;
    errno = 0;
    const std::optional<LibraryFileSystem::FileId> found = fileAt(base + side);
    // A name that cannot be looked at (its folder made unreadable) says nothing of its file.
    if (!found && errno != ENOENT) continue;
    std::optional<LibraryFileChange::Kind> kind;
    if (!found) {
      kind = LibraryFileChange::Kind::removed;
    } else if (*found != id->second) {
      kind = LibraryFileChange::Kind::replaced;
    } else if (files_.mappingFaulted(suffix) ||
               (written != nullptr &&
                std::find(written->begin(), written->end(), fileName + side) != written->end() &&
                (writersNamed || !mayBeOwnWrite(suffix)))) {
      kind = LibraryFileChange::Kind::written;
    }
    if (!kind) continue;
    const LibraryFileChange seen{fileName + side, *kind};
    // A write from outside, or any change of the database file itself, decides; a log or shared
    // memory gone under it only while nothing else changed.
    const bool decides = suffix == 0 || *kind == LibraryFileChange::Kind::written;
    if (!change || decides) change = seen;
    if (decides) break;
  }
  if (!change) return std::nullopt;
  replaced_.store(true, std::memory_order_release);
  const bool databaseFileChanged = change->name == fileName;
  if (!databaseFileChanged && change->kind != LibraryFileChange::Kind::written) {
    LogError("[SourcesDatabase] The library's file \"" + change->name + "\" was " +
                 std::string(describe(change->kind)) +
                 " while the library was open: what its log holds is folded into the library before nothing "
                 "more is written to it",
             LogCategory::database);
    if (handlers_.onLogLost) handlers_.onLogLost(*change);
    return change;
  }
  // Before anything else: no write of the engine's reaches any of these files from now on.
  files_.endWrites();
  // Written by another copy of the program, which took the library's lock, or by another program that
  // has it open through SQLite: the log and shared memory at the names are theirs too, and stay.
  bool keptBySomeoneElse = false;
  if (change->kind == LibraryFileChange::Kind::written) {
    change->byAnotherCopy =
        platform::lockedByAnotherProcess(base + std::string(QuorvelPaths::kLibraryLockSuffix))
            .value_or(false);
    keptBySomeoneElse = change->byAnotherCopy ||
                        platform::lockedByAnotherProcess(base + "-shm").value_or(false) ||
                        platform::lockedByAnotherProcess(base).value_or(false);
  }
  const bool cutShort = databaseFileChanged ? files_.mappingFaulted(0)
                                            : change->name == fileName + "-shm" && files_.mappingFaulted(2);
  LogError("[SourcesDatabase] The library's file \"" + change->name + "\" was " +
               (change->byAnotherCopy ? std::string("written by another copy of tessaro")
                                      : std::string(describe(change->kind))) +
               (cutShort ? " (cut short under the program's memory map of it)" : "") +
               " while the library was open: nothing more is written to it",
           LogCategory::database);
  // A log left at the name would be applied by the next start to whatever file is there then: the
  // log and shared memory of a database file that is not at its name any more, or not as the
  // connections left it, go. Those of one still the library's stay with it.
  if (databaseFileChanged && !keptBySomeoneElse) {
    for (const char* side : {"-wal", "-shm"}) {
      const auto id = opened.find(side);
      if (id != opened.end() && fileAt(base + side) == id->second) ::unlink((base + side).c_str());
    }
  }
  // Told last: whoever hears of it finds the old log already gone from the names.
  if (handlers_.onReplaced) handlers_.onReplaced(*change);
  return change;
}

}  // namespace quorvel
