// What a Markdown view shows and how: the text with its kind, and the five settings of one view
// (base address, the folder local images may come from, error dimming, the scroll source and the
// notice that selects a cited item). A page is built again only when one of them changes.
#pragma once

#include <optional>
#include <string>

#include "core/net/Url.h"
#include "ui/timeline/ScrollStateController.h"

namespace quorvel {

struct MarkdownContent {
  // pageText: the text extracted from a web page, never read as Markdown: a paragraph per block
  // between blank lines, and a block holding line breaks (the page's preformatted text) shown with
  // its lines and indentation.
  enum class Kind { markdown, plainText, pageText };

  Kind kind = Kind::markdown;
  std::string text;

  static MarkdownContent markdown(std::string text) { return {Kind::markdown, std::move(text)}; }
  static MarkdownContent plainText(std::string text) { return {Kind::plainText, std::move(text)}; }
  static MarkdownContent pageText(std::string text) { return {Kind::pageText, std::move(text)}; }

  bool operator==(const MarkdownContent&) const = default;
};

struct MarkdownConfiguration {
  // The base of relative links and images; without one they are dropped.
  std::optional<Url> baseURL;
  // A "file:" folder (or a file, whose folder counts) below which local images may be shown; none
  // means no local images at all.
  std::optional<Url> fileAccessRoot;
  // The text is an error message, shown dimmed.
  bool isError = false;
  ScrollStateController::Source scrollSource =
      ScrollStateController::Source::summarySidebarDeclarativeScrollView;
  // Posted with {"itemId": id} to select a cited item; none turns selection and the citation menu
  // off.
  std::optional<std::string> selectNotificationName;

  bool operator==(const MarkdownConfiguration&) const = default;
};

}  // namespace quorvel
