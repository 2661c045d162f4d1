/*
 * Carries one move from selected item ids to the closing report as a single coroutine, `run`, with
 * free helpers that read candidates, build alerts and guard the pipeline hold. Candidates read
 * from the database give the source Set, the user picks the destination, and both Sets' settings
 * yield the decision that steers the confirmation, the hold, the transaction and the safety
 * copies. Nothing is written before the last confirmation, and the safety copies start only after
 * the transaction has returned moved clips. The flow object is locked for short stretches between
 * waits, so an open alert does not keep it alive.
 */
#include "ui/timeline/BrowserClipMoveFlow.h"

#include <exception>
#include <set>
#include <utility>

#include "core/models/AIOperationalMode.h"
#include "core/models/RemoteModelOption.h"
#include "core/settings/LanguageSettings.h"
#include "core/shell/AlertPresenter.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceStore.h"
#include "knowledge/SelectionModel.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "search/SearchController.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/SourceChangeNotices.h"
#include "ui/UIModeController.h"

namespace quorvel {

namespace {

// Compared with the adapter's source type, not with the item: an item whose adapter reports
// another type counts as skipped.
constexpr std::string_view kBrowserClipsType = "chrome";
// Set ids are appended directly, so Set "a1" gives "browser-clips:a1". The destination namespace
// and the change notice both use this form.
constexpr std::string_view kNamespacePrefix = "browser-clips:";
constexpr std::string_view kNoticeNamespaceWithoutSet = "browser-clips";
constexpr std::string_view kResultFirstLine =
    "Clips keep their original date in the timeline. If you don\u2019t see them immediately, scroll to their "
    "original day/time in the destination Set.";
// Shown when the reset starts at the summary stage; any other reset stage takes the longer text
// below, which also mentions embeddings.
constexpr std::string_view kResetFromSummaryText =
    "The destination Set uses different automatic AI settings (output language or Automatic model). tessaro "
    "will clear AI titles, summaries, and AI tags for the moved items so they can be regenerated in the "
    "destination Set. Embeddings are kept.";
constexpr std::string_view kResetFromEmbeddingsText =
    "The destination Set uses different AI settings (output language or operational mode). tessaro will "
    "clear "
    "embeddings, AI titles, summaries, and AI tags for the moved items so they can be regenerated in the "
    "destination Set.";

// What the selection comes down to: the clips that can be moved, and how many items of other
// source types the chooser reports as skipped.
struct Candidates {
  std::vector<BrowserClipMoveCandidate> clips;
  std::int64_t others = 0;
};

// Runs inside a database read. With ids 5, 5, 7 and 9, where 5 and 7 are clips and 9 is from
// another source, it returns two clips in the order given and `others` = 1. Items that are missing
// or have no adapter are in neither figure.
Candidates collectCandidates(SourcesDatabase& database, const std::vector<std::int64_t>& itemIds,
                             const std::string& currentSetId) {
  Candidates found;
  std::set<std::int64_t> seen;
  for (std::int64_t id : itemIds) {
    // `insert` reports false for an id already seen, so a repeated id is neither moved nor counted
    // twice.
    if (!seen.insert(id).second) continue;
    const std::optional<Item> item = database.items().getItemById(id);
    if (!item) continue;
    const SourceAdapter* adapter = database.sources().adapter(*item);
    if (adapter == nullptr) continue;
    if (adapter->sourceType() != kBrowserClipsType) {
      ++found.others;
      continue;
    }
    // The item id stands in only when the metadata has no `stable_id` at all. One that is present
    // but blank trims to an empty string, and the clip is left out by the next check.
    const std::string stableId =
        trimWhitespaceAndNewlines(item->metadataString("stable_id").value_or(item->itemId));
    if (stableId.empty()) continue;
    // A clip without a recorded Set counts as belonging to the current one. If that is empty too,
    // the clip is dropped, so every `oldSetId` collected here is non-empty.
    const std::string setId =
        trimWhitespaceAndNewlines(database.items().getItemDataSetId(id).value_or(currentSetId));
    if (setId.empty()) continue;
    found.clips.push_back({id, stableId, setId});
  }
  return found;
}

// The name shown for a Set; a blank name falls back to the id so that no chooser entry is empty.
std::string setTitle(const SetManager::DataSet& set) {
  std::string name = trimWhitespaceAndNewlines(set.name);
  return name.empty() ? set.id : name;
}

// The order of `buttons` matters: callers compare the answer's `buttonIndex` with 0, so the button
// that goes ahead must come first.
Alert makeAlert(Alert::Style style, std::string title, std::string message,
                std::vector<std::string> buttons) {
  Alert alert;
  alert.style = style;
  alert.title = std::move(title);
  alert.message = std::move(message);
  alert.buttons = std::move(buttons);
  return alert;
}

// The alert is taken by value so that it lives in the coroutine's frame until it is presented; the
// presenter is only referenced and must outlive the wait.
asio::awaitable<AlertAnswer> ask(AlertPresenter& alerts, Alert alert, AlertModality modality) {
  auto answering = presentAwaitingChoice(alerts, std::move(alert), modality);
  co_return co_await std::move(answering);
}

// An application-modal alert whose one "OK" only closes it; returns once it is closed.
asio::awaitable<void> tellOfMove(AlertPresenter& alerts, Alert::Style style, std::string title,
                                 std::string message) {
  auto telling =
      ask(alerts, makeAlert(style, std::move(title), std::move(message), {"OK"}), AlertModality::application);
  co_await std::move(telling);
}

// Takes the pipeline by pointer and nothing of the hold object, because the destructor spawns it
// and the object is gone by the time it finishes.
asio::awaitable<void> lowerHold(ProcessingPipelineControl* pipeline) {
  auto ending = pipeline->endManualSummaryHold();
  co_await std::move(ending);
}

// The pipeline's manual hold for the time of the move. Whatever ends the run (an error, also one of
// stopping the local helper, or a cancelled task) the hold falls again: a hold left raised would
// keep the pipeline from every language-model stage until the program restarts.
class ManualSummaryHold {
 public:
  // Creating the object raises nothing; a move without a reset passes through with the hold never
  // raised.
  ManualSummaryHold(ProcessingPipelineControl& pipeline, asio::any_io_executor executor)
      : pipeline_(pipeline), executor_(std::move(executor)) {}
  // A destructor cannot await, so the lowering is spawned on the executor instead. This happens
  // only when the object goes away between a completed `raise()` and `lower()`.
  ~ManualSummaryHold() {
    if (raised_) platform::coSpawn(executor_, lowerHold(&pipeline_));
  }
  // A copy would carry the raised flag as well and end the same hold twice.
  ManualSummaryHold(const ManualSummaryHold&) = delete;
  ManualSummaryHold& operator=(const ManualSummaryHold&) = delete;

