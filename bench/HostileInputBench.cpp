// Cost of the readers of outside input on the hostile shapes that once cost them quadratic time, at
// n, 4n and 16n so the slope shows, each beside a raw floor over the same bytes (one pass counting a
// byte): a binary property list holding one wide array; HTML whose formatting elements the parser
// reopens at every text (a few, and 500 at every paragraph, with the parser's process's peak
// memory), and one tag with many attributes; a PDF page of scattered words, PDFs of many pages and a bomb
// of nested forms beside the reader's data limit and document deadline; a browser clip file beside
// the clip bound, with the growth of this process's peak memory; model answers with runs of link
// openings that never close, many code spans among markers, and many markers to link; a text file
// read by the folder readers (its floor: read(2) over the whole file), the largest past the text
// bound; a note of one long list and one of a wide table laid out as the Original tab lays them out
// (the page built, then a QTextDocument); and the desktop search field given a query of many ORed
// terms, typed and committed. A linear reader keeps a constant multiple of its floor across the
// three sizes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <plist/plist.h>
#include <signal.h>
#include <unistd.h>

#include <QTextDocument>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchDatabase.h"
#include "BenchGuiApplication.h"
#include "TemporaryFolder.h"
#include "core/clips/ChromeClipEnvelope.h"
#include "core/net/YouTubeTimestampLinker.h"
#include "knowledge/SummaryService.h"
#include "knowledge/chat/ChatCitationMarkers.h"
#include "knowledge/chat/CitationCopyFormatter.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/WholeFile.h"
#include "search/SearchController.h"
#include "search/SemanticSearchService.h"
#include "sources/extraction/HtmlDocument.h"
#include "sources/extraction/MinimalPdf.h"
#include "sources/extraction/PdfTextProcess.h"
#include "sources/extraction/TextExtractor.h"
#include "sources/extraction/TextFileReading.h"
#include "sources/mail/PropertyList.h"
#include "support/AwaitResult.h"
#include "support/ChildProcesses.h"
#include "support/PropertyListFixtures.h"
#include "support/ScatteredWordsPdf.h"
#include "ui/markdown/MarkdownPageBuilder.h"
#include "web/chat/WebChatWire.h"

namespace quorvel {
namespace {

std::string repeatedPiece(std::string_view piece, std::int64_t times) {
  std::string text;
  text.reserve(piece.size() * static_cast<std::size_t>(times));
  for (std::int64_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The floor: one pass over the bytes.
void runFloor(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::count(bytes.begin(), bytes.end(), '<'));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// read(2) over the whole file into one buffer, keeping nothing.
void runFileReadFloor(benchmark::State& state, const std::filesystem::path& file) {
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buffer.data(), buffer.size()) > 0) benchmark::DoNotOptimize(buffer.data());
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(file)));
}

