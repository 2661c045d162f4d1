// Markdown pages: building the page for a 10 KB summary with 40 citations and for a 1 MB clipped
// article, and handing each page to a QTextDocument (offscreen), as the view does per render.
#include <benchmark/benchmark.h>

#include <QTextDocument>

#include <string>

#include "BenchGuiApplication.h"
#include "ui/markdown/MarkdownPageBuilder.h"

namespace quorvel {
namespace {

// Generates two Markdown texts and times two separate stages on each of them. buildPage measures
// the step from Markdown to HTML, while setHtml builds the HTML once before its loop and measures
// only what QTextDocument does with it. The texts are made before timing starts, and the
// temporaries passed by the BM_ functions live until the whole call returns.
std::string summaryText() {
  std::string text = "## Summary\n\n";
  int citation = 0;
  while (text.size() < 10 * 1024) {
    text +=
        "The meeting notes describe **the plan** for the next quarter and the open questions about "
        "budgets, hiring and `tooling`";
    if (citation < 40) {
      text += " [" + std::to_string(citation + 1) + "](quorvel-chat-citation://citation/" +
              std::to_string(1000 + citation) + "?source=https%3A%2F%2Fa.example%2Fp" +
              std::to_string(citation) + ")";
      ++citation;
    }
    text += ".\n\n- a point with a [link](https://b.example/x)\n- another point\n\n";
  }
  return text;
}

// The size is tested once per section, so the text ends with a whole section and passes 1,000,000
// bytes by less than one. Angle brackets and ampersands stand both in prose and in a code fence,
// so both need escaping.
std::string articleText() {
  std::string text;
  int section = 0;
  while (text.size() < 1'000'000) {
    text += "# Section " + std::to_string(++section) + "\n\n";
    for (int i = 0; i < 8; ++i) {
      text += "Paragraph text of a clipped article, with *emphasis*, a [reference](https://news.example/a/" +
              std::to_string(i) + ") and some <angle> brackets & ampersands that must be escaped.\n\n";
    }
    text += "| a | b |\n|---|---|\n| 1 | 2 |\n\n```\ncode <block>\n```\n\n";
  }
  return text;
}

void buildPage(benchmark::State& state, const std::string& text) {
  const MarkdownPageBuilder builder;
  for (auto _ : state) {
    std::string html = builder.html(MarkdownContent::markdown(text), std::nullopt, std::nullopt, false);
    benchmark::DoNotOptimize(html);
  }
  // Throughput counts the Markdown read, not the HTML produced.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void setHtml(benchmark::State& state, const std::string& text) {
  // Text layout in Qt needs a GUI application for its fonts, so this comes before the first
  // document.
  bench::ensureGuiApplication();
  const QString html = QString::fromStdString(
      MarkdownPageBuilder().html(MarkdownContent::markdown(text), std::nullopt, std::nullopt, false));
  for (auto _ : state) {
    // A new document per round, so its construction and destruction are timed along with setHtml.
    QTextDocument document;
    document.setHtml(html);
    benchmark::DoNotOptimize(document.blockCount());
  }
}

void BM_BuildSummaryPage(benchmark::State& state) { buildPage(state, summaryText()); }
void BM_BuildArticlePage(benchmark::State& state) { buildPage(state, articleText()); }
void BM_SetHtmlSummaryPage(benchmark::State& state) { setHtml(state, summaryText()); }
void BM_SetHtmlArticlePage(benchmark::State& state) { setHtml(state, articleText()); }

BENCHMARK(BM_BuildSummaryPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildArticlePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetHtmlSummaryPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetHtmlArticlePage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
