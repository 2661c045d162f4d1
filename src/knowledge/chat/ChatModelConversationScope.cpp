// The chat follows what the user looks at: every scope the sidebar hands over is normalised,
// recorded and turned into the context of the next prompt (the note of one item, the full text of a
// day, a daypart or a tag), and a scope with another signature empties the conversation and starts a
// fresh session.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/files/PathExtension.h"
#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"
#include "core/time/CurrentCalendar.h"
#include "database/Item.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceStore.h"
#include "knowledge/ConversationScope.h"
#include "knowledge/chat/ChatContextMetadata.h"
#include "knowledge/chat/ChatModel.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace {

// At most this many items of one tag per source become context.
constexpr std::int64_t kChatScopeTagItemLimit = 1000;
// The hours a daypart can name: its loop never leaves one day.
constexpr std::int64_t kChatScopeFirstHour = 0;
// Inclusive, like the first hour, since the loop in selectionItems runs while hour <= lastHour.
constexpr std::int64_t kChatScopeLastHour = 23;

// Order and duplicates are kept as given, so callers dedupe first. The comma keeps {1, 23} and
// {12, 3} apart as "1,23" and "12,3"; an empty list gives an empty string.
std::string chatScopeJoinedIds(const std::vector<std::int64_t>& ids) {
  std::string joined;
  for (std::size_t index = 0; index < ids.size(); ++index) {
    if (index > 0) joined += ',';
    joined += std::to_string(ids[index]);
  }
  return joined;
}

// The identifier the item's source adapter reads from its metadata; empty when there is none. On a
// database queue.
std::string chatScopeItemIdentifier(SourcesDatabase& db, const Item& item) {
  // Without an adapter for the item the identifier is empty, and the heading then rests on the
  // title alone.
  const SourceAdapter* adapter = db.sources().adapter(item);
  if (adapter == nullptr) return {};
  return adapter->extractIdentifier(item.metadata).value_or(std::string());
}

// A title that is not empty wins as it stands; the identifier's last path component is the
// fallback for untitled items.
std::string chatScopeHeading(const std::string& title, std::string_view identifier) {
  if (!title.empty()) return title;
  return std::string(lastPathComponentWithoutExtension(identifier));
}

}  // namespace

// ---- Pure parts ----------------------------------------------------------------------------------

ConversationScope ChatModel::normalizedConversationScope(const ConversationScope& scope) {
  // Only scopes that carry free text or id lists are rewritten. The rest pass through as they
  // came, which for a daypart includes its hours: those are limited later, in selectionItems.
  if (const auto* search = scope.as<ConversationScope::Search>()) {
    return ConversationScope::search(
        ScopeSearchContext{trimWhitespaceAndNewlines(search->context.queryText),
                           ChatContextMetadata::dedupeItemIdsPreservingOrder(search->context.itemIds)});
  }
  if (const auto* items = scope.as<ConversationScope::Items>()) {
    return ConversationScope::items(ChatContextMetadata::dedupeItemIdsPreservingOrder(items->ids));
  }
  if (const auto* tag = scope.as<ConversationScope::Tag>()) {
    return ConversationScope::tag(trimWhitespaceAndNewlines(tag->name));
  }
  return scope;
}

// Two scopes with equal signatures share one conversation. A search for " Tax " over the ids 7, 3,
// 7 gives "scope:search:tax|7,3", so changes of case, outer blanks or repeated ids do not empty
// the chat.
std::string ChatModel::makeContextSignature(const ConversationScope& scope) {
  const auto ids = [](const std::vector<std::int64_t>& list) {
    return chatScopeJoinedIds(ChatContextMetadata::dedupeItemIdsPreservingOrder(list));
  };
  if (const auto* search = scope.as<ConversationScope::Search>()) {
    return "scope:search:" + unicodeLowercased(trimWhitespaceAndNewlines(search->context.queryText)) + "|" +
           ids(search->context.itemIds);
  }
  if (const auto* item = scope.as<ConversationScope::Item>()) {
    return "scope:item:" + std::to_string(item->itemId);
  }
  // The order of the ids counts: {1, 2} and {2, 1} give different signatures and so different
  // conversations.
  if (const auto* items = scope.as<ConversationScope::Items>()) return "scope:items:" + ids(items->ids);
  if (const auto* day = scope.as<ConversationScope::Day>()) {
    return "scope:day:" + ChatContextMetadata::dayKey(day->day);
  }
  if (const auto* daypart = scope.as<ConversationScope::Daypart>()) {
    return "scope:daypart:" + ChatContextMetadata::dayKey(daypart->day) + ":" +
           std::to_string(daypart->startHour) + "-" + std::to_string(daypart->endHour);
  }
  // The name is only lowercased here; on the way through applyConversationScope it has already
  // been trimmed by normalizedConversationScope.
  if (const auto* tag = scope.as<ConversationScope::Tag>())
    return "scope:tag:" + unicodeLowercased(tag->name);
  if (scope.as<ConversationScope::Help>() != nullptr) return "scope:help";
  // The fallback for a scope that matched none of the kinds above.
  return "scope:all";
}

