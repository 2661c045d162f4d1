/*
 * Drives the Sources settings pane: it reads Sets and sources asynchronously, hands plain
 * descriptions to a surface and runs the user's commands. Notifications, coordinator callbacks and
 * finished operations lead to reload, which cancels the run before it and applies its result only
 * while no newer reload has begun. The longer commands are main-queue coroutines that hold the
 * model weakly, copy the service pointers they need and look the model up again after waiting.
 * Flags for a Set deletion, a demo installation and source removals are shared between them, and
 * updateDestructiveOperationControls works out from these what is enabled.
 */
#include "ui/sources/SourcesPaneModel.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "core/models/AIOperationalMode.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/shell/AlertPresenter.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/sources/PublicDemoManager.h"
#include "database/sources/SetNotifications.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "sources/coordinator/SourcesCoordinating.h"

namespace quorvel {

// Collects what one reload reads across its waits, so that applying it needs no further wait. The
// configuration maps are keyed by source namespace; a source without a stored configuration has no
// entry.
struct SourcesPaneModel::ReadResult {
  std::vector<SetManager::DataSet> sets;
  std::string currentSetId;
  std::optional<std::string> publicDemoSetId;
  std::vector<SourceStore::SourceInfo> sources;
  std::map<std::string, FeedbinSourceConfig, std::less<>> feedbinConfigs;
  std::map<std::string, MailSourceConfig, std::less<>> mailConfigs;
  SafariExtensionStatus safariStatus = SafariExtensionStatus::unavailable;
};

namespace {

// The five sections, always all of them and in this order.
struct SectionKind {
  std::string_view title;
  // Compared with the source's type. A source whose type matches no section gets no row, yet still
  // counts for the bulk buttons.
  std::string_view sourceType;
  bool showsSafariStatus;
};
constexpr std::array<SectionKind, 5> kSectionKinds = {{
    {"Obsidian", "obsidian", false},
    {"Folders", "folder", false},
    {"Browser", "chrome", true},
    {"Mail", "mail", false},
    {"Feedbin", "feedbin", false},
}};

// Lowers ASCII letters alone, by adding 32 ('M' is 77, 'm' is 109), and leaves other bytes as they
// are, so the result doesn't depend on the locale.
std::string sectionTitleLowercased(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return lowered;
}

// Awaits a callback-style presentation: start receives the function to call once with the answer,
// which resumes the awaiting coroutine on its own executor.
template <class T, class Start>
asio::awaitable<T> awaitAnswer(Start start) {
  // Taking start by reference works because it lives in this coroutine's frame, which stays in
  // place until the answer has come.
  auto initiation = [&start](auto handler) {
    using Handler = decltype(handler);
    // The surface's callback is copyable; the coroutine's handler is not, and runs once.
    auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
    start([slot](T answer) {
      // A second call of the callback finds the slot empty and does nothing; resuming a coroutine
      // handler twice would be undefined.
      if (!slot->has_value()) return;
      Handler resume = std::move(**slot);
      slot->reset();
      auto executor = asio::get_associated_executor(resume);
      // Posting, instead of resuming right here, lets the surface's callback return before the
      // coroutine goes on, so a dialog isn't torn down or reopened from inside its own handler.
      asio::post(executor, [resume = std::move(resume), answer = std::move(answer)]() mutable {
        std::move(resume)(std::move(answer));
      });
    });
  };
  auto presentation =
      asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(initiation, asio::use_awaitable);
  co_return co_await std::move(presentation);
}

// Shows the error under the fixed title with one "OK"; returns once it is dismissed.
asio::awaitable<void> presentErrorAlert(AlertPresenter* alerts, std::string title, std::exception_ptr error) {
  // Without a presenter this returns at once, and the caller goes on as if the alert had been
  // dismissed.
  if (alerts == nullptr) co_return;
  // Our errors carry no recovery suggestion: the description names the cause.
  auto shown = presentAwaitingChoice(
      *alerts, Alert{Alert::Style::warning, std::move(title), describeForAlert(error), {"OK"}});
  co_await std::move(shown);
}

// The removal without its outcome: the reload that follows shows what became of the source.
asio::awaitable<void> removeSourceIgnoringOutcome(SourcesCoordinating& coordinator,
                                                  SourceStore::SourceInfo source) {
  auto removal = coordinator.removeSource(std::move(source));
  // A returned value is dropped, but an exception still passes through to runDestructiveOperation,
  // which shows it.
  co_await std::move(removal);
}

asio::awaitable<void> presentNotice(AlertPresenter* alerts, Alert::Style style, std::string title,
                                    std::string message) {
  if (alerts == nullptr) co_return;
  auto shown = presentAwaitingChoice(*alerts, Alert{style, std::move(title), std::move(message), {"OK"}});
  co_await std::move(shown);
}

// The index of the button that closed the confirmation; 1 (Cancel) without a presenter.
asio::awaitable<std::size_t> confirm(AlertPresenter* alerts, Alert alert) {
  // Callers go ahead on index 0 alone, so without a way to ask, nothing is removed or deleted.
  if (alerts == nullptr) co_return 1;
  auto asking = presentAwaitingChoice(*alerts, std::move(alert));
  co_return co_await std::move(asking);
}

}  // namespace

// ---- Life cycle -----------------------------------------------------------------------------------

std::shared_ptr<SourcesPaneModel> SourcesPaneModel::create(const SettingsPaneServices& services,
                                                           SourcesPaneSurface& surface) {
  // The notifications are registered in a second step because weak_from_this is still empty inside
  // the constructor; it works once a shared_ptr owns the model.
  std::shared_ptr<SourcesPaneModel> model(new SourcesPaneModel(services, surface));
  model->registerNotifications();
  return model;
}

SourcesPaneModel::SourcesPaneModel(const SettingsPaneServices& services, SourcesPaneSurface& surface)
    : services_(services), surface_(surface) {
  controls_.deleteSetTitle = kDeleteSetTitle;
  controls_.demoHint = kDemoNotInstalledHint;
}

SourcesPaneModel::~SourcesPaneModel() {
  // A running reload holds the model weakly and so doesn't keep it alive; cancelling spares the
  // reads that are still to come.
  if (reloadTask_) reloadTask_->cancel();
}

// Called at creation, not in viewDidLoad, so an add request or a Set change that comes before the
// view has loaded is still noticed. The observers hold the model weakly and do nothing once it is
// gone.
void SourcesPaneModel::registerNotifications() {
  if (services_.notificationCenter == nullptr || services_.mainQueue == nullptr) return;
  platform::NotificationCenter& center = *services_.notificationCenter;
  platform::MainQueue* main = services_.mainQueue;
  const std::weak_ptr<SourcesPaneModel> weak = weak_from_this();
  notificationTokens_.push_back(center.addObserver(std::string(quorvelSourcesBeginAddFlow), main->executor(),
                                                   [weak, main](const platform::Notification& notification) {
                                                     // The notification is captured by value, since the
                                                     // reference is good for the handler's own call while
                                                     // the posted function runs later.
                                                     main->post([weak, notification] {
                                                       if (auto self = weak.lock())
                                                         self->handleAddFlowRequest(notification);
                                                     });
                                                   }));
  for (std::string_view name : {quorvelDataSetsChanged, quorvelCurrentSetChanged}) {
    notificationTokens_.push_back(
        center.addObserver(std::string(name), main->executor(), [weak, main](const platform::Notification&) {
          main->post([weak] {
            if (auto self = weak.lock()) self->reload();
          });
        }));
  }
}

void SourcesPaneModel::viewDidLoad() {
  // shared_from_this requires that the model is already owned by a shared_ptr, as create arranges.
  if (services_.sourcesCoordinator != nullptr) services_.sourcesCoordinator->addObserver(shared_from_this());
  if (services_.notificationCenter != nullptr && services_.mainQueue != nullptr) {
    platform::MainQueue* main = services_.mainQueue;
    const std::weak_ptr<SourcesPaneModel> weak = weak_from_this();
    // A sync or an index run that recorded its time, or a Feedbin sync that failed (its source's
    // configuration holds how by then): the Feedbin and Mail rows show it.
    for (std::string_view name :
         {quorvelFeedbinConfigUpdated, quorvelFeedbinSyncFailed, quorvelSourceIndexingEnded}) {
      notificationTokens_.push_back(services_.notificationCenter->addObserver(
          std::string(name), main->executor(), [weak, main](const platform::Notification&) {
            main->post([weak] {
              if (auto self = weak.lock()) self->reload();
            });
          }));
    }
  }
  // Draws the controls from the starting state at once; applyReload draws them again when the
  // reads have finished.
  updateDestructiveOperationControls();
  reload();
}

// An add request that came while the pane was in no window has been kept, and gets its chance
// here.
void SourcesPaneModel::viewDidAppear() { runPendingAddFlowIfPossible(); }

void SourcesPaneModel::sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>&, bool) {
  reload();
}

