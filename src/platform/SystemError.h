// The failure of a system call as the platform layers report it to their callers: a
// std::system_error with the call's errno and a description of what failed.
#pragma once

#include <string>
#include <system_error>

namespace quorvel::platform {

[[noreturn]] inline void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace quorvel::platform
