// The view-facing half of the original preview model: what a freshly loaded item puts on the
// action bar and in the content area, the Full/Clean control and its action, the clean run's
// notices, the clean overlay and the toast.
#include "ui/preview/OriginalPreviewModes.h"

#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/net/YouTubeTimestampLinker.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"
#include "sources/extraction/HTMLCleanViewLabeler.h"
#include "ui/preview/OriginalPreviewModel.h"

namespace quorvel {

namespace {

constexpr std::string_view kOriginalPreviewOpenToolTip = "Open in source";

bool isBlankOriginalPreviewText(std::string_view text) { return trimmedView(text).empty(); }

// The result is a view into the descriptor's string and must not outlive it. A reason made only of
// whitespace comes out empty and counts as no reason.
std::string_view originalPreviewOpenDisabledReason(const OriginalItemDescriptor& descriptor) {
  return descriptor.openDisabledReason ? trimmedView(*descriptor.openDisabledReason) : std::string_view{};
}

// Only an item with a video id has its timestamps linked; other text comes back unchanged.
std::string originalPreviewLinkedText(std::string text, const OriginalItemDescriptor& descriptor) {
  if (!descriptor.youTubeVideoId) return text;
  return YouTubeTimestampLinker::linkifyTimestamps(text, *descriptor.youTubeVideoId, true);
}

constexpr std::string_view kBrowserClipsSourceType = "chrome";

// Text extracted from a saved page shows the page's words as they stand: an asterisk in them is an
// asterisk. A browser clip's text is no such extraction: the clipper wrote the article as Markdown
// (its headings, links and lists), so it is read as Markdown, in full and clean alike.
bool showsPageText(const OriginalItemDescriptor& descriptor) {
  return descriptor.isHTMLDerived && descriptor.sourceType != kBrowserClipsSourceType;
}

}  // namespace

// The lambdas hold references to the coordinator and the database and a copy of the defaults
// pointer, so copying the returned struct shares these objects. The cached clean text is looked up
// from the descriptor's content, metadata and hash alone, without the coordinator.
OriginalPreviewCleanServices originalPreviewCleanServices(HTMLCleanViewRunCoordinator& coordinator,
                                                          SourcesDatabase& database,
                                                          platform::UserDefaults* defaults) {
  OriginalPreviewCleanServices services;
  services.snapshot = [&coordinator](std::int64_t itemId) { return coordinator.snapshot(itemId); };
  services.requestedMode = [&coordinator](std::int64_t itemId, HTMLOriginalViewMode fallback) {
    return coordinator.requestedMode(itemId, fallback);
  };
  services.startClean = [&coordinator, &database](const OriginalItemDescriptor& descriptor) {
    coordinator.startClean(descriptor.itemId, descriptor.content, descriptor.metadata, descriptor.contentHash,
                           database);
  };
  services.chooseFull = [&coordinator, &database](std::int64_t itemId) {
    coordinator.chooseFull(itemId, database);
  };
  services.chooseCleanFromCache = [&coordinator, &database](std::int64_t itemId) {
    coordinator.chooseCleanFromCache(itemId, database);
  };
  services.hasOpenRouterKeyHint = [defaults] { return HTMLCleanViewService::hasOpenRouterKeyHint(defaults); };
  services.cachedCleanText = [](const OriginalItemDescriptor& descriptor) {
    return HTMLCleanViewService::cachedCleanText(descriptor.content, descriptor.metadata,
                                                 descriptor.contentHash);
  };
  return services;
}

std::string originalPreviewInfoLine(const OriginalItemDescriptor& descriptor) {
  const std::string_view subtitle = trimmedView(descriptor.subtitle);
  const std::string_view reason = originalPreviewOpenDisabledReason(descriptor);
  std::string line(subtitle);
  if (!reason.empty()) {
    if (!line.empty()) line += " \u2022 ";
    line += reason;
  }
  return line;
}

std::string combinedMarkdown(std::string_view summaryText, std::string_view contentText) {
  std::string page = "## Summary\n";
  page += summaryText;
  // The blank line before the dashes matters: in Markdown, dashes directly under a line of text
  // would turn the summary's last line into a heading instead of drawing a rule.
  page += "\n\n---\n\n## Content\n";
  page += contentText;
  return page;
}

// The fragment is inserted as it is, so it has to be markup already; a bare "<" in plain text
// would be read as the start of a tag.
std::string styledHTML(std::string_view fragment) {
  // Colours come from the view's palette; the sheet only sets the layout.
  static constexpr std::string_view kPrefix =
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<style>\n"
      ":root { color-scheme: light dark; }\n"
      "body { margin: 0; padding: 12px; font-family: system-ui, \"Helvetica Neue\", Helvetica, Arial, "
      "sans-serif; font-size: 13px; line-height: 1.45; }\n"
      "a { text-decoration: underline; }\n"
      "img { max-width: 100%; height: auto; }\n"
      "blockquote { border-left: 3px solid; padding-left: 8px; }\n"
      "</style>\n</head>\n<body>\n";
  std::string page(kPrefix);
  page += fragment;
  page += "\n</body>\n</html>";
  return page;
}

bool originalPreviewHasCopyableContent(const OriginalLoadedContent& content,
                                       const OriginalItemDescriptor& descriptor) {
  if (const auto* markdown = std::get_if<OriginalMarkdownContent>(&content))
    return !isBlankOriginalPreviewText(markdown->text);
  if (const auto* plain = std::get_if<OriginalPlainTextContent>(&content))
    return !isBlankOriginalPreviewText(plain->text);
  // An HTML page is judged by the descriptor's content, not by the page string it was loaded with,
  // so a page that draws something can still have nothing to copy.
  if (std::holds_alternative<OriginalHtmlContent>(content))
    return !isBlankOriginalPreviewText(descriptor.content);
  // Images and PDFs can always copy their bytes.
  return true;
}

// Needs both currentItemDescriptor_ and shownContent_ to be set, as they are dereferenced
// unchecked. The mode, clean text and cache flag are filled in before configureHTMLModeControl
// reads them, and makeContentView comes last because it recomputes the enabled states once a
// content view exists.
void OriginalPreviewModel::applyViewState() {
  const OriginalItemDescriptor& descriptor = *currentItemDescriptor_;
  OriginalPreviewViewState& view = presentation_.view;
  view.infoText = originalPreviewInfoLine(descriptor);
  view.infoVisible = !view.infoText.empty();

  const std::string reason(originalPreviewOpenDisabledReason(descriptor));
  // A reason overrides canOpen: the button is shown but disabled, so that its tool tip can say
  // why. Without a reason, an item that cannot be opened has no button at all.
  if (!reason.empty()) {
    view.openButtonVisible = true;
    displayedOpenButtonEnabled_ = false;
    view.openButtonToolTip = reason;
  } else {
    view.openButtonVisible = descriptor.canOpen;
    displayedOpenButtonEnabled_ = descriptor.canOpen;
    view.openButtonToolTip =
        descriptor.canOpen ? std::optional<std::string>(kOriginalPreviewOpenToolTip) : std::nullopt;
  }

  currentHTMLDisplayMode_ = descriptor.htmlDisplayMode;
  // Cleared first, so that an item not derived from HTML never keeps the clean text of the item
  // before it.
  currentHTMLCleanText_.reset();
  if (descriptor.isHTMLDerived && services_.clean.cachedCleanText)
    currentHTMLCleanText_ = services_.clean.cachedCleanText(descriptor);
  currentHTMLHasValidCleanCache_ = descriptor.hasValidHTMLCleanCache;

  view.copyButtonVisible = originalPreviewHasCopyableContent(*shownContent_, descriptor);
  // The displayed flags record what the item itself allows; updateDisplayedActionControls combines
  // them with the stale overlay to get the enabled states the view sees.
  displayedCopyButtonEnabled_ = view.copyButtonVisible;

  configureHTMLModeControl();
  makeContentView();
}

void OriginalPreviewModel::makeContentView() {
  const OriginalItemDescriptor& descriptor = *currentItemDescriptor_;
  OriginalPreviewContentView view;
  // Each call takes the next identity, so a load gets a new view even when the kind is the same as
  // before, unlike the in-place update in renderHTMLText.
  view.identity = ++contentViewIdentity_;
  // The Quick Look presentation alone is not enough: an item without a summary is shown just as in
  // the sidebar.
  const bool combined =
      services_.presentationMode == PresentationMode::quickLookCombined && descriptor.summaryText.has_value();
  std::visit(
      [&](const auto& content) {
        using Kind = OriginalPreviewContentView::Kind;
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, OriginalMarkdownContent>) {
          if (showsPageText(descriptor)) {
            view.kind = Kind::pageText;
            view.text = content.text;
            // The summary stays in its own field here, because joining the two with
            // combinedMarkdown would have the page's words read as Markdown.
            if (combined) view.summaryAbove = *descriptor.summaryText;
            return;
          }
          view.kind = Kind::markdown;
          // Timestamps are linked in the content before the summary is joined to it, so the
          // summary's own timestamps stay plain.
          view.text = originalPreviewLinkedText(content.text, descriptor);
          if (combined) view.text = combinedMarkdown(*descriptor.summaryText, view.text);
          view.isCombinedPage = combined;
          view.baseURL = content.baseURL;
        } else if constexpr (std::is_same_v<T, OriginalPlainTextContent>) {
          // The Quick Look page reads plain text as Markdown under its summary.
          view.kind = combined ? Kind::markdown : Kind::plainText;
          view.text = combined ? combinedMarkdown(*descriptor.summaryText, content.text) : content.text;
          view.isCombinedPage = combined;
        } else {
          // Images and PDFs only set their kind, leaving text empty; the Quick Look summary goes
          // above these native views, since it cannot be merged into them.
          if constexpr (std::is_same_v<T, OriginalImageContent>) {
            view.kind = Kind::image;
          } else if constexpr (std::is_same_v<T, OriginalPdfContent>) {
            view.kind = Kind::pdf;
          } else {
            // A page without a string stays empty: local files are never loaded as they are.
            view.kind = Kind::html;
            if (content.htmlString) view.text = styledHTML(*content.htmlString);
          }
          if (combined) view.summaryAbove = *descriptor.summaryText;
        }
      },
      *shownContent_);
  presentation_.view.contentView = std::move(view);
  // The page buttons and the clean overlay depend on whether a content view is present, so they
  // are recomputed after it is stored.
  updateDisplayedActionControls();
}

