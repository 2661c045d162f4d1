/*
 * Keeps an API key in the keyring, with a cache in front of it and a migration that moves older
 * plain-text copies out of user defaults. The cache tracks for each account whether a read is
 * running or its outcome is known; readers either block on settled_ or leave a callback, and
 * settle serves both. OpenRouterAPIKeyStore adds trimming, the key-present flag and the failure
 * texts on top. That flag is only a hint and is written after the keychain has answered or taken
 * the change, not before.
 */
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/secrets/KeyringLockedText.h"

#include <exception>

#include "core/text/TextUtils.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/UserDefaults.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvel {

namespace {

// A value of nothing but white space counts as absent, so a blank entry is not migrated and does
// not hide the legacy suite's value.
std::optional<std::string> trimmedLegacyValue(const platform::UserDefaults& defaults) {
  auto value = defaults.string(OpenRouterAPIKeyStore::kLegacyDefaultsKey);
  if (!value) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The standard store's value when not blank, else the legacy suite's.
std::optional<std::string> legacyCandidate(const platform::UserDefaults& defaults,
                                           const platform::UserDefaults* legacySuite) {
  if (auto value = trimmedLegacyValue(defaults)) return value;
  if (legacySuite != nullptr) return trimmedLegacyValue(*legacySuite);
  return std::nullopt;
}

// Call this only once the key is known to be in the keychain: it removes the plain-text copies,
// which may otherwise be the last ones.
void markPresentAndRemoveCopies(platform::UserDefaults& defaults, platform::UserDefaults* legacySuite) {
  defaults.setBool(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey, true);
  defaults.remove(OpenRouterAPIKeyStore::kLegacyDefaultsKey);
  if (legacySuite != nullptr) legacySuite->remove(OpenRouterAPIKeyStore::kLegacyDefaultsKey);
}

}  // namespace

CachingOpenRouterAPIKeyKeychainStore::CachingOpenRouterAPIKeyKeychainStore(
    const OpenRouterAPIKeyKeychainStore& store, Runner runElsewhere, const platform::Keychain* keychain)
    : store_(store), runElsewhere_(std::move(runElsewhere)), keychain_(keychain) {
  // Calling an empty std::function throws, so an omitted runner is replaced here, once, by the
  // shared global queue.
  if (!runElsewhere_) {
    runElsewhere_ = [](std::function<void()> job) { platform::GlobalQueue::shared().post(std::move(job)); };
  }
}

namespace {

// The reverse of KeychainReadOutcome::of, so a cached answer throws much as the keychain did. An
// encoding failure does not come back as such: it was folded into a refusal and is thrown as
// unexpectedStatus.
std::string answerOf(const KeychainReadOutcome& outcome) {
  switch (outcome.kind) {
    case KeychainReadOutcome::Kind::found:
      return outcome.text;
    case KeychainReadOutcome::Kind::absent:
      throw KeychainHelperError::itemNotFound();
    case KeychainReadOutcome::Kind::refused:
      break;
  }
  throw KeychainHelperError::unexpectedStatus(outcome.status);
}

}  // namespace

// The caller must hold mutex_. The waiters are not called here but in the returned function, to be
// run after unlocking; it owns the waiters and a copy of the outcome, because the entry may change
// once the lock is gone. A refusal is kept like any other outcome, so later reads repeat it until
// a write replaces it.
std::function<void()> CachingOpenRouterAPIKeyKeychainStore::settle(Entry& entry,
                                                                   KeychainReadOutcome outcome) const {
  entry.state = Entry::State::known;
  entry.outcome = std::move(outcome);
  std::vector<Waiter> waiters = std::move(entry.waiters);
  // A moved-from vector has no specified content; clearing it makes sure no waiter is told twice.
  entry.waiters.clear();
  settled_.notify_all();
  return [waiters = std::move(waiters), told = entry.outcome] {
    for (const Waiter& waiter : waiters) waiter(told);
  };
}

// The entry must already be marked as reading, and generation is its count when that read began.
// The keychain is read without mutex_, so other callers are not held up by it.
KeychainReadOutcome CachingOpenRouterAPIKeyKeychainStore::readNow(const std::string& account,
                                                                  std::uint64_t generation) const {
  KeychainReadOutcome outcome = KeychainReadOutcome::of([&] { return store_.readPassword(account); });
  std::function<void()> tell;
  {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[account];
    // A write came while the keychain was read: what it wrote is what the keychain holds.
    if (entry.generation != generation) return entry.outcome;
    tell = settle(entry, outcome);
  }
  tell();
  return outcome;
}

std::string CachingOpenRouterAPIKeyKeychainStore::readPassword(std::string_view account) const {
  // Stops the program instead of letting a thread that must not wait hang on the keychain. Without
  // a keychain the test is skipped.
  if (keychain_ != nullptr && keychain_->mustNotWaitHere())
    platform::fatalError(std::string(kMainQueueReadFatal));
  std::unique_lock lock(mutex_);
  Entry& entry = entries_[std::string(account)];
  // A read already running is waited for, not repeated. One condition serves all accounts, so the
  // predicate is tested again after each wake-up. The reference to the entry is used after the
  // wait, so entries_ must keep its entries in place while others are added.
  settled_.wait(lock, [&] { return entry.state != Entry::State::reading; });
  if (entry.state == Entry::State::known) return answerOf(entry.outcome);
  // Marked before unlocking, so a second caller waits for this read instead of starting its own.
  entry.state = Entry::State::reading;
  const std::uint64_t generation = entry.generation;
  // readNow takes mutex_ itself, so it must be free by then.
  lock.unlock();
  return answerOf(readNow(std::string(account), generation));
}

std::optional<KeychainReadOutcome> CachingOpenRouterAPIKeyKeychainStore::knownRead(
    std::string_view account) const {
  std::lock_guard lock(mutex_);
  // find, unlike operator[], creates no entry for an account that was merely asked about.
  const auto found = entries_.find(account);
  if (found == entries_.end() || found->second.state != Entry::State::known) return std::nullopt;
  return found->second.outcome;
}

void CachingOpenRouterAPIKeyKeychainStore::whenRead(
    std::string_view account, std::function<void(const KeychainReadOutcome&)> done) const {
  std::unique_lock lock(mutex_);
  Entry& entry = entries_[std::string(account)];
  if (entry.state == Entry::State::known) {
    // The outcome is copied under the lock and done is called without it, so done may call back
    // into this store.
    const KeychainReadOutcome outcome = entry.outcome;
    lock.unlock();
    done(outcome);
    return;
  }
  // Queued before the state is looked at, so the read in progress and one started below both find
  // it when they settle.
  entry.waiters.push_back(std::move(done));
  if (entry.state == Entry::State::reading) return;
  entry.state = Entry::State::reading;
  const std::uint64_t generation = entry.generation;
  lock.unlock();
  // The job can run after this call has returned: account is copied because the view may be gone
  // by then, and the store itself must outlive the job.
  runElsewhere_([this, account = std::string(account), generation] { (void)readNow(account, generation); });
}

void CachingOpenRouterAPIKeyKeychainStore::storePassword(std::string_view secret,
                                                         std::string_view account) const {
  // The secret just written is kept as the known outcome, so the next read needs no keychain.
  write(account, [&] { store_.storePassword(secret, account); },
        {KeychainReadOutcome::Kind::found, std::string(secret), platform::kKeychainSuccess});
}

void CachingOpenRouterAPIKeyKeychainStore::deletePassword(std::string_view account) const {
  // The default outcome means absent, which is what a read would find after the removal.
  write(account, [&] { store_.deletePassword(account); }, {});
}

void CachingOpenRouterAPIKeyKeychainStore::write(std::string_view account,
                                                 const std::function<void()>& change,
                                                 KeychainReadOutcome written) const {
  std::function<void()> tell;
  {
    // Held across the keychain change and the cache update, so two writes reach both in the same
    // order; otherwise the keychain could end with one secret and the cache with the other. mutex_
    // is taken only after the change, so knownRead does not wait for a slow keychain.
    std::lock_guard writing(writeMutex_);
    // A refused write throws, and the keychain still holds what was kept.
    change();
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[std::string(account)];
    // Makes a read still in progress discard its result. settle then ends the reading state, so
    // blocked readers get the written value at once.
    ++entry.generation;
    tell = settle(entry, std::move(written));
  }
  // Without the locks: a waiter may read or write the key itself.
  tell();
}

OpenRouterAPIKeyKeychainStore& OpenRouterAPIKeyStore::keychain() {
  // Neither object is deleted, so queued reads that captured the store, and code running during
  // exit, can still use them.
  static auto* helper = new KeychainHelper(std::string(kKeychainService));
  static auto* store = new CachingOpenRouterAPIKeyKeychainStore(*helper, {}, &platform::Keychain::system());
  return *store;
}

std::optional<std::string> OpenRouterAPIKeyStore::load(const OpenRouterAPIKeyKeychainStore& keychain) {
  std::string stored;
  try {
    stored = keychain.readPassword(kKeychainAccount);
  } catch (const std::exception&) {
    // Any failure looks like a missing key here; readKey keeps a refusal apart.
    return std::nullopt;
  }
  std::string trimmed = trimWhitespaceAndNewlines(stored);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> OpenRouterAPIKeyStore::loadTrimmed() { return load(keychain()); }

// The flag set for a refusal separates "could not tell" from "no key"; migrate depends on that.
// Stored text that is blank counts as no key.
OpenRouterAPIKeyStore::ReadKey OpenRouterAPIKeyStore::readKey(const KeychainReadOutcome& outcome) {
  if (outcome.kind == KeychainReadOutcome::Kind::refused) return {std::nullopt, true};
  if (outcome.kind == KeychainReadOutcome::Kind::absent) return {};
  std::string trimmed = trimWhitespaceAndNewlines(outcome.text);
  if (trimmed.empty()) return {};
  return {std::move(trimmed), false};
}

std::optional<OpenRouterAPIKeyStore::ReadKey> OpenRouterAPIKeyStore::loadIfRead(
    const OpenRouterAPIKeyKeychainStore& keychain) {
  const std::optional<KeychainReadOutcome> outcome = keychain.knownRead(kKeychainAccount);
  // Nothing here means not read yet, which differs from a ReadKey without a key.
  if (!outcome) return std::nullopt;
  return readKey(*outcome);
}

void OpenRouterAPIKeyStore::loadWhenRead(const OpenRouterAPIKeyKeychainStore& keychain,
                                         std::function<void(const ReadKey&)> done) {
  keychain.whenRead(kKeychainAccount,
                    [done = std::move(done)](const KeychainReadOutcome& outcome) { done(readKey(outcome)); });
}

asio::awaitable<OpenRouterAPIKeyStore::ReadKey> OpenRouterAPIKeyStore::loadAfterRead(
    const OpenRouterAPIKeyKeychainStore& keychain) {
  // Bridges the callback to the coroutine: the handler that resumes it becomes the callback of
  // loadWhenRead. The keychain is held by reference across the suspension, so it must outlive the
  // wait.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ReadKey)>(
      [&keychain](auto handler) {
        loadWhenRead(keychain, [resume = platform::resumptionOf<ReadKey>(std::move(handler))](
                                   const ReadKey& key) { resume(key); });
      },
      asio::use_awaitable);
}

bool OpenRouterAPIKeyStore::migrateIfNeeded(platform::UserDefaults& defaults,
                                            platform::UserDefaults* legacySuite,
                                            const OpenRouterAPIKeyKeychainStore& keychain) {
  // Reads on the calling thread and may block there; migrateWhenRead follows the same steps
  // without waiting.
  return migrate(
      defaults, legacySuite, keychain,
      readKey(KeychainReadOutcome::of([&keychain] { return keychain.readPassword(kKeychainAccount); })));
}

bool OpenRouterAPIKeyStore::migrate(platform::UserDefaults& defaults, platform::UserDefaults* legacySuite,
                                    const OpenRouterAPIKeyKeychainStore& keychain, const ReadKey& read) {
  // Whether a key is there is not known: the flag and the copies stay for a launch that can tell.
  if (read.refused) return false;
  // A key already in the keychain wins: older copies are removed without being compared.
  if (read.key) {
    markPresentAndRemoveCopies(defaults, legacySuite);
    return true;
  }
  const std::optional<std::string> candidate = legacyCandidate(defaults, legacySuite);
  if (!candidate) {
    // The keychain answered and no copy exists, so a hint left over from earlier is corrected.
    defaults.setBool(kKeyPresentDefaultsKey, false);
    return false;
  }
  try {
    keychain.storePassword(*candidate, kKeychainAccount);
  } catch (const std::exception&) {
    // The plain-text copies are the only place the key is kept: they stay for the next try.
    return false;
  }
  markPresentAndRemoveCopies(defaults, legacySuite);
  return true;
}

void OpenRouterAPIKeyStore::migrateWhenRead(platform::UserDefaults& defaults,
                                            std::shared_ptr<platform::UserDefaults> legacySuite,
                                            const OpenRouterAPIKeyKeychainStore& keychain) {
  // defaults and keychain are captured by reference and must live until the read ends, while the
  // suite is kept alive by shared ownership. Storing from inside this callback works because the
  // cache tells its waiters without holding its locks.
  keychain.whenRead(kKeychainAccount, [&defaults, legacySuite = std::move(legacySuite),
                                       &keychain](const KeychainReadOutcome& outcome) {
    (void)migrate(defaults, legacySuite.get(), keychain, readKey(outcome));
  });
}

bool OpenRouterAPIKeyStore::save(std::string_view key, const OpenRouterAPIKeyKeychainStore& keychain,
                                 platform::UserDefaults* defaults) {
  return !saveFailure(key, keychain, defaults).has_value();
}

std::optional<platform::KeychainStatus> OpenRouterAPIKeyStore::saveFailure(
    std::string_view key, const OpenRouterAPIKeyKeychainStore& keychain, platform::UserDefaults* defaults) {
  const std::string trimmed = trimWhitespaceAndNewlines(key);
  try {
    // Saving blank text removes the key, and the flag below then becomes false.
    if (trimmed.empty()) {
      keychain.deletePassword(kKeychainAccount);
    } else {
      keychain.storePassword(trimmed, kKeychainAccount);
    }
  } catch (const KeychainHelperError& error) {
    // Other kinds carry the status 0, which explains nothing, so they are reported as an internal
    // error.
    return error.kind() == KeychainHelperErrorKind::unexpectedStatus ? error.status()
                                                                     : platform::kKeychainInternalComponent;
  } catch (const std::exception&) {
    return platform::kKeychainInternalComponent;
  }
  // Reached only when the keychain took the change, so after a failure the flag still describes
  // the old state.
  if (defaults != nullptr) defaults->setBool(kKeyPresentDefaultsKey, !trimmed.empty());
  return std::nullopt;
}

namespace {

// Why the keyring took no change and what to do, for a key stored ("stored", "save") or removed.
std::string keyringFailureText(platform::KeychainStatus status, std::string_view done,
                               std::string_view retry) {
  const std::string doneText(done), retryText(retry);
  switch (status) {
    case platform::kKeychainNotAvailable:
      return "No keyring is running in this session (no Secret Service answered), so the key could not be " +
             doneText + ". Start your desktop's keyring, such as GNOME Keyring or KWallet, then " +
             retryText + " the key again.";
    case platform::kKeychainInteractionNotAllowed:
    case platform::kKeychainUserCanceled:
      return keyringLockedText("the key", doneText, retryText + " the key again");
    default:
      break;
  }
  const std::optional<std::string_view> reason = platform::keychainStatusMessage(status);
  // done also selects the sentence: exactly "stored" means a write, any other word a removal.
  std::string text = done == "stored" ? "The key could not be written to the keyring"
                                      : "The key could not be removed from the keyring";
  if (reason) text += std::string(": ") + std::string(*reason);
  // A reason that already ends in a period gets only a space: "Denied." continues as "Denied.
  // Please", and "Denied" gains the period here. With no reason, the period closes the sentence
  // itself.
  text += reason && !reason->empty() && reason->back() == '.' ? " " : ". ";
  return text + "Please try again.";
}

}  // namespace

std::string OpenRouterAPIKeyStore::saveFailureText(platform::KeychainStatus status) {
  return keyringFailureText(status, "stored", "save");
}

std::string OpenRouterAPIKeyStore::removalFailureText(platform::KeychainStatus status) {
  return keyringFailureText(status, "removed", "remove");
}

bool OpenRouterAPIKeyStore::deleteKey(const OpenRouterAPIKeyKeychainStore& keychain,
                                      platform::UserDefaults* defaults) {
  try {
    keychain.deletePassword(kKeychainAccount);
  } catch (const std::exception&) {
    // The key may still be in the keychain, so the flag is left as it was.
    return false;
  }
  if (defaults != nullptr) defaults->setBool(kKeyPresentDefaultsKey, false);
  return true;
}

bool OpenRouterAPIKeyStore::hasSavedKeyHint(const platform::UserDefaults& defaults) {
  // Answers from the defaults alone, without waiting for the keyring, so it can differ from what
  // the keyring holds.
  return defaults.boolean(kKeyPresentDefaultsKey);
}

}  // namespace quorvel
