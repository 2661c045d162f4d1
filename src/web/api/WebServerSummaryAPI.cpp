// The digests of one day and of one part of a day over the chosen active sources: the request is
// checked and the sources picked here; the summary service finds or builds the text.
#include "web/server/WebServer.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceStore.h"
#include "knowledge/SummaryService.h"

namespace quorvel {

namespace {

// Both hours are inclusive, so the row 6 to 11 runs through 11:59. The name must be lower case,
// because summaryAnswer lowercases the request's text before comparing.
struct SummaryDaypartRow {
  std::string_view name;
  std::int64_t startHour;
  std::int64_t endHour;
};

// The rows cover hours 0 to 23 without gap or overlap. The bounds equal those of kTimelineDayparts
// in WebServerTimelineAPI.cpp; change both tables together, or a digest will cover other hours
// than the part shown in the timeline.
constexpr SummaryDaypartRow kSummaryDayparts[] = {
    {"night", 0, 5},
    {"morning", 6, 11},
    {"afternoon", 12, 17},
    {"evening", 18, 23},
};

// Brings the service's result into the type that the contentSources_ callbacks give, so that
// summaryAnswer ends with one type whichever of the two produced the text.
WebServer::WebAggregateSummary webSummaryOf(const SummaryServicing::AggregateSummaryResult& result) {
  return {result.summary, result.confidence, result.isError};
}

HTTPResponse summaryError(std::string text, int status) {
  return HTTPResponse::json(WebServer::APIErrorResponse{std::move(text)}, status, {});
}

}  // namespace

// Gives the instant at which the day begins in the given zone: "2024-03-05" in Europe/Paris is
// 2024-03-04 23:00 UTC. Text that is not a real day gives nullopt.
std::optional<std::chrono::system_clock::time_point> WebRequestReaders::parseDayKey(std::string_view dayKey,
                                                                            std::string_view timeZoneId) {
  UErrorCode status = U_ZERO_ERROR;
  // The fixed POSIX locale keeps the parsing independent of the user's own locale and calendar,
  // which could count years differently.
  icu::SimpleDateFormat format(icu::UnicodeString("yyyy-MM-dd"), icu::Locale("en_US_POSIX"), status);
  if (U_FAILURE(status)) return std::nullopt;
  // The format takes ownership of the zone, so nothing here deletes it. ICU answers an unknown id
  // with a zone that behaves as GMT, not with null.
  format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
      icu::StringPiece(timeZoneId.data(), static_cast<int32_t>(timeZoneId.size())))));
  // The whole text, strictly: no day 30 of February, nothing after the day.
  format.setLenient(false);
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(dayKey.data(), static_cast<int32_t>(dayKey.size())));
  // This form of parse reports through the position and not through status, so both of its indexes
  // must be checked. "2024-03-05x" parses without an error but stops at 10 of 11 characters, and
  // is refused for that.
  icu::ParsePosition position(0);
  const UDate date = format.parse(text, position);
  if (position.getErrorIndex() >= 0 || position.getIndex() != text.length()) return std::nullopt;
  // UDate is a double counting milliseconds since 1970, hence the step through a floating duration
  // before the cast to the clock's own tick.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double, std::milli>(date)));
}

// An absent part is what makes summaryAnswer treat the request as one for the whole day. The
// request is held by reference across suspensions, so the caller must keep it alive until the
// answer is ready.
asio::awaitable<HTTPResponse> WebServer::handleDailySummaryAPI(std::string dayKey,
                                                               const HTTPRequest& request) {
  auto answering = summaryAnswer(std::move(dayKey), std::nullopt, request);
  co_return co_await std::move(answering);
}

asio::awaitable<HTTPResponse> WebServer::handleDaypartSummaryAPI(std::string dayKey, std::string part,
                                                                 const HTTPRequest& request) {
  auto answering = summaryAnswer(std::move(dayKey), std::move(part), request);
  co_return co_await std::move(answering);
}