void SourcesPaneModel::sourcesCoordinatorDidUpdateActiveSourceList(const std::vector<std::string>&) {
  reload();
}

void SourcesPaneModel::sourcesCoordinatorFolderNoticesDidChange() { reload(); }

// ---- Reload ---------------------------------------------------------------------------------------

std::string SourcesPaneModel::currentSetIdFromDefaults() const {
  if (services_.defaults == nullptr) return {};
  return currentSetIdSetting(*services_.defaults);
}

std::string SourcesPaneModel::resolveCurrentSetId(std::string_view preferredSetId,
                                                  const std::vector<SetManager::DataSet>& sets) {
  // With Sets a and b, " b " gives b, an unknown c falls back to a, and no Sets at all give an
  // empty id. The preferred id is trimmed before the comparison; the Sets' own ids are not.
  const std::string preferred = trimWhitespaceAndNewlines(preferredSetId);
  if (!preferred.empty() && std::any_of(sets.begin(), sets.end(), [&](const SetManager::DataSet& set) {
        return set.id == preferred;
      })) {
    return preferred;
  }
  return sets.empty() ? std::string() : sets.front().id;
}

void SourcesPaneModel::reload() {
  // The number goes up before the old task is cancelled. Cancellation can come too late for a run
  // that is past its last check, and the number it carries then no longer matches, so its older
  // result is dropped.
  const std::uint64_t generation = ++reloadGeneration_;
  if (reloadTask_) reloadTask_->cancel();
  if (services_.mainQueue == nullptr) return;
  reloadTask_ = platform::coSpawn(services_.mainQueue->executor(), runReload(weak_from_this(), generation));
}

