/*
 * Turns the status codes of the platform keychain into typed errors and requires secrets to be
 * UTF-8 in both directions. KeychainHelper makes the calls and throws KeychainHelperError;
 * KeychainReadOutcome::of goes the other way and folds a throwing read into a value that can be
 * kept and handed on. A session without a keyring service counts as empty for reads and deletes,
 * but as a failure for stores.
 */
#include "core/secrets/KeychainHelper.h"

#include <unicode/utf8.h>

#include <exception>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

constexpr std::string_view kEncodingFailedDescription = "Failed to encode secret for storage.";
constexpr std::string_view kItemNotFoundDescription = "No keyring item found for the requested account.";

std::string unexpectedStatusDescription(platform::KeychainStatus status) {
  std::string text = "Keyring error (" + std::to_string(status) + ")";
  if (auto message = platform::keychainStatusMessage(status)) text += ": " + std::string(*message);
  return text;
}

}  // namespace

std::string_view toString(KeychainHelperErrorKind kind) {
  switch (kind) {
    case KeychainHelperErrorKind::unexpectedStatus:
      return "unexpectedStatus";
    case KeychainHelperErrorKind::encodingFailed:
      return "encodingFailed";
    case KeychainHelperErrorKind::itemNotFound:
      return "itemNotFound";
  }
  return "unexpectedStatus";
}

KeychainHelperError::KeychainHelperError(KeychainHelperErrorKind kind, platform::KeychainStatus status,
                                         const std::string& description)
    : std::runtime_error(description), kind_(kind), status_(status) {}

KeychainHelperError KeychainHelperError::unexpectedStatus(platform::KeychainStatus status) {
  return {KeychainHelperErrorKind::unexpectedStatus, status, unexpectedStatusDescription(status)};
}

KeychainHelperError KeychainHelperError::encodingFailed() {
  return {KeychainHelperErrorKind::encodingFailed, 0, std::string(kEncodingFailedDescription)};
}

KeychainHelperError KeychainHelperError::itemNotFound() {
  return {KeychainHelperErrorKind::itemNotFound, 0, std::string(kItemNotFoundDescription)};
}

// Runs read at once on the calling thread. Errors derived from std::exception become outcomes;
// anything else thrown passes through.
KeychainReadOutcome KeychainReadOutcome::of(const std::function<std::string()>& read) {
  try {
    return {Kind::found, read(), platform::kKeychainSuccess};
  } catch (const KeychainHelperError& error) {
    // A default outcome already means absent.
    if (error.kind() == KeychainHelperErrorKind::itemNotFound) return {};
    // Only unexpectedStatus carries a real keychain status. The remaining kind, encodingFailed,
    // holds 0, so an internal error status takes its place in the refusal.
    const platform::KeychainStatus status = error.kind() == KeychainHelperErrorKind::unexpectedStatus
                                                ? error.status()
                                                : platform::kKeychainInternalComponent;
    return {Kind::refused, {}, status};
  } catch (const std::exception&) {
    return {Kind::refused, {}, platform::kKeychainInternalComponent};
  }
}

// This default has no memory, so it blocks for the read and returns a value each time.
std::optional<KeychainReadOutcome> OpenRouterAPIKeyKeychainStore::knownRead(std::string_view account) const {
  return KeychainReadOutcome::of([&] { return readPassword(account); });
}

void OpenRouterAPIKeyKeychainStore::whenRead(std::string_view account,
                                             std::function<void(const KeychainReadOutcome&)> done) const {
  // Here done runs before this call returns and on the same thread, so the caller must not hold a
  // lock that done needs.
  done(KeychainReadOutcome::of([&] { return readPassword(account); }));
}

KeychainHelper::KeychainHelper(std::string service, platform::Keychain& keychain)
    : service_(std::move(service)), keychain_(keychain) {}

void KeychainHelper::reportUnavailable() const {
  // The keychain, not the helper, remembers that the warning was given, so helpers sharing a
  // keychain share one warning.
  if (keychain_.firstUnavailableReport()) LogWarning(kUnavailableWarning, LogCategory::startup);
}

std::string KeychainHelper::readPassword(std::string_view account) const {
  auto result = keychain_.copyPassword(service_, account);
  if (result.status == platform::kKeychainNotAvailable) {
    // Without a Secret Service nothing can have been stored: the same as a missing item.
    reportUnavailable();
    throw KeychainHelperError::itemNotFound();
  }
  if (result.status == platform::kKeychainItemNotFound) throw KeychainHelperError::itemNotFound();
  if (result.status != platform::kKeychainSuccess) throw KeychainHelperError::unexpectedStatus(result.status);
  // Success without data is reported like undecodable data; testing it first also guards the
  // dereference.
  if (!result.data || !isValidUtf8(*result.data)) throw KeychainHelperError::encodingFailed();
  // The text is part of result, which a plain return would copy, so it is moved out explicitly.
  return std::move(*result.data);
}

void KeychainHelper::storePassword(std::string_view secret, std::string_view account) const {
  // Checked before the keychain is touched, so a rejected secret leaves the existing item as it
  // was.
  if (!isValidUtf8(secret)) throw KeychainHelperError::encodingFailed();
  // Update comes first and add runs only when there was no item; the add's status then replaces
  // the update's, so the tests below judge the call that ran last.
  platform::KeychainStatus status = keychain_.updatePassword(service_, account, secret);
  if (status == platform::kKeychainItemNotFound) status = keychain_.addPassword(service_, account, secret);
  if (status == platform::kKeychainSuccess) return;
  // Unlike a read, a store cannot treat a missing service as harmless, since the secret would be
  // silently lost: it warns and still throws.
  if (status == platform::kKeychainNotAvailable) reportUnavailable();
  throw KeychainHelperError::unexpectedStatus(status);
}

void KeychainHelper::deletePassword(std::string_view account) const {
  const platform::KeychainStatus status = keychain_.deletePassword(service_, account);
  // A missing item means the wanted state is already reached.
  if (status == platform::kKeychainSuccess || status == platform::kKeychainItemNotFound) return;
  if (status == platform::kKeychainNotAvailable) {
    reportUnavailable();
    return;
  }
  throw KeychainHelperError::unexpectedStatus(status);
}

}  // namespace quorvel
