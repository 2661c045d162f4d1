/*
 * Keeps the web server's password in the keychain as a prefixed bcrypt hash, reads it back for the
 * login's check, and makes the random tokens that name sessions. Reading can also write: an entry
 * still in plain text is hashed and stored back on the way. Saving a password hashes it, stores
 * it, then calls the observers, whose registry is shared by the whole process and guarded by one
 * mutex. A registration object owns its observer's place in that registry and gives it up when
 * destroyed.
 */
#include "web/credentials/WebServerPasswordStore.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "core/secrets/KeyringLockedText.h"
#include "platform/Bcrypt.h"
#include "platform/Crypto.h"
#include "web/server/WebServer.h"

namespace quorvel {

namespace {

struct PasswordObserverRegistry {
  std::mutex mutex;
  // Ids start at 1, so 0 is free to mean a registration that holds nothing.
  std::uint64_t nextId = 1;
  // Shared pointers let a notification keep an observer alive after its entry has been erased.
  std::map<std::uint64_t, std::shared_ptr<const WebServerPasswordStore::PasswordChangedObserver>> observers;
};

PasswordObserverRegistry& passwordObserverRegistry() {
  static auto* registry = new PasswordObserverRegistry();  // never destroyed: registrations may outlive main
  return *registry;
}

void removePasswordObserver(std::uint64_t id) {
  // A moved-from registration carries 0 and must remove nothing.
  if (id == 0) return;
  PasswordObserverRegistry& registry = passwordObserverRegistry();
  const std::lock_guard lock(registry.mutex);
  registry.observers.erase(id);
}

// A version 4 UUID from the standard library's random device, written without hyphens in upper
// case: the stand-in session token when the secure random source fails.
std::string sessionTokenFallback() {
  std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(device() & 0xFF);
  // The high four bits of byte 6 carry the version and the top two bits of byte 8 the variant:
  // 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF. The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string text = platform::hexLower(bytes.data(), bytes.size());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

std::string WebLoginRecords::generateSessionToken() { return generateSessionToken(&platform::randomBytes); }

std::string WebLoginRecords::generateSessionToken(
    const std::function<std::vector<std::uint8_t>(std::size_t)>& randomSource) {
  try {
    const std::vector<std::uint8_t> bytes = randomSource(32);
    if (bytes.size() == 32) return platform::hexLower(bytes.data(), bytes.size());
  } catch (const std::exception&) {
    // A failing random source never stops a login.
  }
  return sessionTokenFallback();
}

WebServerPasswordStore::ObserverRegistration::ObserverRegistration(ObserverRegistration&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

WebServerPasswordStore::ObserverRegistration& WebServerPasswordStore::ObserverRegistration::operator=(
    ObserverRegistration&& other) noexcept {
  if (this != &other) {
    // The observer held until now is removed first; once its id is overwritten, nothing could
    // unregister it. The self-move check keeps a registration from removing its own observer here.
    removePasswordObserver(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

WebServerPasswordStore::ObserverRegistration::~ObserverRegistration() { removePasswordObserver(id_); }

WebServerPasswordStore::WebServerPasswordStore(platform::Keychain& keychain)
    : keychain_(std::string(kKeychainService), keychain) {}

WebServerPasswordStore& WebServerPasswordStore::shared() {
  static WebServerPasswordStore store;
  return store;
}

WebServerPasswordStore::ObserverRegistration WebServerPasswordStore::addPasswordChangedObserver(
    PasswordChangedObserver observer) {
  PasswordObserverRegistry& registry = passwordObserverRegistry();
  const std::lock_guard lock(registry.mutex);
  const std::uint64_t id = registry.nextId++;
  registry.observers.emplace(id, std::make_shared<const PasswordChangedObserver>(std::move(observer)));
  return ObserverRegistration(id);
}

void WebServerPasswordStore::notifyPasswordChanged() {
  // The copies are taken under the lock and called after it, so an observer unregistered meanwhile
  // may still be called once by this round.
  std::vector<std::shared_ptr<const PasswordChangedObserver>> observers;
  {
    PasswordObserverRegistry& registry = passwordObserverRegistry();
    const std::lock_guard lock(registry.mutex);
    for (const auto& [id, observer] : registry.observers) observers.push_back(observer);
  }
  // Called without the lock, so an observer may register or unregister.
  for (const auto& observer : observers) {
    if (*observer) (*observer)();
  }
}

// Judges the entry without hashing or rewriting it, so a plain-text entry counts as set. A refusal
// for any reason but a locked keyring counts as not set.
WebServerPasswordStore::Presence WebServerPasswordStore::passwordPresence() const {
  const KeychainReadOutcome read =
      KeychainReadOutcome::of([&] { return keychain_.readPassword(kPasswordAccount); });
  if (read.kind == KeychainReadOutcome::Kind::refused)
    return isKeyringLockedStatus(read.status) ? Presence::keyringLocked : Presence::notSet;
  const std::string_view stored = read.text;
  if (stored.empty()) return Presence::notSet;
  if (stored.starts_with(kBcryptPrefix) &&
      !platform::Bcrypt::looksLikeHash(stored.substr(kBcryptPrefix.size())))
    return Presence::notSet;
  return Presence::set;
}

std::optional<std::string> WebServerPasswordStore::loadPasswordHash() const {
  return readPasswordHash().hash;
}

// An empty result has two meanings told apart by the second field: true when a locked keyring kept
// the entry back, which the login answers with 503, and false when there is no usable hash,
// answered with 500.
WebServerPasswordStore::HashRead WebServerPasswordStore::readPasswordHash() const {
  const KeychainReadOutcome read =
      KeychainReadOutcome::of([&] { return keychain_.readPassword(kPasswordAccount); });
  if (read.kind == KeychainReadOutcome::Kind::refused)
    return {std::nullopt, isKeyringLockedStatus(read.status)};
  const std::string& stored = read.text;
  if (stored.empty()) return {};
  if (stored.starts_with(kBcryptPrefix)) {
    std::string hash = stored.substr(kBcryptPrefix.size());
    // A prefixed entry that is no hash counts as no password; it must not reach the plain-text
    // conversion below.
    if (!platform::Bcrypt::looksLikeHash(hash)) return {};
    return {std::move(hash)};
  }
  // A bare hash is used as it stands. Tested before the conversion, or the hash itself would be
  // hashed and the right password would stop matching.
  if (platform::Bcrypt::looksLikeHash(stored)) return {stored};

  // A password kept in the clear by an earlier version: hash it and keep only the hash.
  std::string hash;
  try {
    hash = platform::Bcrypt::hash(stored);
  } catch (const platform::BcryptError&) {
    return {};
  }
  try {
    keychain_.storePassword(std::string(kBcryptPrefix) + hash, kPasswordAccount);
  } catch (const KeychainHelperError&) {
    // The plain entry stays and is converted again next time.
  }
  // Returned even when storing failed, so the login under way can still be checked.
  return {std::move(hash)};
}

// False also when no password is set or the keyring is locked; callers that must tell these apart
// use readPasswordHash.
bool WebServerPasswordStore::verifyPassword(std::string_view password) const {
  const auto hash = loadPasswordHash();
  if (!hash) return false;
  return platform::Bcrypt::verify(password, *hash);
}

void WebServerPasswordStore::savePasswordToKeychain(std::string_view password, platform::Keychain& keychain) {
  // Hashing and storing come before the notification: if either throws, no observer hears of a
  // change that did not happen, and observers that read the entry find the new hash.
  const std::string hash = platform::Bcrypt::hash(password);
  const KeychainHelper helper(std::string(kKeychainService), keychain);
  helper.storePassword(std::string(kBcryptPrefix) + hash, kPasswordAccount);
  notifyPasswordChanged();
}

}  // namespace quorvel
