/*
 * Merges variant AI tags in two separate steps. The analysis reads the tag assignments of the
 * active sources, combines deterministic proposals with those of the model and returns a sorted
 * plan. Applying takes the chosen mappings, makes a backup, rewrites the tags in one write job and
 * then announces each updated item. A scope signature, the current set and its sources, ties the
 * steps together: it is resolved again after each long wait, and a difference ends the work.
 * Progress and running cost are shared state and are reached on the actor's own serial queue.
 */
#include "knowledge/TagConsolidationActor.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <nlohmann/json.hpp>

#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/RemoteModelOption.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/text/LocalizedCaseInsensitiveOrder.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SetManager.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

using Service = TagConsolidationService;
using ErrorKind = TagConsolidationService::Error::Kind;

constexpr std::string_view kPreparingText = "Preparing tags\u2026";
constexpr std::string_view kResolvingSourcesText = "Preparing tags: resolving active sources";
constexpr std::string_view kReadingUsageText = "Preparing tags: reading AI tag usage";
constexpr std::string_view kPreGroupingText = "Preparing tags: deterministic pre-grouping";
constexpr std::string_view kPreparingCompleteText = "Preparing tags complete";
constexpr std::string_view kFinalizingText = "Finalizing consolidation proposals\u2026";
// Has to match the highest preparing step that analyze reports; a higher step would be clamped to
// this total.
constexpr std::int64_t kPreparingSteps = 4;


// Logged when the model's replies were unreadable but deterministic proposals exist, so the
// analysis goes on without the model.
constexpr std::string_view kDeterministicOnlyWarning =
    "\u26a0\ufe0f Tag consolidation: OpenRouter clustering was malformed for all attempted batches; "
    "continuing "
    "with deterministic proposals only";

// The error asio itself uses for cancelled operations, so a caller handles a cancellation found by
// polling in the same way.
std::system_error cancellationError() { return std::system_error(asio::error::operation_aborted); }

// What the write job hands back.
struct Rewrite {
  // The store's counts and the ids of the updated items, which drive the read-back after the
  // write.
  KnowledgeStore::ScopedTagConsolidationApplyResult result;
  std::int64_t orphanTagsRemoved = 0;
};

// What the read-back hands the main queue: one notice's payload per updated item, in order.
using TagNotices = std::vector<nlohmann::json>;

// What the model-free steps hand on.
struct DeterministicStep {
  // Tag name to the set of item ids carrying it, so several assignments of one tag to one item
  // count once.
  TagConsolidationActor::TagUsage usageByTag;
  std::vector<TagConsolidationActor::PreGroup> preGroups;
  std::vector<TagConsolidationService::TagConsolidationProposal> proposals;
};

}  // namespace

// analysisProgress orders the phases by this number, so the enumerator values have to rise in the
// order the phases run.
int rawValue(AnalysisProgressPhase phase) { return static_cast<int>(phase); }

std::optional<AnalysisProgressPhase> analysisProgressPhaseFromRawValue(int raw) {
  // Compared with the known phases instead of cast, so a number that belongs to no phase gives
  // nothing.
  for (const AnalysisProgressPhase phase : kAllAnalysisProgressPhases) {
    if (rawValue(phase) == raw) return phase;
  }
  return std::nullopt;
}

// The share of the whole bar each phase takes: 0 + 0.75 + 0.2 + 0.05 = 1. Changing one weight
// means adjusting another. Preparing weighs nothing, so the percentage stays at 0 during it while
// the detail text changes.
double weight(AnalysisProgressPhase phase) {
  switch (phase) {
    case AnalysisProgressPhase::preparing:
      return 0.0;
    case AnalysisProgressPhase::llmFirstPass:
      return 0.75;
    case AnalysisProgressPhase::llmSecondPass:
      return 0.2;
    case AnalysisProgressPhase::finalizing:
      return 0.05;
  }
  return 0.0;
}

TagConsolidationActor& TagConsolidationActor::shared() {
  // Created on first use and never deleted, so work still running while the process exits does not
  // meet a destroyed service.
  static TagConsolidationActor* service = new TagConsolidationActor(TagConsolidationActor::Options{});
  return *service;
}

