/*
 * Builds the library timeline in one coroutine: headers, then bulk facts, then one item per
 * header, then days, a hash and the snapshot. Headers and facts are joined by item id, and where
 * both hold a path or namespace, the facts win. Checkpoints after the reads and inside the long
 * loops end a cancelled build by throwing, before a result exists. The hash returned with one
 * result is meant to come back as the previous hash of a later build, which uses it to set
 * hasChanges.
 */
#include "ui/timeline/TimelineDataBuilder.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <nlohmann/json.hpp>

#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/files/PathExtension.h"
#include "core/identity/StableItemIdentity.h"
#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"
#include "core/time/CurrentCalendar.h"
#include "core/time/DateStringCache.h"
#include "core/time/DateTimeFormat.h"
#include "database/ItemReadRecords.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "ui/timeline/TimelineBuildSupport.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelineHasher.h"
#include "ui/timeline/TitleRefreshWorker.h"

namespace quorvel {

namespace {

constexpr std::string_view kDefaultTimelineIcon = "doc.text";
// Loop steps between two cancellation checks. Step 0 checks too, so 300 headers check at 0, 128
// and 256.
constexpr std::size_t kHeaderCheckpointStride = 128;
constexpr std::size_t kDayCheckpointStride = 16;
constexpr std::size_t kDayItemCheckpointStride = 512;

struct TimelineSymbol {
  std::string icon;
  TimelineColor color;
};

// Namespace to adapter, at most a handful per build: a short list beats a map. An adapter whose
// icon is its type's own keeps that icon here, asked once instead of once per item.
class TimelineAdapterCache {
 public:
  // The adapter is not owned and is never null in a stored entry. typeSymbol stays empty for an
  // adapter whose icon follows the item, and that adapter is asked again for each item.
  struct Entry {
    const SourceAdapter* adapter = nullptr;
    std::optional<TimelineSymbol> typeSymbol;
  };

  TimelineAdapterCache() { entries_.reserve(8); }

  Entry* find(const std::string& sourceNamespace) {
    for (auto& [cachedNamespace, entry] : entries_) {
      if (cachedNamespace == sourceNamespace) return &entry;
    }
    return nullptr;
  }
  // The pointer aims into the vector, and a later store may reallocate it, so use it only until
  // then. Call this only after find returned null, or the namespace gets a second entry that find
  // never reaches.
  Entry* store(const std::string& sourceNamespace, const SourceAdapter* adapter) {
    entries_.emplace_back(sourceNamespace, Entry{adapter, std::nullopt});
    return &entries_.back().second;
  }

