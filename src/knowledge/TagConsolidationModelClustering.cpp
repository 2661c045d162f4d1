// Model clustering of pre-group representatives: the online model says which pre-groups name one
// concept, batch by batch, with unreadable batches split and retried; the clusters of every pass are
// joined into connected components over representative keys, each a proposal of origin llm.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/error.hpp>

#include "ai/Prompts.h"
#include "ai/online/OpenRouterPipelineClient.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/RemoteModelRole.h"
#include "core/text/LocalizedCaseInsensitiveOrder.h"
#include "core/text/TextUtils.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/TagConsolidationActor.h"
#include "platform/Coroutines.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

using Service = TagConsolidationService;
using ErrorKind = TagConsolidationService::Error::Kind;
using Phase = AnalysisProgressPhase;

constexpr std::string_view kInfoSign = "\u2139\ufe0f ";
constexpr std::string_view kWarningSign = "\u26a0\ufe0f ";

// This kind is the one failure the clustering survives: callers split or skip the batch on it and
// rethrow the rest. Exceptions of other types, such as the cancellation error, never match their
// catch of Error and end the analysis.
bool isInvalidModelResponse(const Service::Error& error) {
  return error.kind() == ErrorKind::invalidModelResponse;
}

std::system_error cancellationError() { return std::system_error(asio::error::operation_aborted); }

// Callers pass succeeded plus failed batches as done, so the count reaches the total even when
// some batches were skipped.
std::string passText(int pass, std::int64_t done, std::int64_t total) {
  return "LLM clustering pass " + std::to_string(pass) + ": " + std::to_string(done) + "/" +
         std::to_string(total) + " batches";
}

// Goes with a progress of 1 of 1, so that a phase with nothing to do still counts as complete.
std::string notNeededText(int pass) { return "LLM clustering pass " + std::to_string(pass) + " not needed"; }

// Looks the tag up by its exact text, not by its normalised key, so "AI" and "ai" have separate
// counts; an unknown text counts 0.
std::int64_t usageCount(const std::string& tag, const TagConsolidationActor::TagUsage& usageByTag) {
  const auto found = usageByTag.find(tag);
  return found == usageByTag.end() ? 0 : static_cast<std::int64_t>(found->second.size());
}

}  // namespace

// A client set on the actor takes precedence; the shared one is fetched only when none was set.
OpenRouterPipelineClient& TagConsolidationActor::pipelineClient() const {
  return pipelineClient_ != nullptr ? *pipelineClient_ : OpenRouterPipelineClient::shared();
}

// The snapshot is changed through onQueue rather than directly, and the awaiting caller goes on
// only after the change is made, so progress steps land in the order they are reported.
asio::awaitable<void> TagConsolidationActor::progress(AnalysisProgressPhase phase, std::int64_t completed,
                                                      std::int64_t total, std::string detailText) {
  auto writing = onQueue([this, phase, completed, total, detailText = std::move(detailText)]() mutable {
    setAnalysisProgress(phase, completed, total, std::move(detailText));
  });
  co_await std::move(writing);
}

// Keys each group by the normalised form of its representative, the form in which the model's
// answers are matched later. emplace keeps the first group when two share a key.
TagConsolidationActor::GroupByRepresentativeKey TagConsolidationActor::groupByRepresentativeKey(
    const std::vector<PreGroup>& preGroups) {
  GroupByRepresentativeKey groups;
  for (const PreGroup& group : preGroups)
    groups.emplace(KnowledgeStore::normalizedTagKey(group.representative), group);
  return groups;
}

