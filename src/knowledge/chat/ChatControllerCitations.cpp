// The session citation numbering of the chat controller: numbers for items entering the context,
// the rewriting of a finished answer's markers into them, and the trims to the session's context.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "knowledge/chat/ChatCitationMarkers.h"
#include "knowledge/chat/ChatController.h"

namespace quorvel {

// Gives numbers to the ids that have none yet, newest modified first, and leaves existing numbers
// as they are. With citationNextNumber_ at 4 and ids {7, 9, 7}, where item 9 was modified later, 9
// gets 4 and 7 gets 5.
asio::awaitable<void> ChatController::ensureCitationNumbers(std::vector<std::int64_t> itemIds) {
  assertOnQueue("ensureCitationNumbers(forItemIds:)");
  std::vector<std::int64_t> collected;
  std::set<std::int64_t> seen;
  for (const std::int64_t id : itemIds) {
    if (citationNumberByItemId_.count(id) == 0 && seen.insert(id).second) collected.push_back(id);
  }
  if (collected.empty()) co_return;

  // One read for the whole batch; an item that is missing or deleted has no date.
  auto readDates = [ids = collected](SourcesDatabase& database) {
    std::map<std::int64_t, Date> dates;
    for (const std::int64_t id : ids) {
      if (const std::optional<Item> item = database.items().getItemById(id))
        dates.emplace(id, item->modifiedAt);
    }
    return dates;
  };
  auto reading = database_.performRead(std::move(readDates));
  const std::map<std::int64_t, Date> dates = co_await std::move(reading);

  std::vector<std::pair<std::int64_t, Date>> dated;
  dated.reserve(collected.size());
  for (const std::int64_t id : collected) {
    const auto found = dates.find(id);
    // An id without a date still gets a number; kDistantPast only decides its place in the order.
    dated.emplace_back(id, found != dates.end() ? found->second : kDistantPast);
  }
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
    // Equal dates fall back to the larger id first. Since collected holds no id twice, the order
    // is fully fixed, whatever order the ids came in.
    return a.second != b.second ? a.second > b.second : a.first > b.first;
  });
  // Other calls may have numbered some of these ids while the read ran.
  for (const auto& [id, date] : dated) {
    if (citationNumberByItemId_.count(id) != 0) continue;
    citationNumberByItemId_[id] = citationNextNumber_++;
  }
}

// Maps the answer's own citation indexes to session numbers, in the text and in the citation list
// alike. If index 1 points to an item numbered 5 in the session, that citation leaves with index
// 5.
asio::awaitable<std::pair<std::string, std::vector<ChatController::Citation>>>
ChatController::translateCitations(std::string text, std::vector<Citation> citations) {
  assertOnQueue("translateCitations(in:citations:)");
  if (citations.empty()) co_return std::make_pair(std::move(text), std::move(citations));

  std::vector<std::int64_t> itemIds;
  std::set<std::int64_t> distinct;
  for (const Citation& citation : citations) {
    if (distinct.insert(citation.itemId).second) itemIds.push_back(citation.itemId);
  }
  auto numbering = ensureCitationNumbers(std::move(itemIds));
  co_await std::move(numbering);

  ChatCitationMarkers::NumberMap sessionNumberByIndex;
  for (const Citation& citation : citations) {
    const auto number = citationNumberByItemId_.find(citation.itemId);
    // An index whose item has no number stays out of the map, and its citation keeps the index it
    // came with.
    if (number != citationNumberByItemId_.end()) sessionNumberByIndex[citation.index] = number->second;
  }
  if (sessionNumberByIndex.empty()) co_return std::make_pair(std::move(text), std::move(citations));

  std::string rewritten = ChatCitationMarkers::rewriteSimpleCitationNumbers(
      ChatCitationMarkers::rewriteTimestampedCitationNumbers(text, sessionNumberByIndex),
      sessionNumberByIndex);
  for (Citation& citation : citations) {
    const auto mapped = sessionNumberByIndex.find(citation.index);
    if (mapped != sessionNumberByIndex.end()) citation.index = mapped->second;
  }
  // Indexes 1 and 3 that both cite an item numbered 5 leave two citations with index 5, so
  // duplicates can only be removed after the renumbering.
  co_return std::make_pair(std::move(rewritten),
                           ChatCitationMarkers::dedupeCitationsByIndex(citations, logger_));
}

std::vector<std::int64_t> ChatController::citedItemIds(std::string_view text,
                                                       const std::vector<Citation>& citations) {
  return ChatCitationMarkers::citedItemIds(text, citations);
}

// Leaves citationNextNumber_ alone, so trimming does not free a number for another item. With 1 to
// 3 assigned and 2 trimmed, the next item to be numbered gets 4, even if it is the trimmed one
// coming back.
void ChatController::trimCitationNumbersToSessionContext() {
  assertOnQueue("trimCitationNumbersToSessionContext()");
  if (citationNumberByItemId_.empty()) return;
  std::erase_if(citationNumberByItemId_,
                [this](const auto& entry) { return sessionContextItemIds_.count(entry.first) == 0; });
}

// sessionContextItemIds_ decides which scores stay, so it must be up to date before this call.
void ChatController::trimSimilarityScoresToSessionContext() {
  assertOnQueue("trimSimilarityScoresToSessionContext()");
  if (bestScoreByItemId_.empty()) return;
  std::erase_if(bestScoreByItemId_,
                [this](const auto& entry) { return sessionContextItemIds_.count(entry.first) == 0; });
}

}  // namespace quorvel
