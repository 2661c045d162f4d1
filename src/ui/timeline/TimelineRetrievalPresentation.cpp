/*
 * Holds the citation numbers, scores and contexts behind a search or chat view, and fills the
 * chat's part from item headers fetched by coroutines. A read remembers the generation it started
 * under, and its answer is applied only while that value still stands, so a late answer cannot
 * overwrite a newer chat. Numbers come from a running counter, which entering another session or
 * clearing the chat sets back to 1.
 */
#include "ui/timeline/TimelineRetrievalPresentation.h"

#include <algorithm>
#include <utility>

#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "platform/MainQueue.h"
#include "search/SearchQuery.h"

namespace quorvel {

TimelineRetrievalPresentation::TimelineRetrievalPresentation(platform::MainQueue& mainQueue)
    : mainQueue_(mainQueue) {}

TimelineRetrievalPresentation::~TimelineRetrievalPresentation() { cancelTasks(); }

std::optional<std::int64_t> TimelineRetrievalPresentation::citationNumber(std::int64_t itemId) const {
  if (!chatContext_) return std::nullopt;
  const auto number = citationNumberByItemId_.find(itemId);
  if (number == citationNumberByItemId_.end()) return std::nullopt;
  return number->second;
}

// The chat's scores win when both contexts are set. The pointer leads into the context, so it must
// not be kept across a change of that context.
const TimelineRetrievalPresentation::Scores* TimelineRetrievalPresentation::shownScores() const {
  if (chatContext_) return &chatContext_->similarityScoresByItemId;
  if (searchContext_ && searchContext_->query.scope == SearchScope::semantic &&
      searchContext_->similarityScoresByItemId) {
    return &*searchContext_->similarityScoresByItemId;
  }
  return nullptr;
}

std::optional<double> TimelineRetrievalPresentation::relevanceScore(std::int64_t itemId) const {
  const Scores* scores = shownScores();
  if (scores == nullptr) return std::nullopt;
  const auto score = scores->find(itemId);
  if (score == scores->end()) return std::nullopt;
  return score->second;
}

TimelineRetrievalPresentation::Scores TimelineRetrievalPresentation::relevanceScores() const {
  const Scores* scores = shownScores();
  return scores != nullptr ? *scores : Scores{};
}

bool TimelineRetrievalPresentation::enterSession(std::int64_t sessionId) {
  // Entering the same session again keeps its numbers and highlights. clearChat puts the id back
  // to 0, so a nonzero session entered after it counts as new.
  if (sessionId == sessionId_) return false;
  sessionId_ = sessionId;
  citationNumberByItemId_.clear();
  nextCitationNumber_ = 1;
  highlightedItemIds_.clear();
  return true;
}

void TimelineRetrievalPresentation::adoptCitationNumbers(const CitationNumbers& citationNumbers) {
  if (citationNumbers.empty()) return;
  citationNumberByItemId_ = citationNumbers;
  // Adopted numbers 2 and 5 make the next one 6; gaps are not filled.
  std::int64_t largest = 0;
  for (const auto& [id, number] : citationNumbers) largest = std::max(largest, number);
  nextCitationNumber_ = largest + 1;
}

void TimelineRetrievalPresentation::readContextHeaders(SourcesDatabase& database,
                                                       std::vector<std::int64_t> itemIds, Scores scores,
                                                       std::function<void()> onContext) {
  cancelTasks();
  const std::uint64_t generation = ++generation_;
  // The ids are copied because the call below moves itemIds into the read, while the context needs
  // them too.
  auto onHeaders = [generation, ids = itemIds, scores = std::move(scores), onContext = std::move(onContext)](
                       TimelineRetrievalPresentation& self, std::vector<ItemHeader> headers) {
    if (self.generation_ != generation) return;
    // Numbering and context come before onContext, so the callback finds both in place.
    self.numberHeaders(headers);
    self.chatContext_ = ChatRetrievalContext{ids, std::move(headers), scores};
    onContext();
  };
  contextReadTask_ =
      platform::coSpawn(mainQueue_.executor(),
                        readHeaders(weak_from_this(), database, std::move(itemIds), std::move(onHeaders)));
}

void TimelineRetrievalPresentation::readMissingCitationNumbers(SourcesDatabase& database,
                                                               const std::vector<std::int64_t>& itemIds) {
  std::vector<std::int64_t> missing;
  for (const std::int64_t id : itemIds) {
    if (!citationNumberByItemId_.contains(id)) missing.push_back(id);
  }
  if (missing.empty()) return;
  if (citationReadTask_) citationReadTask_->cancel();
  // Taken but not raised, since raising it would make a context read in flight drop its answer.
  // The token tells this read from older citation reads.
  const std::uint64_t generation = generation_;
  const std::uint64_t token = ++citationReadToken_;
  auto onHeaders = [generation, token](TimelineRetrievalPresentation& self, std::vector<ItemHeader> headers) {
    if (self.generation_ != generation || self.citationReadToken_ != token) return;
    self.numberHeaders(headers);
  };
  citationReadTask_ =
      platform::coSpawn(mainQueue_.executor(),
                        readHeaders(weak_from_this(), database, std::move(missing), std::move(onHeaders)));
}

void TimelineRetrievalPresentation::cancelReads() {
  cancelTasks();
  // A read that slips past the cancellation still fails the generation check.
  ++generation_;
}

void TimelineRetrievalPresentation::clearChat() {
  chatContext_.reset();
  sessionId_ = 0;
  citationNumberByItemId_.clear();
  nextCitationNumber_ = 1;
  highlightedItemIds_.clear();
}

asio::awaitable<void> TimelineRetrievalPresentation::readHeaders(
    std::weak_ptr<TimelineRetrievalPresentation> weak, SourcesDatabase& database,
    std::vector<std::int64_t> itemIds,
    std::function<void(TimelineRetrievalPresentation&, std::vector<ItemHeader>)> onHeaders) {
  std::vector<ItemHeader> headers;
  // Without ids the database is not asked, yet onHeaders still runs with an empty list, so an
  // empty retrieval also gets its context.
  if (!itemIds.empty()) {
    auto read = database.performRead(
        [ids = std::move(itemIds)](SourcesDatabase& db) { return db.items().getItemHeadersByIdsRead(ids); });
    headers = co_await std::move(read);
  }
  // Back on the main queue; the caller's check of its generation decides whether it still counts.
  if (co_await platform::isCancelled()) co_return;
  // Locked after the wait, so a pending read does not keep the object alive.
  const std::shared_ptr<TimelineRetrievalPresentation> self = weak.lock();
  if (!self) co_return;
  onHeaders(*self, std::move(headers));
}

void TimelineRetrievalPresentation::cancelTasks() {
  if (contextReadTask_) contextReadTask_->cancel();
  if (citationReadTask_) citationReadTask_->cancel();
  contextReadTask_.reset();
  citationReadTask_.reset();
}

void TimelineRetrievalPresentation::numberHeaders(const std::vector<ItemHeader>& headers) {
  for (const ItemHeader& header : headers) {
    // Skipped headers use up no number: with 3 next, ids 12 (known), 15 and 20 leave 12 as it was
    // and give 15 number 3 and 20 number 4.
    if (!header.itemId || citationNumberByItemId_.contains(*header.itemId)) continue;
    citationNumberByItemId_[*header.itemId] = nextCitationNumber_++;
  }
}

}  // namespace quorvel
