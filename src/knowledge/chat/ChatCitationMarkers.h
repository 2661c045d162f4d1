// The citation markers of chat answers as text: rewriting an answer's context-local numbers into
// session numbers, telling which numbers and items an answer cites, turning the citation links of
// answers stored by earlier versions back into plain markers, and rebuilding a session's numbering
// from its stored answers. Canonical markers are "[#n]" and "[#n @ 12:34]". Every function is pure
// apart from its warnings; the chat controller calls them.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/chat/ChatRecords.h"

namespace quorvel {

class LogManager;
class Regex;

class ChatCitationMarkers {
 public:
  ChatCitationMarkers() = delete;

  // Context-local citation number to session number.
  using NumberMap = std::map<std::int64_t, std::int64_t>;

  // Markers inside fenced code blocks, inline code spans and the "#" run that opens a heading are
  // never read as citations, by the two rewrites and by citedCitationIndices alike: "## 1. Overview"
  // and `arr[1]` are not markers.

  // "[#3 @ 12:34]", "[3@12:34]", "#3 @ 12:34" and "3 @ 12:34" of a mapped number become
  // "[#<mapped> @ 12:34]"; everything else stays.
  static std::string rewriteTimestampedCitationNumbers(std::string_view text, const NumberMap& numbers);
  // "[#n]", "#n" and "[n]" of a mapped number become "[#<mapped>]", except a bracketed form that
  // opens a link ("](") or a link reference definition ("]:").
  static std::string rewriteSimpleCitationNumbers(std::string_view text, const NumberMap& numbers);

  // The first citation of every index, by index ascending; a dropped one naming another item is
  // logged.
  static std::vector<ChatCitation> dedupeCitationsByIndex(const std::vector<ChatCitation>& citations,
                                                          LogManager& logger);
  // The numbers the text's canonical markers cite.
  static std::set<std::int64_t> citedCitationIndices(std::string_view text);
  // The items of the cited citations, each once, in ascending index order.
  static std::vector<std::int64_t> citedItemIds(std::string_view text,
                                                const std::vector<ChatCitation>& citations);

  // Citation links and YouTube timestamp links of earlier versions turned into canonical markers.
  static std::string normalizeLegacyAssistantMarkdown(std::string_view text);
  // The citations (index, item, empty title) named by earlier citation links, by index ascending.
  static std::vector<ChatCitation> citationsFromLegacyLinkifiedAssistantText(std::string_view text,
                                                                             LogManager& logger);
  // From the assistant turns' stored citations, else from the citation links in their texts. The
  // first number of an item and the first item of a number win; conflicts are logged.
  static std::map<std::int64_t, std::int64_t> reconstructCitationNumbers(const std::vector<ChatTurn>& turns,
                                                                         LogManager& logger);

  // Compiled once per process on first use; nothing when a pattern cannot be compiled.
  static const Regex* legacyCitationLinkRegex();
  static const Regex* legacyYouTubeTimestampCitationLinkRegex();
  static const Regex* legacyYouTubeBareTimestampLinkRegex();

  // The start of a YouTube watch-page address as a pattern: scheme, host with its dots escaped,
  // "/watch" and a literal "?".
  static std::string youTubeWatchAddressPattern();
};

}  // namespace quorvel
