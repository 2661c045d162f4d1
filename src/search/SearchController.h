// The one object behind the search field: the text being typed as a parsed draft, the committed
// query, the chosen scope, the fuzzy-title switch, the latest results and the recent searches, each
// an observable value. It runs every committed search (strict, strict with fuzzy titles merged
// behind, or semantic with a text fallback) as one task on the main queue, and publishes a run's
// results only while that run is the newest one. The toolbar, the timeline, the chat-scope resolver
// and the mode controller use it; everything here happens on the main queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/models/AIOperationalMode.h"
#include "core/shell/Observable.h"
#include "database/ItemHeader.h"
#include "database/ItemNotifications.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "search/SearchExpression.h"
#include "search/SearchNamespaceScoping.h"
#include "search/SearchQuery.h"
#include "search/SearchResults.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class UserDefaults;
}  // namespace platform

class AlertPresenter;
class AnalyticsService;
class SemanticSearchService;
class SourcesDatabase;

class SearchController final : public SearchNamespaceScoping {
 public:
  static constexpr std::string_view kSelectedScopeKey = "searchSelectedScope";
  // The legacy global key, and the setting name of the per-Set key "set.<id>.searchFuzzyEnabled".
  static constexpr std::string_view kFuzzyEnabledKey = "searchFuzzyEnabled";
  static constexpr std::int64_t kFuzzyTitleLimit = 200;
  static constexpr std::int32_t kRecentSearchLimit = 15;

  static constexpr std::string_view kFuzzySemanticScope = "Fuzzy applies only to text scopes.";
  static constexpr std::string_view kFuzzyTagsScope =
      "Fuzzy is available only in Titles, Summary, and Content scopes.";
  static constexpr std::string_view kFuzzyParseErrors = "Fuzzy works only for plain text queries.";
  static constexpr std::string_view kFuzzyTooShort = "Fuzzy needs at least one word with 4+ characters.";
  static constexpr std::string_view kFuzzyAdvancedSyntax =
      "Advanced syntax runs in strict mode, even when Fuzzy is enabled.";

  static constexpr std::string_view kAPIKeyAlertTitle = "OpenRouter API key required";
  static constexpr std::string_view kAPIKeyAlertOnlineMessage =
      "Semantic search in Online mode needs an OpenRouter API key. Add your key in Settings \u2192 AI, then "
      "retry.";
  static constexpr std::string_view kAPIKeyAlertMixedMessage =
      "Date-aware Semantic search in Mixed mode needs an OpenRouter API key. This search will continue "
      "without natural-language date awareness.";
  static constexpr std::string_view kOpenSettingsButton = "Open Settings";
  static constexpr std::string_view kOKButton = "OK";

  // The scope a stored "searchSelectedScope" value stands for, and whether the stored value must be
  // rewritten in its canonical form.
  struct SelectedScopeRestore {
    SearchScope scope = SearchScope::full;
    bool shouldRewrite = false;
    bool operator==(const SelectedScopeRestore&) const = default;
  };

  // Strict hits first, then the fuzzy hits not already listed, and how many those were.
  struct MergedHeaders {
    std::vector<ItemHeader> headers;
    std::int64_t addedCount = 0;
  };

  struct Options {
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::Clock* clock = nullptr;  // the database's clock when null: durations and timestamps
    // Shows the missing-key alert; without one the alert is not shown.
    AlertPresenter* alertPresenter = nullptr;
    AnalyticsService* analytics = nullptr;  // the shared service when null
    // Where the recent-search tasks and the optional merge worker run: the global queue when empty.
    asio::any_io_executor workerExecutor;
  };

  // The program's controller over the shared store, the standard settings and the shared semantic
  // service; it loads the recent searches and follows Set switches. Created on first use, on the
  // main queue, and never destroyed.
  static SearchController& shared();

  // On the main queue. The store, the settings and the semantic service must outlive every task the
  // controller starts.
  SearchController(SourcesDatabase& database, platform::UserDefaults& defaults,
                   SemanticSearchService& semanticSearchService, bool loadRecents, bool observeSetChanges,
                   Options options);
  // On the main queue: removes the notice observers. A running search is left to find the controller
  // gone and publish nothing (searchesEnded() tells when it has).
  ~SearchController() override;
  SearchController(const SearchController&) = delete;
  SearchController& operator=(const SearchController&) = delete;

