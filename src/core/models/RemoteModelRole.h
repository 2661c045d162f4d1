// The purpose of one online request, what a catalog entry can do, and which of a Set's two stored
// model choices serves a role. In core/ beside the catalog, which the routers of ai/ and the
// settings both read.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quorvel {

// Which of a Set's two stored choices: automatic (pipeline work, tag consolidation) or manual
// (chat, long summaries). Visited in this order wherever both are.
enum class RemoteModelSelection { automatic, manual };
using RemoteModelSelectionKind = RemoteModelSelection;

inline constexpr std::array<RemoteModelSelection, 2> kAllRemoteModelSelections = {
    RemoteModelSelection::automatic, RemoteModelSelection::manual};

std::string_view toString(RemoteModelSelection selection);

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
std::optional<RemoteModelRole> remoteModelRoleFromString(std::string_view raw);
// Which of the Set's stored choices serves the role: manual for chat, long summaries and the
// temporal-intent reading, automatic for pipeline work and tag consolidation, none for the clean
// reading view, which always uses one fixed model.
std::optional<RemoteModelSelectionKind> selectionKind(RemoteModelRole role);

enum class RemoteModelCapability { citations, reasoning, streaming, largeContext, structuredOutput };

inline constexpr std::array<RemoteModelCapability, 5> kAllRemoteModelCapabilities = {
    RemoteModelCapability::citations, RemoteModelCapability::reasoning, RemoteModelCapability::streaming,
    RemoteModelCapability::largeContext, RemoteModelCapability::structuredOutput};

std::string_view toString(RemoteModelCapability capability);

}  // namespace quorvel
