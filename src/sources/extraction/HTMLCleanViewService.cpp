/*
 * Decides which text of an item to show and runs the labelling that makes a clean text possible.
 * Clean text takes one path everywhere: labels become a set of block ids, the content is segmented
 * again, and the blocks left over are joined. Display calls read labels through validCache, while
 * runCleanView tries that cache first and otherwise sends the blocks to the labeller, applies the
 * labels and stores them. Metadata writes go through updateMetadata, and the cache rows written by
 * persistCleanCache must keep the shape validCache reads. The one piece of process-wide state is
 * the registered default request, guarded by a mutex.
 */
#include "sources/extraction/HTMLCleanViewService.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/diagnostics/LogManager.h"
#include "core/files/PathExtension.h"
#include "core/json/StrictJson.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

constexpr std::string_view kLogPrefix = "[HTMLCleanView] run=";

// A function-local static is built on first use, so a registration made during static
// initialisation elsewhere still finds a constructed mutex.
std::mutex& defaultRequestMutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out a reference to the shared function object, so callers hold defaultRequestMutex() for
// as long as they use it.
HTMLCleanViewRequestFunction& registeredDefaultRequest() {
  static HTMLCleanViewRequestFunction request;
  return request;
}

// A whole number; Booleans, text and fractions are not.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  try {
    return strictjson::integer(value, "");
  } catch (const strictjson::Unreadable&) {
    return std::nullopt;
  }
}

// A missing key and a value that is not a whole number both give nothing, so callers comparing
// with an expected number reject the two alike.
std::optional<std::int64_t> wholeNumberMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = strictjson::member(object, key);
  return value ? wholeNumber(*value) : std::nullopt;
}

// The texts of the blocks no id names, joined by blank lines. Block texts are trimmed and never
// empty, so the joined text needs no trimming of its own.
std::string keptBlocksText(std::string_view content, const std::set<std::string_view>& removedIds) {
  std::string text;
  text.reserve(content.size());
  for (const HTMLCleanViewBlock& block : HTMLCleanViewSegmenter::segment(content)) {
    // Ids that match no block are simply ignored. With blocks A, B and C and "b0002" removed, the
    // result is A and C with one blank line between them.
    if (removedIds.contains(block.id)) continue;
    // The separator goes in only once text has been kept, so removing the first blocks leaves no
    // blank lines at the start.
    if (!text.empty()) text += "\n\n";
    text += block.text;
  }
  return text;
}

// The set holds views into the labels' own strings, so the labels must outlive it and stay
// unchanged while it is used. Repeated ids collapse into one.
std::set<std::string_view> blockIdsOf(const std::vector<HTMLCleanViewLabel>& labels) {
  std::set<std::string_view> ids;
  for (const HTMLCleanViewLabel& label : labels) ids.insert(label.blockId);
  return ids;
}

// Adapts a text-only replacement to the labeller's result type; only the text is filled in. The
// function object is taken by value so that it lives in this coroutine's frame until the awaited
// call has finished, even if the caller's copy is gone.
asio::awaitable<HTMLCleanViewRequestResult> replacementRequest(
    HTMLCleanViewService::ReplacementCompletion replacement, std::string system, std::string user,
    std::optional<std::int64_t> maxTokens) {
  auto call = replacement(std::move(system), std::move(user), maxTokens);
  std::string text = co_await std::move(call);
  HTMLCleanViewRequestResult result;
  result.text = std::move(text);
  co_return result;
}

}  // namespace

// These strings are stored in item metadata and storedMode compares against "clean", so changing
// one here changes how saved items are read.
std::string_view rawValue(HTMLOriginalViewMode mode) {
  return mode == HTMLOriginalViewMode::clean ? "clean" : "full";
}

// ---- Display ----------------------------------------------------------------------------------------

std::string HTMLCleanViewService::cleanText(std::string_view content,
                                            const std::vector<HTMLCleanViewLabel>& labels) {
  std::string text = keptBlocksText(content, blockIdsOf(labels));
  // Falls back to the whole content, where cachedCleanText reports nothing instead: a finished run
  // must return something readable, even if its labels name every block.
  if (text.empty()) return std::string(content);
  return text;
}

