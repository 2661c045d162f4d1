// Folder core/secrets/: the secrets the program keeps in the keyring (the OpenRouter key, the feed service's
// credentials). It includes only platform/ and core/.
//
// Reads, stores and deletes the program's secrets (API keys, credentials, the installation id) as
// keychain items of one service, identified by account. Each owner makes its own instance for its
// service. Strict: every failure is a KeychainHelperError; callers that must not fail catch it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Keychain.h"

namespace quorvel {

enum class KeychainHelperErrorKind : std::uint8_t { unexpectedStatus, encodingFailed, itemNotFound };

std::string_view toString(KeychainHelperErrorKind kind);

class KeychainHelperError : public std::runtime_error {
 public:
  static KeychainHelperError unexpectedStatus(platform::KeychainStatus status);
  static KeychainHelperError encodingFailed();
  static KeychainHelperError itemNotFound();

  KeychainHelperErrorKind kind() const { return kind_; }
  // The keychain's status for unexpectedStatus; 0 for the other kinds.
  platform::KeychainStatus status() const { return status_; }

 private:
  KeychainHelperError(KeychainHelperErrorKind kind, platform::KeychainStatus status,
                      const std::string& description);

  KeychainHelperErrorKind kind_;
  platform::KeychainStatus status_;
};

// What a read of a keychain item found: its text, no item, or a refusal (a locked keyring the user
// did not unlock, say), with the keychain's status.
struct KeychainReadOutcome {
  enum class Kind { found, absent, refused };
  Kind kind = Kind::absent;
  std::string text;
  platform::KeychainStatus status = platform::kKeychainSuccess;

  // readPassword's answer, or its error, as an outcome.
  static KeychainReadOutcome of(const std::function<std::string()>& read);
  bool operator==(const KeychainReadOutcome&) const = default;
};

// How the OpenRouter key's owner holds its keychain.
class OpenRouterAPIKeyKeychainStore {
 public:
  virtual ~OpenRouterAPIKeyKeychainStore() = default;
  // May wait for the keychain, and for the user at its unlock prompt: never on the main queue.
  virtual std::string readPassword(std::string_view account) const = 0;
  virtual void storePassword(std::string_view secret, std::string_view account) const = 0;
  virtual void deletePassword(std::string_view account) const = 0;

  // What a read of the account finds when that is known without waiting for the keychain; nothing
  // while the read runs or has not started. A store that keeps nothing reads now (as tests'
  // in-memory keychains answer at once).
  virtual std::optional<KeychainReadOutcome> knownRead(std::string_view account) const;
  // Calls done with what a read of the account finds, never waiting here for the keychain: on the
  // thread that ends the read, or at once when it is known. A store that keeps nothing reads now.
  virtual void whenRead(std::string_view account, std::function<void(const KeychainReadOutcome&)> done) const;
};

// How usage analytics holds the keychain of its installation identifier.
class InstallationIDKeychainStore {
 public:
  virtual ~InstallationIDKeychainStore() = default;
  virtual std::string readPassword(std::string_view account) const = 0;
  virtual void storePassword(std::string_view secret, std::string_view account) const = 0;
};

// How the web server's Shortcut clip-token store holds its keychain items.
class WebServerShortcutTokenSecretStore {
 public:
  virtual ~WebServerShortcutTokenSecretStore() = default;
  virtual std::string readPassword(std::string_view account) const = 0;
  virtual void storePassword(std::string_view secret, std::string_view account) const = 0;
  virtual void deletePassword(std::string_view account) const = 0;
};

class KeychainHelper final : public OpenRouterAPIKeyKeychainStore,
                             public InstallationIDKeychainStore,
                             public WebServerShortcutTokenSecretStore {
 public:
  // Logged once per run (per keychain) when no Secret Service can be reached.
  static constexpr std::string_view kUnavailableWarning =
      "Keyring unavailable: no Secret Service is running, so secrets cannot be stored and none are read "
      "this run.";

  // The keychain must outlive the helper.
  explicit KeychainHelper(std::string service, platform::Keychain& keychain = platform::Keychain::system());

  const std::string& service() const { return service_; }

  // Throws itemNotFound when there is no item (also when no Secret Service is running),
  // encodingFailed when the stored value is not UTF-8 text, unexpectedStatus for any other failure.
  std::string readPassword(std::string_view account) const override;
  // Replaces an existing item or adds one. Throws encodingFailed for text that is not UTF-8 and
  // unexpectedStatus when the keychain refuses (including when no Secret Service is running).
  void storePassword(std::string_view secret, std::string_view account) const override;
  // Succeeds also when there was no item, and when no Secret Service is running.
  void deletePassword(std::string_view account) const override;

 private:
  void reportUnavailable() const;

  const std::string service_;
  platform::Keychain& keychain_;
};

}  // namespace quorvel
