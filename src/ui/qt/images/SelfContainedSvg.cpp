/*
 * Parses an SVG document token by token and writes a new one from the parts it keeps, recording
 * parent and reference links on the way. Rewrite::run drives the reader: startElement decides
 * whether an element stays, is skipped with its content or ends the whole rewrite, and endElement
 * closes what was kept. elements_, open_ and ids_ share one numbering, the order in which elements
 * were kept. Only after the reader has reached the end without an error does drawingCost walk
 * those links, and the output is handed out if its totals are within the bounds.
 */
#include "ui/qt/images/SelfContainedSvg.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QHash>
#include <QList>
#include <QString>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include "ui/qt/images/BoundedImageDecoder.h"

namespace quorvel {

namespace {

// Entities may expand the text; the rewrite stays within twice the document's bound.
constexpr qsizetype kMaxRewriteBytes = 2 * static_cast<qsizetype>(kMaxSvgBytes);

const QString kSvgNamespace = QStringLiteral("http://www.w3.org/2000/svg");
const QString kXlinkNamespace = QStringLiteral("http://www.w3.org/1999/xlink");
const QString kXmlNamespace = QStringLiteral("http://www.w3.org/XML/1998/namespace");

// The elements Qt's renderer draws or draws with. Scripts, foreign objects, media, font and style
// files, and animations (a static picture is drawn once) are left out with what they hold.
bool isDrawnElement(QStringView name) {
  static const QStringList kDrawn = {QStringLiteral("svg"),
                                     QStringLiteral("g"),
                                     QStringLiteral("defs"),
                                     QStringLiteral("switch"),
                                     QStringLiteral("a"),
                                     QStringLiteral("title"),
                                     QStringLiteral("desc"),
                                     QStringLiteral("circle"),
                                     QStringLiteral("ellipse"),
                                     QStringLiteral("line"),
                                     QStringLiteral("path"),
                                     QStringLiteral("polygon"),
                                     QStringLiteral("polyline"),
                                     QStringLiteral("rect"),
                                     QStringLiteral("text"),
                                     QStringLiteral("textArea"),
                                     QStringLiteral("tspan"),
                                     QStringLiteral("tbreak"),
                                     QStringLiteral("use"),
                                     QStringLiteral("image"),
                                     QStringLiteral("linearGradient"),
                                     QStringLiteral("radialGradient"),
                                     QStringLiteral("stop"),
                                     QStringLiteral("solidColor"),
                                     QStringLiteral("style"),
                                     QStringLiteral("font"),
                                     QStringLiteral("font-face"),
                                     QStringLiteral("font-face-name"),
                                     QStringLiteral("glyph"),
                                     QStringLiteral("missing-glyph"),
                                     QStringLiteral("hkern")};
  // XML names are case-sensitive, so "lineargradient" does not match "linearGradient".
  return std::any_of(kDrawn.begin(), kDrawn.end(), [&](const QString& drawn) { return drawn == name; });
}

// A document that declares no namespace still counts as SVG; an element of another namespace does
// not, even when its local name is on the list of drawn ones.
bool isSvgElement(const QXmlStreamReader& reader) {
  return reader.namespaceUri().isEmpty() || reader.namespaceUri() == kSvgNamespace;
}

// Every url() in the text names an element of the document ("url(#id)", quoted or not).
bool namesOnlyLocalUrls(QStringView text) {
  // Each hit is judged by the first character after "url(" that is neither white space nor a
  // quote: "url( '#g')" passes at '#', "url(a.png)" fails at 'a', and a text that ends right after
  // "url(" fails too. A text without url() passes.
  for (qsizetype at = text.indexOf(QLatin1String("url("), 0, Qt::CaseInsensitive); at >= 0;
       at = text.indexOf(QLatin1String("url("), at + 4, Qt::CaseInsensitive)) {
    qsizetype next = at + 4;
    while (next < text.size() && (text[next].isSpace() || text[next] == u'\'' || text[next] == u'"')) ++next;
    if (next >= text.size() || text[next] != u'#') return false;
  }
  return true;
}

// A style sheet that can name nothing outside: no import, no outside url(), and no escapes, which
// could spell either.
bool isSelfContainedStyle(QStringView css) {
  return !css.contains(QLatin1String("@import"), Qt::CaseInsensitive) && !css.contains(u'\\') &&
         namesOnlyLocalUrls(css);
}

// Long base64 is often wrapped over lines, and the strict decoder would refuse the line breaks. A
// character outside Latin-1 becomes a zero byte here, which that decoder refuses as well.
QByteArray withoutAsciiSpace(QStringView text) {
  QByteArray kept;
  kept.reserve(text.size());
  for (QChar c : text) {
    if (c != u' ' && c != u'\t' && c != u'\n' && c != u'\r' && c != u'\f') kept.append(c.toLatin1());
  }
  return kept;
}

// The image a "data:" address holds, written anew, when it is PNG, JPEG, GIF or WebP within the
// bounds. The renderer guesses the format of such bytes itself, so they must begin as one of these.
std::optional<QString> inlineRasterImage(QStringView address) {
  address = address.trimmed();
  if (!address.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)) return std::nullopt;
  const qsizetype comma = address.indexOf(u',');
  if (comma < 0) return std::nullopt;
  // In "data:image/png;base64,AAAA" the comma is at 21, so the header is the 16 characters
  // "image/png;base64". Only its ending matters: the type it names is ignored, and the one written
  // out comes from the bytes.
  const QStringView header = address.mid(5, comma - 5);
  if (!header.endsWith(QLatin1String(";base64"), Qt::CaseInsensitive)) return std::nullopt;
  // A cheap estimate before anything is copied or decoded, four characters giving three bytes. The
  // 3 added leaves room for padding: a full 5242880 bytes take 6990508 characters, 6990509 with
  // the comma, which comes to 5242881 and passes. White space still counts here; the exact size is
  // checked after decoding.
  if (static_cast<std::size_t>(address.size() - comma) / 4 * 3 > kMaxSvgInlineImageBytes + 3)
    return std::nullopt;
  const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
      withoutAsciiSpace(address.mid(comma + 1)), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || static_cast<std::size_t>(decoded.decoded.size()) > kMaxSvgInlineImageBytes)
    return std::nullopt;
  const std::string_view bytes(decoded.decoded.constData(), static_cast<std::size_t>(decoded.decoded.size()));
  const std::optional<ImageFormat> format =
      imageFormatOfBytes(bytes, {ImageFormat::png, ImageFormat::jpeg, ImageFormat::gif, ImageFormat::webp});
  if (!format) return std::nullopt;
  // The product is taken in 64 bits, since 100000 by 100000 would overflow an int.
  const std::optional<QSize> size = rasterImageSize(bytes, *format);
  if (!size || size->width() <= 0 || size->height() <= 0 ||
      static_cast<std::int64_t>(size->width()) * size->height() > kMaxSvgPixels)
    return std::nullopt;
  // The order must match the indexes chosen below; the last case stands for WebP because
  // imageFormatOfBytes was given just these four formats.
  static const char* const kTypes[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};
  const char* type = kTypes[*format == ImageFormat::png    ? 0
                            : *format == ImageFormat::jpeg ? 1
                            : *format == ImageFormat::gif  ? 2
                                                           : 3];
  // Encoding the decoded bytes afresh gives one spelling without white space, so a second rewrite
  // of the result yields the same address.
  return QStringLiteral("data:%1;base64,").arg(QLatin1String(type)) +
         QString::fromLatin1(decoded.decoded.toBase64());
}

