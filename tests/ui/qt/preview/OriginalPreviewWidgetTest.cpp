// The original preview's widgets under the offscreen platform: the action bar of a descriptor, the
// content views by kind (text in place on a mode switch, PDF pages with their controls, images in
// the formats the preview reads, junk bytes), the Quick Look page, the toast and the overlays. The
// model runs on a manual main queue with scripted descriptors; the bytes are fixture files drawn
// into a temp folder and read back.
#include "ui/qt/preview/OriginalPreviewWidget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "core/diagnostics/LogManager.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "platform/AtomicFile.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/WholeFile.h"
#include "sources/extraction/DrawnFixtures.h"
#include "sources/extraction/MinimalPdf.h"
#include "sources/extraction/TextExtractor.h"
#include "support/AwaitResult.h"
#include "support/MainQueueTestSupport.h"
#include "support/SvgReferenceTrap.h"
#include "support/TempDir.h"
#include "ui/ItemOpening.h"
#include "ui/qt/IconButtonChecks.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/PlainTextChecks.h"
#include "ui/qt/preview/OriginalPdfView.h"
#include "ui/qt/preview/OriginalPreviewImages.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Model = OriginalPreviewModel;

// Every request is swallowed and no address counts as openable, so nothing a test clicks or hovers
// can leave the preview through this object.
class PreviewQuietOpening final : public ItemOpening {
 public:
  void openItem(std::int64_t) override {}
  void openAddress(const Url&, std::string_view) override {}
  bool isOpenableWebAddress(const Url&) const override { return false; }
};

// Finds no item for any identifier. The coroutine finishes without suspending, so a page that asks
// it needs no extra step of the clock.
class PreviewNoLookups final : public MarkdownLinkPolicy::ItemLookup {
 public:
  asio::awaitable<std::optional<std::int64_t>> itemIdForStableUUIDOrAlias(std::string) override {
    co_return std::nullopt;
  }
};

// Reads with the preview's own size limit for image files. When the reader gives nothing back, the
// result is an empty string, so a fixture that could not be read reaches the decoder as zero bytes
// instead of throwing here.
std::string previewFileBytes(const std::filesystem::path& file) {
  return readBoundedRegularFile(file, kOriginalPreviewMaxImageFileBytes).value_or(std::string());
}

