// The values the timeline table's coordinator speaks in: its tuning, the per-row caches, the
// presentation contexts, what reloads and snapshot applications carry, the host's callbacks and the
// options it is made with. FlatTimelineTableCoordinator inherits them, so they are named through it
// (FlatTimelineTableCoordinator::Options); they live apart to keep the coordinator's own header
// about its operations and state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "database/ItemHeader.h"
#include "knowledge/SelectionModel.h"
#include "search/SearchQuery.h"
#include "search/SearchResults.h"
#include "sources/export/DragCombinedExport.h"
#include "ui/timeline/FlatTimelineSnapshot.h"
#include "ui/timeline/QuickLookPresenting.h"
#include "ui/timeline/ScrollStateController.h"
#include "ui/timeline/TimelineQuery.h"
#include "ui/timeline/TimelineSnapshotBuilder.h"

namespace quorvel {

class DateStringCache;
class LogManager;
class SourcesDatabase;
class TimelineDragOutFiles;
class UIAutomationEventLog;

namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class SignpostLog;
class Timer;
class UserDefaults;
}  // namespace platform

struct FlatTimelineTableCoordinatorTypes {
  // What asked for a whole-library build; the automation log's timelineReload events name it, so
  // that a profile can tell which notices still cost builds.
  enum class ReloadReason {
    request,
    bootstrap,
    sources,
    aiTitles,
    dateFormat,
    itemsMutated,
    indexingEnded,
    indexingProgress,
    sourceActivated,
    presentation,
    restoreReconcile,
    stale,
  };

  // ---- Tuning ----

