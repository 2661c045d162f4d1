// The timeline's context menus and their actions: which row gets which menu, the item menu's
// entries from the row caches (lists, titles, enabled states, tool tips), the details read against
// a real library of Browser Clip, folder, mail and help documentation items, a menu discarded
// before the read answers, and the actions' checks of their represented objects.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/models/AIOperationalMode.h"
#include "core/shell/Pasteboard.h"
#include "database/DatabaseTestSupport.h"
#include "ui/timeline/TimelineCoordinatorDatabase.h"
#include "ui/timeline/TimelineCoordinatorTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace testing_support;
using Coordinator = FlatTimelineTableCoordinator;
using Ids = std::vector<std::int64_t>;

// 11, 12: Browser Clips; 21: a file of a folder; 31: a mail message; 41: a help document.
constexpr std::string_view kLibrary =
    "INSERT INTO sets(id, name) VALUES('A', 'One');"
    "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES"
    "  (1, 'chrome', 'c', 'A', 1), (2, 'folder', 'f', 'A', 1), (3, 'mail', 'm', 'A', 1),"
    "  (4, 'helpdocs', 'h', 'A', 1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, processing_state) "
    "VALUES"
    "  (11, 1, 'c1', 'c1', 'Clip', 'x', 1735600000, 8), (12, 1, 'c2', 'c2', 'Clip', 'x', 1735600000, 8),"
    "  (21, 2, 'f1', 'f1', 'File', 'x', 1735600000, 8), (31, 3, 'm1', 'm1', 'Mail', 'x', 1735600000, 8),"
    "  (41, 4, 'h1', 'h1', 'Doc', 'x', 1735600000, 8);";

// A base class of its own, so that the library is open before the coordinator's world, the next
// base, takes its address.
struct MenuDatabase : TimelineCoordinatorDatabase {
  MenuDatabase() : TimelineCoordinatorDatabase(kLibrary) {}
};

// The defaults describe an ordinary item that can take part in each menu action; a test names just
// the fields in which its item differs.
struct ItemSpec {
  std::int64_t id = 0;
  std::int64_t state = 8;
  std::string icon = "doc.text";
  bool starred = false;
  bool hasUUID = true;
};

// The signature is the caller's number and is not computed from the fields set below, so two
// showings differ to the table when that number does.
Row item(const ItemSpec& spec, std::int64_t sig) {
  Row row = itemRow(spec.id, sig);
  auto& value = std::get<FlatTimelineSnapshot::ItemRow>(row.value);
  value.dayKey = "2025-03-14";
  value.processingState = spec.state;
  value.iconName = spec.icon;
  value.isStarred = spec.starred;
  // The fixed part leaves room for two digits, which the ids in these tests have: 11 completes the
  // last group to twelve characters.
  if (spec.hasUUID) value.stableUUID = "00000000-0000-4000-8000-0000000000" + std::to_string(spec.id);
  return row;
}

// The order of the bases matters: C++ constructs them as listed, and the world is given the
// database that MenuDatabase opens.
class FlatTimelineTableCoordinatorContextMenuTest : public testing::Test,
                                                    public MenuDatabase,
                                                    public TimelineCoordinatorWorld {
 protected:
  FlatTimelineTableCoordinatorContextMenuTest() : TimelineCoordinatorWorld(&db.db()) {}

  // Rows 0 day, 1 daypart, then the items from row 2, each showing anew.
  void showItems(const std::vector<ItemSpec>& items) {
    std::vector<Row> rows{dayRow("2025-03-14"), daypartRow("2025-03-14", 6, 12)};
    // A new signature per showing, 1 for the first call and 2 for the second, so that items shown
    // again with other fields do not pass for unchanged rows.
    ++shown_;
    for (const ItemSpec& spec : items) rows.push_back(item(spec, shown_));
    install();
    onMain([&] { coordinator->applySnapshotImmediate(snapshotOf(std::move(rows)), std::nullopt); });
  }
  // Not online means the mixed mode here. The setting has to be stored before the menu is built,
  // since the lists are made at that point.
  void setOnline(bool online) {
    AIOperationalModeSettings::setCurrent(online ? AIOperationalMode::online : AIOperationalMode::mixed,
                                          defaults);
  }
  // Without a selection the clicked row is selected alone. The selection is set first because the
  // menu covers the selected rows. The result is null for a row that has no menu, and the details
  // read is still pending until settle() runs.
  std::shared_ptr<TimelineMenu> menuFor(std::int64_t row, const Ids& selected = {}) {
    std::shared_ptr<TimelineMenu> menu;
    onMain([&] {
      table.selectRowIndexes(selected.empty() ? Ids{row} : selected, false);
      menu = coordinator->menuForRow(row);
    });
    return menu;
  }
  std::int64_t shown_ = 0;
  // Work passes back and forth between the main executor and the database queues, so a single pass
  // over each is not enough. The sum runs both in each round, where a logical "or" could skip the
  // second, and the loop ends after a round in which neither had work.
  void settle() {
    while (manual.runUntilIdle() + dbQueues.runUntilIdle() > 0) {
    }
  }
};

