// Slow readers of a large original against the real web server: its browser listener on 127.0.0.1,
// the real clock and the program's content handlers over a library on a real SQLite file whose one
// folder item has a 5 MB file. Each case opens N connections from four client addresses (at most
// 32 each, the per-address cap), asks each for the item's original with a session cookie and then
// reads one byte a second; four seconds in, a client from a fifth address asks for the login page.
// Reported: the process's peak resident memory above what it held before the readers, beside the
// bound the web tests hold 64 readers to, whether the login page was answered, and how many readers
// the server had ended by the end of the case.
//
// QUORVEL_SLOW_READER_SECONDS sets how long the readers read (8 s by default).
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchDatabase.h"
#include "BenchDirectRows.h"
#include "BenchProcess.h"
#include "BenchRawHttp.h"
#include "BenchWebServer.h"
#include "database/Statement.h"
#include "web/server/WebServer.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassword = "bench-password";
constexpr std::size_t kOriginalBytes = 5'000'000;
constexpr int kReaderAddresses = 4;
// What the web tests hold the server to while 64 slow readers take a large original.
constexpr double kPeakLimitMegabytes = 64;

std::chrono::seconds readingTime() {
  if (const char* given = std::getenv("QUORVEL_SLOW_READER_SECONDS"); given != nullptr && *given != '\0') {
    const int seconds = std::atoi(given);
    if (seconds > 0) return std::chrono::seconds(seconds);
  }
  return std::chrono::seconds(8);
}

using bench::connectFrom;
using bench::exchangeOnce;
using bench::sendAll;

class SlowReaderWorld {
 public:
  SlowReaderWorld() {
    writeOriginal();
    library_.defaults().setString("dataSets.currentSetId", "bench");
    web_ = std::make_unique<bench::BenchWebServer>(library_, main_.queue(), kPassword);
    port_ = web_->port();

    originalRequest_ = "GET /original/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                       bench::sessionCookieLine(port_, kPassword) + "\r\n";
    const std::string whole = exchangeOnce(port_, originalRequest_, 1, std::chrono::seconds(30));
    if (!whole.starts_with("HTTP/1.1 200") || whole.size() < kOriginalBytes)
      throw std::runtime_error("the original did not come whole: " + whole.substr(0, 200));
  }

  std::uint16_t port() const { return port_; }
  const std::string& originalRequest() const { return originalRequest_; }

 private:
  // One folder item whose file is 5 MB of bytes that do not compress.
  void writeOriginal() {
    const fs::path folder = library_.root() / "originals";
    fs::create_directories(folder);
    const fs::path file = folder / "large.pdf";
    std::string bytes(kOriginalBytes, '\0');
    std::mt19937 random(20270102);
    for (char& byte : bytes) byte = static_cast<char>(random());
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string metadata = nlohmann::json{{"filepath", file.string()}}.dump();
    bench::writeInOneTransaction(library_, [&](sqlite3* handle) {
      Statement item(
          handle,
          "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, "
          "word_count, stable_uuid, metadata_json) VALUES (1, ?, 'large', 'large.pdf', 'Large', '', "
          "1.7e9, 1, '00000000-0000-4000-8000-000000000001', ?)");
      if (!item.ok()) throw std::runtime_error(sqlite3_errmsg(handle));
      sqlite3_bind_int64(item, 1, library_.identity().sourceId);
      sqlite3_bind_text(item, 2, metadata.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(item) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle));
    });
  }

  bench::ScopedBenchHome home_;
  bench::BenchMainQueue main_;
  bench::BenchDatabase library_{"folder", "originals", "Originals"};
  std::unique_ptr<bench::BenchWebServer> web_;
  std::uint16_t port_ = 0;
  std::string originalRequest_;
};

SlowReaderWorld& world() {
  static SlowReaderWorld shared;
  return shared;
}

struct SlowReaderFigures {
  double peakMegabytes = 0;
  bool loginAnswered = false;
  int readersEnded = 0;
};

SlowReaderFigures readSlowly(int readers) {
  SlowReaderWorld& slow = world();
  const double before = bench::residentMegabytes("VmRSS:");
  bench::resetPeakResidentSize();
  std::vector<int> connections;
  for (int i = 0; i < readers; ++i) {
    const int fd = connectFrom(slow.port(), 10 + i % kReaderAddresses);
    if (fd >= 0 && sendAll(fd, slow.originalRequest())) connections.push_back(fd);
  }
  SlowReaderFigures figures;
  const auto started = std::chrono::steady_clock::now();
  bool asked = false;
  for (auto second = started; second < started + readingTime(); second += std::chrono::seconds(1)) {
    std::this_thread::sleep_until(second);
    for (const int fd : connections) {
      char byte = 0;
      (void)::recv(fd, &byte, 1, MSG_DONTWAIT);
    }
    if (!asked && second - started >= std::chrono::seconds(4)) {
      asked = true;
      const std::string page =
          exchangeOnce(slow.port(), "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 20);
      figures.loginAnswered = page.starts_with("HTTP/1.1 200");
    }
  }
  figures.peakMegabytes = bench::residentMegabytes("VmHWM:") - before;
  for (const int fd : connections) {
    // Ended by the server, though the bytes it sent before are still there to read.
    pollfd state{fd, POLLRDHUP, 0};
    if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
      ++figures.readersEnded;
    ::close(fd);
  }
  // The server lets the readers go before the next case.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return figures;
}

void slowReaders(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  SlowReaderFigures figures;
  for (auto _ : state) figures = readSlowly(readers);
  state.counters["peak_rss_mb"] = figures.peakMegabytes;
  state.counters["limit_mb"] = kPeakLimitMegabytes;
  state.counters["login_answered"] = figures.loginAnswered ? 1 : 0;
  state.counters["readers_ended"] = figures.readersEnded;
  std::printf(
      "slow readers %3d: peak %.1f MB above the start (limit %.0f MB for 64), login page %s, %d readers "
      "ended\n",
      readers, figures.peakMegabytes, kPeakLimitMegabytes,
      figures.loginAnswered ? "answered" : "NOT answered", figures.readersEnded);
  std::fflush(stdout);
}

BENCHMARK(slowReaders)->Arg(64)->Arg(128)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
