/*
 * Mints bearer tokens, keeps only their hashes in the secret store and checks presented tokens by
 * hashing them again. Each public operation that touches the stored items takes the mutex once and
 * then works through helpers that take no lock, because the mutex is not recursive. Every read
 * goes through one loader, which prefers the list item and falls back to the older single-hash
 * item, moving its hash into the list. Additions and removals load the list, change it in memory
 * and write it back whole. Reads for verification and display turn failures into an empty list,
 * while changes let load and save errors reach the caller.
 */
#include "web/credentials/WebServerShortcutTokenStore.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/diagnostics/PlatformError.h"
#include "platform/Crypto.h"
#include "platform/JsonNesting.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

PlatformError shortcutTokenListError(std::int64_t code, std::string_view description) {
  return PlatformError(std::string(WebServerShortcutTokenStore::kErrorDomain), code,
                       std::string(description));
}

bool isTokenBodyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isStoredHashDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Only well-formed hashes, each once, in ascending text order.
std::vector<std::string> normalizedTokenHashes(std::vector<std::string> hashes,
                                               bool (*looksLikeHash)(std::string_view)) {
  std::erase_if(hashes, [looksLikeHash](const std::string& hash) { return !looksLikeHash(hash); });
  // Sorting comes first because std::unique drops only neighbouring duplicates: b, a, b becomes a,
  // b, b and then a, b.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

// Tells an absent item from one that could not be read; only absence may be treated as "no tokens
// yet".
bool tokenStoreItemIsMissing(const KeychainHelperError& error) {
  return error.kind() == KeychainHelperErrorKind::itemNotFound;
}

}  // namespace

WebServerShortcutTokenStore::WebServerShortcutTokenStore(const WebServerShortcutTokenSecretStore& secretStore)
    : secretStore_(secretStore) {}

WebServerShortcutTokenStore& WebServerShortcutTokenStore::shared() {
  // Declared before the store, which keeps a reference to it, so it is built first and destroyed
  // last.
  static const KeychainHelper keychain{std::string(kKeychainService)};
  static WebServerShortcutTokenStore store(keychain);
  return store;
}

std::string WebServerShortcutTokenStore::generateToken() {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = platform::randomBytes(32);
  } catch (const std::runtime_error&) {
    // The random source reports no status of its own.
    throw KeychainHelperError::unexpectedStatus(platform::kKeychainInternalComponent);
  }
  return std::string(kTokenPrefix) + base64URLEncoded(bytes);
}

std::string WebServerShortcutTokenStore::storedHash(std::string_view token) {
  return std::string(kHashPrefix) + platform::sha256Hex(token);
}

std::string WebServerShortcutTokenStore::base64URLEncoded(const std::vector<std::uint8_t>& bytes) {
  std::string text = platform::base64Encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  // 32 bytes encode to 44 characters ending in one '=', so 43 remain, the exact body length
  // looksLikeToken demands.
  std::erase(text, '=');
  return text;
}

bool WebServerShortcutTokenStore::looksLikeToken(std::string_view text) {
  if (!text.starts_with(kTokenPrefix)) return false;
  const std::string_view body = text.substr(kTokenPrefix.size());
  return body.size() == kTokenBodyLength && std::all_of(body.begin(), body.end(), isTokenBodyCharacter);
}

bool WebServerShortcutTokenStore::looksLikeStoredHash(std::string_view text) {
  if (!text.starts_with(kHashPrefix)) return false;
  const std::string_view digest = text.substr(kHashPrefix.size());
  // Upper-case digits are refused: hashes are compared byte for byte with the lower-case form
  // storedHash makes.
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), isStoredHashDigit);
}

std::string WebServerShortcutTokenStore::encodeStoredHashes(const std::vector<std::string>& hashes) {
  nlohmann::json record = nlohmann::json::object();
  // Malformed entries are dropped silently here, so they disappear from the item at the next save.
  record["hashes"] = normalizedTokenHashes(hashes, &looksLikeStoredHash);
  record["version"] = kStoredHashesVersion;
  try {
    return record.dump();
  } catch (const nlohmann::json::exception&) {
    throw shortcutTokenListError(kUnknownWriteCode, kUnknownWriteDescription);
  }
}

std::optional<std::vector<std::string>> WebServerShortcutTokenStore::decodeStoredHashes(
    std::string_view text) {
  const nlohmann::json record = platform::parseBoundedJson(text);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  const auto version = record.find("version");
  const auto hashes = record.find("hashes");
  if (version == record.end() || hashes == record.end()) return std::nullopt;
  // The type is tested before the value is read: a version of "1" would make get throw, and 1.0
  // would convert to 1 and pass.
  if (!version->is_number_integer() || version->get<std::int64_t>() != kStoredHashesVersion)
    return std::nullopt;
  if (!hashes->is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const nlohmann::json& hash : *hashes) {
    // An entry that is not a string rejects the whole list, whereas a string of the wrong form is
    // merely filtered out below.
    if (!hash.is_string()) return std::nullopt;
    list.push_back(hash.get<std::string>());
  }
  return normalizedTokenHashes(std::move(list), &looksLikeStoredHash);
}

