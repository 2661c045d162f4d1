// The purpose of one online request and what a catalog entry can do. Every request names a role;
// the role decides which of the Set's two stored model choices serves it. In core/ beside the
// catalog, which the routers of ai/ and the settings both read.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/RemoteModelOption.h"

namespace quorvel {

// Raw values are the case names.
enum class RemoteModelRole {
  chat,
  longSummary,
  microSummary,
  aiTitle,
  aiTags,
  tagConsolidation,
  chatTemporalIntent,
  htmlCleanView,
};

inline constexpr std::array<RemoteModelRole, 8> kAllRemoteModelRoles = {
    RemoteModelRole::chat,
    RemoteModelRole::longSummary,
    RemoteModelRole::microSummary,
    RemoteModelRole::aiTitle,
    RemoteModelRole::aiTags,
    RemoteModelRole::tagConsolidation,
    RemoteModelRole::chatTemporalIntent,
    RemoteModelRole::htmlCleanView,
};

std::string_view rawValue(RemoteModelRole role);
std::string_view toString(RemoteModelRole role);
// Exactly the eight case names; nothing for any other text.
std::optional<RemoteModelRole> remoteModelRoleFromRawValue(std::string_view raw);
// Which of the Set's stored choices serves the role: manual for chat, long summaries and the
// temporal-intent reading, automatic for pipeline work and tag consolidation, none for the clean
// reading view, which always uses one fixed model.
std::optional<RemoteModelSelectionKind> selectionKind(RemoteModelRole role);

enum class RemoteModelCapability { citations, reasoning, streaming, largeContext, structuredOutput };

std::string_view toString(RemoteModelCapability capability);

}  // namespace quorvel
