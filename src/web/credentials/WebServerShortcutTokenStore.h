// The clip tokens of the generated Shortcuts: random bearer secrets that let the Shortcut post
// links to the browser listener without a login session. Only their SHA-256 hashes are kept, as a
// JSON list in one keychain item, so a token can never be read back. The browser route table
// verifies; the Shortcut installer adds and removes; the settings pane lists and revokes.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/secrets/KeychainHelper.h"

namespace quorvel {

class WebServerShortcutTokenStore {
 public:
  static constexpr std::string_view kKeychainService = "qiv.quorvel.webserver";
  static constexpr std::string_view kHashesAccount = "shortcut_clip_token_hashes";
  // The older single-hash item: read, moved into the list and deleted; never written.
  static constexpr std::string_view kLegacyHashAccount = "shortcut_clip_token_hash";
  static constexpr std::string_view kTokenPrefix = "tessaro_clip_";
  static constexpr std::size_t kTokenBodyLength = 43;  // 32 bytes in unpadded URL-safe Base64
  static constexpr std::string_view kHashPrefix = "sha256:";
  static constexpr std::int64_t kStoredHashesVersion = 1;

  // Failures of the list item itself, as PlatformError of this domain.
  static constexpr std::string_view kErrorDomain = "WebServerShortcutTokenStore";
  // The list item does not read as a list of version 1; it is left as it is.
  static constexpr std::int64_t kCorruptListCode = 259;
  static constexpr std::string_view kCorruptListDescription =
      "The file couldn’t be opened because it isn’t in the correct format.";
  // The list could not be written as text.
  static constexpr std::int64_t kUnknownWriteCode = 512;
  static constexpr std::string_view kUnknownWriteDescription = "The file couldn’t be saved.";

  // The JSON record of the list item: {"hashes":[…],"version":1}.
  struct StoredTokenHashes {
    std::int64_t version = kStoredHashesVersion;
    std::vector<std::string> hashes;
  };

  // The secret store must outlive the token store.
  explicit WebServerShortcutTokenStore(const WebServerShortcutTokenSecretStore& secretStore);

  // Over a KeychainHelper of "qiv.quorvel.webserver", the web password's service.
  static WebServerShortcutTokenStore& shared();

  // "tessaro_clip_" and 32 secure random bytes in URL-safe Base64 without padding: 56 characters.
  // Throws KeychainHelperError (unexpectedStatus) when the random source fails.
  static std::string generateToken();
  // "sha256:" and the lower-case hexadecimal SHA-256 of the token's bytes (71 characters).
  static std::string storedHash(std::string_view token);

  // Makes a token, adds its hash to the list and answers the token. Throws when either fails;
  // nothing is stored then.
  std::string generateAndSaveToken();
  // Whether the token has the token form and its hash is stored. Every stored hash is compared, in
  // constant time, without stopping at a match. An unreadable list verifies nothing. Never throws.
  bool verifyToken(std::optional<std::string_view> token);
  // Removes the token's hash; the last one removed deletes both items. A text without the token
  // form is ignored. Throws on keychain or list errors.
  void removeToken(std::string_view token);
  // Deletes the older item, then the list item: every token stops verifying. Throws the first
  // keychain error (a missing item is none).
  void revokeToken();
  // The stored hashes, or none on any error.
  std::vector<std::string> storedHashes();
  bool isTokenSet();

 private:
  // Unlocked variants: every public operation holds mutex_ over its whole read-modify-write, so
  // two additions never lose one of the two hashes (a lost one would leave a Shortcut whose token
  // never verifies).
  std::vector<std::string> loadStoredHashes(bool migrateLegacy);
  void saveStoredHashes(const std::vector<std::string>& hashes);
  void addStoredHash(const std::string& hash);
  void removeStoredHash(const std::string& hash);
  std::vector<std::string> storedHashesWithoutLock();

  static std::string encodeStoredHashes(const std::vector<std::string>& hashes);
  // Nothing when the text is not a version 1 list.
  static std::optional<std::vector<std::string>> decodeStoredHashes(std::string_view text);
  static bool looksLikeToken(std::string_view text);
  static bool looksLikeStoredHash(std::string_view text);
  static std::string base64URLEncoded(const std::vector<std::uint8_t>& bytes);

  const WebServerShortcutTokenSecretStore& secretStore_;
  std::mutex mutex_;
};

}  // namespace quorvel
