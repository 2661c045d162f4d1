// The item summary service: one actor on its own serial queue that writes an item's micro summary
// (the short structured summary the pipeline's summary stage asks for) online, or in a mixed-mode Set
// through the local helper, whose every request this program refuses; it stores the result per item
// and output language and announces it. It makes an item's long summary on demand, cached per
// language and inputs hash. It also holds the text helpers the item and aggregate summaries share,
// and the signature that keys the multi-source summary caches.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/online/PipelineStageAIContext.h"
#include "core/LanguageSettings.h"
#include "core/YouTubeMetadata.h"
#include "database/Item.h"
#include "database/knowledge/NamespaceSignature.h"
#include "knowledge/SummaryServicing.h"

namespace quorvel {

class LLMRouter;
class LogManager;
class OpenRouterPipelineClient;
class SourcesDatabase;

namespace platform {
class Clock;
class NotificationCenter;
class SerialQueue;
class UserDefaults;
}  // namespace platform

class SummaryService final : public SummaryServicing {
 public:
  // The one signature of the program, shared with the demo installer that stores summaries under it.
  using NamespaceSignature = ::quorvel::NamespaceSignature;

  static constexpr std::string_view kQueueLabel = "qiv.quorvel.summaryservice";
  // Stored, with no confidence, when a micro summary could not be made.
  static constexpr std::string_view kFailurePlaceholder = "Unable to create summary.";
  // The stage write, its savepoint and its statements are named by this.
  static constexpr std::string_view kPersistOperation = "pipeline.summary-persist";
  static constexpr double kGeneratedConfidence = 0.8;
  static constexpr std::int64_t kMicroSummaryMaxTokens = 400;
  static constexpr double kOnlineTemperature = 0.0;
  static constexpr double kOnlineRetryTemperature = 0.15;
  // Local input estimated above this many tokens is summarised in sliding windows.
  static constexpr std::int64_t kSingleRequestTokenLimit = 1000;
  static constexpr std::int64_t kMicroSummaryWindowTokens = 1200;
  static constexpr std::int64_t kMicroSummaryOverlapTokens = 200;
  static constexpr int kWindowMaxTokens = 160;
  static constexpr int kCombineMaxTokens = 220;
  static constexpr std::string_view kCombineInstruction =
      "\n\nCombine these section summaries into a single coherent summary:";
  static constexpr std::string_view kChatModelMissingText = "Chat model missing or invalid";
  static constexpr std::string_view kErrorDomain = "SummaryService";
  static constexpr int kNoLocalModelCode = 404;
  static constexpr std::string_view kNoLocalModelText =
      "No local model available for sliding window summaries";
  // Every long summary row, generated or excerpt, is stored with this.
  static constexpr double kFullSummaryConfidence = 0.7;
  static constexpr std::string_view kFullSummaryNoKeyWarning =
      "Item summary skipped: OpenRouter API key not set.";

  // One local chat request: prompt, context, history, max tokens and grammar file; the answer's text.
  using LocalChat = std::function<asio::awaitable<std::string>(
      std::string prompt, std::string context, std::vector<std::string> history, int maxTokens,
      std::optional<std::string> grammarPath)>;

  struct Options {
    SourcesDatabase* database = nullptr;                         // the shared database when null
    OpenRouterPipelineClient* pipelineClient = nullptr;          // the shared client when null
    LLMRouter* llm = nullptr;                                    // the shared router when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::Clock* clock = nullptr;                            // the system clock when null
    // Where the language and the operational mode of the current Set are read; the standard store
    // when null.
    platform::UserDefaults* defaults = nullptr;
    LogManager* logger = nullptr;  // the shared logger when null
    // The shared local supervisor's chat when empty.
    LocalChat localChat;
    // The file of the installed local chat model; LocalModelConfig::selectedChatURL when empty.
    std::function<std::optional<std::filesystem::path>()> chatModelLocation;
    // Where the grammar files lie; the program's resources folder when empty.
    std::function<std::optional<std::filesystem::path>()> resourcesDirectory;
    // The machine's physical memory in bytes, for the default window sizes; the real one when empty.
    std::function<std::uint64_t()> physicalMemoryBytes;
    // What the actor's queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
  };

  // A video item's identity and where its text came from.
  struct VideoMetadata {
    std::string videoId;
    std::optional<std::string> transcriptLanguage;
    YouTubeMetadata::ContentSource contentSource = YouTubeMetadata::ContentSource::transcript;
  };

  struct YouTubeMicroSummaryBudgetOnline {
    std::int64_t targetMaxTokens = 0;
    std::int64_t maxTokens = 0;
    bool operator==(const YouTubeMicroSummaryBudgetOnline&) const = default;
  };

