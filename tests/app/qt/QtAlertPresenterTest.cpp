// Alerts as message boxes under the offscreen platform: what the box shows, and the one choice it
// hands back on the main queue when a button closes it.
#include "app/qt/QtAlertPresenter.h"

#include "app/qt/QtMainQueue.h"

#include "QtLoopTestSupport.h"
#include "ui/qt/PlainTextChecks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPoint>
#include <QPushButton>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::runLoopUntil;

std::vector<QMessageBox*> openBoxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible())
      boxes.push_back(box);
  }
  return boxes;
}

QAbstractButton* buttonTitled(QMessageBox& box, const QString& title) {
  for (QAbstractButton* button : box.buttons()) {
    if (button->text() == title) return button;
  }
  return nullptr;
}

class QtAlertPresenterTest : public testing::Test {
 protected:
  void TearDown() override {
    // Boxes a failed test left open would be found by the next test.
    for (QMessageBox* box : openBoxes()) delete box;
  }

  QMessageBox& theOpenBox() {
    runLoopUntil([] { return !openBoxes().empty(); });
    const std::vector<QMessageBox*> boxes = openBoxes();
    EXPECT_EQ(boxes.size(), 1u);
    return *boxes.front();
  }

  // The application comes before the queue that lives on its thread.
  QCoreApplication& application_ = testing_support::qtApplication();
  QtMainQueue queue_;
  QtAlertPresenter presenter_{&queue_.mainQueue()};
};

TEST_F(QtAlertPresenterTest, ShowsTheAlertWithoutWaitingAndHandsBackTheChosenButtonOnceOnTheMainQueue) {
  struct Case {
    const char* click;
    std::size_t index;
  };
  for (const Case c : {Case{"Sync now", 0}, Case{"Later", 1}}) {
    std::vector<std::size_t> choices;
    bool onMainQueue = false;
    presenter_.present(
        Alert{Alert::Style::informational, "Restore complete", "Body text", {"Sync now", "Later"}},
        [&](std::size_t index) {
          choices.push_back(index);
          onMainQueue = queue_.mainQueue().queue().isCurrent();
        });
    EXPECT_TRUE(choices.empty()) << "present() returns before the user chooses";

    QMessageBox& box = theOpenBox();
    EXPECT_EQ(box.text(), "Restore complete");
    EXPECT_EQ(box.informativeText(), "Body text");
    EXPECT_EQ(box.icon(), QMessageBox::Information);
    ASSERT_EQ(box.buttons().size(), 2);
    ASSERT_NE(box.defaultButton(), nullptr);
    EXPECT_EQ(box.defaultButton()->text(), "Sync now") << "the first button is the default";
    EXPECT_EQ(box.escapeButton()->text(), "Later");

    QAbstractButton* button = buttonTitled(box, c.click);
    ASSERT_NE(button, nullptr);
    button->click();
    // The handler comes through the main queue, after the click's own handling.
    EXPECT_TRUE(choices.empty());
    ASSERT_TRUE(runLoopUntil([&] { return !choices.empty() && openBoxes().empty(); }));
    runLoopUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(choices, std::vector<std::size_t>{c.index}) << c.click;
    EXPECT_TRUE(onMainQueue);
  }
}

TEST_F(QtAlertPresenterTest, TheIconFollowsTheStyleAndAnAlertWithoutButtonsGetsOK) {
  struct Case {
    Alert::Style style;
    QMessageBox::Icon icon;
  };
  for (const Case c : {Case{Alert::Style::informational, QMessageBox::Information},
                       Case{Alert::Style::warning, QMessageBox::Warning},
                       Case{Alert::Style::critical, QMessageBox::Critical}}) {
    std::optional<std::size_t> choice;
    presenter_.present(Alert{c.style, "Title", "Message", {}}, [&](std::size_t index) { choice = index; });
    QMessageBox& box = theOpenBox();
    EXPECT_EQ(box.icon(), c.icon);
    ASSERT_EQ(box.buttons().size(), 1);
    EXPECT_EQ(box.buttons().front()->text(), "OK");
    box.buttons().front()->click();
    ASSERT_TRUE(runLoopUntil([&] { return choice.has_value(); }));
    EXPECT_EQ(choice, 0u);
  }
}

