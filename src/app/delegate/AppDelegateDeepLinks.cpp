// The delegate's deep links. Links that arrive before the launch wait as they came; from the launch
// on each is read on arrival, and a malformed one's alert is awaited before the next is read. The
// accepted requests run one at a time, each as one task on the main queue; every alert a request
// shows is awaited, so an open alert holds the queue, and every way out of a request starts the
// next one.
#include <chrono>
#include <cstddef>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <nlohmann/json.hpp>

#include "app/deeplinks/DeepLinkRequest.h"
#include "app/deeplinks/DeepLinkVault.h"
#include "app/delegate/AppDelegate.h"
#include "app/window/MainWindowController.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "database/sources/SourceStore.h"
#include "knowledge/SelectionModel.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "search/SearchController.h"
#include "sources/SourceChange.h"
#include "ui/UIModeController.h"

namespace quorvel {

namespace {

// Hydration is polled, not observed: at most this many pauses, after which the request runs anyway.
constexpr int kReadinessPolls = 30;
// Thirty pauses of 100 ms make the wait about three seconds at most.
constexpr std::chrono::milliseconds kReadinessPollInterval{100};

constexpr std::string_view kSwitchButton = "Switch";
constexpr std::string_view kPreserveContextKey = "preserveContext";

using Weak = std::weak_ptr<AppDelegate*>;

// The error's message becomes the alert's title and its detail the body. There is only an OK
// button, so callers wait for the alert to close and ignore the choice.
Alert errorAlert(const DeepLinkError& error) {
  return Alert{Alert::Style::warning,
               std::string(error.message),
               std::string(error.detail),
               {std::string(AppDelegate::kOKButton)}};
}

// A Set's name as stored when it is not blank, else its id.
std::string shownSetName(const std::optional<std::string>& name, const std::string& setId) {
  // A name that passes the test is shown untrimmed; trimming only decides whether it counts as
  // blank.
  return name && !isBlank(*name) ? *name : setId;
}

// What an item link finds: the item's row id, and the id and name of its source's Set.
struct LinkedItem {
  // Empty when no item was found, or when the one found has no row id; openItem reports both as an
  // error.
  std::optional<std::int64_t> itemId;
  // May be empty although the item was found; openItem then skips the Set check.
  std::optional<std::string> setId;
  // Looked up only when there is a Set id, and shown only in the question about switching.
  std::optional<std::string> setName;
  // No item has the UUID, and the one that had it is gone.
  bool retired = false;
};

}  // namespace

// The steps of one request. Each step holds the delegate weakly and looks for it again after every
// wait: a step that finds it gone ends there.
class AppDelegate::DeepLinkRun {
 public:
  // The epoch is the value of deepLinkEpoch_ at the moment the task was started. The task hands it
  // back when it finishes, which lets the delegate tell a current task from one that was
  // discarded.
  static asio::awaitable<void> run(Weak weak, DeepLinkRequest request, std::uint64_t epoch);
  static asio::awaitable<void> presentMalformedLinkAlert(Weak weak, std::uint64_t epoch);

 private:
  // True once the sources are hydrated or the polls are used up; false only when the delegate is
  // gone.
  static asio::awaitable<bool> ensureAppReadyForDeepLink(Weak weak);
  static asio::awaitable<void> handle(Weak weak, DeepLinkRequest request);
  static asio::awaitable<void> openItem(Weak weak, DeepLinkItemRequest request);
  static asio::awaitable<void> openVaultFile(Weak weak, DeepLinkObsidianOpenRequest request);
  static asio::awaitable<void> openChatSession(Weak weak, DeepLinkChatSessionRequest request);
  static asio::awaitable<void> startChatWithAllItems(Weak weak);
  static asio::awaitable<void> search(Weak weak, DeepLinkSearchRequest request);
  // Takes a plain reference because it never waits, so the delegate cannot go away halfway through
  // a suspension. The same holds for the void helpers below; a wait added to one of them would
  // call for the weak handle.
  static void applyReview(AppDelegate& self);
  static asio::awaitable<void> applyDeepLinkSelection(Weak weak, std::int64_t itemId,
                                                      std::optional<SidebarTab> tab, bool startNewChat);
  // Asks whether to switch to the Set; on "Switch" switches and waits for the switch (its outcome
  // is not looked at). True when the request goes on.
  static asio::awaitable<bool> offerSetSwitch(Weak weak, std::string setId, std::string message,
                                              std::string_view detail);
  static asio::awaitable<void> presentDeepLinkError(Weak weak, DeepLinkError error);

