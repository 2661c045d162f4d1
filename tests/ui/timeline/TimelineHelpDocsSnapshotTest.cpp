// The help-documents timeline against a real database file: sections from the pages' navigation
// metadata or their paths, section and page order, titles, the rows' keys, the sections hash and
// cancellation.
#include "ui/timeline/TimelineDataBuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <nlohmann/json.hpp>

#include "core/diagnostics/UIAutomationEventLog.h"
#include "database/items/ItemReadTestSupport.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"
#include "ui/timeline/TimelineHasher.h"
#include "ui/timeline/TimelineTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using BuildResult = TimelineDataBuilder::BuildResult;
using Snapshot = FlatTimelineSnapshot;
using testing_support::berlinCache;

// Namespace of source 1, asked for in every build here; override headers must carry it to be
// listed.
constexpr const char* kDocs = "helpdocs://docs.example";

// One documentation page: its path (display name and "filepath"), title and navigation metadata.
struct HelpPage {
  // An empty path leaves "filepath" out of the stored metadata, while a blank one such as " " is
  // still written.
  std::string path;
  std::string title;
  // Starts as an object so that a page with neither path nor navigation is stored as {} and not as
  // null.
  nlohmann::json navigation = nlohmann::json::object();
};

// Joins the test database of the base class to a real builder. Tests insert pages, run a build to
// its end and compare the flat rows.
class TimelineHelpDocsSnapshotTest : public testing_support::ItemReadTest {
 protected:
  // The members, the builder among them, exist before this runs, so the sources reach a build only
  // through the database. Source 2 is an ordinary folder beside the help documents.
  void SetUp() override {
    exec(std::string(
             "INSERT INTO sources(id, type, namespace, is_active, is_internal) VALUES (1, 'helpdocs', '") +
         kDocs + "', 1, 1), (2, 'folder', '/other', 1, 0);");
  }

  // Pages get ids from 1 in list order and modification times that fall with the id, so a store read
  // lists them in list order.
  void insertPages(const std::vector<HelpPage>& pages) {
    // Times step back a minute per page: the third one gets 1700000000 - 120. Every page has 3
    // words, which the totals below rely on.
    for (std::size_t i = 0; i < pages.size(); ++i) {
      nlohmann::json metadata = pages[i].navigation;
      if (!pages[i].path.empty()) metadata["filepath"] = pages[i].path;
      const std::string id = std::to_string(i + 1);
      exec(
          "INSERT INTO items(id, source_id, item_id, display_name, title, modified_at, word_count, "
          "metadata_json)"
          " VALUES (" +
          id + ", 1, 'doc" + id + "', '" + pages[i].path + "', '" + pages[i].title + "', " +
          std::to_string(1700000000 - static_cast<std::int64_t>(i) * 60) + ", 3, '" + metadata.dump() +
          "');");
    }
  }

  // Blocks until the build has finished. Without headers the pages come from the store; a given
  // list, even an empty one, replaces them. The previous hash only matters for hasChanges.
  BuildResult build(std::optional<std::int64_t> previous = std::nullopt,
                    std::optional<std::vector<ItemHeader>> headers = std::nullopt) {
    return await(builder.buildHelpDocsSnapshot(kDocs, previous, std::move(headers)));
  }

  // "H:<title>" for a section header, the page title for a page.
  static std::vector<std::string> outline(const BuildResult& result) {
    // Flattens the rows in order, so one comparison covers both grouping and sorting. It also
    // checks on the way that a help timeline has no daypart rows.
    std::vector<std::string> lines;
    for (const Snapshot::Row& row : result.snapshot.rows) {
      if (const auto* day = row.day()) lines.push_back("H:" + day->displayTitle);
      if (const auto* item = row.item()) lines.push_back(item->title);
      EXPECT_EQ(row.daypart(), nullptr);
    }
    return lines;
  }

  // Declaration order matters: the path is needed to construct the event log, and the log to
  // construct the builder.
  std::filesystem::path eventsFile = db.dir() / "events.jsonl";
  UIAutomationEventLog automation{
      true, eventsFile, db.defaults(), world.clock,
      std::make_unique<platform::SerialQueue>("help-test.automation", world.manual.executor())};
  TimelineDataBuilder builder{db.db(), db.defaults(), berlinCache(), automation};
};

// Navigation with a key and an index but no title, which forces the section title to be derived
// from the key.
nlohmann::json slug(const std::string& value, std::int64_t index) {
  return {{"nav_section_slug", value}, {"nav_section_index", index}};
}

// Digits and their hyphen are dropped together with the space after them, and so is the .MD ending
// in capitals. "123-" stays whole because nothing would be left of it. The indexes 1 to 5 pin the
// section order, so only the titles are under test.
TEST_F(TimelineHelpDocsSnapshotTest, SectionTitlesComeFromTheKeysWithoutTheirOrderingPrefix) {
  insertPages({{"a.md", "A", slug("010-getting-started", 1)},
               {"b.md", "B", slug("007- Install notes", 2)},
               {"c.md", "C", slug("README.MD", 3)},
               {"d.md", "D", slug("123-", 4)},
               {"e.md", "E", slug("  Guides  ", 5)}});
  EXPECT_EQ(outline(build()), (std::vector<std::string>{"H:getting-started", "A", "H:Install notes", "B",
                                                        "H:README", "C", "H:123-", "D", "H:Guides", "E"}));
}

