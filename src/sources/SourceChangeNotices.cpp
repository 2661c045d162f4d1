/*
 * Turns item mutations, indexing phases and changes of the active sources into JSON payloads,
 * posts them through a notification center, and reads such payloads back. Each enum has one name
 * table that serves both directions, so what is posted can be decoded again. Posting an item
 * mutation for a source run first checks the run's token against the namespace and the registry,
 * and a failed check posts nothing. Posting source changes drops blank namespaces, while decoding
 * them rejects the whole event for one blank entry. The functions keep no state of their own; the
 * center, registry and event log come from the caller.
 */
#include "sources/SourceChangeNotices.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

using json = nlohmann::json;

// Read in both directions by toString and itemsMutationReasonFromString, so a name here is part of
// the payload format. A new reason needs a row and a larger array size; without its row it would
// be posted as "delta" and decoded as that.
constexpr std::array<std::pair<ItemsMutationReason, std::string_view>, 7> kReasonNames = {{
    {ItemsMutationReason::delta, "delta"},
    {ItemsMutationReason::reconcile, "reconcile"},
    {ItemsMutationReason::import, "import"},
    {ItemsMutationReason::safetySync, "safetySync"},
    {ItemsMutationReason::manual, "manual"},
    {ItemsMutationReason::reembedReset, "reembedReset"},
    {ItemsMutationReason::noContentFinalized, "noContentFinalized"},
}};

// The same two-way use for change kinds. A kind without a row would be posted as "hydrated".
constexpr std::array<std::pair<ActiveSourcesChangeKind, std::string_view>, 4> kChangeKindNames = {{
    {ActiveSourcesChangeKind::hydrated, "hydrated"},
    {ActiveSourcesChangeKind::refreshed, "refreshed"},
    {ActiveSourcesChangeKind::added, "added"},
    {ActiveSourcesChangeKind::removed, "removed"},
}};

// Joined with the reason's name to label a rejected post, for example
// "items-mutated-notification.reconcile".
constexpr std::string_view kStaleOperationPrefix = "items-mutated-notification.";