// Turns a failed image or PDF view into a placeholder. With other kinds of content, or with none
// shown, the call does nothing.
void OriginalPreviewModel::contentViewUnavailable() {
  if (!shownContent_) return;
  if (std::holds_alternative<OriginalImageContent>(*shownContent_))
    showPlaceholder(kUnableToLoadImage);
  else if (std::holds_alternative<OriginalPdfContent>(*shownContent_))
    showPlaceholder(kUnableToLoadPDF);
}

// Returns the view-facing state to its defaults without publishing, which is left to the caller.
// The toast's timer is cancelled first, so it cannot act later on the state of the next item. The
// content opacity lies outside the view struct and is not touched here.
void OriginalPreviewModel::resetViewState() {
  if (cleanToastTask_) cleanToastTask_->cancel();
  cleanToastTask_.reset();
  presentation_.view = OriginalPreviewViewState{};
  currentHTMLDisplayMode_ = HTMLOriginalViewMode::full;
  currentHTMLCleanText_.reset();
  currentHTMLHasValidCleanCache_ = false;
  isCleanOverlayEngaged_ = false;
  displayedCopyButtonEnabled_ = false;
  displayedHTMLModeControlEnabled_ = false;
  displayedOpenButtonEnabled_ = false;
}

// Derives the enabled states, the clean overlay and the opacity from the stale flag, the clean
// flag, the displayed flags and the presence of a content view. It has to run after any of these
// change, or the view keeps the old result.
void OriginalPreviewModel::updateDisplayedActionControls() {
  OriginalPreviewViewState& view = presentation_.view;
  const bool stale = isStaleOverlayEngaged_;
  view.copyButtonEnabled = !stale && displayedCopyButtonEnabled_;
  view.htmlMode.enabled = !stale && displayedHTMLModeControlEnabled_;
  view.openButtonEnabled = !stale && displayedOpenButtonEnabled_;
  view.pageButtonsEnabled = !stale && view.contentView.has_value();
  // The stale overlay wins over the clean one; either dims the content.
  view.cleanOverlayVisible = isCleanOverlayEngaged_ && !stale && view.contentView.has_value();
  presentation_.contentOpacity = stale || isCleanOverlayEngaged_ ? kStaleContentOpacity : 1.0;
}

