// The walkthrough's Qt card under the offscreen platform: its placement at the anchor's edge kept
// on the screen, its layout and looks, its buttons, closing only when told (and reporting any
// other closing once), the fade-in, and a tour started on the real Qt main window (with stand-in
// panes) whose coordinator runs on a manual main queue and clock.
#include "app/qt/QtWalkthroughCard.h"

#include "app/qt/QtMainWindow.h"
#include "app/qt/QtStandInPanes.h"
#include "app/window/QuorvelWalkthroughCoordinator.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include "app/qt/QtLoopTestSupport.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QToolBar>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Edge = WalkthroughAnchorEdge;

// Fixture for the card tests: a shown host window with one anchor widget inside it, and handlers
// that record what a card reports. Cards hold handlers that point back into the fixture, so a test
// must drop its cards before the fixture goes; local unique_ptrs do that.
class QtWalkthroughCardTest : public testing::Test {
 protected:
  // The host is shown before a test opens a card, because an anchor counts as shown only while
  // both its widget and the window around it are visible. The anchor is a child of the host, so
  // its position (50, 40) is relative to the host.
  QtWalkthroughCardTest() {
    host.setGeometry(100, 100, 600, 400);
    anchorWidget = new QWidget(&host);
    anchorWidget->setGeometry(50, 40, 120, 30);
    host.show();
    anchorView.setWidget(anchorWidget);
  }

  // Builds a card but does not show it. The defaults give three actions and a three-paragraph
  // message; a test passes an empty action list when buttons are not its subject, and translucent
  // = false for a window without shadow margins.
  std::unique_ptr<QtWalkthroughCard> makeCard(
      WalkthroughStyle style = WalkthroughStyle::standard,
      std::vector<TipAction> actions = {{"moreInfo", "More info"}, {"next", "Next"}, {"done", "Done"}},
      std::string message = "One.\n\nTwo.\n\nThree.", bool translucent = true) {
    WalkthroughCardView::Handlers handlers;
    // Both handlers write into the fixture's fields, so a test reads the outcome there after
    // clicking or closing.
    handlers.actionPressed = [this](const std::string& identifier) { pressed.push_back(identifier); };
    handlers.closedFromOutside = [this] { ++closedFromOutside; };
    return std::make_unique<QtWalkthroughCard>(WalkthroughCardContent{"Sources", message, std::move(actions)},
                                               style, std::move(handlers), &host, translucent);
  }

  // The rectangle is in the anchor widget's own coordinates and is read at the time of the call;
  // the card maps it to the screen through the view, which has to stay alive as long as the anchor
  // is used.
  WalkthroughAnchor anchorAt(Edge edge) const {
    return WalkthroughAnchor{&anchorView, anchorView.bounds(), edge};
  }

  // Searches the whole widget tree below the window by object name and type, and gives nullptr
  // when nothing matches, so callers assert on the result before using it. The object names are
  // therefore part of what these tests hold fixed.
  template <class T>
  static T* child(QWidget* window, const char* name) {
    return window->findChild<T*>(QString::fromUtf8(name));
  }

  // Before any widget: a widget needs the application.
  QCoreApplication& application = testing_support::qtApplication();
  // Declared after the application reference, since members are initialised in declaration order
  // and a QWidget cannot be built before the application exists.
  QWidget host;
  // Owned by the host as its child. A test that deletes it earlier must do so through this
  // pointer, which also takes it out of the host's children, so it is not deleted twice.
  QWidget* anchorWidget = nullptr;
  QtWidgetAnchorView anchorView;
  // Identifiers of the pressed actions, in click order.
  Strings pressed;
  // Number of closings the card reported as not its owner's. It accumulates across cards, so a
  // test that loops over cases resets it.
  int closedFromOutside = 0;
};

// ---- Placement -----------------------------------------------------------------------------------------

