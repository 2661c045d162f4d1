// One program per library. A second start of the program hands its links to the running one over
// the runtime folder's channel; one started with another runtime folder (another session's, or a
// changed XDG_RUNTIME_DIR) cannot, and would open the same library beside it, with watchers and a
// pipeline of its own. So the program, at its start and before anything opens the library's
// database, takes a lock on a file beside that database ("sources.db.lock") and holds it until it
// ends; a start that finds the library held says so and ends. The lock is kept on its name: a lock
// file removed while the program runs is made again and locked at once. The file names the runtime
// socket its holder listens on, so that a start that can take no lock at all (flock refused, as on
// some network file systems) still finds a running copy there and ends. Should another copy take the
// new file before this one could (its start fell between the removal and the new lock), this copy
// is told, says so in its window and quits once that is answered, leaving the library to the other;
// so does a copy whose lock cannot be taken again at its name (its folder gone). From that moment
// it writes nothing more to the library.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/files/QuorvelPaths.h"
#include "platform/FileLock.h"

namespace quorvel {

class LibraryLock {
 public:
  static constexpr std::string_view kLockFileSuffix = QuorvelPaths::kLibraryLockSuffix;
  static constexpr std::string_view kInUseTitle = "tessaro is already open";
  static constexpr std::string_view kUnlockedTitle = "tessaro could not lock your library";
  static constexpr std::string_view kLostTitle = "Another copy of tessaro now holds your library";
  static constexpr std::string_view kUnkeptTitle = "tessaro lost the lock on your library";

  enum class Outcome {
    // This program holds the library: keep the lock for the whole run.
    held,
    // Another program holds it: this start ends.
    inUse,
    // The lock could not be taken (no library folder can be made there, say): the start goes on,
    // and its own checks of the library tell what is wrong with it.
    unavailable,
  };
  struct Taken {
    Outcome outcome = Outcome::unavailable;
    std::optional<platform::FileLock> lock;
    // The library's folder, for the words.
    std::filesystem::path libraryFolder;
    // Why the lock could not be taken, when unavailable.
    std::string failure;
  };

  // The lock of the library whose database file is given (its folder made when missing); nothing
  // given: unavailable. ownSocket, where this start listens for later starts, is written into the
  // lock file; where no lock can be taken, a copy that answers at the socket the file names holds
  // the library (inUse).
  // acquire stands in for FileLock::tryAcquire when given.
  using Acquire = std::function<std::optional<platform::FileLock>(const std::filesystem::path& file)>;
  static Taken take(const std::optional<std::filesystem::path>& databaseFile,
                    const std::optional<std::filesystem::path>& ownSocket = std::nullopt,
                    const Acquire& acquire = {});

  // Keeps a held lock on its name for the run; onLost is told (on the keeper's thread) when another
  // process took the name's new file first, or the lock could not be taken again there (why). Held
  // even where its folder cannot be watched.
  static std::unique_ptr<platform::KeptFileLock> keep(platform::FileLock lock, const std::string& ownSocket,
                                                      platform::KeptFileLock::LostHandler onLost);

  // What the start that ends tells.
  static std::string inUseMessage(const std::filesystem::path& libraryFolder);
  // What the window tells when the start goes on without a lock.
  static std::string unlockedMessage(const std::filesystem::path& libraryFolder, const std::string& failure);
  // What the window tells before the program quits when another copy took the kept lock (no
  // failure), or when it could not be taken again (why).
  static std::string lostMessage(const std::filesystem::path& libraryFolder,
                                 const std::optional<std::string>& failure = std::nullopt);
};

}  // namespace quorvel
