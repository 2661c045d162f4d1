// The settings cards, rows and pane base under the offscreen platform: row heights and insets,
// separators, replacing rows, group spacing, the scrolling column and recolouring with the
// palette.
#include "ui/qt/settings/SettingsCardView.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <functional>
#include <memory>

#include "app/qt/QtLoopTestSupport.h"
#include "ui/qt/settings/SettingsPaneViewController.h"
#include "ui/qt/settings/SettingsStackView.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Shows the widget at the size offscreen and lets its layouts settle.
void showAt(QWidget& widget, QSize size) {
  widget.resize(size);
  widget.show();
  // Posted events, such as layout requests, are delivered first, then processEvents handles what
  // is still pending. Callers read geometry right after this returns, with no event loop running
  // in between.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

// The view must be a descendant of the ancestor, as mapTo requires. QRect::bottom() and right()
// name the last pixel inside, hence the 1 added or taken off in the tests: content with top 11 and
// height 24 has bottom 34, and in a row 46 high the space below is 46 - 34 - 1 = 11.
QRect geometryIn(const QWidget* view, const QWidget* ancestor) {
  return QRect(view->mapTo(ancestor, QPoint(0, 0)), view->size());
}

QPalette darkPalette() {
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(30, 30, 30));
  palette.setColor(QPalette::WindowText, Qt::white);
  palette.setColor(QPalette::Text, Qt::white);
  palette.setColor(QPalette::Base, QColor(20, 20, 20));
  return palette;
}

QPalette lightPalette() {
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(236, 236, 236));
  palette.setColor(QPalette::WindowText, Qt::black);
  palette.setColor(QPalette::Text, Qt::black);
  palette.setColor(QPalette::Base, Qt::white);
  return palette;
}

// A pane whose content the test gives.
class TestPane : public SettingsPaneViewController {
 public:
  // Only stores the callback. It runs in buildContent, so whatever it captures by reference must
  // still be alive when the pane first loads its content.
  explicit TestPane(std::function<void(TestPane&)> build) : build_(std::move(build)) {}
  int stackSpacing() const override { return 12; }

 protected:
  void buildContent() override { build_(*this); }

 private:
  std::function<void(TestPane&)> build_;
};

// The card comes back without a parent, so the caller must add it to a layout or group, or own it.
SettingsCardView* cardOfRows(int count) {
  std::vector<QWidget*> rows;
  for (int i = 0; i < count; ++i) {
    rows.push_back(new SettingsCardRow(QString("Row %1").arg(i), std::nullopt, {}));
  }
  return new SettingsCardView(rows);
}

class SettingsCardViewTest : public testing::Test {
 protected:
  void SetUp() override { testing_support::qtApplication(); }
};

TEST_F(SettingsCardViewTest, RowsAre46HighUnlessTheirContentNeedsMoreWith11AboveAndBelow) {
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  auto* single = new SettingsCardRow("Date", std::nullopt, {new QLabel("control")});
  const QString longText =
      "A subtitle long enough to need three lines at this width, because it keeps going with words "
      "that take room, more words that take more room, and still more words until it wraps twice "
      "over, and a few words more for good measure so that it wraps.";
  auto* tall = new SettingsCardRow("Title", longText, {});
  layout->addWidget(new SettingsCardView({single, tall}));
  // The stretch takes the height left over from 600, so the card is not pulled taller and the rows
  // keep the height they ask for.
  layout->addStretch(1);
  showAt(host, QSize(600, 600));

  EXPECT_EQ(single->height(), 46);
  EXPECT_GT(tall->height(), 46);
  const QRect content = geometryIn(tall->content(), tall);
  EXPECT_EQ(content.top(), 11);
  EXPECT_EQ(tall->height() - content.bottom() - 1, 11);
  EXPECT_EQ(content.left(), 15);
  EXPECT_EQ(tall->width() - content.right() - 1, 15);
  auto* subtitle = tall->content()->findChildren<QLabel*>().back();
  EXPECT_EQ(subtitle->text(), longText);
  EXPECT_GE(subtitle->height(), 3 * subtitle->fontMetrics().lineSpacing());
}

