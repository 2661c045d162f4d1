// Cost of the text extraction of saved files: the PDF text layer of 200 generated PDFs (5 to 30
// text pages each), and the HTML extraction of 1,000 generated pages of 20 to 300 KB, by one caller
// at a time and by 8 callers at once through the process-wide limit of two parses. Reported as
// pages per second and bytes per second (input file sizes). Then pages of 1,000, 10,000 and
// 100,000 nested elements, whose cost must grow linearly.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "ExtractionCorpus.h"
#include "sources/extraction/BackgroundHTMLExtractor.h"
#include "sources/extraction/TextExtractor.h"

namespace quorvel {
namespace {

constexpr int kPdfCount = 200;
constexpr int kPageCount = 1'000;

struct PdfCorpus {
  bench::TemporaryFolder folder;
  bench::BenchPdfs pdfs = bench::generateBenchPdfs(folder.path(), kPdfCount);
};

PdfCorpus& pdfCorpus() {
  static PdfCorpus corpus;
  return corpus;
}

struct HtmlCorpus {
  std::vector<std::string> pages = bench::generateBenchPages(kPageCount);
  std::int64_t bytes = [this] {
    std::int64_t total = 0;
    for (const std::string& page : pages) total += static_cast<std::int64_t>(page.size());
    return total;
  }();
};

HtmlCorpus& htmlCorpus() {
  static HtmlCorpus corpus;
  return corpus;
}

void BM_ExtractPDF(benchmark::State& state) {
  PdfCorpus& corpus = pdfCorpus();
  for (auto _ : state) {
    for (const std::filesystem::path& file : corpus.pdfs.files) {
      std::optional<std::string> text = TextExtractor::extractPDF(file);
      if (!text || *text == TextExtractor::kOCRPendingPlaceholder) state.SkipWithError("a PDF gave no text");
      benchmark::DoNotOptimize(text);
    }
  }
  state.counters["pages_per_second"] = benchmark::Counter(
      static_cast<double>(corpus.pdfs.pages) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["pdfs"] = kPdfCount;
  state.counters["pages"] = static_cast<double>(corpus.pdfs.pages);
  state.SetBytesProcessed(corpus.pdfs.bytes * state.iterations());
}
BENCHMARK(BM_ExtractPDF)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// callers coroutines on one thread share the pages; each extraction waits for a slot of the
// limiter and parses on the shared pool.
asio::awaitable<void> extractShare(const std::vector<std::string>& pages, std::size_t first, std::size_t step,
                                   std::int64_t& empty) {
  for (std::size_t i = first; i < pages.size(); i += step) {
    auto job = BackgroundHTMLExtractor::extract(pages[i], std::nullopt);
    const std::optional<BackgroundHTMLExtractionCandidateSet> candidates = co_await std::move(job);
    if (!candidates || !candidates->fullCandidate || candidates->fullCandidate->empty()) ++empty;
  }
}

void BM_ExtractHTML(benchmark::State& state) {
  HtmlCorpus& corpus = htmlCorpus();
  const auto callers = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    asio::io_context io;
    std::int64_t empty = 0;
    for (std::size_t caller = 0; caller < callers; ++caller) {
      asio::co_spawn(io, extractShare(corpus.pages, caller, callers, empty), asio::detached);
    }
    io.run();
    if (empty != 0) state.SkipWithError("a page gave no text");
  }
  state.counters["pages_per_second"] =
      benchmark::Counter(static_cast<double>(kPageCount) * state.iterations(), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(corpus.bytes * state.iterations());
}
BENCHMARK(BM_ExtractHTML)
    ->Arg(1)
    ->Arg(8)
    ->ArgName("callers")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A page of n elements each nested in the one before, read by the HTML extractor. Its cost grows
// linearly with n (the reported complexity): elements beyond the nesting bound are not opened.
void BM_ExtractNestedHTML(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  std::string html = "<html><body>";
  for (std::size_t i = 0; i < depth; ++i) html += "<div>";
  html += "deep <script>x()</script>text";
  for (auto _ : state) {
    asio::io_context io;
    std::optional<BackgroundHTMLExtractionCandidateSet> candidates;
    auto extraction = [&]() -> asio::awaitable<void> {
      candidates = co_await BackgroundHTMLExtractor::extract(html, std::nullopt);
    };
    asio::co_spawn(io, extraction(), asio::detached);
    io.run();
    if (!candidates || candidates->fullCandidate != "deep text")
      state.SkipWithError("the deep text was not read");
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(html.size()) * state.iterations());
}
BENCHMARK(BM_ExtractNestedHTML)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->ArgName("elements")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace quorvel
