// Chat answers for the web: the engine's citation links and markers, which only the desktop can
// follow, rewritten into links to item pages and video time stamps; the lenient readers of stored
// chat data; the chat API's records, times and model identifiers.
#include "web/server/WebServer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <unicode/unistr.h>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/json/JsonCoding.h"
#include "core/json/StrictJson.h"
#include "core/models/RemoteModelOption.h"
#include "core/net/CanonicalURL.h"
#include "core/net/Url.h"
#include "core/net/YouTubeTimestampLinker.h"
#include "core/text/IcuText.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "knowledge/chat/ChatRecords.h"
#include "platform/JsonNesting.h"
#include "web/http/WebJson.h"

namespace quorvel {

namespace {

using nlohmann::json;

const Regex& chatCitationLinkIdPattern() {
  // Compiled once, on first use, and shared by all later calls. Group 0 in the match's groups is
  // the first capture, here the item id, and not the whole match. The scan that lists ids uses
  // this form without the query, because "citation/7?t=3" and "citation/7" both yield 7.
  static const Regex pattern(R"(quorvel-chat-citation://citation/(\d+))");
  return pattern;
}

const Regex& chatCitationLinkRewritePattern() {
  static const Regex pattern(R"(quorvel-chat-citation://citation/(\d+)(\?[^\s)>"]*)?)");
  return pattern;
}

const Regex& chatTimestampedMarkerPattern() {
  // The lookbehind refuses a marker whose "[" is escaped with a backslash. The lookahead refuses
  // one followed by ":" (blanks allowed between), which reads as a reference definition, or
  // directly by "(", which is already a link. The time needs two digits after each colon: "1:05"
  // and "1:02:03" match, "1:5" does not.
  static const Regex pattern(R"((?<!\\)\[#(\d+)\s*@\s*([0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)\](?!\s*:|\())");
  return pattern;
}

const Regex& chatSimpleMarkerPattern() {
  // The guards are those of the timestamped pattern and have to stay in step with it. "]" must
  // follow the digits directly, so "[#2 @ 1:05]" is no match here, even when the timestamped pass
  // left it unlinked.
  static const Regex pattern(R"((?<!\\)\[#(\d+)\](?!\s*:|\())");
  return pattern;
}

// A capture of ASCII digits within 64 bits; \d also takes other scripts' digits, which count as no
// number, and so does a capture too long for the range.
std::optional<std::int64_t> chatCapturedNumber(const std::optional<std::string>& capture) {
  if (!capture) return std::nullopt;
  return signedDecimalInteger(*capture);
}

// Replaces matches in a UTF-16 copy of the text, written out first to last: replacing each in place
// from the last one back would move the rest of the text at every match. replace answers the range
// to replace (which may reach past the match by the angle brackets around it, never into another
// match) and its text, or nothing to keep the match; it sees the text as it was. The text comes back
// byte for byte when nothing was replaced.
template <class Replace>
std::string replaceChatMatches(std::string_view text, const Regex& pattern, Replace replace) {
  const std::vector<Regex::Match> matches = pattern.allMatches(text);
  if (matches.empty()) return std::string(text);
  // Match positions count UTF-16 units, so the cutting is done on a UTF-16 copy; applied to the
  // UTF-8 bytes, the same offsets would be wrong after the first non-ASCII character.
  const icu::UnicodeString original = toUnicode(text);
  icu::UnicodeString buffer;
  // The offset in the original up to which text has been written out, or skipped because it was
  // replaced.
  std::int32_t copied = 0;
  bool changed = false;
  for (const Regex::Match& match : matches) {
    std::int32_t start = match.utf16Start;
    std::int32_t end = match.utf16Start + match.utf16Length;
    // start and end go in as the match's own range and come back as the range to cut, since
    // replace takes them by reference.
    const std::optional<std::string> replacement = replace(match, original, start, end);
    // A kept match needs no copying here: copied stays where it was, so the next gap or the tail
    // carries the match along.
    if (!replacement) continue;
    // Writes the gap before the replaced range. With ranges 10 to 20 and 30 to 35, the first round
    // appends units 0 to 10 and the second 20 to 30. A start below copied would make the length
    // negative, which is why replaced ranges must come in order and not overlap.
    buffer.append(original, copied, start - copied);
    buffer.append(toUnicode(*replacement));
    copied = end;
    changed = true;
  }
  if (!changed) return std::string(text);
  // The tail after the last replaced range, including matches that were kept there.
  buffer.append(original, copied, original.length() - copied);
  return toUtf8(buffer);
}