// Takes one of three paths by the number of groups: below two there is nothing to compare, up to
// llmBatchSize one request sees them all, and above that a first pass clusters each batch and a
// second pass compares the results across batches. Each path reports both phases, ending them at
// their totals.
asio::awaitable<std::vector<Service::TagConsolidationProposal>> TagConsolidationActor::buildLLMProposals(
    std::vector<PreGroup> preGroups, TagUsage usageByTag, std::string automaticModelStorageId) {
  if (preGroups.size() < 2) {
    {
      auto writing = progress(Phase::llmFirstPass, 1, 1, notNeededText(1));
      co_await std::move(writing);
    }
    {
      auto writing = progress(Phase::llmSecondPass, 1, 1, notNeededText(2));
      co_await std::move(writing);
    }
    co_return std::vector<TagConsolidationProposal>{};
  }
  const AILanguage language = LanguageSettings::current(defaults_);
  // Holds copies of the groups, so preGroups can be moved into the request below while the
  // proposals are still built from this map.
  const GroupByRepresentativeKey allGroups = groupByRepresentativeKey(preGroups);
  std::vector<std::string> allRepresentativeKeys;
  for (const auto& [key, group] : allGroups) allRepresentativeKeys.push_back(key);
  if (co_await platform::isCancelled()) throw cancellationError();

  const auto groupCount = static_cast<std::int64_t>(preGroups.size());
  // With a single request there are no partial results to fall back on, so an invalidModelResponse
  // that outlasts the recovery is not caught here and fails the analysis. The second pass is
  // reported as not needed, since the model has already seen all groups together.
  if (groupCount <= llmBatchSize) {
    {
      auto writing = progress(Phase::llmFirstPass, 0, 1, passText(1, 0, 1));
      co_await std::move(writing);
    }
    auto requesting =
        requestRepresentativeClustersWithRecovery(std::move(preGroups), language, automaticModelStorageId, 0);
    const std::vector<RepresentativeCluster> clusters = co_await std::move(requesting);
    {
      auto writing = progress(Phase::llmFirstPass, 1, 1, passText(1, 1, 1));
      co_await std::move(writing);
    }
    {
      auto writing = progress(Phase::llmSecondPass, 1, 1, notNeededText(2));
      co_await std::move(writing);
    }
    co_return proposalsFromRepresentativeClusters(clusters, allRepresentativeKeys, allGroups, usageByTag);
  }

  // The batched first pass.
  logger_.log(std::string(kInfoSign) + "Tag consolidation: batching OpenRouter clustering (groups=" +
                  std::to_string(groupCount) + ", batchSize=" + std::to_string(llmBatchSize) + ")",
              LogCategory::openrouter, LogLevel::focused);
  // A request sees only the groups of its own batch, so two names of one concept that land in
  // different batches cannot meet in this pass. The second pass exists to join them.
  const std::vector<std::vector<PreGroup>> batches = chunked(preGroups, llmBatchSize);
  const auto batchCount = static_cast<std::int64_t>(batches.size());
  {
    auto writing = progress(Phase::llmFirstPass, 0, batchCount, passText(1, 0, batchCount));
    co_await std::move(writing);
  }
  std::vector<RepresentativeCluster> firstPass;
  std::int64_t succeeded = 0;
  std::int64_t failed = 0;
  for (const std::vector<PreGroup>& batch : batches) {
    if (co_await platform::isCancelled()) throw cancellationError();
    // The handler only sets this flag. The logging and the awaited progress follow outside it,
    // because co_await is not allowed inside a catch block.
    bool malformed = false;
    try {
      auto requesting =
          requestRepresentativeClustersWithRecovery(batch, language, automaticModelStorageId, 0);
      std::vector<RepresentativeCluster> clusters = co_await std::move(requesting);
      firstPass.insert(firstPass.end(), clusters.begin(), clusters.end());
      // A readable reply without a usable cluster counts as a success too: the model found nothing
      // to join, which is not a failure.
      ++succeeded;
    } catch (const Error& error) {
      // A missing API key, for example, would fail the next batch as well, so only unreadable
      // replies are skipped.
      if (!isInvalidModelResponse(error)) throw;
      malformed = true;
    }
    if (malformed) {
      ++failed;
      logger_.log(
          std::string(kWarningSign) +
              "Tag consolidation: skipped malformed OpenRouter batch response in first pass (batchSize=" +
              std::to_string(batch.size()) + ")",
          LogCategory::openrouter, LogLevel::focused);
    }
    {
      auto writing = progress(Phase::llmFirstPass, succeeded + failed, batchCount,
                              passText(1, succeeded + failed, batchCount));
      co_await std::move(writing);
    }
  }
  // One readable batch is enough to go on with partial results; with none, an empty list of
  // proposals would look like an analysis that found nothing to merge.
  if (succeeded == 0) throw Error(ErrorKind::invalidModelResponse);
  if (failed > 0) {
    logger_.log(
        std::string(kWarningSign) +
            "Tag consolidation: first-pass clustering continued with partial results (failedBatches=" +
            std::to_string(failed) + ", succeededBatches=" + std::to_string(succeeded) + ")",
        LogCategory::openrouter, LogLevel::focused);
  }

  // The merging second pass over the groups the first pass formed.
  std::vector<PreGroup> merged;
  const LocalizedCaseInsensitiveOrder byText;
  // The components cover every representative key, so a group that no cluster named comes back as
  // a component of its own and still enters the second pass. With keys a, b, c, d and the cluster
  // {a, b}, three merged groups result: {a, b}, {c} and {d}.
  for (const std::vector<std::string>& component : connectedComponents(allRepresentativeKeys, firstPass)) {
    if (std::optional<PreGroup> group = mergedPreGroup(component, allGroups, usageByTag, byText)) {
      merged.push_back(std::move(*group));
    }
  }
  std::vector<RepresentativeCluster> secondPass;
  // Fewer than two merged groups means the first pass already joined everything.
  if (merged.size() < 2) {
    {
      auto writing = progress(Phase::llmSecondPass, 1, 1, notNeededText(2));
      co_await std::move(writing);
    }
  } else {
    // A merged group picks its representative anew from all its members, so the keys of this map
    // can stand for several first-pass groups. Replies of the second pass have to be looked up
    // here and not in allGroups.
    const GroupByRepresentativeKey mergedGroups = groupByRepresentativeKey(merged);
    const std::int64_t size =
        std::min<std::int64_t>(static_cast<std::int64_t>(merged.size()), llmMergeBatchSize);
    const std::vector<std::vector<PreGroup>> mergeBatches = chunked(merged, size);
    const auto mergeBatchCount = static_cast<std::int64_t>(mergeBatches.size());
    {
      auto writing = progress(Phase::llmSecondPass, 0, mergeBatchCount, passText(2, 0, mergeBatchCount));
      co_await std::move(writing);
    }
    std::int64_t mergeSucceeded = 0;
    std::int64_t mergeFailed = 0;
    for (const std::vector<PreGroup>& batch : mergeBatches) {
      if (co_await platform::isCancelled()) throw cancellationError();
      bool malformed = false;
      try {
        auto requesting =
            requestRepresentativeClustersWithRecovery(batch, language, automaticModelStorageId, 0);
        const std::vector<RepresentativeCluster> clusters = co_await std::move(requesting);
        for (const RepresentativeCluster& cluster : clusters) {
          // Back to the first pass's keys: the representatives of every group a merged group holds.
          std::set<std::string> keys;
          // If x holds the first-pass keys a and b, and y holds c, the cluster {x, y} becomes {a,
          // b, c}. The set drops repeats and gives the keys in ascending order.
          for (const std::string& key : cluster.representativeKeys) {
            const auto found = mergedGroups.find(key);
            if (found == mergedGroups.end()) continue;
            keys.insert(found->second.sourceRepresentativeKeys.begin(),
                        found->second.sourceRepresentativeKeys.end());
          }
          // A cluster needs two keys to link anything.
          if (keys.size() < 2) continue;
          secondPass.push_back({std::vector<std::string>(keys.begin(), keys.end()), cluster.confidence});
        }
        ++mergeSucceeded;
      } catch (const Error& error) {
        if (!isInvalidModelResponse(error)) throw;
        malformed = true;
      }
      if (malformed) {
        ++mergeFailed;
        logger_.log(
            std::string(kWarningSign) +
                "Tag consolidation: skipped malformed OpenRouter batch response in second pass (batchSize=" +
                std::to_string(batch.size()) + ")",
            LogCategory::openrouter, LogLevel::focused);
      }
      {
        auto writing = progress(Phase::llmSecondPass, mergeSucceeded + mergeFailed, mergeBatchCount,
                                passText(2, mergeSucceeded + mergeFailed, mergeBatchCount));
        co_await std::move(writing);
      }
    }
    // Unlike in the first pass, even a failure of all batches is tolerated here: the first-pass
    // clusters stand on their own and only the joins across batches are lost.
    if (mergeFailed > 0) {
      logger_.log(
          std::string(kWarningSign) +
              "Tag consolidation: second-pass clustering continued with partial results (failedBatches=" +
              std::to_string(mergeFailed) + ", totalBatches=" + std::to_string(mergeBatchCount) + ")",
          LogCategory::openrouter, LogLevel::focused);
    }
  }
  // Both passes now speak in first-pass keys, so their clusters can be put in one list. {a, b}
  // from the first and {a, b, c} from the second end up in one component and give one proposal,
  // not two.
  firstPass.insert(firstPass.end(), secondPass.begin(), secondPass.end());
  co_return proposalsFromRepresentativeClusters(firstPass, allRepresentativeKeys, allGroups, usageByTag);
}

