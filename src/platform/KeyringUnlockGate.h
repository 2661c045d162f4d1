// The prompts one keychain shows to unlock a locked keyring during a run. An operation that finds
// the keyring locked asks through the gate, which decides whether the user is asked, and tells
// whether the keyring is unlocked afterwards:
// - A caller that must not wait for the user (the main queue, whose windows would stop painting
//   meanwhile) is never asked for: the keyring stays locked for it.
// - While one prompt is up, another caller that finds the keyring locked waits for its answer and
//   is not asked again.
// - A run asks for reads once: after its first prompt, whatever the answer, a read that finds the
//   keyring locked (declined, or locked again later, as a screen lock does) reads as locked without
//   asking, so no background read (a timed sync) opens the prompt. A write (a key the user saves)
//   asks again.
// Thread-safe. Used by the keychains of platform/Keychain.h.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quorvel::platform {

class KeyringUnlockGate {
 public:
  // Shows the keyring's own prompt and waits for the user's answer; true when the keyring is
  // unlocked afterwards.
  using Prompt = std::function<bool()>;
  enum class Purpose { read, write };

  // For an operation that found the keyring locked: true when it is unlocked now, by this call's
  // prompt or by the one a concurrent caller showed.
  bool unlock(Purpose purpose, bool mayWaitForUser, const Prompt& prompt);

  // How many prompts this gate has shown, and how many callers wait for the one up now.
  std::size_t promptsShown() const;
  std::size_t callersWaiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  bool asking_ = false;
  // A prompt was shown this run: reads do not ask again.
  bool readsAsked_ = false;
  bool lastUnlocked_ = false;
  std::uint64_t answers_ = 0;
  std::size_t promptsShown_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace quorvel::platform
