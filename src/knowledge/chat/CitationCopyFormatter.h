// The citation-aware text functions of copying: whether a text carries citation markers or
// citation links that a copy without citations would drop, that copy itself, and the items a
// rendered page cites through its links. The summary pane, the chat rows and the transcript copy use
// them. Stateless; the pure functions run on any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "knowledge/chat/ChatRecords.h"

namespace quorvel {

class SourcesDatabase;

class CitationCopyFormatter {
 public:
  CitationCopyFormatter() = delete;

  // One message of a transcript to copy: the user's prompt or an answer with its citations.
  struct TranscriptMessage {
    bool isUser = false;
    std::string content;
    std::vector<ChatCitation> citations;
  };

  // Markdown links labelled as a citation ("#3", "\[#3 @ 1:05\]") that point at an item or a chat
  // citation are dropped with the white space before them; then bare markers ("[#3]", "[#3 @
  // 12:40]") not directly followed by "(" with theirs; then spaces and tabs at the end of each line.
  // Lines are joined again with line feeds (a CR LF pair is one line end).
  static std::string stripCitations(std::string_view text);
  // Whether dropping the citation links and markers would change the text.
  static bool hasRemovableCitations(std::string_view text);

  // The numbers of every marker, bare or with escaped brackets; unreadable numbers are skipped.
  static std::set<std::int64_t> citedCitationNumbers(std::string_view text);
  // Every "[#n]" and "[#n @ m:ss]" of a known citation becomes a link back to its item (a timed
  // marker of a video also carries the watch page at that second), labelled "\[#n\]"; in an answer
  // that cites only one video, bare times "[m:ss]" and ranges link to that video at their start.
  static std::string linkifyCitations(std::string_view text, const std::vector<ChatCitation>& citations);
  // "## Prompt" and "## Response" sections, prompts after the first set off by "---"; answers keep
  // their markers, become links, or lose them.
  static std::string buildTranscriptMarkdown(const std::vector<TranscriptMessage>& messages,
                                             bool includeCitations, bool linkifyCitationLinks);

  // The items a rendered page cites: first the ids of chat citation links in order of first
  // appearance, then those of the page's other links that name an item (encoded select-item links
  // without a read, file, Mail and web links looked up in the database one after the other), each
  // id once. Runs wherever it is awaited; the caller keeps it off the main queue.
  static asio::awaitable<std::vector<std::int64_t>> citedItemIds(std::string linkifiedMarkdown,
                                                                 SourcesDatabase& database);
};

}  // namespace quorvel
