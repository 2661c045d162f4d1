#include "knowledge/ManualSummaryRegeneration.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "core/identity/StableItemIdentity.h"
#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"
#include "core/time/CurrentCalendar.h"
#include "core/time/DateStringCache.h"
#include "platform/Crypto.h"

namespace quorvel {

namespace {

std::unique_ptr<icu::TimeZone> zoneFor(const std::string& timeZoneId) {
  if (timeZoneId.empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(toUnicode(timeZoneId)));
}

SummaryDayCalendar::Date fromMilliseconds(UDate milliseconds) {
  using Clock = std::chrono::system_clock;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(milliseconds)));
}

}  // namespace

// ICU calendars and formatters may not be used from two threads at once.
struct SummaryDayCalendar::Parser {
  std::mutex mutex;
  std::unique_ptr<icu::Calendar> calendar;
  std::unique_ptr<icu::SimpleDateFormat> format;
};

const SummaryDayCalendar& SummaryDayCalendar::current() {
  static const SummaryDayCalendar calendar(DateStringCache::shared(), DateStringCache::shared().timeZoneId());
  return calendar;
}

SummaryDayCalendar::SummaryDayCalendar(const DateStringCache& cache, std::string timeZoneId)
    : cache_(cache), timeZoneId_(std::move(timeZoneId)), parser_(std::make_unique<Parser>()) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale posix("en_US_POSIX");
  auto calendar = std::make_unique<icu::GregorianCalendar>(zoneFor(timeZoneId_).release(), posix, status);
  parser_->calendar = U_SUCCESS(status) ? std::move(calendar) : makeCurrentCalendar();
  status = U_ZERO_ERROR;
  auto format = std::make_unique<icu::SimpleDateFormat>(toUnicode("yyyy-MM-dd"), posix, status);
  if (U_SUCCESS(status)) {
    auto formatCalendar =
        std::make_unique<icu::GregorianCalendar>(zoneFor(timeZoneId_).release(), posix, status);
    if (U_SUCCESS(status)) {
      format->adoptCalendar(formatCalendar.release());
      format->setLenient(false);
      parser_->format = std::move(format);
    }
  }
}

SummaryDayCalendar::~SummaryDayCalendar() = default;

SummaryDayCalendar::Date SummaryDayCalendar::startOfDay(Date date) const {
  std::lock_guard lock(parser_->mutex);
  return startOfLocalDay(*parser_->calendar, date);
}

std::string SummaryDayCalendar::dayKey(Date date) const { return cache_.dayKey(startOfDay(date)); }

std::optional<SummaryDayCalendar::Date> SummaryDayCalendar::dayDate(std::string_view key) const {
  const icu::UnicodeString text = toUnicode(key);
  UDate parsed = 0;
  {
    std::lock_guard lock(parser_->mutex);
    if (!parser_->format) return std::nullopt;
    icu::ParsePosition position(0);
    parsed = parser_->format->parse(text, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() != text.length() || text.isEmpty())
      return std::nullopt;
  }
  return startOfDay(fromMilliseconds(parsed));
}

std::vector<std::string> normalizeNamespaces(const std::vector<std::string>& namespaces) {
  std::vector<std::string> normalized;
  for (const std::string& entry : namespaces) {
    std::string trimmed = trimWhitespaceAndNewlines(entry);
    if (!trimmed.empty()) normalized.push_back(std::move(trimmed));
  }
  // UTF-8 byte order is code-point order.
  std::sort(normalized.begin(), normalized.end());
  normalized.erase(std::unique(normalized.begin(), normalized.end()), normalized.end());
  return normalized;
}

std::string_view toString(ManualRegenerationSource source) {
  switch (source) {
    case ManualRegenerationSource::timelineContextMenu:
      return "timelineContextMenu";
    case ManualRegenerationSource::timelineBatchAction:
      return "timelineBatchAction";
    case ManualRegenerationSource::sidebarButton:
      return "sidebarButton";
    case ManualRegenerationSource::appMenu:
      return "appMenu";
  }
  return "timelineContextMenu";
}

std::string FilterContextPayload::normalizedSignature() const {
  std::string text = unicodeLowercased(trimWhitespaceAndNewlines(queryText));
  text += '|';
  bool first = true;
  for (const std::int64_t id : itemIds) {  // a set: ascending already
    if (!first) text += ',';
    text += std::to_string(id);
    first = false;
  }
  return platform::sha256Hex(text);
}

std::string makeManualRegenerationCommandId() { return asciiUppercased(platform::randomUuidString()); }

std::optional<std::string> parseManualRegenerationCommandId(std::string_view text) {
  std::optional<std::string> canonical = parseCanonicalUuid(text);
  if (!canonical) return std::nullopt;
  return asciiUppercased(*canonical);
}

}  // namespace quorvel
