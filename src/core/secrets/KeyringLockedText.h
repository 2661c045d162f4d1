// What tells the user that the keyring refused to give up a secret: it is locked, and its unlock
// prompt was declined (or could not be shown). The status bar, the AI pane and the web server's
// password read say so in these words instead of reporting the secret as missing.
#pragma once

#include <string>
#include <string_view>

#include "platform/Keychain.h"

namespace quorvel {

// Whether a keyring's status is its refusal while locked: the user declined its unlock prompt, or
// the caller could not be asked.
bool isKeyringLockedStatus(platform::KeychainStatus status);

// "The keyring is locked, so <what> could not be read. Unlock it (…), then <then>."
std::string keyringLockedReadText(std::string_view what, std::string_view then);

}  // namespace quorvel
