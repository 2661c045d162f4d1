// Waits on the test's thread for what another thread of the program does (a watch of a folder, a
// keeper of a lock), looking again as soon as the thread is free, within a generous bound: no
// sleep, and no time that a slow machine could miss.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quorvel::testing_support {

// Whether done() came true within the bound.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace quorvel::testing_support
