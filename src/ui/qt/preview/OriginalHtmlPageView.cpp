/*
 * Shows an HTML page in a text browser that neither follows links nor loads resources by itself.
 * Clicked links go to the policy, and image requests go from loadResource() to the fetcher, which
 * reports back through remoteImageArrived(). Until then, or for good without an HTTP client, a
 * picture for missing images takes their place.
 */
#include "ui/qt/preview/OriginalHtmlPageView.h"

#include <optional>
#include <utility>

#include <QGuiApplication>
#include <QImage>

#include "database/ItemNotifications.h"
#include "platform/MainQueue.h"
#include "ui/qt/markdown/MissingImage.h"
#include "ui/qt/markdown/ScrollEventGateAttachment.h"

namespace quorvel {

OriginalHtmlPageView::OriginalHtmlPageView(const std::string& page, const MarkdownView::Services& services,
                                           platform::HttpClient* remoteImages, QWidget* parent)
    : QTextBrowser(parent),
      services_(services),
      policy_(services.center, services.opening, services.lookup, services.mainQueue.executor()),
      remoteImages_(remoteImages != nullptr ? std::make_unique<RemoteImageFetcher>(
                                                  *remoteImages, services.mainQueue,
                                                  [this](const QUrl& name, std::optional<QImage> image) {
                                                    remoteImageArrived(name, std::move(image));
                                                  },
                                                  services.remoteImageReach)
                                            : nullptr) {
  setObjectName(QStringLiteral("originalHtmlPageView"));
  // The browser stays on its page but still emits anchorClicked, which the handler below relies
  // on.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setFrameShape(QFrame::NoFrame);
  policy_.setSelectNotificationName(std::string(quorvelSummarySelectItemInTimeline));
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
    // The encoded form keeps percent escapes as they are in the link. A link that does not parse
    // is ignored.
    const std::optional<Url> url = Url::parse(link.toString(QUrl::FullyEncoded).toStdString());
    if (!url) return;
    const Qt::KeyboardModifiers modifiers = QGuiApplication::keyboardModifiers();
    // Either Alt or Control is enough to make the flag true.
    policy_.linkActivated(*url, modifiers.testAnyFlags(Qt::AltModifier | Qt::ControlModifier));
  });
  ScrollEventGateAttachment::attach(*this, ScrollStateController::Source::originalPreviewScrollView,
                                    {services.scrollState, services.mainQueue, services.clock});
  // Comes last, since the document may now ask loadResource() for images.
  setHtml(QString::fromStdString(page));
}

OriginalHtmlPageView::~OriginalHtmlPageView() = default;

QVariant OriginalHtmlPageView::loadResource(int type, const QUrl& name) {
  // Never empty: an empty answer lets the document read the address itself.
  if (type != QTextDocument::ImageResource) return QVariant(QByteArray(""));
  // Missing until a remote image arrives; the page is laid out again then.
  if (remoteImages_) remoteImages_->request(name);
  return QVariant(missingImagePicture());
}

void OriginalHtmlPageView::remoteImageArrived(const QUrl& name, std::optional<QImage> image) {
  // A failed image leaves the placeholder in place and is only counted.
  if (!image) {
    ++remoteImagesFailed_;
    return;
  }
  // Stored under the requested name, the image is found by the document's next lookup without
  // another loadResource() call. Its size may differ from the placeholder's, so the whole text is
  // marked for a new layout.
  document()->addResource(QTextDocument::ImageResource, name, QVariant(*image));
  document()->markContentsDirty(0, document()->characterCount());
  viewport()->update();
  ++remoteImagesShown_;
}

}  // namespace quorvel
