/*
 * Turns the search draft and a date filter into one query text for the advanced search editor. The
 * draft stays in the source: an edit is written there and comes back through the observers as a
 * change notice. The filter's mode and dates live in the model, and their setters announce changes
 * themselves. The preview is computed anew from both at each call, and Apply writes that same text
 * into the draft before handing it on. Setters and actions called off the main queue are a fatal
 * error.
 */
#include "ui/search/SearchQueryEditorModel.h"

#include <utility>

#include "core/time/CurrentCalendar.h"
#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/MainQueue.h"
#include "ui/search/SearchAdvancedQueryBuilder.h"

namespace quorvel {

namespace {

using EditorDate = SearchQueryEditorModel::Date;

// ICU counts time in milliseconds since 1970. Flooring instead of truncating keeps earlier times
// in order: -0.5 ms becomes -1, not 0.
UDate editorMilliseconds(EditorDate date) {
  return static_cast<UDate>(std::chrono::floor<std::chrono::milliseconds>(date).time_since_epoch().count());
}

// The way back from ICU. What the floor dropped is not restored, so 1.7 ms comes back from a round
// trip as 1 ms.
EditorDate editorDate(UDate milliseconds) {
  return EditorDate(std::chrono::duration_cast<EditorDate::duration>(
      std::chrono::duration<double, std::milli>(milliseconds)));
}

// Seven calendar days before the date; the date itself when the calendar cannot count back.
EditorDate editorSevenDaysBefore(const icu::Calendar& calendar, EditorDate date) {
  // setTime and add change the calendar they run on, so a clone takes them and the caller's
  // calendar stays as it was.
  std::unique_ptr<icu::Calendar> copy(calendar.clone());
  if (!copy) return date;
  UErrorCode status = U_ZERO_ERROR;
  copy->setTime(editorMilliseconds(date), status);
  // Counts calendar days, not 7 times 24 hours, so the local time of day stays the same across a
  // daylight saving change.
  copy->add(UCAL_DATE, -7, status);
  const UDate earlier = copy->getTime(status);
  // ICU calls do nothing once the status holds a failure, so this one check covers the whole chain
  // above.
  if (U_FAILURE(status)) return date;
  return editorDate(earlier);
}

}  // namespace

std::string_view SearchQueryEditorModel::rawValue(DateFilterMode mode) {
  switch (mode) {
    case DateFilterMode::none:
      return "None";
    case DateFilterMode::from:
      return "From";
    case DateFilterMode::between:
      return "Between";
  }
  return "None";
}

std::optional<SearchQueryEditorModel::DateFilterMode> SearchQueryEditorModel::dateFilterModeFromRawValue(
    std::string_view raw) {
  // Compares with rawValue itself, so the two directions cannot drift apart; "from" in lower case
  // finds nothing.
  for (DateFilterMode mode : kDateFilterModes) {
    if (rawValue(mode) == raw) return mode;
  }
  return std::nullopt;
}

SearchQueryEditorModel::SearchQueryEditorModel(SearchDraftSource& source,
                                               std::function<void(const std::string&)> onApply,
                                               std::function<void()> onClose, Options options)
    : mainQueue_(options.mainQueue != nullptr ? *options.mainQueue : platform::MainQueue::shared()),
      source_(source),
      onApply_(std::move(onApply)),
      onClose_(std::move(onClose)),
      calendar_(options.calendar ? std::move(options.calendar) : makeCurrentCalendar()) {
  requireMainQueue("init");
  const platform::Clock& clock = options.clock != nullptr ? *options.clock : platform::Clock::system();
  // One reading serves all three dates, so the start lies seven days before the very instant used
  // as the end.
  const Date now = clock.wallNow();
  fromDate_ = now;
  betweenStartDate_ = editorSevenDaysBefore(*calendar_, now);
  betweenEndDate_ = now;
  // Observing calls at once with the current value; the editor is not drawn yet, so those calls go
  // nowhere.
  observations_.push_back(source_.draftQuery().observe([this](const SearchQuery&) { changed(); }));
  // The callbacks capture this, so their tokens go into observations_, the last member and
  // therefore the first destroyed, before onChange_ goes.
  observations_.push_back(source_.selectedScope().observe([this](SearchScope) { changed(); }));
  observations_.push_back(source_.fuzzyTitlesEnabled().observe([this](bool) { changed(); }));
}

SearchQueryEditorModel::~SearchQueryEditorModel() = default;

void SearchQueryEditorModel::requireMainQueue(std::string_view operation) const {
  if (!mainQueue_.isCurrent()) {
    platform::fatalError("SearchQueryEditorModel." + std::string(operation) + " ran off the main queue");
  }
}

void SearchQueryEditorModel::changed() {
  if (onChange_) onChange_();
}

// The reference points into the source's current query and must not be used after a draft update.
const std::string& SearchQueryEditorModel::draftText() const { return source_.draftQuery()->text; }

void SearchQueryEditorModel::setDraftText(std::string_view text) {
  requireMainQueue("setDraftText");
  // No changed() here: that is left to the observer of the draft.
  source_.updateDraft(text);
}

void SearchQueryEditorModel::setDateFilterMode(DateFilterMode mode) {
  requireMainQueue("setDateFilterMode");
  // Setting the current value again stays silent, so a view that writes its controls back from the
  // change callback does not loop.
  if (mode == dateFilterMode_) return;
  dateFilterMode_ = mode;
  changed();
}

void SearchQueryEditorModel::setFromDate(Date date) {
  requireMainQueue("setFromDate");
  if (date == fromDate_) return;
  fromDate_ = date;
  changed();
}

void SearchQueryEditorModel::setBetweenStartDate(Date date) {
  requireMainQueue("setBetweenStartDate");
  if (date == betweenStartDate_) return;
  betweenStartDate_ = date;
  changed();
}

void SearchQueryEditorModel::setBetweenEndDate(Date date) {
  requireMainQueue("setBetweenEndDate");
  if (date == betweenEndDate_) return;
  betweenEndDate_ = date;
  changed();
}

SearchQueryEditorModel::CalendarDay SearchQueryEditorModel::calendarDay(Date date) const {
  std::unique_ptr<icu::Calendar> copy(calendar_->clone());
  UErrorCode status = U_ZERO_ERROR;
  copy->setTime(editorMilliseconds(date), status);
  // ICU months run from 0 to 11, hence the added 1: January is 0 there and 1 here.
  CalendarDay day{copy->get(UCAL_YEAR, status), copy->get(UCAL_MONTH, status) + 1,
                  copy->get(UCAL_DATE, status)};
  // The all-zero day matches no real one, since months and days start at 1.
  if (U_FAILURE(status)) return {};
  return day;
}

SearchQueryEditorModel::Date SearchQueryEditorModel::replacingDay(Date date, CalendarDay day) const {
  std::unique_ptr<icu::Calendar> copy(calendar_->clone());
  UErrorCode status = U_ZERO_ERROR;
  copy->setTime(editorMilliseconds(date), status);
  // Replaces just year, month and day; the hours and below come from setTime. In ICU's default
  // lenient mode a day too many rolls over: April 31 becomes May 1.
  copy->set(day.year, day.month - 1, day.day);
  const UDate moved = copy->getTime(status);
  if (U_FAILURE(status)) return date;
  return editorDate(moved);
}

std::optional<std::string> SearchQueryEditorModel::dateClause() const {
  switch (dateFilterMode_) {
    case DateFilterMode::none:
      return std::nullopt;
    case DateFilterMode::from:
      return SearchAdvancedQueryBuilder::fromDateClause(fromDate_, *calendar_);
    case DateFilterMode::between:
      return SearchAdvancedQueryBuilder::betweenDateClause(betweenStartDate_, betweenEndDate_, *calendar_);
  }
  return std::nullopt;
}

std::string SearchQueryEditorModel::canonicalQueryPreview() const {
  // Must stay a named local: the view passed below points into its text.
  const std::optional<std::string> clause = dateClause();
  return SearchAdvancedQueryBuilder::canonicalQuery(
      draftText(), clause ? std::optional<std::string_view>(*clause) : std::nullopt);
}

std::string SearchQueryEditorModel::previewDisplayText() const {
  std::string preview = canonicalQueryPreview();
  // The dash is for display. Apply uses canonicalQueryPreview, so an empty query stays empty
  // there.
  if (preview.empty()) return std::string(kEmptyPreview);
  return preview;
}

bool SearchQueryEditorModel::showsStrictModeNote() const {
  return source_.fuzzyTitlesEnabled().get() && source_.selectedScope().get() != SearchScope::semantic;
}

std::size_t SearchQueryEditorModel::appendToken(std::string_view token) {
  requireMainQueue("appendToken");
  const std::string next = SearchAdvancedQueryBuilder::applyBuilderToken(draftText(), token);
  source_.updateDraft(next);
  // The token is the draft's last term of its kind, wherever the builder put it.
  const std::size_t at = next.rfind(token);
  // If the builder wrote the term in another form, typing goes on at the end of the draft.
  if (at == std::string::npos) return next.size();
  const bool waitsForValue = token.ends_with("\"\"");
  // For the draft cats tag:"" and the token tag:"" the match is at 5 and the token has 6 bytes, so
  // the answer is 10, between the quotes; is:starred at 5 gives 15, the end.
  return at + token.size() - (waitsForValue ? 1 : 0);
}

void SearchQueryEditorModel::applyGeneratedQuery() {
  requireMainQueue("applyGeneratedQuery");
  // A copy: updating the draft replaces the query the preview was read from.
  const std::string text = canonicalQueryPreview();
  source_.updateDraft(text);
  // Called last, so the draft already holds the text when the callback runs.
  if (onApply_) onApply_(text);
}

void SearchQueryEditorModel::close() {
  requireMainQueue("close");
  if (onClose_) onClose_();
}

}  // namespace quorvel