// Scripts the model's two loaders and its Clean services from plain maps and flags. The members
// are built in the order they are declared, each from those above it, and the widget comes last
// because its model and services use nearly all the others.
class OriginalPreviewWidgetTest : public testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  OriginalPreviewWidgetTest() { testing_support::qtApplication(); }
  // The widget goes on the main queue, and the queue is then drained while the members are still
  // alive. Work left in it may hold this fixture by pointer, and the members are destroyed only
  // after this body ends.
  ~OriginalPreviewWidgetTest() override {
    onMain([&] { widget.reset(); });
    manual.runUntilIdle();
  }

  // Builds the model and its widget. The lambdas capture the fixture and read its maps when they
  // are called, so a test may fill in descriptors, contents and delays after this call, as long as
  // it does so before the item is loaded.
  void make(Model::PresentationMode mode = Model::PresentationMode::standard) {
    OriginalPreviewCleanServices clean;
    clean.hasOpenRouterKeyHint = [this] { return hasKey; };
    clean.snapshot = [this](std::int64_t) { return snapshot; };
    // No run takes place here: the call only records one as going on, with Clean as the requested
    // mode. A test ends it by clearing isRunning and posting the state notification itself.
    clean.startClean = [this](const OriginalItemDescriptor&) {
      snapshot = {true, HTMLOriginalViewMode::clean};
    };
    // The mode recorded by a started run wins; until there is one, the model's own fallback
    // stands.
    clean.requestedMode = [this](std::int64_t, HTMLOriginalViewMode fallback) {
      return snapshot.requestedMode.value_or(fallback);
    };
    onMain([&] {
      auto model = std::make_unique<Model>(Model::Services{
          main,
          clock,
          [this](std::int64_t itemId) -> asio::awaitable<std::optional<OriginalItemDescriptor>> {
            // The default of 10 ms is what load() advances first. The count() check matters
            // because operator[] alone would insert a delay of zero for an item that has none.
            co_await clock.sleep(delays.count(itemId) ? delays[itemId] : 10ms);
            // Ids from 100 on go through the real descriptor reader on the database's read queue;
            // lower ids come from the map.
            if (itemId >= kStoredItems)
              co_return database.onReadQueue(
                  [&] { return readOriginalItemDescriptor(database.db(), itemId, "en"); });
            // An id no test has described gets a default descriptor from operator[], so such an
            // item still loads, with empty content.
            OriginalItemDescriptor d = descriptors[itemId];
            // Tests leave the id out of their descriptors. It has to be filled in here because the
            // content loader below finds its entry by it.
            d.itemId = itemId;
            co_return d;
          },
          [this](OriginalItemDescriptor d) -> asio::awaitable<OriginalLoadedContent> {
            // The factory runs anew on each load, so loading an item twice gives two separate
            // contents. Without a factory, the descriptor's own text is returned as Markdown
            // content, also for items derived from HTML.
            if (contents.count(d.itemId)) co_return contents[d.itemId]();
            co_return OriginalMarkdownContent{d.content, std::nullopt, {}};
          },
          center,
          {},
          std::move(clean),
          mode});
      widget = std::make_unique<OriginalPreviewWidget>(
          std::move(model), OriginalPreviewWidget::Services{services, manual.executor()});
      // Shown at a fixed size, so that the checks comparing a page or an image with its viewport,
      // and the one that hides the widget, start from a widget that is laid out and on display.
      widget->resize(600, 500);
      widget->show();
    });
  }
  // Takes an item from request to settled view. The first advance covers the descriptor's default
  // delay, the second the wait before a PDF page is redrawn. The two add up to 110 ms, so an item
  // given a longer delay is still loading when this returns.
  void load(std::int64_t itemId) {
    onMain([&] { widget->model().show(itemId, Model::LoadPolicy::immediate); });
    clock.advance(10ms);
    manual.runUntilIdle();
    clock.advance(100ms);  // a PDF page drawn again at the settled width
    manual.runUntilIdle();
  }
  // Only the path is captured; the bytes are read when the item loads. The file must therefore
  // exist by then, not yet when this is called.
  void image(std::int64_t itemId, const std::filesystem::path& file) {
    contents[itemId] = [file] { return OriginalImageContent{previewFileBytes(file), file}; };
  }
  // The bytes are copied into the closure, so the item can be loaded again after the caller's
  // string is gone.
  void pdf(std::int64_t itemId, std::string bytes) {
    contents[itemId] = [bytes] { return OriginalPdfContent{bytes, std::nullopt}; };
  }
  std::string placeholder() const { return widget->placeholderLabel().text().toStdString(); }

  testing_support::TempDir folder;
  platform::UserDefaults defaults{folder / "settings.json"};
  LogManager logger{defaults};
  platform::NotificationCenter center;
  // Holds pointers to the queue, the center, the clock and the logger, so it has to stay declared
  // below the center and the logger.
  ScrollStateController scrollState{{&main, &center, &clock, &logger}};
  PreviewQuietOpening opening;
  PreviewNoLookups lookups;
  MarkdownView::Services services{center, opening, lookups, scrollState, main, clock};
  // Descriptors by item id, for ids below kStoredItems.
  std::map<std::int64_t, OriginalItemDescriptor> descriptors;
  std::map<std::int64_t, std::function<OriginalLoadedContent()>> contents;
  // How long the descriptor of an item takes on the manual clock; an item without an entry takes
  // 10 ms.
  std::map<std::int64_t, std::chrono::milliseconds> delays;
  // One state for all items: the services above ignore the id, so a run started on one item is
  // also reported for the next one shown.
  HTMLCleanViewRunCoordinator::Snapshot snapshot;
  bool hasKey = false;
  // Items from this id on are read from the database file.
  static constexpr std::int64_t kStoredItems = 100;
  testing_support::TestDatabase database;
  // As a desktop without an icon theme shows the preview.
  testing_support::EmptyIconTheme noTheme;
  std::unique_ptr<OriginalPreviewWidget> widget;
};

TEST_F(OriginalPreviewWidgetTest, ActionBarOfTheDescriptor) {
  make();
  // Before the first item is shown there is only the prompt, and no content view exists at all.
  EXPECT_EQ(placeholder(), "Select an item to see the original content.");
  EXPECT_FALSE(widget->placeholderLabel().isHidden());
  EXPECT_EQ(widget->currentContentView(), nullptr);

  // The item can be opened in principle but carries a reason against it. That pair gives a button
  // that is visible and disabled, with the reason both in its tip and behind the subtitle in the
  // info line.
  descriptors[1] = {.content = "text",
                    .subtitle = "Plan",
                    .canOpen = true,
                    .openDisabledReason = std::string(kOriginalOpeningDisabledForDemo)};
  load(1);
  EXPECT_TRUE(widget->placeholderLabel().isHidden());
  EXPECT_EQ(widget->infoLabel().text().toStdString(),
            "Plan \u2022 Original opening is disabled for bundled demo content.");
  EXPECT_FALSE(widget->infoLabel().isHidden());
  EXPECT_FALSE(widget->openButton().isHidden());
  EXPECT_FALSE(widget->openButton().isEnabled());
  EXPECT_EQ(widget->openButton().toolTip(), plainTextToolTip(kOriginalOpeningDisabledForDemo));
  EXPECT_TRUE(widget->htmlModeControl().isHidden());
  EXPECT_FALSE(widget->copyButton().isHidden());
  // Without an icon theme the copy and open buttons show the program's own icons.
  EXPECT_TRUE(testing_support::drawsPixels(widget->copyButton().icon()));
  EXPECT_TRUE(testing_support::drawsPixels(widget->openButton().icon()));
  EXPECT_EQ(testing_support::undrawnIconButtons(*widget), std::vector<std::string>{});

  // A subtitle of one space counts as none, so the info line is hidden rather than left blank.
  // With canOpen false the button disappears, unlike the disabled one of item 1.
  descriptors[2] = {.content = "text", .subtitle = " ", .canOpen = false};
  load(2);
  EXPECT_TRUE(widget->infoLabel().isHidden());
  EXPECT_TRUE(widget->openButton().isHidden());
  auto* page = dynamic_cast<MarkdownView*>(widget->currentContentView());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->configuration().scrollSource, ScrollStateController::Source::originalPreviewScrollView);
  EXPECT_EQ(page->configuration().selectNotificationName, quorvelSummarySelectItemInTimeline);
}

