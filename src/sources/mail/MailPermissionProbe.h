// Whether a Mail account folder can be read at all: the check that tells a missing folder from
// one the system refuses to list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct MailPermissionProbeResult {
  enum class Kind { readable, notFound, permissionDenied, otherFailure };
  // The failure as the system reported it ("POSIX", the errno and its description).
  struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
    bool operator==(const Error&) const = default;
  };

  Kind kind = Kind::readable;
  std::optional<Error> error;

  bool operator==(const MailPermissionProbeResult&) const = default;
  bool isReadable() const { return kind == Kind::readable; }
  bool isPermissionDenied() const { return kind == Kind::permissionDenied; }
  // "readable", "notFound", or the case name with " (<domain> <code>): <description>".
  std::string logDescription() const;

  // EPERM and EACCES are refusals, ENOENT a missing folder, anything else another failure.
  static MailPermissionProbeResult fromErrno(int error);
};

std::string_view toString(MailPermissionProbeResult::Kind kind);

// Any thread; blocks for one listing. The folder is the account path when it is absolute, else
// that path below the Mail data folder. listErrno, when given, is an errno the listing fails with
// (0 lists for real): the refusals cannot be had for real by a process running as root.
MailPermissionProbeResult mailPermissionProbe(std::string_view accountPath,
                                              const std::function<int(const std::string& folder)>& listErrno = {});

}  // namespace quorvel
