/*
 * Chooses between a store the caller passes and the program's own, with an empty function or a
 * null pointer selecting the default.
 */
#include "maintenance/MaintenanceStores.h"

#include "core/files/QuorvelPaths.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"

namespace quorvel {

BackupsDirectoryResolver MaintenanceStores::backupsDirectoryOr(BackupsDirectoryResolver resolver) {
  if (resolver) return resolver;
  // The folder is looked up on each call of the resolver, not when it is chosen.
  return [](bool createIfMissing) { return QuorvelPaths::resolveBackupsDirectoryURL(createIfMissing); };
}

LegacySuiteOpener MaintenanceStores::legacySuiteOr(LegacySuiteOpener opener) {
  if (opener) return opener;
  return [] { return platform::UserDefaults::suite(OpenRouterAPIKeyStore::kLegacySuiteName); };
}

// Returns a reference without taking ownership, so a keychain passed in must outlive its use.
platform::Keychain& MaintenanceStores::keychainOr(platform::Keychain* keychain) {
  return keychain != nullptr ? *keychain : platform::Keychain::system();
}

const OpenRouterAPIKeyKeychainStore& MaintenanceStores::openRouterKeychainOr(
    const OpenRouterAPIKeyKeychainStore* keychain) {
  return keychain != nullptr ? *keychain : OpenRouterAPIKeyStore::keychain();
}

}  // namespace quorvel
