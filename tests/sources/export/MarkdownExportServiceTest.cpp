// The three Markdown exports, the suggested name and the counts over a real library: which files
// a folder export writes and what they hold, the numbering that never overwrites, the counts and
// details of skipped and failed items, batches, progress and cancellation, and the single export's
// errors and replacement of the chosen file.
#include "sources/export/MarkdownExportService.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "platform/Crypto.h"
#include "sources/export/MarkdownExportError.h"
#include "sources/export/MarkdownExportWorld.h"
#include "sources/extraction/HTMLCleanViewService.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ExportItem;
using testing_support::kClipsSource;
using testing_support::kFeedbinSource;
using testing_support::kFolderSource;
using testing_support::kMailSource;
using testing_support::kOtherSetFolderSource;
using testing_support::MarkdownExportWorld;
using testing_support::ReadQueueStatementTrace;
using testing_support::sortedEntryNames;
using testing_support::TempDir;

// Blank lines split this into three blocks. Labelling the first and the last for removal leaves
// "Article body" as the clean text.
constexpr std::string_view kPage = "Menu\n\nArticle body\n\nFooter";

// The kind of the MarkdownExportError the operation threw; fails the test when it threw none.
template <class F>
std::optional<MarkdownExportError::Kind> exportErrorOf(F&& operation, std::string* description = nullptr) {
  // Only a MarkdownExportError is caught; an exception of another type passes through and fails
  // the test by itself.
  try {
    operation();
  } catch (const MarkdownExportError& error) {
    if (description != nullptr) *description = error.what();
    return error.kind();
  }
  // ADD_FAILURE records the failure without leaving the function, so callers still get an empty
  // value, which equals no kind.
  ADD_FAILURE() << "no MarkdownExportError";
  return std::nullopt;
}

// The defaulted comparison lets a test compare whole vectors, so the number and order of links are
// checked along with their contents.
struct ParsedLink {
  std::string destination;
  std::string text;
  bool operator==(const ParsedLink&) const = default;
};

// Every link of the document as the Markdown parser reads it, with bare addresses made links as
// the rendered view makes them.
std::vector<ParsedLink> linksIn(const std::string& markdown) {
  // Registration has to come before the lookup below, because "autolink" is found by name among
  // the registered extensions.
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("autolink"));
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* document = cmark_parser_finish(parser);
  std::vector<ParsedLink> links;
  cmark_iter* iterator = cmark_iter_new(document);
  // The iterator reports a node with children on entering and again on leaving. Counting only the
  // entry lists each link once.
  for (cmark_event_type event = cmark_iter_next(iterator); event != CMARK_EVENT_DONE;
       event = cmark_iter_next(iterator)) {
    cmark_node* node = cmark_iter_get_node(iterator);
    if (event != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_LINK) continue;
    cmark_node* label = cmark_node_first_child(node);
    // Only a literal node such as plain text has a literal. A label that starts with emphasis, or
    // an empty one, is recorded as an empty string.
    const char* literal = label != nullptr ? cmark_node_get_literal(label) : nullptr;
    // The address and the literal belong to the node, so they are copied into strings before the
    // tree is freed below.
    links.push_back({cmark_node_get_url(node), literal != nullptr ? literal : ""});
  }
  cmark_iter_free(iterator);
  cmark_node_free(document);
  cmark_parser_free(parser);
  return links;
}

class MarkdownExportServiceWorld : public MarkdownExportWorld {
 protected:
  // The item's own link line, with the UUID the store gives it.
  std::string link(std::int64_t id) {
    // The identifier is read back from the store, as the tests do not choose it when they add an
    // item.
    const std::vector<MarkdownExportRow> rows =
        db.onReadQueue([&] { return db->items().loadMarkdownExportRows({id}); });
    EXPECT_EQ(rows.size(), 1u);
    // If the item has no identifier, the "?" makes the comparison fail with a readable link
    // instead of reading an empty optional.
    return "[Open in tessaro](tessaro://item/" + rows.at(0).stableUUID.value_or("?") + ")";
  }

  // Stores labels that drop the page's first and last blocks and records the mode.
  void cleanUp(std::int64_t id, HTMLOriginalViewMode mode) {
    // The hash is taken over kPage, so this helper suits items whose content is exactly that text.
    // The labels name blocks one and three, "Menu" and "Footer".
    run(HTMLCleanViewService::persistCleanCache(id, platform::sha256Hex(kPage),
                                                {{"b0001", "nav", 0.9}, {"b0003", "footer", 0.95}},
                                                std::nullopt, mode, db.db(), &clock));
  }

