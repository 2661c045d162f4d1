// Everything about the clean reading view that concerns one item and its stored data: whether the
// view applies to the item, the label cache and the chosen view mode in the item's metadata, what to
// show, and one labelling run (segment, label, store the labels, return the clean text). The cache
// holds only which blocks to remove, never the clean text, which is rebuilt from the item's current
// text whenever it is needed; a cache made for other text is ignored.
//
// The display functions are synchronous, change nothing and may be called from any thread; the
// persists and the run are coroutines whose database work runs on the database's queues.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/models/HTMLCleanViewRequestResult.h"
#include "sources/extraction/HTMLCleanViewLabeler.h"
#include "sources/extraction/HTMLCleanViewSegmenter.h"

namespace quorvel {

class SourcesDatabase;

namespace platform {
class Clock;
class UserDefaults;
}  // namespace platform

// Which text of an HTML-derived item is shown: the stored text, or the text without junk blocks.
enum class HTMLOriginalViewMode { full, clean };

// "full", "clean": the stored values.
std::string_view rawValue(HTMLOriginalViewMode mode);

// What a labelling run reads besides its arguments.
struct HTMLCleanViewEnvironment {
  platform::UserDefaults* defaults = nullptr;  // the standard store when null
  platform::Clock* clock = nullptr;            // the system clock when null
  // Where the labelling windows run; the shared global queue when empty.
  asio::any_io_executor windowExecutor;
};

class HTMLCleanViewService {
 public:
  HTMLCleanViewService() = delete;

  // Item metadata keys of the clean view.
  static constexpr std::string_view kViewModeKey = "htmlOriginalViewMode";
  static constexpr std::string_view kCacheKey = "htmlCleanView";
  // Written by the HTML extraction; read here to recognise HTML-derived items.
  static constexpr std::string_view kExtractionVersionKey = "htmlExtractionVersion";
  static constexpr std::string_view kExtractedKey = "htmlExtracted";

  // Recorded in every cache; the model router picks the actual model for the clean view's role.
  static constexpr std::string_view modelId = "deepseek/deepseek-v4-flash";
  static constexpr std::int64_t kCacheVersion = 1;
  static constexpr std::int64_t kSegmenterVersion = 1;
  static constexpr std::int64_t kPromptVersion = 1;

  // The description of the default request's failure while no request function is registered.
  static constexpr std::string_view kRequestUnavailableMessage = "Clean view labelling is not available.";

  // The nine junk types, in the order the instructions describe them.
  static constexpr const auto& allowedJunkTypes = kHTMLCleanViewJunkTypes;

  struct DisplayContent {
    std::string text;
    // The mode text belongs to.
    HTMLOriginalViewMode mode = HTMLOriginalViewMode::full;
    // Whether a clean text is available for the item, whichever mode is shown.
    bool hasValidCleanCache = false;

    friend bool operator==(const DisplayContent&, const DisplayContent&) = default;
  };

  // A replacement for the default request: (system, user, output-token limit) to the reply text.
  using ReplacementCompletion = std::function<asio::awaitable<std::string>(
      std::string system, std::string user, std::optional<std::int64_t> maxTokens)>;

  using Environment = HTMLCleanViewEnvironment;

  // ---- Display --------------------------------------------------------------------------------

  // The text of labels applied to the content: the blocks no label names, joined by blank lines;
  // the content itself when that leaves nothing.
  static std::string cleanText(std::string_view content, const std::vector<HTMLCleanViewLabel>& labels);

  static bool isHTMLDerived(const std::optional<std::string>& sourceType,
                            const std::optional<std::string>& filePath,
                            const std::optional<nlohmann::json>& metadata);

  // The caller's hash trimmed, or, when it has none or it is blank, the lower-case hexadecimal
  // SHA-256 of the content.
  static std::string resolvedContentHash(std::string_view content,
                                         const std::optional<std::string>& contentHash);

  // The content without the blocks a valid cache names; nothing without a valid cache for the
  // content, or when nothing would be left.
  static std::optional<std::string> cachedCleanText(std::string_view content,
                                                    const std::optional<nlohmann::json>& metadata,
                                                    const std::optional<std::string>& contentHash);

  // The clean text when the stored mode is clean and one is cached; otherwise the content.
  static DisplayContent preferredDisplayContent(std::string_view content,
                                                const std::optional<nlohmann::json>& metadata,
                                                const std::optional<std::string>& contentHash);

  // Whether an OpenRouter key was saved, from the settings flag alone; the keychain is not read.
  static bool hasOpenRouterKeyHint(platform::UserDefaults* defaults = nullptr);

  // The output-token limit of a request for this many targets: 20 a target plus 256, within 512
  // and 1,536.
  static std::int64_t labelCompletionTokenBudget(std::int64_t targetBlockCount);

  // ---- Stored state ---------------------------------------------------------------------------

  // Sets "htmlOriginalViewMode" and nothing else. Does nothing for an item that is gone.
  static asio::awaitable<void> persistMode(std::int64_t itemId, HTMLOriginalViewMode mode,
                                           SourcesDatabase& database);

  // Replaces "htmlCleanView" with a cache of these labels, made now for contentHash, and sets the
  // mode when one is given. Does nothing for an item that is gone.
  static asio::awaitable<void> persistCleanCache(std::int64_t itemId, std::string contentHash,
                                                 std::vector<HTMLCleanViewLabel> labels,
                                                 std::optional<HTMLCleanViewRunDiagnostics> diagnostics,
                                                 std::optional<HTMLOriginalViewMode> mode,
                                                 SourcesDatabase& database, platform::Clock* clock = nullptr);

  // ---- Labelling ------------------------------------------------------------------------------

  // The clean text of the item, from a valid cache (recording the clean mode first when asked) or
  // from a new labelling run whose labels are stored. Fails with missingContent for blank content,
  // missingOpenRouterKey when no cache fits and no key was saved, or the labeller's and the
  // request's errors; nothing is stored for a failed run. Without a replacement the request goes
  // through the registered default request.
  static asio::awaitable<std::string> runCleanView(std::int64_t itemId, std::string content,
                                                   std::optional<nlohmann::json> metadata,
                                                   std::optional<std::string> contentHash,
                                                   SourcesDatabase& database, bool persistCleanModeOnSuccess,
                                                   ReplacementCompletion completion = nullptr,
                                                   Environment environment = {});

  // Makes request the default request of every later run; the program registers the model
  // router's clean-view request at start. Until then the default request fails with
  // kRequestUnavailableMessage. Thread-safe.
  static void registerDefaultRequest(HTMLCleanViewRequestFunction request);

 private:
  // The labels of a valid cache.
  struct Cache {
    std::vector<HTMLCleanViewLabel> labels;
  };

  static HTMLOriginalViewMode storedMode(const std::optional<nlohmann::json>& metadata);
  static std::optional<Cache> validCache(const std::optional<nlohmann::json>& metadata,
                                         std::string_view contentHash);
  static asio::awaitable<HTMLCleanViewRequestResult> defaultCompletion(std::string trace, std::string system,
                                                                       std::string user,
                                                                       std::optional<std::int64_t> maxTokens);
  // Runs change on the item's metadata in one write-queue job that reads the row on the write
  // connection and writes the whole metadata back, so writers of other keys are never undone.
  static asio::awaitable<void> updateMetadata(std::int64_t itemId, SourcesDatabase& database,
                                              std::function<void(nlohmann::json&)> change);
};

}  // namespace quorvel