asio::awaitable<void> SourcesPaneModel::runReload(std::weak_ptr<SourcesPaneModel> weak,
                                                  std::uint64_t generation) {
  // What the reload works with outlives the pane; the pane itself is looked up again after each wait.
  SetManager* setManager = nullptr;
  SourcesDatabase* database = nullptr;
  std::function<asio::awaitable<std::optional<std::string>>()> demoSetId;
  ReadResult result;
  std::string preferredSetId;
  {
    // The strong pointer lives in this block alone. Held across a wait, it would keep a closed
    // pane alive until the reads were done.
    const std::shared_ptr<SourcesPaneModel> self = weak.lock();
    if (!self) co_return;
    setManager = self->services_.setManager;
    database = self->services_.database;
    demoSetId = self->services_.publicDemoSetId;
  }
  // Every wait runs to its end: the generation, not an exception, decides what is applied.
  if (setManager != nullptr) {
    auto bootstrap = platform::ignoringCancellation(setManager->bootstrapIfNeeded());
    co_await std::move(bootstrap);
    // Since the waits ignore cancellation, it has to be asked for explicitly; here it spares a
    // replaced run the remaining reads.
    if (co_await platform::isCancelled()) co_return;
    auto listing = platform::ignoringCancellation(setManager->listSets());
    result.sets = co_await std::move(listing);
  }
  {
    const std::shared_ptr<SourcesPaneModel> self = weak.lock();
    if (!self) co_return;
    // Read after the waits above, not at the start, so that a Set chosen in the meantime is the
    // one whose sources are listed.
    preferredSetId = self->currentSetIdFromDefaults();
  }
  // The resolved id, not the stored one, selects the sources below. A stored id whose Set is gone
  // therefore shows the first Set together with that Set's sources.
  result.currentSetId = resolveCurrentSetId(preferredSetId, result.sets);
  if (demoSetId) {
    auto demo = platform::ignoringCancellation(demoSetId());
    result.publicDemoSetId = co_await std::move(demo);
  }
  if (database != nullptr) {
    struct Rows {
      std::vector<SourceStore::SourceInfo> sources;
      std::map<std::string, FeedbinSourceConfig, std::less<>> feedbin;
      std::map<std::string, MailSourceConfig, std::less<>> mail;
    };
    // Sources and configurations are fetched in a single performRead call. The function captures a
    // copy of the Set id and touches nothing of the model, so it doesn't matter where it runs or
    // whether the pane still exists.
    auto readRows = [setId = result.currentSetId](SourcesDatabase& db) {
      Rows rows;
      rows.sources = db.sources().listSources(false, setId);
      for (const SourceStore::SourceInfo& source : rows.sources) {
        if (source.type == "feedbin") {
          // A missing configuration is no error: the source stays in the list and buildSections
          // gives it a plain row.
          if (auto config = db.sources().getFeedbinConfig(source.sourceNamespace))
            rows.feedbin.emplace(source.sourceNamespace, std::move(*config));
        } else if (source.type == "mail") {
          if (auto config = db.sources().getMailConfig(source.sourceNamespace))
            rows.mail.emplace(source.sourceNamespace, std::move(*config));
        }
      }
      return rows;
    };
    auto reading = platform::ignoringCancellation(database->performRead(std::move(readRows)));
    Rows rows = co_await std::move(reading);
    result.sources = std::move(rows.sources);
    result.feedbinConfigs = std::move(rows.feedbin);
    result.mailConfigs = std::move(rows.mail);
  }
  result.safariStatus = SafariExtensionSupport::currentStatus();
  if (co_await platform::isCancelled()) co_return;
  const std::shared_ptr<SourcesPaneModel> self = weak.lock();
  // Both tests are needed: the pane may have closed during the reads, or a newer reload may have
  // started. No wait follows, so nothing can come between this check and applying the result.
  if (!self || self->reloadGeneration_ != generation) co_return;
  self->applyReload(std::move(result));
}

void SourcesPaneModel::applyReload(ReadResult result) {
  publicDemoSetId_ = result.publicDemoSetId;
  safariExtensionStatus_ = result.safariStatus;
  // The order matters. updateSetsUI stores the known Sets and the current id, and buildSections
  // works out the two bulk flags; the controls are derived from all of these, so they come last.
  updateSetsUI(result.sets, result.currentSetId);
  buildSections(result);
  updateDemoButtonsUI();
  updateDestructiveOperationControls();
  surface_.layoutNow();
}

void SourcesPaneModel::updateSetsUI(const std::vector<SetManager::DataSet>& sets,
                                    const std::string& currentSetId) {
  knownSets_ = sets;
  currentSetId_ = currentSetId;
  SourcesPaneSetCard card;
  for (const SetManager::DataSet& set : sets) card.items.push_back({set.name, set.id});
  if (!card.items.empty()) {
    // The first item is selected unless a matching id is found, which agrees with the fallback in
    // resolveCurrentSetId. With no Sets the card keeps its default selection.
    card.selectedIndex = 0;
    for (std::size_t index = 0; index < card.items.size(); ++index) {
      if (card.items[index].setId == currentSetId) {
        card.selectedIndex = static_cast<int>(index);
        break;
      }
    }
  }
  surface_.showSetCard(card);
}

void SourcesPaneModel::buildSections(const ReadResult& result) {
  // Without a coordinator this stays empty, so every source reads as inactive.
  std::set<std::string> active;
  if (services_.sourcesCoordinator != nullptr) {
    for (std::string& name : services_.sourcesCoordinator->activeSourceList()) active.insert(std::move(name));
  }
  const auto isActive = [&](const SourceStore::SourceInfo& source) {
    return active.count(source.sourceNamespace) > 0;
  };
  // The bulk rule looks at every source read, of a kind with a section or not.
  bulkSelectAllAllowed_ =
      std::any_of(result.sources.begin(), result.sources.end(), [&](const auto& s) { return !isActive(s); });
  // With three sources of which one is active, both flags are true. With no sources both are
  // false, as any_of over an empty range is.
  bulkDeselectAllAllowed_ = std::any_of(result.sources.begin(), result.sources.end(), isActive);

  SourcesPaneSections sections;
  // A Set without sources shows one caption in place of five empty sections. The bulk flags are
  // already set by now, so leaving early doesn't keep old ones.
  if (result.sources.empty()) {
    sections.emptySetCaption = std::string(kEmptySetCaption);
    surface_.showSections(sections);
    return;
  }
  for (const SectionKind& kind : kSectionKinds) {
    SourcesPaneSection section;
    section.title = kind.title;
    if (kind.showsSafariStatus) {
      section.safariStatus = safariExtensionStatus_;
      section.safariStatusLine =
          std::string(kSafariStatusPrefix) + std::string(displayText(safariExtensionStatus_));
    }
    section.emptyCaption = "No " + sectionTitleLowercased(kind.title) + " added.";
    for (const SourceStore::SourceInfo& source : result.sources) {
      if (source.type != kind.sourceType) continue;
      SourcesPaneRow row;
      row.source = source;
      row.isActive = isActive(source);
      // Taken from the model rather than from the read, because a removal under way is known here
      // alone; this is what keeps the row marked through reloads.
      row.isRemoving = removingSourceIds_.count(source.id) > 0;
      const auto feedbin = result.feedbinConfigs.find(source.sourceNamespace);
      const auto mail = result.mailConfigs.find(source.sourceNamespace);
      // The type alone isn't enough. A Feedbin or Mail source without a stored configuration falls
      // through to the plain row, which needs none.
      if (source.type == "feedbin" && feedbin != result.feedbinConfigs.end()) {
        row.kind = SourcesPaneRow::Kind::feedbin;
        row.feedbinConfig = feedbin->second;
      } else if (source.type == "mail" && mail != result.mailConfigs.end()) {
        row.kind = SourcesPaneRow::Kind::mail;
        row.mailConfig = mail->second;
      } else {
        // Reauthorizing is offered for sources on the file system, except those whose namespace
        // PublicDemoManager reports as synthetic.
        row.showsReauthorize =
            (source.type == "obsidian" || source.type == "folder") &&
            !PublicDemoManager::isSyntheticFilesystemSourceNamespace(source.sourceNamespace);
        if (services_.sourcesCoordinator != nullptr) {
          row.folderNotice = services_.sourcesCoordinator->folderNotice(source.sourceNamespace);
        }
      }
      section.rows.push_back(std::move(row));
    }
    sections.sections.push_back(std::move(section));
  }
  surface_.showSections(sections);
}

