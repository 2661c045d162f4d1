#include "app/qt/QtAlertPresenter.h"

#include "platform/MainQueue.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/WindowPlacement.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMargins>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QShowEvent>
#include <QString>
#include <QVBoxLayout>
#include <QWindow>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

constexpr const char* kDefaultButton = "OK";

QMessageBox::Icon iconFor(Alert::Style style) {
  switch (style) {
    case Alert::Style::informational:
      return QMessageBox::Information;
    case Alert::Style::warning:
      return QMessageBox::Warning;
    case Alert::Style::critical:
      return QMessageBox::Critical;
  }
  return QMessageBox::NoIcon;
}

QString qt(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The chooser's measures: its list is as wide as the box's text column.
constexpr int kChoiceWidth = 360;
constexpr int kChoiceSpacing = 8;

QComboBox* addChoiceList(QMessageBox& box, const Alert::ChoiceList& list);

// The secure field's measures.
constexpr int kSecureInputWidth = 260;
constexpr int kSecureInputHeight = 24;

QLineEdit* addSecureInput(QMessageBox& box, const Alert::SecureInput& input);

// A message box that opens centred over the window it belongs to. The box settles its size only
// in its own show event, after Qt placed it by the size it had before: it is centred once that
// size is known, before the window system maps it, then fitted into the screen's area. Its frame is
// taken from another window until the window manager has framed the box itself; a frame of another
// size (a dialog's, without the grip of a window's), or a place the window manager chose itself,
// moves it once more when the box is first framed.
class AnchoredMessageBox final : public QMessageBox {
 public:
  AnchoredMessageBox(QWidget* parent, QWidget* anchor) : QMessageBox(parent), anchor_(anchor) {}

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    awaitingOwnFrame_ = false;
    if (anchor_ == nullptr || !anchor_->isVisible()) return;
    centreOverAnchor(WindowPlacement::frameMargins(*this));
    awaitingOwnFrame_ = windowHandle() == nullptr || windowHandle()->frameMargins().isNull();
  }

  // The window manager's frame is known by the time the box is moved into it or activated. The
  // box's own handling of another event may end it (a deferred delete once it is answered), so
  // nothing of it is read after that handling unless the event is one of those two.
  bool event(QEvent* event) override {
    const bool framing = event->type() == QEvent::Move || event->type() == QEvent::WindowActivate;
    const bool handled = QMessageBox::event(event);
    if (framing && awaitingOwnFrame_) recentreInOwnFrame();
    return handled;
  }

 private:
  void centreOverAnchor(const QMargins& frame) {
    usedFrame_ = frame;
    QRect outer = QRect(QPoint(), size()).marginsAdded(frame);
    outer.moveCenter(anchor_->frameGeometry().center());
    setGeometry(outer.marginsRemoved(frame));
    WindowPlacement::fitIntoAvailableArea(*this);
  }

  // Once framed: centred again when the frame was another's size, or when the window manager put
  // the box elsewhere (it places a box that blocks nothing in a free corner of the screen).
  void recentreInOwnFrame() {
    if (windowHandle() == nullptr) return;
    const QMargins own = windowHandle()->frameMargins();
    if (own.isNull()) return;
    awaitingOwnFrame_ = false;
    if (anchor_ == nullptr || !anchor_->isVisible()) return;
    const QPoint offset = geometry().marginsAdded(own).center() - anchor_->frameGeometry().center();
    if (own != usedFrame_ || offset.manhattanLength() > 2) centreOverAnchor(own);
  }

  QPointer<QWidget> anchor_;
  QMargins usedFrame_;
  bool awaitingOwnFrame_ = false;
};

}  // namespace

QtAlertPresenter::QtAlertPresenter(platform::MainQueue* mainQueue)
    : mainQueue_(mainQueue != nullptr ? *mainQueue : platform::MainQueue::shared()) {}

namespace {

// A window an alert can belong to: a shown window or dialog, not another alert, nor a menu, a tool
// tip or a splash, which are top-level widgets too (often at the screen's corner).
bool isAlertHost(const QWidget* window) {
  if (window == nullptr || !window->isVisible() || qobject_cast<const QMessageBox*>(window) != nullptr)
    return false;
  const Qt::WindowType type = window->windowType();
  return type == Qt::Window || type == Qt::Dialog;
}

// The dialog that is up and blocks its window (window-modal), when there is one.
QDialog* windowModalDialogUp() {
  auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
  if (dialog == nullptr || !isAlertHost(dialog) || dialog->windowModality() != Qt::WindowModal)
    return nullptr;
  return dialog;
}

AlertPresenter::AnswerHandler answerOnly(AlertPresenter::ChoiceHandler onChoice) {
  if (!onChoice) return nullptr;
  return [onChoice = std::move(onChoice)](AlertAnswer answer) { onChoice(answer.buttonIndex); };
}

}  // namespace

