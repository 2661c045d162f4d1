// The preview's action bar, content views and Full/Clean control on virtual time: the info line and
// open button of a descriptor, the Quick Look page, clean runs as a scripted coordinator reports
// them (notices posted through the centre), the clean and stale overlays together, and the toast's
// four seconds.
#include "ui/preview/OriginalPreviewModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/net/YouTubeTimestampLinker.h"
#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "support/MainQueueTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Model = OriginalPreviewModel;
using Policy = OriginalPreviewModel::LoadPolicy;
using Kind = OriginalPreviewContentView::Kind;
using Snapshot = HTMLCleanViewRunCoordinator::Snapshot;

// The scripted world lives in the maps below. The model's services capture the fixture and read
// the maps when called, so a test can fill or change them after make() as well as before it. A
// test usually calls make(), fills descriptors, loads an item and then compares view() and
// content().
class OriginalPreviewModesTest : public ::testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  // May be called again in one test. The new model is built before the old one is destroyed, and
  // the maps keep what earlier rounds wrote, including the requested modes in snapshots.
  void make(Model::PresentationMode mode = Model::PresentationMode::standard) {
    OriginalPreviewCleanServices clean;
    // Indexing the map creates a default snapshot for an item not seen before, so a test need not
    // prepare one.
    clean.snapshot = [this](std::int64_t id) { return snapshots[id]; };
    clean.requestedMode = [this](std::int64_t id, HTMLOriginalViewMode fallback) {
      // Until a choice is recorded for the item, the model gets back the fallback it passed in.
      return snapshots[id].requestedMode.value_or(fallback);
    };
    // The requested mode and the running flag are set before the notice goes out, so an observer
    // that reads the snapshot on the notice sees the new state. runsStarted grows only when no run
    // is in flight; a repeated request gets an updated notice instead.
    clean.startClean = [this](const OriginalItemDescriptor& d) {
      snapshots[d.itemId].requestedMode = HTMLOriginalViewMode::clean;
      if (!snapshots[d.itemId].isRunning) {
        ++runsStarted;
        snapshots[d.itemId].isRunning = true;
        post(d.itemId, HTMLCleanViewRunStatus::started);
      } else {
        post(d.itemId, HTMLCleanViewRunStatus::updated);
      }
    };
    clean.chooseFull = [this](std::int64_t id) {
      // Records the persisted choices in order, so a test can tell a choice that was saved from
      // one that only moved the control.
      chosen.push_back("full");
      snapshots[id].requestedMode = HTMLOriginalViewMode::full;
      post(id, HTMLCleanViewRunStatus::updated);
    };
    clean.chooseCleanFromCache = [this](std::int64_t id) {
      chosen.push_back("clean");
      snapshots[id].requestedMode = HTMLOriginalViewMode::clean;
      post(id, HTMLCleanViewRunStatus::updated);
    };
    clean.hasOpenRouterKeyHint = [this] { return hasKey; };
    clean.cachedCleanText = [this](const OriginalItemDescriptor& d) -> std::optional<std::string> {
      // A blank cached text is returned as it is, not as nullopt; one test depends on that
      // difference.
      if (cached.count(d.itemId)) return cached[d.itemId];
      return std::nullopt;
    };
    onMain([&] {
      model = std::make_unique<Model>(Model::Services{
          main,
          clock,
          [this](std::int64_t itemId) -> asio::awaitable<std::optional<OriginalItemDescriptor>> {
            // The wait is 10 ms unless the test sets another. count() is asked first because
            // indexing alone would insert a delay of zero.
            co_await clock.sleep(delays.count(itemId) ? delays[itemId] : 10ms);
            // The descriptor is read after the wait, so it reflects the map at the end of the
            // load, and an item without an entry gets a default descriptor.
            OriginalItemDescriptor d = descriptors[itemId];
            d.itemId = itemId;
            co_return d;
          },
          [this](OriginalItemDescriptor d) -> asio::awaitable<OriginalLoadedContent> {
            // An entry in contents is a function, so a content is built for each load. Without
            // one, the item loads as Markdown from its display text, or from its stored content if
            // it has no display text.
            if (contents.count(d.itemId)) co_return contents[d.itemId]();
            co_return OriginalMarkdownContent{d.htmlDisplayText.value_or(d.content), std::nullopt, {}};
          },
          center,
          {},
          std::move(clean),
          mode});
    });
  }
  // The model goes first, on the main queue, and the queue is then drained while the maps and the
  // centre that the services use still exist. Member order alone would destroy the model last,
  // because it is declared first.
  ~OriginalPreviewModesTest() override {
    onMain([&] { model.reset(); });
    manual.runUntilIdle();
  }

  // Announces only; it leaves snapshots alone. Callers set the snapshot beforehand and run this on
  // the main queue.
  void post(std::int64_t itemId, HTMLCleanViewRunStatus status, std::optional<std::string> cleanText = {},
            std::optional<std::string> error = {}) {
    center.post(quorvelHTMLCleanViewRunStateChanged,
                HTMLCleanViewRunStateChange{nullptr, itemId, status, std::move(cleanText), std::move(error)});
  }
  // A run ends as the coordinator ends it: forgotten first, then announced.
  void finishRun(std::int64_t itemId, HTMLCleanViewRunStatus status,
                 std::optional<std::string> cleanText = {}, std::optional<std::string> error = {}) {
    // requestedMode is left as it was, so a run that ends after Full was chosen still finds Full
    // requested.
    snapshots[itemId].isRunning = false;
    onMain([&] { post(itemId, status, std::move(cleanText), std::move(error)); });
    manual.runUntilIdle();
  }
  // Advances exactly the default 10 ms, so an item with a longer entry in delays has to be shown
  // by hand. The ASSERT ends only this helper on failure; the calling test goes on.
  void load(std::int64_t itemId) {
    onMain([&] { model->show(itemId, Policy::immediate); });
    clock.advance(10ms);
    manual.runUntilIdle();
    ASSERT_EQ(model->currentItemId(), itemId);
  }
  // Segment 0 is Full and 1 is Clean; nullopt stands for a control with no selection. This calls
  // the model directly, so it also reaches a segment the view has disabled.
  void choose(std::optional<int> segment) {
    onMain([&] { model->handleHTMLModeControl(segment); });
    manual.runUntilIdle();
  }
  // Both texts are the same here, so a test that must tell the stored content from the display
  // text sets htmlDisplayText again afterwards.
  void htmlItem(std::int64_t itemId) {
    OriginalItemDescriptor& d = descriptors[itemId];
    d.content = "Full text";
    d.isHTMLDerived = true;
    d.htmlDisplayText = "Full text";
  }
  // This and content() return references, so a value to be compared across a change must be copied
  // first.
  const OriginalPreviewViewState& view() const { return model->presentation().view; }
  // Valid only while a content view is shown. Where it may be absent, test view().contentView
  // instead.
  const OriginalPreviewContentView& content() const { return *view().contentView; }

  std::unique_ptr<Model> model;
  platform::NotificationCenter center;
  std::map<std::int64_t, OriginalItemDescriptor> descriptors;
  std::map<std::int64_t, std::function<OriginalLoadedContent()>> contents;
  std::map<std::int64_t, std::chrono::milliseconds> delays;
  std::map<std::int64_t, Snapshot> snapshots;
  std::map<std::int64_t, std::string> cached;
  std::vector<std::string> chosen;
  // Read each time the hint is asked for, so a test can take the key away after the model is
  // built.
  bool hasKey = false;
  int runsStarted = 0;
};

