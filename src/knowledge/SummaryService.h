// The item summary service: one actor on its own serial queue that writes an item's micro summary
// (the short structured summary the pipeline's summary stage asks for) online, or in a mixed-mode Set
// through the local helper, whose every request this program refuses; it stores the result per item
// and output language and announces it. It makes an item's long summary on demand, cached per
// language and inputs hash. It also holds the text helpers the item and aggregate summaries share,
// and the signature that keys the multi-source summary caches.
//
// The frame of the aggregate digests lives here too: the in-flight build keys and the two epochs
// (all actor state, touched only on the queue), the demo-library rules and the supersession log
// lines; and the inputs of a digest: the micro items of a scope, their de-duplication by text
// similarity, starred-first order, citation numbers, prompt context and the inputs hash; the online
// writing of a day or daypart digest and the citation clean-up, coverage and links of every digest;
// and the digests themselves: of a day, a daypart, a tag, and a filtered day or daypart. Their
// waiters, stored-digest invalidation, memory cache and key helpers are in SummaryServiceDigests.h.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/AISubprocessError.h"
#include "ai/online/PipelineStageAIContext.h"
#include "core/models/AIOperationalMode.h"
#include "core/net/YouTubeMetadata.h"
#include "core/settings/LanguageSettings.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/knowledge/NamespaceSignature.h"
#include "knowledge/SummaryServiceDigests.h"
#include "knowledge/SummaryServiceTypes.h"
#include "knowledge/SummaryServicing.h"

namespace quorvel {

class LLMRouter;
class LogManager;
class OpenRouterPipelineClient;
class PublicDemoManager;

namespace platform {
class Clock;
class NotificationCenter;
class SerialQueue;
class UserDefaults;
}  // namespace platform

class SummaryService final : public SummaryServicing, public SummaryServiceDigests {
 public:
  // Both bases name the same time point.
  using Date = SummaryServicing::Date;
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

  // The version of the aggregate pipeline, in front of every digest's inputs hash: a digest cached by
  // another version never matches.
  static constexpr std::string_view kAggregateInputsHashPrefix =
      "aggregatePipeline=v3-two-call-windowed-coverage|";
  // Near-duplicate micro summaries: three-word shingles at this Jaccard similarity, else TF-IDF
  // vectors at this cosine; both inclusive.
  static constexpr std::size_t kShingleWindow = 3;
  static constexpr double kDuplicateJaccardThreshold = 0.8;
  static constexpr double kDuplicateCosineThreshold = 0.9;
  static constexpr std::size_t kDeterministicFallbackItemLimit = 6;
  static constexpr double kFallbackConfidence = 0.4;
  static constexpr std::size_t kContextContentCharacters = 180;
  // Word pieces to tokens, in every estimate and in the cut of a context to a token limit.
  static constexpr double kTokensPerWordPiece = 1.3;

  // Told about a failure of the local helper met by the service's own requests: the error, what the
  // request was for and the operational mode in force when it started.
  using LocalHelperFailureReporter = std::function<asio::awaitable<void>(
      AISubprocessError error, std::string context, AIOperationalMode modeAtStart)>;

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
    // The installed reporter (installLocalHelperFailureReporter) when empty.
    LocalHelperFailureReporter localHelperFailureReporter;
    // The demo library's rules: the shared manager when null.
    PublicDemoManager* publicDemo = nullptr;
    // ICU ids of the user's locale and time zone: the process's when empty.
    std::string localeId;
    std::string timeZoneId;
    // Where the two epochs start: 0 in the program.
    std::uint64_t initialManualEpoch = 0;
    std::uint64_t initialAutoPrecomputeEpoch = 0;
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
  // Where the default reporter of every instance hands a local helper failure: the program installs
  // its pipeline's recovery here; until then, and after an empty reporter, nowhere. Thread-safe;
  // read at each report.
  static void installLocalHelperFailureReporter(LocalHelperFailureReporter reporter);

  explicit SummaryService(Options options);
  ~SummaryService() override;
  SummaryService(const SummaryService&) = delete;
  SummaryService& operator=(const SummaryService&) = delete;

  platform::SerialQueue& queue() const { return *queue_; }

  // The manual-regeneration epoch: raised before every manual regeneration and whenever the sidebar
  // starts loading its Summary tab; a digest build that captured another value is superseded. Read
  // on the queue. Both epochs wrap at 2^64.
  std::uint64_t manualEpoch() const { return manualEpoch_; }
  asio::awaitable<void> bumpManualEpoch() override;
  // Raises the epoch of the automatic digest runs (at the start of every Set switch) and logs it;
  // the new value. The source coordinator drops progress notices of another epoch.
  asio::awaitable<std::uint64_t> invalidateAutoPrecomputeEpoch(std::string reason);
  asio::awaitable<std::uint64_t> currentAutoPrecomputeEpoch();
  // The service's clock: its wall time.
  Date now() const;

