/*
 * Runs one byte string through the image decoder and the SVG rewrite and returns a message for the
 * first rule found broken, or nothing when none is. Input that does not decode or has no rewrite
 * counts as passing, since refusing is a valid answer. The rewrite is read back with a separate
 * XML parser, so its checks do not lean on the code that produced it.
 */
#include "ui/qt/images/ImageDecoderFuzzInput.h"

#include <QXmlStreamReader>

#include "ui/qt/images/BoundedImageDecoder.h"
#include "ui/qt/images/SelfContainedSvg.h"

namespace quorvel {

namespace {

// Small drawings: the checks are of what is read and drawn, not of how fast pixels fill.
constexpr std::int64_t kCheckedPixels = 64 * 64;

// Each "url(" must lead to a "#" once spaces and quotes are skipped: url( '#a') passes, url(a.png)
// fails, and so does a "url(" that ends the text. Lowercasing first catches spellings such as
// URL(.
bool urlsAreLocal(QStringView text) {
  const QString lowered = text.toString().toLower();
  for (qsizetype at = lowered.indexOf(QLatin1String("url(")); at >= 0;
       at = lowered.indexOf(QLatin1String("url("), at + 1)) {
    qsizetype next = at + 4;
    while (next < lowered.size() &&
           (lowered[next].isSpace() || lowered[next] == u'"' || lowered[next] == u'\''))
      ++next;
    if (next >= lowered.size() || lowered[next] != u'#') return false;
  }
  return true;
}

std::optional<std::string> outsideName(const QByteArray& rewrite) {
  QXmlStreamReader reader(rewrite);
  bool inStyle = false;
  while (!reader.atEnd()) {
    switch (reader.readNext()) {
      case QXmlStreamReader::DTD:
      case QXmlStreamReader::ProcessingInstruction:
      case QXmlStreamReader::Comment:
      case QXmlStreamReader::EntityReference:
        return "the rewrite holds a " + reader.tokenString().toStdString();
      case QXmlStreamReader::StartElement:
        inStyle = reader.name() == QLatin1String("style");
        for (const QXmlStreamAttribute& attribute : reader.attributes()) {
          const QStringView value = attribute.value();
          // name() leaves out the namespace prefix, so xlink:href is checked together with plain
          // href.
          if (attribute.name() == QLatin1String("href")) {
            const bool local = value.startsWith(u'#');
            // Embedded data is accepted on image elements alone, and only as one of four base64
            // raster types; elsewhere an href must be a fragment.
            const bool held = reader.name() == QLatin1String("image") &&
                              (value.startsWith(QLatin1String("data:image/png;base64,")) ||
                               value.startsWith(QLatin1String("data:image/jpeg;base64,")) ||
                               value.startsWith(QLatin1String("data:image/gif;base64,")) ||
                               value.startsWith(QLatin1String("data:image/webp;base64,")));
            if (!local && !held) return "the rewrite names " + value.toString().toStdString();
          } else if (!urlsAreLocal(value)) {
            return "an attribute names " + value.toString().toStdString();
          }
        }
        break;
      case QXmlStreamReader::EndElement:
        inStyle = false;
        break;
      case QXmlStreamReader::Characters:
        // @import can name a sheet in a bare quoted string, which the search for "url(" would not
        // see.
        if (inStyle && (!urlsAreLocal(reader.text()) ||
                        reader.text().contains(QLatin1String("@import"), Qt::CaseInsensitive)))
          return "a style sheet names " + reader.text().toString().toStdString();
        break;
      default:
        break;
    }
  }
  // A parse error also makes atEnd() true and ends the loop, so it has to be told apart from a
  // normal end here.
  if (reader.hasError()) return "the rewrite is not well formed: " + reader.errorString().toStdString();
  return std::nullopt;
}

// The product is taken in 64 bits, as two int sides could overflow an int.
bool withinCheckedPixels(const std::optional<QImage>& image) {
  return !image || std::int64_t{image->width()} * image->height() <= kCheckedPixels;
}

}  // namespace

std::optional<std::string> checkImageDecoderInput(std::string_view bytes) {
  if (!withinCheckedPixels(
          decodeBoundedImage(bytes, {kQtRasterImageFormats.with(ImageFormat::heif), kCheckedPixels})))
    return "a raster image past its pixels";
  const std::optional<QByteArray> rewrite = selfContainedSvg(bytes);
  if (!rewrite) return std::nullopt;
  if (std::optional<std::string> outside = outsideName(*rewrite)) return outside;
  // Rewriting must be stable: a second pass has to give the same bytes, and a second pass that
  // gives nothing counts as a change too.
  const std::optional<QByteArray> again =
      selfContainedSvg(std::string_view(rewrite->constData(), static_cast<std::size_t>(rewrite->size())));
  if (again != rewrite) return "the rewrite changes when rewritten again";
  // On the window's thread the decoder draws no SVG, so this check passes there without testing
  // anything.
  if (!withinCheckedPixels(decodeBoundedImage(bytes, {{ImageFormat::svg}, kCheckedPixels})))
    return "an SVG drawn past its pixels";
  return std::nullopt;
}

}  // namespace quorvel