void OriginalPreviewModel::setCleanOverlayEngaged(bool engaged) {
  isCleanOverlayEngaged_ = engaged;
  updateDisplayedActionControls();
}

// Rebuilds the whole control from the descriptor, the display mode and the coordinator's snapshot,
// so it can be called repeatedly. Both paths end in setCleanOverlayEngaged, which also carries the
// enabled flag set here into the control.
void OriginalPreviewModel::configureHTMLModeControl() {
  OriginalPreviewHTMLModeControl& control = presentation_.view.htmlMode;
  if (!currentItemDescriptor_ || !currentItemDescriptor_->isHTMLDerived) {
    control.visible = false;
    displayedHTMLModeControlEnabled_ = false;
    setCleanOverlayEngaged(false);
    return;
  }
  const std::int64_t itemId = currentItemDescriptor_->itemId;
  const HTMLCleanViewRunCoordinator::Snapshot snapshot =
      services_.clean.snapshot ? services_.clean.snapshot(itemId) : HTMLCleanViewRunCoordinator::Snapshot{};
  const bool hasKey = services_.clean.hasOpenRouterKeyHint && services_.clean.hasOpenRouterKeyHint();
  control.visible = true;
  // A running clean request selects Clean although the full text is still displayed. Right after a
  // run starts, the display mode is full, the selected segment is 1 and the overlay is engaged.
  const bool showsClean = (snapshot.isRunning && snapshot.requestedMode == HTMLOriginalViewMode::clean) ||
                          currentHTMLDisplayMode_ == HTMLOriginalViewMode::clean;
  control.selectedSegment = showsClean ? OriginalPreviewHTMLModeControl::kCleanSegment
                                       : OriginalPreviewHTMLModeControl::kFullSegment;
  // A key is only one way to make Clean available: text already shown, cached or being produced
  // keeps the segment enabled without one.
  const bool cleanAvailable = currentHTMLDisplayMode_ == HTMLOriginalViewMode::clean ||
                              currentHTMLHasValidCleanCache_ || currentHTMLCleanText_.has_value() || hasKey ||
                              snapshot.isRunning;
  // The control as a whole stays enabled even when Clean is not available; cleanSegmentEnabled
  // alone blocks that segment, so Full can still be chosen.
  displayedHTMLModeControlEnabled_ = true;
  control.cleanSegmentEnabled = cleanAvailable;
  control.cleanSegmentToolTip =
      std::string(cleanAvailable ? OriginalPreviewHTMLModeControl::kCleanToolTip
                                 : OriginalPreviewHTMLModeControl::kCleanNeedsKeyToolTip);
  setCleanOverlayEngaged(snapshot.isRunning);
}

