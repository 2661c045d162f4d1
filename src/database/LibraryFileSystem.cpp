// Every call goes to the system's own VFS and its files unchanged; only the answers of the calls
// that write are looked at on their way back, and tests may answer some of them before the disk is
// asked. The layer's file keeps the system's file right behind its own fields, in the memory SQLite
// gives it (szOsFile is the sum of both).
#include "database/LibraryFileSystem.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>

#include "platform/FatalError.h"

namespace quorvel {

namespace {

std::atomic<unsigned> nextInstance{0};

struct LayerFile {
  sqlite3_file base;  // first: SQLite sees a LayerFile as its sqlite3_file
  LibraryFileSystem* owner;
  // Below the library's own files, a refused write is reported.
  bool reportsRefusals;
  std::string path;
  // The library file it is, by suffix index (the database file 0, the log 1); -1 for another file.
  int library = -1;
  // The guarded range of SQLite's map of the database file, which starts where a fetch at offset 0
  // would, and spans what was fetched; and the guarded regions of its shared memory, by region.
  int mapSlot = -1;
  const char* mapStart = nullptr;
  std::size_t mapLength = 0;
  std::map<int, int> shmSlots;
};

// Where the system's file starts, past the layer's fields.
constexpr std::size_t kSystemFileOffset = (sizeof(LayerFile) + 15) / 16 * 16;

LayerFile* layer(sqlite3_file* file) { return reinterpret_cast<LayerFile*>(file); }
sqlite3_file* system(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kSystemFileOffset);
}
LibraryFileSystem& owner(sqlite3_vfs* vfs) { return *static_cast<LibraryFileSystem*>(vfs->pAppData); }

// The fault behind an answer of the system's layer, if it is one a disk gives. SQLite answers a
// full disk met by a flush, a truncation or the shared memory's growth as an I/O error: the
// system's error (errno of the failing call) says it is a full disk, or a used-up quota, or a file
// system mounted read-only or a file this process may not write. Shared memory that can only be
// read is answered SQLITE_READONLY.
std::optional<StorageFault> faultOf(int code, int systemError) {
  if (code == SQLITE_FULL) return StorageFault::diskFull;
  if ((code & 0xff) == SQLITE_READONLY) return StorageFault::readOnly;
  if ((code & 0xff) == SQLITE_IOERR && code != SQLITE_IOERR_SHORT_READ) {
    if (systemError == ENOSPC || systemError == EDQUOT) return StorageFault::diskFull;
    if (systemError == EROFS || systemError == EACCES || systemError == EPERM) return StorageFault::readOnly;
    return StorageFault::ioError;
  }
  return std::nullopt;
}

// What a write of a library file gets once the library takes no more: nothing reaches the disk.
constexpr int kEndedWriteAnswer = SQLITE_IOERR_WRITE;

bool writesEnded(sqlite3_file* file) {
  return layer(file)->reportsRefusals && layer(file)->owner->libraryWritesEnded();
}

// One of the layer's own calls that may change a library file's content, counted while it runs.
class OwnWrite {
 public:
  OwnWrite(sqlite3_file* file, std::size_t suffix)
      : owner_(layer(file)->library >= 0 ? layer(file)->owner : nullptr), suffix_(suffix) {
    if (owner_ != nullptr) owner_->beginOwnWrite(suffix_);
  }
  explicit OwnWrite(sqlite3_file* file)
      : OwnWrite(file, static_cast<std::size_t>(layer(file)->library < 0 ? 0 : layer(file)->library)) {}
  ~OwnWrite() {
    if (owner_ != nullptr) owner_->endOwnWrite(suffix_);
  }
  OwnWrite(const OwnWrite&) = delete;
  OwnWrite& operator=(const OwnWrite&) = delete;

