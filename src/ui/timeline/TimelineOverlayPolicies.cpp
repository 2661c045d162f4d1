/*
 * Turns plain state values into overlay decisions and display strings, keeping no state between
 * calls. In the decision functions the order of the tests is the priority, so moving a line
 * changes which text wins. The header line passes its counts through formatCount, while the
 * progress title formats its own percentage.
 */
#include "ui/timeline/TimelineOverlayPolicies.h"

#include <array>
#include <charconv>

#include "sources/coordinator/SourceProgressUpdates.h"

namespace quorvel {

TimelineLoadingOverlayPolicy::Decision TimelineLoadingOverlayPolicy::decision(
    bool isRetrievalActive, const std::optional<std::string>& timelineUpdateText,
    bool isSourceLauncherEmptyStateVisible, bool hasCommittedSearchResults, bool hasHydratedActiveSources,
    bool hasRenderedInitialTimelineSnapshot, bool hasVisibleItems) {
  if (isRetrievalActive) return {true, std::string(kRetrievingText)};
  // An empty text counts as no operation; otherwise the overlay would show without words.
  if (timelineUpdateText && !timelineUpdateText->empty()) return {true, *timelineUpdateText};
  if (isSourceLauncherEmptyStateVisible || hasCommittedSearchResults) return {};
  // Before the active sources are hydrated, a rendered snapshot does not settle the timeline;
  // visible rows do. An empty snapshot therefore hides the overlay only after hydration.
  const bool settled =
      hasHydratedActiveSources ? (hasRenderedInitialTimelineSnapshot || hasVisibleItems) : hasVisibleItems;
  if (settled) return {};
  return {true, std::string(kPreparingText)};
}

std::optional<std::string> TimelineItemRemovalOverlayPolicy::text(
    std::int64_t activeItemCount, const std::optional<std::string>& fallbackText) {
  if (activeItemCount == 1) return "Removing item\u2026";
  if (activeItemCount >= 2) return "Removing items\u2026";
  // Reached for zero, so the caller's own text shows when no removal is active.
  return fallbackText;
}

std::optional<std::string> TimelineSourceOperationOverlayPolicy::text(bool hasTimelineAffectingRemoval,
                                                                      bool hasPendingAddition) {
  if (hasTimelineAffectingRemoval) return "Removing source\u2026";
  if (hasPendingAddition) return "Adding source\u2026";
  return std::nullopt;
}

bool TimelineSourceLauncherEmptyStatePolicy::shouldShow(bool isHydrated, bool hasCommittedSearch,
                                                        std::int64_t itemCount,
                                                        std::optional<std::int64_t> nonChromeSourceCount,
                                                        bool isChatRetrievalMode, bool isSummaryViewMode,
                                                        bool isHelpDocsMode) {
  // An unknown source count compares unequal to 0, so the empty state stays hidden until the count
  // is known.
  return isHydrated && !hasCommittedSearch && itemCount == 0 && nonChromeSourceCount == 0 &&
         !isChatRetrievalMode && !isSummaryViewMode && !isHelpDocsMode;
}

std::string timelineStatusHeaderText(const TimelineStatusHeaderState& state) {
  // Two active of five sources with a search and 1204 items give "2 of 5 Sources · Search · 1'204
  // items".
  std::string text = state.isHelpDocsMode ? std::string("Help Docs")
                                          : formatCount(state.activeSourceCount) + " of " +
                                                formatCount(state.totalSourceCount) + " Sources";
  constexpr std::string_view kSeparator = " \u00B7 ";
  if (state.isSearchActive) text.append(kSeparator).append("Search");
  if (state.isChatRetrievalMode) text.append(kSeparator).append("Chat View");
  if (state.isSummaryViewMode) text.append(kSeparator).append("Summary View");
  text.append(kSeparator)
      .append(formatCount(state.itemCount))
      .append(state.itemCount == 1 ? " item" : " items");
  return text;
}

std::string startupProgressTitle(const StartupProgressUpdate& update) {
  // A display name that is present but empty still wins over the namespace, and the title then has
  // no name.
  const std::string name = update.displayName.value_or(update.sourceNamespace.value_or(""));
  std::optional<std::string> percent;
  if (update.percent) {
    // printf's "%.0f" rounding, without a locale.
    std::array<char, 32> buffer{};
    // The percent field is a fraction: 0.43 becomes "43". Exact ties go to the even digit, so
    // 0.125 becomes "12".
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), *update.percent * 100,
                                       std::chars_format::fixed, 0);
    percent = std::string(buffer.data(), written.ptr) + "%";
  }
  if (!percent && name.empty()) return update.phase;
  if (!percent) return update.phase + " (" + name + ")";
  if (name.empty()) return update.phase + " (" + *percent + ")";
  return update.phase + " (" + *percent + " \u00B7 " + name + ")";
}

std::string formatCount(std::int64_t count) {
  const std::string digits = std::to_string(count < 0 ? -count : count);
  std::string grouped;
  // The first group takes the digits left over from full threes, or three when none are left over.
  // For 1234567 that is 1, then 234 and 567; for 123456 it is 123, so no apostrophe leads.
  const std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  grouped.append(digits, 0, lead);
  for (std::size_t at = lead; at < digits.size(); at += 3) {
    grouped.push_back('\'');
    grouped.append(digits, at, 3);
  }
  // The sign is added last so that it does not count as a digit in the grouping.
  return (count < 0 ? "-" : "") + grouped;
}

}  // namespace quorvel
