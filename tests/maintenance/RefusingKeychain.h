// A keychain over another that refuses to store items of one service, as a locked or denying
// keychain would, while every other operation goes through.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Keychain.h"

namespace quorvel::testing_support {

class RefusingKeychain final : public platform::Keychain {
 public:
  explicit RefusingKeychain(platform::Keychain& inner) : inner_(inner) {}

  ReadResult copyPassword(std::string_view service, std::string_view account) override {
    return inner_.copyPassword(service, account);
  }
  platform::KeychainStatus updatePassword(std::string_view service, std::string_view account,
                                          std::string_view data) override {
    if (refuses(service)) return platform::kKeychainAuthFailed;
    return inner_.updatePassword(service, account, data);
  }
  platform::KeychainStatus addPassword(std::string_view service, std::string_view account,
                                       std::string_view data) override {
    if (refuses(service)) return platform::kKeychainAuthFailed;
    return inner_.addPassword(service, account, data);
  }
  platform::KeychainStatus deletePassword(std::string_view service, std::string_view account) override {
    return inner_.deletePassword(service, account);
  }
  platform::KeychainStatus deleteAllPasswords(std::string_view service) override {
    return inner_.deleteAllPasswords(service);
  }

  // The service whose writes are refused; nothing refuses.
  std::optional<std::string> refuseWritesOf;

 private:
  bool refuses(std::string_view service) const { return refuseWritesOf && *refuseWritesOf == service; }

  platform::Keychain& inner_;
};

}  // namespace quorvel::testing_support
