// The online writing of a day or daypart digest: the starred and the non-starred section, each in
// one request or, when its input is too large, condensed first in overlapping chunks by map
// requests; the sections composed, cleaned, covered by citations and linked. Before every request
// a superseded job or a cancelled task stops the digest; every request goes through the router,
// which records its cost.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "ai/LLMRouter.h"
#include "ai/Prompts.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/RemoteModelOption.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "knowledge/SummaryService.h"
#include "platform/Clock.h"

namespace quorvel {

namespace {

// The separator stands between blocks only, so one block comes back unchanged and an empty list
// gives an empty string.
std::string joinedContextBlocks(const std::vector<std::string>& blocks) {
  std::string context;
  for (std::size_t index = 0; index < blocks.size(); ++index) {
    if (index > 0) context += SummaryService::kContextBlockSeparator;
    context += blocks[index];
  }
  return context;
}

// Uses the steady clock, which does not jump when the system time is set, so durations in the log
// stay meaningful.
std::string millisecondsSince(platform::Clock& clock, std::chrono::steady_clock::time_point start) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - start).count());
}

}  // namespace

std::string_view SummaryService::logWord(RemoteSectionKind section) {
  return section == RemoteSectionKind::starred ? "starred" : "nonStarred";
}

// ---- Pure parts ---------------------------------------------------------------------------------------

std::string SummaryService::composeRemoteSections(const std::optional<std::string>& starredText,
                                                  const std::optional<std::string>& nonStarredText) {
  // The starred text always comes first. An absent section and one with only white space are both
  // skipped, and the blank line is added only once something stands before it, so no stray gap
  // appears.
  std::string composed;
  for (const std::optional<std::string>* text : {&starredText, &nonStarredText}) {
    if (!*text) continue;
    const std::string trimmed = trimWhitespaceAndNewlines(**text);
    if (trimmed.empty()) continue;
    if (!composed.empty()) composed += "\n\n";
    composed += trimmed;
  }
  return composed;
}

// Gives two separate answers: whether size or item count makes windowing worthwhile, and whether
// the text is over the model guard. The comparisons are strict, so a value equal to its limit
// triggers nothing. The item count has no say in the second answer.
SummaryService::RemoteWindowDecision SummaryService::remoteWindowDecision(std::int64_t estimatedTokens,
                                                                          std::size_t itemCount) {
  return {estimatedTokens > kWindowingTokenTrigger || itemCount > kWindowingItemTrigger,
          estimatedTokens > kModelWindowGuardTokens};
}

// Fills each chunk greedily, then steps back to share blocks with the next. Four blocks of 40
// tokens with a target of 100 and an overlap of 30 give the chunks 0-1, 1-2 and 2-3: a third block
// would make 120, and one block goes back although 40 is over 30.
std::vector<std::vector<std::string>> SummaryService::buildOverlappingChunks(
    const std::vector<std::string>& blocks, std::int64_t targetTokens, std::int64_t overlapTokens) {
  std::vector<std::vector<std::string>> chunks;
  if (blocks.empty()) return chunks;
  std::vector<std::int64_t> estimates;
  estimates.reserve(blocks.size());
  for (const std::string& block : blocks) estimates.push_back(estimateTokenCount(block));
  const std::size_t last = blocks.size() - 1;
  std::size_t start = 0;
  while (true) {
    // end is one past the chunk's last block.
    std::size_t end = start + 1;
    // The first block is taken without a test, so a block larger than the target forms a chunk of
    // its own and no chunk is ever empty.
    std::int64_t sum = estimates[start];
    while (end < blocks.size() && sum + estimates[end] <= targetTokens) sum += estimates[end++];
    chunks.emplace_back(blocks.begin() + static_cast<std::ptrdiff_t>(start),
                        blocks.begin() + static_cast<std::ptrdiff_t>(end));
    // Leaves before the step back. Once the last block is in, going back would only start another
    // chunk made of blocks already covered.
    if (end - 1 == last) break;
    std::size_t next = end;
    // With an overlap below 1 the next chunk starts right at end and shares nothing.
    if (overlapTokens >= 1) {
      // The last block always goes back (and any block while nothing of size went back yet); the
      // chunk's first block never does, so every chunk moves the start on.
      std::int64_t takenBack = 0;
      // With blocks of 10 tokens, a target of 50 and an overlap of 25, the first chunk is 0 to 4.
      // Blocks 4 and 3 go back for 20 tokens, block 2 would make 30, so the next chunk starts at
      // 3.
      while (next - 1 > start && (takenBack == 0 || takenBack + estimates[next - 1] <= overlapTokens)) {
        takenBack += estimates[--next];
      }
    }
    start = std::min(next, last);
  }
  return chunks;
}