// ---- Applying a scope ----------------------------------------------------------------------------

asio::awaitable<void> ChatModel::applyConversationScope(ConversationScope scope) {
  assertOnMainQueue("applyConversationScope");
  // An explicit history restore decides the scope itself; the sidebar's follow-up applies of the
  // selection it causes must not undo it.
  if (historySessionRestoreDepth_ > 0) {
    LogManager::shared().debug(
        "[ChatModel] ignored conversation scope apply during explicit history restore: " + describe(scope),
        LogCategory::debug);
    co_return;
  }
  // Holds the model alive across the awaits below, after which members are still read and written.
  const std::shared_ptr<ChatModel> self = shared_from_this();
  const ConversationScope normalized = normalizedConversationScope(scope);

  // A newly applied scope replaces whatever a stored session had brought back, so that state
  // returns to its unknown default before the new context is built.
  activeRestoredContext_.reset();
  lastRestoredContextState_ = RestoredContextState{ChatSessionContextType::unknown, "{}",
                                                   RestoredContextState::Availability::unknown};
  activeConversationScope_ = normalized;
  // Derived from the scope on each apply. resetConversation later reads this flag to choose
  // between the help scope and the scope for everything, so the two must agree.
  helpModeEnabled_ = normalized.as<ConversationScope::Help>() != nullptr;

  // The old context goes before the first await, so nothing of the previous selection stays in
  // these members while the new one is being read.
  clearSelectionDerivedContext();
  searchResultItemIds_.reset();
  searchQueryText_.reset();
  currentSelectionSnapshot_.reset();
  std::optional<TimelineSelection> selection;
  if (const auto* search = normalized.as<ConversationScope::Search>()) {
    // A search makes no selection: its ids are kept as they are and no item text is read for it.
    searchResultItemIds_ = search->context.itemIds;
    // An empty query leaves the member unset, so "no query" has a single form.
    if (!search->context.queryText.empty()) searchQueryText_ = search->context.queryText;
  } else if (const auto* item = normalized.as<ConversationScope::Item>()) {
    selection = TimelineSelection::item(item->itemId);
  } else if (const auto* items = normalized.as<ConversationScope::Items>()) {
    selection = TimelineSelection::items(items->ids);
  } else if (const auto* day = normalized.as<ConversationScope::Day>()) {
    selection = TimelineSelection::day(day->day);
  } else if (const auto* daypart = normalized.as<ConversationScope::Daypart>()) {
    selection = TimelineSelection::daypart(daypart->day, daypart->startHour, daypart->endHour);
  } else if (const auto* tag = normalized.as<ConversationScope::Tag>()) {
    selection = TimelineSelection::tag(tag->name);
  }
  // Search, help and the scope for everything have no selection and go straight to the signature
  // check.
  if (selection) {
    // Must be set before the await: when the item turns out to be missing, tellItemOfChatMissing
    // clears this snapshot, and setting it afterwards would bring the missing item back.
    currentSelectionSnapshot_ = selection;
    co_await applySelectionContext(*selection);
  }
  // Comes last, so the context of the new scope is in place before a fresh session is started for
  // it.
  co_await refreshContextSignature();
}

// Clears only what applySelectionContext can fill. The scope, the search fields and the selection
// snapshot are left to the caller.
void ChatModel::clearSelectionDerivedContext() {
  noteContext_.reset();
  selectionContext_.reset();
  overrideContextItemIds_.clear();
  setContextStats(std::nullopt);
}

