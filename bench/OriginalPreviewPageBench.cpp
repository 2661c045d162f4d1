// The original preview's pages: sanitising a 5 MB local HTML page (text, links, images, tables,
// scripts and styles to drop, attributes to strip) with its file as the base, and turning a 1 MB
// Feedbin entry stored as JSON into its sanitised page, as the load task does per item.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/net/Url.h"
#include "ui/preview/HtmlSanitizer.h"
#include "ui/preview/OriginalPreviewText.h"

namespace quorvel {
namespace {

// Builds two large inputs in memory and times how they become sanitised pages. The local page goes
// straight to HtmlSanitizer, while the stored entry first passes through parseFeedbinHTML, and
// both of its steps are timed together. Inputs are generated before the loops and left unchanged,
// so every round does the same work.
std::string localPage() {
  std::string html =
      "<!DOCTYPE html><html><head><title>Saved page</title><style>body{font:12px}</style>"
      "<script src=\"app.js\"></script></head><body>";
  int section = 0;
  while (html.size() < 5'000'000) {
    ++section;
    html += "<section class=\"s\" id=\"s" + std::to_string(section) + "\"><h2 style=\"color:red\">Section " +
            std::to_string(section) + "</h2>";
    for (int i = 0; i < 6; ++i) {
      html +=
          "<p data-x=\"1\" onclick=\"track()\">Paragraph of a saved page with <b>bold</b>, <a href=\"https://"
          "news.example/a/" +
          std::to_string(i) +
          "\" target=\"_blank\">a link</a>, <a href=\"javascript:void(0)\">a script link</a>, &amp; entities "
          "&lt;like these&gt; and <span class=\"x\"><em>nested <code>code</code></em></span>.</p>";
    }
    html += "<img src=\"images/p" + std::to_string(section) +
            ".png\" alt=\"figure\" onerror=\"x()\"><img src=\"https://cdn.example/i.jpg\">"
            "<table><tr><td colspan=\"2\">a</td><td>b</td></tr></table><script>var x = 1;</script>"
            "<div><div><div><ul><li>one</li><li>two</li></ul></div></div></div></section>";
  }
  html += "</body></html>";
  return html;
}

// The content is plain text with line breaks, ampersands and angle brackets rather than HTML. dump
// escapes each line break as two characters, so the stored JSON is somewhat longer than the
// content.
std::string feedbinEntry() {
  std::string content;
  while (content.size() < 1'000'000) {
    content +=
        "A paragraph of a starred article, long enough to be worth reading, with a line break\n"
        "inside it and an ampersand & and angle <brackets> written as plain text.\n\n";
  }
  return nlohmann::json{{"content", content}, {"lead_image_url", "https://cdn.example/lead.jpg"}}.dump();
}

void BM_SanitizeLocalHtmlPage(benchmark::State& state) {
  const std::string page = localPage();
  HtmlSanitizer::Options options;
  // The page's images have relative paths; against this base, images/p1.png names a file in the
  // images folder beside page.html.
  options.baseURL = Url::parse("file:///home/u/Notes/saved/page.html");
  // Each section also has one remote image, so both kinds occur.
  options.keepsRemoteImages = true;
  for (auto _ : state) {
    std::string sanitized = HtmlSanitizer::sanitize(page, options);
    benchmark::DoNotOptimize(sanitized);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

void BM_FeedbinEntryPage(benchmark::State& state) {
  const std::string stored = feedbinEntry();
  // No base is set here, unlike for the local page.
  HtmlSanitizer::Options options;
  options.keepsRemoteImages = true;
  for (auto _ : state) {
    std::optional<std::string> page = parseFeedbinHTML(stored);
    // The parsed page is made anew in each round, so its buffer can be given away instead of
    // copied.
    std::string sanitized = HtmlSanitizer::sanitize(std::move(*page), options);
    benchmark::DoNotOptimize(sanitized);
  }
  // Counts the JSON bytes read, not the size of the page made from them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stored.size()));
}

BENCHMARK(BM_SanitizeLocalHtmlPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedbinEntryPage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
