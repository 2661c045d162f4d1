// The pictures behind the symbol names timeline rows and launcher tiles carry ("doc.text", "globe",
// "envelope" ...).
// A table shipped with the program (TimelineSymbols/symbols.json, compiled into the library) maps
// each name to an icon of the desktop's icon theme and to a simple glyph drawn in its place where
// the theme has no such icon; a name the table does not hold is shown as its fallback entry,
// "doc.text". Entries are looked up once per name and kept for the life of the process. Main
// thread only, like the rows that paint them.
#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QString>

#include <string>
#include <string_view>

class QPainter;

namespace quorvel {

enum class TimelineSymbolGlyph { document, globe, photo, play, antenna, envelope, book, star };

struct TimelineSymbolImage {
  // The table entry shown: the fallback's name for a name the table does not hold.
  std::string symbolName;
  QString themeIconName;
  TimelineSymbolGlyph glyph = TimelineSymbolGlyph::document;
  // Null when the theme has no icon of that name: the glyph is drawn instead.
  QIcon themeIcon;
};

class TimelineSymbolImages {
 public:
  TimelineSymbolImages() = delete;

  // The name every unknown symbol is shown as.
  static constexpr std::string_view kFallbackSymbolName = "doc.text";

  static const TimelineSymbolImage& image(std::string_view symbolName);
  // Whether the table holds the name itself (not only through the fallback).
  static bool has(std::string_view symbolName);
  // The symbol as a silhouette in the tint, filling the rectangle: the theme's icon recoloured, or
  // the glyph drawn.
  static void paint(QPainter& painter, const QRectF& rect, std::string_view symbolName, const QColor& tint);
  // The glyph alone, as drawn where the theme has no icon.
  static void paintGlyph(QPainter& painter, const QRectF& rect, TimelineSymbolGlyph glyph,
                         const QColor& tint);
};

}  // namespace quorvel
