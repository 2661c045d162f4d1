/*
 * Ends the process after sending one complete line to standard error.
 */
#include "platform/FatalError.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel::platform {

void fatalError(std::string_view message) {
  std::string line = "Fatal error: ";
  line.append(message);
  line.push_back('\n');
  // abort() need not flush stdio, so buffered stdout text could be lost.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quorvel::platform
