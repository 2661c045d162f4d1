// The chat controller's context assembly: whether a question opens a retrieval of its own or goes
// on from the chunks the session has gathered, the temporal plan and the question's vector fetched
// side by side, the direct context of the named items in front of the retrieved passages, and the
// fallback that quotes the first items of a search scope when retrieval finds nothing there. Every
// path stores the session metadata it leaves.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "knowledge/chat/ChatController.h"
#include "knowledge/chat/ChatSessionStateFormats.h"
#include "knowledge/chat/ChatTemporalIntentExtractor.h"
#include "knowledge/chat/ChatTemporalRetrievalPlan.h"

namespace quorvel {
namespace {

// Serves both as the whole context of an empty scope and as the fallback text handed to the direct
// context formatting.
constexpr std::string_view kAssemblyNoNotesText = "### Context\n\nNo relevant notes found.";
// Retrieval puts at most this many hits forward by date.
constexpr std::int64_t kMaxAssemblyAnchors = 20;

// An absent list counts as an empty one, and repeats are dropped in place: {5, 3, 5} becomes {5,
// 3}.
std::vector<std::int64_t> assemblyForcedIds(const std::optional<std::vector<std::int64_t>>& forcedItemIds) {
  return ChatSessionStateFormats::dedupeItemIdsPreservingOrder(
      forcedItemIds.value_or(std::vector<std::int64_t>{}));
}

// An absent filter means no restriction, while a present but empty one leaves nothing to search.
// Only the second counts as an empty scope, and only if no item is forced, since forced items can
// supply context without a search.
bool isEmptyAssemblyScope(const std::optional<std::vector<std::int64_t>>& filterItemIds,
                  const std::vector<std::int64_t>& forced) {
  return filterItemIds && filterItemIds->empty() && forced.empty();
}

// Keeps "no filter" (nullopt) apart from "nothing allowed" (an empty set). The empty set does
// occur: an empty filter with forced items gets past isEmptyAssemblyScope.
std::optional<std::set<std::int64_t>> assemblyAllowedSet(
    const std::optional<std::vector<std::int64_t>>& filterItemIds) {
  if (!filterItemIds) return std::nullopt;
  return std::set<std::int64_t>(filterItemIds->begin(), filterItemIds->end());
}

}  // namespace

std::string ChatController::noRelevantNotesText() { return std::string(kAssemblyNoNotesText); }

DirectContextFormattingResult ChatController::emptyDirectContextResult() {
  return DirectContextFormattingResult{};
}

asio::awaitable<ChatController::RetrievalBundle> ChatController::buildContext(
    std::string question, std::vector<std::string> namespaces, std::string chatModelId, std::int64_t limit,
    std::optional<std::vector<std::int64_t>> filterItemIds,
    std::optional<std::vector<std::int64_t>> forcedItemIds, std::vector<ChatTurn> transcriptTurns) {
  assertOnQueue(
      "buildContext(for:namespaces:chatModelId:limit:filterItemIds:forcedItemIds:transcriptTurns:)");
  // The mode is worked out here because the follow-up branch moves transcriptTurns away.
  const ContextAssemblyMode mode = contextAssemblyMode(transcriptTurns);
  // Both must be empty for a first question. A transcript without seed chunks goes to
  // buildFollowupContext, which can still hand over to buildInitialContext itself.
  if (transcriptTurns.empty() && seedChunkIds_.empty()) {
    auto building = buildInitialContext(std::move(question), std::move(namespaces), std::move(chatModelId),
                                        limit, std::move(filterItemIds), std::move(forcedItemIds), mode);
    co_return co_await std::move(building);
  }
  auto building = buildFollowupContext(std::move(question), std::move(namespaces), std::move(chatModelId),
                                       limit, std::move(filterItemIds), std::move(forcedItemIds),
                                       std::move(transcriptTurns), mode);
  co_return co_await std::move(building);
}

// Runs a retrieval whose hits replace the session's chunk lists. The order is plan and vector,
// dense hits, direct context, then the session state, and last the combined text and the stored
// metadata.
asio::awaitable<ChatController::RetrievalBundle> ChatController::buildInitialContext(
    std::string question, std::vector<std::string> namespaces, std::string chatModelId, std::int64_t limit,
    std::optional<std::vector<std::int64_t>> filterItemIds,
    std::optional<std::vector<std::int64_t>> forcedItemIds, ContextAssemblyMode mode) {
  assertOnQueue("buildInitialContext(for:namespaces:chatModelId:limit:filterItemIds:forcedItemIds:mode:)");
  const std::vector<std::int64_t> forced = assemblyForcedIds(forcedItemIds);
  // Checked before planAndEmbed, so an empty scope costs neither a plan nor an embedding.
  if (isEmptyAssemblyScope(filterItemIds, forced)) {
    auto clearing = emptyScopeBundle(std::move(namespaces), std::move(chatModelId));
    co_return co_await std::move(clearing);
  }

  // With no earlier turns to draw on, the question itself is both what the plan is read from and
  // what is embedded.
  auto preparing = planAndEmbed(question, {}, chatModelId, question);
  auto [embedding, plan] = co_await std::move(preparing);
  const std::optional<ModifiedAtRange> range = modifiedAtRangeForLegacyPath(question, plan);
  const std::int64_t chunkLimit = std::min(limit, maxSeedChunks_);
  // Anchors are capped by the chunk limit as well as by the constant. A chunkLimit of 12 gives 12
  // anchors, one of 50 gives 20.
  const std::int64_t anchors = std::min(chunkLimit, kMaxAssemblyAnchors);
  auto retrieving = retrieveDenseHits(namespaces, embedding, chunkLimit, assemblyAllowedSet(filterItemIds),
                                      plan, range, anchors);
  const Hits hits = co_await std::move(retrieving);

  auto formatting = formatDirectContextForForcedIds(forced, noRelevantNotesText(), question, embedding);
  DirectContextFormattingResult direct = co_await std::move(formatting);
  // The fallback needs all three: a filter that names items, no hits, and no forced item that made
  // it into the direct context. The arguments may be moved away here because this branch returns.
  if (filterItemIds && !filterItemIds->empty() && hits.empty() && direct.usedIds.empty()) {
    auto falling = searchFallbackBundle(std::move(*filterItemIds), std::move(question), std::move(embedding),
                                        plan.notice, std::move(namespaces), std::move(chatModelId));
    co_return co_await std::move(falling);
  }

  // Seeds, registered hits, context items and the returned bundle all come from this filtered
  // list, not from the raw hits.
  Hits retrieved = filteredRetrievedHits(hits, direct.fullyIncludedItemIds);
  seedChunkIds_.clear();
  for (const Hit& hit : retrieved) seedChunkIds_.push_back(hit.chunkId);
  // The new seeds start a fresh chunk set, so expansions gathered for earlier questions must not
  // carry over into it.
  expansionChunkIds_.clear();
  registerHits(retrieved);
  updateContextItems(retrieved);
  registerDirectContext(direct);

  auto combining = combineDirectContext(direct, retrieved, std::move(question), mode, plan.notice);
  ContextFormattingResult context = co_await std::move(combining);
  rememberExplicitContextItemIds(direct.usedIds);
  // Storing comes last so that the metadata is written after all the changes to the session state
  // above.
  auto persisting = persistSessionMetadata(std::move(namespaces), std::move(chatModelId));
  co_await std::move(persisting);
  co_return RetrievalBundle{std::move(retrieved), std::move(context)};
}

// Adds to the session's chunks instead of replacing them: new hits join the expansion list, then
// the whole gathered set is filtered, ordered and formatted. The seeds are left as they are unless
// the call ends in an empty scope, a fresh retrieval or the search fallback.
asio::awaitable<ChatController::RetrievalBundle> ChatController::buildFollowupContext(
    std::string question, std::vector<std::string> namespaces, std::string chatModelId, std::int64_t limit,
    std::optional<std::vector<std::int64_t>> filterItemIds,
    std::optional<std::vector<std::int64_t>> forcedItemIds, std::vector<ChatTurn> transcriptTurns,
    ContextAssemblyMode mode) {
  assertOnQueue(
      "buildFollowupContext(for:namespaces:chatModelId:limit:filterItemIds:forcedItemIds:transcriptTurns:"
      "mode:)");
  std::vector<std::int64_t> forced = assemblyForcedIds(forcedItemIds);
  if (isEmptyAssemblyScope(filterItemIds, forced)) {
    auto clearing = emptyScopeBundle(std::move(namespaces), std::move(chatModelId));
    co_return co_await std::move(clearing);
  }
  // Without seeds or forced items there is nothing to go on from, so the question is treated as a
  // first one. This cannot loop, because buildInitialContext does not call back here.
  if (seedChunkIds_.empty() && forced.empty()) {
    auto building = buildInitialContext(std::move(question), std::move(namespaces), std::move(chatModelId),
                                        limit, std::move(filterItemIds), std::move(forced), mode);
    co_return co_await std::move(building);
  }

  // The embedded text is built from the question and the transcript, while the plan gets the bare
  // question with the earlier user turns as a separate list.
  std::string query = buildContextualQuery(question, transcriptTurns);
  std::vector<std::string> prior = priorUserTurnsForTemporalIntent(transcriptTurns, question);
  auto preparing = planAndEmbed(question, std::move(prior), chatModelId, std::move(query));
  auto [embedding, plan] = co_await std::move(preparing);
  const std::optional<ModifiedAtRange> range = modifiedAtRangeForLegacyPath(question, plan);
  // The limit argument matters only when the call is passed on to buildInitialContext; here
  // maxExpansionChunks_ sets the size.
  const std::int64_t chunkLimit = maxExpansionChunks_;
  const std::int64_t anchors = std::min(chunkLimit, kMaxAssemblyAnchors);
  const std::optional<std::set<std::int64_t>> allowed = assemblyAllowedSet(filterItemIds);
  auto retrieving = retrieveDenseHits(namespaces, embedding, chunkLimit, allowed, plan, range, anchors);
  const Hits newHits = co_await std::move(retrieving);
  // These three updates must come before gatherCombinedHits, which takes no arguments and so can
  // learn of the new hits only through the session state.
  registerHits(newHits);
  updateContextItems(newHits);
  integrateExpansionChunkIds(newHits);

  auto gathering = gatherCombinedHits();
  // The gathered chunks may stem from earlier questions with a wider scope, so the current filter
  // is applied to them again.
  Hits combined = filterHits(co_await std::move(gathering), allowed);
  // Noted now because combined is moved from in either branch below.
  const bool nothingCombined = combined.empty();
  Hits ordered;
  // A plan with a window decides the order itself; otherwise the hits go through the boost by
  // modification date with the legacy range.
  if (plan.usesWindow()) {
    auto ordering = orderHitsForTemporalPlan(std::move(combined), plan);
    ordered = co_await std::move(ordering);
  } else {
    auto boosting = boostHitsByModifiedAtIfNeeded(std::move(combined), range, 0);
    ordered = co_await std::move(boosting);
  }

  auto formatting = formatDirectContextForForcedIds(forced, noRelevantNotesText(), question, embedding);
  DirectContextFormattingResult direct = co_await std::move(formatting);
  // Looks at the combined hits, not just the new ones: a chunk from an earlier question that lies
  // within the filter is enough to prevent the fallback.
  if (filterItemIds && !filterItemIds->empty() && nothingCombined && direct.usedIds.empty()) {
    auto falling = searchFallbackBundle(std::move(*filterItemIds), std::move(question), std::move(embedding),
                                        plan.notice, std::move(namespaces), std::move(chatModelId));
    co_return co_await std::move(falling);
  }

  Hits retrieved = filteredRetrievedHits(ordered, direct.fullyIncludedItemIds);
  registerDirectContext(direct);
  auto combining = combineDirectContext(direct, retrieved, std::move(question), mode, plan.notice);
  ContextFormattingResult context = co_await std::move(combining);
  rememberExplicitContextItemIds(direct.usedIds);
  auto persisting = persistSessionMetadata(std::move(namespaces), std::move(chatModelId));
  co_await std::move(persisting);
  co_return RetrievalBundle{std::move(retrieved), std::move(context)};
}

// Resets the session's context items, scores, citation numbers and chunks, stores that state and
// answers with the fixed text and no hits.
asio::awaitable<ChatController::RetrievalBundle> ChatController::emptyScopeBundle(
    std::vector<std::string> namespaces, std::string chatModelId) {
  sessionContextItemIds_.clear();
  bestScoreByItemId_.clear();
  citationNumberByItemId_.clear();
  // The count may restart only because the number map is emptied with it; otherwise new items
  // would get numbers that others still hold.
  citationNextNumber_ = 1;
  seedChunkIds_.clear();
  expansionChunkIds_.clear();
  auto persisting = persistSessionMetadata(std::move(namespaces), std::move(chatModelId));
  co_await std::move(persisting);
  co_return RetrievalBundle{Hits{}, formatPlainOverrideContext(kAssemblyNoNotesText)};
}

// Fetches the question's vector and its temporal plan concurrently. The two texts are separate
// parameters because a follow-up embeds a contextual query but plans from the bare question.
asio::awaitable<std::pair<std::vector<float>, ChatTemporalRetrievalPlan>> ChatController::planAndEmbed(
    std::string question, std::vector<std::string> priorUserTurns, std::string chatModelId,
    std::string embeddingText) {
  assertOnQueue("planAndEmbed");
  // The plan never fails; a cancelled one still ends with a plan, so that an embedding error is the
  // one error the caller sees.
  auto planning = [](const ChatTemporalIntentExtractor& extractor, std::string question,
                     std::vector<std::string> prior,
                     std::string model) -> asio::awaitable<ChatTemporalRetrievalPlan> {
    try {
      auto reading = extractor.retrievalPlan(std::move(question), std::move(prior), std::move(model));
      co_return co_await std::move(reading);
    } catch (...) {
      // A failing extractor therefore costs the question only its own plan, and the caller goes on
      // with the fallback plan.
      co_return ChatTemporalRetrievalPlan::legacyRegexFallback();
    }
  };
  // Calling an asio coroutine only creates it. Neither the plan nor the embedding starts until the
  // joined awaitable is awaited below.
  auto plan = planning(temporalIntentExtractor_, std::move(question), std::move(priorUserTurns),
                       std::move(chatModelId));
  auto vector = embedQuery(std::move(embeddingText));
  using namespace asio::experimental::awaitable_operators;
  // An error of either side cancels the other and waits for it before it is rethrown.
  auto together = std::move(vector) && std::move(plan);
  // The results come in operand order, the vector first and the plan second, so swapping the
  // operands means swapping these names.
  auto [embedding, temporalPlan] = co_await std::move(together);
  co_return std::make_pair(std::move(embedding), std::move(temporalPlan));
}

// Quotes the first items of the filter as direct context, in the order the filter lists them. The
// bundle carries no hits, only the formatted context.
asio::awaitable<ChatController::RetrievalBundle> ChatController::searchFallbackBundle(
    std::vector<std::int64_t> filterItemIds, std::string question, std::vector<float> queryEmbedding,
    std::optional<std::string> notice, std::vector<std::string> namespaces, std::string chatModelId) {
  // The size check is needed because resize would otherwise lengthen a shorter list with ids of 0.
  if (filterItemIds.size() > static_cast<std::size_t>(kMaxSearchFallbackItems))
    filterItemIds.resize(static_cast<std::size_t>(kMaxSearchFallbackItems));
  auto formatting = formatDirectContext(std::move(filterItemIds), noRelevantNotesText(), std::move(question),
                                        std::move(queryEmbedding));
  DirectContextFormattingResult fallback = co_await std::move(formatting);
  // The items join the context as a direct context's do, but are not remembered as explicit items.
  registerDirectContext(fallback);
  // With no seeds left, the next question without forced items opens a new retrieval, even if it
  // arrives as a follow-up.
  seedChunkIds_.clear();
  expansionChunkIds_.clear();
  auto persisting = persistSessionMetadata(std::move(namespaces), std::move(chatModelId));
  co_await std::move(persisting);
  co_return RetrievalBundle{Hits{}, contextByAddingNotice(notice, fallback.context)};
}

asio::awaitable<DirectContextFormattingResult> ChatController::formatDirectContextForForcedIds(
    std::vector<std::int64_t> itemIds, std::string fallbackText, std::string question,
    std::optional<std::vector<float>> queryEmbedding) {
  // Keeps the no-repeats rule in this method too, so it does not depend on the caller having
  // cleaned the list.
  std::vector<std::int64_t> cleaned = ChatSessionStateFormats::dedupeItemIdsPreservingOrder(itemIds);
  // The empty result has no usedIds, which is what the callers and combineDirectContext test to
  // see that no direct context exists.
  if (cleaned.empty()) co_return emptyDirectContextResult();
  auto formatting = formatDirectContext(std::move(cleaned), std::move(fallbackText), std::move(question),
                                        std::move(queryEmbedding));
  co_return co_await std::move(formatting);
}

// Puts the direct context in front of the retrieved passages under one run of citation numbers. If
// only one of the two is present, that one is used alone, and the notice is added in every case.
asio::awaitable<ContextFormattingResult> ChatController::combineDirectContext(
    DirectContextFormattingResult direct, Hits retrievedHits, std::string question, ContextAssemblyMode mode,
    std::optional<std::string> notice) {
  // The test is on usedIds, not on the text, so whatever text the direct result carries is dropped
  // when no item was used.
  if (direct.usedIds.empty()) {
    auto formatting =
        formatContext(std::move(retrievedHits), std::move(question), mode, 1, std::move(notice));
    co_return co_await std::move(formatting);
  }
  if (retrievedHits.empty()) co_return contextByAddingNotice(notice, direct.context);

  const auto directCount = static_cast<std::int64_t>(direct.context.citations.size());
  // Passage numbering continues after the direct citations: with 3 of those, the first passage
  // gets 4. The notice is withheld here because it is added once to the combined result; passing
  // it here as well would repeat it in the middle of the text.
  auto formatting =
      formatContext(std::move(retrievedHits), std::move(question), mode, directCount + 1, std::nullopt);
  ContextFormattingResult numbered = co_await std::move(formatting);
  ContextFormattingResult combined;
  combined.text = combineContextTexts({direct.context.text, numbered.text});
  combined.citations = direct.context.citations;
  // Direct citations come first, matching the order of the two texts and of their numbers.
  combined.citations.insert(combined.citations.end(), numbered.citations.begin(), numbered.citations.end());
  combined.hasYouTube = direct.context.hasYouTube || numbered.hasYouTube;
  co_return contextByAddingNotice(notice, combined);
}

}  // namespace quorvel
