// The text a log line or a wrapping error shows for a caught exception of any type.
#pragma once

#include <exception>
#include <string>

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

}  // namespace quorvel