  // ---- Observable state --------------------------------------------------------------------------

  // The text in the search field, parsed.
  const Observable<SearchQuery>& draftQuery() const { return draftQuery_; }
  // The query of the current search; after completion, the query as it was run.
  const Observable<std::optional<SearchQuery>>& committedQuery() const { return committedQuery_; }
  // A committed search filters the timeline.
  const Observable<bool>& isActive() const { return isActive_; }
  const Observable<bool>& isRunning() const { return isRunning_; }
  const Observable<std::optional<SearchResults>>& latestResults() const { return latestResults_; }
  const Observable<SearchScope>& selectedScope() const { return selectedScope_; }
  const Observable<std::vector<RecentSearchEntry>>& recentSearches() const { return recentSearches_; }
  // Fuzzy title matching for the current Set.
  const Observable<bool>& fuzzyTitlesEnabled() const { return fuzzyTitlesEnabled_; }
  // What the search field tells of the last commit, until the next commit, the next edit of the
  // draft or clear(): why it did not run (a query longer than kMaxSearchQueryCharacters; the search
  // before it stays as it was), or why a text search could not run it as typed (its first syntax
  // problem, or nothing in it to search for: see strictSearchNotice).
  const Observable<std::optional<std::string>>& notice() const { return notice_; }

  // ---- Operations (main queue) ---------------------------------------------------------------------

  void updateDraft(std::string_view text);
  // Commits the draft's text, or the given text, in the selected scope as a user's search.
  void commitDraft();
  void commit(std::string_view queryText);
  // Repeats the committed search in its own scope, not as a user's search; nothing when none is.
  void rerunCommittedQuery();
  // Selects the scope (tags selects full); the user's choice is kept in the settings.
  void selectUserScope(SearchScope scope, bool rerunCommittedQuery);
  // The same without touching the settings.
  void applyProgrammaticScope(SearchScope scope, bool rerunCommittedQuery);
  // Stored for the current Set, or globally while there is none; reruns a committed text search.
  void setFuzzyTitlesEnabled(bool enabled);
  void setActiveNamespaces(std::vector<std::string> namespaces) override;
  // Ends the current search; with resetDraft also empties the draft.
  void clear(bool resetDraft);

  // Resumes once every search run the controller started has ended: the current one and the runs
  // it replaced, which go on until what they wait for on another queue (the health monitor's, a
  // transfer) comes back. Whoever takes down the store, the settings, the semantic service or the
  // main queue awaits it first. Started on the main queue; the controller may go meanwhile.
  asio::awaitable<void> searchesEnded() const;

  // Reads the stored recent searches in the background and publishes them.
  void reloadRecentSearches();
  // Empties the published list at once and the stored one in the background.
  void clearRecentSearchHistory();

  // ---- Rules, pure ------------------------------------------------------------------------------

  // Why the fuzzy title pass does not run for the query, or nothing when it runs.
  static std::optional<std::string_view> fuzzySkipReason(const SearchQuery& query);
  // Bare words and phrases, alone or joined by a conjunction at any depth.
  static bool fuzzyExpressionSupportsPlainTerms(const SearchExpression& expression);
  // Some word (a run of letters and numbers) has at least four user-perceived characters.
  static bool fuzzyTextHasMinimumLength(std::string_view text);
  // From the value stored under "searchSelectedScope"; nothing stored gives full without a rewrite.
  static SelectedScopeRestore restoredSelectedScope(const std::optional<nlohmann::json>& storedObject);
  // Keys are "item:<row id>", or "id:<id>" for a header without row id; a key met twice is kept once.
  static MergedHeaders mergeStrictAndFuzzy(const std::vector<ItemHeader>& strict,
                                           const std::vector<ItemHeader>& fuzzy);
  // Tags becomes full; every other scope stays.
  static SearchScope canonicalScope(SearchScope scope);
  static bool supportsFuzzyScope(SearchScope scope);

 private:
  // Why a commit runs: only a user's commit is counted and reported to analytics.
  enum class AnalyticsTrigger { userCommit, rerun };

  // What one run produced.
  struct SearchExecution {
    SearchQuery query;
    std::vector<ItemHeader> headers;
    std::optional<std::unordered_map<std::int64_t, double>> similarityScoresByItemId;
    std::optional<SearchResults::FuzzyInfo> fuzzyInfo;
  };