std::string_view SourcesPaneModel::demoHint(const std::optional<std::string>& demoSetId,
                                            const std::optional<std::string>& currentSetId) {
  // A demo id of nothing but whitespace counts as not installed, the same rule that demoKnown
  // follows for the button.
  if (!demoSetId || trimWhitespaceAndNewlines(*demoSetId).empty()) return kDemoNotInstalledHint;
  if (currentSetId && *demoSetId == *currentSetId) return kDemoActiveHint;
  return kDemoInstalledHint;
}

void SourcesPaneModel::updateDemoButtonsUI() { updateDestructiveOperationControls(); }

// Works out the whole control state anew from the flags, so callers change a flag first and then
// call this. Nothing is patched in place, and calling it twice does no harm.
void SourcesPaneModel::updateDestructiveOperationControls() {
  const bool busy = isBusy();
  const std::size_t setCount = knownSets_.size();
  const bool demoKnown = publicDemoSetId_ && !trimWhitespaceAndNewlines(*publicDemoSetId_).empty();
  SourcesPaneControls controls;
  controls.launchersEnabled = !busy;
  // The popup and Rename look at isDeletingSet_ rather than at busy. Both need at least one Set,
  // while Delete needs a second one, so the last Set can't be deleted from here.
  controls.setPopupEnabled = !isDeletingSet_ && setCount >= 1;
  controls.createSetEnabled = !busy;
  controls.renameSetEnabled = !isDeletingSet_ && setCount >= 1;
  controls.deleteSetEnabled = !isDeletingSet_ && setCount > 1;
  controls.deleteSetTitle = isDeletingSet_ ? kDeletingSetTitle : kDeleteSetTitle;
  // Once a demo id is known the button stays off, since the demo Set is already there.
  controls.addDemoSetEnabled = !busy && !demoKnown && !isInstallingDemoSet_;
  controls.selectAllEnabled = !busy && bulkSelectAllAllowed_;
  controls.deselectAllEnabled = !busy && bulkDeselectAllAllowed_;
  controls.rowControlsEnabled = !busy;
  controls.demoHint = demoHint(publicDemoSetId_, currentSetId_);
  controls_ = std::move(controls);
  surface_.showControls(controls_);
}

// ---- Add flows --------------------------------------------------------------------------------------

void SourcesPaneModel::handleAddFlowRequest(const platform::Notification& notification) {
  // A request counts only if its payload is a JSON object with a known action's name as text under
  // kFlowKey; others are dropped silently. There is a single pending slot, so a newer request
  // replaces one that still waits.
  const auto* payload = notification.payloadAs<nlohmann::json>();
  if (payload == nullptr || !payload->is_object()) return;
  const auto flow = payload->find(kFlowKey);
  if (flow == payload->end() || !flow->is_string()) return;
  const std::optional<SourceLaunchAction> action = sourceLaunchActionFromRawValue(flow->get<std::string>());
  if (!action) return;
  pendingAddFlow_ = action;
  runPendingAddFlowIfPossible();
}

void SourcesPaneModel::runPendingAddFlowIfPossible() {
  if (isBusy() || !pendingAddFlow_) return;
  // The request stays pending when the pane is busy or in no window. It is tried again by
  // viewDidAppear or when another request arrives.
  if (!surface_.isInWindow()) return;
  const SourceLaunchAction action = *pendingAddFlow_;
  // Cleared before the action starts, so that a call coming back here meanwhile can't run it
  // twice.
  pendingAddFlow_.reset();
  performSourceLaunchAction(action, kPendingTrigger);
}

SourceLaunchFlows* SourcesPaneModel::launchFlows() {
  // Made on first use and kept; without a factory the result stays null and callers must allow for
  // that. The callback holds the model weakly because the model owns the flows, and a strong
  // capture would risk a cycle that frees neither.
  if (!launchFlows_ && services_.makeSourceLaunchFlows) {
    launchFlows_ = services_.makeSourceLaunchFlows([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->reload();
    });
  }
  return launchFlows_.get();
}

