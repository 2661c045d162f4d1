/*
 * Runs the chat history sheet: it holds the search, scope, rename and confirmation state, derives
 * the lists from the adapter's sessions on each read, and sends commands back to the adapter.
 * Setters change a field and then call changed(), which tells the view to read again. Longer work
 * goes through startTask as a coroutine on the main queue. The coroutines of this class hold a
 * weak Liveness instead of the model, and look it up again after a wait before they touch its
 * state. Pin and delete commands capture only the adapter, so they can run after the sheet is
 * gone.
 */
#include "ui/chat/ChatHistorySheetModel.h"

#include <exception>
#include <utility>

#include <unicode/calendar.h>

#include "core/text/TextUtils.h"
#include "core/time/CurrentCalendar.h"
#include "database/sources/SetNotifications.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

std::string ChatHistorySheetModel::deleteAllAlertMessage(std::string_view setName) {
  return "This permanently deletes saved chat sessions in every Set, not only " + std::string(setName) + ".";
}

std::string ChatHistorySheetModel::resolveCurrentSetName(std::string_view storedId,
                                                         const std::vector<SetManager::DataSet>& sets) {
  const std::string id = trimWhitespaceAndNewlines(storedId);
  for (const SetManager::DataSet& set : sets) {
    if (set.id != id) continue;
    if (!isBlank(set.name)) return set.name;
    return set.id;
  }
  // Also the end for an empty list, which is what a failed listing turns into: a stored id " a1 "
  // is then shown as "a1".
  return id.empty() ? std::string("Current Set") : id;
}

// The adapter and services are kept as references, so they must outlive the model, and the adapter
// and main queue also the tasks started from here.
ChatHistorySheetModel::ChatHistorySheetModel(ChatViewAdapter& adapter, Services services)
    : adapter_(adapter),
      defaults_(services.defaults != nullptr ? *services.defaults : platform::UserDefaults::standard()),
      notifications_(services.notifications != nullptr ? *services.notifications
                                                       : platform::NotificationCenter::shared()),
      clock_(services.clock != nullptr ? *services.clock : platform::Clock::system()),
      mainQueue_(services.mainQueue != nullptr ? *services.mainQueue : platform::MainQueue::shared()),
      listSets_(std::move(services.listSets)),
      makeCalendar_(std::move(services.makeCalendar)),
      liveness_(std::make_shared<ChatHistorySheetModel*>(this)) {
  // Calling an empty std::function throws, so both are filled before anything can use them.
  if (!listSets_) listSets_ = [] { return SetManager::shared().listSets(); };
  if (!makeCalendar_) makeCalendar_ = [] { return makeCurrentCalendar(); };
  historyObservation_ =
      adapter_.published().historySessions.observe([this](const std::vector<Entry>&) { changed(); });
  currentSetObservation_ = notifications_.addObserver(
      std::string(quorvelCurrentSetChanged), [this, liveness = Liveness(liveness_)](const auto&) {
        // The check comes before startTask because that call reads a member through this. The task
        // itself is given only the weak handle.
        if (alive(liveness) == nullptr) return;
        startTask([liveness] { return refreshHistoryAndSetName(liveness); });
      });
  dataSetsObservation_ = notifications_.addObserver(
      std::string(quorvelDataSetsChanged), [this, liveness = Liveness(liveness_)](const auto&) {
        if (alive(liveness) == nullptr) return;
        startTask([liveness] { return refreshCurrentSetName(liveness); });
      });
}

ChatHistorySheetModel::~ChatHistorySheetModel() {
  // This is the only lasting strong reference, as alive() holds its own just for the lookup.
  // Dropping it therefore expires every weak copy at once, before the observers are removed.
  liveness_.reset();
  currentSetObservation_ = {};
  dataSetsObservation_ = {};
}

// The shared pointer owns a small cell with the model's address, not the model, so a non-null
// result does not keep the model alive. Use it only up to the next co_await or a callback that may
// destroy the model, then ask again.
ChatHistorySheetModel* ChatHistorySheetModel::alive(const Liveness& liveness) {
  const auto pointer = liveness.lock();
  return pointer ? *pointer : nullptr;
}

// The work is posted, so it starts in a later turn of the queue and not inside the caller. The
// queue is captured by reference in place of this, because the model may be destroyed before the
// turn comes.
void ChatHistorySheetModel::startTask(std::function<asio::awaitable<void>()> makeTask) {
  platform::MainQueue& mainQueue = mainQueue_;
  mainQueue_.post(
      [&mainQueue, makeTask = std::move(makeTask)] { platform::coSpawn(mainQueue.executor(), makeTask()); });
}

