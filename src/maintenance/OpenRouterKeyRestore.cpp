/*
 * Settles what becomes of the OpenRouter key when settings are restored, in two stages: flags and
 * candidate keys become one decision, which is then applied through a set of callable operations.
 * The snapshot has to be taken before the settings are replaced, because the keep path writes its
 * plain-text keys back before it tries the migration. Restoring and clearing touch the settings
 * only after the keyring call has succeeded. Keys pass through one normaliser on their way in, so
 * a blank key counts as an absent one.
 */
#include "maintenance/OpenRouterKeyRestore.h"

#include "core/diagnostics/LogManager.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/text/TextUtils.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

constexpr std::string_view kRestoreFailedLog =
    "⚠️ Restore could not save OpenRouter API key to the keyring; the key was not restored.";
constexpr std::string_view kClearFailedLog =
    "⚠️ Restore could not clear OpenRouter API key from the keyring; preserving legacy defaults.";

// A null store counts as one without a key, so callers can pass the optional legacy suite straight
// in.
std::optional<std::string> storedLegacyKey(const platform::UserDefaults* store) {
  if (store == nullptr) return std::nullopt;
  return OpenRouterKeyRestore::normalizeOpenRouterKey(
      store->string(OpenRouterAPIKeyStore::kLegacyDefaultsKey));
}

}  // namespace

std::string_view toString(OpenRouterRestoreApplyResult result) {
  switch (result) {
    case OpenRouterRestoreApplyResult::kept:
      return "kept";
    case OpenRouterRestoreApplyResult::keptUnconfirmed:
      return "keptUnconfirmed";
    case OpenRouterRestoreApplyResult::restored:
      return "restored";
    case OpenRouterRestoreApplyResult::restoreFailed:
      return "restoreFailed";
    case OpenRouterRestoreApplyResult::cleared:
      return "cleared";
    case OpenRouterRestoreApplyResult::clearFailed:
      return "clearFailed";
  }
  // The switch has no default, so a compiler can warn about an unhandled enumerator; this line
  // serves only a value outside the enumeration.
  return "kept";
}

std::optional<std::string> OpenRouterKeyRestore::normalizeOpenRouterKey(
    const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*key);
  // Text that is blank after trimming becomes none, so " \n" is treated as no key, while " abc\n"
  // gives "abc".
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

RestoreSecretSnapshot OpenRouterKeyRestore::captureRestoreSecretSnapshot(
    const platform::UserDefaults& defaults, const platform::UserDefaults* legacySuite,
    const std::function<std::optional<std::string>()>& loadKeychain) {
  return RestoreSecretSnapshot{
      .keychainOpenRouterApiKey = normalizeOpenRouterKey(loadKeychain ? loadKeychain() : std::nullopt),
      .defaultsOpenRouterApiKey = storedLegacyKey(&defaults),
      .legacySuiteOpenRouterApiKey = storedLegacyKey(legacySuite),
  };
}

OpenRouterRestoreDecision OpenRouterKeyRestore::openRouterRestoreDecision(
    bool includeOpenRouterApiKey, bool preserveOpenRouterApiKey,
    const std::optional<std::string>& payloadOpenRouterApiKey, bool payloadOpenRouterApiKeyUnopenable,
    const std::optional<nlohmann::json>& legacyDefaultsOpenRouterApiKey) {
  using Kind = OpenRouterRestoreDecision::Kind;
  // These cases must come first. A key that could not be opened arrives here as none, and without
  // this exit it would fall through to the clear at the end and delete the user's current key.
  if (preserveOpenRouterApiKey || !includeOpenRouterApiKey || payloadOpenRouterApiKeyUnopenable) {
    return {Kind::keepCurrent, {}};
  }
  if (auto key = normalizeOpenRouterKey(payloadOpenRouterApiKey)) return {Kind::restore, std::move(*key)};
  // The type is tested before get<std::string>(), which throws on a JSON value that is not text.
  // With a blank payload, a legacy value of " abc " restores "abc", whereas a legacy number 5 is
  // ignored and the decision is to clear.
  if (legacyDefaultsOpenRouterApiKey && legacyDefaultsOpenRouterApiKey->is_string()) {
    if (auto key = normalizeOpenRouterKey(legacyDefaultsOpenRouterApiKey->get<std::string>())) {
      return {Kind::restore, std::move(*key)};
    }
  }
  return {Kind::clear, {}};
}