void SourcesPaneModel::performSourceLaunchAction(SourceLaunchAction action, std::string_view trigger) {
  if (isBusy()) return;
  SourcesCoordinating* coordinator = services_.sourcesCoordinator;
  const std::weak_ptr<SourcesPaneModel> weak = weak_from_this();
  switch (action) {
    case SourceLaunchAction::folder:
    case SourceLaunchAction::obsidian:
    case SourceLaunchAction::mail:
    case SourceLaunchAction::safari:
      startSourceLaunchAction(action, coordinator, launchFlows(), trigger);
      return;
    case SourceLaunchAction::feedbin:
      if (launchFlows() == nullptr || services_.mainQueue == nullptr) return;
      // Posted, so the panel opens after the current call has returned. The pane may close before
      // then, hence the weak lookup; launchFlows can't be null inside, as the check above has
      // already made it.
      services_.mainQueue->post([weak] {
        if (auto self = weak.lock()) self->launchFlows()->presentFeedbinPanelIfAllowed();
      });
      return;
    case SourceLaunchAction::chrome:
      if (launchFlows() == nullptr || services_.mainQueue == nullptr) return;
      // The trigger and its suffix are joined into a string the posted function owns, because the
      // view passed in may not last until it runs.
      services_.mainQueue->post(
          [weak, chromeTrigger = std::string(trigger) + std::string(kChromeTriggerSuffix)] {
            if (auto self = weak.lock()) self->launchFlows()->runChromeExtensionInstallFlow(chromeTrigger);
          });
      return;
  }
}

// ---- Alerts -----------------------------------------------------------------------------------------

std::string SourcesPaneModel::removeSourceMessage(std::string_view displayName) {
  return "Remove Source \u201c" + std::string(displayName) + "\u201d?";
}

std::string SourcesPaneModel::removeSourceInformative(
    const std::vector<SourceStore::ChatRemovedWithSource>& chats) {
  if (chats.empty()) return std::string(kRemoveSourceInformative);
  constexpr std::int64_t kTitleCharacters = 60;
  std::string text = "This permanently removes this source and deletes its indexed items from this Set, and ";
  text += chats.size() == 1 ? std::string("the chat that belongs to it: ")
                            : "the " + std::to_string(chats.size()) + " chats that belong to it: ";
  // Names no more chats than the limit allows; the rest are given as a count after the loop.
  const std::size_t named = std::min(chats.size(), kNamedChatsLimit);
  for (std::size_t i = 0; i < named; ++i) {
    // The last name is joined by "and" only if every chat is named. Were the limit 3, three chats
    // would read "A", "B" and "C", while five would read "A", "B", "C" and 2 more.
    if (i > 0) text += i + 1 == named && named == chats.size() ? " and " : ", ";
    std::string title = trimWhitespaceAndNewlines(chats[i].title);
    // The title falls back to the chat's first message and then to a fixed text, so the quotation
    // marks never stand empty.
    if (title.empty()) title = trimWhitespaceAndNewlines(chats[i].firstMessage);
    if (title.empty()) title = "(No title)";
    // shown is a view into title, so title has to outlive it. Comparing their sizes tells whether
    // anything was cut off, and the ellipsis is added just then.
    const std::string_view shown = characterPrefix(title, kTitleCharacters);
    text += "\u201c" + std::string(shown) + (shown.size() < title.size() ? "\u2026" : "") + "\u201d";
  }
  if (named < chats.size()) text += " and " + std::to_string(chats.size() - named) + " more";
  return text + ". Other chats stay. This cannot be undone.";
}

std::string SourcesPaneModel::deleteSetMessage(std::string_view setName) {
  return "Delete Set \u201c" + std::string(setName) + "\u201d?";
}

std::string SourcesPaneModel::renameSetInformative(std::string_view setName) {
  return "Choose a new name for \u201c" + std::string(setName) + "\u201d.";
}

// ---- Row commands -----------------------------------------------------------------------------------

void SourcesPaneModel::toggleSource(const SourceStore::SourceInfo& source, bool isOn) {
  if (services_.sourcesCoordinator != nullptr)
    services_.sourcesCoordinator->setSourceActive(source.identity(), isOn);
}

void SourcesPaneModel::updateFeedbinRefreshInterval(const std::string& sourceNamespace,
                                                    FeedbinRefreshInterval interval) {
  if (services_.sourcesCoordinator != nullptr)
    services_.sourcesCoordinator->updateFeedbinRefreshInterval(sourceNamespace, interval);
}

void SourcesPaneModel::updateMailDateRange(const std::string& sourceNamespace, MailDateRange dateRange) {
  if (services_.sourcesCoordinator != nullptr)
    services_.sourcesCoordinator->updateMailDateRange(sourceNamespace, dateRange);
}

void SourcesPaneModel::refreshFeedbinSource(const std::string& sourceNamespace) {
  if (services_.sourcesCoordinator == nullptr || services_.mainQueue == nullptr) return;
  // The lambda captures nothing and takes its values as parameters. Parameters are copied into the
  // coroutine's frame, whereas captures would live in the lambda object, which is gone once this
  // function returns.
  auto run = [](std::weak_ptr<SourcesPaneModel> weak, SourcesCoordinating* coordinator,
                std::string sourceNamespace) -> asio::awaitable<void> {
    const std::optional<platform::TaskHandle> sync = coordinator->refreshFeedbinSource(sourceNamespace);
    // No handle means there is no sync to wait for, and the reload follows at once. Otherwise the
    // rows are read again after the sync has ended, when its outcome can be shown.
    if (sync) {
      auto finished = sync->completion();
      co_await std::move(finished);
    }
    if (auto self = weak.lock()) self->reload();
  };
  platform::coSpawn(services_.mainQueue->executor(),
                    run(weak_from_this(), services_.sourcesCoordinator, sourceNamespace));
}

void SourcesPaneModel::reauthorizeSource(const SourceStore::SourceInfo& source) {
  if (services_.sourcesCoordinator == nullptr || services_.mainQueue == nullptr) return;
  platform::coSpawn(services_.mainQueue->executor(),
                    services_.sourcesCoordinator->reauthorizeFilesystemSource(source));
  // Doesn't wait for the reauthorization spawned above.
  reload();
}

void SourcesPaneModel::confirmAndRemoveSource(const SourceStore::SourceInfo& source) {
  if (services_.mainQueue == nullptr) return;
  platform::coSpawn(services_.mainQueue->executor(),
                    runRemoveSource(weak_from_this(), services_.alertPresenter, source));
}