TagConsolidationService& TagConsolidationService::shared() { return TagConsolidationActor::shared(); }

// An option left empty falls back to the program-wide service. Defaults, clock and logger are
// settled here, while the database, main queue, notification centre and health monitor stay null
// pointers until they are needed. Objects passed in are not owned and have to outlive the actor.
TagConsolidationActor::TagConsolidationActor(Options options)
    : db_(options.database),
      defaults_(options.defaults != nullptr ? *options.defaults : platform::UserDefaults::standard()),
      loadAPIKey_(options.loadAPIKey ? std::move(options.loadAPIKey)
                                     : std::function(OpenRouterAPIKeyStore::loadTrimmed)),
      healthMonitor_(options.healthMonitor),
      pipelineClient_(options.pipelineClient),
      reportExecutor_(options.reportExecutor ? options.reportExecutor
                                             : platform::GlobalQueue::shared().executor()),
      clock_(options.clock != nullptr ? *options.clock : platform::Clock::system()),
      logger_(options.logger != nullptr ? *options.logger : LogManager::shared()),
      queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())),
      backup_(std::move(options.backup)),
      mainQueue_(options.mainQueue),
      center_(options.notificationCenter) {}

TagConsolidationActor::~TagConsolidationActor() = default;

SourcesDatabase& TagConsolidationActor::database() const {
  return db_ != nullptr ? *db_ : SourcesDatabase::shared();
}

platform::MainQueue& TagConsolidationActor::mainQueue() const {
  return mainQueue_ != nullptr ? *mainQueue_ : platform::MainQueue::shared();
}

platform::NotificationCenter& TagConsolidationActor::notificationCenter() const {
  return center_ != nullptr ? *center_ : platform::NotificationCenter::shared();
}

// apply looks at the backup only when it runs, so it may be supplied after construction; while it
// is empty, apply ends with an error before rewriting anything.
void TagConsolidationActor::setBackup(Backup backup) { backup_ = std::move(backup); }

// ---- The interface ----------------------------------------------------------------------------------

