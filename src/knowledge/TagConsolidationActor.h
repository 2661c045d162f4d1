// The program's tag consolidation service: one actor on its own serial queue that holds the
// analysis' progress and running cost, folds tag texts that differ only in case, accents or spacing
// into pre-groups with deterministic merge proposals, has the online model cluster the pre-groups'
// representatives and reads its replies leniently. TagConsolidationService::shared() answers it;
// the Consolidate AI Tags command drives it through that interface.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/settings/LanguageSettings.h"
#include "knowledge/TagClusterReplyReader.h"
#include "knowledge/TagConsolidationService.h"
#include "platform/Coroutines.h"

namespace quorvel {

class LocalizedCaseInsensitiveOrder;
class LogManager;
class OpenRouterHealthMonitor;
class OpenRouterPipelineClient;
class SourcesDatabase;

namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class UserDefaults;
}  // namespace platform

// The steps of an analysis whose share of the progress bar is fixed: preparing carries none, so the
// percentage stays at 0 until the first model pass reports.
enum class AnalysisProgressPhase { preparing = 0, llmFirstPass = 1, llmSecondPass = 2, finalizing = 3 };

inline constexpr std::array<AnalysisProgressPhase, 4> kAllAnalysisProgressPhases = {
    AnalysisProgressPhase::preparing, AnalysisProgressPhase::llmFirstPass,
    AnalysisProgressPhase::llmSecondPass, AnalysisProgressPhase::finalizing};

int rawValue(AnalysisProgressPhase phase);
// Nothing outside 0 to 3.
std::optional<AnalysisProgressPhase> analysisProgressPhaseFromRawValue(int raw);
// 0, 0.75, 0.2 and 0.05: they add up to 1.
double weight(AnalysisProgressPhase phase);

class TagConsolidationActor final : public TagConsolidationService {
 public:
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.tagconsolidation";

  // Proposals at least this confident are selected by default.
  static constexpr double defaultSelectionThreshold = 0.85;
  static constexpr std::int64_t llmBatchSize = 96;
  static constexpr std::int64_t llmMergeBatchSize = 128;
  static constexpr std::int64_t llmMaxTokensPerCall = 2200;
  static constexpr std::int64_t llmRecoveryMinimumBatchSize = 20;

  static constexpr std::string_view kInvalidResponseLogPrefix =
      "Tag consolidation: invalid model response; preview=";
  // The error line shows this many characters of the trimmed reply.
  static constexpr std::int64_t kInvalidResponsePreviewCharacters = 400;
  static constexpr std::string_view kAnalysisCompleteText = "Analysis complete";

  // Exact tag text to the ids of the items that carry it. Walked in the byte order of the UTF-8
  // texts, which is their code-point order, so equal-usage texts meet in a reproducible order.
  using TagUsage = std::map<std::string, std::set<std::int64_t>>;

  // Exact tag texts that count as one tag.
  struct PreGroup {
    // The folding key all members share (deterministicPreGroupKey).
    std::string key;
    // At least one.
    std::vector<std::string> members;
    // The member that is shown and kept.
    std::string canonical;
    // What stands for the group in model requests: the canonical when the group is built.
    std::string representative;
    std::set<std::int64_t> itemIds;
    // normalizedTagKey of the representatives of the groups joined into this one.
    std::set<std::string> sourceRepresentativeKeys;

    bool operator==(const PreGroup&) const = default;
  };

  // Pre-groups the model says name one concept, by their representatives' normalised keys.
  struct RepresentativeCluster {
    // At least two distinct keys, ascending.
    std::vector<std::string> representativeKeys;
    // 0 to 1.
    double confidence = 0;

    bool operator==(const RepresentativeCluster&) const = default;
  };

  // normalizedTagKey of each pre-group's representative to the pre-group.
  using GroupByRepresentativeKey = std::map<std::string, PreGroup>;

