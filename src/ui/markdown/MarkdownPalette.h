// The colours a Markdown page is drawn in, taken from the widget palette by the view, and the CSS
// form of a colour. Qt-free so the page builder can be tested without a widget.
#pragma once

#include <optional>
#include <string>

namespace quorvel {

// Components in sRGB, nominally 0 to 1.
struct RGBAColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  bool operator==(const RGBAColor&) const = default;
};

// "rgba(R, G, B, A)" with whole-number channels (components at or above 1 give 255, below 0 give 0,
// rounded half away from zero) and alpha clamped to 0..1 with three decimals whatever the locale;
// "rgba(0, 122, 255, 1.000)" when there is no colour.
std::string cssRGBAColor(const std::optional<RGBAColor>& color);

struct MarkdownPalette {
  RGBAColor text{0, 0, 0, 1};
  // Error pages, block quotes.
  RGBAColor secondaryText{0.4, 0.4, 0.4, 1};
  RGBAColor link{0, 0.4, 0.8, 1};
  RGBAColor separator{0.8, 0.8, 0.8, 1};
  RGBAColor codeBackground{0.5, 0.5, 0.5, 0.12};
  // The accent of citation and video time links; none for the default blue.
  std::optional<RGBAColor> accent;

  bool operator==(const MarkdownPalette&) const = default;
};

}  // namespace quorvel