// Requests the whole batch first, and on an unreadable reply splits it and calls itself for each
// part with depth + 1. Returns the clusters of the parts that could be read, and throws
// invalidModelResponse only when there are none to return because every part failed or the batch
// cannot be split further.
asio::awaitable<std::vector<TagConsolidationActor::RepresentativeCluster>>
TagConsolidationActor::requestRepresentativeClustersWithRecovery(std::vector<PreGroup> preGroups,
                                                                 AILanguage language,
                                                                 std::string automaticModelStorageId,
                                                                 int depth) {
  try {
    // Passed as a copy, because the groups are needed again for the split if the reply is
    // unreadable.
    auto requesting = requestRepresentativeClusters(preGroups, language, automaticModelStorageId);
    co_return co_await std::move(requesting);
  } catch (const Error& error) {
    // Falls through to the split below, which awaits and therefore has to stand outside the
    // handler.
    if (!isInvalidModelResponse(error)) throw;
  }
  if (co_await platform::isCancelled()) throw cancellationError();
  const auto count = static_cast<std::int64_t>(preGroups.size());
  // Two limits end the recursion. The depth limit bounds how many requests one bad batch can
  // cause. A count above the minimum guarantees that the size computed below is smaller than the
  // count, so each split really shrinks the batch.
  if (depth > kMaximumRecoveryDepth || count <= llmRecoveryMinimumBatchSize) {
    throw Error(ErrorKind::invalidModelResponse);
  }
  // Halves the batch but does not go below the minimum. If the minimum were 10, 50 groups would be
  // cut to size 25, 25 groups to size 12, and 14 groups to size 10 rather than 7.
  const std::int64_t size = std::max<std::int64_t>(llmRecoveryMinimumBatchSize, count / 2);
  std::vector<std::vector<PreGroup>> subBatches;
  for (std::vector<PreGroup>& slice : chunked(preGroups, size)) {
    // A lone group has nothing to be clustered with. Keeping it would also hide failures: its
    // request returns an empty list without asking the model, which would set anySucceeded below.
    if (slice.size() >= 2) subBatches.push_back(std::move(slice));
  }
  // Reached when the split leaves only single groups, as with two groups cut to size 1.
  if (subBatches.empty()) throw Error(ErrorKind::invalidModelResponse);
  logger_.log(std::string(kWarningSign) +
                  "Tag consolidation: retrying malformed OpenRouter response with smaller batches (size=" +
                  std::to_string(count) + " -> " + std::to_string(size) + ")",
              LogCategory::openrouter, LogLevel::focused);

  std::vector<RepresentativeCluster> collected;
  bool anySucceeded = false;
  for (std::vector<PreGroup>& subBatch : subBatches) {
    if (co_await platform::isCancelled()) throw cancellationError();
    // Read before the sub-batch is moved into the retry, since the log message after a failure
    // still needs it.
    const std::size_t subBatchSize = subBatch.size();
    bool subMalformed = false;
    try {
      auto retrying = requestRepresentativeClustersWithRecovery(std::move(subBatch), language,
                                                                automaticModelStorageId, depth + 1);
      std::vector<RepresentativeCluster> clusters = co_await std::move(retrying);
      collected.insert(collected.end(), clusters.begin(), clusters.end());
      anySucceeded = true;
    } catch (const Error& error) {
      if (!isInvalidModelResponse(error)) throw;
      subMalformed = true;
    }
    if (subMalformed) {
      logger_.log(std::string(kWarningSign) +
                      "Tag consolidation: sub-batch still malformed after split (size=" +
                      std::to_string(subBatchSize) + ")",
                  LogCategory::openrouter, LogLevel::focused);
    }
  }
  // One readable part makes the batch a success; the groups of the failed parts simply stay
  // without clusters from this request.
  if (!anySucceeded) throw Error(ErrorKind::invalidModelResponse);
  co_return collected;
}

