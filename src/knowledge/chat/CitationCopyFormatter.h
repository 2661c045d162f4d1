// The citation-aware text functions of copying: whether a text carries citation markers or
// citation links that a copy without citations would drop, that copy itself, and the items a
// rendered page cites through its links. The summary pane, the chat rows and the transcript copy use
// them. Stateless; the pure functions run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace quorvel {

class SourcesDatabase;

class CitationCopyFormatter {
 public:
  CitationCopyFormatter() = delete;

  // Markdown links labelled as a citation ("#3", "\[#3 @ 1:05\]") that point at an item or a chat
  // citation are dropped with the white space before them; then bare markers ("[#3]", "[#3 @
  // 12:40]") not directly followed by "(" with theirs; then spaces and tabs at the end of each line.
  // Lines are joined again with line feeds (a CR LF pair is one line end).
  static std::string stripCitations(std::string_view text);
  // Whether dropping the citation links and markers would change the text.
  static bool hasRemovableCitations(std::string_view text);

  // The items a rendered page cites: first the ids of chat citation links in order of first
  // appearance, then those of the page's other links that name an item (encoded select-item links
  // without a read, file, Mail and web links looked up in the database one after the other), each
  // id once. Runs wherever it is awaited; the caller keeps it off the main queue.
  static asio::awaitable<std::vector<std::int64_t>> citedItemIds(std::string linkifiedMarkdown,
                                                                 SourcesDatabase& database);
};

}  // namespace quorvel