// An item's title holding an image and bold markup, in the info line under the preview: the line,
// shortened in a narrow pane, and its tip show it as written, and the file the image names is never
// opened while the pane is laid out, painted and hovered.
TEST_F(OriginalPreviewWidgetTest, TheInfoLineShowsAMarkupTitleAsWritten) {
  testing_support::HostileMarkup title;
  // If the watch on the image file did not work, the last check of this test would pass without
  // proving anything.
  ASSERT_TRUE(title.watching());
  make();
  descriptors[1] = {.content = "text", .subtitle = title.text(), .canOpen = true};
  load(1);
  // At 160 pixels the title no longer fits. The label must still hold the full text, since only
  // the drawing is shortened.
  onMain([&] { widget->resize(160, 400); });
  ASSERT_EQ(widget->infoLabel().text(), title.qtext());
  testing_support::drawAll(*widget);
  EXPECT_EQ(testing_support::drawnText(widget->infoLabel()), title.qtext());
  EXPECT_EQ(testing_support::shownToolTip(widget->infoLabel()), title.qtext());
  // Checked last, after the painting and the tip, because either of them could have opened the
  // file.
  EXPECT_FALSE(title.imageOpened());
}

// Id 100 equals kStoredItems, so the descriptor is read from the rows written here. The
// bundled_demo_item flag in the metadata leads to the disabled button, and the summary is stored
// under "en", the language the fixture asks for.
TEST_F(OriginalPreviewWidgetTest, StoredDemoItemWithItsSummaryInQuickLook) {
  database.onWriteQueue([&] {
    database->executeSQLThrowing(
        "INSERT INTO sources(id, type, namespace, display_name, is_active, is_internal) VALUES (1, 'folder', "
        "'/notes', 'Notes', 1, 0);"
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, word_count, "
        "metadata_json) VALUES (100, 1, 'item-100', 'a.md', 'A', 'C', 0, 1, "
        "'{\"filepath\":\"/notes/a.md\",\"bundled_demo_item\":1}');",
        "preview.setup");
    database->knowledge().upsertItemSummary(100, "en", "h", "S", 0.8);
  });
  make(Model::PresentationMode::quickLookCombined);
  contents[100] = [] { return OriginalMarkdownContent{"C", std::nullopt, {}}; };
  load(100);
  ASSERT_EQ(widget->model().currentItemId(), 100);
  EXPECT_NE(
      widget->infoLabel().text().toStdString().find("Original opening is disabled for bundled demo content."),
      std::string::npos);
  EXPECT_FALSE(widget->openButton().isHidden());
  EXPECT_FALSE(widget->openButton().isEnabled());
  // Markdown content and its summary are one page, so the content view is the MarkdownView itself
  // and not a container around two views.
  auto* page = dynamic_cast<MarkdownView*>(widget->currentContentView());
  ASSERT_NE(page, nullptr);
  const QString text = page->document()->toPlainText();
  EXPECT_LT(text.indexOf(QStringLiteral("Summary")), text.indexOf(QStringLiteral("Content")));
  EXPECT_NE(text.indexOf(QStringLiteral("S")), -1);
}

