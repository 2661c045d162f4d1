// The knowledge store: the model output that hangs off items (summaries, titles, tags, chunks,
// chat) and the rules that decide which output survives when two item rows merge. Owned by the
// database engine and reached through SourcesDatabase::knowledge().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/items/ItemStore.h"

namespace quorvel {

class SourcesDatabase;

class KnowledgeStore {
 public:
  explicit KnowledgeStore(SourcesDatabase& database) : database_(database) {}
  KnowledgeStore(const KnowledgeStore&) = delete;
  KnowledgeStore& operator=(const KnowledgeStore&) = delete;

  // Which model output survives a merge: the longer trimmed text (in characters), on a tie the
  // later one, else the primary; nothing when both are blank. Pure; any thread.
  static std::optional<std::string> preferredAIString(std::optional<std::string_view> primary,
                                                      std::optional<double> primaryTS,
                                                      std::optional<std::string_view> secondary,
                                                      std::optional<double> secondaryTS);
  // Whether the candidate row replaces the existing one: longer trimmed summary, then higher
  // confidence, then later update. Pure; any thread.
  static bool isPreferredSummaryCandidate(const ItemStore::ItemSummarySnapshot& existing,
                                          const ItemStore::ItemSummarySnapshot& candidate);

  // ---- Aggregate summary caches --------------------------------------------------------------------

  // Write queue, lenient: every cached multi-source summary (daily, or of a daypart) of any day and
  // language whose namespace list holds the namespace as one whole entry; a failure is logged.
  void deleteAllMultiSourceDailySummaries(std::string_view containing);
  void deleteAllMultiSourceDaypartSummaries(std::string_view containing);

  // Chat context payloads up to this many characters are stored inline.
  static constexpr std::int64_t kChatContextPayloadInlineCharacterLimit = 32000;

 private:
  SourcesDatabase& database_;
};

}  // namespace quorvel