TEST(QtWalkthroughCardPlacementTest, OpensAtThePreferredEdgeFlipsWhenOnlyTheOtherFitsAndStaysInTheArea) {
  struct Case {
    const char* name;
    QRect anchor;
    Edge edge;
    QSize card;
    QRect area;
    QPoint origin;
  };
  // Both fitting cases show a gap of 6 between anchor and card: below, y = 100 + 30 + 6 = 136;
  // above, y = 700 - 200 - 6 = 494. Centring gives x = 400 + 100 / 2 - 400 / 2 = 250.
  const QRect screen(0, 0, 1000, 800);
  const QSize card(400, 200);
  // The edge is chosen first, then the origin is clamped to the area. With the tall anchor (y 300
  // to 600) and a 300-high card, below would end at 906 and above would start at -6, so bottom
  // stays and 606 is pulled up to 800 - 300 = 500. For the area away from the origin, x would be
  // 2500 + 50 - 200 = 2350, but the area ends at 2600, which leaves 2200. A card larger than the
  // area lands on the area's top left corner.
  const Case cases[] = {
      {"below, centred", QRect(400, 100, 100, 30), Edge::bottom, card, screen, QPoint(250, 136)},
      {"above, centred", QRect(400, 700, 100, 30), Edge::top, card, screen, QPoint(250, 494)},
      {"no room below", QRect(400, 700, 100, 30), Edge::bottom, card, screen, QPoint(250, 494)},
      {"no room above", QRect(400, 100, 100, 30), Edge::top, card, screen, QPoint(250, 136)},
      {"room on neither side keeps the edge and stays in", QRect(400, 300, 100, 300), Edge::bottom,
       QSize(400, 300), screen, QPoint(250, 500)},
      {"pushed right from the left edge", QRect(0, 100, 40, 30), Edge::bottom, card, screen, QPoint(0, 136)},
      {"pushed left from the right edge", QRect(960, 100, 40, 30), Edge::bottom, card, screen,
       QPoint(600, 136)},
      {"larger than the area", QRect(10, 10, 10, 10), Edge::bottom, QSize(1200, 900), screen, QPoint(0, 0)},
      {"an area away from the origin", QRect(2500, 1700, 100, 30), Edge::top, card,
       QRect(1600, 1000, 1000, 800), QPoint(2200, 1494)},
  };
  // The function is static and takes plain rectangles, so the cases need no window and do not
  // depend on the real screen's size.
  for (const Case& c : cases) {
    EXPECT_EQ(QtWalkthroughCard::placement(c.anchor, c.edge, c.card, c.area), c.origin) << c.name;
  }
}

// ---- The card
// ----------------------------------------------------------------------------------------------