// Handles a press on the control. An empty or unknown segment changes no text and only sets the
// control back to the actual state. Presses are ignored while the descriptor belongs to another
// item than the current one.
void OriginalPreviewModel::handleHTMLModeControl(std::optional<int> selectedSegment) {
  if (!currentItemDescriptor_ || !currentItemDescriptor_->isHTMLDerived ||
      currentItemDescriptor_->itemId != currentItemId_)
    return;
  // A copy, so the id and content used after the service calls are still those of the item that
  // was pressed.
  const OriginalItemDescriptor descriptor = *currentItemDescriptor_;
  const std::int64_t itemId = descriptor.itemId;
  const auto chooseCleanFromCache = [this, itemId] {
    if (services_.clean.chooseCleanFromCache) services_.clean.chooseCleanFromCache(itemId);
  };
  if (selectedSegment == OriginalPreviewHTMLModeControl::kCleanSegment) {
    if (currentHTMLDisplayMode_ == HTMLOriginalViewMode::clean) {
      chooseCleanFromCache();
      configureHTMLModeControl();
    } else {
      // Clean text is sought from the cheapest source on: the text held by the model, then the
      // cache, then a new run if a key is hinted at, and otherwise a toast that explains the lack.
      std::optional<std::string> cleanText = currentHTMLCleanText_;
      if (!cleanText && services_.clean.cachedCleanText)
        cleanText = services_.clean.cachedCleanText(descriptor);
      if (cleanText) {
        // Stored before the text is moved into renderHTMLText, so that going to Full and back
        // needs no second lookup.
        currentHTMLCleanText_ = cleanText;
        currentHTMLHasValidCleanCache_ = true;
        chooseCleanFromCache();
        renderHTMLText(std::move(*cleanText), HTMLOriginalViewMode::clean);
      } else if (services_.clean.hasOpenRouterKeyHint && services_.clean.hasOpenRouterKeyHint()) {
        if (services_.clean.startClean) services_.clean.startClean(descriptor);
        // The full text stays under the clean overlay until the run reports.
        currentHTMLDisplayMode_ = HTMLOriginalViewMode::full;
        configureHTMLModeControl();
      } else {
        presentCleanViewError(HTMLCleanViewError::missingOpenRouterKey());
        // The press may have moved the selection to Clean in the widget; rebuilding the control
        // puts it back on the text that is really shown.
        configureHTMLModeControl();
      }
    }
  } else if (selectedSegment == OriginalPreviewHTMLModeControl::kFullSegment) {
    // Called even when the full text is already displayed, because a clean run may be in progress
    // over it; when that run succeeds, the requested mode decides which text is shown.
    if (services_.clean.chooseFull) services_.clean.chooseFull(itemId);
    if (currentHTMLDisplayMode_ != HTMLOriginalViewMode::full)
      renderHTMLText(descriptor.content, HTMLOriginalViewMode::full);
    else
      configureHTMLModeControl();
  } else {
    configureHTMLModeControl();
  }
  publish();
}

