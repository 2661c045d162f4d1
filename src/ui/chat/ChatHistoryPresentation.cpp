/*
 * Turns saved chat sessions into what the history sheet and its rows show. Search text is trimmed
 * and folded, then looked up in each entry's joined texts; filteredEntries and scopeCounts both
 * rest on that match, one to pick entries and the other to count them per category. The sections
 * function takes a list of entries, usually the filtered one, and splits it into pinned and day
 * groups. Context types are first mapped to a smaller set of categories, which supply the labels,
 * tints and filter rules. The calendar handed to sections is the one argument that gets changed,
 * so it must not be shared with code that relies on its time.
 */
#include "ui/chat/ChatHistoryPresentation.h"

#include <algorithm>
#include <utility>

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"
#include "core/time/CurrentCalendar.h"
#include "core/time/DateTimeFormat.h"

namespace quorvel {

namespace {

using SystemTime = std::chrono::system_clock::time_point;

// Full case folding; Turkic languages fold the dotted and dotless i their own way.
icu::UnicodeString historySearchFolded(std::string_view text, bool turkic) {
  icu::UnicodeString folded = toUnicode(text);
  folded.foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
  return folded;
}

bool isTurkicLocale(std::string_view localeId) {
  // The ICU constructor wants a null-terminated string, which a view does not promise, hence the
  // copy. The language view points into the locale object, which therefore has to live until the
  // comparison is done.
  const icu::Locale locale(std::string(localeId).c_str());
  const std::string_view language = locale.getLanguage();
  return language == "tr" || language == "az";
}

// Steps by calendar days and not by 24 hours, so local midnight leads to local midnight even when
// a clock change makes the day 23 or 25 hours long. The calendar is left at the moved time, and
// any ICU failure gives the fallback.
SystemTime historyAddDays(icu::Calendar& calendar, SystemTime start, int days, SystemTime fallback) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU dates are milliseconds since the epoch held in a double. Flooring rounds towards the past
  // for times before 1970 too, where a plain cast would round towards the epoch.
  const double milliseconds =
      static_cast<double>(std::chrono::floor<std::chrono::milliseconds>(start).time_since_epoch().count());
  calendar.setTime(milliseconds, status);
  calendar.add(UCAL_DATE, days, status);
  const UDate moved = calendar.getTime(status);
  // ICU functions do nothing once the status holds a failure, so one check after the last call
  // covers all three.
  if (U_FAILURE(status)) return fallback;
  return SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double, std::milli>(moved)));
}

}  // namespace

