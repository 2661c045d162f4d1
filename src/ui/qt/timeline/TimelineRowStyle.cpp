/*
 * Makes the timeline rows' fonts from the desktop's general and fixed-pitch system fonts, and
 * their colours from five shared pairs of palette role and opacity. The fonts are function-local
 * statics, so the system font is read at the first call and kept. The colours stay roles until
 * resolve is given a palette, so the same constant can yield another colour after a theme change.
 * headerFontFitting works on a copy and leaves the shared font it is given untouched.
 */
#include "ui/qt/timeline/TimelineRowStyle.h"

#include <QFontDatabase>
#include <QFontMetricsF>

#include "ui/qt/MonospacedFont.h"

namespace quorvel {

namespace {

QFont generalFont() { return QFontDatabase::systemFont(QFontDatabase::GeneralFont); }

QFont timelineRowFont(QFont font, qreal pointSize, QFont::Weight weight) {
  // Fractional sizes on purpose: 19.5 and 16.25 set the header rhythm.
  font.setPointSizeF(pointSize);
  font.setWeight(weight);
  return font;
}

// The label colours of the desktop, as opacities of the text colour.
constexpr TimelineRowColor kLabel{QPalette::Text, 1.0};
// Shared by four getters (time, daypart, LLM tags and secondary label), so a new opacity here
// changes them together.
constexpr TimelineRowColor kSecondaryLabel{QPalette::Text, 0.5};
constexpr TimelineRowColor kTertiaryLabel{QPalette::Text, 0.26};
constexpr TimelineRowColor kSeparator{QPalette::Text, 0.1};
constexpr TimelineRowColor kAccent{QPalette::Highlight, 1.0};

}  // namespace

QColor TimelineRowColor::resolve(const QPalette& palette) const {
  QColor color = palette.color(role);
  // The opacity multiplies the one the palette colour already has instead of replacing it: a text
  // colour at 0.5 with a role opacity of 0.26 comes out at 0.13.
  color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
  return color;
}

const QFont& TimelineRowStyle::titleFont() {
  static const QFont font = timelineRowFont(generalFont(), 13, QFont::Normal);
  return font;
}

const QFont& TimelineRowStyle::dayFont() {
  static const QFont font = timelineRowFont(generalFont(), 19.5, QFont::DemiBold);
  return font;
}

QFont TimelineRowStyle::headerFontFitting(const QFont& font, const QString& text, qreal width) {
  const qreal full = font.pointSizeF();
  if (full <= 0) return font;
  QFont fitted = font;
  // Tries sizes from the largest down, so the first that fits is the largest that fits. A 19.5
  // point font stops at 13 at the latest; a 16.25 point one ends at 11.25, since the next step,
  // 10.75, is under its limit of about 10.83. When none fits, the last size tried stays set.
  for (qreal size = full; size >= full * kSmallestHeaderScale; size -= 0.5) {
    fitted.setPointSizeF(size);
    if (QFontMetricsF(fitted).horizontalAdvance(text) <= width) break;
  }
  return fitted;
}

const QFont& TimelineRowStyle::daypartFont() {
  static const QFont font = timelineRowFont(generalFont(), 16.25, QFont::Medium);
  return font;
}

const QFont& TimelineRowStyle::timeFont() {
  static const QFont font = timelineRowFont(generalFont(), 11, QFont::Normal);
  return font;
}

const QFont& TimelineRowStyle::tagsFont() {
  static const QFont font = timelineRowFont(monospacedSystemFont(), 11, QFont::Normal);
  return font;
}

const TimelineRowColor& TimelineRowStyle::titleColor() {
  static const TimelineRowColor color = kLabel;
  return color;
}

const TimelineRowColor& TimelineRowStyle::timeColor() {
  static const TimelineRowColor color = kSecondaryLabel;
  return color;
}

const TimelineRowColor& TimelineRowStyle::dayColor() {
  static const TimelineRowColor color = kAccent;
  return color;
}

const TimelineRowColor& TimelineRowStyle::daypartColor() {
  static const TimelineRowColor color = kSecondaryLabel;
  return color;
}

const TimelineRowColor& TimelineRowStyle::tagsExplicitColor() {
  static const TimelineRowColor color = kLabel;
  return color;
}

const TimelineRowColor& TimelineRowStyle::tagsLLMColor() {
  static const TimelineRowColor color = kSecondaryLabel;
  return color;
}

const TimelineRowColor& TimelineRowStyle::daySeparatorColor() {
  static const TimelineRowColor color = kSeparator;
  return color;
}

const TimelineRowColor& TimelineRowStyle::daypartSeparatorColor() {
  static const TimelineRowColor color = kTertiaryLabel;
  return color;
}

const TimelineRowColor& TimelineRowStyle::secondaryLabelColor() {
  static const TimelineRowColor color = kSecondaryLabel;
  return color;
}

const TimelineRowColor& TimelineRowStyle::accentColor() {
  static const TimelineRowColor color = kAccent;
  return color;
}

}  // namespace quorvel