// A critical alert ends the program: it blocks every other window and stays above them; the others
// block only the window they belong to.
TEST_F(QtAlertPresenterTest, OnlyACriticalAlertIsApplicationModalAndStaysOnTop) {
  struct Case {
    Alert::Style style;
    Qt::WindowModality modality;
    bool onTop;
  };
  for (const Case c : {Case{Alert::Style::critical, Qt::ApplicationModal, true},
                       Case{Alert::Style::warning, Qt::WindowModal, false}}) {
    std::optional<std::size_t> choice;
    presenter_.present(Alert{c.style, "Title", "Message", {"Quit"}},
                       [&](std::size_t index) { choice = index; });
    QMessageBox& box = theOpenBox();
    EXPECT_EQ(box.windowModality(), c.modality);
    EXPECT_EQ(box.windowFlags().testFlag(Qt::WindowStaysOnTopHint), c.onTop);
    if (c.modality == Qt::ApplicationModal) {
      EXPECT_EQ(QApplication::activeModalWidget(), &box);
    }
    buttonTitled(box, "Quit")->click();
    ASSERT_TRUE(runLoopUntil([&] { return choice.has_value(); }));
    EXPECT_EQ(choice, 0u);
  }
}

// A notice (a folder that is not there, say) holds no window: while it is up every window takes
// input (no modal window stands in the way, as the alerts' boxes do), and the program closes it
// once what it tells is over; one closed by its button is taken back as nothing.
TEST_F(QtAlertPresenterTest, ANoticeHoldsNoWindowAndClosesWhenTakenBack) {
  QWidget window;
  window.show();
  ASSERT_TRUE(runLoopUntil([&] { return window.isVisible(); }));
  const Alert alert{Alert::Style::warning, "Folder not found", "Its items are kept.", {"OK"}};
  const std::uint64_t first = presenter_.presentNotice(alert);
  QMessageBox& box = theOpenBox();
  EXPECT_EQ(box.windowModality(), Qt::NonModal);
  EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  presenter_.dismissNotice(first);
  ASSERT_TRUE(runLoopUntil([] { return openBoxes().empty(); }));

  const std::uint64_t second = presenter_.presentNotice(alert);
  EXPECT_NE(second, first);
  buttonTitled(theOpenBox(), "OK")->click();
  ASSERT_TRUE(runLoopUntil([] { return openBoxes().empty(); }));
  presenter_.dismissNotice(second);
  presenter_.dismissNotice(first);
  runLoopUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_TRUE(openBoxes().empty());

  // An alert of the same style holds its window.
  presenter_.present(alert, nullptr);
  EXPECT_EQ(theOpenBox().windowModality(), Qt::WindowModal);
  EXPECT_NE(QGuiApplication::modalWindow(), nullptr);
}

TEST_F(QtAlertPresenterTest, ClosingWithoutAButtonChoosesTheLastOne) {
  struct Case {
    const char* name;
    void (*close)(QMessageBox&);
  };
  const std::vector<Case> cases = {
      {"Escape",
       [](QMessageBox& box) {
         QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QCoreApplication::sendEvent(&box, &escape);
       }},
      {"the window's close button", [](QMessageBox& box) { box.close(); }},
      {"the program", [](QMessageBox& box) { box.reject(); }},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> choices;
    presenter_.present(Alert{Alert::Style::critical, "Title", "Message", {"Quit", "Wait", "Cancel"}},
                       [&](std::size_t index) { choices.push_back(index); });
    QMessageBox& box = theOpenBox();
    ASSERT_EQ(box.buttons().size(), 3);
    c.close(box);
    ASSERT_TRUE(runLoopUntil([&] { return !choices.empty() && openBoxes().empty(); })) << c.name;
    runLoopUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(choices, std::vector<std::size_t>{2}) << c.name;
  }
}

TEST_F(QtAlertPresenterTest, AnAlertWithACloseChoiceAnswersItForEveryCloseAndStillHandsBackButtons) {
  // Escape, the window's close and a close by the program never stand for the last button here.
  const std::vector<void (*)(QMessageBox&)> closes = {
      [](QMessageBox& box) {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(&box, &escape);
      },
      [](QMessageBox& box) { box.close(); },
      [](QMessageBox& box) { box.reject(); },
      [](QMessageBox& box) { buttonTitled(box, "Read Why...")->click(); },
  };
  const std::vector<std::size_t> expected = {3, 3, 3, 2};
  for (std::size_t i = 0; i < closes.size(); ++i) {
    std::vector<std::size_t> choices;
    Alert alert{Alert::Style::warning, "Title", "Message", {"Open", "OK", "Read Why..."}};
    alert.closeChoice = 3;
    presenter_.present(alert, [&](std::size_t index) { choices.push_back(index); });
    QMessageBox& box = theOpenBox();
    std::size_t visible = 0;
    for (QAbstractButton* button : box.buttons()) visible += button->isVisibleTo(&box) ? 1 : 0;
    EXPECT_EQ(visible, 3u);
    closes[i](box);
    ASSERT_TRUE(runLoopUntil([&] { return !choices.empty() && openBoxes().empty(); })) << i;
    EXPECT_EQ(choices, std::vector<std::size_t>{expected[i]}) << i;
  }
}

