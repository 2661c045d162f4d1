// One identity per web page: the canonical form of a page address and its stable id ("url:" and the
// SHA-256 of the canonical text), plus recognition of YouTube video addresses. The main program and
// the clip receivers both derive stable ids through this one implementation, so the bytes agree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/net/Url.h"

namespace quorvel {

class CanonicalURL {
 public:
  struct Result {
    Url canonicalURL;
    std::string stableId;  // "url:" and 64 lower-case hex digits
    Url originalURL;       // the address as parsed, before any change
  };

  struct YouTubeInfo {
    std::string videoId;  // as found in the address, not validated
    Url watchURL;
  };

  static constexpr std::string_view kYouTubeMainDomain = "youtube.com";
  static constexpr std::string_view kYouTubeShortLinkDomain = "youtu.be";
  // The id is appended as text.
  static constexpr std::string_view kYouTubeWatchPrefix = "https://www.youtube.com/watch?v=";

  CanonicalURL() = delete;

  // Lower-case scheme and host, no default port, one trailing "/" less on a longer path, no tracking
  // parameters (the query disappears with its "?" when none remains), no fragment. Nothing when the
  // text is empty, does not parse, or the result does not rebuild.
  static std::optional<Result> canonicalize(std::string_view text);

  static std::string makeStableId(const Url& canonicalURL);

  // Nothing when the address is not a video address of YouTube.
  static std::optional<YouTubeInfo> extractYouTube(const Url& url);

  // Whether a query parameter, by its percent-decoded name, only tracks the visitor.
  static bool isTrackingParameter(std::string_view decodedName);
};

}  // namespace quorvel