// One round trip to the model: builds the prompts, books the cost, parses the reply and keeps the
// clusters that fit this batch. It does not retry; that is left to
// requestRepresentativeClustersWithRecovery.
asio::awaitable<std::vector<TagConsolidationActor::RepresentativeCluster>>
TagConsolidationActor::requestRepresentativeClusters(std::vector<PreGroup> preGroups, AILanguage language,
                                                     std::string automaticModelStorageId) {
  // Nothing to compare, so no request is made and no cost arises. A last batch with a single group
  // ends here.
  if (preGroups.size() < 2) co_return std::vector<RepresentativeCluster>{};
  if (co_await platform::isCancelled()) throw cancellationError();
  std::vector<Prompts::TagConsolidationCandidate> candidates;
  candidates.reserve(preGroups.size());
  for (const PreGroup& group : preGroups) {
    // The model sees one text per group, its representative, with the number of items. The other
    // spellings stay here and rejoin through the group's key.
    candidates.push_back({group.representative, static_cast<std::int64_t>(group.itemIds.size())});
  }
  std::string system = Prompts::tagConsolidationSystemPrompt(language);
  std::string user = Prompts::tagConsolidationUserPrompt(candidates, language);
  std::optional<std::string> modelId = std::move(automaticModelStorageId);
  auto requesting =
      pipelineClient().completeWithCost(std::move(system), std::move(user), RemoteModelRole::tagConsolidation,
                                        std::move(modelId), llmMaxTokensPerCall, 0.0);
  const OpenRouterPipelineClient::CompletionResult result = co_await std::move(requesting);
  // Paid for whether or not the reply can be read.
  auto costing = onQueue([this, cost = result.costUSD] {
    analysisCostSoFarUSD_ = mergedAnalysisCost(analysisCostSoFarUSD_, cost);
  });
  // Awaited before the cancellation check and the parsing, either of which may leave this function
  // by an exception, so the cost of a finished request is booked first.
  co_await std::move(costing);
  if (co_await platform::isCancelled()) throw cancellationError();
  const std::vector<LLMCluster> clusters = parseClusters(result.text);
  // The lookup holds this batch alone, so a tag the model made up or remembered from elsewhere is
  // dropped.
  co_return validatedClusters(clusters, groupByRepresentativeKey(preGroups));
}