  asio::awaitable<void> raise() {
    // Completed even when the task is cancelled meanwhile, so that whether it rose is known.
    auto begin = pipeline_.beginManualSummaryHold();
    auto beginning = platform::ignoringCancellation(std::move(begin));
    co_await std::move(beginning);
    // Set only after the pipeline has answered: if beginning the hold throws, the flag stays false
    // and no hold is ended that was never begun.
    raised_ = true;
  }
  asio::awaitable<void> lower() {
    if (!raised_) co_return;
    // Cleared before the wait, so that the destructor does not end the hold a second time if this
    // wait is left by an exception.
    raised_ = false;
    auto end = pipeline_.endManualSummaryHold();
    auto ending = platform::ignoringCancellation(std::move(end));
    co_await std::move(ending);
  }

 private:
  ProcessingPipelineControl& pipeline_;
  asio::any_io_executor executor_;
  bool raised_ = false;
};

}  // namespace

// Fills in the shared instances for services left null. The database, the Set manager and the
// alerts get no substitute; `run` checks those three and ends without them. After this, `run` may
// dereference the queue, the defaults, the pipeline and the executor unchecked.
BrowserClipMoveFlow::BrowserClipMoveFlow(Services services) : services_(std::move(services)) {
  if (services_.mainQueue == nullptr) services_.mainQueue = &platform::MainQueue::shared();
  if (services_.notificationCenter == nullptr)
    services_.notificationCenter = &platform::NotificationCenter::shared();
  if (services_.defaults == nullptr) services_.defaults = &platform::UserDefaults::standard();
  if (services_.pipeline == nullptr) services_.pipeline = &ProcessingPipelineControl::shared();
  if (!services_.safetyCopyExecutor)
    services_.safetyCopyExecutor = platform::GlobalQueue::shared().executor();
}

// With 3 candidates and 2 others the text is "Move 3 Browser Clip item(s) to another Set. 2
// item(s) from other sources will be skipped."; with 0 others the second sentence is left out.
std::string BrowserClipMoveFlow::chooserText(std::size_t candidates, std::int64_t others) {
  std::string text = "Move " + std::to_string(candidates) + " Browser Clip item(s) to another Set.";
  if (others >= 1) text += " " + std::to_string(others) + " item(s) from other sources will be skipped.";
  return text;
}

// Each count adds a line only when above zero: 2 duplicates, 0 cleared and 1 failed give the fixed
// line, "2 duplicate(s) were skipped." and "1 safety file operation(s) failed."
std::string BrowserClipMoveFlow::resultText(const MoveBrowserClipsDBResult& result,
                                            const MoveBrowserClipsSafetyResult& safety) {
  std::string text(kResultFirstLine);
  if (result.skippedDuplicates > 0)
    text += "\n" + std::to_string(result.skippedDuplicates) + " duplicate(s) were skipped.";
  if (result.strippedAI > 0)
    text += "\nAI data was cleared for " + std::to_string(result.strippedAI) +
            " item(s) so it can be regenerated.";
  if (safety.failed > 0) text += "\n" + std::to_string(safety.failed) + " safety file operation(s) failed.";
  return text;
}

// Hands over a weak pointer, so the returned awaitable does not keep the flow alive. An object not
// owned by a `shared_ptr` yields an empty pointer, and the run then ends at its first lock.
asio::awaitable<void> BrowserClipMoveFlow::moveBrowserClipsToOtherSet(std::vector<std::int64_t> itemIds) {
  return run(weak_from_this(), std::move(itemIds));
}

// Static, so no `this` can dangle across a wait. Whatever is needed later is copied or referenced
// while `self` is locked, and `self` is reset before the next `co_await`; keep to that when adding
// steps.
asio::awaitable<void> BrowserClipMoveFlow::run(Weak weak, std::vector<std::int64_t> itemIds) {
  if (itemIds.empty()) co_return;
  std::shared_ptr<BrowserClipMoveFlow> self = weak.lock();
  if (!self || self->services_.database == nullptr || self->services_.setManager == nullptr ||
      self->services_.alerts == nullptr)
    co_return;
  // Kept for the steps a committed move must finish after the pane is gone.
  SourcesDatabase& database = *self->services_.database;
  ProcessingPipelineControl& pipeline = *self->services_.pipeline;
  const asio::any_io_executor mainExecutor = self->services_.mainQueue->executor();
  const asio::any_io_executor safetyExecutor = *self->services_.safetyCopyExecutor;
  platform::UserDefaults& defaults = *self->services_.defaults;
  // Read once at the start: the same value serves as fallback for clips without a Set and names
  // the Set in the change notice, even if the current Set changes while alerts are open.
  const std::string currentSetId = trimWhitespaceAndNewlines(SetManager::currentSetId(defaults));
  self.reset();

  // 1. The candidates.
  auto collecting = database.performRead([&database, itemIds = std::move(itemIds), currentSetId] {
    return collectCandidates(database, itemIds, currentSetId);
  });
  const Candidates candidates = co_await std::move(collecting);
  if (candidates.clips.empty()) co_return;

  // 2. One source Set.
  std::set<std::string> oldSets;
  for (const BrowserClipMoveCandidate& clip : candidates.clips) oldSets.insert(clip.oldSetId);
  if (!(self = weak.lock())) co_return;
  AlertPresenter& alerts = *self->services_.alerts;
  SetManager& sets = *self->services_.setManager;
  self.reset();
  // There is at least one clip here, so a size other than 1 means several Sets. One source Set is
  // needed because the AI decision compares exactly one pair of Sets.
  if (oldSets.size() != 1) {
    auto telling = tellOfMove(alerts, Alert::Style::warning, "Can't move items",
                              "The selection contains Browser Clips from multiple Sets. Please move items "
                              "one Set at a time.");
    co_await std::move(telling);
    co_return;
  }
  const std::string sourceSetId = *oldSets.begin();

  // 3. The destination.
  auto listing = sets.listSets();
  const std::vector<SetManager::DataSet> allSets = co_await std::move(listing);
  std::vector<SetManager::DataSet> offered;
  for (const SetManager::DataSet& set : allSets)
    if (set.id != sourceSetId) offered.push_back(set);
  // The temporary lock only tests whether the pane still exists and is released at once.
  if (!weak.lock()) co_return;
  if (offered.empty()) {
    auto telling = tellOfMove(alerts, Alert::Style::informational, "No other Sets",
                              "Create another Set in Settings \u2192 Sources to move Browser Clips.");
    co_await std::move(telling);
    co_return;
  }
  Alert chooser = makeAlert(Alert::Style::informational, "Move Browser Clips",
                            chooserText(candidates.clips.size(), candidates.others), {"Move", "Cancel"});
  chooser.choiceList = Alert::ChoiceList{"Destination Set", {}};
  // Entries are added in the order of `offered`, since the answer's index is used to look up that
  // vector, not `allSets`.
  for (const SetManager::DataSet& set : offered) chooser.choiceList->entries.push_back(setTitle(set));
  auto choosing = ask(alerts, std::move(chooser), AlertModality::window);
  const AlertAnswer chosen = co_await std::move(choosing);
  // Goes on only for "Move" with a valid choice: with two Sets offered, indexes 0 and 1 pass,
  // while 2 or no choice ends the run silently.
  if (chosen.buttonIndex != 0 || !chosen.choiceIndex || *chosen.choiceIndex >= offered.size()) co_return;
  const std::string destinationSetId = trimWhitespaceAndNewlines(offered[*chosen.choiceIndex].id);
  if (destinationSetId.empty()) co_return;
  // The id serves as the name if no offered Set matches the trimmed id.
  std::string destinationName = destinationSetId;
  for (const SetManager::DataSet& set : offered)
    if (set.id == destinationSetId) destinationName = setTitle(set);
  if (!weak.lock()) co_return;

  // 4. and 5. The AI decision, confirmed when it resets.
  const AILanguage destinationLanguage = LanguageSettings::language(destinationSetId, defaults);
  // Language, operational mode and automatic model are passed as source and destination pairs, in
  // that order. They are read after the destination is chosen, as they are stored per Set.
  const BrowserClipMoveAIPolicy::Decision decision = BrowserClipMoveAIPolicy::resolve(
      LanguageSettings::language(sourceSetId, defaults), destinationLanguage,
      AIOperationalModeSettings::mode(sourceSetId, defaults),
      AIOperationalModeSettings::mode(destinationSetId, defaults),
      RemoteModelOption::model(sourceSetId, RemoteModelSelection::automatic, defaults),
      RemoteModelOption::model(destinationSetId, RemoteModelSelection::automatic, defaults));
  const std::string destinationNamespace = std::string(kNamespacePrefix) + destinationSetId;
  if (decision.requiresReset()) {
    auto confirming =
        ask(alerts,
            makeAlert(Alert::Style::warning, "Move Browser Clips and reset AI data?",
                      std::string(*decision.resetStage == PipelineStage::summary ? kResetFromSummaryText
                                                                                 : kResetFromEmbeddingsText),
                      {"Move and Reset", "Cancel"}),
            AlertModality::application);
    const AlertAnswer confirmed = co_await std::move(confirming);
    // Anything but "Move and Reset" ends the run while nothing has been written or held.
    if (confirmed.buttonIndex != 0) co_return;
  }

  // 6. Before the write.
  std::optional<std::filesystem::path> clipFolder;
  std::function<asio::awaitable<void>()> stopLocalAI;
  if (!(self = weak.lock())) co_return;
  if (self->services_.clipsDirectory) {
    try {
      clipFolder = self->services_.clipsDirectory();
    } catch (const std::exception&) {
      // Then the destination's source is only looked up.
    }
  }
  // Copied out because it is called after `self` has been released, when the pane may already be
  // gone.
  stopLocalAI = self->services_.stopLocalAIForHold;
  self.reset();

  // 7. and 8.1. The transaction inside the hold.
  std::optional<MoveBrowserClipsDBResult> result;
  std::string failure;
  {
    // The block bounds the hold's life, so it has ended before any result alert waits for the
    // user.
    ManualSummaryHold hold(pipeline, mainExecutor);
    try {
      // The order counts: the pipeline is held first, then the local helper is stopped, then the
      // write begins. If raising or stopping throws, the transaction is never started.
      if (decision.requiresReset()) {
        auto raising = hold.raise();
        co_await std::move(raising);
        if (stopLocalAI) {
          auto stopping = stopLocalAI();
          co_await std::move(stopping);
        }
      }
      auto moving = database.performWriteThrowing([&database, destinationNamespace, destinationSetId,
                                                   clipFolder, clips = candidates.clips, decision] {
        return moveBrowserClipsTransaction(database, destinationNamespace, destinationSetId, clipFolder,
                                           clips, decision);
      });
      // A transaction under way commits whatever happens to the task: its result must not be lost.
      auto guarded = platform::ignoringCancellation(std::move(moving));
      result = co_await std::move(guarded);
    } catch (const std::exception& error) {
      // Only the text is kept, since C++ allows no `co_await` inside a handler; the alert follows
      // once the hold is lowered.
      failure = error.what();
    }
    // Reached after success and after a caught error alike; without a reset it does nothing.
    auto lowering = hold.lower();
    co_await std::move(lowering);
  }
  if (!result) {
    // A cancelled run ends without the failure alert, as does one whose pane is gone.
    auto checking = platform::isCancelled();
    const bool cancelled = co_await std::move(checking);
    if (cancelled || !weak.lock()) co_return;
    auto telling = tellOfMove(alerts, Alert::Style::warning, "Move failed", failure);
    co_await std::move(telling);
    co_return;
  }

  // Ends before any copying or notice. The steps below rely on `moved` having a first element.
  if (result->moved.empty()) {
    if (!weak.lock()) co_return;
    auto telling = tellOfMove(alerts, Alert::Style::informational, "No items moved",
                              result->skippedDuplicates >= 1
                                  ? "All selected Browser Clips already exist in the destination Set."
                                  : "No Browser Clips were moved.");
    co_await std::move(telling);
    co_return;
  }

  // 8.4. The safety copies, also when the pane is gone or the task cancelled: the moved clips' old
  // copies would otherwise stay behind in the old Set's folder.
  auto copying =
      moveBrowserClipSafetyCopies(result->moved, destinationSetId, database, !decision.requiresReset(),
                                  std::string(rawValue(destinationLanguage)));
  // Runs on the safety executor while this coroutine waits, because the number of failed file
  // operations goes into the report.
  auto copyingThere = platform::awaitOn(safetyExecutor, std::move(copying));
  auto copyingGuarded = platform::detachedFromCancellation(std::move(copyingThere));
  const MoveBrowserClipsSafetyResult safety = co_await std::move(copyingGuarded);

  // 8.5 to 8.8. Told to the pane.
  if (!(self = weak.lock())) co_return;
  // Selection and table rows are cleared before the notice is posted, so its receivers do not
  // start from a selection of clips that have just moved.
  if (self->services_.selectionModel != nullptr)
    self->services_.selectionModel->clear(SelectionModelTrigger::programmatic);
  if (self->services_.deselectAllRows) self->services_.deselectAllRows();
  ItemsMutatedEvent event;
  event.sourceNamespace = currentSetId.empty() ? std::string(kNoticeNamespaceWithoutSet)
                                               : std::string(kNamespacePrefix) + currentSetId;
  event.setId = currentSetId;
  event.reason = ItemsMutationReason::manual;
  // Counts the moved clips only; skipped duplicates did not change.
  event.changedCount = static_cast<std::int64_t>(result->moved.size());
  event.requiresSnapshotReload = true;
  postItemsMutated(event, *self->services_.notificationCenter);
  if (self->services_.searchController != nullptr) self->services_.searchController->rerunCommittedQuery();
  self.reset();

  auto reporting = ask(alerts,
                       makeAlert(Alert::Style::informational,
                                 "Moved " + std::to_string(result->moved.size()) +
                                     " Browser Clip item(s) to " + destinationName + ".",
                                 resultText(*result, safety), {"Show in " + destinationName, "OK"}),
                       AlertModality::application);
  const AlertAnswer shown = co_await std::move(reporting);
  if (shown.buttonIndex != 0) co_return;

  // 9. Show in the destination.
  SetSwitchAwaiter* awaiter = nullptr;
  // Locked afresh because the report may have stayed open for a long time and the pane may have
  // closed meanwhile.
  if (!(self = weak.lock())) co_return;
  if (UIModeController* modes = self->services_.uiModeController) {
    modes->exitChatRetrieval(UIModeTrigger::programmatic);
    modes->exitSummaryView(UIModeTrigger::programmatic);
    modes->exitHelpDocs(UIModeTrigger::programmatic);
  }
  if (self->services_.searchController != nullptr) self->services_.searchController->clear(true);
  if (self->services_.selectionModel != nullptr)
    self->services_.selectionModel->clear(SelectionModelTrigger::programmatic);
  awaiter = self->services_.setSwitchAwaiter;
  self.reset();
  auto switching = sets.switchToSet(destinationSetId);
  const std::uint64_t requestId = co_await std::move(switching);
  // The request id ties the wait to this very switch, limited to `kSetSwitchWait`, 10,000,000,000
  // ns or 10 seconds. Without an awaiter the run goes straight on to the selection.
  if (awaiter != nullptr) {
    auto waiting = awaiter->waitForCompletion(requestId, kSetSwitchWait);
    co_await std::move(waiting);
  }
  if (!(self = weak.lock())) co_return;
  // Selects the first moved clip, and only after the switch and its wait, since the clip now
  // belongs to the destination Set.
  if (self->services_.selectionModel != nullptr)
    self->services_.selectionModel->setSelection(TimelineSelection::item(result->moved.front().itemId),
                                                 SelectionModelTrigger::programmatic);
}

}  // namespace quorvel