asio::awaitable<Service::TagConsolidationPlan> TagConsolidationActor::analyze(Scope scope) {
  // Runs before the first check, so the figures of an earlier run are gone even if this one fails
  // at once. The cost starts at zero and not at nothing, because mergedAnalysisCost never gets
  // from nothing back to a number.
  auto starting = onQueue([this] {
    analysisCostSoFarUSD_ = 0.0;
    setAnalysisProgress(AnalysisProgressPhase::preparing, 0, kPreparingSteps, std::string(kPreparingText));
  });
  co_await std::move(starting);
  // Checked before the database is read, so a missing key ends the run without further work.
  requireOpenRouterKey();
  if (co_await platform::isCancelled()) throw cancellationError();

  auto resolving = resolveScopeSignature(scope);
  // The baseline of this run: the sources read below come from it, and the scope resolved at the
  // end is compared with it.
  const ScopeSignature signature = co_await std::move(resolving);
  const std::string modelStorageId = automaticModelStorageId(signature.setId, defaults_);
  if (signature.sourceNamespaces.empty()) throw Error(ErrorKind::noActiveSources);
  auto resolved = onQueue([this] {
    setAnalysisProgress(AnalysisProgressPhase::preparing, 1, kPreparingSteps,
                        std::string(kResolvingSourcesText));
  });
  co_await std::move(resolved);

  auto listing = database().performRead([namespaces = signature.sourceNamespaces](SourcesDatabase& database) {
    return database.knowledge().listScopedLLMTagAssignments(namespaces);
  });
  const std::vector<KnowledgeStore::ScopedLLMTagAssignment> assignments = co_await std::move(listing);
  if (assignments.empty()) throw Error(ErrorKind::noLLMTagsFound);
  if (co_await platform::isCancelled()) throw cancellationError();

  // The pure steps run on the actor's queue, off the caller's (the main queue, for the command).
  auto grouping = onQueue([this, &assignments] {
    setAnalysisProgress(AnalysisProgressPhase::preparing, 2, kPreparingSteps, std::string(kReadingUsageText));
    DeterministicStep step;
    for (const KnowledgeStore::ScopedLLMTagAssignment& assignment : assignments) {
      // Two assignments of the same tag to the same item add one id, so the later item counts are
      // counts of distinct items.
      step.usageByTag[assignment.tagName].insert(assignment.itemId);
    }
    step.preGroups = buildDeterministicPreGroups(step.usageByTag);
    setAnalysisProgress(AnalysisProgressPhase::preparing, 3, kPreparingSteps, std::string(kPreGroupingText));
    step.proposals = buildDeterministicProposals(step.preGroups, step.usageByTag);
    setAnalysisProgress(AnalysisProgressPhase::preparing, 4, kPreparingSteps,
                        std::string(kPreparingCompleteText));
    return step;
  });
  DeterministicStep step = co_await std::move(grouping);

  std::vector<TagConsolidationProposal> modelProposals;
  bool modelRepliesUnreadable = false;
  try {
    auto clustering = buildLLMProposals(step.preGroups, step.usageByTag, modelStorageId);
    modelProposals = co_await std::move(clustering);
  } catch (const Error& error) {
    // Only unreadable replies are tolerated, and only when there are deterministic proposals to
    // show. Every other error, and an unreadable reply with nothing else to offer, ends the
    // analysis.
    if (error.kind() != ErrorKind::invalidModelResponse || step.proposals.empty()) throw;
    modelRepliesUnreadable = true;
  }
  if (modelRepliesUnreadable) {
    logger_.log(std::string(kDeterministicOnlyWarning), LogCategory::openrouter, LogLevel::focused);
  }

  auto finalizing = onQueue([this, &step, &modelProposals, &assignments, &signature] {
    setAnalysisProgress(AnalysisProgressPhase::finalizing, 0, 1, std::string(kFinalizingText));
    std::vector<TagConsolidationProposal> proposals = std::move(modelProposals);
    // The model's proposals go in first, and the stable sort keeps them ahead of deterministic
    // ones that compare equal.
    proposals.insert(proposals.end(), step.proposals.begin(), step.proposals.end());
    const LocalizedCaseInsensitiveOrder byText;
    std::stable_sort(proposals.begin(), proposals.end(),
                     [&byText](const TagConsolidationProposal& a, const TagConsolidationProposal& b) {
                       // Reach comes before certainty: a proposal touching 12 items at 0.8 stands
                       // above one touching 5 items at 0.99. The text order settles only what is
                       // still equal.
                       if (a.affectedItemCount != b.affectedItemCount)
                         return a.affectedItemCount > b.affectedItemCount;
                       if (a.confidence != b.confidence) return a.confidence > b.confidence;
                       return byText(a.canonicalTag, b.canonicalTag);
                     });
    TagConsolidationPlan plan;
    plan.scopeSignature = signature;
    plan.sourceNamespaces = signature.sourceNamespaces;
    // Distinct tag names, while the next figure counts assignment rows; a tag on three items adds
    // 1 here and 3 there.
    plan.totalDistinctLLMTags = static_cast<std::int64_t>(step.usageByTag.size());
    plan.totalLLMTagAssignments = static_cast<std::int64_t>(assignments.size());
    plan.proposals = std::move(proposals);
    return plan;
  });
  TagConsolidationPlan plan = co_await std::move(finalizing);

  // The model calls can take long, and the current set or its sources may change meanwhile. The
  // proposals would then describe other items, so the plan is given up.
  auto resolvingAgain = resolveScopeSignature(scope);
  const ScopeSignature now = co_await std::move(resolvingAgain);
  if (now != signature) throw Error(ErrorKind::scopeChangedSinceAnalysis);
  // Reported last, so a run that failed keeps the progress of its last step and does not show as
  // complete.
  auto completing = onQueue([this] { markAnalysisProgressComplete(); });
  co_await std::move(completing);
  co_return plan;
}

