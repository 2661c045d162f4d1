/*
 * Builds the refusal text once, at construction, from the kind and the optional Set name, so
 * what() and the stored fields describe the same case.
 */
#include "sources/feedbin/FeedbinSetupError.h"

#include <utility>

#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

constexpr std::string_view kMissingCredentials = "Enter both email and password to add Feedbin.";
// The two halves carry the curly quotes themselves, so the name goes in bare: Work gives “Work”.
constexpr std::string_view kOwnedBySetPrefix = "A Feedbin source already belongs to the Set “";
constexpr std::string_view kOwnedBySetSuffix = "”. Remove it there before adding it again.";
constexpr std::string_view kOnlyOne =
    "Only one Feedbin source is supported. Remove the existing Feedbin entry first.";

}  // namespace

// The base is initialized first, so the text copies the name before the last initializer moves it
// away.
FeedbinSetupError::FeedbinSetupError(Kind kind, std::optional<std::string> ownerSetName)
    : std::runtime_error(errorDescription(kind, ownerSetName)),
      kind_(kind),
      ownerSetName_(std::move(ownerSetName)) {}

FeedbinSetupError FeedbinSetupError::alreadyExists(std::optional<std::string> ownerSetName) {
  return FeedbinSetupError(Kind::alreadyExists, std::move(ownerSetName));
}

FeedbinSetupError FeedbinSetupError::missingCredentials() {
  return FeedbinSetupError(Kind::missingCredentials, std::nullopt);
}

std::string FeedbinSetupError::errorDescription(Kind kind, const std::optional<std::string>& ownerSetName) {
  if (kind == Kind::missingCredentials) return std::string(kMissingCredentials);
  // No name and a blank one both fall through to the general text, which avoids showing empty
  // quotes.
  if (ownerSetName && !isBlank(*ownerSetName)) {
    return std::string(kOwnedBySetPrefix) + *ownerSetName + std::string(kOwnedBySetSuffix);
  }
  return std::string(kOnlyOne);
}

}  // namespace quorvel