OpenRouterRestoreApplyResult OpenRouterKeyRestore::applyOpenRouterRestoreDecision(
    const OpenRouterRestoreDecision& decision, const std::optional<RestoreSecretSnapshot>& snapshot,
    platform::UserDefaults& defaults, platform::UserDefaults* legacySuite,
    const OpenRouterRestoreOperations& operations) {
  using Kind = OpenRouterRestoreDecision::Kind;
  switch (decision.kind) {
    case Kind::restore:
      if (!operations.saveToKeychain(decision.key)) {
        // The key goes nowhere else: a plain-text copy is what the keychain is there to avoid.
        LogManager::shared().warning(kRestoreFailedLog, LogCategory::debug);
        return OpenRouterRestoreApplyResult::restoreFailed;
      }
      // The plain-text copies go only after the save has succeeded; a failed save has already
      // returned and left both stores as they were.
      operations.clearLegacyDefaults(defaults, legacySuite);
      return OpenRouterRestoreApplyResult::restored;
    case Kind::clear:
      // A failed delete returns before the settings are touched, so the keyring and the plain-text
      // copies stay as they were.
      if (!operations.deleteFromKeychain()) {
        LogManager::shared().warning(kClearFailedLog, LogCategory::debug);
        return OpenRouterRestoreApplyResult::clearFailed;
      }
      operations.clearLegacyDefaults(defaults, legacySuite);
      return OpenRouterRestoreApplyResult::cleared;
    case Kind::keepCurrent:
      break;
  }
  // Seeding precedes both steps below: the check then sees the keys that were put back, and the
  // migration finds them in the stores it is given.
  seedLegacyOpenRouterDefaultsIfNeeded(snapshot, defaults, legacySuite);
  // Taken before the migration, which receives both stores as writable, so the answer describes
  // the state it started from. For example, an empty keyring and a snapshot key "abc" in the
  // settings make this true; if the migration then returns false, the result is keptUnconfirmed
  // and "abc" stays in the settings.
  const bool keyKnown = hasKnownOpenRouterKey(snapshot, defaults, legacySuite);
  if (operations.migrateIfNeeded(defaults, legacySuite)) {
    operations.clearLegacyDefaults(defaults, legacySuite);
    return OpenRouterRestoreApplyResult::kept;
  }
  // The settings keep the key, so the next launch's migration tries again.
  if (keyKnown) return OpenRouterRestoreApplyResult::keptUnconfirmed;
  // No key was found anywhere, so removing the entries loses nothing usable; what can still be
  // there is a blank value. The result is kept, without a warning.
  operations.clearLegacyDefaults(defaults, legacySuite);
  return OpenRouterRestoreApplyResult::kept;
}

OpenRouterRestoreOperations OpenRouterKeyRestore::defaultOperations(
    const OpenRouterAPIKeyKeychainStore& keychain, platform::UserDefaults& defaults) {
  // The lambdas hold references, so the key store and the settings must outlive the returned
  // operations. Saving and deleting work on the settings bound here, while migrating and clearing
  // use the stores passed with each call.
  return OpenRouterRestoreOperations{
      .migrateIfNeeded =
          [&keychain](platform::UserDefaults& store, platform::UserDefaults* legacySuite) {
            return OpenRouterAPIKeyStore::migrateIfNeeded(store, legacySuite, keychain);
          },
      .saveToKeychain =
          [&keychain, &defaults](std::string_view key) {
            return OpenRouterAPIKeyStore::save(key, keychain, &defaults);
          },
      .deleteFromKeychain = [&keychain,
                             &defaults] { return OpenRouterAPIKeyStore::deleteKey(keychain, &defaults); },
      .clearLegacyDefaults =
          [](platform::UserDefaults& store, platform::UserDefaults* legacySuite) {
            store.remove(OpenRouterAPIKeyStore::kLegacyDefaultsKey);
            if (legacySuite != nullptr) legacySuite->remove(OpenRouterAPIKeyStore::kLegacyDefaultsKey);
          },
  };
}

void OpenRouterKeyRestore::seedLegacyOpenRouterDefaultsIfNeeded(
    const std::optional<RestoreSecretSnapshot>& snapshot, platform::UserDefaults& defaults,
    platform::UserDefaults* legacySuite) {
  // A key in the keyring makes the plain-text copies unnecessary, so they are not written back.
  if (!snapshot || snapshot->keychainOpenRouterApiKey) return;
  // Each store is handled by itself: a value from the snapshot overwrites what the store holds
  // now, and a store that had no key before is left as it is, not emptied.
  if (snapshot->defaultsOpenRouterApiKey) {
    defaults.setString(OpenRouterAPIKeyStore::kLegacyDefaultsKey, *snapshot->defaultsOpenRouterApiKey);
  }
  if (snapshot->legacySuiteOpenRouterApiKey && legacySuite != nullptr) {
    legacySuite->setString(OpenRouterAPIKeyStore::kLegacyDefaultsKey, *snapshot->legacySuiteOpenRouterApiKey);
  }
}

bool OpenRouterKeyRestore::hasKnownOpenRouterKey(const std::optional<RestoreSecretSnapshot>& snapshot,
                                                 const platform::UserDefaults& defaults,
                                                 const platform::UserDefaults* legacySuite) {
  if (snapshot && (snapshot->keychainOpenRouterApiKey || snapshot->defaultsOpenRouterApiKey ||
                   snapshot->legacySuiteOpenRouterApiKey)) {
    return true;
  }
  // The stores are read as they are now, so a key that arrived with the replaced settings counts
  // even when the snapshot is absent or empty.
  return storedLegacyKey(&defaults).has_value() || storedLegacyKey(legacySuite).has_value();
}

std::optional<std::string_view> OpenRouterKeyRestore::restoreCompletionWarning(
    OpenRouterRestoreApplyResult result) {
  switch (result) {
    case OpenRouterRestoreApplyResult::keptUnconfirmed:
      return kKeptUnconfirmedWarning;
    case OpenRouterRestoreApplyResult::restoreFailed:
      return kRestoreFailedWarning;
    case OpenRouterRestoreApplyResult::clearFailed:
      return kClearFailedWarning;
    case OpenRouterRestoreApplyResult::kept:
    case OpenRouterRestoreApplyResult::restored:
    case OpenRouterRestoreApplyResult::cleared:
      break;
  }
  // None means there is nothing to warn about.
  return std::nullopt;
}

}  // namespace quorvel
