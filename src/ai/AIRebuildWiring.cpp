#include "ai/AIRebuildWiring.h"

#include <mutex>
#include <utility>

namespace quorvel {

namespace {

std::mutex& wiringMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

AIRebuildWiring& wiring() {
  static AIRebuildWiring* const installed = new AIRebuildWiring();
  return *installed;
}

}  // namespace

void AIRebuildWiring::install(AIRebuildWiring next) {
  std::lock_guard lock(wiringMutex());
  wiring() = std::move(next);
}

AIRebuildWiring AIRebuildWiring::installed() {
  std::lock_guard lock(wiringMutex());
  return wiring();
}

}  // namespace quorvel