// Reads which chats would go too, asks the user, marks the source as being removed and then runs
// the removal. The services are copied out of the model first, so a confirmed removal runs to its
// end even if the pane closes.
asio::awaitable<void> SourcesPaneModel::runRemoveSource(std::weak_ptr<SourcesPaneModel> weak,
                                                        AlertPresenter* alerts,
                                                        SourceStore::SourceInfo source) {
  SourcesDatabase* database = nullptr;
  {
    const std::shared_ptr<SourcesPaneModel> self = weak.lock();
    if (!self) co_return;
    database = self->services_.database;
  }
  std::vector<SourceStore::ChatRemovedWithSource> chats;
  if (database != nullptr) {
    // Read before asking, because the confirmation names these chats.
    auto reading = database->performRead(
        [id = source.id](SourcesDatabase& db) { return db.sources().chatsRemovedWithSource(id); });
    chats = co_await std::move(reading);
  }
  Alert confirmation{Alert::Style::warning,
                     removeSourceMessage(source.displayName),
                     removeSourceInformative(chats),
                     {std::string(kRemoveButton), std::string(kCancelButton)}};
  auto asking = confirm(alerts, std::move(confirmation));
  // Remove is the first button and so index 0; every other answer ends here, before anything has
  // been marked.
  if (co_await std::move(asking) != 0) co_return;
  SourcesCoordinating* coordinator = nullptr;
  {
    const std::shared_ptr<SourcesPaneModel> self = weak.lock();
    if (!self) co_return;
    // A removal of this source already runs.
    if (!self->removingSourceIds_.insert(source.id).second) co_return;
    // The mark is set by now, so the controls follow at once and the reload redraws the row as
    // being removed before the removal itself starts.
    self->updateDestructiveOperationControls();
    self->reload();
    coordinator = self->services_.sourcesCoordinator;
  }
  std::function<asio::awaitable<void>()> removal;
  // Without a coordinator the function stays empty. runDestructiveOperation then skips straight to
  // its finish step, so the mark set above is still taken back.
  if (coordinator != nullptr)
    removal = [coordinator, source] { return removeSourceIgnoringOutcome(*coordinator, source); };
  auto ending = runDestructiveOperation(
      weak, alerts, std::move(removal), "Could not remove Source",
      [id = source.id](SourcesPaneModel& self) { self.removingSourceIds_.erase(id); });
  co_await std::move(ending);
}

