// Which new sources the online cost meter watches, its projection rules, the stored forms of its
// records in both formats, and the texts of the alert.
#include "ai/online/OnlineSourceCostWarningPolicy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Policy = OnlineSourceCostWarningPolicy;
using Pending = OnlineSourceCostWarningPending;
using Trigger = OnlineSourceCostWarningTrigger;
using json = nlohmann::json;

// Every comparison with NaN is false, so a rule written only as "not positive" would let it
// through. That is why the cases below try it separately from infinity.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The threshold is read through a coroutine, so the test needs an event loop of its own. The
// variable starts at 0, a value the check refuses, so a read that never completed cannot pass.
TEST(OnlineSourceCostWarningPolicy, TheThresholdIsFiveDollarsAndOnlyAFinitePositiveOneIsEnabled) {
  asio::io_context context;
  double threshold = 0;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        threshold = co_await OnlineSourceCostWarningPolicy::currentThresholdUSD();
      },
      asio::detached);
  // run() returns once the coroutine has finished, so the captured local is set before it is
  // checked. asio::detached drops an exception, so a failed read would show up here as the
  // starting 0.
  context.run();
  EXPECT_EQ(threshold, 5.0);
  EXPECT_TRUE(OnlineSourceCostWarningPolicy::isEnabled(5.0));
  EXPECT_TRUE(OnlineSourceCostWarningPolicy::isEnabled(0.01));
  // Zero of either sign, a negative amount and both non-finite values switch the warning off.
  for (const double disabled :
       {0.0, -0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(OnlineSourceCostWarningPolicy::isEnabled(disabled)) << disabled;
  }
}

TEST(OnlineSourceCostWarningPolicy, OnlyFoldersAndVaultsOfMoreThanTenItemsAreRegistered) {
  struct Case {
    std::string type;
    std::int64_t count;
    double threshold;
    bool registered;
  };
  // The limit lies between 10 and 11 items. The type is matched exactly, so "Folder" is refused,
  // and no count makes up for a wrong type: mail with 10000 items stays out. A disabled threshold
  // (0 or NaN) keeps out even a folder of 500.
  const std::vector<Case> cases = {
      {"folder", 10, 5.0, false},   {"folder", 11, 5.0, true},   {"obsidian", 11, 5.0, true},
      {"obsidian", 0, 5.0, false},  {"mail", 500, 5.0, false},   {"chrome", 500, 5.0, false},
      {"feedbin", 500, 5.0, false}, {"Folder", 500, 5.0, false}, {"folder", 500, 0.0, false},
      {"folder", 500, kNaN, false}, {"mail", 10000, 5.0, false}, {"obsidian", 500, kNaN, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OnlineSourceCostWarningPolicy::shouldRegisterSource(c.type, c.count, c.threshold), c.registered)
        << c.type << " " << c.count << " " << c.threshold;
  }
}

TEST(OnlineSourceCostWarningPolicy, AStageIsProjectedFromTenMeasuredItemsOn) {
  // Nine measured items give no figure at all. With ten, 0.05 * 2000 / 10 = 10.0.
  EXPECT_EQ(Policy::stageProjectionUSD(0.05, 9, 2000), std::nullopt);
  EXPECT_EQ(Policy::stageProjectionUSD(0.05, 10, 2000), 10.0);
  // A stage that cost nothing still has a projection, namely 0.0. An empty result means that no
  // figure could be made, so the two must not be mixed up.
  EXPECT_EQ(Policy::stageProjectionUSD(0.0, 10, 2000), 0.0);
  EXPECT_EQ(Policy::stageProjectionUSD(-0.01, 10, 2000), std::nullopt);
  EXPECT_EQ(Policy::stageProjectionUSD(kNaN, 10, 2000), std::nullopt);
  EXPECT_EQ(Policy::stageProjectionUSD(kInfinity, 10, 2000), std::nullopt);
  // A total of zero or less yields no projection, even though the measured sample itself is large
  // enough.
  EXPECT_EQ(Policy::stageProjectionUSD(0.05, 10, 0), std::nullopt);
  EXPECT_EQ(Policy::stageProjectionUSD(0.05, 10, -5), std::nullopt);
  // Multiplied first, then divided.
  EXPECT_EQ(Policy::stageProjectionUSD(0.1, 30, 7), (0.1 * 7.0) / 30.0);
}