TEST_F(OriginalPreviewWidgetTest, FullAndCleanReRenderThePageInPlace) {
  // Reported to the model as an available key; the Clean segment is expected to be enabled with
  // it.
  hasKey = true;
  make();
  descriptors[1] = {.content = "Full words", .isHTMLDerived = true, .htmlDisplayText = "Full words"};
  load(1);
  auto* page = dynamic_cast<MarkdownView*>(widget->currentContentView());
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(widget->htmlModeControl().isHidden());
  EXPECT_TRUE(widget->fullSegment().isChecked());
  EXPECT_TRUE(widget->cleanSegment().isEnabled());

  // The click reaches startClean in the fixture, which marks the run as going on. The page stays
  // where it is, dimmed to 0.45 under the overlay, until the run ends.
  onMain([&] { QTest::mouseClick(&widget->cleanSegment(), Qt::LeftButton); });
  manual.runUntilIdle();
  EXPECT_TRUE(widget->cleanSegment().isChecked());
  EXPECT_FALSE(widget->cleanOverlayView().isHidden());
  EXPECT_TRUE(widget->contentOpacityEffect().isEnabled());
  EXPECT_DOUBLE_EQ(widget->contentOpacityEffect().opacity(), 0.45);

  // The snapshot is changed before the notification goes out, so that the stored state and the
  // message agree whichever of them the model reads first. The notification names item 1, the one
  // on display.
  snapshot.isRunning = false;
  onMain([&] {
    center.post(
        quorvelHTMLCleanViewRunStateChanged,
        HTMLCleanViewRunStateChange{nullptr, 1, HTMLCleanViewRunStatus::succeeded, "Clean words", {}});
  });
  manual.runUntilIdle();
  // The same pointer as before the run: the view was given new text and not replaced.
  EXPECT_EQ(widget->currentContentView(), page);
  EXPECT_NE(page->document()->toPlainText().indexOf(QStringLiteral("Clean words")), -1);
  EXPECT_TRUE(widget->cleanOverlayView().isHidden());
  // Back at full strength the effect is switched off altogether, not left enabled at an opacity of
  // 1.
  EXPECT_FALSE(widget->contentOpacityEffect().isEnabled());

  // A failure's toast, hidden four seconds later.
  onMain([&] { widget->model().showCleanToast("Clean view unavailable: x"); });
  EXPECT_FALSE(widget->cleanToastLabel().isHidden());
  EXPECT_EQ(widget->cleanToastLabel().text().toStdString(), "Clean view unavailable: x");
  // The manual clock moves by exactly the toast's lifetime, so a longer one would fail the check
  // below.
  clock.advance(4s);
  manual.runUntilIdle();
  EXPECT_TRUE(widget->cleanToastLabel().isHidden());
}

// What a page view shows: each block's text with its heading level, and the links' addresses.
struct ShownPage {
  // Text and heading level of each block that is not blank; level 0 is an ordinary paragraph, 2 a
  // "##" heading.
  std::vector<std::pair<std::string, int>> blocks;
  // One address for each linked fragment, so a link whose text changes format halfway would be
  // listed twice.
  std::vector<std::string> links;
};
// The page views of the content the preview shows now: the view itself, or those inside it (the
// Quick Look summary's view above a page).
std::vector<MarkdownView*> shownMarkdownViews(QWidget* content) {
  // The view itself has to be tested first, because findChildren looks only at descendants and
  // would miss it.
  if (auto* view = dynamic_cast<MarkdownView*>(content)) return {view};
  // There is no content view while the placeholder shows; the answer is then an empty list.
  if (content == nullptr) return {};
  const QList<MarkdownView*> inside = content->findChildren<MarkdownView*>();
  return std::vector<MarkdownView*>(inside.begin(), inside.end());
}

// Walks the document block by block and gathers what a reader sees. Trailing spaces are cut before
// the test for emptiness, so a block holding only spaces is dropped, and the remaining ones can be
// compared as a whole list.
ShownPage shownPage(const QTextDocument& document) {
  ShownPage shown;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    std::string line = block.text().toStdString();
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) shown.blocks.emplace_back(line, block.blockFormat().headingLevel());
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
      const QTextCharFormat format = it.fragment().charFormat();
      // An anchor without an address is only a named place in the page, not a link.
      if (format.isAnchor() && !format.anchorHref().isEmpty())
        shown.links.push_back(format.anchorHref().toStdString());
    }
  }
  return shown;
}