// Null means the key is absent; a key holding JSON null still gives a pointer, to that null value.
// The pointer refers into object and is valid only while object lives and the member stays in
// place.
const json* objectMember(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Null both for an absent key and for a value of another type, so callers need a single check. The
// text is not copied.
const std::string* stringMember(const json& object, const char* key) {
  const json* value = objectMember(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// A whole number that fits a signed 64-bit integer; a fraction or a larger value is another type.
std::optional<std::int64_t> integerMember(const json& object, const char* key) {
  const json* value = objectMember(object, key);
  if (!value) return std::nullopt;
  // The unsigned case has to come first, because the library's is_number_integer is also true for
  // unsigned values. Without this step 9223372036854775808, one above the signed maximum, would
  // come out negative instead of giving nothing.
  if (value->is_number_unsigned()) {
    const auto unsignedValue = value->get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(unsignedValue);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// Any number, taken as its unsigned 64-bit value: a negative whole number wraps as its bit
// pattern, a fraction is cut toward zero. A value with no such reading (not finite, beyond the
// 64-bit range) gives nothing rather than an undefined conversion.
std::optional<std::uint64_t> unsignedGenerationMember(const json& object, const char* key) {
  const json* value = objectMember(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // For example, -1 becomes 18446744073709551615. The unsigned case above has already returned, so
  // only signed storage reaches this line.
  if (value->is_number_integer()) return static_cast<std::uint64_t>(value->get<std::int64_t>());
  if (value->is_number_float()) {
    const double number = value->get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    // Both limits are powers of two and therefore exact as doubles. The upper one is excluded,
    // since 2^64 itself does not fit, while -2^63 is accepted below because a signed 64-bit
    // integer can hold it.
    constexpr double kUnsignedLimit = 18446744073709551616.0;  // 2^64
    constexpr double kSignedLimit = 9223372036854775808.0;     // 2^63
    if (number >= 0) {
      if (number >= kUnsignedLimit) return std::nullopt;
      return static_cast<std::uint64_t>(number);
    }
    if (number < -kSignedLimit) return std::nullopt;
    // Converting a negative double straight to an unsigned type is undefined, so it goes through
    // the signed type first: -2.9 is cut to -2, which wraps to 18446744073709551614.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(number));
  }
  return std::nullopt;
}

// The common path of the began, progress and ended notices, which differ only in the name they are
// posted under.
void postIndexingNotice(std::string_view name, const std::optional<std::string>& sourceNamespace,
                        std::string_view currentSetId, platform::NotificationCenter& center) {
  center.post(name, indexingContext(sourceNamespace, currentSetId));
}

}  // namespace

std::string_view toString(ItemsMutationReason reason) {
  for (const auto& [candidate, name] : kReasonNames) {
    if (candidate == reason) return name;
  }
  return "delta";
}

// The match is exact, including case: "safetySync" is found, "safetysync" gives nothing, and the
// decoder then rejects the event.
std::optional<ItemsMutationReason> itemsMutationReasonFromString(std::string_view raw) {
  for (const auto& [reason, name] : kReasonNames) {
    if (name == raw) return reason;
  }
  return std::nullopt;
}

json ItemsMutatedEvent::userInfo() const {
  json info = json::object();
  info["namespace"] = sourceNamespace;
  info["setId"] = setId;
  info["reason"] = std::string(toString(reason));
  info["changedCount"] = changedCount;
  info["requiresSnapshotReload"] = requiresSnapshotReload;
  // The two optional members are left out when empty instead of being written as null, and
  // decodeItemsMutatedEvent reads an absent key back as empty.
  if (sourceId) info["sourceId"] = *sourceId;
  if (sourceLifecycleGeneration) info["sourceLifecycleGeneration"] = *sourceLifecycleGeneration;
  return info;
}

// With a token, the event is posted only if the token belongs to this namespace and the registry
// still counts it as current. Without a token neither check applies, and the event carries no
// source id or generation.
void postItemsMutated(std::string_view sourceNamespace, const std::optional<SourceRunToken>& token,
                      ItemsMutationReason reason, std::int64_t changedCount, bool requiresSnapshotReload,
                      std::string_view currentSetId, SourceLifecycleRegistry& registry,
                      platform::NotificationCenter& center, UIAutomationEventLog& automation) {
  ItemsMutatedEvent event;
  event.sourceNamespace = std::string(sourceNamespace);
  event.reason = reason;
  event.changedCount = changedCount;
  event.requiresSnapshotReload = requiresSnapshotReload;
  if (token) {
    // Compared before the registry is asked, so a token of another source is logged as an error
    // and not noted as a stale run.
    if (token->sourceNamespace != sourceNamespace) {
      LogError("Refusing source mutation notification with mismatched identity sourceId=" +
                   std::to_string(token->sourceId),
               LogCategory::sources);
      return;
    }
    // A run that is no longer current must not announce changes. The rejection is noted with the
    // registry under a label that names the reason, and nothing is recorded or posted.
    if (!registry.isCurrent(*token)) {
      registry.noteStaleRejection(*token, std::string(kStaleOperationPrefix) + std::string(toString(reason)));
      return;
    }
    // The Set that owns the run takes precedence over the current one, so a run owned by Set A
    // still reports A while B is current. The current Set is used only when the token names no
    // owner.
    event.setId = token->owningSetId().value_or(std::string(currentSetId));
    event.sourceId = token->sourceId;
    event.sourceLifecycleGeneration = token->sourceGeneration;
  } else {
    event.setId = std::string(currentSetId);
  }
  postItemsMutated(event, center, automation);
}

// Records and posts the event as it stands, without the token checks of the overload above. The
// automation record holds text only, with the flag as "1" or "0", and leaves out the source id and
// generation.
void postItemsMutated(const ItemsMutatedEvent& event, platform::NotificationCenter& center,
                      UIAutomationEventLog& automation) {
  automation.record(UIAutomationEvent::Kind::itemsMutated,
                    {
                        {"namespace", event.sourceNamespace},
                        {"setId", event.setId},
                        {"reason", std::string(toString(event.reason))},
                        {"changedCount", std::to_string(event.changedCount)},
                        {"requiresSnapshotReload", event.requiresSnapshotReload ? "1" : "0"},
                    });
  center.post(quorvelItemsMutated, event.userInfo());
}

// Gives an event only when all five required members are present with the right type and the
// reason is a known name. A null pointer or a payload that is not an object gives nothing.
std::optional<ItemsMutatedEvent> decodeItemsMutatedEvent(const json* userInfo) {
  if (!userInfo || !userInfo->is_object()) return std::nullopt;
  const std::string* sourceNamespace = stringMember(*userInfo, "namespace");
  const std::string* setId = stringMember(*userInfo, "setId");
  const std::string* reasonText = stringMember(*userInfo, "reason");
  const std::optional<ItemsMutationReason> reason =
      reasonText ? itemsMutationReasonFromString(*reasonText) : std::nullopt;
  const std::optional<std::int64_t> changedCount = integerMember(*userInfo, "changedCount");
  // Fetched as a raw member so that an absent flag and one of another type are both rejected: a
  // number 1 does not count as true.
  const json* reload = objectMember(*userInfo, "requiresSnapshotReload");
  if (!sourceNamespace || !setId || !reason || !changedCount || !reload || !reload->is_boolean()) {
    return std::nullopt;
  }
  ItemsMutatedEvent event;
  event.sourceNamespace = *sourceNamespace;
  event.setId = *setId;
  event.reason = *reason;
  event.changedCount = *changedCount;
  event.requiresSnapshotReload = reload->get<bool>();
  // Optional members are lenient: a missing or unreadable value leaves the field empty, and the
  // event is still returned.
  event.sourceId = integerMember(*userInfo, "sourceId");
  event.sourceLifecycleGeneration = unsignedGenerationMember(*userInfo, "sourceLifecycleGeneration");
  return event;
}

std::optional<ItemsMutatedEvent> decodeItemsMutatedEvent(const platform::Notification& notification) {
  // The pointer needs no check here, since the overload above answers null with nothing.
  return decodeItemsMutatedEvent(notification.payloadAs<json>());
}

json itemDeletedUserInfo(std::string_view itemId, std::string_view filepath,
                         std::string_view sourceNamespace) {
  return json{{"itemId", itemId}, {"filepath", filepath}, {"namespace", sourceNamespace}};
}

// The Set id is written as given, even when empty. The namespace is trimmed and its key left out
// when nothing remains: " mail " is written as "mail", and a blank one gives the same context as
// none.
json indexingContext(const std::optional<std::string>& sourceNamespace, std::string_view currentSetId) {
  json context = json::object();
  context["setId"] = currentSetId;
  if (sourceNamespace) {
    std::string trimmed = trimWhitespaceAndNewlines(*sourceNamespace);
    if (!trimmed.empty()) context["namespace"] = std::move(trimmed);
  }
  return context;
}

void postGlobalIndexingBegan(const std::optional<std::string>& sourceNamespace, std::string_view currentSetId,
                             platform::NotificationCenter& center) {
  postIndexingNotice(quorvelIndexingBegan, sourceNamespace, currentSetId, center);
}

void postGlobalIndexingProgress(const std::optional<std::string>& sourceNamespace,
                                std::string_view currentSetId, platform::NotificationCenter& center) {
  postIndexingNotice(quorvelIndexingProgress, sourceNamespace, currentSetId, center);
}

void postGlobalIndexingEnded(const std::optional<std::string>& sourceNamespace, std::string_view currentSetId,
                             platform::NotificationCenter& center) {
  postIndexingNotice(quorvelIndexingEnded, sourceNamespace, currentSetId, center);
}

// Posted under the same name as ordinary progress, so an observer that ignores the extra key
// handles it like any other progress notice.
void postIndexingProgressLeavingItemsUnchanged(const std::optional<std::string>& sourceNamespace,
                                               std::string_view currentSetId,
                                               platform::NotificationCenter& center) {
  json context = indexingContext(sourceNamespace, currentSetId);
  context[std::string(kIndexingItemsUnchangedKey)] = true;
  center.post(quorvelIndexingProgress, std::move(context));
}

bool indexingProgressLeftItemsUnchanged(const platform::Notification& notification) {
  const json* info = notification.payloadAs<json>();
  if (info == nullptr || !info->is_object()) return false;
  const auto found = info->find(kIndexingItemsUnchangedKey);
  // Only a boolean true counts. Ordinary progress lacks the key and gives false, so by default an
  // observer has to assume that items may have changed.
  return found != info->end() && found->is_boolean() && found->get<bool>();
}

std::string_view toString(ActiveSourcesChangeKind kind) {
  for (const auto& [candidate, name] : kChangeKindNames) {
    if (candidate == kind) return name;
  }
  return "hydrated";
}

std::optional<ActiveSourcesChangeKind> activeSourcesChangeKindFromString(std::string_view raw) {
  for (const auto& [kind, name] : kChangeKindNames) {
    if (name == raw) return kind;
  }
  return std::nullopt;
}

json ActiveSourcesChangeEvent::userInfo() const {
  return json{
      {"changedNamespaces", changedNamespaces}, {"setId", setId}, {"changeKind", toString(changeKind)}};
}

// Decoding is all or nothing: a missing member, an unknown kind, a blank Set id or one bad
// namespace entry rejects the event. An empty namespace array is valid.
std::optional<ActiveSourcesChangeEvent> ActiveSourcesChangeEvent::decode(const json* userInfo) {
  if (!userInfo || !userInfo->is_object()) return std::nullopt;
  const json* namespaces = objectMember(*userInfo, "changedNamespaces");
  const std::string* setId = stringMember(*userInfo, "setId");
  const std::string* kindText = stringMember(*userInfo, "changeKind");
  if (!namespaces || !namespaces->is_array() || !setId || !kindText) return std::nullopt;
  const std::optional<ActiveSourcesChangeKind> kind = activeSourcesChangeKindFromString(*kindText);
  if (!kind) return std::nullopt;

  ActiveSourcesChangeEvent event;
  // Trimmed before the test, so a Set id of spaces alone is rejected just like an empty one.
  event.setId = trimWhitespaceAndNewlines(*setId);
  if (event.setId.empty()) return std::nullopt;
  event.changeKind = *kind;
  event.changedNamespaces.reserve(namespaces->size());
  for (const json& entry : *namespaces) {
    if (!entry.is_string()) return std::nullopt;
    std::string trimmed = trimWhitespaceAndNewlines(entry.get_ref<const std::string&>());
    // Skipping the entry would hide that the list is incomplete, so ["mail", " "] gives no event
    // at all, not one for "mail" alone.
    if (trimmed.empty()) return std::nullopt;
    event.changedNamespaces.push_back(std::move(trimmed));
  }
  return event;
}

std::optional<ActiveSourcesChangeEvent> ActiveSourcesChangeEvent::decode(
    const platform::Notification& notification) {
  return decode(notification.payloadAs<json>());
}

// A blank Set id posts nothing. Blank namespaces are dropped and the others trimmed, which keeps
// the payload acceptable to decode. The event is still posted when no namespace is left, and
// duplicates are kept.
void postActiveSourcesChanged(const std::vector<std::string>& changedNamespaces, std::string_view setId,
                              ActiveSourcesChangeKind changeKind, platform::NotificationCenter& center) {
  ActiveSourcesChangeEvent event;
  event.setId = trimWhitespaceAndNewlines(setId);
  if (event.setId.empty()) return;
  event.changeKind = changeKind;
  for (const std::string& sourceNamespace : changedNamespaces) {
    std::string trimmed = trimWhitespaceAndNewlines(sourceNamespace);
    if (!trimmed.empty()) event.changedNamespaces.push_back(std::move(trimmed));
  }
  center.post(quorvelActiveSourcesChanged, event.userInfo());
}

void postActiveSourcesAdded(const std::vector<std::string>& namespaces, std::string_view setId,
                            platform::NotificationCenter& center) {
  postActiveSourcesChanged(namespaces, setId, ActiveSourcesChangeKind::added, center);
}

void postActiveSourcesRemoved(const std::vector<std::string>& namespaces, std::string_view setId,
                              platform::NotificationCenter& center) {
  postActiveSourcesChanged(namespaces, setId, ActiveSourcesChangeKind::removed, center);
}

void postActiveSourcesHydrated(const std::vector<std::string>& changedNamespaces, std::string_view setId,
                               platform::NotificationCenter& center) {
  postActiveSourcesChanged(changedNamespaces, setId, ActiveSourcesChangeKind::hydrated, center);
}

// Reports the namespaces found in just one of the two sets: {a, b} refreshed to {b, c} gives a and
// c, without telling which came and which went.
void postActiveSourcesRefreshed(const std::set<std::string>& previous, const std::set<std::string>& refreshed,
                                std::string_view setId, platform::NotificationCenter& center) {
  std::vector<std::string> changed;
  // The algorithm needs both ranges sorted by the same order, which std::set provides. Its result
  // is sorted too.
  std::set_symmetric_difference(previous.begin(), previous.end(), refreshed.begin(), refreshed.end(),
                                std::back_inserter(changed));
  // Equal sets give an empty list, and the notice is posted all the same, so observers learn of a
  // refresh that changed no membership.
  postActiveSourcesChanged(changed, setId, ActiveSourcesChangeKind::refreshed, center);
}

}  // namespace quorvel
