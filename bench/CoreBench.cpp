// Costs of the helpers that run per item or per log call: item UUIDs (computed for every inserted
// row), a dropped log line (must cost no formatting), finding item links in a long chat answer, and
// counting the characters of a short text that is not ASCII (a note's log line).
#include <benchmark/benchmark.h>

#include <string>

#include "core/diagnostics/LogManager.h"
#include "core/identity/StableItemIdentity.h"
#include "core/net/ItemDeepLinkFormatter.h"
#include "core/text/TextUtils.h"
#include "platform/UserDefaults.h"

namespace quorvel {
namespace {

void BM_ItemUuid(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(StableItemIdentity::uuidString("file:" + std::to_string(i++), "folder:notes"));
  }
}
BENCHMARK(BM_ItemUuid);

void BM_DroppedLogLine(benchmark::State& state) {
  platform::UserDefaults defaults(std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                                  "/quorvel-bench-settings.json");
  LogManager logger(defaults);
  const std::string message(200, 'm');
  for (auto _ : state) logger.log(message, LogCategory::database);
}
BENCHMARK(BM_DroppedLogLine);

void BM_FindItemLinksInLongAnswer(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += "Paragraph " + std::to_string(i) + " cites [source](tessaro://item/" +
            StableItemIdentity::uuidString(std::to_string(i), "ns") + ") and continues with prose. ";
  }
  for (auto _ : state) benchmark::DoNotOptimize(ItemDeepLinkFormatter::stableUUIDs(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_FindItemLinksInLongAnswer);

void BM_CharacterCountOfAShortNote(benchmark::State& state) {
  std::string text;
  while (text.size() < 2000) text += "Zürich façade déjà vu, the harbour ledger and the quarterly report. ";
  for (auto _ : state) benchmark::DoNotOptimize(characterCount(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CharacterCountOfAShortNote);

void BM_CharacterCountOfAWord(benchmark::State& state) {
  const std::string text = "façade";
  for (auto _ : state) benchmark::DoNotOptimize(characterCount(text));
}
BENCHMARK(BM_CharacterCountOfAWord);

}  // namespace
}  // namespace quorvel
