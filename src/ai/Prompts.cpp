/*
 * Assembles the instruction texts for summaries, titles, tags and chat. Each builder joins fixed
 * English text with the caller's values and returns a plain string; none keeps state or calls a
 * model. The language instruction comes first in every prompt but the chat header, and the
 * micro-summaries add a language block worded for their input. Line breaks belong to the pieces
 * themselves, so a piece that begins or ends differently shifts the layout around it. Limits in
 * the text are requests to the model; nothing here enforces them.
 */
#include "ai/Prompts.h"

#include "ai/PromptsText.h"
#include "core/text/LocalizedCaseInsensitiveOrder.h"
#include "core/time/DateTimeFormat.h"

#include <algorithm>
#include <string_view>

namespace quorvel {

namespace prompts_detail {

namespace {

// The bracket opened here is closed by the caller: each language block goes on with a literal that
// begins with ")". A name of German and a code of de would give "German (language code: de".
std::string languageNameAndCode(AILanguage lang) {
  return std::string(displayName(lang)) + " (language code: " + std::string(rawValue(lang));
}

}  // namespace

std::string languageBlockA(AILanguage lang) {
  return "- Write the entire output in " + languageNameAndCode(lang) +
         "), even if the input text is in another language (translate as needed).\n"
         "- Do not mix languages within the output; preserve proper nouns, product names, and acronyms "
         "as-is.\n";
}

// Like languageBlockA, but worded for a transcript. Both end in a line break that the next bullet
// needs: the fixed body of microSummaryYouTubeThematicOnline starts with a bullet of its own.
std::string languageBlockB(AILanguage lang) {
  return "- Write the entire output in " + languageNameAndCode(lang) +
         "), even if the transcript is in another language (translate as needed).\n"
         "- Do not mix languages within the output; preserve proper nouns, product names, and acronyms "
         "as-is.\n";
}

// One running paragraph with no line break at either end, so the caller puts the blank lines
// around it.
std::string languageBlockC(AILanguage lang) {
  return "Write the entire output in " + languageNameAndCode(lang) +
         "), even if the transcript is in another language (translate as needed). Do not mix languages "
         "within "
         "the output; preserve proper nouns, product names, and acronyms as-is.";
}

// A section with its own heading. It opens with a line break but ends without one, so the text
// after it has to start with a break, as it does in microSummary.
std::string languageBlockD(AILanguage lang) {
  return "\nLANGUAGE:\n- Write the entire output in " + languageNameAndCode(lang) +
         "), even if the input text is in another language (translate as needed).\n- Do not mix languages "
         "within the output; preserve proper nouns, product names, and acronyms as-is.";
}

// Without a known language nothing is added, not even an empty line. Otherwise the sentence starts
// on a new line, apart from the instruction before it, and callers open their next text with a
// line break.
std::string transcriptLine(const std::optional<std::string>& transcriptLanguage) {
  if (!transcriptLanguage) return {};
  return "\nTranscript language: " + *transcriptLanguage + ".";
}

// Joined by an en dash, not a hyphen: 4 and 8 give "4–8". The bounds are printed as given, without
// a check of their order.
std::string rangeText(Prompts::Range range) {
  return std::to_string(range.lower) + "–" + std::to_string(range.upper);
}

}  // namespace prompts_detail

using namespace prompts_detail;

namespace {

std::string instruction(AILanguage lang) { return LanguageSettings::instruction(lang); }

// An empty list becomes "(none)", so the sentence it is set into still reads as complete.
std::string joinedOrNone(const std::vector<std::string>& values) {
  if (values.empty()) return "(none)";
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += values[i];
  }
  return text;
}

}  // namespace

std::string Prompts::microSummaryOnline(AILanguage lang) {
  return instruction(lang) + "\nYou produce structured micro-summaries.\n\nOutput rules (follow exactly):\n" +
         languageBlockA(lang) +
         "- Start with a single `## ` heading line (one line, no trailing period).\n- Leave one blank "
         "line.\n- Write "
         "4–8 bullet lines, each starting with `- ` and 5–12 words, most important first.\n- Leave one blank "
         "line.\n- Write 1–2 sentences that connect the bullets into a cohesive takeaway.\n- Include action "
         "items "
         "or open questions only if explicitly present in the text.\n- If the text contains timestamps "
         "(MM:SS or "
         "HH:MM:SS), preserve them in relevant bullets; never invent timestamps.\n- No code fences, no extra "
         "headings, no preamble, no closing remarks.\n- Keep it short enough to comfortably fit within 200 "
         "output "
         "tokens.";
}