// An element that was written out, as a node for drawingCost. Others refer to it by its index in
// elements_; the root is 0 and the one with parent -1.
struct KeptElement {
  int parent = -1;
  bool isUse = false;
  // The ids its references name.
  QList<QString> references;
};

// The totals for one element and what lies below it: a leaf without references is one drawn
// element at depth 1.
struct Cost {
  std::int64_t drawn = 0;
  int depth = 0;
};

// What the root draws, counting a <use>'s target once for each <use>, and how deep drawing goes;
// nothing when references go round (a <use> inside what it draws, gradients naming each other).
std::optional<Cost> drawingCost(const std::vector<KeptElement>& elements,
                                const QHash<QString, QList<int>>& ids) {
  // An edge leads to a child or to an element named by a reference. Both kinds count for depth and
  // for finding a circle, but only children and the targets of a <use> add to the drawn total; a
  // gradient's reference does not draw its target again.
  struct Edge {
    int target;
    bool draws;
  };
  std::vector<std::vector<Edge>> edges(elements.size());
  for (std::size_t index = 0; index < elements.size(); ++index) {
    const KeptElement& element = elements[index];
    if (element.parent >= 0) edges[static_cast<std::size_t>(element.parent)].push_back({int(index), true});
    for (const QString& id : element.references) {
      // Several elements may carry the same id, and all of them are followed, so the total does
      // not depend on which one the renderer picks. An id that no kept element has adds no edge.
      for (int target : ids.value(id)) edges[index].push_back({target, element.isUse});
    }
  }
  enum class State : std::uint8_t { unseen, open, done };
  std::vector<State> states(elements.size(), State::unseen);
  std::vector<Cost> costs(elements.size());
  struct Frame {
    int element;
    std::size_t nextEdge;
  };
  // A depth-first walk with its own stack, as a chain of references could be as long as the
  // document has elements and would exhaust the thread's stack if this recursed. Starting at the
  // root reaches every kept element through the child edges.
  std::vector<Frame> stack{{0, 0}};
  states[0] = State::open;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const std::vector<Edge>& out = edges[static_cast<std::size_t>(frame.element)];
    if (frame.nextEdge < out.size()) {
      const int target = out[frame.nextEdge++].target;
      // An open element is one the walk is still inside. With a <g id="a"> holding <use
      // href="#a">, the walk goes from the group to the <use> and back to the open group, so there
      // is no finite cost.
      if (states[static_cast<std::size_t>(target)] == State::open) return std::nullopt;
      if (states[static_cast<std::size_t>(target)] == State::unseen) {
        states[static_cast<std::size_t>(target)] = State::open;
        // This may move the stack's storage, so frame must not be used after it; the edge was
        // already advanced above.
        stack.push_back({target, 0});
      }
      continue;
    }
    // All targets are done by now, so their costs are final and shared targets are not walked
    // again. A group of 10 circles costs 11 at depth 2; a <use> of it costs 12 at depth 3.
    Cost cost{1, 1};
    for (const Edge& edge : out) {
      const Cost& below = costs[static_cast<std::size_t>(edge.target)];
      // Saturated just past the bound, so no sum overflows.
      if (edge.draws) cost.drawn = std::min(cost.drawn + below.drawn, kMaxSvgDrawnElements + 1);
      cost.depth = std::max(cost.depth, std::min(below.depth + 1, kMaxSvgNesting + 1));
    }
    costs[static_cast<std::size_t>(frame.element)] = cost;
    states[static_cast<std::size_t>(frame.element)] = State::done;
    stack.pop_back();
  }
  return costs[0];
}

