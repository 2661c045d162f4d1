// The one way the program stops itself on a broken invariant (a database call on the wrong queue,
// a sync onto the caller's own queue). Death tests match the message on standard error.
#pragma once

#include <string_view>

namespace quorvel::platform {

// Writes "Fatal error: " and the message to standard error, then aborts.
[[noreturn]] void fatalError(std::string_view message);

}  // namespace quorvel::platform
