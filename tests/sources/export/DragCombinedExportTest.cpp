// The drag-out document: its file name in the test's time zone, the text of its blocks, the
// summary and body rules, and the builder over a real library with summaries in two languages.
#include "sources/export/DragCombinedExport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/export/MarkdownExportWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::ExportItem;
using testing_support::kClipsSource;
using testing_support::losAngelesDates;
using testing_support::MarkdownExportWorld;

// 2025-03-14 09:30 in Los Angeles (16:30 UTC, daylight saving time).
std::chrono::system_clock::time_point dragTime() {
  // sys_days counts from midnight UTC, so the hours added here are UTC hours and the instant is
  // the same whatever zone the test machine runs in.
  return std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + std::chrono::hours(16) +
         std::chrono::minutes(30);
}

// Fixes the 255-byte limit and the Los Angeles dates, so a case varies just the title, the count
// and the time.
std::string nameFor(std::string_view firstTitle, std::int64_t itemCount,
                    std::chrono::system_clock::time_point at = dragTime()) {
  return DragCombinedExport::dragCombinedExportFileName(firstTitle, itemCount, at, 255, losAngelesDates());
}

TEST(DragCombinedExport, FileNamesCarryTheDragsDateAndTimeAndTheFirstTitle) {
  EXPECT_EQ(nameFor("Quarterly report", 1), "2025-03-14-0930-Quarterly-report.md");
  // The count includes the first item, so three items leave two more to mention.
  EXPECT_EQ(nameFor("Quarterly report", 3), "2025-03-14-0930-Quarterly-report-and-2-more.md");
  EXPECT_EQ(nameFor("Quarterly report", 2), "2025-03-14-0930-Quarterly-report-and-1-more.md");
  // A blank title gives the capitalised "Untitled", while the sanitiser's own fallback for text
  // with nothing usable in it is lower-case.
  EXPECT_EQ(nameFor(" \n", 1), "2025-03-14-0930-Untitled.md");
  // The slash turns into a dash, the colon and the space together into a single one, and nothing
  // is left at the end for the question mark.
  EXPECT_EQ(nameFor("a/b: c?", 1), "2025-03-14-0930-a-b-c.md");
  // Just before local midnight: the day and the time belong to the same zone.
  EXPECT_EQ(nameFor("Late", 1, dragTime() + std::chrono::hours(14) + std::chrono::minutes(29)),
            "2025-03-14-2359-Late.md");
  // Fifteen hours after 09:30 is 00:30 on the 15th, so the day has to move on together with the
  // clock.
  EXPECT_EQ(DragCombinedExport::dragCombinedExportDateAndTimePrefix(dragTime() + std::chrono::hours(15),
                                                                    losAngelesDates()),
            "2025-03-15-0030");
}

TEST(DragCombinedExport, AVeryLongFirstTitleKeepsTheNameWithinTheLimit) {
  std::string title;
  // This letter takes two bytes in UTF-8, so the title is 400 bytes long and has to be cut.
  for (int i = 0; i < 200; ++i) title += "\u00fc";
  for (const std::int64_t count : {1, 40}) {
    const std::string name = nameFor(title, count);
    EXPECT_LE(name.size(), 255u);
    // Two-byte letters are not split, so at most one byte of the limit may stay unused. With one
    // item the 16-byte prefix and ".md" leave 236 bytes, which is 118 letters.
    EXPECT_GE(name.size(), 254u);
    // This holds for 40 items too: "-and-39-more" would follow the title, so the cut removes it
    // before it shortens the title.
    ASSERT_TRUE(name.ends_with("\u00fc.md")) << name;
    EXPECT_TRUE(name.starts_with("2025-03-14-0930-\u00fc\u00fc"));
  }
}

TEST(DragCombinedExport, BlocksReadAsHeadingsSummaryRuleAndContent) {
  // The blank line before "---" matters: Markdown takes dashes directly under a line of text as
  // turning that line into a heading.
  EXPECT_EQ(DragCombinedExport::dragCombinedExportMarkdown({{"T", "S", "C"}}),
            "## T\n## Summary\nS\n\n---\n\n## Content\nC");
  // A blank line goes between blocks but not after the last one, and an empty list gives empty
  // text.
  EXPECT_EQ(DragCombinedExport::dragCombinedExportMarkdown({{"T", "S", "C"}, {"U", "V", "W"}}),
            "## T\n## Summary\nS\n\n---\n\n## Content\nC\n\n## U\n## Summary\nV\n\n---\n\n## Content\nW");
  EXPECT_EQ(DragCombinedExport::dragCombinedExportMarkdown({}), "");
}

TEST(DragCombinedExport, FailedAndBlankSummariesAndBodiesAreNormalizedAway) {
  // The failure text is recognised whatever its case, spacing, punctuation or "Error:" prefix, but
  // only when it is the whole summary. The last row goes on after those words and is therefore
  // kept.
  const std::pair<std::optional<std::string>, std::optional<std::string>> summaries[] = {
      {std::nullopt, std::nullopt},
      {" \n ", std::nullopt},
      {"Error: Unable to create summary", std::nullopt},
      {"  ERROR:  unable to  create summary!! ", std::nullopt},
      {"(Unable to create summary.)", std::nullopt},
      {" A fine summary.\n", "A fine summary."},
      {"Unable to create summary for now", "Unable to create summary for now"},
  };
  for (const auto& [text, normalized] : summaries) {
    EXPECT_EQ(DragCombinedExport::normalizedDragSummaryText(text), normalized) << text.value_or("<none>");
  }
  // A summary can normalise to nothing, but a body cannot: a missing or blank one becomes a fixed
  // sentence.
  EXPECT_EQ(DragCombinedExport::normalizedDragContentText(std::nullopt), "No content available.");
  EXPECT_EQ(DragCombinedExport::normalizedDragContentText("\n \t"), "No content available.");
  EXPECT_EQ(DragCombinedExport::normalizedDragContentText("\n Body\n"), "Body");
}

