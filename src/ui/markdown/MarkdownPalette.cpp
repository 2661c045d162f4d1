/*
 * Converts an optional colour to CSS text, with one helper for the three colour channels and a
 * separate clamp for alpha.
 */
#include "ui/markdown/MarkdownPalette.h"

#include <algorithm>
#include <cmath>

#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

long cssColorChannel(double component) {
  // NaN fails both range checks below and would reach lround, whose result is then unspecified.
  if (std::isnan(component)) return 0;
  if (component >= 1) return 255;
  return std::lround(std::max(component, 0.0) * 255);
}

}  // namespace

std::string cssRGBAColor(const std::optional<RGBAColor>& color) {
  if (!color) return "rgba(0, 122, 255, 1.000)";
  const double alpha = std::isnan(color->alpha) ? 0.0 : std::clamp(color->alpha, 0.0, 1.0);
  return "rgba(" + std::to_string(cssColorChannel(color->red)) + ", " +
         std::to_string(cssColorChannel(color->green)) + ", " + std::to_string(cssColorChannel(color->blue)) +
         ", " + fixedDecimalText(alpha, 3) + ")";
}

}  // namespace quorvel
