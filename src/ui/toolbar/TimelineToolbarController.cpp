/*
 * Connects the toolbar's controls to search, Sets, chat and the selection. User actions go out to
 * the collaborators, and the values observed on them come back to rewrite state_ or the search
 * field and publish. Callbacks and coroutines that can outlive the controller hold a copy of its
 * liveness token and look the controller up again after waiting. create registers the selection
 * observer, setup makes the other bindings once, and Set listings are dropped until the switcher
 * item exists.
 */
#include "ui/toolbar/TimelineToolbarController.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/sources/SetNotifications.h"
#include "platform/Clock.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "search/SearchController.h"
#include "ui/UIModeController.h"

namespace quorvel {

namespace {

// The byte length of the UTF-8 sequence a lead byte opens (1 for a stray byte).
std::size_t toolbarUtf8SequenceLength(unsigned char lead) {
  // Tested from the highest threshold down, because a large lead byte passes the lower tests too:
  // 0xE3 fails the first and gives 3. Continuation bytes, 0x80 to 0xBF, fall through to 1.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Steps through whole UTF-8 characters, so that isBlank is given a complete multi-byte character
// and not a piece of one. An empty text contains no whitespace.
bool toolbarContainsWhitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // A sequence cut off at the end is clipped to what is left: a lead byte of 0xE3 with two bytes
    // remaining gives 2. The step is at least 1, so the loop ends.
    const std::size_t length =
        std::min(toolbarUtf8SequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
    if (isBlank(text.substr(i, length))) return true;
    i += length;
  }
  return false;
}

// Compares where the two views end, which relies on trimmedView returning a view into the same
// buffer. Whitespace at the front does not count: " a" gives false, "a " gives true.
bool toolbarEndsWithWhitespace(std::string_view text) {
  const std::string_view trimmed = trimmedView(text);
  return trimmed.data() + trimmed.size() != text.data() + text.size();
}

}  // namespace

std::shared_ptr<TimelineToolbarController> TimelineToolbarController::create(Collaborators collaborators) {
  std::shared_ptr<TimelineToolbarController> controller(
      new TimelineToolbarController(std::move(collaborators)));
  // Registration needs the shared pointer, which does not exist yet while the constructor runs.
  // Controllers therefore have to be made through create to hear of selection changes.
  controller->c_.selectionModel->addObserver(controller);
  return controller;
}

// The token shares a plain pointer to this object and does not own it. Jobs holding a copy don't
// keep the controller alive; they find null once the destructor has run.
TimelineToolbarController::TimelineToolbarController(Collaborators collaborators)
    : c_(std::move(collaborators)), liveness_(std::make_shared<TimelineToolbarController*>(this)) {
  useAiTitles_ = c_.defaults->boolean(kUseAiTitlesKey);
  state_.titlesSelectedSegment = useAiTitles_ ? 1 : 0;
  applyHelpDocsReadiness(c_.helpDocsReadiness->helpDocsReadiness());
}

// The token is nulled before the rest, so that a callback set off by the cancel or by closing the
// editor finds no controller and does not touch one that is being destroyed.
TimelineToolbarController::~TimelineToolbarController() {
  *liveness_ = nullptr;
  if (setSwitcherRefreshTask_) setSwitcherRefreshTask_->cancel();
  notificationObservers_.clear();
  cancellables_.clear();
  if (searchEditorOpen_ && c_.searchEditor != nullptr) c_.searchEditor->close();
}

std::vector<std::string_view> TimelineToolbarController::defaultItemIdentifiers() {
  return {ItemID::setSwitcher, ItemID::sources, ItemID::titles,
          std::string_view(),  ItemID::search,  ItemID::chatButtons};
}

// Steps count from 1, and a step outside 1 to 9 has no control.
std::optional<TimelineToolbarControl> TimelineToolbarController::walkthroughControl(int step) {
  switch (step) {
    case 1:
      return TimelineToolbarControl::chatKnowledgeBaseButton;
    case 2:
      return TimelineToolbarControl::sourcesButton;
    case 3:
      return TimelineToolbarControl::titlesControl;
    case 4:
      return TimelineToolbarControl::searchScopeControl;
    case 5:
      return TimelineToolbarControl::fuzzyToggleButton;
    case 6:
      return TimelineToolbarControl::searchField;
    case 7:
      return TimelineToolbarControl::searchExpandButton;
    case 8:
      return TimelineToolbarControl::chatSelectedButton;
    case 9:
      return TimelineToolbarControl::chatButton;
    default:
      return std::nullopt;
  }
}

void TimelineToolbarController::setup() {
  // A second run would add every observer again, and each change would then be handled twice.
  if (didSetup_) return;
  didSetup_ = true;
  bindSearchController();
  bindSetSwitcher();
  refreshSetSwitcherMenu();
}

void TimelineToolbarController::publish() {
  if (changed_) changed_();
}

// Runs the job from the main queue and not inside the current call. The controller is looked up
// when the job starts, and the job is dropped if it is gone by then.
void TimelineToolbarController::later(std::function<void(TimelineToolbarController&)> job) {
  Liveness liveness = liveness_;
  c_.mainQueue->post([liveness, job = std::move(job)] {
    if (TimelineToolbarController* self = platform::aliveObject(liveness)) job(*self);
  });
}

// ---- Set switcher -------------------------------------------------------------------------------------

void TimelineToolbarController::setSwitcherItemCreated() {
  // Set before the refresh below, because applySetSwitcherState discards listings while this is
  // false.
  setSwitcherItemCreated_ = true;
  // Without Sets this gives the single "No Sets Available" entry, shown until the listing arrives.
  state_.setSwitcherMenu = makeSetSwitcherMenu({}, "");
  publish();
  // A listing that finished before the item existed was discarded, so a new one is needed here.
  refreshSetSwitcherMenu();
}

void TimelineToolbarController::bindSetSwitcher() {
  // A changed list and a changed current Set both need the full refresh, since the title and the
  // marked entry depend on the two together.
  for (std::string_view name : {quorvelDataSetsChanged, quorvelCurrentSetChanged}) {
    Liveness liveness = liveness_;
    notificationObservers_.push_back(c_.notificationCenter->addObserver(
        std::string(name), c_.mainQueue->executor(), [liveness](const platform::Notification&) {
          if (TimelineToolbarController* self = platform::aliveObject(liveness))
            self->refreshSetSwitcherMenu();
        }));
  }
}

void TimelineToolbarController::refreshSetSwitcherMenu() {
  // Cancels the refresh still under way, so that an older listing finishing late does not replace
  // the newer one.
  if (setSwitcherRefreshTask_) setSwitcherRefreshTask_->cancel();
  setSwitcherRefreshTask_ =
      platform::coSpawn(c_.mainQueue->executor(), refreshSets(liveness_, c_.setManager));
}

// Takes the token and the manager as parameters and not this, since the controller can be
// destroyed while the listing is awaited. The manager itself has to outlive the wait.
asio::awaitable<void> TimelineToolbarController::refreshSets(Liveness liveness, SetManager* setManager) {
  // Stops asio from throwing at the next co_await after a cancel; the cancel is looked at below,
  // once the listing is done.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<SetManager::DataSet> sets;
  {
    auto listing = setManager->listSets();
    sets = co_await platform::ignoringCancellation(std::move(listing));
  }
  // A cancelled refresh has been replaced or its controller is being destroyed, so its result is
  // dropped.
  if (co_await platform::isCancelled()) co_return;
  TimelineToolbarController* self = platform::aliveObject(liveness);
  if (self == nullptr) co_return;
  // The current id is read after the listing, so a Set switched to in the meantime is the one that
  // gets marked.
  self->applySetSwitcherState(sets, self->currentSetId());
}

std::string TimelineToolbarController::currentSetId() const {
  // A missing value and one of only whitespace both become the empty string, which callers treat
  // as no stored Set.
  return trimWhitespaceAndNewlines(c_.defaults->string(SetManager::kCurrentSetIdKey).value_or(""));
}

void TimelineToolbarController::applySetSwitcherState(const std::vector<SetManager::DataSet>& sets,
                                                      const std::string& currentSetId) {
  if (!setSwitcherItemCreated_) return;
  std::vector<SetSwitcherOption> options;
  for (const SetManager::DataSet& set : sets) options.push_back({set.id, set.name});
  const std::optional<SetSwitcherResolution> resolution = resolveSetSwitcher(currentSetId, options);
  // There is no resolution only when the list is empty, so the menu made here is the "No Sets
  // Available" entry.
  if (!resolution) {
    state_.setSwitcherMenu = makeSetSwitcherMenu(sets, currentSetId);
    state_.setSwitcherTitle = "Set";
    publish();
    return;
  }
  // Uses the resolved id and not the stored one, so that after a fallback the marked entry and the
  // title name the same Set.
  state_.setSwitcherMenu = makeSetSwitcherMenu(sets, resolution->resolvedId);
  // The stored id is left as it is: the warning repeats until it names a listed Set again.
  if (resolution->usedFallback)
    LogWarning(setSwitcherFallbackWarningMessage(*resolution), LogCategory::startup);
  state_.setSwitcherTitle = setSwitcherTitle(resolution->resolvedName, resolution->resolvedId);
  publish();
}

std::vector<SetSwitcherMenuEntry> TimelineToolbarController::makeSetSwitcherMenu(
    const std::vector<SetManager::DataSet>& sets, const std::string& currentSetId) {
  // The entry carries no id, so setSwitcherSelectionChanged ignores it if it is chosen.
  if (sets.empty()) return {{"No Sets Available", std::nullopt, false, false}};
  std::vector<SetSwitcherMenuEntry> menu;
  for (const SetManager::DataSet& set : sets) {
    std::string title = trimWhitespaceAndNewlines(set.name);
    // A Set whose name is blank is listed by its id, so that no entry is without a title.
    if (title.empty()) title = set.id;
    menu.push_back({std::move(title), set.id, true, set.id == currentSetId});
  }
  return menu;
}

// Picks the Set to show, falling back to the first one listed. With Sets a and b, a preferred " b
// " is trimmed and resolves to b without a fallback; a preferred "x" or an empty one resolves to a
// with usedFallback set. The order of the list therefore matters.
std::optional<SetSwitcherResolution> TimelineToolbarController::resolveSetSwitcher(
    std::string_view preferredSetId, const std::vector<SetSwitcherOption>& availableSets) {
  if (availableSets.empty()) return std::nullopt;
  SetSwitcherResolution resolution;
  resolution.preferredId = trimWhitespaceAndNewlines(preferredSetId);
  for (const SetSwitcherOption& option : availableSets) resolution.availableIds.push_back(option.id);
  const SetSwitcherOption* chosen = &availableSets.front();
  resolution.usedFallback = true;
  for (const SetSwitcherOption& option : availableSets) {
    if (option.id == resolution.preferredId) {
      chosen = &option;
      resolution.usedFallback = false;
      break;
    }
  }
  resolution.resolvedId = chosen->id;
  resolution.resolvedName = chosen->name;
  return resolution;
}

// A name of " Work " gives "Set: Work", a blank name with the id "s1" gives "Set: s1", and when
// both are blank the title is just "Set".
std::string TimelineToolbarController::setSwitcherTitle(std::string_view setName,
                                                        std::string_view fallbackId) {
  std::string shown = trimWhitespaceAndNewlines(setName);
  if (shown.empty()) shown = trimWhitespaceAndNewlines(fallbackId);
  return shown.empty() ? std::string("Set") : "Set: " + shown;
}

// For a stored id x with Sets a and b the message ends in "currentSetId=x -> a availableIds=a,b".
// An empty stored id is written as <missing>, so that the gap can be seen in the log.
std::string TimelineToolbarController::setSwitcherFallbackWarningMessage(
    const SetSwitcherResolution& resolution) {
  std::string ids;
  for (const std::string& id : resolution.availableIds) {
    if (!ids.empty()) ids += ",";
    ids += id;
  }
  return "[Sets] toolbar resolved stale currentSetId=" +
         (resolution.preferredId.empty() ? std::string("<missing>") : resolution.preferredId) + " -> " +
         resolution.resolvedId + " availableIds=" + ids;
}

void TimelineToolbarController::setSwitcherSelectionChanged(const std::optional<std::string>& representedId) {
  if (!representedId) return;
  std::string id = trimWhitespaceAndNewlines(*representedId);
  // Choosing the current Set again starts no switch. The comparison is with the stored id, so
  // after a fallback the marked Set can still be chosen, and that stores a valid id again.
  if (id.empty() || id == currentSetId()) return;
  // The menu and title follow the current-Set notice the switch posts.
  platform::coSpawn(c_.mainQueue->executor(), switchSet(c_.setManager, std::move(id)));
}

// Owns the id, because the caller has returned by the time the switch is done.
asio::awaitable<void> TimelineToolbarController::switchSet(SetManager* setManager, std::string id) {
  auto switching = setManager->switchToSet(std::move(id));
  co_await std::move(switching);
}

// ---- Buttons and controls -----------------------------------------------------------------------------

void TimelineToolbarController::showSources() { c_.notificationCenter->post(quorvelShowSourcesTab); }

void TimelineToolbarController::toggleTitles(int selectedSegment) {
  // Segment 1 turns AI titles on and any other value turns them off, the same mapping the
  // constructor uses for the stored choice.
  useAiTitles_ = selectedSegment == 1;
  state_.titlesSelectedSegment = useAiTitles_ ? 1 : 0;
  // The stored value is what the constructor reads, so the choice carries over to the next
  // controller.
  c_.defaults->setBool(kUseAiTitlesKey, useAiTitles_);
  if (c_.setUseAiTitles) c_.setUseAiTitles(useAiTitles_);
  publish();
}

// The button's enabled state and its tooltip are set from the same readiness, so a disabled button
// explains itself with the matching reason.
void TimelineToolbarController::applyHelpDocsReadiness(const HelpDocsReadiness& readiness) {
  state_.knowledgeBaseEnabled = readiness.isReady();
  state_.knowledgeBaseToolTip =
      readiness.isReady() ? std::string(kKnowledgeBaseReadyToolTip) : readiness.disabledReason();
  publish();
}

void TimelineToolbarController::handleSearchScopeChanged(int selectedSegment) {
  // Refuses -1 and anything past the last segment before the value is used as an index.
  if (selectedSegment < 0 || static_cast<std::size_t>(selectedSegment) >= kToolbarSearchScopes.size()) return;
  // The segment in state_ is not set here; it follows when the observed scope changes. A committed
  // query is run again in the new scope.
  c_.searchController->selectUserScope(kToolbarSearchScopes[static_cast<std::size_t>(selectedSegment)],
                                       /*rerunCommittedQuery=*/true);
}

void TimelineToolbarController::handleFuzzyToggle(bool on) {
  state_.fuzzyOn = on;
  c_.searchController->setFuzzyTitlesEnabled(on);
  publish();
}

// Acts as a toggle: a tap while the editor is open closes it. A request from the search field is
// ignored in that case.
void TimelineToolbarController::handleSearchExpandTapped() {
  presentSearchEditorPopover(SearchEditorPresenting::Anchor::expandButton);
}

void TimelineToolbarController::handleSearchMoreInfoTapped() {
  if (c_.openSearchGuide) c_.openSearchGuide(kSearchGuideLinkID, kSearchMoreInfoTrigger);
}

void TimelineToolbarController::updateSearchScopeControlSelection(SearchScope scope) {
  // The segment number is the position in kToolbarSearchScopes, the same table
  // handleSearchScopeChanged reads in the other direction.
  for (std::size_t i = 0; i < kToolbarSearchScopes.size(); ++i) {
    if (kToolbarSearchScopes[i] == scope) state_.searchScopeSegment = i;
  }
  // A scope without a segment (tags) keeps the current selection.
}

void TimelineToolbarController::updateFuzzyControlVisibility(SearchScope scope) {
  // The semantic and tags scopes hide the switch; fuzzyHint has its own text for both.
  const bool shown = scope == SearchScope::titles || scope == SearchScope::full || scope == SearchScope::deep;
  state_.fuzzyVisible = shown;
  state_.fuzzyEnabled = shown;
  updateFuzzyHintState();
}

// Returns the tooltip and whether to tint it as a warning. The order of the tests matters: the
// scope decides first, then the switch, and only then the latest results, so old results don't
// speak for a scope without fuzzy matching.
std::pair<std::string, bool> TimelineToolbarController::fuzzyHint(
    SearchScope scope, bool fuzzyEnabled, const std::optional<SearchResults>& latestResults) {
  if (scope == SearchScope::semantic)
    return {"Semantic search already handles conceptual similarity.", false};
  if (scope == SearchScope::tags) return {"Fuzzy is unavailable in legacy Tags scope.", false};
  if (!fuzzyEnabled) return {"Enable typo-tolerant title matching (plain text only).", false};
  if (!latestResults || !latestResults->fuzzyInfo) return {"Fuzzy title matching is enabled.", false};
  const SearchResults::FuzzyInfo& info = *latestResults->fuzzyInfo;
  // With 3 added results the text is "Fuzzy added 3 extra title matches."; with 0 it says that
  // none were needed.
  if (info.applied) {
    if (info.addedResultCount < 1) return {"Fuzzy ran, but no extra title matches were needed.", false};
    return {"Fuzzy added " + std::to_string(info.addedResultCount) + " extra title matches.", false};
  }
  // A stated reason for skipping is the one case that warns. Without a reason the general text
  // below is used.
  if (info.skippedReason && !info.skippedReason->empty())
    return {"Fuzzy skipped: " + *info.skippedReason, true};
  return {"Fuzzy title matching is enabled.", false};
}

void TimelineToolbarController::updateFuzzyHintState() {
  SearchController& search = *c_.searchController;
  // Reads all three inputs afresh, so it can be called whichever of them changed. Its publish also
  // delivers the state its callers set just before.
  auto [toolTip, warning] = fuzzyHint(search.selectedScope().get(), search.fuzzyTitlesEnabled().get(),
                                      search.latestResults().get());
  state_.fuzzyToolTip = std::move(toolTip);
  state_.fuzzyTintWarning = warning;
  publish();
}

void TimelineToolbarController::updateChatButtons() {
  const ScopeUIState& ui = c_.scopeResolution->get().ui;
  state_.chatButtonTitle = ui.allChatButtonTitle;
  state_.chatButtonToolTip = ui.allChatButtonToolTip;
  state_.chatSelectedEnabled = ui.selectionChatEnabled;
  publish();
}

// Ignores the reported selection and reads the scope resolution instead. If the resolution changes
// later, its own observation refreshes the buttons again.
void TimelineToolbarController::selectionModel(SelectionModel&, const std::optional<TimelineSelection>&,
                                               SelectionModelTrigger) {
  updateChatButtons();
}

// ---- Search wiring ------------------------------------------------------------------------------------

void TimelineToolbarController::bindSearchController() {
  SearchController& search = *c_.searchController;
  Liveness liveness = liveness_;
  // Every callback below looks the controller up through this and does nothing once it is gone.
  const auto alive = [liveness]() { return platform::aliveObject(liveness); };

  searchField_.onDraftChanged = [alive](const std::string& text) {
    TimelineToolbarController* self = alive();
    if (self == nullptr) return;
    SearchController& controller = *self->c_.searchController;
    controller.updateDraft(text);
    // Deleting the text by hand ends a committed or active search, just as the clear button does.
    // With neither, a blank draft is simply stored.
    if (isBlank(text) && (controller.committedQuery().get().has_value() || controller.isActive().get())) {
      controller.clear(/*resetDraft=*/true);
      self->searchField_.updateAppearance(false, false);
      self->searchField_.updateSelectedScope(self->searchField_.selectedScope(), false);
    }
  };
  searchField_.onCommit = [alive] {
    if (TimelineToolbarController* self = alive()) self->commitSearch();
  };
  searchField_.onClear = [alive] {
    TimelineToolbarController* self = alive();
    if (self == nullptr) return;
    self->c_.searchController->clear(/*resetDraft=*/true);
    self->searchField_.setText("");
    self->searchField_.updateAppearance(false, false);
    self->searchField_.updateSelectedScope(self->searchField_.selectedScope(), false);
  };
  // The field's menu choices end up in executeMenuSearch, where a missing scope means the selected
  // one is kept.
  searchField_.onRunSearch = [alive](const std::string& text, std::optional<SearchScope> scope) {
    if (TimelineToolbarController* self = alive()) self->executeMenuSearch(text, scope);
  };
  searchField_.onClearRecentSearches = [alive] {
    if (TimelineToolbarController* self = alive()) self->c_.searchController->clearRecentSearchHistory();
  };
  searchField_.onRequestExpandEditor = [alive] {
    TimelineToolbarController* self = alive();
    // The check is needed because presentSearchEditorPopover would close an editor that is already
    // open.
    if (self != nullptr && !self->searchEditorOpen_)
      self->presentSearchEditorPopover(SearchEditorPresenting::Anchor::searchField);
  };

  // Each observation delivers the current value at once; the synchronous pass below is thereby done.
  auto lastDraftText = std::make_shared<std::optional<std::string>>();
  // Remembers the last text delivered, so a draft that changed in something else does not rewrite
  // the field. The memory starts out empty, so the first delivery passes even for an empty text.
  cancellables_.push_back(search.draftQuery().observe([alive, lastDraftText](const SearchQuery& query) {
    if (*lastDraftText == query.text) return;
    *lastDraftText = query.text;
    // setText does not report back, which keeps the draft and the field from updating each other
    // in a circle.
    if (TimelineToolbarController* self = alive()) self->searchField_.setText(query.text);
  }));
  // Shared by the active and running observations. It ignores the delivered flag and reads both,
  // because the tint depends on the two together.
  const auto activity = [alive](bool) {
    TimelineToolbarController* self = alive();
    if (self == nullptr) return;
    SearchController& controller = *self->c_.searchController;
    const bool isActive = controller.isActive().get();
    self->searchField_.updateAppearance(isActive, controller.isRunning().get());
    self->searchField_.updateSelectedScope(controller.selectedScope().get(), isActive);
  };
  cancellables_.push_back(search.notice().observe([alive](const std::optional<std::string>& notice) {
    if (TimelineToolbarController* self = alive()) self->searchField_.setNotice(notice);
  }));
  cancellables_.push_back(search.isActive().observe(activity));
  cancellables_.push_back(search.isRunning().observe(activity));
  cancellables_.push_back(
      search.recentSearches().observe([alive](const std::vector<RecentSearchEntry>& entries) {
        if (TimelineToolbarController* self = alive()) self->searchField_.setRecentSearches(entries);
      }));
  // The update is posted, so it runs after this delivery has ended and reads the resolution
  // current by then, not the one delivered here.
  cancellables_.push_back(c_.scopeResolution->observe([alive](const ScopeResolution&) {
    if (TimelineToolbarController* self = alive())
      self->later([](TimelineToolbarController& controller) { controller.updateChatButtons(); });
  }));
  // One scope change touches three things: the segment, the fuzzy switch with its hint, and the
  // field's placeholder.
  cancellables_.push_back(search.selectedScope().observe([alive](const SearchScope& scope) {
    TimelineToolbarController* self = alive();
    if (self == nullptr) return;
    self->updateSearchScopeControlSelection(scope);
    self->updateFuzzyControlVisibility(scope);
    self->searchField_.updateSelectedScope(scope, self->c_.searchController->isActive().get());
  }));
  cancellables_.push_back(search.fuzzyTitlesEnabled().observe([alive](const bool& enabled) {
    TimelineToolbarController* self = alive();
    if (self == nullptr) return;
    self->state_.fuzzyOn = enabled;
    self->updateFuzzyHintState();
  }));
  cancellables_.push_back(search.latestResults().observe([alive](const std::optional<SearchResults>&) {
    if (TimelineToolbarController* self = alive()) self->updateFuzzyHintState();
  }));
  // The resolution's observation only posts its update, so the chat buttons are filled here
  // without waiting for the queue.
  updateChatButtons();
  if (c_.setUseAiTitles) c_.setUseAiTitles(useAiTitles_);

  // Captures this just for registering, which happens during this call. The handler that stays
  // behind holds the token instead.
  const auto observe =
      [this, liveness](
          std::string_view name,
          std::function<void(TimelineToolbarController&, const platform::Notification&)> handler) {
        notificationObservers_.push_back(c_.notificationCenter->addObserver(
            std::string(name), c_.mainQueue->executor(),
            [liveness, handler = std::move(handler)](const platform::Notification& notification) {
              if (TimelineToolbarController* self = platform::aliveObject(liveness))
                handler(*self, notification);
            }));
      };
  observe(quorvelFocusSearch,
          [](TimelineToolbarController& self, const platform::Notification&) { self.focusSearchField(); });
  observe(quorvelAddTagToSearch,
          [](TimelineToolbarController& self, const platform::Notification& notification) {
            const auto* info = notification.payloadAs<nlohmann::json>();
            // The payload has to be a JSON object with a string under "tag"; any other notice is
            // ignored.
            if (info == nullptr || !info->is_object()) return;
            const auto tag = info->find("tag");
            if (tag == info->end() || !tag->is_string()) return;
            self.insertTagIntoSearch(tag->get<std::string>());
          });
  observe(quorvelHelpDocsReadinessChanged,
          [](TimelineToolbarController& self, const platform::Notification& notification) {
            // The sender may arrive as either of two pointer types, so both are tried and brought
            // to the common interface before comparing.
            const HelpDocsReadinessProviding* sender = nullptr;
            if (const auto* controller = notification.payloadAs<HelpDocsReadinessController*>()) {
              sender = *controller;
            } else if (const auto* provider = notification.payloadAs<HelpDocsReadinessProviding*>()) {
              sender = *provider;
            }
            // Notices from other providers are skipped, as are those whose payload is neither
            // type, since sender is then still null.
            if (sender != self.c_.helpDocsReadiness) return;
            self.applyHelpDocsReadiness(self.c_.helpDocsReadiness->helpDocsReadiness());
          });
  // Readiness may have changed between the constructor's reading and the observer added just
  // above.
  applyHelpDocsReadiness(c_.helpDocsReadiness->helpDocsReadiness());
}

void TimelineToolbarController::updateFieldDisplay() {
  SearchController& search = *c_.searchController;
  searchField_.updateAppearance(search.isActive().get(), search.isRunning().get());
  searchField_.updateSelectedScope(search.selectedScope().get(), search.isActive().get());
}

// The search is cleared before updateFieldDisplay reads its state, so the tint and placeholder
// show the search after clearing.
void TimelineToolbarController::endSearchInField() {
  c_.searchController->clear(/*resetDraft=*/true);
  searchField_.setText("");
  updateFieldDisplay();
}

void TimelineToolbarController::commitSearch() { c_.searchController->commitDraft(); }

void TimelineToolbarController::focusSearchField() {
  if (c_.focusSearchField) c_.focusSearchField();
}

void TimelineToolbarController::executeMenuSearch(const std::string& text,
                                                  std::optional<SearchScope> overrideScope) {
  // A blank text is refused before anything changes, so the scope and the draft stay as they were.
  if (isBlank(text)) return;
  SearchController& search = *c_.searchController;
  // No rerun here: that would first search the old query in the new scope, just before the new
  // text is committed below.
  if (overrideScope) search.selectUserScope(*overrideScope, /*rerunCommittedQuery=*/false);
  // The draft has to be set before commitSearch, which commits the draft and takes no text of its
  // own.
  search.updateDraft(text);
  searchField_.setText(text);
  searchField_.updateSelectedScope(search.selectedScope().get(), search.isActive().get());
  commitSearch();
}

// Appends a tag term to the draft. The draft "cats" with the tag "to read" gives cats tag:"to
// read".
std::string TimelineToolbarController::textWithTagInserted(std::string_view draft, std::string_view tag) {
  std::string value;
  for (char ch : tag) {
    value += ch;
    // Quotes inside the tag are doubled before the whole value is wrapped: big "red" car becomes
    // "big ""red"" car".
    if (ch == '"') value += '"';
  }
  if (toolbarContainsWhitespace(value)) value = "\"" + value + "\"";
  std::string text(draft);
  // One space separates the term from the draft; none is added to an empty draft or one that
  // already ends in whitespace.
  if (!text.empty() && !toolbarEndsWithWhitespace(text)) text += ' ';
  return text + "tag:" + value;
}

void TimelineToolbarController::insertTagIntoSearch(std::string_view tag) {
  SearchController& search = *c_.searchController;
  // Builds on the current draft, so the terms already typed stay part of the search that is
  // committed.
  const std::string text = textWithTagInserted(search.draftQuery().get().text, tag);
  searchField_.setText(text);
  search.updateDraft(text);
  updateFieldDisplay();
  search.commit(text);
}

void TimelineToolbarController::presentSearchEditorPopover(SearchEditorPresenting::Anchor anchor) {
  if (c_.searchEditor == nullptr) return;
  if (searchEditorOpen_) {
    // The expand button toggles the editor.
    c_.searchEditor->close();
    return;
  }
  Liveness liveness = liveness_;
  // Set before open, so that a close reported from inside open is not overwritten with true.
  searchEditorOpen_ = true;
  // The callbacks submit, dismiss and report that the editor has closed. Only the last one resets
  // searchEditorOpen_, so calling close alone does not; the editor has to report back.
  c_.searchEditor->open(
      anchor,
      [liveness](const std::string& text) {
        TimelineToolbarController* self = platform::aliveObject(liveness);
        if (self == nullptr) return;
        self->c_.searchController->updateDraft(text);
        self->c_.searchController->commitDraft();
        // Checked again because the editor may already have closed while the commit was being
        // handled.
        if (self->searchEditorOpen_) self->c_.searchEditor->close();
      },
      [liveness] {
        TimelineToolbarController* self = platform::aliveObject(liveness);
        if (self != nullptr && self->searchEditorOpen_) self->c_.searchEditor->close();
      },
      [liveness] {
        if (TimelineToolbarController* self = platform::aliveObject(liveness))
          self->searchEditorOpen_ = false;
      });
}

// Wider than a committed query alone: a search that is active or running also counts, so the chat
// waits for it too.
bool TimelineToolbarController::hasCommittedOrActiveSearch() const {
  const SearchController& search = *c_.searchController;
  return search.committedQuery().get().has_value() || search.isActive().get() || search.isRunning().get();
}

// True when the latest results belong to the committed query and the resolver has a search
// context. With "cats" committed and results still from "dogs", or from another scope, it is
// false.
bool TimelineToolbarController::hasResolvedCurrentCommittedSearchScope() const {
  const SearchController& search = *c_.searchController;
  const std::optional<SearchQuery>& committed = search.committedQuery().get();
  const std::optional<SearchResults>& results = search.latestResults().get();
  if (!committed || !results) return false;
  if (results->query.scope != committed->scope) return false;
  // Compares normalised texts, so differences that normalising removes don't count as another
  // query.
  if (results->query.normalizedText() != committed->normalizedText()) return false;
  return c_.scopeResolution->get().searchContext.has_value();
}

// ---- Chat buttons -------------------------------------------------------------------------------------

namespace {

void toolbarExitModesForChat(UIModeController& modes) {
  modes.exitHelpDocs(UIModeTrigger::userAction);
  modes.exitChatRetrieval(UIModeTrigger::userAction);
  modes.exitSummaryView(UIModeTrigger::userAction);
}

// Takes the function by value: it stays in this coroutine's frame while the started chat runs,
// which a lambda coroutine needs for its captures. An unset function ends the coroutine at once.
asio::awaitable<void> toolbarStartFreshChat(std::function<asio::awaitable<void>(bool)> start,
                                            bool preserving) {
  if (!start) co_return;
  auto starting = start(preserving);
  co_await std::move(starting);
}

asio::awaitable<void> toolbarStartHelpDocsChat(std::function<asio::awaitable<void>()> start) {
  if (!start) co_return;
  auto starting = start();
  co_await std::move(starting);
}

}  // namespace

void TimelineToolbarController::chatWithAllOrFiltered() {
  // The other modes are left immediately, before a possible wait for search results in the
  // coroutine.
  toolbarExitModesForChat(*c_.uiModeController);
  platform::coSpawn(c_.mainQueue->executor(), runChatWithAll(liveness_));
}

asio::awaitable<void> TimelineToolbarController::runChatWithAll(Liveness liveness) {
  co_await asio::this_coro::throw_if_cancelled(false);
  TimelineToolbarController* self = platform::aliveObject(liveness);
  if (self == nullptr) co_return;
  // Results of the committed search may still be on their way, and starting now could hand the
  // chat the scope of an earlier search.
  if (self->hasCommittedOrActiveSearch() && !self->hasResolvedCurrentCommittedSearchScope())
    co_await waitForCommittedSearchScopeForChatAction(liveness, kCommittedSearchWait);
  // The controller may have been destroyed during the wait, so the earlier pointer must not be
  // used.
  self = platform::aliveObject(liveness);
  if (self == nullptr) co_return;
  // After a time-out the chat takes whatever the resolver holds now.
  const bool hasSearchContext = self->c_.scopeResolution->get().searchContext.has_value();
  // Without a search context the chat covers everything, so a leftover search and selection are
  // cleared first. With one, both stay and the flag passed below is true.
  if (!hasSearchContext) self->clearSearchAndSelectionForAllChat();
  // Copied out of the controller, so that starting the chat does not depend on it staying alive.
  std::function<asio::awaitable<void>(bool)> start = self->c_.startFreshChatFromToolbar;
  co_await toolbarStartFreshChat(std::move(start), hasSearchContext);
}

// Polls until the committed search is resolved, cleared, cancelled or out of time. It returns
// nothing, so the caller has to look at the state again.
asio::awaitable<void> TimelineToolbarController::waitForCommittedSearchScopeForChatAction(
    Liveness liveness, std::chrono::nanoseconds maxWait) {
  TimelineToolbarController* self = platform::aliveObject(liveness);
  if (self == nullptr) co_return;
  // Refers to the clock itself and not to the controller, because it is used after sleeps during
  // which the controller may go away. The clock has to outlive the wait.
  platform::Clock& clock = *self->c_.clock;
  const auto start = clock.steadyNow();
  while (true) {
    // Checked on each pass, because the handler below swallows the error of a cancelled sleep.
    if (co_await platform::isCancelled()) co_return;
    self = platform::aliveObject(liveness);
    if (self == nullptr) co_return;
    if (self->hasResolvedCurrentCommittedSearchScope()) co_return;
    // The search was cleared meanwhile.
    if (!self->hasCommittedOrActiveSearch()) co_return;
    // Comes after the test for a resolved scope, so one that resolved during the last sleep still
    // counts. Even a wait of zero makes one full check.
    if (clock.steadyNow() - start >= maxWait) co_return;
    try {
      co_await clock.sleep(kCommittedSearchPoll);
    } catch (const std::system_error&) {
      // A cancelled sleep counts as a pass.
    }
  }
}

void TimelineToolbarController::clearSearchAndSelectionForAllChat() {
  endSearchInField();
  c_.selectionModel->setSelection(std::nullopt, SelectionModelTrigger::programmatic);
}

void TimelineToolbarController::chatWithSelected() {
  toolbarExitModesForChat(*c_.uiModeController);
  // The modes above are left even when nothing is selected; only the chat is not started.
  if (!c_.selectionModel->selection().has_value()) return;
  // Ends the search but keeps the selection, which is what this chat is about; the chat is then
  // started with preserving set to true.
  endSearchInField();
  platform::coSpawn(c_.mainQueue->executor(), toolbarStartFreshChat(c_.startFreshChatFromToolbar, true));
}

void TimelineToolbarController::chatWithKnowledgeBase() {
  // Asks for the readiness again at the click, since the button's shown state may be behind.
  if (!c_.helpDocsReadiness->helpDocsReadiness().isReady()) return;
  platform::coSpawn(c_.mainQueue->executor(), toolbarStartHelpDocsChat(c_.startHelpDocsChatFromToolbar));
}

}  // namespace quorvel
