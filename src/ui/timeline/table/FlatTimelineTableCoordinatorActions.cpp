// The actions behind the context menus' entries: each accepts exactly its represented object's
// shape (a non-empty list where a list is expected) and hands it to the host's callback.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/shell/Pasteboard.h"

namespace quorvel {
namespace {

// Runs the action of a chosen context menu entry by checking which type its payload holds and
// passing that payload to a host callback, or to the pasteboard for links. Control goes from
// performMenuAction to one handler per action, and most handlers end in withId or withIds. A
// payload of the wrong type, an empty id list or an unset callback ends the call silently, so an
// entry built with a mismatched payload shows up as one that does nothing when chosen.
const std::vector<std::int64_t>* nonEmptyIds(const TimelineMenuObject& object) {
  const auto* ids = std::get_if<std::vector<std::int64_t>>(&object);
  return ids != nullptr && !ids->empty() ? ids : nullptr;
}

// Calls the callback with the list, when it is set and the object is a non-empty list.
template <typename Callback>
void withIds(const Callback& callback, const TimelineMenuObject& object) {
  if (const auto* ids = nonEmptyIds(object); ids != nullptr && callback) callback(*ids);
}

// Single-id counterpart of withIds. The match is on the held type alone: a list holding one id is
// refused, while any plain id, zero included, is passed on.
template <typename Callback>
void withId(const Callback& callback, const TimelineMenuObject& object) {
  if (const auto* id = std::get_if<std::int64_t>(&object); id != nullptr && callback) callback(*id);
}

}  // namespace

// Entries without an action are ignored. The payload is passed on by reference into the entry, so
// the entry has to stay alive and unchanged until the handler returns. Whether the entry is
// enabled is left to the caller.
void FlatTimelineTableCoordinator::performMenuAction(const TimelineMenuEntry& entry) {
  if (!entry.action) return;
  const TimelineMenuObject& object = entry.representedObject;
  switch (*entry.action) {
    case TimelineMenuAction::open:
      return menuOpen(object);
    case TimelineMenuAction::copyLinkToItem:
      return menuCopyLinkToItem(object);
    case TimelineMenuAction::exportMarkdown:
      return menuExportMarkdown(object);
    case TimelineMenuAction::toggleStarSelected:
      return menuToggleStarSelected(object);
    case TimelineMenuAction::deleteSelected:
      return menuDeleteSelected(object);
    case TimelineMenuAction::moveBrowserClipsToOtherSet:
      return menuMoveBrowserClipsToOtherSet(object);
    case TimelineMenuAction::regenTitleTagsSelected:
      return menuRegenTitleTagsSelected(object);
    case TimelineMenuAction::regenSummarySelected:
      return menuRegenSummarySelected(object);
    case TimelineMenuAction::regenDay:
      return menuRegenDay(object);
    case TimelineMenuAction::regenDaypart:
      return menuRegenDaypart(object);
    case TimelineMenuAction::toggleStar:
      return menuToggleStar(object);
    case TimelineMenuAction::deleteItem:
      return menuDelete(object);
    case TimelineMenuAction::regenTitleTags:
      return menuRegenTitleTags(object);
    case TimelineMenuAction::regenSummary:
      return menuRegenSummary(object);
  }
}

void FlatTimelineTableCoordinator::menuOpen(const TimelineMenuObject& object) {
  withId(callbacks_.onOpen, object);
}

void FlatTimelineTableCoordinator::menuCopyLinkToItem(const TimelineMenuObject& object) {
  const auto* text = std::get_if<std::string>(&object);
  // All checks come before the pasteboard is touched, because clearAndSetString would otherwise
  // wipe the user's current contents with nothing to replace them.
  if (text == nullptr || text->empty() || pasteboard_ == nullptr) return;
  pasteboard_->clearAndSetString(*text);
}

void FlatTimelineTableCoordinator::menuExportMarkdown(const TimelineMenuObject& object) {
  withIds(callbacks_.onExportMarkdown, object);
}

// One target state goes to all ids instead of flipping each item. With two of three items starred,
// contextMenuForItems stores target true, so all three end up requested as starred.
void FlatTimelineTableCoordinator::menuToggleStarSelected(const TimelineMenuObject& object) {
  const auto* star = std::get_if<TimelineMenuStarSelection>(&object);
  if (star == nullptr || star->ids.empty() || !callbacks_.onToggleStarMany) return;
  callbacks_.onToggleStarMany(star->ids, star->target);
}

// The list is empty when the menu is built and is filled by applyContextMenuDetails, so choosing
// this entry before then has no effect.
void FlatTimelineTableCoordinator::menuDeleteSelected(const TimelineMenuObject& object) {
  withIds(callbacks_.onDeleteItems, object);
}

void FlatTimelineTableCoordinator::menuMoveBrowserClipsToOtherSet(const TimelineMenuObject& object) {
  withIds(callbacks_.onMoveBrowserClipsToOtherSet, object);
}

void FlatTimelineTableCoordinator::menuRegenTitleTagsSelected(const TimelineMenuObject& object) {
  withIds(callbacks_.onRegenerateTitleTagsMany, object);
}

// The ids were already narrowed while the menu was built: items being processed are left out, and
// so are YouTube items in Online mode.
void FlatTimelineTableCoordinator::menuRegenSummarySelected(const TimelineMenuObject& object) {
  withIds(callbacks_.onRegenerateSummaryMany, object);
}

void FlatTimelineTableCoordinator::menuRegenDay(const TimelineMenuObject& object) {
  const auto* date = std::get_if<Date>(&object);
  if (date != nullptr && callbacks_.onRegenerateDay) callbacks_.onRegenerateDay(*date);
}

void FlatTimelineTableCoordinator::menuRegenDaypart(const TimelineMenuObject& object) {
  const auto* part = std::get_if<TimelineMenuDaypart>(&object);
  if (part != nullptr && callbacks_.onRegenerateDaypart)
    callbacks_.onRegenerateDaypart(part->date, part->start, part->end);
}

// The flag is forwarded exactly as the entry carries it; nothing is inverted here.
void FlatTimelineTableCoordinator::menuToggleStar(const TimelineMenuObject& object) {
  const auto* star = std::get_if<TimelineMenuStarItem>(&object);
  if (star != nullptr && callbacks_.onToggleStar) callbacks_.onToggleStar(star->id, star->starred);
}

void FlatTimelineTableCoordinator::menuDelete(const TimelineMenuObject& object) {
  withId(callbacks_.onDeleteItem, object);
}

void FlatTimelineTableCoordinator::menuRegenTitleTags(const TimelineMenuObject& object) {
  withId(callbacks_.onRegenerateTitleTags, object);
}

void FlatTimelineTableCoordinator::menuRegenSummary(const TimelineMenuObject& object) {
  withId(callbacks_.onRegenerateSummary, object);
}

}  // namespace quorvel
