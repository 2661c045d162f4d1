#include "core/secrets/KeyringLockedText.h"

namespace quorvel {

bool isKeyringLockedStatus(platform::KeychainStatus status) {
  return status == platform::kKeychainUserCanceled || status == platform::kKeychainInteractionNotAllowed;
}

std::string keyringLockedReadText(std::string_view what, std::string_view then) {
  return "The keyring is locked, so " + std::string(what) +
         " could not be read. Unlock it (your desktop's passwords and keys manager does, or logging in "
         "again), then " +
         std::string(then) + ".";
}

}  // namespace quorvel