// An object that is not a list of ids yields 99999, an id no test uses, so a wrong type cannot
// pass for an empty list.
Ids idsOf(const TimelineMenuEntry& entry) {
  const auto* ids = std::get_if<Ids>(&entry.representedObject);
  return ids != nullptr ? *ids : Ids{99999};
}

// Separators become "-", which keeps their position visible in a comparison.
std::vector<std::string> titles(const TimelineMenu& menu) {
  std::vector<std::string> out;
  for (const TimelineMenuEntry& entry : menu.entries) out.push_back(entry.isSeparator ? "-" : entry.title);
  return out;
}

TEST_F(FlatTimelineTableCoordinatorContextMenuTest, OneAndSeveralItemsGetTheItemMenu) {
  setOnline(false);
  showItems({{.id = 11}, {.id = 12}});
  const auto one = menuFor(2);
  ASSERT_NE(one, nullptr);
  EXPECT_FALSE(one->autoenablesItems);
  // The other tests address entries by their position in this list: 0 open, 1 copy link, 3 star, 4
  // delete, 5 move, 7 regenerate, 8 full summary. The separator takes position 6, so a new entry
  // shifts what follows it.
  EXPECT_EQ(titles(*one), (std::vector<std::string>{
                              "Open", "Copy Link to Item", "Export as Markdown File", "Star selected items",
                              "Delete", "Move Browser Clips to Other Set\u2026", "-",
                              "Regenerate Title, Tags & Summary", "Generate Full Summary"}));
  // Open carries a single id and not a list, the shape its action accepts.
  EXPECT_EQ(one->entries[0].representedObject, TimelineMenuObject(std::int64_t{11}));
  EXPECT_TRUE(one->entries[0].enabled);
  EXPECT_TRUE(one->entries[1].enabled);
  // Whether an item is a Browser Clip is known from the database, not from the row, so the entry
  // stays disabled until the read answers.
  EXPECT_FALSE(one->entries[4].enabled) << "until the details";
  // The item has no star, so the entry offers to set one: the flag is the state to reach, not the
  // present one.
  EXPECT_EQ(one->entries[3].representedObject, TimelineMenuObject(TimelineMenuStarSelection{{11}, true}));

  // The click is on row 3, but the menu speaks for both selected rows and lists their ids in row
  // order.
  const auto several = menuFor(3, {2, 3});
  ASSERT_NE(several, nullptr);
  EXPECT_EQ(several->entries[1].title, "Copy Links to Items");
  EXPECT_EQ(several->entries[2].title, "Export as Markdown Files");
  EXPECT_EQ(several->entries[4].title, "Remove removable items");
  // Open works on one item, so with two selected it is disabled and carries no object.
  EXPECT_FALSE(several->entries[0].enabled);
  EXPECT_EQ(several->entries[0].representedObject, TimelineMenuObject());
  EXPECT_EQ(idsOf(several->entries[2]), (Ids{11, 12}));
  settle();
}