// The shared ending of a removal and a Set deletion: run the operation, show a failure, then let
// finish undo the flag its caller set. finish runs after success and failure alike; otherwise the
// controls would stay disabled.
asio::awaitable<void> SourcesPaneModel::runDestructiveOperation(
    std::weak_ptr<SourcesPaneModel> weak, AlertPresenter* alerts,
    std::function<asio::awaitable<void>()> operation, std::string failureTitle,
    std::function<void(SourcesPaneModel&)> finish) {
  // The error is kept and shown after the try block, because co_await isn't allowed inside a catch
  // handler.
  std::exception_ptr failure;
  if (operation) {
    try {
      auto running = operation();
      co_await std::move(running);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    auto alert = presentErrorAlert(alerts, std::move(failureTitle), failure);
    co_await std::move(alert);
  }
  // Looked up after the alert has been dismissed, so the pane stays marked as occupied while the
  // error is on screen. If the pane is gone, its flags went with it and there is nothing to undo.
  const std::shared_ptr<SourcesPaneModel> self = weak.lock();
  if (!self) co_return;
  finish(*self);
  self->updateDestructiveOperationControls();
  self->reload();
}

// ---- Bulk activation --------------------------------------------------------------------------------

void SourcesPaneModel::selectAllSources() {
  if (services_.mainQueue == nullptr) return;
  platform::coSpawn(services_.mainQueue->executor(), runSelectAll(weak_from_this()));
}

asio::awaitable<void> SourcesPaneModel::runSelectAll(std::weak_ptr<SourcesPaneModel> weak) {
  SourcesCoordinating* coordinator = nullptr;
  SourcesDatabase* database = nullptr;
  std::string setId;
  {
    const std::shared_ptr<SourcesPaneModel> self = weak.lock();
    if (!self) co_return;
    coordinator = self->services_.sourcesCoordinator;
    database = self->services_.database;
    // Before the first reload no current id is known and the stored one is used. In that case
    // knownSets_ is still empty as well, so the id resolves to an empty string.
    const std::string preferred =
        self->currentSetId_ ? *self->currentSetId_ : self->currentSetIdFromDefaults();
    setId = resolveCurrentSetId(preferred, self->knownSets_);
  }
  if (coordinator == nullptr || database == nullptr) co_return;
  auto readNamespaces = [setId](SourcesDatabase& db) {
    std::vector<std::string> namespaces;
    // Takes every source listed for the Set, including kinds without a section, in line with how
    // buildSections decides whether the button is enabled.
    for (const SourceStore::SourceInfo& source : db.sources().listSources(false, setId))
      namespaces.push_back(source.sourceNamespace);
    return namespaces;
  };
  auto reading = database->performRead(std::move(readNamespaces));
  std::vector<std::string> namespaces = co_await std::move(reading);
  // If the pane closed during the read, the active sources are left as they were.
  if (!weak.lock()) co_return;
  auto replacing = coordinator->replaceActiveSources(std::move(namespaces));
  co_await std::move(replacing);
}

void SourcesPaneModel::deselectAllSources() {
  SourcesCoordinating* coordinator = services_.sourcesCoordinator;
  if (coordinator == nullptr || services_.mainQueue == nullptr) return;
  platform::coSpawn(services_.mainQueue->executor(), coordinator->replaceActiveSources({}));
}

// ---- The Set card -----------------------------------------------------------------------------------

void SourcesPaneModel::setSelectionChanged() {
  const std::optional<std::string> selected = surface_.selectedSetId();
  // Choosing the Set that is already current starts no switch.
  if (!selected || selected == currentSetId_) return;
  if (services_.setManager == nullptr || services_.mainQueue == nullptr) return;
  // The manager and the id are parameters, not captures, so that the coroutine's frame holds them
  // after the lambda is gone.
  auto run = [](SetManager* manager, std::string setId) -> asio::awaitable<void> {
    // The switch's request number is not needed: the current-Set notice reloads the pane.
    auto switching = manager->switchToSet(std::move(setId));
    co_await std::move(switching);
  };
  platform::coSpawn(services_.mainQueue->executor(), run(services_.setManager, *selected));
}

void SourcesPaneModel::createSet() {
  if (services_.mainQueue == nullptr) return;
  platform::coSpawn(services_.mainQueue->executor(), runCreateSet(weak_from_this()));
}

// Asks for a name, a language and, if none is on record, an API key, repeating the dialog until
// the input will do. The key is saved next, and the Set is created and made current last.
asio::awaitable<void> SourcesPaneModel::runCreateSet(std::weak_ptr<SourcesPaneModel> weak) {
  const OpenRouterAPIKeyKeychainStore* keychain = nullptr;
  platform::UserDefaults* defaults = nullptr;
  SetManager* manager = nullptr;
  AlertPresenter* alerts = nullptr;
  {
    const std::shared_ptr<SourcesPaneModel> self = weak.lock();
    if (!self) co_return;
    keychain = self->services_.openRouterKeychain;
    defaults = self->services_.defaults;
    manager = self->services_.setManager;
    alerts = self->services_.alertPresenter;
  }
  bool keyOnRecord = false;
  if (keychain != nullptr) {
    // After the run's read of the key, which may still wait for the keyring's unlock prompt.
    const OpenRouterAPIKeyStore::ReadKey read = co_await OpenRouterAPIKeyStore::loadAfterRead(*keychain);
    keyOnRecord = read.key.has_value();
  }
  CreateSetDialogRequest request;
  // The key field appears only when no key was found. Later steps rely on this: with a key on
  // record nothing is demanded and nothing is saved.
  request.showsKeyField = !keyOnRecord;
  request.preselectedLanguageCode =
      std::string(rawValue(defaults != nullptr ? LanguageSettings::current(*defaults) : AILanguage::en));
  request.input.languageCode = request.preselectedLanguageCode;

  std::string name;
  AILanguage language = AILanguage::en;
  std::string key;
  // The dialog comes back, holding what the user typed, after each refusal.
  while (true) {
    SourcesPaneSurface* surface = nullptr;
    {
      // Looked up on each turn, because the pane may have closed while the previous refusal was on
      // screen, and its surface must not be used after that.
      const std::shared_ptr<SourcesPaneModel> self = weak.lock();
      if (!self) co_return;
      surface = &self->surface_;
    }
    // request is captured by reference; it lives in this coroutine's frame and doesn't change
    // while the dialog is awaited.
    auto start = [surface, &request](std::function<void(std::optional<CreateSetDialogInput>)> done) {
      surface->presentCreateSetDialog(request, std::move(done));
    };
    auto dialog = awaitAnswer<std::optional<CreateSetDialogInput>>(std::move(start));
    const std::optional<CreateSetDialogInput> answer = co_await std::move(dialog);
    // No answer means the user cancelled, which ends the flow without an alert.
    if (!answer || !weak.lock()) co_return;
    // Stored before the checks below, so a refused dialog opens again with the name, language and
    // key as typed.
    request.input = *answer;
    name = trimWhitespaceAndNewlines(answer->name);
    if (name.empty()) {
      auto refusal = presentNotice(alerts, Alert::Style::warning, "Set name required",
                                   "Please enter a name for this Set.");
      co_await std::move(refusal);
      continue;
    }
    // An empty code is read as "en", and a code that isn't known falls back to the same language.
    language = aiLanguageFromRawValue(answer->languageCode.empty() ? "en" : answer->languageCode)
                   .value_or(AILanguage::en);
    key = request.showsKeyField ? trimWhitespaceAndNewlines(answer->apiKey) : std::string();
    if (!keyOnRecord && key.empty()) {
      auto refusal = presentNotice(alerts, Alert::Style::warning, "OpenRouter API key required",
                                   "Enter an OpenRouter API key to create an Online Set.");
      co_await std::move(refusal);
      continue;
    }
    break;
  }

  // The key is saved before the Set is created. If saving fails the flow stops here, so no online
  // Set is left behind without its key; a missing keychain is reported as a failure too.
  if (!keyOnRecord) {
    const std::optional<platform::KeychainStatus> failure =
        keychain != nullptr ? OpenRouterAPIKeyStore::saveFailure(key, *keychain, defaults)
                            : std::optional<platform::KeychainStatus>(platform::kKeychainInternalComponent);
    if (failure) {
      auto alert = presentNotice(alerts, Alert::Style::warning, "Could not save OpenRouter API key",
                                 OpenRouterAPIKeyStore::saveFailureText(*failure));
      co_await std::move(alert);
      co_return;
    }
  }
  if (manager == nullptr) co_return;
  std::exception_ptr failure;
  // One handler covers both steps. If creating succeeds and switching throws, the Set exists
  // already although the alert says it could not be created.
  try {
    auto creating = manager->createSet(name, language, AIOperationalMode::online);
    const SetManager::DataSet created = co_await std::move(creating);
    // The new Set becomes current at once; the Set manager's notices reload the pane.
    auto switching = manager->switchToSet(created.id);
    co_await std::move(switching);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  auto alert = presentErrorAlert(alerts, "Could not create Set", failure);
  co_await std::move(alert);
}

void SourcesPaneModel::renameSet() {
  if (!currentSetId_ || services_.mainQueue == nullptr) return;
  const auto set = std::find_if(knownSets_.begin(), knownSets_.end(),
                                [&](const SetManager::DataSet& known) { return known.id == *currentSetId_; });
  if (set == knownSets_.end()) return;
  // The Set is passed as a copy, since a reload replaces knownSets_ and would leave the iterator
  // dangling while the dialog is open.
  platform::coSpawn(services_.mainQueue->executor(), runRenameSet(weak_from_this(), *set));
}

asio::awaitable<void> SourcesPaneModel::runRenameSet(std::weak_ptr<SourcesPaneModel> weak,
                                                     SetManager::DataSet set) {
  SetManager* manager = nullptr;
  AlertPresenter* alerts = nullptr;
  SourcesPaneSurface* surface = nullptr;
  {
    const std::shared_ptr<SourcesPaneModel> self = weak.lock();
    if (!self) co_return;
    manager = self->services_.setManager;
    alerts = self->services_.alertPresenter;
    surface = &self->surface_;
  }
  auto start = [surface, &set](std::function<void(std::optional<std::string>)> done) {
    surface->presentRenameSetDialog(set.name, std::move(done));
  };
  auto dialog = awaitAnswer<std::optional<std::string>>(std::move(start));
  const std::optional<std::string> newName = co_await std::move(dialog);
  // Cancelling the dialog or closing the pane meanwhile leaves the name unchanged.
  if (!newName || manager == nullptr || !weak.lock()) co_return;
  std::exception_ptr failure;
  try {
    // As typed: the Set manager trims the name and refuses an empty one.
    auto renaming = manager->renameSet(set.id, *newName);
    co_await std::move(renaming);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  auto alert = presentErrorAlert(alerts, "Could not rename Set", failure);
  co_await std::move(alert);
}

void SourcesPaneModel::deleteSet() {
  if (!currentSetId_ || services_.mainQueue == nullptr) return;
  // Works on the Set selected in the popup, which can differ from the current one while a switch
  // is under way, so the user deletes what the card shows.
  const std::optional<std::string> selected = surface_.selectedSetId();
  if (!selected) return;
  const auto set = std::find_if(knownSets_.begin(), knownSets_.end(),
                                [&](const SetManager::DataSet& known) { return known.id == *selected; });
  if (set == knownSets_.end()) return;
  platform::coSpawn(services_.mainQueue->executor(),
                    runDeleteSet(weak_from_this(), services_.alertPresenter, *set));
}

asio::awaitable<void> SourcesPaneModel::runDeleteSet(std::weak_ptr<SourcesPaneModel> weak,
                                                     AlertPresenter* alerts, SetManager::DataSet set) {
  Alert confirmation{Alert::Style::warning,
                     deleteSetMessage(set.name),
                     std::string(kDeleteSetInformative),
                     {std::string(kDeleteButton), std::string(kCancelButton)}};
  auto asking = confirm(alerts, std::move(confirmation));
  // Delete is the first button, index 0; any other answer leaves the Set alone.
  if (co_await std::move(asking) != 0) co_return;
  std::function<asio::awaitable<void>(std::string)> deletion;
  {
    const std::shared_ptr<SourcesPaneModel> self = weak.lock();
    // Tested after the confirmation, because two of them can be open before either is answered.
    // The first to be confirmed sets the flag, and the second stops here.
    if (!self || self->isDeletingSet_) co_return;
    self->isDeletingSet_ = true;
    self->updateDestructiveOperationControls();
    deletion = self->services_.deleteSet;
  }
  std::function<asio::awaitable<void>()> operation;
  // With no deletion service the operation stays empty, and runDestructiveOperation goes on to
  // clear the flag and reload.
  if (deletion) operation = [deletion, setId = set.id] { return deletion(setId); };
  auto ending = runDestructiveOperation(weak, alerts, std::move(operation), "Could not delete Set",
                                        [](SourcesPaneModel& self) { self.isDeletingSet_ = false; });
  co_await std::move(ending);
}

void SourcesPaneModel::addDemoSet() {
  if (services_.mainQueue == nullptr) return;
  platform::coSpawn(services_.mainQueue->executor(), runAddDemoSet(weak_from_this()));
}

asio::awaitable<void> SourcesPaneModel::runAddDemoSet(std::weak_ptr<SourcesPaneModel> weak) {
  std::function<asio::awaitable<std::optional<std::string>>()> install;
  AlertPresenter* alerts = nullptr;
  {
    const std::shared_ptr<SourcesPaneModel> self = weak.lock();
    if (!self) co_return;
    // Set before the wait, so the button is disabled for as long as the installation runs.
    self->isInstallingDemoSet_ = true;
    self->updateDestructiveOperationControls();
    install = self->services_.installDemoSet;
    alerts = self->services_.alertPresenter;
  }
  std::optional<std::string> demoSetId;
  if (install) {
    auto installing = install();
    demoSetId = co_await std::move(installing);
  }
  {
    const std::shared_ptr<SourcesPaneModel> self = weak.lock();
    if (!self) co_return;
    self->isInstallingDemoSet_ = false;
    // Kept right away, ahead of the reload, so that controls drawn while the notice is open
    // already count the demo Set as installed.
    if (demoSetId) self->publicDemoSetId_ = demoSetId;
  }
  // An empty result means failure, and so does a missing install service, which leaves demoSetId
  // unset.
  if (demoSetId) {
    auto added = presentNotice(alerts, Alert::Style::informational, "Demo set added",
                               "Bundled demo content is available now.");
    co_await std::move(added);
  } else {
    auto failed =
        presentNotice(alerts, Alert::Style::warning, "Could not add Demo set",
                      "Bundled demo content could not be installed. Try again from Sources settings.");
    co_await std::move(failed);
  }
  const std::shared_ptr<SourcesPaneModel> self = weak.lock();
  if (!self) co_return;
  // After a failure nothing new is there to be read. The controls are still redrawn below, which
  // enables the button again for another try.
  if (demoSetId) self->reload();
  self->updateDemoButtonsUI();
}

}  // namespace quorvel