// Shows the given full or clean text without publishing; the callers publish once their other
// changes are made. It needs a current descriptor, which is dereferenced unchecked.
void OriginalPreviewModel::renderHTMLText(std::string text, HTMLOriginalViewMode mode) {
  currentHTMLDisplayMode_ = mode;
  OriginalPreviewViewState& view = presentation_.view;
  // The copy button follows the text now shown, so a blank clean text hides it and a switch back
  // to a full text with content shows it again.
  view.copyButtonVisible = !isBlankOriginalPreviewText(text);
  displayedCopyButtonEnabled_ = view.copyButtonVisible;
  const OriginalItemDescriptor& descriptor = *currentItemDescriptor_;
  const OriginalPreviewContentView::Kind kind = showsPageText(descriptor)
                                                    ? OriginalPreviewContentView::Kind::pageText
                                                    : OriginalPreviewContentView::Kind::markdown;
  if (kind == OriginalPreviewContentView::Kind::markdown)
    text = originalPreviewLinkedText(std::move(text), descriptor);
  // With the same kind, the identity is kept and the view re-renders in place; another kind needs
  // a new view and so a new identity.
  if (view.contentView && view.contentView->kind == kind) {
    // The same page, rendered again in place, under the same summary.
    OriginalPreviewContentView& shown = *view.contentView;
    // The summary can be dereferenced here because makeContentView marks a page as combined only
    // when the descriptor has one. It is joined again each time, since text holds the whole page
    // and not just the content.
    shown.text = shown.isCombinedPage ? combinedMarkdown(*descriptor.summaryText, text) : std::move(text);
    shown.baseURL.reset();
  } else {
    OriginalPreviewContentView fresh;
    fresh.kind = kind;
    fresh.text = std::move(text);
    fresh.identity = ++contentViewIdentity_;
    view.contentView = std::move(fresh);
  }
  dismissStaleOverlay();
  configureHTMLModeControl();
}