TEST(OnlineSourceCostWarningPolicy, TheLowerBoundIsTheLargerFigureAndWarnsFromTheThresholdOn) {
  // Embeddings measured: 10 items for 0.01 of 600 project 0.60; 5.20 already spent.
  const std::optional<double> embeddingsCheap = Policy::stageProjectionUSD(0.01, 10, 600);
  // The assertion stops the test before an empty optional is dereferenced below.
  ASSERT_TRUE(embeddingsCheap);
  EXPECT_DOUBLE_EQ(*embeddingsCheap, 0.60);
  // The 5.20 already spent beats the projected 0.60, so the bound is what was really paid and it
  // warns although the projection alone would not.
  EXPECT_EQ(Policy::lowerBoundUSD(*embeddingsCheap, 5.20), 5.20);
  EXPECT_TRUE(Policy::shouldWarn(5.20, 5.0));
  // The opposite case: 0.10 * 600 / 10 projects about 6.00, which exceeds the 0.10 spent, so the
  // projection becomes the bound.
  const std::optional<double> embeddingsDear = Policy::stageProjectionUSD(0.10, 10, 600);
  ASSERT_TRUE(embeddingsDear);
  EXPECT_EQ(Policy::lowerBoundUSD(*embeddingsDear, 0.10), *embeddingsDear);

  // The threshold is inclusive: exactly 5.00 warns, 4.999 does not.
  EXPECT_TRUE(Policy::shouldWarn(5.00, 5.0));
  EXPECT_FALSE(Policy::shouldWarn(4.999, 5.0));
  EXPECT_FALSE(Policy::shouldWarn(kNaN, 5.0));
  // A disabled threshold silences every amount tried here, however large, and a non-finite amount
  // does not warn against a valid threshold.
  EXPECT_FALSE(Policy::shouldWarn(100, 0.0));
  EXPECT_FALSE(Policy::shouldWarn(100, kNaN));
  EXPECT_FALSE(Policy::shouldWarn(kInfinity, 5.0));

  // Each bad value is tried in both positions, because a plain maximum could hide it behind the
  // valid 1.0. With -0.01 and 1.0, for example, the larger figure looks fine, yet the result must
  // be empty.
  for (const double spent : {-0.01, kNaN, kInfinity, -kInfinity}) {
    EXPECT_EQ(Policy::lowerBoundUSD(1.0, spent), std::nullopt) << spent;
    EXPECT_EQ(Policy::lowerBoundUSD(spent, 1.0), std::nullopt) << spent;
  }
  // Negative zero is not treated as a negative amount. The comparison cannot tell the two zeros
  // apart, so only acceptance is checked, not the sign of the result.
  EXPECT_EQ(Policy::lowerBoundUSD(-0.0, 0.0), 0.0);
}

TEST(OnlineSourceCostWarningPolicy, AmountsShowFourDecimalsBelowADollarAndTwoFromOneOn) {
  // 0.03125 is exact in binary and lies halfway between two four-decimal values; it goes to the
  // even digit, 0.0312. The number of decimals is chosen from the unrounded amount, so 0.99999
  // keeps four and becomes $1.0000. Negative amounts are shown as zero, and thousands are grouped.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.5, "$0.5000"},      {0.03125, "$0.0312"},
      {0.03135, "$0.0314"},  {12.3, "$12.30"},
      {1234.5, "$1,234.50"}, {-2, "$0.0000"},
      {0, "$0.0000"},        {1, "$1.00"},
      {0.99999, "$1.0000"},  {1234567.891, "$1,234,567.89"},
  };
  for (const auto& [amount, text] : cases) EXPECT_EQ(Policy::formattedCurrencyUSD(amount), text) << amount;
  EXPECT_EQ(Policy::formattedItemCount(1234), "1,234");
  EXPECT_EQ(Policy::formattedItemCount(-3), "0");
}