  // A cluster that names no confidence counts this much: below the default selection.
  static constexpr double kDefaultClusterConfidence = 0.75;
  // Recovery splits a malformed batch at most this deep.
  static constexpr int kMaximumRecoveryDepth = 5;

  // Makes the automatic backup taken before tags are rewritten and answers its folder name; throws
  // the backup's own error when it cannot be written. The program fills it with its backup manager,
  // which this library does not see.
  using Backup = std::function<asio::awaitable<std::string>(bool includeOpenRouterApiKey, std::string note)>;
  static constexpr std::string_view kBackupNote = "Automatic backup before tag consolidation";
  static constexpr std::string_view kNoBackupText = "No backup is available before rewriting tags";

  struct Options {
    SourcesDatabase* database = nullptr;         // the shared database when null
    platform::UserDefaults* defaults = nullptr;  // the standard store when null
    // The stored OpenRouter key, trimmed; OpenRouterAPIKeyStore::loadTrimmed() when empty.
    std::function<std::optional<std::string>()> loadAPIKey;
    OpenRouterHealthMonitor* healthMonitor = nullptr;  // the shared monitor when null
    // Sends the clustering requests: the shared client when null.
    OpenRouterPipelineClient* pipelineClient = nullptr;
    // Where the missing key is reported, not awaited: the global queue when empty.
    asio::any_io_executor reportExecutor;
    platform::Clock* clock = nullptr;  // the system clock when null
    LogManager* logger = nullptr;      // the shared logger when null
    // What the actor's queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
    // Taken before every rewrite; apply refuses to write while there is none.
    Backup backup;
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
  };

  // The program's actor: the one TagConsolidationService::shared() answers.
  static TagConsolidationActor& shared();

  explicit TagConsolidationActor(Options options);
  ~TagConsolidationActor() override;
  TagConsolidationActor(const TagConsolidationActor&) = delete;
  TagConsolidationActor& operator=(const TagConsolidationActor&) = delete;

  platform::SerialQueue& queue() const { return *queue_; }

  // Installs the backup while the program composes its graph, before any apply runs.
  void setBackup(Backup backup);

  // ---- The interface ------------------------------------------------------------------------------

  // Resets the progress and the cost, checks the key and the scope, reads the scope's model tags,
  // pre-groups them, has the online model cluster the pre-groups and returns the deterministic and
  // model proposals in the plan's order. When every model batch is unreadable the deterministic
  // proposals alone make the plan; without any it throws invalidModelResponse.
  asio::awaitable<TagConsolidationPlan> analyze(Scope scope) override;
  // Checks the selection against itself and the scope, makes the automatic backup, rewrites the
  // selected aliases of the scope's model tags and removes orphaned tags in one write job, then
  // announces every updated item on the main queue. Any refusal or a failing backup leaves the tags
  // as they were; a backup already written stays when a later check refuses.
  asio::awaitable<TagConsolidationApplyResult> apply(
      std::vector<MappingSelection> selectedMappings, Scope scope,
      std::optional<ScopeSignature> expectedScopeSignature) override;
  asio::awaitable<ScopeSignature> currentScopeSignature(Scope scope) override;
  // Copies taken on the queue: values between two awaits of a running analysis.
  asio::awaitable<AnalysisProgressSnapshot> currentAnalysisProgressSnapshot() override;
  asio::awaitable<std::optional<double>> currentAnalysisCostSoFarUSD() override;

  // ---- Shared rules of the consolidation; pure, any thread -----------------------------------------

