// The Safari clipper extension's state and its settings in Safari. There is no Safari on Linux:
// the state always reads as unavailable and asking for the settings fails with the same error,
// which the user sees in an alert; the tile and its instructions stay so that the user learns why.
// Main queue only.
#pragma once

#include <string>
#include <string_view>

#include "core/PlatformError.h"

namespace quorvel {

class AlertPresenter;

enum class SafariExtensionStatus { enabled, notEnabled, unavailable };

// "Enabled", "Not enabled yet", "Status unavailable"; hosts show it behind "Safari Extension: ".
std::string_view displayText(SafariExtensionStatus status);

// The desktop colour a host draws that text in: green, or the secondary or tertiary label colour.
enum class SafariExtensionStatusColor { systemGreen, secondaryLabel, tertiaryLabel };
SafariExtensionStatusColor textColor(SafariExtensionStatus status);

namespace SafariExtensionSupport {

inline constexpr std::string_view kExtensionIdentifier = "ch.halvenor.Quorvel.SafariWebExtension";
inline constexpr std::string_view kPreferencesFailureTitle = "Could Not Open Safari Extension Settings";

// What every Safari request fails with here.
PlatformError unavailableError();

// Unavailable at once; the first call of the process writes the failure line.
SafariExtensionStatus currentStatus();
// Logs the request with its trigger, then its failure, and tells the user in an alert.
void openPreferences(std::string_view trigger, AlertPresenter& alerts);

std::string statusReadbackFailureLogMessage(const PlatformError& error);
std::string preferencesOpenFailureLogMessage(const PlatformError& error, std::string_view trigger);
std::string preferencesOpenFailureInformativeText(const PlatformError& error);

}  // namespace SafariExtensionSupport

}  // namespace quorvel
