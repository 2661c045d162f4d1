// Every instruction text the program sends to a language model: item summaries, titles, tags, tag
// consolidation, the aggregate summaries (day, daypart, tag) and the system header of every
// chat-style request. Pure builders: each returns a complete text naming the output language, reads
// no settings and cannot fail; the caller appends its own material after the label some end with.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/LanguageSettings.h"

namespace quorvel {

class Prompts {
 public:
  Prompts() = delete;

  // A closed range of counts, printed as "lower–upper" (en dash).
  struct Range {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
  };

  // One tag offered for consolidation: the tag as stored and the number of items carrying it.
  struct TagConsolidationCandidate {
    std::string tag;
    std::int64_t itemCount = 0;
  };

  // The per-section fallback texts of the tag digest.
  struct TagSummaryPrompts {
    std::string status;
    std::string chronology;
    std::string open;
  };

  // Item summaries.
  static std::string microSummaryOnline(AILanguage lang);
  static std::string microSummaryYouTubeThematicOnline(AILanguage lang,
                                                       const std::optional<std::string>& transcriptLanguage,
                                                       std::int64_t targetMaxTokens,
                                                       std::int64_t estimatedInputTokens);
  static std::string microSummary(AILanguage lang);
  static std::string microSummaryYouTube(AILanguage lang,
                                         const std::optional<std::string>& transcriptLanguage);
  static std::string fullSummary(AILanguage lang);
  static std::string fullSummaryYouTube(AILanguage lang,
                                        const std::optional<std::string>& transcriptLanguage);

  // Titles and tags.
  // The title is written unchanged; only the empty text is written as "(none)".
  static std::string titleFromSummaryPrompt(AILanguage lang, std::string_view originalTitle);
  // The item's user tags, its earlier AI tags and the candidate terms, each list joined by ", ".
  static std::string tagsForNote(AILanguage lang, const std::vector<std::string>& explicitTags,
                                 const std::vector<std::string>& llm,
                                 const std::vector<std::string>& candidates);
  static std::string tagConsolidationSystemPrompt(AILanguage lang);
  // Candidates by item count, most first; equal counts by tag under the current locale's
  // collation, ignoring case.
  static std::string tagConsolidationUserPrompt(const std::vector<TagConsolidationCandidate>& candidates,
                                                AILanguage lang);

  // Aggregate summaries.
  static std::string dayDaypartSummary(AILanguage lang, bool citations, bool includeStarredSection);
  static std::string dayDaypartStarredSection(AILanguage lang, bool citations);
  static std::string dayDaypartWindowMap(AILanguage lang, bool citations, bool starredOnly);
  static std::string reduceBatch(AILanguage lang, Range topics, Range subBullets, bool isRemote);
  static std::string reduceBatchRemote(AILanguage lang, Range topics, Range subBullets);
  static std::string reduceBatchLocal(AILanguage lang, Range topics, Range subBullets);
  static std::string reduceFinal(AILanguage lang, Range topics, Range subBullets, bool isRemote);
  static std::string reduceFinalRemote(AILanguage lang, Range topics, Range subBullets);
  static std::string reduceFinalLocal(AILanguage lang, Range topics, Range subBullets);
  static std::string tagAggregate(AILanguage lang, Range subBullets);
  static TagSummaryPrompts tagSummary(AILanguage lang);
  static std::string otherTopicsSectionTitle(AILanguage lang);

  // Chat.
  // The date as "yyyy-MM-dd" in the Gregorian calendar of that time zone ("Europe/Berlin").
  static std::string chatCurrentDateString(std::chrono::system_clock::time_point date,
                                           std::string_view timeZoneId);
  // The system header of every chat-style request, dated in the device's time zone; the caller
  // appends its context after it.
  static std::string chatSystemHeader(AILanguage lang, bool citations,
                                      const std::optional<std::string>& scopeHint,
                                      std::chrono::system_clock::time_point currentDate);
  // The same dated in the given time zone.
  static std::string chatSystemHeader(AILanguage lang, bool citations,
                                      const std::optional<std::string>& scopeHint,
                                      std::chrono::system_clock::time_point currentDate,
                                      std::string_view timeZoneId);

 private:
  static std::string starredItemsSectionTitle(AILanguage lang);
};

}  // namespace quorvel
