// The Quick Look window under the offscreen platform, driven by a real manager: its window
// settings, the keys its event filter takes (and those of other windows it leaves), the debounced
// moves along the timeline's selection, and the close button that only hides it.
#include "ui/qt/preview/QuickLookWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/qt/QtLoopTestSupport.h"
#include "core/diagnostics/LogManager.h"
#include "database/ItemNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/MainQueueTestSupport.h"
#include "support/TempDir.h"
#include "ui/ItemOpening.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Model = OriginalPreviewModel;

class QuickLookRecordingOpening final : public ItemOpening {
 public:
  void openItem(std::int64_t itemId) override { opened.push_back(itemId); }
  void openAddress(const Url&, std::string_view) override {}
  bool isOpenableWebAddress(const Url&) const override { return false; }
  std::vector<std::int64_t> opened;
};

class QuickLookNoLookups final : public MarkdownLinkPolicy::ItemLookup {
 public:
  asio::awaitable<std::optional<std::int64_t>> itemIdForStableUUIDOrAlias(std::string) override {
    co_return std::nullopt;
  }
};

class QuickLookWindowTest : public testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  QuickLookWindowTest() {
    testing_support::qtApplication();
    environment = std::make_shared<QuickLookEnvironment>(QuickLookEnvironment{
        main, clock, center, opening, [this](QuickLookWindowManager& owner) {
          auto model = std::make_unique<Model>(Model::Services{
              main,
              clock,
              [this](std::int64_t itemId) -> asio::awaitable<std::optional<OriginalItemDescriptor>> {
                loads.push_back(itemId);
                co_await clock.sleep(1ms);
                OriginalItemDescriptor d;
                d.itemId = itemId;
                d.content = "Item " + std::to_string(itemId);
                co_return d;
              },
              [](OriginalItemDescriptor d) -> asio::awaitable<OriginalLoadedContent> {
                co_return OriginalPlainTextContent{d.content};
              },
              center,
              {},
              {},
              Model::PresentationMode::quickLookCombined});
          auto made = std::make_unique<QuickLookWindowController>(
              owner, std::move(model), OriginalPreviewWidget::Services{services, manual.executor()});
          controller = made.get();
          return made;
        }});
    navigation = center.addObserver(std::string(quorvelQuickLookNavigate), {},
                                    [this](const platform::Notification& notice) {
                                      if (const auto* info = notice.payloadAs<nlohmann::json>())
                                        deltas.push_back(*info);
                                    });
    onMain([&] { manager->configure(environment); });
  }
  ~QuickLookWindowTest() override {
    onMain([&] { manager.reset(); });
    manual.runUntilIdle();
  }
  void on(const std::function<void()>& fn) {
    onMain(fn);
    manual.runUntilIdle();
  }
  void showLoaded(std::int64_t itemId) {
    on([&] { manager->show(itemId); });
    clock.advance(1ms);
    manual.runUntilIdle();
  }
  QuickLookPanelWindow& window() const { return controller->window(); }
  void key(QWidget* target, Qt::Key code, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    on([&] { QTest::keyClick(target, code, modifiers); });
  }

  testing_support::TempDir folder;
  platform::UserDefaults defaults{folder / "settings.json"};
  LogManager logger{defaults};
  platform::NotificationCenter center;
  ScrollStateController scrollState{{&main, &center, &clock, &logger}};
  QuickLookRecordingOpening opening;
  QuickLookNoLookups lookups;
  MarkdownView::Services services{center, opening, lookups, scrollState, main, clock};
  std::shared_ptr<QuickLookEnvironment> environment;
  std::vector<std::int64_t> loads;
  std::vector<nlohmann::json> deltas;
  platform::NotificationCenter::Observation navigation;
  QuickLookWindowController* controller = nullptr;
  std::unique_ptr<QuickLookWindowManager> manager = std::make_unique<QuickLookWindowManager>();
};