  // normalizedTagKey of the canonical, "::", then the aliases' keys in code-point order joined by
  // "|"; duplicates stay.
  static std::string proposalId(std::string_view canonical, const std::vector<std::string>& aliases);
  // Aliases trimmed, blank ones dropped, order kept; the canonical as given. Selected by default
  // from defaultSelectionThreshold on.
  static TagConsolidationProposal makeProposal(std::string canonical, const std::vector<std::string>& aliases,
                                               double confidence, std::int64_t affectedItemCount,
                                               TagConsolidationProposal::Origin origin);
  // Distinct items carrying any alias; items carrying only the canonical do not count.
  static std::int64_t affectedItemCount(const std::vector<std::string>& aliases, const TagUsage& usageByTag);
  // The snapshot setAnalysisProgress writes: a total of 0 or less counts as 1 of 1 (completed
  // above 0) or 0 of 1, completed is clamped to the total, percent rounded half away from zero.
  static AnalysisProgressSnapshot analysisProgress(AnalysisProgressPhase phase, std::int64_t completed,
                                                   std::int64_t total, std::string detailText);
  static AnalysisProgressSnapshot completedAnalysisProgress();
  // None when either is none, else the sum: one unreported cost leaves the analysis without one.
  static std::optional<double> mergedAnalysisCost(std::optional<double> current, std::optional<double> next);
  // Canonicals and aliases trimmed, mappings with a blank canonical dropped, of the aliases sharing a
  // normalizedTagKey the first kept; order kept, a mapping left without aliases kept.
  static std::vector<MappingSelection> normalizedSelection(std::vector<MappingSelection> selection);
  // The term keys (canonical and aliases) claimed by more than one canonical key, in code-point
  // order. Mappings with the same canonical key share their terms.
  static std::vector<std::string> conflictingAliasKeys(const std::vector<MappingSelection>& selection);
  // The storage id of the Set's automatic model option.
  static std::string automaticModelStorageId(std::string_view setId, const platform::UserDefaults& defaults);

  // ---- Deterministic pre-grouping; pure, any thread ------------------------------------------------

  // White space collapsed, case and accents folded, lower case, spaces removed: "Machine Learning"
  // and "MachineLearning" share "machinelearning"; a hyphen stays.
  static std::string deterministicPreGroupKey(std::string_view tag);
  // 2 for an uppercase letter, 1 for no punctuation, 1 for a space.
  static int canonicalStyleScore(std::string_view tag);
  // The most used candidate, then the best styled, then the first by text. At least one candidate.
  static std::string preferredCanonicalVariant(const std::vector<std::string>& candidates,
                                               const TagUsage& usageByTag,
                                               const LocalizedCaseInsensitiveOrder& byText);
  // Every exact text in exactly one group; groups with more members first, then by representative.
  static std::vector<PreGroup> buildDeterministicPreGroups(const TagUsage& usageByTag);
  // One proposal of confidence 1.0 per group with a member whose normalised key differs from the
  // canonical's, in group order.
  static std::vector<TagConsolidationProposal> buildDeterministicProposals(
      const std::vector<PreGroup>& preGroups, const TagUsage& usageByTag);

  // ---- Model clustering ---------------------------------------------------------------------------

  // Proposals of origin llm: one request for up to llmBatchSize pre-groups, else a first pass in
  // batches of that size and a merging second pass in batches of up to llmMergeBatchSize. Requests go
  // one at a time; the cost is added before each reply is read. Throws invalidModelResponse when no
  // first-pass batch is readable, request errors unchanged, operation_aborted when cancelled.
  asio::awaitable<std::vector<TagConsolidationProposal>> buildLLMProposals(
      std::vector<PreGroup> preGroups, TagUsage usageByTag, std::string automaticModelStorageId);
  // One batch, split into halves (no smaller than llmRecoveryMinimumBatchSize) while its reply is
  // unreadable, down to kMaximumRecoveryDepth.
  asio::awaitable<std::vector<RepresentativeCluster>> requestRepresentativeClustersWithRecovery(
      std::vector<PreGroup> preGroups, AILanguage language, std::string automaticModelStorageId, int depth);
  // One request for the batch (none for fewer than two pre-groups) and its clusters checked against
  // the batch.
  asio::awaitable<std::vector<RepresentativeCluster>> requestRepresentativeClusters(
      std::vector<PreGroup> preGroups, AILanguage language, std::string automaticModelStorageId);

