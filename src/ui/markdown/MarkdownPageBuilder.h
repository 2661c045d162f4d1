// Builds the one HTML document a Markdown view shows, for Qt's rich text: Markdown parsed by
// cmark-gfm (tables, strikethrough, autolinks, task lists) and written by our own walk of the tree,
// or plain text in a wrapping block, or a web page's extracted text as paragraphs and preformatted
// blocks (never parsed as Markdown). The text comes from outside (items, model answers), so the
// page is made safe here, before display: angle brackets are escaped before parsing, so no tag in
// the text becomes an element; every text is escaped; links keep their address only for allowed
// schemes; local images are addressed through the view's private scheme; remote images become
// links unless the view loads them; long texts and deep nesting are cut to bounds. Qt lays out a
// long list in time quadratic in its items, and cmark-gfm reads a table row in time quadratic in its
// columns: lists are written as runs of short lists, and past the bounds on list items, table
// cells and columns the rest of the text is shown as plain text, itself cut past a bound, so a page
// of any accepted size is laid out in time linear in it and within a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/Url.h"
#include "ui/markdown/MarkdownContent.h"
#include "ui/markdown/MarkdownPalette.h"

namespace quorvel {

class MarkdownPageBuilder {
 public:
  static constexpr std::size_t kMaxTextBytes = 1'000'000;
  static constexpr int kMaxNesting = 32;
  static constexpr std::string_view kCitationTooltip = "Select in Timeline (Ctrl: Open in Source)";
  static constexpr std::string_view kTruncationNotice =
      "Preview truncated: the text is longer than 1,000,000 bytes.";
  static constexpr std::string_view kAccentLinkClass = "tessaro-accent-link";
  // Items of one list written as one list element; a longer list continues in the next.
  static constexpr std::int64_t kListItemsPerBlock = 100;
  // What a page lays out as list items and table cells; from the line where either bound is passed
  // the text is shown as it was written.
  static constexpr std::int64_t kMaxListItems = 10'000;
  static constexpr std::int64_t kMaxTableCells = 10'000;
  // A line with more "|" than this is no table the page lays out: from it on the text is plain.
  static constexpr std::size_t kMaxTableColumns = 128;
  static constexpr std::string_view kPlainRestNotice =
      "The rest is shown as plain text: it holds more list items or table cells than the preview lays "
      "out.";
  // How much of that rest is shown: Qt lays out about 200,000 plain lines a second, all at once on
  // the window's thread. The rest is cut at its last line within both bounds, with a notice.
  static constexpr std::int64_t kMaxPlainRestLines = 10'000;
  static constexpr std::size_t kMaxPlainRestBytes = 256 * 1024;
  static constexpr std::string_view kPlainRestCutNotice =
      "Preview truncated: the plain-text rest is longer than 10,000 lines or 256 KB.";

  struct Options {
    MarkdownPalette palette;
    // Only for a view that loads remote images itself; otherwise an http or https image becomes a
    // link to its address, so that showing a page never sends a request.
    bool keepsRemoteImages = false;
  };

  MarkdownPageBuilder() = default;
  explicit MarkdownPageBuilder(Options options) : options_(std::move(options)) {}

  std::string html(const MarkdownContent& content, const std::optional<Url>& baseURL,
                   const std::optional<Url>& fileAccessRoot, bool isError) const;

  // The page's style sheet in the colours of the palette.
  static std::string css(const MarkdownPalette& palette);

 private:
  Options options_;
};

}  // namespace quorvel