// The subtitle is trimmed, so "Notes " gives "Notes" and " \n" leaves the line empty and hidden. A
// real reason is joined to it with a bullet and keeps the button visible but disabled, even though
// canOpen is true. A blank reason counts as none, so with canOpen false the button is hidden and
// has no tooltip.
TEST_F(OriginalPreviewModesTest, InfoLineAndOpenButton) {
  struct Case {
    std::string subtitle;
    std::optional<std::string> reason;
    bool canOpen;
    std::string info;
    bool openVisible;
    bool openEnabled;
    std::optional<std::string> toolTip;
  };
  const std::string demo(kOriginalOpeningDisabledForDemo);
  const Case cases[] = {
      {"Plan", demo, true, "Plan \u2022 " + demo, true, false, demo},
      {" \n", std::nullopt, true, "", true, true, "Open in source"},
      {"", "  ", false, "", false, false, std::nullopt},
      {"Notes ", std::nullopt, false, "Notes", false, false, std::nullopt},
  };
  make();
  // Each case gets its own item, so each load is a change of item, and the id names the failing
  // case in the output.
  std::int64_t id = 1;
  for (const Case& c : cases) {
    descriptors[id].subtitle = c.subtitle;
    descriptors[id].openDisabledReason = c.reason;
    descriptors[id].canOpen = c.canOpen;
    descriptors[id].content = "text";
    load(id);
    EXPECT_EQ(view().infoText, c.info) << id;
    EXPECT_EQ(view().infoVisible, !c.info.empty()) << id;
    EXPECT_EQ(view().openButtonVisible, c.openVisible) << id;
    EXPECT_EQ(view().openButtonEnabled, c.openEnabled) << id;
    EXPECT_EQ(view().openButtonToolTip, c.toolTip) << id;
    // None of these items is HTML-derived, so the Full/Clean control stays hidden.
    EXPECT_FALSE(view().htmlMode.visible);
    ++id;
  }
}