TEST_F(FlatTimelineTableCoordinatorContextMenuTest, HeadersGetTheirMenusExceptInTheHelpDocuments) {
  showItems({{.id = 11}});
  const auto day = menuFor(0);
  ASSERT_NE(day, nullptr);
  ASSERT_EQ(day->entries.size(), 1U);
  EXPECT_EQ(day->entries[0].title, "Regenerate Day Summary");
  EXPECT_TRUE(day->entries[0].enabled);
  // The header's entry carries the day's date, which its action hands on to the callback.
  EXPECT_TRUE(std::holds_alternative<Coordinator::Date>(day->entries[0].representedObject));
  const auto part = menuFor(1);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->entries[0].title, "Regenerate Daypart Summary");
  const auto* range = std::get_if<TimelineMenuDaypart>(&part->entries[0].representedObject);
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->start, 6);
  EXPECT_EQ(range->end, 12);
  // There are three rows, 0 to 2: -1 lies before the first and 3 just behind the last, and neither
  // gets a menu.
  EXPECT_EQ(menuFor(-1), nullptr);
  EXPECT_EQ(menuFor(3), nullptr);

  // Once the shown namespace is that of the help documents, both headers lose their menus while
  // the item row keeps its own.
  peer().setHelpDocsNamespace("h");
  EXPECT_EQ(menuFor(0), nullptr);
  EXPECT_EQ(menuFor(1), nullptr);
  EXPECT_NE(menuFor(2), nullptr);
  settle();
}

