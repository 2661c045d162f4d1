// Where the OpenRouter API key lives: the keychain item "openrouter_api_key_v1" of the service
// "qiv.quorvel.openrouter". This is the one place that reads and writes the key and that moves a
// key left in plain text in the settings by earlier installations (the standard store or the legacy
// suite "ch.tarvin.Quorvel") into the keychain; "openrouterApiKeyPresentV1" tells other components
// whether a key is there without touching the keychain.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/secrets/KeychainHelper.h"

namespace quorvel {
namespace platform {
class UserDefaults;
}

// A keychain store that keeps what it read or wrote per account, so that the keychain is read once
// per run: the concurrency controller and the pipeline ask for the key several times a second, and
// over the Secret Service each read is a D-Bus call that may wait for the keyring's unlock prompt.
// A refused read (a locked keyring the user did not unlock) is kept too, so a run asks the user once.
// Every write of the program goes through the process-wide store, so what it keeps is what the
// keychain holds; a change made by another program is seen at the next launch. A write that fails
// leaves what was kept: the keychain still holds it. While a read runs, readPassword waits for it on
// its own thread, and whenRead and knownRead never wait, for the main queue; a write meanwhile wins
// over the read's answer.
class CachingOpenRouterAPIKeyKeychainStore final : public OpenRouterAPIKeyKeychainStore {
 public:
  // Runs a job elsewhere: the read whenRead starts.
  using Runner = std::function<void(std::function<void()>)>;

  // The message of a read on the main queue.
  static constexpr std::string_view kMainQueueReadFatal =
      "The OpenRouter key was read on the main queue, where a read may wait for the keyring's unlock prompt";

  // The store must outlive this one. runElsewhere runs the reads whenRead starts; the shared thread
  // pool when empty. keychain, when given, is the one whose prompt-free queue (Keychain::
  // keepPromptsOff: the program's main queue) no read of the key may run on: readPassword there is
  // a fatal error, whether its answer is known or not. There it could wait for a read elsewhere that
  // waits for the user, and a read of its own could not ask and would make a refusal the run's answer.
  explicit CachingOpenRouterAPIKeyKeychainStore(const OpenRouterAPIKeyKeychainStore& store,
                                                Runner runElsewhere = {},
                                                const platform::Keychain* keychain = nullptr);

  std::string readPassword(std::string_view account) const override;
  void storePassword(std::string_view secret, std::string_view account) const override;
  void deletePassword(std::string_view account) const override;
  std::optional<KeychainReadOutcome> knownRead(std::string_view account) const override;
  // Starts the account's read with runElsewhere when none has run.
  void whenRead(std::string_view account,
                std::function<void(const KeychainReadOutcome&)> done) const override;

  // The store it reads through.
  const OpenRouterAPIKeyKeychainStore& store() const { return store_; }

 private:
  using Waiter = std::function<void(const KeychainReadOutcome&)>;
  struct Entry {
    enum class State { unread, reading, known };
    State state = State::unread;
    KeychainReadOutcome outcome;
    // Bumped by every write, so that a read that began before it does not put back the old value.
    std::uint64_t generation = 0;
    std::vector<Waiter> waiters;
  };

  KeychainReadOutcome readNow(const std::string& account, std::uint64_t generation) const;
  // With mutex_ held: makes the outcome known; the answer tells the waiters, called without locks.
  std::function<void()> settle(Entry& entry, KeychainReadOutcome outcome) const;
  void write(std::string_view account, const std::function<void()>& change,
             KeychainReadOutcome written) const;

  const OpenRouterAPIKeyKeychainStore& store_;
  Runner runElsewhere_;
  const platform::Keychain* keychain_;
  mutable std::mutex mutex_;
  mutable std::condition_variable settled_;
  // One write at a time, in the order they come.
  mutable std::mutex writeMutex_;
  mutable std::map<std::string, Entry, std::less<>> entries_;
};

class OpenRouterAPIKeyStore {
 public:
  static constexpr std::string_view kKeychainService = "qiv.quorvel.openrouter";
  static constexpr std::string_view kKeychainAccount = "openrouter_api_key_v1";
  static constexpr std::string_view kLegacyDefaultsKey = "openrouterApiKey";
  static constexpr std::string_view kLegacySuiteName = "ch.tarvin.Quorvel";
  static constexpr std::string_view kKeyPresentDefaultsKey = "openrouterApiKeyPresentV1";

  OpenRouterAPIKeyStore() = delete;

  // The default store of every key operation: a KeychainHelper for kKeychainService behind a
  // CachingOpenRouterAPIKeyKeychainStore, so the keychain is read once per run until a write.
  static OpenRouterAPIKeyKeychainStore& keychain();

