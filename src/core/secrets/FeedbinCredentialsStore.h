// The only holder of Feedbin passwords: one keychain item per account of the service
// "qiv.quorvel.feedbin", the password as UTF-8 text. The password never enters a source's settings
// or the database. Stateless: every instance addresses the same items.
#pragma once

#include <string>
#include <string_view>

#include "core/secrets/KeychainHelper.h"
#include "platform/Keychain.h"

namespace quorvel {

// How the Feedbin watcher holds its store: only the password lookup.
class FeedbinCredentialsStoreProtocol {
 public:
  virtual ~FeedbinCredentialsStoreProtocol() = default;
  virtual std::string loadPassword(std::string_view account) const = 0;
};

class FeedbinCredentialsStore final : public FeedbinCredentialsStoreProtocol {
 public:
  static constexpr std::string_view kService = "qiv.quorvel.feedbin";
  static constexpr std::string_view kAccountPrefix = "feedbin:";

  // The keychain must outlive the store.
  explicit FeedbinCredentialsStore(platform::Keychain& keychain = platform::Keychain::system());

  const std::string& service() const { return keychain_.service(); }
  const KeychainHelper& keychain() const { return keychain_; }

  // "feedbin:" then the text unchanged (no trimming, no change of case). Callers store the result
  // with the source and read it back from there instead of rebuilding it.
  static std::string accountIdentifier(std::string_view text);

  // Replaces an existing item of the account. Errors are KeychainHelper's, passed on unchanged.
  void savePassword(std::string_view password, std::string_view account) const;
  // Throws KeychainHelperError: itemNotFound without an item, encodingFailed for data that is not
  // UTF-8, unexpectedStatus for any other keychain failure.
  std::string loadPassword(std::string_view account) const override;
  // A missing item (or no keychain service at all) is no error; any other failure throws.
  void deletePassword(std::string_view account) const;

 private:
  KeychainHelper keychain_;
};

}  // namespace quorvel