TEST_F(QtAlertPresenterTest, AnAlertWithoutAHandlerJustCloses) {
  presenter_.present(Alert{Alert::Style::warning, "No handler", "", {"OK"}});
  QMessageBox& box = theOpenBox();
  box.buttons().front()->click();
  EXPECT_TRUE(runLoopUntil([] { return openBoxes().empty(); }));
}

TEST_F(QtAlertPresenterTest, TextIsShownAsUtf8) {
  presenter_.present(
      Alert{Alert::Style::warning, "Library\u2019s embeddings", "Imported 1 \u2022 Updated 2", {"OK"}});
  QMessageBox& box = theOpenBox();
  EXPECT_EQ(box.text(), QString::fromUtf8("Library\u2019s embeddings"));
  EXPECT_EQ(box.informativeText(), QString::fromUtf8("Imported 1 \u2022 Updated 2"));
  box.buttons().front()->click();
}

// An alert naming what came from outside (a file, a source, a server's error) that holds an image
// and bold markup: its title, message and list label show it as written, and the file the image
// names is never opened.
TEST_F(QtAlertPresenterTest, TextFromDataIsShownAsWritten) {
  testing_support::HostileMarkup named;
  ASSERT_TRUE(named.watching());
  Alert alert{Alert::Style::warning, "Could not read " + named.text(), named.text() + " is damaged.", {"OK"}};
  alert.choiceList = Alert::ChoiceList{named.text(), {"Work"}};
  presenter_.present(alert);
  QMessageBox& box = theOpenBox();
  testing_support::drawAll(box);
  int shown = 0;
  for (const QLabel* label : box.findChildren<QLabel*>()) {
    if (!label->text().contains(QStringLiteral("<img"))) continue;
    EXPECT_TRUE(testing_support::drawnText(*label).contains(named.qtext())) << label->text().toStdString();
    ++shown;
  }
  EXPECT_EQ(shown, 3);
  EXPECT_FALSE(named.imageOpened());
  box.buttons().front()->click();
}

TEST_F(QtAlertPresenterTest, ASheetNeedsAnOpenWindowAndIsModalToIt) {
  const Alert alert{Alert::Style::warning, "Sheet", "Message", {"Check Again", "Cancel"}};
  std::optional<std::size_t> choice;
  EXPECT_FALSE(presenter_.presentSheet(alert, [&](std::size_t index) { choice = index; }));
  runLoopUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_TRUE(openBoxes().empty());

  QWidget window;
  window.show();
  ASSERT_TRUE(runLoopUntil([&] { return window.isVisible(); }));
  EXPECT_TRUE(presenter_.presentSheet(alert, [&](std::size_t index) { choice = index; }));
  QMessageBox& box = theOpenBox();
  EXPECT_EQ(box.parentWidget(), &window);
  EXPECT_EQ(box.windowModality(), Qt::WindowModal);
  buttonTitled(box, "Cancel")->click();
  ASSERT_TRUE(runLoopUntil([&] { return choice.has_value(); }));
  EXPECT_EQ(choice, 1u);
}

