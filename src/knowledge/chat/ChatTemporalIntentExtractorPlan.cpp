/*
 * Turns a temporal intent into a retrieval plan and words the notice that goes with it. The entry
 * point switches on the intent's kind and returns the empty plan, the fallback plan, or a
 * classified plan that keeps the older date parser out. Window and as-of intents bring a
 * modified-time window only when they apply to modified time and carry the bounds they need. The
 * notice builders then render those bounds in the caller's zone. The end bound is exclusive, so
 * the as-of wording steps back one calendar day to name its date.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "ai/Prompts.h"
#include "knowledge/chat/ChatTemporalIntentExtractor.h"

namespace quorvel {
namespace {

using Date = std::chrono::system_clock::time_point;

constexpr std::string_view recencyHint =
    "Temporal hint: The user is asking about current or latest state. Prefer the newest relevant sources "
    "when sources conflict, mention dates when relevant, and flag possibly outdated material.";
constexpr std::string_view chronologyHint =
    "Temporal hint: The user is asking for a chronology. Use the Modified dates on sources to order the "
    "answer and state dates when relevant.";

// The day before the date's day, counted in the zone's Gregorian calendar so a day that lacks or
// repeats an hour still moves back by one calendar day; none when the calendar fails.
std::optional<Date> oneDayBefore(Date date, std::string_view timeZoneId) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString zoneId = icu::UnicodeString::fromUTF8(
      icu::StringPiece(timeZoneId.data(), static_cast<int32_t>(timeZoneId.size())));
  // The calendar adopts the zone pointer, so nothing here deletes it. ICU answers an unknown id
  // with a zone that behaves like GMT, not with an error, so the step back then follows GMT days.
  icu::GregorianCalendar calendar(icu::TimeZone::createTimeZone(zoneId), status);
  if (U_FAILURE(status)) return std::nullopt;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  calendar.setTime(static_cast<UDate>(millis), status);
  // ICU calls do nothing once status holds a failure, so the check after getTime covers all three.
  // In Europe/Zurich, midnight of 2026-03-30 moves to midnight of 2026-03-29, which is 23 hours
  // and not 24.
  calendar.add(UCAL_DATE, -1, status);
  const UDate moved = calendar.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return Date(std::chrono::duration_cast<Date::duration>(
      std::chrono::milliseconds(static_cast<std::int64_t>(moved))));
}

ChatTemporalRetrievalPlan classified(ChatTemporalIntent::Kind kind) {
  ChatTemporalRetrievalPlan plan;
  plan.intent = kind;
  plan.shouldSuppressLegacyRegex = true;
  return plan;
}

}  // namespace

ChatTemporalRetrievalPlan ChatTemporalIntentExtractor::plan(const ChatTemporalIntent& intent,
                                                            std::string_view timeZoneId) {
  using Kind = ChatTemporalIntent::Kind;
  const bool modifiedAt = intent.appliesTo == ChatTemporalIntent::AppliesTo::itemModifiedAt;
  const ModifiedAtWindow window{intent.start, intent.endExclusive};
  switch (intent.intent) {
    case Kind::none:
      return ChatTemporalRetrievalPlan::none();
    case Kind::window: {
      if (!modifiedAt) return classified(Kind::window);
      // One bound is enough: a start of 2026-05-01 without an end stays a window, and its notice
      // runs to "now". With neither bound there is nothing to filter by.
      if (!intent.start && !intent.endExclusive) return ChatTemporalRetrievalPlan::legacyRegexFallback();
      ChatTemporalRetrievalPlan plan = classified(Kind::window);
      plan.modifiedAtWindow = window;
      plan.notice = windowNotice(window, timeZoneId);
      return plan;
    }
    case Kind::preferRecent: {
      ChatTemporalRetrievalPlan plan = classified(Kind::preferRecent);
      plan.notice = std::string(recencyHint);
      return plan;
    }
    case Kind::asOf: {
      if (!modifiedAt) return classified(Kind::asOf);
      if (!intent.endExclusive) return ChatTemporalRetrievalPlan::legacyRegexFallback();
      ChatTemporalRetrievalPlan plan = classified(Kind::asOf);
      plan.modifiedAtWindow = window;
      plan.notice = asOfNotice(window, timeZoneId);
      plan.prefersNewestBeforeEnd = true;
      return plan;
    }
    case Kind::chronology: {
      ChatTemporalRetrievalPlan plan = classified(Kind::chronology);
      plan.notice = std::string(chronologyHint);
      return plan;
    }
    case Kind::contentPeriod:
      // The dates belong to the topic, so no window is set; the suppress flag still keeps the
      // older parser from reading them as a filter.
      return classified(Kind::contentPeriod);
    case Kind::legacyRegexFallback:
      return ChatTemporalRetrievalPlan::legacyRegexFallback();
  }
  // Reached only by a value outside the listed kinds.
  return ChatTemporalRetrievalPlan::legacyRegexFallback();
}

std::string ChatTemporalIntentExtractor::formatBound(std::optional<Date> date, std::string_view fallback,
                                                     std::string_view timeZoneId) {
  if (!date) return std::string(fallback);
  return Prompts::chatCurrentDateString(*date, timeZoneId);
}

std::string ChatTemporalIntentExtractor::windowNotice(const ModifiedAtWindow& window,
                                                      std::string_view timeZoneId) {
  return "Retrieval note: Retrieval was restricted first to notes modified between " +
         formatBound(window.start, "the beginning", timeZoneId) + " and " +
         formatBound(window.endExclusive, "now", timeZoneId) +
         ". Sources inside that Modified window are listed first; additional out-of-window semantic "
         "matches follow only as backfill.";
}

std::string ChatTemporalIntentExtractor::asOfNotice(const ModifiedAtWindow& window,
                                                    std::string_view timeZoneId) {
  const std::string endText = formatBound(window.endExclusive, "the requested date", timeZoneId);
  // An end of 2026-05-02 gives May 1 as the as-of day. If the calendar fails, the sentence below
  // names the end date in both places.
  const std::optional<Date> asOfDay =
      window.endExclusive ? oneDayBefore(*window.endExclusive, timeZoneId) : std::nullopt;
  return "Retrieval note: Retrieval preferred notes modified before " + endText +
         " for the requested as-of date " + formatBound(asOfDay, endText, timeZoneId) +
         ". Any later sources follow only as semantic backfill and may reflect information after the "
         "requested date.";
}

}  // namespace quorvel
