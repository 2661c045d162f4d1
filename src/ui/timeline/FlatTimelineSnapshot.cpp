/*
 * Turns days of timeline items into one flat list of header and item rows, and hashes such lists.
 * Each day with items passes through build: its items are sorted into four buckets by hour, and
 * each filled bucket becomes a daypart header followed by its item rows. Two kinds of digest come
 * out of TimelineHasher: the content signature, stored in a row while it is built from selected
 * fields, and the std::hash values, computed on demand over the fields of a row. Day keys, hours
 * and titles all use the zone of the one date cache passed in, so an item's daypart and its day
 * agree.
 */
#include "ui/timeline/FlatTimelineSnapshot.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "core/time/DateStringCache.h"
#include "core/time/DateTimeFormat.h"
#include "platform/UserDefaults.h"
#include "ui/timeline/TimelineHasher.h"

namespace quorvel {

namespace {

// The values serve as indexes into kDayparts and into the buckets in build, so their order has to
// match the table's.
enum class Daypart { night, morning, afternoon, evening };

struct DaypartInfo {
  std::string_view title;
  std::int64_t startHour;
  std::int64_t endHour;
};

// Hours are inclusive and cover 0 to 23 without a gap. daypartFor writes the same limits out
// again, so a changed limit has to be changed in both places.
constexpr std::array<DaypartInfo, 4> kDayparts = {{
    {"Night", 0, 5},
    {"Morning", 6, 11},
    {"Afternoon", 12, 17},
    {"Evening", 18, 23},
}};

// Latest first, as the headers appear.
constexpr std::array<Daypart, 4> kDaypartDisplayOrder = {Daypart::evening, Daypart::afternoon,
                                                         Daypart::morning, Daypart::night};

constexpr std::string_view kExplicitTagSource = "explicit";
constexpr std::string_view kModelTagSource = "llm";

const DaypartInfo& infoOf(Daypart part) { return kDayparts[static_cast<std::size_t>(part)]; }

// By the hour in the cache's zone, the zone the day keys come from; a date the zone cannot place
// counts as "anything else", the evening.
Daypart daypartFor(const DateStringCache& cache, FlatTimelineSnapshot::Date date) {
  const std::optional<std::int64_t> minute = cache.minuteOfDay(date);
  if (!minute) return Daypart::evening;
  // Whole hours since midnight: minute 359 gives 5 and is night, minute 360 gives 6 and is
  // morning, minute 1080 gives 18 and is evening.
  const std::int64_t hour = *minute / 60;
  if (hour <= 5) return Daypart::night;
  if (hour <= 11) return Daypart::morning;
  if (hour <= 17) return Daypart::afternoon;
  return Daypart::evening;
}

// Joins two entries of a table with one clock text per minute of the day. Hours 6 to 11 take
// entries 360 and 719, the first and last minute of the range.
std::string rangeTextOf(const std::vector<std::string>& table, std::int64_t startHour, std::int64_t endHour) {
  const std::int64_t start = startHour * 60;
  const std::int64_t end = endHour * 60 + 59;
  // A table too short for the range gives an empty text instead of a read past its end; the
  // evening needs entry 1439, so 1440 entries.
  if (start < 0 || end < start || end >= static_cast<std::int64_t>(table.size())) return {};
  // En dash, no spaces.
  return table[static_cast<std::size_t>(start)] + "\u2013" + table[static_cast<std::size_t>(end)];
}

// Copies one item into a row that no longer depends on it. The signature is computed last because
// it reads the fields already filled in.
FlatTimelineSnapshot::ItemRow makeSnapshotItemRow(const TimelineItem& item, const std::string& dayKey) {
  FlatTimelineSnapshot::ItemRow row;
  row.tags.reserve(item.tags.size());
  TimelineHasher tagHasher;
  // The count goes in before the names, so tag lists of different lengths already differ in their
  // first input.
  tagHasher.addInt(static_cast<std::int64_t>(item.tags.size()));
  for (const TimelineItem::TagChip& chip : item.tags) {
    row.tags.push_back(FlatTimelineSnapshot::tagInfo(chip.name, chip.source, chip.confidence));
    tagHasher.addText(chip.name);
  }
  row.id = item.id;
  row.itemId = item.itemId;
  row.stableUUID = item.stableUUID;
  row.title = item.title;
  row.timeString = item.timeString;
  row.iconName = item.icon;
  row.iconColor = item.color;
  row.isStarred = item.isStarred;
  row.itemURL = item.itemURL;
  row.dayKey = dayKey;
  row.hasLLMTags = item.hasLLMTags;
  row.hasChunks = item.hasChunks;
  row.processingState = item.processingState;
  row.hasAIPermanentFailure = item.hasAIPermanentFailure;
  row.isEmptyContent = item.isEmptyContent;
  row.hasSummary = item.hasSummary;

  // Only tag names count: a tag's source or confidence alone does not redraw the row.
  TimelineHasher sig;
  sig.addText(row.id);
  sig.addText(row.title);
  sig.addText(row.timeString);
  sig.addText(row.iconName);
  sig.addInt(tagHasher.finishSigned());
  sig.addBool(row.hasChunks);
  sig.addInt(row.processingState);
  sig.addBool(row.hasAIPermanentFailure);
  sig.addBool(row.hasSummary);
  sig.addBool(row.isStarred);
  // A missing UUID and an empty one count as the same here, while hashRowInto tells them apart.
  sig.addText(row.stableUUID.value_or(""));
  row.contentSig = sig.finishSigned();
  return row;
}

// Takes locale and zone from the cache, so a title names the same day as the day key. The caller
// has to check for null.
std::unique_ptr<DateFormatter> makeDayTitleFormatter(DateDisplayFormat format, const DateStringCache& cache) {
  try {
    return std::make_unique<DateFormatter>(pattern(format), cache.localeId(), cache.timeZoneId());
  } catch (const std::exception&) {
    return nullptr;  // no ICU data: the day titles stay empty
  }
}

void hashTagInto(TimelineHasher& hasher, const FlatTimelineSnapshot::TagInfo& tag) {
  hasher.addText(tag.name);
  hasher.addBool(tag.isExplicit);
  // The flag keeps a tag without a confidence apart from one whose confidence is 0.
  hasher.addBool(tag.confidence.has_value());
  if (tag.confidence) hasher.addDouble(*tag.confidence);
}

void hashColorInto(TimelineHasher& hasher, const TimelineColor& color) {
  hasher.addDouble(color.red);
  hasher.addDouble(color.green);
  hasher.addDouble(color.blue);
  hasher.addDouble(color.alpha);
}

// Feeds the variant's index first, so rows of different kinds start with different input, then the
// fields of the case held. A field missing here would keep the hash valid, as equal rows would
// still hash alike, but rows that differ only in that field would collide.
void hashRowInto(TimelineHasher& hasher, const FlatTimelineSnapshot::Row& row) {
  hasher.addInt(static_cast<std::int64_t>(row.value.index()));
  if (const auto* day = row.day()) {
    hasher.addText(day->dayKey);
    hasher.addDate(day->date);
    hasher.addText(day->displayTitle);
    hasher.addBool(day->isReady);
    hasher.addInt(day->contentSig);
  } else if (const auto* part = row.daypart()) {
    hasher.addText(part->dayKey);
    hasher.addDate(part->date);
    hasher.addInt(part->startHour);
    hasher.addInt(part->endHour);
    hasher.addText(part->title);
    hasher.addText(part->rangeText);
    hasher.addBool(part->isReady);
    hasher.addInt(part->contentSig);
  } else if (const auto* item = row.item()) {
    hasher.addText(item->id);
    hasher.addBool(item->itemId.has_value());
    if (item->itemId) hasher.addInt(*item->itemId);
    hasher.addBool(item->stableUUID.has_value());
    if (item->stableUUID) hasher.addText(*item->stableUUID);
    hasher.addText(item->title);
    hasher.addText(item->timeString);
    hasher.addText(item->iconName);
    hashColorInto(hasher, item->iconColor);
    hasher.addBool(item->isStarred);
    hasher.addText(item->itemURL);
    hasher.addText(item->dayKey);
    hasher.addInt(static_cast<std::int64_t>(item->tags.size()));
    for (const FlatTimelineSnapshot::TagInfo& tag : item->tags) hashTagInto(hasher, tag);
    hasher.addBool(item->hasLLMTags);
    hasher.addBool(item->hasChunks);
    hasher.addInt(item->processingState);
    hasher.addBool(item->hasAIPermanentFailure);
    hasher.addBool(item->isEmptyContent);
    hasher.addBool(item->hasSummary);
    hasher.addInt(item->contentSig);
  }
}

}  // namespace

std::int64_t FlatTimelineSnapshot::Row::contentSig() const {
  // One generic lambda serves all cases because each row type has a contentSig member of the same
  // type.
  return std::visit([](const auto& row) { return row.contentSig; }, value);
}

FlatTimelineSnapshot FlatTimelineSnapshot::build(const std::vector<DayItems>& days) {
  return build(days, platform::UserDefaults::standard(), DateStringCache::shared());
}

FlatTimelineSnapshot FlatTimelineSnapshot::build(const std::vector<DayItems>& days,
                                                 const platform::UserDefaults& defaults,
                                                 const DateStringCache& dateCache) {
  FlatTimelineSnapshot snapshot;
  std::size_t capacity = 0;
  // Upper bound per day: its items, one day header and at most four daypart headers.
  for (const DayItems& day : days) capacity += day.items.size() + 5;
  snapshot.rows.reserve(capacity);

  // Both display formats are read once, before the loop, so all rows of a snapshot use the same
  // ones.
  const std::vector<std::string>& clockTable =
      dateCache.timeStringCache(DateTimeFormatSettings::currentTimeFormat(defaults));
  const std::unique_ptr<DateFormatter> dayTitles =
      makeDayTitleFormatter(DateTimeFormatSettings::currentDateFormat(defaults), dateCache);

  // Holds pointers into the input, which stays unchanged during the build, so items are sorted
  // without being copied.
  std::array<std::vector<const TimelineItem*>, 4> byDaypart;
  for (const DayItems& day : days) {
    if (day.items.empty()) continue;
    DayRow header;
    header.dayKey = dateCache.dayKey(day.day);
    header.date = day.day;
    if (dayTitles) header.displayTitle = dayTitles->string(day.day);
    header.isReady = std::any_of(day.items.begin(), day.items.end(),
                                 [](const TimelineItem& item) { return item.hasSummary; });
    // Items affect this signature only through isReady: another item without a summary leaves the
    // day header's signature as it was.
    TimelineHasher daySig;
    daySig.addText(header.dayKey);
    daySig.addText(header.displayTitle);
    daySig.addBool(header.isReady);
    header.contentSig = daySig.finishSigned();
    // Copied before the header is moved into the list, since the daypart and item rows below need
    // the key as well.
    const std::string dayKey = header.dayKey;
    snapshot.rows.push_back(Row{std::move(header)});

    // The buckets are reused from day to day; without this the previous day's items would show up
    // again.
    for (auto& part : byDaypart) part.clear();
    for (const TimelineItem& item : day.items)
      byDaypart[static_cast<std::size_t>(daypartFor(dateCache, item.time))].push_back(&item);

    // Items at 08:10, 19:00 and 09:30 give the evening header, 19:00, the morning header, 09:30,
    // 08:10; the two empty dayparts give no row.
    for (const Daypart part : kDaypartDisplayOrder) {
      std::vector<const TimelineItem*>& items = byDaypart[static_cast<std::size_t>(part)];
      if (items.empty()) continue;
      std::stable_sort(items.begin(), items.end(),
                       [](const TimelineItem* a, const TimelineItem* b) { return a->time > b->time; });
      const DaypartInfo& info = infoOf(part);
      DaypartRow partHeader;
      partHeader.dayKey = dayKey;
      partHeader.date = day.day;
      partHeader.startHour = info.startHour;
      partHeader.endHour = info.endHour;
      partHeader.title = std::string(info.title);
      partHeader.rangeText = rangeTextOf(clockTable, info.startHour, info.endHour);
      partHeader.isReady =
          std::any_of(items.begin(), items.end(), [](const TimelineItem* item) { return item->hasSummary; });
      // The range text is part of the signature, so a changed clock format changes it even when
      // the items are the same.
      TimelineHasher partSig;
      partSig.addText(partHeader.dayKey);
      partSig.addText(partHeader.title);
      partSig.addText(partHeader.rangeText);
      partSig.addInt(partHeader.startHour);
      partSig.addInt(partHeader.endHour);
      partSig.addBool(partHeader.isReady);
      partHeader.contentSig = partSig.finishSigned();
      snapshot.rows.push_back(Row{std::move(partHeader)});
      for (const TimelineItem* item : items) snapshot.rows.push_back(Row{makeSnapshotItemRow(*item, dayKey)});
    }
  }
  // No earlier snapshot is at hand to compare with, so a build reports a possible change even for
  // identical rows.
  snapshot.hasChanges = true;
  return snapshot;
}

FlatTimelineSnapshot::TagInfo FlatTimelineSnapshot::tagInfo(std::string name,
                                                            const std::optional<std::string>& source,
                                                            std::optional<double> confidence) {
  // The comparison is exact, and a missing source gives false without being read.
  return TagInfo{std::move(name), source && *source == kExplicitTagSource, confidence};
}

bool FlatTimelineSnapshot::isModelTagSource(const std::optional<std::string>& source) {
  return source && *source == kModelTagSource;
}

}  // namespace quorvel

std::size_t std::hash<quorvel::FlatTimelineSnapshot::TagInfo>::operator()(
    const quorvel::FlatTimelineSnapshot::TagInfo& tag) const noexcept {
  quorvel::TimelineHasher hasher;
  quorvel::hashTagInto(hasher, tag);
  return static_cast<std::size_t>(hasher.finish());
}

std::size_t std::hash<quorvel::FlatTimelineSnapshot::Row>::operator()(
    const quorvel::FlatTimelineSnapshot::Row& row) const noexcept {
  quorvel::TimelineHasher hasher;
  quorvel::hashRowInto(hasher, row);
  return static_cast<std::size_t>(hasher.finish());
}

std::size_t std::hash<quorvel::FlatTimelineSnapshot>::operator()(
    const quorvel::FlatTimelineSnapshot& snapshot) const noexcept {
  quorvel::TimelineHasher hasher;
  hasher.addInt(static_cast<std::int64_t>(snapshot.rows.size()));
  for (const auto& row : snapshot.rows) quorvel::hashRowInto(hasher, row);
  // Part of the hash because operator== compares it too: the same rows with another flag are a
  // different snapshot.
  hasher.addBool(snapshot.hasChanges);
  return static_cast<std::size_t>(hasher.finish());
}
