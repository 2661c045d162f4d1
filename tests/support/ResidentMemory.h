// This test process's resident memory, for tests that bound what a load costs the server in the
// same process.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own, whose header g++ does not ship.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace quorvel::testing_support {

// In KiB, from /proc/self/status; 0 when it cannot be read.
inline std::size_t residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// What a load holds, in KiB: the resident memory, or under AddressSanitizer, whose allocator keeps
// freed blocks in quarantine a long while, the bytes its allocator has handed out and not taken back.
inline std::size_t memoryInUseKiB() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes() / 1024;
#else
  return residentKiB();
#endif
}

}  // namespace quorvel::testing_support
