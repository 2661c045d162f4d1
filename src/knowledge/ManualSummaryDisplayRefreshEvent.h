// The announcement of a finished manual regeneration, posted as quorvelSummaryDisplayNeedsRefresh
// with its userInfo: what was regenerated, under which filter, and the text to show at once. Views
// that show a summary decode it and check whether it concerns their selection. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/ManualSummaryRegeneration.h"
#include "knowledge/SelectionModel.h"

namespace quorvel {

class ManualSummaryDisplayRefreshEvent {
 public:
  // The signature is trimmed; a blank one is absent.
  ManualSummaryDisplayRefreshEvent(std::string commandId, ManualRegenerationTarget target,
                                   std::optional<std::string> filterSignature,
                                   std::optional<ManualSummaryDisplayOverride> displayOverride);

  const std::string& commandId() const { return commandId_; }
  const ManualRegenerationTarget& target() const { return target_; }
  const std::optional<std::string>& filterSignature() const { return filterSignature_; }
  const std::optional<ManualSummaryDisplayOverride>& displayOverride() const { return displayOverride_; }

  // The notice's dictionary: "commandId", "targetType", then "itemId", or "dayKey" and
  // "namespaces" (normalised, also when empty) with "startHour" and "endHour" for a daypart, then
  // "filterSignature" and "displayText" with "displayIsError" when present.
  nlohmann::json userInfo(const SummaryDayCalendar& days = SummaryDayCalendar::current()) const;
  // Nothing when a required value is missing, mistyped or unparsable; mistyped optional values
  // count as absent. An item event keeps no filter signature.
  static std::optional<ManualSummaryDisplayRefreshEvent> decode(
      const nlohmann::json* userInfo, const SummaryDayCalendar& days = SummaryDayCalendar::current());
  // Whether the event concerns what a receiver shows: the same item; or the same day (and hours)
  // over the same set of sources under the same filter.
  bool matches(const std::optional<TimelineSelection>& selection,
               const std::vector<std::string>& activeSourceNamespaces,
               const std::optional<std::string>& filterSignature,
               const SummaryDayCalendar& days = SummaryDayCalendar::current()) const;

  bool operator==(const ManualSummaryDisplayRefreshEvent&) const = default;

  // Trimmed; blank becomes absent.
  static std::optional<std::string> normalizedFilterSignature(const std::optional<std::string>& signature);

 private:
  std::string commandId_;
  ManualRegenerationTarget target_;
  std::optional<std::string> filterSignature_;
  std::optional<ManualSummaryDisplayOverride> displayOverride_;
};

}  // namespace quorvel