asio::awaitable<Service::TagConsolidationApplyResult> TagConsolidationActor::apply(
    std::vector<MappingSelection> selectedMappings, Scope scope,
    std::optional<ScopeSignature> expectedScopeSignature) {
  if (co_await platform::isCancelled()) throw cancellationError();
  // Everything below works on the normalized selection, so the texts checked for conflicts are the
  // same ones that are written.
  const std::vector<MappingSelection> mappings = normalizedSelection(std::move(selectedMappings));
  // Also reached when mappings were passed but all of their canonical tags were blank.
  if (mappings.empty()) throw Error(ErrorKind::noMappingsSelected);
  // Checked before the backup, so a contradictory selection costs neither a backup nor a write.
  std::vector<std::string> conflicts = conflictingAliasKeys(mappings);
  if (!conflicts.empty()) throw Error::conflictingAliasMappings(std::move(conflicts));

  auto resolving = resolveScopeSignature(scope);
  const ScopeSignature checked = co_await std::move(resolving);
  // Without an expected signature this check is skipped, and only a change during the backup is
  // noticed further down.
  if (expectedScopeSignature && *expectedScopeSignature != checked) {
    throw Error(ErrorKind::scopeChangedSinceAnalysis);
  }
  if (checked.sourceNamespaces.empty()) throw Error(ErrorKind::noActiveSources);
  if (co_await platform::isCancelled()) throw cancellationError();

  // Without a backup nothing is rewritten: the merge cannot be undone otherwise.
  if (!backup_) throw std::runtime_error(std::string(kNoBackupText));
  const bool includeOpenRouterApiKey = defaults_.boolean(SetManager::kBackupIncludeOpenRouterApiKeyKey);
  std::string note(kBackupNote);
  auto backingUp = backup_(includeOpenRouterApiKey, std::move(note));
  // An exception from the backup leaves apply here, before any tag is touched.
  const std::string backupFolderName = co_await std::move(backingUp);
  // The last poll for cancellation; once the write has been started, the remaining steps do not
  // ask again.
  if (co_await platform::isCancelled()) throw cancellationError();

  auto resolvingAgain = resolveScopeSignature(scope);
  const ScopeSignature applied = co_await std::move(resolvingAgain);
  // The backup leaves time for the scope to change. The comparison with checked also covers
  // callers that passed no expected signature.
  if ((expectedScopeSignature && *expectedScopeSignature != applied) || applied != checked) {
    throw Error(ErrorKind::scopeChangedSinceAnalysis);
  }

  std::vector<KnowledgeStore::ScopedTagConsolidationMapping> storeMappings;
  storeMappings.reserve(mappings.size());
  for (const MappingSelection& mapping : mappings) {
    storeMappings.push_back({mapping.canonicalTag, mapping.aliases});
  }
  // The rewrite and the clean-up in one job, so no other write sees the orphans in between.
  auto rewrite = [db = &database(), storeMappings = std::move(storeMappings),
                  namespaces = applied.sourceNamespaces] {
    Rewrite done;
    done.result = db->knowledge().applyScopedLLMTagConsolidation(storeMappings, namespaces);
    // Has to follow the rewrite, which is what can leave alias tags without any item.
    done.orphanTagsRemoved = db->knowledge().cleanupOrphanTags();
    return done;
  };
  auto writing = database().performWrite(std::move(rewrite));
  const Rewrite done = co_await std::move(writing);

  // A separate read after the write has finished, so the notices carry the tags as stored and not
  // as requested.
  auto readBack = [ids = done.result.updatedItemIds](SourcesDatabase& db) {
    TagNotices notices;
    notices.reserve(ids.size());
    for (const std::int64_t itemId : ids) {
      // Made an array explicitly: a default json value is null, and an item left without tags
      // should carry an empty list.
      nlohmann::json tags = nlohmann::json::array();
      for (const KnowledgeStore::DetailedTag& tag : db.knowledge().getTagsForItemDetailed(itemId)) {
        tags.push_back(tag.name);
      }
      std::string filepath;
      // An item that can no longer be read still gets its notice, with an empty path. One without
      // a stored path uses its display name.
      if (const std::optional<Item> item = db.items().getItemById(itemId)) {
        filepath = item->metadataString("filepath").value_or(item->displayName);
      }
      notices.push_back({{"itemId", itemId}, {"filepath", std::move(filepath)}, {"tags", std::move(tags)}});
    }
    return notices;
  };
  auto reading = database().performRead(std::move(readBack));
  TagNotices notices = co_await std::move(reading);

  // From the main queue after the read-back, so observers that read the item see its new tags.
  auto announce = [center = &notificationCenter(), notices = std::move(notices)]() mutable {
    for (nlohmann::json& userInfo : notices) center->post(quorvelNoteTagsUpdated, std::move(userInfo));
  };
  auto announcing = platform::runOn(mainQueue().executor(), std::move(announce));
  // Awaited, so the caller gets the result only after the notices have been posted.
  co_await std::move(announcing);

  TagConsolidationApplyResult result;
  result.backupFolderName = backupFolderName;
  // Counts the normalized mappings: of three passed with one blank canonical tag, this is 2.
  result.selectedMappingCount = static_cast<std::int64_t>(mappings.size());
  result.affectedItemCount = done.result.affectedItemCount;
  result.updatedItemCount = done.result.updatedItemCount;
  result.rewrittenTagRows = done.result.rewrittenTagRows;
  result.orphanTagsRemoved = done.orphanTagsRemoved;
  co_return result;
}

