// The application-wide notices under which changes to items, indexing, summaries and sources are
// announced on the default notification centre, declared once for every poster and listener. Each
// raw name equals its declared name. Payloads, where there are any, are JSON objects whose keys are
// listed beside each name; the source coordinator's records of them live in
// sources/SourceChangeNotices.h.
#pragma once

#include <string_view>

namespace quorvel {

// A title reached an item: "itemId" (row id), "filepath", and "title" or, from the pipeline's title
// stage, "processingGeneration".
inline constexpr std::string_view quorvelDidUpdateModelTitle = "quorvelDidUpdateModelTitle";
// A short summary was stored: "itemId", "filepath", "namespace", "hasSummary", "lang".
inline constexpr std::string_view quorvelNoteSummaryUpdated = "quorvelNoteSummaryUpdated";
// An item's tags changed: "itemId", "filepath", "tags" (text list).
inline constexpr std::string_view quorvelNoteTagsUpdated = "quorvelNoteTagsUpdated";
// The pipeline's summary and tag stages finished an item: "itemId", "filepath", "processingGeneration".
inline constexpr std::string_view quorvelDidUpdateSummary = "quorvelDidUpdateSummary";
inline constexpr std::string_view quorvelDidUpdateTags = "quorvelDidUpdateTags";
// Index work began, made progress or ended: "setId" (the current Set), and "namespace" when it
// concerns one source.
inline constexpr std::string_view quorvelIndexingBegan = "quorvelIndexingBegan";
inline constexpr std::string_view quorvelIndexingEnded = "quorvelIndexingEnded";
inline constexpr std::string_view quorvelIndexingProgress = "quorvelIndexingProgress";
// An index session of one source started (or resumed) or was finalised: "namespace".
inline constexpr std::string_view quorvelSourceIndexingBegan = "quorvelSourceIndexingBegan";
inline constexpr std::string_view quorvelSourceIndexingEnded = "quorvelSourceIndexingEnded";
// A source that waited for its activation index is indexed and still active: "namespace".
inline constexpr std::string_view quorvelSourceActivated = "quorvelSourceActivated";
// Summary work started and ended; no payload.
inline constexpr std::string_view quorvelSummaryWorkBegan = "quorvelSummaryWorkBegan";
inline constexpr std::string_view quorvelSummaryWorkEnded = "quorvelSummaryWorkEnded";
// No language-model work is left; no payload.
inline constexpr std::string_view quorvelTitleQueueIdle = "quorvelTitleQueueIdle";
// The active sources changed: "changedNamespaces", "setId", "changeKind".
inline constexpr std::string_view quorvelActiveSourcesChanged = "quorvelActiveSourcesChanged";
// One item was removed: "itemId", "filepath", "namespace"; from the timeline: "deletedItems", a list
// of such objects.
inline constexpr std::string_view quorvelItemDeleted = "quorvelItemDeleted";
// The pipeline finished its work on an item: "itemId", "processingGeneration".
inline constexpr std::string_view quorvelItemProcessingComplete = "quorvelItemProcessingComplete";
// Items were added, changed or removed: "namespace", "setId", "reason", "changedCount",
// "requiresSnapshotReload", and when known "sourceId" and "sourceLifecycleGeneration".
inline constexpr std::string_view quorvelItemsMutated = "quorvelItemsMutated";
// The Feedbin watcher stored a new configuration (no payload) or a sync failed ("error"); the
// notice's object is the Feedbin source's namespace.
inline constexpr std::string_view quorvelFeedbinConfigUpdated = "quorvelFeedbinConfigUpdated";
inline constexpr std::string_view quorvelFeedbinSyncFailed = "quorvelFeedbinSyncFailed";

// The timeline's scrolling began (its first active scroll lease) and ended (its last one released);
// no payload.
inline constexpr std::string_view quorvelScrollingBegan = "quorvelScrollingBegan";
inline constexpr std::string_view quorvelScrollingEnded = "quorvelScrollingEnded";

// The pipeline changed an item's processing state; its JSON payload names the item under "itemId".
inline constexpr std::string_view quorvelItemProcessingStateChanged = "quorvelItemProcessingStateChanged";

}  // namespace quorvel
