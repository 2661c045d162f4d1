// What an item's metadata says about YouTube: whether the item is a video, which one, and where its
// text came from. The pipeline, summaries, chat, previews and exports treat video items apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel {

class YouTubeMetadata {
 public:
  // Raw values equal the case names.
  enum class ContentSource { transcript, description, none };

  static std::string_view toString(ContentSource source);
  // Exact raw value; nothing for any other text.
  static std::optional<ContentSource> contentSourceFromString(std::string_view rawValue);

  YouTubeMetadata() = delete;

  // Each takes an item's metadata; anything but a JSON object counts as no metadata, and a value of
  // the wrong type as absent. "source_metadata" (the clip's metadata as the browser sent it) is
  // searched as a second level.

  // "youTubeVideoId" (even when empty), "videoId", "videoId" in "source_metadata", then the video
  // address in "url" or "canonical_url".
  static std::optional<std::string> videoId(const nlohmann::json& metadata);
  static bool isYouTube(const nlohmann::json& metadata);
  // "youtubeContentSource", then the same key in "source_metadata", matched lower-cased.
  static std::optional<ContentSource> contentSource(const nlohmann::json& metadata);
  // Video text is the transcript unless the metadata says otherwise.
  static ContentSource effectiveContentSource(const nlohmann::json& metadata);
};

}  // namespace quorvel