// The same words in a Browser Clip, which the clipper wrote as Markdown, and in a saved HTML file,
// whose text was extracted from the page, both read from the database: the clip shows its heading
// and link, the page its characters as they are, in the sidebar and in Quick Look alike.
TEST_F(OriginalPreviewWidgetTest, AClipsMarkdownIsRenderedBesideASavedPagesLiteralText) {
  // This text is pasted between single quotes in the SQL below, so it must not contain one itself.
  const std::string words =
      "## How to watch without disturbing\n\nRead [the guide](https://example.org/guide) first.";
  // Both items hold the same words, and the fixture returns the same kind of content for both.
  // What sets them apart is the source type and the metadata, so the choice between rendering and
  // literal text has to come from the descriptor.
  database.onWriteQueue([&] {
    database->executeSQLThrowing(
        "INSERT INTO sources(id, type, namespace, display_name, is_active, is_internal) VALUES "
        "(1, 'chrome', 'browser-clips:A', 'Browser Clips', 1, 0), (2, 'folder', '/pages', 'Pages', 1, 0);"
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, word_count, "
        "metadata_json) VALUES "
        "(100, 1, 'clip-100', 'Watch', 'Watch', '" +
            words +
            "', 0, 9, "
            "'{\"url\":\"https://example.org/watch\"}'), "
            "(101, 2, 'page-101', 'watch.html', 'Watch', '" +
            words +
            "', 0, 9, "
            "'{\"filepath\":\"/pages/watch.html\",\"htmlExtracted\":true}');",
        "preview.setup");
    // Both items get a summary, so that the Quick Look pass has something to place with the
    // content.
    database->knowledge().upsertItemSummary(100, "en", "h", "A summary.", 0.8);
    database->knowledge().upsertItemSummary(101, "en", "h", "A summary.", 0.8);
  });
  for (const Model::PresentationMode mode :
       {Model::PresentationMode::standard, Model::PresentationMode::quickLookCombined}) {
    const bool quickLook = mode == Model::PresentationMode::quickLookCombined;
    SCOPED_TRACE(quickLook ? "Quick Look" : "sidebar");
    make(mode);
    load(100);
    ASSERT_EQ(widget->model().currentItemId(), 100);
    // Both are HTML-derived items with the Full/Clean control.
    ASSERT_TRUE(widget->model().currentItemDescriptor()->isHTMLDerived);
    EXPECT_FALSE(widget->htmlModeControl().isHidden());
    // One view is expected in both modes: in Quick Look the clip's summary is merged into its
    // page, while the saved page below gets a separate view for it.
    const std::vector<MarkdownView*> clipViews = shownMarkdownViews(widget->currentContentView());
    ASSERT_EQ(clipViews.size(), 1u) << "the clip and its summary are one page";
    MarkdownView* clip = clipViews.front();
    const ShownPage clipPage = shownPage(*clip->document());
    EXPECT_NE(std::find(clipPage.blocks.begin(), clipPage.blocks.end(),
                        std::pair<std::string, int>{"How to watch without disturbing", 2}),
              clipPage.blocks.end());
    EXPECT_NE(std::find(clipPage.blocks.begin(), clipPage.blocks.end(),
                        std::pair<std::string, int>{"Read the guide first.", 0}),
              clipPage.blocks.end());
    // The whole list is compared, so a second link or a changed address fails as well.
    EXPECT_EQ(clipPage.links, std::vector<std::string>{"https://example.org/guide"});
    EXPECT_EQ(clip->document()->toPlainText().indexOf(QStringLiteral("##")), -1);

    load(101);
    ASSERT_EQ(widget->model().currentItemId(), 101);
    ASSERT_TRUE(widget->model().currentItemDescriptor()->isHTMLDerived);
    std::vector<std::pair<std::string, int>> pageBlocks;
    for (MarkdownView* view : shownMarkdownViews(widget->currentContentView())) {
      const ShownPage page = shownPage(*view->document());
      // Quick Look shows the summary in a view of its own above the page.
      if (quickLook && view->document()->toPlainText().contains(QStringLiteral("A summary."))) continue;
      pageBlocks.insert(pageBlocks.end(), page.blocks.begin(), page.blocks.end());
      EXPECT_EQ(page.links, std::vector<std::string>{});
    }
    // Again the whole list: two blocks at level 0 and nothing else. A rendered "##" would lose its
    // characters and gain level 2.
    EXPECT_EQ(pageBlocks, (std::vector<std::pair<std::string, int>>{
                              {"## How to watch without disturbing", 0},
                              {"Read [the guide](https://example.org/guide) first.", 0}}));
    // The widget of this pass is destroyed and its queued work drained before the next pass builds
    // one in the other mode.
    onMain([&] { widget.reset(); });
    manual.runUntilIdle();
  }
}

// Runs the real extractor over a saved page and shows its result. The asterisks would turn into
// emphasis, and the indentation would be lost, if the extracted text were read as Markdown.
TEST_F(OriginalPreviewWidgetTest, ASavedPageShowsItsCodeAsWrittenAndItsAsterisks) {
  platform::writeFileAtomically(
      folder / "page.html",
      "<html><body><p>Pass *args* and **kwargs**:</p>\n"
      "<pre><code>def f(*args):\n    for a in args:\n        print(a)\n</code></pre>"
      "<p>That is all.</p></body></html>");
  const std::optional<HTMLExtractionOutput> extracted =
      testing_support::awaitResult(TextExtractor::extractHTMLOutput(folder / "page.html"));
  ASSERT_TRUE(extracted.has_value());
  make();
  // The same extracted text serves as content and as display text, so the expected blocks hold
  // whichever of the two the page is built from.
  descriptors[1] = {.content = extracted->canonicalText,
                    .isHTMLDerived = true,
                    .htmlDisplayText = extracted->canonicalText};
  load(1);
  auto* page = dynamic_cast<MarkdownView*>(widget->currentContentView());
  ASSERT_NE(page, nullptr);
  std::vector<std::string> blocks;
  for (QTextBlock block = page->document()->begin(); block.isValid(); block = block.next()) {
    // Lines as shown, without the space rich text may leave at a paragraph's end.
    std::string line = block.text().toStdString();
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) blocks.push_back(line);
  }
  EXPECT_EQ(blocks, (std::vector<std::string>{"Pass *args* and **kwargs**:", "def f(*args):",
                                              "    for a in args:", "        print(a)", "That is all."}));
  // The listing is set in the monospace font, the words around it are not.
  const auto fixedPitch = [&](std::size_t index) {
    // Counts the document's blocks, blank ones included, whereas the list above leaves those out.
    // For the first two blocks both ways of counting agree here.
    QTextBlock block = page->document()->begin();
    for (std::size_t i = 0; i < index; ++i) block = block.next();
    // Looks at the first fragment of the block only, which is enough where a block is set in one
    // font.
    return block.begin().fragment().charFormat().fontFamilies().toStringList().contains(
        QStringLiteral("monospace"));
  };
  EXPECT_TRUE(fixedPitch(1));
  EXPECT_FALSE(fixedPitch(0));
}

