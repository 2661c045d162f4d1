// The fonts and colours of the timeline's rows, in one place, so the day header, daypart header
// and item cells look alike wherever they are built. Each member is made once, on first use (a
// QGuiApplication must exist by then), and every read returns that same object. Colours are
// palette roles with an opacity, resolved against the palette a cell paints with, so rows follow
// theme changes. Main thread only, as the cells that read it.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

namespace quorvel {

// A colour that follows the palette: its role, at the given opacity.
struct TimelineRowColor {
  QPalette::ColorRole role = QPalette::Text;
  qreal alpha = 1.0;

  QColor resolve(const QPalette& palette) const;
  bool operator==(const TimelineRowColor&) const = default;
};

class TimelineRowStyle {
 public:
  TimelineRowStyle() = delete;

  // Item titles, and the measuring font of a title field that has none.
  static const QFont& titleFont();
  static const QFont& dayFont();
  static const QFont& daypartFont();
  // The item's time and its citation badge.
  static const QFont& timeFont();
  // Fixed pitch: tag chips and the character and comma widths their layout measures.
  static const QFont& tagsFont();
  // A header's font made smaller, half a point at a time down to kSmallestHeaderScale of its size,
  // until the text fits the width: a long date in a narrow timeline shows whole instead of cut.
  // The smallest size when even that is too wide; the font itself when it has no point size.
  static constexpr qreal kSmallestHeaderScale = 2.0 / 3.0;
  static QFont headerFontFitting(const QFont& font, const QString& text, qreal width);

  static const TimelineRowColor& titleColor();
  static const TimelineRowColor& timeColor();
  static const TimelineRowColor& dayColor();
  static const TimelineRowColor& daypartColor();
  static const TimelineRowColor& tagsExplicitColor();
  // Every tag not marked explicit: those the language model made.
  static const TimelineRowColor& tagsLLMColor();
  static const TimelineRowColor& daySeparatorColor();
  static const TimelineRowColor& daypartSeparatorColor();
  // The desktop's secondary label colour: citation badges and the titles of unfinished items.
  static const TimelineRowColor& secondaryLabelColor();
  // The accent: the bar of a selected header and the background of a selected item row.
  static const TimelineRowColor& accentColor();
};

}  // namespace quorvel