// Turns a selection into prompt context in one of three ways: a single item becomes the note, a
// list of items is only pinned by id, and a day, daypart or tag is read and joined into one full
// text with its items pinned as well. Each branch clears the forms it does not use, so note and
// selection text are not both set at the end.
asio::awaitable<void> ChatModel::applySelectionContext(TimelineSelection selection) {
  const std::shared_ptr<ChatModel> self = shared_from_this();
  if (const auto* item = selection.as<TimelineSelection::Item>()) {
    // On success this has already set the note and pinned the item; on failure it leaves the
    // members alone, hence the clearing below.
    const bool found = co_await setNoteContext(item->itemId);
    if (!found) {
      noteContext_.reset();
      overrideContextItemIds_.clear();
    }
    selectionContext_.reset();
    setContextStats(std::nullopt);
    if (!found) tellItemOfChatMissing(item->itemId);
    co_return;
  }
  if (const auto* items = selection.as<TimelineSelection::Items>()) {
    // Only the ids are kept here; no text is loaded for a list of items.
    overrideContextItemIds_ = ChatContextMetadata::dedupeItemIdsPreservingOrder(items->ids);
    noteContext_.reset();
    selectionContext_.reset();
    setContextStats(std::nullopt);
    co_return;
  }
  // No value means the tag could not be had, which differs from an empty list. An empty list goes
  // on below and ends with an empty text and nothing pinned.
  std::optional<std::vector<Item>> items = co_await selectionItems(selection);
  if (!items) {
    // The tag could not be had: nothing is pinned, and the chat runs over an empty selection.
    selectionContext_ = std::string();
    noteContext_.reset();
    overrideContextItemIds_.clear();
    setContextStats(std::nullopt);
    co_return;
  }
  std::string text = co_await buildFullTextContext(*items);
  // Text and pinned ids are replaced after the last await, with no suspension between them, so
  // they describe the same items.
  selectionContext_ = std::move(text);
  overrideContextItemIds_.clear();
  for (const Item& each : *items) {
    // An item without an id still adds its text but cannot be pinned.
    if (each.id) overrideContextItemIds_.push_back(*each.id);
  }
  noteContext_.reset();
  setContextStats(std::nullopt);
}

// Drops all context and reports the item as missing. The active scope stays on the item, so the
// signature does not change and the conversation is not emptied by this.
void ChatModel::tellItemOfChatMissing(std::int64_t itemId) {
  noteContext_.reset();
  overrideContextItemIds_.clear();
  currentSelectionSnapshot_.reset();
  activeRestoredContext_.reset();
  lastRestoredContextState_ =
      RestoredContextState{ChatSessionContextType::item,
                           ChatContextMetadata::encodeContextMetadata(nlohmann::json{{"itemId", itemId}}),
                           RestoredContextState::Availability::missing};
  // The local copy keeps what is told fixed, even if the member changes during the call.
  const RestoredContextState state = lastRestoredContextState_;
  notifyRestoredContext(state);
}

// Registers for deletions and for general mutations, since either can mean that the item is gone.
// The callbacks hold the model weakly, so a registration does not keep it alive; the main queue is
// held by plain pointer and must outlive the observations.
void ChatModel::observeItemRemovals() {
  assertOnMainQueue("observeItemRemovals");
  platform::MainQueue* mainQueue = mainQueue_;
  for (const std::string_view name : {quorvelItemDeleted, quorvelItemsMutated}) {
    itemRemovalObservations_.push_back(notifications_->addObserver(
        std::string(name), mainQueue->executor(), [weak = weak_from_this(), mainQueue](const auto&) {
          // The observer only queues the check; the model is locked and its state judged when the
          // queued block runs, not when the notification arrives.
          mainQueue->post([weak, mainQueue] {
            const std::shared_ptr<ChatModel> self = weak.lock();
            // Keeps unrelated changes cheap: the database is asked only when the chat is about one
            // item and holds its note. After a report of a missing item the note is unset, so
            // later notifications do not repeat it.
            if (!self || self->activeConversationScope_.as<ConversationScope::Item>() == nullptr ||
                !self->noteContext_)
              return;
            platform::coSpawn(mainQueue->executor(), self->recheckItemOfChat());
          });
        }));
  }
}

asio::awaitable<void> ChatModel::recheckItemOfChat() {
  assertOnMainQueue("recheckItemOfChat");
  const std::shared_ptr<ChatModel> self = shared_from_this();
  const auto* item = activeConversationScope_.as<ConversationScope::Item>();
  // Checked again, because the scope may have changed between queuing this coroutine and its
  // start.
  if (item == nullptr || !noteContext_) co_return;
  // Copied before the await: the pointer leads into activeConversationScope_, which another apply
  // can replace while the read runs.
  const std::int64_t itemId = item->itemId;
  const std::optional<NoteContextPayload> payload = co_await noteContextPayload(itemId);
  // Only the chat of that same item, still holding its note, learns that the item is gone.
  const auto* still = activeConversationScope_.as<ConversationScope::Item>();
  // A payload only proves here that the item still exists; its text is not taken into the note.
  if (payload || still == nullptr || still->itemId != itemId || !noteContext_) co_return;
  LogManager::shared().info("[ChatModel] the item of the chat is gone; it answers from nothing else",
                            LogCategory::chat);
  setContextStats(std::nullopt);
  tellItemOfChatMissing(itemId);
}

