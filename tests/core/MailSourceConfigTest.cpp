/*
 * Checks how a mail source's settings are written, read and turned into a cutoff date. There are
 * two ways of reading: from() takes a dictionary and forgives all but the account texts, while the
 * JSON decoder rejects a missing required key or an unreadable value with a specific error. Both
 * drop nothing that was set, down to the millisecond. The cutoff tests pass in the reference time
 * and the calendar, so results depend neither on the clock nor on the machine's time zone.
 */
#include "core/json/JsonCoding.h"
#include "core/settings/MailSourceConfig.h"

#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <nlohmann/json.hpp>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// The smallest dictionary that from() accepts; the rows below add to it or spoil one key.
const json kAccount = {{"accountPath", "/home/me/Mail/V10/ABC"}, {"accountName", "Work"}};

// Takes the dictionary by value, so the shared constants stay unchanged and calls can be nested to
// set several keys.
json withKey(json dictionary, const std::string& key, json value) {
  dictionary[key] = std::move(value);
  return dictionary;
}

// Each range has two names: the raw value is what gets stored, the case name comes from toString.
// They coincide only for all.
TEST(MailDateRange, RawValuesAndCaseNamesRoundTripAndNothingElseReads) {
  const std::pair<MailDateRange, std::pair<std::string, std::string>> cases[] = {
      {MailDateRange::fromNow, {"now", "fromNow"}},
      {MailDateRange::last30Days, {"30d", "last30Days"}},
      {MailDateRange::last3Months, {"3m", "last3Months"}},
      {MailDateRange::last6Months, {"6m", "last6Months"}},
      {MailDateRange::lastYear, {"1y", "lastYear"}},
      {MailDateRange::all, {"all", "all"}},
  };
  // Asserted first, because the loop indexes the local table by the length of kAllMailDateRanges.
  ASSERT_EQ(std::size(cases), kAllMailDateRanges.size());
  for (std::size_t i = 0; i < kAllMailDateRanges.size(); ++i) {
    const auto& [range, names] = cases[i];
    EXPECT_EQ(kAllMailDateRanges[i], range);
    EXPECT_EQ(rawValue(range), names.first);
    EXPECT_EQ(toString(range), names.second);
    EXPECT_EQ(mailDateRangeFromRawValue(names.first), range);
  }
  // Matching is exact, so other case, a leading space, the case name "fromNow" and the equivalent
  // "12m" for a year are all refused.
  for (const char* unknown : {"ALL", "1Y", " 30d", "fromNow", "", "12m"}) {
    EXPECT_EQ(mailDateRangeFromRawValue(unknown), std::nullopt) << unknown;
  }
}

// A date that is not set leaves its key out altogether; a null in its place would make this
// comparison fail.
TEST(MailSourceConfig, DictionaryWithoutDatesHasExactlyTheThreeKeys) {
  MailSourceConfig config{"/home/me/Mail/V10/ABC", "Work", MailDateRange::last6Months, std::nullopt,
                          std::nullopt};
  EXPECT_EQ(config.toDictionary(),
            (json{{"accountPath", "/home/me/Mail/V10/ABC"}, {"accountName", "Work"}, {"dateRange", "6m"}}));
}

TEST(MailSourceConfig, DatesAreWrittenWithMillisecondsInUtcAndReadBackToTheSameInstant) {
  MailSourceConfig config;
  config.accountPath = "/p";
  config.accountName = "Home";
  config.dateRange = MailDateRange::last30Days;
  config.lastSyncAt = sys_days{std::chrono::year(2024) / 5 / 1} + 12h + 34min + 56s + 250ms;
  // Seven milliseconds must be padded to ".007", since ".7" would mean 700.
  config.initialCutoffDate = sys_days{std::chrono::year(2024) / 4 / 1} + 7ms;
  const json dictionary = config.toDictionary();
  EXPECT_EQ(dictionary["lastSyncAt"], "2024-05-01T12:34:56.250Z");
  EXPECT_EQ(dictionary["initialCutoffDate"], "2024-04-01T00:00:00.007Z");
  EXPECT_EQ(dictionary.size(), 5u);
  EXPECT_EQ(MailSourceConfig::from(dictionary), config);

  // Only milliseconds are kept.
  MailSourceConfig finer = config;
  // Adding 999 microseconds to .250 gives .250999, which is cut back to .250; rounding would have
  // given .251 and a different instant.
  finer.lastSyncAt = *config.lastSyncAt + 999us;
  EXPECT_EQ(MailSourceConfig::from(finer.toDictionary())->lastSyncAt, config.lastSyncAt);
}

