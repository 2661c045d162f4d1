// Generic-password secrets identified by (service, account): the freedesktop Secret Service through
// libsecret in the program, an in-memory store in tests. Operations answer with a numeric status so
// callers can tell "not found" and "no keychain at all" apart; there is deliberately no plain-text
// fallback when no Secret Service is running.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/KeyringUnlockGate.h"

// libsecret's list of items (GLib's GList).
struct _GList;

namespace quorvel::platform {

class MainQueue;

using KeychainStatus = std::int32_t;

// The numbers callers store and show; kept equal to the ones the rest of the program already uses.
inline constexpr KeychainStatus kKeychainSuccess = 0;
inline constexpr KeychainStatus kKeychainInvalidParameter = -50;
inline constexpr KeychainStatus kKeychainUserCanceled = -128;
inline constexpr KeychainStatus kKeychainNotAvailable = -25291;
inline constexpr KeychainStatus kKeychainAuthFailed = -25293;
inline constexpr KeychainStatus kKeychainDuplicateItem = -25299;
inline constexpr KeychainStatus kKeychainItemNotFound = -25300;
inline constexpr KeychainStatus kKeychainInteractionNotAllowed = -25308;
inline constexpr KeychainStatus kKeychainInternalComponent = -26276;

// Our message for a status, or nothing for a status outside the table.
std::optional<std::string_view> keychainStatusMessage(KeychainStatus status);

class Keychain {
 public:
  struct ReadResult {
    KeychainStatus status = kKeychainSuccess;
    // The stored bytes when status is success.
    std::optional<std::string> data;
  };

  virtual ~Keychain() = default;

  // kKeychainItemNotFound when there is no such item.
  virtual ReadResult copyPassword(std::string_view service, std::string_view account) = 0;
  // Replaces the value of an existing item; kKeychainItemNotFound when there is none.
  virtual KeychainStatus updatePassword(std::string_view service, std::string_view account,
                                        std::string_view data) = 0;
  // Adds a new item; kKeychainDuplicateItem when one exists.
  virtual KeychainStatus addPassword(std::string_view service, std::string_view account,
                                     std::string_view data) = 0;
  // kKeychainItemNotFound when there was none.
  virtual KeychainStatus deletePassword(std::string_view service, std::string_view account) = 0;
  // Deletes every item of the service, whatever its account; kKeychainItemNotFound when there was
  // none.
  virtual KeychainStatus deleteAllPasswords(std::string_view service) = 0;

  // True exactly once per keychain object, so that a caller reports a missing keychain service
  // once per run however many operations run into it.
  bool firstUnavailableReport() { return !unavailableReported_.test_and_set(); }

  // Names the queue whose code never waits for the user (the program's main queue, whose windows
  // would stop painting): an operation there that finds the keyring locked answers
  // kKeychainInteractionNotAllowed at once instead of showing the keyring's unlock prompt. Elsewhere
  // the prompts follow KeyringUnlockGate: a run's reads ask at most until the user declines once.
  // The queue must outlive the keychain.
  void keepPromptsOff(const MainQueue& queue) { promptFreeQueue_.store(&queue); }
  // Whether the caller runs on the queue keepPromptsOff named, where nothing may wait for the
  // keyring or its user.
  bool mustNotWaitHere() const;

  // While one lives, this thread's operations on any keychain that find the keyring locked answer
  // kKeychainInteractionNotAllowed without a prompt: for reads no user asked for (a timed sync),
  // which must not open the keyring's prompt in front of whatever the user does.
  class NoPromptsHere {
   public:
    NoPromptsHere();
    ~NoPromptsHere();
    NoPromptsHere(const NoPromptsHere&) = delete;
    NoPromptsHere& operator=(const NoPromptsHere&) = delete;
  };
  // How many unlock prompts this keychain has shown.
  std::size_t unlockPromptsShown() const { return unlockGate_.promptsShown(); }