TEST_F(OriginalPreviewModesTest, ContentViewsByKindWithTimestampsLinkedAndCopyByContent) {
  make();
  descriptors[1].content = "stored";
  descriptors[1].youTubeVideoId = "abc";
  // This text differs from the stored "stored", so the checks below prove that the view shows the
  // loaded content.
  contents[1] = [] {
    return OriginalMarkdownContent{"At [1:05] it starts", std::filesystem::path("/notes"), {}};
  };
  load(1);
  EXPECT_EQ(content().kind, Kind::markdown);
  // [1:05] is 1 * 60 + 5 = 65 seconds, which the link carries as t=65s.
  EXPECT_NE(content().text.find("t=65s"), std::string::npos) << content().text;
  EXPECT_EQ(content().baseURL, std::filesystem::path("/notes"));
  EXPECT_TRUE(view().copyButtonVisible);

  // Blank text still gets a content view, but there is nothing to copy, so the button goes.
  contents[2] = [] { return OriginalPlainTextContent{" \n"}; };
  load(2);
  EXPECT_EQ(content().kind, Kind::plainText);
  EXPECT_FALSE(view().copyButtonVisible);

  contents[3] = [] { return OriginalImageContent{"bytes", std::nullopt}; };
  load(3);
  EXPECT_EQ(content().kind, Kind::image);
  // The descriptor has no text here; the image itself is enough to offer copying.
  EXPECT_TRUE(view().copyButtonVisible);
  // Bytes the widget cannot decode.
  onMain([&] { model->contentViewUnavailable(); });
  // The placeholder replaces the content view, so content() must not be called from here until the
  // next load.
  EXPECT_EQ(model->presentation().placeholderText, Model::kUnableToLoadImage);
  EXPECT_FALSE(view().contentView);

  contents[4] = [] { return OriginalHtmlContent{std::nullopt, std::string("<p>Hi</p>"), {}}; };
  load(4);
  EXPECT_EQ(content().kind, Kind::html);
  EXPECT_NE(content().text.find("<body>\n<p>Hi</p>\n</body>\n</html>"), std::string::npos);
  // rfind with position 0 can match only at the start, so this checks that the fragment was
  // wrapped in a whole document.
  EXPECT_EQ(content().text.rfind("<!DOCTYPE html>", 0), 0u);
  // The stored text of an HTML page is what is copied; there is none.
  EXPECT_FALSE(view().copyButtonVisible);
}