// A document of one page hides the page controls yet still fills in the label. With two pages the
// controls appear, and each button is disabled at its own end of the document.
TEST_F(OriginalPreviewWidgetTest, PdfPagesWithTheirControls) {
  make();
  pdf(1, testing_support::minimalPdf({"Only page"}));
  load(1);
  ASSERT_NE(widget->currentPdfView(), nullptr);
  EXPECT_TRUE(widget->pdfControlsStack().isHidden());
  EXPECT_EQ(widget->pdfPageLabel().text().toStdString(), "1 / 1");
  EXPECT_GE(widget->currentPdfView()->renderCount(), 1);
  // Fitted to the width of the view.
  EXPECT_EQ(widget->currentPdfView()->renderedPage().width(), widget->currentPdfView()->viewport()->width());

  pdf(2, testing_support::minimalPdf({"One", "Two"}));
  load(2);
  OriginalPdfView* view = widget->currentPdfView();
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(widget->pdfControlsStack().isHidden());
  EXPECT_EQ(widget->pdfPageLabel().text().toStdString(), "1 / 2");
  EXPECT_FALSE(widget->pdfPrevButton().isEnabled());
  EXPECT_TRUE(widget->pdfNextButton().isEnabled());
  // From "1 / 2" one step reaches the last page, so the two buttons swap their states.
  onMain([&] { QTest::mouseClick(&widget->pdfNextButton(), Qt::LeftButton); });
  manual.runUntilIdle();
  EXPECT_EQ(widget->pdfPageLabel().text().toStdString(), "2 / 2");
  EXPECT_TRUE(widget->pdfPrevButton().isEnabled());
  EXPECT_FALSE(widget->pdfNextButton().isEnabled());
  // A key inside the view turns the page back, and the label follows.
  onMain([&] { QTest::keyClick(view, Qt::Key_PageUp); });
  manual.runUntilIdle();
  EXPECT_EQ(view->currentPageIndex(), 0);
  EXPECT_EQ(widget->pdfPageLabel().text().toStdString(), "1 / 2");

  // Another kind of content takes the controls away.
  load(3);
  // Item 3 has neither a descriptor nor a content entry, so it loads as empty Markdown, which is
  // enough to replace the PDF view.
  EXPECT_EQ(widget->currentPdfView(), nullptr);
  EXPECT_TRUE(widget->pdfControlsStack().isHidden());
  EXPECT_TRUE(widget->pdfPageLabel().text().isEmpty());
}

TEST_F(OriginalPreviewWidgetTest, JunkPdfAndImageBytesShowTheirSentence) {
  make();
  pdf(1, "junk!");
  // The capture has to begin before the load, since the message is logged while the PDF is being
  // built; "junk!" gives the 5 bytes it names.
  testing::internal::CaptureStdout();
  load(1);
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find(".pdf - Failed to create PDFDocument from data (5 bytes)"), std::string::npos)
      << logged;
  EXPECT_EQ(placeholder(), "Unable to load PDF.");
  EXPECT_FALSE(widget->placeholderLabel().isHidden());
  EXPECT_EQ(widget->currentContentView(), nullptr);

  // The earlier sentence is still on display at this point, so this load also shows that the
  // placeholder changes with the kind of content that failed.
  contents[2] = [] { return OriginalImageContent{"not an image", std::nullopt}; };
  load(2);
  EXPECT_EQ(placeholder(), "Unable to load image.");
  EXPECT_EQ(widget->currentContentView(), nullptr);
}

// Loads the same text as PNG and HEIC and a plain tall picture as WebP, then checks that every
// image is fitted to the width and starts at the top.
TEST_F(OriginalPreviewWidgetTest, ImagesInEveryFormatStartAtTheTop) {
  make();
  const std::vector<std::string> lines{"Preview", "image", "lines", "here", "and", "more"};
  testing_support::writeTextPng(folder / "a.png", lines);
  QImage drawn(300, 900, QImage::Format_RGB32);
  drawn.fill(Qt::darkCyan);
  ASSERT_TRUE(drawn.save(QString::fromStdString((folder / "b.webp").string()), "WEBP"));
  testing_support::writeTextHeic(folder / "c.heic", lines);
  image(1, folder / "a.png");
  image(2, folder / "b.webp");
  image(3, folder / "c.heic");
  for (std::int64_t id : {1, 2, 3}) {
    load(id);
    OriginalImageView* view = widget->currentImageView();
    ASSERT_NE(view, nullptr) << id;
    // The token goes up by one with each image view. It equals the id only because a new widget
    // loads items 1, 2 and 3 in that order; the two loads further down bring it to 4 and 5.
    EXPECT_EQ(view->scrollResetToken(), id);
    // The image fills the width of the viewport less the padding on its left and right.
    EXPECT_EQ(view->displayedImageSize().width(),
              view->viewport()->width() - 2 * OriginalImageView::kPadding);
    EXPECT_EQ(view->verticalScrollBar()->value(), 0);
  }
  // The tall image scrolls; the same image again is a fresh view at the top.
  image(4, folder / "b.webp");
  load(2);
  // Moved away from the top, so that a position carried over to the next view would show up as 200
  // instead of 0.
  onMain([&] { widget->currentImageView()->verticalScrollBar()->setValue(200); });
  ASSERT_EQ(widget->currentImageView()->scrollResetToken(), 4);
  load(4);
  EXPECT_EQ(widget->currentImageView()->scrollResetToken(), 5);
  EXPECT_EQ(widget->currentImageView()->verticalScrollBar()->value(), 0);
}

