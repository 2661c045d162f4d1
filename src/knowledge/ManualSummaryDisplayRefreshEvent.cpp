/*
 * Carries the news that a summary was regenerated by hand as a JSON object and decides whether it
 * concerns what is on screen. userInfo writes the event, decode rebuilds it and gives nothing when
 * a required field is missing or malformed, and matches compares it with the current selection,
 * namespaces and filter. Days travel and are compared as calendar keys, so all three need a
 * SummaryDayCalendar that assigns the same keys.
 */
#include "knowledge/ManualSummaryDisplayRefreshEvent.h"

#include <set>
#include <utility>

#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

// userInfo and decode share these key names; one spelled differently on one side would make decode
// reject the event or silently lose an optional part.
constexpr const char* kCommandId = "commandId";
constexpr const char* kTargetType = "targetType";
constexpr const char* kItemId = "itemId";
constexpr const char* kDayKey = "dayKey";
constexpr const char* kNamespaces = "namespaces";
constexpr const char* kStartHour = "startHour";
constexpr const char* kEndHour = "endHour";
constexpr const char* kFilterSignature = "filterSignature";
constexpr const char* kDisplayText = "displayText";
constexpr const char* kDisplayIsError = "displayIsError";

// Points into the object passed in, so the result is valid only while that object lives unchanged.
// A key holding JSON null is found, and the type checks of the callers turn it away.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A JSON integer only: 1.5 or "1" is none.
std::optional<std::int64_t> integerMember(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // The library keeps large positive integers as unsigned, and get would convert them without a
  // check: 9223372036854775808, one above the limit, would come out negative.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return value->get<std::int64_t>();
}

// Checks the type first because get throws on a mismatch; a number under the key counts as
// missing.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A list of strings, normalised; empty when missing or of another type.
std::vector<std::string> decodeNamespaces(const nlohmann::json& object) {
  const nlohmann::json* value = member(object, kNamespaces);
  if (value == nullptr || !value->is_array()) return {};
  std::vector<std::string> namespaces;
  for (const nlohmann::json& entry : *value) {
    // One entry of another type discards the whole list, so a list holding "a" and 3 gives no
    // namespaces, not just "a".
    if (!entry.is_string()) return {};
    namespaces.push_back(entry.get<std::string>());
  }
  return normalizeNamespaces(namespaces);
}

// Makes the comparison in matches independent of order and repetition: b, a and a, b, b give the
// same set.
std::set<std::string> namespaceSet(const std::vector<std::string>& namespaces) {
  const std::vector<std::string> normalized = normalizeNamespaces(namespaces);
  return {normalized.begin(), normalized.end()};
}

}  // namespace

// The signature is normalised on the way in, so filterSignature_ is either missing or non-empty
// trimmed text, whoever builds the event.
ManualSummaryDisplayRefreshEvent::ManualSummaryDisplayRefreshEvent(
    std::string commandId, ManualRegenerationTarget target, std::optional<std::string> filterSignature,
    std::optional<ManualSummaryDisplayOverride> displayOverride)
    : commandId_(std::move(commandId)),
      target_(std::move(target)),
      filterSignature_(normalizedFilterSignature(filterSignature)),
      displayOverride_(std::move(displayOverride)) {}

// A blank signature means the same as none. Applying this twice gives the same result as once, so
// callers may pass a value that is already normalised.
std::optional<std::string> ManualSummaryDisplayRefreshEvent::normalizedFilterSignature(
    const std::optional<std::string>& signature) {
  if (!signature) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*signature);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Optional parts are left out, not written as null. A day is written as its key, so decode need
// not restore the same instant; matches compares keys for that reason.
nlohmann::json ManualSummaryDisplayRefreshEvent::userInfo(const SummaryDayCalendar& days) const {
  nlohmann::json info = nlohmann::json::object();
  info[kCommandId] = commandId_;
  if (const auto* item = target_.as<ManualRegenerationTarget::Item>()) {
    info[kTargetType] = "item";
    info[kItemId] = item->itemId;
  } else if (const auto* day = target_.as<ManualRegenerationTarget::Day>()) {
    info[kTargetType] = "day";
    info[kDayKey] = days.dayKey(day->day);
    info[kNamespaces] = normalizeNamespaces(day->namespaces);
  } else if (const auto* daypart = target_.as<ManualRegenerationTarget::Daypart>()) {
    info[kTargetType] = "daypart";
    info[kDayKey] = days.dayKey(daypart->day);
    info[kNamespaces] = normalizeNamespaces(daypart->namespaces);
    info[kStartHour] = daypart->startHour;
    info[kEndHour] = daypart->endHour;
  }
  if (filterSignature_) info[kFilterSignature] = *filterSignature_;
  if (displayOverride_) {
    info[kDisplayText] = displayOverride_->text;
    info[kDisplayIsError] = displayOverride_->isError;
  }
  return info;
}

