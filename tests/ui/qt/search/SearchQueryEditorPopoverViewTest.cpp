// The advanced search editor's popup under the offscreen platform, over a fake search state on a
// manual main queue: what it shows, that typing, the builder buttons and the date pickers reach the
// draft and the generated query, Return and Alt+Return in the editor, Apply and Cancel, and the
// growing editor's height.
#include "ui/qt/search/SearchQueryEditorPopoverView.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDateEdit>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <memory>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "support/MainQueueTestSupport.h"
#include "ui/qt/chat/AutoGrowingTextEditor.h"
#include "ui/search/FakeSearchDraftSource.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Mode = SearchQueryEditorModel::DateFilterMode;

// Drives the popup that presentSearchQueryEditor builds over a fake draft source. A test may put
// text in the source first, then calls open() once and works the widgets inside onMain. What the
// widgets do is read back at three places: source.draft for the live draft, the preview label for
// the generated query, and applied and closes for the two callbacks. The last test stands apart
// and checks the growing editor on its own.
class SearchQueryEditorPopoverTest : public testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  SearchQueryEditorPopoverTest() {
    anchor.resize(300, 40);
    anchor.show();
  }
  ~SearchQueryEditorPopoverTest() override {
    // The destructor's body runs before the members go, so the source and the vectors the
    // callbacks write to are still alive while the popup is torn down. If the popup is already
    // gone, the QPointer is null and the delete does nothing.
    onMain([&] { delete popover.data(); });
  }

  // Opened in UTC, where 5 March 2025 at noon is that day.
  SearchQueryEditorPopoverView& open() {
    // Fixes "today" for the date pickers. With a machine's own zone the day could differ: at
    // UTC+13 this instant is already 01:00 on 6 March.
    clock.setWallNow(std::chrono::sys_days(std::chrono::year(2025) / 3 / 5) + std::chrono::hours(12));
    onMain([&] {
      SearchQueryEditorModel::Options options;
      options.mainQueue = &main;
      options.clock = &clock;
      UErrorCode status = U_ZERO_ERROR;
      options.calendar = std::make_unique<icu::GregorianCalendar>(*icu::TimeZone::getGMT(), status);
      // Both callbacks capture the fixture, so the popup must not outlive it. The options are
      // moved because they own the calendar through a unique_ptr.
      popover = presentSearchQueryEditor(
          &anchor, source, [this](const std::string& text) { applied.push_back(text); }, [this] { ++closes; },
          std::move(options));
    });
    return *popover->view();
  }

  // Members are initialised in the order they are declared, and a QWidget needs a running
  // application: this line has to stay above the anchor.
  QCoreApplication& application = testing_support::qtApplication();
  QWidget anchor;
  testing_support::FakeSearchDraftSource source;
  QPointer<SearchQueryEditorPopover> popover;
  std::vector<std::string> applied;
  int closes = 0;
};