// Both account texts must be present and be text, or there is no configuration at all. A range
// that is missing, unknown or of another type merely becomes all.
TEST(MailSourceConfig, FromDictionaryRequiresTheAccountTextsAndForgivesTheRest) {
  struct Case {
    std::string name;
    json dictionary;
    std::optional<MailDateRange> range;  // nothing: no configuration at all
  };
  const Case cases[] = {
      {"range 1y, no dates", withKey(kAccount, "dateRange", "1y"), MailDateRange::lastYear},
      {"unknown range", withKey(kAccount, "dateRange", "2y"), MailDateRange::all},
      {"range as a number", withKey(kAccount, "dateRange", 30), MailDateRange::all},
      {"no range", kAccount, MailDateRange::all},
      {"extra keys", withKey(withKey(kAccount, "dateRange", "now"), "path", "/x"), MailDateRange::fromNow},
      {"no account name", json{{"accountPath", "/p"}, {"dateRange", "1y"}}, std::nullopt},
      {"account name not text", withKey(kAccount, "accountName", nullptr), std::nullopt},
      {"account path not text", withKey(kAccount, "accountPath", 5), std::nullopt},
      {"the path fallback of a source row", json{{"path", "mail:ns"}}, std::nullopt},
      {"not an object", json::array({kAccount}), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<MailSourceConfig> config = MailSourceConfig::from(c.dictionary);
    // The expected range doubles as the expected presence: a row without one must give no
    // configuration, and the loop then has nothing more to compare.
    ASSERT_EQ(config.has_value(), c.range.has_value()) << c.name;
    if (!config) continue;
    EXPECT_EQ(config->dateRange, *c.range) << c.name;
    EXPECT_EQ(config->accountPath, "/home/me/Mail/V10/ABC") << c.name;
    EXPECT_EQ(config->accountName, "Work") << c.name;
    EXPECT_EQ(config->lastSyncAt, std::nullopt) << c.name;
    EXPECT_EQ(config->initialCutoffDate, std::nullopt) << c.name;
  }
}

TEST(MailSourceConfig, DatesThatDoNotReadAreLeftUnset) {
  const json good = "2024-05-01T12:34:56.250Z";
  // The first text lacks only the milliseconds, and the number is the same instant as the good
  // date in seconds, so neither a near miss nor another type is accepted. The last one has a month
  // 13.
  for (const json& bad : {json("2024-05-01T12:34:56Z"), json("yesterday"), json(1714566896.25), json(nullptr),
                          json("2024-13-01T00:00:00.000Z")}) {
    const auto config =
        MailSourceConfig::from(withKey(withKey(kAccount, "lastSyncAt", bad), "initialCutoffDate", good));
    ASSERT_TRUE(config) << bad;
    EXPECT_EQ(config->lastSyncAt, std::nullopt) << bad;
    // The good date beside the bad one is still read, so each date stands or falls alone.
    EXPECT_EQ(config->initialCutoffDate,
              sys_days{std::chrono::year(2024) / 5 / 1} + 12h + 34min + 56s + 250ms);
  }
}

// Builds a calendar in the named zone. ICU's calendar adopts the zone object, so nothing here
// deletes it.
std::unique_ptr<icu::GregorianCalendar> calendarIn(const char* zoneId) {
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneId)), status);
  EXPECT_TRUE(U_SUCCESS(status)) << zoneId;
  return calendar;
}

// Months and years are stepped in the calendar, not as fixed lengths of time, and a day the target
// month lacks becomes its last day.
TEST(MailSourceConfig, ResetCutoffStepsBackInCalendarUnitsFromTheReference) {
  using std::chrono::system_clock;
  // Midnight UTC of the date, in the clock type that the configuration stores.
  const auto day = [](int y, unsigned m, unsigned d) {
    return system_clock::time_point(sys_days{std::chrono::year(y) / m / d});
  };
  struct Case {
    const char* name;
    const char* zone;
    MailDateRange range;
    system_clock::time_point reference;
    std::optional<system_clock::time_point> cutoff;
  };
  // Odd seconds and milliseconds show that stepping back keeps the time of day in full.
  const auto noon = 12h + 34min + 56s + 789ms;
  // May 31 less three months would be February 31, so it becomes February 29 in 2024; August 31,
  // 2023 less six months gives February 28. Thirty days back from March 10, 2024 is ten days to
  // February 29 and twenty more to February 9.
  const Case cases[] = {
      {"now is the reference itself", "UTC", MailDateRange::fromNow, day(2024, 5, 31) + noon,
       day(2024, 5, 31) + noon},
      {"30 days", "UTC", MailDateRange::last30Days, day(2024, 3, 10) + noon, day(2024, 2, 9) + noon},
      {"3 months from a day February lacks", "UTC", MailDateRange::last3Months, day(2024, 5, 31),
       day(2024, 2, 29)},
      {"6 months into a common year", "UTC", MailDateRange::last6Months, day(2023, 8, 31), day(2023, 2, 28)},
      {"a year from a leap day", "UTC", MailDateRange::lastYear, day(2024, 2, 29) + noon,
       day(2023, 2, 28) + noon},
      {"months carry into the year before", "UTC", MailDateRange::last3Months, day(2024, 1, 15),
       day(2023, 10, 15)},
      // 30 calendar days across the spring clock change keep the local time of day, so one hour
      // fewer than 30 times 24 hours passes (12:00 in Berlin is 10:00 UTC in April, 11:00 in March).
      {"30 days keep the local time across a clock change", "Europe/Berlin", MailDateRange::last30Days,
       day(2024, 4, 15) + 10h, day(2024, 3, 16) + 11h},
      {"all has none", "UTC", MailDateRange::all, day(2024, 5, 31), std::nullopt},
  };
  for (const Case& c : cases) {
    MailSourceConfig config;
    config.dateRange = c.range;
    config.initialCutoffDate = day(1999, 1, 1);  // replaced, or cleared for all
    // A new calendar for each row keeps the zone and time of one row from affecting the next.
    config.resetInitialCutoffDate(c.reference, *calendarIn(c.zone));
    EXPECT_EQ(config.initialCutoffDate, c.cutoff) << c.name;
  }
}

