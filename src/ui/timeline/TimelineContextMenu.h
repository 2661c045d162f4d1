// The timeline's context menus as plain values: the coordinator builds them, the Qt layer shows
// them and hands a chosen entry back. An entry's represented object carries everything its action
// needs, so the action never looks at the selection as it stands when the entry is chosen.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel {

enum class TimelineMenuAction {
  open,
  copyLinkToItem,
  exportMarkdown,
  toggleStarSelected,
  deleteSelected,
  moveBrowserClipsToOtherSet,
  regenTitleTagsSelected,
  regenSummarySelected,
  regenDay,
  regenDaypart,
  toggleStar,
  deleteItem,
  regenTitleTags,
  regenSummary,
};

// {"ids", "target"}: the items and whether they are to be starred.
struct TimelineMenuStarSelection {
  std::vector<std::int64_t> ids;
  bool target = false;
  bool operator==(const TimelineMenuStarSelection&) const = default;
};

// {"id", "starred"}: one item and its star state before the toggle.
struct TimelineMenuStarItem {
  std::int64_t id = 0;
  bool starred = false;
  bool operator==(const TimelineMenuStarItem&) const = default;
};

// {"date", "start", "end"}: a daypart of a day.
struct TimelineMenuDaypart {
  std::chrono::system_clock::time_point date{};
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const TimelineMenuDaypart&) const = default;
};

// Nothing, an item id, a text, a list of item ids, a date, or one of the fixed-key dictionaries.
using TimelineMenuObject = std::variant<std::monostate, std::int64_t, std::string, std::vector<std::int64_t>,
                                        std::chrono::system_clock::time_point, TimelineMenuStarSelection,
                                        TimelineMenuStarItem, TimelineMenuDaypart>;

struct TimelineMenuEntry {
  bool isSeparator = false;
  std::string title;
  std::optional<TimelineMenuAction> action;
  TimelineMenuObject representedObject;
  bool enabled = true;
  std::string toolTip;

  static TimelineMenuEntry separator() { return TimelineMenuEntry{.isSeparator = true}; }
  bool operator==(const TimelineMenuEntry&) const = default;
};

struct TimelineMenu {
  // Off for the item menu, whose entries set their enabled state themselves.
  bool autoenablesItems = true;
  std::vector<TimelineMenuEntry> entries;
  // Told which entry changed after the menu was handed out (the details of the item menu); the
  // shown menu follows it.
  std::function<void(std::size_t entry)> onEntryChanged;
};

}  // namespace quorvel