 private:
  LibraryFileSystem* owner_;
  std::size_t suffix_;
};

constexpr std::size_t kSharedMemory = 2;

void releaseMap(LayerFile* file) {
  platform::MappedFileGuard::release(file->mapSlot);
  file->mapSlot = -1;
  file->mapStart = nullptr;
  file->mapLength = 0;
}

void releaseSharedMemory(LayerFile* file) {
  for (const auto& [region, slot] : file->shmSlots) platform::MappedFileGuard::release(slot);
  file->shmSlots.clear();
}

// code is the answer of a call made right before, with errno cleared ahead of it.
int watched(sqlite3_file* file, int code) {
  const int systemError = errno;
  if (code != SQLITE_OK && layer(file)->reportsRefusals) {
    if (const std::optional<StorageFault> fault = faultOf(code, systemError))
      layer(file)->owner->reportRefusal(*fault);
  }
  return code;
}

// ---- File methods ------------------------------------------------------------------------------

int fileClose(sqlite3_file* file) {
  releaseMap(layer(file));
  releaseSharedMemory(layer(file));
  sqlite3_file* real = system(file);
  const int code = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  layer(file)->~LayerFile();
  return code;
}

int fileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = system(file);
  return real->pMethods->xRead(real, buffer, amount, offset);
}

int fileWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  if (writesEnded(file)) return kEndedWriteAnswer;
  if (const auto fault = layer(file)->owner->injectedFault(layer(file)->path)) {
    errno = *fault == StorageFault::readOnly ? EROFS : 0;
    return watched(file, *fault == StorageFault::diskFull ? SQLITE_FULL : SQLITE_IOERR_WRITE);
  }
  sqlite3_file* real = system(file);
  const OwnWrite own(file);
  errno = 0;
  return watched(file, real->pMethods->xWrite(real, buffer, amount, offset));
}

int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
  if (writesEnded(file)) return SQLITE_IOERR_TRUNCATE;
  if (layer(file)->owner->injectedFault(layer(file)->path) == StorageFault::ioError) {
    errno = 0;
    return watched(file, SQLITE_IOERR_TRUNCATE);
  }
  sqlite3_file* real = system(file);
  const OwnWrite own(file);
  errno = 0;
  return watched(file, real->pMethods->xTruncate(real, size));
}

int fileSync(sqlite3_file* file, int flags) {
  if (writesEnded(file)) return SQLITE_IOERR_FSYNC;
  if (layer(file)->owner->injectedFault(layer(file)->path) == StorageFault::ioError ||
      layer(file)->owner->takeInjectedSyncFailure(layer(file)->path)) {
    errno = 0;
    return watched(file, SQLITE_IOERR_FSYNC);
  }
  sqlite3_file* real = system(file);
  errno = 0;
  return watched(file, real->pMethods->xSync(real, flags));
}

int fileSize(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* real = system(file);
  return real->pMethods->xFileSize(real, size);
}

int fileLock(sqlite3_file* file, int lock) {
  sqlite3_file* real = system(file);
  return real->pMethods->xLock(real, lock);
}

int fileUnlock(sqlite3_file* file, int lock) {
  sqlite3_file* real = system(file);
  return real->pMethods->xUnlock(real, lock);
}

int fileCheckReservedLock(sqlite3_file* file, int* reserved) {
  sqlite3_file* real = system(file);
  return real->pMethods->xCheckReservedLock(real, reserved);
}

int fileControl(sqlite3_file* file, int op, void* argument) {
  if (op == SQLITE_FCNTL_SIZE_HINT && writesEnded(file)) return SQLITE_IOERR_WRITE;
  sqlite3_file* real = system(file);
  if (op != SQLITE_FCNTL_SIZE_HINT) return real->pMethods->xFileControl(real, op, argument);
  const OwnWrite own(file);
  errno = 0;
  const int code = real->pMethods->xFileControl(real, op, argument);
  // A size hint grows the file ahead of the writes: its refusal is theirs.
  return watched(file, code);
}

int fileSectorSize(sqlite3_file* file) {
  sqlite3_file* real = system(file);
  return real->pMethods->xSectorSize(real);
}

int fileDeviceCharacteristics(sqlite3_file* file) {
  sqlite3_file* real = system(file);
  return real->pMethods->xDeviceCharacteristics(real);
}

int fileShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** mapped) {
  // Growing it would write into a file that may be another's by now.
  if (extend != 0 && writesEnded(file)) return SQLITE_IOERR_SHMSIZE;
  sqlite3_file* real = system(file);
  int code = SQLITE_OK;
  {
    const OwnWrite own(file, kSharedMemory);
    // Growing the shared-memory file takes space on the library's disk too.
    errno = 0;
    code = watched(file, real->pMethods->xShmMap(real, region, size, extend, mapped));
  }
  LayerFile* opened = layer(file);
  // Mapped read-only it is still the library's own.
  if ((code == SQLITE_OK || code == SQLITE_READONLY) && opened->reportsRefusals) {
    opened->owner->noteOpenedLibraryFile(opened->path + "-shm");
    if (opened->library == 0 && *mapped != nullptr && !opened->shmSlots.contains(region)) {
      const int slot = platform::MappedFileGuard::guard(
          const_cast<void*>(*mapped), static_cast<std::size_t>(size), opened->owner->mapOwner(kSharedMemory));
      if (slot >= 0) opened->shmSlots.emplace(region, slot);
    }
  }
  return code;
}

int fileShmLock(sqlite3_file* file, int offset, int count, int flags) {
  sqlite3_file* real = system(file);
  return real->pMethods->xShmLock(real, offset, count, flags);
}

void fileShmBarrier(sqlite3_file* file) {
  sqlite3_file* real = system(file);
  real->pMethods->xShmBarrier(real);
}

int fileShmUnmap(sqlite3_file* file, int deleteFlag) {
  sqlite3_file* real = system(file);
  // The shared memory at the name may be another library's by now.
  if (writesEnded(file)) deleteFlag = 0;
  // Its regions stay mapped while another connection of this process maps them too, which keeps
  // guarding them with slots of its own.
  releaseSharedMemory(layer(file));
  return real->pMethods->xShmUnmap(real, deleteFlag);
}

int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
  sqlite3_file* real = system(file);
  const int code = real->pMethods->xFetch(real, offset, amount, pointer);
  LayerFile* opened = layer(file);
  // SQLite reads the pages of the database file through one map of it per connection, from where
  // a fetch at offset 0 would start; made again elsewhere when the file grows.
  if (code != SQLITE_OK || *pointer == nullptr || opened->library != 0 || amount <= 0) return code;
  const auto* start = reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(*pointer) -
                                                    static_cast<std::uintptr_t>(offset));
  const std::size_t length = static_cast<std::size_t>(offset) + static_cast<std::size_t>(amount);
  if (opened->mapSlot >= 0 && start == opened->mapStart && length <= opened->mapLength) return code;
  if (start != opened->mapStart) opened->mapLength = 0;
  opened->mapStart = start;
  opened->mapLength = std::max(opened->mapLength, length);
  if (opened->mapSlot < 0) {
    opened->mapSlot = platform::MappedFileGuard::guard(start, opened->mapLength, opened->owner->mapOwner(0));
  } else {
    platform::MappedFileGuard::update(opened->mapSlot, start, opened->mapLength);
  }
  return code;
}

int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  sqlite3_file* real = system(file);
  const int code = real->pMethods->xUnfetch(real, offset, pointer);
  // Without a page, SQLite asks for the whole map to go.
  if (pointer == nullptr) releaseMap(layer(file));
  return code;
}

// One table per version the system's files may have: SQLite calls the methods of a later version
// only when the table says it has them.
constexpr sqlite3_io_methods methodsOfVersion(int version) {
  return sqlite3_io_methods{version,
                            fileClose,
                            fileRead,
                            fileWrite,
                            fileTruncate,
                            fileSync,
                            fileSize,
                            fileLock,
                            fileUnlock,
                            fileCheckReservedLock,
                            fileControl,
                            fileSectorSize,
                            fileDeviceCharacteristics,
                            version >= 2 ? fileShmMap : nullptr,
                            version >= 2 ? fileShmLock : nullptr,
                            version >= 2 ? fileShmBarrier : nullptr,
                            version >= 2 ? fileShmUnmap : nullptr,
                            version >= 3 ? fileFetch : nullptr,
                            version >= 3 ? fileUnfetch : nullptr};
}