// The common warning for the text and storage tests. Its generation is set on purpose, so that the
// storage test can show it being left out.
Pending docsWarning() {
  Pending pending;
  pending.sourceId = 42;
  pending.sourceLifecycleGeneration = 7;
  pending.setId = "set-1";
  pending.sourceNamespace = "folder:/Docs";
  pending.displayName = "Docs";
  pending.sourceType = "folder";
  pending.totalItemCount = 1234;
  pending.spentSoFarUSD = *UsdAmount::fromDollars(1.2);
  pending.lowerBoundUSD = 6;
  pending.thresholdUSD = 5;
  pending.trigger = Trigger::spendBackstop;
  // The projected figures follow the stage rule for 1234 items: 0.02 * 1234 / 10 = 2.468 and 0.03
  // * 1234 / 12 = 3.085. The lower bound of 6 above is set by hand and is not their sum.
  pending.sampledStages = {
      {PipelineStage::embeddings, 10, *UsdAmount::fromDollars(0.02), 2.468},
      {PipelineStage::summary, 12, *UsdAmount::fromDollars(0.03), 3.085},
  };
  // Whole seconds after 2001, so the stored number carries the date exactly.
  pending.createdAt = *onlineSourceCostWarningDate(787'000'000.0);
  return pending;
}

// Starts with a space because it is appended straight after a full stop. It closes the current and
// the earlier-format warning text alike.
const std::string kPaused = " This source is paused until you choose; other sources keep processing.";

TEST(OnlineSourceCostWarningPending, TheTextsNameTheSourceItsSpendCountAndLowerBound) {
  const Pending pending = docsWarning();
  EXPECT_EQ(pending.warningMessage(),
            "Processing \"Docs\" has cost $1.20 so far. Based on measured per-stage costs, processing all "
            "1,234 items is projected to cost at least $6.00." +
                kPaused);
  EXPECT_EQ(pending.abortInfoMessage(),
            "\"Docs\" was deselected and will not process further. You can remove it in Settings -> Sources, "
            "or activate it again later. If you activate it again, full processing continues without another "
            "cost warning for this source.");
  // Amounts below a dollar switch to four decimals within the sentence, and a negative item count
  // is shown as 0.
  Pending small = pending;
  small.spentSoFarUSD = *UsdAmount::fromDollars(0.4);
  small.lowerBoundUSD = 0.75;
  small.totalItemCount = -4;
  EXPECT_EQ(
      small.warningMessage(),
      "Processing \"Docs\" has cost $0.4000 so far. Based on measured per-stage costs, processing all 0 "
      "items is projected to cost at least $0.7500." +
          kPaused);
  // The earlier-format text needs all three figures.
  Pending legacyWithoutFigures = pending;
  // Only the trigger changes while the legacy fields stay unset, so the text falls back to the
  // current wording instead of showing gaps.
  legacyWithoutFigures.trigger = Trigger::legacyProjection;
  EXPECT_EQ(legacyWithoutFigures.warningMessage(), pending.warningMessage());
}

