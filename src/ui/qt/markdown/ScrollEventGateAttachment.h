// Feeds a ScrollEventGate from a Qt scroll area the application does not subclass: wheel and touch
// events on its viewport and the scroll bars' user actions (dragging, clicks, arrow and page keys)
// are live scrolling; a programmatic setValue is not. One attachment per scroll area, owned by it:
// attaching a new one releases the old, which ends its lease at once.
#pragma once

#include <memory>

#include <QObject>

#include "ui/markdown/ScrollEventGate.h"

class QAbstractScrollArea;

namespace quorvel {

class ScrollEventGateAttachment final : public QObject {
  Q_OBJECT

 public:
  // The object name under which the scroll area holds its gate.
  static constexpr const char* kScrollGateKey = "quorvelScrollGate";

  struct Services {
    ScrollStateController& controller;
    platform::MainQueue& mainQueue;
    platform::Clock& clock;
  };

  // Replaces the gate the area held before; the area owns the new one.
  static ScrollEventGateAttachment& attach(QAbstractScrollArea& area, ScrollStateController::Source source,
                                           const Services& services);
  // The area's current gate, if any.
  static ScrollEventGateAttachment* attached(QAbstractScrollArea& area);

  ~ScrollEventGateAttachment() override;

  ScrollEventGate& gate() { return *gate_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ScrollEventGateAttachment(QAbstractScrollArea& area, std::unique_ptr<ScrollEventGate> gate);

  std::unique_ptr<ScrollEventGate> gate_;
};

}  // namespace quorvel
