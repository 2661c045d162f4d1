/*
 * Renders one sample moment in each date and time format to fill two menus, and turns a menu
 * choice back into a stored setting. The constructor builds both item lists once, in the order of
 * the format arrays, so an index names the same format in the arrays, the lists and the change
 * handlers. The selected indexes and the preview are read from the defaults at each call, so they
 * follow a value written by store() without any refresh here.
 */
#include "ui/settings/AppearanceSettingsModel.h"

#include "core/time/DateTimeFormat.h"
#include "database/ItemNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>

namespace quorvel {

namespace {

std::chrono::system_clock::time_point makeSampleDate(const std::string& timeZoneId) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::TimeZone> zone(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneId)));
  // The calendar adopts the released zone and deletes it, so the zone must not be freed here as
  // well.
  icu::GregorianCalendar calendar(zone.release(), status);
  if (U_SUCCESS(status)) {
    // A new calendar starts at the current time. The call below sets the fields only down to the
    // second, so without clearing, the milliseconds of now would stay in the sample.
    calendar.clear();
    calendar.set(2025, UCAL_MARCH, 4, 16, 2, 0);
    const UDate millis = calendar.getTime(status);
    if (U_SUCCESS(status)) {
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::duration<double, std::milli>(millis)));
    }
  }
  return std::chrono::system_clock::now();
}

template <typename Format, std::size_t N>
std::size_t formatIndex(const std::array<Format, N>& formats, Format format) {
  for (std::size_t i = 0; i < N; ++i) {
    if (formats[i] == format) return i;
  }
  return 0;
}

}  // namespace

// The sample is made from timeZoneId_, which the class declares before sampleDate_; swapping the
// two declarations would read an unset string.
AppearanceSettingsModel::AppearanceSettingsModel(const SettingsPaneServices& services)
    : services_(services),
      localeId_(services.localeId.empty() ? currentLocaleId() : services.localeId),
      timeZoneId_(services.timeZoneId.empty() ? currentTimeZoneId() : services.timeZoneId),
      sampleDate_(makeSampleDate(timeZoneId_)) {
  for (DateDisplayFormat format : kAllDateDisplayFormats) {
    dateItems_.push_back(
        {string(format, sampleDate_, localeId_, timeZoneId_), std::string(toString(format))});
  }
  for (TimeDisplayFormat format : kAllTimeDisplayFormats) {
    const char* prefix = format == TimeDisplayFormat::twentyFourHour ? "24-hour (" : "12-hour (";
    timeItems_.push_back({prefix + makeFormatter(format, localeId_, timeZoneId_).string(sampleDate_) + ")",
                          std::string(toString(format))});
  }
}

// The stored format always names one of the items (unknown text reads as the default), so "no item
// matches" cannot arise; the first item is the default in both lists.
std::size_t AppearanceSettingsModel::selectedDateIndex() const {
  return formatIndex(kAllDateDisplayFormats, DateTimeFormatSettings::currentDateFormat(*services_.defaults));
}

std::size_t AppearanceSettingsModel::selectedTimeIndex() const {
  return formatIndex(kAllTimeDisplayFormats, DateTimeFormatSettings::currentTimeFormat(*services_.defaults));
}

std::string AppearanceSettingsModel::previewText() const {
  const DateDisplayFormat date = DateTimeFormatSettings::currentDateFormat(*services_.defaults);
  const TimeDisplayFormat time = DateTimeFormatSettings::currentTimeFormat(*services_.defaults);
  return string(date, sampleDate_, localeId_, timeZoneId_) + " \u2022 " +
         makeFormatter(time, localeId_, timeZoneId_).string(sampleDate_);
}

void AppearanceSettingsModel::dateFormatChanged(std::optional<std::size_t> index) {
  store(DateTimeFormatSettings::kDateFormatKey, dateItems_, index);
}

void AppearanceSettingsModel::timeFormatChanged(std::optional<std::size_t> index) {
  store(DateTimeFormatSettings::kTimeFormatKey, timeItems_, index);
}

void AppearanceSettingsModel::store(std::string_view key, const std::vector<SettingsMenuItem>& items,
                                    std::optional<std::size_t> index) {
  // Checked before anything is written: with two items, index 2 or no index leaves the stored
  // value alone and posts nothing.
  if (!index || *index >= items.size()) return;
  services_.defaults->setString(key, items[*index].representedObject);
  services_.notificationCenter->post(quorvelAppearanceDateTimeFormatChanged);
}

}  // namespace quorvel
