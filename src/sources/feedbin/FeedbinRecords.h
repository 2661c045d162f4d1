// The Feedbin API's JSON records as the client decodes them: a starred entry, a subscription and
// the extracted (readable) text of an entry. Keys not named here are ignored; an optional key may
// be missing or null, while a present key of the wrong JSON kind fails the whole answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json/JsonCoding.h"

namespace quorvel {

// Feedbin's dates: internet date-time text, read with fractional seconds first and then without;
// any other text fails with dataCorrupted "Invalid date: " and the text.
std::chrono::system_clock::time_point decodeFeedbinDate(const SingleValueDecodingContainer& container);

struct FeedbinEntry {
  std::int64_t id = 0;
  std::optional<std::int64_t> feedID;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> extractedContentURL;
  std::optional<std::string> author;
  std::optional<std::string> content;
  std::optional<std::string> summary;
  std::optional<std::chrono::system_clock::time_point> published;
  std::optional<std::chrono::system_clock::time_point> createdAt;

  static FeedbinEntry decode(const Decoder& decoder);

  bool operator==(const FeedbinEntry&) const = default;
};

struct FeedbinSubscription {
  std::int64_t id = 0;
  std::int64_t feedID = 0;
  std::optional<std::string> title;
  std::optional<std::string> feedURL;
  std::optional<std::string> siteURL;

  static FeedbinSubscription decode(const Decoder& decoder);

  bool operator==(const FeedbinSubscription&) const = default;
};

struct FeedbinExtractedContentResponse {
  std::string content;
  std::optional<std::string> title;

  static FeedbinExtractedContentResponse decode(const Decoder& decoder);
};

}  // namespace quorvel