 private:
  std::vector<std::pair<std::string, Entry>> entries_;
};

TimelineSymbol defaultTimelineSymbol() { return {std::string(kDefaultTimelineIcon), timelineGrayColor()}; }

// The adapters answer for an Item; the build has only the header and the bulk facts, so it makes
// the part of an Item they read.
Item adapterProbeItem(std::int64_t databaseId, const ItemHeader& header, const TimelineBulkInfo* bulk,
                      const std::optional<std::string>& itemPath,
                      const std::optional<std::string>& stableUUID, DbDate now) {
  Item item;
  item.id = databaseId;
  item.sourceId = 0;
  item.itemId = std::to_string(databaseId);
  const std::optional<std::string> url = bulk ? bulk->url : std::nullopt;
  // The URL wins over the path, and with neither the name is empty.
  item.displayName = url.value_or(itemPath.value_or(""));
  item.title = header.title;
  item.createdAt = now;
  item.modifiedAt = header.modifiedAt;
  // A key is written only when its value is present, so an adapter meets a missing key and not a
  // null.
  nlohmann::json metadata = nlohmann::json::object();
  if (itemPath) metadata["filepath"] = *itemPath;
  if (url) metadata["url"] = *url;
  if (bulk && bulk->stableId) metadata["stable_id"] = *bulk->stableId;
  if (stableUUID) metadata["stable_uuid"] = *stableUUID;
  item.metadata = std::move(metadata);
  return item;
}

}  // namespace

TimelineDataBuilder::TimelineDataBuilder()
    : TimelineDataBuilder(SourcesDatabase::shared(), platform::UserDefaults::standard(),
                          DateStringCache::shared(), UIAutomationEventLog::shared()) {}

TimelineDataBuilder::TimelineDataBuilder(SourcesDatabase& database, const platform::UserDefaults& defaults,
                                         const DateStringCache& dateCache,
                                         UIAutomationEventLog& automationLog)
    : database_(&database), defaults_(&defaults), dateCache_(&dateCache), automationLog_(&automationLog) {}

asio::awaitable<TimelineDataBuilder::BuildResult> TimelineDataBuilder::buildSnapshot(
    TimelineQuery query, std::optional<std::int64_t> previousSectionsHash,
    std::optional<std::vector<ItemHeader>> overrideHeaders) const {
  // This method is no coroutine itself: the builder is copied during the call, so the returned
  // awaitable does not refer to this object even before it is first awaited.
  return runLibraryBuild(*this, std::move(query), previousSectionsHash, std::move(overrideHeaders));
}

asio::awaitable<TimelineDataBuilder::BuildResult> TimelineDataBuilder::runLibraryBuild(
    TimelineDataBuilder self, TimelineQuery query, std::optional<std::int64_t> previousSectionsHash,
    std::optional<std::vector<ItemHeader>> overrideHeaders) {
  SourcesDatabase& database = *self.database_;
  const platform::UserDefaults& defaults = *self.defaults_;
  const DateStringCache& dateCache = *self.dateCache_;

  co_await timeline_build::checkpoint();
  std::vector<ItemHeader> headers;
  // A given list replaces the read even when it is empty, which then yields a timeline without
  // items.
  if (overrideHeaders) {
    headers = std::move(*overrideHeaders);
  } else {
    auto headerRead =
        timeline_build::readHeaders(database, query.selectedSourceNamespaces, itemsQueryRange(query.range));
    headers = co_await std::move(headerRead);
  }
  co_await timeline_build::checkpoint();

  const std::int64_t totalWords = timeline_build::totalWordsOf(headers);
  const ItemStore::TimelineBulkInfoMap bulkInfos =
      co_await timeline_build::readBulkFacts(database, defaults, headers);
  co_await timeline_build::checkpoint();

  // The format and the clock are read once, so that all rows of a build agree and the hash below
  // covers the very format the rows were made with.
  const TimeDisplayFormat timeFormat = DateTimeFormatSettings::currentTimeFormat(defaults);
  const DbDate now = database.clock().wallNow();
  TimelineAdapterCache adapters;
  std::vector<TimelineItem> items;
  items.reserve(headers.size());
  for (std::size_t position = 0; position < headers.size(); ++position) {
    if (position % kHeaderCheckpointStride == 0) co_await timeline_build::checkpoint();
    const ItemHeader& header = headers[position];
    // A header without an id becomes -1. readBulkFacts does not ask for such headers, so the item
    // is made from the header alone.
    const std::int64_t databaseId = header.itemId.value_or(-1);
    const auto found = bulkInfos.find(databaseId);
    const TimelineBulkInfo* bulk = found != bulkInfos.end() ? &found->second : nullptr;

    TimelineItem item;
    item.id = ItemHeader::noteId(databaseId);
    item.time = header.modifiedAt;
    item.itemId = databaseId;

    std::string title = originalTimelineTitle(header.title, header.filepath);
    // A model title that is empty after normalizing counts as missing. With AI titles on, "Plan"
    // without a model title shows as "Plan (AI title pending)"; with them off, the original title
    // stays even if a model title exists.
    const std::string modelTitle =
        bulk && bulk->modelTitle ? quorvelSingleLineNormalized(*bulk->modelTitle) : std::string();
    item.hasModelTitle = !modelTitle.empty();
    if (query.useAiTitles && item.hasModelTitle) title = modelTitle;
    if (query.useAiTitles && !item.hasModelTitle) title += kAITitlePendingSuffix;
    item.title = std::move(title);

    if (bulk) {
      item.tags.reserve(bulk->detailedTags.size());
      for (const TimelineBulkInfo::DetailedTag& tag : bulk->detailedTags) {
        item.tags.push_back({tag.name, tag.source, tag.confidence});
        if (FlatTimelineSnapshot::isModelTagSource(tag.source)) item.hasLLMTags = true;
      }
      item.hasSummary = bulk->hasSummary;
      item.hasChunks = bulk->hasChunks;
      item.isStarred = bulk->isStarred;
      item.processingState = static_cast<std::int32_t>(bulk->processingState);
    }

    // Must follow the copying of the facts above, since the event reports the item's processing
    // state. One event is recorded per failed item in every build that gets this far.
    if (bulk && bulk->failureKind == FailureKind::failed) {
      item.hasAIPermanentFailure = true;
      self.automationLog_->record(
          UIAutomationEvent::Kind::timelineFailurePresentation,
          {{"itemId", std::to_string(databaseId)},
           {"displayName", header.filepath ? std::string(lastPathComponent(*header.filepath)) : header.title},
           {"processingState", std::to_string(item.processingState)},
           {"indicator", "failed"}});
    }

    const std::optional<std::string> itemPath = bulk && bulk->filepath ? bulk->filepath : header.filepath;
    const std::optional<std::string> sourceNamespace =
        bulk && bulk->sourceNamespace ? bulk->sourceNamespace : header.sourceNamespace;
    // A stored UUID is taken as it is; otherwise one is derived from the stable id and the
    // namespace. With neither it stays absent. This has to precede the symbol step, because the
    // probe item carries the UUID.
    if (bulk && bulk->stableUUID) {
      item.stableUUID = bulk->stableUUID;
    } else if (bulk && bulk->stableId) {
      item.stableUUID = StableItemIdentity::uuidString(
          *bulk->stableId,
          sourceNamespace ? std::optional<std::string_view>(*sourceNamespace) : std::nullopt);
    }

    TimelineSymbol symbol = defaultTimelineSymbol();
    if (sourceNamespace) {
      TimelineAdapterCache::Entry* entry = adapters.find(*sourceNamespace);
      // Adapters are looked up by source type but cached by namespace, so an item without facts
      // can still use the adapter an earlier item of its namespace stored. A failed lookup is not
      // cached and is tried again for the next item.
      if (entry == nullptr && bulk && bulk->sourceType) {
        const SourceAdapter* adapter = database.sources().adapter(*bulk->sourceType);
        if (adapter != nullptr) entry = adapters.store(*sourceNamespace, adapter);
      }
      if (entry != nullptr && entry->typeSymbol) {
        symbol = *entry->typeSymbol;
      } else if (entry != nullptr) {
        const SourceAdapter& adapter = *entry->adapter;
        const Item probe = adapterProbeItem(databaseId, header, bulk, itemPath, item.stableUUID, now);
        symbol = {adapter.iconName(probe), timelineColorForSourceIconColor(adapter.iconColor(probe))};
        // Kept only when the icon does not depend on the item, so the first item's symbol then
        // serves the whole namespace.
        if (!adapter.iconFollowsItem()) entry->typeSymbol = symbol;
      }
    }
    item.icon = std::move(symbol.icon);
    item.color = symbol.color;

    const std::optional<std::string> url = bulk ? bulk->url : std::nullopt;
    item.itemURL = url.value_or(itemPath.value_or(""));
    item.timeString = dateCache.timeString(header.modifiedAt, timeFormat);
    items.push_back(std::move(item));
  }
  co_await timeline_build::checkpoint();

  // Days in the date cache's zone, the zone its day keys are made in: a day's key and its start
  // then always agree.
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(toUnicode(dateCache.timeZoneId())));
  UErrorCode status = U_ZERO_ERROR;
  // The ICU calendar adopts the zone, hence the release. If its construction fails, the current
  // calendar steps in and the build goes on.
  std::unique_ptr<icu::Calendar> calendar = std::make_unique<icu::GregorianCalendar>(zone.release(), status);
  if (U_FAILURE(status)) calendar = makeCurrentCalendar();
  std::vector<FlatTimelineSnapshot::DayItems> days;
  std::unordered_map<std::string, std::size_t> dayIndexByKey;
  for (TimelineItem& item : items) {
    const std::string key = dateCache.dayKey(item.time);
    // The size is taken before the new day is appended, so it is that day's index: with two days
    // present, a new key gets 2, while a known key keeps its old index. Indexes stay right when
    // the vector grows, where pointers would not.
    auto [entry, inserted] = dayIndexByKey.try_emplace(key, days.size());
    if (inserted) days.push_back({startOfLocalDay(*calendar, item.time), {}});
    days[entry->second].items.push_back(std::move(item));
  }
  // Days stand in order of first appearance until here, and given headers may come in any order,
  // so both levels are sorted newest first. Items with equal times keep their header order.
  std::stable_sort(days.begin(), days.end(),
                   [](const FlatTimelineSnapshot::DayItems& a, const FlatTimelineSnapshot::DayItems& b) {
                     return a.day > b.day;
                   });
  for (FlatTimelineSnapshot::DayItems& day : days) {
    std::stable_sort(day.items.begin(), day.items.end(),
                     [](const TimelineItem& a, const TimelineItem& b) { return a.time > b.time; });
  }