void ChatHistorySheetModel::changed() {
  if (onChange_) onChange_();
}

// ---- Derived ------------------------------------------------------------------------------------

const std::vector<ChatHistorySheetModel::Entry>& ChatHistorySheetModel::historySessions() const {
  return adapter_.published().historySessions.get();
}

std::vector<ChatHistorySheetModel::Entry> ChatHistorySheetModel::searchMatchedEntries() const {
  return ChatHistorySheetPresentation::filteredEntries(historySessions(), searchText_, std::nullopt);
}

std::vector<ChatHistorySheetModel::Entry> ChatHistorySheetModel::filteredEntries() const {
  return ChatHistorySheetPresentation::filteredEntries(historySessions(), searchText_, selectedScope_);
}

std::map<ChatHistoryScopeCategory, int> ChatHistorySheetModel::scopeCounts() const {
  return ChatHistorySheetPresentation::scopeCounts(historySessions(), searchText_);
}

std::vector<ChatHistorySectionModel> ChatHistorySheetModel::sections() const {
  // A new calendar each time, since grouping moves it. The clock is read each time too, so a read
  // after midnight uses the new day.
  const std::unique_ptr<icu::Calendar> calendar = makeCalendar_();
  return ChatHistorySheetPresentation::sections(filteredEntries(), *calendar, clock_.wallNow());
}

std::vector<ChatHistorySheetModel::ScopePill> ChatHistorySheetModel::scopePills() const {
  std::vector<ScopePill> pills;
  // This count includes context sessions, which have no pill: three library chats and one of
  // unknown type give "All" 4 and "Library" 3.
  pills.push_back(ScopePill{std::nullopt, "All", static_cast<int>(searchMatchedEntries().size()),
                            !selectedScope_.has_value()});
  const auto counts = scopeCounts();
  // The constant array fixes the order of the pills, whatever the counts are.
  for (const ChatHistoryScopeCategory category : kAllChatHistoryScopeCategories) {
    if (!isFilterable(category)) continue;
    const auto found = counts.find(category);
    if (found == counts.end() || found->second <= 0) continue;
    pills.push_back(
        ScopePill{category, std::string(label(category)), found->second, selectedScope_ == category});
  }
  return pills;
}

ChatHistorySheetModel::Content ChatHistorySheetModel::content() const {
  // Tested first because an empty history has no sections either and would otherwise be reported
  // as a search without matches.
  if (historySessions().empty()) return Content::noHistory;
  if (sections().empty()) return Content::noMatches;
  return Content::list;
}

// ---- Actions ------------------------------------------------------------------------------------

void ChatHistorySheetModel::appeared() {
  startTask([liveness = Liveness(liveness_)] { return refreshHistoryAndSetName(liveness); });
}

// Static and with the handle by value: the coroutine frame keeps its own copy, so it can outlast
// the model and the lambda that started it. No second check is needed after the reload, as
// refreshCurrentSetName makes its own.
asio::awaitable<void> ChatHistorySheetModel::refreshHistoryAndSetName(Liveness liveness) {
  ChatHistorySheetModel* self = alive(liveness);
  if (self == nullptr) co_return;
  auto reloading = self->adapter_.reloadHistorySessions();
  co_await std::move(reloading);
  auto refreshing = refreshCurrentSetName(liveness);
  co_await std::move(refreshing);
}

asio::awaitable<void> ChatHistorySheetModel::refreshCurrentSetName(Liveness liveness) {
  ChatHistorySheetModel* self = alive(liveness);
  if (self == nullptr) co_return;
  // Read before the wait, while self is known to be valid; the name is later resolved from this id
  // even if the stored one changes meanwhile.
  const std::string storedId = SetManager::currentSetId(self->defaults_);
  std::vector<SetManager::DataSet> sets;
  try {
    auto listing = self->listSets_();
    sets = co_await std::move(listing);
  } catch (const std::exception&) {
    // An unreadable Set list counts as one without the current Set.
    sets.clear();
  }
  // The model may have been destroyed during the listing, so the earlier pointer must not be used.
  self = alive(liveness);
  if (self == nullptr) co_return;
  self->currentSetName_ = resolveCurrentSetName(storedId, sets);
  self->changed();
}

void ChatHistorySheetModel::setSearchText(std::string text) {
  searchText_ = std::move(text);
  changed();
}