TEST_F(SettingsCardViewTest, SeparatorsLieBetweenRowsFrom15ToTheTrailingEdge) {
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  SettingsCardView* one = cardOfRows(1);
  SettingsCardView* three = cardOfRows(3);
  layout->addWidget(one);
  layout->addWidget(three);
  showAt(host, QSize(500, 400));

  EXPECT_TRUE(one->findChildren<SettingsCardSeparator*>().isEmpty());
  const auto& views = three->arrangedSubviews();
  // Three rows with a separator between neighbours make 3 + 2 = 5 views, so separators sit at
  // indexes 1 and 3. The check has to stop the test here, because the loop indexes up to 3.
  ASSERT_EQ(views.size(), 5u);
  for (std::size_t index : {1u, 3u}) {
    auto* separator = qobject_cast<SettingsCardSeparator*>(views[index]);
    ASSERT_NE(separator, nullptr) << index;
    const QRect line = geometryIn(separator->line(), three);
    EXPECT_EQ(line.left(), 15);
    EXPECT_EQ(line.right(), three->width() - 1);
    EXPECT_EQ(line.height(), 1);
    EXPECT_EQ(geometryIn(views[index - 1], three).bottom() + 1, line.top());
  }
}

TEST_F(SettingsCardViewTest, SetRowsReplacesEveryEarlierRowAndSeparator) {
  SettingsCardView* card = cardOfRows(3);
  std::unique_ptr<SettingsCardView> owner(card);
  // Copied before setRows changes the list. A QPointer turns null when its widget is destroyed, so
  // the old views can be checked without touching freed memory.
  std::vector<QPointer<QWidget>> first(card->arrangedSubviews().begin(), card->arrangedSubviews().end());
  auto* kept = new SettingsCardRow("Kept", std::nullopt, {});
  card->setRows({kept, new SettingsCardRow("New", std::nullopt, {})});
  // The kept row is in both the old and the new list and has to survive the replacement, while the
  // New row and its separator must go.
  card->setRows({kept, new SettingsCardRow("Newer", std::nullopt, {})});

  // No events run between setRows and this loop, so the old views have to be gone at once;
  // deleteLater would leave them alive here.
  for (const QPointer<QWidget>& view : first) EXPECT_TRUE(view.isNull());
  EXPECT_EQ(card->arrangedSubviews().size(), 3u);
  EXPECT_EQ(card->arrangedSubviews().front(), kept);
  EXPECT_EQ(card->findChildren<SettingsCardSeparator*>().size(), 1);
  EXPECT_EQ(card->findChildren<SettingsCardRow*>().size(), 2);
}

TEST_F(SettingsCardViewTest, CardsAreWhiteInALightPaletteAndRecolourWhenItTurnsDark) {
  QWidget host;
  host.setPalette(lightPalette());
  auto* layout = new QVBoxLayout(&host);
  SettingsCardView* card = cardOfRows(1);
  layout->addWidget(card);
  auto* scope = new ScopeBackgroundView;
  scope->setMinimumHeight(40);
  layout->addWidget(scope);
  showAt(host, QSize(300, 200));

  // Halfway across and 4 pixels down lies under the border at pixel row 0 and above the row's
  // content, which starts 11 down, so the sample hits plain background.
  const QPoint inside(card->width() / 2, 4);
  QImage image = card->grab().toImage();
  EXPECT_EQ(QColor(image.pixel(inside)), QColor(Qt::white));
  const QColor border(image.pixel(card->width() / 2, 0));
  EXPECT_LT(border.red(), 245);  // the separator colour over white
  EXPECT_GT(border.red(), 200);
  // rgb() leaves out the alpha, so that is compared on its own. The tolerance leaves room for
  // 8-bit rounding: 11/255 is about 0.043 and 12/255 about 0.047.
  EXPECT_EQ(scope->backgroundColor().rgb(), QColor(Qt::black).rgb());
  EXPECT_NEAR(scope->backgroundColor().alphaF(), 0.045, 0.005);

  // Set on the host only; the card and the scope view get the change by palette inheritance.
  host.setPalette(darkPalette());
  QCoreApplication::processEvents();
  image = card->grab().toImage();
  EXPECT_EQ(QColor(image.pixel(inside)), QColor(44, 44, 46));
  EXPECT_EQ(scope->backgroundColor().rgb(), QColor(Qt::white).rgb());
}

TEST_F(SettingsCardViewTest, DarknessComesFromWindowAgainstTextColour) {
  EXPECT_FALSE(SettingsCardMetrics::isDark(lightPalette()));
  EXPECT_TRUE(SettingsCardMetrics::isDark(darkPalette()));
  EXPECT_EQ(SettingsCardMetrics::cardBackground(darkPalette()), QColor(44, 44, 46));
  EXPECT_EQ(SettingsCardMetrics::cardBackground(lightPalette()), QColor(Qt::white));
}

