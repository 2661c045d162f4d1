// The JSON records of the chat API of the browser interface: the session list, one session with its
// messages, creating a session and sending a message. Written records never leave a member out;
// the server names them WebServer::APIChat... .
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::web_api {

// One session in the list; the single-session answer uses the same members.
struct APIChatSessionSummary {
  std::int64_t id = 0;
  std::string title;
  std::string modelId;
  std::string contextType;
  std::string createdAt;  // ISO 8601, UTC, to the second
  std::string updatedAt;
  std::int64_t messageCount = 0;
  // The whole content of the earliest message, whatever its role; empty without messages.
  std::string firstMessagePreview;

  nlohmann::json toJSON() const;
  bool operator==(const APIChatSessionSummary&) const = default;
};
using APIChatSessionDetail = APIChatSessionSummary;

struct APIChatSessionsResponse {
  std::vector<APIChatSessionSummary> sessions;
  std::int64_t page = 1;
  std::int64_t pageSize = 50;
  std::int64_t totalSessions = 0;
  std::int64_t totalPages = 1;

  nlohmann::json toJSON() const;
};

struct APIChatMessage {
  std::int64_t id = 0;
  std::string role;
  std::string content;  // with its citations as web links
  std::string createdAt;

  nlohmann::json toJSON() const;
  bool operator==(const APIChatMessage&) const = default;
};

struct APIChatSessionDetailResponse {
  APIChatSessionDetail session;
  std::vector<APIChatMessage> messages;

  nlohmann::json toJSON() const;
};

// The optional body of a create request; each member may be missing or null.
struct APIChatCreateSessionRequest {
  std::optional<std::string> source;
  std::optional<std::string> itemStableUUID;

  static APIChatCreateSessionRequest fromJSON(const nlohmann::json& value);
  bool operator==(const APIChatCreateSessionRequest&) const = default;
};

struct APIChatCreateSessionResponse {
  bool ok = true;
  std::int64_t sessionId = 0;

  nlohmann::json toJSON() const;
};

struct APIChatSendMessageRequest {
  std::string text;

  static APIChatSendMessageRequest fromJSON(const nlohmann::json& value);
  bool operator==(const APIChatSendMessageRequest&) const = default;
};

struct APIChatSendMessageResponse {
  bool ok = true;
  std::string response;
  std::vector<std::int64_t> citedItemIds;

  nlohmann::json toJSON() const;
};

struct APIChatSendStreamResponse {
  bool ok = true;
  std::string jobId;

  nlohmann::json toJSON() const;
};

}  // namespace quorvel::web_api
