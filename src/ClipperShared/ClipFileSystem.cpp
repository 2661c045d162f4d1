/*
 * Implements the file operations that clip writing relies on, directly over POSIX calls where
 * permissions or durability matter. Failed calls surface as exceptions carrying the errno value,
 * except for the existence test and the folder sync, which swallow theirs.
 */
#include "ClipperShared/ClipFileSystem.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/SystemPaths.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

ClipFileSystem& ClipFileSystem::defaultService() {
  // Created on first use and never deleted, so the reference stays valid even while other statics
  // are destroyed at exit.
  static DefaultClipFileSystem* const service = new DefaultClipFileSystem();
  return *service;
}

std::optional<fs::path> DefaultClipFileSystem::containerURL(std::string_view groupIdentifier) {
  return platform::appGroupContainer(groupIdentifier);
}

bool DefaultClipFileSystem::itemExists(const fs::path& path) {
  // A dangling link counts as existing because it isn't followed. A look-up that fails, say for
  // lack of permission, reports false.
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

void DefaultClipFileSystem::createDirectory(const fs::path& path) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // Only the last folder gets mode 0700; missing parents are made with default permissions. A
  // folder that is already there is accepted and keeps its mode.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throwErrno(errno, "mkdir " + path.string());
}

void DefaultClipFileSystem::writeAtomically(const fs::path& path, std::string_view bytes) {
  platform::writeFileAtomically(path, bytes, 0600, platform::AtomicFilePlacement::noReplace);
}

void DefaultClipFileSystem::moveItem(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throwErrno(errno, "rename " + to.string());
  // The new name lasts through a crash only once the folder's entry is on disk; best effort, the
  // file itself already is.
  const fs::path folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already succeeded, so failing to open the folder isn't reported.
  if (folderFd < 0) return;
  ::fsync(folderFd);
  ::close(folderFd);
}

void DefaultClipFileSystem::removeItem(const fs::path& path) {
  // A path that doesn't exist is an error here, not a silent success.
  if (::unlink(path.c_str()) != 0) throwErrno(errno, "unlink " + path.string());
}

}  // namespace quorvel