  // The Secret Service keychain of the user's session, or the one installed by installSystem();
  // never destroyed. Thread-safe.
  static Keychain& system();
  // Makes keychain what system() answers, for a run of the program's whole graph without the
  // user's session keychain (the headless program of the system tests); it must live until the
  // process ends. Call it before anything asks for system(): stores already made would keep the
  // other keychain, so a keychain already handed out is a fatal error.
  static void installSystem(Keychain& keychain);

 protected:
  // For an operation that found the keyring locked: true when it is unlocked now.
  bool unlockLockedKeyring(KeyringUnlockGate::Purpose purpose, const KeyringUnlockGate::Prompt& prompt);

 private:
  std::atomic_flag unavailableReported_;
  std::atomic<const MainQueue*> promptFreeQueue_{nullptr};
  KeyringUnlockGate unlockGate_;
};

// The user's login collection of the Secret Service. Every operation answers kKeychainNotAvailable
// when no session bus or no Secret Service can be reached, which is the normal case on servers and
// in CI. Calls block the calling thread until the service answers, and may wait for the keyring's
// unlock prompt as Keychain::keepPromptsOff says; an item the keyring keeps locked reads as
// kKeychainInteractionNotAllowed.
class SecretServiceKeychain final : public Keychain {
 public:
  // Items carry this schema name besides their "service" and "account" attributes.
  static constexpr const char* kSchemaName = "ch.halvenor.Quorvel.GenericPassword";

  ReadResult copyPassword(std::string_view service, std::string_view account) override;
  KeychainStatus updatePassword(std::string_view service, std::string_view account,
                                std::string_view data) override;
  KeychainStatus addPassword(std::string_view service, std::string_view account,
                             std::string_view data) override;
  KeychainStatus deletePassword(std::string_view service, std::string_view account) override;
  KeychainStatus deleteAllPasswords(std::string_view service) override;

  // The status for a libsecret failure, by the error's domain name (a GQuark's text) and code.
  static KeychainStatus statusForError(std::string_view domain, int code);

 private:
  // The item's secret into data, or only whether it exists when data is null (which needs no
  // unlock).
  KeychainStatus lookup(const std::string& service, const std::string& account,
                        std::optional<std::string>* data);
  // Unlocks what a write needs where it is locked: the items given (a GList of SecretItem), else
  // the default collection; success when nothing is locked any more.
  KeychainStatus unlockForWriting(::_GList* lockedItems);
  KeychainStatus clearMatching(const std::string& service, const std::string* account);
};

// A keychain held in memory, for tests: no service to reach, a switch for each failure a real
// keychain can produce, and a locked keyring with its unlock prompt.
class InMemoryKeychain final : public Keychain {
 public:
  ReadResult copyPassword(std::string_view service, std::string_view account) override;
  KeychainStatus updatePassword(std::string_view service, std::string_view account,
                                std::string_view data) override;
  KeychainStatus addPassword(std::string_view service, std::string_view account,
                             std::string_view data) override;
  KeychainStatus deletePassword(std::string_view service, std::string_view account) override;
  KeychainStatus deleteAllPasswords(std::string_view service) override;

  // Makes every operation answer as when no Secret Service is running.
  void setAvailable(bool available);
  // Makes every operation answer this status (nothing restores normal behaviour).
  void setForcedStatus(std::optional<KeychainStatus> status);
  // Locks the keyring, or unlocks it as another program would: reading an item, writing and
  // deleting one then find it locked, as the Secret Service does; a read that finds no item asks
  // nothing. The unlock prompt answers with answer (true: the user unlocks), called on the thread
  // that asks and free to wait as a user does; without one the user declines.
  void setLocked(bool locked);
  void setUnlockAnswer(std::function<bool()> answer);

  std::size_t itemCount() const;

 private:
  std::optional<KeychainStatus> failure() const;
  // With mutex_ held by lock: true when the keyring is unlocked, after asking the gate when it is
  // locked (without the lock while the prompt is up).
  bool unlockedFor(std::unique_lock<std::mutex>& lock, KeyringUnlockGate::Purpose purpose);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool available_ = true;
  std::optional<KeychainStatus> forcedStatus_;
  bool locked_ = false;
  std::function<bool()> unlockAnswer_;
};

}  // namespace quorvel::platform