TEST_F(OriginalPreviewWidgetTest, PdfPagesAreDrawnAgainOnceTheWidthHasSettled) {
  make();
  pdf(1, testing_support::minimalPdf({"Only page"}));
  load(1);
  OriginalPdfView* view = widget->currentPdfView();
  ASSERT_NE(view, nullptr);
  // The count after loading is the baseline, because loading may itself draw the page more than
  // once.
  const int drawn = view->renderCount();
  // Each resize starts the wait of 100 ms again. The first comes at 0 ms and the second at 60, so
  // nothing may be drawn at 159 ms, and exactly one drawing follows at 160. Had the first wait
  // gone on, the page would have been redrawn at 100 ms and the count would already differ.
  onMain([&] { widget->resize(500, 500); });
  clock.advance(60ms);
  manual.runUntilIdle();
  onMain([&] { widget->resize(450, 500); });
  clock.advance(99ms);
  manual.runUntilIdle();
  EXPECT_EQ(view->renderCount(), drawn);
  clock.advance(1ms);
  manual.runUntilIdle();
  EXPECT_EQ(view->renderCount(), drawn + 1);
  EXPECT_EQ(view->renderedPage().width(), view->viewport()->width());
}

TEST_F(OriginalPreviewWidgetTest, TheImageScrollLeaseEndsWhenTheViewHides) {
  make();
  // Ten times as tall as wide, so that the view has something to scroll.
  QImage tall(200, 2000, QImage::Format_RGB32);
  tall.fill(Qt::gray);
  ASSERT_TRUE(tall.save(QString::fromStdString((folder / "tall.png").string()), "PNG"));
  image(1, folder / "tall.png");
  load(1);
  OriginalImageView* view = widget->currentImageView();
  ASSERT_NE(view, nullptr);
  onMain([&] {
    const QPointF at(10, 10);
    // An angle delta of -120 is one notch of an ordinary mouse wheel, turned towards the user,
    // which scrolls down.
    QWheelEvent wheel(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view->viewport(), &wheel);
  });
  manual.runUntilIdle();
  EXPECT_TRUE(scrollState.isClampingActive());
  // The clock does not move between the two checks, so it is the hiding that ends the lease and
  // not a time limit.
  onMain([&] { widget->hide(); });
  manual.runUntilIdle();
  EXPECT_FALSE(scrollState.isClampingActive());
}

TEST_F(OriginalPreviewWidgetTest, ImagesAboveThePixelBudgetAreNotDecoded) {
  // A PNG header naming 10,000 by 10,000 pixels.
  QImage small(8, 8, QImage::Format_RGB32);
  small.fill(Qt::red);
  // Five bytes of no image format give no image rather than an error.
  EXPECT_TRUE(decodeOriginalPreviewImage(std::string(5, 'x')) == std::nullopt);
  // 8001 by 8000 is 64,008,000 pixels. At one bit a pixel the picture takes only about 8 MB here,
  // and a uniform one compresses to a small file, so the test stays cheap although the pixel count
  // is above the budget.
  QImage huge(8001, 8000, QImage::Format_Mono);
  // A new QImage has undefined contents; filling it makes the saved file the same on every run.
  huge.fill(0);
  ASSERT_TRUE(huge.save(QString::fromStdString((folder / "huge.png").string()), "PNG"));
  EXPECT_FALSE(decodeOriginalPreviewImage(previewFileBytes(folder / "huge.png")));
  ASSERT_TRUE(small.save(QString::fromStdString((folder / "small.png").string()), "PNG"));
  // The counterpart: 64 pixels, saved and read back the same way, are decoded, so the refusal
  // above is not due to the way the file is written or read.
  EXPECT_TRUE(decodeOriginalPreviewImage(previewFileBytes(folder / "small.png")));
}

// An image item whose file holds SVG naming a FIFO and a picture elsewhere is no image: nothing is
// drawn and nothing it names is opened.
TEST_F(OriginalPreviewWidgetTest, AnImageFileHoldingSvgIsNotReadAsSvg) {
  testing_support::SvgReferenceTrap trap;
  // The trap must be set up before the load, or the check that nothing was opened would hold for
  // no reason.
  ASSERT_TRUE(trap.ready());
  make();
  // The name says PNG while the bytes are SVG, so a decoder that detects the format from the
  // contents would be led to the SVG reader.
  platform::writeFileAtomically(folder / "photo.png", trap.svg());
  image(1, folder / "photo.png");
  load(1);
  EXPECT_EQ(placeholder(), "Unable to load image.");
  EXPECT_EQ(widget->currentImageView(), nullptr);
  EXPECT_FALSE(trap.anythingOpened());
}

