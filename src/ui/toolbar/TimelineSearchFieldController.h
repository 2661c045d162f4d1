// The toolbar's search field without its widget: it turns the user's typing, Return, Alt+Return,
// clearing and the choices of the field's Search menu into callbacks, and keeps what the field
// shows (text, placeholder, background tint, a notice, the Search menu as data). It knows nothing of
// searching: the toolbar controller sets the callbacks and passes in the scope, the search's state
// and the recent searches. The Qt layer copies the state onto a QLineEdit and reports its events
// here. Main queue only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/SearchQuery.h"

namespace quorvel {

// The field's background: clear, the accent colour or orange, each at alpha 0.18.
enum class SearchFieldTint { clear, accent, orange };

// One entry of the Search menu.
struct SearchMenuEntry {
  enum class Kind { header, action, disabled, separator };
  enum class Action { none, starred, youTube, recent, clearRecents, advanced };

  Kind kind = Kind::action;
  std::string title;
  Action action = Action::none;
  // Recent entries only: the entry's text and the raw value of its scope, as stored in the item.
  std::optional<std::string> representedText;
  std::optional<std::string> representedScope;

  bool operator==(const SearchMenuEntry&) const = default;
};

class TimelineSearchFieldController {
 public:
  static constexpr std::string_view kInitialPlaceholder = "Search timeline…";
  static constexpr std::string_view kMenuTitle = "Search";
  static constexpr std::string_view kStarredQuery = "is:starred";
  static constexpr std::string_view kYouTubeQuery = "is:youtube";
  static constexpr int kFieldWidth = 350;
  static constexpr double kCornerRadius = 6;
  static constexpr double kTintAlpha = 0.18;

  TimelineSearchFieldController();

  // Unset callbacks make the matching user action do nothing.
  std::function<void(const std::string& text)> onDraftChanged;
  std::function<void()> onCommit;
  std::function<void()> onClear;
  std::function<void(const std::string& text, std::optional<SearchScope> scope)> onRunSearch;
  std::function<void()> onClearRecentSearches;
  std::function<void()> onRequestExpandEditor;

  // The view's hook: called after the text, placeholder, tint or menu changed.
  void setChanged(std::function<void()> changed) { changed_ = std::move(changed); }

  // ---- For the owner --------------------------------------------------------------------------------

  // Shows a text without reporting it back: no callback runs.
  void setText(std::string_view text);
  // Rebuilds the menu with the entries, newest first; every given entry is shown.
  void setRecentSearches(std::vector<RecentSearchEntry> entries);
  void updateAppearance(bool isActive, bool isRunning);
  void updateSelectedScope(SearchScope scope, bool isActive);
  // What the field tells of the search that did not run (a query too long), or nothing.
  void setNotice(std::optional<std::string> notice);

  // ---- What the field shows -------------------------------------------------------------------------

  const std::string& text() const { return text_; }
  const std::string& placeholder() const { return placeholder_; }
  SearchFieldTint tint() const { return tint_; }
  const std::optional<std::string>& notice() const { return notice_; }
  const std::vector<SearchMenuEntry>& menu() const { return menu_; }
  const std::vector<RecentSearchEntry>& recentSearches() const { return recentSearches_; }
  SearchScope selectedScope() const { return selectedScope_; }
  bool isProgrammaticUpdate() const { return isProgrammaticUpdate_; }

  // ---- Events of the field (the Qt layer's) ---------------------------------------------------------

  // The user edited the text; an edit while the owner sets the text is not reported.
  void controlTextDidChange(std::string_view text);
  // The clear button was pressed or the field was emptied: ends the search when the text, trimmed,
  // is empty.
  void searchFieldDidEndSearching(std::string_view text);
  // The clear button: empties the shown text, then ends searching.
  void clearButtonPressed();
  // Return.
  void handleSearchAction();
  // Alt+Return (or Alt+Enter): the advanced editor, never a commit.
  void handleExpandCommand();
  // A choice of the menu entry at the index; headers, separators and out-of-range indexes do nothing.
  void chooseMenuEntry(std::size_t index);

  // The menu as built from the recent searches.
  std::vector<SearchMenuEntry> buildSearchMenu() const;
  // A recent entry's represented object: nothing happens without a text.
  void handleRecentSelection(const std::optional<std::string>& text, const std::optional<std::string>& scope);

 private:
  void publish();

  std::string text_;
  std::string placeholder_{kInitialPlaceholder};
  SearchFieldTint tint_ = SearchFieldTint::clear;
  std::optional<std::string> notice_;
  bool isProgrammaticUpdate_ = false;
  std::vector<RecentSearchEntry> recentSearches_;
  SearchScope selectedScope_ = SearchScope::full;
  std::vector<SearchMenuEntry> menu_;
  std::function<void()> changed_;
};

// The placeholder's stem for a scope ("Search titles", "Search summary scope", ...).
std::string_view searchFieldPlaceholderStem(SearchScope scope);

}  // namespace quorvel