constexpr sqlite3_io_methods kMethods[] = {methodsOfVersion(1), methodsOfVersion(2), methodsOfVersion(3)};

const sqlite3_io_methods* methodsFor(const sqlite3_io_methods* system) {
  const int version = system->iVersion < 1 ? 1 : (system->iVersion > 3 ? 3 : system->iVersion);
  return &kMethods[version - 1];
}

// ---- VFS methods -------------------------------------------------------------------------------

int vfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  LibraryFileSystem& fileSystem = owner(vfs);
  constexpr int kLibraryFiles = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL;
  auto* opened = new (file) LayerFile{{nullptr}, &fileSystem, false, name != nullptr ? name : ""};
  opened->reportsRefusals = (flags & kLibraryFiles) != 0 && fileSystem.isLibraryFile(name);
  if (opened->reportsRefusals && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0)
    opened->library = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? 0 : 1;
  // A new database file is made the user's alone before SQLite opens it; its log and shared memory
  // take its mode when SQLite makes them.
  if (opened->library == 0 && (flags & SQLITE_OPEN_CREATE) != 0) {
    const int made = ::open(opened->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made >= 0) ::close(made);
  }
  sqlite3_file* real = system(file);
  real->pMethods = nullptr;
  // As the system's layer opens a file it may not write: for reading only, which SQLite learns
  // from the flags it is handed back.
  if ((flags & SQLITE_OPEN_READWRITE) != 0 && fileSystem.opensReadOnly(opened->path)) {
    flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
  }
  int openedFlags = 0;
  const int code = fileSystem.base()->xOpen(fileSystem.base(), name, real, flags, &openedFlags);
  if (outFlags != nullptr) *outFlags = openedFlags;
  // SQLite closes a file whose methods are set, even after a failed open; without them it never
  // calls this layer's close, so the layer's own fields go now.
  if (real->pMethods == nullptr) {
    opened->~LayerFile();
    file->pMethods = nullptr;
    return code;
  }
  file->pMethods = methodsFor(real->pMethods);
  if (code == SQLITE_OK && opened->reportsRefusals) {
    // A rollback journal comes and goes with each transaction outside the log's mode: not watched.
    if ((flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0)
      fileSystem.noteOpenedLibraryFile(opened->path);
    // The log opened for reading only: this process may not write it (the folder or the file made
    // read-only, or a file system mounted so), and SQLite keeps the connection read-only while the
    // log stays open. A main file opened so refuses the start instead.
    if ((flags & SQLITE_OPEN_WAL) != 0 && (openedFlags & SQLITE_OPEN_READONLY) != 0)
      fileSystem.reportRefusal(StorageFault::readOnly);
  }
  return code;
}

int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDirectory) {
  // The file at the name may be another library's by now.
  if (owner(vfs).libraryWritesEnded() && owner(vfs).isLibraryFile(name)) return SQLITE_IOERR_DELETE;
  return owner(vfs).base()->xDelete(owner(vfs).base(), name, syncDirectory);
}

int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return owner(vfs).base()->xAccess(owner(vfs).base(), name, flags, result);
}

int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return owner(vfs).base()->xFullPathname(owner(vfs).base(), name, size, out);
}

void* vfsDlOpen(sqlite3_vfs* vfs, const char* name) {
  return owner(vfs).base()->xDlOpen(owner(vfs).base(), name);
}

void vfsDlError(sqlite3_vfs* vfs, int size, char* message) {
  owner(vfs).base()->xDlError(owner(vfs).base(), size, message);
}

void (*vfsDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return owner(vfs).base()->xDlSym(owner(vfs).base(), handle, symbol);
}

void vfsDlClose(sqlite3_vfs* vfs, void* handle) { owner(vfs).base()->xDlClose(owner(vfs).base(), handle); }

int vfsRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return owner(vfs).base()->xRandomness(owner(vfs).base(), size, out);
}