void QtAlertPresenter::present(const Alert& alert, ChoiceHandler onChoice) {
  // Over a dialog that blocks its window the alert is that dialog's own, modal to it: a window of
  // its own shown meanwhile was left black by the window manager until it was moved.
  open(alert, answerOnly(std::move(onChoice)), windowModalDialogUp());
}

QWidget* QtAlertPresenter::sheetParent() {
  if (QDialog* dialog = windowModalDialogUp()) return dialog;
  if (QWidget* window = QApplication::activeWindow(); isAlertHost(window)) return window;
  for (QWidget* candidate : QApplication::topLevelWidgets()) {
    if (isAlertHost(candidate)) return candidate;
  }
  return nullptr;
}

bool QtAlertPresenter::presentSheet(const Alert& alert, ChoiceHandler onChoice) {
  QWidget* window = sheetParent();
  if (window == nullptr) return false;
  open(alert, answerOnly(std::move(onChoice)), window);
  return true;
}

void QtAlertPresenter::presentForAnswer(const Alert& alert, AlertModality modality, AnswerHandler onAnswer) {
  open(alert, std::move(onAnswer), modality == AlertModality::window ? sheetParent() : windowModalDialogUp());
}

std::uint64_t QtAlertPresenter::presentNotice(const Alert& alert) {
  // Closed notices are forgotten as new ones come.
  std::erase_if(notices_, [](const auto& notice) { return notice.second.isNull(); });
  const std::uint64_t id = nextNoticeId_++;
  notices_.emplace(id, open(alert, nullptr, nullptr, /*notice=*/true));
  return id;
}

void QtAlertPresenter::dismissNotice(std::uint64_t noticeId) {
  const auto notice = notices_.find(noticeId);
  if (notice == notices_.end()) return;
  const QPointer<QMessageBox> box = notice->second;
  notices_.erase(notice);
  if (!box.isNull()) box->close();
}

QMessageBox* QtAlertPresenter::open(const Alert& alert, AnswerHandler onAnswer, QWidget* parent,
                                    bool notice) {
  // The window the alert belongs to: its parent, else the one the user works in.
  QWidget* anchor = parent != nullptr ? parent : sheetParent();
  auto* box = new AnchoredMessageBox(parent, anchor);
  if (parent == nullptr && anchor != nullptr && anchor->windowHandle() != nullptr) {
    // Kept above that window by the window manager, as its dialog, though modal to the application.
    box->winId();
    box->windowHandle()->setTransientParent(anchor->windowHandle());
  }
  // open() makes a box with a parent modal to that window only.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(iconFor(alert.style));
  box->setWindowTitle(QGuiApplication::applicationDisplayName());
  box->setText(qt(alert.title));
  box->setInformativeText(qt(alert.message));
  // Titles and messages carry names, paths and errors from outside; their labels would also open
  // any link they held. The box passes its format on to the message's label only in later Qt.
  box->setTextFormat(Qt::PlainText);
  if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
    informative->setTextFormat(Qt::PlainText);

  std::vector<std::string> titles = alert.buttons;
  if (titles.empty()) titles.emplace_back(kDefaultButton);
  std::vector<QPushButton*> buttons;
  for (std::size_t index = 0; index < titles.size(); ++index) {
    // The first button goes on; the others hold back.
    const QMessageBox::ButtonRole role = index == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
    buttons.push_back(box->addButton(qt(titles[index]), role));
  }
  box->setDefaultButton(buttons.front());
  // A close with an answer of its own goes to a button nobody sees, so Escape and the window's close
  // never stand for a real one.
  QPushButton* closer = nullptr;
  if (alert.closeChoice) {
    closer = box->addButton(QString(), QMessageBox::RejectRole);
    closer->hide();
  }
  box->setEscapeButton(closer != nullptr ? closer : buttons.back());
  QComboBox* choices = nullptr;
  if (alert.choiceList && !alert.choiceList->entries.empty())
    choices = addChoiceList(*box, *alert.choiceList);
  QLineEdit* secureField = alert.secureInput ? addSecureInput(*box, *alert.secureInput) : nullptr;

  // finished() comes once per close; the box is deleted right after, so the handler is taken out
  // of the connection then and cannot run a second time.
  auto pending = std::make_shared<AnswerHandler>(std::move(onAnswer));
  QObject::connect(box, &QMessageBox::finished, box,
                   [queue = &mainQueue_, box, buttons, choices, secureField, pending,
                    closeChoice = alert.closeChoice](int) {
                     if (!*pending) return;
                     AnswerHandler handler = std::exchange(*pending, nullptr);
                     // Closed without a button (by the program, say): as the window's close button, the
                     // last, unless the alert gives a close its own answer.
                     AlertAnswer answer{closeChoice.value_or(buttons.size() - 1), std::nullopt};
                     for (std::size_t i = 0; i < buttons.size(); ++i) {
                       if (buttons[i] == box->clickedButton()) answer.buttonIndex = i;
                     }
                     if (choices != nullptr && choices->currentIndex() >= 0)
                       answer.choiceIndex = static_cast<std::size_t>(choices->currentIndex());
                     if (secureField != nullptr) answer.secureText = secureField->text().toStdString();
                     queue->post([handler = std::move(handler), answer] { handler(answer); });
                   });
  if (notice) {
    box->setWindowModality(Qt::NonModal);
    box->show();
    return box;
  }
  if (alert.style == Alert::Style::critical && parent == nullptr) {
    // A critical alert is the program's last word (it quits after it): no other window may be used
    // meanwhile or cover it, as the main and onboarding windows would when they come up after it.
    box->setWindowModality(Qt::ApplicationModal);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    box->show();
    box->raise();
    box->activateWindow();
    return box;
  }
  box->open();
  return box;
}

