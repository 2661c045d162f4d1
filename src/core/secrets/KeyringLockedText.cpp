/*
 * Builds the sentences shown for a locked keyring and recognises the two statuses that stand for
 * it. The read and store forms share keyringLockedText, so the wording is kept in one place. The
 * pieces are inserted as given: then must continue the sentence and bring no final period.
 */
#include "core/secrets/KeyringLockedText.h"

#include "core/secrets/KeychainHelper.h"

namespace quorvel {

bool isKeyringLockedStatus(platform::KeychainStatus status) {
  return status == platform::kKeychainUserCanceled || status == platform::kKeychainInteractionNotAllowed;
}

std::string keyringLockedText(std::string_view what, std::string_view failed, std::string_view then) {
  return "The keyring is locked, so " + std::string(what) + " could not be " + std::string(failed) +
         ". Unlock it (your desktop's passwords and keys manager does, or logging in again), then " +
         std::string(then) + ".";
}

std::string keyringLockedReadText(std::string_view what, std::string_view then) {
  return keyringLockedText(what, "read", then);
}

std::optional<std::string> keyringLockedStoreFailureText(const std::exception_ptr& error,
                                                         std::string_view what, std::string_view then) {
  // rethrow_exception requires a non-null pointer.
  if (!error) return std::nullopt;
  try {
    // Rethrowing gives access to the type of the stored exception. A keyring error of another kind
    // and any foreign exception both end in the empty result below.
    std::rethrow_exception(error);
  } catch (const KeychainHelperError& failure) {
    if (failure.kind() == KeychainHelperErrorKind::unexpectedStatus &&
        isKeyringLockedStatus(failure.status()))
      return keyringLockedText(what, "stored", then);
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace quorvel
