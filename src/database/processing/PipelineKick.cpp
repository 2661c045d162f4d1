/*
 * Holds one process-wide callback behind a mutex; kick copies it under the lock and calls the copy
 * after unlocking, so the callback may itself install or kick without deadlock.
 */
#include "database/processing/PipelineKick.h"

#include <mutex>
#include <utility>

namespace quorvel::PipelineKick {

namespace {

std::mutex& kickMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void()>& installedKick() {
  static std::function<void()> kick;
  return kick;
}

}  // namespace

void install(std::function<void()> kick) {
  std::lock_guard lock(kickMutex());
  installedKick() = std::move(kick);
}

void kick() {
  std::function<void()> kick;
  {
    std::lock_guard lock(kickMutex());
    kick = installedKick();
  }
  if (kick) kick();
}

}  // namespace quorvel::PipelineKick