std::string SummaryService::truncateContextForRemoteTokenLimit(std::string_view text,
                                                               std::int64_t tokenLimit) {
  // A limit below 1 switches the cut off instead of emptying the text.
  if (tokenLimit < 1 || estimateTokenCount(text) <= tokenLimit) return std::string(text);
  // Static, so the pattern is built on the first use and kept for later calls.
  static const Regex words("[^\\p{White_Space}]+");
  const std::vector<Regex::Match> pieces = words.allMatches(text);
  if (pieces.empty()) return std::string(text);
  // Converts the token limit to a number of words, rounded down but at least one, so the cut never
  // leaves an empty context.
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(
      1, static_cast<std::int64_t>(static_cast<double>(tokenLimit) / kTokensPerWordPiece)));
  // The estimate and the word count are different measures: a text can be estimated over the limit
  // and still have no more words than may stay. It is then returned whole.
  if (keep >= pieces.size()) return std::string(text);
  std::string kept;
  // Words are kept from the front, so what is lost is the end of the context. Joining with single
  // spaces also drops the line breaks between and inside blocks.
  for (std::size_t index = 0; index < keep; ++index) {
    if (index > 0) kept += ' ';
    kept += pieces[index].text;
  }
  return kept;
}

// ---- Requests ---------------------------------------------------------------------------------------

asio::awaitable<std::string> SummaryService::remoteSummaryChat(
    std::string prompt, std::string context, bool citations,
    std::optional<std::string> manualModelStorageId) {
  // Both the map requests and the section requests pass through here, so they share the role and
  // the manually chosen model.
  auto chatting =
      llm().chat(std::move(prompt), std::move(context), citations, std::nullopt, std::nullopt, {}, false,
                 RemoteModelRole::longSummary, std::nullopt, std::move(manualModelStorageId));
  co_return co_await std::move(chatting);
}

// The way to the model for all digest requests. The check comes before the request only: a change
// of epoch during the wait is noticed at the next request, not in this one.
asio::awaitable<std::string> SummaryService::remoteSummaryChatCheckingEpoch(
    std::string prompt, std::string context, bool citations, std::uint64_t epoch,
    std::optional<std::string> manualModelStorageId) {
  // Reads the coroutine's own cancellation state without waiting for anything, so a cancelled task
  // stops before it starts a new request.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // The job keeps the epoch it was started with. If that is 4 and manualEpoch_ has become 5, the
  // job is out of date and ends with the same error as a cancelled task.
  if (state.cancelled() != asio::cancellation_type::none || epoch != manualEpoch_) {
    throw std::system_error(asio::error::operation_aborted);
  }
  auto chatting =
      remoteSummaryChat(std::move(prompt), std::move(context), citations, std::move(manualModelStorageId));
  co_return co_await std::move(chatting);
}