// A summary can be merged into a Markdown page but not into an image, so an image with a summary
// gets a container with two views, one below the other.
TEST_F(OriginalPreviewWidgetTest, QuickLookShowsTheSummaryAboveNativeViews) {
  make(Model::PresentationMode::quickLookCombined);
  testing_support::writeTextPng(folder / "a.png", {"Quick", "Look"});
  descriptors[1].summaryText = "S";
  image(1, folder / "a.png");
  load(1);
  QWidget* container = widget->currentContentView();
  ASSERT_NE(container, nullptr);
  auto* summary = container->findChild<MarkdownView*>(QStringLiteral("originalPreview.summary"));
  ASSERT_NE(summary, nullptr);
  OriginalImageView* imageView = widget->currentImageView();
  ASSERT_NE(imageView, nullptr);
  EXPECT_EQ(summary->height(), OriginalPreviewWidget::kSummaryHeight);
  // bottom() of a QRect is its last row, top + height - 1, so 1 is added to reach the first row
  // below it. With the summary at the top of the container, the image starts at kSummaryHeight +
  // kSummaryGap.
  EXPECT_EQ(imageView->geometry().top(),
            summary->geometry().bottom() + 1 + OriginalPreviewWidget::kSummaryGap);
  EXPECT_NE(summary->document()->toPlainText().indexOf(QStringLiteral("Summary")), -1);

  descriptors[2] = {.content = "C", .summaryText = "S"};
  load(2);
  // With Markdown content the cast succeeds on the content view itself: summary and text are one
  // page again, with no container.
  auto* page = dynamic_cast<MarkdownView*>(widget->currentContentView());
  ASSERT_NE(page, nullptr);
  EXPECT_NE(page->document()->toPlainText().indexOf(QStringLiteral("Content")), -1);

  // An HTML page is shown as given, with no script and no network.
  descriptors[3].summaryText = std::nullopt;
  contents[3] = [] {
    return OriginalHtmlContent{
        std::nullopt, std::string("<p>Page <a href=\"https://x.test/\">link</a></p>"), {}};
  };
  load(3);
  // Without a summary there is no container either, so the browser is the content view.
  auto* html = dynamic_cast<QTextBrowser*>(widget->currentContentView());
  ASSERT_NE(html, nullptr);
  // With openLinks off, QTextBrowser does not load the address of a clicked link into itself.
  EXPECT_FALSE(html->openLinks());
  EXPECT_NE(html->document()->toPlainText().indexOf(QStringLiteral("Page link")), -1);
}

// Follows the bar and both overlays while a slow item replaces one whose Clean run is still going
// on.
TEST_F(OriginalPreviewWidgetTest, TheStaleOverlayDisablesTheBarAndHidesTheCleanOverlay) {
  hasKey = true;
  make();
  descriptors[1] = {.content = "Full", .isHTMLDerived = true, .canOpen = true};
  load(1);
  onMain([&] { QTest::mouseClick(&widget->cleanSegment(), Qt::LeftButton); });
  manual.runUntilIdle();
  ASSERT_FALSE(widget->cleanOverlayView().isHidden());
  // A Clean run leaves the open button usable; it is the stale state below that disables it.
  EXPECT_TRUE(widget->openButton().isEnabled());

  delays[2] = 500ms;
  // load() would not do here: the test has to stop between the request and the answer, which comes
  // after 500 ms. At 200 ms the old page is still on display and marked stale; the further 300 ms
  // bring the new item.
  onMain([&] { widget->model().show(2, Model::LoadPolicy::immediate); });
  clock.advance(200ms);
  manual.runUntilIdle();
  EXPECT_FALSE(widget->staleOverlayView().isHidden());
  EXPECT_TRUE(widget->cleanOverlayView().isHidden());
  EXPECT_DOUBLE_EQ(widget->contentOpacityEffect().opacity(), 0.45);
  // The bar still describes item 1, so the Full/Clean control stays in place and is only disabled.
  // It disappears once item 2, which is not derived from HTML, has arrived.
  EXPECT_FALSE(widget->htmlModeControl().isHidden());
  EXPECT_FALSE(widget->htmlModeControl().isEnabled());
  EXPECT_FALSE(widget->openButton().isEnabled());
  EXPECT_FALSE(widget->copyButton().isEnabled());

  clock.advance(300ms);
  manual.runUntilIdle();
  EXPECT_TRUE(widget->staleOverlayView().isHidden());
  EXPECT_TRUE(widget->htmlModeControl().isHidden());
  // The fixture's snapshot still reports a run at this point, yet item 2 is shown undimmed.
  EXPECT_FALSE(widget->contentOpacityEffect().isEnabled());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