std::string_view rawValue(ChatHistoryScopeCategory category) {
  switch (category) {
    case ChatHistoryScopeCategory::library:
      return "library";
    case ChatHistoryScopeCategory::notes:
      return "notes";
    case ChatHistoryScopeCategory::search:
      return "search";
    case ChatHistoryScopeCategory::day:
      return "day";
    case ChatHistoryScopeCategory::tag:
      return "tag";
    case ChatHistoryScopeCategory::help:
      return "help";
    case ChatHistoryScopeCategory::context:
      return "context";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new category is not handled here.
  return "context";
}

std::string_view label(ChatHistoryScopeCategory category) {
  switch (category) {
    case ChatHistoryScopeCategory::library:
      return "Library";
    // The shown word differs from the raw value "notes", so neither text can be derived from the
    // other.
    case ChatHistoryScopeCategory::notes:
      return "Items";
    case ChatHistoryScopeCategory::search:
      return "Search";
    case ChatHistoryScopeCategory::day:
      return "Day";
    case ChatHistoryScopeCategory::tag:
      return "Tag";
    case ChatHistoryScopeCategory::help:
      return "Help";
    case ChatHistoryScopeCategory::context:
      return "";
  }
  return "";
}

std::optional<TimelineColor> tint(ChatHistoryScopeCategory category) {
  switch (category) {
    case ChatHistoryScopeCategory::library:
      return TimelineColor{0.04, 0.52, 1.0, 1};
    case ChatHistoryScopeCategory::notes:
      return TimelineColor{0.75, 0.35, 0.95, 1};
    case ChatHistoryScopeCategory::search:
      return TimelineColor{1.0, 0.62, 0.04, 1};
    case ChatHistoryScopeCategory::day:
      return TimelineColor{0.19, 0.82, 0.35, 1};
    case ChatHistoryScopeCategory::tag:
      return TimelineColor{1.0, 0.22, 0.37, 1};
    case ChatHistoryScopeCategory::help:
      return TimelineColor{0.39, 0.82, 1.0, 1};
    case ChatHistoryScopeCategory::context:
      return std::nullopt;
  }
  return std::nullopt;
}

bool isFilterable(ChatHistoryScopeCategory category) { return category != ChatHistoryScopeCategory::context; }

bool showsRowLabel(ChatHistoryScopeCategory category) {
  return category != ChatHistoryScopeCategory::context;
}

// Several context types share one category: a session about a single item and one about several
// both count as notes, and day and daypart both as day. Unknown types become context, which
// isFilterable refuses, so they get no filter of their own.
ChatHistoryScopeCategory chatHistoryScopeCategory(ChatSessionContextType type) {
  switch (type) {
    case ChatSessionContextType::all:
      return ChatHistoryScopeCategory::library;
    case ChatSessionContextType::item:
    case ChatSessionContextType::items:
      return ChatHistoryScopeCategory::notes;
    case ChatSessionContextType::search:
      return ChatHistoryScopeCategory::search;
    case ChatSessionContextType::day:
    case ChatSessionContextType::daypart:
      return ChatHistoryScopeCategory::day;
    case ChatSessionContextType::tag:
      return ChatHistoryScopeCategory::tag;
    case ChatSessionContextType::help:
      return ChatHistoryScopeCategory::help;
    case ChatSessionContextType::unknown:
      return ChatHistoryScopeCategory::context;
  }
  return ChatHistoryScopeCategory::context;
}

std::string_view rawValue(ChatHistoryTimeGroup group) {
  switch (group) {
    case ChatHistoryTimeGroup::pinned:
      return "pinned";
    case ChatHistoryTimeGroup::today:
      return "today";
    case ChatHistoryTimeGroup::yesterday:
      return "yesterday";
    case ChatHistoryTimeGroup::earlier:
      return "earlier";
  }
  return "earlier";
}

std::string_view title(ChatHistoryTimeGroup group) {
  switch (group) {
    case ChatHistoryTimeGroup::pinned:
      return "Pinned";
    case ChatHistoryTimeGroup::today:
      return "Today";
    case ChatHistoryTimeGroup::yesterday:
      return "Yesterday";
    case ChatHistoryTimeGroup::earlier:
      return "Earlier";
  }
  return "Earlier";
}

std::optional<std::string_view> symbolName(ChatHistoryTimeGroup group) {
  if (group == ChatHistoryTimeGroup::pinned) return std::string_view("star.fill");
  return std::nullopt;
}

// Looks up the current locale on each call; loops over many entries use the overload that takes
// the id.
bool ChatHistorySheetPresentation::matchesSearch(const Entry& entry, std::string_view searchText) {
  return matchesSearch(entry, searchText, currentLocaleId());
}

bool ChatHistorySheetPresentation::matchesSearch(const Entry& entry, std::string_view searchText,
                                                 std::string_view localeId) {
  const std::string_view query = trimmedView(searchText);
  if (query.empty()) return true;
  // The line feeds keep a match from running across two fields: title "ab" and preview "cd" are
  // not found by "bc".
  const std::string haystack = entry.displayTitle() + "\n" + entry.preview + "\n" + entry.contextSummary();
  const bool turkic = isTurkicLocale(localeId);
  // indexOf gives the position or -1, and 0 is a match at the very start, so the test has to
  // include zero.
  return historySearchFolded(haystack, turkic).indexOf(historySearchFolded(query, turkic)) >= 0;
}

ChatHistoryScopeCategory ChatHistorySheetPresentation::scopeCategory(const Entry& entry) {
  return chatHistoryScopeCategory(entry.contextType());
}

std::vector<ChatHistorySheetPresentation::Entry> ChatHistorySheetPresentation::filteredEntries(
    const std::vector<Entry>& entries, std::string_view searchText,
    std::optional<ChatHistoryScopeCategory> selectedScope) {
  // Read once, so that all entries are matched under the same language and the lookup is not
  // repeated.
  const std::string localeId = currentLocaleId();
  std::vector<Entry> kept;
  for (const Entry& entry : entries) {
    if (!matchesSearch(entry, searchText, localeId)) continue;
    if (selectedScope && scopeCategory(entry) != *selectedScope) continue;
    kept.push_back(entry);
  }
  return kept;
}

std::map<ChatHistoryScopeCategory, int> ChatHistorySheetPresentation::scopeCounts(
    const std::vector<Entry>& entries, std::string_view searchText) {
  const std::string localeId = currentLocaleId();
  std::map<ChatHistoryScopeCategory, int> counts;
  for (const Entry& entry : entries) {
    // The subscript creates a missing count at zero, and it runs only on a match, so a category in
    // the map has at least one. The selected scope plays no part, which keeps the other
    // categories' counts steady while one is selected.
    if (matchesSearch(entry, searchText, localeId)) ++counts[scopeCategory(entry)];
  }
  return counts;
}

std::vector<ChatHistorySectionModel> ChatHistorySheetPresentation::sections(const std::vector<Entry>& entries,
                                                                            icu::Calendar& calendar,
                                                                            SystemTime now) {
  std::vector<Entry> pinned;
  std::vector<Entry> unpinned;
  // The pin decides before any date does: a pinned chat updated today appears under the pinned
  // group alone.
  for (const Entry& entry : entries) (entry.pinnedAt ? pinned : unpinned).push_back(entry);
  // Reading pinnedAt without a check is allowed because the split above put only entries with a
  // pin time in this list. With equal times, id 9 comes before id 5.
  std::stable_sort(pinned.begin(), pinned.end(), [](const Entry& a, const Entry& b) {
    if (*a.pinnedAt != *b.pinnedAt) return *a.pinnedAt > *b.pinnedAt;
    return a.id > b.id;
  });
  std::stable_sort(unpinned.begin(), unpinned.end(), [](const Entry& a, const Entry& b) {
    if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
    return a.id > b.id;
  });

  const SystemTime startOfToday = startOfLocalDay(calendar, now);
  // Both steps start from startOfToday, not from where the calendar was left, so their order does
  // not matter. If the step fails, today ends at now; if the one to yesterday fails, that range is
  // empty and its entries go to earlier.
  const SystemTime startOfTomorrow = historyAddDays(calendar, startOfToday, 1, now);
  const SystemTime startOfYesterday = historyAddDays(calendar, startOfToday, -1, startOfToday);

  std::vector<Entry> today;
  std::vector<Entry> yesterday;
  std::vector<Entry> earlier;
  for (Entry& entry : unpinned) {
    // The lower bound belongs to the range and the upper does not, so an update at exactly
    // midnight counts for the day that begins then and never for two groups.
    if (startOfToday <= entry.updatedAt && entry.updatedAt < startOfTomorrow) {
      // Entries are taken in sorted order, so each group stays latest first without another sort.
      // The moved-from elements of unpinned must not be read afterwards.
      today.push_back(std::move(entry));
    } else if (startOfYesterday <= entry.updatedAt && entry.updatedAt < startOfToday) {
      yesterday.push_back(std::move(entry));
    } else {
      earlier.push_back(std::move(entry));
    }
  }

  std::vector<ChatHistorySectionModel> result;
  auto emit = [&result](ChatHistoryTimeGroup group, std::vector<Entry>& list) {
    // Leaving out empty groups means the result is empty exactly when no entries came in; the
    // sheet model relies on this to tell that nothing matches. The order of the calls below is the
    // order of the sections.
    if (!list.empty()) result.push_back(ChatHistorySectionModel{group, std::move(list)});
  };
  emit(ChatHistoryTimeGroup::pinned, pinned);
  emit(ChatHistoryTimeGroup::today, today);
  emit(ChatHistoryTimeGroup::yesterday, yesterday);
  emit(ChatHistoryTimeGroup::earlier, earlier);
  return result;
}

// Finer than the scope categories: item and items have different symbols though they share the
// notes category.
std::string_view ChatHistoryRowPresentation::symbolName(ChatSessionContextType type) {
  switch (type) {
    case ChatSessionContextType::all:
      return "book";
    case ChatSessionContextType::help:
      return "questionmark.circle";
    case ChatSessionContextType::item:
      return "doc.text";
    case ChatSessionContextType::items:
      return "doc.on.doc";
    case ChatSessionContextType::day:
    case ChatSessionContextType::daypart:
      return "calendar";
    case ChatSessionContextType::tag:
      return "tag";
    case ChatSessionContextType::search:
      return "magnifyingglass";
    case ChatSessionContextType::unknown:
      return "bubble.left.and.bubble.right";
  }
  return "bubble.left.and.bubble.right";
}

std::string ChatHistoryRowPresentation::preview(const Entry& entry) {
  return trimWhitespaceAndNewlines(entry.preview);
}

std::optional<std::string> ChatHistoryRowPresentation::previewLine(const Entry& entry) {
  std::string trimmed = preview(entry);
  // A preview equal to the title would show the same text twice in the row, so it is dropped.
  if (trimmed.empty() || trimmed == entry.displayTitle()) return std::nullopt;
  return trimmed;
}

bool ChatHistoryRowPresentation::showsActions(bool isLoading, bool isHovered, bool isContentFocused,
                                              const Entry& entry) {
  // A pinned entry shows its actions without hover or focus.
  return isLoading || isHovered || isContentFocused || entry.pinnedAt.has_value();
}

std::string_view ChatHistoryRowPresentation::pinSymbolName(const Entry& entry) {
  // The symbol tells the present state, while the tooltip and menu text name what a click would
  // do: a pinned entry has the filled star and "Unpin".
  return entry.pinnedAt ? "star.fill" : "star";
}

std::string_view ChatHistoryRowPresentation::pinToolTip(const Entry& entry) {
  return entry.pinnedAt ? "Unpin chat" : "Pin chat";
}

std::string_view ChatHistoryRowPresentation::pinMenuText(const Entry& entry) {
  return entry.pinnedAt ? "Unpin" : "Pin";
}

std::string ChatHistoryRowPresentation::initialRenameTitle(const Entry& entry) {
  // Starts from the raw title and not the display title; a title of nothing but white space counts
  // as missing.
  std::string title = trimWhitespaceAndNewlines(entry.rawTitle);
  if (!title.empty()) return title;
  return trimWhitespaceAndNewlines(entry.preview);
}

}  // namespace quorvel