  // A word repeated ten or more times in a row, and the bytes of the whole run.
  struct DegenerateRepetition {
    std::string word;
    std::size_t byteOffset = 0;
    std::size_t byteLength = 0;
    bool operator==(const DegenerateRepetition&) const = default;
  };

  // The error of the sliding-window summary without a local chat model.
  class Error : public std::runtime_error {
   public:
    Error(std::string domain, int code, const std::string& description)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
    const std::string& domain() const { return domain_; }
    int code() const { return code_; }

   private:
    std::string domain_;
    int code_;
  };

  // The program's service, made on first use and never released.
  static SummaryService& shared();

  explicit SummaryService(Options options);
  ~SummaryService() override;
  SummaryService(const SummaryService&) = delete;
  SummaryService& operator=(const SummaryService&) = delete;

  platform::SerialQueue& queue() const { return *queue_; }

  // The manual-regeneration epoch: raised before every manual regeneration. Read on the queue.
  std::uint64_t manualEpoch() const { return manualEpoch_; }
  asio::awaitable<void> bumpManualEpoch() override;

  // The item's long summary in the current output language: the stored row when its inputs hash
  // still matches (unless force), else one online request, else (no key, or the request failed)
  // the model-free excerpt; stored for an item with id. Never throws.
  asio::awaitable<ItemSummaryResult> itemSummaryResult(Item item, bool force,
                                                       bool suppressWorkSignals) override;
  asio::awaitable<std::string> itemSummary(Item item, bool force, bool suppressWorkSignals);

  // The digests: none can be produced yet.
  asio::awaitable<std::optional<AggregateSummaryResult>> dailySummary(
      Date day, std::vector<std::string> selectedSourceNamespaces, bool forceRegenerate,
      bool suppressWorkSignals) override;
  asio::awaitable<std::optional<AggregateSummaryResult>> daypartSummary(
      Date day, std::int64_t startHour, std::int64_t endHour,
      std::vector<std::string> selectedSourceNamespaces, bool forceRegenerate,
      bool suppressWorkSignals) override;
  asio::awaitable<std::optional<AggregateSummaryResult>> filteredDailySummary(
      Date day, std::vector<std::string> selectedSourceNamespaces, std::vector<Item> items, bool force,
      bool suppressWorkSignals) override;
  asio::awaitable<std::optional<AggregateSummaryResult>> filteredDaypartSummary(
      Date day, std::int64_t startHour, std::int64_t endHour,
      std::vector<std::string> selectedSourceNamespaces, std::vector<Item> items, bool force,
      bool suppressWorkSignals) override;

  // The item's micro summary in the output language (the stage's, else the current Set's): the stored
  // one as stored unless it is the failure placeholder, else one made in the lane of the Set's mode
  // and stored. The placeholder when generation failed; nothing when a transfer was cancelled (or,
  // without propagateLocalInfrastructure, the local helper is gone). Cancellations, stale run tokens
  // (as a cancellation), strict write errors and, with propagateLocalInfrastructure, refusals of the
  // local helper are thrown. suppressWorkSignals keeps the summary-work notices back.
  asio::awaitable<std::optional<std::string>> generateMicroSummary(
      Item item, bool suppressWorkSignals, bool propagateLocalInfrastructure,
      std::optional<PipelineStageAIContext> stageContext);

  // Stores the micro summary row of the item and language and announces it with
  // quorvelNoteSummaryUpdated. Under a stage context the write is strict and guarded by its run
  // token, and its errors are thrown; without one it is lenient and reports nothing. False, with
  // nothing written and nothing announced, for an item without id or a token no longer current.
  asio::awaitable<bool> persistMicroSummaryResult(std::string text, Item item, std::string langCode,
                                                  std::optional<double> confidence, bool isSuccess,
                                                  std::optional<PipelineStageAIContext> stageContext);
  // The notice's namespace: the item's own metadata namespace, the source of the file, the item's
  // listed source, else empty. Never throws.
  asio::awaitable<std::string> resolveNamespaceForSummaryUpdate(Item item, std::string filepath);

  // The content summarised window by window with the local chat, the section summaries combined by
  // one more request. Windows and overlap default to AIParameters' sizes. Throws Error 404 without
  // a local chat model, and the first failing request's error.
  asio::awaitable<std::string> processSlidingWindowSummaryLocal(std::string content, std::string prompt,
                                                                std::optional<std::string> grammarPath,
                                                                std::optional<std::int64_t> chunkTokens,
                                                                std::optional<std::int64_t> overlapTokens);