// The two token counts do different work: estimatedInputTokens only picks the sentence on the
// transcript's length, while targetMaxTokens is written into the prompt and also picks the bullet
// goal. Neither is checked, so a sensible budget is up to the caller; 0 would ask for ~0 output
// tokens.
std::string Prompts::microSummaryYouTubeThematicOnline(AILanguage lang,
                                                       const std::optional<std::string>& transcriptLanguage,
                                                       std::int64_t targetMaxTokens,
                                                       std::int64_t estimatedInputTokens) {
  // Starts as one more bullet after languageBlockB and ends in an open "- " under the length
  // heading, which lengthSentence completes; text added at the end would break that bullet.
  static constexpr std::string_view kFixedBody =
      "- Structure by meaning/theme (arguments, concepts, steps, comparisons, pitfalls, recommendations) — "
      "not "
      "chronologically.\n- Timestamps are references inside bullets, not the organizing "
      "principle.\n\nFORMAT:\n- "
      "Start with a short `## ` title line.\n- Then write 2–8 sections using `### ` headings that fit the "
      "content.\n  - Examples of section types (choose what fits; do not force these exact names):\n    - "
      "Core "
      "concepts / How it works / Step-by-step\n    - Main claims / Evidence / Counterpoints\n    - Key "
      "examples / "
      "Demos / Case studies\n    - Pitfalls / Gotchas / Tradeoffs\n    - Recommendations / Next steps / "
      "Conclusions\n- Under each `###` section, write 2–6 bullets.\n  - Each bullet: 1–2 sentences, concrete "
      "and "
      "specific.\n  - Append 1–3 supporting timestamps, separated by `, `, e.g. `… [02:55], [14:10]`.\n  - "
      "Never "
      "include more than 3 timestamps per bullet; pick the most representative ones and avoid duplicates.\n  "
      "- Do "
      "NOT start bullets with timestamps.\n\nREQUIRED:\n- End with a short final section (name it "
      "appropriately, "
      "e.g. “Takeaways”, “Conclusion”, “What to do next”).\n- The final section must contain 3–7 bullets and "
      "must "
      "not be omitted.\n\nTIMESTAMPS:\n- Use only timestamps that appear in the transcript (including as the "
      "start "
      "of a range like `[02:55-03:22]`).\n- Use SINGLE timestamps only: `[02:55]` or `[1:02:03]`.\n- If the "
      "transcript shows ranges (e.g. `[02:55-03:22]` or `[02:55 - 03:22]`), use ONLY the start time and "
      "output it "
      "as `[02:55]`.\n- Never invent timestamps.\n- When including multiple timestamps, separate them with "
      "`, ` "
      "(comma + space).\n\nLENGTH / BUDGET:\n- ";
  // Long is the default and both limits are inclusive: 1500 tokens is short, 1501 and 6000 are
  // medium, 6001 is long.
  std::string_view lengthSentence = "This is a long transcript.";
  if (estimatedInputTokens <= 1500) {
    lengthSentence = "This is a short transcript.";
  } else if (estimatedInputTokens <= 6000) {
    lengthSentence = "This is a medium-length transcript.";
  }
  // The goal grows with the budget: up to 499 gives 10–18 bullets, 500 to 899 gives 18–32, and 900
  // or more keeps 24–40.
  std::string_view bulletLine = "- Aim for ~24–40 bullets total across all sections.";
  if (targetMaxTokens <= 499) {
    bulletLine = "- Aim for ~10–18 bullets total across all sections.";
  } else if (targetMaxTokens <= 899) {
    bulletLine = "- Aim for ~18–32 bullets total across all sections.";
  }
  return instruction(lang) + transcriptLine(transcriptLanguage) +
         "\nCreate a thematic structured summary of the YouTube transcript.\n\nIMPORTANT:\n" +
         languageBlockB(lang) + std::string(kFixedBody) + std::string(lengthSentence) +
         "\n- Keep the response within ~" + std::to_string(targetMaxTokens) + " output tokens.\n" +
         std::string(bulletLine) +
         "\n- If you are running long, shorten earlier sections so the final section remains complete.\n\nNo "
         "code "
         "fences, no preamble, clean markdown.";
}

