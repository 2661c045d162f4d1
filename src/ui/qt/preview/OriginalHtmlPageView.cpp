#include "ui/qt/preview/OriginalHtmlPageView.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <QGuiApplication>
#include <QImage>

#include "database/ItemNotifications.h"
#include "platform/HttpClient.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"
#include "ui/qt/markdown/ScrollEventGateAttachment.h"
#include "ui/qt/preview/OriginalPreviewImages.h"

namespace quorvel {

namespace {

// The image at the address, or nothing: only a 200 answer, read piece by piece and given up as
// soon as it passes the byte bound, then decoded within the pixel budget.
asio::awaitable<std::optional<QImage>> fetchOriginalPreviewRemoteImage(platform::HttpClient& client,
                                                                       std::string url) {
  platform::HttpRequest request;
  request.url = std::move(url);
  request.idleTimeout = std::chrono::seconds(30);
  request.totalTimeout = std::chrono::seconds(120);
  std::string body;
  try {
    platform::HttpResponse response = co_await client.send(std::move(request));
    if (response.status() != 200) co_return std::nullopt;
    while (std::optional<std::string> piece = co_await response.next()) {
      if (body.size() + piece->size() > OriginalHtmlPageView::kMaxRemoteImageBytes) co_return std::nullopt;
      body += *piece;
    }
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  co_return decodeOriginalPreviewImage(body);
}

}  // namespace

OriginalHtmlPageView::OriginalHtmlPageView(const std::string& page, const MarkdownView::Services& services,
                                           platform::HttpClient* remoteImages, QWidget* parent)
    : QTextBrowser(parent),
      services_(services),
      policy_(services.center, services.opening, services.lookup, services.mainQueue.executor()),
      remoteImages_(remoteImages),
      liveness_(std::make_shared<OriginalHtmlPageView*>(this)) {
  setObjectName(QStringLiteral("originalHtmlPageView"));
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setFrameShape(QFrame::NoFrame);
  policy_.setSelectNotificationName(std::string(quorvelSummarySelectItemInTimeline));
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
    const std::optional<Url> url = Url::parse(link.toString(QUrl::FullyEncoded).toStdString());
    if (!url) return;
    const Qt::KeyboardModifiers modifiers = QGuiApplication::keyboardModifiers();
    policy_.linkActivated(*url, modifiers.testAnyFlags(Qt::AltModifier | Qt::ControlModifier));
  });
  ScrollEventGateAttachment::attach(*this, ScrollStateController::Source::originalPreviewScrollView,
                                    {services.scrollState, services.mainQueue, services.clock});
  setHtml(QString::fromStdString(page));
}

OriginalHtmlPageView::~OriginalHtmlPageView() {
  liveness_.reset();
  for (auto& [name, task] : fetches_) task.cancel();
}

QVariant OriginalHtmlPageView::loadResource(int type, const QUrl& name) {
  // Never empty: an empty answer lets the document read the address itself.
  if (type != QTextDocument::ImageResource) return QVariant(QByteArray(""));
  const QString scheme = name.scheme().toLower();
  if (remoteImages_ == nullptr || (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")))
    return QVariant(QImage());
  const QString key = name.toString(QUrl::FullyEncoded);
  if (fetches_.count(key) == 0) {
    std::weak_ptr<OriginalHtmlPageView*> liveness = liveness_;
    platform::HttpClient& client = *remoteImages_;
    fetches_.emplace(
        key, platform::coSpawn(services_.mainQueue.executor(),
                               [](std::weak_ptr<OriginalHtmlPageView*> liveness, platform::HttpClient& client,
                                  QUrl name) -> asio::awaitable<void> {
                                 auto fetching = fetchOriginalPreviewRemoteImage(
                                     client, name.toString(QUrl::FullyEncoded).toStdString());
                                 std::optional<QImage> image = co_await std::move(fetching);
                                 if (OriginalHtmlPageView* self = platform::aliveObject(liveness))
                                   self->remoteImageArrived(name, std::move(image));
                               }(liveness, client, name)));
  }
  // Nothing until it arrives; the page is laid out again then.
  return QVariant(QImage());
}

void OriginalHtmlPageView::remoteImageArrived(const QUrl& name, std::optional<QImage> image) {
  if (!image) {
    ++remoteImagesFailed_;
    return;
  }
  document()->addResource(QTextDocument::ImageResource, name, QVariant(*image));
  document()->markContentsDirty(0, document()->characterCount());
  viewport()->update();
  ++remoteImagesShown_;
}

}  // namespace quorvel
