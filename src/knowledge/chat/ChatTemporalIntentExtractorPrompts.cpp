// The two system prompts of the temporal-intent question and the user messages that go with them.
#include "knowledge/chat/ChatTemporalIntentExtractor.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "ai/Prompts.h"
#include "core/text/TextUtils.h"

namespace quorvel {

// Kept byte for byte: the cache's schema versions stand for these texts, so a change to either
// wants a new version.
const std::string_view ChatTemporalIntentExtractor::kChatSystemPrompt =
    R"PROMPT(You classify temporal intent for a local-notes chat retrieval system.

Return only strict JSON. Do not use markdown, code fences, prose, comments, or extra keys.

Schema:
{
  "intent": "none | window | prefer_recent | as_of | chronology | content_period",
  "applies_to": "item_modified_at | content_event_date | unclear",
  "start": "YYYY-MM-DD" | null,
  "end_exclusive": "YYYY-MM-DD" | null
}

Definitions:
- item_modified_at means the date a note/source was saved, modified, or updated in the user's library.
- content_event_date means the date is part of the topic described inside the source, not when the note was saved.
- Use day granularity. Interpret relative dates using the provided today date and timezone.
- Detect time phrases in any language, but apply the rules below.
- Use window only when the user asks to retrieve notes from a saved/modified/updated time window, such as "notes saved since May", "what did I save last week", or "notes updated in June".
- Use as_of when the user asks for the state at or before a date, such as "as of May 1" or "what did we know then"; set end_exclusive to the day after the as-of day.
- Use prefer_recent when the user asks for current/latest/recent state without a hard date range.
- Use chronology when the user asks for a timeline, sequence, or when something developed; do not set a modified_at filter just because dates may appear in the answer.
- Use content_period when dates describe the subject matter, such as "the 2024 elections", "World War II", "Q3 earnings", or "December campaign results", and should not restrict by note modified date.
- Use none when there is no temporal retrieval intent.
- If uncertain whether a date is a save/update date or a content/event date, prefer content_period or none over a hard modified_at window unless the wording clearly points to saved/updated notes.

Examples with today=2026-07-03 and timezone=Europe/Zurich:
- "notes saved since May" -> {"intent":"window","applies_to":"item_modified_at","start":"2026-05-01","end_exclusive":null}
- "the last two weeks of December last year" about saved notes -> {"intent":"window","applies_to":"item_modified_at","start":"2025-12-18","end_exclusive":"2026-01-01"}
- "what did I save last week?" -> {"intent":"window","applies_to":"item_modified_at","start":"2026-06-22","end_exclusive":"2026-06-29"}
- "the 2024 elections" -> {"intent":"content_period","applies_to":"content_event_date","start":null,"end_exclusive":null})PROMPT";

// Unlike the chat prompt, this one asks for a fifth key, semantic_query, and reads a bare time
// phrase beside a topic as modified time, where the chat prompt leans to content_period or none.
// An empty semantic_query is a regular answer here, given for date-only queries. Ends are
// exclusive: today in the examples is a Friday, so "last week" runs from Monday 2026-06-22 up to
// Monday 2026-06-29. For as_of the end is the day after the one asked for, which asOfNotice takes
// back by a day when it names the date.
const std::string_view ChatTemporalIntentExtractor::kSearchSystemPrompt =
    R"PROMPT(You classify temporal intent for a local-notes semantic search system.

Return only strict JSON. Do not use markdown, code fences, prose, comments, or extra keys.

Schema:
{
  "intent": "none | window | prefer_recent | as_of | chronology | content_period",
  "applies_to": "item_modified_at | content_event_date | unclear",
  "start": "YYYY-MM-DD" | null,
  "end_exclusive": "YYYY-MM-DD" | null,
  "semantic_query": "cleaned semantic search query"
}

Definitions:
- item_modified_at means the date a note/source was saved, added, modified, or updated in the user's library.
- content_event_date means the date is part of the topic described inside the source, not when the note was saved.
- Use day granularity. Interpret relative dates using the provided today date and timezone.
- Detect time phrases in any language, but apply the rules below.
- In semantic search, a bare time phrase attached to a topic means notes saved/modified in that time period. For example, "<topic> in January 2026", "<topic> since May", and "<topic> last week" are modified-at searches even without saved/updated words.
- Use window when the query asks for a saved/modified/updated time period or uses a bare topic-attached time phrase.
- Use as_of when the user asks for the state at or before a saved/modified date, such as "as of May 1" or "what had I saved by then"; set end_exclusive to the day after the as-of day.
- Use prefer_recent when the user asks for current/latest/recent state without a hard saved/modified date range.
- Use chronology when the user asks for a timeline, sequence, or when something developed; do not set a modified_at filter just because dates may appear in the answer.
- Use content_period when dates describe the subject matter, such as "the 2024 elections", "World War II", "Q3 earnings", or "December campaign results", and should not restrict by note modified date.
- Use none when there is no temporal search intent.
- If a time phrase could be either a modified-at window or the subject's identity, choose content_period only when the date is part of the subject itself.
- For window/as_of with applies_to=item_modified_at, semantic_query must remove saved/modified date words and generic request scaffolding while preserving topical search terms in the user's language.
- For date-only modified-at queries, semantic_query must be an empty string.
- For none, prefer_recent, chronology, and content_period, keep semantic_query equal to the original search text.

