/*
 * Turns Feedbin's JSON into entry, subscription and extracted-article records. Each decode opens
 * the keyed container, reads the members it requires with decode, and reads the others into
 * optionals with decodeIfPresent. Entry dates take a detour through FeedbinDate to
 * decodeFeedbinDate, which throws a DecodingError for text it cannot read.
 */
#include "sources/feedbin/FeedbinRecords.h"

#include <string_view>

#include "core/clips/ChromeClipEnvelope.h"

namespace quorvel {

namespace {

// A date member read through the coding layer, so its failure names the member's path.
struct FeedbinDate {
  std::chrono::system_clock::time_point time;
  static FeedbinDate decode(const Decoder& decoder) {
    return {decodeFeedbinDate(decoder.singleValueContainer())};
  }
};

// A missing date gives nothing, but one that is present and unreadable throws, and the whole entry
// fails with it.
std::optional<std::chrono::system_clock::time_point> decodeDateIfPresent(
    const KeyedDecodingContainer& container, std::string_view key) {
  const std::optional<FeedbinDate> date = container.decodeIfPresent<FeedbinDate>(key);
  if (!date) return std::nullopt;
  return date->time;
}

}  // namespace

std::chrono::system_clock::time_point decodeFeedbinDate(const SingleValueDecodingContainer& container) {
  const std::string text = container.decodeString();
  // Either form is accepted, with or without fractional seconds; the error is thrown only after
  // both parsers have given nothing.
  if (auto date = parseInternetDateTimeWithFractionalSeconds(text)) return *date;
  if (auto date = parseInternetDateTime(text)) return *date;
  throw DecodingError(DecodingError::Kind::dataCorrupted, container.codingPath(), "Invalid date: " + text);
}

FeedbinEntry FeedbinEntry::decode(const Decoder& decoder) {
  const KeyedDecodingContainer container = decoder.container();
  FeedbinEntry entry;
  // The id is required because the stored item is named after it: entry 42 becomes "feedbin:42".
  entry.id = container.decode<std::int64_t>("id");
  entry.feedID = container.decodeIfPresent<std::int64_t>("feed_id");
  entry.title = container.decodeIfPresent<std::string>("title");
  entry.url = container.decodeIfPresent<std::string>("url");
  entry.extractedContentURL = container.decodeIfPresent<std::string>("extracted_content_url");
  entry.author = container.decodeIfPresent<std::string>("author");
  entry.content = container.decodeIfPresent<std::string>("content");
  entry.summary = container.decodeIfPresent<std::string>("summary");
  // Both dates may be missing: an addition is stamped with published, else created_at, else the
  // clock's time.
  entry.published = decodeDateIfPresent(container, "published");
  entry.createdAt = decodeDateIfPresent(container, "created_at");
  return entry;
}

FeedbinSubscription FeedbinSubscription::decode(const Decoder& decoder) {
  const KeyedDecodingContainer container = decoder.container();
  FeedbinSubscription subscription;
  subscription.id = container.decode<std::int64_t>("id");
  // Required here, though optional in an entry, since subscriptions are looked up by feed id.
  subscription.feedID = container.decode<std::int64_t>("feed_id");
  subscription.title = container.decodeIfPresent<std::string>("title");
  subscription.feedURL = container.decodeIfPresent<std::string>("feed_url");
  subscription.siteURL = container.decodeIfPresent<std::string>("site_url");
  return subscription;
}

FeedbinExtractedContentResponse FeedbinExtractedContentResponse::decode(const Decoder& decoder) {
  const KeyedDecodingContainer container = decoder.container();
  FeedbinExtractedContentResponse response;
  // An answer without content fails to decode, so it cannot pass for an empty article.
  response.content = container.decode<std::string>("content");
  response.title = container.decodeIfPresent<std::string>("title");
  return response;
}

}  // namespace quorvel