// Turns the model's texts into representative keys and drops what breaks the rules: members
// outside the batch, clusters whose canonical is not among their members, clusters of fewer than
// two keys, and clusters that reuse a key. The model's canonical serves only as this check; the
// text to keep is chosen later from the usage counts.
std::vector<TagConsolidationActor::RepresentativeCluster> TagConsolidationActor::validatedClusters(
    const std::vector<LLMCluster>& clusters, const GroupByRepresentativeKey& batch) {
  std::set<std::string> claimed;
  std::vector<RepresentativeCluster> result;
  for (const LLMCluster& cluster : clusters) {
    const std::string canonical = trimWhitespaceAndNewlines(cluster.canonical);
    if (canonical.empty()) continue;
    const std::string canonicalKey = KnowledgeStore::normalizedTagKey(canonical);
    std::vector<std::string> memberKeys;
    for (const std::string& rawMember : cluster.members) {
      const std::string member = trimWhitespaceAndNewlines(rawMember);
      if (member.empty()) continue;
      std::string key = KnowledgeStore::normalizedTagKey(member);
      // Comparing keys instead of texts lets the model change case or spacing. Repeats are skipped
      // so that "AI" and "ai" do not pass for two members.
      if (!batch.contains(key) || std::find(memberKeys.begin(), memberKeys.end(), key) != memberKeys.end())
        continue;
      memberKeys.push_back(std::move(key));
    }
    // The prompt demands a canonical taken from the cluster's own tags.
    if (std::find(memberKeys.begin(), memberKeys.end(), canonicalKey) == memberKeys.end()) continue;
    if (memberKeys.size() < 2) continue;
    // The first cluster to name a key wins and a later one that overlaps is dropped whole: after
    // {a, b}, the cluster {b, c} goes and c stays free. If both were kept, connectedComponents
    // would fuse them through b.
    if (std::any_of(memberKeys.begin(), memberKeys.end(),
                    [&](const std::string& key) { return claimed.contains(key); }))
      continue;
    // Claimed only once all checks have passed, so a rejected cluster blocks no later one.
    claimed.insert(memberKeys.begin(), memberKeys.end());
    double confidence = cluster.confidence.value_or(kDefaultClusterConfidence);
    // A reported 1.4 becomes 1.0 and -0.2 becomes 0.0. NaN is tested first because it has no order
    // that std::clamp could use.
    confidence = std::isnan(confidence) ? 1.0 : std::clamp(confidence, 0.0, 1.0);
    std::sort(memberKeys.begin(), memberKeys.end());
    result.push_back({std::move(memberKeys), confidence});
  }
  return result;
}

