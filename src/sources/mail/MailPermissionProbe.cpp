#include "sources/mail/MailPermissionProbe.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "sources/indexing/MailSourceIndexer.h"

namespace quorvel {

std::string_view toString(MailPermissionProbeResult::Kind kind) {
  switch (kind) {
    case MailPermissionProbeResult::Kind::readable:
      return "readable";
    case MailPermissionProbeResult::Kind::notFound:
      return "notFound";
    case MailPermissionProbeResult::Kind::permissionDenied:
      return "permissionDenied";
    case MailPermissionProbeResult::Kind::otherFailure:
      return "otherFailure";
  }
  return "otherFailure";
}

std::string MailPermissionProbeResult::logDescription() const {
  std::string text(toString(kind));
  if (kind == Kind::readable || !error) return text;
  return text + " (" + error->domain + " " + std::to_string(error->code) + "): " + error->description;
}

MailPermissionProbeResult MailPermissionProbeResult::fromErrno(int code) {
  MailPermissionProbeResult result;
  result.error = Error{"POSIX", code, std::strerror(code)};
  if (code == EPERM || code == EACCES) {
    result.kind = Kind::permissionDenied;
  } else if (code == ENOENT) {
    result.kind = Kind::notFound;
  } else {
    result.kind = Kind::otherFailure;
  }
  return result;
}

MailPermissionProbeResult mailPermissionProbe(std::string_view accountPath,
                                              const std::function<int(const std::string& folder)>& listErrno) {
  // A relative path that climbs out of the Mail folder names no account folder.
  const auto folder = MailSourceIndexer::accountFolder(accountPath);
  if (!folder) return MailPermissionProbeResult{MailPermissionProbeResult::Kind::notFound, std::nullopt};
  if (listErrno) {
    if (const int injected = listErrno(folder->string()); injected != 0) {
      return MailPermissionProbeResult::fromErrno(injected);
    }
  }
  DIR* directory = ::opendir(folder->c_str());
  if (directory == nullptr) return MailPermissionProbeResult::fromErrno(errno);
  // The contents are not needed: one read shows that the folder can be listed.
  errno = 0;
  (void)::readdir(directory);
  const int readError = errno;
  ::closedir(directory);
  if (readError != 0) return MailPermissionProbeResult::fromErrno(readError);
  return MailPermissionProbeResult{};
}

}  // namespace quorvel
