// One program per library. A second start of the program hands its links to the running one over
// the runtime folder's channel; one started with another runtime folder (another session's, or a
// changed XDG_RUNTIME_DIR) cannot, and would open the same library beside it, with watchers and a
// pipeline of its own. So the program, at its start and before anything opens the library's
// database, takes a lock on a file beside that database ("sources.db.lock") and holds it until it
// ends; a start that finds the library held says so and ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileLock.h"

namespace quorvel {

class LibraryLock {
 public:
  static constexpr std::string_view kLockFileSuffix = ".lock";
  static constexpr std::string_view kInUseTitle = "tessaro is already open";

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
  // given: unavailable.
  static Taken take(const std::optional<std::filesystem::path>& databaseFile);

  // What the start that ends tells.
  static std::string inUseMessage(const std::filesystem::path& libraryFolder);
};

}  // namespace quorvel