  // ---- On the queue: the digest builds' shared state ----------------------------------------------

  // The key of each digest build in progress. A flow tests and inserts its key with no co_await in
  // between, and erases it on every way out.
  std::set<std::string>& inflightKeys() { return inflightKeys_; }

  // Hands the failure to the reporter given at creation.
  asio::awaitable<void> reportLocalHelperFailure(AISubprocessError error, std::string context,
                                                 AIOperationalMode modeAtStart);

  // Nothing when the captured epoch is still current (the build was only cancelled); else the
  // "event=incomplete_supersession" line.
  void logIncompleteSupersession(const AggregateKind& kind, std::string_view mode, std::uint64_t epoch,
                                 std::string_view inputsHash, Date startedAt);
  // Always the "event=completed_obsolete" line, with whether the awaiting task is cancelled.
  asio::awaitable<void> logCompletedObsolete(AggregateKind kind, std::string mode, std::uint64_t epoch,
                                             std::string inputsHash, bool cacheStored, Date startedAt);

  // ---- Database access, from any executor: fn(SourcesDatabase&) on the database's queue ---------

  template <class F>
  auto read(F fn) {
    return db_.performRead(std::move(fn));
  }
  template <class F>
  auto write(F fn) {
    return db_.performWrite([this, fn = std::move(fn)]() mutable { return fn(db_); });
  }

  // ---- Demo-library scope rules ---------------------------------------------------------------------

  // Whether online summaries can be made: an OpenRouter key is stored.
  bool isSummariesRemoteAvailable() const;
  asio::awaitable<bool> isPublicDemoNamespaceScope(std::vector<std::string> sourceNamespaces);
  // Without online summaries a demo scope in another language than English may show the English
  // digest the library ships.
  static bool shouldUseDemoEnglishCacheFallback(bool isPublicDemoScope, AILanguage language,
                                                bool isRemoteAvailable);
  // The day unchanged, or in a demo scope noon of its calendar day in the user's zone: the date the
  // demo library's digests are stored under.
  Date cacheDay(Date day, bool isPublicDemoScope) const;
  // In a demo scope whose items (ids of 1 and up) are all bundled demo items, a stored digest may
  // be served whatever its inputs hash.
  asio::awaitable<bool> shouldAllowDemoCacheHashBypass(bool isPublicDemoScope,
                                                       std::vector<std::int64_t> scopeItemIds);

  // ---- Tag digests --------------------------------------------------------------------------------

  // One source: three sections the online model writes from the micro summaries of the tag's 60
  // newest items, stored per source, tag and language; nothing without a key or when superseded.
  // Several sources: the titles of the first 10 items, no model. Never throws.
  asio::awaitable<std::optional<TagSummary>> tagSummary(
      std::int64_t tagId, std::vector<std::string> selectedSourceNamespaces) override;
  // The three sections asked for one by one, all at once; a failed one stays absent.
  asio::awaitable<TagSections> fallbackPerSectionTagAggregate(std::string context, AILanguage lang,
                                                              std::string manualModelStorageId);

  // ---- Digest inputs: database reads from any executor ------------------------------------------------

  // One read for every item's micro summary in the language, plus one per item whose title comes
  // from its adapter. Missing: no id, no row in the language, or the failure placeholder.
  asio::awaitable<CollectedMicroItems> collectMicroItemsForAggregate(std::vector<Item> items,
                                                                     AILanguage lang);
  asio::awaitable<CollectedMicroItems> collectExistingSummaries(std::vector<Item> items, AILanguage lang);
  asio::awaitable<AggregateSelectionPlan> buildAggregateSelectionPlan(std::vector<Item> items,
                                                                      AILanguage lang);
  // Titles from the given items (trimmed, else their fallback title), else the micro item's own.
  asio::awaitable<CitationData> buildCitationData(MicroItems microItems, std::vector<Item> items);
  // "- <title>: <first 180 characters of the content, line feeds as spaces>" of the first limit
  // items, one line each.
  asio::awaitable<std::string> buildContext(std::vector<Item> items, std::size_t limit);
  // The trimmed title, else the adapter's fallback title of the item, else its display name.
  asio::awaitable<std::string> fallbackTitle(Item item);

