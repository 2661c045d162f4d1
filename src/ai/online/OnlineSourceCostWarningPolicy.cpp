/*
 * Turns registrations, stage samples and pending warnings into JSON and back, words the messages
 * shown to the user, and holds the arithmetic that tells whether a warning is due. Encoding throws
 * OnlineSourceCostWarningEncodingError on a number that is not finite, and the small readers below
 * throw OnlineSourceCostWarningDecodingError on a missing or ill-typed value, so a record is read
 * whole or not at all. The policy functions build on each other: a stage projection feeds the
 * lower bound, and the lower bound is compared with the threshold. They keep no state between
 * calls, and an empty result means that the input allows no figure.
 */
#include "ai/online/OnlineSourceCostWarningPolicy.h"

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "ai/AIModeRecommendationPolicy.h"

namespace quorvel {

namespace {

using json = nlohmann::json;
using Date = std::chrono::system_clock::time_point;

// 2001-01-01 00:00:00 UTC in seconds since 1970.
constexpr double kReferenceDateOffsetSeconds = 978'307'200.0;

constexpr char kQuote = '"';
// Starts with the full stop because it is appended straight after a dollar figure and closes that
// sentence.
constexpr std::string_view kPausedSentence =
    ". This source is paused until you choose; other sources keep processing.";

// Does not return, so the readers can use a value right after their check without an else branch.
[[noreturn]] void failRead(std::string_view key, std::string_view what) {
  throw OnlineSourceCostWarningDecodingError("\"" + std::string(key) + "\" " + std::string(what));
}

// JSON has no form for NaN or infinity: nlohmann would print null, and numberOf would refuse that
// on the next read. Throwing here keeps such a record from being written at all.
double finiteOrFail(double value, std::string_view key) {
  if (!std::isfinite(value)) {
    throw OnlineSourceCostWarningEncodingError("\"" + std::string(key) + "\" is not a finite number");
  }
  return value;
}

const json& objectOf(const json& value, std::string_view what) {
  if (!value.is_object()) failRead(what, "is not an object");
  return value;
}

// The pointer reaches into the object and is good only while that object lives unchanged. A key
// holding null counts as present, so the optional readers fail on it instead of treating it as
// absent.
const json* find(const json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const json& require(const json& object, std::string_view key) {
  const json* value = find(object, key);
  if (value == nullptr) failRead(key, "is missing");
  return *value;
}

std::int64_t integerOf(const json& value, std::string_view key) {
  // Must come before the integer test, which is also true for unsigned values. The parser stores
  // non-negative integers as unsigned, and a plain conversion would turn 9223372036854775808 into
  // a negative number; here it fails as out of range.
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      failRead(key, "is out of range");
    }
    return static_cast<std::int64_t>(unsignedValue);
  }
  // A number written with a fraction or exponent is a floating-point value to the parser, so 5.0
  // is refused although 5 is accepted.
  if (!value.is_number_integer()) failRead(key, "is not an integer");
  return value.get<std::int64_t>();
}

double numberOf(const json& value, std::string_view key) {
  if (!value.is_number()) failRead(key, "is not a number");
  return value.get<double>();
}

// Returns a reference into the JSON value, not a copy; the value must outlive its use.
const std::string& stringOf(const json& value, std::string_view key) {
  if (!value.is_string()) failRead(key, "is not a string");
  return value.get_ref<const std::string&>();
}

Date dateOf(const json& value, std::string_view key) {
  const std::optional<Date> date = onlineSourceCostWarningDate(numberOf(value, key));
  if (!date) failRead(key, "is out of range");
  return *date;
}

// Empty only when the key is absent. A value of the wrong type still fails the whole record.
std::optional<double> optionalNumber(const json& object, std::string_view key) {
  const json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  return numberOf(*value, key);
}

std::optional<std::int64_t> optionalInteger(const json& object, std::string_view key) {
  const json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  return integerOf(*value, key);
}

// A money figure of a stored record as a summed amount.
UsdAmount amountOf(double dollars, std::string_view key) {
  const std::optional<UsdAmount> amount = UsdAmount::fromDollars(dollars);
  if (!amount) failRead(key, "is not a finite number");
  return *amount;
}

json dateJson(Date date, std::string_view key) {
  return finiteOrFail(onlineSourceCostWarningReferenceSeconds(date), key);
}

}  // namespace

// ---- Texts of the trigger and the decision ---------------------------------------------------------