// Treats representative keys as nodes and clusters as links, and collects what hangs together by a
// depth-first walk. With the keys a, b, c, d and the clusters {a, b} and {b, c}, the result is {a,
// b, c} and {d}; keys without a link come back alone, so callers must filter by size.
std::vector<std::vector<std::string>> TagConsolidationActor::connectedComponents(
    const std::vector<std::string>& allRepresentativeKeys,
    const std::vector<RepresentativeCluster>& clusters) {
  std::map<std::string, std::vector<std::string>> adjacency;
  // Gives unlinked keys an empty entry too, so the walk below finds one for each key it starts
  // from.
  for (const std::string& key : allRepresentativeKeys) adjacency[key];
  for (const RepresentativeCluster& cluster : clusters) {
    if (cluster.representativeKeys.empty()) continue;
    const std::string& first = cluster.representativeKeys.front();
    // Links the first key to each other one instead of all pairs: four keys need three links
    // rather than six and are connected all the same.
    for (std::size_t index = 1; index < cluster.representativeKeys.size(); ++index) {
      const std::string& other = cluster.representativeKeys[index];
      // Entered in both directions, since the walk may reach either end first.
      adjacency[first].push_back(other);
      adjacency[other].push_back(first);
    }
  }
  // An explicit stack: a component may be as large as the library's tags.
  std::set<std::string> visited;
  std::vector<std::vector<std::string>> components;
  for (const std::string& start : allRepresentativeKeys) {
    if (visited.contains(start)) continue;
    visited.insert(start);
    std::vector<std::string> stack{start};
    std::vector<std::string> component;
    while (!stack.empty()) {
      std::string key = std::move(stack.back());
      stack.pop_back();
      for (const std::string& neighbour : adjacency[key]) {
        // Marked as visited when pushed, not when popped, so a key with several linked neighbours
        // gets on the stack once and into the component once.
        if (visited.insert(neighbour).second) stack.push_back(neighbour);
      }
      component.push_back(std::move(key));
    }
    // Makes the content independent of the order in which the walk met the keys.
    std::sort(component.begin(), component.end());
    components.push_back(std::move(component));
  }
  return components;
}