// Condenses the blocks in passes until they fit one chunk, a pass yields nothing, or the pass
// limit is reached. What remains is then written up with the section prompt.
asio::awaitable<std::string> SummaryService::runWindowedRemoteSection(
    std::string prompt, std::string mapPrompt, std::vector<std::string> blocks, RemoteSectionKind section,
    std::uint64_t epoch, std::optional<std::string> manualModelStorageId) {
  const std::string sectionWord(logWord(section));
  std::vector<std::string> working = blocks;
  int completed = 0;
  std::vector<std::vector<std::string>> chunks =
      buildOverlappingChunks(working, kChunkTargetTokens, kChunkOverlapTokens);
  std::vector<std::string> remaining;
  int passes = 0;
  // A single chunk would gain nothing from a map request, so the blocks go to the final request as
  // they are and passes stays 0. This happens when many short items set off the windowing.
  if (chunks.size() < 2) {
    remaining = std::move(blocks);
  } else {
    while (true) {
      logger_.info("[Summaries] windowing pass=" + std::to_string(completed + 1) + " section=" + sectionWord +
                       " chunks=" + std::to_string(chunks.size()) +
                       " blocks=" + std::to_string(working.size()),
                   LogCategory::summaries);
      std::vector<std::string> partials;
      // Chunks are mapped one after the other, which keeps the partials in the order of the blocks
      // and lets a superseded job stop between two chunks.
      for (const std::vector<std::string>& chunk : chunks) {
        auto mapping = remoteSummaryChatCheckingEpoch(mapPrompt, joinedContextBlocks(chunk), true, epoch,
                                                      manualModelStorageId);
        const std::string reply = co_await std::move(mapping);
        // Cleaned before the test, so a reply with nothing left after cleaning counts as empty and
        // adds no blank block to the next pass.
        std::string partial = trimWhitespaceAndNewlines(postProcessAggregateOutput(reply));
        if (!partial.empty()) partials.push_back(std::move(partial));
      }
      // When no chunk gave any text, the input of this pass is kept, so the section is still
      // written from real content. The pass counts even so, as its requests were made.
      if (partials.empty()) {
        remaining = std::move(working);
        passes = completed + 1;
        break;
      }
      // completed counts the passes before this one, so the current pass is number completed + 1.
      // Were the limit 3, the third pass would arrive here with completed at 2 and its partials
      // would go on without being chunked again.
      if (completed == kMaxMapPasses - 1) {
        remaining = std::move(partials);
        passes = kMaxMapPasses;
        break;
      }
      ++completed;
      // The partials become the blocks of the next pass, so each pass condenses the summaries of
      // the one before, not the items again.
      working = std::move(partials);
      chunks = buildOverlappingChunks(working, kChunkTargetTokens, kChunkOverlapTokens);
      // Everything now fits one chunk, so another pass would only rework text that the final
      // request can take whole.
      if (chunks.size() < 2) {
        remaining = std::move(working);
        passes = completed;
        break;
      }
    }
  }
  logger_.info("[Summaries] windowing complete section=" + sectionWord + " passes=" + std::to_string(passes) +
                   " remainingBlocks=" + std::to_string(remaining.size()),
               LogCategory::summaries);
  std::string finalContext = joinedContextBlocks(remaining);
  // The context can still be too large here: after the last allowed pass, after a pass without
  // replies, or with one huge block that formed a single chunk. The cut brings it down before the
  // request.
  if (estimateTokenCount(finalContext) > kModelWindowGuardTokens) {
    finalContext = truncateContextForRemoteTokenLimit(finalContext, kModelWindowGuardTokens);
    logger_.warning("[Summaries] reducing final remote context by model window guard section=" + sectionWord +
                        " limit=" + std::to_string(kModelWindowGuardTokens),
                    LogCategory::summaries);
  }
  // The map prompt has done its work; this request uses the section prompt and goes through the
  // same epoch check.
  auto writing = remoteSummaryChatCheckingEpoch(std::move(prompt), std::move(finalContext), true, epoch,
                                                std::move(manualModelStorageId));
  co_return co_await std::move(writing);
}

