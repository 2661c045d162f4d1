/*
 * Forwards each password call to a KeychainHelper bound to one service, adding no checks of its
 * own. The prefix is not added by save, load or delete: the same full account string must be
 * passed to all three.
 */
#include "core/secrets/FeedbinCredentialsStore.h"

namespace quorvel {

FeedbinCredentialsStore::FeedbinCredentialsStore(platform::Keychain& keychain)
    : keychain_(std::string(kService), keychain) {}

std::string FeedbinCredentialsStore::accountIdentifier(std::string_view text) {
  return std::string(kAccountPrefix) + std::string(text);
}

void FeedbinCredentialsStore::savePassword(std::string_view password, std::string_view account) const {
  keychain_.storePassword(password, account);
}

std::string FeedbinCredentialsStore::loadPassword(std::string_view account) const {
  return keychain_.readPassword(account);
}

void FeedbinCredentialsStore::deletePassword(std::string_view account) const {
  keychain_.deletePassword(account);
}

}  // namespace quorvel