// Folds the groups of one component into a single group, both as input to the second pass and as
// the basis of a proposal. Keys without a group are passed over; the result is empty when no group
// or no member is left.
std::optional<TagConsolidationActor::PreGroup> TagConsolidationActor::mergedPreGroup(
    const std::vector<std::string>& componentKeys, const GroupByRepresentativeKey& groupByRepresentativeKey,
    const TagUsage& usageByTag, const LocalizedCaseInsensitiveOrder& byText) {
  // Points into the caller's map, which is const here and outlives the call; the groups are not
  // copied.
  std::vector<const PreGroup*> groups;
  for (const std::string& key : componentKeys) {
    const auto found = groupByRepresentativeKey.find(key);
    if (found != groupByRepresentativeKey.end()) groups.push_back(&found->second);
  }
  if (groups.empty()) return std::nullopt;
  PreGroup merged;
  std::set<std::string> seenKeys;
  for (const PreGroup* group : groups) {
    merged.itemIds.insert(group->itemIds.begin(), group->itemIds.end());
    merged.sourceRepresentativeKeys.insert(group->sourceRepresentativeKeys.begin(),
                                           group->sourceRepresentativeKeys.end());
    for (const std::string& member : group->members) {
      // Keeps the first text for each normalised key. The items of a dropped spelling are not
      // lost, as itemIds was joined from the whole groups above.
      if (seenKeys.insert(KnowledgeStore::normalizedTagKey(member)).second) merged.members.push_back(member);
    }
  }
  if (merged.members.empty()) return std::nullopt;
  std::stable_sort(merged.members.begin(), merged.members.end(),
                   [&](const std::string& a, const std::string& b) {
                     const std::int64_t usageA = usageCount(a, usageByTag);
                     const std::int64_t usageB = usageCount(b, usageByTag);
                     if (usageA != usageB) return usageA > usageB;
                     return byText(a, b);
                   });
  merged.canonical = preferredCanonicalVariant(merged.members, usageByTag, byText);
  // This text is what the model reads in the second pass, and its normalised form is the key under
  // which the reply is matched.
  merged.representative = merged.canonical;
  std::vector<std::string> sortedKeys = componentKeys;
  std::sort(sortedKeys.begin(), sortedKeys.end());
  // The sorted keys joined with "|", as in "a|b|c", give the same key whatever order the component
  // came in.
  for (std::size_t index = 0; index < sortedKeys.size(); ++index) {
    if (index > 0) merged.key += "|";
    merged.key += sortedKeys[index];
  }
  return merged;
}

// Makes at most one proposal per component of two or more keys. Canonical and aliases come from
// the merged group, the confidence from the clusters that formed the component.
std::vector<Service::TagConsolidationProposal> TagConsolidationActor::proposalsFromRepresentativeClusters(
    const std::vector<RepresentativeCluster>& clusters, const std::vector<std::string>& allRepresentativeKeys,
    const GroupByRepresentativeKey& groupByRepresentativeKey, const TagUsage& usageByTag) {
  std::vector<TagConsolidationProposal> proposals;
  // Without clusters each component would be a single key and yield no proposal, so the walk is
  // spared.
  if (clusters.empty()) return proposals;
  const LocalizedCaseInsensitiveOrder byText;
  for (const std::vector<std::string>& component : connectedComponents(allRepresentativeKeys, clusters)) {
    if (component.size() < 2) continue;
    const std::optional<PreGroup> merged =
        mergedPreGroup(component, groupByRepresentativeKey, usageByTag, byText);
    if (!merged) continue;
    const std::string canonicalKey = KnowledgeStore::normalizedTagKey(merged->canonical);
    std::vector<std::string> aliases;
    for (const std::string& member : merged->members) {
      // The canonical must not appear among its own aliases, and the comparison by key also
      // excludes a spelling that differs only in case or spacing.
      if (KnowledgeStore::normalizedTagKey(member) != canonicalKey) aliases.push_back(member);
    }
    std::stable_sort(aliases.begin(), aliases.end(),
                     [&](const std::string& a, const std::string& b) { return byText(a, b); });
    if (aliases.empty()) continue;
    const std::set<std::string> inComponent(component.begin(), component.end());
    std::optional<double> confidence;
    for (const RepresentativeCluster& cluster : clusters) {
      const auto inside = std::count_if(cluster.representativeKeys.begin(), cluster.representativeKeys.end(),
                                        [&](const std::string& key) { return inComponent.contains(key); });
      // Takes the highest confidence among the clusters that link keys of this component: with 0.6
      // for {a, b} and 0.9 for {a, b, c} the proposal gets 0.9. One key inside would prove no
      // link, hence the two.
      if (inside >= 2) confidence = std::max(confidence.value_or(cluster.confidence), cluster.confidence);
    }
    // Counts by the aliases alone; items that carry just the canonical need no rewrite.
    const std::int64_t affected = affectedItemCount(aliases, usageByTag);
    proposals.push_back(makeProposal(merged->canonical, aliases,
                                     confidence.value_or(kDefaultClusterConfidence), affected,
                                     TagConsolidationProposal::Origin::llm));
  }
  return proposals;
}

}  // namespace quorvel
