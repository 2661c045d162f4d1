// The re-extraction of items' text from their stored HTML, as the timeline's developer command asks
// for it: one call with the item ids and a report. The database maintenance controller does the
// work; unavailable() stands in where there is none. Main queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace quorvel {

struct HTMLReextractResult {
  std::int64_t requested = 0;
  std::int64_t processed = 0;
  std::int64_t updated = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::int64_t resetCount = 0;
  // Set when the run could not happen at all ("no_item_ids", "no_current_set", "hold_timeout").
  std::optional<std::string> error;

  bool operator==(const HTMLReextractResult&) const = default;
};

class HTMLReextracting {
 public:
  static constexpr std::string_view kUnavailableError = "html_reextract_unavailable";

  virtual ~HTMLReextracting() = default;
  virtual asio::awaitable<HTMLReextractResult> reextractHTMLForItemIds(std::vector<std::int64_t> itemIds) = 0;

  // Touches nothing and answers every request with kUnavailableError, all ids requested.
  static HTMLReextracting& unavailable();
};

}  // namespace quorvel
