#include "app/composition/LibraryLock.h"

#include <exception>
#include <system_error>

namespace quorvel {

LibraryLock::Taken LibraryLock::take(const std::optional<std::filesystem::path>& databaseFile) {
  Taken taken;
  if (!databaseFile) {
    taken.failure = "no library location";
    return taken;
  }
  taken.libraryFolder = databaseFile->parent_path();
  std::error_code made;
  if (!taken.libraryFolder.empty()) std::filesystem::create_directories(taken.libraryFolder, made);
  try {
    taken.lock = platform::FileLock::tryAcquire(
        std::filesystem::path(databaseFile->string() + std::string(kLockFileSuffix)));
  } catch (const std::exception& error) {
    taken.failure = error.what();
    return taken;
  }
  taken.outcome = taken.lock ? Outcome::held : Outcome::inUse;
  return taken;
}

std::string LibraryLock::inUseMessage(const std::filesystem::path& libraryFolder) {
  return "Your library in \"" + libraryFolder.string() +
         "\" is in use by another copy of tessaro. Only one copy can use a library at a time: quit the other "
         "copy, then start tessaro again.";
}

}  // namespace quorvel