TEST_F(OriginalPreviewModesTest, QuickLookPutsTheSummaryAboveTheContent) {
  make(Model::PresentationMode::quickLookCombined);
  descriptors[1].summaryText = "S";
  contents[1] = [] { return OriginalMarkdownContent{"C", std::nullopt, {}}; };
  load(1);
  EXPECT_EQ(content().kind, Kind::markdown);
  // Summary and content become one Markdown text, with a rule between the two sections.
  EXPECT_EQ(content().text, "## Summary\nS\n\n---\n\n## Content\nC");
  EXPECT_TRUE(content().isCombinedPage);

  descriptors[2].summaryText = "S";
  contents[2] = [] { return OriginalPlainTextContent{"plain"}; };
  load(2);
  // Plain text turns into Markdown here, because the headings of the combined page need it.
  EXPECT_EQ(content().kind, Kind::markdown);
  EXPECT_EQ(content().text, "## Summary\nS\n\n---\n\n## Content\nplain");

  descriptors[3].summaryText = "S";
  contents[3] = [] { return OriginalImageContent{"bytes", std::nullopt}; };
  load(3);
  EXPECT_EQ(content().kind, Kind::image);
  // An image cannot be merged into a Markdown text, so the summary travels in its own field and
  // the kind stays image.
  EXPECT_EQ(content().summaryAbove, "S");

  // Without a summary, as in the sidebar.
  contents[4] = [] { return OriginalPlainTextContent{"plain"}; };
  load(4);
  EXPECT_EQ(content().kind, Kind::plainText);
  EXPECT_EQ(content().text, "plain");
  EXPECT_FALSE(content().isCombinedPage);
  EXPECT_FALSE(content().summaryAbove);
}

// The same words from a saved page and from a browser clip: the page's text is shown as it stands,
// while the clipper wrote its clip as Markdown, which is read as Markdown, in both presentations
// and after a switch to the clean text.
TEST_F(OriginalPreviewModesTest, ASavedPagesTextStaysLiteralWhileAClipsMarkdownIsRendered) {
  // Words a Markdown reading would turn into a heading, emphasis and a link.
  const std::string full = "## Pass *args* at [1:05]\n\ndef f(*args):\n    return args";
  const std::string clean = "## Pass *args*";
  // The expected text comes from the linker itself, so the test does not depend on the exact form
  // of a link.
  const auto linked = [](const std::string& text) {
    return YouTubeTimestampLinker::linkifyTimestamps(text, "abc", true);
  };
  // If linking left the text unchanged, the checks below could not tell a linked text from an
  // untouched one.
  ASSERT_NE(linked(full), full);
  // Saved pages must come first: sourceType is set for the clips and never reset, and descriptors
  // outlives each make().
  for (const bool clip : {false, true}) {
    for (const Model::PresentationMode mode :
         {Model::PresentationMode::standard, Model::PresentationMode::quickLookCombined}) {
      make(mode);
      htmlItem(1);
      if (clip) descriptors[1].sourceType = "chrome";
      // Set after htmlItem(), so the display text now differs from the stored content "Full text".
      descriptors[1].htmlDisplayText = full;
      descriptors[1].youTubeVideoId = "abc";
      descriptors[1].summaryText = "S";
      load(1);
      const bool combined = mode == Model::PresentationMode::quickLookCombined;
      SCOPED_TRACE(std::string(clip ? "clip" : "saved page") + (combined ? ", Quick Look" : ", sidebar"));
      // What the view shows for a text: a clip's Markdown linked (and in Quick Look one page under
      // its summary), a page's text as it is, beside the summary.
      const auto expectShown = [&](const std::string& text) {
        if (clip) {
          EXPECT_EQ(content().kind, Kind::markdown);
          // Timestamps are linked before the text is placed under the summary, so the summary
          // itself is not passed through the linker.
          EXPECT_EQ(content().text, combined ? combinedMarkdown("S", linked(text)) : linked(text));
          EXPECT_EQ(content().isCombinedPage, combined);
          EXPECT_FALSE(content().summaryAbove);
        } else {
          EXPECT_EQ(content().kind, Kind::pageText);
          EXPECT_EQ(content().text, text);
          EXPECT_FALSE(content().isCombinedPage);
          EXPECT_EQ(content().summaryAbove, combined ? std::optional<std::string>("S") : std::nullopt);
        }
      };
      expectShown(full);

      // The clean text takes its place in the same view, read the same way.
      cached[1] = clean;
      // An unchanged identity across both switches shows that the same view is filled again rather
      // than replaced.
      const std::uint64_t identity = content().identity;
      choose(1);
      expectShown(clean);
      EXPECT_EQ(content().identity, identity);
      choose(0);
      // Back on Full, the view shows the descriptor's stored content, not the display text it was
      // first loaded with.
      expectShown("Full text");
      EXPECT_EQ(content().identity, identity);
      // Together with the return to Full above, which leaves Full as the requested mode, this lets
      // the next combination start from the full text with nothing cached.
      cached.clear();
    }
  }
}

