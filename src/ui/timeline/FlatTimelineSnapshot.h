// The flat list of rows the timeline shows, newest first: a header per day, a header per daypart
// that holds items, and the item rows below it. A plain value built off the main thread by the
// timeline builders and handed to the timeline table, which matches rows across snapshots by their
// identity and redraws a kept row when its content signature changed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "database/Item.h"

namespace quorvel {

class DateStringCache;
namespace platform {
class UserDefaults;
}

struct FlatTimelineSnapshot {
  using Date = std::chrono::system_clock::time_point;

  struct TagInfo {
    std::string name;
    // The tag's source is "explicit"; model tags and tags without a source are not.
    bool isExplicit = false;
    std::optional<double> confidence;

    bool operator==(const TagInfo&) const = default;
  };

  struct DayRow {
    // "yyyy-MM-dd"; in help-docs snapshots "helpdocs:" and the section key.
    std::string dayKey;
    // The start of the day.
    Date date{};
    std::string displayTitle;
    // At least one item of the day has a summary.
    bool isReady = false;
    std::int64_t contentSig = 0;

    bool operator==(const DayRow&) const = default;
  };

  struct DaypartRow {
    std::string dayKey;
    // The start of the day, not of the daypart.
    Date date{};
    std::int64_t startHour = 0;
    // Inclusive: the evening ends at 23.
    std::int64_t endHour = 0;
    std::string title;
    std::string rangeText;
    bool isReady = false;
    std::int64_t contentSig = 0;

    bool operator==(const DaypartRow&) const = default;
  };

  struct ItemRow {
    // "note:" and the database id.
    std::string id;
    std::optional<std::int64_t> itemId;
    std::optional<std::string> stableUUID;
    std::string title;
    std::string timeString;
    std::string iconName;
    TimelineColor iconColor;
    bool isStarred = false;
    // The web address or file path, empty when there is neither.
    std::string itemURL;
    std::string dayKey;
    std::vector<TagInfo> tags;
    bool hasLLMTags = false;
    bool hasChunks = false;
    std::int64_t processingState = 0;
    bool hasAIPermanentFailure = false;
    bool isEmptyContent = false;
    bool hasSummary = false;
    std::int64_t contentSig = 0;

    bool operator==(const ItemRow&) const = default;
  };

  // One of the three cases, in that order.
  struct Row {
    std::variant<DayRow, DaypartRow, ItemRow> value;

    bool operator==(const Row&) const = default;

    const DayRow* day() const { return std::get_if<DayRow>(&value); }
    const DaypartRow* daypart() const { return std::get_if<DaypartRow>(&value); }
    const ItemRow* item() const { return std::get_if<ItemRow>(&value); }
    // The content signature of whichever case the row is.
    std::int64_t contentSig() const;
  };

  // One day of the input of build: the start of the day and its items.
  struct DayItems {
    Date day{};
    std::vector<TimelineItem> items;
  };

  std::vector<Row> rows;
  // The snapshot may differ from the one the caller showed before.
  bool hasChanges = true;

  bool operator==(const FlatTimelineSnapshot&) const = default;

  // How a stored tag shows in a row: explicit exactly for the source "explicit".
  static TagInfo tagInfo(std::string name, const std::optional<std::string>& source,
                         std::optional<double> confidence);
  // Only the source "llm" marks a tag the model made; one without a source counts as explicit.
  static bool isModelTagSource(const std::optional<std::string>& source);

  // The rows of the days in input order: per day its header, then its dayparts latest first, each
  // with its items latest first (equal times keep input order); days without items give nothing.
  // Reads both display formats and the per-minute clock table on every call; days, hours and keys
  // are those of the cache's time zone, titles in its locale. Never fails; hasChanges is true.
  static FlatTimelineSnapshot build(const std::vector<DayItems>& days);
  static FlatTimelineSnapshot build(const std::vector<DayItems>& days, const platform::UserDefaults& defaults,
                                    const DateStringCache& dateCache);
};

}  // namespace quorvel

template <>
struct std::hash<quorvel::FlatTimelineSnapshot::TagInfo> {
  std::size_t operator()(const quorvel::FlatTimelineSnapshot::TagInfo& tag) const noexcept;
};
template <>
struct std::hash<quorvel::FlatTimelineSnapshot::Row> {
  std::size_t operator()(const quorvel::FlatTimelineSnapshot::Row& row) const noexcept;
};
template <>
struct std::hash<quorvel::FlatTimelineSnapshot> {
  std::size_t operator()(const quorvel::FlatTimelineSnapshot& snapshot) const noexcept;
};
