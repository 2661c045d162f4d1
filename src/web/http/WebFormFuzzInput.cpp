/*
 * Passes one input through the web readers and reports the first broken promise as a short
 * message, after which the remaining checks are not run. The form, cookie, token, number and route
 * readers get a copy cut to a prefix, while the JSON readers get the whole input. Where a result
 * is cast to void, the reader only has to return. No exception is caught here, so one that leaves
 * a reader also leaves checkWebFormInput.
 */
#include "web/http/WebFormFuzzInput.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "core/text/TextUtils.h"
#include "knowledge/chat/ChatRecords.h"
#include "web/api/WebAPIRecords.h"
#include "web/chat/WebChatAPIRecords.h"
#include "web/http/HTTPRequest.h"
#include "web/http/WebJson.h"
#include "web/server/WebServer.h"

namespace quorvel {

namespace {

// What the readers that take whole texts see of the input; they are linear, so a prefix suffices.
constexpr std::size_t kWebFormFuzzTextPrefix = 16384;
// Given to both list decoders and compared with what they return: eight entries pass, a ninth is a
// failure.
constexpr std::size_t kWebFormFuzzListCount = 8;

// The accepted shape, written out apart from the parser so that the two can be compared: "+7" and
// "-5" pass, "7 " and "+" do not. The sign of the number is the caller's own test.
bool isWebFormFuzzInteger(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  // Emptiness is tested after the sign is gone, because all_of is true for an empty range and
  // would let a lone "-" pass.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Turns a route reader's answer into a failure message that opens with the route's name; none
// means that nothing is wrong.
std::optional<std::string> checkTwoPieces(const std::optional<std::pair<std::string, std::string>>& pieces,
                                          std::string_view route) {
  // A path the reader refused is a proper outcome, not a failure.
  if (!pieces) return std::nullopt;
  if (pieces->first.empty() || pieces->second.empty()) return std::string(route) + " gave an empty piece";
  if (pieces->first.find('/') != std::string::npos || pieces->second.find('/') != std::string::npos)
    return std::string(route) + " gave a piece holding \"/\"";
  return std::nullopt;
}

// Refused text is dropped like an accepted record. readWebJSONRecord turns strictjson::Unreadable
// and the JSON library's exceptions into an empty result, so an exception of another type still
// gets out.
template <typename Record>
void readWebFormFuzzRecord(std::string_view body) {
  (void)readWebJSONRecord<Record>(body);
}

}  // namespace

std::optional<std::string> checkWebFormInput(std::string_view input) {
  // The cut counts bytes and can split a UTF-8 character, so text may be ill-formed even when
  // input is not.
  const std::string text(input.substr(0, kWebFormFuzzTextPrefix));

  const std::map<std::string, std::string> form = WebServer::parseFormURLEncoded(text);
  // Checked on the same cut copy the parser got. An empty map passes for every text, since valid
  // text may hold no named field.
  if (!form.empty() && !isValidUtf8(text)) return "a form read from text that is not UTF-8";
  for (const auto& [name, value] : form) {
    if (name.empty()) return "a form field without a name";
  }

  HTTPRequest request;
  request.headers["cookie"] = text;
  request.headers["authorization"] = text;
  (void)request.cookies();
  if (const std::optional<std::string> token = request.bearerToken()) {
    // The token must equal its own trimmed form, so a space left at either end is reported.
    if (asciiTrimmedView(*token) != *token) return "an untrimmed bearer token";
  }

  readWebFormFuzzRecord<WebServer::LoginRequest>(input);
  readWebFormFuzzRecord<web_api::APIItemStarRequest>(input);
  readWebFormFuzzRecord<web_api::APIClipRequest>(input);
  readWebFormFuzzRecord<web_api::APIChatCreateSessionRequest>(input);
  readWebFormFuzzRecord<web_api::APIChatSendMessageRequest>(input);
  if (WebServer::decodeChatCitationsJSON(input, kWebFormFuzzListCount).size() > kWebFormFuzzListCount)
    return "more citations than asked for";
  if (WebServer::decodeIntArrayJSON(input, kWebFormFuzzListCount).size() > kWebFormFuzzListCount)
    return "more integers than asked for";
  (void)WebServer::extractChatCitationItemIds(text);

  if (const std::optional<std::int64_t> id = WebServer::parsePositiveInteger(text)) {
    if (*id <= 0) return "a positive integer at or below 0";
    // The text is compared untrimmed: " 7" read as 7 would be reported, because a space is not a
    // digit.
    if (!isWebFormFuzzInteger(text)) return "a positive integer read from " + text;
  }
  (void)WebServer::parseQueryInteger(text);
  (void)WebServer::parseBoolean(text);

  // The bare text tries paths that mostly lack the session prefix; the second form gets past that
  // prefix to the id and sub-route. The item and digest checks put their own prefix before both.
  for (const std::string& path : {text, "/api/chat/sessions/" + text}) {
    if (const auto session = WebServer::parseChatSessionSubroute(path)) {
      if (session->first <= 0) return "a chat session id at or below 0";
      // An empty second piece is allowed, as it stands for a path with the id alone, so
      // checkTwoPieces would be too strict here.
      if (session->second.find('/') != std::string::npos) return "a chat sub-route holding \"/\"";
    }
    if (auto failure = checkTwoPieces(WebServer::parseStableUUIDSubroute("/api/items/", "/api/items/" + path),
                                      "the item route"))
      return failure;
    if (auto failure = checkTwoPieces(WebServer::parseDaypartSummaryRoute("/api/summaries/daypart/" + path),
                                      "the digest route"))
      return failure;
    if (const auto component = WebServer::pathComponent("/api/items/", "/api/items/" + path)) {
      if (component->empty() || component->find('/') != std::string::npos)
        return "a path component holding \"/\"";
    }
  }
  return std::nullopt;
}

}  // namespace quorvel
