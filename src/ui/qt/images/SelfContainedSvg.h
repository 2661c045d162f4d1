// An SVG document rewritten to hold only what it draws from its own bytes, before Qt's renderer
// sees it: the renderer opens every file an <image> names and reads the style sheets a processing
// instruction names, on the thread that draws. What comes out is XML written anew from the parse
// (no DTD, entity, comment or processing instruction), with only the elements that draw, no
// reference but to an element of the document itself ("#id"), and <image>s only of PNG, JPEG,
// GIF or WebP bytes held in the document. A document past its bounds (size, nesting, elements, or
// the elements its <use>s would draw) gives nothing, as malformed XML does. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <QByteArray>

namespace quorvel {

inline constexpr std::size_t kMaxSvgBytes = std::size_t{8} << 20;
// Elements open inside one another, counted from the root.
inline constexpr int kMaxSvgNesting = 256;
inline constexpr std::size_t kMaxSvgElements = 200'000;
// Every element counted once for each time it is drawn: a <use> draws its target again, so a few
// hundred bytes of <use>s of <use>s would otherwise draw billions of shapes.
inline constexpr std::int64_t kMaxSvgDrawnElements = 1'000'000;
// The bytes of one image held in the document.
inline constexpr std::size_t kMaxSvgInlineImageBytes = std::size_t{5} << 20;

// The document to give the renderer; nothing for bytes that are no SVG document or pass a bound.
std::optional<QByteArray> selfContainedSvg(std::string_view bytes);

}  // namespace quorvel