// Writes one section, in a single request or through the windows, and returns it cleaned and
// trimmed. An empty string means that there was nothing to write about.
asio::awaitable<std::string> SummaryService::renderRemoteSection(
    AggregateKind kind, RemoteSectionKind section, MicroItems micro, CitationMap citationMap, AILanguage lang,
    std::uint64_t epoch, std::optional<std::string> manualModelStorageId) {
  if (micro.empty()) co_return std::string();
  std::vector<std::string> blocks = buildSectionContextBlocks(micro, citationMap);
  // Items can be there and still yield no blocks; the section then ends without a request.
  if (blocks.empty()) co_return std::string();
  const bool starred = section == RemoteSectionKind::starred;
  std::string prompt =
      starred ? Prompts::dayDaypartStarredSection(lang, true) : Prompts::dayDaypartSummary(lang, true, false);
  std::string mapPrompt = Prompts::dayDaypartWindowMap(lang, true, starred);
  std::string context = joinedContextBlocks(blocks);
  // Measured on the joined text, separators included, since that is what a single request would
  // send. The context is moved away later, while the number is still needed for the logs.
  const std::int64_t estimate = estimateTokenCount(context);
  const RemoteWindowDecision decision = remoteWindowDecision(estimate, micro.size());
  const std::string names = "section=" + std::string(logWord(section)) + " kind=" + kind.identifier();
  // Taken before the choice of path, so the logged duration of a windowed section includes its map
  // requests.
  const auto start = clock_.steadyNow();
  std::string reply;
  if (!decision.useWindowing && !decision.forceWindowing) {
    auto writing = remoteSummaryChatCheckingEpoch(std::move(prompt), std::move(context), true, epoch,
                                                  std::move(manualModelStorageId));
    reply = co_await std::move(writing);
  } else {
    // Either flag is enough to get here. The separate blocks are handed over, not the joined
    // context, because chunks are cut only between blocks.
    auto windowing = runWindowedRemoteSection(std::move(prompt), std::move(mapPrompt), std::move(blocks),
                                              section, epoch, std::move(manualModelStorageId));
    reply = co_await std::move(windowing);
    logger_.info("[Summaries] windowing " + names + " tokens=" + std::to_string(estimate) +
                     " items=" + std::to_string(micro.size()) +
                     " triggerTokens=" + boolText(estimate > kWindowingTokenTrigger) +
                     " triggerItems=" + boolText(micro.size() > kWindowingItemTrigger),
                 LogCategory::summaries);
    // Tells apart a section that was windowed because of the guard alone: neither the token nor
    // the item trigger was passed, yet the estimate is over the guard.
    if (decision.forceWindowing && !decision.useWindowing) {
      logger_.warning("[Summaries] forcing windowing by model window guard " + names + " tokens=" +
                          std::to_string(estimate) + " limit=" + std::to_string(kModelWindowGuardTokens),
                      LogCategory::summaries);
    }
  }
  logger_.info("[Summaries] remote " + names + " durationMs=" + millisecondsSince(clock_, start) +
                   " tokens=" + std::to_string(estimate) + " items=" + std::to_string(micro.size()),
               LogCategory::summaries);
  co_return trimWhitespaceAndNewlines(postProcessAggregateOutput(reply));
}

// ---- Coverage and the whole digest ------------------------------------------------------------------

std::string SummaryService::enforceCitationCoverageForAggregate(const AggregateKind& kind,
                                                                std::string_view summaryText,
                                                                const MicroItems& selectedMicro,
                                                                const CitationMap& citationMap,
                                                                AILanguage lang) {
  // Finds the selected items the text does not cite and appends an addendum built from them
  // without a model request. An empty text is returned as it is, so a digest never consists of the
  // addendum alone.
  std::string text = trimWhitespaceAndNewlines(summaryText);
  if (text.empty() || selectedMicro.empty()) return text;
  const MicroItems missing = missingMicroItemsWithoutCitation(text, selectedMicro, citationMap);
  if (missing.empty()) return text;
  logger_.warning("[Summaries] citation coverage gap kind=" + kind.identifier() + " missing=" +
                      std::to_string(missing.size()) + " total=" + std::to_string(selectedMicro.size()),
                  LogCategory::summaries);
  const std::string addendum = deterministicCoverageAddendum(missing, citationMap, lang);
  if (!addendum.empty()) text = appendCoverageAddendum(text, addendum, lang);
  // Counted again on the new text, since the addendum may be empty or leave items out. A gap that
  // remains is logged as an error, but the text is still returned.
  const MicroItems remaining = missingMicroItemsWithoutCitation(text, selectedMicro, citationMap);
  if (!remaining.empty()) {
    logger_.error("[Summaries] citation coverage unresolved kind=" + kind.identifier() +
                      " remaining=" + std::to_string(remaining.size()),
                  LogCategory::summaries);
  } else {
    logger_.info(
        "[Summaries] citation coverage restored with deterministic fallback kind=" + kind.identifier(),
        LogCategory::summaries);
  }
  return text;
}

