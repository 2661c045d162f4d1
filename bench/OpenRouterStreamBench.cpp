// The streamed completion's reader: line splitting and payload reading over a recorded stream of
// 20,000 delta payloads (one in ten with reasoning details, the usage at the end), fed in pieces
// of 1, 512 and 16,384 bytes, diagnostics off. Reports bytes and payloads per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/online/OpenRouterClient.h"

namespace quorvel {
namespace {

// Feeds one prepared event stream through the line splitter and the payload reader without any
// network. recordedStream joins the JSON payloads into a single string, and StreamReader cuts it
// into pieces of the size under test, strips the data prefix from each line and passes the rest on
// with the running totals. The bytes are the same for every piece size, so differences come from
// the cutting alone.
constexpr int kPayloads = 20000;

const std::string& recordedStream() {
  // Built at the first call and kept, so later runs and piece sizes reuse it.
  static const std::string stream = [] {
    std::string body;
    for (int i = 0; i < kPayloads; ++i) {
      nlohmann::json delta = {{"content", "word " + std::to_string(i) + " "}};
      // True for 0, 10, 20 and so on: 2,000 of the 20,000 payloads.
      if (i % 10 == 0)
        delta["reasoning_details"] = {{{"type", "reasoning.text"}, {"text", "thinking about it"}}};
      const nlohmann::json payload = {
          {"id", "gen-bench"},
          {"provider", "Bench"},
          {"model", "deepseek/deepseek-v4-flash"},
          {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}}}};
      body += "data: " + payload.dump() + "\n\n";
    }
    body += "data: " +
            nlohmann::json{{"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 40000}, {"cost", 0.01}}}}
                .dump() +
            "\n\ndata: [DONE]\n\n";
    return body;
  }();
  return stream;
}

void StreamReader(benchmark::State& state) {
  const std::string& body = recordedStream();
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  std::int64_t segments = 0;
  for (auto _ : state) {
    // Splitter and totals carry state from piece to piece, so each round starts with new ones.
    OpenRouterClient::StreamLineSplitter splitter;
    OpenRouterClient::StreamTotals totals;
    const OpenRouterClient::SegmentHandler onSegment = [&](const OpenRouterClient::StreamSegment&) {
      ++segments;
    };
    const OpenRouterClient::StreamLineSplitter::LineHandler onLine = [&](const std::string& line) {
      // The blank lines between events end here.
      if (!line.starts_with("data:")) return true;
      std::string_view payload = std::string_view(line).substr(5);
      while (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
      if (payload == "[DONE]") return false;
      OpenRouterClient::processStreamPayload(payload, totals, onSegment);
      return true;
    };
    // substr shortens the last piece to what is left; the piece size must be above zero for the
    // loop to advance.
    for (std::size_t at = 0; at < body.size(); at += piece)
      splitter.feed(std::string_view(body).substr(at, piece), onLine);
    splitter.finish(onLine);
    benchmark::DoNotOptimize(totals);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
  // The extra one is the usage payload, giving 20,001 per round; the end marker is not counted.
  state.counters["payloads/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * (kPayloads + 1),
                                                    benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(segments);
}
BENCHMARK(StreamReader)->Arg(1)->Arg(512)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
