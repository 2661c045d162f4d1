#include "core/MailSourceConfig.h"

#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel {
namespace {

using nlohmann::json;
using std::chrono::sys_days;
using namespace std::chrono_literals;

const json kAccount = {{"accountPath", "/home/me/Mail/V10/ABC"}, {"accountName", "Work"}};

json withKey(json dictionary, const std::string& key, json value) {
  dictionary[key] = std::move(value);
  return dictionary;
}

TEST(MailDateRange, RawValuesAndCaseNamesRoundTripAndNothingElseReads) {
  const std::pair<MailDateRange, std::pair<std::string, std::string>> cases[] = {
      {MailDateRange::fromNow, {"now", "fromNow"}},
      {MailDateRange::last30Days, {"30d", "last30Days"}},
      {MailDateRange::last3Months, {"3m", "last3Months"}},
      {MailDateRange::last6Months, {"6m", "last6Months"}},
      {MailDateRange::lastYear, {"1y", "lastYear"}},
      {MailDateRange::all, {"all", "all"}},
  };
  ASSERT_EQ(std::size(cases), kAllMailDateRanges.size());
  for (std::size_t i = 0; i < kAllMailDateRanges.size(); ++i) {
    const auto& [range, names] = cases[i];
    EXPECT_EQ(kAllMailDateRanges[i], range);
    EXPECT_EQ(rawValue(range), names.first);
    EXPECT_EQ(toString(range), names.second);
    EXPECT_EQ(mailDateRangeFromRawValue(names.first), range);
  }
  for (const char* unknown : {"ALL", "1Y", " 30d", "fromNow", "", "12m"}) {
    EXPECT_EQ(mailDateRangeFromRawValue(unknown), std::nullopt) << unknown;
  }
}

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
  config.initialCutoffDate = sys_days{std::chrono::year(2024) / 4 / 1} + 7ms;
  const json dictionary = config.toDictionary();
  EXPECT_EQ(dictionary["lastSyncAt"], "2024-05-01T12:34:56.250Z");
  EXPECT_EQ(dictionary["initialCutoffDate"], "2024-04-01T00:00:00.007Z");
  EXPECT_EQ(dictionary.size(), 5u);
  EXPECT_EQ(MailSourceConfig::from(dictionary), config);

  // Only milliseconds are kept.
  MailSourceConfig finer = config;
  finer.lastSyncAt = *config.lastSyncAt + 999us;
  EXPECT_EQ(MailSourceConfig::from(finer.toDictionary())->lastSyncAt, config.lastSyncAt);
}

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
  for (const json& bad : {json("2024-05-01T12:34:56Z"), json("yesterday"), json(1714566896.25), json(nullptr),
                          json("2024-13-01T00:00:00.000Z")}) {
    const auto config =
        MailSourceConfig::from(withKey(withKey(kAccount, "lastSyncAt", bad), "initialCutoffDate", good));
    ASSERT_TRUE(config) << bad;
    EXPECT_EQ(config->lastSyncAt, std::nullopt) << bad;
    EXPECT_EQ(config->initialCutoffDate,
              sys_days{std::chrono::year(2024) / 5 / 1} + 12h + 34min + 56s + 250ms);
  }
}

}  // namespace
}  // namespace quorvel
