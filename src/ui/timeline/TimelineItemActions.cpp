// The item commands of the timeline: deleting browser clips with their safety copies, starring,
// Quick Look and the developer menu's HTML re-extraction. Every task that awaits holds the
// controller weakly and ends quietly once the pane is gone.
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clips/BrowserClipsSafety.h"
#include "core/diagnostics/LogManager.h"
#include "core/shell/AlertPresenter.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SetManager.h"
#include "database/sources/SourceStore.h"
#include "maintenance/HTMLReextracting.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/Crypto.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "search/SearchController.h"
#include "ui/timeline/QuickLookPresenting.h"
#include "ui/timeline/TimelineViewController.h"

namespace quorvel {

namespace fs = std::filesystem;

// Stateless helpers behind the controller's commands at the end of the file. plan gathers what a
// deletion needs and confirmDelete carries it out; toggleStar and reextract are tasks of their
// own. They turn the weak pointer into a strong one only between awaits, so a suspended task does
// not keep the pane alive.
class TimelineItemActions {
 public:
  // Names one safety copy: the set picks the folder, the key the file name in it.
  struct SafetyTarget {
    std::string setId;
    std::string stableKey;
  };
  // Values copied out of the database before anything is deleted, because the notification is
  // built from them after the rows are gone.
  struct Entry {
    std::int64_t itemId = 0;
    std::string filepath;
    std::optional<std::string> itemNamespace;
    SafetyTarget safety;
  };
  // otherCount covers items that exist but belong to another source. Ids without an item or an
  // adapter appear in neither figure.
  struct DeletionPlan {
    std::vector<Entry> removable;
    std::int64_t otherCount = 0;
  };

  // Runs on a read queue.
  static DeletionPlan plan(SourcesDatabase& database, const std::vector<std::int64_t>& itemIds,
                           const std::string& currentSetId) {
    DeletionPlan plan;
    std::set<std::int64_t> seen;
    for (const std::int64_t id : itemIds) {
      // A repeated id counts once, so {5, 5, 7} cannot inflate the numbers in the question.
      if (!seen.insert(id).second) continue;
      const std::optional<Item> item = database.items().getItemById(id);
      if (!item) continue;
      const SourceAdapter* adapter = database.sources().adapter(*item);
      if (adapter == nullptr) continue;
      if (adapter->sourceType() != "chrome") {
        ++plan.otherCount;
        continue;
      }
      Entry entry;
      entry.itemId = id;
      entry.filepath = item->metadataString("filepath").value_or(item->displayName);
      if (std::optional<std::string> ns = item->metadataString("namespace")) {
        // A blank namespace is treated as none, which lets confirmDelete put the prefix and the
        // current set id in its place.
        std::string trimmed = trimWhitespaceAndNewlines(*ns);
        if (!trimmed.empty()) entry.itemNamespace = std::move(trimmed);
      }
      entry.safety.setId = database.items().getItemDataSetId(id).value_or(currentSetId);
      // The item's own id stands in when the metadata has no stable id. A key that is empty after
      // trimming makes removeSafetyCopies pass over the entry, though its row is still deleted.
      entry.safety.stableKey =
          trimWhitespaceAndNewlines(item->metadataString("stable_id").value_or(item->itemId));
      plan.removable.push_back(std::move(entry));
    }
    return plan;
  }

  // With 3 and 0 the question reads "Delete 3 items?"; with 3 and 2 it speaks of 3 Browser Clip
  // items and says that 2 others will be skipped.
  static std::string confirmationText(std::int64_t removable, std::int64_t others) {
    if (others == 0)
      return "Delete " + std::to_string(removable) + " item" + (removable == 1 ? "" : "s") +
             "? This cannot be undone.";
    return "Delete " + std::to_string(removable) + " Browser Clip items? (" + std::to_string(others) +
           " items from other sources cannot be removed and will be skipped.)";
  }

