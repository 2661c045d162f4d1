// The caption and header texts of the detail sidebar and of saved chat scopes, in one place.
// Builders ending in Sync take the database and must run inside one of its reads (performRead);
// the asynchronous ones wrap exactly one such read. The rest are pure functions of their
// arguments and the date and time display formats, callable from any thread. Every builder is
// total: bad metadata, unknown types, unparsable day keys and out-of-range hours give the fixed
// fallback captions or empty text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/time/DateTimeFormat.h"
#include "knowledge/ConversationScope.h"
#include "knowledge/chat/RestoredContextState.h"

namespace quorvel {

class DateStringCache;
class SourcesDatabase;
struct Item;

struct ItemHeaderDisplay {
  std::string title;
  std::string subtitle;

  bool operator==(const ItemHeaderDisplay&) const = default;
};

// The display settings and the place the date texts are made for. current() reads the user's
// formats, the process's locale and zone and the shared time-string cache; tests pass their own.
struct SummaryLabelFormat {
  DateDisplayFormat dateFormat = DateDisplayFormat::weekdayDottedLong;
  TimeDisplayFormat timeFormat = TimeDisplayFormat::twentyFourHour;
  std::string localeId;
  std::string timeZoneId;
  // Null means DateStringCache::shared().
  const DateStringCache* timeStrings = nullptr;

  static SummaryLabelFormat current();
};

class SummaryLabelBuilder {
 public:
  SummaryLabelBuilder() = delete;

  struct ChatContextDisplay {
    std::string label;
    std::optional<std::string> warning;

    bool operator==(const ChatContextDisplay&) const = default;
  };

  struct AggregateInfo {
    std::string info;
    bool allBundledDemo = false;

    bool operator==(const AggregateInfo&) const = default;
  };

  // ---- Stored chat contexts --------------------------------------------------------------------

  // The warning under an item chat whose item is gone.
  static constexpr std::string_view kItemChatItemMissingWarning =
      "Original item missing, so no notes are used";

  static std::string chatContextDescription(ChatSessionContextType type, std::string_view metadataJSON);
  static std::string chatContextDescription(ChatSessionContextType type, std::string_view metadataJSON,
                                            const SummaryLabelFormat& format);
  static ChatContextDisplay chatContextDisplay(const std::optional<RestoredContextState>& state);
  static ChatContextDisplay chatContextDisplay(const std::optional<RestoredContextState>& state,
                                               const SummaryLabelFormat& format);

  // The top-level object of the text; empty for anything else (no error is reported).
  static nlohmann::json::object_t decodeStoredContextMetadata(std::string_view text);
  // Lenient readers of stored values; null pointers stand for absent keys.
  static std::optional<std::string> storedStringValue(const nlohmann::json* value);
  static std::optional<std::int64_t> storedIntValue(const nlohmann::json* value);
  static std::vector<std::int64_t> storedIntArray(const nlohmann::json* value);

  // ---- Dates, hours and counts -----------------------------------------------------------------

  // "yyyy-MM-dd" (empty pieces between dashes are dropped) in the user's date display format.
  static std::optional<std::string> formatStoredDayKey(std::string_view dayKey);
  static std::optional<std::string> formatStoredDayKey(std::string_view dayKey,
                                                       const SummaryLabelFormat& format);
  // "06:00–11:59" for hours 6 to 11; empty when the hours make no range within one day.
  static std::string timeRangeText(std::int64_t startHour, std::int64_t endHour);
  static std::string timeRangeText(std::int64_t startHour, std::int64_t endHour,
                                   const SummaryLabelFormat& format);
  static std::string daypartName(std::int64_t startHour, std::int64_t endHour);
  // Midnight of the date's day in the Gregorian calendar of the zone (an ICU id; the user's zone
  // when empty): where a daypart's hours are counted from.
  static std::chrono::system_clock::time_point startOfDay(std::chrono::system_clock::time_point date,
                                                          std::string_view timeZoneId = {});
  static std::string itemCountLabel(std::int64_t count);
  static std::string composeInfoLine(std::string_view primary, const std::vector<std::string>& tags);

  // ---- Aggregates (reads) ----------------------------------------------------------------------

  // `date` is any instant of the day; sources are namespaces, read in the order given. The day and
  // its hours are those of the zone (an ICU id; the user's zone when empty); a daypart's hours are
  // elapsed hours from the day's start, hour by hour for each source in turn.
  static std::vector<Item> itemsForDaySync(SourcesDatabase& db, std::chrono::system_clock::time_point date,
                                           const std::vector<std::string>& sources,
                                           std::string_view timeZoneId = {});
  static std::vector<Item> itemsForDaypartSync(SourcesDatabase& db, std::chrono::system_clock::time_point day,
                                               std::int64_t startHour, std::int64_t endHour,
                                               const std::vector<std::string>& sources,
                                               std::string_view timeZoneId = {});
  // At most five tag names, most used first.
  static std::vector<std::string> topTagsSync(SourcesDatabase& db, const std::vector<Item>& items);
  static asio::awaitable<AggregateInfo> aggregateInfoForDay(SourcesDatabase& db,
                                                            std::chrono::system_clock::time_point date,
                                                            std::vector<std::string> sources,
                                                            std::string timeZoneId = {});
  static asio::awaitable<AggregateInfo> aggregateInfoForDaypart(SourcesDatabase& db,
                                                                std::chrono::system_clock::time_point day,
                                                                std::int64_t startHour, std::int64_t endHour,
                                                                std::vector<std::string> sources,
                                                                std::string timeZoneId = {});

  // ---- Tag summaries and item headers ----------------------------------------------------------

  static std::string composeTagMarkdown(const std::optional<std::string>& status,
                                        const std::optional<std::string>& chronology,
                                        const std::optional<std::string>& open);
  static std::string subtitleSync(SourcesDatabase& db, const Item& item);
  static std::optional<std::string> sourceTypeSync(SourcesDatabase& db, std::int64_t itemId,
                                                   const Item& item);
  static std::optional<std::string> sourceKindLabel(const std::optional<std::string>& sourceType);
  static std::string itemHeaderTitle(const std::optional<std::string>& sourceType);
  static std::optional<ItemHeaderDisplay> itemHeaderDisplaySync(SourcesDatabase& db, std::int64_t itemId);
  static asio::awaitable<std::optional<ItemHeaderDisplay>> itemHeaderDisplay(SourcesDatabase& db,
                                                                             std::int64_t itemId);
};

}  // namespace quorvel