// An alert belongs to the window the user works in: it opens centred over it, as a sheet, an
// application-modal alert and one with a list of choices alike, wherever that window stands.
TEST_F(QtAlertPresenterTest, AnAlertOpensCentredOverTheWindowItBelongsTo) {
  QWidget window;
  window.setGeometry(360, 180, 380, 300);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(runLoopUntil([&] { return window.isVisible(); }));
  const Alert alert{Alert::Style::warning,
                    "Could not save OpenRouter API key",
                    "The keyring is locked, so the key could not be stored.",
                    {"OK"}};
  Alert choosing = alert;
  choosing.choiceList = Alert::ChoiceList{"Set", {"Main", "Work"}};
  const std::vector<std::function<void()>> opens = {
      [&] { presenter_.present(alert, nullptr); },
      [&] { EXPECT_TRUE(presenter_.presentSheet(alert, nullptr)); },
      [&] { presenter_.presentForAnswer(choosing, AlertModality::application, nullptr); },
  };
  for (std::size_t index = 0; index < opens.size(); ++index) {
    SCOPED_TRACE(index);
    opens[index]();
    QMessageBox& box = theOpenBox();
    ASSERT_TRUE(runLoopUntil([&] { return box.isVisible(); }));
    // Under a window manager (the placement test's X11 run) the box is framed and placed a moment
    // after it is shown, and meanwhile Qt reports it at the screen's corner: what counts is where
    // it settles, the frame as the platform has it.
    const auto frameOf = [](const QWidget& shown) {
      return shown.geometry().marginsAdded(shown.windowHandle()->frameMargins());
    };
    const auto offset = [&] { return frameOf(box).center() - frameOf(window).center(); };
    runLoopUntil([&] { return offset().manhattanLength() <= 2; }, std::chrono::seconds(2));
    const QRect frame = frameOf(box);
    EXPECT_LE(offset().manhattanLength(), 2)
        << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    delete &box;
  }
}

// Whether the widget's area of the screen is drawn: less than half of it black, as an unpainted
// window is. Only a platform that shows windows on a screen can tell; the others count as drawn.
bool drawnOnScreen(const QWidget& widget) {
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) return true;
  const QRect area(widget.mapToGlobal(QPoint(0, 0)), widget.size());
  const QImage shot = QGuiApplication::primaryScreen()
                          ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                          .toImage();
  if (shot.isNull()) return false;
  int black = 0;
  int all = 0;
  for (int y = 0; y < shot.height(); y += 3) {
    for (int x = 0; x < shot.width(); x += 3) {
      ++all;
      if ((shot.pixel(x, y) & 0xFFFFFF) == 0) ++black;
    }
  }
  return all > 0 && black * 2 < all;
}