  // Off the main queue. A missing folder or file is no error; nothing is created.
  static void removeSafetyCopies(const std::vector<SafetyTarget>& targets) {
    for (const SafetyTarget& target : targets) {
      // Both halves are needed to name a file, so a target lacking one is skipped before any path
      // is built.
      if (target.setId.empty() || target.stableKey.empty()) continue;
      const std::optional<fs::path> folder = BrowserClipsSafety::safetyFolderURL(target.setId, false);
      if (!folder) continue;
      const std::string name = BrowserClipsSafety::safetyStableKey(target.stableKey) +
                               std::string(BrowserClipsSafety::kFileExtension);
      const fs::path file = *folder / name;
      std::error_code error;
      // symlink_status looks at the entry itself, so a link whose target is missing still counts
      // as present and is removed as a link.
      if (!fs::exists(fs::symlink_status(file, error))) continue;
      // remove also returns false when the file vanished after the check. Only a set error code
      // marks a real failure, which is logged while the loop goes on to the next target.
      if (!fs::remove(file, error) && error)
        LogError("Failed to delete Browser Clips safety file " + name + ": " + error.message(),
                 LogCategory::database);
    }
  }

  // Plans on a read queue, asks, shows the removal overlay, removes the safety copies, deletes the
  // rows and then announces it. Until the answer is in, a closed pane cancels the deletion. After
  // that the work runs to its end without the pane, and only the overlay and the refresh are left
  // out.
  static asio::awaitable<void> confirmDelete(std::weak_ptr<TimelineViewController> weak,
                                             std::vector<std::int64_t> itemIds) {
    std::shared_ptr<TimelineViewController> self = weak.lock();
    if (!self || itemIds.empty()) co_return;
    // Taken out of the controller now, since both pointers are used after the strong reference is
    // dropped. They must stay valid for as long as the task runs.
    SourcesDatabase* database = self->collaborators_.database;
    AlertPresenter* alerts = self->collaborators_.alerts;
    if (database == nullptr || alerts == nullptr) co_return;
    // This reference points into the controller and must not be used after self.reset() below, so
    // the set id and the executor are copied out first.
    const TimelineViewController::Collaborators& c = self->collaborators_;
    const std::string currentSetId = trimWhitespaceAndNewlines(
        SetManager::currentSetId(c.defaults != nullptr ? *c.defaults : platform::UserDefaults::standard()));
    // The background executor the pane's counts use.
    const asio::any_io_executor background =
        c.countExecutor.value_or(platform::GlobalQueue::shared().executor());
    // Outlives the controller.
    platform::NotificationCenter& center = self->center_;
    // Released before the first await, otherwise the waiting task would keep a closed pane's
    // controller alive.
    self.reset();

    auto reading = database->performRead(
        [database, itemIds, currentSetId] { return plan(*database, itemIds, currentSetId); });
    const DeletionPlan deletion = co_await std::move(reading);
    // A selection with nothing but items of other sources ends here without a question.
    if (deletion.removable.empty()) co_return;

    Alert confirmation{
        Alert::Style::warning,
        confirmationText(static_cast<std::int64_t>(deletion.removable.size()), deletion.otherCount),
        "",
        {"Delete", "Cancel"}};
    // The pane may have closed during the read, and then nobody is asked.
    if (!weak.lock()) co_return;
    auto asking = presentAwaitingChoice(*alerts, std::move(confirmation));
    const std::size_t choice = co_await std::move(asking);
    self = weak.lock();
    // Choice 0 is "Delete", the first button in the list above. Any other answer, or a pane that
    // closed while the question was open, leaves files and rows untouched.
    if (choice != 0 || !self) co_return;

    std::set<std::int64_t> ids;
    std::vector<SafetyTarget> targets;
    for (const Entry& entry : deletion.removable) {
      ids.insert(entry.itemId);
      targets.push_back(entry.safety);
    }
    // Ties the overlay's begin to the markAwaitingSnapshot call after the rows are deleted.
    const std::string operationId = platform::randomUuidString();
    self->itemRemovalOverlayTracker_.begin(ids, operationId);
    self->updateLoadingOverlayVisibility(std::nullopt);
    self.reset();

    // The lambda owns its copy of the targets. The rows are deleted only after this await, so the
    // files go first; a file that could not be removed is logged by removeSafetyCopies and does
    // not hold back its row.
    auto removing = platform::runOn(background, [targets] { removeSafetyCopies(targets); });
    co_await std::move(removing);
    std::vector<std::int64_t> ordered;
    for (const Entry& entry : deletion.removable) ordered.push_back(entry.itemId);
    // One write task takes the whole list, in the order of the plan.
    auto deleting = database->performWrite([database, ordered] {
      for (const std::int64_t id : ordered) database->items().deleteItem(id);
    });
    co_await std::move(deleting);

    // The rows are gone: whatever became of the pane, the rest of the program hears of it.
    nlohmann::json deleted = nlohmann::json::array();
    // An entry without its own namespace gets one built from the set id read at the start, even if
    // the current set has changed while the question was open.
    for (const Entry& entry : deletion.removable) {
      deleted.push_back({{"itemId", entry.itemId},
                         {"filepath", entry.filepath},
                         {"namespace", entry.itemNamespace.value_or(
                                           std::string(BrowserClipsSafety::kBrowserSourceNamespacePrefix) +
                                           currentSetId)}});
    }
    self = weak.lock();
    // Marked before the post and the refresh, so the overlay is already waiting for a snapshot
    // when the reload is asked for.
    if (self) self->itemRemovalOverlayTracker_.markAwaitingSnapshot(operationId);
    center.post(quorvelItemDeleted, nlohmann::json{{"deletedItems", std::move(deleted)}});
    if (self) refresh(*self);
  }