  // The hash depends on order, so it must be fed after sorting. Both format settings go in first,
  // so a new date or time format changes the hash even when no item did. A field that is not added
  // here cannot turn hasChanges on.
  TimelineHasher sections;
  sections.addText(toString(DateTimeFormatSettings::currentDateFormat(defaults)));
  sections.addText(toString(timeFormat));
  for (std::size_t d = 0; d < days.size(); ++d) {
    if (d % kDayCheckpointStride == 0) co_await timeline_build::checkpoint();
    const FlatTimelineSnapshot::DayItems& day = days[d];
    sections.addDate(day.day);
    sections.addInt(static_cast<std::int64_t>(day.items.size()));
    for (std::size_t i = 0; i < day.items.size(); ++i) {
      if (i % kDayItemCheckpointStride == 0) co_await timeline_build::checkpoint();
      const TimelineItem& item = day.items[i];
      sections.addText(item.id);
      sections.addText(item.title);
      sections.addInt(item.processingState);
      sections.addBool(item.hasChunks);
      sections.addBool(item.hasSummary);
      sections.addBool(item.hasModelTitle);
      sections.addBool(item.hasLLMTags);
      sections.addBool(item.isStarred);
      sections.addBool(item.hasAIPermanentFailure);
      // The count marks where an item's tags end and the next item begins, as the item count does
      // for days.
      sections.addInt(static_cast<std::int64_t>(item.tags.size()));
      for (const TimelineItem::TagChip& tag : item.tags) sections.addText(tag.name);
    }
  }
  const std::int64_t sectionsHash = sections.finishSigned();

  BuildResult result;
  result.snapshot = FlatTimelineSnapshot::build(days, defaults, dateCache);
  // Without a previous hash the result counts as changed. The snapshot is complete either way; the
  // flag only tells the caller whether the hashed content differs.
  result.snapshot.hasChanges = !previousSectionsHash || *previousSectionsHash != sectionsHash;
  result.totalWords = totalWords;
  result.sectionsHash = sectionsHash;
  co_return result;
}

}  // namespace quorvel