// A key but no cached text, so choosing Clean has to start a run.
TEST_F(OriginalPreviewModesTest, CleanWhileARunIsInFlightStartsNoSecondRun) {
  hasKey = true;
  make();
  htmlItem(1);
  load(1);
  EXPECT_TRUE(view().htmlMode.visible);
  EXPECT_EQ(view().htmlMode.selectedSegment, 0);
  choose(1);
  EXPECT_EQ(runsStarted, 1);
  // The displayed mode and the control part ways during a run: the control shows what was
  // requested, while the full text stays on screen, dimmed, until the clean text arrives.
  EXPECT_EQ(model->currentHTMLDisplayMode(), HTMLOriginalViewMode::full);
  EXPECT_EQ(view().htmlMode.selectedSegment, 1);
  EXPECT_TRUE(view().cleanOverlayVisible);
  EXPECT_EQ(model->presentation().contentOpacity, 0.45);
  EXPECT_EQ(content().text, "Full text");

  // The control is chosen again while the run goes on: the spinner stays, no second run.
  choose(1);
  // The scripted service does not count a request made during a run, so this also holds when the
  // model passes the second choice on.
  EXPECT_EQ(runsStarted, 1);
  EXPECT_EQ(view().htmlMode.selectedSegment, 1);
  EXPECT_TRUE(view().cleanOverlayVisible);

  const std::uint64_t identity = content().identity;
  finishRun(1, HTMLCleanViewRunStatus::succeeded, "Clean text");
  EXPECT_EQ(content().text, "Clean text");
  EXPECT_EQ(content().identity, identity);  // re-rendered in place
  EXPECT_EQ(model->currentHTMLDisplayMode(), HTMLOriginalViewMode::clean);
  EXPECT_FALSE(view().cleanOverlayVisible);
  EXPECT_EQ(model->presentation().contentOpacity, 1.0);
}

// Neither a key nor a cached text, so the segment is disabled. The choice is made all the same, to
// show that the model itself declines it and explains why.
TEST_F(OriginalPreviewModesTest, CleanWithoutTextOrKeyShowsTheToastAndStaysOnFull) {
  make();
  htmlItem(1);
  load(1);
  EXPECT_FALSE(view().htmlMode.cleanSegmentEnabled);
  EXPECT_EQ(view().htmlMode.cleanSegmentToolTip, "Clean view requires an OpenRouter API key");
  choose(1);
  EXPECT_EQ(runsStarted, 0);
  EXPECT_TRUE(view().toastVisible);
  EXPECT_EQ(view().toastText, "Clean view unavailable: OpenRouter API key required for Clean view.");
  EXPECT_EQ(view().htmlMode.selectedSegment, 0);
  EXPECT_EQ(content().text, "Full text");
}