std::string_view toString(OnlineSourceCostWarningTrigger trigger) {
  switch (trigger) {
    case OnlineSourceCostWarningTrigger::lowerBound:
      return "lowerBound";
    case OnlineSourceCostWarningTrigger::spendBackstop:
      return "spendBackstop";
    case OnlineSourceCostWarningTrigger::legacyProjection:
      return "legacyProjection";
  }
  // Reached only for a value outside the named cases. With no default label in the switch,
  // compilers can point out a newly added trigger that has no text.
  return "lowerBound";
}

// The exact, case-sensitive inverse of toString. These texts are stored, so changing one makes
// existing records unreadable: from_json fails on a trigger it does not know.
std::optional<OnlineSourceCostWarningTrigger> onlineSourceCostWarningTrigger(std::string_view text) {
  if (text == "lowerBound") return OnlineSourceCostWarningTrigger::lowerBound;
  if (text == "spendBackstop") return OnlineSourceCostWarningTrigger::spendBackstop;
  if (text == "legacyProjection") return OnlineSourceCostWarningTrigger::legacyProjection;
  return std::nullopt;
}

std::string_view toString(OnlineSourceCostWarningDecision decision) {
  // Whatever is not continued becomes "aborted", so a further decision value would need its own
  // text here and in the reader below.
  return decision == OnlineSourceCostWarningDecision::continued ? "continued" : "aborted";
}

std::optional<OnlineSourceCostWarningDecision> onlineSourceCostWarningDecision(std::string_view text) {
  if (text == "continued") return OnlineSourceCostWarningDecision::continued;
  if (text == "aborted") return OnlineSourceCostWarningDecision::aborted;
  return std::nullopt;
}

// ---- Dates ----------------------------------------------------------------------------------------------

double onlineSourceCostWarningReferenceSeconds(Date date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count() - kReferenceDateOffsetSeconds;
}

// The inverse of onlineSourceCostWarningReferenceSeconds: 0 gives 2001-01-01 UTC, which is
// 978307200 in Unix seconds. Both directions go through a double, so a present-day date can come
// back a fraction of a microsecond off; do not rely on exact equality after a round trip.
std::optional<Date> onlineSourceCostWarningDate(double referenceSeconds) {
  const double unixSeconds = referenceSeconds + kReferenceDateOffsetSeconds;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr double kLimitSeconds = 9.2e9;
  // Checked before the cast, because converting a double that does not fit the clock's integer is
  // undefined behaviour. NaN needs the isfinite test, since its comparison with the limit is
  // false.
  if (!std::isfinite(unixSeconds) || std::fabs(unixSeconds) > kLimitSeconds) return std::nullopt;
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(unixSeconds)));
}

// ---- Coding ---------------------------------------------------------------------------------------------

namespace {

// The source a registration and a pending warning are about, and its threshold.
template <class Record>
void writeSourceFacts(json& out, const Record& record) {
  // These keys are the ones readSourceFacts requires, so the two templates must change together. A
  // key added to both as required would make records stored earlier fail to decode.
  out["sourceId"] = record.sourceId;
  out["setId"] = record.setId;
  out["namespace"] = record.sourceNamespace;
  out["displayName"] = record.displayName;
  out["sourceType"] = record.sourceType;
  out["totalItemCount"] = record.totalItemCount;
  out["thresholdUSD"] = finiteOrFail(record.thresholdUSD, "thresholdUSD");
}

// Checks types but not sense: a negative item count or a threshold of 0 is accepted here and dealt
// with where it is used.
template <class Record>
void readSourceFacts(const json& object, Record& read) {
  read.sourceId = integerOf(require(object, "sourceId"), "sourceId");
  read.setId = stringOf(require(object, "setId"), "setId");
  read.sourceNamespace = stringOf(require(object, "namespace"), "namespace");
  read.displayName = stringOf(require(object, "displayName"), "displayName");
  read.sourceType = stringOf(require(object, "sourceType"), "sourceType");
  read.totalItemCount = integerOf(require(object, "totalItemCount"), "totalItemCount");
  read.thresholdUSD = numberOf(require(object, "thresholdUSD"), "thresholdUSD");
}

}  // namespace