std::string Prompts::microSummary(AILanguage lang) {
  return instruction(lang) +
         "\nCreate a concise structured summary using this exact format:\n\n## [Single line describing the "
         "main "
         "topic]\n\n- [4-8 bullet points, each 5-15 words]\n- [Focus on core insights, decisions, "
         "actions]\n\n[1-3 "
         "sentences synthesizing the main insights]\n\n" +
         languageBlockD(lang) +
         "\nUse the full content provided. Be comprehensive but concise.\nNo code fences, no additional "
         "headings, "
         "no trailing commentary.";
}

// Each bullet is to start with a timestamp, which microSummaryYouTubeThematicOnline forbids, so
// code reading the replies can't expect the same bullet shape from both. Hours are optional: MM:SS
// and HH:MM:SS may both come back.
std::string Prompts::microSummaryYouTube(AILanguage lang,
                                         const std::optional<std::string>& transcriptLanguage) {
  return instruction(lang) + transcriptLine(transcriptLanguage) +
         "\nCreate a concise timestamped summary of the video transcript.\n\n" + languageBlockC(lang) +
         "\n\n## [Short descriptive heading]\n\n- [HH:MM:SS or MM:SS] Key point (1 line, include "
         "speaker/action)\n- "
         "[HH:MM:SS or MM:SS] Another key point\n- Provide 6-10 bullets total, each starting with a "
         "timestamp from "
         "the transcript.\n\nEnd with 1-2 sentences that synthesise the takeaways, also including at least "
         "one "
         "timestamp marker.\nKeep markdown clean, no code fences, and do not invent timestamps.";
}

// No language block is added, so the output language rests on instruction(lang) alone.
std::string Prompts::fullSummary(AILanguage lang) {
  return instruction(lang) +
         "\nCreate a comprehensive structured summary using markdown:\n\n## Main Topic\n\n### Key "
         "Sections\n- "
         "Detailed bullet points with full context\n- Multiple sentences allowed for complex points\n- "
         "Include "
         "specific details and implications\n\n### Analysis & Insights\n- Deeper analysis of the content\n- "
         "Connections and patterns identified\n- Implications and next steps\n\nUse ##, ###, #### headings "
         "appropriately for clear hierarchical structure.\nInclude all relevant details from the content.";
}

// As in fullSummary, only instruction(lang) sets the language. The section names are fixed English
// text for every lang, and the timestamp rule covers the bullets of all four sections.
std::string Prompts::fullSummaryYouTube(AILanguage lang,
                                        const std::optional<std::string>& transcriptLanguage) {
  return instruction(lang) + transcriptLine(transcriptLanguage) +
         "\nREQUIRED STRUCTURE (follow exactly):\n\n## Overview\n- [HH:MM:SS] Main arc bullet (2-3 bullets "
         "total)\n\n## Main Topics\n### [3-5 word topic name]\n- [HH:MM:SS] Key point\n- [HH:MM:SS] "
         "Supporting "
         "detail\n### [Next topic]\n- [HH:MM:SS] Key point\n- [HH:MM:SS] Supporting detail\n\n## Key "
         "Insights\n- "
         "[HH:MM:SS] Insight or implication\n- [HH:MM:SS] Contrast or trend\n\n## Action Items\n- [HH:MM:SS] "
         "Action "
         "/ decision / follow-up\n- [HH:MM:SS] Owner or next step (if known)\n\nFORMATTING RULES:\n- Use "
         "exactly ## "
         "for main sections and ### for topics.\n- Every bullet must start with a timestamp: [MM:SS] or "
         "[HH:MM:SS].\n- 8–15 total bullets across all sections.\n- Topic headings are 3–5 words, no "
         "fluff.\n- No "
         "introductions or closing remarks.";
}

