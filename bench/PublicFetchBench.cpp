// Costs of reading an address and an answer that came from outside: the public-fetch rule's check
// of an address (the interfaces read, and the kernel asked for its route, at every check) beside
// what reading the interfaces alone costs; a compressed page undone; and a gzip bomb read up to the
// clipper's byte bound, which must cost that bound, not the bomb's size ("decoded_bytes" beside
// "bound_bytes", and the bytes the decoder was fed).
#include <benchmark/benchmark.h>

#include <string>

#include "core/net/IPAddress.h"
#include "core/net/PublicFetchAddresses.h"
#include "core/net/WebAnswerText.h"
#include "platform/HttpClient.h"
#include "platform/HttpContentDecoding.h"
#include "platform/PathMonitor.h"
#include "sources/clips/WebServerClipper.h"
#include "support/ContentCoding.h"

namespace quorvel {
namespace {

void BM_InterfaceAddressesAlone(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::readInterfaceAddresses());
}
BENCHMARK(BM_InterfaceAddressesAlone);

void BM_RefusalOfAPublicAddress(benchmark::State& state) {
  const IPAddress address = *IPAddress::parse("203.0.113.9");
  for (auto _ : state) benchmark::DoNotOptimize(PublicFetchAddresses::refusalOf(address));
}
BENCHMARK(BM_RefusalOfAPublicAddress);

std::string decodedWhole(const std::string& body, std::size_t bound, std::size_t& fed) {
  const auto decoding = platform::HttpContentDecoding::forHeaders({{"Content-Encoding", "gzip"}});
  std::string out;
  fed = 0;
  // Fed as a transfer hands pieces over.
  for (std::size_t at = 0; at < body.size() && out.size() <= bound; at += 16384) {
    decoding->feed(std::string_view(body).substr(at, 16384));
    fed = std::min(body.size(), at + 16384);
    while (out.size() <= bound) {
      const std::string piece = decoding->take(platform::HttpResponse::kDecodedPieceBytes);
      if (piece.empty()) break;
      out += piece;
    }
  }
  return out;
}

void BM_GzipPageToText(benchmark::State& state) {
  std::string page = "<html><body>";
  while (page.size() < (1 << 20))
    page += "<p>The water comes and goes, and the periwinkles stay on the rocks.</p>";
  page += "</body></html>";
  const std::string body = testing_support::compressed(page, testing_support::Compression::gzip);
  std::size_t fed = 0;
  for (auto _ : state) {
    const std::string decoded = decodedWhole(body, page.size(), fed);
    benchmark::DoNotOptimize(WebAnswerText::text(decoded, "text/html", WebAnswerText::Undeclared::latin1));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_GzipPageToText)->Unit(benchmark::kMillisecond);

void BM_GzipBombToTheClipBound(benchmark::State& state) {
  const std::string bomb = testing_support::gzipBomb(std::size_t{1} << 30);
  std::size_t decoded = 0;
  std::size_t fed = 0;
  for (auto _ : state) decoded = decodedWhole(bomb, WebServerClipper::kMaxBodyBytes, fed).size();
  state.counters["bomb_bytes"] = static_cast<double>(bomb.size());
  state.counters["bomb_decoded_bytes"] = static_cast<double>(std::size_t{1} << 30);
  state.counters["fed_bytes"] = static_cast<double>(fed);
  state.counters["decoded_bytes"] = static_cast<double>(decoded);
  state.counters["bound_bytes"] = static_cast<double>(WebServerClipper::kMaxBodyBytes);
}
BENCHMARK(BM_GzipBombToTheClipBound)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