  // Shared by the deletion and the starring.
  static void refresh(TimelineViewController& self) {
    // No reload is triggered while the coordinator is still bootstrapping. The committed search
    // query is rerun either way.
    if (self.coordinator_ && !self.coordinator_->isBootstrappingState())
      self.coordinator_->triggerReload(true, false);
    if (self.collaborators_.searchController != nullptr)
      self.collaborators_.searchController->rerunCommittedQuery();
  }

  // Stars or unstars the ids in one write task and refreshes the pane if it still exists. The
  // caller must pass a database that is not null, as it is used here without a check.
  static asio::awaitable<void> toggleStar(std::weak_ptr<TimelineViewController> weak,
                                          SourcesDatabase* database, platform::Clock* clock,
                                          std::vector<std::int64_t> itemIds, bool target) {
    if (weak.expired()) co_return;
    auto writing = database->performWrite([database, clock, itemIds, target] {
      bool allWritten = true;
      // The write stands before &&, so one failure does not stop the remaining ids. The result is
      // true only when each of them was written.
      for (const std::int64_t id : itemIds)
        allWritten = database->items().setItemStarred(id, target, clock->wallNow()) && allWritten;
      return allWritten;
    });
    const bool written = co_await std::move(writing);
    if (const std::shared_ptr<TimelineViewController> self = weak.lock(); self && written) refresh(*self);
  }

