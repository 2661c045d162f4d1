// What the timeline shows of a search or a chat retrieval besides its rows: the search results and
// the chat's cited items with their relevance scores, the citation numbers of the chat session,
// the items its answer highlights, and the reads of the cited items' headers away from the main
// queue. The table coordinator owns one with std::make_shared (its reads hold it weakly) and
// makes every call on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/ItemHeader.h"
#include "platform/Coroutines.h"
#include "ui/timeline/table/FlatTimelineTableCoordinatorTypes.h"

namespace quorvel {

class SourcesDatabase;

namespace platform {
class MainQueue;
}  // namespace platform

class TimelineRetrievalPresentation : public std::enable_shared_from_this<TimelineRetrievalPresentation> {
 public:
  using SearchContext = FlatTimelineTableCoordinatorTypes::SearchContext;
  using ChatRetrievalContext = FlatTimelineTableCoordinatorTypes::ChatRetrievalContext;
  using CitationNumbers = std::unordered_map<std::int64_t, std::int64_t>;
  using Scores = std::unordered_map<std::int64_t, double>;

  explicit TimelineRetrievalPresentation(platform::MainQueue& mainQueue);
  // Stops the header reads.
  ~TimelineRetrievalPresentation();
  TimelineRetrievalPresentation(const TimelineRetrievalPresentation&) = delete;
  TimelineRetrievalPresentation& operator=(const TimelineRetrievalPresentation&) = delete;

  // ---- Search ----

  std::optional<SearchContext>& searchContext() { return searchContext_; }
  const std::optional<SearchContext>& searchContext() const { return searchContext_; }

  // ---- Chat retrieval ----

  // Set while chat retrieval is shown.
  std::optional<ChatRetrievalContext>& chatContext() { return chatContext_; }
  const std::optional<ChatRetrievalContext>& chatContext() const { return chatContext_; }
  CitationNumbers& citationNumbers() { return citationNumberByItemId_; }
  const CitationNumbers& citationNumbers() const { return citationNumberByItemId_; }
  // The item's citation number while chat retrieval is shown.
  std::optional<std::int64_t> citationNumber(std::int64_t itemId) const;
  std::int64_t nextCitationNumber() const { return nextCitationNumber_; }
  // Raised by every chat rebuild and leave: a header read answering under an older value is dropped.
  std::uint64_t generation() const { return generation_; }
  // The rows shown as cited by the chat answer.
  std::unordered_set<std::int64_t>& highlightedItemIds() { return highlightedItemIds_; }
  const std::unordered_set<std::int64_t>& highlightedItemIds() const { return highlightedItemIds_; }

  // ---- Relevance ----

  // In chat retrieval, or in semantic search, the item's similarity score.
  std::optional<double> relevanceScore(std::int64_t itemId) const;
  // The chat retrieval's scores, else a semantic search's, else none.
  Scores relevanceScores() const;

  // ---- Steps of the chat ----

  // A new session numbers its citations and highlights from the start; true when it changed.
  bool enterSession(std::int64_t sessionId);
  // The host's numbers replace those known; new ones continue after the largest.
  void adoptCitationNumbers(const CitationNumbers& citationNumbers);
  // Drops the reads in flight and reads the headers of the ids for a new generation; once they
  // answer, under that generation still, they are numbered, become the chat context with the
  // scores, and onContext runs.
  void readContextHeaders(SourcesDatabase& database, std::vector<std::int64_t> itemIds, Scores scores,
                          std::function<void()> onContext);
  // Numbers the ids not numbered yet once their headers are read. Only the newest such read of
  // the generation may number; the numbers show when the rows' render data is next built.
  void readMissingCitationNumbers(SourcesDatabase& database, const std::vector<std::int64_t>& itemIds);
  // Cancels both reads and starts a new generation.
  void cancelReads();
  // Without a chat context, session, numbers or highlights.
  void clearChat();

 private:
  // The scores the relevance reads come from; null when none are shown.
  const Scores* shownScores() const;
  static asio::awaitable<void> readHeaders(
      std::weak_ptr<TimelineRetrievalPresentation> weak, SourcesDatabase& database,
      std::vector<std::int64_t> itemIds,
      std::function<void(TimelineRetrievalPresentation&, std::vector<ItemHeader>)> onHeaders);
  void cancelTasks();
  void numberHeaders(const std::vector<ItemHeader>& headers);

  platform::MainQueue& mainQueue_;
  std::optional<SearchContext> searchContext_;
  std::optional<ChatRetrievalContext> chatContext_;
  CitationNumbers citationNumberByItemId_;
  std::unordered_set<std::int64_t> highlightedItemIds_;
  std::int64_t sessionId_ = 0;
  std::int64_t nextCitationNumber_ = 1;
  std::optional<platform::TaskHandle> contextReadTask_;
  std::optional<platform::TaskHandle> citationReadTask_;
  std::uint64_t generation_ = 0;
  // Raised by every citation read started.
  std::uint64_t citationReadToken_ = 0;
};

}  // namespace quorvel
