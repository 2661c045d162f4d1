// The text a log line or a wrapping error shows for a caught exception of any type.
#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace quorvel {

// what() of a std::exception, "unknown error" for anything else (or no exception at all).
inline std::string describeException(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The cause of a failed system call (its error code's text, without the call and the path the
// exception names, which may be a temporary file's); what() for any other exception.
inline std::string describeFailureCause(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::system_error& failure) {
    return failure.code().message();
  } catch (...) {
  }
  return describeException(error);
}

}  // namespace quorvel
