#include "platform/KeyringUnlockGate.h"

namespace quorvel::platform {

bool KeyringUnlockGate::unlock(Purpose purpose, bool mayWaitForUser, const Prompt& prompt) {
  if (!mayWaitForUser) return false;
  std::unique_lock lock(mutex_);
  if (asking_) {
    const std::uint64_t seen = answers_;
    ++waiting_;
    answered_.wait(lock, [&] { return answers_ != seen; });
    --waiting_;
    return lastUnlocked_;
  }
  if (purpose == Purpose::read && readsAsked_) return false;
  asking_ = true;
  ++promptsShown_;
  // The prompt waits for the user: other callers come to the gate meanwhile and wait for it.
  lock.unlock();
  const bool unlocked = prompt();
  lock.lock();
  asking_ = false;
  readsAsked_ = true;
  lastUnlocked_ = unlocked;
  ++answers_;
  answered_.notify_all();
  return unlocked;
}

std::size_t KeyringUnlockGate::promptsShown() const {
  std::lock_guard lock(mutex_);
  return promptsShown_;
}

std::size_t KeyringUnlockGate::callersWaiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace quorvel::platform