class Rewrite {
 public:
  // The reader works on the caller's bytes without a copy, so they must stay alive until run has
  // returned.
  explicit Rewrite(std::string_view bytes)
      : reader_(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))),
        writer_(&output_) {}

  // Called once per object, since it moves the output away. No XML declaration is written, so the
  // result reads as UTF-8, the encoding the writer uses.
  std::optional<QByteArray> run() {
    while (!reader_.atEnd()) {
      switch (reader_.readNext()) {
        case QXmlStreamReader::StartElement:
          if (!startElement()) return std::nullopt;
          break;
        case QXmlStreamReader::EndElement:
          endElement();
          break;
        case QXmlStreamReader::Characters:
          if (inStyle_) {
            style_ += reader_.text();
          } else if (!open_.empty()) {
            writer_.writeCharacters(reader_.text().toString());
          }
          break;
        default:
          // The DTD, comments, processing instructions (a style sheet's file among them) and
          // entities the document does not define itself.
          break;
      }
      // Checked after every token, so expanding entities stop the rewrite early instead of filling
      // memory first. Style text is held as UTF-16, two bytes a unit, and is not part of output_
      // until its element ends.
      if (output_.size() + 2 * style_.size() > kMaxRewriteBytes) return std::nullopt;
    }
    // The reader also reports its end when it meets malformed XML, so what was written up to there
    // is thrown away here.
    if (reader_.hasError() || elements_.empty()) return std::nullopt;
    const std::optional<Cost> cost = drawingCost(elements_, ids_);
    if (!cost || cost->drawn > kMaxSvgDrawnElements || cost->depth > kMaxSvgNesting) return std::nullopt;
    return std::move(output_);
  }

 private:
  // False gives up the whole document; true goes on, whether the element was kept or skipped.
  bool startElement() {
    const bool isRoot = elements_.empty();
    if (isRoot && (reader_.name() != QLatin1String("svg") || !isSvgElement(reader_))) return false;
    if (!isSvgElement(reader_) || !isDrawnElement(reader_.name())) {
      // This reads past the matching end tag too, so run never sees an end for a skipped element
      // and endElement stays paired with the kept ones.
      reader_.skipCurrentElement();
      return true;
    }
    // With 256 elements open, one more is refused. Skipped elements count toward neither bound.
    if (open_.size() >= static_cast<std::size_t>(kMaxSvgNesting) || elements_.size() >= kMaxSvgElements)
      return false;
    const QString name = reader_.name().toString();
    KeptElement element;
    element.parent = open_.empty() ? -1 : open_.back();
    element.isUse = name == QLatin1String("use");
    std::vector<std::pair<QString, QString>> attributes;
    bool hasPicture = false;
    QString id;
    for (const QXmlStreamAttribute& attribute : reader_.attributes()) {
      const QStringView space = attribute.namespaceUri();
      const QStringView local = attribute.name();
      const QStringView value = attribute.value();
      if (local == QLatin1String("href")) {
        // An unprefixed href and one in the XLink namespace are both handled, whatever prefix the
        // document binds to it. An address that fails the checks below loses the attribute, not
        // the element: an <a> that leads to a web page keeps its content.
        if (!space.isEmpty() && space != kXlinkNamespace) continue;
        if (name == QLatin1String("image")) {
          if (std::optional<QString> picture = inlineRasterImage(value)) {
            attributes.emplace_back(attribute.qualifiedName().toString(), std::move(*picture));
            hasPicture = true;
          }
        } else if (value.startsWith(u'#')) {
          // The renderer takes the id as written; white space around it is counted as well.
          element.references.push_back(value.mid(1).toString());
          if (value.mid(1).trimmed() != value.mid(1))
            element.references.push_back(value.mid(1).trimmed().toString());
          attributes.emplace_back(attribute.qualifiedName().toString(), value.toString());
        }
        continue;
      }
      // Drops attributes of other namespaces, xml:base among them.
      if (!space.isEmpty() &&
          !(space == kXmlNamespace && (local == QLatin1String("space") || local == QLatin1String("lang"))))
        continue;
      if (local.startsWith(QLatin1String("on"))) continue;
      if (!namesOnlyLocalUrls(value)) continue;
      // In CSS a backslash escape can spell "url" in a way the search above does not see.
      if (local == QLatin1String("style") && value.contains(u'\\')) continue;
      if (local == QLatin1String("id")) id = value.toString();
      attributes.emplace_back(attribute.qualifiedName().toString(), value.toString());
    }
    // An image of nothing held in the document draws nothing.
    if (name == QLatin1String("image") && !hasPicture) {
      reader_.skipCurrentElement();
      return true;
    }
    // Names are written with the prefixes they had, so the declarations that bind those prefixes
    // have to be copied by hand along with them.
    writer_.writeStartElement(reader_.qualifiedName().toString());
    for (const QXmlStreamNamespaceDeclaration& declaration : reader_.namespaceDeclarations()) {
      const QString prefix = declaration.prefix().toString();
      writer_.writeAttribute(prefix.isEmpty() ? QStringLiteral("xmlns") : QStringLiteral("xmlns:") + prefix,
                             declaration.namespaceUri().toString());
    }
    for (const auto& [attributeName, value] : attributes) writer_.writeAttribute(attributeName, value);
    // The index must be taken before the push, as it is the position the element is about to get.
    const int index = static_cast<int>(elements_.size());
    if (!id.isEmpty()) ids_[id].push_back(index);
    elements_.push_back(std::move(element));
    open_.push_back(index);
    if (name == QLatin1String("style")) {
      inStyle_ = true;
      style_.clear();
    }
    return true;
  }

  void endElement() {
    if (open_.empty()) return;
    if (inStyle_) {
      // The sheet is written whole or not at all; one that fails leaves its <style> element empty.
      if (!style_.isEmpty() && isSelfContainedStyle(style_)) writer_.writeCharacters(style_);
      inStyle_ = false;
    }
    writer_.writeEndElement();
    open_.pop_back();
  }

  QXmlStreamReader reader_;
  // Must stay declared before writer_, which is built on its address.
  QByteArray output_;
  QXmlStreamWriter writer_;
  std::vector<KeptElement> elements_;
  // The kept elements still open, innermost last; its size is the nesting that startElement
  // bounds.
  std::vector<int> open_;
  QHash<QString, QList<int>> ids_;
  bool inStyle_ = false;
  QString style_;
};

}  // namespace

// The size is checked before any parsing; exactly 8 MiB still passes. The result owns its bytes.
std::optional<QByteArray> selfContainedSvg(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxSvgBytes) return std::nullopt;
  return Rewrite(bytes).run();
}

}  // namespace quorvel