TEST_F(OriginalPreviewModesTest, FailedRunsLiftTheOverlayAndReportTheirError) {
  hasKey = true;
  make();
  htmlItem(1);
  load(1);
  choose(1);
  finishRun(1, HTMLCleanViewRunStatus::failed);
  EXPECT_FALSE(view().cleanOverlayVisible);
  // The control falls back to Full although finishRun() leaves the requested mode in the snapshot
  // untouched.
  EXPECT_EQ(view().htmlMode.selectedSegment, 0);
  // A failure without an error text gets a general message behind the same prefix.
  EXPECT_EQ(view().toastText,
            "Clean view unavailable: Clean view could not read the model response: unknown failure");

  // finishRun() has cleared the running flag, so this choice can start a new run.
  choose(1);
  finishRun(1, HTMLCleanViewRunStatus::failed, std::nullopt, "This page is too large to clean.");
  EXPECT_EQ(view().toastText, "Clean view unavailable: This page is too large to clean.");
  EXPECT_EQ(content().text, "Full text");
}

TEST_F(OriginalPreviewModesTest, SuccessWhileFullIsRequestedKeepsTheCleanTextForLater) {
  hasKey = true;
  make();
  htmlItem(1);
  load(1);
  choose(1);
  // Full chosen during the run: persisted, the spinner stays until the run ends.
  choose(0);
  EXPECT_EQ(chosen, (std::vector<std::string>{"full"}));
  EXPECT_EQ(view().htmlMode.selectedSegment, 0);
  EXPECT_TRUE(view().cleanOverlayVisible);

  // A notice for another item changes nothing.
  finishRun(2, HTMLCleanViewRunStatus::succeeded, "Other");
  EXPECT_TRUE(view().cleanOverlayVisible);
  // The other item's clean text must not be kept for the item on screen.
  EXPECT_FALSE(model->currentHTMLCleanText());

  finishRun(1, HTMLCleanViewRunStatus::succeeded, "Clean text");
  // The requested mode decides what is shown: the result is stored, but the full text stays.
  EXPECT_EQ(content().text, "Full text");
  EXPECT_EQ(model->currentHTMLCleanText(), "Clean text");
  EXPECT_FALSE(view().cleanOverlayVisible);
  // With the key gone and nothing in cached, only the clean text kept from the run can enable the
  // segment. The notice that follows makes the model work out the control again.
  hasKey = false;
  onMain([&] { post(1, HTMLCleanViewRunStatus::updated); });
  manual.runUntilIdle();
  EXPECT_TRUE(view().htmlMode.cleanSegmentEnabled);

  choose(1);
  // The kept text is shown without a second run, and the choice is saved through
  // chooseCleanFromCache.
  EXPECT_EQ(runsStarted, 1);
  EXPECT_EQ(content().text, "Clean text");
  EXPECT_EQ(chosen, (std::vector<std::string>{"full", "clean"}));
  EXPECT_EQ(view().htmlMode.selectedSegment, 1);
}

// No key is set here, so the cached text alone enables the Clean segment.
TEST_F(OriginalPreviewModesTest, FullWhileFullIsShownPersistsWithoutRendering) {
  make();
  htmlItem(1);
  cached[1] = "Cached clean";
  load(1);
  EXPECT_TRUE(view().htmlMode.cleanSegmentEnabled);
  // A copy, not a reference, so the comparison below covers the whole view, its identity included.
  const OriginalPreviewContentView before = content();
  choose(0);
  EXPECT_EQ(chosen, (std::vector<std::string>{"full"}));
  EXPECT_EQ(content(), before);

  // The cached clean text is shown at once, and Full renders the stored content again.
  choose(1);
  EXPECT_EQ(content().text, "Cached clean");
  choose(0);
  EXPECT_EQ(content().text, "Full text");
  EXPECT_EQ(content().identity, before.identity);
  // Without a selection only the control is set again.
  choose(std::nullopt);
  EXPECT_EQ(view().htmlMode.selectedSegment, 0);
}

