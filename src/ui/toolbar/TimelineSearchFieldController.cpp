/*
 * Keeps what the search field shows and turns its events into the owner's callbacks. The owner's
 * setters change the stored state and then call the view's hook; setNotice alone skips the hook
 * when nothing changed. The field's events go the other way, out through the callbacks, which may
 * come straight back in through the setters. The Search menu is plain data rebuilt from the recent
 * searches, and a choice comes back as an index into it.
 */
#include "ui/toolbar/TimelineSearchFieldController.h"

#include <utility>

#include "core/text/TextUtils.h"

namespace quorvel {

std::string_view searchFieldPlaceholderStem(SearchScope scope) {
  switch (scope) {
    case SearchScope::semantic:
      return "Semantic search";
    case SearchScope::titles:
      return "Search titles";
    case SearchScope::tags:
      return "Search tags";
    case SearchScope::full:
      return "Search summary scope";
    case SearchScope::deep:
      return "Search content scope";
  }
  return "Search summary scope";
}

// buildSearchMenu reads recentSearches_, so that member has to stay declared before menu_; members
// are initialised in declaration order.
TimelineSearchFieldController::TimelineSearchFieldController() : menu_(buildSearchMenu()) {}

void TimelineSearchFieldController::setText(std::string_view text) {
  // A view that copies the text into its widget during publish sets off controlTextDidChange. The
  // flag lets that echo be stored without being reported as typing.
  isProgrammaticUpdate_ = true;
  text_ = std::string(text);
  publish();
  isProgrammaticUpdate_ = false;
}

void TimelineSearchFieldController::setRecentSearches(std::vector<RecentSearchEntry> entries) {
  recentSearches_ = std::move(entries);
  // The menu has to be rebuilt before publish, so that the view shows the same entries
  // chooseMenuEntry will index.
  menu_ = buildSearchMenu();
  publish();
}

void TimelineSearchFieldController::updateAppearance(bool isActive, bool isRunning) {
  // A running search wins over an active one.
  tint_ = isRunning ? SearchFieldTint::orange : (isActive ? SearchFieldTint::accent : SearchFieldTint::clear);
  publish();
}

void TimelineSearchFieldController::setNotice(std::optional<std::string> notice) {
  if (notice == notice_) return;
  notice_ = std::move(notice);
  publish();
}

void TimelineSearchFieldController::updateSelectedScope(SearchScope scope, bool isActive) {
  selectedScope_ = scope;
  // For the titles scope this gives "Search titles (filtered)" while a search is active and
  // "Search titles…" otherwise.
  placeholder_ = std::string(searchFieldPlaceholderStem(scope)) + (isActive ? " (filtered)" : "…");
  publish();
}

void TimelineSearchFieldController::controlTextDidChange(std::string_view text) {
  // Stored even during a programmatic update, so text() keeps matching the field; only the report
  // is skipped.
  text_ = std::string(text);
  if (isProgrammaticUpdate_) return;
  if (onDraftChanged) onDraftChanged(text_);
}

void TimelineSearchFieldController::searchFieldDidEndSearching(std::string_view text) {
  // The view may point into text_, which the callbacks below can change, so it is read here and
  // not again.
  if (!isBlank(text)) return;
  if (onDraftChanged) onDraftChanged("");
  if (onClear) onClear();
}

// setText keeps the emptied text from being reported as typing. The now blank text then passes the
// check in searchFieldDidEndSearching, which sends one empty draft followed by the clear.
void TimelineSearchFieldController::clearButtonPressed() {
  setText("");
  searchFieldDidEndSearching(text_);
}

void TimelineSearchFieldController::handleSearchAction() {
  if (onCommit) onCommit();
}

void TimelineSearchFieldController::handleExpandCommand() {
  if (onRequestExpandEditor) onRequestExpandEditor();
}

void TimelineSearchFieldController::chooseMenuEntry(std::size_t index) {
  if (index >= menu_.size()) return;
  // A copy: a callback may rebuild the menu.
  const SearchMenuEntry entry = menu_[index];
  if (entry.kind != SearchMenuEntry::Kind::action) return;
  switch (entry.action) {
    case SearchMenuEntry::Action::starred:
      if (onRunSearch) onRunSearch(std::string(kStarredQuery), std::nullopt);
      break;
    case SearchMenuEntry::Action::youTube:
      if (onRunSearch) onRunSearch(std::string(kYouTubeQuery), std::nullopt);
      break;
    case SearchMenuEntry::Action::recent:
      handleRecentSelection(entry.representedText, entry.representedScope);
      break;
    case SearchMenuEntry::Action::clearRecents:
      if (onClearRecentSearches) onClearRecentSearches();
      break;
    case SearchMenuEntry::Action::advanced:
      if (onRequestExpandEditor) onRequestExpandEditor();
      break;
    case SearchMenuEntry::Action::none:
      break;
  }
}

void TimelineSearchFieldController::handleRecentSelection(const std::optional<std::string>& text,
                                                          const std::optional<std::string>& scope) {
  // An entry without a text is ignored. One without a scope still runs, with no scope passed on to
  // the callback.
  if (!text) return;
  const std::optional<SearchScope> parsed =
      scope ? searchScopeFromUserFacingRaw(std::string_view(*scope)) : std::nullopt;
  if (onRunSearch) onRunSearch(*text, parsed);
}

std::vector<SearchMenuEntry> TimelineSearchFieldController::buildSearchMenu() const {
  using Kind = SearchMenuEntry::Kind;
  using Action = SearchMenuEntry::Action;
  std::vector<SearchMenuEntry> menu;
  menu.push_back({Kind::header, "Predefined", Action::none, std::nullopt, std::nullopt});
  menu.push_back({Kind::action, "All Starred", Action::starred, std::nullopt, std::nullopt});
  menu.push_back({Kind::action, "All YouTube", Action::youTube, std::nullopt, std::nullopt});
  menu.push_back({Kind::separator, "", Action::none, std::nullopt, std::nullopt});
  menu.push_back({Kind::header, "Recent searches", Action::none, std::nullopt, std::nullopt});
  // Recent entries start at index 5: with three of them they take 5 to 7 and the clear entry moves
  // to 8. The title is only for display; a choice reads the represented text and raw scope.
  for (const RecentSearchEntry& entry : recentSearches_) {
    menu.push_back({Kind::action, entry.text + " (" + std::string(displayName(entry.scope)) + ")",
                    Action::recent, entry.text, std::string(rawValue(entry.scope))});
  }
  if (recentSearches_.empty())
    menu.push_back({Kind::disabled, "No recent searches", Action::none, std::nullopt, std::nullopt});
  menu.push_back({Kind::action, "Clear recent searches", Action::clearRecents, std::nullopt, std::nullopt});
  menu.push_back({Kind::separator, "", Action::none, std::nullopt, std::nullopt});
  menu.push_back({Kind::action, "Advanced Search…", Action::advanced, std::nullopt, std::nullopt});
  return menu;
}

void TimelineSearchFieldController::publish() {
  if (changed_) changed_();
}

}  // namespace quorvel