std::string chatPlainDecimal(std::int64_t value) { return std::to_string(value); }

}  // namespace

// ---- records ----

json web_api::APIChatSessionSummary::toJSON() const {
  // nlohmann reads a braced list as an object only while each inner list is a pair that starts
  // with a string; an entry of another shape would turn the whole value into an array. The default
  // object type sorts its keys, so the order written here does not reach the output.
  return {{"id", id},
          {"title", title},
          {"modelId", modelId},
          {"contextType", contextType},
          {"createdAt", createdAt},
          {"updatedAt", updatedAt},
          {"messageCount", messageCount},
          {"firstMessagePreview", firstMessagePreview}};
}

json web_api::APIChatSessionsResponse::toJSON() const {
  return {{"sessions", webJSONValue(sessions)},
          {"page", page},
          {"pageSize", pageSize},
          {"totalSessions", totalSessions},
          {"totalPages", totalPages}};
}

json web_api::APIChatMessage::toJSON() const {
  return {{"id", id}, {"role", role}, {"content", content}, {"createdAt", createdAt}};
}

json web_api::APIChatSessionDetailResponse::toJSON() const {
  return {{"session", session.toJSON()}, {"messages", webJSONValue(messages)}};
}

web_api::APIChatCreateSessionRequest web_api::APIChatCreateSessionRequest::fromJSON(const json& value) {
  // The two values fill the request by position and have the same type, so swapping them would
  // still compile and silently exchange the fields.
  return {strictjson::optionalText(value, "source"), strictjson::optionalText(value, "itemStableUUID")};
}

json web_api::APIChatCreateSessionResponse::toJSON() const { return {{"ok", ok}, {"sessionId", sessionId}}; }

web_api::APIChatSendMessageRequest web_api::APIChatSendMessageRequest::fromJSON(const json& value) {
  return {strictjson::requiredText(value, "text")};
}

json web_api::APIChatSendMessageResponse::toJSON() const {
  return {{"ok", ok}, {"response", response}, {"citedItemIds", citedItemIds}};
}

json web_api::APIChatSendStreamResponse::toJSON() const { return {{"ok", ok}, {"jobId", jobId}}; }

// ---- times and model identifiers ----

std::string WebChatWire::chatAPITime(double secondsSince1970) {
  using namespace std::chrono;
  // Stored times are whole seconds; a value no clock can hold is shown as the epoch, not a crash.
  constexpr double kLimit = 1e11;
  // The finite test comes before the clamp because NaN has no order and std::clamp cannot bring it
  // into a range. NaN and both infinities become 0, which is shown as "1970-01-01T00:00:00Z".
  const double seconds = std::isfinite(secondsSince1970) ? std::clamp(secondsSince1970, -kLimit, kLimit) : 0;
  const auto time =
      system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(seconds)));
  return formatInternetDateTime(time);
}

std::string WebChatWire::historicalChatModelIdentifier(const std::optional<std::string>& storedModelId) {
  // An absent id becomes empty text, so absent, empty and blank ids all take the default branch
  // below.
  const std::string trimmed = storedModelId ? trimWhitespaceAndNewlines(*storedModelId) : std::string();
  if (trimmed.empty()) return RemoteModelOption::defaultOption(RemoteModelSelection::manual).identifier();
  if (const auto option = RemoteModelOption::option(trimmed)) return option->identifier();
  return trimmed;
}

// ---- lenient readers ----

std::vector<ChatCitation> WebChatWire::decodeChatCitationsJSON(std::string_view text, std::size_t maxCount) {
  const std::string trimmed = trimWhitespaceAndNewlines(text);
  if (trimmed.empty() || trimmed == "[]") return {};
  std::vector<ChatCitation> citations;
  try {
    // An exception from the decoder loses the list as a whole; entries read before the failure are
    // not returned.
    citations = JsonDecoder::decode<std::vector<ChatCitation>>(trimmed);
  } catch (...) {
    return {};
  }
  // The cut comes after the full decode, so a decoding failure beyond the first maxCount entries
  // still empties the result.
  if (citations.size() > maxCount) citations.resize(maxCount);
  return citations;
}

