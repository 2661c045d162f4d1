// Cost of turning hostile HTML mail bodies into text (the transfer and charset decoding, the HTML
// steps and the line cleanup, as the Mail message reader runs them), with the floor beside each:
// one pass over the same bytes that finds every "<" and copies them, the least any reading costs.
// The bodies, built here: 1,000 unclosed "<script>" tags, 100,000 "<" with no ">", and a 239 KB
// newsletter of stories in table rows whose one "<style>" is never closed, and the same newsletter
// with its style closed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sources/mail/MailMessageParser.h"

namespace quorvel {
namespace {

enum class Body { unclosedScripts, openingBrackets, newsletterUnclosedStyle, newsletterClosedStyle };

constexpr std::size_t kNewsletterBytes = 239'000;

std::string newsletter(bool styleClosed) {
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>The Weekly</title><style type=\"text/css\">"
      "body { margin: 0; padding: 0; background: #f4f4f4; } .story h2 { font: 600 20px/1.3 Georgia, serif; }"
      " .button { color: #ffffff; background: #0b6; border-radius: 4px; } @media (max-width: 600px) {"
      " .story { width: 100% !important; } }";
  if (styleClosed) html += "</style>";
  html += "</head><body><table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" role=\"presentation\">";
  for (int story = 0; html.size() < kNewsletterBytes - 400; ++story) {
    const std::string n = std::to_string(story);
    html += "<tr><td class=\"story\" style=\"padding: 16px 24px;\"><a href=\"https://news.example.com/s/" +
            n + "?utm_source=mail&amp;utm_medium=weekly\"><img src=\"https://cdn.example.com/i/" + n +
            ".jpg\" width=\"600\" height=\"300\" alt=\"\" border=\"0\"></a><h2>Story " + n +
            ": the council votes on the new bridge</h2><p>Residents spoke for two hours before the vote; "
            "<b>the plan passed</b> with one abstention. <span class=\"muted\">Read the full report</span> "
            "and the <a href=\"https://news.example.com/m/" +
            n + "\">minutes</a>.</p><p class=\"button\"><a href=\"https://news.example.com/r/" + n +
            "\">Read more</a></p></td></tr>";
  }
  html +=
      "<tr><td><p>You receive this because you subscribed. <a href=\"https://news.example.com/u\">"
      "Unsubscribe</a> | <a href=\"https://news.example.com/p\">Manage preferences</a></p></td></tr>"
      "</table></body></html>";
  return html;
}

const std::string& body(Body kind) {
  static const std::vector<std::string> bodies = [] {
    std::string scripts;
    for (int i = 0; i < 1000; ++i) scripts += "<script>";
    return std::vector<std::string>{scripts, std::string(100'000, '<'), newsletter(false), newsletter(true)};
  }();
  return bodies[static_cast<std::size_t>(kind)];
}

void BM_ReadHtmlBody(benchmark::State& state, Body kind) {
  const std::string& html = body(kind);
  for (auto _ : state) {
    std::string text =
        MailMessageParser::extractBody(html, "text/html; charset=utf-8", std::nullopt, "utf-8", std::nullopt);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
  state.counters["bodyBytes"] = static_cast<double>(html.size());
}

// Every "<" found with memchr and the bytes copied: one pass, nothing decided.
void BM_OnePassFloor(benchmark::State& state, Body kind) {
  const std::string& html = body(kind);
  for (auto _ : state) {
    std::size_t brackets = 0;
    for (const char* at = html.data();
         (at = static_cast<const char*>(std::memchr(at, '<', html.data() + html.size() - at))) != nullptr;
         ++at)
      ++brackets;
    std::string copy(html);
    benchmark::DoNotOptimize(brackets);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

#define QUORVEL_MAIL_HTML_BODY(kind)                                                                  \
  BENCHMARK_CAPTURE(BM_ReadHtmlBody, kind, Body::kind)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_CAPTURE(BM_OnePassFloor, kind, Body::kind)->Unit(benchmark::kMillisecond)->UseRealTime()

QUORVEL_MAIL_HTML_BODY(unclosedScripts);
QUORVEL_MAIL_HTML_BODY(openingBrackets);
QUORVEL_MAIL_HTML_BODY(newsletterUnclosedStyle);
QUORVEL_MAIL_HTML_BODY(newsletterClosedStyle);

}  // namespace
}  // namespace quorvel
