// Arbitrary bytes through the bounded decoder as the program's callers read them (every raster
// format, and SVG), beside checks of the SVG rewrite: what it writes must name nothing outside the
// document (no DTD, processing instruction, comment or entity; no reference but "#id"; images only
// as PNG, JPEG, GIF or WebP data; no url() but "url(#id)") and must come out unchanged when rewritten
// again. The fuzz target and the corpus test call it, off the window's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The first check that failed, in words; nothing when all held.
std::optional<std::string> checkImageDecoderInput(std::string_view bytes);

}  // namespace quorvel
