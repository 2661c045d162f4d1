// The main window's one selection: equality of the five cases, which changes are stored, counted
// and announced, the weakly held observers, and calls that nest from inside an observer.
#include "knowledge/SelectionModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {

// GoogleTest finds this overload through argument-dependent lookup, so it stays outside the
// unnamed namespace below. Failed comparisons and the PrintToString trace further down then show
// the case and its payload instead of raw bytes.
void PrintTo(const TimelineSelection& selection, std::ostream* out) {
  // Casting to whole seconds drops any fraction, so two instants within the same second print
  // alike even when they compare unequal. kMorning prints as 1709625600.
  const auto seconds = [](TimelineSelection::Date date) {
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
  };
  if (const auto* item = selection.as<TimelineSelection::Item>()) {
    *out << "item(" << item->itemId << ")";
  } else if (const auto* items = selection.as<TimelineSelection::Items>()) {
    *out << "items(";
    // The comma follows every id, the last one included: {1, 2} prints as "items(1,2,)" and an
    // empty list as "items()".
    for (std::int64_t id : items->ids) *out << id << ",";
    *out << ")";
  } else if (const auto* day = selection.as<TimelineSelection::Day>()) {
    *out << "day(" << seconds(day->day) << ")";
  } else if (const auto* daypart = selection.as<TimelineSelection::Daypart>()) {
    *out << "daypart(" << seconds(daypart->day) << ", " << daypart->startHour << "-" << daypart->endHour
         << ")";
  } else if (const auto* tag = selection.as<TimelineSelection::Tag>()) {
    *out << "tag(" << tag->name << ")";
  }
}

namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Trigger = SelectionModel::Trigger;
using Selection = std::optional<TimelineSelection>;

// Has to equal the key under which the model keeps its count; the tests read, preset and look for
// the counter under this name.
constexpr std::string_view kCounterKey = "analytics_items_selected_total";

// 2024-03-05 08:00:00 UTC and a later time of the same day.
const TimelineSelection::Date kMorning = TimelineSelection::Date{} + 1709625600s;
// 19:00 UTC, so it shares the calendar day with kMorning but not the instant. The cases that use
// both show that a day is compared by its exact time.
const TimelineSelection::Date kEvening = kMorning + 11h;

// Owns a copy of what was announced, so an entry keeps its value after the model has moved on to
// another selection.
struct Call {
  Selection selection;
  Trigger trigger;
};

// Records every announcement; may act from inside its callback.
class Recorder : public SelectionModelObserver {
 public:
  // The entry is stored before onCall runs. If onCall changes the selection, the nested
  // announcement is appended behind the one that caused it, and calls stays in the order in which
  // the announcements began.
  void selectionModel(SelectionModel& model, const Selection& selection, Trigger trigger) override {
    calls.push_back({selection, trigger});
    if (onCall) onCall(model);
  }
  std::vector<Call> calls;
  // Empty unless a test sets it, and then the recorder only records. The tests' lambdas capture
  // local variables by reference, so they must not run after the test body has ended.
  std::function<void(SelectionModel&)> onCall;
};

// GoogleTest builds a new fixture for each TEST_F, so every test begins with its own folder,
// without a stored count and with an empty model.
class SelectionModelTest : public ::testing::Test {
 protected:
  std::int64_t counter() const { return defaults.integer(kCounterKey); }

  // The order of these three members matters: defaults is opened on a path inside folder, and
  // model receives the address of defaults. Members are destroyed in reverse, so the model goes
  // first and the folder last.
  testing_support::TempDir folder;
  platform::UserDefaults defaults{folder / "settings.json"};
  SelectionModel model{&defaults};
};