std::vector<std::string> WebServerShortcutTokenStore::loadStoredHashes(bool migrateLegacy) {
  try {
    const std::string text = secretStore_.readPassword(kHashesAccount);
    auto hashes = decodeStoredHashes(text);
    // Not repaired or deleted: revoking is the way out.
    if (!hashes) throw shortcutTokenListError(kCorruptListCode, kCorruptListDescription);
    return *hashes;
  } catch (const KeychainHelperError& error) {
    // Only a missing list item leads on to the older one. Swallowing a refused read here would
    // make the list look empty, and the next addition would then overwrite the stored hashes.
    if (!tokenStoreItemIsMissing(error)) throw;
  }

  std::string legacy;
  try {
    legacy = secretStore_.readPassword(kLegacyHashAccount);
  } catch (const KeychainHelperError& error) {
    if (tokenStoreItemIsMissing(error)) return {};
    throw;
  }
  if (!looksLikeStoredHash(legacy)) return {};
  if (migrateLegacy) {
    // Saved before the older item is deleted, so a failed write throws with the hash still in its
    // old place.
    saveStoredHashes({legacy});
    try {
      secretStore_.deletePassword(kLegacyHashAccount);
    } catch (const KeychainHelperError&) {
      // The list item now holds the hash and is read first; the older item is dropped next time.
    }
  }
  return {legacy};
}

void WebServerShortcutTokenStore::saveStoredHashes(const std::vector<std::string>& hashes) {
  secretStore_.storePassword(encodeStoredHashes(hashes), kHashesAccount);
}

void WebServerShortcutTokenStore::addStoredHash(const std::string& hash) {
  if (!looksLikeStoredHash(hash)) return;
  std::vector<std::string> hashes = loadStoredHashes(true);
  // A hash already present is not added twice, but the list is written back either way.
  if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) hashes.push_back(hash);
  saveStoredHashes(hashes);
}

void WebServerShortcutTokenStore::removeStoredHash(const std::string& hash) {
  std::vector<std::string> hashes = loadStoredHashes(true);
  std::erase(hashes, hash);
  // An empty list is never written; the items are deleted instead, so "no tokens" is stored as
  // absence.
  if (!hashes.empty()) {
    saveStoredHashes(hashes);
    return;
  }
  try {
    secretStore_.deletePassword(kLegacyHashAccount);
  } catch (const KeychainHelperError&) {
    // Only the list item decides what verifies.
  }
  secretStore_.deletePassword(kHashesAccount);
}

std::vector<std::string> WebServerShortcutTokenStore::storedHashesWithoutLock() {
  try {
    // Loading may also write, since it moves an older hash into the list; a failure of that write
    // gives an empty result too.
    return loadStoredHashes(true);
  } catch (const std::exception&) {
    return {};
  }
}

std::string WebServerShortcutTokenStore::generateAndSaveToken() {
  std::string token = generateToken();
  const std::lock_guard lock(mutex_);
  // The token is returned only after its hash is stored, so a caller never receives one that
  // failed to save.
  addStoredHash(storedHash(token));
  return token;
}

bool WebServerShortcutTokenStore::verifyToken(std::optional<std::string_view> token) {
  // Text of the wrong form is turned away before the lock is taken or the keychain read.
  if (!token || !looksLikeToken(*token)) return false;
  const std::string hash = storedHash(*token);
  std::vector<std::string> hashes;
  {
    // The lock covers only the load; the comparisons run on a local copy.
    const std::lock_guard lock(mutex_);
    hashes = storedHashesWithoutLock();
  }
  bool matched = false;
  // The |= operator does not short-circuit, so the comparison still runs for every entry after a
  // match.
  for (const std::string& stored : hashes) matched |= platform::constantTimeEqual(hash, stored);
  return matched;
}

void WebServerShortcutTokenStore::removeToken(std::string_view token) {
  if (!looksLikeToken(token)) return;
  const std::lock_guard lock(mutex_);
  removeStoredHash(storedHash(token));
}

void WebServerShortcutTokenStore::revokeToken() {
  const std::lock_guard lock(mutex_);
  // The older item goes first: if it were left behind with the list item gone, the next load would
  // move its hash back into the list and its token would verify again.
  secretStore_.deletePassword(kLegacyHashAccount);
  secretStore_.deletePassword(kHashesAccount);
}

std::vector<std::string> WebServerShortcutTokenStore::storedHashes() {
  const std::lock_guard lock(mutex_);
  return storedHashesWithoutLock();
}

// False also when the items cannot be read, so it does not prove that nothing is stored. It takes
// the lock through storedHashes and must not be called with mutex_ held.
bool WebServerShortcutTokenStore::isTokenSet() { return !storedHashes().empty(); }

}  // namespace quorvel