TEST_F(OriginalPreviewModesTest, BlankTextHidesCopyAndTheStaleOverlayDisablesTheControl) {
  make();
  htmlItem(1);
  // Blank but present: it still counts as clean text, so choosing Clean shows it instead of the
  // toast.
  cached[1] = " \n\t";
  load(1);
  EXPECT_TRUE(view().copyButtonVisible);
  choose(1);
  EXPECT_FALSE(view().copyButtonVisible);
  EXPECT_FALSE(view().copyButtonEnabled);

  // A slow load of another item engages the stale overlay.
  delays[2] = 500ms;
  onMain([&] { model->show(2, Policy::immediate); });
  // 200 of the 500 ms have passed, so item 1 is still on screen while item 2 loads. Its control
  // stays visible, but nothing can be operated for an item about to be replaced.
  clock.advance(200ms);
  manual.runUntilIdle();
  ASSERT_TRUE(model->isStaleOverlayEngaged());
  EXPECT_TRUE(view().htmlMode.visible);
  EXPECT_FALSE(view().htmlMode.enabled);
  EXPECT_FALSE(view().openButtonEnabled);
  EXPECT_FALSE(view().pageButtonsEnabled);
}

// Engaged and visible are separate states: the clean overlay stays engaged under the stale one,
// and the opacity is the same 0.45 as for one overlay, not dimmed twice.
TEST_F(OriginalPreviewModesTest, TheStaleOverlayHidesTheCleanOneButBothDim) {
  hasKey = true;
  make();
  htmlItem(1);
  load(1);
  choose(1);
  ASSERT_TRUE(view().cleanOverlayVisible);
  delays[2] = 500ms;
  onMain([&] { model->show(2, Policy::immediate); });
  clock.advance(200ms);
  manual.runUntilIdle();
  EXPECT_TRUE(model->presentation().staleOverlayVisible);
  EXPECT_FALSE(view().cleanOverlayVisible);
  EXPECT_TRUE(model->isCleanOverlayEngaged());
  EXPECT_EQ(model->presentation().contentOpacity, 0.45);
}

// Counted from the first toast, the second starts at 3 s and so ends at 7 s. The checks fall at 4
// s, when the first would have ended, at 6.999 s and at 7 s.
TEST_F(OriginalPreviewModesTest, ToastsLastFourSecondsAfterTheNewestAndThePlaceholderEndsThem) {
  make();
  load(1);
  onMain([&] { model->showCleanToast("first"); });
  clock.advance(3s);
  manual.runUntilIdle();
  onMain([&] { model->showCleanToast("second"); });
  EXPECT_EQ(view().toastText, "second");
  clock.advance(1s);
  manual.runUntilIdle();
  EXPECT_TRUE(view().toastVisible);
  clock.advance(2999ms);
  manual.runUntilIdle();
  EXPECT_TRUE(view().toastVisible);
  clock.advance(1ms);
  manual.runUntilIdle();
  EXPECT_FALSE(view().toastVisible);

  onMain([&] { model->showCleanToast("third"); });
  // Showing no item brings the placeholder, which ends the toast at once; loading an item again
  // does not bring it back.
  onMain([&] { model->show(std::nullopt, Policy::immediate); });
  EXPECT_FALSE(view().toastVisible);
  load(1);
  clock.advance(5s);
  manual.runUntilIdle();
  EXPECT_FALSE(view().toastVisible);
  // Another item leaves a running toast alone.
  onMain([&] { model->showCleanToast("fourth"); });
  load(2);
  EXPECT_TRUE(view().toastVisible);
  EXPECT_EQ(view().toastText, "fourth");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