  // Shared with the tasks and the observers' jobs, which may outlive the controller: they act only
  // while it still points at a live controller, checked on the main queue.
  using Liveness = std::shared_ptr<SearchController*>;

  // What a run needs besides the controller; all of it outlives the controller.
  struct RunContext {
    SourcesDatabase* database;
    SemanticSearchService* semanticSearchService;
    platform::UserDefaults* defaults;
    platform::MainQueue* mainQueue;
    platform::NotificationCenter* center;
    platform::Clock* clock;
    asio::any_io_executor workerExecutor;
    std::weak_ptr<SearchController*> controller;
  };

  SearchQuery buildQuery(std::string_view text, SearchScope scope) const;
  void commit(std::string_view text, SearchScope scope, AnalyticsTrigger trigger);
  void cancelCurrentSearch();
  void applyScopeSelection(SearchScope scope, bool rerunCommittedQuery, bool persistPreference);
  void persistSelectedScope(SearchScope scope);
  void persistFuzzyPreference(bool enabled);
  // The per-Set key of the current Set, or nothing while no Set id is stored.
  std::optional<std::string> fuzzyDefaultsKeyForCurrentSet() const;
  bool storedFuzzyPreference() const;
  void restoreSelectedScopeFromDefaults();
  void reloadFuzzyPreferenceFromDefaults();
  // After the fuzzy switch changed: the draft follows, and a committed text search runs again.
  void fuzzyPreferenceChanged();
  void registerSetObserver();
  void presentSemanticSearchAPIKeyAlertIfNeeded(AIOperationalMode mode);
  void recordRecentSearch(std::string_view text, SearchScope scope);
  void publish(std::uint64_t generation, SearchExecution execution, double duration, bool isUserCommit);
  RunContext runContext() const;
  void assertOnMainQueue(std::string_view operation) const;

  static asio::awaitable<void> runCommit(RunContext context, std::uint64_t generation, SearchQuery query,
                                         std::vector<std::string> namespaces,
                                         std::chrono::steady_clock::time_point start, bool isUserCommit);
  static asio::awaitable<SearchExecution> runSearch(RunContext context, SearchQuery query,
                                                    std::vector<std::string> namespaces,
                                                    std::string language);
  // Hops to the main queue and shows the missing-key alert there, once per controller.
  static asio::awaitable<void> presentAPIKeyAlertOnMainQueue(RunContext context, AIOperationalMode mode);
  // Records the entry first when one is given, then reads the stored list and publishes it on the
  // main queue while the controller lives.
  static asio::awaitable<void> refreshRecentSearches(SourcesDatabase& database,
                                                     platform::MainQueue& mainQueue,
                                                     std::weak_ptr<SearchController*> controller,
                                                     std::optional<RecentSearchEntry> toRecord);
  static asio::awaitable<std::vector<ItemHeader>> runStrictPass(RunContext context, SearchQuery query,
                                                                std::vector<std::string> namespaces,
                                                                std::string language);

  SourcesDatabase& database_;
  platform::UserDefaults& defaults_;
  SemanticSearchService& semanticSearchService_;
  platform::MainQueue* mainQueue_;
  platform::NotificationCenter* center_;
  platform::Clock* clock_;
  AlertPresenter* alertPresenter_;
  AnalyticsService* analytics_;
  asio::any_io_executor workerExecutor_;
  Liveness liveness_;

  Observable<SearchQuery> draftQuery_;
  Observable<std::optional<SearchQuery>> committedQuery_;
  Observable<bool> isActive_{false};
  Observable<bool> isRunning_{false};
  Observable<std::optional<SearchResults>> latestResults_;
  Observable<SearchScope> selectedScope_{SearchScope::full};
  Observable<std::vector<RecentSearchEntry>> recentSearches_;
  Observable<bool> fuzzyTitlesEnabled_{false};
  Observable<std::optional<std::string>> notice_;

  // Kept unique and sorted.
  std::vector<std::string> activeNamespaces_;
  platform::TaskHandle searchTask_;
  // Every run not yet seen to have ended, searchTask_'s included.
  std::vector<platform::TaskHandle> startedSearches_;
  std::uint64_t searchGeneration_ = 0;
  bool didShowSemanticSearchAPIKeyAlert_ = false;
  std::vector<platform::NotificationCenter::Observation> notificationObservers_;
};

}  // namespace quorvel
