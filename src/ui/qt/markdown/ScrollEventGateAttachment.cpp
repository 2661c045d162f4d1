#include "ui/qt/markdown/ScrollEventGateAttachment.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QScrollBar>

namespace quorvel {

ScrollEventGateAttachment& ScrollEventGateAttachment::attach(QAbstractScrollArea& area,
                                                             ScrollStateController::Source source,
                                                             const Services& services) {
  // Released first, so its lease ends before the new gate can begin one.
  delete attached(area);
  auto gate =
      std::make_unique<ScrollEventGate>(services.controller, services.mainQueue, services.clock, source);
  return *new ScrollEventGateAttachment(area, std::move(gate));
}

ScrollEventGateAttachment* ScrollEventGateAttachment::attached(QAbstractScrollArea& area) {
  return area.findChild<ScrollEventGateAttachment*>(QString::fromLatin1(kScrollGateKey),
                                                    Qt::FindDirectChildrenOnly);
}

ScrollEventGateAttachment::ScrollEventGateAttachment(QAbstractScrollArea& area,
                                                     std::unique_ptr<ScrollEventGate> gate)
    : QObject(&area), gate_(std::move(gate)) {
  setObjectName(QString::fromLatin1(kScrollGateKey));
  area.viewport()->installEventFilter(this);
  // actionTriggered comes from the user's own use of a bar (and the area's scrolling keys), never
  // from setValue.
  for (QScrollBar* bar : {area.verticalScrollBar(), area.horizontalScrollBar()}) {
    connect(bar, &QAbstractSlider::actionTriggered, this, [this](int /*action*/) { gate_->liveScrolled(); });
  }
}

ScrollEventGateAttachment::~ScrollEventGateAttachment() = default;

bool ScrollEventGateAttachment::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
      gate_->liveScrolled();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace quorvel
