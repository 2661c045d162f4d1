// The loop's self-repair: items whose stored state contradicts what is stored for them are found a
// bounded batch at a time, at fixed intervals, and repaired under their source's run token (missing
// timestamps filled, mail files parsed again, items without text finished, the rest sent back to
// the stage that must run again); with the throttle of the repair messages and the report of a
// candidate whose source has no run token.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ai/online/PipelineStageAIContext.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/items/ItemStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceStore.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelinePredicateSteps.h"
#include "pipeline/ProductionPipelineStageWork.h"
#include "sources/mail/MailMessageParsing.h"

namespace quorvel {

namespace {

using State = PipelineOrchestratorState;
using CoreSteps = StrictPipelineOrchestrator::CoreSteps;
using PredicateSteps = StrictPipelineOrchestrator::PredicateSteps;
using Date = PipelineStageWork::Date;

// The bracket stays open here: each message appends its reason and then "): ", so a text built on
// this prefix has to close it.
constexpr std::string_view kGuardPrefix = "[PipelineGuard] AUTO-HEAL (";

// Lists only the first kGuardLogSampleIds ids, so a large batch cannot produce an endless line;
// the caller prints the full count beside the sample.
std::string sampleIds(const std::vector<std::int64_t>& ids) {
  std::string joined;
  const std::size_t count = std::min(ids.size(), ProductionPipelineStageWork::kGuardLogSampleIds);
  for (std::size_t index = 0; index < count; ++index) {
    if (index > 0) joined += ", ";
    joined += std::to_string(ids[index]);
  }
  return joined;
}

// One of the two timestamp sweeps: the title's or the tags'.
struct TimestampRepair {
  // Picks both the query that finds the items and the write that repairs them, so the two cannot
  // drift apart.
  bool title = true;
  // A view that is read again after suspensions, so it has to refer to text that outlives the
  // sweep, such as a constant or a literal.
  std::string_view operation;
  std::string_view field;
  // The throttle key of the sweep's message. Each sweep needs its own, or the message of the first
  // would silence that of the second.
  std::string key;
};

// The reason and the repair are taken by value because the coroutine still reads them after it has
// been suspended.
asio::awaitable<void> repairTimestamps(StrictPipelineOrchestrator& self, Date now, std::string reason,
                                       TimestampRepair repair) {
  const std::int64_t limit = State::pipelineInvariantHealBatchSize;
  auto reading = CoreSteps::read(self, [title = repair.title, limit](SourcesDatabase& db) {
    return title ? db.processing().listItemIdsWithModelTitleMissingTimestamp(limit)
                 : db.processing().listItemIdsWithLLMTagsMissingTimestamp(limit);
  });
  const std::vector<std::int64_t> ids = co_await std::move(reading);
  std::vector<std::int64_t> fixed;
  // Each item gets its own mutation, so one that is not applied leaves the others unaffected and
  // is merely missing from the count.
  for (const std::int64_t id : ids) {
    auto writing = ProductionPipelineStageWork::automaticPipelineMutation(
        self, id, std::string(repair.operation), [id, now, title = repair.title](SourcesDatabase& db) {
          if (title) {
            db.processing().selfHealModelTitleTimestampThrowing(id, now);
          } else {
            db.processing().selfHealLLMTagsTimestampThrowing(id, now);
          }
        });
    if (co_await std::move(writing)) fixed.push_back(id);
  }
  // This test has to come before the throttle: asking the throttle uses up the key, and a sweep
  // that repaired nothing would then silence the next one that did.
  if (fixed.empty()) co_return;
  if (!ProductionPipelineStageWork::shouldEmitPipelineGuardLog(self, repair.key, now)) co_return;
  LogError(std::string(kGuardPrefix) + reason + "): fixed missing " + std::string(repair.field) + " for " +
               std::to_string(fixed.size()) + " items (sample ids: " + sampleIds(fixed) + ").",
           LogCategory::scheduler);
}

// The ids found per missing result. One id may stand in several lists, and the lists are consulted
// again later to choose how far back the item goes.
struct ContradictionLists {
  std::vector<std::int64_t> missingSummary;
  std::vector<std::int64_t> missingTitle;
  std::vector<std::int64_t> missingTags;
};

// A linear search, which is adequate because the lists it is used on are bounded by the batch
// size.
bool contains(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Two texts become "missing model title; missing LLM tags". The result is also part of a throttle
// key, so the order of the texts matters.
std::string joined(const std::vector<std::string>& texts) {
  std::string result;
  for (const std::string& text : texts) {
    if (!result.empty()) result += "; ";
    result += text;
  }
  return result;
}

}  // namespace

asio::awaitable<void> ProductionPipelineStageWork::selfHealEmbeddingsInvariantIfNeeded(
    StrictPipelineOrchestrator& self, Date now) {
  State& s = self.state();
  if (now - s.lastEmbeddingsInvariantHealAt < State::embeddingsInvariantHealInterval) co_return;
  // Stamped before the first suspension, so a second call that arrives while the read is pending
  // stops at the interval check. A round that finds nothing uses up the interval as well.
  s.lastEmbeddingsInvariantHealAt = now;
  auto reading = CoreSteps::read(self, [](SourcesDatabase& db) {
    return db.processing().listEmbeddingsCompleteItemIdsMissingChunks(
        State::embeddingsInvariantHealBatchSize);
  });
  const std::vector<std::int64_t> ids = co_await std::move(reading);
  if (ids.empty()) co_return;
  for (const std::int64_t id : ids) {
    auto healing = selfHealEmbeddingsItem(self, id);
    co_await std::move(healing);
  }
  // Scheduled once after the whole batch rather than per item, and also when some of the items
  // were skipped.
  scheduleNotificationBatch(self);
}

// Tries the repairs from the most specific to the most general: recover a mail's text from its
// file, finish an item that has no text, and only then send the item back. Failures of its own
// writes to the mail text and of the reset are caught and logged here, so they do not keep the
// caller's loop from the next id.
asio::awaitable<void> ProductionPipelineStageWork::selfHealEmbeddingsItem(StrictPipelineOrchestrator& self,
                                                                          std::int64_t itemId) {
  State& s = self.state();
  auto reading =
      CoreSteps::read(self, [itemId](SourcesDatabase& db) { return db.items().getItemById(itemId); });
  const std::optional<Item> item = co_await std::move(reading);
  // The item may have been deleted since its id was listed.
  if (!item) co_return;
  const std::optional<SourceRunToken> token =
      s.lifecycleRegistry.token(item->sourceId, SourceRunDomain::pipeline);
  // Without a run token nothing may be written for the source, so the item stays as it is.
  if (!token) co_return;
  auto readingSet =
      CoreSteps::read(self, [itemId](SourcesDatabase& db) { return db.items().getItemDataSetId(itemId); });
  const std::optional<std::string> setId = co_await std::move(readingSet);
  // The item's Set has to be the one the token belongs to; otherwise the writes below would run
  // under another Set's token.
  if (setId != token->owningSetId()) co_return;
  const PipelineStageAIContext context =
      PipelineStageAIContext::capture(setId, *token, s.lifecycleRegistry, s.defaults);

  // Not const: a successful parse of the mail file replaces this verdict and so decides which of
  // the two endings below applies.
  bool contentless = PredicateSteps::isGenuinelyContentlessValue(item->content);
  const bool mail = PredicateSteps::isLikelyMailItem(*item);
  const std::optional<std::string> filepath = item->metadataString("filepath");
  if (mail && contentless && filepath && !filepath->empty()) {
    std::exception_ptr failure;
    bool stale = false;
    try {
      const ParsedMailMessage parsed = MailMessageParsing::programDefault().parseEmlx(
          std::filesystem::path(*filepath), item->metadataString("mailbox"));
      // Trimming serves only this test; the body is stored and its words are counted as parsed.
      if (!trimWhitespaceAndNewlines(parsed.body).empty()) {
        const std::int64_t words = wordCount(parsed.body);
        auto writing =
            context.performMutation(itemId, s.db, writeunit::kPipelineSelfHealMailContent,
                                    [itemId, body = parsed.body, words](SourcesDatabase& db) {
                                      db.processing().storeSelfHealedMailContentThrowing(itemId, body, words);
                                    });
        stale = (co_await std::move(writing)).isStale();
        // Judged again on the new text. A body with usable text now skips the no-content ending
        // and reaches the reset, so that chunks are made from it; one that still counts as
        // contentless is finished below.
        contentless = PredicateSteps::isGenuinelyContentlessValue(parsed.body);
      } else if (item->wordCount > 0 || !item->content.empty()) {
        // Reached for a blank body, and only when the row still holds a word count or some
        // content. A row that is already empty needs no write, and in both cases contentless stays
        // true.
        auto writing = context.performMutation(
            itemId, s.db, writeunit::kPipelineSelfHealMailEmpty,
            [itemId](SourcesDatabase& db) { db.processing().storeSelfHealedMailEmptyThrowing(itemId); });
        stale = (co_await std::move(writing)).isStale();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const std::string description = describeException(failure);
      bool persistence = false;
      try {
        // Rethrown only to learn its type: a failed database write is logged as an error, any
        // other failure, such as an unreadable file, as a warning.
        std::rethrow_exception(failure);
      } catch (const DBWriteError&) {
        persistence = true;
      } catch (...) {
      }
      if (persistence) {
        LogError("Self-heal persistence failed for item #" + std::to_string(itemId) + ": " + description,
                 LogCategory::scheduler);
      } else {
        LogWarning(
            "Self-heal: failed to reparse .emlx for item #" + std::to_string(itemId) + ": " + description,
            LogCategory::scheduler);
      }
      // A file that could not be parsed says nothing about whether the message is empty, so the
      // item must not go on to be finished as having no text.
      co_return;
    }
    if (stale) co_return;
  }

  if (contentless) {
    // The image test comes first, so an item that looks like both an image and a mail is finished
    // as an image.
    const NoContentDisposition::Family family = PredicateSteps::isLikelyImageItem(*item)
                                                    ? NoContentDisposition::Family::image
                                                : mail ? NoContentDisposition::Family::mail
                                                       : NoContentDisposition::Family::generic;
    std::vector<NoContentFinalizationRequest> requests{{itemId, family, *token}};
    auto finalizing = finalizeNoContentBatch(self, std::move(requests));
    co_await std::move(finalizing);
    co_return;
  }

  // Only items with usable text get here, including mails whose text was just recovered, so
  // producing chunks again is worthwhile.
  LogWarning("Self-heal: item #" + std::to_string(itemId) +
                 " is embeddingsComplete but has no chunks; resetting to pending",
             LogCategory::scheduler);
  std::exception_ptr failure;
  try {
    auto writing = context.performMutation(
        itemId, s.db, writeunit::kPipelineSelfHealEmbeddingsReset,
        [itemId](SourcesDatabase& db) { db.processing().selfHealEmbeddingsWithoutChunksThrowing(itemId); });
    co_await std::move(writing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    LogError("Self-heal reset persistence failed for item #" + std::to_string(itemId) + ": " +
                 describeException(failure),
             LogCategory::scheduler);
  }
}

asio::awaitable<void> ProductionPipelineStageWork::selfHealPipelineInvariantsIfNeeded(
    StrictPipelineOrchestrator& self, Date now, bool force, std::string reason) {
  State& s = self.state();
  // A forced call skips the interval check but still restarts the interval on the next line, which
  // delays the next unforced round.
  if (!force && now - s.lastPipelineInvariantHealAt < State::pipelineInvariantHealInterval) co_return;
  s.lastPipelineInvariantHealAt = now;

  auto titles = repairTimestamps(
      self, now, reason,
      TimestampRepair{true, writeunit::kPipelineSelfHealTitleTimestamp, "title_model_ts", "title-ts-batch"});
  co_await std::move(titles);
  auto tags = repairTimestamps(
      self, now, reason,
      TimestampRepair{false, writeunit::kPipelineSelfHealTagsTimestamp, "tags_llm_ts", "tags-ts-batch"});
  co_await std::move(tags);

  const std::int64_t limit = State::pipelineInvariantHealBatchSize;
  // The lists are read after both timestamp sweeps have ended, so they show the rows as those left
  // them. Each query has its own limit, so together they can return up to three times the batch
  // size.
  auto reading = CoreSteps::read(self, [limit](SourcesDatabase& db) {
    ContradictionLists lists;
    lists.missingSummary = db.processing().listSummaryOrLaterItemIdsMissingAnyValidMicroSummary(
        kInvalidSummaryPlaceholder, limit);
    lists.missingTitle = db.processing().listTitleOrLaterItemIdsMissingModelTitle(limit);
    lists.missingTags = db.processing().listCompleteItemIdsMissingLLMTags(limit);
    return lists;
  });
  const ContradictionLists lists = co_await std::move(reading);

  std::map<std::int64_t, std::vector<std::string>> violations;
  std::vector<std::int64_t> work;
  // Collects unique ids in order of first sight, with every text that applies. With summary ids 7,
  // 9 and title ids 9, 4, work becomes 7, 9, 4 and item 9 carries both texts.
  const auto collect = [&](const std::vector<std::int64_t>& ids, const std::string& text) {
    for (const std::int64_t id : ids) {
      violations[id].push_back(text);
      if (!contains(work, id)) work.push_back(id);
    }
  };
  collect(lists.missingSummary, "missing/invalid micro summary");
  collect(lists.missingTitle, "missing model title");
  collect(lists.missingTags, "missing LLM tags");
  // Cuts from the end, so missing summaries take precedence over missing titles, and those over
  // missing tags. The ids cut off get no reset stamp and stay free for a later round.
  if (work.size() > static_cast<std::size_t>(limit)) work.resize(static_cast<std::size_t>(limit));

  for (const std::int64_t id : work) {
    std::map<std::int64_t, Date>& resets = s.pipelineInvariantLastResetAt;
    // Keeps the map bounded by forgetting everything at once. The price is that an item reset a
    // short while ago may be reset again sooner than the throttle would allow.
    if (static_cast<std::int64_t>(resets.size()) >= State::pipelineInvariantLogMaxEntries) resets.clear();
    if (const auto last = resets.find(id);
        last != resets.end() && now - last->second < State::pipelineInvariantResetThrottle) {
      continue;
    }
    // Stamped before the write, so an item whose write is not applied also waits out the throttle
    // instead of being tried every round.
    resets[id] = now;

    const bool inSummary = contains(lists.missingSummary, id);
    const bool inTitle = contains(lists.missingTitle, id);
    const bool inTags = contains(lists.missingTags, id);
    const std::string violated = joined(violations[id]);
    // The earliest missing result decides, because the later stages build on it: an item without
    // summary and tags goes back to embeddings_complete, not title_complete. This name is only for
    // the message; the write receives the three flags.
    const std::string_view target = inSummary ? "embeddings_complete"
                                    : inTitle ? "summary_complete"
                                              : "title_complete";
    // The violations are part of the key, so an item that breaks a different rule than last time
    // is reported at once. The throttle affects the message only, never the reset.
    if (shouldEmitPipelineGuardLog(self, "reset-" + std::to_string(id) + "-" + violated, now)) {
      LogError(std::string(kGuardPrefix) + reason + "): item #" + std::to_string(id) +
                   " violates pipeline invariants (" + violated + "). Resetting to " + std::string(target) +
                   " to re-run the pipeline.",
               LogCategory::scheduler);
    }
    auto writing = automaticPipelineMutation(
        self, id, std::string(writeunit::kPipelineSelfHealInvariantReset),
        [id, inSummary, inTitle, inTags](SourcesDatabase& db) {
          db.processing().selfHealPipelineInvariantThrowing(id, inSummary, inTitle, inTags);
        });
    // Only an item that was really reset becomes forced, which puts it ahead of plain work in the
    // selection until the deadline. The time to live counts from the start of this round, not from
    // the write.
    if (co_await std::move(writing)) s.forcedLLM[id] = now + State::forcedDefaultTTL;
  }
}

// Asking is not free of effects: a true answer records the message as emitted, so call this last,
// when the message is certain to follow.
bool ProductionPipelineStageWork::shouldEmitPipelineGuardLog(StrictPipelineOrchestrator& self,
                                                             const std::string& key, Date now) {
  std::map<std::string, Date>& emitted = self.state().pipelineInvariantLastLogAt;
  if (static_cast<std::int64_t>(emitted.size()) >= State::pipelineInvariantLogMaxEntries) emitted.clear();
  // A suppressed call leaves the stamp alone, so a condition that keeps recurring is reported
  // again one throttle period after its last message rather than being silenced for good.
  if (const auto last = emitted.find(key);
      last != emitted.end() && now - last->second < State::pipelineInvariantLogThrottle) {
    return false;
  }
  emitted[key] = now;
  return true;
}

asio::awaitable<void> ProductionPipelineStageWork::noteMissingLifecycleToken(StrictPipelineOrchestrator& self,
                                                                             Item item) {
  const std::int64_t sourceId = item.sourceId;
  // The key names the source, not the item, so a source with hundreds of waiting items yields one
  // message per throttle period. A suppressed call also saves the database read below.
  if (!shouldEmitPipelineGuardLog(self, "missing-lifecycle-token:" + std::to_string(sourceId),
                                  CoreSteps::now(self))) {
    co_return;
  }
  auto reading = CoreSteps::read(
      self, [sourceId](SourcesDatabase& db) { return db.sources().getSourceLifecycleIdentity(sourceId); });
  const std::optional<SourceIdentity> identity = co_await std::move(reading);
  // A source without a readable identity is still reported, with a fixed text in place of the
  // details.
  const std::string detail = identity ? "namespace=" + identity->sourceNamespace +
                                            " ownership=" + identity->ownership.diagnosticDescription() +
                                            " active=" + (identity->isActive ? "true" : "false") +
                                            " internal=" + (identity->isInternal ? "true" : "false")
                                      : std::string("source-row-missing-or-invalid");
  LogError("StrictPipelineOrchestrator: candidate skipped because lifecycle token is missing sourceId=" +
               std::to_string(sourceId) + " " + detail,
           LogCategory::scheduler);
}

}  // namespace quorvel