// Runs go on after the preview has moved to another item, so a report for an item that is not the
// current one is dropped without publishing.
void OriginalPreviewModel::handleHTMLCleanViewRunStateChanged(const HTMLCleanViewRunStateChange& change) {
  if (!currentItemDescriptor_ || currentItemId_ != change.itemId ||
      currentItemDescriptor_->itemId != change.itemId)
    return;
  switch (change.status) {
    case HTMLCleanViewRunStatus::succeeded:
      if (change.cleanText) {
        // Kept whichever mode is requested: a user who went back to Full during the run can then
        // switch to Clean without starting another.
        currentHTMLCleanText_ = change.cleanText;
        currentHTMLHasValidCleanCache_ = true;
        const HTMLOriginalViewMode requested =
            services_.clean.requestedMode
                ? services_.clean.requestedMode(change.itemId, currentHTMLDisplayMode_)
                : currentHTMLDisplayMode_;
        if (requested == HTMLOriginalViewMode::clean) {
          renderHTMLText(*change.cleanText, HTMLOriginalViewMode::clean);
        } else {
          setCleanOverlayEngaged(false);
          configureHTMLModeControl();
        }
      } else {
        configureHTMLModeControl();
      }
      break;
    case HTMLCleanViewRunStatus::failed:
      setCleanOverlayEngaged(false);
      configureHTMLModeControl();
      // The run's own description is preferred; without one, a generic error supplies the wording,
      // so a failure always raises a toast.
      if (change.errorDescription)
        showCleanToast(std::string(kCleanUnavailablePrefix) + *change.errorDescription);
      else
        presentCleanViewError(HTMLCleanViewError::malformedModelOutput("unknown failure"));
      break;
    // Other states change no text; the control is rebuilt from the snapshot, which also engages or
    // releases the clean overlay.
    default:
      configureHTMLModeControl();
      break;
  }
  publish();
}

void OriginalPreviewModel::presentCleanViewError(const std::exception& error) {
  showCleanToast(std::string(kCleanUnavailablePrefix) + error.what());
}

void OriginalPreviewModel::showCleanToast(std::string message) {
  // Without this, the earlier toast's timer would run out during the new message and hide it too
  // soon.
  if (cleanToastTask_) cleanToastTask_->cancel();
  cleanToastTask_.reset();
  presentation_.view.toastText = std::move(message);
  presentation_.view.toastVisible = true;
  cleanToastTask_ =
      platform::coSpawn(services_.mainQueue.executor(), cleanToastTimer(liveness_, services_.clock));
  publish();
}

// Works from the liveness token instead of the model, which may be gone when the sleep ends. The
// clock is held by reference and has to outlive the timer.
asio::awaitable<void> OriginalPreviewModel::cleanToastTimer(Liveness liveness, platform::Clock& clock) {
  // Stops asio from throwing at the next co_await after a cancellation, so that it reaches the
  // explicit check below instead of leaving the coroutine as an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_await clock.sleep(kCleanToastDuration);
  } catch (const std::system_error&) {
    co_return;  // a newer toast or the placeholder
  }
  // A cancellation can arrive when the sleep has already finished. Going on would hide the newer
  // toast and drop the handle of its timer.
  if (co_await platform::isCancelled()) co_return;
  OriginalPreviewModel* self = platform::aliveObject(liveness);
  if (self == nullptr) co_return;
  self->presentation_.view.toastVisible = false;
  self->cleanToastTask_.reset();
  self->publish();
}

}  // namespace quorvel