// Each record is built aside and moved out whole: when a value cannot be written the encoder
// throws, and nlohmann's converting constructor would leak what a throwing to_json left in place.
void to_json(json& result, const OnlineSourceCostWarningRegistration& registration) {
  json out = json::object();
  writeSourceFacts(out, registration);
  // Left out when unset rather than written as null, which from_json would refuse.
  if (registration.sourceLifecycleGeneration) {
    out["sourceLifecycleGeneration"] = *registration.sourceLifecycleGeneration;
  }
  out["registeredAt"] = dateJson(registration.registeredAt, "registeredAt");
  result = std::move(out);
}

void from_json(const json& in, OnlineSourceCostWarningRegistration& registration) {
  const json& object = objectOf(in, "registration");
  OnlineSourceCostWarningRegistration read;
  readSourceFacts(object, read);
  if (const json* generation = find(object, "sourceLifecycleGeneration")) {
    // Read apart from integerOf because the generation may use the full unsigned 64-bit range,
    // beyond what integerOf lets through.
    if (!generation->is_number_unsigned())
      failRead("sourceLifecycleGeneration", "is not an unsigned integer");
    read.sourceLifecycleGeneration = generation->get<std::uint64_t>();
  }
  read.registeredAt = dateOf(require(object, "registeredAt"), "registeredAt");
  // Assigned last, so a failure above leaves the caller's record as it was.
  registration = std::move(read);
}

void to_json(json& result, const OnlineSourceCostWarningStageSample& sample) {
  json out = json::object();
  out["stage"] = toJson(sample.stage);
  out["sampledItemCount"] = sample.sampledItemCount;
  out["sampledCostUSD"] = sample.sampledCostUSD.dollars();
  out["projectedCostUSD"] = finiteOrFail(sample.projectedCostUSD, "projectedCostUSD");
  result = std::move(out);
}

void from_json(const json& in, OnlineSourceCostWarningStageSample& sample) {
  const json& object = objectOf(in, "sampledStages");
  OnlineSourceCostWarningStageSample read;
  // Turns the stage parser's own error type into the decoding error the other fields raise,
  // keeping its description. Other exceptions pass through unchanged.
  try {
    read.stage = pipelineStageFromJson(require(object, "stage"), {"stage"});
  } catch (const JsonTypeMismatchError& error) {
    failRead("stage", error.description);
  }
  read.sampledItemCount = integerOf(require(object, "sampledItemCount"), "sampledItemCount");
  read.sampledCostUSD =
      amountOf(numberOf(require(object, "sampledCostUSD"), "sampledCostUSD"), "sampledCostUSD");
  read.projectedCostUSD = numberOf(require(object, "projectedCostUSD"), "projectedCostUSD");
  sample = read;
}

void to_json(json& result, const OnlineSourceCostWarningPending& pending) {
  json out = json::object();
  writeSourceFacts(out, pending);
  out["spentSoFarUSD"] = pending.spentSoFarUSD.dollars();
  out["lowerBoundUSD"] = finiteOrFail(pending.lowerBoundUSD, "lowerBoundUSD");
  out["trigger"] = std::string(toString(pending.trigger));
  json stages = json::array();
  for (const OnlineSourceCostWarningStageSample& sample : pending.sampledStages) stages.push_back(sample);
  out["sampledStages"] = std::move(stages);
  out["createdAt"] = dateJson(pending.createdAt, "createdAt");
  // The legacy figures are written beside lowerBoundUSD and the trigger. A warning read from the
  // older form is therefore saved in the newer one, and its next read takes the first branch of
  // from_json and still finds its original numbers.
  if (pending.legacySampleItemCount) out["legacySampleItemCount"] = *pending.legacySampleItemCount;
  if (pending.legacySampleCostUSD) {
    out["legacySampleCostUSD"] = finiteOrFail(*pending.legacySampleCostUSD, "legacySampleCostUSD");
  }
  if (pending.legacyProjectedCostUSD) {
    out["legacyProjectedCostUSD"] = finiteOrFail(*pending.legacyProjectedCostUSD, "legacyProjectedCostUSD");
  }
  result = std::move(out);
}

