// What tells the user that the keyring refused to give up a secret: it is locked, and its unlock
// prompt was declined (or could not be shown). The status bar, the AI pane, the web server's password
// and the feed service's sync say so in these words instead of reporting the secret as missing, or
// a store that failed as a numbered keyring error.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Keychain.h"

namespace quorvel {

// The title of an alert that says so.
inline constexpr std::string_view kKeyringLockedTitle = "Keyring locked";

// Whether a keyring's status is its refusal while locked: the user declined its unlock prompt, or
// the caller could not be asked.
bool isKeyringLockedStatus(platform::KeychainStatus status);

// "The keyring is locked, so <what> could not be <failed>. Unlock it (…), then <then>."
std::string keyringLockedText(std::string_view what, std::string_view failed, std::string_view then);
// The same for a read: "… could not be read. …".
std::string keyringLockedReadText(std::string_view what, std::string_view then);
// The same for a store ("… could not be stored. …") when error is the keyring's refusal while
// locked; nothing for any other error, which keeps its own words.
std::optional<std::string> keyringLockedStoreFailureText(const std::exception_ptr& error,
                                                         std::string_view what, std::string_view then);

}  // namespace quorvel