TEST_F(FlatTimelineTableCoordinatorContextMenuTest, RegenerationListsLeaveOutWorkUnderWayAndOnlineYouTube) {
  struct Case {
    const char* name;
    bool online;
    std::vector<ItemSpec> items;
    Ids regenerate;
    Ids fullSummary;
    bool fullSummaryEnabled;
    std::string toolTip;
  };
  // The first text belongs to an entry left with nothing to do, the second to one that still works
  // for the remaining items.
  const std::string disabled =
      "Disabled for YouTube items in Online mode (micro summary already acts as a full summary).";
  const std::string skipped =
      "YouTube items are skipped in Online mode (micro summary already acts as a full summary).";
  // An item in state 3 drops out of both lists. The play icon marks a YouTube item, which online
  // loses the full summary but keeps the regeneration of title and tags. In the last case 11 and
  // 12 are skipped and 21 remains, so the entry stays enabled with a tip.
  const std::vector<Case> cases{
      {"one in state 3",
       false,
       {{.id = 11}, {.id = 12, .state = 3}, {.id = 21}},
       {11, 21},
       {11, 21},
       true,
       ""},
      {"one YouTube online", true, {{.id = 11, .icon = "play.circle.fill"}}, {11}, {}, false, disabled},
      {"one YouTube mixed", false, {{.id = 11, .icon = "play.circle.fill"}}, {11}, {11}, true, ""},
      {"two YouTube and an article online",
       true,
       {{.id = 11, .icon = "play.circle.fill"}, {.id = 12, .icon = "play.circle.fill"}, {.id = 21}},
       {11, 12, 21},
       {21},
       true,
       skipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setOnline(c.online);
    showItems(c.items);
    Ids rows;
    // Items begin at row 2, so three of them are selected as rows 2, 3 and 4.
    for (std::size_t i = 0; i < c.items.size(); ++i) rows.push_back(static_cast<std::int64_t>(i) + 2);
    const auto menu = menuFor(2, rows);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(idsOf(menu->entries[7]), c.regenerate);
    EXPECT_EQ(idsOf(menu->entries[8]), c.fullSummary);
    EXPECT_EQ(menu->entries[8].enabled, c.fullSummaryEnabled);
    EXPECT_EQ(menu->entries[8].toolTip, c.toolTip);
    settle();
  }
}

TEST_F(FlatTimelineTableCoordinatorContextMenuTest, TheDetailsNameTheOpenActionAndTheBrowserClips) {
  setOnline(false);
  struct Case {
    const char* name;
    std::vector<ItemSpec> items;
    std::string open;
    bool openEnabled;
    Ids clips;
    std::string deleteTip;
    std::string moveTip;
  };
  // One clip among the selected items is enough to enable delete and move, and both then carry the
  // clips alone: 11, 21 and 12 give 11 and 12. Id 77 is not in the library, so its tip cannot name
  // a source app, and Open keeps its plain title but stays enabled.
  const std::vector<Case> cases{
      {"mail",
       {{.id = 31}},
       "Open in Mail",
       true,
       {},
       "Delete in source app",
       "Only Browser Clips can be moved."},
      {"clip", {{.id = 11}}, "Open in Browser", true, {11}, "", ""},
      {"two clips and a file", {{.id = 11}, {.id = 21}, {.id = 12}}, "Open", false, {11, 12}, "", ""},
      {"not in the library",
       {{.id = 77}},
       "Open",
       true,
       {},
       "Delete in source",
       "Only Browser Clips can be moved."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    showItems(c.items);
    Ids rows;
    for (std::size_t i = 0; i < c.items.size(); ++i) rows.push_back(static_cast<std::int64_t>(i) + 2);
    const auto menu = menuFor(2, rows);
    std::vector<std::size_t> changed;
    // Set after the menu is built and before the read is answered, so it sees the changes the
    // details make and not the first filling.
    menu->onEntryChanged = [&](std::size_t entry) { changed.push_back(entry); };
    settle();
    EXPECT_EQ(menu->entries[0].title, c.open);
    EXPECT_EQ(menu->entries[0].enabled, c.openEnabled);
    EXPECT_EQ(idsOf(menu->entries[4]), c.clips);
    EXPECT_EQ(idsOf(menu->entries[5]), c.clips);
    EXPECT_EQ(menu->entries[4].enabled, !c.clips.empty());
    EXPECT_EQ(menu->entries[5].enabled, !c.clips.empty());
    EXPECT_EQ(menu->entries[4].toolTip, c.deleteTip);
    EXPECT_EQ(menu->entries[5].toolTip, c.moveTip);
    // The three entries that depend on the details are reported once each and in menu order, even
    // where the title stays "Open".
    EXPECT_EQ(changed, (std::vector<std::size_t>{0, 4, 5}));
  }
}

TEST_F(FlatTimelineTableCoordinatorContextMenuTest, HelpDocumentsCannotBeRegenerated) {
  showItems({{.id = 41}});
  // Set after the rows are shown and before the menu is built, which is when the entries are
  // decided.
  peer().setHelpDocsNamespace("h");
  const auto menu = menuFor(2);
  settle();
  EXPECT_EQ(menu->entries[0].title, "Open Documentation");
  // Regenerating and the full summary are both blocked for a help document, with a tip of their
  // own.
  for (const std::size_t entry : {7U, 8U}) {
    EXPECT_FALSE(menu->entries[entry].enabled);
    EXPECT_EQ(menu->entries[entry].toolTip, "Disabled for documentation items.");
  }
}

TEST_F(FlatTimelineTableCoordinatorContextMenuTest, MissingUUIDOrMetaDisableWhatNeedsThem) {
  // One item without a UUID disables the links for the whole selection; no shortened list of links
  // is offered.
  showItems({{.id = 11}, {.id = 12, .hasUUID = false}});
  const auto menu = menuFor(2, {2, 3});
  EXPECT_FALSE(menu->entries[1].enabled);
  EXPECT_EQ(menu->entries[1].representedObject, TimelineMenuObject());
  settle();

  // A row without meta takes part in nothing and starts no read.
  showItems({{.id = 11}});
  // Empties the cached data of the item's row, from which the menu is built, while the row itself
  // remains in the table.
  peer().clearItemMeta(2);
  const auto bare = menuFor(2);
  std::size_t changes = 0;
  bare->onEntryChanged = [&](std::size_t) { ++changes; };
  settle();
  for (const TimelineMenuEntry& entry : bare->entries)
    if (!entry.isSeparator) {
      EXPECT_FALSE(entry.enabled) << entry.title;
    }
  // With no item taking part, the star entry reads "Unstar", whereas one item without a star gives
  // "Star".
  EXPECT_EQ(bare->entries[3].title, "Unstar selected items");
  EXPECT_EQ(bare->entries[0].title, "Open");
  // No ids means no read, so settle() brings no later change to the entries.
  EXPECT_EQ(changes, 0U);
}

TEST_F(FlatTimelineTableCoordinatorContextMenuTest, AMenuDiscardedBeforeTheReadIsLeftAlone) {
  showItems({{.id = 11}});
  std::weak_ptr<TimelineMenu> weak;
  std::size_t changes = 0;
  {
    // The test holds the menu in this scope alone. When the scope ends, the read is still pending
    // and the menu is gone.
    auto menu = menuFor(2);
    menu->onEntryChanged = [&](std::size_t) { ++changes; };
    weak = menu;
  }
  settle();
  // The pending read did not keep the menu alive, and its answer changed no entry.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(changes, 0U);
}

TEST_F(FlatTimelineTableCoordinatorContextMenuTest, ActionsTakeOnlyTheirShape) {
  std::vector<std::string> calls;
  auto& cb = coordinator->callbacks();
  // Makes a callback that notes its name and the number of ids, so two exported items appear as
  // "export:2".
  auto list = [&](const char* name) {
    return [&calls, name](const Ids& ids) {
      calls.push_back(std::string(name) + ":" + std::to_string(ids.size()));
    };
  };
  cb.onOpen = [&](std::int64_t id) { calls.push_back("open:" + std::to_string(id)); };
  cb.onExportMarkdown = list("export");
  cb.onDeleteItems = list("delete");
  cb.onMoveBrowserClipsToOtherSet = list("move");
  cb.onRegenerateTitleTagsMany = list("regen");
  cb.onRegenerateSummaryMany = list("summary");
  cb.onToggleStarMany = [&](const Ids& ids, bool target) {
    calls.push_back("star:" + std::to_string(ids.size()) + (target ? "+" : "-"));
  };
  cb.onRegenerateDay = [&](Coordinator::Date) { calls.push_back("day"); };
  cb.onRegenerateDaypart = [&](Coordinator::Date, std::int64_t start, std::int64_t end) {
    calls.push_back("part:" + std::to_string(start) + "-" + std::to_string(end));
  };
  InMemoryPasteboard pasteboard;
  // Builds an entry with nothing but an action and an object, so the outcome depends on whether
  // the two fit together.
  auto run = [&](TimelineMenuAction action, TimelineMenuObject object) {
    onMain([&] {
      coordinator->performMenuAction(TimelineMenuEntry{.action = action, .representedObject = object});
    });
  };
  using A = TimelineMenuAction;
  // Open accepts a single id; the same id wrapped in a list, as on the next line, is ignored.
  run(A::open, std::int64_t{5});
  run(A::open, Ids{5});
  run(A::exportMarkdown, Ids{1, 2});
  // An empty list has the right type but nothing to work on, so the callback is not called.
  run(A::exportMarkdown, Ids{});
  // Deleting the selection expects a list, so the single id has no effect and "delete" is missing
  // from the log below.
  run(A::deleteSelected, std::int64_t{1});
  run(A::moveBrowserClipsToOtherSet, Ids{3});
  run(A::regenTitleTagsSelected, Ids{4});
  run(A::regenSummarySelected, TimelineMenuObject());
  run(A::toggleStarSelected, TimelineMenuStarSelection{{1, 2}, false});
  // The shape is right but it names no items, so the star callback is not called a second time.
  run(A::toggleStarSelected, TimelineMenuStarSelection{{}, true});
  run(A::regenDay, Coordinator::Date{});
  run(A::regenDaypart, TimelineMenuDaypart{{}, 6, 12});
  // A bare date lacks the hours of the daypart and is ignored, although the same object is right
  // for the day action above.
  run(A::regenDaypart, Coordinator::Date{});
  run(A::deleteItem, std::int64_t{9});          // no callback set
  run(A::copyLinkToItem, std::string("link"));  // no pasteboard yet
  onMain([&] { coordinator->setPasteboard(&pasteboard); });
  // An empty link is not written, so the pasteboard still holds no string at all rather than an
  // empty one.
  run(A::copyLinkToItem, std::string());
  EXPECT_EQ(pasteboard.string(), std::nullopt);
  run(A::copyLinkToItem, std::string("link"));
  EXPECT_EQ(pasteboard.string(), "link");
  // The seven accepted calls in order. Copying a link goes to the pasteboard and leaves no trace
  // here, and the ignored calls are proven by their absence.
  EXPECT_EQ(calls, (std::vector<std::string>{"open:5", "export:2", "move:1", "regen:1", "star:2-", "day",
                                             "part:6-12"}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