// For all, a stored date is ignored although it is still there. For the other ranges it is
// returned as stored, and without one there is no cutoff; none is worked out from the range at
// this point.
TEST(MailSourceConfig, EffectiveCutoffIsTheStoredOneExceptForAll) {
  const auto stored = std::chrono::system_clock::time_point(sys_days{std::chrono::year(2024) / 4 / 1});
  for (const MailDateRange range : kAllMailDateRanges) {
    MailSourceConfig config;
    config.dateRange = range;
    config.initialCutoffDate = stored;
    EXPECT_EQ(config.effectiveCutoffDate(),
              range == MailDateRange::all ? std::nullopt : std::optional(stored))
        << rawValue(range);
    config.initialCutoffDate.reset();
    EXPECT_EQ(config.effectiveCutoffDate(), std::nullopt) << rawValue(range);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// The strict counterpart of from(): the range "2y", which from() turns into all, fails here.
TEST(MailSourceConfig, KeyedFormRoundTripsAndFailsOnAMissingKeyOrUnknownRange) {
  MailSourceConfig config{.accountPath = "/a", .accountName = "A", .dateRange = MailDateRange::last6Months};
  const json bare = json::parse(JsonEncoder::encode(config));
  // Dates left unset are absent from the encoded form too, and their absence is no error when
  // decoding.
  EXPECT_EQ(bare, (json{{"accountPath", "/a"}, {"accountName", "A"}, {"dateRange", "6m"}}));
  EXPECT_EQ(JsonDecoder::decode<MailSourceConfig>(bare.dump()), config);

  // The 789 milliseconds must survive the trip through text for the comparison below to hold.
  config.lastSyncAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714566896789));
  config.initialCutoffDate = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(JsonDecoder::decode<MailSourceConfig>(JsonEncoder::encode(config)), config);

  struct Case {
    std::string name;
    json value;
    DecodingError::Kind kind;
  };
  // A complete, valid object, so that each row using it differs in exactly one value.
  const json full = {{"accountPath", "/a"}, {"accountName", "A"}, {"dateRange", "1y"}};
  // The kinds separate three failures: a required key is absent, the value has the wrong JSON
  // type, or it has the right type but cannot be read. A range of 5 is a mismatch, while "2y" is
  // corrupted data.
  const Case cases[] = {
      {"no account path", json{{"accountName", "A"}, {"dateRange", "1y"}}, DecodingError::Kind::keyNotFound},
      {"no account name", json{{"accountPath", "/a"}, {"dateRange", "1y"}}, DecodingError::Kind::keyNotFound},
      {"no range", json{{"accountPath", "/a"}, {"accountName", "A"}}, DecodingError::Kind::keyNotFound},
      {"unknown range", withKey(full, "dateRange", "2y"), DecodingError::Kind::dataCorrupted},
      {"range as a number", withKey(full, "dateRange", 5), DecodingError::Kind::typeMismatch},
      {"unreadable date", withKey(full, "lastSyncAt", "yesterday"), DecodingError::Kind::dataCorrupted},
  };
  for (const Case& c : cases) {
    // Caught by hand, because the error's kind has to be compared and not just its type.
    try {
      JsonDecoder::decode<MailSourceConfig>(c.value.dump());
      // Reached only if decoding returned normally, which would otherwise pass unnoticed.
      ADD_FAILURE() << c.name << " decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind, c.kind) << c.name;
    }
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