std::vector<std::int64_t> WebChatWire::decodeIntArrayJSON(std::string_view text, std::size_t maxCount) {
  const std::string trimmed = trimWhitespaceAndNewlines(text);
  if (trimmed.empty() || trimmed == "[]") return {};
  const json value = platform::parseBoundedJson(trimmed);
  if (!value.is_array()) return {};
  std::vector<std::int64_t> numbers;
  // Needed because the loop tests the count only after adding: without this line a limit of 0
  // would still let one number through.
  if (maxCount == 0) return numbers;
  // 2^63: the first double past the range; -2^63 itself is in it.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  for (const json& element : value) {
    // This is true for signed and unsigned values alike. The parser stores non-negative integers
    // as unsigned, so the unsigned case has to be split off to catch values above the signed
    // range.
    if (element.is_number_integer()) {
      if (element.is_number_unsigned()) {
        const auto unsignedValue = element.get<std::uint64_t>();
        // 9223372036854775807 is kept and 9223372036854775808 is skipped; the cast would otherwise
        // turn the latter into a negative id.
        if (unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          numbers.push_back(static_cast<std::int64_t>(unsignedValue));
      } else {
        numbers.push_back(element.get<std::int64_t>());
      }
    } else if (element.is_number_float()) {
      const double number = element.get<double>();
      // Converting a double outside the target range is undefined behaviour, so the range is
      // tested first. The upper test is strict because 2^63 no longer fits. 2.9 gives 2, -2.9
      // gives -2, and 1e300 is skipped.
      if (std::isfinite(number) && number >= -kTwoTo63 && number < kTwoTo63)
        numbers.push_back(static_cast<std::int64_t>(std::trunc(number)));
    } else if (element.is_string()) {
      if (const auto parsed = signedDecimalInteger(trimWhitespaceAndNewlines(element.get<std::string>())))
        numbers.push_back(*parsed);
    }
    // The limit counts accepted numbers, not elements: [null, 7, 8] with a limit of 1 gives [7].
    if (numbers.size() >= maxCount) break;
  }
  return numbers;
}

// ---- links and markers ----

std::vector<std::int64_t> WebChatWire::extractChatCitationItemIds(std::string_view text) {
  std::vector<std::int64_t> ids;
  if (text.empty()) return ids;
  for (const Regex::Match& match : chatCitationLinkIdPattern().allMatches(text)) {
    // An id that does not read as a 64-bit number is left out, while the links after it are still
    // collected.
    if (const auto id = chatCapturedNumber(match.groups.at(0))) ids.push_back(*id);
  }
  return ids;
}

std::string WebChatWire::rewriteChatCitationLinksToWeb(std::string_view text,
                                                       const StableUUIDByItemId& stableUUIDByItemId) {
  if (text.empty()) return std::string(text);
  return replaceChatMatches(text, chatCitationLinkRewritePattern(),
                            [&](const Regex::Match& match, const icu::UnicodeString& buffer,
                                std::int32_t& start, std::int32_t& end) -> std::optional<std::string> {
                              const auto id = chatCapturedNumber(match.groups.at(0));
                              if (!id) return std::nullopt;
                              const auto uuid = stableUUIDByItemId.find(*id);
                              // Without a UUID there is no page to point to, so the link stays
                              // exactly as it was, query and brackets included.
                              if (uuid == stableUUIDByItemId.end()) return std::nullopt;
                              // A destination written in angle brackets goes with its brackets.
                              if (start > 0 && end < buffer.length() && buffer.charAt(start - 1) == u'<' &&
                                  buffer.charAt(end) == u'>') {
                                --start;
                                ++end;
                              }
                              return "/item/" + uuid->second;
                            });
}

