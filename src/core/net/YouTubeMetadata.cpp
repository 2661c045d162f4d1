/*
 * Reads YouTube facts out of loosely typed JSON metadata, treating a missing key or a value of the
 * wrong type as no answer instead of an error. Lookups go through member, and stringMember and
 * isTrueMember add the type check. The public queries try the top level first and the nested
 * object second; videoId then falls back to parsing the addresses, and isYouTube falls back to
 * videoId. Nothing is kept between calls.
 */
#include "core/net/YouTubeMetadata.h"

#include "core/net/CanonicalURL.h"
#include "core/net/Url.h"

namespace quorvel {

namespace {

// The result points into object, so it must not outlive it. A key holding JSON null gives a
// pointer, not nullptr; the callers' type checks turn that into absent.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> stringMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Only a JSON true counts: the text "true" or the number 1 gives false.
bool isTrueMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

const nlohmann::json* sourceMetadata(const nlohmann::json& metadata) {
  const nlohmann::json* nested = member(metadata, "source_metadata");
  return nested != nullptr && nested->is_object() ? nested : nullptr;
}

std::optional<std::string> videoIdOfAddress(const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  const std::optional<Url> url = Url::parse(*address);
  if (!url) return std::nullopt;
  const auto info = CanonicalURL::extractYouTube(*url);
  if (!info) return std::nullopt;
  return info->videoId;
}

}  // namespace

std::string_view YouTubeMetadata::toString(ContentSource source) {
  switch (source) {
    case ContentSource::transcript:
      return "transcript";
    case ContentSource::description:
      return "description";
    case ContentSource::none:
      return "none";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "none";
}

std::optional<YouTubeMetadata::ContentSource> YouTubeMetadata::contentSourceFromString(
    std::string_view rawValue) {
  // Matching against toString's own output keeps the two directions in step, but a new enumerator
  // must be added to this list too, or its text is not recognised.
  for (const ContentSource source :
       {ContentSource::transcript, ContentSource::description, ContentSource::none}) {
    if (toString(source) == rawValue) return source;
  }
  return std::nullopt;
}

std::optional<std::string> YouTubeMetadata::videoId(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  if (auto id = stringMember(metadata, "youTubeVideoId")) return id;
  if (auto id = stringMember(metadata, "videoId")) return id;
  if (const nlohmann::json* nested = sourceMetadata(metadata)) {
    if (auto id = stringMember(*nested, "videoId")) return id;
  }
  // The addresses are parsed only when no id key held a string; an empty string also ends the
  // search before this point.
  if (auto id = videoIdOfAddress(stringMember(metadata, "url"))) return id;
  return videoIdOfAddress(stringMember(metadata, "canonical_url"));
}

bool YouTubeMetadata::isYouTube(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return false;
  if (isTrueMember(metadata, "isYouTubeVideo")) return true;
  if (const nlohmann::json* nested = sourceMetadata(metadata);
      nested && isTrueMember(*nested, "isYouTubeVideo")) {
    return true;
  }
  // A flag that is false or absent does not settle the question: an id or a video address still
  // makes the item a video.
  return videoId(metadata).has_value();
}

std::optional<YouTubeMetadata::ContentSource> YouTubeMetadata::contentSource(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  constexpr std::string_view kKey = "youtubeContentSource";
  if (const auto raw = stringMember(metadata, kKey)) {
    // Text that names no source does not end the search, so the nested value still gets its turn.
    if (auto source = contentSourceFromString(lowercasedIgnoringLocale(*raw))) return source;
  }
  if (const nlohmann::json* nested = sourceMetadata(metadata)) {
    if (const auto raw = stringMember(*nested, kKey))
      return contentSourceFromString(lowercasedIgnoringLocale(*raw));
  }
  return std::nullopt;
}

YouTubeMetadata::ContentSource YouTubeMetadata::effectiveContentSource(const nlohmann::json& metadata) {
  return contentSource(metadata).value_or(ContentSource::transcript);
}

}  // namespace quorvel