  // Pure, any thread.
  static GroupByRepresentativeKey groupByRepresentativeKey(const std::vector<PreGroup>& preGroups);
  // The reply's clusters that hold at least two of the batch's keys, include their own canonical
  // and share no key with an earlier cluster; confidence defaulted, clamped, not-a-number as 1.
  static std::vector<RepresentativeCluster> validatedClusters(const std::vector<LLMCluster>& clusters,
                                                              const GroupByRepresentativeKey& batch);
  static std::vector<TagConsolidationProposal> proposalsFromRepresentativeClusters(
      const std::vector<RepresentativeCluster>& clusters,
      const std::vector<std::string>& allRepresentativeKeys,
      const GroupByRepresentativeKey& groupByRepresentativeKey, const TagUsage& usageByTag);
  static std::optional<PreGroup> mergedPreGroup(const std::vector<std::string>& componentKeys,
                                                const GroupByRepresentativeKey& groupByRepresentativeKey,
                                                const TagUsage& usageByTag,
                                                const LocalizedCaseInsensitiveOrder& byText);
  // Components in the order of their smallest key, each ascending; keys no cluster names stand alone.
  static std::vector<std::vector<std::string>> connectedComponents(
      const std::vector<std::string>& allRepresentativeKeys,
      const std::vector<RepresentativeCluster>& clusters);
  template <class T>
  static std::vector<std::vector<T>> chunked(const std::vector<T>& items, std::int64_t size) {
    std::vector<std::vector<T>> slices;
    if (size <= 0) return slices;
    for (std::size_t start = 0; start < items.size(); start += static_cast<std::size_t>(size)) {
      const std::size_t end = std::min(items.size(), start + static_cast<std::size_t>(size));
      slices.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(start),
                          items.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return slices;
  }

  // ---- Cluster replies ------------------------------------------------------------------------------

  // The reply's clusters, possibly none. A reply no reader can use logs its first 400 characters
  // under openrouter and throws invalidModelResponse.
  std::vector<LLMCluster> parseClusters(std::string_view reply) const;

  // ---- On the queue ----------------------------------------------------------------------------------

  // The only writers of the snapshot.
  void setAnalysisProgress(AnalysisProgressPhase phase, std::int64_t completed, std::int64_t total,
                           std::string detailText);
  void markAnalysisProgressComplete();

  // Throws openRouterAPIKeyMissing, after starting the health monitor's report without waiting for
  // it, when no key is stored. The key itself is not kept.
  void requireOpenRouterKey() const;

 private:
  asio::awaitable<ScopeSignature> resolveScopeSignature(Scope scope);
  OpenRouterPipelineClient& pipelineClient() const;
  // Writes the progress on the queue.
  asio::awaitable<void> progress(AnalysisProgressPhase phase, std::int64_t completed, std::int64_t total,
                                 std::string detailText);
  // Runs fn on the actor's queue.
  template <class F>
  auto onQueue(F fn) {
    return platform::runOn(*queue_, std::move(fn));
  }

  // The shared database, reached at first use when none was given: the program makes the service
  // while it composes its graph, before the database is opened.
  SourcesDatabase& database() const;
  platform::MainQueue& mainQueue() const;
  platform::NotificationCenter& notificationCenter() const;

  SourcesDatabase* db_;
  platform::UserDefaults& defaults_;
  std::function<std::optional<std::string>()> loadAPIKey_;
  OpenRouterHealthMonitor* healthMonitor_;
  OpenRouterPipelineClient* pipelineClient_;
  asio::any_io_executor reportExecutor_;
  platform::Clock& clock_;
  LogManager& logger_;
  std::unique_ptr<platform::SerialQueue> queue_;
  Backup backup_;
  // Reached at first use, like the database: the program makes the service before its main queue.
  platform::MainQueue* mainQueue_;
  platform::NotificationCenter* center_;

  // Actor state: touched only on queue_.
  std::optional<double> analysisCostSoFarUSD_ = 0.0;
  AnalysisProgressSnapshot analysisProgressSnapshot_;
};

}  // namespace quorvel