  // The first six micro items as "- **<title>**" with their modification date and time in the
  // user's short styles; empty for none.
  std::string deterministicFallbackSummary(const MicroItems& microItems) const;
  // That digest at confidence 0.4; empty without confidence for no items.
  FallbackDigest fallbackSummary(const MicroItems& microItems) const;

  // The item's long summary in the current output language: the stored row when its inputs hash
  // still matches (unless force), else one online request, else (no key, or the request failed)
  // the model-free excerpt; stored for an item with id. Never throws.
  asio::awaitable<ItemSummaryResult> itemSummaryResult(Item item, bool force,
                                                       bool suppressWorkSignals) override;
  asio::awaitable<std::string> itemSummary(Item item, bool force, bool suppressWorkSignals);

  // The day and daypart digests and their filtered forms: stored per source or namespace list, cache
  // day, language and inputs hash (filtered ones in memory for 300 s), a build running elsewhere
  // joined for up to 2 s. Nothing for no namespace, a superseded build, or hours that are not a
  // range within 0 to 23.
  using DailySummary = AggregateSummaryResult;
  using DaypartSummary = AggregateSummaryResult;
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
  // The digests' own invalidation, for callers that know the service only as SummaryServicing.
  asio::awaitable<void> invalidateDailySummary(std::string sourceNamespace, Date day) override {
    return SummaryServiceDigests::invalidateDailySummary(std::move(sourceNamespace), day);
  }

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

  // ---- Online digests: awaited from the service's queue --------------------------------------------

  // "starred" or "nonStarred", as log lines name a section.
  static std::string_view logWord(RemoteSectionKind section);
  // A section estimated above this many tokens, or with more than this many items, is condensed in
  // overlapping chunks first; above the model window guard it is condensed all the same, and the
  // final context of a condensed section is cut to the guard.
  static constexpr std::int64_t kWindowingTokenTrigger = 70000;
  static constexpr std::size_t kWindowingItemTrigger = 350;
  static constexpr std::int64_t kModelWindowGuardTokens = 65000;
  static constexpr std::int64_t kChunkTargetTokens = 22000;
  static constexpr std::int64_t kChunkOverlapTokens = 1500;
  static constexpr int kMaxMapPasses = 6;
  static constexpr std::size_t kReferenceListMaxCount = 10;
  static constexpr std::string_view kContextBlockSeparator = "\n\n---\n\n";
  // A cited item's link: this and the row id; followed, it selects the item in the main window.
  static constexpr std::string_view kItemLinkPrefix = "tessaro://select-item?id=";

  // The digest the online model writes for the selected micro items, with the current Set's manual
  // model choice read anew at every call. isSummariesRemote is always true (callers check first).
  // Errors (no key, a failed request, a superseded job as operation_aborted) pass unchanged.
  asio::awaitable<std::string> runAggregatePipeline(AggregateKind kind, std::vector<Item> items,
                                                    MicroItems selectedMicro, AILanguage lang,
                                                    bool isSummariesRemote, std::uint64_t epoch);
  // The starred section, then the non-starred one, composed, cleaned, its unknown markers removed,
  // every item covered by a citation, linked and given references when it cites nothing.
  asio::awaitable<std::string> runDirectRemotePipeline(AggregateKind kind, std::vector<Item> items,
                                                       MicroItems selectedMicro, AILanguage lang,
                                                       std::uint64_t epoch,
                                                       std::optional<std::string> manualModelStorageId);
  // One section's cleaned, trimmed text; empty, with nothing sent, when it has no context block.
  asio::awaitable<std::string> renderRemoteSection(AggregateKind kind, RemoteSectionKind section,
                                                   MicroItems micro, CitationMap citationMap, AILanguage lang,
                                                   std::uint64_t epoch,
                                                   std::optional<std::string> manualModelStorageId);
  // Up to six passes of map requests over overlapping chunks, then the final request's raw reply.
  asio::awaitable<std::string> runWindowedRemoteSection(std::string prompt, std::string mapPrompt,
                                                        std::vector<std::string> blocks,
                                                        RemoteSectionKind section, std::uint64_t epoch,
                                                        std::optional<std::string> manualModelStorageId);
  // remoteSummaryChat, unless the task is cancelled or epoch is no longer manualEpoch: then
  // operation_aborted, and nothing is sent.
  asio::awaitable<std::string> remoteSummaryChatCheckingEpoch(
      std::string prompt, std::string context, bool citations, std::uint64_t epoch,
      std::optional<std::string> manualModelStorageId);
  // One long-summary chat through the router: the prompt as the user message, the context behind
  // the chat header, the stored model option (none: the role's default); its cost is recorded.
  // The reply untrimmed. Any executor.
  asio::awaitable<std::string> remoteSummaryChat(std::string prompt, std::string context, bool citations,
                                                 std::optional<std::string> manualModelStorageId);
  // The trimmed text with a deterministic addendum citing every selected item it does not cite;
  // logs the gap and whether the addendum closed it.
  std::string enforceCitationCoverageForAggregate(const AggregateKind& kind, std::string_view summaryText,
                                                  const MicroItems& selectedMicro,
                                                  const CitationMap& citationMap, AILanguage lang);