  // Runs the re-extraction for one item and reports the outcome in an alert. If the pane closes
  // meanwhile, neither the notification nor the alert follows.
  static asio::awaitable<void> reextract(std::weak_ptr<TimelineViewController> weak, std::int64_t itemId) {
    std::shared_ptr<TimelineViewController> self = weak.lock();
    if (!self) co_return;
    // Without a configured re-extractor the shared unavailable one is called, so the code below
    // needs no null case.
    HTMLReextracting& reextractor = self->collaborators_.htmlReextractor != nullptr
                                        ? *self->collaborators_.htmlReextractor
                                        : HTMLReextracting::unavailable();
    self.reset();
    auto running = reextractor.reextractHTMLForItemIds({itemId});
    const HTMLReextractResult result = co_await std::move(running);
    self = weak.lock();
    if (!self) co_return;
    // Posted ahead of the alert and whatever the error says, since some content may have been
    // updated before a failure.
    if (result.updated > 0) self->center_.post(quorvelItemsMutated);
    const std::string item = "Item #" + std::to_string(itemId);
    Alert alert{Alert::Style::informational, "", "", {"OK"}};
    // The error is tested first: a result with both an error and updates is shown as failed.
    if (result.error) {
      alert.style = Alert::Style::warning;
      alert.title = "HTML re-extract failed";
      alert.message = item + "\nError: " + *result.error;
    } else if (result.updated < 1) {
      alert.title = "No HTML re-extract performed";
      alert.message = item + " is not eligible for HTML re-extraction.";
    } else {
      alert.title = "HTML re-extract complete";
      alert.message = item + "\nUpdated: " + std::to_string(result.updated) +
                      "\nSkipped: " + std::to_string(result.skipped) +
                      "\nFailed: " + std::to_string(result.failed);
    }
    AlertPresenter* alerts = self->collaborators_.alerts;
    if (alerts == nullptr) co_return;
    // A sheet on the pane's window when there is one, else application-modal.
    const bool inWindow = self->surface_ != nullptr && self->surface_->hasWindow();
    alerts->presentForAnswer(alert, inWindow ? AlertModality::window : AlertModality::application, nullptr);
  }
};

// weak_from_this gives an empty pointer unless a shared_ptr owns the controller, and the task
// would then end at once.
asio::awaitable<void> TimelineViewController::confirmDelete(std::vector<std::int64_t> itemIds) {
  return TimelineItemActions::confirmDelete(weak_from_this(), std::move(itemIds));
}

asio::awaitable<void> TimelineViewController::deleteSelectionFromItemMenu(std::vector<std::int64_t> itemIds) {
  // This function is no coroutine itself, so it needs an awaitable to return: the lambda's
  // finishes immediately. Interaction is checked at the call, not when the result is awaited.
  if (!isInteractionEnabled()) return []() -> asio::awaitable<void> { co_return; }();
  return confirmDelete(std::move(itemIds));
}

void TimelineViewController::toggleStar(const std::vector<std::int64_t>& itemIds, bool target) {
  // The task dereferences the database unchecked, so null has to be stopped here.
  if (itemIds.empty() || collaborators_.database == nullptr) return;
  startDetached(
      TimelineItemActions::toggleStar(weak_from_this(), collaborators_.database, &clock_, itemIds, target));
}

void TimelineViewController::toggleStarSelectionFromItemMenu() {
  if (isInteractionEnabled() && coordinator_) coordinator_->toggleStarForSelected();
}

// The selection is read before the panel is asked, so without a selected item nothing opens or
// closes.
void TimelineViewController::toggleQuickLookFromItemMenu() {
  if (!isInteractionEnabled() || !coordinator_ || collaborators_.quickLook == nullptr) return;
  const std::optional<std::int64_t> itemId = coordinator_->selectedItemId();
  if (!itemId) return;
  if (collaborators_.quickLook->isShowing())
    collaborators_.quickLook->close();
  else
    collaborators_.quickLook->show(*itemId);
}

void TimelineViewController::triggerQuickLook(std::int64_t itemId) {
  LogInfo("Chat retrieval mode: QuickLook stub for item " + std::to_string(itemId), LogCategory::timeline);
}

void TimelineViewController::reextractHTMLForSelectedItemFromDeveloperMenu() {
  if (!isInteractionEnabled()) return;
  const std::optional<TimelineSelection>& selection = collaborators_.selectionModel->selection();
  // Only a selection of the Item kind goes on; no selection, or another kind, ends the command
  // quietly.
  const TimelineSelection::Item* item = selection ? selection->as<TimelineSelection::Item>() : nullptr;
  if (item == nullptr) return;
  startDetached(TimelineItemActions::reextract(weak_from_this(), item->itemId));
}

}  // namespace quorvel
