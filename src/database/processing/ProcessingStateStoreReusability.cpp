// The reusability test: whether an AI stage's output is already stored for an item, so the pipeline
// may advance the stage without running a model. Read-only, on the pipeline read queue; a stale
// answer is caught later by the claim's compare-and-set.
#include <sqlite3.h>

#include <optional>
#include <string>

#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/ProcessingStateStore.h"

namespace quorvel {

namespace {

// Decides from stored rows whether a stage's earlier output can stand in for a new model run.
// areAIStageOutputsReusable asks isStageOutputReusable for summary, title and tags in turn, and
// the tags case also compares times through itemModifiedAtForReuse. Whatever cannot be read counts
// as not reusable, so doubt leads to another run and not to a skipped stage.
constexpr std::string_view kSelectModifiedAt = "SELECT modified_at FROM items WHERE id = ?";
constexpr std::string_view kLLMTagSource = "llm";

}  // namespace

bool ProcessingStateStore::isStageOutputReusable(std::int64_t itemId, PipelineStage stage) {
  database_.debugAssertOnReadQueue("isStageOutputReusable(itemId:stage:)");
  KnowledgeStore& knowledge = database_.knowledge();
  switch (stage) {
    case PipelineStage::embeddings:
      // Embeddings are never reused through this test.
      return false;
    case PipelineStage::summary: {
      const std::optional<std::string> setId = database_.items().getItemDataSetId(itemId);
      const AILanguage language = setId ? LanguageSettings::language(*setId, database_.defaults())
                                        : LanguageSettings::current(database_.defaults());
      // The lookup is by language, so a summary stored only in another language does not count
      // after the Set's language changes.
      const std::optional<KnowledgeStore::StoredSummary> stored =
          knowledge.getItemSummary(itemId, rawValue(language));
      if (!stored) return false;
      const std::string text = trimWhitespaceAndNewlines(stored->summary);
      // A failure placeholder is non-empty text, so it needs its own test.
      return !text.empty() && !isMicroSummaryFailurePlaceholder(text);
    }
    case PipelineStage::title: {
      const std::optional<std::string> title = knowledge.getModelTitle(itemId);
      return title && !trimWhitespaceAndNewlines(*title).empty();
    }
    case PipelineStage::tags: {
      if (!knowledge.hasLLMTags(itemId)) return false;
      const std::optional<DbDate> taggedAt = knowledge.getTagsLLMTS(itemId);
      if (!taggedAt) return false;
      // Two levels: an empty outer value means the row could not be read and blocks reuse; an
      // empty inner one means no modification time, which lets the tags stand.
      const std::optional<std::optional<DbDate>> modifiedAt = itemModifiedAtForReuse(itemId);
      if (!modifiedAt) return false;
      // Tags made before the item last changed describe older text.
      if (*modifiedAt && *taggedAt < **modifiedAt) return false;
      for (const KnowledgeStore::DetailedTag& tag : knowledge.getTagsForItemDetailed(itemId)) {
        if (tag.source == kLLMTagSource) return true;
      }
      return false;
    }
  }
  return false;
}

bool ProcessingStateStore::areAIStageOutputsReusable(std::int64_t itemId, bool sourceIsInternal) {
  database_.debugAssertOnReadQueue("areAIStageOutputsReusable(itemId:sourceIsInternal:)");
  // Answered before the id check, so an internal source yields true even for id 0.
  if (sourceIsInternal) return true;
  if (itemId <= 0) return false;
  // Stops at the first stage that is missing, sparing the later queries.
  return isStageOutputReusable(itemId, PipelineStage::summary) &&
         isStageOutputReusable(itemId, PipelineStage::title) &&
         isStageOutputReusable(itemId, PipelineStage::tags);
}

std::optional<std::optional<DbDate>> ProcessingStateStore::itemModifiedAtForReuse(std::int64_t itemId) {
  ReadLease lease = database_.internals().readLease();
  if (lease.get() == nullptr) return std::nullopt;
  Statement statement(lease.get(), kSelectModifiedAt);
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, itemId);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return SourcesDatabase::columnDate(statement, 0);
}

}  // namespace quorvel
