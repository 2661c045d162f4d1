/*
 * Turns a stored source, its Feedbin or Mail configuration and a few flags into plain values that
 * a row widget can draw. The three describe functions start from commonRow and add their own
 * fields, leaving the rest at the struct's defaults. Popups come from fixed value lists through
 * popupOf, and their raw values are read back by selectedInterval and selectedRange. The clock is
 * passed in, and no state is kept here between calls.
 */
#include "ui/sources/SourceRowDescription.h"

#include <algorithm>

#include "core/time/DateTimeFormat.h"
#include "ui/RelativeTimeText.h"

namespace quorvel {

namespace {

constexpr std::string_view kRemovingTitle = "Removing\u2026";

std::string_view mailDateRangeTitle(MailDateRange range) {
  switch (range) {
    case MailDateRange::fromNow:
      return "From now on";
    case MailDateRange::last30Days:
      return "Last 30 days";
    case MailDateRange::last3Months:
      return "Last 3 months";
    case MailDateRange::last6Months:
      return "Last 6 months";
    case MailDateRange::lastYear:
      return "Last year";
    case MailDateRange::all:
      return "All emails";
  }
  // Reached for a value that no case lists; without it the function would run off its end, which
  // is undefined behaviour.
  return "All emails";
}

// Titles and raw values are pushed in the same loop, so index i in either vector belongs to the
// same value. The titles come from the caller, the raw values from the rawValue overload for the
// type.
template <typename Value, std::size_t N, typename Title>
SourceRowPopupDescription popupOf(std::string caption, const std::array<Value, N>& values, Value selected,
                                  Title title, bool enabled) {
  SourceRowPopupDescription popup;
  popup.caption = std::move(caption);
  for (Value value : values) {
    popup.titles.emplace_back(title(value));
    popup.rawValues.emplace_back(rawValue(value));
  }
  // The position in the list is also the item's index: the third value selected gives 2. A
  // selected value missing from the list would give N, one past the last item, so the lists passed
  // in must hold it.
  popup.selectedIndex =
      static_cast<int>(std::distance(values.begin(), std::find(values.begin(), values.end(), selected)));
  popup.enabled = enabled;
  return popup;
}

// The parts every row shares: checkbox, texts and Remove.
SourceRowDescription commonRow(SourceRowDescription::Kind kind, const SourceStore::SourceInfo& source,
                               bool isActive, bool isRemoving) {
  SourceRowDescription row;
  row.kind = kind;
  row.checked = isActive;
  row.checkboxEnabled = !isRemoving;
  row.name = source.displayName;
  row.sourceNamespace = source.sourceNamespace;
  row.removeTitle = std::string(isRemoving ? kRemovingTitle : "Remove");
  row.removeEnabled = !isRemoving;
  return row;
}

}  // namespace

SourceRowDescription describeSourceRow(const SourceStore::SourceInfo& source, bool isActive, bool isRemoving,
                                       bool showReauthorize, std::optional<std::string> notice) {
  SourceRowDescription row = commonRow(SourceRowDescription::Kind::plain, source, isActive, isRemoving);
  row.notice = std::move(notice);
  row.showsReauthorize = showReauthorize;
  // Set whether or not the button is shown, so a running removal blocks it in either case.
  row.reauthorizeEnabled = !isRemoving;
  row.showsRemove = source.type != "chrome";
  return row;
}

SourceRowDescription describeFeedbinSourceRow(const SourceStore::SourceInfo& source,
                                              const FeedbinSourceConfig& config, bool isActive,
                                              bool isRemoving, const SourceRowTimeContext& time) {
  SourceRowDescription row = commonRow(SourceRowDescription::Kind::feedbin, source, isActive, isRemoving);
  // The option list arrives enabled and without a caption, as the set-up sheets use it; the row
  // then fills in both.
  row.popup = refreshIntervalOptions(config.refreshInterval);
  row.popup->caption = "Refresh:";
  row.popup->enabled = !isRemoving;
  row.showsRefresh = true;
  // An inactive source can't be refreshed, although its interval can still be changed.
  row.refreshEnabled = isActive && !isRemoving;
  row.lastSyncText = lastSyncText(config.lastSyncAt, time);
  row.lastSyncAt = config.lastSyncAt;
  row.notice = config.lastSyncError;
  return row;
}

SourceRowDescription describeMailSourceRow(const SourceStore::SourceInfo& source,
                                           const MailSourceConfig& config, bool isActive, bool isRemoving,
                                           const SourceRowTimeContext& time) {
  SourceRowDescription row = commonRow(SourceRowDescription::Kind::mail, source, isActive, isRemoving);
  // The refresh fields are left alone here, so a Mail row keeps their defaults and shows no
  // Refresh button.
  row.popup = dateRangeOptions(config.dateRange);
  row.popup->caption = "Date range:";
  row.popup->enabled = !isRemoving;
  row.lastSyncText = lastSyncText(config.lastSyncAt, time);
  row.lastSyncAt = config.lastSyncAt;
  return row;
}

std::string lastSyncText(std::optional<std::chrono::system_clock::time_point> lastSyncAt,
                         const SourceRowTimeContext& time) {
  if (!lastSyncAt) return "Last sync: never";
  // A sync is always past: one stamped this very moment, or a little ahead of a clock read
  // before it, reads as just past rather than in the future.
  double offset = std::chrono::duration<double>(*lastSyncAt - time.now).count();
  // A stamp 2 s ahead gives +2 and an equal one gives 0; both become negative zero, whose sign
  // still says "past". The negated test also catches zero, which a test for greater than zero
  // would let through.
  if (!(offset < 0)) offset = -0.0;
  const std::string localeId = time.localeId.empty() ? currentLocaleId() : time.localeId;
  return "Last sync: " + relativeTimeText(offset, localeId, RelativeTimeStyle::abbreviated).value_or("never");
}

std::optional<std::chrono::milliseconds> lastSyncTextLifetime(
    std::optional<std::chrono::system_clock::time_point> lastSyncAt,
    std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  if (!lastSyncAt) return std::nullopt;
  // A stamp ahead of now would give a negative age, and with it a negative remainder below; it
  // counts as zero.
  const milliseconds age =
      std::max(std::chrono::duration_cast<milliseconds>(now - *lastSyncAt), milliseconds(0));
  // The comparisons are strict, so an age of exactly one minute already counts in minutes.
  const milliseconds unit = age < std::chrono::minutes(1)  ? milliseconds(std::chrono::seconds(1))
                            : age < std::chrono::hours(1)  ? milliseconds(std::chrono::minutes(1))
                            : age < std::chrono::hours(24) ? milliseconds(std::chrono::hours(1))
                                                           : milliseconds(std::chrono::hours(24));
  // At 90 s the unit is 60 s and the remainder 30 s, so the text holds for another 30 s. On an
  // exact multiple the remainder is 0 and the whole unit is returned; the result is therefore
  // never zero and a timer set from it can't spin.
  return unit - age % unit;
}

SourceRowPopupDescription refreshIntervalOptions(FeedbinRefreshInterval selected) {
  return popupOf(
      "", kAllFeedbinRefreshIntervals, selected,
      [](FeedbinRefreshInterval value) { return displayName(value); }, true);
}

SourceRowPopupDescription dateRangeOptions(MailDateRange selected) {
  return popupOf("", kAllMailDateRanges, selected, mailDateRangeTitle, true);
}

FeedbinRefreshInterval selectedInterval(const std::optional<std::string>& selectedRawValue) {
  if (!selectedRawValue) return FeedbinRefreshInterval::hourly;
  return feedbinRefreshIntervalFromRawValue(*selectedRawValue).value_or(FeedbinRefreshInterval::hourly);
}

MailDateRange selectedRange(const std::optional<std::string>& selectedRawValue) {
  if (!selectedRawValue) return MailDateRange::all;
  return mailDateRangeFromRawValue(*selectedRawValue).value_or(MailDateRange::all);
}

}  // namespace quorvel
