#include "app/qt/QtAlertPresenter.h"

#include "platform/MainQueue.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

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

}  // namespace

QtAlertPresenter::QtAlertPresenter(platform::MainQueue* mainQueue)
    : mainQueue_(mainQueue != nullptr ? *mainQueue : platform::MainQueue::shared()) {}

void QtAlertPresenter::present(const Alert& alert, ChoiceHandler onChoice) {
  open(alert, std::move(onChoice), nullptr);
}

bool QtAlertPresenter::presentSheet(const Alert& alert, ChoiceHandler onChoice) {
  QWidget* window = QApplication::activeWindow();
  if (window == nullptr) {
    for (QWidget* candidate : QApplication::topLevelWidgets()) {
      // Another alert is no window to attach to.
      if (candidate->isVisible() && qobject_cast<QMessageBox*>(candidate) == nullptr) {
        window = candidate;
        break;
      }
    }
  }
  if (window == nullptr) return false;
  open(alert, std::move(onChoice), window);
  return true;
}

void QtAlertPresenter::open(const Alert& alert, ChoiceHandler onChoice, QWidget* parent) {
  auto* box = new QMessageBox(parent);
  // open() makes a box with a parent modal to that window only.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(iconFor(alert.style));
  box->setWindowTitle(QGuiApplication::applicationDisplayName());
  box->setText(qt(alert.title));
  box->setInformativeText(qt(alert.message));

  std::vector<std::string> titles = alert.buttons;
  if (titles.empty()) titles.emplace_back(kDefaultButton);
  std::vector<QPushButton*> buttons;
  for (std::size_t index = 0; index < titles.size(); ++index) {
    // The first button goes on; the others hold back.
    const QMessageBox::ButtonRole role = index == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
    buttons.push_back(box->addButton(qt(titles[index]), role));
  }
  box->setDefaultButton(buttons.front());
  box->setEscapeButton(buttons.back());

  // finished() comes once per close; the box is deleted right after, so the handler is taken out
  // of the connection then and cannot run a second time.
  auto pending = std::make_shared<ChoiceHandler>(std::move(onChoice));
  QObject::connect(box, &QMessageBox::finished, box, [queue = &mainQueue_, box, buttons, pending](int) {
    if (!*pending) return;
    ChoiceHandler handler = std::exchange(*pending, nullptr);
    // Closed without a button (by the program, say): as the window's close button, the last.
    std::size_t index = buttons.size() - 1;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      if (buttons[i] == box->clickedButton()) index = i;
    }
    queue->post([handler = std::move(handler), index] { handler(index); });
  });
  box->open();
}

}  // namespace quorvel