asio::awaitable<Service::ScopeSignature> TagConsolidationActor::currentScopeSignature(Scope scope) {
  auto resolving = resolveScopeSignature(scope);
  co_return co_await std::move(resolving);
}

asio::awaitable<Service::AnalysisProgressSnapshot> TagConsolidationActor::currentAnalysisProgressSnapshot() {
  // The copy is made on the queue that writes the snapshot, so a reader never sees one half
  // updated.
  auto reading = onQueue([this] { return analysisProgressSnapshot_; });
  co_return co_await std::move(reading);
}

asio::awaitable<std::optional<double>> TagConsolidationActor::currentAnalysisCostSoFarUSD() {
  // Nothing here means that the cost of some part is unknown; zero means that none has been added
  // yet.
  auto reading = onQueue([this] { return analysisCostSoFarUSD_; });
  co_return co_await std::move(reading);
}

asio::awaitable<Service::ScopeSignature> TagConsolidationActor::resolveScopeSignature(Scope /*scope*/) {
  // currentSetActiveSources is the only scope.
  ScopeSignature signature;
  signature.setId =
      trimWhitespaceAndNewlines(defaults_.string(SetManager::kCurrentSetIdKey).value_or(std::string()));
  std::optional<std::string> setId;
  // A missing or blank set id stays an empty string in the signature, but the store is asked with
  // no set at all.
  if (!signature.setId.empty()) setId = signature.setId;
  auto reading = database().performRead([setId](SourcesDatabase& database) {
    return database.sources().getActiveSourceNamespaces(/*includeInternal=*/false, setId);
  });
  signature.sourceNamespaces = co_await std::move(reading);
  // Signatures are compared as a whole, so without a fixed order the same sources listed
  // differently would look like a changed scope.
  std::sort(signature.sourceNamespaces.begin(), signature.sourceNamespaces.end());
  co_return signature;
}

// ---- Shared rules -------------------------------------------------------------------------------------

std::string TagConsolidationActor::proposalId(std::string_view canonical,
                                              const std::vector<std::string>& aliases) {
  std::vector<std::string> aliasKeys;
  aliasKeys.reserve(aliases.size());
  for (const std::string& alias : aliases) aliasKeys.push_back(KnowledgeStore::normalizedTagKey(alias));
  // Sorting makes the id independent of the order of the aliases: with alias keys b and a under
  // the canonical key k, the id is "k::a|b" either way.
  std::sort(aliasKeys.begin(), aliasKeys.end());
  std::string id = KnowledgeStore::normalizedTagKey(canonical) + "::";
  for (std::size_t index = 0; index < aliasKeys.size(); ++index) {
    if (index > 0) id += "|";
    id += aliasKeys[index];
  }
  return id;
}