// Reads the items of a tag, day or daypart from the selected sources. No value is returned only
// when the tag has no id to read by; a selection that matches nothing gives an empty list.
asio::awaitable<std::optional<std::vector<Item>>> ChatModel::selectionItems(TimelineSelection selection) {
  SourcesDatabase* database = database_;
  // Copied once, so the read uses the same list of sources even if the user's choice changes
  // meanwhile.
  const std::vector<std::string> namespaces = selectedSourceNamespaces_;
  if (const auto* tag = selection.as<TimelineSelection::Tag>()) {
    // The tag's id comes from an upsert, so this step needs a write although the rest only reads.
    // The name is captured by value for use on the database side.
    auto upserting = database->performWrite(
        [database, name = tag->name] { return database->knowledge().upsertTag(name); });
    const std::optional<std::int64_t> tagId = co_await std::move(upserting);
    if (!tagId) co_return std::nullopt;
    // Newest first within each source.
    auto reading = database->performRead([namespaces, id = *tagId](SourcesDatabase& db) {
      std::vector<Item> found;
      for (const std::string& ns : namespaces) {
        // The limit counts per source: with three sources selected, up to 3000 items can come
        // back.
        std::vector<Item> ofSource = db.knowledge().getItemsForTag(ns, id, kChatScopeTagItemLimit);
        // Sources are appended in the order of the list, with no sorting across them.
        found.insert(found.end(), std::make_move_iterator(ofSource.begin()),
                     std::make_move_iterator(ofSource.end()));
      }
      return found;
    });
    co_return co_await std::move(reading);
  }
  if (const auto* day = selection.as<TimelineSelection::Day>()) {
    auto reading = database->performRead([namespaces, date = day->day](SourcesDatabase& db) {
      std::vector<Item> found;
      for (const std::string& ns : namespaces) {
        // Unlike a tag, a day is read without a limit passed from here.
        std::vector<Item> ofSource = db.items().getItemsForDay(ns, date);
        found.insert(found.end(), std::make_move_iterator(ofSource.begin()),
                     std::make_move_iterator(ofSource.end()));
      }
      return found;
    });
    co_return co_await std::move(reading);
  }
  const auto* daypart = selection.as<TimelineSelection::Daypart>();
  // Single items and item lists are handled by applySelectionContext and have nothing to read
  // here.
  if (daypart == nullptr) co_return std::vector<Item>{};
  const std::unique_ptr<icu::Calendar> calendar = makeCurrentCalendar();
  // The hours are counted from the start of the local day, so the daypart's date is first brought
  // back to it.
  const Date dayStart = startOfLocalDay(*calendar, daypart->day);
  // Stored sessions bring their hours back unchecked: only the hours of one day are read, and a
  // start after the end reads nothing.
  const std::int64_t firstHour = std::max(daypart->startHour, kChatScopeFirstHour);
  // For example, 22 to 30 is read as 22 to 23, and -3 to 5 as 0 to 5; 18 to 6 stays as it is and
  // the loop does not run.
  const std::int64_t lastHour = std::min(daypart->endHour, kChatScopeLastHour);
  auto reading = database->performRead([namespaces, dayStart, firstHour, lastHour](SourcesDatabase& db) {
    // Keyed by id, so an item returned for more than one hour or source appears once in the text.
    std::map<std::int64_t, Item> byId;
    for (const std::string& ns : namespaces) {
      for (std::int64_t hour = firstHour; hour <= lastHour; ++hour) {
        for (Item& item : db.items().getItemsForHour(ns, dayStart, hour)) {
          // An item without an id has no key here, and the sort below relies on every id being
          // set.
          if (!item.id) continue;
          const std::int64_t id = *item.id;
          byId.insert_or_assign(id, std::move(item));
        }
      }
    }
    std::vector<Item> found;
    found.reserve(byId.size());
    for (auto& [id, item] : byId) found.push_back(std::move(item));
    return found;
  });
  std::vector<Item> items = co_await std::move(reading);
  // Oldest first, ties by id, so the same daypart always reads as the same text.
  std::stable_sort(items.begin(), items.end(), [](const Item& lhs, const Item& rhs) {
    if (lhs.modifiedAt != rhs.modifiedAt) return lhs.modifiedAt < rhs.modifiedAt;
    return *lhs.id < *rhs.id;
  });
  co_return items;
}