void reportBytes(benchmark::State& state, const std::string& bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// ---- A binary property list: one array of n strings ----

std::string wideArray(std::int64_t elements) {
  plist_t array = plist_new_array();
  for (std::int64_t i = 0; i < elements; ++i) plist_array_append_item(array, plist_new_string("x"));
  return testing_support::binaryPropertyList(array);
}

void BM_PropertyListWideArray(benchmark::State& state) {
  const std::string bytes = wideArray(state.range(0));
  for (auto _ : state) {
    const std::optional<PropertyList> list = PropertyList::parse(bytes);
    if (!list || list->array()->size() != static_cast<std::size_t>(state.range(0)))
      state.SkipWithError("the array did not read back");
    benchmark::DoNotOptimize(list);
  }
  reportBytes(state, bytes);
}

void BM_PropertyListWideArrayFloor(benchmark::State& state) { runFloor(state, wideArray(state.range(0))); }

// ---- HTML ----

std::string reopenedFormatting(std::int64_t times) { return repeatedPiece("<div><b></div>x", times); }

std::string manyAttributes(std::int64_t attributes) {
  std::string html = "<div";
  for (std::int64_t i = 0; i < attributes; ++i) html += " a" + std::to_string(i) + "=1";
  return html + ">text</div>";
}

void runHtml(benchmark::State& state, const std::string& html) {
  for (auto _ : state) {
    std::optional<HtmlDocument> document = HtmlDocument::parse(html);
    benchmark::DoNotOptimize(document);
  }
  reportBytes(state, html);
}

void BM_HtmlReopenedFormatting(benchmark::State& state) {
  runHtml(state, reopenedFormatting(state.range(0)));
}
void BM_HtmlReopenedFormattingFloor(benchmark::State& state) {
  runFloor(state, reopenedFormatting(state.range(0)));
}
void BM_HtmlManyAttributes(benchmark::State& state) { runHtml(state, manyAttributes(state.range(0))); }

// <p>, 500 formatting elements each of its own, x, then <p>y repeated: the parser reopens all 500
// at every paragraph. The parser's own process is measured too: a new one for each size (the
// waiting ones are ended first), its peak resident size read while it waits for the next page.
std::string reopenedAtEveryParagraph(std::int64_t paragraphs) {
  std::string page = "<p>";
  for (int i = 0; i < 500; ++i) page += "<b id=a" + std::to_string(i) + ">";
  return page + "x" + repeatedPiece("<p>y", paragraphs);
}

void endWaitingParsers() {
  for (const pid_t parser : testing_support::childProcesses("QuorvelHtmlParser")) {
    ::kill(parser, SIGKILL);
    testing_support::reapedWithin(parser, std::chrono::seconds(10));
  }
}

void BM_HtmlFormattingReopenedAtEveryParagraph(benchmark::State& state) {
  const std::string html = reopenedAtEveryParagraph(state.range(0));
  endWaitingParsers();
  std::size_t textBytes = 0;
  for (auto _ : state) {
    std::optional<HtmlDocument> document = HtmlDocument::parse(html);
    textBytes = document ? document->documentText().size() : 0;
    benchmark::DoNotOptimize(document);
  }
  double parserPeak = 0;
  for (const pid_t parser : testing_support::childProcesses("QuorvelHtmlParser"))
    parserPeak = std::max(parserPeak, testing_support::processMegabytes(parser, "VmHWM:"));
  reportBytes(state, html);
  state.counters["parserPeakMB"] = parserPeak;
  state.counters["textBytes"] = static_cast<double>(textBytes);
  endWaitingParsers();
}
void BM_HtmlFormattingReopenedAtEveryParagraphFloor(benchmark::State& state) {
  runFloor(state, reopenedAtEveryParagraph(state.range(0)));
}
void BM_HtmlManyAttributesFloor(benchmark::State& state) { runFloor(state, manyAttributes(state.range(0))); }

// ---- A PDF page of scattered words ----

// One page of that many words, each at a place of its own: poppler's text layout of it grows far
// faster than its words. Read as the folder readers read a PDF.
std::filesystem::path scatteredWordsFile(std::int64_t words) {
  static const bench::TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / ("scattered-" + std::to_string(words) + ".pdf");
  if (!std::filesystem::exists(file)) testing_support::writeScatteredWordsPdf(file, words);
  return file;
}

void BM_PdfScatteredWordsPage(benchmark::State& state) {
  const std::filesystem::path file = scatteredWordsFile(state.range(0));
  std::size_t textBytes = 0;
  for (auto _ : state) {
    const std::optional<std::string> text = TextExtractor::extractPDF(file);
    textBytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.counters["textBytes"] = static_cast<double>(textBytes);
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(file));
}
void BM_PdfScatteredWordsPageFloor(benchmark::State& state) {
  runFloor(state, platform::readWholeFile(scatteredWordsFile(state.range(0))));
}

// ---- PDFs of many pages, and a bomb, under the reader's limits ----

// The largest resident size any PDF text reader reaches while fn runs, sampled every 5 ms (a
// reader past its limit is gone before it could be asked afterwards).
template <class Fn>
double readerPeakMegabytes(Fn fn) {
  std::atomic<bool> done{false};
  double peak = 0;
  std::thread sampler([&] {
    while (!done.load()) {
      for (const pid_t reader : testing_support::childProcesses(PdfTextProcess::kProgramName))
        peak = std::max(peak, testing_support::processMegabytes(reader, "VmHWM:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  fn();
  done = true;
  sampler.join();
  return peak;
}

// Reads the file through the shared reader as the folder readers do, each reading sampled, with the
// reader's bounds beside what it reached.
void readWithReaderBounds(benchmark::State& state, const std::filesystem::path& file) {
  std::optional<PdfTextProcess::Document> read;
  double peak = 0;
  for (auto _ : state) {
    peak = std::max(peak, readerPeakMegabytes([&] { read = PdfTextProcess::shared().read(file); }));
  }
  state.counters["readerPeakMB"] = peak;
  state.counters["dataLimitMB"] = static_cast<double>(PdfTextProcess::kDataLimitBytes >> 20);
  state.counters["documentDeadlineS"] = static_cast<double>(PdfTextProcess::kDocumentDeadline.count());
  state.counters["pagesRead"] = read ? static_cast<double>(read->pages.size()) : 0;
  state.counters["readAsScan"] = read && read->cutShort() ? 1 : 0;
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(file));
}

// That many small pages, one word each.
void BM_PdfManyPages(benchmark::State& state) {
  static const bench::TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / ("pages-" + std::to_string(state.range(0)) + ".pdf");
  if (!std::filesystem::exists(file)) {
    std::vector<std::string> pages;
    for (std::int64_t page = 0; page < state.range(0); ++page) pages.push_back("page" + std::to_string(page));
    testing_support::writeMinimalPdf(file, pages);
  }
  readWithReaderBounds(state, file);
}

// A page whose glyphs multiply through nested forms, ten for each level: 3 KB of PDF and 10^levels
// glyphs the layout keeps. Each reading is a new reader, ended at a bound.
void BM_PdfFormBomb(benchmark::State& state) {
  static const bench::TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / ("bomb-" + std::to_string(state.range(0)) + ".pdf");
  platform::writeFileAtomically(file, testing_support::formBombPdf(static_cast<int>(state.range(0))));
  readWithReaderBounds(state, file);
}

// ---- A browser clip file ----

// This process's largest resident size since the mark was reset (Linux: "5" to clear_refs).
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakResidentMegabytes() { return testing_support::processMegabytes(::getpid(), "VmHWM:"); }

// A clip whose metadata holds one string of that many mebibytes, read as the clip watcher lists it:
// the file loaded and its item metadata built. The reader reads no further than its bound.
void BM_ClipFileRead(benchmark::State& state) {
  static const bench::TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / ("clip-" + std::to_string(state.range(0)) + ".json");
  if (!std::filesystem::exists(file)) {
    std::ofstream out(file, std::ios::binary);
    out << R"({"url":"https://example.com/clip","content":"Text","metadata":{"transcript":")";
    const std::string mebibyte(1 << 20, 'a');
    for (std::int64_t i = 0; i < state.range(0); ++i) out << mebibyte;
    out << R"("}})";
  }
  double growth = 0;
  bool refused = false;
  for (auto _ : state) {
    resetPeakResident();
    const double before = peakResidentMegabytes();
    try {
      const ChromeClipEnvelope clip = ChromeClipEnvelope::load(file);
      benchmark::DoNotOptimize(clip.metadataDictionary());
    } catch (const std::exception& error) {
      refused = ChromeClipEnvelope::isTooLarge(error);
      if (!refused) state.SkipWithError(error.what());
    }
    growth = std::max(growth, peakResidentMegabytes() - before);
  }
  state.counters["fileMB"] = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
  state.counters["boundMB"] = static_cast<double>(ChromeClipEnvelope::kMaximumFileBytes) / (1 << 20);
  state.counters["peakGrowthMB"] = growth;
  state.counters["refused"] = refused ? 1 : 0;
}
void BM_ClipFileReadFloor(benchmark::State& state) {
  static const bench::TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / ("floor-" + std::to_string(state.range(0)) + ".json");
  if (!std::filesystem::exists(file)) {
    std::ofstream out(file, std::ios::binary);
    const std::string mebibyte(1 << 20, 'a');
    for (std::int64_t i = 0; i < state.range(0); ++i) out << mebibyte;
  }
  runFileReadFloor(state, file);
}

// ---- Model answers ----

// Link openings that never close, in the three forms a page's links start with.
std::string openLinks(std::int64_t times) { return repeatedPiece("](x[1](y[#1](z", times); }
// Markers that open a link, and wiki links, that never close.
std::string openMarkerLinks(std::int64_t times) { return repeatedPiece("[#1](a [[b ", times); }
// Watch-page links without their closing parenthesis: link targets, and linked ranges.
std::string openWatchLinks(std::int64_t times) {
  return repeatedPiece("(https://www.youtube.com/watch?v=y&t=1s ", times);
}
std::string openLinkedRanges(std::int64_t times) {
  return repeatedPiece("[1:00-2:00](https://www.youtube.com/watch?v=x&t=60s ", times);
}
// Code spans among markers, and earlier versions' citation links that never close.
std::string codeAmongMarkers(std::int64_t times) {
  return repeatedPiece("`c` [#1] #2 [3] [[#1]](quorvel-chat-citation://citation/1 ", times);
}
std::string markersToLink(std::int64_t times) { return repeatedPiece("a [#1] b [#2 @ 1:05] ", times); }

void BM_CitedItemIds(benchmark::State& state) {
  static bench::BenchDatabase database("folder", "hostile", "Hostile");
  const std::string text = openLinks(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        testing_support::awaitResult(CitationCopyFormatter::citedItemIds(text, database.database())));
  }
  reportBytes(state, text);
}
void BM_CitedItemIdsFloor(benchmark::State& state) { runFloor(state, openLinks(state.range(0))); }

void BM_SummaryLinkify(benchmark::State& state) {
  const std::string text = openMarkerLinks(state.range(0));
  SummaryService::CitationLinks links;
  links.byIndex[1] = SummaryService::itemLink(42);
  links.byTitle["b"] = SummaryService::itemLink(42);
  for (auto _ : state) benchmark::DoNotOptimize(SummaryService::linkifyWithLinks(text, links));
  reportBytes(state, text);
}
void BM_SummaryLinkifyFloor(benchmark::State& state) { runFloor(state, openMarkerLinks(state.range(0))); }

void BM_YouTubeTimestampLinks(benchmark::State& state) {
  const std::string text = openWatchLinks(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(YouTubeTimestampLinker::linkifyTimestamps(text, "v", false));
    benchmark::DoNotOptimize(YouTubeTimestampLinker::linkifyTimestamps(text, "v", true));
  }
  reportBytes(state, text);
}
void BM_YouTubeTimestampLinksFloor(benchmark::State& state) {
  runFloor(state, openWatchLinks(state.range(0)));
}

void BM_YouTubeLinkedRanges(benchmark::State& state) {
  const std::string text = openLinkedRanges(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(YouTubeTimestampLinker::normalizeLinkifiedTimestampLinks(text));
  reportBytes(state, text);
}
void BM_YouTubeLinkedRangesFloor(benchmark::State& state) {
  runFloor(state, openLinkedRanges(state.range(0)));
}

void BM_ChatCitationMarkers(benchmark::State& state) {
  const std::string text = codeAmongMarkers(state.range(0));
  const ChatCitationMarkers::NumberMap numbers = {{1, 5}, {2, 6}, {3, 7}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(ChatCitationMarkers::rewriteSimpleCitationNumbers(text, numbers));
    benchmark::DoNotOptimize(ChatCitationMarkers::rewriteTimestampedCitationNumbers(text, numbers));
    benchmark::DoNotOptimize(ChatCitationMarkers::citedCitationIndices(text));
    benchmark::DoNotOptimize(ChatCitationMarkers::normalizeLegacyAssistantMarkdown(text));
  }
  reportBytes(state, text);
}
void BM_ChatCitationMarkersFloor(benchmark::State& state) {
  runFloor(state, codeAmongMarkers(state.range(0)));
}

void BM_WebChatMarkerLinks(benchmark::State& state) {
  const std::string text = markersToLink(state.range(0));
  const std::vector<ChatCitation> citations = {{1, 42, "a", std::nullopt}, {2, 43, "b", "video"}};
  const WebChatWire::StableUUIDByItemId uuids = {{42, "uuid-42"}, {43, "uuid-43"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(WebChatWire::linkifyChatCitationMarkersToWeb(text, citations, uuids));
  }
  reportBytes(state, text);
}
void BM_WebChatMarkerLinksFloor(benchmark::State& state) { runFloor(state, markersToLink(state.range(0))); }

// ---- A text file in a watched folder ----

// A file of that many mebibytes of text lines, made once per size.
std::filesystem::path textFile(std::int64_t mebibytes) {
  static const bench::TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / ("text-" + std::to_string(mebibytes) + ".md");
  if (!std::filesystem::exists(file)) {
    std::string line = "A line of a long note, read by the folder readers.\n";
    std::string chunk;
    while (chunk.size() < (1 << 20)) chunk += line;
    chunk.resize(1 << 20);
    std::string text;
    for (std::int64_t i = 0; i < mebibytes; ++i) text += chunk;
    platform::writeFileAtomically(file, text);
  }
  return file;
}

void BM_TextFileRead(benchmark::State& state) {
  const std::filesystem::path file = textFile(state.range(0));
  std::size_t kept = 0;
  for (auto _ : state) {
    const std::optional<std::string> text = readUtf8TextFile(file);
    if (!text) state.SkipWithError("the text did not read");
    kept = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (state.range(0) << 20)));
  state.counters["kept_MB"] = static_cast<double>(kept) / (1 << 20);
}
void BM_TextFileReadFloor(benchmark::State& state) {
  const std::filesystem::path file = textFile(state.range(0));
  runFileReadFloor(state, file);
}

// ---- A note's Original tab ----

std::string listNote(std::int64_t items) { return repeatedPiece("- x\n", items); }

std::string wideTableNote(std::int64_t columns) {
  return "|" + repeatedPiece(" c |", columns) + "\n|" + repeatedPiece("---|", columns) + "\n|" +
         repeatedPiece(" 1 |", columns) + "\n";
}

// The page built and laid out at the preview's width, as the view does on the main thread.
void runNote(benchmark::State& state, const std::string& text) {
  bench::ensureGuiApplication();
  const MarkdownPageBuilder builder;
  for (auto _ : state) {
    const std::string html = builder.html(MarkdownContent::markdown(text), std::nullopt, std::nullopt, false);
    QTextDocument document;
    document.setHtml(QString::fromStdString(html));
    document.setTextWidth(800);
    benchmark::DoNotOptimize(document.size());
  }
  reportBytes(state, text);
}

void BM_NoteLongList(benchmark::State& state) { runNote(state, listNote(state.range(0))); }
// The page built alone, without its layout: what the Markdown parser takes of the whole text.
void BM_NoteLongListPageOnly(benchmark::State& state) {
  const MarkdownPageBuilder builder;
  const std::string text = listNote(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        builder.html(MarkdownContent::markdown(text), std::nullopt, std::nullopt, false));
  }
  reportBytes(state, text);
}
void BM_NoteLongListFloor(benchmark::State& state) { runFloor(state, listNote(state.range(0))); }
void BM_NoteWideTable(benchmark::State& state) { runNote(state, wideTableNote(state.range(0))); }
void BM_NoteWideTableFloor(benchmark::State& state) { runFloor(state, wideTableNote(state.range(0))); }

// ---- The desktop search field ----

std::string orTerms(std::int64_t terms) {
  std::string query = "w0";
  for (std::int64_t i = 1; i < terms; ++i) query += " OR w" + std::to_string(i);
  return query;
}

// The field's road on the main queue: every edit parses the draft, Return commits it.
void BM_DesktopSearchOrTerms(benchmark::State& state) {
  static bench::BenchDatabase database("folder", "search", "Search");
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  SemanticSearchService::Options semanticOptions;
  semanticOptions.clock = &clock;
  semanticOptions.defaults = &database.database().defaults();
  semanticOptions.workerExecutor = manual.executor();
  SemanticSearchService semantic(semanticOptions);
  SearchController::Options options;
  options.mainQueue = &main;
  options.notificationCenter = &center;
  options.clock = &clock;
  options.workerExecutor = manual.executor();
  std::unique_ptr<SearchController> controller;
  main.post([&] {
    controller = std::make_unique<SearchController>(database.database(), database.database().defaults(),
                                                    semantic, false, false, options);
    controller->setActiveNamespaces({database.identity().sourceNamespace});
  });
  manual.runUntilIdle();
  const std::string query = orTerms(state.range(0));
  for (auto _ : state) {
    main.post([&] {
      controller->updateDraft(query);
      controller->commitDraft();
    });
    manual.runUntilIdle();
    if (!controller->notice().get()) state.SkipWithError("the query ran");
  }
  main.post([&] { controller.reset(); });
  manual.runUntilIdle();
  reportBytes(state, query);
}
void BM_DesktopSearchOrTermsFloor(benchmark::State& state) { runFloor(state, orTerms(state.range(0))); }

// n, 4n and 16n; n is where the quadratic readers took about a tenth of a second.
#define QUORVEL_HOSTILE_BENCH(name, n)                                                 \
  BENCHMARK(name)->Arg(n)->Arg(4 * (n))->Arg(16 * (n))->Unit(benchmark::kMillisecond); \
  BENCHMARK(name##Floor)->Arg(n)->Arg(4 * (n))->Arg(16 * (n))->Unit(benchmark::kMillisecond)

QUORVEL_HOSTILE_BENCH(BM_PropertyListWideArray, 8'000);
QUORVEL_HOSTILE_BENCH(BM_HtmlReopenedFormatting, 1'000);
QUORVEL_HOSTILE_BENCH(BM_HtmlManyAttributes, 1'000);
// Paragraphs: the page is 9 KB, 21 KB and 69 KB.
BENCHMARK(BM_HtmlFormattingReopenedAtEveryParagraph)
    ->Arg(1'000)
    ->Arg(4'000)
    ->Arg(16'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_HtmlFormattingReopenedAtEveryParagraphFloor)
    ->Arg(1'000)
    ->Arg(4'000)
    ->Arg(16'000)
    ->Unit(benchmark::kMillisecond);
// Words on the page.
BENCHMARK(BM_PdfScatteredWordsPage)
    ->Arg(2'000)
    ->Arg(8'000)
    ->Arg(32'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_PdfScatteredWordsPageFloor)->Arg(2'000)->Arg(8'000)->Arg(32'000)->Unit(benchmark::kMillisecond);
// Pages: 10,000 and 100,000 are read whole within the reader's bounds.
BENCHMARK(BM_PdfManyPages)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);
// Levels: a million glyphs and ten million, the second past the data limit.
BENCHMARK(BM_PdfFormBomb)->Arg(5)->Arg(7)->Unit(benchmark::kMillisecond)->Iterations(1);
// Mebibytes of metadata: 2, 7 (within the 8 MiB bound) and 150 (past it).
BENCHMARK(BM_ClipFileRead)->Arg(2)->Arg(7)->Arg(150)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ClipFileReadFloor)->Arg(2)->Arg(7)->Arg(150)->Unit(benchmark::kMillisecond);
QUORVEL_HOSTILE_BENCH(BM_CitedItemIds, 500);
QUORVEL_HOSTILE_BENCH(BM_SummaryLinkify, 1'000);
QUORVEL_HOSTILE_BENCH(BM_YouTubeTimestampLinks, 200);
QUORVEL_HOSTILE_BENCH(BM_YouTubeLinkedRanges, 200);
QUORVEL_HOSTILE_BENCH(BM_ChatCitationMarkers, 300);
QUORVEL_HOSTILE_BENCH(BM_WebChatMarkerLinks, 1'000);
// Mebibytes: 4, 16 and 64, the last past the 16 MiB text bound.
QUORVEL_HOSTILE_BENCH(BM_TextFileRead, 4);
QUORVEL_HOSTILE_BENCH(BM_NoteLongList, 2'500);
// Past the list items laid out, the plain-text rest: 240,000 lines, and the 1,000,000-byte bound.
BENCHMARK(BM_NoteLongList)->Arg(250'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoteLongListPageOnly)->Arg(40'000)->Arg(250'000)->Unit(benchmark::kMillisecond);
QUORVEL_HOSTILE_BENCH(BM_NoteWideTable, 3'125);
QUORVEL_HOSTILE_BENCH(BM_DesktopSearchOrTerms, 1'000);

}  // namespace
}  // namespace quorvel
