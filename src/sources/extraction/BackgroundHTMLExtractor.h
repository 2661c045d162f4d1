// Parses a saved web page away from the caller and gives its two candidate texts: everything a
// reader could see, and the text once scripts, styles, templates, graphics and form controls are
// gone. At most two parses run at once in the whole process (extractionLimiter), which bounds the
// memory when the pipeline, maintenance and the web clipper extract at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/net/Url.h"
#include "sources/extraction/AsyncLimiter.h"
#include "sources/extraction/HTMLExtractionOutput.h"

namespace quorvel {

class HtmlDocument;

class BackgroundHTMLExtractor {
 public:
  BackgroundHTMLExtractor() = delete;

  // What is removed for the full candidate.
  static constexpr std::string_view kExclusionSelector =
      "script,style,noscript,template,svg,canvas,select,option,optgroup,datalist,input";

  // The process-wide limiter of two parses; made on first use, never destroyed.
  static AsyncLimiter& extractionLimiter();

  // Waits for a slot of extractionLimiter, parses on the shared pool and frees the slot on every
  // path. The base URL is the address relative links resolve against ("about:blank" without one).
  // Callers hand UTF-8; nothing when the parser fails on the page (it ended on it or ran past its
  // limits). Throws HtmlParserUnavailable when no parser can be started. Awaitable from any
  // executor; resumes there.
  static asio::awaitable<std::optional<BackgroundHTMLExtractionCandidateSet>> extract(
      std::string html, std::optional<Url> baseURL);

 private:
  // The fuzz target's entry runs one slot's work on its own thread.
  friend std::optional<std::string> checkHtmlTextInput(std::string_view input);

  // What one slot runs, on the calling thread.
  static std::optional<BackgroundHTMLExtractionCandidateSet> extractCandidates(std::string html,
                                                                               std::string baseUri);
  // The candidates of a parsed page.
  static BackgroundHTMLExtractionCandidateSet candidatesOf(HtmlDocument& document);
  static std::optional<HtmlDocument> parseDocument(std::string html, std::string baseUri);
  static std::string extractFullText(const HtmlDocument& document);
  // The text after removing what kExclusionSelector matches, and how many elements it matched.
  static std::pair<std::string, std::int64_t> extractFullCaptureText(HtmlDocument& document);
  static std::string normalize(std::string_view text);
};

}  // namespace quorvel