// 900 by 700, or as much of it as the screen's available area holds: all of the window lies on the
// screen, centred, on every show.
TEST_F(QuickLookWindowTest, AToolWindowOnTopCentredOnEveryShowWithinTheScreensArea) {
  showLoaded(1);
  ASSERT_NE(controller, nullptr);
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(window().windowTitle().toStdString(), "Quick Look");
  const QRect area = window().screen()->availableGeometry();
  const QSize frame = window().frameGeometry().size() - window().size();
  EXPECT_EQ(window().size(), QSize(900, 700).boundedTo(area.size() - frame));
  EXPECT_TRUE(area.contains(window().frameGeometry())) << window().frameGeometry().y();
  const Qt::WindowFlags flags = window().windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::Tool));
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_EQ(loads, (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(window().preview().placeholderLabel().isVisible());

  // The close button hides the window and keeps it; the next show brings it back, centred.
  QuickLookPanelWindow* first = &window();
  on([&] { window().move(10, 10); });
  on([&] { window().close(); });
  EXPECT_FALSE(window().isVisible());
  EXPECT_FALSE(manager->isShowing());
  EXPECT_EQ(window().preview().placeholderLabel().text().toStdString(), Model::kSelectPrompt);
  on([&] { manager->show(2); });
  EXPECT_EQ(&window(), first);
  EXPECT_TRUE(window().isVisible());
  const QPoint centre = window().screen()->availableGeometry().center();
  EXPECT_LE((window().frameGeometry().center() - centre).manhattanLength(), 2);
  EXPECT_TRUE(area.contains(window().frameGeometry()));

  // A window larger than the screen's area (as 900 by 700 is on a 1152 by 720 screen with its
  // frame) is made as large as the area holds, and centred in it.
  on([&] { window().resize(area.size() + QSize(200, 200)); });
  on([&] { window().close(); });
  on([&] { manager->show(3); });
  EXPECT_TRUE(window().isVisible());
  EXPECT_TRUE(area.contains(window().frameGeometry())) << window().frameGeometry().height();
  EXPECT_EQ(window().frameGeometry().size(), area.size());
}

// Opened from a window (the main window on the right half of the screen, say), the panel opens
// centred over it on every show, as far as the screen's area lets it be; opened again while it has
// the focus itself, over the window that opened it last; without any, on the area's centre. Run on
// xcb under openbox too.
TEST_F(QuickLookWindowTest, OpensCentredOverTheWindowItWasOpenedFrom) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const auto frameOf = [](const QWidget& shown) {
    return shown.geometry().marginsAdded(shown.windowHandle()->frameMargins());
  };
  QWidget opener;
  opener.setGeometry(area.x() + area.width() / 2, area.y() + 40, area.width() / 2 - 20, area.height() / 2);
  opener.show();
  const auto activate = [&](QWidget& window) {
    QApplication::setActiveWindow(&window);
    return testing_support::runLoopUntil([&] { return QApplication::activeWindow() == &window; });
  };
  ASSERT_TRUE(activate(opener));
  showLoaded(1);
  on([&] { window().close(); });
  // Smaller than the opener, so that it fits over it whatever the screen.
  on([&] { window().resize(opener.width() / 2, opener.height() / 2); });
  const auto settlesOver = [&](const QWidget& over) {
    const auto offset = [&] { return frameOf(window()).center() - frameOf(over).center(); };
    testing_support::runLoopUntil([&] { return offset().manhattanLength() <= 2; }, std::chrono::seconds(2));
    return offset().manhattanLength();
  };

  ASSERT_TRUE(activate(opener));
  on([&] { manager->show(2); });
  EXPECT_LE(settlesOver(opener), 2);
  EXPECT_TRUE(area.contains(frameOf(window())));

  // Shown again while the panel itself is the active window: over the window that opened it.
  on([&] { window().move(area.topLeft()); });
  ASSERT_TRUE(activate(window()));
  on([&] { manager->show(3); });
  EXPECT_LE(settlesOver(opener), 2);

  // That window gone: on the area's centre.
  on([&] { window().close(); });
  opener.hide();
  on([&] { manager->show(4); });
  const auto fromCentre = [&] { return frameOf(window()).center() - area.center(); };
  testing_support::runLoopUntil([&] { return fromCentre().manhattanLength() <= 2; }, std::chrono::seconds(2));
  EXPECT_LE(fromCentre().manhattanLength(), 2);
}

TEST_F(QuickLookWindowTest, SpaceAndEscapeCloseWithAnyModifierButOnlyInThisWindow) {
  QLineEdit mainWindow;
  on([&] { mainWindow.show(); });
  for (Qt::Key code : {Qt::Key_Space, Qt::Key_Escape}) {
    for (Qt::KeyboardModifiers modifiers :
         {Qt::KeyboardModifiers(Qt::NoModifier), Qt::KeyboardModifiers(Qt::ShiftModifier),
          Qt::KeyboardModifiers(Qt::AltModifier)}) {
      showLoaded(1);
      ASSERT_TRUE(manager->isShowing());
      // Keys typed in the main window pass untouched.
      key(&mainWindow, Qt::Key_Space);
      EXPECT_TRUE(manager->isShowing());
      key(window().preview().currentContentView(), code, modifiers);
      EXPECT_FALSE(manager->isShowing()) << code << " " << modifiers.toInt();
      EXPECT_FALSE(window().isVisible());
    }
  }
  EXPECT_EQ(mainWindow.text().count(QLatin1Char(' ')), 6);
}

TEST_F(QuickLookWindowTest, ArrowsMoveTheTimelineAndQuickMovesLoadOnlyTheLast) {
  showLoaded(1);
  QWidget* content = window().preview().currentContentView();
  ASSERT_NE(content, nullptr);
  for (int i = 0; i < 3; ++i) key(content, Qt::Key_Down);
  key(content, Qt::Key_Up);
  ASSERT_EQ(deltas.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(deltas[i], (nlohmann::json{{"delta", 1}}));
  EXPECT_EQ(deltas[3], (nlohmann::json{{"delta", -1}}));

  // The timeline answers each move with updateItem, 20 ms apart.
  for (std::int64_t id : {2, 3, 4}) {
    on([&] { manager->updateItem(id); });
    clock.advance(20ms);
    manual.runUntilIdle();
  }
  clock.advance(100ms);
  manual.runUntilIdle();
  EXPECT_EQ(loads, (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(window().preview().model().currentItemId(), 4);

  // Return opens the current item and the window stays.
  key(window().preview().currentContentView(), Qt::Key_Return);
  EXPECT_EQ(opening.opened, (std::vector<std::int64_t>{4}));
  EXPECT_TRUE(manager->isShowing());

  // Hidden, updates load nothing.
  on([&] { manager->close(); });
  on([&] { manager->updateItem(9); });
  clock.advance(1s);
  manual.runUntilIdle();
  EXPECT_EQ(loads, (std::vector<std::int64_t>{1, 4}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
