/*
 * Drives a search from the typed draft to published results, keeping its observable state on the
 * main queue. A commit validates the text, builds a query, raises the search generation and spawns
 * a coroutine that runs the strict, fuzzy or semantic passes. When that coroutine resumes, it
 * publishes if it was not cancelled, the controller still lives and the generation is unchanged.
 * Changes of scope, fuzzy setting or namespaces go through the same commit as reruns. Background
 * work reaches the controller through a weak liveness cell, which the destructor sets to null.
 */
#include "search/SearchController.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>

#include <asio/async_result.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "analytics/AnalyticsCounters.h"
#include "analytics/AnalyticsService.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/net/Url.h"
#include "core/settings/LanguageSettings.h"
#include "core/settings/PerformanceFeatureFlags.h"
#include "core/shell/AlertPresenter.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/ChunkStore.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetNotifications.h"
#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "search/FuzzyTitleSearch.h"
#include "search/RecentSearches.h"
#include "search/SearchParser.h"
#include "search/SemanticSearchService.h"
#include "search/StrictSearch.h"

namespace quorvel {

namespace {

constexpr std::string_view kEmptyCommitLog = "Search commit ignored \u2013 empty query, performing clear.";
constexpr std::string_view kNoNamespacesLog = "Search commit ignored \u2013 no active namespaces.";
constexpr std::string_view kNamespacesClearedLog =
    "Active namespaces cleared while search active \u2013 performing clear.";
constexpr std::string_view kSearchClearedLog = "Search cleared.";

void logSearch(std::string_view message) { Log(message, LogCategory::search); }

// "%.2f" whatever the process locale: log lines are read by tools and people in any locale.
std::string formatSeconds(double seconds) {
  char buffer[64];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 2);
  // Two decimals of a very large value may not fit in 64 characters; to_chars then reports an
  // error and the log shows 0.00. An ordinary 1.236 becomes 1.24.
  if (error != std::errc()) return "0.00";
  return std::string(buffer, end);
}

// ICU turns the code point's general category into a single bit, so one AND tests all letter and
// number categories, including letters without case and non-decimal numbers.
bool isLetterOrNumberCategory(UChar32 codePoint) {
  const std::int32_t mask = U_GET_GC_MASK(codePoint);
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Shows the alert and resumes with the index of the chosen button, on the awaiting coroutine's
// executor. The main queue keeps running while the user decides.
asio::awaitable<void> offerAISettings(AlertPresenter& presenter, platform::NotificationCenter& center,
                                      Alert alert) {
  auto presentation = presentAwaitingChoice(presenter, std::move(alert));
  const std::size_t chosen = co_await std::move(presentation);
  // The first button is "Open Settings"; "OK" only closes the alert.
  if (chosen == 0) center.post(quorvelShowAITab);
}

// The job captures the database by reference, so the database must outlive the queued write.
asio::awaitable<void> clearStoredRecentSearches(SourcesDatabase& database) {
  auto clearTable = database.performWrite([&database] { clearRecentSearches(database); });
  co_await std::move(clearTable);
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------------------

SearchController& SearchController::shared() {
  // Never destroyed: tasks and notices may still arrive while the program exits.
  static auto* const controller = new SearchController(
      SourcesDatabase::shared(), platform::UserDefaults::standard(), SemanticSearchService::shared(),
      /*loadRecents=*/true, /*observeSetChanges=*/true, Options{});
  return *controller;
}

// Null options fall back to the shared services, and the clock falls back to the database's own.
// The alert presenter has no fallback and may stay null, which the alert code checks for.
SearchController::SearchController(SourcesDatabase& database, platform::UserDefaults& defaults,
                                   SemanticSearchService& semanticSearchService, bool loadRecents,
                                   bool observeSetChanges, Options options)
    : database_(database),
      defaults_(defaults),
      semanticSearchService_(semanticSearchService),
      mainQueue_(options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared()),
      center_(options.notificationCenter != nullptr ? options.notificationCenter
                                                    : &platform::NotificationCenter::shared()),
      clock_(options.clock != nullptr ? options.clock : &database.clock()),
      alertPresenter_(options.alertPresenter),
      analytics_(options.analytics != nullptr ? options.analytics : &AnalyticsService::shared()),
      workerExecutor_(options.workerExecutor ? options.workerExecutor
                                             : platform::GlobalQueue::shared().executor()),
      liveness_(std::make_shared<SearchController*>(this)) {
  assertOnMainQueue("init(database:defaults:semanticSearchService:loadRecents:observeSetChanges:)");
  // Scope and fuzzy preference come first because buildQuery reads the fuzzy value and the draft
  // is built with the restored scope. The recent list starts empty and is filled later by an
  // asynchronous load.
  restoreSelectedScopeFromDefaults();
  fuzzyTitlesEnabled_.set(storedFuzzyPreference());
  draftQuery_.set(buildQuery("", selectedScope_.get()));
  recentSearches_.set({});
  if (loadRecents) reloadRecentSearches();
  if (observeSetChanges) registerSetObserver();
}

// Releasing the shared pointer alone would not be enough: a task that has just locked its weak
// copy keeps the cell alive. Hence the pointer inside is nulled, and users of the cell test both
// levels.
SearchController::~SearchController() {
  // Tasks and jobs still queued find the controller gone.
  *liveness_ = nullptr;
  for (platform::NotificationCenter::Observation& observation : notificationObservers_) observation.reset();
}

// Published state has no lock, so confinement to the main queue is what protects it. A call from
// another queue ends in a fatal error that names the operation.
void SearchController::assertOnMainQueue(std::string_view operation) const {
  if (!mainQueue_->isCurrent()) {
    platform::fatalError("SearchController." + std::string(operation) + " ran off the main queue");
  }
}

// ---- Rules ------------------------------------------------------------------------------------------

SearchScope SearchController::canonicalScope(SearchScope scope) {
  // Tags is folded into full here, so the selected scope and built queries never hold tags.
  return scope == SearchScope::tags ? SearchScope::full : scope;
}

bool SearchController::supportsFuzzyScope(SearchScope scope) {
  return scope == SearchScope::titles || scope == SearchScope::full || scope == SearchScope::deep;
}

// Returns the first reason that applies, so the order decides what is reported: a semantic query
// with parse errors names the scope, not the errors. A query without a parsed tree can still pass,
// since the tree is checked only when there is one. No value means the fuzzy pass may run.
std::optional<std::string_view> SearchController::fuzzySkipReason(const SearchQuery& query) {
  if (query.scope == SearchScope::semantic) return kFuzzySemanticScope;
  if (query.scope == SearchScope::tags) return kFuzzyTagsScope;
  if (!query.errors.empty()) return kFuzzyParseErrors;
  if (!fuzzyTextHasMinimumLength(query.normalizedText())) return kFuzzyTooShort;
  if (query.parsed && !fuzzyExpressionSupportsPlainTerms(*query.parsed)) return kFuzzyAdvancedSyntax;
  return std::nullopt;
}

// Accepts a term on any field, or nested ANDs built from such terms. One field-specific term
// anywhere rejects the whole expression, as does any other node kind.
bool SearchController::fuzzyExpressionSupportsPlainTerms(const SearchExpression& expression) {
  if (const auto* term = std::get_if<SearchTerm>(&expression.node())) return term->field == SearchField::any;
  if (const auto* conjunction = std::get_if<SearchAnd>(&expression.node())) {
    // The emptiness test is needed because all_of is true for an empty range, which would let a
    // conjunction without terms through.
    return !conjunction->members.empty() &&
           std::all_of(
               conjunction->members.begin(), conjunction->members.end(),
               [](const SearchExpression& member) { return fuzzyExpressionSupportsPlainTerms(member); });
  }
  return false;
}

// Looks for four letters or numbers in a row, counted as user-perceived characters and not as
// bytes. "solar" succeeds at its fourth letter, while "ab cd" fails because the space resets the
// run to 0. The root locale keeps the boundaries independent of the user's language.
bool SearchController::fuzzyTextHasMinimumLength(std::string_view text) {
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without a break iterator the text counts as too short, so the fuzzy pass is skipped and the
  // strict results still stand.
  if (U_FAILURE(status) || characters == nullptr) return false;
  characters->setText(unicode);
  // A user-perceived character belongs to a word when its base is a letter or a number; accents
  // joined to it count with it.
  std::int64_t run = 0;
  for (std::int32_t start = characters->first(), end = characters->next(); end != icu::BreakIterator::DONE;
       start = end, end = characters->next()) {
    // The boundary is a UTF-16 offset; char32At joins a surrogate pair there into one code point,
    // so letters outside the basic plane are classified correctly.
    if (isLetterOrNumberCategory(unicode.char32At(start))) {
      if (++run >= 4) return true;
    } else {
      run = 0;
    }
  }
  return false;
}

SearchController::SelectedScopeRestore SearchController::restoredSelectedScope(
    const std::optional<nlohmann::json>& storedObject) {
  // A missing value gives full without a rewrite, so a first start stores nothing. A value of
  // another type, such as a number, also gives full but is marked for replacement.
  if (!storedObject) return {SearchScope::full, false};
  if (!storedObject->is_string()) return {SearchScope::full, true};
  const std::string& stored = storedObject->get_ref<const std::string&>();
  const SearchScope scope = canonicalScope(searchScopeFromUserFacingRaw(stored).value_or(SearchScope::full));
  // Any spelling but the canonical raw value itself is rewritten, so " Titles " is stored as "titles".
  return {scope, stored != rawValue(scope)};
}

// Strict hits keep their order and come first, followed by the fuzzy hits not seen yet. Strict
// items 1, 2 and fuzzy items 2, 3 give 1, 2, 3 with an added count of 1.
SearchController::MergedHeaders SearchController::mergeStrictAndFuzzy(const std::vector<ItemHeader>& strict,
                                                                      const std::vector<ItemHeader>& fuzzy) {
  const auto key = [](const ItemHeader& header) {
    // The prefixes keep the two kinds of identifier apart, so a numeric item id 7 does not collide
    // with a header whose string id is "7".
    return header.itemId ? "item:" + std::to_string(*header.itemId) : "id:" + header.id;
  };
  MergedHeaders merged;
  merged.headers.reserve(strict.size() + fuzzy.size());
  std::unordered_set<std::string> seen;
  seen.reserve(strict.size() + fuzzy.size());
  for (const ItemHeader& header : strict) {
    if (seen.insert(key(header)).second) merged.headers.push_back(header);
  }
  // Taken after duplicates within the strict list are dropped; using strict.size() could make the
  // added count too low.
  const std::size_t strictCount = merged.headers.size();
  for (const ItemHeader& header : fuzzy) {
    if (seen.insert(key(header)).second) merged.headers.push_back(header);
  }
  merged.addedCount = static_cast<std::int64_t>(merged.headers.size() - strictCount);
  return merged;
}

// Keeps the text exactly as given and stores parse errors in the query instead of failing. The
// fuzzy option is fixed at build time, so an existing query does not follow a later change of the
// setting.
SearchQuery SearchController::buildQuery(std::string_view text, SearchScope scope) const {
  SearchParser::Result parsed = SearchParser::parse(text);
  const SearchScope canonical = canonicalScope(scope);
  // Semantic queries never carry the fuzzy option.
  const bool fuzzy = supportsFuzzyScope(canonical) && fuzzyTitlesEnabled_.get();
  return SearchQuery{std::string(text), canonical, SearchOptions{fuzzy}, std::move(parsed.expression),
                     std::move(parsed.errors)};
}

// ---- Operations ---------------------------------------------------------------------------------------

void SearchController::updateDraft(std::string_view text) {
  assertOnMainQueue("updateDraft(text:)");
  // The comparison has to precede the new draft, as it needs the old text. Setting the same text
  // again leaves the notice up; an actual edit removes it.
  if (notice_.get() && text != draftQuery_->text) notice_.set(std::nullopt);
  draftQuery_.set(buildQuery(text, selectedScope_.get()));
}

void SearchController::commitDraft() {
  assertOnMainQueue("commitDraft()");
  // Committing can replace the draft, for instance when a blank text resets it, so the text is
  // copied out first.
  const std::string text = draftQuery_->text;
  commit(text, selectedScope_.get(), AnalyticsTrigger::userCommit);
}

void SearchController::commit(std::string_view queryText) {
  assertOnMainQueue("commit(queryText:)");
  commit(queryText, selectedScope_.get(), AnalyticsTrigger::userCommit);
}

void SearchController::rerunCommittedQuery() {
  assertOnMainQueue("rerunCommittedQuery()");
  if (!committedQuery_.get()) return;
  // Works on a copy because commit replaces the committed query. The rerun uses the committed
  // scope, which can differ from the selected one.
  const SearchQuery committed = *committedQuery_.get();
  commit(committed.text, committed.scope, AnalyticsTrigger::rerun);
}

void SearchController::selectUserScope(SearchScope scope, bool rerunCommittedQuery) {
  assertOnMainQueue("selectUserScope(_:rerunCommittedQuery:)");
  applyScopeSelection(scope, rerunCommittedQuery, /*persistPreference=*/true);
}

// Leaves the stored preference alone, so a later controller restores the scope the user last chose
// and not the one set by code.
void SearchController::applyProgrammaticScope(SearchScope scope, bool rerunCommittedQuery) {
  assertOnMainQueue("applyProgrammaticScope(_:rerunCommittedQuery:)");
  applyScopeSelection(scope, rerunCommittedQuery, /*persistPreference=*/false);
}

void SearchController::applyScopeSelection(SearchScope scope, bool rerunCommittedQuery,
                                           bool persistPreference) {
  const SearchScope canonical = canonicalScope(scope);
  // Compared after folding, so choosing tags while full is selected changes nothing and starts no
  // rerun.
  if (canonical == selectedScope_.get()) return;
  selectedScope_.set(canonical);
  if (persistPreference) persistSelectedScope(canonical);
  const std::optional<SearchQuery> committed = committedQuery_.get();
  const bool rerun = rerunCommittedQuery && committed.has_value();
  // A rerun puts the committed text back into the draft. With "solar" committed and "solar wi"
  // typed, the draft becomes "solar" again, matching the results about to appear. Without a rerun
  // the typed text stays and only its scope changes.
  const std::string draftText = rerun ? committed->text : draftQuery_->text;
  draftQuery_.set(buildQuery(draftText, canonical));
  if (rerun) commit(committed->text, canonical, AnalyticsTrigger::rerun);
}

void SearchController::setFuzzyTitlesEnabled(bool enabled) {
  assertOnMainQueue("setFuzzyTitlesEnabled(_:)");
  if (enabled == fuzzyTitlesEnabled_.get()) return;
  fuzzyTitlesEnabled_.set(enabled);
  // Stored before the reruns that follow, and reached only when the value really changed.
  persistFuzzyPreference(enabled);
  fuzzyPreferenceChanged();
}

// Shared by the user's toggle and by a change of set. Queries carry their own copy of the fuzzy
// option, so the draft is rebuilt and the committed query run again. A committed semantic query is
// left alone because the option never applies to it.
void SearchController::fuzzyPreferenceChanged() {
  const std::string draftText = draftQuery_->text;
  draftQuery_.set(buildQuery(draftText, selectedScope_.get()));
  const std::optional<SearchQuery> committed = committedQuery_.get();
  if (committed && supportsFuzzyScope(committed->scope)) {
    commit(committed->text, committed->scope, AnalyticsTrigger::rerun);
  }
}

void SearchController::setActiveNamespaces(std::vector<std::string> namespaces) {
  assertOnMainQueue("setActiveNamespaces(_:)");
  // Sorting and removing duplicates makes the comparison independent of order: "b", "a", "b"
  // equals a stored "a", "b" and triggers no rerun.
  std::sort(namespaces.begin(), namespaces.end());
  namespaces.erase(std::unique(namespaces.begin(), namespaces.end()), namespaces.end());
  if (namespaces == activeNamespaces_) return;
  activeNamespaces_ = std::move(namespaces);
  // With no namespace left there is nothing to search, so the results go, but the user's draft is
  // kept. While no search is active, the new list is just stored for the next commit.
  if (activeNamespaces_.empty() && isActive_.get()) {
    logSearch(kNamespacesClearedLog);
    clear(/*resetDraft=*/false);
    return;
  }
  const std::optional<SearchQuery> committed = committedQuery_.get();
  if (isActive_.get() && committed) {
    logSearch("Active namespaces updated \u2013 rerunning search for '" + committed->normalizedText() + "'.");
    commit(committed->text, committed->scope, AnalyticsTrigger::rerun);
  }
}

void SearchController::clear(bool resetDraft) {
  assertOnMainQueue("clear(resetDraft:)");
  if (notice_.get()) notice_.set(std::nullopt);
  cancelCurrentSearch();
  // Cancelling may come too late for a run that has already finished its work. The new generation
  // makes such a run fail its check, so it cannot bring back the results removed here.
  ++searchGeneration_;
  committedQuery_.set(std::nullopt);
  latestResults_.set(std::nullopt);
  isRunning_.set(false);
  isActive_.set(false);
  if (resetDraft) draftQuery_.set(buildQuery("", selectedScope_.get()));
  logSearch(kSearchClearedLog);
}

// Drops the handle after cancelling. The list of started searches holds its own copy, so
// searchesEnded can still wait for the cancelled run to wind down.
void SearchController::cancelCurrentSearch() {
  searchTask_.cancel();
  searchTask_ = platform::TaskHandle();
}

// ---- Settings -----------------------------------------------------------------------------------------

void SearchController::persistSelectedScope(SearchScope scope) {
  defaults_.setString(kSelectedScopeKey, rawValue(canonicalScope(scope)));
}

// No value means the current set id is blank, and callers then use the key shared by all sets.
std::optional<std::string> SearchController::fuzzyDefaultsKeyForCurrentSet() const {
  const std::string setId = SetManager::currentSetId(defaults_);
  if (isBlank(setId)) return std::nullopt;
  return perSetDefaultsKey(setId, kFuzzyEnabledKey);
}

// With a current set, only that set's key is written; the shared value stays as the default for
// sets without a choice of their own.
void SearchController::persistFuzzyPreference(bool enabled) {
  const std::optional<std::string> perSetKey = fuzzyDefaultsKeyForCurrentSet();
  defaults_.setBool(perSetKey ? std::string_view(*perSetKey) : kFuzzyEnabledKey, enabled);
}

bool SearchController::storedFuzzyPreference() const {
  const std::optional<std::string> perSetKey = fuzzyDefaultsKeyForCurrentSet();
  // Presence is tested apart from the value so that a stored false counts. A set holding false
  // stays off even when the shared key is true; a set with no entry follows the shared key.
  if (perSetKey && defaults_.object(*perSetKey).has_value()) return defaults_.boolean(*perSetKey);
  return defaults_.boolean(kFuzzyEnabledKey);
}

void SearchController::restoreSelectedScopeFromDefaults() {
  const SelectedScopeRestore restored = restoredSelectedScope(defaults_.object(kSelectedScopeKey));
  if (restored.shouldRewrite) persistSelectedScope(restored.scope);
  selectedScope_.set(restored.scope);
}

// Does not persist what it reads. Otherwise a set that merely follows the shared key would get an
// entry of its own and stop following it.
void SearchController::reloadFuzzyPreferenceFromDefaults() {
  assertOnMainQueue("reloadFuzzyPreferenceFromDefaults()");
  const bool stored = storedFuzzyPreference();
  if (stored == fuzzyTitlesEnabled_.get()) return;
  fuzzyTitlesEnabled_.set(stored);
  fuzzyPreferenceChanged();
}

void SearchController::registerSetObserver() {
  // The handler holds the weak cell instead of this, since the posted reload may run after the
  // controller is destroyed and must then do nothing.
  auto handler = [weak = std::weak_ptr(liveness_), mainQueue = mainQueue_](const platform::Notification&) {
    mainQueue->post([weak] {
      const Liveness alive = weak.lock();
      if (alive && *alive != nullptr) (*alive)->reloadFuzzyPreferenceFromDefaults();
    });
  };
  notificationObservers_.push_back(center_->addObserver(std::string(quorvelCurrentSetChanged),
                                                        mainQueue_->executor(), std::move(handler)));
}

// ---- Committing and running ---------------------------------------------------------------------------

void SearchController::commit(std::string_view text, SearchScope scope, AnalyticsTrigger trigger) {
  // The checks run in a fixed order: blank text clears everything, an overlong text is refused,
  // the notice is settled, and missing namespaces clear the search but keep the draft. Only past
  // these is the previous run replaced.
  assertOnMainQueue("commit(text:scope:analyticsTrigger:)");
  // Copied first: the text may live in state that the steps below replace.
  const std::string untrimmed(text);
  const std::string trimmed = trimWhitespaceAndNewlines(untrimmed);
  if (trimmed.empty()) {
    logSearch(kEmptyCommitLog);
    clear(/*resetDraft=*/true);
    return;
  }
  // A refusal changes only the notice; a running search and results already shown stay as they
  // are.
  if (characterCount(trimmed) > kMaxSearchQueryCharacters) {
    logSearch("Search commit refused: the query is longer than " + std::to_string(kMaxSearchQueryCharacters) +
              " characters.");
    notice_.set(std::string(kSearchQueryTooLongMessage));
    return;
  }
  // The query keeps surrounding white space as typed; the trimmed copy serves the checks and the
  // log lines.
  SearchQuery query = buildQuery(untrimmed, scope);
  // A text search that cannot run as typed still runs, and the field says why it finds what it
  // finds; the meaning search reads any text.
  std::optional<std::string> notice =
      query.scope == SearchScope::semantic ? std::nullopt : strictSearchNotice(query, *clock_);
  if (notice) logSearch("Search commit for '" + trimmed + "' cannot run as typed: " + *notice);
  // Setting only on a difference spares observers a notification when a rerun yields the same
  // notice. If no namespaces are active, the clear below removes the notice again.
  if (notice_.get() != notice) notice_.set(std::move(notice));
  if (activeNamespaces_.empty()) {
    logSearch(kNoNamespacesLog);
    clear(/*resetDraft=*/false);
    return;
  }
  if (trigger == AnalyticsTrigger::userCommit)
    AnalyticsCounters::incrementSearchCount(rawValue(scope), defaults_);

  cancelCurrentSearch();
  committedQuery_.set(query);
  isActive_.set(true);
  isRunning_.set(true);

  // This number identifies the run. If search 7 is still working when search 8 is committed, 7
  // later finds 8 in the controller and returns without publishing.
  const std::uint64_t generation = ++searchGeneration_;
  // The run gets its own copy, so a later namespace change cannot alter it midway; that change
  // starts a new run instead.
  std::vector<std::string> namespaces = activeNamespaces_;
  const std::chrono::steady_clock::time_point start = clock_->steadyNow();
  logSearch("Search commit started for '" + trimmed + "' across " + std::to_string(namespaces.size()) +
            " namespaces.");

  // Spawned on the main queue's executor, so the coroutine resumes there after its waits and may
  // touch controller state.
  searchTask_ = platform::coSpawn(mainQueue_->executor(),
                                  runCommit(runContext(), generation, std::move(query), std::move(namespaces),
                                            start, trigger == AnalyticsTrigger::userCommit));
  // Finished handles are removed at each start to keep the list from growing. Cancelled runs that
  // are still winding down stay, as searchesEnded needs them.
  std::erase_if(startedSearches_, [](const platform::TaskHandle& run) { return run.isFinished(); });
  startedSearches_.push_back(searchTask_);
}

asio::awaitable<void> SearchController::searchesEnded() const {
  assertOnMainQueue("searchesEnded()");
  // Copied before the first wait: nothing of the controller is read once it may be gone.
  const std::vector<platform::TaskHandle> runs = startedSearches_;
  // Waits for the runs known at the time of the call, cancelled ones included. Searches started
  // during the wait are not covered.
  for (const platform::TaskHandle& run : runs) {
    auto ended = run.completion();
    co_await std::move(ended);
  }
}

// The plain pointers own nothing, so those services must outlive the run. The controller alone is
// held weakly, because a run may outlast it.
SearchController::RunContext SearchController::runContext() const {
  return RunContext{&database_,      &semanticSearchService_, &defaults_, mainQueue_, center_, clock_,
                    workerExecutor_, std::weak_ptr(liveness_)};
}

asio::awaitable<void> SearchController::runCommit(RunContext context, std::uint64_t generation,
                                                  SearchQuery query, std::vector<std::string> namespaces,
                                                  std::chrono::steady_clock::time_point start,
                                                  bool isUserCommit) {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  std::string language;
  {
    const Liveness alive = context.controller.lock();
    // Reached when the controller was destroyed between the spawn and the first step of the
    // coroutine; no search is started then.
    if (!alive || *alive == nullptr) co_return;
    language = std::string(rawValue(LanguageSettings::current(*context.defaults)));
  }

  auto run = runSearch(context, std::move(query), std::move(namespaces), std::move(language));
  SearchExecution execution = co_await std::move(run);
  // Counted from the commit, so time spent waiting in queues is included along with the search
  // itself.
  const double duration = std::chrono::duration<double>(context.clock->steadyNow() - start).count();

  // Only the newest run of a live controller publishes.
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  const Liveness alive = context.controller.lock();
  if (!alive || *alive == nullptr) co_return;
  SearchController& self = **alive;
  // Covers a run that finished without being marked cancelled but was overtaken by a newer commit
  // or a clear.
  if (self.searchGeneration_ != generation) co_return;
  self.publish(generation, std::move(execution), duration, isUserCommit);
}

void SearchController::publish(std::uint64_t generation, SearchExecution execution, double duration,
                               bool isUserCommit) {
  // Observers run inside each change; one of them may start or end a search, after which this run
  // is no longer the one to publish.
  const auto current = [this, generation] { return searchGeneration_ == generation; };
  isRunning_.set(false);
  if (!current()) return;
  // Replaced by the query that actually ran. After a semantic search fell back to text, the
  // committed scope is full, and a rerun uses that scope.
  committedQuery_.set(execution.query);
  if (!current()) return;
  // Queries with parse errors still publish their results but are not offered again as recent
  // searches.
  if (execution.query.errors.empty()) recordRecentSearch(execution.query.text, execution.query.scope);
  // These three values are read before the execution is moved into the results, because the log
  // and analytics need them afterwards.
  const std::size_t resultCount = execution.headers.size();
  const SearchScope executedScope = execution.query.scope;
  const bool hadFuzzyInfo = execution.fuzzyInfo.has_value();
  latestResults_.set(SearchResults{std::move(execution.query), std::move(execution.headers),
                                   std::move(execution.similarityScoresByItemId),
                                   std::move(execution.fuzzyInfo), duration, clock_->wallNow()});
  if (!current()) return;
  isActive_.set(true);
  logSearch("Search commit completed with " + std::to_string(resultCount) + " results in " +
            formatSeconds(duration) + "s.");
  // Reruns caused by settings, scopes or namespaces are left out of the analytics.
  if (isUserCommit) {
    analytics_->trackSearchCommitted(rawValue(executedScope), hadFuzzyInfo,
                                     static_cast<std::int64_t>(resultCount), duration);
  }
}

// Takes its arguments by value so that the coroutine frame owns them across the wait.
asio::awaitable<std::vector<ItemHeader>> SearchController::runStrictPass(RunContext context,
                                                                         SearchQuery query,
                                                                         std::vector<std::string> namespaces,
                                                                         std::string language) {
  auto strict = searchItems(*context.database, std::move(query), std::move(namespaces), std::move(language),
                            std::nullopt, std::nullopt);
  co_return co_await std::move(strict);
}

asio::awaitable<SearchController::SearchExecution> SearchController::runSearch(
    RunContext context, SearchQuery query, std::vector<std::string> namespaces, std::string language) {
  // Returns an empty result without touching the database or the semantic service.
  if (namespaces.empty()) co_return SearchExecution{std::move(query), {}, std::nullopt, std::nullopt};

  if (query.scope == SearchScope::semantic) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    std::optional<SemanticSearchService::Outcome> outcome;
    // C++ does not allow co_await inside a catch handler, and the fallback has to wait for a text
    // search. The exception is therefore stored and dealt with after the try block.
    std::exception_ptr failure;
    try {
      SemanticSearchService::MissingKeyHandler onMissingKey = [context](AIOperationalMode mode) {
        return presentAPIKeyAlertOnMainQueue(context, mode);
      };
      auto search = context.semanticSearchService->search(query, namespaces, *context.database,
                                                          std::move(onMissingKey));
      outcome.emplace(co_await std::move(search));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A stale run ends here; its failure is no failure of the search.
      if (cancellation.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
      bool mismatch = false;
      // Rethrowing is the way to learn the type of a stored exception. An embedding mismatch posts
      // a notification in addition to the fallback; other failures only fall back.
      try {
        std::rethrow_exception(failure);
      } catch (const ChunkStore::EmbeddingSpaceMismatchError&) {
        mismatch = true;
      } catch (...) {
      }
      if (mismatch) {
        platform::NotificationCenter* center = context.center;
        // Posted through the main queue so that observers hear of the mismatch there, whichever
        // executor this coroutine is running on.
        context.mainQueue->post([center] { center->post(quorvelEmbeddingSpaceMismatchDetected); });
      }
      LogWarning("Semantic search failed (" + describeException(failure) + "); falling back to text search.",
                 LogCategory::search);
    } else if (auto* result = std::get_if<SemanticSearchService::Result>(&*outcome)) {
      // Any outcome other than a result leaves this chain without a return and continues to the
      // text fallback, just as a failure does.
      co_return SearchExecution{std::move(query), std::move(result->headers),
                                std::move(result->similarityScoresByItemId), std::nullopt};
    }
    // The fallback keeps the text, the tree and the errors, and runs no fuzzy pass.
    SearchQuery fallback = query.updatingScope(SearchScope::full);
    auto strict = runStrictPass(context, fallback, std::move(namespaces), std::move(language));
    std::vector<ItemHeader> headers = co_await std::move(strict);
    co_return SearchExecution{std::move(fallback), std::move(headers), std::nullopt, std::nullopt};
  }

  // The query and namespaces are copied because the fuzzy pass below needs them again; the
  // language has its last use here and is moved.
  auto strictPass = runStrictPass(context, query, namespaces, std::move(language));
  std::vector<ItemHeader> strict = co_await std::move(strictPass);
  if (!query.options.fuzzyTitlesEnabled) {
    co_return SearchExecution{std::move(query), std::move(strict), std::nullopt, std::nullopt};
  }
  // A skipped pass is reported with its reason and an added count of 0. That differs from a search
  // with the option off, which carries no fuzzy information at all.
  if (const std::optional<std::string_view> reason = fuzzySkipReason(query)) {
    SearchResults::FuzzyInfo info{true, false, std::string(*reason), 0};
    co_return SearchExecution{std::move(query), std::move(strict), std::nullopt, std::move(info)};
  }

  auto fuzzyPass = searchFuzzyTitleItems(*context.database, query.normalizedText(), std::move(namespaces),
                                         kFuzzyTitleLimit);
  std::vector<ItemHeader> fuzzy = co_await std::move(fuzzyPass);
  MergedHeaders merged;
  // The flag decides only where the merge runs; both branches call the same function and give the
  // same list. On the worker path the job owns both lists, so nothing is shared between threads.
  if (PerformanceFeatureFlags::searchWorkerEnabled(*context.defaults)) {
    auto work = [strict = std::move(strict), fuzzy = std::move(fuzzy)] {
      return mergeStrictAndFuzzy(strict, fuzzy);
    };
    auto onWorker = platform::runOn(context.workerExecutor, std::move(work));
    merged = co_await std::move(onWorker);
  } else {
    merged = mergeStrictAndFuzzy(strict, fuzzy);
  }
  SearchResults::FuzzyInfo info{true, true, std::nullopt, merged.addedCount};
  co_return SearchExecution{std::move(query), std::move(merged.headers), std::nullopt, std::move(info)};
}

// ---- The missing-key alert ----------------------------------------------------------------------------

asio::awaitable<void> SearchController::presentAPIKeyAlertOnMainQueue(RunContext context,
                                                                      AIOperationalMode mode) {
  // The hop satisfies the main-queue assertion in the method it calls. Waiting ends once that
  // method returns, not when the user answers, so an open alert does not hold up the search.
  auto present = [controller = context.controller, mode] {
    const Liveness alive = controller.lock();
    if (alive && *alive != nullptr) (*alive)->presentSemanticSearchAPIKeyAlertIfNeeded(mode);
  };
  auto hop = platform::runOn(context.mainQueue->executor(), std::move(present));
  co_await std::move(hop);
}

void SearchController::presentSemanticSearchAPIKeyAlertIfNeeded(AIOperationalMode mode) {
  assertOnMainQueue("presentSemanticSearchAPIKeyAlertIfNeeded(mode:)");
  // The alert appears at most once per controller. The flag is set before anything is spawned, so
  // a second search arriving while the alert is open adds no other.
  if (didShowSemanticSearchAPIKeyAlert_) return;
  didShowSemanticSearchAPIKeyAlert_ = true;
  if (alertPresenter_ == nullptr) return;
  // The button order matters: offerAISettings treats index 0 as the settings button.
  Alert alert{
      Alert::Style::warning,
      std::string(kAPIKeyAlertTitle),
      std::string(mode == AIOperationalMode::mixed ? kAPIKeyAlertMixedMessage : kAPIKeyAlertOnlineMessage),
      {std::string(kOpenSettingsButton), std::string(kOKButton)}};
  // Presenter and notification center are passed by reference and must stay alive until the alert
  // is closed.
  platform::coSpawn(mainQueue_->executor(), offerAISettings(*alertPresenter_, *center_, std::move(alert)));
}

// ---- Recent searches ----------------------------------------------------------------------------------

void SearchController::reloadRecentSearches() {
  assertOnMainQueue("reloadRecentSearches()");
  // No entry is passed, so the coroutine skips the write and just reads the list.
  platform::coSpawn(workerExecutor_,
                    refreshRecentSearches(database_, *mainQueue_, std::weak_ptr(liveness_), std::nullopt));
}

void SearchController::recordRecentSearch(std::string_view text, SearchScope scope) {
  std::string trimmed = trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return;
  // Bare flag searches are not worth offering again.
  const std::string lowered = lowercasedIgnoringLocale(trimmed);
  // Compared in lower case, so "IS:Starred" is dropped too, while "is:starred solar" is kept. The
  // stored text keeps the user's case.
  if (lowered == "is:starred" || lowered == "is:youtube") return;
  // The entry's date stays empty because the database stamps the row with its own current time.
  platform::coSpawn(workerExecutor_, refreshRecentSearches(database_, *mainQueue_, std::weak_ptr(liveness_),
                                                           RecentSearchEntry{std::move(trimmed), scope, {}}));
}

void SearchController::clearRecentSearchHistory() {
  assertOnMainQueue("clearRecentSearchHistory()");
  // The visible list empties at once, without waiting for the table to be cleared on the worker.
  recentSearches_.set({});
  platform::coSpawn(workerExecutor_, clearStoredRecentSearches(database_));
}

// Works without touching the controller until the final post, so it may outlive it; the database
// and main queue must not go away first.
asio::awaitable<void> SearchController::refreshRecentSearches(SourcesDatabase& database,
                                                              platform::MainQueue& mainQueue,
                                                              std::weak_ptr<SearchController*> controller,
                                                              std::optional<RecentSearchEntry> toRecord) {
  if (toRecord) {
    auto record = [&database, entry = *toRecord] {
      ::quorvel::recordRecentSearch(database, entry.text, entry.scope, kRecentSearchLimit);
    };
    auto write = database.performWrite(std::move(record));
    co_await std::move(write);
  }
  auto fetch = [](SourcesDatabase& db) { return fetchRecentSearches(db, kRecentSearchLimit); };
  auto read = database.performRead(std::move(fetch));
  std::vector<RecentSearchEntry> entries = co_await std::move(read);
  // Reading on another executor and publishing on the main queue keeps observers there. If the
  // controller is gone by then, the entries are dropped.
  mainQueue.post([controller = std::move(controller), entries = std::move(entries)]() mutable {
    const Liveness alive = controller.lock();
    if (alive && *alive != nullptr) (*alive)->recentSearches_.set(std::move(entries));
  });
}

}  // namespace quorvel