  static void bringMainWindowForward(AppDelegate& self);
  static void leaveTimelineModes(AppDelegate& self);
  static void endSearchAndClearSelection(AppDelegate& self);
  static std::string currentSetId(const AppDelegate& self);
};

// ---- Arrival and the queue ------------------------------------------------------------------------

void AppDelegate::applicationOpenURLs(const std::vector<Url>& urls) {
  // No lock guards the link queues and task slots, so they depend on being touched from the main
  // queue.
  assertOnMainQueue("application(_:open:)");
  // Links from before the launch are only collected here, unparsed; drainQueuedLaunchDeepLinks
  // later passes them on in the same order.
  if (didStartNormalApplication_) {
    enqueueDeepLinks(urls);
    return;
  }
  queuedLaunchDeepLinkURLs_.insert(queuedLaunchDeepLinkURLs_.end(), urls.begin(), urls.end());
}

void AppDelegate::enqueueDeepLinks(const std::vector<Url>& urls) {
  if (urls.empty()) return;
  // New links go behind those still waiting for an alert to close, which keeps the order of
  // arrival across batches.
  arrivedDeepLinkURLs_.insert(arrivedDeepLinkURLs_.end(), urls.begin(), urls.end());
  readArrivedDeepLinks();
}

// Sorts arrived links from the front: a readable one becomes a pending request, one of another
// scheme is dropped, and a malformed one opens its alert and ends the loop. Given valid,
// malformed, valid, the first is queued, the alert goes up, and the third is read by
// finishMalformedDeepLinkAlert. The first starts only after the alert has closed, because
// processPendingDeepLink holds back until then.
void AppDelegate::readArrivedDeepLinks() {
  // Links behind an open malformed-link alert are read once it has closed.
  if (malformedDeepLinkAlertTask_) return;
  while (!arrivedDeepLinkURLs_.empty()) {
    const Url url = std::move(arrivedDeepLinkURLs_.front());
    // Removed before it is judged, so a malformed link is not met again when reading resumes.
    arrivedDeepLinkURLs_.erase(arrivedDeepLinkURLs_.begin());
    if (std::optional<DeepLinkRequest> parsed = deepLinkRequest(url)) {
      // Stored as a function and not as a coroutine because the epoch is only known when the
      // request starts. run takes its arguments by value, so the coroutine has its own copy of the
      // request and outlives this function object, which processPendingDeepLink destroys right
      // after starting it.
      pendingDeepLinks_.push_back(
          [weak = std::weak_ptr<AppDelegate*>(liveness_), request = std::move(*parsed)](std::uint64_t epoch) {
            return DeepLinkRun::run(weak, request, epoch);
          });
      continue;
    }
    // Links of other schemes are not ours to judge.
    if (!isDeepLinkScheme(url)) continue;
    // A set task here is what stops further reading and holds back new requests; a request that is
    // already running goes on.
    malformedDeepLinkAlertTask_ = platform::coSpawn(
        mainQueue_->executor(),
        DeepLinkRun::presentMalformedLinkAlert(std::weak_ptr<AppDelegate*>(liveness_), deepLinkEpoch_));
    return;
  }
  processPendingDeepLink();
}

// Called as the alert's coroutine ends. With an old epoch, a discard has already emptied the slot,
// and a task now in it belongs to a newer link and must stay.
void AppDelegate::finishMalformedDeepLinkAlert(std::uint64_t epoch) {
  if (epoch != deepLinkEpoch_) return;
  malformedDeepLinkAlertTask_.reset();
  readArrivedDeepLinks();
}

void AppDelegate::drainQueuedLaunchDeepLinks() {
  // Taken out before being passed on. A moved-from vector has no guaranteed content, hence the
  // explicit clear.
  std::vector<Url> taken = std::move(queuedLaunchDeepLinkURLs_);
  queuedLaunchDeepLinkURLs_.clear();
  if (!taken.empty()) enqueueDeepLinks(taken);
  // Requests read while the launch was still building the environment start now as well.
  processPendingDeepLink();
}

// The one gate through which requests start. It needs the environment, no running request, no open
// malformed-link alert and something queued, and otherwise does nothing. Callers can therefore
// call it whenever one of these may have changed, without testing them first.
void AppDelegate::processPendingDeepLink() {
  if (!environment_ || deepLinkTask_ || malformedDeepLinkAlertTask_ || pendingDeepLinks_.empty()) return;
  std::function<asio::awaitable<void>(std::uint64_t)> run = std::move(pendingDeepLinks_.front());
  // Off the queue before it starts, so finishDeepLinkTask finds the next request at the front.
  pendingDeepLinks_.erase(pendingDeepLinks_.begin());
  deepLinkTask_ = platform::coSpawn(mainQueue_->executor(), run(deepLinkEpoch_));
}

// Frees the slot and starts the next request, which is how the queue empties itself one by one. A
// task from before a discard is ignored, or it would clear the slot of its successor and let two
// requests run side by side.
void AppDelegate::finishDeepLinkTask(std::uint64_t epoch) {
  if (epoch != deepLinkEpoch_) return;
  deepLinkTask_.reset();
  processPendingDeepLink();
}

// Drops every waiting link and request and cancels what is running. The epoch is raised because a
// cancelled task can still reach its finish call later: one started under epoch 4 then finds 5 and
// changes nothing.
void AppDelegate::discardQueuedDeepLinks() {
  ++deepLinkEpoch_;
  queuedLaunchDeepLinkURLs_.clear();
  arrivedDeepLinkURLs_.clear();
  pendingDeepLinks_.clear();
  // The slot is freed at once, without waiting for the cancelled coroutine to end, so a link that
  // arrives next is not held up by it.
  if (deepLinkTask_) deepLinkTask_->cancel();
  deepLinkTask_.reset();
  if (malformedDeepLinkAlertTask_) malformedDeepLinkAlertTask_->cancel();
  malformedDeepLinkAlertTask_.reset();
}

// ---- One request ----------------------------------------------------------------------------------

asio::awaitable<void> AppDelegate::DeepLinkRun::run(Weak weak, DeepLinkRequest request, std::uint64_t epoch) {
  try {
    // A task may begin inside the call that starts it; beginning in a later job lets the caller
    // store the task before the request can end and clear it.
    co_await platform::yieldNow();
    if (!liveDelegate(weak)) co_return;
    auto ready = ensureAppReadyForDeepLink(weak);
    // False means that the delegate is gone, so the request is dropped without an alert.
    if (co_await std::move(ready)) {
      auto handling = handle(weak, std::move(request));
      co_await std::move(handling);
    }
  } catch (const std::system_error& error) {
    // A discard cancels the task; anything else that failed ends this request only.
    if (error.code() != asio::error::operation_aborted) {
      LogError("Deep link request failed: " + describeException(std::current_exception()),
               LogCategory::error);
    }
  } catch (const std::exception&) {
    LogError("Deep link request failed: " + describeException(std::current_exception()), LogCategory::error);
  }
  // Reached after success, a caught failure and a cancellation alike. An exception that skipped
  // this call would leave deepLinkTask_ set, and no later request would start.
  if (AppDelegate* self = liveDelegate(weak)) self->finishDeepLinkTask(epoch);
}

asio::awaitable<void> AppDelegate::DeepLinkRun::presentMalformedLinkAlert(Weak weak, std::uint64_t epoch) {
  // As for a request: the caller stores the task first.
  co_await platform::yieldNow();
  AppDelegate* self = liveDelegate(weak);
  if (self == nullptr) co_return;
  // Without a presenter the malformed link is passed over, but the finish call below still runs so
  // that the links behind it are read.
  if (AlertPresenter* presenter = self->options_.alertPresenter) {
    auto shown = presentAwaitingChoice(*presenter, errorAlert(DeepLinkError::malformed()));
    co_await std::move(shown);
  }
  if (AppDelegate* again = liveDelegate(weak)) again->finishMalformedDeepLinkAlert(epoch);
}

asio::awaitable<bool> AppDelegate::DeepLinkRun::ensureAppReadyForDeepLink(Weak weak) {
  AppDelegate* self = liveDelegate(weak);
  if (self == nullptr) co_return false;
  // Done before the polling, so the window is already in front while the sources hydrate.
  bringMainWindowForward(*self);
  platform::Clock& clock = *self->clock_;
  for (int pauses = 0;; ++pauses) {
    self = liveDelegate(weak);
    if (self == nullptr) co_return false;
    // The count is tested first, so after the last pause the answer is true whatever the sources
    // say. Sources that are ready at the start cost no pause; sources ready after 250 ms are
    // noticed at the check after the third pause, near 300 ms.
    if (pauses == kReadinessPolls || self->environment_->sourcesCoordinator().hasHydratedActiveSources()) {
      co_return true;
    }
    auto pause = clock.sleep(kReadinessPollInterval);
    co_await std::move(pause);
  }
}

// Picks the step by the alternative the request holds and awaits it, so run does not finish the
// request early. The last branch takes whatever is left, which is the review request; a new
// alternative without a branch of its own would also end up there.
asio::awaitable<void> AppDelegate::DeepLinkRun::handle(Weak weak, DeepLinkRequest request) {
  if (auto* item = std::get_if<DeepLinkItemRequest>(&request)) {
    auto opening = openItem(weak, std::move(*item));
    co_await std::move(opening);
  } else if (auto* vault = std::get_if<DeepLinkObsidianOpenRequest>(&request)) {
    auto opening = openVaultFile(weak, std::move(*vault));
    co_await std::move(opening);
  } else if (auto* chat = std::get_if<DeepLinkChatSessionRequest>(&request)) {
    auto opening = openChatSession(weak, std::move(*chat));
    co_await std::move(opening);
  } else if (std::holds_alternative<DeepLinkChatAllItemsRequest>(request)) {
    auto starting = startChatWithAllItems(weak);
    co_await std::move(starting);
  } else if (auto* query = std::get_if<DeepLinkSearchRequest>(&request)) {
    auto searching = search(weak, std::move(*query));
    co_await std::move(searching);
  } else if (AppDelegate* self = liveDelegate(weak)) {
    applyReview(*self);
  }
}

// ---- Items ----------------------------------------------------------------------------------------

asio::awaitable<void> AppDelegate::DeepLinkRun::openItem(Weak weak, DeepLinkItemRequest request) {
  AppDelegate* self = liveDelegate(weak);
  if (self == nullptr) co_return;
  // One read fetches all that the link needs: the item by UUID or alias, whether a missing UUID
  // was retired, and the Set's id and name. The closure owns its copy of the UUID, and the answer
  // is returned by value.
  auto read = self->database().performRead([uuid = request.uuid](SourcesDatabase& database) {
    LinkedItem linked;
    const std::optional<Item> item = database.items().getItemByStableUUIDOrAlias(uuid);
    if (!item || !item->id) {
      // Asked only after a miss, so that the alert can tell an item that is gone from one that was
      // not found at all.
      linked.retired = database.items().isStableUUIDRetired(uuid);
      return linked;
    }
    linked.itemId = item->id;
    linked.setId = database.items().getItemDataSetId(*item->id);
    if (linked.setId) linked.setName = database.sources().getDataSetName(*linked.setId);
    return linked;
  });
  const LinkedItem linked = co_await std::move(read);
  if (!linked.itemId) {
    auto presenting = presentDeepLinkError(
        weak, linked.retired ? DeepLinkError::itemRetired() : DeepLinkError::itemNotFound());
    co_await std::move(presenting);
    co_return;
  }
  self = liveDelegate(weak);
  if (self == nullptr) co_return;
  const std::string itemSetId = trimWhitespaceAndNewlines(linked.setId.value_or(""));
  // Both ids are trimmed before they are compared; otherwise " work" and "work" would bring up a
  // question about switching to the current Set. An item without a Set skips the question.
  if (!itemSetId.empty() && itemSetId != currentSetId(*self)) {
    auto offer = offerSetSwitch(weak, itemSetId,
                                "This item is in Set '" + shownSetName(linked.setName, itemSetId) + "'.",
                                "Switch to access it.");
    // Cancel, a missing presenter and a vanished delegate all end the request here, without an
    // error alert and with the selection untouched.
    if (!co_await std::move(offer)) co_return;
  }
  auto selecting = applyDeepLinkSelection(weak, *linked.itemId, request.tab, request.startNewChat);
  co_await std::move(selecting);
}

// Last step of both item and vault links: selects the item, brings the window forward, opens the
// wanted tab and, if asked, starts a new chat.
asio::awaitable<void> AppDelegate::DeepLinkRun::applyDeepLinkSelection(Weak weak, std::int64_t itemId,
                                                                       std::optional<SidebarTab> tab,
                                                                       bool startNewChat) {
  AppDelegate* self = liveDelegate(weak);
  if (self == nullptr) co_return;
  self->environment_->selectionModel().setSelection(TimelineSelection::item(itemId),
                                                    SelectionModelTrigger::programmatic);
  bringMainWindowForward(*self);
  // May be null. The selection is made and the new-chat notification still posted; only the tab
  // changes are skipped.
  MainWindowController* controller = self->windowController();
  if (tab && controller != nullptr) controller->openTransientSidebarTab(*tab);
  if (!startNewChat) co_return;
  // Opened after the requested tab, so a link asking for both the summary and a new chat ends on
  // the chat tab.
  if (controller != nullptr) controller->openTransientSidebarTab(SidebarTab::chat);
  // Lets the chat tab settle before it is asked for a new chat.
  co_await platform::yieldNow();
  if (AppDelegate* again = liveDelegate(weak)) again->center_->post(quorvelStartNewChat);
}

asio::awaitable<void> AppDelegate::DeepLinkRun::openVaultFile(Weak weak,
                                                              DeepLinkObsidianOpenRequest request) {
  AppDelegate* self = liveDelegate(weak);
  if (self == nullptr) co_return;
  const std::string normalizedVault = normalizePathForComparison(request.vaultPath);
  // The resolver gets the vault path both as it came and in its normalized form.
  auto resolving =
      self->database().performRead([vault = request.vaultPath, normalizedVault](SourcesDatabase& database) {
        return resolveObsidianSourceMatch(database, vault, normalizedVault);
      });
  const std::optional<ObsidianSourceMatch> match = co_await std::move(resolving);
  std::optional<DeepLinkError> failure;
  // The order matters: the match must exist before its fields are read, and an inactive vault is
  // reported as such even if the file also lies outside it. The file is checked against the folder
  // of the matched source, not against the vault path in the link.
  if (!match) {
    failure = DeepLinkError::vaultNotFound();
  } else if (!match->isActive) {
    failure = DeepLinkError::vaultInactive();
  } else if (!isFileInsideFolder(request.filePath, match->sourceNamespace)) {
    failure = DeepLinkError::fileOutsideVault();
  }
  if (failure) {
    auto presenting = presentDeepLinkError(weak, *failure);
    co_await std::move(presenting);
    co_return;
  }
  // A vault link without a tab opens the summary, while an item link without one leaves the
  // sidebar as it is.
  const SidebarTab tab = request.tab.value_or(SidebarTab::summary);

  // The file is ingested or refreshed first, whether or not the vault's watcher has seen it.
  self = liveDelegate(weak);
  if (self == nullptr) co_return;
  SourceChange change;
  // Reported as modified whether the file is new or already known, and stamped with the current
  // wall time from the delegate's clock.
  change.type = SourceChangeType::modified();
  change.path = request.filePath;
  change.timestamp = self->clock_->wallNow();
  std::vector<SourceChange> changes{std::move(change)};
  auto processing = self->environment_->sourcesCoordinator().processFileChanges(
      std::move(changes), match->sourceNamespace, std::nullopt);
  // Awaited before the look-up below, so that an item added by this call can be found.
  co_await std::move(processing);

  self = liveDelegate(weak);
  if (self == nullptr) co_return;
  const std::string stableId = generateStableItemId(request.filePath);
  auto lookup =
      self->database().performRead([stableId, sourceId = match->sourceId, filePath = request.filePath](
                                       SourcesDatabase& database) -> std::optional<std::int64_t> {
        // The stable id within the matched source is tried first, then the bare file path. A hit
        // without a row id counts as a miss, and when both miss the user is told that the file is
        // not indexed.
        const std::optional<Item> byStableId = database.items().getItemByStableId(stableId, sourceId);
        if (byStableId && byStableId->id) return byStableId->id;
        const std::optional<Note> byPath = database.items().getItemByFilepath(filePath);
        if (byPath && byPath->id) return byPath->id;
        return std::nullopt;
      });
  const std::optional<std::int64_t> itemId = co_await std::move(lookup);
  if (!itemId) {
    auto presenting = presentDeepLinkError(weak, DeepLinkError::vaultFileNotIndexed());
    co_await std::move(presenting);
    co_return;
  }
  // Vault links make no Set check.
  auto selecting = applyDeepLinkSelection(weak, *itemId, tab, request.startNewChat);
  co_await std::move(selecting);
}

// ---- Chats, search and review ---------------------------------------------------------------------

asio::awaitable<void> AppDelegate::DeepLinkRun::openChatSession(Weak weak,
                                                                DeepLinkChatSessionRequest request) {
  AppDelegate* self = liveDelegate(weak);
  if (self == nullptr) co_return;
  auto read = self->database().performRead([sessionId = request.sessionId](SourcesDatabase& database) {
    return database.knowledge().chat().getChatSessionLocation(sessionId);
  });
  const std::optional<ChatStore::ChatSessionLocation> location = co_await std::move(read);
  // Settled before the Set is considered, so the user is not asked to switch Sets for a chat that
  // does not exist.
  if (!location) {
    auto presenting = presentDeepLinkError(weak, DeepLinkError::chatNotFound());
    co_await std::move(presenting);
    co_return;
  }
  self = liveDelegate(weak);
  if (self == nullptr) co_return;
  // The session's own Set wins; the link's hint only speaks for a session without one.
  std::optional<std::string> targetSetId = request.setIdHint;
  // With a hint of "A", a session stored under " B " gives "B", and one with a blank Set gives
  // "A". With neither, no target is left and the chat opens without a question.
  if (location->setId && !isBlank(*location->setId))
    targetSetId = trimWhitespaceAndNewlines(*location->setId);
  if (targetSetId && *targetSetId != currentSetId(*self)) {
    auto offer = offerSetSwitch(
        weak, *targetSetId, "This chat is in Set '" + shownSetName(location->setName, *targetSetId) + "'.",
        "Switch to open it.");
    if (!co_await std::move(offer)) co_return;
  }

  self = liveDelegate(weak);
  if (self == nullptr) co_return;
  bringMainWindowForward(*self);
  MainWindowController* controller = self->windowController();
  // The chat can only be loaded through the window controller, so its absence is reported here;
  // the item and search requests go on without one.
  if (controller == nullptr) {
    auto presenting = presentDeepLinkError(weak, DeepLinkError::chatUnavailable());
    co_await std::move(presenting);
    co_return;
  }
  auto loading = controller->loadChatSessionFromDeepLink(request.sessionId);
  // Loading can still fail although the location was found above; the user then gets the same
  // alert as for an unknown chat.
  if (!co_await std::move(loading)) {
    auto presenting = presentDeepLinkError(weak, DeepLinkError::chatNotFound());
    co_await std::move(presenting);
  }
}

asio::awaitable<void> AppDelegate::DeepLinkRun::startChatWithAllItems(Weak weak) {
  AppDelegate* self = liveDelegate(weak);
  if (self == nullptr) co_return;
  bringMainWindowForward(*self);
  // Modes, search and selection are reset before the chat is started, so that it does not begin
  // with what the user last had open or selected.
  leaveTimelineModes(*self);
  endSearchAndClearSelection(*self);
  if (MainWindowController* controller = self->windowController()) {
    auto starting = controller->startChatWithAllItemsFromDeepLink();
    co_await std::move(starting);
    co_return;
  }
  // Stands in when there is no window controller. The payload says false for preserveContext,
  // whereas applyDeepLinkSelection posts the same notification without a payload.
  self->center_->post(quorvelStartNewChat, nlohmann::json{{std::string(kPreserveContextKey), false}});
}

asio::awaitable<void> AppDelegate::DeepLinkRun::search(Weak weak, DeepLinkSearchRequest request) {
  AppDelegate* self = liveDelegate(weak);
  if (self == nullptr) co_return;
  bringMainWindowForward(*self);
  leaveTimelineModes(*self);
  AppEnvironment& environment = *self->environment_;
  SearchController& searchController = environment.searchController();
  // Namespaces and scope are set before the draft is committed, so the new query runs with both in
  // place.
  searchController.setActiveNamespaces(environment.sourcesCoordinator().activeSourceList());
  // Without a scope in the link, the one already selected stays. The old committed query is not
  // rerun under the new scope because the link's own query is committed just below.
  if (request.scope) searchController.applyProgrammaticScope(*request.scope, /*rerunCommittedQuery=*/false);
  // The draft takes the scope selected at this moment.
  searchController.updateDraft(request.query);
  searchController.commitDraft();
  co_await platform::yieldNow();
  // Focus is asked for after a yield, once the commit has returned, and only if the delegate is
  // still there.
  if (AppDelegate* again = liveDelegate(weak)) again->center_->post(quorvelFocusSearch);
}

// Shows the summary for review and ends onboarding if it was still open. The old flag is read
// before it is set, so the completion notification goes out only from the request that changed it;
// a second review link posts nothing.
void AppDelegate::DeepLinkRun::applyReview(AppDelegate& self) {
  const bool wasCompleted = self.defaults_->boolean(kOnboardingCompletedKey);
  if (!wasCompleted) self.defaults_->setBool(kOnboardingCompletedKey, true);
  if (self.options_.dismissOnboardingIfPresented) self.options_.dismissOnboardingIfPresented();
  bringMainWindowForward(self);
  leaveTimelineModes(self);
  endSearchAndClearSelection(self);
  if (MainWindowController* controller = self.windowController()) {
    controller->openTransientSidebarTab(SidebarTab::summary);
  }
  // Posted last, when onboarding is dismissed and the window, modes and sidebar are already in
  // their final state.
  if (!wasCompleted) self.center_->post(quorvelOnboardingCompleted);
}

// ---- Shared steps ---------------------------------------------------------------------------------

asio::awaitable<bool> AppDelegate::DeepLinkRun::offerSetSwitch(Weak weak, std::string setId,
                                                               std::string message, std::string_view detail) {
  AppDelegate* self = liveDelegate(weak);
  if (self == nullptr) co_return false;
  // Without a way to ask, the request does not switch Sets on its own.
  AlertPresenter* presenter = self->options_.alertPresenter;
  if (presenter == nullptr) co_return false;
  Alert question{Alert::Style::informational,
                 std::move(message),
                 std::string(detail),
                 {std::string(kSwitchButton), std::string(AppDelegate::kCancelButton)}};
  auto asking = presentAwaitingChoice(*presenter, std::move(question));
  const std::size_t choice = co_await std::move(asking);
  self = liveDelegate(weak);
  // Index 0 is the Switch button; any other choice ends the request with the current Set kept.
  if (self == nullptr || choice != 0) co_return false;

  auto switching = self->options_.setManager().switchToSet(setId);
  // The id names this particular switch, so the wait below is for this one and not for another
  // that may be under way.
  const std::uint64_t requestId = co_await std::move(switching);
  self = liveDelegate(weak);
  if (self == nullptr) co_return false;
  // A switch that does not finish in time does not stop the request.
  auto waiting = self->options_.waitForSetSwitch ? self->options_.waitForSetSwitch(requestId)
                                                 : SetSwitchAwaiter::shared().waitForCompletion(
                                                       requestId, SetSwitchAwaiter::kStandardTimeout);
  co_await std::move(waiting);
  // True says only that the delegate is still there, not that the switch is complete.
  co_return liveDelegate(weak) != nullptr;
}

// Returns once the alert has been closed, or at once when there is no presenter. Callers await it
// before they end, which keeps the next request from starting behind an open alert.
asio::awaitable<void> AppDelegate::DeepLinkRun::presentDeepLinkError(Weak weak, DeepLinkError error) {
  AppDelegate* self = liveDelegate(weak);
  if (self == nullptr || self->options_.alertPresenter == nullptr) co_return;
  auto presenting = presentAwaitingChoice(*self->options_.alertPresenter, errorAlert(error));
  co_await std::move(presenting);
}

// Either half may be missing: the window is shown only if its controller exists, and the
// application is activated only if a hook was given.
void AppDelegate::DeepLinkRun::bringMainWindowForward(AppDelegate& self) {
  if (self.mainWindowController_) self.mainWindowController_->showWindow();
  if (self.options_.activateApplication) self.options_.activateApplication();
}

void AppDelegate::DeepLinkRun::leaveTimelineModes(AppDelegate& self) {
  // Dereferenced without a test because processPendingDeepLink starts no request before the
  // environment exists.
  UIModeController& modes = self.environment_->uiModeController();
  modes.exitChatRetrieval(UIModeTrigger::programmatic);
  modes.exitSummaryView(UIModeTrigger::programmatic);
  modes.exitHelpDocs(UIModeTrigger::programmatic);
}

void AppDelegate::DeepLinkRun::endSearchAndClearSelection(AppDelegate& self) {
  // Resetting the draft also drops text that was typed but not yet searched for.
  self.environment_->searchController().clear(/*resetDraft=*/true);
  self.environment_->selectionModel().clear(SelectionModelTrigger::programmatic);
}

// Trimmed in the same way as the stored ids it is compared with. It is read from the defaults on
// each call and not cached, so a request sees a switch made by the one before it.
std::string AppDelegate::DeepLinkRun::currentSetId(const AppDelegate& self) {
  return trimWhitespaceAndNewlines(SetManager::currentSetId(*self.defaults_));
}

}  // namespace quorvel