namespace {

QComboBox* addChoiceList(QMessageBox& box, const Alert::ChoiceList& list) {
  auto* container = new QWidget(&box);
  auto* stack = new QVBoxLayout(container);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(kChoiceSpacing);
  auto* label = plainTextLabel(new QLabel(qt(list.label), container));
  QFont small = label->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  label->setFont(small);
  label->setForegroundRole(QPalette::PlaceholderText);
  auto* choices = new QComboBox(container);
  choices->setObjectName("alertChoiceList");
  for (const std::string& entry : list.entries) choices->addItem(qt(entry));
  choices->setCurrentIndex(0);
  choices->setFixedWidth(kChoiceWidth);
  stack->addWidget(label, 0, Qt::AlignLeading);
  stack->addWidget(choices, 0, Qt::AlignLeading);
  // The box lays its parts out in a grid with the buttons in the last row: the list goes into the
  // text's column just above them.
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  auto* buttonBox = box.findChild<QDialogButtonBox*>();
  if (grid == nullptr || buttonBox == nullptr) {
    box.layout()->addWidget(container);
    return choices;
  }
  int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
  grid->getItemPosition(grid->indexOf(buttonBox), &row, &column, &rowSpan, &columnSpan);
  grid->removeWidget(buttonBox);
  grid->addWidget(container, row, 1, 1, grid->columnCount() - 1);
  grid->addWidget(buttonBox, row + 1, column, rowSpan, columnSpan);
  return choices;
}

QLineEdit* addSecureInput(QMessageBox& box, const Alert::SecureInput& input) {
  auto* field = new QLineEdit(&box);
  field->setObjectName("alertSecureInput");
  field->setEchoMode(QLineEdit::Password);
  field->setPlaceholderText(qt(input.placeholder));
  field->setFixedSize(kSecureInputWidth, kSecureInputHeight);
  // Typing goes to the field at once, as it is what the alert asks for.
  field->setFocus();
  // Into the text's column just above the buttons, as the choice list goes.
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  auto* buttonBox = box.findChild<QDialogButtonBox*>();
  if (grid == nullptr || buttonBox == nullptr) {
    box.layout()->addWidget(field);
    return field;
  }
  int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
  grid->getItemPosition(grid->indexOf(buttonBox), &row, &column, &rowSpan, &columnSpan);
  grid->removeWidget(buttonBox);
  grid->addWidget(field, row, 1, 1, grid->columnCount() - 1, Qt::AlignLeading);
  grid->addWidget(buttonBox, row + 1, column, rowSpan, columnSpan);
  return field;
}

}  // namespace

}  // namespace quorvel
