/*
 * Works out the update feed address and public key from the settings and the build's values, and
 * turns an updater's callbacks into log lines. The config functions hold no state; the overloads
 * without arguments pass in the main build info and the standard settings. The delegate resolves
 * the feed through the same config function at each call and caches nothing.
 */
#include "core/shell/SoftwareUpdate.h"

#include <cmath>
#include <limits>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// A feed must be an absolute address; a bare word parses as a relative reference and would
// only make the updater fail later.
std::optional<Url> parsedFeedURL(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || !url->components().scheme || url->components().scheme->empty()) return std::nullopt;
  return url;
}

// Whole seconds, the fraction dropped; a delay too large to count stays at the largest count.
std::int64_t wholeSeconds(double seconds) {
  // NaN compares false with both limits below, so without this test it would reach the cast, which
  // is undefined for it.
  if (std::isnan(seconds)) return 0;
  // Just under 2^63 (about 9.223e18), so every double that passes both tests fits the integer
  // type.
  constexpr double kLimit = 9.2e18;
  if (seconds >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (seconds <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  // The cast drops the fraction toward zero: 59.9 gives 59 and -0.5 gives 0.
  return static_cast<std::int64_t>(seconds);
}

}  // namespace

std::optional<Url> SoftwareUpdateConfig::resolvedFeedURL(const BuildInfo& info,
                                                         const platform::UserDefaults& defaults) {
  // An override that is blank or does not parse as an absolute address falls through to the
  // build's feed; it does not switch updates off.
  if (auto override = defaults.string(kFeedUrlOverrideKey)) {
    const std::string trimmed = trimWhitespaceAndNewlines(*override);
    if (!trimmed.empty()) {
      if (auto url = parsedFeedURL(trimmed)) return url;
    }
  }
  auto feed = info.configuredString(BuildInfo::kUpdateFeedUrlKey, BuildInfo::kUpdateFeedUrlPlaceholder);
  if (!feed) return std::nullopt;
  return parsedFeedURL(*feed);
}

std::optional<Url> SoftwareUpdateConfig::resolvedFeedURL() {
  return resolvedFeedURL(BuildInfo::main(), platform::UserDefaults::standard());
}

std::optional<std::string> SoftwareUpdateConfig::resolvedPublicKey(const BuildInfo& info) {
  return info.configuredString(BuildInfo::kUpdatePublicKeyKey, BuildInfo::kUpdatePublicKeyPlaceholder);
}

bool SoftwareUpdateConfig::isConfigured(const BuildInfo& info, const platform::UserDefaults& defaults) {
  // Both must resolve: a feed address without a public key counts as not configured.
  return resolvedPublicKey(info).has_value() && resolvedFeedURL(info, defaults).has_value();
}

bool SoftwareUpdateConfig::isConfigured() {
  return isConfigured(BuildInfo::main(), platform::UserDefaults::standard());
}

SoftwareUpdateDelegate::SoftwareUpdateDelegate(BuildInfo info, const platform::UserDefaults& defaults)
    : info_(std::move(info)), defaults_(defaults) {}

SoftwareUpdateDelegate::SoftwareUpdateDelegate()
    : SoftwareUpdateDelegate(BuildInfo::main(), platform::UserDefaults::standard()) {}

std::optional<std::string> SoftwareUpdateDelegate::feedURLString() const {
  auto url = SoftwareUpdateConfig::resolvedFeedURL(info_, defaults_);
  if (!url) return std::nullopt;
  return url->absoluteString();
}

void SoftwareUpdateDelegate::willScheduleUpdateCheck(double delaySeconds) const {
  LogInfo(std::string(kLogPrefix) + "scheduled next update check in " +
              std::to_string(wholeSeconds(delaySeconds)) + "s.",
          LogCategory::startup);
}

void SoftwareUpdateDelegate::didAbort(std::string_view errorDescription) const {
  LogError(std::string(kLogPrefix) + "update check aborted: " + std::string(errorDescription),
           LogCategory::startup);
}

void SoftwareUpdateDelegate::didFinishUpdateCycle(SoftwareUpdateCheckKind kind,
                                                  std::optional<std::string_view> errorDescription) const {
  // The parenthesis opened here is closed by whichever branch follows, so a user check without an
  // error logs "update check finished (user).".
  std::string message = std::string(kLogPrefix) + "update check finished (" + label(kind);
  if (errorDescription) {
    message += ") with error: ";
    message += *errorDescription;
  } else {
    message += ").";
  }
  LogInfo(message, LogCategory::startup);
}

std::string SoftwareUpdateDelegate::label(SoftwareUpdateCheckKind kind) {
  switch (kind) {
    case SoftwareUpdateCheckKind::user:
      return "user";
    case SoftwareUpdateCheckKind::background:
      return "background";
    case SoftwareUpdateCheckKind::probe:
      return "probe";
  }
  // Reached by numbers outside the enumerators, which the enum's fixed underlying type can hold: 7
  // gives "unknown:7".
  return "unknown:" + std::to_string(static_cast<std::int64_t>(kind));
}

}  // namespace quorvel
