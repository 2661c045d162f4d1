// How changes to a source's items and to the active source set are announced on the notification
// centre, and how readers get them back: the items-mutated payload with its reasons, the checked
// writer that refuses notices of a source's outdated incarnation, the item-deleted and indexing
// payloads and the active-sources notice with its shorthands. Free functions, so the source
// coordinator and the other writers of items use them without owning anything; each takes the
// notification centre, lifecycle registry and automation log it needs (the shared ones by default).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/UIAutomationEventLog.h"
#include "database/ItemNotifications.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

// The notice names are declared once, in database/ItemNotifications.h. Here: the payloads of
// quorvelActiveSourcesChanged (ActiveSourcesChangeEvent::userInfo()), quorvelItemDeleted
// (itemDeletedUserInfo) and the indexing notices (indexingContext).

// Why a source's items changed; the raw value is the case name.
enum class ItemsMutationReason : std::uint8_t {
  delta,
  reconcile,
  import,
  safetySync,
  manual,
  reembedReset,
  noContentFinalized,
};

std::string_view toString(ItemsMutationReason reason);
// Exactly one of the raw values; any other text (other case, white space) gives nothing.
std::optional<ItemsMutationReason> itemsMutationReasonFromString(std::string_view raw);

// The payload of quorvelItemsMutated.
struct ItemsMutatedEvent {
  // Namespace of the source whose items changed.
  std::string sourceNamespace;
  // The Set that owns the source.
  std::string setId;
  // Both present only when the writer had a run token.
  std::optional<std::int64_t> sourceId;
  std::optional<std::uint64_t> sourceLifecycleGeneration;
  ItemsMutationReason reason = ItemsMutationReason::delta;
  std::int64_t changedCount = 0;
  bool requiresSnapshotReload = false;

  bool operator==(const ItemsMutatedEvent&) const = default;

  // The notice's user info; "sourceId" and "sourceLifecycleGeneration" are left out, not nulled,
  // when absent.
  nlohmann::json userInfo() const;
};

// The checked writer of the source coordinator (main queue). With a token of another namespace
// it logs the refusal and posts nothing; with a stale token it notes the rejection with the
// registry under "items-mutated-notification.<reason>" and posts nothing. The Set id is the
// token's owning Set, or currentSetId for a token without one and for no token at all.
void postItemsMutated(std::string_view sourceNamespace, const std::optional<SourceRunToken>& token,
                      ItemsMutationReason reason, std::int64_t changedCount, bool requiresSnapshotReload,
                      std::string_view currentSetId,
                      SourceLifecycleRegistry& registry = SourceLifecycleRegistry::shared(),
                      platform::NotificationCenter& center = platform::NotificationCenter::shared(),
                      UIAutomationEventLog& automation = UIAutomationEventLog::shared());

// Records the automation event (kind itemsMutated) and posts quorvelItemsMutated on the caller's
// thread. Writers outside the coordinator call this one directly.
void postItemsMutated(const ItemsMutatedEvent& event,
                      platform::NotificationCenter& center = platform::NotificationCenter::shared(),
                      UIAutomationEventLog& automation = UIAutomationEventLog::shared());

// The one reader. Nothing when the user info is absent or a required key is missing or of another
// type; texts are taken as they are, untrimmed.
std::optional<ItemsMutatedEvent> decodeItemsMutatedEvent(const nlohmann::json* userInfo);
std::optional<ItemsMutatedEvent> decodeItemsMutatedEvent(const platform::Notification& notification);

// {"itemId", "filepath", "namespace"}; posted once per deleted item.
nlohmann::json itemDeletedUserInfo(std::string_view itemId, std::string_view filepath,
                                   std::string_view sourceNamespace);

// {"setId": currentSetId}, plus "namespace" trimmed when one is given and not blank.
nlohmann::json indexingContext(const std::optional<std::string>& sourceNamespace,
                               std::string_view currentSetId);

// Post quorvelIndexingBegan, quorvelIndexingProgress or quorvelIndexingEnded with indexingContext.
void postGlobalIndexingBegan(const std::optional<std::string>& sourceNamespace, std::string_view currentSetId,
                             platform::NotificationCenter& center = platform::NotificationCenter::shared());
void postGlobalIndexingProgress(
    const std::optional<std::string>& sourceNamespace, std::string_view currentSetId,
    platform::NotificationCenter& center = platform::NotificationCenter::shared());
void postGlobalIndexingEnded(const std::optional<std::string>& sourceNamespace, std::string_view currentSetId,
                             platform::NotificationCenter& center = platform::NotificationCenter::shared());

// A progress notice of a step that stored, changed and removed no item (a batch of a session whose
// items were stored, and announced, as the session was prepared) says so with this key, true: the
// timeline then has no row to add and no library to build again.
inline constexpr std::string_view kIndexingItemsUnchangedKey = "itemsUnchanged";
// quorvelIndexingProgress with indexingContext and kIndexingItemsUnchangedKey true.
void postIndexingProgressLeavingItemsUnchanged(const std::optional<std::string>& sourceNamespace,
                                               std::string_view currentSetId,
                                               platform::NotificationCenter& center);
// Whether a progress notice says its step left the items as they were; any other payload may
// have changed them.
bool indexingProgressLeftItemsUnchanged(const platform::Notification& notification);

// How the active set changed; the raw value is the case name.
enum class ActiveSourcesChangeKind : std::uint8_t { hydrated, refreshed, added, removed };

std::string_view toString(ActiveSourcesChangeKind kind);
std::optional<ActiveSourcesChangeKind> activeSourcesChangeKindFromString(std::string_view raw);

// The payload of quorvelActiveSourcesChanged.
struct ActiveSourcesChangeEvent {
  std::vector<std::string> changedNamespaces;
  std::string setId;
  ActiveSourcesChangeKind changeKind = ActiveSourcesChangeKind::hydrated;

  bool operator==(const ActiveSourcesChangeEvent&) const = default;

  // Exactly {"changedNamespaces", "setId", "changeKind"}.
  nlohmann::json userInfo() const;
  // Nothing when the user info is absent or malformed, when the trimmed Set id is empty or when a
  // namespace is blank; otherwise the trimmed values in their order. No namespaces is valid.
  static std::optional<ActiveSourcesChangeEvent> decode(const nlohmann::json* userInfo);
  static std::optional<ActiveSourcesChangeEvent> decode(const platform::Notification& notification);
};

// Trims the Set id and posts nothing when it is blank; trims the namespaces and drops the blank
// ones, keeping their order.
void postActiveSourcesChanged(const std::vector<std::string>& changedNamespaces, std::string_view setId,
                              ActiveSourcesChangeKind changeKind,
                              platform::NotificationCenter& center = platform::NotificationCenter::shared());
void postActiveSourcesAdded(const std::vector<std::string>& namespaces, std::string_view setId,
                            platform::NotificationCenter& center = platform::NotificationCenter::shared());
void postActiveSourcesRemoved(const std::vector<std::string>& namespaces, std::string_view setId,
                              platform::NotificationCenter& center = platform::NotificationCenter::shared());
void postActiveSourcesHydrated(const std::vector<std::string>& changedNamespaces, std::string_view setId,
                               platform::NotificationCenter& center = platform::NotificationCenter::shared());
// The namespaces in exactly one of the two sets, ascending, with the kind refreshed.
void postActiveSourcesRefreshed(
    const std::set<std::string>& previous, const std::set<std::string>& refreshed, std::string_view setId,
    platform::NotificationCenter& center = platform::NotificationCenter::shared());

}  // namespace quorvel
