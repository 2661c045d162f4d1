// The state and actions of the advanced search editor: the draft binding (every edit goes straight
// into the search state's draft, so the search field and the editor show the same text), the date
// filter with its three dates, the generated query, the builder buttons, Apply and Cancel. The Qt
// popover draws it. Lives on the main queue; one model per opening of the editor, so the date filter
// always starts at None.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/calendar.h>

#include "core/shell/Observable.h"
#include "ui/search/SearchDraftSource.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
}  // namespace platform

class SearchQueryEditorModel {
 public:
  using Date = std::chrono::system_clock::time_point;

  // The raw values are the labels of the picker's segments.
  enum class DateFilterMode { none, from, between };
  static constexpr std::array<DateFilterMode, 3> kDateFilterModes = {
      DateFilterMode::none, DateFilterMode::from, DateFilterMode::between};
  static std::string_view rawValue(DateFilterMode mode);
  // Exact match of a raw value.
  static std::optional<DateFilterMode> dateFilterModeFromRawValue(std::string_view raw);

  struct BuilderButton {
    std::string_view label;
    std::string_view token;
  };
  static constexpr std::array<BuilderButton, 7> kBuilderButtons = {{
      {"title:\"\u2026\"", "title:\"\""},
      {"tag:\"\u2026\"", "tag:\"\""},
      {"is:starred", "is:starred"},
      {"is:youtube", "is:youtube"},
      {"day:today", "day:today"},
      {"day:week", "day:week"},
      {"day:month", "day:month"},
  }};

  static constexpr std::string_view kTitle = "Advanced Search";
  static constexpr std::string_view kHint = "Build query syntax with operators and date filters.";
  static constexpr std::string_view kPlaceholder = "Search\u2026";
  static constexpr std::string_view kOperatorBuilderTitle = "Operator builder";
  static constexpr std::string_view kDateFilterTitle = "Date filter";
  static constexpr std::string_view kFromPickerTitle = "From";
  static constexpr std::string_view kStartTitle = "Start";
  static constexpr std::string_view kBetweenStartPickerTitle = "Between start";
  static constexpr std::string_view kEndTitle = "End (inclusive)";
  static constexpr std::string_view kBetweenEndPickerTitle = "Between end";
  static constexpr std::string_view kStrictModeNote =
      "Advanced syntax runs in strict mode even when Fuzzy is enabled.";
  static constexpr std::string_view kGeneratedQueryTitle = "Generated query";
  static constexpr std::string_view kEmptyPreview = "\u2014";
  static constexpr std::string_view kFooterHint = "Return applies \u00B7 Alt+Return inserts newline";
  static constexpr std::string_view kCancelButton = "Cancel";
  static constexpr std::string_view kApplyButton = "Apply";

  struct Options {
    platform::MainQueue* mainQueue = nullptr;  // the shared main queue when null
    platform::Clock* clock = nullptr;          // the system clock when null: "now" for the three dates
    // The calendar of the date pickers and the day arithmetic; the current calendar when null.
    std::unique_ptr<icu::Calendar> calendar;
  };

  // On the main queue. The source must outlive the model. onApply gets the text Apply runs; onClose
  // is Cancel's.
  SearchQueryEditorModel(SearchDraftSource& source, std::function<void(const std::string&)> onApply,
                         std::function<void()> onClose, Options options);
  ~SearchQueryEditorModel();
  SearchQueryEditorModel(const SearchQueryEditorModel&) = delete;
  SearchQueryEditorModel& operator=(const SearchQueryEditorModel&) = delete;

  // Called after anything the editor shows changed: the draft, the scope, the fuzzy switch, the
  // date filter's mode or one of its dates.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

  // ---- The draft binding ---------------------------------------------------------------------------
  const std::string& draftText() const;
  void setDraftText(std::string_view text);

  // ---- The date filter (the editor's own state until Apply folds it into the draft) ----------------
  DateFilterMode dateFilterMode() const { return dateFilterMode_; }
  void setDateFilterMode(DateFilterMode mode);
  Date fromDate() const { return fromDate_; }
  void setFromDate(Date date);
  Date betweenStartDate() const { return betweenStartDate_; }
  void setBetweenStartDate(Date date);
  Date betweenEndDate() const { return betweenEndDate_; }
  void setBetweenEndDate(Date date);
  const icu::Calendar& calendar() const { return *calendar_; }

  // A day of the model's calendar, as the date pickers show it (month 1 to 12).
  struct CalendarDay {
    int year = 0;
    int month = 0;
    int day = 0;
    bool operator==(const CalendarDay&) const = default;
  };
  CalendarDay calendarDay(Date date) const;
  // The date moved to another day, its time of day kept; the date itself when the calendar fails.
  Date replacingDay(Date date, CalendarDay day) const;

  // ---- Derived -------------------------------------------------------------------------------------
  // Nothing for None.
  std::optional<std::string> dateClause() const;
  // The text Apply would run.
  std::string canonicalQueryPreview() const;
  // The preview as shown: "—" for an empty text.
  std::string previewDisplayText() const;
  // The strict-mode note shows while fuzzy titles are on in any scope but semantic.
  bool showsStrictModeNote() const;

  // ---- Actions -------------------------------------------------------------------------------------
  // A builder button: the draft with the token put in place of a filter of its kind, or appended.
  // Answers where the typing goes on in the new draft (a byte offset): between the quotes of a
  // term that waits for its value (tag:""), else just after the term.
  std::size_t appendToken(std::string_view token);
  // Apply (and Return in the editor): the canonical text becomes the draft, then onApply gets it,
  // also when it is empty.
  void applyGeneratedQuery();
  // Cancel: only onClose; the draft keeps whatever was typed or built.
  void close();

 private:
  void requireMainQueue(std::string_view operation) const;
  void changed();

  platform::MainQueue& mainQueue_;
  SearchDraftSource& source_;
  std::function<void(const std::string&)> onApply_;
  std::function<void()> onClose_;
  std::function<void()> onChange_;
  std::unique_ptr<icu::Calendar> calendar_;
  DateFilterMode dateFilterMode_ = DateFilterMode::none;
  Date fromDate_;
  Date betweenStartDate_;
  Date betweenEndDate_;
  std::vector<ObservationToken> observations_;
};

}  // namespace quorvel