class DragCombinedExportWorld : public MarkdownExportWorld {
 protected:
  void addSummary(std::int64_t itemId, const std::string& lang, const std::string& summary,
                  double updatedAt) {
    // The inputs hash is the same for each row, so rows differ by item, language, text and update
    // time alone.
    exec("INSERT INTO item_summaries(item_id, lang, inputs_hash, summary, updated_at) VALUES (" +
         std::to_string(itemId) + ", '" + lang + "', 'h', '" + summary + "', " + std::to_string(updatedAt) +
         ")");
  }

  std::optional<DragCombinedExportDocument> build(std::vector<std::int64_t> ids, std::string lang = "en") {
    // The fixed drag time and zone make the file name predictable, so tests can compare it in
    // full.
    return run(DragCombinedExport::buildDragCombinedExportDocumentDetached(
        db.db(), std::move(ids), std::move(lang), dragTime(), losAngelesDates()));
  }
};

TEST_F(DragCombinedExportWorld, TheDocumentCombinesEachLoadableItemOnceInDragOrder) {
  const std::int64_t gone = addNote("Gone first");
  deleteItem(gone);
  ExportItem report;
  report.title = "Quarterly report";
  report.aiTitle = "Q1 numbers";
  report.content = "\n Revenue rose.\n";
  const std::int64_t first = addItem(report);
  addSummary(first, "en", " Revenue is up. ", 10);
  const std::int64_t second = addNote("Plan", "Steps");
  // The asked language holds a failed summary; another language a usable one.
  addSummary(second, "en", "Error: Unable to create summary", 10);
  addSummary(second, "de", "Die Schritte.", 20);
  const std::int64_t third = addNote("Empty", "  ");
  // The only summary of this item is a failed one, so no language has a usable text and the block
  // must say "No summary yet."
  addSummary(third, "fr", "Unable to create summary.", 30);

  // Six ids give three blocks: the deleted one and the unknown 4242 do not load, and the second
  // mention of the first item is dropped.
  const std::optional<DragCombinedExportDocument> document = build({gone, first, second, first, 4242, third});

  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->itemCount, 3);
  // The deleted first id leaves the name to the first item that loads.
  EXPECT_EQ(document->filename, "2025-03-14-0930-Q1-numbers-and-2-more.md");
  EXPECT_EQ(document->markdown,
            "## Q1 numbers\n## Summary\nRevenue is up.\n\n---\n\n## Content\nRevenue rose.\n\n"
            "## Plan\n## Summary\nDie Schritte.\n\n---\n\n## Content\nSteps\n\n"
            "## Empty\n## Summary\nNo summary yet.\n\n---\n\n## Content\nNo content available.");
}

TEST_F(DragCombinedExportWorld, OneItemHasNoMorePartAndNothingLoadableGivesNoDocument) {
  const std::int64_t only = addNote("Quarterly report");
  // The same id twice counts as one item, so the name must not gain "-and-1-more".
  const std::optional<DragCombinedExportDocument> single = build({only, only});
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->itemCount, 1);
  EXPECT_EQ(single->filename, "2025-03-14-0930-Quarterly-report.md");
  EXPECT_EQ(single->markdown, "## Quarterly report\n## Summary\nNo summary yet.\n\n---\n\n## Content\nBody");

  deleteItem(only);
  // With nothing loaded the result is no document at all, not one with empty Markdown.
  EXPECT_EQ(build({only, 777}), std::nullopt);
  EXPECT_EQ(build({}), std::nullopt);
}

TEST_F(DragCombinedExportWorld, ClipsShowTheTextTheirViewModeShows) {
  ExportItem clip;
  clip.sourceId = kClipsSource;
  clip.title = "Clip";
  clip.content = "Menu\n\nArticle body\n\nFooter";
  clip.metadata = nlohmann::json{{"url", "https://a.example/"}, {"htmlOriginalViewMode", "clean"}};
  const std::int64_t id = addItem(clip);
  // A clean mode without a cache shows the stored text.
  EXPECT_EQ(build({id})->markdown,
            "## Clip\n## Summary\nNo summary yet.\n\n---\n\n## Content\n" + clip.content);
}

TEST_F(DragCombinedExportWorld, TheCoordinatorsBuilderIsTheSameDocumentInTheCurrentTimeZone) {
  const std::int64_t id = addNote("Quarterly report");
  const auto at = dragTime();
  // The coordinator takes no date cache, so the expected name depends on the machine's zone. It is
  // computed from the same instant instead of being written out.
  const std::optional<DragCombinedExportDocument> document =
      run(SourcesCoordinator::buildDragCombinedExportDocumentDetached(db.db(), {id}, "en", at));
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->filename,
            SourcesCoordinator::dragCombinedExportFileName("Quarterly report", 1, at, 255));
  EXPECT_TRUE(document->filename.starts_with(DateStringCache::shared().dayKey(at) + "-"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
