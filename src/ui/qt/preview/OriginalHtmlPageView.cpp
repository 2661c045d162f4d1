#include "ui/qt/preview/OriginalHtmlPageView.h"

#include <optional>

#include <QGuiApplication>
#include <QImage>

#include "database/ItemNotifications.h"
#include "platform/MainQueue.h"
#include "ui/qt/markdown/ScrollEventGateAttachment.h"

namespace quorvel {

OriginalHtmlPageView::OriginalHtmlPageView(const std::string& page, const MarkdownView::Services& services,
                                           QWidget* parent)
    : QTextBrowser(parent),
      policy_(services.center, services.opening, services.lookup, services.mainQueue.executor()) {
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

QVariant OriginalHtmlPageView::loadResource(int type, const QUrl& /*name*/) {
  // Never empty: an empty answer lets the document read the address itself.
  if (type == QTextDocument::ImageResource) return QVariant(QImage());
  return QVariant(QByteArray(""));
}

}  // namespace quorvel