  // The markers turned into links to their existing items (one read); other citation forms the
  // models write become markers first. A marker's link target other than its item's is dropped.
  asio::awaitable<std::string> linkify(std::string text, std::vector<CitationEntry> citations);
  // A text without any "[#" gets "References:" and a line for each of the first maxCount citations,
  // linked when the item exists (one read).
  asio::awaitable<std::string> appendReferencesIfMissing(std::string text,
                                                         std::vector<CitationEntry> citations,
                                                         std::size_t maxCount);

  // The present texts trimmed, empty ones left out, joined by an empty line.
  static std::string composeRemoteSections(const std::optional<std::string>& starredText,
                                           const std::optional<std::string>& nonStarredText);
  static RemoteWindowDecision remoteWindowDecision(std::int64_t estimatedTokens, std::size_t itemCount);
  // Chunks of summed estimates up to the target (a larger block alone), each of two or more blocks
  // repeating its last block, and as many before it as fit the overlap, at the next one's start.
  static std::vector<std::vector<std::string>> buildOverlappingChunks(const std::vector<std::string>& blocks,
                                                                      std::int64_t targetTokens,
                                                                      std::int64_t overlapTokens);
  // Above the limit: the first limit/1.3 white-space-separated words joined by single spaces.
  static std::string truncateContextForRemoteTokenLimit(std::string_view text, std::int64_t tokenLimit);

  // A model reply without preamble, role labels, "1)" lines, double quotes and repeated bullets.
  static std::string postProcessAggregateOutput(std::string_view raw);
  // Markers whose number is not valid removed, with the spacing they leave; unchanged for an empty set.
  static std::string sanitizeSummaryCitations(std::string_view text,
                                              const std::set<std::int64_t>& validCitationIndices);
  static std::set<std::int64_t> citedCitationIndices(std::string_view text);
  // The selected items, in order, whose citation number the text never cites.
  static MicroItems missingMicroItemsWithoutCitation(std::string_view text, const MicroItems& selectedMicro,
                                                     const CitationMap& citationMap);
  static bool looksLikeFilenameTitle(std::string_view title);
  static std::string additionalCoverageLabel(AILanguage lang);
  static std::string mediaCoverageLabel(AILanguage lang);
  // The title on one line and at most 72 characters (then "…"), or one of the two labels above.
  static std::string normalizedCoverageLabel(std::string_view title, AILanguage lang);
  // "[#2] [#5] [#9]": distinct, ascending.
  static std::string citationMarkerList(const std::vector<std::int64_t>& indices);
  // "## <other topics>" and a line per label of the items' titles (at most 14); empty for none.
  static std::string deterministicCoverageAddendum(const MicroItems& missingMicro,
                                                   const CitationMap& citationMap, AILanguage lang);
  // The addendum inside the base's own other-topics section when it has one, else after it.
  static std::string appendCoverageAddendum(std::string_view base, std::string_view addendum,
                                            AILanguage lang);
  // The English sentence about items not processed yet, for a count of 1 or more.
  static std::string appendMissingNotice(std::string_view text, std::int64_t missingCount);
  static std::string itemLink(std::int64_t itemId);
  // The links of the citations whose items still exist, by index and by title key (the title
  // trimmed and lower-cased); later citations win.
  struct CitationLinks {
    std::unordered_map<std::int64_t, std::string> byIndex;
    std::unordered_map<std::string, std::string> byTitle;
  };
  // linkify's rewrite once the links are read.
  static std::string linkifyWithLinks(std::string text, const CitationLinks& links);

  // ---- Pure helpers, any thread ------------------------------------------------------------------