  MarkdownExportResult exportOne(std::int64_t id, const fs::path& to) {
    return run(exporter.exportItemAsMarkdown(id, to, MarkdownExportFilenameContext::dateAndTitle()));
  }
};

TEST_F(MarkdownExportServiceWorld, AFolderExportWritesEachItemsDocumentUnderItsDateAndTitle) {
  ExportItem clip;
  clip.sourceId = kClipsSource;
  clip.title = "Clipped page";
  clip.content = std::string(kPage);
  clip.metadata = json{{"url", "https://a.example/x"}};
  const std::int64_t clipId = addItem(clip);
  // This item and the HTML file below hold the same text and the same labels. Only the mode
  // differs, so it alone decides which text is exported.
  cleanUp(clipId, HTMLOriginalViewMode::clean);

  ExportItem page;
  page.sourceId = kFolderSource;
  page.displayName = "page.html";
  page.content = std::string(kPage);
  page.metadata = json{{"filepath", "/notes/page.html"}};
  const std::int64_t pageId = addItem(page);
  cleanUp(pageId, HTMLOriginalViewMode::full);

  ExportItem mail;
  mail.sourceId = kMailSource;
  mail.title = "Re: Budget";
  // The AI title takes precedence over the title, which is why the file is called "Budget-reply"
  // and not "Re-Budget".
  mail.aiTitle = "Budget reply";
  mail.content = "  Numbers attached.\n\n";
  // A mail has no web address, so its link is built from the message id, with the enclosing angle
  // brackets percent-encoded. Bare ones would end the Markdown destination early.
  mail.metadata = json{{"message_id", "abc@mail.example"}};
  const std::int64_t mailId = addItem(mail);

  ExportItem article;
  article.sourceId = kFeedbinSource;
  // The colon, the slash and the spaces around them shrink to single dashes: "Feed-News-Today".
  article.title = "Feed: News / Today";
  article.content = "News text";
  article.metadata = json{{"original_url", "https://news.example/today"}};
  const std::int64_t articleId = addItem(article);

  const MarkdownExportResult result = exportInto({clipId, pageId, mailId, articleId}, destination.path());

  // The fields are the exported, skipped and failed counts, the failure details and the canceled
  // flag.
  EXPECT_EQ(result, (MarkdownExportResult{4, 0, 0, {}, false}));
  // The names are sorted, so this shows which files exist; the order of writing is checked through
  // the reports below.
  EXPECT_EQ(sortedEntryNames(destination.path()),
            (std::vector<std::string>{"2025-03-14-Budget-reply.md", "2025-03-14-Clipped-page.md",
                                      "2025-03-14-Feed-News-Today.md", "2025-03-14-page.html.md"}));
  // The clip shows its clean text; the HTML file its stored text, as its mode is full.
  EXPECT_EQ(fileText(destination / "2025-03-14-Clipped-page.md"),
            "[Open original](<https://a.example/x>)\n" + link(clipId) + "\n\nArticle body\n");
  EXPECT_EQ(
      fileText(destination / "2025-03-14-page.html.md"),
      "[Open original](<file:///notes/page.html>)\n" + link(pageId) + "\n\n" + std::string(kPage) + "\n");
  EXPECT_EQ(
      fileText(destination / "2025-03-14-Budget-reply.md"),
      "[Open original](<message://%3Cabc@mail.example%3E>)\n" + link(mailId) + "\n\nNumbers attached.\n");
  EXPECT_EQ(fileText(destination / "2025-03-14-Feed-News-Today.md"),
            "[Open original](<https://news.example/today>)\n" + link(articleId) + "\n\nNews text\n");
  // One report per file, in list order, each after its file was written.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0], (MarkdownExportProgress{1, 4, "2025-03-14-Clipped-page.md"}));
  EXPECT_EQ(reports[3], (MarkdownExportProgress{4, 4, "2025-03-14-Feed-News-Today.md"}));
}

