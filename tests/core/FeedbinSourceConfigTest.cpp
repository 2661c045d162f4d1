/*
 * Checks how a Feedbin source's settings are turned into stored text and read back. There are two
 * ways in: the dictionary form, which repairs a bad interval or sync time, and the coded form,
 * which refuses the same input with a typed error and the path of the key. Both share the interval
 * codes and the date text, so those are pinned down on their own as well. Times are built from
 * Unix seconds and milliseconds by one helper, which keeps the expected values independent of the
 * date parser under test.
 */
#include "core/settings/FeedbinSourceConfig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/JsonCoding.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;
using Json = nlohmann::json;

// 2024-05-01T12:34:56Z
constexpr std::int64_t kMay1st = 1714566896;

// The milliseconds are added to the seconds, also before 1970: at(-1, 250) is 750 ms before the
// epoch, not 1250 ms.
system_clock::time_point at(std::int64_t unixSeconds, std::int64_t millis = 0) {
  return system_clock::time_point(seconds(unixSeconds) + milliseconds(millis));
}

TEST(FeedbinRefreshInterval, CasesCarryTheirCodesPeriodsAndLabelsInListOrder) {
  struct Row {
    FeedbinRefreshInterval interval;
    const char* caseName;
    const char* code;
    std::optional<seconds> period;
    const char* label;
  };
  // The order of the rows is part of the check, since each row is compared with the entry at the
  // same position in kAllFeedbinRefreshIntervals.
  const std::vector<Row> rows = {
      {FeedbinRefreshInterval::fifteenMinutes, "fifteenMinutes", "15m", seconds(900), "Every 15 minutes"},
      {FeedbinRefreshInterval::hourly, "hourly", "1h", seconds(3600), "Every hour"},
      {FeedbinRefreshInterval::daily, "daily", "24h", seconds(86400), "Every 24 hours"},
      {FeedbinRefreshInterval::manual, "manual", "manual", std::nullopt, "Manual (no auto refresh)"},
  };
  // This has to stop the test on a mismatch, because the loop below indexes the list by the number
  // of rows.
  ASSERT_EQ(kAllFeedbinRefreshIntervals.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(kAllFeedbinRefreshIntervals[i], row.interval) << row.code;
    EXPECT_EQ(toString(row.interval), row.caseName);
    EXPECT_EQ(rawValue(row.interval), row.code);
    EXPECT_EQ(timeInterval(row.interval), row.period) << row.code;
    EXPECT_EQ(displayName(row.interval), row.label);
    // The code must lead back to the same interval, so a code written to settings can be read
    // again.
    EXPECT_EQ(feedbinRefreshIntervalFromRawValue(row.code), row.interval);
  }
}