// The order of the tests matters. The source type decides first, so a "mail" item stays false even
// with an "html" path or extraction metadata; then the metadata can only say yes, and a zero
// version or a false flag falls through to the file extension.
bool HTMLCleanViewService::isHTMLDerived(const std::optional<std::string>& sourceType,
                                         const std::optional<std::string>& filePath,
                                         const std::optional<nlohmann::json>& metadata) {
  if (sourceType == "chrome") return true;
  if (sourceType == "feedbin" || sourceType == "mail") return false;
  if (metadata && metadata->is_object()) {
    const std::optional<std::int64_t> version = wholeNumberMember(*metadata, kExtractionVersionKey);
    if (version && *version > 0) return true;
    const nlohmann::json* extracted = strictjson::member(*metadata, kExtractedKey);
    if (extracted && extracted->is_boolean() && extracted->get<bool>()) return true;
  }
  if (!filePath) return false;
  const std::string extension = asciiLowercased(pathExtension(*filePath));
  return extension == "html" || extension == "htm";
}

// Anything but a string equal to "clean" after trimming and lower-casing means full, so " Clean "
// is accepted while a missing, non-string or unknown value shows the stored text.
HTMLOriginalViewMode HTMLCleanViewService::storedMode(const std::optional<nlohmann::json>& metadata) {
  if (!metadata || !metadata->is_object()) return HTMLOriginalViewMode::full;
  const nlohmann::json* value = strictjson::member(*metadata, kViewModeKey);
  if (!value || !value->is_string()) return HTMLOriginalViewMode::full;
  const std::string mode = asciiLowercased(trimmedView(value->get_ref<const std::string&>()));
  return mode == "clean" ? HTMLOriginalViewMode::clean : HTMLOriginalViewMode::full;
}

// A hash given by the caller is used as it stands and not checked against the content, so it has
// to change whenever the text does. Trimming twice gives the same value, which lets an already
// resolved hash be passed in again.
std::string HTMLCleanViewService::resolvedContentHash(std::string_view content,
                                                      const std::optional<std::string>& contentHash) {
  if (contentHash) {
    std::string trimmed = trimWhitespaceAndNewlines(*contentHash);
    if (!trimmed.empty()) return trimmed;
  }
  return platform::sha256Hex(content);
}

// Returning nothing means there is no usable cache; returning a Cache without labels means a cache
// that removes no blocks. In runCleanView the first leads to a new labelling run and the second
// does not.
std::optional<HTMLCleanViewService::Cache> HTMLCleanViewService::validCache(
    const std::optional<nlohmann::json>& metadata, std::string_view contentHash) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  const nlohmann::json* cache = strictjson::member(*metadata, kCacheKey);
  if (!cache || !cache->is_object()) return std::nullopt;
  for (std::string_view key : {"version", "segmenterVersion", "promptVersion"}) {
    // An absent or unreadable version compares unequal to 1 and rejects the cache. The literal
    // matches the current value of the three version constants that persistCleanCache writes, so
    // the two places must change together.
    if (wholeNumberMember(*cache, key) != 1) return std::nullopt;
  }
  const nlohmann::json* hash = strictjson::member(*cache, "contentHash");
  if (!hash || !hash->is_string() || hash->get_ref<const std::string&>() != contentHash) return std::nullopt;

  Cache valid;
  const nlohmann::json* rows = strictjson::member(*cache, "remove");
  if (!rows || !rows->is_array()) return valid;
  // Rows are only readable as a list of lists; anything else in the list leaves the cache empty.
  if (!std::all_of(rows->begin(), rows->end(), [](const nlohmann::json& row) { return row.is_array(); })) {
    return valid;
  }
  for (const nlohmann::json& row : *rows) {
    // Each row is [block id, junk type, confidence], read by position. A row of another shape is
    // skipped without affecting its neighbours, and elements after the third are ignored.
    if (row.size() < 3 || !row[0].is_string() || !row[1].is_string() || !row[2].is_number()) continue;
    const std::string& junkType = row[1].get_ref<const std::string&>();
    const double confidence = row[2].get<double>();
    // The bound is inclusive: ["b0003", "ad", 0.85] is kept and the same row with 0.8 is dropped.
    if (!isHTMLCleanViewJunkType(junkType) || confidence < kHTMLCleanViewMinimumConfidence) continue;
    valid.labels.push_back({row[0].get<std::string>(), junkType, confidence});
  }
  return valid;
}

std::optional<std::string> HTMLCleanViewService::cachedCleanText(
    std::string_view content, const std::optional<nlohmann::json>& metadata,
    const std::optional<std::string>& contentHash) {
  const std::optional<Cache> cache = validCache(metadata, resolvedContentHash(content, contentHash));
  if (!cache) return std::nullopt;
  std::string text = keptBlocksText(content, blockIdsOf(cache->labels));
  // A cache that would remove every block counts as no clean text, so the display stays on the
  // full content and runCleanView goes on to label again.
  if (text.empty()) return std::nullopt;
  return text;
}

