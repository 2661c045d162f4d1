// The timeline's rows on Qt, offscreen: the heights and selectable rows the table takes from the
// coordinator, every selection change reaching the coordinator's handler, the delegate painting
// headers and items into images (separators in device pixels, selection, readiness, the dot and
// the relevance ring), tag chip clicks that post their full tag and select nothing, chip hover
// with the pointing hand, and the relevance ring's tool tip.
#include "ui/qt/timeline/TimelineRowDelegate.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QHelpEvent>
#include <QImage>
#include <QPainter>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QToolTip>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "database/ItemNotifications.h"
#include "ui/qt/timeline/TimelineTableModel.h"
#include "ui/qt/timeline/TimelineTableView.h"
#include "ui/timeline/TimelineCoordinatorTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace testing_support;
using Coordinator = FlatTimelineTableCoordinator;
using TagInfo = FlatTimelineSnapshot::TagInfo;

// The processing state of a finished item. The other states used below, 0 and 3, are drawn as
// unfinished.
constexpr std::int64_t kComplete = 8;

// Takes the names by value because they are moved into the row. hasLLMTags is kept in step with
// the list, so a row without tags doesn't claim to have some. The one-letter title leaves nearly
// all of the width to the chips.
Row taggedItemRow(std::int64_t itemId, std::vector<std::string> tagNames,
                  std::int64_t processingState = kComplete) {
  Row row = itemRow(itemId);
  auto& item = std::get<FlatTimelineSnapshot::ItemRow>(row.value);
  for (std::string& name : tagNames) item.tags.push_back(TagInfo{std::move(name), false, std::nullopt});
  item.hasLLMTags = !item.tags.empty();
  item.processingState = processingState;
  item.title = "T";
  return row;
}

// Sets the three inputs that decide the colour of the dot on an item's icon.
Row itemRowWith(std::int64_t itemId, std::int64_t processingState, bool hasChunks = false,
                bool hasAIPermanentFailure = false) {
  Row row = itemRow(itemId);
  auto& item = std::get<FlatTimelineSnapshot::ItemRow>(row.value);
  item.processingState = processingState;
  item.hasChunks = hasChunks;
  item.hasAIPermanentFailure = hasAIPermanentFailure;
  return row;
}

// How far a pixel is from white, summed over its channels.
int inkOf(QColor color) { return 3 * 255 - color.red() - color.green() - color.blue(); }

enum class Hue { gray, green, yellow, red, blue, other };

// The dominant hue of a pixel drawn over white.
Hue hueOf(QColor color) {
  const int r = color.red(), g = color.green(), b = color.blue();
  // Nearly equal channels count as gray, and that includes plain white. A test expecting gray has
  // to check inkOf() as well if it wants to know that something was drawn.
  if (std::max({r, g, b}) - std::min({r, g, b}) < 16) return Hue::gray;
  if (g > r + 20 && g > b + 20) return Hue::green;
  // Must come before the red test. A yellow such as (255, 204, 0) has red more than 40 above both
  // other channels and would otherwise be called red.
  if (r > b + 40 && g > b + 40) return Hue::yellow;
  if (r > g + 40 && r > b + 40) return Hue::red;
  if (b > r + 20) return Hue::blue;
  return Hue::other;
}

// A table installed on a coordinator, with every selection callback and tag notice recorded. Tests
// drive it with mouse events on the viewport or have the delegate paint single rows into images
// and read the pixels.
class TimelineRowDelegateTest : public testing::Test, public TimelineCoordinatorWorld {
 protected:
  TimelineRowDelegateTest() {
    defaults.setDouble("chatRelevancyThresholdLower", 0.6);
    defaults.setDouble("chatRelevancyThresholdUpper", 0.7);
    view.rowDelegate().setDefaults(&defaults);
    view.setNotificationCenter(center);
    view.resize(600, 400);
    view.show();
    tagObservation =
        center.addObserver(std::string(quorvelAddTagToSearch), [this](const platform::Notification& n) {
          const auto* info = n.payloadAs<nlohmann::json>();
          // A missing tag or a payload of another type is recorded as a text of its own, so the
          // comparison fails with a readable value instead of the observer crashing.
          postedTags.push_back(info != nullptr ? info->value("tag", "?") : "no payload");
        });
    // A single item is stored as a list of one, so single and multiple selections stand in one
    // sequence and their order can be checked.
    coordinator->callbacks().onSelectItem = [this](std::int64_t id) { selected.push_back({id}); };
    coordinator->callbacks().onSelectItems = [this](const std::vector<std::int64_t>& ids) {
      selected.push_back(ids);
    };
    coordinator->callbacks().onSelectDay = [this](Coordinator::Date) { ++daysSelected; };
    onMain([&] { coordinator->install(view); });
  }