Examples with today=2026-07-03 and timezone=Europe/Zurich:
- "what did I save on December 24 2025?" -> {"intent":"window","applies_to":"item_modified_at","start":"2025-12-24","end_exclusive":"2025-12-25","semantic_query":""}
- "Zembrik in January 2026" -> {"intent":"window","applies_to":"item_modified_at","start":"2026-01-01","end_exclusive":"2026-02-01","semantic_query":"Zembrik"}
- "Paddle since May" -> {"intent":"window","applies_to":"item_modified_at","start":"2026-05-01","end_exclusive":null,"semantic_query":"Paddle"}
- "onboarding last week" -> {"intent":"window","applies_to":"item_modified_at","start":"2026-06-22","end_exclusive":"2026-06-29","semantic_query":"onboarding"}
- "docs I updated last week about onboarding" -> {"intent":"window","applies_to":"item_modified_at","start":"2026-06-22","end_exclusive":"2026-06-29","semantic_query":"onboarding"}
- "the 2024 elections" -> {"intent":"content_period","applies_to":"content_event_date","start":null,"end_exclusive":null,"semantic_query":"the 2024 elections"}
- "Q3 earnings" -> {"intent":"content_period","applies_to":"content_event_date","start":null,"end_exclusive":null,"semantic_query":"Q3 earnings"})PROMPT";

// Cuts to the last two turns first and trims afterwards, so a blank turn among those two is
// dropped without an older one taking its place: "a", "b" and a turn of spaces give just "b". The
// order stays oldest first. The result may be empty, which userPrompt writes as an empty list.
std::vector<std::string> ChatTemporalIntentExtractor::promptPriorUserTurns(
    const std::vector<std::string>& priorUserTurns) {
  // The size test guards the unsigned subtraction: with one turn, 1 - 2 would wrap to a huge index
  // and the loop would skip that turn. Five turns give 3, so the turns at 3 and 4 are kept.
  const std::size_t first = priorUserTurns.size() > 2 ? priorUserTurns.size() - 2 : 0;
  std::vector<std::string> turns;
  for (std::size_t index = first; index < priorUserTurns.size(); ++index) {
    // Trimming comes before the emptiness test, so a turn of nothing but white space counts as
    // empty.
    std::string turn = trimWhitespaceAndNewlines(priorUserTurns[index]);
    if (!turn.empty()) turns.push_back(std::move(turn));
  }
  return turns;
}

// Expects turns that have already been through promptPriorUserTurns: it numbers whatever it is
// given, without cutting the list or trimming its entries. Only the question is trimmed here. The
// same zone id renders today's date and is printed beside it, so the two lines agree when the
// model works out relative dates; near midnight another zone could name a different day and shift
// an answer such as "last week".
std::string ChatTemporalIntentExtractor::userPrompt(std::string_view question,
                                                    const std::vector<std::string>& promptPriorUserTurns,
                                                    Date today, std::string_view timeZoneId) {
  // Ends without a line break because each branch brings its own separator: " []" stays on this
  // line, while each turn starts with a break. Turns "a" and "b" thus become the lines "1. a" and
  // "2. b" under the heading.
  std::string turns = "Prior user turns:";
  if (promptPriorUserTurns.empty()) {
    turns += " []";
  } else {
    for (std::size_t index = 0; index < promptPriorUserTurns.size(); ++index) {
      // The index counts from 0 and the label from 1. A line break inside a turn is kept, so one
      // turn may span several lines.
      turns += "\n" + std::to_string(index + 1) + ". " + promptPriorUserTurns[index];
    }
  }
  // The turns block has no break at its end, so the two breaks after it make the blank line that
  // sets the question apart from the earlier turns. The zone id is copied into a string because +
  // does not join a string with a string_view.
  return "Today: " + Prompts::chatCurrentDateString(today, timeZoneId) +
         "\nTimezone: " + std::string(timeZoneId) + "\n" + turns + "\n\nCurrent question:\n" +
         trimWhitespaceAndNewlines(question);
}

// Carries no prior turns, so a query is judged by its own words. The heading calls the text a
// search query, in line with the search prompt, which must get the date and zone lines to resolve
// phrases such as "since May".
std::string ChatTemporalIntentExtractor::searchUserPrompt(std::string_view query, Date today,
                                                          std::string_view timeZoneId) {
  // The query is trimmed before it is sent, so where the prompt asks for semantic_query to equal
  // the original text, that means the text without its outer white space. A blank query still
  // yields the whole message, with nothing under the last heading.
  return "Today: " + Prompts::chatCurrentDateString(today, timeZoneId) +
         "\nTimezone: " + std::string(timeZoneId) + "\n\nSemantic search query:\n" +
         trimWhitespaceAndNewlines(query);
}

}  // namespace quorvel