TEST_F(MarkdownExportServiceWorld, AnExportedDocumentReadsAsExactlyItsTwoLinks) {
  ExportItem clip;
  clip.sourceId = kClipsSource;
  clip.title = "Parens";
  clip.content = "# Notes\n\nSome *emphasis* and a [bracketed] word.\n\n- one\n- two";
  // The parentheses and the ampersand are the risk here: an address with parentheses can end a
  // plain Markdown link too soon, and "&" can start an entity.
  clip.metadata = json{{"url", "https://a.example/wiki/Set_(mathematics)?q=a&b=c"}};
  const std::int64_t id = addItem(clip);
  ASSERT_EQ(exportInto({id}, destination.path()).exported, 1);
  // The expected address comes from the stored row, so the test compares what the parser reads
  // with what the store holds.
  const std::vector<MarkdownExportRow> rows =
      db.onReadQueue([&] { return db->items().loadMarkdownExportRows({id}); });
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].originalURL.has_value());

  // Since bare addresses are parsed as links too, one written out anywhere in the document would
  // appear as an extra entry. The bracketed word must not become a link either.
  EXPECT_EQ(linksIn(fileText(destination / "2025-03-14-Parens.md")),
            (std::vector<ParsedLink>{{*rows[0].originalURL, "Open original"},
                                     {"tessaro://item/" + *rows[0].stableUUID, "Open in tessaro"}}));
}

TEST_F(MarkdownExportServiceWorld, ExportingTheSameItemsAgainNumbersTheNewFilesAndOverwritesNothing) {
  const std::int64_t id = addNote("Quarterly report", "Version one");
  ASSERT_EQ(exportInto({id}, destination.path()).exported, 1);
  // The text changes between exports, so each file's content tells which run wrote it.
  exec("UPDATE items SET content = 'Version two' WHERE id = " + std::to_string(id));
  ASSERT_EQ(exportInto({id}, destination.path()).exported, 1);
  exec("UPDATE items SET content = 'Version three' WHERE id = " + std::to_string(id));
  ASSERT_EQ(exportInto({id}, destination.path()).exported, 1);

  // "-" sorts before ".", so the numbered names come ahead of the plain one. Numbering starts at
  // 2, with the plain name counting as the first.
  EXPECT_EQ(sortedEntryNames(destination.path()),
            (std::vector<std::string>{"2025-03-14-Quarterly-report-2.md", "2025-03-14-Quarterly-report-3.md",
                                      "2025-03-14-Quarterly-report.md"}));
  EXPECT_TRUE(fileText(destination / "2025-03-14-Quarterly-report.md").ends_with("\n\nVersion one\n"));
  EXPECT_TRUE(fileText(destination / "2025-03-14-Quarterly-report-3.md").ends_with("\n\nVersion three\n"));
  // The report carries the name that was really used, number included, not the one tried first.
  EXPECT_EQ(reports.back().currentFileName, "2025-03-14-Quarterly-report-3.md");
}

TEST_F(MarkdownExportServiceWorld, TwoItemsOfOneNameInOneExportGetTwoFiles) {
  const std::int64_t first = addNote("Same", "First");
  const std::int64_t second = addNote("Same", "Second");
  // What a link to nowhere holds is left alone too.
  fs::create_symlink(destination / "elsewhere.md", destination / "2025-03-14-Same.md");

  // The link holds the plain name, so the first item gets "-2" and the second, finding that file,
  // gets "-3".
  EXPECT_EQ(exportInto({first, second}, destination.path()).exported, 2);
  EXPECT_EQ(sortedEntryNames(destination.path()),
            (std::vector<std::string>{"2025-03-14-Same-2.md", "2025-03-14-Same-3.md", "2025-03-14-Same.md"}));
  EXPECT_TRUE(fs::is_symlink(destination / "2025-03-14-Same.md"));
  // Had the export written through the link, this target would now exist.
  EXPECT_FALSE(fs::exists(destination / "elsewhere.md"));
  EXPECT_TRUE(fileText(destination / "2025-03-14-Same-3.md").ends_with("Second\n"));
}

