// Cost of showing a clean text: segmenting an item's text and applying its cached labels, both of
// which run again on every display. Texts of 1,000,000 characters (the labelling limit) in two
// shapes: one line without sentence marks (the long-block split does all the work) and 20,000 short
// lines (the line rules do), plain ASCII, with accented letters throughout (character boundaries
// from ICU) and with one typographic apostrophe a line, as web text has.
// cachedCleanText is given no content hash, so it also pays for one SHA-256 of the text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Crypto.h"
#include "sources/extraction/HTMLCleanViewSegmenter.h"
#include "sources/extraction/HTMLCleanViewService.h"

namespace quorvel {
namespace {

constexpr std::int64_t kCharacters = 1'000'000;

// Five-character words, no sentence marks; accented words carry combining accents.
std::string oneLine(bool accented) {
  const std::string word = accented ? "e\u0301tre\u0301 " : "word ";
  std::string text;
  for (std::int64_t characters = 0; characters < kCharacters; characters += 5) text += word;
  return text;
}

// 20,000 lines of 49 characters and a line feed (1,000,000 characters); every tenth line a list
// item and every hundredth a heading, so kinds change and headings stand alone.
std::string shortLines(bool accented) {
  const std::string word = accented ? "cafe\u0301 " : "text ";
  std::string text;
  for (int line = 0; line < 20'000; ++line) {
    text += line % 100 == 0 ? "# " : line % 10 == 0 ? "- " : "pa";
    for (int i = 0; i < 9; ++i) text += word;
    text += "xx\n";
  }
  return text;
}

// 20,000 lines as above in plain words, each with one typographic apostrophe, as web text has.
std::string typographicLines() {
  std::string text;
  for (int line = 0; line < 20'000; ++line) {
    text += line % 100 == 0 ? "# " : line % 10 == 0 ? "- " : "pa";
    text += "it\u2019s ";
    for (int i = 0; i < 8; ++i) text += "text ";
    text += "xx\n";
  }
  return text;
}

nlohmann::json cachedLabels(const std::string& content) {
  nlohmann::json remove = nlohmann::json::array();
  const auto blocks = HTMLCleanViewSegmenter::segment(content);
  for (std::size_t i = 0; i < blocks.size(); i += 7) remove.push_back({blocks[i].id, "nav", 0.9});
  return {{"htmlCleanView",
           {{"version", 1},
            {"contentHash", platform::sha256Hex(content)},
            {"segmenterVersion", 1},
            {"promptVersion", 1},
            {"remove", remove}}},
          {"htmlOriginalViewMode", "clean"}};
}

const std::string& text(int shape) {
  static const std::string texts[] = {oneLine(false), shortLines(false), oneLine(true), shortLines(true),
                                      typographicLines()};
  return texts[shape];
}

const char* shapeName(int shape) {
  static const char* const names[] = {"one line", "20,000 lines", "one accented line",
                                      "20,000 accented lines", "20,000 lines with apostrophes"};
  return names[shape];
}

void BM_Segment(benchmark::State& state) {
  const std::string& content = text(static_cast<int>(state.range(0)));
  state.SetLabel(shapeName(static_cast<int>(state.range(0))));
  std::size_t blocks = 0;
  for (auto _ : state) {
    auto segmented = HTMLCleanViewSegmenter::segment(content);
    blocks = segmented.size();
    benchmark::DoNotOptimize(segmented);
  }
  state.counters["blocks"] = static_cast<double>(blocks);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(content.size()));
}
BENCHMARK(BM_Segment)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_CachedCleanText(benchmark::State& state) {
  const std::string& content = text(static_cast<int>(state.range(0)));
  state.SetLabel(shapeName(static_cast<int>(state.range(0))));
  const std::optional<nlohmann::json> metadata = cachedLabels(content);
  for (auto _ : state) {
    std::optional<std::string> clean = HTMLCleanViewService::cachedCleanText(content, metadata, std::nullopt);
    if (!clean) state.SkipWithError("no clean text");
    benchmark::DoNotOptimize(clean);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(content.size()));
}
BENCHMARK(BM_CachedCleanText)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
