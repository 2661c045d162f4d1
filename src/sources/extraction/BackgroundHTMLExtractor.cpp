/*
 * Parses HTML on the global queue's pool and derives two normalized texts from one document: the
 * text as parsed, and the text left once the excluded elements are removed. The asynchronous entry
 * takes a limiter slot, runs the synchronous extraction as a job and gives the slot back on
 * success and on failure alike.
 */
#include "sources/extraction/BackgroundHTMLExtractor.h"

#include <exception>
#include <utility>
#include <vector>

#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "sources/extraction/ExtractedTextNormalization.h"
#include "sources/extraction/HtmlDocument.h"

namespace quorvel {

AsyncLimiter& BackgroundHTMLExtractor::extractionLimiter() {
  // Never destroyed: parses still finishing on pool threads at exit find it alive.
  static AsyncLimiter* limiter =
      new AsyncLimiter(2, platform::GlobalQueue::shared().executor(), "quorvel.html.extraction");
  return *limiter;
}

asio::awaitable<std::optional<BackgroundHTMLExtractionCandidateSet>> BackgroundHTMLExtractor::extract(
    std::string html, std::optional<Url> baseURL) {
  std::string baseUri = baseURL ? baseURL->absoluteString() : std::string("about:blank");
  AsyncLimiter& limiter = extractionLimiter();
  // Acquired outside the try block: if this throws, no slot is held and none may be released.
  co_await limiter.acquire();
  std::optional<BackgroundHTMLExtractionCandidateSet> candidates;
  try {
    auto work = [html = std::move(html), baseUri = std::move(baseUri)]() mutable {
      return extractCandidates(std::move(html), std::move(baseUri));
    };
    auto job = platform::runOn(platform::GlobalQueue::shared().executor(), std::move(work));
    candidates = co_await std::move(job);
  } catch (...) {
    // Without this release each failed job would keep its slot, and after two of them later
    // extractions would wait forever.
    limiter.release();
    throw;
  }
  limiter.release();
  co_return candidates;
}

std::optional<BackgroundHTMLExtractionCandidateSet> BackgroundHTMLExtractor::extractCandidates(
    std::string html, std::string baseUri) {
  std::optional<HtmlDocument> document = parseDocument(std::move(html), std::move(baseUri));
  // Nothing means that parsing gave no document; a parsed page without text still gives a
  // candidate set.
  if (!document) return std::nullopt;
  return candidatesOf(*document);
}

BackgroundHTMLExtractionCandidateSet BackgroundHTMLExtractor::candidatesOf(HtmlDocument& document) {
  BackgroundHTMLExtractionCandidateSet candidates;
  // Taken before anything is removed.
  candidates.visibleCandidate = extractFullText(document);
  // This call changes the document, so nothing after it can read the page as it was parsed.
  auto [fullText, excluded] = extractFullCaptureText(document);
  candidates.fullCandidate = std::move(fullText);
  candidates.excludedNodeCount = excluded;
  candidates.engineVersion = kHTMLExtractionEngineVersion;
  return candidates;
}

std::optional<HtmlDocument> BackgroundHTMLExtractor::parseDocument(std::string html, std::string baseUri) {
  return HtmlDocument::parse(std::move(html), std::move(baseUri));
}

std::string BackgroundHTMLExtractor::extractFullText(const HtmlDocument& document) {
  const std::optional<HtmlDocument::Element> body = document.body();
  std::string text = body ? document.text(*body) : std::string();
  // A page whose body holds no text (a title only) still gives what it has.
  if (text.empty()) text = document.documentText();
  return normalize(text);
}

std::pair<std::string, std::int64_t> BackgroundHTMLExtractor::extractFullCaptureText(HtmlDocument& document) {
  const std::vector<HtmlDocument::Element> matched = document.select(kExclusionSelector);
  // The matches are collected before the first removal, and the returned count is the number of
  // matches.
  for (const HtmlDocument::Element& element : matched) document.remove(element);
  return {extractFullText(document), static_cast<std::int64_t>(matched.size())};
}

std::string BackgroundHTMLExtractor::normalize(std::string_view text) { return normalizeExtractedText(text); }

}  // namespace quorvel