  QModelIndex indexOf(int row) const { return view.timelineModel().index(row, 0); }
  QRect rowRect(int row) const { return view.visualRect(indexOf(row)); }
  // Paints the whole viewport, so every visible row's chips are laid out.
  void paintViewport() {
    onMain([&] { view.viewport()->grab(); });
  }

  // One row painted by the delegate alone, over white, at the scale.
  QImage paintRow(int row, double scale, bool selected, int width = 600) {
    const int height = static_cast<int>(coordinator->heightOfRow(row));
    // The image is sized in device pixels while the painter, through the device pixel ratio, works
    // in points. Tests reading pixels must multiply by the scale: at scale 2, point 25 is pixel
    // 50.
    QImage image(QSize(width, height) * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.palette = view.palette();
    option.rect = QRect(0, 0, width, height);
    // The option says nothing about the mouse. A hovered chip is still underlined in these images,
    // because the delegate keeps the hover per row itself.
    option.state = QStyle::State_Enabled | (selected ? QStyle::State_Selected : QStyle::State_None);
    onMain([&] { view.rowDelegate().paint(&painter, option, indexOf(row)); });
    return image;
  }

  // Paints first, because chips are laid out while their row is painted. Row must be visible for
  // that. The result refers to the delegate's own state, so a test that paints again while using
  // it takes a copy.
  const TimelineTagLayoutCache& chipsOf(int row) {
    paintViewport();
    const TimelineTagChipState* state = view.rowDelegate().chipState(indexOf(row));
    EXPECT_NE(state, nullptr);
    // Static, so that the returned reference stays valid when there is no layout.
    static const TimelineTagLayoutCache none;
    return state != nullptr && state->layout() ? *state->layout() : none;
  }
  // A point of a row in viewport coordinates.
  QPoint inRow(int row, double x, double y) const {
    return rowRect(row).topLeft() + QPoint(static_cast<int>(x), static_cast<int>(y));
  }
  QPoint centreOfChip(int row, const TimelineTagLayoutCache::TagRect& chip) const {
    return inRow(row, chip.rect.x + chip.rect.width / 2, chip.rect.y + chip.rect.height / 2);
  }
  // Goes to the viewport because that is the widget of an item view that receives mouse events at
  // row positions.
  void click(QPoint point, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    onMain([&] { QTest::mouseClick(view.viewport(), Qt::LeftButton, modifiers, point); });
  }
  // What Qt's header really uses, to be compared with what the coordinator asks for in
  // coordinatorHeights().
  std::vector<int> sectionSizes() const {
    std::vector<int> sizes;
    for (int row = 0; row < view.timelineModel().rowCount(); ++row)
      sizes.push_back(view.verticalHeader()->sectionSize(row));
    return sizes;
  }
  std::vector<int> coordinatorHeights() const {
    std::vector<int> heights;
    for (int row = 0; row < view.timelineModel().rowCount(); ++row)
      heights.push_back(static_cast<int>(coordinator->heightOfRow(row)));
    return heights;
  }

  // Declared before the view, which can't be built without an application.
  QCoreApplication& application = qtApplication();
  TimelineTableView view;
  platform::NotificationCenter::Observation tagObservation;
  std::vector<std::string> postedTags;
  std::vector<std::vector<std::int64_t>> selected;
  int daysSelected = 0;
};

TEST_F(TimelineRowDelegateTest, SectionsTakeTheCoordinatorsHeightsAfterEveryChangeOfRows) {
  EXPECT_EQ(view.verticalHeader()->defaultSectionSize(), 28);
  EXPECT_EQ(view.verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed)
      << "never measured from contents";
  show(dayOfItems("2025-03-14", {1, 2}));
  EXPECT_EQ(sectionSizes(), (std::vector<int>{56, 42, 28, 28}));

  // A new day on top, items moving below it: the inserted headers get their heights.
  FlatTimelineSnapshot after = dayOfItems("2025-03-15", {3});
  // The old day's four rows come back unchanged below the three new ones, so the diff can insert
  // at the top and move the rest.
  for (const Row& row : dayOfItems("2025-03-14", {1, 2}).rows) after.rows.push_back(row);
  diff(after);
  EXPECT_EQ(sectionSizes(), coordinatorHeights());
  // The numbers are spelled out as well, since the comparison above would also pass if both sides
  // were wrong in the same way. A day is 56 high, a daypart 42 and an item 28.
  EXPECT_EQ(sectionSizes(), (std::vector<int>{56, 42, 28, 56, 42, 28, 28}));

  onMain([&] { view.reloadData(); });
  EXPECT_EQ(sectionSizes(), coordinatorHeights());
  // Shares no row with the seven shown before. Row 3 was a day header of 56 until now, so a height
  // left over from the old rows would show up in the last value.
  diff(dayOfItems("2025-03-13", {7, 5}));
  EXPECT_EQ(sectionSizes(), (std::vector<int>{56, 42, 28, 28})) << "after a whole reset";
}

TEST_F(TimelineRowDelegateTest, OnlyItemRowsAreSelectableWhileHelpDocumentsAreShown) {
  show(dayOfItems("2025-03-14", {1}));
  const auto selectable = [&](int row) {
    return view.timelineModel().flags(indexOf(row)).testFlag(Qt::ItemIsSelectable);
  };
  EXPECT_TRUE(selectable(0) && selectable(1) && selectable(2));
  // The rows stay the same and only the mode changes, so the flags must be worked out when they
  // are asked for and not stored with the rows.
  onMain([&] { peer().setHelpDocsNamespace("help"); });
  EXPECT_FALSE(selectable(0));
  EXPECT_FALSE(selectable(1));
  EXPECT_TRUE(selectable(2));
  click(rowRect(0).center());
  EXPECT_EQ(view.selectedRowIndexes(), std::vector<std::int64_t>{});
  EXPECT_EQ(daysSelected, 0);
}

// The rows are 0 day, 1 daypart, 2 item 1, 3 item 2, 4 day, 5 daypart and 6 item 3.
TEST_F(TimelineRowDelegateTest, EverySelectionChangeReachesTheCoordinatorProgrammaticOnesIncluded) {
  FlatTimelineSnapshot snapshot = dayOfItems("2025-03-15", {1, 2});
  for (const Row& row : dayOfItems("2025-03-14", {3}).rows) snapshot.rows.push_back(row);
  show(snapshot);
  onMain([&] { view.selectRowIndexes({2}, false); });
  EXPECT_EQ(selected, (std::vector<std::vector<std::int64_t>>{{1}}));

  // Shift-selecting from item 2 across the second day's headers to item 3 drops the headers; the
  // items arrive through the pruned selection's own notice.
  selected.clear();
  click(rowRect(3).center());
  // Qt extends the range over rows 3 to 6, and headers 4 and 5 are then taken out. Exactly two
  // notices may remain, {2} for the first click and {2, 3} for this one, so the unpruned range is
  // never reported.
  click(rowRect(6).center(), Qt::ShiftModifier);
  EXPECT_EQ(view.selectedRowIndexes(), (std::vector<std::int64_t>{3, 6}));
  EXPECT_EQ(selected, (std::vector<std::vector<std::int64_t>>{{2}, {2, 3}}));
  EXPECT_EQ(view.clickedRow(), 6);
}

TEST_F(TimelineRowDelegateTest, ANotReadyDayClickedAloneIsDeselectedWithoutCallback) {
  show(snapshotOf({dayRow("2025-03-14", 1, /*isReady=*/false), daypartRow("2025-03-14", 6, 12), itemRow(1)}));
  // The click goes through Qt's normal selection, so the coordinator has to take the row out
  // again. The empty lastSelection() shows that it doesn't remember the day either.
  click(rowRect(0).center());
  EXPECT_EQ(view.selectedRowIndexes(), std::vector<std::int64_t>{});
  EXPECT_EQ(daysSelected, 0);
  EXPECT_EQ(peer().lastSelection(), std::nullopt);
}

TEST_F(TimelineRowDelegateTest, AChipClickPostsTheFullTagAndSelectsNothingWhileACommaSelects) {
  const std::string longTag = "abcdefghijklmnopqrs";  // 19 characters: shown as 15 and an ellipsis
  show(snapshotOf({dayRow("2025-03-14"), taggedItemRow(1, {"short", longTag})}));
  const TimelineTagLayoutCache& chips = chipsOf(1);
  ASSERT_EQ(chips.drawCount, 2);
  // The layout holds the shortened text, the first 15 letters and an ellipsis, while the click
  // below must still post all 19.
  EXPECT_EQ(chips.positions[1].tag, "abcdefghijklmno\u2026");

  click(centreOfChip(1, chips.tagRects[1]));
  EXPECT_EQ(postedTags, std::vector<std::string>{longTag});
  EXPECT_EQ(view.selectedRowIndexes(), std::vector<std::int64_t>{})
      << "the click did not reach the selection";
  EXPECT_EQ(selected, (std::vector<std::vector<std::int64_t>>{}));

  const TimelineTagLayoutCache::Position& first = chips.positions[0];
  // The comma starts where the first tag's text ends, and half its width further is its middle. It
  // belongs to no chip, so the click goes on to the table and selects the row.
  const double commaX = first.x + first.width + TimelineRowDelegate::tagFontMetrics().commaWidth / 2;
  click(inRow(1, commaX, chips.tagRects[0].rect.y + chips.tagRects[0].rect.height / 2));
  EXPECT_EQ(postedTags.size(), 1U);
  EXPECT_EQ(view.selectedRowIndexes(), std::vector<std::int64_t>{1});
}

TEST_F(TimelineRowDelegateTest, HoverUnderlinesTheChipWithAPointingHandOnlyInTheActiveWindow) {
  show(snapshotOf({dayRow("2025-03-14"), taggedItemRow(1, {"alpha", "beta"})}));
  view.activateWindow();
  // Hover is ignored unless the view's window is active, and activation arrives later through the
  // event loop.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
  // A copy, because the row is painted several more times while these rectangles are in use.
  const TimelineTagLayoutCache chips = chipsOf(1);
  ASSERT_EQ(chips.drawCount, 2);
  // Chip rectangles are relative to the row and may have fractions. toAlignedRect() rounds
  // outwards, so the cut-out holds the whole chip with its underline. At scale 1 the same
  // rectangle fits the image from paintRow().
  const QRect chipArea = QRectF(chips.tagRects[0].rect.x, chips.tagRects[0].rect.y,
                                chips.tagRects[0].rect.width, chips.tagRects[0].rect.height)
                             .toAlignedRect();
  const QImage plain = paintRow(1, 1, false).copy(chipArea);

  onMain([&] { QTest::mouseMove(view.viewport(), centreOfChip(1, chips.tagRects[0])); });
  EXPECT_EQ(view.rowDelegate().chipState(indexOf(1))->hoveredTagIndex(), 0U);
  EXPECT_EQ(view.viewport()->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_NE(paintRow(1, 1, false).copy(chipArea), plain) << "the hovered chip is underlined";

  // A point over the title, on the same row but off every chip. Hover, cursor and pixels must all
  // return to what they were.
  onMain([&] { QTest::mouseMove(view.viewport(), inRow(1, 44, 14)); });
  EXPECT_EQ(view.rowDelegate().chipState(indexOf(1))->hoveredTagIndex(), std::nullopt);
  EXPECT_EQ(view.viewport()->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(paintRow(1, 1, false).copy(chipArea), plain);

  // Another window is the one the user works in: the chips stay as they are.
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  ASSERT_FALSE(view.isActiveWindow());
  onMain([&] { QTest::mouseMove(view.viewport(), centreOfChip(1, chips.tagRects[0])); });
  EXPECT_EQ(view.rowDelegate().chipState(indexOf(1))->hoveredTagIndex(), std::nullopt);
  EXPECT_EQ(view.viewport()->cursor().shape(), Qt::ArrowCursor);
  // A click there still reaches the chip.
  click(centreOfChip(1, chips.tagRects[1]));
  EXPECT_EQ(postedTags, std::vector<std::string>{"beta"});
}

TEST_F(TimelineRowDelegateTest, TheRelevanceToolTipExistsOnlyOverTheRing) {
  onMain([&] {
    Coordinator::ChatRetrievalContext context;
    context.itemIds = {1};
    // The tool tip cuts the percentage off and doesn't round it: 0.857 reads 85%, where rounding
    // would give 86%.
    context.similarityScoresByItemId = {{1, 0.857}};
    peer().setChatContext(std::move(context), {});
  });
  show(snapshotOf({dayRow("2025-03-14"), itemRow(1)}));
  const QRect row = rowRect(1);
  // The ring: 8 points square, 14 points before the time field, which fills the last 76 points.
  const QPoint ring = row.topLeft() + QPoint(row.width() - 76 - 14 + 4, row.height() / 2);
  // The position and the option's rectangle are both in viewport coordinates, as they are when the
  // view asks. The result says whether the delegate had a tool tip for that point.
  const auto help = [&](QPoint at) {
    QHelpEvent event(QEvent::ToolTip, at, view.viewport()->mapToGlobal(at));
    QStyleOptionViewItem option;
    option.rect = row;
    bool shown = false;
    onMain([&] { shown = view.rowDelegate().helpEvent(&event, &view, option, indexOf(1)); });
    return shown;
  };
  EXPECT_TRUE(help(ring));
  EXPECT_EQ(QToolTip::text(), "85%");
  EXPECT_FALSE(help(row.topLeft() + QPoint(60, row.height() / 2))) << "over the title";
  EXPECT_FALSE(help(ring + QPoint(12, 0))) << "over the time";
}

TEST_F(TimelineRowDelegateTest, HeaderSeparatorsLieInWholeDevicePixels) {
  show(dayOfItems("2025-03-14", {1}));
  const int x = 590;  // past the label
  // The expected pixels are the same at both scales because the lines are measured in device
  // pixels. The day's line takes pixels 0 and 1 each time, which is one point at scale 2 and two
  // points at scale 1.
  for (const double scale : {2.0, 1.0}) {
    SCOPED_TRACE(scale);
    const QImage day = paintRow(0, scale, false);
    EXPECT_GT(inkOf(day.pixelColor(x * scale, 0)), 0);
    EXPECT_GT(inkOf(day.pixelColor(x * scale, 1)), 0) << "two device pixels along the top edge";
    EXPECT_EQ(inkOf(day.pixelColor(x * scale, 2)), 0);

    const QImage part = paintRow(1, scale, false);
    // At scale 2 a daypart header of 42 points has 84 pixel rows. The last is 83, the line lies on
    // 82, and 81 and 83 stay blank.
    const int bottom = part.height() - 1;
    EXPECT_EQ(inkOf(part.pixelColor(x * scale, bottom)), 0);
    EXPECT_GT(inkOf(part.pixelColor(x * scale, bottom - 1)), 0) << "one pixel, one pixel above the bottom";
    EXPECT_EQ(inkOf(part.pixelColor(x * scale, bottom - 2)), 0);
  }
}

TEST_F(TimelineRowDelegateTest, ASelectedHeaderShowsTheAccentBarAndANotReadyOneIsFaded) {
  show(snapshotOf({dayRow("2025-03-14", 1, true), daypartRow("2025-03-14", 6, 12, 1, true),
                   daypartRow("2025-03-14", 12, 18, 1, false)}));
  // The colour group is named because the palette's current one can change with the window's
  // state.
  const QColor accent = view.palette().color(QPalette::Active, QPalette::Highlight);
  const QImage selectedDay = paintRow(0, 2, true);
  // At scale 2 the bar of 4 points covers pixels 0 to 7, so 7 is still inside and 9 is outside.
  // Pixel row 56 is the middle of the header, away from its top separator.
  EXPECT_EQ(selectedDay.pixelColor(1, 56), accent);
  EXPECT_EQ(selectedDay.pixelColor(7, 56), accent) << "4 points wide";
  EXPECT_NE(selectedDay.pixelColor(9, 56), accent);
  EXPECT_EQ(inkOf(paintRow(0, 2, false).pixelColor(1, 56)), 0);

  // Above the separator line: the label alone.
  const auto darkestInk = [](const QImage& image) {
    int ink = 0;
    // Leaves out the last three pixel rows, where the separator would otherwise win as the darkest
    // ink.
    for (int y = 0; y < image.height() - 3; ++y) {
      for (int x = 0; x < image.width() / 2; ++x) ink = std::max(ink, inkOf(image.pixelColor(x, y)));
    }
    return ink;
  };
  const int ready = darkestInk(paintRow(1, 1, false));
  const int notReady = darkestInk(paintRow(2, 1, false));
  ASSERT_GT(ready, 0);
  // Both alphas together leave 0.5 * 0.6 = 0.3 of the ink, well under the half allowed here, while
  // either one alone would not get below it.
  EXPECT_LT(notReady, ready / 2) << "colour alpha 0.5 and label alpha 0.6";
}

TEST_F(TimelineRowDelegateTest, ItemRowsShowSelectionCitationDotAndReadiness) {
  onMain([&] { peer().setHighlightedItemIds({}, {2}); });
  // With a single header on top, each item's row number equals its id, so the numbers passed to
  // paintRow() and dot() below can be read as either.
  show(snapshotOf({dayRow("2025-03-14"), itemRowWith(1, kComplete), itemRowWith(2, kComplete),
                   itemRowWith(3, kComplete, false, /*hasAIPermanentFailure=*/true), itemRowWith(4, 0),
                   itemRowWith(5, 0, /*hasChunks=*/true), itemRowWith(6, 3)}));
  const int edge = 595;
  EXPECT_EQ(inkOf(paintRow(1, 1, false).pixelColor(edge, 14)), 0);
  EXPECT_EQ(hueOf(paintRow(1, 1, true).pixelColor(edge, 14)), Hue::blue) << "accent at half strength";
  EXPECT_EQ(hueOf(paintRow(2, 1, false).pixelColor(edge, 14)), Hue::blue) << "cited by the summary";

  // The dot: 6 points on the icon's lower trailing corner, 2 points up.
  const auto dot = [&](int row) { return paintRow(row, 2, false).pixelColor(2 * 25, 2 * 18); };
  EXPECT_EQ(hueOf(dot(3)), Hue::red) << "a permanent failure wins over complete";
  // State 0 without chunks is gray. The next row has the same state with chunks and turns yellow,
  // so the chunks alone make that difference.
  EXPECT_EQ(hueOf(dot(4)), Hue::gray);
  EXPECT_EQ(hueOf(dot(5)), Hue::yellow);
  EXPECT_EQ(hueOf(dot(6)), Hue::yellow);
  EXPECT_GT(inkOf(dot(6)), inkOf(dot(5))) << "full yellow while working, faded while waiting with chunks";

  // An unfinished item's title is in the secondary colour: lighter than a finished one's.
  const auto titleInk = [&](int row) {
    const QImage image = paintRow(row, 1, false);
    int ink = 0;
    for (int y = 0; y < image.height(); ++y) {
      // Columns 40 to 89 lie within the title, clear of the icon and its dot. The darkest pixel
      // stands for the text colour, since the edges of letters are blended with the background.
      for (int x = 40; x < 90; ++x) ink = std::max(ink, inkOf(image.pixelColor(x, y)));
    }
    return ink;
  };
  EXPECT_LT(titleInk(6), titleInk(1));
}

TEST_F(TimelineRowDelegateTest, TheRingTakesTheThresholdColourOfTheScore) {
  onMain([&] {
    Coordinator::ChatRetrievalContext context;
    context.itemIds = {1, 2, 3};
    // Two scores sit exactly on the thresholds of 0.7 and 0.6 set in the fixture, which shows that
    // a threshold belongs to the better colour. 0.59 is just below both.
    context.similarityScoresByItemId = {{1, 0.7}, {2, 0.6}, {3, 0.59}};
    peer().setChatContext(std::move(context), {});
  });
  show(snapshotOf({dayRow("2025-03-14"), itemRow(1), itemRow(2), itemRow(3)}));
  // The ring's left side, inset 1 point from its square.
  const auto ring = [&](int row) {
    // The ring's square starts at 600 - 76 - 14 = 510. One point further in is 511, pixel 1022 at
    // scale 2, at half the height of a 28 point row.
    return paintRow(row, 2, false).pixelColor(2 * (600 - 76 - 14 + 1), 2 * 14);
  };
  EXPECT_EQ(hueOf(ring(1)), Hue::green);
  EXPECT_EQ(hueOf(ring(2)), Hue::yellow);
  EXPECT_EQ(hueOf(ring(3)), Hue::gray);
  // hueOf() calls white gray too, so this makes sure that the gray ring is really drawn.
  EXPECT_GT(inkOf(ring(3)), 0);
}

// A title of stacked combining marks reaches far above or below its line; the row draws it inside
// its own bounds, so the rows and headers around it stay as they were drawn.
TEST_F(TimelineRowDelegateTest, ATitleOfStackedCombiningMarksIsDrawnInsideItsRow) {
  // Acute accents stack upwards, dots below downwards, each some hundreds of pixels in common fonts.
  for (const char* mark : {"\u0301", "\u0323"}) {
    SCOPED_TRACE(mark);
    std::string marks = "M";
    for (int i = 0; i < 110; ++i) marks += mark;
    Row tall = itemRowWith(1, kComplete);
    std::get<FlatTimelineSnapshot::ItemRow>(tall.value).title = marks;
    show(snapshotOf({dayRow("2025-03-14"), tall}));

    const int width = 600;
    const int rowHeight = static_cast<int>(coordinator->heightOfRow(1));
    // Blank space above and below the row catches anything drawn outside it. paintRow() wouldn't
    // do here, since its image is just as high as the row and would cut the marks off by itself.
    const int margin = 600;
    QImage image(QSize(width, rowHeight + 2 * margin), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    {
      // The inner scope ends the painter before the pixels are read.
      QPainter painter(&image);
      QStyleOptionViewItem option;
      option.palette = view.palette();
      option.rect = QRect(0, margin, width, rowHeight);
      option.state = QStyle::State_Enabled;
      onMain([&] { view.rowDelegate().paint(&painter, option, indexOf(1)); });
    }
    int inside = 0;
    int outside = 0;
    // Each pixel with ink is counted on one side of the row's bounds. With a row 28 high, y from
    // 600 to 627 is inside and everything else must stay white.
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < width; ++x) {
        if (inkOf(image.pixelColor(x, y)) == 0) continue;
        (y >= margin && y < margin + rowHeight ? inside : outside) += 1;
      }
    }
    EXPECT_GT(inside, 0) << "the title is drawn";
    EXPECT_EQ(outside, 0) << "nothing lands on the neighbouring rows";
  }
}

// For review by eye, not a check: with QUORVEL_REVIEW_PNG_DIR set (best under Xvfb, where the
// desktop's fonts and icon theme apply), writes timeline-rows.png there: a selected starred item
// cited as 3 with its ring, a hovered chip, a daypart header not ready, an unfinished and a failed
// item.
TEST_F(TimelineRowDelegateTest, WritesAReviewImageWhenAsked) {
  const QString folder = qEnvironmentVariable("QUORVEL_REVIEW_PNG_DIR");
  if (folder.isEmpty()) GTEST_SKIP() << "QUORVEL_REVIEW_PNG_DIR is not set";
  onMain([&] {
    Coordinator::ChatRetrievalContext context;
    context.itemIds = {1, 2};
    context.similarityScoresByItemId = {{1, 0.82}, {2, 0.64}};
    peer().setChatContext(std::move(context), {{1, 3}});
    peer().setHighlightedItemIds({2}, {});
  });
  Row starred = taggedItemRow(1, {"project", "research", "reading-list-for-the-summer"});
  auto& first = std::get<FlatTimelineSnapshot::ItemRow>(starred.value);
  first.title = "Notes from the planning meeting";
  first.isStarred = true;
  first.tags[0].isExplicit = true;
  Row hovered = taggedItemRow(2, {"linux", "qt", "painting"});
  std::get<FlatTimelineSnapshot::ItemRow>(hovered.value).title = "Drawing rows without widgets";
  Row working = itemRowWith(3, 3, true);
  Row failed = itemRowWith(4, kComplete, false, true);
  show(snapshotOf({dayRow("2025-03-14"), daypartRow("2025-03-14", 6, 12), starred, hovered,
                   daypartRow("2025-03-14", 12, 18, 1, /*isReady=*/false), working, failed}));
  // Row 2 is the starred item, below the day and the first daypart. The hovered item follows in
  // row 3.
  onMain([&] { view.selectRowIndexes({2}, false); });
  // Copied because the image taken at the end paints the rows again.
  const TimelineTagLayoutCache chips = chipsOf(3);
  ASSERT_GT(chips.drawCount, 0);
  const TimelineRect& chip = chips.tagRects[0].rect;
  onMain([&] {
    // Sets the hover on the delegate directly, with a point relative to the row, so the picture
    // needs neither a mouse nor an active window.
    view.rowDelegate().setHoverPoint(indexOf(3), QPointF(chip.x + chip.width / 2, chip.y + chip.height / 2));
  });
  const QString path = folder + "/timeline-rows.png";
  ASSERT_TRUE(view.viewport()->grab().save(path)) << path.toStdString();
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
