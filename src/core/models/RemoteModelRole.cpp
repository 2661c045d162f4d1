/*
 * Maps roles and capabilities to their text names, reads role names back, and assigns each role to
 * one of the two stored choices or to none. Reading a name searches kAllRemoteModelRoles with
 * rawValue(), so the two directions cannot disagree on spelling. A new role therefore needs its
 * case here and its entry in that array.
 */
#include "core/models/RemoteModelRole.h"

namespace quorvel {

std::string_view rawValue(RemoteModelRole role) {
  switch (role) {
    case RemoteModelRole::chat:
      return "chat";
    case RemoteModelRole::longSummary:
      return "longSummary";
    case RemoteModelRole::microSummary:
      return "microSummary";
    case RemoteModelRole::aiTitle:
      return "aiTitle";
    case RemoteModelRole::aiTags:
      return "aiTags";
    case RemoteModelRole::tagConsolidation:
      return "tagConsolidation";
    case RemoteModelRole::chatTemporalIntent:
      return "chatTemporalIntent";
    case RemoteModelRole::htmlCleanView:
      return "htmlCleanView";
  }
  // Reached only by a value outside the enumerators; the switch has no default label, so compilers
  // can warn about an unhandled role.
  return "chat";
}

std::string_view toString(RemoteModelRole role) { return rawValue(role); }

std::optional<RemoteModelRole> remoteModelRoleFromRawValue(std::string_view raw) {
  for (RemoteModelRole role : kAllRemoteModelRoles) {
    // The comparison is exact and case-sensitive: "aiTags" is found, "aitags" or " aiTags" gives
    // nothing.
    if (rawValue(role) == raw) return role;
  }
  return std::nullopt;
}

std::optional<RemoteModelRole> remoteModelRoleFromString(std::string_view raw) {
  return remoteModelRoleFromRawValue(raw);
}

// Roles of one kind share one stored value, so moving a role to the other group changes both the
// key it is read from and its default.
std::optional<RemoteModelSelectionKind> selectionKind(RemoteModelRole role) {
  switch (role) {
    case RemoteModelRole::chat:
    case RemoteModelRole::longSummary:
    case RemoteModelRole::chatTemporalIntent:
      return RemoteModelSelectionKind::manual;
    case RemoteModelRole::microSummary:
    case RemoteModelRole::aiTitle:
    case RemoteModelRole::aiTags:
    case RemoteModelRole::tagConsolidation:
      return RemoteModelSelectionKind::automatic;
    case RemoteModelRole::htmlCleanView:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string_view toString(RemoteModelCapability capability) {
  switch (capability) {
    case RemoteModelCapability::citations:
      return "citations";
    case RemoteModelCapability::reasoning:
      return "reasoning";
    case RemoteModelCapability::streaming:
      return "streaming";
    case RemoteModelCapability::largeContext:
      return "largeContext";
    case RemoteModelCapability::structuredOutput:
      return "structuredOutput";
  }
  return "citations";
}

}  // namespace quorvel
