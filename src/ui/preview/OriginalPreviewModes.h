// What the original preview's widgets draw besides the placeholder and the stale overlay: the
// content view to make (or to re-render in place), the action bar's info line and buttons, the
// Full/Clean control of an HTML-derived item, the clean overlay of a running clean view and the
// toast that reports why the clean view is unavailable. The clean-view collaborators are
// functions so the program binds them to the run coordinator and the tests script them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sources/extraction/HTMLCleanViewRunCoordinator.h"
#include "sources/extraction/HTMLCleanViewService.h"
#include "ui/preview/OriginalPreviewContent.h"

namespace quorvel {

class SourcesDatabase;
namespace platform {
class UserDefaults;
}

// The sidebar's Original tab shows the content alone; the Quick Look window puts the item's
// summary above it.
enum class OriginalPreviewPresentationMode { standard, quickLookCombined };

// Empty functions stand for: no run, no recorded mode, no key, no cached clean text.
struct OriginalPreviewCleanServices {
  std::function<HTMLCleanViewRunCoordinator::Snapshot(std::int64_t itemId)> snapshot;
  std::function<HTMLOriginalViewMode(std::int64_t itemId, HTMLOriginalViewMode fallback)> requestedMode;
  std::function<void(const OriginalItemDescriptor& descriptor)> startClean;
  std::function<void(std::int64_t itemId)> chooseFull;
  std::function<void(std::int64_t itemId)> chooseCleanFromCache;
  // The saved-key setting alone.
  std::function<bool()> hasOpenRouterKeyHint;
  std::function<std::optional<std::string>(const OriginalItemDescriptor& descriptor)> cachedCleanText;
};

// Bound to the coordinator, the database its runs and modes use, and the settings (the shared
// ones when null). All three outlive the services.
OriginalPreviewCleanServices originalPreviewCleanServices(HTMLCleanViewRunCoordinator& coordinator,
                                                          SourcesDatabase& database,
                                                          platform::UserDefaults* defaults = nullptr);

// The view that shows the content. A new identity asks for a new view; the same identity with
// another text re-renders the Markdown or page text view in place (a switch between full and
// clean text).
struct OriginalPreviewContentView {
  // pageText: the text extracted from a saved page (an HTML-derived item other than a browser clip,
  // whose text the clipper wrote as Markdown), shown as the page's paragraphs and preformatted
  // blocks and never read as Markdown.
  enum class Kind { markdown, plainText, pageText, image, pdf, html };

  Kind kind = Kind::markdown;
  // Markdown or plain text (timestamps linked, the Quick Look page combined), the page text; for
  // html the page.
  std::string text;
  // Where relative links and local images of Markdown resolve.
  std::optional<std::filesystem::path> baseURL;
  // A native view (image, PDF, page) or the page text under this summary, in the Quick Look
  // presentation.
  std::optional<std::string> summaryAbove;
  // The Quick Look page of a summary and a text: the summary is model output, so the page never
  // fetches remote images.
  bool isCombinedPage = false;
  std::uint64_t identity = 0;

  bool operator==(const OriginalPreviewContentView&) const = default;
};

struct OriginalPreviewHTMLModeControl {
  static constexpr int kFullSegment = 0;
  static constexpr int kCleanSegment = 1;
  static constexpr std::string_view kFullToolTip = "Show full capture";
  static constexpr std::string_view kCleanToolTip = "Show clean view";
  static constexpr std::string_view kCleanNeedsKeyToolTip = "Clean view requires an OpenRouter API key";

  bool visible = false;
  bool enabled = false;
  int selectedSegment = kFullSegment;
  bool cleanSegmentEnabled = false;
  std::string cleanSegmentToolTip = std::string(kCleanToolTip);

  bool operator==(const OriginalPreviewHTMLModeControl&) const = default;
};

struct OriginalPreviewViewState {
  std::optional<OriginalPreviewContentView> contentView;
  std::string infoText;
  bool infoVisible = false;
  bool openButtonVisible = false;
  bool openButtonEnabled = false;
  // None: no tool tip.
  std::optional<std::string> openButtonToolTip;
  bool copyButtonVisible = false;
  bool copyButtonEnabled = false;
  OriginalPreviewHTMLModeControl htmlMode;
  // The PDF page buttons may be enabled (by page) only while this holds.
  bool pageButtonsEnabled = false;
  bool cleanOverlayVisible = false;
  std::string toastText;
  bool toastVisible = false;

  bool operator==(const OriginalPreviewViewState&) const = default;
};

// The subtitle and the reason opening is disabled, each trimmed, the non-empty ones joined by " • ".
std::string originalPreviewInfoLine(const OriginalItemDescriptor& descriptor);
// The page of the Quick Look window for a text item with a summary.
std::string combinedMarkdown(std::string_view summaryText, std::string_view contentText);
// An HTML fragment in the pane's page template.
std::string styledHTML(std::string_view fragment);
// Whether the copy button has something to copy for this content.
bool originalPreviewHasCopyableContent(const OriginalLoadedContent& content,
                                       const OriginalItemDescriptor& descriptor);

}  // namespace quorvel