TEST_F(QtWalkthroughCardTest, LaysOutTitleMessageAndButtonsOnA400PointCardInAFramelessToolWindow) {
  const auto card = makeCard();
  card->show(anchorAt(Edge::bottom));
  QWidget* window = card->window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->windowFlags() & Qt::Tool);
  EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
  // Being a child of the host ties the card's window to it: the host's destruction destroys the
  // card's window too.
  EXPECT_EQ(window->parentWidget(), &host);

  // The surface is the visible card inside the window. Sizes and positions are measured against it
  // and not the window, since a translucent window is larger by its shadow margins.
  auto* surface = child<QWidget>(window, "quorvel.walkthrough.card");
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->width(), QtWalkthroughCard::kWidth);
  auto* title = child<QLabel>(window, "quorvel.walkthrough.title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Sources");
  EXPECT_EQ(title->font().pixelSize(), 14);
  EXPECT_EQ(title->mapTo(surface, QPoint(0, 0)), QPoint(12, 12)) << "padding 12";

  QList<QPushButton*> buttons = surface->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 3u);
  // findChildren returns the buttons in tree order, which need not be the order on screen, so they
  // are sorted by x before their texts are compared from left to right.
  std::sort(buttons.begin(), buttons.end(), [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
  EXPECT_EQ(buttons[0]->text(), "More info");
  EXPECT_EQ(buttons[1]->text(), "Next");
  EXPECT_EQ(buttons[2]->text(), "Done");
  // Right-aligned, the last one a padding away from the card's edge.
  EXPECT_EQ(buttons[2]->mapTo(surface, QPoint(buttons[2]->width(), 0)).x(), QtWalkthroughCard::kWidth - 12);

  // Labels and scroll areas are QFrames as well, so counting frames alone would count them too;
  // the horizontal line shape is what marks a divider. Each comparison adds 0 or 1.
  const auto dividers = [](QWidget* window) {
    int count = 0;
    for (const QFrame* frame : window->findChildren<QFrame*>()) count += frame->frameShape() == QFrame::HLine;
    return count;
  };
  EXPECT_EQ(dividers(window), 1);
  // No actions: no buttons and no divider.
  const auto plain = makeCard(WalkthroughStyle::excerpt, {});
  EXPECT_TRUE(plain->window()->findChildren<QPushButton*>().empty());
  EXPECT_EQ(dividers(plain->window()), 0);
}

TEST_F(QtWalkthroughCardTest, TheMessageGrowsWithItsTextUpTo220PointsThenScrolls) {
  struct Case {
    const char* name;
    std::string message;
    bool capped;
  };
  std::string longText;
  // The text needs to pass 220 in whatever font the platform picks: at even 4 pixels a line, 60
  // lines already take 240.
  for (int line = 0; line < 60; ++line) longText += "A long line of walkthrough text that wraps.\n";
  const Case cases[] = {{"short", "One line.", false}, {"long", longText, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The card is never shown here, so the message's height must already be settled when the
    // constructor returns.
    const auto card = makeCard(WalkthroughStyle::standard, {}, c.message);
    auto* scroll = child<QScrollArea>(card->window(), "quorvel.walkthrough.messageScroll");
    auto* message = child<QLabel>(card->window(), "quorvel.walkthrough.message");
    ASSERT_NE(scroll, nullptr);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text().toStdString(), c.message);
    if (c.capped) {
      EXPECT_EQ(scroll->height(), QtWalkthroughCard::kMessageMaximumHeight);
    } else {
      EXPECT_LT(scroll->height(), QtWalkthroughCard::kMessageMaximumHeight);
      // An uncapped message gets exactly the height its wrapped text needs. The 24 is the 12
      // padding on both sides, and the label has to be measured at that inner width because
      // wrapping decides its height.
      EXPECT_EQ(scroll->height(), message->heightForWidth(QtWalkthroughCard::kWidth - 24));
    }
  }
}

TEST_F(QtWalkthroughCardTest, TheTwoLooks) {
  // The text and background colours are distinct and unusual, so a look that mixed up the two
  // roles or used a fixed colour would show up in the comparisons.
  QPalette palette;
  palette.setColor(QPalette::Active, QPalette::WindowText, QColor(10, 20, 30));
  palette.setColor(QPalette::Active, QPalette::Window, QColor(240, 241, 242));
  const QtWalkthroughCard::Look standard = QtWalkthroughCard::look(WalkthroughStyle::standard, palette);
  EXPECT_EQ(standard.title, QColor(10, 20, 30));
  // rgb() leaves the alpha out, so colour and opacity are checked apart. The tolerance of 0.01
  // allows for alpha stored in whole steps: 0.14 of 255 is 35.7, and 36 / 255 reads back as about
  // 0.141.
  EXPECT_EQ(standard.message.rgb(), QColor(10, 20, 30).rgb());
  EXPECT_NEAR(standard.message.alphaF(), 0.5, 0.01);
  EXPECT_NEAR(standard.border.alphaF(), 0.1, 0.01);
  EXPECT_EQ(standard.background, QColor(240, 241, 242)) << "the window's own background";
  EXPECT_NEAR(standard.shadow.alphaF(), 0.12, 0.01);
  EXPECT_EQ(standard.shadowRadius, 8);

  // The same palette goes in, yet black and white are expected: the excerpt look does not follow
  // the palette, as the standard one does.
  const QtWalkthroughCard::Look excerpt = QtWalkthroughCard::look(WalkthroughStyle::excerpt, palette);
  struct Case {
    const char* role;
    QColor color;
    QRgb rgb;
    double alpha;
  };
  const Case cases[] = {
      {"title", excerpt.title, qRgb(0, 0, 0), 0.9},
      {"message", excerpt.message, qRgb(0, 0, 0), 0.75},
      {"border", excerpt.border, qRgb(0, 0, 0), 0.14},
      {"background", excerpt.background, qRgb(255, 255, 255), 0.97},
      {"shadow", excerpt.shadow, qRgb(0, 0, 0), 0.25},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.color.rgb(), c.rgb) << c.role;
    EXPECT_NEAR(c.color.alphaF(), c.alpha, 0.01) << c.role;
  }
  EXPECT_EQ(excerpt.shadowRadius, 18);
}

TEST_F(QtWalkthroughCardTest, OpensBelowOrAboveTheAnchorOnScreen) {
  for (const Edge edge : {Edge::bottom, Edge::top}) {
    const auto card = makeCard();
    card->show(anchorAt(edge));
    ASSERT_TRUE(card->isShown());
    // placement works in screen coordinates, so the anchor's corner is mapped there first. The
    // expected origin is computed from the card's actual size, because its height depends on the
    // font in use.
    const QRect anchor(anchorWidget->mapToGlobal(QPoint(0, 0)), anchorWidget->size());
    const QRect placed = card->cardGeometry();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint expected = QtWalkthroughCard::placement(anchor, edge, placed.size(), screen);
    EXPECT_EQ(placed.topLeft(), expected) << (edge == Edge::bottom ? "bottom" : "top");
    EXPECT_TRUE(screen.contains(placed)) << "kept on screen";
    // Closed before the next edge is tried, so that two cards are never open at once.
    card->close();
  }
}