TEST(TimelineSelection, EqualityComparesCaseAndPayload) {
  // "é" composed and as "e" with a combining acute accent: canonically equivalent.
  const std::string composed = "caf\u00e9";
  // Six bytes in UTF-8 against five for the composed form, so a plain comparison of the strings
  // would call the two tags different.
  const std::string decomposed = "cafe\u0301";
  struct Case {
    const char* name;
    TimelineSelection lhs;
    TimelineSelection rhs;
    bool equal;
  };
  // Some rows rule out a particular shortcut. INT64_MAX and its neighbour would become the same
  // number if ids passed through a double. U+FB01 equals "fi" only under compatibility
  // normalization, not under the canonical one. The bytes 0xFF and 0xFE never occur in UTF-8;
  // replacing both with U+FFFD before comparing would make them equal.
  const Case cases[] = {
      {"same item", TimelineSelection::item(7), TimelineSelection::item(7), true},
      {"other item", TimelineSelection::item(7), TimelineSelection::item(8), false},
      {"wide item ids", TimelineSelection::item(INT64_MAX), TimelineSelection::item(INT64_MAX - 1), false},
      {"same id list", TimelineSelection::items({1, 2}), TimelineSelection::items({1, 2}), true},
      {"id list in another order", TimelineSelection::items({1, 2}), TimelineSelection::items({2, 1}), false},
      {"duplicates count", TimelineSelection::items({1, 1}), TimelineSelection::items({1}), false},
      {"empty id lists", TimelineSelection::items({}), TimelineSelection::items({}), true},
      {"one item is not a one-id list", TimelineSelection::item(1), TimelineSelection::items({1}), false},
      {"same instant", TimelineSelection::day(kMorning), TimelineSelection::day(kMorning), true},
      {"same calendar day, other instant", TimelineSelection::day(kMorning), TimelineSelection::day(kEvening),
       false},
      {"same daypart", TimelineSelection::daypart(kMorning, 6, 11),
       TimelineSelection::daypart(kMorning, 6, 11), true},
      {"daypart start differs", TimelineSelection::daypart(kMorning, 6, 11),
       TimelineSelection::daypart(kMorning, 0, 11), false},
      {"daypart end differs", TimelineSelection::daypart(kMorning, 6, 11),
       TimelineSelection::daypart(kMorning, 6, 12), false},
      {"daypart date differs", TimelineSelection::daypart(kMorning, 6, 11),
       TimelineSelection::daypart(kEvening, 6, 11), false},
      {"a day is not its daypart", TimelineSelection::day(kMorning),
       TimelineSelection::daypart(kMorning, 0, 23), false},
      {"same tag", TimelineSelection::tag("work"), TimelineSelection::tag("work"), true},
      {"tag letter case counts", TimelineSelection::tag("work"), TimelineSelection::tag("Work"), false},
      {"canonically equivalent tags", TimelineSelection::tag(composed), TimelineSelection::tag(decomposed),
       true},
      {"compatibility forms differ", TimelineSelection::tag("\uFB01"), TimelineSelection::tag("fi"), false},
      {"ill-formed tags by their bytes", TimelineSelection::tag("\xff"), TimelineSelection::tag("\xfe"),
       false},
      {"same ill-formed tag", TimelineSelection::tag("a\xff"), TimelineSelection::tag("a\xff"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lhs == c.rhs, c.equal);
    // The swapped comparison catches an operator that looks at only one side's case or payload.
    EXPECT_EQ(c.rhs == c.lhs, c.equal);
  }
}

TEST_F(SelectionModelTest, StartsWithNothingSelectedAndClearingThenAnnouncesNothing) {
  auto recorder = std::make_shared<Recorder>();
  model.addObserver(recorder);

  EXPECT_FALSE(model.selection().has_value());
  model.clear(Trigger::userAction);
  model.setSelection(std::nullopt, Trigger::programmatic);

  EXPECT_TRUE(recorder->calls.empty());
  // Asks for the key rather than for a value of 0, so even writing a zero count would fail here.
  EXPECT_FALSE(defaults.contains(kCounterKey));
}

TEST_F(SelectionModelTest, SettingTheStoredSelectionAgainDoesNothing) {
  const TimelineSelection selections[] = {
      TimelineSelection::item(3),          TimelineSelection::items({4, 5}),
      TimelineSelection::day(kMorning),    TimelineSelection::daypart(kMorning, 12, 17),
      TimelineSelection::tag("caf\u00e9"),
  };
  // One model serves all rounds, each starting from the selection the round before left. The five
  // values are of different cases, so the first setSelection of each round is a real change.
  for (const TimelineSelection& selection : selections) {
    SCOPED_TRACE(::testing::PrintToString(selection));
    model.setSelection(selection, Trigger::userAction);
    // Read after the first call, as the baseline for the repeats: 1 after item(3), 3 after
    // items({4, 5}), and still 3 for the day, the daypart and the tag. The recorder joins only now
    // and so misses the first announcement.
    const std::int64_t counted = counter();
    auto recorder = std::make_shared<Recorder>();
    model.addObserver(recorder);

    // An equal value built anew, and for the tag its decomposed spelling.
    Selection again = selection;
    if (selection.as<TimelineSelection::Tag>() != nullptr) again = TimelineSelection::tag("cafe\u0301");
    model.setSelection(again, Trigger::userAction);
    // A different trigger does not turn an equal value into a change.
    model.setSelection(again, Trigger::programmatic);

    EXPECT_TRUE(recorder->calls.empty());
    EXPECT_EQ(counter(), counted);
    ASSERT_TRUE(model.selection().has_value());
    // Nothing is stored either: the first spelling stays.
    EXPECT_EQ(model.selection()->value().index(), selection.value().index());
    // Only the tag can reveal a silent store: its two spellings are equal but distinguishable,
    // whereas an equal item, list, day or daypart would look the same after being written again.
    if (const auto* tag = model.selection()->as<TimelineSelection::Tag>()) {
      EXPECT_EQ(tag->name, "caf\u00e9");
    }
  }
}

TEST_F(SelectionModelTest, CountsOnlyItemsTheUserSelected) {
  struct Case {
    const char* name;
    // Put in place with the programmatic trigger, so it adds nothing to the count; nullopt leaves
    // the new model as it is.
    Selection before;
    Selection selection;
    Trigger trigger;
    std::int64_t added;
  };
  // Ids are counted as they stand in the new list, neither made distinct nor compared with the old
  // list: {1, 2, 2} adds 3, and {2, 1} after {1, 2} adds 2 although no id is new.
  const Case cases[] = {
      {"one item", std::nullopt, TimelineSelection::item(1), Trigger::userAction, 1},
      {"several items, duplicates included", std::nullopt, TimelineSelection::items({1, 2, 2}),
       Trigger::userAction, 3},
      {"the same ids in another order", TimelineSelection::items({1, 2}), TimelineSelection::items({2, 1}),
       Trigger::userAction, 2},
      {"an empty id list", std::nullopt, TimelineSelection::items({}), Trigger::userAction, 0},
      {"a day", std::nullopt, TimelineSelection::day(kMorning), Trigger::userAction, 0},
      {"another instant of the same day", TimelineSelection::day(kMorning), TimelineSelection::day(kEvening),
       Trigger::userAction, 0},
      {"a daypart", std::nullopt, TimelineSelection::daypart(kMorning, 18, 23), Trigger::userAction, 0},
      {"a tag", std::nullopt, TimelineSelection::tag("work"), Trigger::userAction, 0},
      {"an item set by the program", std::nullopt, TimelineSelection::item(1), Trigger::programmatic, 0},
      {"items set by the program", std::nullopt, TimelineSelection::items({1, 2}), Trigger::programmatic, 0},
      {"clearing by the user", TimelineSelection::item(1), std::nullopt, Trigger::userAction, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir caseFolder;
    platform::UserDefaults caseDefaults(caseFolder / "settings.json");
    // Starting from 40 tells adding apart from overwriting: three ids must give 43, and a case
    // that counts nothing must leave 40.
    caseDefaults.setInteger(kCounterKey, 40);
    SelectionModel caseModel(&caseDefaults);
    caseModel.setSelection(c.before, Trigger::programmatic);
    // Added after the starting selection is set, so the one call expected below belongs to the
    // change under test.
    auto recorder = std::make_shared<Recorder>();
    caseModel.addObserver(recorder);

    caseModel.setSelection(c.selection, c.trigger);

    EXPECT_EQ(caseModel.selection(), c.selection);
    ASSERT_EQ(recorder->calls.size(), 1u) << "every change is announced, counted or not";
    EXPECT_EQ(recorder->calls[0].selection, c.selection);
    EXPECT_EQ(recorder->calls[0].trigger, c.trigger);
    EXPECT_EQ(caseDefaults.integer(kCounterKey), 40 + c.added);
    // The count reaches the settings file, not only memory.
    ASSERT_TRUE(caseDefaults.synchronize());
    // A second object opened on the same path has only the file to read from, so it shows what
    // synchronize wrote.
    EXPECT_EQ(platform::UserDefaults(caseFolder / "settings.json").integer(kCounterKey), 40 + c.added);
  }
}

TEST_F(SelectionModelTest, CountStartsFromNothingAndAddsUp) {
  model.setSelection(TimelineSelection::items({1, 2}), Trigger::userAction);
  model.setSelection(TimelineSelection::items({2, 1}), Trigger::userAction);
  model.setSelection(TimelineSelection::item(9), Trigger::userAction);
  // 2 + 2 + 1: every replacement adds its full size, and the first one starts without a stored
  // key.
  EXPECT_EQ(counter(), 5);
}

TEST_F(SelectionModelTest, ObserversAreHeldWeaklyAndRegisteredOnce) {
  auto twice = std::make_shared<Recorder>();
  auto released = std::make_shared<Recorder>();
  auto removed = std::make_shared<Recorder>();
  model.addObserver(twice);
  model.addObserver(twice);
  model.addObserver(released);
  model.addObserver(removed);
  const std::weak_ptr<Recorder> watch = released;
  released.reset();
  // The test still owns this recorder, so its silence below comes from the removal and not from an
  // expired pointer.
  model.removeObserver(removed.get());
  Recorder stranger;
  // Removing an observer that was never added must leave the registered ones in place, which the
  // two calls to twice confirm.
  model.removeObserver(&stranger);

  EXPECT_TRUE(watch.expired()) << "the model keeps no observer alive";
  model.setSelection(TimelineSelection::item(1), Trigger::userAction);
  model.clear(Trigger::programmatic);

  // Two changes, two calls; a second registration of the same observer would have made it four.
  ASSERT_EQ(twice->calls.size(), 2u);
  EXPECT_EQ(twice->calls[0].selection, Selection(TimelineSelection::item(1)));
  EXPECT_EQ(twice->calls[1].selection, std::nullopt);
  EXPECT_EQ(twice->calls[1].trigger, Trigger::programmatic);
  EXPECT_TRUE(removed->calls.empty());
}

TEST_F(SelectionModelTest, ANestedChangeRunsToTheEndAndLaterObserversGetTheNewerValue) {
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  auto addedDuringPass = std::make_shared<Recorder>();
  // The first observer turns one item into a list, as a pane that widens the selection would.
  first->onCall = [&](SelectionModel& m) {
    // True only while the single item is stored. In the nested pass the model already holds the
    // list, so the recorder merely records. Without the condition, the clear at the end would be
    // answered by selecting the list again.
    if (m.selection() == Selection(TimelineSelection::item(1))) {
      // Must come before setSelection: the nested pass takes its snapshot when that call starts,
      // and the new observer would otherwise be missing from it.
      m.addObserver(addedDuringPass);
      m.setSelection(TimelineSelection::items({1, 2}), Trigger::userAction);
    }
  };
  // The order of registration is part of the test. With second ahead of first, second would
  // receive item(1) before the nested change happened.
  model.addObserver(first);
  model.addObserver(second);

  // Stores item(1) and counts 1, then calls first, which sets the list and raises the count to 3.
  // The nested pass finishes before this call goes on to second.
  model.setSelection(TimelineSelection::item(1), Trigger::userAction);

  const Selection wider = TimelineSelection::items({1, 2});
  ASSERT_EQ(first->calls.size(), 2u);
  EXPECT_EQ(first->calls[0].selection, Selection(TimelineSelection::item(1)));
  EXPECT_EQ(first->calls[1].selection, wider);
  // The nested pass reaches the second observer first; the rest of the outer pass then hands over
  // the value stored at that moment.
  ASSERT_EQ(second->calls.size(), 2u);
  EXPECT_EQ(second->calls[0].selection, wider);
  EXPECT_EQ(second->calls[1].selection, wider);
  EXPECT_EQ(model.selection(), wider);
  EXPECT_EQ(counter(), 1 + 2);

  // Registered inside the outer pass, it missed that pass's snapshot but not the nested pass's,
  // which began after it was added.
  EXPECT_EQ(addedDuringPass->calls.size(), 1u);
  model.clear(Trigger::programmatic);
  EXPECT_EQ(addedDuringPass->calls.size(), 2u);
}

TEST_F(SelectionModelTest, AnObserverAddedDuringAPassIsFirstCalledAtTheNextChange) {
  auto late = std::make_shared<Recorder>();
  auto adder = std::make_shared<Recorder>();
  // Runs at each announcement, so the second change adds late once more, when it is already
  // registered.
  adder->onCall = [&](SelectionModel& m) { m.addObserver(late); };
  model.addObserver(adder);

  model.setSelection(TimelineSelection::tag("a"), Trigger::userAction);
  // Fails if a pass walks the live list of observers instead of the snapshot taken at its start.
  EXPECT_TRUE(late->calls.empty());

  model.setSelection(TimelineSelection::tag("b"), Trigger::userAction);
  ASSERT_EQ(late->calls.size(), 1u);
  EXPECT_EQ(late->calls[0].selection, Selection(TimelineSelection::tag("b")));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