Service::TagConsolidationProposal TagConsolidationActor::makeProposal(
    std::string canonical, const std::vector<std::string>& aliases, double confidence,
    std::int64_t affectedItemCount, TagConsolidationProposal::Origin origin) {
  std::vector<std::string> trimmed;
  for (const std::string& alias : aliases) {
    std::string text = trimWhitespaceAndNewlines(alias);
    if (!text.empty()) trimmed.push_back(std::move(text));
  }
  TagConsolidationProposal proposal;
  // Has to be built before the two moves below empty canonical and trimmed.
  proposal.id = proposalId(canonical, trimmed);
  proposal.canonicalTag = std::move(canonical);
  proposal.aliases = std::move(trimmed);
  proposal.confidence = confidence;
  proposal.affectedItemCount = affectedItemCount;
  // The threshold itself counts as selected.
  proposal.isDefaultSelected = confidence >= defaultSelectionThreshold;
  proposal.origin = origin;
  return proposal;
}

std::int64_t TagConsolidationActor::affectedItemCount(const std::vector<std::string>& aliases,
                                                      const TagUsage& usageByTag) {
  // A set, because aliases can share items: one on items 1 and 2 and another on 2 and 3 affect 3
  // items, not 4. An alias without usage adds nothing.
  std::set<std::int64_t> items;
  for (const std::string& alias : aliases) {
    const auto found = usageByTag.find(alias);
    if (found != usageByTag.end()) items.insert(found->second.begin(), found->second.end());
  }
  return static_cast<std::int64_t>(items.size());
}

Service::AnalysisProgressSnapshot TagConsolidationActor::analysisProgress(AnalysisProgressPhase phase,
                                                                          std::int64_t completed,
                                                                          std::int64_t total,
                                                                          std::string detailText) {
  // A phase without a usable total is treated as one step, done or not done, which also keeps the
  // division below from dividing by zero.
  if (total <= 0) {
    total = 1;
    completed = completed > 0 ? 1 : 0;
  } else {
    completed = std::clamp<std::int64_t>(completed, 0, total);
  }
  double fraction = 0;
  // Earlier phases count in full and the current one by its completed share. Step 1 of 2 in the
  // second model pass gives 0.75 + 0.5 * 0.2 = 0.85, shown as 85 percent.
  for (const AnalysisProgressPhase earlier : kAllAnalysisProgressPhases) {
    if (rawValue(earlier) < rawValue(phase)) fraction += weight(earlier);
  }
  fraction += static_cast<double>(completed) / static_cast<double>(total) * weight(phase);
  // Keeps a rounding excess in the summed weights from passing 1.
  fraction = std::clamp(fraction, 0.0, 1.0);
  AnalysisProgressSnapshot snapshot;
  // lround rounds halves away from zero.
  snapshot.percent = static_cast<std::int64_t>(std::lround(fraction * 100.0));
  snapshot.fractionCompleted = fraction;
  snapshot.detailText = std::move(detailText);
  return snapshot;
}

Service::AnalysisProgressSnapshot TagConsolidationActor::completedAnalysisProgress() {
  AnalysisProgressSnapshot snapshot;
  snapshot.percent = 100;
  snapshot.fractionCompleted = 1.0;
  snapshot.detailText = std::string(kAnalysisCompleteText);
  return snapshot;
}

std::optional<double> TagConsolidationActor::mergedAnalysisCost(std::optional<double> current,
                                                                std::optional<double> next) {
  // One unknown part makes the total unknown for good: 0.02, then nothing, then 0.03 gives nothing
  // and not a sum that looks complete.
  if (!current || !next) return std::nullopt;
  return *current + *next;
}

std::vector<Service::MappingSelection> TagConsolidationActor::normalizedSelection(
    std::vector<MappingSelection> selection) {
  std::vector<MappingSelection> normalized;
  for (MappingSelection& mapping : selection) {
    std::string canonical = trimWhitespaceAndNewlines(mapping.canonicalTag);
    if (canonical.empty()) continue;
    std::vector<std::string> aliases;
    std::set<std::string> seenKeys;
    for (const std::string& alias : mapping.aliases) {
      std::string text = trimWhitespaceAndNewlines(alias);
      if (text.empty()) continue;
      // Aliases with the same normalized key count as one, and the first spelling is kept.
      if (!seenKeys.insert(KnowledgeStore::normalizedTagKey(text)).second) continue;
      aliases.push_back(std::move(text));
    }
    // A mapping is kept even when none of its aliases is left.
    normalized.push_back({std::move(canonical), std::move(aliases)});
  }
  return normalized;
}

