// The title an item row shows, and the worker that reads a changed one from the database away from
// the main queue. The worker keeps no state; its loads run on a queue of its own and read through
// the store's user-interface read queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace quorvel {

class SourcesDatabase;

namespace platform {
class SerialQueue;
}

// The first of the candidates, in this order, that is not empty once made one line; "Untitled"
// when none is.
std::string resolveTimelineTitleForDisplay(const std::optional<std::string>& model,
                                           const std::optional<std::string>& metadata,
                                           const std::optional<std::string>& item,
                                           const std::optional<std::string>& titleHint);

// The title a row shows while the timeline shows the items' own titles: the item's title on one
// line, else its file's name without the extension.
std::string originalTimelineTitle(std::string_view title, const std::optional<std::string>& filepath);

class TitleRefreshWorker {
 public:
  struct TitleResult {
    std::string title;
    // The stored stage state, 0 when the item has none.
    std::int64_t processingState = 0;
    bool operator==(const TitleResult&) const = default;
  };

  // Loads run on a strand of executor.
  TitleRefreshWorker(SourcesDatabase& database, asio::any_io_executor executor);
  ~TitleRefreshWorker();
  TitleRefreshWorker(const TitleRefreshWorker&) = delete;
  TitleRefreshWorker& operator=(const TitleRefreshWorker&) = delete;

  // The item's AI title, its metadata "title", its own title and the hint, resolved for display;
  // without AI titles, the item's original title as a build shows it. The hint alone for an item
  // that is missing or deleted. Never fails.
  asio::awaitable<TitleResult> loadTitle(std::int64_t noteId, std::optional<std::string> titleHint,
                                         bool useAiTitles = true);

 private:
  asio::awaitable<TitleResult> read(std::int64_t noteId, std::optional<std::string> titleHint,
                                    bool useAiTitles);

  SourcesDatabase& database_;
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace quorvel