// Returns false without touching any member when the item is not found; the caller decides what to
// clear.
asio::awaitable<bool> ChatModel::setNoteContext(std::int64_t itemId) {
  const std::shared_ptr<ChatModel> self = shared_from_this();
  const std::optional<NoteContextPayload> payload = co_await noteContextPayload(itemId);
  if (!payload) co_return false;
  noteContext_ = payload->context;
  // Replaces earlier pins, so the chat about a note is tied to exactly this item.
  overrideContextItemIds_ = {itemId};
  setContextStats(std::nullopt);
  co_return true;
}

asio::awaitable<std::optional<ChatModel::NoteContextPayload>> ChatModel::noteContextPayload(
    std::int64_t itemId) {
  struct Found {
    Item item;
    std::string identifier;
  };
  SourcesDatabase* database = database_;
  // Comes before the lookup because callers treat an empty result as proof that the item is gone.
  co_await database->waitForStartupReady();
  // Item and identifier are fetched in one read, as the adapter lookup also has to run on a
  // database queue.
  auto reading = database->performRead([itemId](SourcesDatabase& db) -> std::optional<Found> {
    std::optional<Item> item = db.items().getItemById(itemId);
    if (!item) return std::nullopt;
    std::string identifier = chatScopeItemIdentifier(db, *item);
    return Found{std::move(*item), std::move(identifier)};
  });
  const std::optional<Found> found = co_await std::move(reading);
  if (!found) co_return std::nullopt;
  std::string title = chatScopeHeading(found->item.title, found->identifier);
  // The note is a title line, an empty line and the content, so an item "Plan" with the content
  // "Buy milk" starts with "Title: Plan".
  std::string context = "Title: " + title + "\n\n" + found->item.content;
  co_return NoteContextPayload{std::move(context), std::move(title)};
}

asio::awaitable<std::string> ChatModel::buildFullTextContext(std::vector<Item> items) {
  if (items.empty()) co_return std::string();
  SourcesDatabase* database = database_;
  // Capturing by reference works because the list lives in this coroutine's frame, which stays in
  // place until the read is awaited below. The read must not outlive that await.
  auto reading = database->performRead([&items](SourcesDatabase& db) {
    std::map<std::int64_t, std::string> identifiers;
    for (const Item& item : items) {
      // Collected up front, so the text can be put together without further database access.
      if (item.id) identifiers.insert_or_assign(*item.id, chatScopeItemIdentifier(db, item));
    }
    return identifiers;
  });
  const std::map<std::int64_t, std::string> identifiers = co_await std::move(reading);
  std::string text;
  for (std::size_t index = 0; index < items.size(); ++index) {
    const Item& item = items[index];
    std::string_view identifier;
    // Items without an id were not looked up, so their heading comes from the title alone.
    if (item.id) {
      const auto found = identifiers.find(*item.id);
      if (found != identifiers.end()) identifier = found->second;
    }
    // The rule stands only between items: two items give two headings and one "---", a single item
    // gives none.
    if (index > 0) text += "\n\n---\n\n";
    text += "# " + chatScopeHeading(item.title, identifier) + "\n\n" + item.content + "\n";
  }
  co_return text;
}

// ---- The conversation's signature ------------------------------------------------------------------

asio::awaitable<void> ChatModel::refreshContextSignature() {
  const std::shared_ptr<ChatModel> self = shared_from_this();
  std::string signature = makeContextSignature(activeConversationScope_);
  // Choosing the same scope again ends here: its context has been read anew, but messages and
  // session stay.
  if (signature == lastContextSignature_) co_return;
  LogManager::shared().debug("[ChatModel] context signature changed " + lastContextSignature_ + " -> " +
                                 signature + "; starting a fresh chat session",
                             LogCategory::debug);
  // Recorded before the await, so a second apply of the same scope during the session start stops
  // at the check above and does not start another.
  lastContextSignature_ = std::move(signature);
  if (isLoading_) setLoading(false);
  setContextStats(std::nullopt);
  if (!messages_.empty()) setMessages({});
  // The old session's context items go with its messages; the 0 stands for no stored session.
  updateChatContextItems({}, 0, {}, {}, {});
  notifications_->post(quorvelExitChatView);
  notifications_->post(quorvelChatCitationsUsed, nlohmann::json{{"itemIds", nlohmann::json::array()},
                                                                {"sessionId", chatContextSessionId_}});
  // The visible state is already cleared at this point, so old messages do not linger while the
  // engine starts. The local pointer keeps the engine alive until it is done.
  const std::shared_ptr<ChatEngine> engine = engine_;
  co_await engine->startNewSession();
}

}  // namespace quorvel