HTMLCleanViewService::DisplayContent HTMLCleanViewService::preferredDisplayContent(
    std::string_view content, const std::optional<nlohmann::json>& metadata,
    const std::optional<std::string>& contentHash) {
  // Built even when the stored mode is full, because hasValidCleanCache has to tell whether a
  // non-empty clean text exists, not merely whether a cache is stored.
  std::optional<std::string> clean = cachedCleanText(content, metadata, contentHash);
  DisplayContent display;
  display.hasValidCleanCache = clean.has_value();
  if (clean && storedMode(metadata) == HTMLOriginalViewMode::clean) {
    display.text = std::move(*clean);
    display.mode = HTMLOriginalViewMode::clean;
  } else {
    // The reported mode follows the text shown, not the stored choice: an item saved as clean
    // without a usable cache is reported as full, and its stored mode is left alone.
    display.text = std::string(content);
    display.mode = HTMLOriginalViewMode::full;
  }
  return display;
}

bool HTMLCleanViewService::hasOpenRouterKeyHint(platform::UserDefaults* defaults) {
  return OpenRouterAPIKeyStore::hasSavedKeyHint(defaults ? *defaults : platform::UserDefaults::standard());
}

// Up to 12 targets get the floor of 512 (12 give 496 before clamping), 40 get 1,056, and from 64
// on the limit stays at 1,536.
std::int64_t HTMLCleanViewService::labelCompletionTokenBudget(std::int64_t targetBlockCount) {
  return std::clamp<std::int64_t>(20 * targetBlockCount + 256, 512, 1'536);
}

// ---- Stored state -----------------------------------------------------------------------------------

asio::awaitable<void> HTMLCleanViewService::updateMetadata(std::int64_t itemId, SourcesDatabase& database,
                                                           std::function<void(nlohmann::json&)> change) {
  // The job holds the database by reference, so the database must outlive the awaited write. The
  // item id and the change are held by value.
  auto job = [&database, itemId, change = std::move(change)] {
    std::optional<Item> item = database.items().getItemByIdForMutation(itemId);
    // An item deleted before the job runs ends it quietly: change is not called and the caller
    // sees no error.
    if (!item) return;
    // Metadata that is missing or not an object is replaced by an empty object, so change can
    // always set keys on it.
    nlohmann::json metadata =
        item->metadata && item->metadata->is_object() ? std::move(*item->metadata) : nlohmann::json::object();
    change(metadata);
    database.items().updateItemMetadataJSON(itemId, metadata);
  };
  auto write = database.performWrite(std::move(job));
  co_await std::move(write);
}

asio::awaitable<void> HTMLCleanViewService::persistMode(std::int64_t itemId, HTMLOriginalViewMode mode,
                                                        SourcesDatabase& database) {
  auto write = updateMetadata(itemId, database, [mode](nlohmann::json& metadata) {
    metadata[std::string(kViewModeKey)] = rawValue(mode);
  });
  co_await std::move(write);
}

asio::awaitable<void> HTMLCleanViewService::persistCleanCache(
    std::int64_t itemId, std::string contentHash, std::vector<HTMLCleanViewLabel> labels,
    std::optional<HTMLCleanViewRunDiagnostics> diagnostics, std::optional<HTMLOriginalViewMode> mode,
    SourcesDatabase& database, platform::Clock* clock) {
  const platform::Clock& now = clock ? *clock : platform::Clock::system();
  nlohmann::json rows = nlohmann::json::array();
  // The order of the three elements is the stored format that validCache reads by index;
  // reordering them would make it skip the rows.
  for (const HTMLCleanViewLabel& label : labels)
    rows.push_back({label.blockId, label.junkType, label.confidence});
  // validCache checks only the three versions and the content hash. The model, the creation time
  // and the diagnostics are kept as a record, so changing modelId alone leaves existing caches
  // valid.
  nlohmann::json cache = {{"version", kCacheVersion},
                          {"contentHash", std::move(contentHash)},
                          {"segmenterVersion", kSegmenterVersion},
                          {"promptVersion", kPromptVersion},
                          {"model", modelId},
                          {"createdAt", formatInternetDateTime(now.wallNow())},
                          {"remove", std::move(rows)}};
  if (diagnostics) cache["diagnostics"] = diagnostics->metadataObject();
  // The cache and the mode are set by one change, so they are written together. The old cache
  // object is replaced whole, including its diagnostics, and without a given mode the stored one
  // stays as it is.
  auto write = updateMetadata(itemId, database, [cache = std::move(cache), mode](nlohmann::json& metadata) {
    metadata[std::string(kCacheKey)] = cache;
    if (mode) metadata[std::string(kViewModeKey)] = rawValue(*mode);
  });
  co_await std::move(write);
}

// ---- Labelling --------------------------------------------------------------------------------------

void HTMLCleanViewService::registerDefaultRequest(HTMLCleanViewRequestFunction request) {
  std::lock_guard lock(defaultRequestMutex());
  registeredDefaultRequest() = std::move(request);
}

asio::awaitable<HTMLCleanViewRequestResult> HTMLCleanViewService::defaultCompletion(
    std::string trace, std::string system, std::string user, std::optional<std::int64_t> maxTokens) {
  HTMLCleanViewRequestFunction request;
  {
    std::lock_guard lock(defaultRequestMutex());
    // Copied under the lock and called after its release, so the mutex is not held while the
    // coroutine is suspended. A later registration leaves this call untouched and takes effect
    // from the next one.
    request = registeredDefaultRequest();
  }
  if (!request) throw std::runtime_error(std::string(kRequestUnavailableMessage));
  auto call = request(std::move(trace), std::move(system), std::move(user), maxTokens);
  co_return co_await std::move(call);
}

asio::awaitable<std::string> HTMLCleanViewService::runCleanView(
    std::int64_t itemId, std::string content, std::optional<nlohmann::json> metadata,
    std::optional<std::string> contentHash, SourcesDatabase& database, bool persistCleanModeOnSuccess,
    ReplacementCompletion completion, Environment environment) {
  if (isBlank(content)) throw HTMLCleanViewError::missingContent();
  const std::string hash = resolvedContentHash(content, contentHash);
  // The resolved hash is passed on, so a SHA-256 of the content is computed at most once here and
  // the lookup uses the same value that is stored after a run.
  if (std::optional<std::string> cached = cachedCleanText(content, metadata, hash)) {
    if (persistCleanModeOnSuccess) {
      auto persist = persistMode(itemId, HTMLOriginalViewMode::clean, database);
      co_await std::move(persist);
    }
    co_return std::move(*cached);
  }
  // Asked only now, so that cached clean texts are shown and recorded without a key.
  if (!hasOpenRouterKeyHint(environment.defaults)) throw HTMLCleanViewError::missingOpenRouterKey();

  std::vector<HTMLCleanViewBlock> blocks = HTMLCleanViewSegmenter::segment(content);
  HTMLCleanViewRequestFunction request;
  if (completion) {
    // The trace is dropped because a replacement takes no such argument. The lambda is not a
    // coroutine itself; it copies the completion into replacementRequest, which therefore does not
    // depend on the lambda's lifetime.
    request = [completion](std::string, std::string system, std::string user,
                           std::optional<std::int64_t> maxTokens) {
      return replacementRequest(completion, std::move(system), std::move(user), maxTokens);
    };
  } else {
    request = &HTMLCleanViewService::defaultCompletion;
  }
  const std::string itemText = std::to_string(itemId);
  // Gives ids such as "item-42-1A2B3C4D", which tie the log lines of one run together and tell
  // repeated runs on the same item apart.
  const std::string runId =
      "item-" + itemText + "-" + asciiUppercased(platform::randomUuidString().substr(0, 8));
  const std::int64_t characters = htmlCleanViewCharacterCount(content);
  LogInfo(std::string(kLogPrefix) + runId + " start item=" + itemText +
              " chars=" + std::to_string(characters) + " blocks=" + std::to_string(blocks.size()),
          LogCategory::openrouter);

  HTMLCleanViewLabeler::Options options;
  options.windowExecutor = environment.windowExecutor;
  options.clock = environment.clock;
  // The blocks are moved away here. cleanText segments the content again afterwards, and the
  // labels still fit because the same text gives the same ids.
  auto labelling =
      HTMLCleanViewLabeler::label(std::move(blocks), characters, runId, std::move(request), options);
  HTMLCleanViewLabelRun run = co_await std::move(labelling);

  // The clean text and the removed count must both be taken before persistCleanCache, which moves
  // the labels out of the run.
  std::string clean = cleanText(content, run.labels);
  const std::optional<HTMLOriginalViewMode> mode =
      persistCleanModeOnSuccess ? std::optional(HTMLOriginalViewMode::clean) : std::nullopt;
  const std::size_t removed = run.labels.size();
  auto persist = persistCleanCache(itemId, hash, std::move(run.labels), std::move(run.diagnostics), mode,
                                   database, environment.clock);
  // The result is returned only after the write has finished, so a failing write fails the run. If
  // the item has been deleted meanwhile, nothing is stored but the clean text is still returned.
  co_await std::move(persist);
  LogInfo(std::string(kLogPrefix) + runId + " complete item=" + itemText + " removed=" +
              std::to_string(removed) + " cleanChars=" + std::to_string(htmlCleanViewCharacterCount(clean)),
          LogCategory::openrouter);
  co_return clean;
}

}  // namespace quorvel
