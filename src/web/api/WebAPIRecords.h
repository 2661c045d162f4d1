// Folder web/api/: the JSON API's handlers (items, timeline, search, summaries, clips, content and original
// files) and the records they answer with. It may include the other web/ folders, the stores, search, clips
// and the knowledge services.
#pragma once

// The JSON records of the web API, apart from the server that answers them: the server names each
// as WebServer::<record>.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sources/clips/WebServerClipper.h"

namespace quorvel {
class WebJSONWriter;
}

namespace quorvel::web_api {

// The JSON of every answer and request body. toJSON() leaves out an optional member without a
// value (never null); fromJSON() reads with the strict rules of web/http/WebJson.h and throws
// strictjson::Unreadable. Wire order is the sorted one whatever the declaration order.

// The body of every JSON error answer.
struct APIErrorResponse {
  std::string error;

  nlohmann::json toJSON() const;
  static APIErrorResponse fromJSON(const nlohmann::json& value);
  bool operator==(const APIErrorResponse&) const = default;
};

// One source of the current Set; the sources answer is a bare array of these.
struct APISource {
  std::int64_t id = 0;
  std::string type;
  std::string sourceNamespace;  // written "namespace"
  std::string displayName;
  bool isActive = false;

  nlohmann::json toJSON() const;
  bool operator==(const APISource&) const = default;
};

struct APITimelineItem {
  std::string stableUUID;
  std::int64_t itemId = 0;
  std::string title;
  std::string modifiedAt;  // ISO 8601, UTC, to the second
  std::string time;        // time of day in the user's format
  std::optional<std::string> sourceType;
  std::optional<std::string> sourceNamespace;
  std::optional<std::string> url;
  std::optional<std::string> displayName;
  bool isStarred = false;
  bool hasSummary = false;
  std::optional<std::string> summary;
  std::optional<double> summaryConfidence;
  std::optional<double> relevanceScore;
  std::optional<std::int64_t> searchRank;

  nlohmann::json toJSON() const;
  static APITimelineItem fromJSON(const nlohmann::json& value);
  // The text of toJSON() written straight out, for the pages the API serves.
  void writeJSON(WebJSONWriter& writer) const;
  bool operator==(const APITimelineItem&) const = default;
};

struct APITimelineDaypart {
  std::string title;
  std::string range;  // the hour span as display text
  std::int64_t startHour = 0;
  std::int64_t endHour = 0;
  std::vector<APITimelineItem> items;

  nlohmann::json toJSON() const;
  static APITimelineDaypart fromJSON(const nlohmann::json& value);
  void writeJSON(WebJSONWriter& writer) const;
  bool operator==(const APITimelineDaypart&) const = default;
};

struct APITimelineDay {
  std::string dayKey;  // "yyyy-MM-dd"
  std::string title;
  std::vector<APITimelineDaypart> parts;

  nlohmann::json toJSON() const;
  static APITimelineDay fromJSON(const nlohmann::json& value);
  void writeJSON(WebJSONWriter& writer) const;
  bool operator==(const APITimelineDay&) const = default;
};

// One page of the items or the search answer, grouped by day; the scope members only for search.
struct APITimelineResponse {
  std::vector<APITimelineDay> days;
  std::int64_t page = 1;
  std::int64_t pageSize = 0;
  std::int64_t totalItems = 0;
  std::int64_t totalPages = 1;
  std::optional<std::string> requestedScope;
  std::optional<std::string> effectiveScope;
  std::optional<std::string> autoRouteReason;
  std::optional<std::string> fallbackReason;

  nlohmann::json toJSON() const;
  static APITimelineResponse fromJSON(const nlohmann::json& value);
  void writeJSON(WebJSONWriter& writer) const;
  bool operator==(const APITimelineResponse&) const = default;
};

// One item's detail, read back by the item page.
struct APIItemResponse {
  std::string stableUUID;
  std::int64_t itemId = 0;
  std::string title;
  std::string content;
  std::string modifiedAt;
  std::optional<std::string> sourceType;
  std::optional<std::string> sourceNamespace;
  std::optional<std::string> url;
  std::optional<std::string> openOriginalURL;
  bool isStarred = false;
  std::vector<std::string> tags;
  std::optional<std::string> summary;
  std::optional<double> summaryConfidence;

  nlohmann::json toJSON() const;
  static APIItemResponse fromJSON(const nlohmann::json& value);
  bool operator==(const APIItemResponse&) const = default;
};

// The optional body of a star change; no "starred" leaves the wish to the query.
struct APIItemStarRequest {
  std::optional<bool> starred;

  static APIItemStarRequest fromJSON(const nlohmann::json& value);
  bool operator==(const APIItemStarRequest&) const = default;
};

struct APIItemStarResponse {
  std::string stableUUID;
  std::int64_t itemId = 0;
  bool isStarred = false;

  nlohmann::json toJSON() const;
  bool operator==(const APIItemStarResponse&) const = default;
};

// Why a star change failed; message() is the text of the error answer.
enum class ItemStarUpdateError { invalidStableUUID, notFound, updateFailed };

struct APIDailySummaryResponse {
  std::string dayKey;
  std::vector<std::string> sources;  // namespaces the summary covers
  std::string text;
  std::optional<double> confidence;
  bool isError = false;  // text is an error message, not a summary

  nlohmann::json toJSON() const;
  bool operator==(const APIDailySummaryResponse&) const = default;
};

struct APIDaypartSummaryResponse {
  std::string dayKey;
  std::string part;
  std::vector<std::string> sources;
  std::string text;
  std::optional<double> confidence;
  bool isError = false;

  nlohmann::json toJSON() const;
  bool operator==(const APIDaypartSummaryResponse&) const = default;
};

// The body of a clip request: the URL is required, and checked by the handler.
struct APIClipRequest {
  std::string url;

  static APIClipRequest fromJSON(const nlohmann::json& value);
  bool operator==(const APIClipRequest&) const = default;
};

// The answer to an accepted clip request (202). The job status answer itself is
// HTTPResponse::json(status.json(), ...), sorted like every other answer.
struct APIClipResponse {
  bool ok = true;
  WebServerClipper::APIJobStatus job;

  nlohmann::json toJSON() const;
};

}  // namespace quorvel::web_api
