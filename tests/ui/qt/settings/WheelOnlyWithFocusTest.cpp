// The wheel guard of the settings controls, over a scrolling column as a pane has: an unfocused
// popup, spin box or slider hands the wheel to the column, which scrolls; a focused one takes it.
#include "ui/qt/settings/WheelOnlyWithFocus.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "ui/qt/WheelNotch.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::wheelNotch;

// A column far taller than its scroll area, the control at its top below a field that holds the
// focus.
struct ScrollingColumn {
  explicit ScrollingColumn(QWidget* control) {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->addWidget(elsewhere);
    layout->addWidget(control);
    auto* filler = new QWidget;
    filler->setFixedHeight(2000);
    layout->addWidget(filler);
    area.setWidget(column);
    area.setWidgetResizable(true);
    area.resize(300, 200);
    takeWheelOnlyWithFocusBelow(column);
    area.show();
    QApplication::setActiveWindow(&area);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&area));
    elsewhere->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
  }
  int scrolled() const { return area.verticalScrollBar()->value(); }

  QScrollArea area;
  QLineEdit* elsewhere = new QLineEdit;
};

TEST(WheelOnlyWithFocusTest, AnUnfocusedControlScrollsTheColumnAndAFocusedOneTakesTheWheel) {
  testing_support::qtApplication();
  struct Case {
    const char* name;
    std::function<QWidget*()> make;
    std::function<int(QWidget*)> value;
  };
  const std::vector<Case> cases = {
      {"popup",
       [] {
         auto* popup = new QComboBox;
         popup->addItems({"a", "b", "c", "d"});
         popup->setCurrentIndex(1);
         return popup;
       },
       [](QWidget* control) { return static_cast<QComboBox*>(control)->currentIndex(); }},
      {"spin box",
       [] {
         auto* spin = new QSpinBox;
         spin->setRange(0, 10);
         spin->setValue(5);
         return spin;
       },
       [](QWidget* control) { return static_cast<QSpinBox*>(control)->value(); }},
      {"slider",
       [] {
         auto* slider = new QSlider(Qt::Horizontal);
         slider->setRange(0, 10);
         slider->setValue(5);
         return slider;
       },
       [](QWidget* control) { return static_cast<QSlider*>(control)->value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* control = c.make();
    ScrollingColumn column(control);
    const int before = c.value(control);
    ASSERT_GT(column.area.verticalScrollBar()->maximum(), 0);

    wheelNotch(*control);
    EXPECT_EQ(c.value(control), before);
    EXPECT_GT(column.scrolled(), 0) << "the wheel scrolls the column instead";
    // Nor does the wheel give it the focus on the way.
    EXPECT_NE(control->focusPolicy(), Qt::WheelFocus);

    control->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(control->hasFocus());
    const int scrolled = column.scrolled();
    wheelNotch(*control);
    EXPECT_NE(c.value(control), before);
    EXPECT_EQ(column.scrolled(), scrolled);
  }
}

TEST(WheelOnlyWithFocusTest, AScrollBarInTheColumnKeepsTheWheel) {
  testing_support::qtApplication();
  auto* bar = new QScrollBar(Qt::Vertical);
  bar->setRange(0, 100);
  ScrollingColumn column(bar);
  wheelNotch(*bar);
  EXPECT_GT(bar->value(), 0);
  EXPECT_EQ(column.scrolled(), 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
