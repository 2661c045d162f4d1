// Bracketed timestamps in model-written text ("[1:23]", "[12:05 - 14:30]", "[0:10, 1:20]") turned
// into Markdown links that open the video at that second, links of an earlier form repaired, and
// timestamp texts read as seconds for the citation formatters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class YouTubeTimestampLinker {
 public:
  YouTubeTimestampLinker() = delete;

  // "m:ss" or "h:mm:ss" (empty pieces between colons ignored) to seconds; nothing when the minutes
  // are negative, the seconds are outside 0-59, the number of parts is not two or three, or the
  // result does not fit.
  static std::optional<std::int64_t> seconds(std::string_view timestamp);

  // Every bracketed timestamp, range or list becomes "[label](<watch address>&t=<start>s)"; lists
  // become one link per timestamp. A range keeps its label as written when preserveRangeLabel is set
  // and shows its start otherwise; the end never enters the link. An empty video id changes nothing.
  static std::string linkifyTimestamps(std::string_view text, std::string_view videoId,
                                       bool preserveRangeLabel);

  // Linked ranges collapsed to their start, and links written side by side separated by ", ".
  static std::string normalizeLinkifiedTimestampLinks(std::string_view text);

  // "[12:05 - 14:30]" to "[12:05]" where the range is not a link.
  static std::string normalizePlainTimestampRanges(std::string_view text);
};

}  // namespace quorvel
