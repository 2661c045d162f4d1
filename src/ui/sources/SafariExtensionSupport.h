// The Safari clipper extension's state. There is no Safari on Linux: the state always reads as
// unavailable; the tile and its instructions stay so that the user learns why. Main queue only.
#pragma once

#include <string>
#include <string_view>

#include "core/PlatformError.h"

namespace quorvel {

enum class SafariExtensionStatus { enabled, notEnabled, unavailable };

// "Enabled", "Not enabled yet", "Status unavailable"; hosts show it behind "Safari Extension: ".
std::string_view displayText(SafariExtensionStatus status);

// The desktop colour a host draws that text in: green, or the secondary or tertiary label colour.
enum class SafariExtensionStatusColor { systemGreen, secondaryLabel, tertiaryLabel };
SafariExtensionStatusColor textColor(SafariExtensionStatus status);

namespace SafariExtensionSupport {

inline constexpr std::string_view kExtensionIdentifier = "ch.halvenor.Quorvel.SafariWebExtension";

// What reading Safari's state fails with here.
PlatformError unavailableError();

// Unavailable at once; the first call of the process writes the failure line.
SafariExtensionStatus currentStatus();

std::string statusReadbackFailureLogMessage(const PlatformError& error);

}  // namespace SafariExtensionSupport

}  // namespace quorvel