void ChatHistorySheetModel::selectPill(std::optional<ChatHistoryScopeCategory> category) {
  if (category && selectedScope_ == category) {
    selectedScope_.reset();
  } else {
    selectedScope_ = category;
  }
  changed();
}

void ChatHistorySheetModel::showAll() {
  // Either the search or the scope alone can empty the list, so both are cleared, with a single
  // notice to the view.
  searchText_.clear();
  selectedScope_.reset();
  changed();
}

void ChatHistorySheetModel::activate(const Entry& entry) {
  if (loadingEntryId_) return;
  // Marked at once and not in the task, so a second activation in the same turn is already refused
  // by the check above.
  loadingEntryId_ = entry.id;
  changed();
  // The id is copied because the entry is a reference that may no longer be valid when the task
  // runs.
  startTask([liveness = Liveness(liveness_), id = entry.id] { return runActivate(liveness, id); });
}

asio::awaitable<void> ChatHistorySheetModel::runActivate(Liveness liveness, std::int64_t id) {
  ChatHistorySheetModel* self = alive(liveness);
  if (self == nullptr) co_return;
  // Taken out before the first wait, so the load below needs no member access through self.
  ChatViewAdapter& adapter = self->adapter_;
  try {
    auto waiting = self->clock_.sleep(kLoadDelay);
    co_await std::move(waiting);
  } catch (const std::exception&) {
    // A cancelled wait goes on to the load.
  }
  // A sheet closed during the delay cancels the load.
  if (alive(liveness) == nullptr) co_return;
  bool loaded = false;
  try {
    auto loading = adapter.loadHistorySession(id);
    loaded = co_await std::move(loading);
  } catch (const std::exception&) {
    loaded = false;
  }
  self = alive(liveness);
  if (self == nullptr) co_return;
  if (loaded && self->onDismiss_) self->onDismiss_();
  // The dismiss callback may destroy the model, so it is looked up once more before the mark is
  // cleared. After a failed load the callback is skipped and the sheet stays open, ready for
  // another try.
  self = alive(liveness);
  if (self == nullptr) co_return;
  self->loadingEntryId_.reset();
  self->changed();
}

void ChatHistorySheetModel::togglePin(const Entry& entry) {
  ChatViewAdapter& adapter = adapter_;
  // The wanted state is worked out from the entry as the user saw it, not when the task runs. No
  // changed() is needed here: a new session list reaches the view through the history observation.
  startTask([&adapter, id = entry.id, pin = !entry.pinnedAt.has_value()] {
    return adapter.setHistorySessionPinned(id, pin);
  });
}

void ChatHistorySheetModel::deleteEntry(const Entry& entry) {
  ChatViewAdapter& adapter = adapter_;
  startTask([&adapter, id = entry.id] { return adapter.deleteHistorySession(id); });
}

void ChatHistorySheetModel::beginRename(const Entry& entry) {
  // A copy of the entry, so the rename keeps its target when the list is reloaded.
  sessionBeingRenamed_ = entry;
  changed();
}

void ChatHistorySheetModel::saveRename(std::string title) {
  if (!sessionBeingRenamed_) return;
  // The id is taken now because cancelRename may clear the session before the task starts; the
  // rename then still goes ahead.
  startTask([liveness = Liveness(liveness_), id = sessionBeingRenamed_->id, title = std::move(title)] {
    return runRename(liveness, id, title);
  });
}

asio::awaitable<void> ChatHistorySheetModel::runRename(Liveness liveness, std::int64_t id,
                                                       std::string title) {
  ChatHistorySheetModel* self = alive(liveness);
  if (self == nullptr) co_return;
  auto renaming = self->adapter_.renameHistorySession(id, std::move(title));
  co_await std::move(renaming);
  self = alive(liveness);
  if (self == nullptr) co_return;
  self->sessionBeingRenamed_.reset();
  self->changed();
}

void ChatHistorySheetModel::cancelRename() {
  sessionBeingRenamed_.reset();
  changed();
}

void ChatHistorySheetModel::requestDeleteAll() {
  if (!canDeleteAll()) return;
  showingDeleteAllConfirmation_ = true;
  changed();
}

void ChatHistorySheetModel::cancelDeleteAll() {
  showingDeleteAllConfirmation_ = false;
  changed();
}

void ChatHistorySheetModel::confirmDeleteAll() {
  // The confirmation closes before the deletion begins, so the view does not wait for the adapter.
  showingDeleteAllConfirmation_ = false;
  changed();
  ChatViewAdapter& adapter = adapter_;
  startTask([&adapter] { return adapter.deleteAllHistorySessions(); });
}

}  // namespace quorvel
