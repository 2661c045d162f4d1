// The timeline pane's pure decisions about what floats over its rows: whether the loading overlay
// shows and with which text, the texts of item and source operations, whether the empty state of a
// Set without sources shows, the progress card's title and the header's number format. They read
// nothing but their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct StartupProgressUpdate;

class TimelineLoadingOverlayPolicy {
 public:
  TimelineLoadingOverlayPolicy() = delete;

  static constexpr std::string_view kRetrievingText = "Retrieving";
  static constexpr std::string_view kPreparingText = "Preparing timeline\u2026";

  struct Decision {
    bool isVisible = false;
    // Meaningful only while visible.
    std::string text;
    bool operator==(const Decision&) const = default;
  };

  // First match wins: retrieval; an operation text; the empty state or committed results hide it;
  // then it shows "Preparing timeline…" until the first snapshot (hydrated) or any visible row.
  static Decision decision(bool isRetrievalActive, const std::optional<std::string>& timelineUpdateText,
                           bool isSourceLauncherEmptyStateVisible, bool hasCommittedSearchResults,
                           bool hasHydratedActiveSources, bool hasRenderedInitialTimelineSnapshot,
                           bool hasVisibleItems);
};

class TimelineItemRemovalOverlayPolicy {
 public:
  TimelineItemRemovalOverlayPolicy() = delete;
  // "Removing item…" for one item, "Removing items…" for more, else the fallback.
  static std::optional<std::string> text(std::int64_t activeItemCount,
                                         const std::optional<std::string>& fallbackText);
};

class TimelineSourceOperationOverlayPolicy {
 public:
  TimelineSourceOperationOverlayPolicy() = delete;
  // A removal wins over an addition.
  static std::optional<std::string> text(bool hasTimelineAffectingRemoval, bool hasPendingAddition);
};

class TimelineSourceLauncherEmptyStatePolicy {
 public:
  TimelineSourceLauncherEmptyStatePolicy() = delete;
  // Only a hydrated, unsearched, empty timeline in the normal mode of a Set counted to have no
  // source but Browser Clips.
  static bool shouldShow(bool isHydrated, bool hasCommittedSearch, std::int64_t itemCount,
                         std::optional<std::int64_t> nonChromeSourceCount, bool isChatRetrievalMode,
                         bool isSummaryViewMode, bool isHelpDocsMode);
};

// The status header's line: "Help Docs" or "<active> of <total> Sources", then "Search", "Chat
// View" and "Summary View" where they apply, then the item count, joined with " · ".
struct TimelineStatusHeaderState {
  bool isHelpDocsMode = false;
  std::int64_t activeSourceCount = 0;
  std::int64_t totalSourceCount = 0;
  bool isSearchActive = false;
  bool isChatRetrievalMode = false;
  bool isSummaryViewMode = false;
  std::int64_t itemCount = 0;
};
std::string timelineStatusHeaderText(const TimelineStatusHeaderState& state);

// The progress card's title: the phase with a bracketed percent and name where present, e.g.
// "Reconciling sources… (43% · Mail)". The name is the display name, else the namespace.
std::string startupProgressTitle(const StartupProgressUpdate& update);

// Decimal digits grouped in threes with apostrophes ("1'234'567", "-12'345"); no locale. The
// smallest 64-bit value is not a count and is not supported.
std::string formatCount(std::int64_t count);

}  // namespace quorvel