TEST_F(MarkdownExportServiceWorld, AFolderThatIsNotThereIsRefusedBeforeAnything) {
  std::ofstream(destination / "plain.txt") << "x";
  // Three ways to be no folder: nothing at that path, a plain file, and an empty path.
  const std::vector<fs::path> folders = {destination / "missing", destination / "plain.txt", fs::path()};
  for (const fs::path& folder : folders) {
    // The empty list is refused as well, so the folder is checked before the export can finish
    // early for lack of items.
    for (const std::vector<std::int64_t>& ids : {std::vector<std::int64_t>{}, std::vector<std::int64_t>{1}}) {
      std::string description;
      EXPECT_EQ(exportErrorOf([&] { exportInto(ids, folder); }, &description),
                MarkdownExportError::Kind::invalidFolder)
          << folder;
      EXPECT_EQ(description, "Please choose a valid folder.");
    }
  }
  // The missing folder was not created, and the plain file is still the only entry.
  EXPECT_EQ(sortedEntryNames(destination.path()), std::vector<std::string>{"plain.txt"});
  EXPECT_TRUE(reports.empty());
}

TEST_F(MarkdownExportServiceWorld, AnEmptyListIntoAValidFolderExportsNothingAndIsNotCanceled) {
  // The same empty list that is refused with a bad folder succeeds here, with zero counts and no
  // report.
  EXPECT_EQ(exportInto({}, destination.path()), (MarkdownExportResult{0, 0, 0, {}, false}));
  EXPECT_TRUE(reports.empty());
}

TEST_F(MarkdownExportServiceWorld, SkippedAndFailedItemsAreCountedAndDescribed) {
  const std::int64_t one = addNote("One");
  const std::int64_t three = addNote("Three");
  // Tabs and line breaks count as blank here, not just spaces.
  const std::int64_t blank = addNote("Blank", " \n\t ");
  const std::int64_t gone = addNote("Gone");
  deleteItem(gone);
  const std::int64_t anonymous = addNote("Anonymous");
  // This item still loads, but its own link cannot be built without an identifier, so it fails
  // with a different message than an absent item.
  dropIdentity(anonymous);

  // Seven ids with one repeat. The distinct six split into two exported, one skipped and three
  // failed, so each is counted exactly once.
  const MarkdownExportResult result =
      exportInto({three, one, three, gone, blank, anonymous, 9999}, destination.path());

  EXPECT_EQ(result.exported, 2);
  EXPECT_EQ(result.skippedEmpty, 1);
  EXPECT_EQ(result.failed, 3);
  EXPECT_FALSE(result.canceled);
  // Details follow list order. A deleted item and an id that was never stored read the same.
  EXPECT_EQ(result.failureDetails,
            (std::vector<std::string>{"Item " + std::to_string(gone) + " could not be loaded for export.",
                                      "Item " + std::to_string(anonymous) +
                                          " is missing a stable identifier and could not be exported.",
                                      "Item 9999 could not be loaded for export."}));
  // The repeat of `three` is gone: six distinct ids. The blank item reports without a name; the
  // failures do not report at all.
  EXPECT_EQ(reports, (std::vector<MarkdownExportProgress>{
                         {1, 6, "2025-03-14-Three.md"}, {2, 6, "2025-03-14-One.md"}, {4, 6, std::nullopt}}));
  EXPECT_EQ(sortedEntryNames(destination.path()),
            (std::vector<std::string>{"2025-03-14-One.md", "2025-03-14-Three.md"}));
}

TEST_F(MarkdownExportServiceWorld, FifteenFailuresAreAllCountedButOnlyTwelveDescribed) {
  std::vector<std::int64_t> ids;
  // Fifteen ids in a library without items, so each one fails to load.
  for (std::int64_t id = 101; id <= 115; ++id) ids.push_back(id);
  const MarkdownExportResult result = exportInto(ids, destination.path());
  EXPECT_EQ(result.failed, 15);
  // The details stop growing at twelve while the count goes on. The first twelve are kept, ids 101
  // to 112.
  ASSERT_EQ(result.failureDetails.size(), 12u);
  EXPECT_EQ(result.failureDetails.front(), "Item 101 could not be loaded for export.");
  EXPECT_EQ(result.failureDetails.back(), "Item 112 could not be loaded for export.");
}

