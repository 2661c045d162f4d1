/*
 * Turns an icon name into a QIcon that draws its SVG afresh for each size and mode.
 * bundledThemeIcon asks the desktop theme first and falls back to bundledIcon, which wraps a
 * parsed drawing in an icon engine. The engine renders the shape into a transparent image and then
 * recolours it from the palette, while programPicture uses the same centring but keeps the
 * drawing's own colours. Both paths register the compiled-in resources before they look up a file.
 */
#include "ui/qt/BundledIcons.h"

#include <QFile>
#include <QGuiApplication>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

#include <algorithm>
#include <memory>
#include <utility>

// Resources of a static library are registered by hand, from the global namespace.
static void initBundledIconResources() { Q_INIT_RESOURCE(BundledIcons); }

namespace quorvel {

namespace {

constexpr const char* kBundledIconFolder = ":/bundled-icons/";
constexpr const char* kProgramPicturePath = ":/program/quorvel.svg";

void registerBundledIconResources() {
  // The static's initialiser runs once, on the first call, so later calls cost nothing. Resource
  // paths are found only after it has run.
  static const bool registered = [] {
    initBundledIconResources();
    return true;
  }();
  (void)registered;
}

// The drawing fills the largest square centred in the image.
void renderCentred(QSvgRenderer& renderer, QImage& image) {
  // A 40×24 image gives a side of 24, placed at x 8 and y 0, so the drawing is never stretched.
  const int side = std::min(image.width(), image.height());
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF((image.width() - side) / 2.0, (image.height() - side) / 2.0, side, side));
}

// The drawings are black strokes: each mode draws their shape in the palette's colour for it, as a
// symbolic theme icon would be, so they stay readable on a dark palette.
QColor bundledIconColour(QIcon::Mode mode) {
  // Read at each drawing, so a changed palette shows the next time the icon is rendered.
  const QPalette palette = QGuiApplication::palette();
  switch (mode) {
    case QIcon::Disabled:
      return palette.color(QPalette::Disabled, QPalette::ButtonText);
    case QIcon::Selected:
      return palette.color(QPalette::Active, QPalette::HighlightedText);
    case QIcon::Normal:
    case QIcon::Active:
      break;
  }
  return palette.color(QPalette::Active, QPalette::ButtonText);
}

class BundledSvgIconEngine final : public QIconEngine {
 public:
  BundledSvgIconEngine(QString name, std::shared_ptr<QSvgRenderer> renderer)
      : name_(std::move(name)), renderer_(std::move(renderer)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    // The pixmap is made in device pixels: a 16×16 rect on a device of ratio 2 asks for 32×32 and
    // stays sharp.
    const qreal scale = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
    painter->drawPixmap(rect, scaledPixmap((QSizeF(rect.size()) * scale).toSize(), mode, state, scale));
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }
  // size is in device pixels, scale the ratio they are shown at.
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State /*state*/, qreal scale) override {
    // An image without pixels cannot be painted on, so an empty size gives a null pixmap.
    if (size.isEmpty()) return {};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    renderCentred(*renderer_, image);
    {
      QPainter painter(&image);
      // SourceIn keeps the alpha already drawn and replaces only the colour, so antialiased edges
      // survive. The block ends this painter before the image is moved from.
      painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
      painter.fillRect(image.rect(), bundledIconColour(mode));
    }
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
  }
  // Scalable: every size asked for is drawn.
  QSize actualSize(const QSize& size, QIcon::Mode /*mode*/, QIcon::State /*state*/) override { return size; }
  // Copies share the parsed renderer, so copying an icon does not read the SVG again.
  QIconEngine* clone() const override { return new BundledSvgIconEngine(name_, renderer_); }
  QString key() const override { return QStringLiteral("quorvel.bundledSvg"); }
  QString iconName() override { return name_; }
  bool isNull() override { return false; }

 private:
  QString name_;
  std::shared_ptr<QSvgRenderer> renderer_;
};

}  // namespace

QIcon bundledIcon(std::string_view themeName) {
  registerBundledIconResources();
  const QString name = QString::fromUtf8(themeName.data(), static_cast<qsizetype>(themeName.size()));
  const QString path = QLatin1String(kBundledIconFolder) + name + QStringLiteral(".svg");
  if (name.isEmpty() || !QFile::exists(path)) return {};
  auto renderer = std::make_shared<QSvgRenderer>(path);
  if (!renderer->isValid()) return {};
  // The QIcon takes ownership of the engine.
  return QIcon(new BundledSvgIconEngine(name, std::move(renderer)));
}

QIcon bundledThemeIcon(std::string_view themeName) {
  const QString name = QString::fromUtf8(themeName.data(), static_cast<qsizetype>(themeName.size()));
  if (!name.isEmpty() && QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
  return bundledIcon(themeName);
}

QPixmap programPicture(int side, qreal devicePixelRatio) {
  registerBundledIconResources();
  // Rounds to the nearest pixel: side 22 at ratio 1.25 is 27.5, drawn as 28. A side or ratio of
  // zero ends in a null pixmap.
  const int pixels = static_cast<int>(side * devicePixelRatio + 0.5);
  if (pixels <= 0) return {};
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QSvgRenderer renderer{QString::fromLatin1(kProgramPicturePath)};
  // If the drawing cannot be read, the picture keeps its size but stays transparent.
  if (renderer.isValid()) renderCentred(renderer, image);
  QPixmap pixmap = QPixmap::fromImage(std::move(image));
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QIcon programIcon() {
  QIcon icon;
  for (const int side : {16, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(programPicture(side, 1.0));
  return icon;
}

}  // namespace quorvel
