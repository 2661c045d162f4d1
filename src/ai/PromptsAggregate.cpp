// The aggregate-summary builders of Prompts: day and daypart digests, the merging of item
// summaries in batches, and the tag digest.

#include "ai/Prompts.h"
#include "ai/PromptsText.h"

#include <algorithm>

namespace quorvel {

using prompts_detail::rangeText;

namespace {

// Every builder below puts this text first, so the model reads the output language before any task
// wording.
std::string instruction(AILanguage lang) { return LanguageSettings::instruction(lang); }

}  // namespace

// The quorvel:: qualifier is needed: inside the class the bare name finds this member first, which
// would call itself without end. The same holds for starredItemsSectionTitle below.
std::string Prompts::otherTopicsSectionTitle(AILanguage lang) {
  return std::string(quorvel::otherTopicsSectionTitle(lang));
}

std::string Prompts::starredItemsSectionTitle(AILanguage lang) {
  return std::string(quorvel::starredItemsSectionTitle(lang));
}

// Assembled in a fixed order: language, goal, structure, style rules, length, citation policy,
// label. The two flags are independent and switch whole pieces in or out. Each piece brings its
// own line breaks, so moving or dropping one also changes the spacing around its neighbours.
std::string Prompts::dayDaypartSummary(AILanguage lang, bool citations, bool includeStarredSection) {
  // Each title is fetched once and reused, so the heading shown in the structure and the heading
  // named in the rules are the same text, character for character.
  const std::string starred = starredItemsSectionTitle(lang);
  const std::string other = otherTopicsSectionTitle(lang);
  std::string text = instruction(lang);
  text +=
      "\nCreate a real summary of the period by synthesizing the provided item summaries into themes.\nThe "
      "goal is "
      "insight and structure, not an item-by-item list.\n\n";
  // This choice and the starred rules further down must follow the same flag. The structure puts
  // the starred section first, and the rule added later demands exactly that heading in first
  // place.
  if (includeStarredSection) {
    // The starred variant has no section of other topics in its structure.
    text += "REQUIRED STRUCTURE (start immediately; no preamble):\n\n## " + starred +
            "\n### [Optional 3–7 word theme]\n- 2–6 bullets covering ONLY ⭐ items (you may group multiple ⭐ "
            "items "
            "per bullet)\n\n## Overview\n- 2–5 bullets with the main themes and outcomes\n\n## Themes\n### "
            "[3–7 word "
            "theme]\n- 1–4 bullets that synthesize related items\n#### [Optional subtheme]\n- 1–3 bullets";
  } else {
    // Like the other branch, this text ends without a line break; the style rules open with two,
    // which leaves one blank line between them.
    text +=
        "REQUIRED STRUCTURE (start immediately; no preamble):\n\n## Overview\n- 2–5 bullets with the main "
        "themes "
        "and outcomes\n\n## Themes\n### [3–7 word theme]\n- 1–4 bullets that synthesize related items\n#### "
        "[Optional subtheme]\n- 1–3 bullets\n\n## " +
        other + " (optional)\n- 1–4 bullets for minor themes not expanded above";
  }
  text += "\n\nSTYLE RULES:\n- Use markdown headings exactly as shown (## / ### / optional ####).\n";
  if (includeStarredSection) {
    // Starts right after the line break that ends the first rule and ends without one, because the
    // next piece opens with its own.
    text +=
        "- The first section MUST be exactly: ## " + starred +
        "\n- Do not include non-⭐ items in the starred section.\n- Do not repeat ⭐ items outside the starred "
        "section.";
  }
  text +=
      "\n- Do NOT write one bullet per item; combine related items and generalize.\n- If you use the "
      "optional ## " +
      other +
      " section, keep it compact and thematic.\n- Never dump filenames or one-line-per-item lists.\n- "
      "Bullets "
      "must be concise (1–2 sentences max), no long paragraphs.\n- Theme headings must be descriptive 3–7 "
      "word "
      "phrases; never use single words, stopwords, or bare numbers.\n";
  // The total applies on top of the ranges in the structure. Without subthemes, starred or other
  // topics, 4 themes of 1 bullet plus 2 overview bullets make 6, below the 12 asked for, while 8
  // themes of 4 plus 5 make 37, above the 28 allowed.
  text += "LENGTH:\n- 12–28 bullets total (across all sections)\n- 4–8 themes";
  text += "\n";
  // With the flag off, this prompt never mentions [#n]. With it on, n is the number of a section
  // in the context, so the text the caller appends has to be divided into numbered sections.
  if (citations) {
    text +=
        "STRICT CITATIONS POLICY:\n- For any statement derived from the context, append [#n] immediately "
        "after the "
        "sentence where n is the section number.\n- For lists, include [#n] on EVERY bullet that uses "
        "context.\n- "
        "When a bullet synthesizes multiple items, include ALL relevant citations, e.g. “… [#3][#7][#9]”.\n- "
        "Use "
        "only this exact format [#n] (no spaces).";
  }
  // The label has to stay last, since the item summaries are appended directly after it.
  text += "\n\nItem summaries:";
  return text;
}

// Takes its heading from the same source as the starred section of dayDaypartSummary, so both
// prompts ask for an identical title in a given language. The heading appears twice here, as the
// required opening and as part of the structure.
std::string Prompts::dayDaypartStarredSection(AILanguage lang, bool citations) {
  const std::string starred = starredItemsSectionTitle(lang);
  std::string text =
      instruction(lang) +
      "\nSummarize ONLY starred items from the provided context.\nStart immediately with this exact "
      "heading:\n## " +
      starred + "\n\nStructure:\n## " + starred +
      "\n### [Optional 3–7 word subtheme]\n- Concise insight/action/outcome\n\nSTYLE RULES:\n- Do not "
      "mention or infer non-starred items.\n- Bullets must be concise (1–2 sentences max), no long "
      "paragraphs.\n- Prioritize key outcomes, decisions, and notable insights.\n" +
      "LENGTH:\n- 4–12 bullets total\n- 2–4 short subthemes maximum" + "\n";
  // This policy is worded separately from the one in dayDaypartSummary. A change to the marker
  // format has to be made in each builder that spells it out.
  if (citations) {
    text +=
        "STRICT CITATIONS POLICY:\n- For every bullet derived from context, append one or more [#n] "
        "citations.\n- "
        "Use only the exact format [#n] with no spaces.\n- If a bullet combines multiple items, cite all of "
        "them "
        "(e.g. [#3][#7]).";
  }
  text += "\n\nItem summaries:";
  return text;
}

// Asks for an intermediate result from one chunk, as plain bullets without headings, unlike the
// two digests above.
std::string Prompts::dayDaypartWindowMap(AILanguage lang, bool citations, bool starredOnly) {
  std::string text =
      instruction(lang) +
      "\nCreate a compact thematic intermediate summary from this chunk.\nThe output must be bullets "
      "only (no headings, no numbering, no code fences).\n\nRULES:\n";
  // False means non-starred evidence only, not all evidence. Covering a chunk completely takes two
  // prompts, one for each value.
  text += starredOnly ? "- Use ONLY starred evidence from this chunk context."
                      : "- Use ONLY non-starred evidence from this chunk context.";
  text += "\n- Merge related points; avoid one-bullet-per-item.\n";
  text += "- Output 8–14 bullets total.";
  text += "\n";
  // The markers are copied here, not assigned: the chunk must already carry its [#n] citations, or
  // the model has nothing to preserve.
  if (citations) {
    text +=
        "- Preserve and reuse existing [#n] citations from context.\n- Every bullet must end with at least "
        "one [#n] "
        "citation.";
  }
  text += "\n\nChunk context:";
  return text;
}

// Both wordings take the same ranges and end with the same label, so a caller can switch between
// them without changing what it appends.
std::string Prompts::reduceBatch(AILanguage lang, Range topics, Range subBullets, bool isRemote) {
  return isRemote ? reduceBatchRemote(lang, topics, subBullets) : reduceBatchLocal(lang, topics, subBullets);
}

// Describes the layout in a sentence and leaves the details to the model. Topics of 3 to 5 and
// sub-bullets of 2 to 4 give "into 3–5 thematic topics" and "Provide 2–4 insightful bullet
// points".
std::string Prompts::reduceBatchRemote(AILanguage lang, Range topics, Range subBullets) {
  return instruction(lang) + "\nSynthesize the items into " + rangeText(topics) +
         " thematic topics.\nProvide " + rangeText(subBullets) +
         " insightful bullet points under each topic, reusing the existing [#n] markers where appropriate to "
         "cite "
         "the source items.\nUse a clean markdown bullet hierarchy (topic lines with \"- \", indented "
         "sub-bullets).\nFocus on meaning and relationships; avoid redundant statements.\n\nItems:";
}

// Asks for the same kind of result as the remote wording, but spells out the layout with a sample
// and explicit formatting rules. The markers in the sample, such as [#2][#5], are fixed text and
// refer to no real item.
std::string Prompts::reduceBatchLocal(AILanguage lang, Range topics, Range subBullets) {
  return instruction(lang) + "\nYou must group the provided items into " + rangeText(topics) +
         " top-level topics.\nUnder each topic, add " + rangeText(subBullets) +
         " concise sub-bullets summarising decisions, actions, or insights.\nPreserve any [#n] citation "
         "markers from "
         "the items; append them at the end of the relevant sentence or bullet.\n\nFollow this format:\n\n- "
         "Topic "
         "Title [#2]\n  - Clear sub-bullet with key detail [#2][#5]\n  - Another sub-bullet with supporting "
         "info "
         "[#6]\n- Second Topic Title\n  - Sub-bullet for this topic [#3]\n  - Additional sub-bullet "
         "[#4]\n\nFormatting rules:\n- Start each topic with \"- \" (dash + space) and a short descriptive "
         "title.\n- "
         "Indent sub-bullets with two spaces then \"- \".\n- No numbering, headings, code fences, or extra "
         "blank "
         "lines.\n- Only use the provided items below; do not invent new content.\n\nItems:";
}

// The step after reduceBatch: its input is batch summaries instead of items. The citation wording
// has no switch in either step, so [#n] markers survive only if the batch step kept them.
std::string Prompts::reduceFinal(AILanguage lang, Range topics, Range subBullets, bool isRemote) {
  return isRemote ? reduceFinalRemote(lang, topics, subBullets) : reduceFinalLocal(lang, topics, subBullets);
}

// The label says the batches are numbered, so the caller has to number them. Those numbers are
// separate from the [#n] markers, which sit inside the batch text.
std::string Prompts::reduceFinalRemote(AILanguage lang, Range topics, Range subBullets) {
  return instruction(lang) + "\nMerge the batch summaries into " + rangeText(topics) +
         " high-level topics with " + rangeText(subBullets) +
         " focused bullet points each.\nEnsure every claim references the appropriate [#n] markers already "
         "present "
         "in the batch summaries.\nAim for well-structured markdown bullets (topic line followed by indented "
         "sub-bullets) that highlight themes, decisions, and outcomes without redundancy.\n\nBatches "
         "(numbered):";
}

// The sample and the formatting rules describe the same two-space hierarchy as reduceBatchLocal;
// keep the two in step when changing the layout.
std::string Prompts::reduceFinalLocal(AILanguage lang, Range topics, Range subBullets) {
  return instruction(lang) + "\nMerge the batch summaries into " + rangeText(topics) +
         " top-level topics.\nProvide " + rangeText(subBullets) +
         " concise sub-bullets per topic that synthesise the batches while keeping [#n] citations aligned "
         "with their "
         "supporting statements.\n\nFollow this format:\n\n- Topic Title\n  - Summary bullet combining key "
         "points "
         "[#2][#5]\n  - Additional insight or decision [#4]\n- Next Topic\n  - Synthesis bullet [#1][#3]\n  "
         "- "
         "Supporting detail [#6]\n\nFormatting rules:\n- Topic lines start with \"- \" (dash + space) and a "
         "descriptive title.\n- Sub-bullets are indented with two spaces and start with \"- \".\n- Do not "
         "use "
         "numbering, headings, or code blocks.\n- Remove duplicate content but keep comprehensive coverage "
         "across "
         "batches.\n\nBatches (numbered):";
}

// The three headings are fixed English text whatever the language, and no label ends the prompt,
// so the caller has to separate its items from the last rule itself.
std::string Prompts::tagAggregate(AILanguage lang, Range subBullets) {
  // Open questions always get at least two to four sub-bullets.
  const Range openQuestions{std::max<std::int64_t>(subBullets.lower, 2),
                            std::max<std::int64_t>(subBullets.upper, 4)};
  // The caller's range is used as given for the status section, while the open questions use the
  // raised one. Sub-bullets of 1 to 2 print "1–2" under Status and "2–4" under Open Questions; 3
  // to 6 prints "3–6" in both.
  return instruction(lang) +
         "\nAggregate the items into EXACTLY three Markdown sections with hierarchical lists. The output "
         "MUST "
         "include these headings in this order:\n\n### Status\n- 3–6 top-level topics; each with " +
         rangeText(subBullets) +
         " sub-bullets (current state, decisions, outcomes).\n\n### Chronology\n- 5–7 milestones (most "
         "recent "
         "first); each may include 0–2 sub-bullets for evidence/implications. Include dates when "
         "available.\n\n### "
         "Open Questions\n- 3–6 themes; each with " +
         rangeText(openQuestions) +
         " sub-bullets (next steps, owners if stated).\n\nRules:\n- Use only Markdown lists with \"- \" and "
         "two-space indents; no numbering, no code fences.\n- Use only the provided items; avoid redundancy; "
         "synthesize across ALL items.";
}

// Three separate prompts, one for each section, instead of the single three-section prompt of
// tagAggregate.
Prompts::TagSummaryPrompts Prompts::tagSummary(AILanguage lang) {
  const std::string language = instruction(lang);
  // The texts are matched to the fields by position: status, chronology, open. All three are
  // strings, so a swapped pair would still compile.
  return TagSummaryPrompts{
      language +
          "\nProvide a succinct current status summary for this topic based on the items below.\nOutput in "
          "Markdown. Use '- ' bullets. No preface, no code fences.",
      language +
          "\nProvide 5–7 chronological milestones for this topic (most recent first).\nOutput in Markdown. "
          "Use '- ' "
          "bullets. No preface, no code fences.",
      language +
          "\nList open questions and next steps for this topic.\nOutput in Markdown. Use '- ' bullets. No "
          "preface, "
          "no code fences.",
  };
}

}  // namespace quorvel