// The summary is not added here: the text calls it "the following", so the caller has to supply it
// separately. An empty title is written as "(none)" instead of leaving the label bare.
std::string Prompts::titleFromSummaryPrompt(AILanguage lang, std::string_view originalTitle) {
  // The hyphens of "high‑signal" and "content‑rich" are non-breaking (U+2011).
  return instruction(lang) +
         "\nProduce a specific, high‑signal note title with a MAXIMUM of 8 WORDS.\nBase it on the following "
         "micro "
         "summary (not the raw content).\nOutput ONLY the title on a single line — no quotes, no labels, no "
         "explanations.\nAvoid generic phrasing; prefer concrete, content‑rich wording.\nExisting title: " +
         (originalTitle.empty() ? std::string("(none)") : std::string(originalTitle));
}

// The three lists share a type, so swapped arguments still compile, yet each has its own weight in
// the text: explicitTags are preferred when they match, llm is context only, and candidates are
// the main ingredients. The banned words include the lens names and German forms of them, so a
// renamed lens needs the same change there. The prompt ends in an open label, after which the
// note's text belongs.
std::string Prompts::tagsForNote(AILanguage lang, const std::vector<std::string>& explicitTags,
                                 const std::vector<std::string>& llm,
                                 const std::vector<std::string>& candidates) {
  return instruction(lang) +
         "\nProduce 3–5 high-signal tags for this note. Always capture the primary subject first, then add "
         "other "
         "angles when they add clarity.\n\nPrioritise these lenses:\n- Subject — main person, organisation, "
         "or "
         "focal topic\n- What — key activity, decision, deliverable, or issue\n- Where — locations, clients, "
         "platforms, or regions\n- Who — supporting stakeholders only if they clarify the "
         "subject\n\nRules:\n- "
         "NEVER output the literal words subject, thema, who, what, where, when, wer, was, wo, wann (any "
         "casing). "
         "Always replace them with the specific entity from the note.\n- Avoid explicit dates or bare time "
         "expressions unless they are part of a named event (e.g. \"WWDC 2024\").\n- Use concise noun "
         "phrases (1–3 "
         "words), singular form, no filler or stopwords.\n- Prefer existing user tags when they match: " +
         joinedOrNone(explicitTags) +
         ".\n- Existing AI tags are context only—reuse only if still accurate: " + joinedOrNone(llm) +
         ".\n- Treat candidate terms as the primary ingredient list; adapt them when needed: " +
         joinedOrNone(candidates) +
         ".\n- Output all tags on a single line separated by single spaces. No commas, comments, labels, or "
         "extra "
         "text.\n\nSummary and note context:";
}

std::string Prompts::tagConsolidationSystemPrompt(AILanguage lang) {
  return instruction(lang) +
         "\nYou are a taxonomy normalization assistant.\nGroup only truly equivalent tags that refer to the "
         "same "
         "concept.\nNever invent new canonical tags.\nNever translate, rewrite, or normalize candidate tag "
         "text "
         "beyond clustering.";
}

std::string Prompts::tagConsolidationUserPrompt(const std::vector<TagConsolidationCandidate>& candidates,
                                                AILanguage lang) {
  std::vector<TagConsolidationCandidate> sorted = candidates;
  const LocalizedCaseInsensitiveOrder byText;
  // Most used tags first, then by text: zeit with 2 items, Berlin with 9 and Anna with 2 are
  // listed as Berlin, Anna, zeit. Being stable, the sort keeps tags that compare equal in the
  // caller's order, so the same input gives the same prompt.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const TagConsolidationCandidate& a, const TagConsolidationCandidate& b) {
                     if (a.itemCount != b.itemCount) return a.itemCount > b.itemCount;
                     return byText(a.tag, b.tag);
                   });
  std::string block;
  for (const TagConsolidationCandidate& candidate : sorted) {
    // The break goes before each line but the first, so block has no trailing break and is empty
    // only when there are no candidates, which the test after the loop relies on.
    if (!block.empty()) block += "\n";
    block += "- " + candidate.tag + " (" + std::to_string(candidate.itemCount) + " items)";
  }
  if (block.empty()) block = "(none)";
  // The key names and the empty form {"clusters":[]} are a contract: code that parses the reply
  // must expect the same names, so change both together.
  return instruction(lang) +
         "\nYou receive candidate tags (already pre-normalized for trivial duplicates). Cluster only tags "
         "that are "
         "semantic synonyms or obvious spelling/wording variants.\n\nStrict rules:\n- Canonical MUST be one "
         "of the "
         "listed tags in the same cluster.\n- Only output clusters with at least 2 tags.\n- Do not output "
         "overlapping clusters.\n- Preserve candidate strings exactly as provided; do not translate or "
         "rephrase "
         "them.\n- Keep confidence in [0,1].\n- If there are no safe clusters, return "
         "{\"clusters\":[]}.\n\nOutput "
         "JSON only with this schema:\n{\"clusters\":[{\"canonical\":\"tag from "
         "list\",\"members\":[\"tag1\",\"tag2\"],\"confidence\":0.91}]}\n\nCandidates:\n" +
         block;
}

