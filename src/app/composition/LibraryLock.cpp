/*
 * Decides at start-up whether this process may use a library, by locking a file beside the
 * database, and words what the user is told. A lock attempt can end in a lock, in an empty result
 * because another process has it, or in an exception. Only after a system error does the code read
 * the socket path stored in the lock file and try to connect there, to find a holder without the
 * help of locking. A lock that was taken is then handed to the keeper for the rest of the run.
 */
#include "app/composition/LibraryLock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/SystemPaths.h"
#include "platform/WholeFile.h"

namespace quorvel {

namespace {

// Whether a process of this user listens on the socket at path.
bool socketAnswers(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the zeroed address supplies: with
  // Linux's 108-byte sun_path, 107 bytes fit and 108 do not. An embedded zero would cut the name
  // short, so it is refused too.
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos)
    return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return false;
  bool answers = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (answers) {
    ucred peer{};
    socklen_t length = sizeof peer;
    // A connection alone is not enough: the kernel's record of the peer must name this same user,
    // or the socket counts as not answering.
    answers =
        ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
  }
  ::close(descriptor);
  return answers;
}

}  // namespace

LibraryLock::Taken LibraryLock::take(const std::optional<std::filesystem::path>& databaseFile,
                                     const std::optional<std::filesystem::path>& ownSocket,
                                     const Acquire& acquire) {
  Taken taken;
  if (!databaseFile) {
    taken.failure = "no library location";
    return taken;
  }
  taken.libraryFolder = databaseFile->parent_path();
  std::error_code made;
  // The error_code overload keeps a failed creation from throwing; the code is not read, so the
  // lock attempt below is what brings the problem to light.
  if (!taken.libraryFolder.empty()) std::filesystem::create_directories(taken.libraryFolder, made);
  // The suffix is appended to the whole name instead of replacing the extension: sources.db gives
  // sources.db.lock.
  const std::filesystem::path lockFile(databaseFile->string() + std::string(kLockFileSuffix));
  try {
    taken.lock = acquire ? acquire(lockFile) : platform::FileLock::tryAcquire(lockFile);
    // Made so when it is new; one an earlier build left open to other users is closed as the
    // library's other files are.
    platform::closeToOthers(lockFile);
  } catch (const std::system_error& error) {
    // A stored path equal to our own socket is not tried, since an answer there would not show
    // another copy. When a holder does answer, the outcome becomes inUse although failure keeps
    // the error's text.
    taken.failure = error.what();
    // The file is there but takes no lock: a copy that runs on the library says in it where it
    // listens, and one that answers there holds the library.
    if (const std::optional<std::string> holder = platform::readWholeFileIfPresent(lockFile);
        holder && !holder->empty() && (!ownSocket || *holder != ownSocket->string()) &&
        socketAnswers(*holder)) {
      taken.outcome = Outcome::inUse;
      return taken;
    }
    if (ownSocket) {
      try {
        // Without a lock, the name is still left for later starts, which may be refused a lock as
        // well and can then find this copy by its socket.
        platform::writeFileAtomically(lockFile, ownSocket->string());
      } catch (const std::exception&) {
        // Told as a start without a lock all the same.
      }
    }
    return taken;
  } catch (const std::exception& error) {
    // Other exceptions end here as unavailable, without the socket check.
    taken.failure = error.what();
    return taken;
  }
  taken.outcome = taken.lock ? Outcome::held : Outcome::inUse;
  // Written only by the process that got the lock, so a start that lost does not replace the
  // holder's socket path with its own.
  if (taken.lock && ownSocket) taken.lock->writeContent(ownSocket->string());
  return taken;
}

std::unique_ptr<platform::KeptFileLock> LibraryLock::keep(platform::FileLock lock,
                                                          const std::string& ownSocket,
                                                          platform::KeptFileLock::LostHandler onLost) {
  auto kept = std::make_unique<platform::KeptFileLock>(std::move(lock), std::move(onLost));
  // An empty name means there is no socket to announce, and the file's content is then left as it
  // is.
  if (!ownSocket.empty()) kept->writeContent(ownSocket);
  return kept;
}

std::string LibraryLock::inUseMessage(const std::filesystem::path& libraryFolder) {
  return "Your library in \"" + libraryFolder.string() +
         "\" is in use by another copy of tessaro. Only one copy can use a library at a time: quit the other "
         "copy, then start tessaro again.";
}

std::string LibraryLock::unlockedMessage(const std::filesystem::path& libraryFolder,
                                         const std::string& failure) {
  return "tessaro could not lock your library in \"" + libraryFolder.string() + "\" (" + failure +
         "), so it cannot keep a second copy of tessaro from opening the same library. Do not start "
         "tessaro again while this copy runs.";
}

std::string LibraryLock::lostMessage(const std::filesystem::path& libraryFolder,
                                     const std::optional<std::string>& failure) {
  // The presence of a failure picks the text: with one, locking again failed; without one, another
  // copy was faster.
  if (failure) {
    return "The lock on your library in \"" + libraryFolder.string() +
           "\" was removed while tessaro ran, and tessaro could not lock it again (" + *failure +
           "), so it cannot keep another copy of tessaro from opening the same library. This copy stopped "
           "writing to the library and quits: start tessaro again.";
  }
  return "The lock on your library in \"" + libraryFolder.string() +
         "\" was removed while tessaro ran, and another copy of tessaro took the library before this one "
         "could lock it again. Only one copy can use a library at a time, so this copy quits: go on in the "
         "other copy.";
}

}  // namespace quorvel