TEST(OnlineSourceCostWarningPending, AWrittenWarningReadsBackWithoutItsGeneration) {
  Pending pending = docsWarning();
  const json written = pending;
  // Unset legacy figures are left out rather than written as null, hence 12 keys here and 15 once
  // the three are set.
  EXPECT_EQ(written.size(), 12u);
  EXPECT_FALSE(written.contains("sourceLifecycleGeneration"));
  EXPECT_EQ(written["namespace"], "folder:/Docs");
  EXPECT_EQ(written["trigger"], "spendBackstop");
  EXPECT_EQ(written["createdAt"], 787'000'000.0);
  // A stage is stored as an object whose single key is the stage name, not as a plain string.
  EXPECT_EQ(written["sampledStages"][1]["stage"], json::parse(R"({"summary":{}})"));
  // Going through dump and parse checks the stored text as well, including that the fractional
  // amounts survive it.
  const Pending read = json::parse(written.dump()).get<Pending>();
  // The generation is not stored, so the expected value has to lose it before the two can be
  // equal.
  pending.sourceLifecycleGeneration = std::nullopt;
  EXPECT_EQ(read, pending);

  Pending legacy = pending;
  legacy.trigger = Trigger::legacyProjection;
  legacy.legacySampleItemCount = 25;
  legacy.legacySampleCostUSD = 0.4;
  legacy.legacyProjectedCostUSD = 6.5;
  const json legacyWritten = legacy;
  EXPECT_EQ(legacyWritten.size(), 15u);
  EXPECT_EQ(json::parse(legacyWritten.dump()).get<Pending>(), legacy);

  // JSON has no form for these: writing fails instead of storing null.
  Pending notFinite = pending;
  // The JSON library would accept NaN and print it as null, so the conversion itself has to throw,
  // before any text is made.
  notFinite.thresholdUSD = kNaN;
  EXPECT_THROW(
      {
        const json encoded = notFinite;
        (void)encoded;
      },
      OnlineSourceCostWarningEncodingError);
}

// A record of the current format, recognised by its lowerBoundUSD key. It omits the spend, the
// trigger and the sampled stages, which the reader has to fill in.
json currentRecord() {
  return json::parse(R"({"sourceId":42,"setId":"set-1","namespace":"folder:/Docs","displayName":"Docs",
    "sourceType":"folder","totalItemCount":1234,"lowerBoundUSD":6.5,"thresholdUSD":5,"createdAt":787000000})");
}

TEST(OnlineSourceCostWarningPending, ACurrentRecordFillsWhatItLeavesOut) {
  const Pending read = currentRecord().get<Pending>();
  // Without a stored spend the lower bound of 6.5 takes its place.
  EXPECT_EQ(read.spentSoFarUSD, *UsdAmount::fromDollars(6.5));
  EXPECT_EQ(read.lowerBoundUSD, 6.5);
  EXPECT_EQ(read.trigger, Trigger::lowerBound);
  EXPECT_TRUE(read.sampledStages.empty());
  EXPECT_EQ(read.legacySampleItemCount, std::nullopt);
  EXPECT_EQ(read.sourceLifecycleGeneration, std::nullopt);

  // A stored trigger wins over the default even when it names the earlier format. The sample
  // figures remain unset, so the message uses the current wording.
  json legacyTrigger = currentRecord();
  legacyTrigger["trigger"] = "legacyProjection";
  const Pending legacyRead = legacyTrigger.get<Pending>();
  EXPECT_EQ(legacyRead.trigger, Trigger::legacyProjection);
  // Searching backwards from position 0 can only match at the very start, so this compares the
  // prefix alone.
  EXPECT_EQ(legacyRead.warningMessage().rfind("Processing \"Docs\" has cost $6.50 so far.", 0), 0u);
}

TEST(OnlineSourceCostWarningPending, AnEarlierFormatRecordReadsItsSampleFigures) {
  json record = currentRecord();
  // Removing this key is what makes the reader treat the record as an earlier one. The sample cost
  // then becomes the spend, and the projected cost becomes the lower bound.
  record.erase("lowerBoundUSD");
  record["sampleItemCount"] = 25;
  record["sampleCostUSD"] = 0.40;
  record["projectedCostUSD"] = 6.50;
  const Pending read = record.get<Pending>();
  EXPECT_EQ(read.spentSoFarUSD, *UsdAmount::fromDollars(0.40));
  EXPECT_EQ(read.lowerBoundUSD, 6.50);
  EXPECT_EQ(read.trigger, Trigger::legacyProjection);
  EXPECT_EQ(read.legacySampleItemCount, 25);
  EXPECT_EQ(read.legacySampleCostUSD, 0.40);
  EXPECT_EQ(read.legacyProjectedCostUSD, 6.50);
  EXPECT_EQ(
      read.warningMessage(),
      "The first 25 items from \"Docs\" cost $0.4000 to process. Processing all 1,234 items was projected "
      "to cost about $6.50." +
          kPaused);

  // With no projection stored, the sample cost of 0.40 serves as both the projection and the lower
  // bound.
  record.erase("projectedCostUSD");
  const Pending withoutProjection = record.get<Pending>();
  EXPECT_EQ(withoutProjection.lowerBoundUSD, 0.40);
  EXPECT_EQ(withoutProjection.legacyProjectedCostUSD, 0.40);

  // With no figures at all the read still succeeds. The sample count is then 0 rather than unset,
  // which keeps the record marked as an earlier one.
  json bare = currentRecord();
  bare.erase("lowerBoundUSD");
  const Pending empty = bare.get<Pending>();
  EXPECT_EQ(empty.legacySampleItemCount, 0);
  EXPECT_EQ(empty.lowerBoundUSD, 0.0);
}