  // The usual settle delay of a reload.
  static constexpr std::uint64_t kSettleDebounceNanoseconds = 120'000'000;
  // Far rows are reloaded this many per turn of the main queue.
  static constexpr std::size_t kReloadBatchSize = 250;
  // After a removal of deleted items' rows, the next waits this many times as long as it took.
  static constexpr int kDeletionPauseFactor = 3;
  static constexpr double kMinimumPreparedWidth = 1200;
  static constexpr double kMinimumPreparedHeight = 2000;
  static constexpr double kDayRowHeight = 56;
  static constexpr double kDaypartRowHeight = 42;
  static constexpr double kItemRowHeight = 28;
  // Scrolling: the end debounce, the wait before parked work is applied, the visible-rows throttle
  // and the promotion of the visible items once a second for ten seconds.
  static constexpr std::chrono::milliseconds kScrollEndDebounce{150};
  static constexpr std::chrono::milliseconds kAfterScrollCoalesce{1000};
  static constexpr std::uint64_t kVisibleRowsThrottleNanoseconds = 33'000'000;
  static constexpr std::chrono::milliseconds kVisiblePromotionInterval{1000};
  static constexpr std::chrono::milliseconds kVisiblePromotionDuration{10'000};
  static constexpr double kMinimumViewportWidthChange = 0.5;
  static constexpr std::chrono::milliseconds kDoubleClickReselectDelay{100};
  static constexpr std::string_view kYouTubeIcon = "play.circle.fill";
  // Drag-out: the private type that carries the ids of the dragged rows besides the topmost one,
  // the folder of the drag files inside the private temporary folder, how long the start of a drag
  // waits for a document not prepared yet and how often it looks, and how long a drag's file
  // outlives its drag.
  static constexpr std::string_view kDragTokenMimeType = "ch.halvenor.dravik.timeline.drag-token";
  static constexpr std::string_view kDragTempRootFolderName = "ch.halvenor.Quorvel.drag";
  static constexpr std::chrono::milliseconds kDragSyncBuildTimeout{1200};
  static constexpr std::chrono::milliseconds kDragSyncBuildPollInterval{1};
  static constexpr std::chrono::seconds kDragTempFileLifetime{120};

  using Date = std::chrono::system_clock::time_point;
  using Row = FlatTimelineSnapshot::Row;
  using BuildResult = TimelineSnapshotBuilder::BuildResult;

  enum class RowKind { day, daypart, item };

  struct DayCache {
    std::string dayKey;
    Date date{};
    std::string display;
    bool isReady = false;
    static DayCache of(const FlatTimelineSnapshot::DayRow& row) {
      return DayCache{row.dayKey, row.date, row.displayTitle, row.isReady};
    }
    bool operator==(const DayCache&) const = default;
  };

  struct DaypartCache {
    std::string dayKey;
    Date date{};
    std::int64_t startHour = 0;
    std::int64_t endHour = 0;
    std::string title;
    std::string range;
    bool isReady = false;
    static DaypartCache of(const FlatTimelineSnapshot::DaypartRow& row) {
      return DaypartCache{row.dayKey, row.date,      row.startHour, row.endHour,
                          row.title,  row.rangeText, row.isReady};
    }
    bool operator==(const DaypartCache&) const = default;
  };

  struct ItemRenderData {
    std::string title;
    std::string time;
    std::string icon;
    TimelineColor iconColor;
    bool isStarred = false;
    std::vector<FlatTimelineSnapshot::TagInfo> tags;
    bool hasLLMTags = false;
    bool hasChunks = false;
    std::int64_t processingState = 0;
    bool hasAIPermanentFailure = false;
    bool isEmptyContent = false;
    bool hasSummary = false;
    std::optional<std::int64_t> chatCitationNumber;
    std::optional<double> chatRelevanceScore;
    bool operator==(const ItemRenderData&) const = default;
  };

  // What an item row's render data holds beyond its snapshot row: the chat's marks as they were
  // when the data was made. The texts are read from the row each time they are asked for, so that
  // a library's rows do not keep a second copy of their titles and tags.
  struct ItemRenderMarks {
    std::optional<std::int64_t> chatCitationNumber;
    std::optional<double> chatRelevanceScore;
    bool operator==(const ItemRenderMarks&) const = default;
  };

  struct ItemMeta {
    std::optional<std::int64_t> itemId;
    std::string filepath;
    std::optional<std::string> stableUUID;
    bool operator==(const ItemMeta&) const = default;
  };

  // The per-row caches the next application fills, row by row of the new snapshot, before they are
  // swapped in; kept between applications so that their storage is reused. Header caches are boxed:
  // few rows are headers, and an inline header slot would cost every item row more than its own
  // caches. An item row's meta is its snapshot row's id, path and UUID, which no patch changes; the
  // cache only records that the row has one.
  struct NextRowCaches {
    std::vector<RowKind> kinds;
    std::vector<std::unique_ptr<DayCache>> day;
    std::vector<std::unique_ptr<DaypartCache>> daypart;
    std::vector<std::optional<ItemRenderMarks>> item;
    std::vector<char> metaKnown;
  };

  // What ensureItemCaches yields for an item row.
  struct ItemCaches {
    ItemRenderData render;
    std::optional<ItemMeta> meta;
    bool operator==(const ItemCaches&) const = default;
  };

  // The identity of the first visible row and how far the visible area's top lies below that row's
  // top (never negative).
  struct Anchor {
    std::string identity;
    double offsetY = 0;
    bool operator==(const Anchor&) const = default;
  };

  // The selection restored after a snapshot change.
  struct LastSelection {
    struct DayKey {
      std::string dayKey;
      bool operator==(const DayKey&) const = default;
    };
    struct Daypart {
      std::string dayKey;
      std::int64_t start = 0;
      std::int64_t end = 0;
      bool operator==(const Daypart&) const = default;
    };
    struct Item {
      std::optional<std::int64_t> itemId;
      std::string filepath;
      bool operator==(const Item&) const = default;
    };
    struct Items {
      std::vector<std::int64_t> ids;
      bool operator==(const Items&) const = default;
    };
    std::variant<DayKey, Daypart, Item, Items> value;
    bool operator==(const LastSelection&) const = default;
  };

  // What the snapshot builder is asked for.
  struct QueryState {
    TimelineQuery::RangeKind range = TimelineQuery::RangeKind::all;
    // Sorted ascending, each once.
    std::vector<std::string> activeSources;
    std::optional<std::string> activeSetId;
    bool useAiTitles = false;
    bool operator==(const QueryState&) const = default;
  };

  struct SearchContext {
    SearchQuery query;
    std::vector<ItemHeader> headers;
    std::optional<std::unordered_map<std::int64_t, double>> similarityScoresByItemId;
  };

  struct ChatRetrievalContext {
    std::vector<std::int64_t> itemIds;
    std::vector<ItemHeader> headers;
    std::unordered_map<std::int64_t, double> similarityScoresByItemId;
  };

  // Both hours absent for a whole day.
  struct SummaryViewContext {
    std::string dayKey;
    std::optional<std::int64_t> startHour;
    std::optional<std::int64_t> endHour;
  };

  // The generation and revisions a snapshot was made under; it may be shown only while all three
  // still equal the coordinator's.
  struct SnapshotFreshnessStamp {
    std::int64_t reloadGeneration = 0;
    std::uint64_t contextRevision = 0;
    std::uint64_t targetedRevision = 0;
    bool operator==(const SnapshotFreshnessStamp&) const = default;
  };

  // What is committed once a built snapshot has reached the table.
  struct BuilderSnapshotCommit {
    std::int64_t sectionsHash = 0;
    std::int64_t displayedTotalWords = 0;
    // The unfiltered result, kept while summary view filters it.
    std::optional<FlatTimelineSnapshot> summaryRestoreSnapshot;
    std::int64_t summaryRestoreTotalWords = 0;
  };

  struct PendingSnapshotEnvelope {
    FlatTimelineSnapshot snapshot;
    SnapshotFreshnessStamp stamp;
    std::optional<BuilderSnapshotCommit> builderCommit;
  };

  // The host's answers to the user's actions, called on the main queue; an unset one is skipped.
  struct Callbacks {
    std::function<void(Date day)> onSelectDay;
    std::function<void(Date day, std::int64_t startHour, std::int64_t endHour)> onSelectDaypart;
    std::function<void(std::int64_t itemId)> onSelectItem;
    std::function<void(const std::vector<std::int64_t>& itemIds)> onSelectItems;
    std::function<void()> onClearSelection;
    std::function<void(std::int64_t itemId)> onOpen;
    std::function<void(const std::vector<std::int64_t>& itemIds)> onExportMarkdown;
    std::function<void(std::int64_t itemId)> onRegenerateTitleTags;
    std::function<void(const std::vector<std::int64_t>& itemIds)> onRegenerateTitleTagsMany;
    std::function<void(std::int64_t itemId)> onRegenerateSummary;
    std::function<void(const std::vector<std::int64_t>& itemIds)> onRegenerateSummaryMany;
    std::function<void(Date day)> onRegenerateDay;
    std::function<void(Date day, std::int64_t startHour, std::int64_t endHour)> onRegenerateDaypart;
    std::function<void(std::int64_t itemId, bool starred)> onToggleStar;
    std::function<void(const std::vector<std::int64_t>& itemIds, bool starred)> onToggleStarMany;
    std::function<void(std::int64_t itemId)> onDeleteItem;
    std::function<void(const std::vector<std::int64_t>& itemIds)> onDeleteItems;
    std::function<void(const std::vector<std::int64_t>& itemIds)> onMoveBrowserClipsToOtherSet;
    // Once, after the first snapshot was applied.
    std::function<void()> onInitialSnapshotRendered;
    // After every application, and after an accepted build that needed none.
    std::function<void()> onSnapshotApplied;
  };

  // The Markdown document of dragged items, from their ids (each once, in drag order), the language
  // of the summaries and the time its file name carries; none when no item can be loaded. Runs on
  // any thread and never needs the main queue.
  using DragDocumentBuilder = std::function<asio::awaitable<std::optional<DragCombinedExportDocument>>(
      std::vector<std::int64_t> itemIds, std::string preferredLang, Date timestamp)>;

  struct Options {
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::Clock* clock = nullptr;                            // the system clock when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    // Where "dataSets.currentSetId" is read; the standard store when null.
    platform::UserDefaults* defaults = nullptr;
    LogManager* logger = nullptr;                   // the shared logger when null
    UIAutomationEventLog* automationLog = nullptr;  // the shared log when null
    ScrollStateController* scrollState = nullptr;   // the shared controller when null
    // Kept on the item a keyboard move selects while it shows; one that never shows when null.
    QuickLookPresenting* quickLook = nullptr;
    // The day keys of selected days; the shared cache, taken on first use, when null.
    const DateStringCache* dateCache = nullptr;
    // The timeline's performance intervals; one of the bundle's, on while start-up tracing is, when
    // null.
    const platform::SignpostLog* signpostLog = nullptr;
    // When null, every build gets a new TimelineDataBuilder on the program's database.
    std::shared_ptr<const TimelineSnapshotBuilder> builder;
    // Where builds run; the global queue when empty.
    asio::any_io_executor buildExecutor;
    // What the row updates read; the program's database, taken on first use, when null.
    SourcesDatabase* database = nullptr;
    // Where the row updates' reads, the title loads, the render-data prewarming and the drag
    // document warm-ups start; the global queue when empty.
    asio::any_io_executor readExecutor;
    // What drag documents are built with; the combined drag export on the database (above) with
    // the date cache when empty.
    DragDocumentBuilder dragDocumentBuilder;
    // Where the build at the start of a drag runs while the main queue waits for it, so never the
    // main queue's own; the global queue when empty.
    asio::any_io_executor dragBuildExecutor;
    // The folder that holds the drag files' folder; the private temporary folder when absent.
    std::optional<std::filesystem::path> dragTemporaryDirectory;
  };

  // The drag being prepared or under way.
  struct PendingDragSession {
    std::vector<std::int64_t> orderedItemIds;
    std::int64_t anchorRow = -1;
    Date timestamp{};
    bool operator==(const PendingDragSession&) const = default;
  };
  // What the coordinator keeps for dragging items out.
  struct DragOutState {
    DragDocumentBuilder documentBuilder;
    asio::any_io_executor buildExecutor;
    std::optional<PendingDragSession> pendingSession;
    // The document cache and the drag files; shared with their removal timers, which hold it weakly.
    std::shared_ptr<TimelineDragOutFiles> files;
  };
  // What the cached drag document was built for: the ids and the cache generation of its start.
  struct DragPayloadCacheKey {
    std::vector<std::int64_t> orderedItemIds;
    std::int64_t generation = 0;
    bool operator==(const DragPayloadCacheKey&) const = default;
  };
  // Everything one drag carries.
  struct DragPayload {
    // Ascending; the first (topmost) is the anchor.
    std::vector<std::int64_t> rows;
    // The rows' item ids, each once, in row order.
    std::vector<std::int64_t> itemIds;
    PendingDragSession session;
    // The item ids of the rows other than the anchor, each once, in row order.
    std::vector<std::int64_t> tokenItemIds;
    // Absent when it was not ready in time.
    std::optional<DragCombinedExportDocument> document;
    // The document written for the drag; absent without a document or when it could not be written.
    std::optional<std::filesystem::path> temporaryFile;
  };

  // What a header row shows.
  struct HeaderCellValues {
    RowKind kind = RowKind::day;
    std::string text;
    bool isReady = false;
    bool operator==(const HeaderCellValues&) const = default;
  };
  // What an item row shows.
  struct ItemCellValues {
    ItemRenderData render;
    bool citationHighlighted = false;
    bool operator==(const ItemCellValues&) const = default;
  };

  // A deleted item the notice names, by id, by path or both; the namespace is only logged.
  struct ItemDeletionTarget {
    std::optional<std::int64_t> itemId;
    std::optional<std::string> filepath;
    std::optional<std::string> sourceNamespace;
    bool operator==(const ItemDeletionTarget&) const = default;
  };
  // Deleted items noted while a check runs or during the pause after a removal, and that pause.
  struct DeletionChecks {
    std::vector<ItemDeletionTarget> pending;
    bool running = false;
    std::chrono::steady_clock::time_point pauseEnds{};
    std::unique_ptr<platform::Timer> pauseTimer;
    bool pauseTimerArmed = false;
  };

  // ---- Scrolling ----

  // A wait on the main queue that every restart replaces: a wait left behind finds the generation
  // raised and does nothing.
  struct OneShotWait {
    std::unique_ptr<platform::Timer> timer;
    std::uint64_t generation = 0;
  };
  // The scroll leases, the waits that follow the user's scrolling, and the visible rows' promotion.
  struct ScrollState {
    bool suppressNotifications = false;
    std::optional<ScrollStateController::Token> programmaticSwapToken;
    std::optional<ScrollStateController::Token> token;
    Date lastScrollTime{};
    // Restarted by every scroll event.
    OneShotWait endDebounce;
    OneShotWait afterScrollCoalesce;
    std::unordered_set<std::int64_t> visibleItemIds;
    std::int64_t visibleRowsThrottleToken = 0;
    // Set while the promotion runs.
    OneShotWait visiblePromotion;
    std::optional<std::chrono::steady_clock::time_point> visiblePromotionExpiry;
    double lastKnownViewportWidth = 0;
  };

  // What the details read finds for the item menu.
  struct ContextMenuDetails {
    std::string openLabel = "Open";
    std::vector<std::int64_t> chromeIds;
    std::int64_t otherSourceCount = 0;
    bool operator==(const ContextMenuDetails&) const = default;
  };

  // ---- Carried by reloads and row patches ----

  // Everything a reload task carries from its scheduling.
  struct ReloadRequest {
    std::int64_t generation = 0;
    std::uint64_t debounceNanoseconds = 0;
    bool forceApply = false;
    std::optional<std::string> helpDocsNamespace;
    std::optional<std::vector<ItemHeader>> overrideHeaders;
    TimelineQuery query;
    std::uint64_t contextRevision = 0;
  };
  struct BuildBaseline {
    std::uint64_t targetedRevision = 0;
    std::optional<std::int64_t> previousSectionsHash;
  };
  // A reload past its debounce, building; requests for the same context made meanwhile become one
  // reload that follows it.
  struct RunningBuild {
    std::int64_t generation = 0;
    std::uint64_t contextRevision = 0;
  };
  struct FollowUpReload {
    std::uint64_t debounceNanoseconds = 0;
    bool forceApply = false;
    ReloadReason reason = ReloadReason::request;
  };

  enum class RowPatch { processingState, title, tags, summary };
  struct TagsRead {
    std::vector<FlatTimelineSnapshot::TagInfo> tags;
    bool hasLLMTags = false;
    std::int64_t processingState = 0;
  };
  struct SummaryRead {
    bool hasSummary = false;
    std::int64_t processingState = 0;
  };
};

std::string_view toString(FlatTimelineTableCoordinatorTypes::ReloadReason reason);

}  // namespace quorvel