TEST_F(QtWalkthroughCardTest, TheWholeWindowShadowIncludedStaysInTheScreensAvailableArea) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Anchors at the screen's left and right edges, as the Sources button and the chat buttons of a
  // window as wide as the screen are.
  QWidget left;
  // Centred on this 60-wide anchor, a 400-wide card would start at 30 - 200 = -170 from the
  // screen's left edge, so it has to be pushed right. The anchor on the other side is its mirror
  // image and needs a push to the left.
  left.setGeometry(screen.x(), screen.y() + 40, 60, 30);
  QWidget right;
  right.setGeometry(screen.x() + screen.width() - 60, screen.y() + 40, 60, 30);
  left.show();
  right.show();
  const QtWidgetAnchorView leftAnchor(&left);
  const QtWidgetAnchorView rightAnchor(&right);
  for (const WalkthroughStyle style : {WalkthroughStyle::standard, WalkthroughStyle::excerpt}) {
    for (const bool translucent : {true, false}) {
      // Style and translucency both matter here: the two styles have different shadow radii, and
      // an opaque window has no shadow margins, so the distance between window edge and card edge
      // varies from case to case.
      for (const QtWidgetAnchorView* anchor : {&leftAnchor, &rightAnchor}) {
        SCOPED_TRACE(std::string(style == WalkthroughStyle::excerpt ? "excerpt" : "standard") +
                     (translucent ? ", translucent, " : ", opaque, ") +
                     (anchor == &leftAnchor ? "left" : "right"));
        const auto card = makeCard(style, {}, "One.", translucent);
        card->show(WalkthroughAnchor{anchor, anchor->bounds(), Edge::bottom});
        ASSERT_TRUE(card->isShown());
        // Checks the window and not just the card: a card flush with the screen's edge would leave
        // its shadow margin outside. The message adds 1 because QRect::right() is the last column
        // inside, x + width - 1.
        EXPECT_TRUE(screen.contains(card->window()->frameGeometry()))
            << "window " << card->window()->frameGeometry().x() << ", right edge "
            << card->window()->frameGeometry().right() + 1;
        EXPECT_TRUE(screen.contains(card->cardGeometry()));
        card->close();
      }
    }
  }
}