  // Near-duplicates out, earliest kept, unless a starred one comes after a plain one: then it takes
  // that place.
  static MicroItems dedupeMicroItems(const MicroItems& items);
  static bool shouldPreferDuplicateCandidate(const MicroItem& current, const MicroItem& candidate);
  // The items of sourceOrder that are among items: starred first, each group in sourceOrder's order.
  static MicroItems orderForSummary(const MicroItems& items, const MicroItems& sourceOrder);
  // "[#<index>] <title>\n\n<text>" of each micro item with a citation and a non-blank text.
  static std::vector<std::string> buildSectionContextBlocks(const MicroItems& microItems,
                                                            const CitationMap& citationMap);
  // SHA-256 of the prefix and "<id>:<whole seconds modified>:<1 or 0 starred>" joined with ";".
  static std::string aggregateInputsHash(const MicroItems& selected);

  static std::vector<std::string> tokenize(std::string_view text);
  // The n-word windows of the text's tokens joined by spaces; the tokens themselves when fewer.
  static std::set<std::string> shingles(std::string_view text, std::size_t n);
  // 1 for two empty sets.
  static double jaccard(const std::set<std::string>& lhs, const std::set<std::string>& rhs);
  // idf(t) = ln(max(N, 1) / (df(t) + 1)) + 1.
  static TFIDFModel buildTFIDF(const std::vector<std::string>& documents);
  static double cosine(const TFIDFVector& lhs, const TFIDFVector& rhs, const IDFTable& idf);

  static NamespaceSignature canonicalNamespaceSignature(const std::vector<std::string>& namespaces);
  // The one rule of the placeholder, shared with the processing-state store.
  static bool isMicroSummaryFailurePlaceholder(std::string_view text);
  static std::string sha256Hex(std::string_view text);
  // The key of item-level model output and of an item's stored long summary (which the sidebar
  // checks before it shows one): SHA-256 of "<id>:<word count>:<whole seconds modified>", the
  // seconds since 1970 truncated toward zero, as 64 lower-case hex digits.
  static std::string fullSummaryInputsHash(std::int64_t itemId, std::int64_t wordCount, Date modifiedAt);
  // Of the item's id (0 without one), word count and modification time.
  static std::string inputsHash(const Item& item);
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
  // The shared flow of the day and daypart digests (kind) over one source or several.
  asio::awaitable<std::optional<AggregateSummaryResult>> aggregateDigestOnQueue(
      AggregateKind kind, Date day, std::vector<std::string> namespaces, bool forceRegenerate,
      bool suppressWorkSignals);
  // The online build of a day, daypart or filtered digest: the work-began notice, then the
  // pipeline's digest or its failure, and when the build started.
  asio::awaitable<AggregateBuild> runAggregateBuild(AggregateKind kind, std::vector<Item> items,
                                                    MicroItems selected, AILanguage lang, std::uint64_t epoch,
                                                    bool suppressWorkSignals);
  // 0.6 plus 0.4 times the share of the de-duplicated items selected (their count for one or none),
  // at most 1.
  static double aggregateConfidence(const AggregateSelectionPlan& plan);
  // A stored digest as served: linked, with references when it cites nothing.
  asio::awaitable<std::string> servedDigestText(std::string stored, MicroItems selected,
                                                std::vector<Item> items);
  asio::awaitable<std::optional<TagSummary>> tagSummaryOnQueue(std::int64_t tagId,
                                                               std::string sourceNamespace);
  asio::awaitable<TagSummary> tagTitleList(std::int64_t tagId, std::vector<std::string> namespaces);
  // The three per-section replies and how many of the requests threw.
  asio::awaitable<std::pair<TagSections, int>> perSectionTagReplies(std::string context, AILanguage lang,
                                                                    std::string manualModelStorageId);
  asio::awaitable<std::optional<FilteredAggregateCacheEntry>> filteredAggregateSummary(
      AggregateKind kind, Date day, std::vector<std::string> namespaces, std::vector<Item> items, bool force,
      bool suppressWorkSignals);
  LLMRouter& llm() const;
  PublicDemoManager& publicDemo() const;
  // The two supersession lines: their shared key=value pairs.
  void writeSupersessionLine(std::string_view event, const AggregateKind& kind, std::string_view mode,
                             std::uint64_t epoch, std::optional<bool> taskCancelled,
                             std::string_view inputsHash, bool cacheStored, Date startedAt);

  // The waiters read through the database and pause on the clock.
  friend class SummaryServiceDigests;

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
  LocalHelperFailureReporter localHelperFailureReporter_;
  PublicDemoManager* publicDemoOption_;
  std::string localeId_;
  std::string timeZoneId_;
  std::unique_ptr<platform::SerialQueue> queue_;
  // Actor state: on queue_ only.
  std::set<std::string> inflightKeys_;
  std::uint64_t manualEpoch_ = 0;
  std::uint64_t autoPrecomputeEpoch_ = 0;
};

}  // namespace quorvel
