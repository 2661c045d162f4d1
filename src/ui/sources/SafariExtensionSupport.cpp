/*
 * Turns a Safari extension status into a label and a label colour, and answers what the status is
 * on Linux. The current status is a constant, and the error that explains it goes through the same
 * log-line builder that callers can use with an error of their own.
 */
#include "ui/sources/SafariExtensionSupport.h"

#include <mutex>

#include "core/LogManager.h"

namespace quorvel {

std::string_view displayText(SafariExtensionStatus status) {
  switch (status) {
    case SafariExtensionStatus::enabled:
      return "Enabled";
    case SafariExtensionStatus::notEnabled:
      return "Not enabled yet";
    case SafariExtensionStatus::unavailable:
      return "Status unavailable";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can still warn when a new status is not handled.
  return "Status unavailable";
}

SafariExtensionStatusColor textColor(SafariExtensionStatus status) {
  switch (status) {
    case SafariExtensionStatus::enabled:
      return SafariExtensionStatusColor::systemGreen;
    case SafariExtensionStatus::notEnabled:
      return SafariExtensionStatusColor::secondaryLabel;
    case SafariExtensionStatus::unavailable:
      return SafariExtensionStatusColor::tertiaryLabel;
  }
  return SafariExtensionStatusColor::tertiaryLabel;
}

namespace SafariExtensionSupport {

namespace {

// The leading space lets the fields be appended straight after the identifier, as in "...
// domain=quorvel.platform.safari code=1 ...".
std::string errorFields(const PlatformError& error) {
  return " domain=" + error.domain + " code=" + std::to_string(error.code) +
         " localizedDescription=" + error.what();
}

}  // namespace

PlatformError unavailableError() {
  return PlatformError("quorvel.platform.safari", 1, "Safari is not available on Linux.");
}

SafariExtensionStatus currentStatus() {
  // The answer never changes within a run, so the reason is written once, not on every reload.
  static std::once_flag reported;
  // Later calls skip the lambda. Had it thrown, the flag would stay unset and the next call would
  // try again.
  std::call_once(reported,
                 [] { LogError(statusReadbackFailureLogMessage(unavailableError()), LogCategory::sources); });
  return SafariExtensionStatus::unavailable;
}

std::string statusReadbackFailureLogMessage(const PlatformError& error) {
  return "Safari extension status unavailable extensionIdentifier=" + std::string(kExtensionIdentifier) +
         errorFields(error);
}

}  // namespace SafariExtensionSupport

}  // namespace quorvel