// The first folder of a path is the section key, with or without a leading slash; a file at the
// root forms its own section and a blank path falls under Documentation. A blank title is replaced
// by the file name without its ending, and here the prefix stays: "020-setup". Each line break
// character becomes one space, so "\r\n" leaves two.
TEST_F(TimelineHelpDocsSnapshotTest, PathsGiveKeysTitlesAndTheRowsDayKeys) {
  insertPages({{"guides/020-setup.md", "  "},
               {"intro.md", "Intro\r\npage"},
               {" ", "Blank path"},
               {"/guides/setup.md", "Setup"}});
  const BuildResult result = build();
  std::vector<std::string> keys;
  for (const Snapshot::Row& row : result.snapshot.rows) {
    if (const auto* day = row.day()) keys.push_back(day->dayKey + "|" + day->displayTitle);
    if (const auto* item = row.item()) keys.push_back(item->dayKey + "|" + item->title);
  }
  // Unindexed sections go by their titles, pages without an index by their paths ("/" before letters).
  EXPECT_EQ(keys,
            (std::vector<std::string>{"helpdocs:Documentation|Documentation", "Documentation|Blank path",
                                      "helpdocs:guides|guides", "guides|Setup", "guides|020-setup",
                                      "helpdocs:intro.md|intro", "intro.md|Intro  page"}));
  // Rows 0 and 1 are Documentation and its page, 2 is the guides header, 3 is Setup, so row 4 is
  // the page inserted first, with id 1.
  const auto* page = result.snapshot.rows[4].item();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->iconName, "book");
  EXPECT_EQ(page->itemURL, "guides/020-setup.md");
  EXPECT_EQ(page->id, "note:1");
  EXPECT_TRUE(result.snapshot.rows[2].day()->isReady);
  // Four pages of 3 words each.
  EXPECT_EQ(result.totalWords, 12);
}

// Index 0 comes before the two sections with index 1, which fall back to their titles. There 9
// sorts before 10 and case is ignored; a plain character comparison would put "Chapter 10" first.
// Sections without an index follow, sorted by the stripped title: alpha precedes beta although the
// prefixes 020 and 010 say the opposite.
TEST_F(TimelineHelpDocsSnapshotTest, SectionsSortByIndexThenTitleInTheStandardOrder) {
  insertPages({{"x/1.md",
                "Ten",
                {{"nav_section_slug", "c10"}, {"nav_section_title", "Chapter 10"}, {"nav_section_index", 1}}},
               {"y/1.md",
                "Nine",
                {{"nav_section_slug", "c9"}, {"nav_section_title", "chapter 9"}, {"nav_section_index", 1}}},
               {"020-alpha/1.md", "Alpha"},
               {"010-beta/1.md", "Beta"},
               {"z/1.md", "First", slug("z", 0)}});
  EXPECT_EQ(outline(build()), (std::vector<std::string>{"H:z", "First", "H:chapter 9", "Nine", "H:Chapter 10",
                                                        "Ten", "H:alpha", "Alpha", "H:beta", "Beta"}));
}

// Page A is listed first but its index 3 loses to the 1 of page B, so the title is "Early". The
// same 1 also places the section ahead of h with 2; an index of 3 would put it behind.
TEST_F(TimelineHelpDocsSnapshotTest, TheSmallestSectionIndexNamesTheSection) {
  insertPages(
      {{"g/a.md", "A", {{"nav_section_slug", "g"}, {"nav_section_title", "Late"}, {"nav_section_index", 3}}},
       {"g/b.md", "B", {{"nav_section_slug", "g"}, {"nav_section_title", "Early"}, {"nav_section_index", 1}}},
       {"h/c.md", "C", slug("h", 2)}});
  EXPECT_EQ(outline(build()), (std::vector<std::string>{"H:Early", "A", "B", "H:h", "C"}));
}

// Pages with an index lead. The others follow by path with numbers compared by value, so "setup 2"
// precedes "setup 10"; sorting by title would put Ten before Two.
TEST_F(TimelineHelpDocsSnapshotTest, PagesSortByPageIndexThenPath) {
  insertPages({{"guides/setup 10.md", "Ten"},
               {"guides/setup 2.md", "Two"},
               {"guides/last.md", "Last"},
               {"guides/b.md", "Second", {{"nav_page_index", 2}}},
               {"guides/a.md", "First", {{"nav_page_index", 1}}}});
  EXPECT_EQ(outline(build()),
            (std::vector<std::string>{"H:guides", "First", "Second", "Last", "Two", "Ten"}));
}

