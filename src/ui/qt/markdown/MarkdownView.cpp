/*
 * Renders Markdown into HTML for a QTextBrowser and answers the page's requests for images.
 * setContent compares content and configuration with the last ones rendered and calls render on a
 * change; the page then asks loadResource for its images. Pictures not at hand yet are answered
 * with a missing-image picture and replaced in the document later, by svgDrawn or
 * remoteImageArrived, from caches that outlive a render. Link clicks and citation menus are passed
 * to policy_.
 */
#include "ui/qt/markdown/MarkdownView.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QTextDocument>

#include <asio/post.hpp>

#include "core/net/Url.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"
#include "ui/markdown/MarkdownLinkRules.h"
#include "ui/markdown/MarkdownPageBuilder.h"
#include "ui/qt/images/BoundedImageDecoder.h"
#include "ui/qt/images/SelfContainedSvg.h"
#include "ui/qt/images/SvgDrawingQueue.h"
#include "ui/qt/markdown/MissingImage.h"
#include "ui/qt/markdown/ScrollEventGateAttachment.h"

namespace quorvel {

namespace {

// Colours held in another form, such as HSV, are turned into RGB first.
RGBAColor rgbaColor(const QColor& color) {
  const QColor rgb = color.toRgb();
  return {rgb.redF(), rgb.greenF(), rgb.blueF(), rgb.alphaF()};
}

// The fully encoded form turns spaces and non-ASCII characters into percent escapes before the
// stricter parse; an address that does not parse gives nothing.
std::optional<Url> urlOf(const QUrl& url) {
  return Url::parse(url.toString(QUrl::FullyEncoded).toStdString());
}

}  // namespace

// The resolver reads the access root from the parameter before the parameter is moved into
// configuration_. The members' order in the class decides this, not the order written here, so
// resolver_ must stay declared first.
MarkdownView::MarkdownView(Content content, Configuration configuration, const Services& services,
                           QWidget* parent)
    : QTextBrowser(parent),
      services_(services),
      policy_(services.center, services.opening, services.lookup, services.mainQueue.executor()),
      resolver_(configuration.fileAccessRoot),
      configuration_(std::move(configuration)),
      svgDrawing_(svgDrawingExecutor()),
      liveness_(std::make_shared<MarkdownView*>(this)) {
  // With this off, a click still emits anchorClicked but the browser does not navigate, so
  // openAnchor alone decides what a link does.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setFrameShape(QFrame::NoFrame);
  // Without a client there is no fetcher, and loadResource then answers an http image with the
  // missing picture and sends nothing.
  if (services.remoteImages != nullptr) {
    remoteImages_ = std::make_unique<RemoteImageFetcher>(
        *services.remoteImages, services.mainQueue,
        [this](const QUrl& name, std::optional<QImage> image) { remoteImageArrived(name, std::move(image)); },
        services.remoteImageReach);
  }
  policy_.setSelectNotificationName(configuration_.selectNotificationName);
  connect(this, &QTextBrowser::anchorClicked, this, &MarkdownView::openAnchor);
  ensureScrollGate();
  // The first call always renders, since nothing has been rendered to compare with.
  setContent(std::move(content), configuration_);
}

// Drops the view's own strong pointer first, so the weak ones held by drawing jobs expire before
// the other members go.
MarkdownView::~MarkdownView() { liveness_.reset(); }

void MarkdownView::setContent(Content content, std::optional<Configuration> configuration) {
  if (configuration) {
    configuration_ = std::move(*configuration);
    // The resolver and the policy hold settings of their own, so a new configuration has to be
    // handed on before the page is rendered and asks for its images.
    resolver_.setFileAccessRoot(configuration_.fileAccessRoot);
    policy_.setSelectNotificationName(configuration_.selectNotificationName);
    ensureScrollGate();
  }
  // Rendering replaces the document and would lose the scroll position and selection, so a call
  // that changes nothing stops here.
  if (lastRenderedContent_ == content && lastRenderedConfiguration_ == configuration_) return;
  lastRenderedContent_ = std::move(content);
  lastRenderedConfiguration_ = configuration_;
  render();
}

void MarkdownView::render() {
  MarkdownPageBuilder::Options options;
  options.palette = currentPalette();
  // Tied to the fetcher, so the page builder is told to keep remote images only when something
  // here can fetch them.
  options.keepsRemoteImages = remoteImages_ != nullptr;
  const std::string html = MarkdownPageBuilder(std::move(options))
                               .html(*lastRenderedContent_, configuration_.baseURL,
                                     configuration_.fileAccessRoot, configuration_.isError);
  // Images are asked for again on the new page: none of the old page's may linger.
  document()->clear();
  setHtml(QString::fromStdString(html));
  ++renderCount_;
}

void MarkdownView::ensureScrollGate() {
  // The browser is its own scroll area, there from the start.
  if (observedScrollSource_ == configuration_.scrollSource && ScrollEventGateAttachment::attached(*this))
    return;
  observedScrollSource_ = configuration_.scrollSource;
  ScrollEventGateAttachment::attach(*this, configuration_.scrollSource,
                                    {services_.scrollState, services_.mainQueue, services_.clock});
}

MarkdownPalette MarkdownView::currentPalette() const {
  const QPalette& colors = palette();
  MarkdownPalette result;
  result.text = rgbaColor(colors.color(QPalette::Text));
  result.secondaryText = rgbaColor(colors.color(QPalette::PlaceholderText));
  result.link = rgbaColor(colors.color(QPalette::Link));
  result.separator = rgbaColor(colors.color(QPalette::Mid));
  QColor code = colors.color(QPalette::Text);
  // A faint tint of the text colour sets code apart on both light and dark backgrounds.
  code.setAlphaF(0.08f);
  result.codeBackground = rgbaColor(code);
  result.accent = rgbaColor(colors.color(QPalette::Highlight));
  return result;
}

void MarkdownView::openAnchor(const QUrl& link) {
  const std::optional<Url> url = urlOf(link);
  if (!url) return;
  // During a mouse click these are the modifiers of the release event itself; the keyboard's
  // current state may already differ by then. A link activated by key has no stored value and
  // falls back to the keyboard.
  const Qt::KeyboardModifiers modifiers = clickModifiers_.value_or(QGuiApplication::keyboardModifiers());
  // Window managers take Alt-click for themselves, so Ctrl counts as well.
  policy_.linkActivated(*url, modifiers.testAnyFlags(Qt::AltModifier | Qt::ControlModifier));
}

// Gives no menu when the anchor does not parse or the policy has no payload for it. The caller
// owns the menu, though the view is its parent, so it has to be released before the view is
// destroyed.
std::unique_ptr<QMenu> MarkdownView::citationContextMenu(const QString& anchor) {
  const std::optional<Url> url = Url::parse(anchor.toStdString());
  if (!url) return nullptr;
  const std::optional<MarkdownLinkPolicy::CitationMenuPayload> payload = policy_.citationMenuFor(*url);
  if (!payload) return nullptr;
  auto menu = std::make_unique<QMenu>(this);
  QAction* open =
      menu->addAction(QString::fromUtf8(MarkdownLinkPolicy::kOpenInSourceTitle.data(),
                                        qsizetype(MarkdownLinkPolicy::kOpenInSourceTitle.size())));
  // Each action keeps its own copy of the payload, as the local one is gone by the time an entry
  // is chosen.
  connect(open, &QAction::triggered, this,
          [this, payload = *payload] { policy_.openCitationInSource(payload); });
  QAction* select =
      menu->addAction(QString::fromUtf8(MarkdownLinkPolicy::kSelectInTimelineTitle.data(),
                                        qsizetype(MarkdownLinkPolicy::kSelectInTimelineTitle.size())));
  connect(select, &QAction::triggered, this,
          [this, payload = *payload] { policy_.selectCitationInTimeline(payload); });
  return menu;
}

void MarkdownView::mouseReleaseEvent(QMouseEvent* event) {
  // The link is activated inside the base class's handling of the release.
  clickModifiers_ = event->modifiers();
  QTextBrowser::mouseReleaseEvent(event);
  // Cleared so that a later activation by key does not see the modifiers of an old click.
  clickModifiers_.reset();
}

void MarkdownView::contextMenuEvent(QContextMenuEvent* event) {
  const QString anchor = anchorAt(event->pos());
  const std::optional<Url> url = anchor.isEmpty() ? std::nullopt : Url::parse(anchor.toStdString());
  // Other links and plain text get the browser's standard menu.
  if (!url || !MarkdownLinkRules::isCitationLink(*url)) {
    QTextBrowser::contextMenuEvent(event);
    return;
  }
  // A citation link without a select notice shows no menu at all.
  if (std::unique_ptr<QMenu> menu = citationContextMenu(anchor)) menu->exec(event->globalPos());
  // Accepted even when no menu was shown, so the event does not go on to a parent widget that
  // might open its own.
  event->accept();
}

// Picks the source by scheme: the private local scheme, then data, then the fetcher if there is
// one. Whatever yields no picture, an unknown scheme included, ends in the missing picture, so an
// image request is never answered with an empty value either.
QVariant MarkdownView::loadResource(int type, const QUrl& name) {
  // Never empty: an empty answer lets the document read the address itself.
  if (type != QTextDocument::ImageResource) return QVariant(QByteArray(""));
  const QString scheme = name.scheme().toLower();
  QImage image;
  if (scheme == QString::fromLatin1(MarkdownLinkRules::kLocalFileScheme.data())) {
    image = localImage(name);
  } else if (scheme == QStringLiteral("data")) {
    image = dataImage(name);
  } else if (remoteImages_) {
    // The key must be spelled as in remoteImageArrived, which fills the cache; the fully encoded
    // form serves both.
    const auto cached = remoteImageCache_.find(name.toString(QUrl::FullyEncoded));
    if (cached != remoteImageCache_.end()) return QVariant(cached->second);
    // Missing until it arrives; the page is laid out again then.
    remoteImages_->request(name);
  }
  return QVariant(image.isNull() ? missingImagePicture() : image);
}

void MarkdownView::remoteImageArrived(const QUrl& name, std::optional<QImage> image) {
  // A failed or refused fetch leaves the image out.
  if (!image) return;
  remoteImageCache_[name.toString(QUrl::FullyEncoded)] = *image;
  // The document may still hold the missing picture under this name, so the new one replaces it
  // there. Its size can differ, which is why the whole text is marked for layout and not just
  // repainted.
  document()->addResource(QTextDocument::ImageResource, name, QVariant(*image));
  document()->markContentsDirty(0, document()->characterCount());
  viewport()->update();
}

QImage MarkdownView::localImage(const QUrl& name) {
  // Files are read only through the resolver; a refusal gives a null image, which loadResource
  // shows as missing.
  std::optional<LocalFileSchemeResolver::Response> response = resolver_.load(urlOf(name));
  if (!response) return {};
  // Only a file named as SVG is read as SVG, and drawn away from the window's thread.
  if (response->mimeType == "image/svg+xml" && !imageFormatOfBytes(response->data, kQtRasterImageFormats))
    return drawnSvg(name, std::move(response->data));
  return decodeBoundedImage(response->data, {kQtRasterImageFormats, kMaxImagePixels}).value_or(QImage());
}

QImage MarkdownView::drawnSvg(const QUrl& name, std::string bytes) {
  if (bytes.size() > kMaxSvgBytes) return {};
  const QString key = name.toString(QUrl::FullyEncoded);
  // A name not seen before gets a fresh entry with generation 0, which means no drawing was ever
  // asked for.
  SvgDrawing& drawing = svgDrawings_[key];
  // A file that changed is drawn again; the same bytes keep their drawing, or wait for it.
  if (drawing.generation != 0 && drawing.bytes == bytes) return drawing.image.value_or(QImage());
  // One copy stays here to compare with the next request, the other moves to the drawing thread.
  drawing.bytes = bytes;
  drawing.image.reset();
  // Counted up before use, so real generations start at 1. If a file changes while generation 1 is
  // drawn, the new bytes get 2, and the late result of 1 is dropped in svgDrawn.
  drawing.generation = ++svgGeneration_;
  // The job carries values, a weak pointer and a reference to the main queue, which outlives the
  // view; it must not touch the view's members from the other thread.
  asio::post(svgDrawing_,
             [bytes = std::move(bytes), name, generation = drawing.generation,
              liveness = std::weak_ptr<MarkdownView*>(liveness_), &mainQueue = services_.mainQueue] {
               // A view closed meanwhile needs no drawing.
               if (liveness.expired()) return;
               std::optional<QImage> image =
                   decodeBoundedImage(bytes, {ImageFormats{ImageFormat::svg}, kMaxImagePixels});
               // Back on the main queue the view is looked up again, because it may have been
               // closed while the drawing ran.
               mainQueue.post([name, generation, liveness, image = std::move(image)]() mutable {
                 if (MarkdownView* self = platform::aliveObject(liveness))
                   self->svgDrawn(name, generation, std::move(image));
               });
             });
  return {};
}

void MarkdownView::svgDrawn(const QUrl& name, std::uint64_t generation, std::optional<QImage> image) {
  const auto found = svgDrawings_.find(name.toString(QUrl::FullyEncoded));
  if (found == svgDrawings_.end() || found->second.generation != generation) return;
  // One that cannot be drawn stays missing, and is not drawn again while its bytes stay the same.
  found->second.image = image.value_or(QImage());
  if (!image) return;
  document()->addResource(QTextDocument::ImageResource, name, QVariant(*image));
  document()->markContentsDirty(0, document()->characterCount());
  viewport()->update();
}

QImage MarkdownView::dataImage(const QUrl& name) {
  const QByteArray text = name.toString(QUrl::FullyEncoded).toLatin1();
  const qsizetype comma = text.indexOf(',');
  if (comma < 0) return {};
  // The header must equal one of the four below apart from case, so one with a further parameter,
  // such as a charset, is refused.
  const QByteArray header = text.left(comma).toLower();
  static const std::pair<const char*, ImageFormat> kTypes[] = {{"data:image/png;base64", ImageFormat::png},
                                                               {"data:image/jpeg;base64", ImageFormat::jpeg},
                                                               {"data:image/gif;base64", ImageFormat::gif},
                                                               {"data:image/webp;base64", ImageFormat::webp}};
  std::optional<ImageFormat> format;
  for (const auto& [prefix, imageFormat] : kTypes) {
    if (header == prefix) format = imageFormat;
  }
  // The bytes must be of the type the address names.
  if (!format) return {};
  // The address may carry '+', '/' or '=' as percent escapes, which are not base64 until undone.
  // An escaped space or line break is not removed, and the strict decoding below refuses it.
  const QByteArray encoded = QByteArray::fromPercentEncoding(text.mid(comma + 1));
  // Estimates the decoded size from the text, so an oversized image is turned away before its
  // bytes are allocated; the exact size is checked after decoding.
  if (encoded.size() / 4 * 3 > kMaxDataImageBytes + 3) return {};
  const QByteArray::FromBase64Result decoded =
      QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() > kMaxDataImageBytes) return {};
  return decodeBoundedImage(
             std::string_view(decoded.decoded.constData(), std::size_t(decoded.decoded.size())),
             {ImageFormats{*format}, kMaxImagePixels})
      .value_or(QImage());
}

}  // namespace quorvel