void from_json(const json& in, OnlineSourceCostWarningPending& pending) {
  const json& object = objectOf(in, "pending");
  OnlineSourceCostWarningPending read;
  readSourceFacts(object, read);
  read.createdAt = dateOf(require(object, "createdAt"), "createdAt");

  // The presence of lowerBoundUSD tells the two stored forms apart. With it, the other cost fields
  // may be missing: a record with lowerBoundUSD 12 and no spentSoFarUSD is read as 12 spent.
  if (const std::optional<double> lowerBound = optionalNumber(object, "lowerBoundUSD")) {
    read.lowerBoundUSD = *lowerBound;
    read.spentSoFarUSD =
        amountOf(optionalNumber(object, "spentSoFarUSD").value_or(*lowerBound), "spentSoFarUSD");
    // An absent trigger keeps the record's initial value, but a present one that is unknown fails
    // the record instead of falling back.
    if (const json* trigger = find(object, "trigger")) {
      const std::optional<OnlineSourceCostWarningTrigger> known =
          onlineSourceCostWarningTrigger(stringOf(*trigger, "trigger"));
      if (!known) failRead("trigger", "names no trigger");
      read.trigger = *known;
    }
    if (const json* stages = find(object, "sampledStages")) {
      if (!stages->is_array()) failRead("sampledStages", "is not an array");
      // One unreadable stage fails the whole warning; no partial list is kept.
      for (const json& stage : *stages)
        read.sampledStages.push_back(stage.get<OnlineSourceCostWarningStageSample>());
    }
    read.legacySampleItemCount = optionalInteger(object, "legacySampleItemCount");
    read.legacySampleCostUSD = optionalNumber(object, "legacySampleCostUSD");
    read.legacyProjectedCostUSD = optionalNumber(object, "legacyProjectedCostUSD");
  } else {
    // The older form, with one sample for the whole source. For sampleItemCount 20, sampleCostUSD
    // 0.5 and projectedCostUSD 25, the spend becomes 0.5 and the lower bound 25. Without a
    // projection the sample cost stands in for it, and without any of the three everything is 0.
    const std::int64_t sampleCount = optionalInteger(object, "sampleItemCount").value_or(0);
    const double sampleCost = optionalNumber(object, "sampleCostUSD").value_or(0);
    const double projected = optionalNumber(object, "projectedCostUSD").value_or(sampleCost);
    read.spentSoFarUSD = amountOf(sampleCost, "sampleCostUSD");
    // Keeps the bound from falling below what the sample already cost.
    read.lowerBoundUSD = std::max(sampleCost, projected);
    read.trigger = OnlineSourceCostWarningTrigger::legacyProjection;
    read.legacySampleItemCount = sampleCount;
    read.legacySampleCostUSD = sampleCost;
    read.legacyProjectedCostUSD = projected;
  }
  pending = std::move(read);
}

// ---- Texts ----------------------------------------------------------------------------------------------

std::string OnlineSourceCostWarningPending::warningMessage() const {
  using Policy = OnlineSourceCostWarningPolicy;
  // Decoding lets a negative total through; a stored -5 is shown as 0.
  const std::string items = Policy::formattedItemCount(std::max<std::int64_t>(totalItemCount, 0));
  // The older wording needs all three legacy figures. If one is missing, the warning falls through
  // to the general text, which uses only fields that are not optional.
  if (trigger == OnlineSourceCostWarningTrigger::legacyProjection && legacySampleItemCount &&
      legacySampleCostUSD && legacyProjectedCostUSD) {
    // With 20 sampled items costing 0.5 and a projection of 25, this reads "cost $0.5000 to
    // process" and "projected to cost about $25.00". The larger of the two costs is shown as the
    // projection, so the text never promises less than was spent.
    return "The first " + std::to_string(*legacySampleItemCount) + " items from " + kQuote + displayName +
           kQuote + " cost " + Policy::formattedCurrencyUSD(*legacySampleCostUSD) +
           " to process. Processing all " + items + " items was projected to cost about " +
           Policy::formattedCurrencyUSD(std::max(*legacyProjectedCostUSD, *legacySampleCostUSD)) +
           std::string(kPausedSentence);
  }
  return std::string("Processing ") + kQuote + displayName + kQuote + " has cost " +
         Policy::formattedCurrencyUSD(spentSoFarUSD.dollars()) +
         " so far. Based on measured per-stage costs, processing all " + items +
         " items is projected to cost at least " + Policy::formattedCurrencyUSD(lowerBoundUSD) +
         std::string(kPausedSentence);
}

std::string OnlineSourceCostWarningPending::abortInfoMessage() const {
  return std::string(1, kQuote) + displayName + kQuote +
         " was deselected and will not process further. You can remove it in Settings -> Sources, or "
         "activate it again later. If you activate it again, full processing continues without another "
         "cost warning for this source.";
}

// ---- Policy ---------------------------------------------------------------------------------------------

asio::awaitable<double> OnlineSourceCostWarningPolicy::currentThresholdUSD() { co_return kThresholdUSD; }