TEST_F(SearchQueryEditorPopoverTest, ShowsTheEditorBuilderDateFilterPreviewAndFooter) {
  // Typed before the popup exists, so the checks below show that opening takes over a draft
  // already there.
  source.type("draft");
  SearchQueryEditorPopoverView& view = open();
  onMain([&] {
    EXPECT_TRUE(popover->windowFlags().testFlag(Qt::Popup));
    EXPECT_EQ(popover->size(), QSize(560, 520));
    EXPECT_TRUE(popover->isVisible());
    EXPECT_EQ(view.editor()->text(), "draft");
    EXPECT_EQ(view.editor()->placeholderText(), "Search\u2026");
    EXPECT_EQ(view.editor()->font().pointSizeF(), 13);
    // One short line of text, yet the editor opens three lines high: the height has a lower bound.
    EXPECT_EQ(view.editor()->height(), view.editor()->heightForLines(3));
    EXPECT_TRUE(view.editor()->hasFocus()) << "the editor takes the focus when the popup shows";

    std::vector<QString> labels;
    // The order matters beyond this test, as the others pick buttons by position: 0 is title, 1
    // tag, 2 is:starred, 3 is:youtube and 5 day:week.
    for (QPushButton* button : view.builderButtons()) labels.push_back(button->text());
    EXPECT_EQ(labels, (std::vector<QString>{"title:\"\u2026\"", "tag:\"\u2026\"", "is:starred", "is:youtube",
                                            "day:today", "day:week", "day:month"}));
    // Four columns take 4 x 128 = 512 of the 536 and leave 24 for the gaps; a fifth would need
    // 640.
    EXPECT_EQ(view.builderGrid()->columnCount(), 4) << "columns of at least 128 points in 536";
    for (QPushButton* button : view.builderButtons()) EXPECT_GE(button->minimumWidth(), 128);

    EXPECT_TRUE(view.modeButton(Mode::none)->isChecked());
    EXPECT_EQ(view.modeButton(Mode::between)->text(), "Between");
    EXPECT_FALSE(view.fromPicker()->isVisible());
    EXPECT_FALSE(view.betweenRow()->isVisible());
    EXPECT_EQ(view.fromPicker()->accessibleName(), "From");
    EXPECT_EQ(view.betweenEndPicker()->accessibleName(), "Between end");
    EXPECT_FALSE(view.strictModeNote()->isVisible());
    EXPECT_EQ(view.previewLabel()->text(), "draft");
    EXPECT_EQ(view.previewLabel()->font().pointSizeF(), 12);
    EXPECT_TRUE(view.previewLabel()->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    EXPECT_EQ(view.cancelButton()->text(), "Cancel");
    EXPECT_EQ(view.applyButton()->text(), "Apply");
    EXPECT_TRUE(view.applyButton()->isDefault());
    EXPECT_FALSE(view.findChildren<QLabel*>().isEmpty());
    bool hint = false;
    // The hint is looked for among all labels below the view, by its exact text.
    for (QLabel* label : view.findChildren<QLabel*>()) {
      hint = hint || label->text() == "Return applies \u00B7 Alt+Return inserts newline";
    }
    EXPECT_TRUE(hint);
  });
}

TEST_F(SearchQueryEditorPopoverTest, TypingAndBuilderButtonsGoStraightIntoTheDraft) {
  SearchQueryEditorPopoverView& view = open();
  onMain([&] {
    QTest::keyClicks(view.editor(), "foo");
    EXPECT_EQ(source.draft->text, "foo");
    view.builderButtons()[0]->click();
    EXPECT_EQ(source.draft->text, "foo title:\"\"");
    EXPECT_EQ(view.editor()->text(), "foo title:\"\"") << "the editor shows the built draft";
    // Two clicks on the same button leave a single is:starred in the draft, and the terms end up
    // joined by AND.
    view.builderButtons()[2]->click();
    view.builderButtons()[2]->click();
    EXPECT_EQ(source.draft->text, "foo AND title:\"\" AND is:starred");
    source.type("day:today");
    EXPECT_EQ(view.editor()->text(), "day:today") << "an edit in the search field shows here";
    // A day term replaces the one already there: day:today becomes day:week instead of the two
    // standing side by side.
    view.builderButtons()[5]->click();
    EXPECT_EQ(view.previewLabel()->text(), "day:week");
    source.type("");
    // With an empty draft the preview shows a dash, not an empty line.
    EXPECT_EQ(view.previewLabel()->text(), "\u2014");
  });
}

// After a builder button the editor has the focus, with its caret inside the term the button
// built: what the user types next is the tag, and Return applies it (not an empty tag:"").
TEST_F(SearchQueryEditorPopoverTest, TypingAfterABuilderButtonGoesIntoTheTermItBuilt) {
  SearchQueryEditorPopoverView& view = open();
  onMain([&] {
    // Where the window sends what is typed.
    const auto focused = [&view] { return view.window()->focusWidget(); };
    QPushButton* tag = view.builderButtons()[1];
    // click() alone does not move the focus as a real mouse press would. Giving it to the button
    // first makes the next check prove that the editor takes it back.
    tag->setFocus(Qt::MouseFocusReason);
    tag->click();
    // The keys that follow go to whatever holds the focus, so a wrong widget ends the lambda here.
    // A fatal failure leaves only the lambda: the check of applied after onMain still runs.
    ASSERT_EQ(focused(), view.editor());
    QTest::keyClicks(focused(), "travel");
    EXPECT_EQ(source.draft->text, "tag:\"travel\"");

    // A term that takes no value leaves the caret after it.
    view.builderButtons()[2]->setFocus(Qt::MouseFocusReason);
    view.builderButtons()[2]->click();
    ASSERT_EQ(focused(), view.editor());
    // The leading space is typed by the test, to part the new term from is:starred.
    QTest::keyClicks(focused(), " day:today");
    EXPECT_EQ(source.draft->text, "tag:\"travel\" is:starred day:today");
    QTest::keyClick(focused(), Qt::Key_Return);
  });
  EXPECT_EQ(applied, std::vector<std::string>{"tag:\"travel\" is:starred day:today"});
}

TEST_F(SearchQueryEditorPopoverTest, TheDatePickersFoldIntoTheGeneratedQueryOnApply) {
  SearchQueryEditorPopoverView& view = open();
  onMain([&] {
    source.type("budget");
    view.modeButton(Mode::from)->click();
    EXPECT_TRUE(view.fromPicker()->isVisible());
    EXPECT_EQ(view.fromPicker()->date(), QDate(2025, 3, 5));
    // The draft is put in parentheses so that the date condition applies to all of it, even if it
    // holds several terms.
    EXPECT_EQ(view.previewLabel()->text(), "(budget) AND date>=2025-03-05");
    view.modeButton(Mode::between)->click();
    EXPECT_FALSE(view.fromPicker()->isVisible());
    EXPECT_TRUE(view.betweenRow()->isVisible());
    // The range starts out seven days before today: 5 March less 7 is 26 February.
    EXPECT_EQ(view.betweenStartPicker()->date(), QDate(2025, 2, 26));
    // The start is set later than the end on purpose. The query still runs from the earlier day, 3
    // March, to the later, 10 March.
    view.betweenStartPicker()->setDate(QDate(2025, 3, 10));
    view.betweenEndPicker()->setDate(QDate(2025, 3, 3));
    EXPECT_EQ(view.previewLabel()->text(), "(budget) AND date>=2025-03-03 AND date<=2025-03-10");
    EXPECT_EQ(source.draft->text, "budget") << "the date filter stays out of the draft until Apply";
    view.applyButton()->click();
    EXPECT_EQ(applied, std::vector<std::string>{"(budget) AND date>=2025-03-03 AND date<=2025-03-10"});
    // Apply also writes the whole generated query back into the draft, date conditions included.
    EXPECT_EQ(source.draft->text, "(budget) AND date>=2025-03-03 AND date<=2025-03-10");
    EXPECT_FALSE(popover->isVisible()) << "Apply closes the popup";
  });
}

TEST_F(SearchQueryEditorPopoverTest, ReturnInTheEditorAppliesAndAltReturnInsertsALineBreak) {
  SearchQueryEditorPopoverView& view = open();
  onMain([&] {
    QTest::keyClicks(view.editor(), "a");
    QTest::keyClick(view.editor(), Qt::Key_Return, Qt::AltModifier);
    QTest::keyClicks(view.editor(), "b");
    EXPECT_EQ(source.draft->text, "a\nb");
    EXPECT_EQ(view.previewLabel()->text(), "a b");
    EXPECT_TRUE(applied.empty());
    // The keypad's Enter arrives with a modifier set, so it passes only if the editor does not ask
    // for a Return with no modifiers at all.
    QTest::keyClick(view.editor(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(applied, std::vector<std::string>{"a b"});
    // The draft now holds the applied query, in which the line break has become a space.
    EXPECT_EQ(source.draft->text, "a b") << "Return inserted nothing";
  });
}

TEST_F(SearchQueryEditorPopoverTest, CancelKeepsTheBuiltDraftAndAppliesNothing) {
  SearchQueryEditorPopoverView& view = open();
  onMain([&] {
    view.modeButton(Mode::from)->click();
    // The builder writes to the draft at once, so its term survives Cancel. The date filter chosen
    // above has not been folded in and leaves no trace.
    view.builderButtons()[3]->click();
    view.cancelButton()->click();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(source.draft->text, "is:youtube");
    EXPECT_FALSE(popover->isVisible());
  });
}

TEST_F(SearchQueryEditorPopoverTest, TheStrictModeNoteFollowsTheScopeAndTheFuzzySwitch) {
  SearchQueryEditorPopoverView& view = open();
  onMain([&] {
    // The note needs both fuzzy on and a scope other than semantic. Each switch is checked right
    // after it is set, so the view has to follow without a turn of the queue.
    source.fuzzy.set(true);
    EXPECT_TRUE(view.strictModeNote()->isVisible());
    EXPECT_EQ(view.strictModeNote()->text(),
              "Advanced syntax runs in strict mode even when Fuzzy is enabled.");
    source.scope.set(SearchScope::semantic);
    EXPECT_FALSE(view.strictModeNote()->isVisible());
    source.scope.set(SearchScope::titles);
    EXPECT_TRUE(view.strictModeNote()->isVisible());
    source.fuzzy.set(false);
    EXPECT_FALSE(view.strictModeNote()->isVisible());
  });
}

// Needs no popup or queue, hence no fixture, and so it asks for the application itself before
// making a widget.
TEST(AutoGrowingTextEditorTest, GrowsBetweenItsLeastAndGreatestLines) {
  testing_support::qtApplication();
  AutoGrowingTextEditor editor(
      {"Ask\u2026", 2, 4, 13, false, std::string("composer"), QMargins(6, 6, 6, 6), 6});
  // The height of 10 does not last: the editor sets its own, two lines at the least even when
  // empty.
  editor.resize(300, 10);
  editor.show();
  int submits = 0;
  std::vector<std::string> edits;
  editor.setOnSubmit([&] { ++submits; });
  editor.setOnTextChanged([&](const std::string& text) { edits.push_back(text); });
  EXPECT_EQ(editor.objectName(), "composer");
  EXPECT_EQ(editor.height(), editor.heightForLines(2));
  editor.setText("1\n2\n3");
  EXPECT_EQ(editor.height(), editor.heightForLines(3));
  // Six lines against a greatest of four, so the height stops at four.
  editor.setText("1\n2\n3\n4\n5\n6");
  EXPECT_EQ(editor.height(), editor.heightForLines(4)) << "beyond the greatest it scrolls";
  EXPECT_TRUE(edits.empty()) << "setText is no user edit";
  // Return is reported once as a submit and leaves the text as it was; clearing it is up to the
  // owner.
  QTest::keyClick(&editor, Qt::Key_Return);
  EXPECT_EQ(submits, 1);
  EXPECT_EQ(editor.text(), "1\n2\n3\n4\n5\n6");
  editor.setDisabled(true);
  EXPECT_TRUE(editor.isReadOnly()) << "disabled text stays selectable";
  EXPECT_TRUE(editor.textInteractionFlags() & Qt::TextSelectableByMouse);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