  // ---- Pure helpers, any thread ------------------------------------------------------------------

  static NamespaceSignature canonicalNamespaceSignature(const std::vector<std::string>& namespaces);
  // The one rule of the placeholder, shared with the processing-state store.
  static bool isMicroSummaryFailurePlaceholder(std::string_view text);
  static std::string sha256Hex(std::string_view text);
  // The key of item-level model output: SHA-256 of "<id>:<word count>:<whole seconds modified>".
  static std::string inputsHash(const Item& item);
  // The key of an item's stored long summary, the same hash.
  static std::string fullSummaryInputsHash(const Item& item) { return inputsHash(item); }
  static YouTubeMicroSummaryBudgetOnline youtubeMicroSummaryBudgetOnline(std::int64_t estimatedInputTokens);
  // For a YouTube item with a video id; nothing for every other item.
  static std::optional<VideoMetadata> youtubeMetadata(const Item& item);
  // Front matter, Markdown images and links, HTML tags and runs of white space out; a transcript's
  // time ranges shortened to their start and its line ends kept.
  static std::string prepareContentForSummary(std::string_view content, bool isYouTube);
  // The first five non-empty lines, each cut to 120 characters, as "• " bullets.
  static std::string heuristicItemSummary(const Item& item);
  // Whether the local helper's failure asks for the input in smaller pieces.
  static bool shouldSplitForLocalLLM(const std::exception_ptr& error);
  // A word of three or more letters followed by nine or more repetitions of itself, any case.
  static std::optional<DegenerateRepetition> detectDegenerateWordRepetition(std::string_view text);
  static std::string truncateBeforeDegenerateRepetition(std::string_view text,
                                                        const DegenerateRepetition& repetition);
  // The pieces between white space (line ends included) and punctuation, empty ones dropped.
  static std::int64_t wordPieceCount(std::string_view text);
  // wordPieceCount times 1.3, truncated.
  static std::int64_t estimateTokenCount(std::string_view text);

 private:
  asio::awaitable<ItemSummaryResult> itemSummaryOnQueue(Item item, bool force, bool suppressWorkSignals);
  asio::awaitable<std::optional<std::string>> generateOnQueue(
      Item item, bool suppressWorkSignals, bool propagateLocalInfrastructure,
      std::optional<PipelineStageAIContext> stageContext);
  asio::awaitable<std::optional<std::string>> generateMicroSummaryOnline(
      Item item, AILanguage lang, std::string langCode, std::optional<VideoMetadata> youtubeMeta,
      bool suppressWorkSignals, std::optional<PipelineStageAIContext> stageContext);
  asio::awaitable<std::string> generateOnlineAnswer(
      const Item& item, AILanguage lang, const std::optional<VideoMetadata>& youtubeMeta,
      const std::optional<PipelineStageAIContext>& stageContext);
  asio::awaitable<std::optional<std::string>> generateMicroSummaryLocal(
      Item item, AILanguage lang, std::string langCode, std::optional<VideoMetadata> video,
      bool suppressWorkSignals, bool propagateLocalInfrastructure,
      std::optional<PipelineStageAIContext> stageContext);
  // The local model's trimmed answer, in windows when asked or when the helper asks for a split,
  // with a transcript's repeated-word repair.
  asio::awaitable<std::string> generateLocalAnswer(std::string prepared, std::string prompt,
                                                   std::optional<std::string> grammarPath, bool windowed,
                                                   bool isTranscript);
  // Stores the placeholder: its text when written, a cancellation when nothing was written.
  asio::awaitable<std::optional<std::string>> storePlaceholder(
      const Item& item, const std::string& langCode,
      const std::optional<PipelineStageAIContext>& stageContext);
  void postWorkSignal(std::string_view name, bool suppressed);
  LLMRouter& llm() const;

  SourcesDatabase& db_;
  OpenRouterPipelineClient& pipelineClient_;
  // Resolved on first use, so that services that never make a long summary never make the router.
  LLMRouter* llmOption_;
  platform::NotificationCenter& center_;
  platform::Clock& clock_;
  platform::UserDefaults& defaults_;
  LogManager& logger_;
  LocalChat localChat_;
  std::function<std::optional<std::filesystem::path>()> chatModelLocation_;
  std::function<std::optional<std::filesystem::path>()> resourcesDirectory_;
  std::function<std::uint64_t()> physicalMemoryBytes_;
  std::unique_ptr<platform::SerialQueue> queue_;
  std::uint64_t manualEpoch_ = 0;
};

}  // namespace quorvel