// The date and the part are checked before the database is asked, so a malformed request costs no
// read. Bad input answers 400, and a summary that cannot be had answers 404.
asio::awaitable<HTTPResponse> WebServer::summaryAnswer(std::string dayKey, std::optional<std::string> part,
                                                       const HTTPRequest& request) {
  const auto day = parseDayKey(dayKey, contentTimeZoneId());
  if (!day) co_return summaryError("Invalid date", 400);
  // Null also means "the whole day" in the branches below. The pointer goes into a constant table,
  // so it stays valid across the awaits.
  const SummaryDaypartRow* daypart = nullptr;
  std::string partName;
  if (part) {
    partName = asciiLowercased(*part);
    for (const SummaryDaypartRow& row : kSummaryDayparts) {
      if (row.name == partName) daypart = &row;
    }
    if (daypart == nullptr) co_return summaryError("Invalid daypart", 400);
  }

  SourcesDatabase& db = contentDatabase();
  auto reading =
      db.performRead([&db] { return db.sources().getActiveSourceNamespaces(false, std::nullopt); });
  const std::vector<std::string> active = co_await std::move(reading);

  const auto queryValue = [&request](std::string_view name) -> std::optional<std::string> {
    const auto found = request.query.find(std::string(name));
    if (found == request.query.end()) return std::nullopt;
    return found->second;
  };
  std::vector<std::string> selection;
  const std::optional<std::string> several = queryValue("sources");
  const std::optional<std::string> one = queryValue("source");
  // A non-empty "sources" wins over "source". Blank pieces are dropped, so "a, ,b" selects a and
  // b; if nothing but blanks was sent, the selection stays empty and is refused below instead of
  // widening to all active sources.
  if (several && !several->empty()) {
    for (const std::string& piece : splitOmittingEmpty(*several, ',')) {
      std::string trimmed = trimWhitespaceAndNewlines(piece);
      if (!trimmed.empty()) selection.push_back(std::move(trimmed));
    }
  } else if (one && !one->empty() && *one != "all") {
    std::string trimmed = trimWhitespaceAndNewlines(*one);
    if (!trimmed.empty()) selection.push_back(std::move(trimmed));
  } else {
    selection = active;
  }
  if (selection.empty()) co_return summaryError("No active sources", 400);
  // One inactive name refuses the whole request, so a digest is never made silently from fewer
  // sources than were asked for.
  for (const std::string& name : selection) {
    if (std::find(active.begin(), active.end(), name) == active.end())
      co_return summaryError("Source is not active", 400);
  }
  const std::string force = asciiLowercased(queryValue("force").value_or(""));
  const bool forceRegenerate = force == "1" || force == "true" || force == "yes";

  std::optional<WebAggregateSummary> summary;
  if (daypart == nullptr) {
    // A callback set in contentSources_ takes the place of the shared service, with the same
    // arguments.
    if (contentSources_.summaries.dailySummary) {
      auto asking = contentSources_.summaries.dailySummary(*day, selection, forceRegenerate, true);
      summary = co_await std::move(asking);
    } else {
      auto asking = SummaryService::shared().dailySummary(*day, selection, forceRegenerate, true);
      if (const auto result = co_await std::move(asking)) summary = webSummaryOf(*result);
    }
  } else {
    if (contentSources_.summaries.daypartSummary) {
      auto asking = contentSources_.summaries.daypartSummary(*day, daypart->startHour, daypart->endHour,
                                                             selection, forceRegenerate, true);
      summary = co_await std::move(asking);
    } else {
      auto asking = SummaryService::shared().daypartSummary(*day, daypart->startHour, daypart->endHour,
                                                            selection, forceRegenerate, true);
      if (const auto result = co_await std::move(asking)) summary = webSummaryOf(*result);
    }
  }
  // Only a missing result becomes 404. A result marked isError still answers 200 and carries the
  // flag in its body.
  if (!summary) co_return summaryError("Summary unavailable", 404);
  if (daypart == nullptr) {
    co_return HTTPResponse::json(APIDailySummaryResponse{dayKey, std::move(selection), summary->text,
                                                         summary->confidence, summary->isError},
                                 200, {});
  }
  co_return HTTPResponse::json(
      APIDaypartSummaryResponse{dayKey, partName, std::move(selection), summary->text, summary->confidence,
                                summary->isError},
      200, {});
}

}  // namespace quorvel