int vfsSleep(sqlite3_vfs* vfs, int microseconds) {
  return owner(vfs).base()->xSleep(owner(vfs).base(), microseconds);
}

int vfsCurrentTime(sqlite3_vfs* vfs, double* now) {
  return owner(vfs).base()->xCurrentTime(owner(vfs).base(), now);
}

int vfsGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return owner(vfs).base()->xGetLastError(owner(vfs).base(), size, out);
}

int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  return owner(vfs).base()->xCurrentTimeInt64(owner(vfs).base(), now);
}

int vfsSetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return owner(vfs).base()->xSetSystemCall(owner(vfs).base(), name, call);
}

sqlite3_syscall_ptr vfsGetSystemCall(sqlite3_vfs* vfs, const char* name) {
  return owner(vfs).base()->xGetSystemCall(owner(vfs).base(), name);
}

const char* vfsNextSystemCall(sqlite3_vfs* vfs, const char* name) {
  return owner(vfs).base()->xNextSystemCall(owner(vfs).base(), name);
}

bool isAtOrBelow(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder.back() == '/';
}

}  // namespace

LibraryFileSystem::LibraryFileSystem(RefusalHandler onRefusedWrite, std::function<bool()> writesEnded)
    : name_("quorvel-library-" + std::to_string(nextInstance.fetch_add(1))),
      onRefusedWrite_(std::move(onRefusedWrite)),
      writesEnded_(std::move(writesEnded)) {
  sqlite3_initialize();
  base_ = sqlite3_vfs_find(nullptr);
  if (base_ == nullptr) platform::fatalError("SQLite has no default VFS");
  vfs_.iVersion = base_->iVersion < 3 ? base_->iVersion : 3;
  vfs_.szOsFile = static_cast<int>(kSystemFileOffset) + base_->szOsFile;
  vfs_.mxPathname = base_->mxPathname;
  vfs_.zName = name_.c_str();
  vfs_.pAppData = this;
  vfs_.xOpen = vfsOpen;
  vfs_.xDelete = vfsDelete;
  vfs_.xAccess = vfsAccess;
  vfs_.xFullPathname = vfsFullPathname;
  vfs_.xDlOpen = vfsDlOpen;
  vfs_.xDlError = vfsDlError;
  vfs_.xDlSym = vfsDlSym;
  vfs_.xDlClose = vfsDlClose;
  vfs_.xRandomness = vfsRandomness;
  vfs_.xSleep = vfsSleep;
  vfs_.xCurrentTime = vfsCurrentTime;
  vfs_.xGetLastError = vfsGetLastError;
  if (vfs_.iVersion >= 2) vfs_.xCurrentTimeInt64 = vfsCurrentTimeInt64;
  if (vfs_.iVersion >= 3) {
    vfs_.xSetSystemCall = vfsSetSystemCall;
    vfs_.xGetSystemCall = vfsGetSystemCall;
    vfs_.xNextSystemCall = vfsNextSystemCall;
  }
  if (sqlite3_vfs_register(&vfs_, 0) != SQLITE_OK) platform::fatalError("Cannot register " + name_);
  mapFaultEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

LibraryFileSystem::~LibraryFileSystem() {
  sqlite3_vfs_unregister(&vfs_);
  // After the last connection, whose maps went with it.
  if (mapFaultEvent_ >= 0) ::close(mapFaultEvent_);
}

LibraryFileSystem::OwnWrites LibraryFileSystem::ownWrites(std::size_t suffix) const {
  // Ended first: a call counted as ended was counted as begun too.
  const std::uint64_t ended = ownEnded_[suffix].load(std::memory_order_acquire);
  return {ownBegun_[suffix].load(std::memory_order_acquire), ended};
}

std::string LibraryFileSystem::fullPathname(const std::filesystem::path& path) const {
  // The form SQLite hands the layer's open: absolute, its links resolved.
  std::string full(static_cast<std::size_t>(base_->mxPathname) + 1, '\0');
  if (base_->xFullPathname(base_, path.c_str(), static_cast<int>(full.size()), full.data()) != SQLITE_OK) {
    return path.lexically_normal().string();
  }
  full.resize(full.find('\0'));
  return full;
}

void LibraryFileSystem::setLibraryFile(const std::filesystem::path& file) {
  const std::string full = fullPathname(file);
  std::lock_guard lock(mutex_);
  libraryFile_ = full;
}

bool LibraryFileSystem::isLibraryFile(const char* path) const {
  if (path == nullptr) return false;
  const std::string_view name(path);
  std::lock_guard lock(mutex_);
  if (libraryFile_.empty() || !name.starts_with(libraryFile_)) return false;
  // The log and the journal are named after the database.
  const std::string_view suffix = name.substr(libraryFile_.size());
  return suffix.empty() || suffix == "-wal" || suffix == "-journal";
}

std::string LibraryFileSystem::folderKey(const std::filesystem::path& folder) const {
  if (folder.empty()) return {};
  std::string below = fullPathname(folder);
  while (below.size() > 1 && below.back() == '/') below.pop_back();
  return below;
}

void LibraryFileSystem::failWritesBelow(const std::filesystem::path& folder, StorageFault fault) {
  std::string below = folderKey(folder);
  std::lock_guard lock(mutex_);
  injectedBelow_ = std::move(below);
  injectedFault_ = fault;
  injecting_.store(true, std::memory_order_release);
}

void LibraryFileSystem::stopFailingWrites() {
  std::lock_guard lock(mutex_);
  injecting_.store(false, std::memory_order_release);
  injectedBelow_.clear();
}

void LibraryFileSystem::treatAsReadOnlyBelow(const std::filesystem::path& folder) {
  std::string below = folderKey(folder);
  std::lock_guard lock(mutex_);
  readOnlyBelow_ = std::move(below);
}

bool LibraryFileSystem::opensReadOnly(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return isAtOrBelow(path, readOnlyBelow_);
}

std::optional<int> LibraryFileSystem::writeAccessError(const std::filesystem::path& file) const {
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return std::nullopt;
  if (opensReadOnly(fullPathname(file))) return EACCES;
  // Asked without a descriptor: closing one of the database's files would drop the locks SQLite
  // holds on it in this process.
  if (::access(file.c_str(), W_OK) != 0) return errno;
  return std::nullopt;
}

void LibraryFileSystem::failSyncsBelow(const std::filesystem::path& folder, int count) {
  std::string below = folderKey(folder);
  std::lock_guard lock(mutex_);
  syncFailuresBelow_ = std::move(below);
  syncFailuresLeft_ = count;
}

bool LibraryFileSystem::takeInjectedSyncFailure(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (syncFailuresLeft_ <= 0 || !isAtOrBelow(path, syncFailuresBelow_)) return false;
  --syncFailuresLeft_;
  return true;
}

void LibraryFileSystem::noteOpenedLibraryFile(const std::string& path) {
  std::string suffix;
  {
    std::lock_guard lock(mutex_);
    if (libraryFile_.empty() || !path.starts_with(libraryFile_)) return;
    suffix = path.substr(libraryFile_.size());
    if (openedLibraryFiles_.contains(suffix)) return;
  }
  // Right after the open: the name still leads to the file opened, but in a race no one wins.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  std::lock_guard lock(mutex_);
  openedLibraryFiles_.emplace(
      suffix, FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)});
}

std::map<std::string, LibraryFileSystem::FileId> LibraryFileSystem::openedLibraryFiles() const {
  std::lock_guard lock(mutex_);
  return openedLibraryFiles_;
}

void LibraryFileSystem::forgetOpenedLibraryFiles() {
  std::lock_guard lock(mutex_);
  openedLibraryFiles_.clear();
}

std::optional<StorageFault> LibraryFileSystem::injectedFault(const std::string& path) const {
  if (!injecting_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!injecting_.load(std::memory_order_relaxed) || !isAtOrBelow(path, injectedBelow_)) return std::nullopt;
  return injectedFault_;
}

}  // namespace quorvel
