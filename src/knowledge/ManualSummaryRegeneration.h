// The values of a user-requested summary regeneration: what to make again (an item's long summary,
// a day's or a daypart's digest over some sources, optionally narrowed to a search filter's items),
// where the request came from, and what the orchestrator answers. Plus the day arithmetic the
// regeneration and its refresh event share: start of a day, its "yyyy-MM-dd" key and back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel {

class DateStringCache;

// Day keys are written by the shared day-key cache and read back by a formatter of the same zone.
// Immutable once made; any thread.
class SummaryDayCalendar {
 public:
  using Date = std::chrono::system_clock::time_point;

  // The shared day-key cache in the current time zone, made on first use.
  static const SummaryDayCalendar& current();

  // cache must outlive the calendar; timeZoneId is an ICU id (empty for the current zone) and
  // should be the cache's.
  SummaryDayCalendar(const DateStringCache& cache, std::string timeZoneId);
  ~SummaryDayCalendar();

  const std::string& timeZoneId() const { return timeZoneId_; }
  Date startOfDay(Date date) const;
  // The key of the start of the date's day.
  std::string dayKey(Date date) const;
  // The start of the day a "yyyy-MM-dd" key names; nothing when it does not parse whole.
  std::optional<Date> dayDate(std::string_view key) const;

 private:
  struct Parser;
  const DateStringCache& cache_;
  std::string timeZoneId_;
  std::unique_ptr<Parser> parser_;
};

// Trimmed, blank entries and duplicates dropped, sorted by code point.
std::vector<std::string> normalizeNamespaces(const std::vector<std::string>& namespaces);

// Payloads have no labels; hours are both included.
struct ManualRegenerationTarget {
  using Date = std::chrono::system_clock::time_point;
  struct Item {
    std::int64_t itemId = 0;
    bool operator==(const Item&) const = default;
  };
  struct Day {
    Date day;
    std::vector<std::string> namespaces;
    bool operator==(const Day&) const = default;
  };
  struct Daypart {
    Date day;
    std::int64_t startHour = 0;
    std::int64_t endHour = 0;
    std::vector<std::string> namespaces;
    bool operator==(const Daypart&) const = default;
  };
  using Value = std::variant<Item, Day, Daypart>;

  static ManualRegenerationTarget item(std::int64_t itemId) { return {Item{itemId}}; }
  static ManualRegenerationTarget day(Date day, std::vector<std::string> namespaces) {
    return {Day{day, std::move(namespaces)}};
  }
  static ManualRegenerationTarget daypart(Date day, std::int64_t startHour, std::int64_t endHour,
                                          std::vector<std::string> namespaces) {
    return {Daypart{day, startHour, endHour, std::move(namespaces)}};
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  Value value;
  bool operator==(const ManualRegenerationTarget&) const = default;
};

enum class ManualRegenerationSource { timelineContextMenu, timelineBatchAction, sidebarButton, appMenu };
// The raw value, the case name.
std::string_view toString(ManualRegenerationSource source);

struct FilterContextPayload {
  std::string queryText;
  std::set<std::int64_t> itemIds;

  // SHA-256 of the trimmed, lower-cased query, "|" and the ids ascending joined by ",", as 64
  // lower-case hexadecimal digits: one filter whatever the id order, case and surrounding spaces.
  std::string normalizedSignature() const;
  bool operator==(const FilterContextPayload&) const = default;
};

// Command ids are canonical UUID text, written upper-case.
std::string makeManualRegenerationCommandId();
// Canonical UUID text in either case, upper-cased; nothing otherwise.
std::optional<std::string> parseManualRegenerationCommandId(std::string_view text);

struct ManualSummaryRegenerationCommand {
  using Date = std::chrono::system_clock::time_point;
  std::string id;
  ManualRegenerationTarget target;
  ManualRegenerationSource source = ManualRegenerationSource::timelineContextMenu;
  // Carried unchanged; no rule reads it.
  Date requestedAt;
  std::optional<FilterContextPayload> filterContext;
  bool operator==(const ManualSummaryRegenerationCommand&) const = default;
};

// A summary text to show at once, marked as an error text when isError.
struct ManualSummaryDisplayOverride {
  std::string text;
  bool isError = false;
  bool operator==(const ManualSummaryDisplayOverride&) const = default;
};

struct ManualRegenerationExecutionOutcome {
  enum class Kind { completed, rejected };
  Kind kind = Kind::rejected;
  std::optional<ManualSummaryDisplayOverride> displayOverride;

  static ManualRegenerationExecutionOutcome completed(std::optional<ManualSummaryDisplayOverride> shown) {
    return {Kind::completed, std::move(shown)};
  }
  static ManualRegenerationExecutionOutcome rejected() { return {Kind::rejected, std::nullopt}; }
  bool operator==(const ManualRegenerationExecutionOutcome&) const = default;
};

// What submit answers once the work has ended (never started): deduped carries the running
// command's id, completed this command's, rejected a message for the user.
struct ManualRegenerationResult {
  enum class Kind { started, deduped, completed, rejected };
  Kind kind = Kind::rejected;
  // The command id, or the message of a rejection.
  std::string value;

  static ManualRegenerationResult deduped(std::string existingId) {
    return {Kind::deduped, std::move(existingId)};
  }
  static ManualRegenerationResult completed(std::string id) { return {Kind::completed, std::move(id)}; }
  static ManualRegenerationResult rejected(std::string message) {
    return {Kind::rejected, std::move(message)};
  }
  bool operator==(const ManualRegenerationResult&) const = default;
};

}  // namespace quorvel