// The confirmation of a destructive action opened over a window-modal dialog was a black window
// under a window manager, and alerts from a window of their own opened at the screen's corner. An
// alert opens over the window it belongs to, drawn: over the dialog that is up, modal to it, and
// over a second window (Settings) that is no dialog, also a notice that blocks nothing.
TEST_F(QtAlertPresenterTest, AnAlertOverADialogOrASecondWindowIsDrawnAndOpensOverIt) {
  QWidget window;
  // Within the offscreen platform's screen of 800 × 600 as within Xvfb's.
  window.setGeometry(40, 40, 700, 520);
  window.show();
  ASSERT_TRUE(runLoopUntil([&] { return window.isVisible(); }));
  QWidget settings(nullptr, Qt::Window);
  settings.setGeometry(180, 100, 520, 420);
  QDialog dialog(&window);
  dialog.resize(420, 300);

  const Alert alert{Alert::Style::warning,
                    "Remove Source \u201cnotes\u201d?",
                    "This permanently removes this source and deletes its indexed items from this Set.",
                    {"Remove", "Cancel"}};
  const auto frameOf = [](const QWidget& shown) {
    return shown.geometry().marginsAdded(shown.windowHandle()->frameMargins());
  };
  const auto showSettings = [&]() -> QWidget* {
    settings.show();
    settings.raise();
    settings.activateWindow();
    return &settings;
  };
  struct Case {
    const char* name;
    std::function<QWidget*()> raise;
    // A notice blocks nothing: the window manager placed it in a free corner on its own.
    bool notice;
  };
  const std::vector<Case> cases = {
      {"a window-modal dialog",
       [&]() -> QWidget* {
         dialog.open();
         return &dialog;
       },
       false},
      {"a second window", showSettings, false},
      {"a notice over a second window", showSettings, true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    QWidget* over = each.raise();
    ASSERT_TRUE(runLoopUntil([&] { return over->isVisible(); }));
    QApplication::setActiveWindow(over);
    runLoopUntil([&] { return QApplication::activeWindow() == over; }, std::chrono::seconds(2));
    std::optional<std::size_t> choice;
    std::uint64_t noticeId = 0;
    if (each.notice) {
      noticeId = presenter_.presentNotice(alert);
    } else {
      presenter_.present(alert, [&](std::size_t index) { choice = index; });
    }
    QMessageBox& box = theOpenBox();
    ASSERT_TRUE(runLoopUntil([&] { return box.isVisible(); }));
    const auto offset = [&] { return frameOf(box).center() - frameOf(*over).center(); };
    runLoopUntil([&] { return offset().manhattanLength() <= 2; }, std::chrono::seconds(2));
    const auto describe = [](const QRect& frame) {
      return std::to_string(frame.x()) + "," + std::to_string(frame.y()) + " " +
             std::to_string(frame.width()) + "x" + std::to_string(frame.height());
    };
    EXPECT_LE(offset().manhattanLength(), 2)
        << "alert " << describe(frameOf(box)) << " over " << describe(frameOf(*over));
    EXPECT_TRUE(runLoopUntil([&] { return drawnOnScreen(box); }, std::chrono::seconds(5)))
        << "the alert is drawn when it opens";
    if (over == &dialog) {
      EXPECT_EQ(box.parentWidget(), &dialog) << "it belongs to the dialog that is up";
      EXPECT_EQ(box.windowModality(), Qt::WindowModal);
    }
    if (each.notice) {
      presenter_.dismissNotice(noticeId);
    } else {
      buttonTitled(box, "Cancel")->click();
      ASSERT_TRUE(runLoopUntil([&] { return choice.has_value(); }));
      EXPECT_EQ(choice, 1u);
    }
    runLoopUntil([] { return openBoxes().empty(); });
    if (over == &dialog) dialog.reject();
  }
}

TEST_F(QtAlertPresenterTest, AChoiceListComesBackWithTheButtonAndTheWindowModalityFallsBackToTheApplication) {
  Alert alert{Alert::Style::informational,
              "Move Browser Clips",
              "Move 2 Browser Clip item(s) to another Set.",
              {"Move", "Cancel"}};
  alert.choiceList = Alert::ChoiceList{"Destination Set", {"Work", "set-3"}};
  // No window is open: the window modality shows the box on its own.
  std::optional<AlertAnswer> answer;
  presenter_.presentForAnswer(alert, AlertModality::window, [&](AlertAnswer a) { answer = a; });
  QMessageBox& box = theOpenBox();
  EXPECT_EQ(box.parentWidget(), nullptr);
  auto* list = box.findChild<QComboBox*>("alertChoiceList");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->currentIndex(), 0) << "the first entry starts selected";
  EXPECT_EQ(list->itemText(1), "set-3");
  EXPECT_EQ(list->width(), 360);
  list->setCurrentIndex(1);
  buttonTitled(box, "Move")->click();
  ASSERT_TRUE(runLoopUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, (AlertAnswer{0, 1}));

  // Without a list the answer carries no entry; with a window open the box is modal to it.
  QWidget window;
  window.show();
  ASSERT_TRUE(runLoopUntil([&] { return window.isVisible(); }));
  answer.reset();
  presenter_.presentForAnswer(Alert{Alert::Style::warning, "Plain", "", {"OK", "Cancel"}},
                              AlertModality::window, [&](AlertAnswer a) { answer = a; });
  QMessageBox& plain = theOpenBox();
  EXPECT_EQ(plain.parentWidget(), &window);
  EXPECT_EQ(plain.findChild<QComboBox*>("alertChoiceList"), nullptr);
  buttonTitled(plain, "Cancel")->click();
  ASSERT_TRUE(runLoopUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, (AlertAnswer{1, std::nullopt}));
}

TEST_F(QtAlertPresenterTest, ASecureInputIsMaskedAndItsTextComesBackWithEveryButton) {
  Alert alert{Alert::Style::informational, "Set a Web Server password", "", {"Save Password", "Cancel"}};
  alert.secureInput = Alert::SecureInput{"Web Server password"};
  for (const auto& [button, index] : {std::pair{"Save Password", 0u}, std::pair{"Cancel", 1u}}) {
    std::optional<AlertAnswer> answer;
    presenter_.presentForAnswer(alert, AlertModality::application, [&](AlertAnswer a) { answer = a; });
    QMessageBox& box = theOpenBox();
    auto* field = box.findChild<QLineEdit*>("alertSecureInput");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->placeholderText(), "Web Server password");
    EXPECT_EQ(field->size(), QSize(260, 24));
    EXPECT_TRUE(field->text().isEmpty());
    field->setText(" s3cret ");
    buttonTitled(box, button)->click();
    ASSERT_TRUE(runLoopUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, (AlertAnswer{index, std::nullopt, " s3cret "})) << button;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