// Nothing in the input is assumed: each value's type is checked before it is read, so a malformed
// notice ends in nothing and not in an exception. The command id and target type are settled
// first, since they apply to every kind of target.
std::optional<ManualSummaryDisplayRefreshEvent> ManualSummaryDisplayRefreshEvent::decode(
    const nlohmann::json* userInfo, const SummaryDayCalendar& days) {
  if (userInfo == nullptr || !userInfo->is_object()) return std::nullopt;
  const nlohmann::json& info = *userInfo;
  const std::optional<std::string> rawId = stringMember(info, kCommandId);
  if (!rawId) return std::nullopt;
  std::optional<std::string> commandId = parseManualRegenerationCommandId(*rawId);
  if (!commandId) return std::nullopt;
  // Refusing other names here is what lets the code after the item and day branches take the
  // target to be a daypart.
  const std::optional<std::string> targetType = stringMember(info, kTargetType);
  if (!targetType || (*targetType != "item" && *targetType != "day" && *targetType != "daypart"))
    return std::nullopt;
  std::optional<std::string> signature = normalizedFilterSignature(stringMember(info, kFilterSignature));
  std::optional<ManualSummaryDisplayOverride> shown;
  // The text decides whether there is an override at all. With text but a missing or non-boolean
  // error flag, the override counts as no error; a flag without text is ignored.
  if (std::optional<std::string> text = stringMember(info, kDisplayText)) {
    const nlohmann::json* isError = member(info, kDisplayIsError);
    shown = ManualSummaryDisplayOverride{std::move(*text),
                                         isError != nullptr && isError->is_boolean() && isError->get<bool>()};
  }

  // An item event is built without a signature even when the notice carries one, in line with
  // matches, which does not look at filters for items.
  if (*targetType == "item") {
    const std::optional<std::int64_t> itemId = integerMember(info, kItemId);
    if (!itemId) return std::nullopt;
    return ManualSummaryDisplayRefreshEvent(std::move(*commandId), ManualRegenerationTarget::item(*itemId),
                                            std::nullopt, std::move(shown));
  }
  // From here on the target is a day or a daypart, and both need a key that the calendar can turn
  // into a date.
  const std::optional<std::string> dayKey = stringMember(info, kDayKey);
  if (!dayKey) return std::nullopt;
  const std::optional<SummaryDayCalendar::Date> day = days.dayDate(*dayKey);
  if (!day) return std::nullopt;
  // Unlike the day key, the namespaces are not required: a missing or malformed list becomes an
  // empty one and the event is still decoded.
  std::vector<std::string> namespaces = decodeNamespaces(info);
  if (*targetType == "day") {
    return ManualSummaryDisplayRefreshEvent(std::move(*commandId),
                                            ManualRegenerationTarget::day(*day, std::move(namespaces)),
                                            std::move(signature), std::move(shown));
  }
  // Both hours must be JSON integers: a start of 9 with an end of "12" gives nothing, not an
  // open-ended range.
  const std::optional<std::int64_t> startHour = integerMember(info, kStartHour);
  const std::optional<std::int64_t> endHour = integerMember(info, kEndHour);
  if (!startHour || !endHour) return std::nullopt;
  return ManualSummaryDisplayRefreshEvent(
      std::move(*commandId),
      ManualRegenerationTarget::daypart(*day, *startHour, *endHour, std::move(namespaces)),
      std::move(signature), std::move(shown));
}

// The selection must be of the same kind as the target: a daypart event does not match the
// selected day that contains it.
bool ManualSummaryDisplayRefreshEvent::matches(const std::optional<TimelineSelection>& selection,
                                               const std::vector<std::string>& activeSourceNamespaces,
                                               const std::optional<std::string>& filterSignature,
                                               const SummaryDayCalendar& days) const {
  if (!selection) return false;
  // A missing signature and a blank one agree, while an event with a signature does not match a
  // view without one.
  const bool filtersAgree =
      normalizedFilterSignature(filterSignature_) == normalizedFilterSignature(filterSignature);
  // An item is settled by its id alone; the active namespaces and the filter play no part.
  if (const auto* item = target_.as<ManualRegenerationTarget::Item>()) {
    const auto* selected = selection->as<TimelineSelection::Item>();
    return selected != nullptr && selected->itemId == item->itemId;
  }
  if (const auto* day = target_.as<ManualRegenerationTarget::Day>()) {
    const auto* selected = selection->as<TimelineSelection::Day>();
    // Compares keys, not instants, because a decoded day comes from dayDate and may differ in its
    // time from the selected one.
    return selected != nullptr && days.dayKey(selected->day) == days.dayKey(day->day) &&
           namespaceSet(day->namespaces) == namespaceSet(activeSourceNamespaces) && filtersAgree;
  }
  if (const auto* daypart = target_.as<ManualRegenerationTarget::Daypart>()) {
    const auto* selected = selection->as<TimelineSelection::Daypart>();
    // The hours are compared exactly, so 9 to 12 does not match 9 to 13 although the ranges
    // overlap.
    return selected != nullptr && days.dayKey(selected->day) == days.dayKey(daypart->day) &&
           selected->startHour == daypart->startHour && selected->endHour == daypart->endHour &&
           namespaceSet(daypart->namespaces) == namespaceSet(activeSourceNamespaces) && filtersAgree;
  }
  return false;
}

}  // namespace quorvel
