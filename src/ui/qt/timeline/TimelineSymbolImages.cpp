/*
 * Turns a symbol name into a picture in a given tint. The name is looked up in a JSON table, read
 * once from the compiled-in resources, which gives a theme icon name and a built-in glyph to draw
 * when the desktop's theme lacks that icon. image keeps the outcome per requested name, and paint
 * then either tints the theme icon or hands over to paintGlyph. Names the table doesn't know are
 * served by the fallback entry, so a lookup always ends in something to draw.
 */
#include "ui/qt/timeline/TimelineSymbolImages.h"

#include "platform/JsonNesting.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <unordered_map>
#include <utility>

// Resources of a static library are registered by hand, from the global namespace.
static void initTimelineSymbolResources() { Q_INIT_RESOURCE(TimelineSymbols); }

namespace quorvel {

namespace {

constexpr const char* kTimelineSymbolTablePath = ":/timeline/symbols.json";

// The spellings the table's "glyph" values may use, matched exactly and with case. A new glyph
// needs a line here as well as a case in paintGlyph: without the line, table entries that name it
// are skipped.
constexpr std::array<std::pair<std::string_view, TimelineSymbolGlyph>, 8> kTimelineSymbolGlyphNames = {{
    {"document", TimelineSymbolGlyph::document},
    {"globe", TimelineSymbolGlyph::globe},
    {"photo", TimelineSymbolGlyph::photo},
    {"play", TimelineSymbolGlyph::play},
    {"antenna", TimelineSymbolGlyph::antenna},
    {"envelope", TimelineSymbolGlyph::envelope},
    {"book", TimelineSymbolGlyph::book},
    {"star", TimelineSymbolGlyph::star},
}};

struct TimelineSymbolTableEntry {
  QString themeIconName;
  TimelineSymbolGlyph glyph = TimelineSymbolGlyph::document;
};

std::optional<TimelineSymbolGlyph> timelineSymbolGlyphNamed(std::string_view name) {
  for (const auto& [glyphName, glyph] : kTimelineSymbolGlyphNames) {
    if (glyphName == name) return glyph;
  }
  return std::nullopt;
}

// The shipped table; an entry that does not parse is left out, and a missing table leaves only
// the fallback, drawn as a document.
const std::unordered_map<std::string, TimelineSymbolTableEntry>& timelineSymbolTable() {
  static const std::unordered_map<std::string, TimelineSymbolTableEntry> table = [] {
    std::unordered_map<std::string, TimelineSymbolTableEntry> entries;
    // Has to run before the file is opened, or the resource path isn't registered and the open
    // fails.
    initTimelineSymbolResources();
    QFile file(kTimelineSymbolTablePath);
    if (file.open(QIODevice::ReadOnly)) {
      const QByteArray bytes = file.readAll();
      const nlohmann::json document = platform::parseBoundedJson(
          std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
      // A document that isn't an object yields end() too, so the single test below covers both a
      // wrong root and a missing "symbols" key.
      const auto symbols = document.is_object() ? document.find("symbols") : document.end();
      if (symbols != document.end() && symbols->is_object()) {
        for (const auto& [name, value] : symbols->items()) {
          if (!value.is_object()) continue;
          const auto theme = value.find("theme");
          const auto glyphName = value.find("glyph");
          if (theme == value.end() || !theme->is_string() || glyphName == value.end() ||
              !glyphName->is_string())
            continue;
          const std::optional<TimelineSymbolGlyph> glyph =
              timelineSymbolGlyphNamed(glyphName->get<std::string>());
          if (!glyph) continue;
          entries.emplace(
              name, TimelineSymbolTableEntry{QString::fromStdString(theme->get<std::string>()), *glyph});
        }
      }
    }
    // Comes after the file is read because try_emplace leaves an existing key alone: the shipped
    // entry for the fallback wins, and this one fills in only when there is none. image relies on
    // the key being present.
    entries.try_emplace(
        std::string(TimelineSymbolImages::kFallbackSymbolName),
        TimelineSymbolTableEntry{QStringLiteral("text-x-generic-symbolic"), TimelineSymbolGlyph::document});
    return entries;
  }();
  return table;
}

// Colours a picture's opaque parts with the tint, keeping their coverage.
QImage timelineTintedImage(QImage image, const QColor& tint) {
  image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  // SourceIn writes the tint multiplied by the alpha already in the image, so a half-covered edge
  // pixel gets an opaque tint at half strength and a clear pixel stays clear. This needs a format
  // with an alpha channel, hence the conversion first.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(image.rect(), tint);
  return image;
}

// Ten corners, 36 degrees apart, alternate between the outer and inner radius. The start at -90
// degrees points up, as y grows downwards. In a 16 by 16 rectangle at the origin the radii are 8
// and 3.6, so the first corner is (8, 0) and the second about (10.1, 5.1).
QPolygonF timelineStarPolygon(const QRectF& rect) {
  QPolygonF star;
  const QPointF centre = rect.center();
  const double outer = std::min(rect.width(), rect.height()) / 2;
  const double inner = outer * 0.45;
  for (int point = 0; point < 10; ++point) {
    const double angle = -std::numbers::pi / 2 + point * std::numbers::pi / 5;
    const double radius = point % 2 == 0 ? outer : inner;
    star << QPointF(centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle));
  }
  return star;
}

}  // namespace

// False for a name that image would still serve through the fallback, so this is the way to tell
// the two apart.
bool TimelineSymbolImages::has(std::string_view symbolName) {
  return timelineSymbolTable().contains(std::string(symbolName));
}

const TimelineSymbolImage& TimelineSymbolImages::image(std::string_view symbolName) {
  // Keyed by the name asked for, so an unknown name is resolved once as well. Entries are never
  // erased and an unordered_map keeps its elements in place when it grows, so the returned
  // references stay valid. There is no lock: calls must come from one thread.
  static std::unordered_map<std::string, TimelineSymbolImage> cache;
  const std::string key(symbolName);
  if (const auto found = cache.find(key); found != cache.end()) return found->second;
  const auto& table = timelineSymbolTable();
  auto entry = table.find(key);
  std::string shown = key;
  if (entry == table.end()) {
    shown = std::string(kFallbackSymbolName);
    // Can't miss, since the table is built with the fallback in it. The image then carries the
    // fallback's name while the cache key remains the requested one.
    entry = table.find(shown);
  }
  TimelineSymbolImage image{shown, entry->second.themeIconName, entry->second.glyph, {}};
  // Left null when the theme has no such icon, which is what sends paint to the glyph.
  if (QIcon::hasThemeIcon(image.themeIconName)) image.themeIcon = QIcon::fromTheme(image.themeIconName);
  return cache.emplace(key, std::move(image)).first->second;
}

void TimelineSymbolImages::paint(QPainter& painter, const QRectF& rect, std::string_view symbolName,
                                 const QColor& tint) {
  const TimelineSymbolImage& symbol = image(symbolName);
  if (symbol.themeIcon.isNull()) {
    paintGlyph(painter, rect, symbol.glyph, tint);
    return;
  }
  // Asks for enough pixels for the screen: a 16 by 16 rectangle at scale 2 requests 32 by 32
  // pixels, drawn back into the same 16 by 16 area. A painter without a device counts as scale 1.
  const qreal scale = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  const QPixmap pixmap = symbol.themeIcon.pixmap(rect.size().toSize(), scale);
  painter.drawImage(rect, timelineTintedImage(pixmap.toImage(), tint));
}

void TimelineSymbolImages::paintGlyph(QPainter& painter, const QRectF& rect, TimelineSymbolGlyph glyph,
                                      const QColor& tint) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The shorter side sets the unit, so glyphs keep their proportions: 32 by 24 gives 1.5 and a 24
  // by 24 grid from the top left corner. The pen scales along, 1.4 wide at 16 and 2.8 at 32.
  const double unit = std::min(rect.width(), rect.height()) / 16;
  QPen pen(tint, 1.4 * unit);
  pen.setJoinStyle(Qt::RoundJoin);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  // Drawn on a 16-unit grid inside the rectangle.
  const auto at = [&](double x, double y) { return QPointF(rect.x() + x * unit, rect.y() + y * unit); };
  const auto box = [&](double x, double y, double width, double height) {
    return QRectF(at(x, y), QSizeF(width * unit, height * unit));
  };
  switch (glyph) {
    case TimelineSymbolGlyph::document: {
      QPainterPath page;
      page.moveTo(at(3.5, 1.5));
      page.lineTo(at(9.5, 1.5));
      page.lineTo(at(12.5, 4.5));
      page.lineTo(at(12.5, 14.5));
      page.lineTo(at(3.5, 14.5));
      page.closeSubpath();
      painter.drawPath(page);
      for (const double y : {7.0, 9.5, 12.0}) painter.drawLine(at(5.5, y), at(10.5, y));
      break;
    }
    case TimelineSymbolGlyph::globe:
      painter.drawEllipse(box(1.5, 1.5, 13, 13));
      painter.drawEllipse(box(5, 1.5, 6, 13));
      painter.drawLine(at(1.5, 8), at(14.5, 8));
      break;
    case TimelineSymbolGlyph::photo: {
      painter.drawRoundedRect(box(1.5, 3, 13, 10), unit, unit);
      QPolygonF hill;
      hill << at(3, 12) << at(7, 7) << at(10, 10) << at(11.5, 8.5) << at(13.5, 12);
      painter.drawPolyline(hill);
      painter.setBrush(tint);
      painter.drawEllipse(box(10, 4.5, 2, 2));
      break;
    }
    case TimelineSymbolGlyph::play: {
      // A disc with the triangle cut out, as the filled symbol shows it.
      QPainterPath disc;
      disc.addEllipse(box(1, 1, 14, 14));
      QPainterPath triangle;
      triangle.addPolygon(QPolygonF{at(6.5, 4.5), at(11.5, 8), at(6.5, 11.5)});
      triangle.closeSubpath();
      painter.fillPath(disc.subtracted(triangle), tint);
      break;
    }
    case TimelineSymbolGlyph::antenna:
      painter.setBrush(tint);
      painter.drawEllipse(box(6.75, 6.75, 2.5, 2.5));
      painter.setBrush(Qt::NoBrush);
      // Two rings around the dot, both centred on (8, 8), with boxes 8 and 13 units wide. drawArc
      // counts sixteenths of a degree anticlockwise from three o'clock, so the first call draws
      // the left quarter (135 to 225) and the second the right one (-45 to 45).
      for (const double inset : {4.0, 1.5}) {
        const QRectF arc = box(inset, inset, 16 - 2 * inset, 16 - 2 * inset);
        painter.drawArc(arc, 135 * 16, 90 * 16);
        painter.drawArc(arc, -45 * 16, 90 * 16);
      }
      break;
    case TimelineSymbolGlyph::envelope: {
      painter.drawRoundedRect(box(1.5, 3.5, 13, 9), unit, unit);
      QPolygonF flap;
      flap << at(2, 4) << at(8, 9) << at(14, 4);
      painter.drawPolyline(flap);
      break;
    }
    case TimelineSymbolGlyph::book: {
      QPainterPath pages;
      // One stroke from the top of the spine around the left page to its foot, then around the
      // right page and back, with the last line drawing the spine itself.
      pages.moveTo(at(8, 4));
      pages.cubicTo(at(6, 2.5), at(3.5, 2.5), at(1.5, 3));
      pages.lineTo(at(1.5, 13));
      pages.cubicTo(at(3.5, 12.5), at(6, 12.5), at(8, 14));
      pages.cubicTo(at(10, 12.5), at(12.5, 12.5), at(14.5, 13));
      pages.lineTo(at(14.5, 3));
      pages.cubicTo(at(12.5, 2.5), at(10, 2.5), at(8, 4));
      pages.lineTo(at(8, 14));
      painter.drawPath(pages);
      break;
    }
    case TimelineSymbolGlyph::star:
      // Without a pen the star ends exactly at its polygon. It is laid out from the rectangle, not
      // the grid, so it sits in the centre even when the sides differ.
      painter.setPen(Qt::NoPen);
      painter.setBrush(tint);
      painter.drawPolygon(timelineStarPolygon(rect));
      break;
  }
  painter.restore();
}

}  // namespace quorvel