TEST_F(TimelineHelpDocsSnapshotTest, TheSectionsHashTellsAnUnchangedRebuild) {
  const BuildResult empty = build();
  EXPECT_TRUE(empty.snapshot.rows.empty());
  // Without a previous hash even an empty timeline counts as changed.
  EXPECT_TRUE(empty.snapshot.hasChanges);
  EXPECT_EQ(empty.totalWords, 0);
  // The hash of an empty timeline covers just the row count, 0, so a test can compute it by itself
  // and pass it in as the previous one.
  TimelineHasher rowCountOnly;
  rowCountOnly.addInt(0);
  EXPECT_EQ(empty.sectionsHash, rowCountOnly.finishSigned());
  EXPECT_FALSE(build(rowCountOnly.finishSigned()).snapshot.hasChanges);

  insertPages({{"guides/a.md", "A"}, {"guides/b.md", "B"}});
  const BuildResult first = build(empty.sectionsHash);
  EXPECT_TRUE(first.snapshot.hasChanges);
  const BuildResult again = build(first.sectionsHash);
  EXPECT_FALSE(again.snapshot.hasChanges);
  // An unchanged build still delivers all its rows; only the flag differs.
  EXPECT_EQ(again.snapshot.rows, first.snapshot.rows);
  // Starring alters neither order nor text, yet it must reach the hash. Row 2 is the starred page,
  // after the header and page A.
  exec("UPDATE items SET is_starred = 1 WHERE id = 2;");
  const BuildResult starred = build(again.sectionsHash);
  EXPECT_TRUE(starred.snapshot.hasChanges);
  EXPECT_NE(starred.snapshot.rows[2].contentSig(), again.snapshot.rows[2].contentSig());
}

TEST_F(TimelineHelpDocsSnapshotTest, OverrideHeadersKeepOnlyTheNamespacesPages) {
  insertPages({{"guides/a.md", "A"}, {"guides/b.md", "B"}});
  // An empty list means no pages; the two stored ones must not be used instead.
  EXPECT_TRUE(build(std::nullopt, std::vector<ItemHeader>{}).snapshot.rows.empty());
  // The header carries no path, so the "guides" section expected below has to come from the stored
  // item 2.
  ItemHeader page;
  page.itemId = 2;
  page.sourceNamespace = kDocs;
  page.title = "B";
  page.wordCount = 4;
  ItemHeader other = page;
  other.itemId = 1;
  other.sourceNamespace = "/other";
  ItemHeader bare = page;
  bare.sourceNamespace.reset();
  ItemHeader unnumbered = page;
  unnumbered.itemId.reset();
  const BuildResult result = build(std::nullopt, std::vector<ItemHeader>{other, page, bare, unnumbered});
  EXPECT_EQ(outline(result), (std::vector<std::string>{"H:guides", "B"}));
  // Only one page is shown but two headers of 4 words are counted: a header without a row still
  // adds to the total.
  EXPECT_EQ(result.totalWords, 8);
}

// Cancels a fresh build after 0, 1, 2 and more steps until one gets through, so that the
// cancellation lands at different points of the build.
TEST_F(TimelineHelpDocsSnapshotTest, ACancelledBuildEndsWithTheCancellationError) {
  insertPages({{"guides/a.md", "A"}, {"intro.md", "Intro"}});
  int cancelled = 0;
  bool completed = false;
  for (int steps = 0; steps < 100 && !completed; ++steps) {
    SCOPED_TRACE(steps);
    auto error = std::make_shared<std::optional<std::error_code>>();
    auto result = std::make_shared<std::optional<BuildResult>>();
    // The shared pointers are passed as parameters because a coroutine keeps its parameters in its
    // own frame, which holds the results alive while the task is suspended.
    auto recording = [](asio::awaitable<BuildResult> build, std::shared_ptr<std::optional<BuildResult>> into,
                        std::shared_ptr<std::optional<std::error_code>> failed) -> asio::awaitable<void> {
      try {
        into->emplace(co_await std::move(build));
      } catch (const std::system_error& e) {
        failed->emplace(e.code());
      }
    };
    auto buildRun =
        recording(builder.buildHelpDocsSnapshot(kDocs, std::nullopt, std::nullopt), result, error);
    platform::TaskHandle task = platform::coSpawn(world.main.executor(), std::move(buildRun));
    int ran = 0;
    // The condition counts its own calls: with steps at 0 it is true at the first check, and each
    // round allows one more.
    world.manual.runUntil([&] { return task.isFinished() || ran++ >= steps; });
    if (!task.isFinished()) task.cancel();
    // Lets the cancelled task unwind; the outcome can be read only once it has finished.
    world.manual.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    if (result->has_value()) {
      completed = true;
      // Two sections with one page each make four rows.
      EXPECT_EQ((*result)->snapshot.rows.size(), 4u);
    } else {
      ++cancelled;
      // The optional is compared as a whole, so a build that ended without a system_error fails
      // here too.
      EXPECT_EQ(*error, std::error_code(asio::error::operation_aborted));
    }
  }
  EXPECT_TRUE(completed);
  // Keeps the loop from passing on a build that finishes at once and was hardly ever interrupted.
  EXPECT_GE(cancelled, 2);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
