#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/chat/WebChatAPIRecords.h"
#include "web/chat/WebChatStreamHub.h"

namespace quorvel {

struct ChatCitation;

// Chat on the web: the event-stream wire form, the chat records' names and the rewriting of stored
// answers' citations into links of the web interface.
struct WebChatWire {
  // One event block, every line ended by LF: "id: " and the id, "event: " and the name, one
  // "data: " line per line of the data (empty pieces kept; "data: {}" for no data), an empty line.
  static std::string encodeSSEEvent(const WebChatSSEEvent& event);
  // The start of every event stream's body (a client reconnects after 1000 ms) and the comment
  // its keep-alive sends every kSSEKeepAliveInterval.
  static constexpr std::string_view kSSERetryPreamble = "retry: 1000\n\n";
  static constexpr std::string_view kSSEKeepAliveComment = ": ping\n\n";
  static constexpr std::chrono::seconds kSSEKeepAliveInterval{15};

  using APIChatSessionSummary = web_api::APIChatSessionSummary;
  using APIChatSessionDetail = web_api::APIChatSessionDetail;
  using APIChatSessionsResponse = web_api::APIChatSessionsResponse;
  using APIChatSessionDetailResponse = web_api::APIChatSessionDetailResponse;
  using APIChatMessage = web_api::APIChatMessage;
  using APIChatCreateSessionRequest = web_api::APIChatCreateSessionRequest;
  using APIChatCreateSessionResponse = web_api::APIChatCreateSessionResponse;
  using APIChatSendMessageRequest = web_api::APIChatSendMessageRequest;
  using APIChatSendMessageResponse = web_api::APIChatSendMessageResponse;
  using APIChatSendStreamResponse = web_api::APIChatSendStreamResponse;

  // Item id → the item's UUID, for the ids that have one.
  using StableUUIDByItemId = std::map<std::int64_t, std::string>;
  // Citation number → citation; of two with one number, the later in the list.
  using CitationByIndex = std::map<std::int64_t, ChatCitation>;

  // The stored model id trimmed: the catalogue's identifier for a stored form it knows (older forms
  // included), else the text itself; the default chat model's identifier when blank or absent.
  static std::string historicalChatModelIdentifier(const std::optional<std::string>& storedModelId);
  // "2025-01-31T08:15:04Z": UTC, whole seconds.
  static std::string chatAPITime(double secondsSince1970);

  // Stored chat data read leniently: "", "[]", broken JSON or the wrong shape give an empty list;
  // at most maxCount entries, the first ones.
  static std::vector<ChatCitation> decodeChatCitationsJSON(std::string_view json, std::size_t maxCount);
  // Integers of a JSON array: exact integers, other finite numbers in range truncated, strings that
  // read (trimmed) as decimal integers; everything else skipped.
  static std::vector<std::int64_t> decodeIntArrayJSON(std::string_view json, std::size_t maxCount);

  // The item ids of every chat citation link in the text, in text order, repeats kept.
  static std::vector<std::int64_t> extractChatCitationItemIds(std::string_view text);
  // Every chat citation link (with its query) whose item has a UUID becomes "/item/<uuid>"; written
  // in angle brackets, the brackets go too. Other links stay as written.
  static std::string rewriteChatCitationLinksToWeb(std::string_view text,
                                                   const StableUUIDByItemId& stableUUIDByItemId);
  // The timestamped markers, then the simple ones, linked to the web.
  static std::string linkifyChatCitationMarkersToWeb(std::string_view text,
                                                     const std::vector<ChatCitation>& citations,
                                                     const StableUUIDByItemId& stableUUIDByItemId);
  // "[#n @ m:ss]" to the video at that second when the citation has a video id and the time reads,
  // else to the item page; the link text is the marker with escaped brackets and one blank on each
  // side of "@". Escaped markers, reference definitions and markers already linked stay.
  static std::string linkifyChatTimestampedCitationMarkersToWeb(std::string_view text,
                                                                const CitationByIndex& citationByIndex,
                                                                const StableUUIDByItemId& stableUUIDByItemId);
  // "[#n]" to the item page of citation n.
  static std::string linkifyChatSimpleCitationMarkersToWeb(std::string_view text,
                                                           const CitationByIndex& citationByIndex,
                                                           const StableUUIDByItemId& stableUUIDByItemId);
};

}  // namespace quorvel