TEST(FeedbinRefreshInterval, OnlyTheFourExactCodesAreRecognised) {
  // Near misses of three kinds: other letter case or stray spaces around a real code, the case
  // names, which are not codes, and periods that merely make sense, such as "60m" for an hour.
  // None is trimmed, folded or converted.
  for (const char* text : {"Manual", "1H", "2h", " 1h", "1h ", "", "hourly", "fifteenMinutes", "60m"}) {
    EXPECT_EQ(feedbinRefreshIntervalFromRawValue(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(FeedbinSourceConfig, DictionaryHoldsThreeTextKeysWithoutASyncTimeAndFourWithOne) {
  // The capitals in the email must survive, while the account is a separate text that is not
  // derived from the email on writing.
  FeedbinSourceConfig config{"Reader@Example.com", "feedbin:feedbin:reader@example.com",
                             FeedbinRefreshInterval::fifteenMinutes, std::nullopt};
  EXPECT_EQ(config.toDictionary(), (Json{{"email", "Reader@Example.com"},
                                         {"keychainAccount", "feedbin:feedbin:reader@example.com"},
                                         {"refreshInterval", "15m"}}));

  config.lastSyncAt = at(kMay1st, 789);
  config.refreshInterval = FeedbinRefreshInterval::manual;
  const Json dictionary = config.toDictionary();
  // The fourth key appears only once a sync time is set. Without one the key is left out, not
  // written as null, as the exact comparison above shows.
  EXPECT_EQ(dictionary.size(), 4u);
  EXPECT_EQ(dictionary["refreshInterval"], "manual");
  EXPECT_EQ(dictionary["lastSyncAt"], "2024-05-01T12:34:56.789Z");
  // The sync time is checked here too: it must be stored as text and not as a number of seconds.
  for (const auto& [key, value] : dictionary.items()) EXPECT_TRUE(value.is_string()) << key;
}

TEST(FeedbinSourceConfig, RoundTripKeepsIntervalAndSyncTimeToTheMillisecond) {
  for (FeedbinRefreshInterval interval : kAllFeedbinRefreshIntervals) {
    // Sub-millisecond parts are dropped on writing, as the stored text carries milliseconds only.
    const system_clock::time_point time = at(kMay1st, 5) + std::chrono::microseconds(999);
    // The time written is 5.999 ms past the second. It must come back as 5 ms, so the rest is cut
    // off and not rounded up to 6.
    const FeedbinSourceConfig config{"a@b.c", "feedbin:a", interval, time};
    const std::optional<FeedbinSourceConfig> read = FeedbinSourceConfig::from(config.toDictionary());
    ASSERT_TRUE(read) << rawValue(interval);
    EXPECT_EQ(read->email, "a@b.c");
    EXPECT_EQ(read->keychainAccount, "feedbin:a");
    EXPECT_EQ(read->refreshInterval, interval);
    EXPECT_EQ(read->lastSyncAt, at(kMay1st, 5));
  }
}

// What the syncs keep goes with the rest and comes back; only its parts of the right kind are read.
TEST(FeedbinSourceConfig, TheToldEntriesAndTheLastSyncErrorRoundTripAndOnlyTextIsRead) {
  FeedbinSourceConfig config{"a@b.c", "feedbin:a", FeedbinRefreshInterval::hourly, std::nullopt};
  // The second key is full of punctuation to show that keys are taken as plain text and come back
  // unchanged.
  config.toldSkippedEntries = {{"17", "size"}, {"?published|[3].published: bad", "member:published"}};
  config.lastSyncError = "Feedbin sync failed: Feedbin returned a server error (503).";
  const Json dictionary = config.toDictionary();
  EXPECT_EQ(dictionary["toldSkippedEntries"],
            (Json{{"17", "size"}, {"?published|[3].published: bad", "member:published"}}));
  EXPECT_EQ(dictionary["lastSyncError"], "Feedbin sync failed: Feedbin returned a server error (503).");
  // The comparison covers the whole configuration, so the told entries and the error must both
  // survive along with the basic fields.
  EXPECT_EQ(FeedbinSourceConfig::from(dictionary), config);

  Json odd = dictionary;
  // Entries are judged one by one: the number and the null are dropped, while "17" stays. One bad
  // entry must not cost the others, or the configuration itself.
  odd["toldSkippedEntries"] = {{"17", "size"}, {"18", 5}, {"19", nullptr}};
  odd["lastSyncError"] = 7;
  const std::optional<FeedbinSourceConfig> read = FeedbinSourceConfig::from(odd);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->toldSkippedEntries, (std::map<std::string, std::string>{{"17", "size"}}));
  EXPECT_FALSE(read->lastSyncError);
  // When the value is not a dictionary at all, the result is an empty map and the configuration is
  // still read.
  odd["toldSkippedEntries"] = "17";
  EXPECT_TRUE(FeedbinSourceConfig::from(odd)->toldSkippedEntries.empty());
}

TEST(FeedbinSourceConfig, ReadingRepairsIntervalAndSyncTimeButNeedsEmailAndAccountAsText) {
  const Json base = {{"email", "a@b.c"}, {"keychainAccount", "feedbin:a"}};
  // Works on a copy of the base, so each case differs from a readable dictionary in one key only.
  auto with = [&](const char* key, Json value) {
    Json dictionary = base;
    dictionary[key] = std::move(value);
    return dictionary;
  };
  struct Case {
    const char* name;
    Json dictionary;
    std::optional<FeedbinRefreshInterval> interval;  // nothing: no configuration
    std::optional<system_clock::time_point> lastSyncAt = std::nullopt;
  };
  // An interval that is missing, unknown or of the wrong type becomes hourly, and a sync time that
  // cannot be read becomes none; neither makes the reading fail. Email and account have no such
  // default, so a missing or non-text one gives no configuration. A case that names no lastSyncAt
  // expects none, which is how "sync time without fraction" checks that the value was dropped.
  const std::vector<Case> cases = {
      {"email and account only", base, FeedbinRefreshInterval::hourly},
      {"daily", with("refreshInterval", "24h"), FeedbinRefreshInterval::daily},
      {"unknown code", with("refreshInterval", "2h"), FeedbinRefreshInterval::hourly},
      {"code as a number", with("refreshInterval", 15), FeedbinRefreshInterval::hourly},
      {"code in capitals", with("refreshInterval", "Manual"), FeedbinRefreshInterval::hourly},
      {"sync time", with("lastSyncAt", "2024-05-01T12:34:56.789Z"), FeedbinRefreshInterval::hourly,
       at(kMay1st, 789)},
      {"sync time without fraction", with("lastSyncAt", "2024-05-01T12:34:56Z"),
       FeedbinRefreshInterval::hourly},
      {"sync time as a number", with("lastSyncAt", 1714566896), FeedbinRefreshInterval::hourly},
      {"sync time not a date", with("lastSyncAt", "yesterday"), FeedbinRefreshInterval::hourly},
      {"other keys ignored", with("path", "/x"), FeedbinRefreshInterval::hourly},
      {"email as a number", with("email", 7), std::nullopt},
      {"account as null", with("keychainAccount", nullptr), std::nullopt},
      {"no account", Json{{"email", "a@b.c"}}, std::nullopt},
      {"empty dictionary", Json::object(), std::nullopt},
      {"not a dictionary", Json::array({"a@b.c", "feedbin:a"}), std::nullopt},
      {"text", Json("a@b.c"), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<FeedbinSourceConfig> config = FeedbinSourceConfig::from(c.dictionary);
    // Stops at the first disagreement, so that past the next line both the configuration and the
    // expected interval are known to hold a value.
    ASSERT_EQ(config.has_value(), c.interval.has_value()) << c.name;
    if (!config) continue;
    EXPECT_EQ(config->email, "a@b.c") << c.name;
    EXPECT_EQ(config->keychainAccount, "feedbin:a") << c.name;
    EXPECT_EQ(config->refreshInterval, *c.interval) << c.name;
    EXPECT_EQ(config->lastSyncAt, c.lastSyncAt) << c.name;
  }
}

TEST(FeedbinSourceConfig, DateTextIsUtcWithMillisecondsAndParsesOnlyWithAFraction) {
  EXPECT_EQ(FeedbinSourceConfig::formatDate(at(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(FeedbinSourceConfig::formatDate(at(kMay1st, 7)), "2024-05-01T12:34:56.007Z");
  // Before 1970 the milliseconds still count forward within their second.
  EXPECT_EQ(FeedbinSourceConfig::formatDate(at(-1, 250)), "1969-12-31T23:59:59.250Z");

  struct Case {
    const char* text;
    std::optional<system_clock::time_point> time;
  };
  // The fraction is read as a decimal part, so ".5" is 500 ms and not 5, and digits past the third
  // are cut off. An offset is taken away to reach UTC: 14:34:56 at +02:00 is 12:34:56Z. The
  // refused texts lack a fraction digit, a zone, the colon in the offset or the "T", or name a
  // time that does not exist: February 2024 ends on the 29th, and hour 24 is not accepted.
  const std::vector<Case> cases = {
      {"2024-05-01T12:34:56.789Z", at(kMay1st, 789)},
      {"2024-05-01T12:34:56.5Z", at(kMay1st, 500)},
      {"2024-05-01T12:34:56.123456Z", at(kMay1st, 123)},
      {"2024-05-01T14:34:56.000+02:00", at(kMay1st)},
      {"2024-05-01T10:34:56.000-02:00", at(kMay1st)},
      {"2024-05-01T12:34:56Z", std::nullopt},
      {"2024-05-01T12:34:56.Z", std::nullopt},
      {"2024-05-01T12:34:56.789", std::nullopt},
      {"2024-05-01T12:34:56.789+0200", std::nullopt},
      {"2024-02-30T12:34:56.789Z", std::nullopt},
      {"2024-05-01T24:00:00.000Z", std::nullopt},
      {"2024-05-01 12:34:56.789Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FeedbinSourceConfig::parseDate(c.text), c.time) << c.text;
}

TEST(FeedbinSourceConfig, CodedFormRoundTripsAndRefusesWhatTheDictionaryRepairs) {
  // 2024-01-02T03:04:05.123Z
  const system_clock::time_point synced = at(1704164645, 123);
  const FeedbinSourceConfig config{"a@b.c", "feedbin:feedbin:a@b.c", FeedbinRefreshInterval::daily, synced};
  // Compared as parsed JSON, so neither key order nor spacing in the encoded text matters.
  const Json written = Json::parse(JsonEncoder::encode(config));
  EXPECT_EQ(written, Json({{"email", "a@b.c"},
                           {"keychainAccount", "feedbin:feedbin:a@b.c"},
                           {"refreshInterval", "24h"},
                           {"lastSyncAt", "2024-01-02T03:04:05.123Z"}}));
  EXPECT_EQ(JsonDecoder::decode<FeedbinSourceConfig>(written.dump()), config);

  FeedbinSourceConfig unsynced = config;
  unsynced.lastSyncAt.reset();
  const Json bare = Json::parse(JsonEncoder::encode(unsynced));
  // A configuration that never synced has no lastSyncAt key, and decoding must accept its absence.
  EXPECT_EQ(bare.size(), 3u);
  EXPECT_EQ(JsonDecoder::decode<FeedbinSourceConfig>(bare.dump()), unsynced);

  struct Case {
    const char* name;
    Json value;
    DecodingError::Kind kind;
    std::string path;
  };
  // The interval is part of this base, unlike in the dictionary test, because the coded form fails
  // without it.
  const Json base = {{"email", "a@b.c"}, {"keychainAccount", "feedbin:a"}, {"refreshInterval", "1h"}};
  auto with = [&base](const std::string& key, const Json& value) {
    Json changed = base;
    changed[key] = value;
    return changed;
  };
  auto without = [&base](const std::string& key) {
    Json changed = base;
    changed.erase(key);
    return changed;
  };
  // The kinds tell three faults apart: an absent key is keyNotFound, a value of the wrong JSON
  // type is typeMismatch, and text that cannot be understood is dataCorrupted. So 5 as an interval
  // is a mismatch, while "2h" is corrupted.
  const std::vector<Case> cases = {
      {"unknown interval", with("refreshInterval", "2h"), DecodingError::Kind::dataCorrupted,
       "refreshInterval"},
      {"capital Manual", with("refreshInterval", "Manual"), DecodingError::Kind::dataCorrupted,
       "refreshInterval"},
      {"interval as number", with("refreshInterval", 5), DecodingError::Kind::typeMismatch,
       "refreshInterval"},
      {"no interval", without("refreshInterval"), DecodingError::Kind::keyNotFound, "refreshInterval"},
      {"no email", without("email"), DecodingError::Kind::keyNotFound, "email"},
      {"account as number", with("keychainAccount", 1), DecodingError::Kind::typeMismatch, "keychainAccount"},
      {"sync time without fraction", with("lastSyncAt", "2024-01-02T03:04:05Z"),
       DecodingError::Kind::dataCorrupted, "lastSyncAt"},
  };
  for (const Case& c : cases) {
    try {
      JsonDecoder::decode<FeedbinSourceConfig>(c.value.dump());
      ADD_FAILURE() << c.name << " decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind, c.kind) << c.name;
      // The path must name the key at fault, so the message can point to it.
      EXPECT_EQ(codingPathDescription(error.codingPath), c.path) << c.name;
    }
  }
  // The lenient dictionary form reads the same "2h" as hourly.
  const std::optional<FeedbinSourceConfig> lenient = FeedbinSourceConfig::from(with("refreshInterval", "2h"));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->refreshInterval, FeedbinRefreshInterval::hourly);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
