// The rules and records of the online cost warning. A folder or vault can hold thousands of
// documents, each of which costs money online: the meter measures what each pipeline stage costs
// per item of a newly added source, and once the projected cost of the whole source, or the money
// already spent on it, reaches the threshold, the source is paused and the user asked. Stateless;
// every function is thread-safe, and the records are values that cross queues freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/models/UsdAmount.h"
#include "database/processing/PipelineProcessingState.h"

namespace quorvel {

// A record that cannot be read: a required key missing, a value of the wrong type, a text that
// names no case.
struct OnlineSourceCostWarningDecodingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A record that cannot be written: JSON has no form for a number that is not finite.
struct OnlineSourceCostWarningEncodingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A source admitted to metering, with the item count it was expected to produce when added.
struct OnlineSourceCostWarningRegistration {
  bool operator==(const OnlineSourceCostWarningRegistration&) const = default;

  std::int64_t sourceId = 0;
  // The generation of the source's run token when it was registered.
  std::optional<std::uint64_t> sourceLifecycleGeneration;
  std::string setId;
  std::string sourceNamespace;
  std::string displayName;
  std::string sourceType;
  std::int64_t totalItemCount = 0;
  // The threshold in force at registration; the warning compares against this value.
  double thresholdUSD = 0;
  std::chrono::system_clock::time_point registeredAt;
};

// One stage's measurement inside a warning.
struct OnlineSourceCostWarningStageSample {
  bool operator==(const OnlineSourceCostWarningStageSample&) const = default;

  PipelineStage stage = PipelineStage::embeddings;
  // Items whose cost for this stage was measured, and their summed cost.
  std::int64_t sampledItemCount = 0;
  UsdAmount sampledCostUSD;
  // The stage's projected cost for all items.
  double projectedCostUSD = 0;
};

enum class OnlineSourceCostWarningTrigger {
  // The projection of the measured stages alone reached the threshold.
  lowerBound,
  // The projection stayed below, but the money already spent reached it.
  spendBackstop,
  // Read from a record of the earlier, sample-based format.
  legacyProjection,
};

enum class OnlineSourceCostWarningDecision { continued, aborted };

std::string_view toString(OnlineSourceCostWarningTrigger trigger);
std::optional<OnlineSourceCostWarningTrigger> onlineSourceCostWarningTrigger(std::string_view text);
std::string_view toString(OnlineSourceCostWarningDecision decision);
std::optional<OnlineSourceCostWarningDecision> onlineSourceCostWarningDecision(std::string_view text);

// A warning the meter raised: the source is held until the user answers.
struct OnlineSourceCostWarningPending {
  bool operator==(const OnlineSourceCostWarningPending&) const = default;

  // The two texts of the alert: the question, and what Abort did.
  std::string warningMessage() const;
  std::string abortInfoMessage() const;

  std::int64_t sourceId = 0;
  // Copied from the registration and never stored, so none after a restart. Continue releases
  // the source only while its run token still has this generation, or when there is none.
  std::optional<std::uint64_t> sourceLifecycleGeneration;
  std::string setId;
  std::string sourceNamespace;
  std::string displayName;
  std::string sourceType;
  std::int64_t totalItemCount = 0;
  UsdAmount spentSoFarUSD;
  double lowerBoundUSD = 0;
  double thresholdUSD = 0;
  OnlineSourceCostWarningTrigger trigger = OnlineSourceCostWarningTrigger::lowerBound;
  // The stages that entered the projection, in stage order.
  std::vector<OnlineSourceCostWarningStageSample> sampledStages;
  std::chrono::system_clock::time_point createdAt;
  // Figures of an earlier-format record; none in new warnings.
  std::optional<std::int64_t> legacySampleItemCount;
  std::optional<double> legacySampleCostUSD;
  std::optional<double> legacyProjectedCostUSD;
};

// The stored forms: dates as seconds since 2001-01-01 00:00:00 UTC, a stage as {"summary":{}},
// trigger and decision as their case names. Writing throws OnlineSourceCostWarningEncodingError for
// a number that is not finite; reading throws OnlineSourceCostWarningDecodingError. A warning is
// read in the current or the earlier format and never carries a lifecycle generation.
void to_json(nlohmann::json& json, const OnlineSourceCostWarningRegistration& registration);
void from_json(const nlohmann::json& json, OnlineSourceCostWarningRegistration& registration);
void to_json(nlohmann::json& json, const OnlineSourceCostWarningStageSample& sample);
void from_json(const nlohmann::json& json, OnlineSourceCostWarningStageSample& sample);
void to_json(nlohmann::json& json, const OnlineSourceCostWarningPending& pending);
void from_json(const nlohmann::json& json, OnlineSourceCostWarningPending& pending);

// Seconds since 2001-01-01 00:00:00 UTC, the dates' stored form, and back; nothing for a number
// the clock cannot hold.
double onlineSourceCostWarningReferenceSeconds(std::chrono::system_clock::time_point date);
std::optional<std::chrono::system_clock::time_point> onlineSourceCostWarningDate(double referenceSeconds);

struct OnlineSourceCostWarningPolicy {
  static constexpr double kThresholdUSD = 5.0;
  // A source needs more items than this to be metered.
  static constexpr std::int64_t kMinimumItemCountExclusive = 10;
  // A stage needs this many measured items before it is projected.
  static constexpr std::int64_t kMinimumSampledItemCount = 10;

  OnlineSourceCostWarningPolicy() = delete;

  // The threshold for new registrations, in US dollars.
  static asio::awaitable<double> currentThresholdUSD();
  // Finite and above 0.
  static bool isEnabled(double thresholdUSD);
  // An enabled threshold, a "folder" or "obsidian" source and more than 10 items.
  static bool shouldRegisterSource(std::string_view sourceType, std::int64_t totalItemCount,
                                   double thresholdUSD);
  // sampleCost × total ÷ sampled for a finite, non-negative cost of at least 10 items and a
  // positive total; else nothing.
  static std::optional<double> stageProjectionUSD(double sampleCostUSD, std::int64_t sampledItemCount,
                                                  std::int64_t totalItemCount);
  // The larger of the two; nothing when either is negative or not finite.
  static std::optional<double> lowerBoundUSD(double qualifyingStageProjectionUSD, double spentSoFarUSD);
  // An enabled threshold and a finite lower bound not below it.
  static bool shouldWarn(double lowerBoundUSD, double thresholdUSD);
  // US dollars as written in the US: four decimals below one dollar, two from one dollar on, half to
  // even; a negative amount as 0 ("$0.0000").
  static std::string formattedCurrencyUSD(double amount);
  // With a comma between groups of three digits; a negative count as 0.
  static std::string formattedItemCount(std::int64_t count);
  // Whether UI automation runs the program: the alert then continues without asking.
  static bool shouldSuppressAutomationAlerts();
};

}  // namespace quorvel