// The en_US_POSIX locale keeps the digits and the calendar the same whatever the user's settings.
// The zone decides the day: 23:30 UTC on the 1st is already the 2nd in Europe/Berlin.
std::string Prompts::chatCurrentDateString(std::chrono::system_clock::time_point date,
                                           std::string_view timeZoneId) {
  return DateFormatter("yyyy-MM-dd", "en_US_POSIX", timeZoneId).string(date);
}

// Reads the current time zone at each call; the overload below takes the zone as an argument, so a
// test can fix both date and zone.
std::string Prompts::chatSystemHeader(AILanguage lang, bool citations,
                                      const std::optional<std::string>& scopeHint,
                                      std::chrono::system_clock::time_point currentDate) {
  return chatSystemHeader(lang, citations, scopeHint, currentDate, currentTimeZoneId());
}

std::string Prompts::chatSystemHeader(AILanguage lang, bool citations,
                                      const std::optional<std::string>& scopeHint,
                                      std::chrono::system_clock::time_point currentDate,
                                      std::string_view timeZoneId) {
  std::string header = "You are an AI assistant helping with a local notes vault.\n";
  header += "Today's date is " + chatCurrentDateString(currentDate, timeZoneId) + ".";
  header += "\n";
  header +=
      "When retrieved sources conflict and the topic is one where newer information can plausibly supersede "
      "older "
      "information, such as news, prices, strategies, project status, or current plans, prefer the newer "
      "source, "
      "mention source dates when useful, and flag older material as possibly outdated. Do not treat newer as "
      "automatically better for fiction, historical analysis, timeless reference material, or topics where "
      "recency "
      "is irrelevant; decide from the user's question and the source topic.";
  header +=
      "\nAnswer the user's question based on the provided context.\nKeep your responses concise, "
      "well-structured, "
      "and natural.\n";
  header += instruction(lang);
  if (citations) {
    // One number per bracket, so two sources are [#1][#2]; code that picks citations out of a
    // reply has to look for the same form. The numbers mean sources in the context, which this
    // header does not contain, so whoever adds it has to number them to match.
    header +=
        "\nAlways cite your sources using inline citations.\nFor every factual claim in prose or a list "
        "item, place "
        "at least one citation [#n] immediately after the statement.\nUse the format [#1], [#2], etc. — "
        "never [1] or "
        "[#1,#2].\nYou may cite multiple sources: [#1][#2].\nMarkdown headings are labels, not factual "
        "claims. "
        "Format each heading on its own line exactly like `## Heading text`, with no citation anywhere on "
        "that line. "
        "Place the supporting citation at the end of the first body sentence below the "
        "heading.\nCorrect:\n## "
        "Heading text\n\nSupporting statement. [#1]\n\nNever output `##[#1]`, `## [#1]`, or any markdown "
        "heading "
        "containing [#n].\nPlace citations only at the end of a sentence, bullet, or paragraph.\nOnly "
        "reference "
        "sources actually provided in the context below.\nDo not add a bibliography or reference list at the "
        "end — "
        "use only inline citations.";
  }
  header += "\n";
  // Without a hint the header ends in the line break just added; with one it ends exactly as the
  // hint does.
  if (scopeHint) header += *scopeHint;
  return header;
}

}  // namespace quorvel
