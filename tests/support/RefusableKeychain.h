// An OpenRouter key keychain store whose writes a test can refuse: the settings pane and
// onboarding tests check what a failed key save does.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "platform/Keychain.h"

namespace quorvel::testing_support {

// The key's keychain; refuses every write while refuseWrites is set, reads go on.
class RefusableKeychain final : public OpenRouterAPIKeyKeychainStore {
 public:
  explicit RefusableKeychain(platform::Keychain& keychain)
      : helper_(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain) {}
  std::string readPassword(std::string_view account) const override { return helper_.readPassword(account); }
  void storePassword(std::string_view secret, std::string_view account) const override {
    if (refuseWrites) throw std::runtime_error("refused");
    helper_.storePassword(secret, account);
  }
  void deletePassword(std::string_view account) const override {
    if (refuseWrites) throw std::runtime_error("refused");
    helper_.deletePassword(account);
  }
  bool refuseWrites = false;

 private:
  KeychainHelper helper_;
};

}  // namespace quorvel::testing_support