TEST(OnlineSourceCostWarningPending, AMissingOrMistypedKeyOrAnUnknownTriggerFailsTheRead) {
  std::vector<std::pair<std::string, json>> broken;
  // lowerBoundUSD is not in this list: its absence selects the earlier format instead of failing.
  for (const char* key : {"sourceId", "setId", "namespace", "displayName", "sourceType", "totalItemCount",
                          "thresholdUSD", "createdAt"}) {
    json missing = currentRecord();
    missing.erase(key);
    broken.emplace_back(std::string("without ") + key, missing);
  }
  // Numbers are not converted: text is refused as an id, and 1.5 is not cut to 1.
  json textId = currentRecord();
  textId["sourceId"] = "42";
  broken.emplace_back("text id", textId);
  json fractionalCount = currentRecord();
  fractionalCount["totalItemCount"] = 1.5;
  broken.emplace_back("fractional count", fractionalCount);
  json unknownTrigger = currentRecord();
  unknownTrigger["trigger"] = "whenever";
  broken.emplace_back("unknown trigger", unknownTrigger);
  json badStage = currentRecord();
  badStage["sampledStages"] = json::parse(R"([{"stage":{"ocr":{}},"sampledItemCount":1,"sampledCostUSD":0,
      "projectedCostUSD":0}])");
  broken.emplace_back("unknown stage", badStage);
  // The spend may be missing, but when present it must be a number. A wrong type is an error and
  // does not fall back to the lower bound.
  json textSpend = currentRecord();
  textSpend["spentSoFarUSD"] = "1";
  broken.emplace_back("text spend", textSpend);
  broken.emplace_back("array", json::array());
  for (const auto& [name, record] : broken) {
    EXPECT_THROW(record.get<Pending>(), OnlineSourceCostWarningDecodingError) << name;
  }
}

TEST(OnlineSourceCostWarningRegistration, ReadsBackWhatItWrote) {
  OnlineSourceCostWarningRegistration registration{
      9, 3, "set-1", "folder:/Docs", "Docs", "folder", 500, 5.0, *onlineSourceCostWarningDate(700'000'000)};
  // Unlike a pending warning, a registration does store its generation when it has one.
  json written = registration;
  EXPECT_EQ(written["registeredAt"], 700'000'000.0);
  EXPECT_EQ(written["sourceLifecycleGeneration"], 3);
  EXPECT_EQ(written.get<OnlineSourceCostWarningRegistration>(), registration);
  // Without a generation the key is omitted, and reading the record gives an unset value again.
  registration.sourceLifecycleGeneration = std::nullopt;
  written = registration;
  EXPECT_FALSE(written.contains("sourceLifecycleGeneration"));
  EXPECT_EQ(written.get<OnlineSourceCostWarningRegistration>(), registration);
  // The threshold has no default here, so a record without it fails to read.
  written.erase("thresholdUSD");
  EXPECT_THROW(written.get<OnlineSourceCostWarningRegistration>(), OnlineSourceCostWarningDecodingError);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