TEST_F(QtWalkthroughCardTest, AnOpaqueCardIsTheWholeWindowWithItsCornersCutAndNoShadow) {
  for (const WalkthroughStyle style : {WalkthroughStyle::standard, WalkthroughStyle::excerpt}) {
    SCOPED_TRACE(style == WalkthroughStyle::excerpt ? "excerpt" : "standard");
    const auto opaque = makeCard(style, {}, "One.", false);
    opaque->show(anchorAt(Edge::bottom));
    QWidget* window = opaque->window();
    EXPECT_FALSE(window->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(window->size(), opaque->cardGeometry().size()) << "no room for a shadow";
    auto* surface = child<QWidget>(window, "quorvel.walkthrough.card");
    EXPECT_EQ(surface->graphicsEffect(), nullptr);
    // Without a translucent background a window cannot have see-through corners, so the rounding
    // comes from a mask. The corner pixels are (0, 0) and (width - 1, height - 1), as coordinates
    // start at 0.
    EXPECT_FALSE(window->mask().contains(QPoint(0, 0)));
    EXPECT_FALSE(window->mask().contains(QPoint(window->width() - 1, window->height() - 1)));
    const QImage drawn = window->grab().toImage();
    const int radius = QtWalkthroughCard::kCornerRadius;
    // The first and last points lie one radius in from their corners, where the rounding no longer
    // cuts; the middle one is the centre of the window.
    for (const QPoint inside : {QPoint(radius, radius), QPoint(window->width() / 2, window->height() / 2),
                                QPoint(window->width() - radius, window->height() - radius)}) {
      EXPECT_TRUE(window->mask().contains(inside));
      // The grabbed image is in device pixels, so the point is scaled: at a ratio of 2, (10, 10)
      // is pixel (20, 20). Full alpha matters most for the excerpt look, whose background of 0.97
      // would otherwise come out near 247 of 255.
      EXPECT_EQ(qAlpha(drawn.pixel(inside * drawn.devicePixelRatio())), 255)
          << "drawn whole, nothing shows through";
    }

    // The translucent card keeps its shadow's margins, clear where the shadow does not fall.
    const auto translucent = makeCard(style, {}, "One.", true);
    translucent->show(anchorAt(Edge::bottom));
    EXPECT_TRUE(translucent->window()->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_GT(translucent->window()->width(), translucent->cardGeometry().width());
  }
}

TEST_F(QtWalkthroughCardTest, ButtonsReportTheirActionAndTheCardClosesOnlyWhenTold) {
  const auto card = makeCard();
  card->show(anchorAt(Edge::bottom));
  for (QPushButton* button : card->window()->findChildren<QPushButton*>()) button->click();
  // The buttons are clicked in tree order, which is not what is tested, so the identifiers are
  // sorted before comparing.
  std::sort(pressed.begin(), pressed.end());
  EXPECT_EQ(pressed, (Strings{"done", "moreInfo", "next"}));
  EXPECT_TRUE(card->isShown());

  // The owner's closing is never reported.
  card->close();
  EXPECT_FALSE(card->isShown());
  EXPECT_EQ(closedFromOutside, 0);
  // A hidden card's buttons do nothing.
  pressed.clear();
  // QAbstractButton::click() is held back by a disabled button but not by a hidden one, so the
  // press has to be dropped on the card's side. The window and its buttons still exist after
  // close(), which hides the card without destroying it.
  card->window()->findChildren<QPushButton*>().front()->click();
  EXPECT_TRUE(pressed.empty());
}

TEST_F(QtWalkthroughCardTest, AnyOtherClosingIsReportedOnce) {
  struct Case {
    const char* name;
    std::function<void(QtWalkthroughCard&)> closeFromOutside;
  };
  const Case cases[] = {
      {"the window system closes it", [](QtWalkthroughCard& card) { card.window()->close(); }},
      {"its main window hides", [this](QtWalkthroughCard&) { host.hide(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case leaves the host hidden, so each round shows it again; the order of the cases
    // then does not matter.
    host.show();
    closedFromOutside = 0;
    const auto card = makeCard();
    card->show(anchorAt(Edge::bottom));
    c.closeFromOutside(*card);
    EXPECT_FALSE(card->isShown());
    EXPECT_EQ(closedFromOutside, 1);
    // The owner usually closes its card after hearing of an outside closing. That second closing
    // must not raise the count to 2.
    card->close();
    EXPECT_EQ(closedFromOutside, 1);
  }
}

TEST_F(QtWalkthroughCardTest, ACardDestroyedByItsOwnButtonGoesSafely) {
  std::unique_ptr<QtWalkthroughCard> card;
  WalkthroughCardView::Handlers handlers;
  // The handler destroys the card while the button's click is still being delivered, so the window
  // and button must outlive the card object until that call has unwound. The card variable is
  // declared before the handlers so that the lambda can capture it.
  handlers.actionPressed = [&](const std::string&) { card.reset(); };
  handlers.closedFromOutside = [this] { ++closedFromOutside; };
  card = std::make_unique<QtWalkthroughCard>(WalkthroughCardContent{"T", "M", {{"next", "Next"}}},
                                             WalkthroughStyle::standard, std::move(handlers), &host);
  card->show(anchorAt(Edge::bottom));
  // A QPointer turns null by itself when the widget is destroyed, so it can be asked about the
  // window after the card that owned it has gone.
  const QPointer<QWidget> window = card->window();
  window->findChild<QPushButton*>()->click();
  EXPECT_EQ(card, nullptr);
  // The window may go later than the card, once the event loop runs, hence the wait. Its late
  // destruction must not count as a closing from outside either.
  EXPECT_TRUE(testing_support::runLoopUntil([&] { return window.isNull(); }, 2s));
  EXPECT_EQ(closedFromOutside, 0);
}

TEST_F(QtWalkthroughCardTest, FadesInOver180MillisecondsOnlyWhenShown) {
  const auto hidden = makeCard(WalkthroughStyle::excerpt, {});
  // On a card that is not shown, fadeIn() leaves the opacity alone. Dropping it to 0 there could
  // leave a card invisible once it is shown.
  hidden->fadeIn();
  EXPECT_DOUBLE_EQ(hidden->window()->windowOpacity(), 1.0);

  const auto card = makeCard(WalkthroughStyle::excerpt, {});
  card->show(anchorAt(Edge::bottom));
  card->fadeIn();
  // Read before the event loop has run, so the animation has not advanced and the opacity is still
  // its start value. The 3 seconds below are only an upper limit for slow machines, not the fade's
  // length.
  EXPECT_DOUBLE_EQ(card->window()->windowOpacity(), 0.0);
  EXPECT_TRUE(testing_support::runLoopUntil([&] { return card->window()->windowOpacity() >= 1.0; }, 3s));
}

// ---- Anchors
// -----------------------------------------------------------------------------------------------

TEST_F(QtWalkthroughCardTest, AWidgetAnchorIsShownOnlyInAShownWindowAndMapsToTheScreen) {
  EXPECT_TRUE(anchorView.isShownInWindow());
  // The origin is mapped to the screen and the size of 7 by 8 is kept.
  const FrameRect mapped = anchorView.rectOnScreen(FrameRect{5, 6, 7, 8});
  const QPoint global = anchorWidget->mapToGlobal(QPoint(5, 6));
  EXPECT_EQ(mapped, (FrameRect{global.x(), global.y(), 7, 8}));
  EXPECT_EQ(anchorView.bounds(), (FrameRect{0, 0, 120, 30}));

  anchorWidget->hide();
  EXPECT_FALSE(anchorView.isShownInWindow());
  anchorWidget->show();
  // The anchor widget itself was shown again just before, so this checks that a hidden window
  // alone is enough to make the anchor not shown.
  host.hide();
  EXPECT_FALSE(anchorView.isShownInWindow());
  // The view must notice that its widget is gone: from here it answers with not shown and an empty
  // rectangle, and does not touch the deleted widget.
  delete anchorWidget;
  anchorWidget = nullptr;
  EXPECT_FALSE(anchorView.isShownInWindow());
  EXPECT_EQ(anchorView.bounds(), FrameRect{});
}

TEST(QtWalkthroughOnMainWindowTest, AManualTourShowsItsFirstCardBelowTheToolbarAndNextMovesOn) {
  testing_support::qtApplication();
  // The main queue and the clock both run on this executor, so the tour moves on only when
  // runUntilIdle() is called. It is declared first because the objects below refer to it and must
  // be destroyed before it.
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  TipEngine tips{&main};
  QuorvelWalkthroughCoordinator::Options options;
  options.notificationCenter = &center;
  options.mainQueue = &main;
  options.clock = &clock;
  options.tipEngine = &tips;
  // Holds the toolbar and onboarding that the window points to, so it is declared before the
  // window and outlives it.
  testing_support::QtStandInPanes panes;
  auto window = panes.makeWindow(options);
  window->setGeometry(50, 50, 900, 600);
  window->show();

  window->walkthrough().start(WalkthroughMode::manual);
  manual.runUntilIdle();
  // Looks the cards up afresh at each call and counts visible ones only, since a replaced card's
  // window can still exist, hidden, until the event loop deletes it.
  const auto cards = [&] {
    std::vector<QWidget*> shown;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == "quorvel.walkthrough.window" && widget->isVisible())
        shown.push_back(widget);
    }
    return shown;
  };
  ASSERT_EQ(cards().size(), 1u);
  QWidget* first = cards().front();
  EXPECT_EQ(first->findChild<QLabel*>("quorvel.walkthrough.title")->text(), "Chat with Knowledge Base");
  const QWidget* surface = first->findChild<QWidget*>("quorvel.walkthrough.card");
  const int toolbarBottom = window->toolbar().mapToGlobal(QPoint(0, window->toolbar().height())).y();
  EXPECT_EQ(surface->mapToGlobal(QPoint(0, 0)).y(), toolbarBottom + QtWalkthroughCard::kAnchorGap);

  // After this click the first card may be destroyed, so its pointer is not used again and the
  // next card is taken from a new lookup.
  first->findChild<QPushButton*>("quorvel.walkthrough.action.next")->click();
  manual.runUntilIdle();
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_EQ(cards().front()->findChild<QLabel*>("quorvel.walkthrough.title")->text(), "Sources");

  // Closing the window ends the tour silently as the card goes with it.
  window.reset();
  EXPECT_TRUE(testing_support::runLoopUntil([&] { return cards().empty(); }, 2s));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