TEST_F(MarkdownExportServiceWorld, RowsAreReadTwoHundredIdsAtATime) {
  std::vector<std::int64_t> ids;
  // One more than a full batch, so a second read with a single id is needed.
  for (int i = 0; i < 201; ++i) ids.push_back(addNote("Note " + std::to_string(i)));
  std::optional<ReadQueueStatementTrace> trace;
  // Tracing starts after the notes are added, so statements run while adding them cannot enter the
  // counts.
  trace.emplace(db);
  const MarkdownExportResult result = exportInto(ids, destination.path());
  EXPECT_EQ(result.exported, 201);
  EXPECT_EQ(trace->parameterCounts("FROM items i JOIN sources s"), (std::vector<int>{200, 1}));
  EXPECT_EQ(sortedEntryNames(destination.path()).size(), 201u);
  // The place and the total run across batches: the last note is 201 of 201, not 1 of 1.
  EXPECT_EQ(reports.back(), (MarkdownExportProgress{201, 201, "2025-03-14-Note-200.md"}));
}

TEST_F(MarkdownExportServiceWorld, ACancelAfterTheFirstReportStopsBeforeTheNextItem) {
  // A braced list is evaluated from left to right, so A gets added first and heads the export.
  const std::vector<std::int64_t> ids = {addNote("A"), addNote("B"), addNote("C")};
  asio::cancellation_signal cancel;
  std::optional<MarkdownExportResult> result;
  // The report runs on the main queue, where the calling task lives and its cancellation is emitted.
  auto progress = [&](const MarkdownExportProgress& report) {
    reports.push_back(report);
    // Emitted from inside the report, when A's file is already written and B has not been started.
    if (reports.size() == 1) cancel.emit(asio::cancellation_type::terminal);
  };
  asio::co_spawn(
      main.executor(),
      exporter.exportItemsAsMarkdown(ids, destination.path(), MarkdownExportFilenameContext::dateAndTitle(),
                                     progress),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, MarkdownExportResult value) {
        // Cancellation must end in an ordinary result with its flag set, not in an exception.
        ASSERT_FALSE(error) << describeException(error);
        result = value;
      }));
  // Runs the queued work until none is left, so the handler has stored the result before it is
  // checked. The signal and the captured locals outlive this call.
  manual.runUntilIdle();

  ASSERT_TRUE(result.has_value());
  // The item finished before the cancel stays counted and its file stays in place; B and C count
  // neither as skipped nor as failed.
  EXPECT_EQ(*result, (MarkdownExportResult{1, 0, 0, {}, true}));
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(sortedEntryNames(destination.path()), std::vector<std::string>{"2025-03-14-A.md"});
}

TEST_F(MarkdownExportServiceWorld, ExportingEverythingCoversEverySetNewestFirstWithPlainNames) {
  ExportItem older;
  older.title = "Older";
  // Two days earlier puts this item on 12 March. It is added first but must be exported last.
  older.modifiedAt = testing_support::lateOnMarch14() - std::chrono::hours(48);
  const std::int64_t olderId = addItem(older);
  ExportItem other;
  other.sourceId = kOtherSetFolderSource;
  other.title = "Other Set";
  addItem(other);
  const std::int64_t gone = addNote("Gone");
  // A deleted item is left out of the listing, so the export does not count it as failed.
  deleteItem(gone);

  EXPECT_EQ(run(exporter.listAllItemIdsForMarkdownExport()).size(), 2u);
  const MarkdownExportResult result =
      run(exporter.exportAllItemsAsMarkdown(destination.path(), recordProgress()));
  EXPECT_EQ(result, (MarkdownExportResult{2, 0, 0, {}, false}));
  EXPECT_EQ(sortedEntryNames(destination.path()),
            (std::vector<std::string>{"2025-03-12-Older.md", "2025-03-14-Other-Set.md"}));
  // The older item is reported second of two, which shows the newest-first order that the sorted
  // file names cannot show.
  EXPECT_EQ(reports.back(), (MarkdownExportProgress{2, 2, "2025-03-12-Older.md"}));
  (void)olderId;
}

TEST_F(MarkdownExportServiceWorld, ALineBreakOnlyItemCountsAsExportableButIsSkipped) {
  addNote("Text", "Body");
  addNote("Lines", "\n\n");
  addNote("Spaces", "   ");
  // Three items in all, two counted as exportable and one as empty. The count takes only the
  // spaces as blank, whereas the export also trims line breaks and so skips two.
  EXPECT_EQ(run(exporter.markdownExportCounts()), (MarkdownExportCounts{3, 2, 1}));
  // The progress callback is optional; a null one is accepted.
  const MarkdownExportResult result = run(exporter.exportAllItemsAsMarkdown(destination.path(), nullptr));
  EXPECT_EQ(result.exported, 1);
  EXPECT_EQ(result.skippedEmpty, 2);
}