// A threshold that is zero, negative, NaN or infinite switches the warning off. Registration and
// shouldWarn both ask here, so they agree on what off means.
bool OnlineSourceCostWarningPolicy::isEnabled(double thresholdUSD) {
  return std::isfinite(thresholdUSD) && thresholdUSD > 0;
}

// The type texts must match exactly, including case, and a source with exactly
// kMinimumItemCountExclusive items is not registered.
bool OnlineSourceCostWarningPolicy::shouldRegisterSource(std::string_view sourceType,
                                                         std::int64_t totalItemCount, double thresholdUSD) {
  if (!isEnabled(thresholdUSD)) return false;
  if (sourceType != "folder" && sourceType != "obsidian") return false;
  return totalItemCount > kMinimumItemCountExclusive;
}

// Scales the average sampled cost to the whole source: 0.50 spent on 20 of 1000 items gives 0.50 *
// 1000 / 20 = 25, provided 20 reaches kMinimumSampledItemCount. Below that minimum there is no
// projection, so a few costly items cannot decide alone.
std::optional<double> OnlineSourceCostWarningPolicy::stageProjectionUSD(double sampleCostUSD,
                                                                        std::int64_t sampledItemCount,
                                                                        std::int64_t totalItemCount) {
  if (!std::isfinite(sampleCostUSD) || sampleCostUSD < 0) return std::nullopt;
  if (sampledItemCount < kMinimumSampledItemCount) return std::nullopt;
  if (totalItemCount <= 0) return std::nullopt;
  // A huge cost can overflow to infinity here and is returned as such; lowerBoundUSD then refuses
  // it.
  const double scaled = sampleCostUSD * static_cast<double>(totalItemCount);
  return scaled / static_cast<double>(sampledItemCount);
}

// The larger of projection and actual spend, since the source cannot end up cheaper than what is
// already paid: a projection of 25 with 30 spent gives 30. An unusable argument gives nothing
// rather than the other figure alone.
std::optional<double> OnlineSourceCostWarningPolicy::lowerBoundUSD(double qualifyingStageProjectionUSD,
                                                                   double spentSoFarUSD) {
  if (!std::isfinite(qualifyingStageProjectionUSD) || !std::isfinite(spentSoFarUSD)) return std::nullopt;
  if (qualifyingStageProjectionUSD < 0 || spentSoFarUSD < 0) return std::nullopt;
  return std::max(qualifyingStageProjectionUSD, spentSoFarUSD);
}

// Reaching the threshold exactly is enough to warn. A bound that is NaN or infinite never warns.
bool OnlineSourceCostWarningPolicy::shouldWarn(double lowerBoundUSD, double thresholdUSD) {
  return isEnabled(thresholdUSD) && std::isfinite(lowerBoundUSD) && lowerBoundUSD >= thresholdUSD;
}

std::string OnlineSourceCostWarningPolicy::formattedCurrencyUSD(double amount) {
  // Not "amount >= 1": NaN takes two digits too.
  const int digits = amount < 1 ? 4 : 2;
  const double shown = amount < 0 ? 0.0 : amount;
  // ICU reports failure through this status instead of throwing. It is tested again after
  // formatting, so a failed setCurrency also leads to the fallback.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> format(
      icu::NumberFormat::createCurrencyInstance(icu::Locale("en_US"), status));
  if (U_SUCCESS(status) && format) {
    format->setCurrency(u"USD", status);
    // After the currency, which brings its own fraction digits.
    format->setMinimumFractionDigits(digits);
    format->setMaximumFractionDigits(digits);
    icu::UnicodeString text;
    format->format(shown, text);
    std::string utf8;
    text.toUTF8String(utf8);
    if (U_SUCCESS(status) && !utf8.empty()) return utf8;
  }
  // Used when ICU gives no formatter, rejects the currency or yields an empty text, so the caller
  // still gets a dollar figure to put in its sentence.
  char fallback[64];
  std::snprintf(fallback, sizeof fallback, "$%.2f", shown);
  return fallback;
}

std::string OnlineSourceCostWarningPolicy::formattedItemCount(std::int64_t count) {
  return AIModeRecommendationPolicy::formattedItemCount(count);
}

bool OnlineSourceCostWarningPolicy::shouldSuppressAutomationAlerts() {
  return AIModeRecommendationPolicy::shouldSuppressAutomationRecommendationAlerts();
}

}  // namespace quorvel