  // The stored key trimmed of white space and line breaks; nothing when there is none, when it is
  // blank, or when the keychain cannot be read (every read error counts as no key). It may wait for
  // the keyring: never on the main queue, where the program's store ends the process. There,
  // loadIfRead, loadWhenRead and loadAfterRead answer without waiting.
  static std::optional<std::string> load(const OpenRouterAPIKeyKeychainStore& keychain);
  // load() over keychain(), the store the program keeps its key in.
  static std::optional<std::string> loadTrimmed();

  // The key as the run's read of it found it, trimmed: nothing for no item, a blank one, or a read
  // the keyring refused, which refused tells.
  struct ReadKey {
    std::optional<std::string> key;
    bool refused = false;
    bool operator==(const ReadKey&) const = default;
  };
  static ReadKey readKey(const KeychainReadOutcome& outcome);
  // The key once the run's read has ended, without waiting for the keychain, so the main queue may
  // ask; nothing while the read runs or has not started.
  static std::optional<ReadKey> loadIfRead(const OpenRouterAPIKeyKeychainStore& keychain);
  // Calls done with the key as the run's read finds it (starting that read where none has run),
  // never waiting here: on the thread that ends the read, or at once when it has ended.
  static void loadWhenRead(const OpenRouterAPIKeyKeychainStore& keychain,
                           std::function<void(const ReadKey&)> done);
  // loadWhenRead for a coroutine, resumed on its own executor: no thread waits meanwhile.
  static asio::awaitable<ReadKey> loadAfterRead(const OpenRouterAPIKeyKeychainStore& keychain);

  // Stores the key trimmed of white space and line breaks; a key that is blank then deletes the
  // stored one instead (deleteKey's result). True when stored. On success the presence flag of
  // defaults (when given) becomes true; a keychain that refuses gives false and leaves the flag.
  // Never throws; the legacy "openrouterApiKey" copies are the caller's business.
  static bool save(std::string_view key, const OpenRouterAPIKeyKeychainStore& keychain,
                   platform::UserDefaults* defaults);
  // save(), telling why the key was not stored: nothing when it was, else the keyring's status
  // (kKeychainInternalComponent for a failure that carries none).
  static std::optional<platform::KeychainStatus> saveFailure(std::string_view key,
                                                             const OpenRouterAPIKeyKeychainStore& keychain,
                                                             platform::UserDefaults* defaults);
  // What a failed save tells the user: why the keyring took no key (it is locked, or no keyring
  // runs in the session) and what to do about it.
  static std::string saveFailureText(platform::KeychainStatus status);
  // The same for a removal (a blank key saved) the keyring refused.
  static std::string removalFailureText(platform::KeychainStatus status);
  // Deletes the stored key; true when none is left (also when there was none), and then the
  // presence flag of defaults (when given) becomes false. Never throws.
  static bool deleteKey(const OpenRouterAPIKeyKeychainStore& keychain, platform::UserDefaults* defaults);

  // Makes sure a key left under "openrouterApiKey" ends up in the keychain; true when a key is in
  // the keychain afterwards. With a key already there it only sets the presence flag and removes
  // the plain-text copies. Otherwise the candidate is the standard store's value, trimmed, when
  // not blank, else the legacy suite's: stored in the keychain, then the flag set and both copies
  // removed. Without a candidate the flag is cleared and blank values stay where they are. When
  // the keychain refuses the key (no Secret Service, say) it returns false and changes neither
  // settings store, so the key stays where it was and no new plain-text copy is made; the next
  // call tries again. legacySuite may be null.
  // A keyring that refuses the read (a locked one) leaves everything as it is for the next launch.
  static bool migrateIfNeeded(platform::UserDefaults& defaults, platform::UserDefaults* legacySuite,
                              const OpenRouterAPIKeyKeychainStore& keychain);
  // migrateIfNeeded once the run's read of the key has ended (starting it where none has run), on
  // the thread that ends it, or at once when it has ended: the start's read, off the main queue.
  // defaults and keychain must outlive the read.
  static void migrateWhenRead(platform::UserDefaults& defaults,
                              std::shared_ptr<platform::UserDefaults> legacySuite,
                              const OpenRouterAPIKeyKeychainStore& keychain);

  // Whether a key was saved, from the store's "openrouterApiKeyPresentV1" flag alone (false when it
  // is absent); the keychain is not read, so display code may ask on any thread.
  static bool hasSavedKeyHint(const platform::UserDefaults& defaults);

 private:
  // migrateIfNeeded with the key as a read found it.
  static bool migrate(platform::UserDefaults& defaults, platform::UserDefaults* legacySuite,
                      const OpenRouterAPIKeyKeychainStore& keychain, const ReadKey& read);
};

}  // namespace quorvel