TEST_F(MarkdownExportServiceWorld, TheSuggestedNameIsTheFirstNameAFolderExportWouldTry) {
  const std::int64_t id = addNote("Quarterly report");
  // The plain name is taken in this folder, yet the suggestion stays unnumbered: the call gets no
  // folder to look into.
  std::ofstream(destination / "2025-03-14-Quarterly-report.md") << "taken";
  EXPECT_EQ(run(exporter.suggestedMarkdownExportFileName(
                id, MarkdownExportFilenameContext::scored({{id, 0.8734}}))),
            "0-873-2025-03-14-Quarterly-report.md");
  EXPECT_EQ(run(exporter.suggestedMarkdownExportFileName(id, MarkdownExportFilenameContext::dateAndTitle())),
            "2025-03-14-Quarterly-report.md");
  deleteItem(id);
  // A suggestion for a deleted item is empty, whereas exporting that item to a chosen file throws.
  EXPECT_EQ(run(exporter.suggestedMarkdownExportFileName(id, MarkdownExportFilenameContext::dateAndTitle())),
            std::nullopt);
}

TEST_F(MarkdownExportServiceWorld, ASingleExportReplacesTheChosenFile) {
  const std::int64_t id = addNote("Report", "New text");
  const fs::path chosen = destination / "chosen.md";
  std::ofstream(chosen) << "old text";
  // An existing file is replaced here, not numbered around as in a folder export, because the
  // caller names the exact path.
  EXPECT_EQ(exportOne(id, chosen), (MarkdownExportResult{1, 0, 0, {}, false}));
  EXPECT_EQ(fileText(chosen), link(id) + "\n\nNew text\n");
  // A single entry also means that the replacement leaves no second file behind.
  EXPECT_EQ(sortedEntryNames(destination.path()), std::vector<std::string>{"chosen.md"});

  const std::int64_t blank = addNote("Blank", "\n \n");
  // A blank item is an ordinary skipped result, not an error, and no empty file is created for it.
  EXPECT_EQ(exportOne(blank, destination / "blank.md"), (MarkdownExportResult{0, 1, 0, {}, false}));
  EXPECT_FALSE(fs::exists(destination / "blank.md"));
}

TEST_F(MarkdownExportServiceWorld, ASingleExportThatCannotWriteSaysWhy) {
  const std::int64_t id = addNote("Report");
  // The parent folder does not exist and is not created. The failure to write comes back as a
  // failed count with a detail, not as an exception.
  const MarkdownExportResult result = exportOne(id, destination / "missing" / "report.md");
  EXPECT_EQ(result.exported, 0);
  EXPECT_EQ(result.failed, 1);
  // The detail names just the last part of the path and adds the system's own text for the error.
  EXPECT_EQ(result.failureDetails,
            std::vector<std::string>{"Failed writing report.md: No such file or directory"});
  EXPECT_FALSE(result.canceled);
}

TEST_F(MarkdownExportServiceWorld, ASingleExportRefusesWhatItCannotExport) {
  const std::int64_t gone = addNote("Gone");
  deleteItem(gone);
  const std::int64_t anonymous = addNote("Anonymous");
  dropIdentity(anonymous);
  const std::int64_t fine = addNote("Fine");
  // Unlike a folder export, which counts such items and goes on, a single export throws for them.
  // Each case pairs the error kind with the exact text.
  struct Case {
    std::int64_t id;
    fs::path to;
    MarkdownExportError::Kind kind;
    std::string description;
  };
  const std::vector<Case> cases = {
      {fine, fs::path(), MarkdownExportError::Kind::invalidFile, "Please choose a valid file location."},
      {gone, destination / "gone.md", MarkdownExportError::Kind::itemNotFound, "Item not found."},
      {anonymous, destination / "anonymous.md", MarkdownExportError::Kind::missingStableUUID,
       "Item is missing a stable identifier and cannot be exported."},
  };
  for (const Case& c : cases) {
    std::string description;
    EXPECT_EQ(exportErrorOf([&] { exportOne(c.id, c.to); }, &description), c.kind) << c.description;
    EXPECT_EQ(description, c.description);
  }
  EXPECT_TRUE(sortedEntryNames(destination.path()).empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