std::string WebChatWire::linkifyChatCitationMarkersToWeb(std::string_view text,
                                                         const std::vector<ChatCitation>& citations,
                                                         const StableUUIDByItemId& stableUUIDByItemId) {
  if (text.empty() || citations.empty()) return std::string(text);
  CitationByIndex citationByIndex;
  // Both passes look citations up by the number shown in the marker, not by their position in the
  // list.
  for (const ChatCitation& citation : citations) citationByIndex.insert_or_assign(citation.index, citation);
  // Timestamped first: its links write the marker's brackets escaped, so the simple pass cannot
  // take the marker again.
  const std::string timestamped =
      linkifyChatTimestampedCitationMarkersToWeb(text, citationByIndex, stableUUIDByItemId);
  // Works on the first pass's output. For citation 2 with a video and an item page, "[#2 @ 1:05],
  // [#2]" arrives here with its first marker already a video link, and only "[#2]" is still to be
  // linked.
  return linkifyChatSimpleCitationMarkersToWeb(timestamped, citationByIndex, stableUUIDByItemId);
}

std::string WebChatWire::linkifyChatTimestampedCitationMarkersToWeb(
    std::string_view text, const CitationByIndex& citationByIndex,
    const StableUUIDByItemId& stableUUIDByItemId) {
  if (text.empty() || citationByIndex.empty()) return std::string(text);
  return replaceChatMatches(
      text, chatTimestampedMarkerPattern(),
      [&](const Regex::Match& match, const icu::UnicodeString&, std::int32_t&,
          std::int32_t&) -> std::optional<std::string> {
        // Group 0 is the citation number and group 1 the time as written.
        if (match.groups.size() < 2 || !match.groups[1]) return std::nullopt;
        const auto number = chatCapturedNumber(match.groups[0]);
        if (!number) return std::nullopt;
        const auto citation = citationByIndex.find(*number);
        if (citation == citationByIndex.end()) return std::nullopt;
        const std::string& time = *match.groups[1];

        std::string target;
        const std::optional<std::string>& videoId = citation->second.videoId;
        const auto seconds = YouTubeTimestampLinker::seconds(time);
        // The video link needs a non-empty id and a readable time; if either is missing, the
        // marker falls back to the citation's item page.
        if (videoId && !videoId->empty() && seconds) {
          // The id is percent-encoded so that a character such as "&" in it cannot start another
          // query parameter. "1:05" ends up as "&t=65s".
          target = std::string(CanonicalURL::kYouTubeWatchPrefix) + percentEncodedQueryItemPart(*videoId) +
                   "&t=" + chatPlainDecimal(*seconds) + "s";
        } else if (const auto uuid = stableUUIDByItemId.find(citation->second.itemId);
                   uuid != stableUUIDByItemId.end()) {
          target = "/item/" + uuid->second;
        } else {
          // With neither a video position nor an item page the marker stays plain text, since a
          // link would lead nowhere.
          return std::nullopt;
        }
        // The number is printed from its parsed value and the time as it was written: "[#07@1:05]"
        // shows "#7 @ 1:05". The escaped brackets also keep a repeated run over the result from
        // linking the marker a second time.
        return "[\\[#" + chatPlainDecimal(*number) + " @ " + time + "\\]](" + target + ")";
      });
}

std::string WebChatWire::linkifyChatSimpleCitationMarkersToWeb(std::string_view text,
                                                               const CitationByIndex& citationByIndex,
                                                               const StableUUIDByItemId& stableUUIDByItemId) {
  if (text.empty() || citationByIndex.empty()) return std::string(text);
  return replaceChatMatches(text, chatSimpleMarkerPattern(),
                            [&](const Regex::Match& match, const icu::UnicodeString&, std::int32_t&,
                                std::int32_t&) -> std::optional<std::string> {
                              if (match.groups.empty()) return std::nullopt;
                              const auto number = chatCapturedNumber(match.groups[0]);
                              if (!number) return std::nullopt;
                              const auto citation = citationByIndex.find(*number);
                              if (citation == citationByIndex.end()) return std::nullopt;
                              // Only the item page counts here: a citation with a video id but no
                              // item UUID stays unlinked in this form, though its timestamped form
                              // may link to the video.
                              const auto uuid = stableUUIDByItemId.find(citation->second.itemId);
                              if (uuid == stableUUIDByItemId.end()) return std::nullopt;
                              return "[\\[#" + chatPlainDecimal(*number) + "\\]](/item/" + uuid->second + ")";
                            });
}

}  // namespace quorvel