TEST_F(SettingsCardViewTest, GroupsFollowAtTheSpacingThePreviousElementSet) {
  QLabel* title = nullptr;
  SettingsCardView* first = nullptr;
  SettingsCardView* second = nullptr;
  SettingsCardView* third = nullptr;
  // The callback runs when showAt shows the pane, and until then the four pointers are null.
  TestPane pane([&](TestPane& self) {
    title = SettingsPaneViewController::makeTitleLabel("Title");
    self.contentStack()->addArrangedSubview(title, false);
    // Right after the title: the pane's own spacing.
    second = self.addGroup(std::nullopt, cardOfRows(1));
    // Header and caption are stack views of their own, so this call adds three: header, card and
    // caption. A group with neither adds just its card.
    first = self.addGroup(QString("Header"), cardOfRows(2), QString("Below"));
    third = self.addGroup(std::nullopt, cardOfRows(1));
  });
  showAt(pane, QSize(700, 600));
  QWidget* document = pane.scrollView()->widget();

  EXPECT_EQ(geometryIn(second, document).top() - geometryIn(title, document).bottom() - 1, 12);
  const auto& views = pane.contentStack()->arrangedSubviews();
  // title, second, header, first, caption, third
  ASSERT_EQ(views.size(), 6u);
  QWidget* header = views[2];
  // A new group starts 18 below the previous element, be it a card or a caption, while header,
  // card and caption within a group are 6 apart.
  EXPECT_EQ(geometryIn(header, document).top() - geometryIn(second, document).bottom() - 1, 18);
  EXPECT_EQ(geometryIn(first, document).top() - geometryIn(header, document).bottom() - 1, 6);
  EXPECT_EQ(geometryIn(views[4], document).top() - geometryIn(first, document).bottom() - 1, 6);
  EXPECT_EQ(geometryIn(third, document).top() - geometryIn(views[4], document).bottom() - 1, 18);
  EXPECT_EQ(first->width(), pane.contentStack()->width());
  auto* caption = qobject_cast<QLabel*>(views[4]);
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(caption->text(), "Below");
}

TEST_F(SettingsCardViewTest, ShortContentSitsAtTheTopAndTallContentScrollsWith24BelowIt) {
  std::vector<SettingsCardView*> cards;
  TestPane pane([&](TestPane& self) {
    // At 46 or more for each row a card is at least 138 high, so twelve need at least 1656 pixels
    // and must overflow the 400 given.
    for (int i = 0; i < 12; ++i) cards.push_back(self.addGroup(QString("Group"), cardOfRows(3)));
  });
  showAt(pane, QSize(700, 400));
  QScrollArea* scroll = pane.scrollView();
  QWidget* viewport = scroll->viewport();
  EXPECT_EQ(geometryIn(pane.contentStack(), viewport).topLeft(), QPoint(24, 24));
  EXPECT_EQ(pane.contentStack()->width(), viewport->width() - 48);

  ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0);
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  QCoreApplication::processEvents();
  EXPECT_EQ(viewport->height() - geometryIn(cards.back(), viewport).bottom() - 1, 24);

  TestPane shortPane([](TestPane& self) { self.addGroup(QString("Only"), cardOfRows(1)); });
  showAt(shortPane, QSize(700, 400));
  // A maximum of 0 means there is nothing to scroll; the position below then shows that spare
  // height goes under the content and not above it.
  EXPECT_EQ(shortPane.scrollView()->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(geometryIn(shortPane.contentStack(), shortPane.scrollView()->viewport()).topLeft(),
            QPoint(24, 24));
}

TEST_F(SettingsCardViewTest, CaptionsWrapAtThePaneWidthAndAt640InANestedStack) {
  // 2000 characters cannot fit on one line of a pane 1000 wide, so both captions have to wrap.
  const QString text = QString("word ").repeated(400);
  QLabel* outer = nullptr;
  QLabel* nested = nullptr;
  TestPane pane([&](TestPane& self) {
    outer = SettingsPaneViewController::makeCaption(text);
    self.addGroup(std::nullopt, {outer}, cardOfRows(1), {});
    auto* inner = new SettingsStackView(4);
    nested = SettingsPaneViewController::makeCaption(text);
    self.addGroup(inner, std::nullopt, {nested}, cardOfRows(1), {});
    self.contentStack()->addArrangedSubview(inner, true);
  });
  showAt(pane, QSize(1000, 600));
  // The pane's column is well over 640 here, so this caption is shown to be free of the limit that
  // the nested one meets.
  EXPECT_EQ(outer->width(), pane.contentStack()->width());
  EXPECT_GT(outer->height(), outer->fontMetrics().lineSpacing());
  EXPECT_EQ(nested->width(), 640);
  EXPECT_TRUE(nested->wordWrap());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
