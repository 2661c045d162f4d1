// Folder web/credentials/: the browser interface's password and login, the Shortcut's token and its
// installer. It may include the other web/ folders, core/ and platform/.
//
// The one password of the browser interface, kept in the keychain as a bcrypt hash and never as
// the password itself. The login handlers check typed passwords against it, the settings pane sets
// it, and the browser listener starts only while a hash is available.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/secrets/KeychainHelper.h"
#include "platform/Keychain.h"

namespace quorvel {

class WebServerPasswordStore {
 public:
  static constexpr std::string_view kKeychainService = "qiv.quorvel.webserver";
  static constexpr std::string_view kPasswordAccount = "password";
  // Marks the current stored form: "bcrypt:" followed by the hash. A bare hash or a plain
  // password are older forms that are still read.
  static constexpr std::string_view kBcryptPrefix = "bcrypt:";

  // Told after every successful save, on the saving thread. The web server ends every session when
  // the password changes, so a session taken before the change does not outlive it.
  using PasswordChangedObserver = std::function<void()>;

  // Keeps an observer registered while it lives.
  class ObserverRegistration {
   public:
    ObserverRegistration() = default;
    ObserverRegistration(ObserverRegistration&& other) noexcept;
    ObserverRegistration& operator=(ObserverRegistration&& other) noexcept;
    ~ObserverRegistration();

   private:
    friend class WebServerPasswordStore;
    explicit ObserverRegistration(std::uint64_t id) : id_(id) {}
    std::uint64_t id_ = 0;  // 0: nothing registered
  };

  // The keychain must outlive the store.
  explicit WebServerPasswordStore(platform::Keychain& keychain = platform::Keychain::system());

  static WebServerPasswordStore& shared();

  // Process-wide: every store's saves reach every observer.
  [[nodiscard]] static ObserverRegistration addPasswordChangedObserver(PasswordChangedObserver observer);

  // Whether a usable entry is stored: a current-form entry only when a bcrypt hash follows the
  // prefix; any other non-empty text (bare hash, plain password) counts. A locked keyring that
  // refused the read (its prompt declined, or not allowed to ask here) may hold one: it is
  // keyringLocked, never notSet, so nobody is asked for a password that would replace it. Other
  // read failures give notSet.
  enum class Presence { set, notSet, keyringLocked };
  Presence passwordPresence() const;
  bool isPasswordSet() const { return passwordPresence() == Presence::set; }

  // The bcrypt hash to check logins against, or nothing. A plain entry is hashed and stored back in
  // the current form on the way (a failed write leaves it to the next load); a bare hash is used
  // as it is and never rewritten. Never throws.
  std::optional<std::string> loadPasswordHash() const;
  // loadPasswordHash, telling apart a locked keyring that refused the read (its unlock prompt
  // declined) from one that holds no usable entry.
  struct HashRead {
    std::optional<std::string> hash;
    bool keyringRefused = false;
  };
  HashRead readPasswordHash() const;

  // Whether the typed text, used exactly as given, matches the stored hash. Also converts a plain
  // entry. False when there is no hash or the hasher fails.
  bool verifyPassword(std::string_view password) const;

  // Hashes the new password (bcrypt 2b, cost 12, fresh salt) and stores the current form, then
  // tells the observers. Throws platform::BcryptError for a password the hasher refuses (empty,
  // over 72 bytes, holding NUL) and KeychainHelperError when storing fails; nothing is stored or
  // told then.
  static void savePasswordToKeychain(std::string_view password,
                                     platform::Keychain& keychain = platform::Keychain::system());

 private:
  static void notifyPasswordChanged();

  KeychainHelper keychain_;
};

}  // namespace quorvel