asio::awaitable<std::string> SummaryService::runDirectRemotePipeline(
    AggregateKind kind, std::vector<Item> items, MicroItems selectedMicro, AILanguage lang,
    std::uint64_t epoch, std::optional<std::string> manualModelStorageId) {
  // Citations are built from the whole selection before it is split, so both sections share one
  // numbering and a number means the same item in either.
  auto citing = buildCitationData(selectedMicro, std::move(items));
  const CitationData citations = co_await std::move(citing);
  MicroItems starred;
  MicroItems nonStarred;
  // The split keeps the order of the selection within each group.
  for (const MicroItem& item : selectedMicro) (item.isStarred ? starred : nonStarred).push_back(item);
  const auto start = clock_.steadyNow();
  logger_.info(
      "[Summaries] remote aggregate kind=" + kind.identifier() + " twoCall=" + boolText(!starred.empty()) +
          " total=" + std::to_string(selectedMicro.size()) + " starred=" + std::to_string(starred.size()) +
          " nonStarred=" + std::to_string(nonStarred.size()),
      LogCategory::summaries);
  // One section after the other, never both at once.
  std::optional<std::string> starredText;
  // A group without items makes no request and leaves its text absent, which the composition skips
  // and the section count below ignores.
  if (!starred.empty()) {
    // The group is moved, as it is not needed again, while the model id is copied because the
    // second section may still use it.
    auto rendering = renderRemoteSection(kind, RemoteSectionKind::starred, std::move(starred), citations.map,
                                         lang, epoch, manualModelStorageId);
    starredText = co_await std::move(rendering);
  }
  std::optional<std::string> nonStarredText;
  if (!nonStarred.empty()) {
    auto rendering = renderRemoteSection(kind, RemoteSectionKind::nonStarred, std::move(nonStarred),
                                         citations.map, lang, epoch, manualModelStorageId);
    nonStarredText = co_await std::move(rendering);
  }
  // Each section was cleaned on its own already; this pass works on the two put together.
  std::string text = trimWhitespaceAndNewlines(
      postProcessAggregateOutput(composeRemoteSections(starredText, nonStarredText)));
  // The numbers that really exist in this digest; sanitizeSummaryCitations checks the text against
  // them.
  std::set<std::int64_t> valid;
  for (const CitationEntry& entry : citations.list) valid.insert(entry.index);
  text = sanitizeSummaryCitations(text, valid);
  // Comes after the sanitizing, so coverage is judged on the citations that stay in the text, and
  // before the linking, so those in the addendum are linked as well.
  text = enforceCitationCoverageForAggregate(kind, text, selectedMicro, citations.map, lang);
  auto linking = linkify(std::move(text), citations.list);
  text = co_await std::move(linking);
  // The reference list is added last, after the coverage check, so that check reads the digest
  // text without it. kReferenceListMaxCount is passed as its limit.
  auto referencing = appendReferencesIfMissing(std::move(text), citations.list, kReferenceListMaxCount);
  text = co_await std::move(referencing);
  // Counts the sections that were rendered, even one that came back as an empty string: the
  // optional is then set, though the composition left it out.
  const int sections = (starredText ? 1 : 0) + (nonStarredText ? 1 : 0);
  logger_.info("[Summaries] remote aggregate kind=" + kind.identifier() + " durationMs=" +
                   millisecondsSince(clock_, start) + " sections=" + std::to_string(sections),
               LogCategory::summaries);
  co_return text;
}

asio::awaitable<std::string> SummaryService::runAggregatePipeline(AggregateKind kind, std::vector<Item> items,
                                                                  MicroItems selectedMicro, AILanguage lang,
                                                                  bool /*isSummariesRemote*/,
                                                                  std::uint64_t epoch) {
  // Read at every call, so a new manual choice applies from the next digest on.
  std::string storageId = RemoteModelOption::current(RemoteModelSelection::manual, defaults_).storageId;
  // The epoch is passed on as the caller gave it. Reading the current one here instead would hide
  // that a newer job had begun in the meantime.
  auto running = runDirectRemotePipeline(std::move(kind), std::move(items), std::move(selectedMicro), lang,
                                         epoch, std::move(storageId));
  co_return co_await std::move(running);
}

}  // namespace quorvel
