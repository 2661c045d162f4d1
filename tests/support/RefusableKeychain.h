// An OpenRouter key keychain store whose writes a test can refuse: the settings pane and
// onboarding tests check what a failed key save does.
#pragma once

#include <string>
#include <string_view>

#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "platform/Keychain.h"

namespace quorvel::testing_support {

// The key's keychain; while refuseWrites is set every write fails as the keyring answers
// refusalStatus (a locked keyring unless the test says otherwise), reads go on.
class RefusableKeychain final : public OpenRouterAPIKeyKeychainStore {
 public:
  explicit RefusableKeychain(platform::Keychain& keychain)
      : helper_(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain) {}
  std::string readPassword(std::string_view account) const override { return helper_.readPassword(account); }
  void storePassword(std::string_view secret, std::string_view account) const override {
    if (refuseWrites) throw KeychainHelperError::unexpectedStatus(refusalStatus);
    helper_.storePassword(secret, account);
  }
  void deletePassword(std::string_view account) const override {
    if (refuseWrites) throw KeychainHelperError::unexpectedStatus(refusalStatus);
    helper_.deletePassword(account);
  }
  bool refuseWrites = false;
  platform::KeychainStatus refusalStatus = platform::kKeychainInteractionNotAllowed;

 private:
  KeychainHelper helper_;
};

}  // namespace quorvel::testing_support