std::vector<std::string> TagConsolidationActor::conflictingAliasKeys(
    const std::vector<MappingSelection>& selection) {
  // Each term's key maps to the canonical key that claimed it first.
  std::map<std::string, std::string> ownerByTermKey;
  std::set<std::string> conflicts;  // ascending by bytes: code-point order for UTF-8
  for (const MappingSelection& mapping : selection) {
    const std::string canonicalKey = KnowledgeStore::normalizedTagKey(mapping.canonicalTag);
    if (canonicalKey.empty()) continue;
    // The canonical tag is a term too, so a tag cannot be the target of one mapping and an alias
    // in another. With B merging into A and A merging into C, the key of A is claimed by both A
    // and C and is reported.
    std::vector<std::string> terms{mapping.canonicalTag};
    terms.insert(terms.end(), mapping.aliases.begin(), mapping.aliases.end());
    for (const std::string& term : terms) {
      const std::string key = KnowledgeStore::normalizedTagKey(term);
      if (key.empty()) continue;
      const auto [owner, inserted] = ownerByTermKey.emplace(key, canonicalKey);
      // Two mappings with the same canonical key may share terms, since both send them to the same
      // place.
      if (!inserted && owner->second != canonicalKey) conflicts.insert(key);
    }
  }
  return {conflicts.begin(), conflicts.end()};
}

std::string TagConsolidationActor::automaticModelStorageId(std::string_view setId,
                                                           const platform::UserDefaults& defaults) {
  return RemoteModelOption::model(setId, RemoteModelSelection::automatic, defaults).storageId;
}

// ---- On the queue -------------------------------------------------------------------------------------

void TagConsolidationActor::setAnalysisProgress(AnalysisProgressPhase phase, std::int64_t completed,
                                                std::int64_t total, std::string detailText) {
  // The snapshot has no lock; running on this queue is its only protection, so a write from
  // elsewhere stops the program at once.
  if (!queue_->isCurrent()) platform::fatalError("TagConsolidationService progress written off its queue");
  analysisProgressSnapshot_ = analysisProgress(phase, completed, total, std::move(detailText));
}

void TagConsolidationActor::markAnalysisProgressComplete() {
  if (!queue_->isCurrent()) platform::fatalError("TagConsolidationService progress written off its queue");
  analysisProgressSnapshot_ = completedAnalysisProgress();
}

void TagConsolidationActor::requireOpenRouterKey() const {
  // A key made only of whitespace counts as missing.
  const std::string key = trimWhitespaceAndNewlines(loadAPIKey_().value_or(std::string()));
  if (!key.empty()) return;
  OpenRouterHealthMonitor* monitor =
      healthMonitor_ != nullptr ? healthMonitor_ : &OpenRouterHealthMonitor::shared();
  // Not awaited: the caller learns of the missing key from the error at once.
  platform::coSpawn(reportExecutor_,
                    [monitor]() -> asio::awaitable<void> { co_await monitor->reportMissingAPIKey(); });
  throw Error(ErrorKind::openRouterAPIKeyMissing);
}

std::vector<LLMCluster> TagConsolidationActor::parseClusters(std::string_view reply) const {
  // An empty list is a valid reply meaning no clusters; only a reply that no reader accepts goes
  // on to the error below.
  if (std::optional<std::vector<LLMCluster>> clusters = TagClusterReplyReader::decodeClustersLenient(reply)) {
    return std::move(*clusters);
  }
  const std::string trimmed = trimWhitespaceAndNewlines(reply);
  // A view into trimmed, which has to stay alive until the log line is built. The length limit
  // keeps a long reply from filling the log.
  const std::string_view preview = characterPrefix(trimmed, kInvalidResponsePreviewCharacters);
  logger_.error(std::string(kInvalidResponseLogPrefix) + std::string(preview), LogCategory::openrouter);
  // analyze recognises this kind and carries on when it has deterministic proposals.
  throw Error(ErrorKind::invalidModelResponse);
}

}  // namespace quorvel
