// Putting a stored session's context back: the first restore of a new model from the engine's open
// session, and the restore of a session record into scope, pinned items, note or selection text,
// help mode and how much of what the session was about still exists.
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/net/ProductWebsite.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/ItemHeader.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "knowledge/ConversationScope.h"
#include "knowledge/chat/ChatContextMetadata.h"
#include "knowledge/chat/ChatModel.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"

namespace quorvel {

namespace {

using RestoreAvailability = RestoredContextState::Availability;

// The result points into the metadata passed in, so it holds only until that object is changed or
// destroyed. Metadata that is not an object reads like a missing key, which lets restoreContext
// hand any field straight to the decoding helpers and treat null as "not stored".
const nlohmann::json* chatRestoreField(const nlohmann::json& metadata, std::string_view key) {
  if (!metadata.is_object()) return nullptr;
  const auto found = metadata.find(key);
  return found == metadata.end() ? nullptr : &*found;
}

// One piece of a day key: decimal digits with an optional "+", within the 32-bit range the
// calendar's fields take.
std::optional<std::int32_t> chatRestoreDayKeyPiece(std::string_view piece) {
  // One "+" is dropped here because from_chars accepts none: "+5" reads as 5, while "++5" still
  // fails below.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Both checks are needed. The error catches text with no digits and values beyond 32 bits, and
  // the end pointer catches trailing characters: "12a" parses as 12 but stops one short of the
  // end.
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// What a restore puts in place, worked out before anything is applied.
struct ChatRestoreWork {
  // The defaults describe an intact chat over the whole library. The "all" case relies on them and
  // sets nothing but its metadata.
  ConversationScope scope = ConversationScope::all();
  std::optional<TimelineSelection> selection;
  RestoreAvailability availability = RestoreAvailability::available;
  nlohmann::json metadata = nlohmann::json::object();
  std::optional<std::string> noteContext;
  std::optional<std::string> selectionContext;
  std::vector<std::int64_t> overrideItemIds;
  // Engaged but empty means a search whose results are all gone; not engaged means the chat is no
  // search at all.
  std::optional<std::vector<std::int64_t>> searchResultItemIds;
  std::optional<std::string> searchQueryText;

  // Drops whatever a case has already filled in, metadata included, so no part of a lost context
  // is applied. The scope falls back to the whole library.
  void markMissing() {
    *this = ChatRestoreWork{};
    availability = RestoreAvailability::missing;
  }
};

}  // namespace

// ---- The first restore ------------------------------------------------------------------------------

asio::awaitable<void> ChatModel::runInitialHydration(std::weak_ptr<ChatModel> model, std::uint64_t epoch) {
  // Only the engine is held during the wait for the snapshot. The model itself stays weakly
  // referenced, so a pending restore does not keep a closed chat alive.
  std::shared_ptr<ChatEngine> engine;
  if (const std::shared_ptr<ChatModel> self = model.lock()) {
    engine = self->engine_;
  } else {
    co_return;
  }
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  ChatRestoreSnapshot snapshot = co_await engine->currentRestoreSnapshot();
  engine.reset();

  const std::shared_ptr<ChatModel> self = model.lock();
  // A send, a reset or an explicit restore that came first wins: its conversation is the one shown.
  const auto stillApplies = [model, epoch, cancellation] {
    const std::shared_ptr<ChatModel> current = model.lock();
    return current && cancellation.cancelled() == asio::cancellation_type::none &&
           current->canApplyInitialHydration(epoch);
  };
  if (!self || !stillApplies()) co_return;

  std::vector<ChatMessage> messages;
  messages.reserve(snapshot.history.size());
  // Every restored message gets this one time, the moment of the restore, and a newly made id.
  // Neither may be used to recognise a message from an earlier restore.
  const auto now = self->clock_->wallNow();
  for (ChatTurn& turn : snapshot.history) {
    ChatMessage message;
    message.id = platform::randomUuidString();
    // Anything that is not the assistant's turn is shown as the user's.
    message.role = turn.role == ChatTurn::Role::assistant ? ChatRole::assistant : ChatRole::user;
    message.content = std::move(turn.text);
    message.timestamp = now;
    message.citations = std::move(turn.citations);
    message.isFinal = true;
    messages.push_back(std::move(message));
  }
  self->setMessages(std::move(messages));
  // 0 stands for "no session record" in the call below.
  const std::int64_t sessionId = snapshot.sessionRecord ? snapshot.sessionRecord->id : 0;
  self->updateChatContextItems(snapshot.contextItemIds, sessionId, {}, snapshot.citationNumbers,
                               snapshot.similarityScoresByItemId);
  // Without a record the messages and context items stay in place, and scope, note and selection
  // are left as they were.
  if (!snapshot.sessionRecord) co_return;
  auto restoring = self->restoreContext(std::move(snapshot.sessionRecord), stillApplies);
  co_await std::move(restoring);
}

// ---- Restoring a record -----------------------------------------------------------------------------

asio::awaitable<RestoredContextState> ChatModel::restoreContext(
    std::optional<ChatStore::ChatSessionRecord> record, RestoreCondition shouldApply) {
  assertOnMainQueue("restoreContext");
  // Keeps the model alive across the suspensions below, which requires that it is already owned by
  // a shared_ptr.
  const std::shared_ptr<ChatModel> self = shared_from_this();
  // An empty condition means the restore applies unconditionally. When the condition refuses,
  // callers get the last restored state back and the model is unchanged.
  const auto mayApply = [&shouldApply] { return !shouldApply || shouldApply(); };

  if (!mayApply()) co_return lastRestoredContextState_;
  if (!record) {
    if (!mayApply()) co_return lastRestoredContextState_;
    activeRestoredContext_.reset();
    lastRestoredContextState_ =
        RestoredContextState{ChatSessionContextType::unknown, "{}", RestoreAvailability::unknown};
    activeConversationScope_ = ConversationScope::all();
    helpModeEnabled_ = false;
    lastContextSignature_ = makeContextSignature(activeConversationScope_);
    co_return lastRestoredContextState_;
  }

  const ChatSessionContextType type = storedChatSessionContextType(record->contextType);
  ChatRestoreWork work;
  work.metadata = ChatContextMetadata::decodeContextMetadataJSON(record->contextMetadataJSON);
  // The record carries its own id list beside the metadata. It serves as the fallback when the
  // metadata names no items.
  const auto recordItemIds = [&record] {
    return ChatContextMetadata::dedupeItemIdsPreservingOrder(
        ChatContextMetadata::decodeItemIdsJSON(record->contextItemIdsJSON));
  };
  // Metadata comes first: "itemIds" of [5, 5, 7] gives [5, 7], and the record's list is read only
  // if that result is empty. The count of this list is what the found items are measured against.
  const auto storedIds = [&] {
    std::vector<std::int64_t> ids = ChatContextMetadata::dedupeItemIdsPreservingOrder(
        ChatContextMetadata::intArray(chatRestoreField(work.metadata, "itemIds")));
    return ids.empty() ? recordItemIds() : ids;
  };

  // The cases write only to the local work object, because several of them suspend. Members change
  // after the switch, in one go.
  switch (type) {
    case ChatSessionContextType::all:
      work.metadata = nlohmann::json::object();
      break;
    case ChatSessionContextType::help: {
      // The metadata is rebuilt with the namespace alone, so other stored keys are dropped; a
      // missing namespace takes the help docs default.
      const std::optional<std::string> ns =
          ChatContextMetadata::stringValue(chatRestoreField(work.metadata, "namespace"));
      work.metadata = nlohmann::json{{"namespace", ns ? *ns : std::string(helpDocsNamespace)}};
      work.scope = ConversationScope::help();
      break;
    }
    case ChatSessionContextType::item: {
      std::optional<std::int64_t> itemId =
          ChatContextMetadata::intValue(chatRestoreField(work.metadata, "itemId"));
      // With no "itemId" in the metadata, the first id of the record's list identifies the item.
      if (!itemId) {
        const std::vector<std::int64_t> ids = recordItemIds();
        if (!ids.empty()) itemId = ids.front();
      }
      std::optional<NoteContextPayload> payload;
      if (itemId) payload = co_await noteContextPayload(*itemId);
      if (!payload && itemId) {
        // The chat stays the chat of its item, which is gone: it answers from nothing else.
        work.availability = RestoreAvailability::missing;
        work.metadata = nlohmann::json{{"itemId", *itemId}};
        work.scope = ConversationScope::item(*itemId);
        break;
      }
      // Reached only when neither the metadata nor the record names an item, so there is no id to
      // keep as scope.
      if (!payload) {
        work.markMissing();
        break;
      }
      const std::optional<std::string> title = co_await noteTitle(*itemId);
      work.metadata["itemId"] = *itemId;
      if (title) {
        work.metadata["title"] = *title;
      } else {
        // A title that can no longer be read must not survive from the stored metadata.
        work.metadata.erase("title");
      }
      work.scope = ConversationScope::item(*itemId);
      work.selection = TimelineSelection::item(*itemId);
      work.noteContext = payload->context;
      work.overrideItemIds = {*itemId};
      break;
    }
    case ChatSessionContextType::items:
    case ChatSessionContextType::day:
    case ChatSessionContextType::daypart:
    case ChatSessionContextType::tag: {
      const std::vector<std::int64_t> stored = storedIds();
      std::vector<Item> items = co_await restoreItems(stored);
      std::vector<std::int64_t> found;
      for (const Item& item : items) {
        if (item.id) found.push_back(*item.id);
      }
      found = ChatContextMetadata::dedupeItemIdsPreservingOrder(found);
      if (found.empty()) {
        work.markMissing();
        break;
      }
      // Five stored ids with three items found is partially available; five of five is available.
      // Both lists are free of duplicates, otherwise a repeated id would look like a lost item.
      work.availability = found.size() < stored.size() ? RestoreAvailability::partiallyAvailable
                                                       : RestoreAvailability::available;
      work.metadata["itemIds"] = found;
      work.overrideItemIds = found;
      // A plain item list stops here: its scope names the ids. Day, daypart and tag chats also
      // need the items' text as selection context.
      if (type == ChatSessionContextType::items) {
        work.scope = ConversationScope::items(found);
        work.selection = TimelineSelection::items(found);
        break;
      }
      // The items are moved away here; from this point only the ids in found may be used.
      std::string text = co_await buildFullTextContext(std::move(items));
      work.selectionContext = std::move(text);
      // A date, hours or name that cannot be read leave the scope at the whole library; the items
      // and their text still stand.
      if (type == ChatSessionContextType::tag) {
        const std::optional<std::string> name =
            ChatContextMetadata::stringValue(chatRestoreField(work.metadata, "name"));
        if (name) {
          work.metadata["name"] = *name;
          work.scope = ConversationScope::tag(*name);
          work.selection = TimelineSelection::tag(*name);
        }
        break;
      }
      const std::optional<std::string> dateKey =
          ChatContextMetadata::stringValue(chatRestoreField(work.metadata, "date"));
      const std::optional<Date> date = dateKey ? dateFromDayKey(*dateKey) : std::nullopt;
      if (type == ChatSessionContextType::day) {
        if (date) {
          // Written back from the parsed date, so a key whose day carried over is stored as the
          // day it resolved to.
          work.metadata["date"] = ChatContextMetadata::dayKey(*date);
          work.scope = ConversationScope::day(*date);
          work.selection = TimelineSelection::day(*date);
        }
        break;
      }
      const std::optional<std::int64_t> startHour =
          ChatContextMetadata::intValue(chatRestoreField(work.metadata, "startHour"));
      const std::optional<std::int64_t> endHour =
          ChatContextMetadata::intValue(chatRestoreField(work.metadata, "endHour"));
      // All three values are required. If one is missing, the scope stays at the whole library
      // although the items and their text are restored.
      if (date && startHour && endHour) {
        work.metadata["date"] = ChatContextMetadata::dayKey(*date);
        work.metadata["startHour"] = *startHour;
        work.metadata["endHour"] = *endHour;
        work.scope = ConversationScope::daypart(*date, *startHour, *endHour);
        work.selection = TimelineSelection::daypart(*date, *startHour, *endHour);
      }
      break;
    }
    case ChatSessionContextType::search: {
      // Search reads its ids from the metadata alone, without falling back to the record's list.
      const std::vector<std::int64_t> stored = ChatContextMetadata::dedupeItemIdsPreservingOrder(
          ChatContextMetadata::intArray(chatRestoreField(work.metadata, "itemIds")));
      const std::optional<std::string> query =
          ChatContextMetadata::stringValue(chatRestoreField(work.metadata, "query"));
      // The results that are gone since (a source removed, a file deleted) are no longer searched in,
      // nor counted in the label.
      const std::vector<std::int64_t> ids = co_await restoreVisibleItemIds(stored);
      // A query is enough to go on. With three stored results, none visible and a query present,
      // the chat is restored as partially available with an empty result list; only without a
      // query is it missing.
      if (ids.empty() && !query) {
        work.markMissing();
        break;
      }
      if (ids.size() < stored.size()) work.availability = RestoreAvailability::partiallyAvailable;
      work.metadata["itemIds"] = ids;
      if (query) {
        work.metadata["query"] = *query;
      } else {
        work.metadata.erase("query");
      }
      // The scope needs a string, so an absent query becomes empty text there, while
      // searchQueryText keeps the difference.
      work.scope = ConversationScope::search(ScopeSearchContext{query.value_or(std::string()), ids});
      work.searchResultItemIds = ids;
      work.searchQueryText = query;
      break;
    }
    case ChatSessionContextType::unknown:
      work.metadata = nlohmann::json::object();
      work.availability = RestoreAvailability::unknown;
      break;
  }

  const std::string metadataJSON = ChatContextMetadata::encodeContextMetadata(work.metadata);
  // The cases above may have suspended, and a send or another restore can have come in meanwhile.
  // This is the last point at which the restore can still be dropped.
  if (!mayApply()) co_return lastRestoredContextState_;

  // From here on without a suspension: nothing else sees a half-restored model.
  noteContext_ = std::move(work.noteContext);
  // Each of these members is assigned even when its new value is empty; otherwise note, selection
  // or search data of the previous chat would leak into this one.
  selectionContext_ = std::move(work.selectionContext);
  overrideContextItemIds_ = std::move(work.overrideItemIds);
  setContextStats(std::nullopt);
  searchResultItemIds_ = std::move(work.searchResultItemIds);
  searchQueryText_ = std::move(work.searchQueryText);
  currentSelectionSnapshot_ = std::move(work.selection);
  lastRestoredContextState_ = RestoredContextState{type, metadataJSON, work.availability};
  // A whole-library chat never counts as an active restored context, and neither does a missing or
  // unknown one. Help does, since its availability keeps the default.
  const bool inForce = (work.availability == RestoreAvailability::available ||
                        work.availability == RestoreAvailability::partiallyAvailable) &&
                       type != ChatSessionContextType::all;
  if (inForce) {
    activeRestoredContext_ = lastRestoredContextState_;
  } else {
    activeRestoredContext_.reset();
  }
  // Applied whatever the availability: a chat whose single item is gone still gets that item's
  // scope, though no restored context is active.
  activeConversationScope_ = work.scope;
  helpModeEnabled_ = work.scope.as<ConversationScope::Help>() != nullptr;
  // Copied so that the notification and the return value carry this restore's result even if a
  // listener changes the member.
  const RestoredContextState state = lastRestoredContextState_;
  notifyRestoredContext(state);
  // The restored scope is the conversation's own: no fresh session because of it.
  lastContextSignature_ = makeContextSignature(activeConversationScope_);
  co_return state;
}

// Returns the items in the order of the ids, each once. Ids without an item are left out silently,
// so the caller finds losses by comparing counts.
asio::awaitable<std::vector<Item>> ChatModel::restoreItems(std::vector<std::int64_t> ids) {
  if (ids.empty()) co_return std::vector<Item>{};
  auto reading = database_->performRead([ids = std::move(ids)](SourcesDatabase& db) {
    std::vector<Item> items;
    std::set<std::int64_t> seen;
    for (const std::int64_t id : ids) {
      if (!seen.insert(id).second) continue;
      if (std::optional<Item> item = db.items().getItemById(id)) items.push_back(std::move(*item));
    }
    return items;
  });
  co_return co_await std::move(reading);
}

// Keeps the order of the ids given, whatever order the headers come back in: [9, 4, 7] with 4 and
// 7 visible becomes [4, 7].
asio::awaitable<std::vector<std::int64_t>> ChatModel::restoreVisibleItemIds(std::vector<std::int64_t> ids) {
  if (ids.empty()) co_return std::vector<std::int64_t>{};
  // The ids are copied into the read, not moved, because the list is filtered afterwards.
  auto reading = database_->performRead([ids](SourcesDatabase& db) {
    std::set<std::int64_t> visible;
    for (const ItemHeader& header : db.items().getItemHeadersByIdsRead(ids)) {
      if (header.itemId) visible.insert(*header.itemId);
    }
    return visible;
  });
  const std::set<std::int64_t> visible = co_await std::move(reading);
  std::erase_if(ids, [&visible](std::int64_t id) { return visible.count(id) == 0; });
  co_return ids;
}

// Turns a key such as "2024-05-01" into noon GMT of that day, or nothing if it does not split into
// three readable numbers.
std::optional<ChatModel::Date> ChatModel::dateFromDayKey(std::string_view key) {
  const std::string trimmed = trimWhitespaceAndNewlines(key);
  if (trimmed.empty()) return std::nullopt;
  const std::vector<std::string> pieces = splitOmittingEmpty(trimmed, '-');
  if (pieces.size() != 3) return std::nullopt;
  const std::optional<std::int32_t> year = chatRestoreDayKeyPiece(pieces[0]);
  const std::optional<std::int32_t> month = chatRestoreDayKeyPiece(pieces[1]);
  const std::optional<std::int32_t> day = chatRestoreDayKeyPiece(pieces[2]);
  if (!year || !month || !day) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // The calendar takes ownership of the zone it is given, and the GMT zone belongs to ICU, hence
  // the clone.
  icu::GregorianCalendar calendar(icu::TimeZone::getGMT()->clone(), status);
  if (U_FAILURE(status)) {
    // ICU calls do nothing while the status holds a failure, so it is reset before the second
    // attempt, which uses the default time zone.
    status = U_ZERO_ERROR;
    calendar = icu::GregorianCalendar(status);
    if (U_FAILURE(status)) return std::nullopt;
  }
  calendar.setLenient(true);
  // A new calendar starts at the current time; without clearing, the present minutes, seconds and
  // milliseconds would end up in the date.
  calendar.clear();
  // Months count from 0 in the calendar; a month or day out of range carries over.
  calendar.set(UCAL_YEAR, *year);
  // For "2023-13-01" the field becomes 12, one past December, and the result is January 2024.
  // Likewise "2024-02-31" resolves to 2 March.
  calendar.set(UCAL_MONTH, static_cast<std::int32_t>(static_cast<std::int64_t>(*month) - 1));
  calendar.set(UCAL_DATE, *day);
  // Noon keeps the calendar day the same when the date is read in a zone less than twelve hours
  // from GMT.
  calendar.set(UCAL_HOUR_OF_DAY, 12);
  // The fields are resolved only now, so this is where a date that cannot be computed is reported.
  const UDate millis = calendar.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double, std::milli>(millis)));
}

}  // namespace quorvel
