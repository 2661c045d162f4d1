// The page of a Markdown original against the real web server: its browser listener on 127.0.0.1,
// the real clock and the program's content handlers over a library on a real SQLite file whose
// folder items are Markdown notes of 1, 4 and 16 MiB and 30 MB. Each size's page is asked for once
// per iteration and read whole (the time per MiB of the file beside it shows whether the page costs
// time linear in its size); then the 30 MB note's page is asked for four times at once, and the
// process's peak resident memory above what it held before is reported beside its bound.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchDatabase.h"
#include "BenchDirectRows.h"
#include "BenchProcess.h"
#include "BenchRawHttp.h"
#include "BenchWebServer.h"
#include "database/Statement.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassword = "bench-password";
constexpr std::int64_t kMiB = 1024 * 1024;
// The note the four concurrent pages are made of: larger than the bound a page reads.
constexpr std::int64_t kLargeNoteBytes = 30'000'000;
// Four pages at once, each of at most 16 MiB of text: the text read, its escaped page and the
// answer's bytes on their way out, about three times the bound each.
constexpr double kFourAtOncePeakLimitMegabytes = 4 * 3 * 16 * 1.048576;

// Markdown as notes hold it: headings, lists, links, a table, and the "<", "&" and non-ASCII
// letters the page escapes or keeps.
std::string noteText(std::int64_t bytes) {
  std::string text = "---\ntitle: Bench note\ntags: [a, b]\n---\n";
  int section = 0;
  while (static_cast<std::int64_t>(text.size()) < bytes) {
    text += "# Section " + std::to_string(++section) + "\n\n";
    text +=
        "Some paragraph text with *emphasis*, a [link](https://example.org/a?b=c&d=e) and <angle> "
        "brackets & ampersands, caf\xC3\xA9 and na\xC3\xAFve words.\n\n- a point\n- another point\n\n"
        "| a | b |\n|---|---|\n| 1 | 2 |\n\n";
  }
  text.resize(static_cast<std::size_t>(bytes));
  return text;
}

class MarkdownOriginalWorld {
 public:
  MarkdownOriginalWorld() {
    const fs::path folder = library_.root() / "notes";
    fs::create_directories(folder);
    std::int64_t id = 0;
    bench::writeInOneTransaction(library_, [&](sqlite3* handle) {
      for (const std::int64_t bytes : {1 * kMiB, 4 * kMiB, 16 * kMiB, kLargeNoteBytes}) {
        const fs::path file = folder / ("note-" + std::to_string(bytes) + ".md");
        std::ofstream(file, std::ios::binary) << noteText(bytes);
        const std::string metadata = nlohmann::json{{"filepath", file.string()}}.dump();
        Statement item(
            handle,
            "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, "
            "word_count, stable_uuid, metadata_json) VALUES (?, ?, ?, ?, 'Note', '', 1.7e9, 1, ?, ?)");
        if (!item.ok()) throw std::runtime_error(sqlite3_errmsg(handle));
        ++id;
        const std::string name = file.filename().string();
        const std::string uuid = "00000000-0000-4000-8000-00000000000" + std::to_string(id);
        sqlite3_bind_int64(item, 1, id);
        sqlite3_bind_int64(item, 2, library_.identity().sourceId);
        sqlite3_bind_text(item, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 4, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 5, uuid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 6, metadata.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(item) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle));
        ids_[bytes] = id;
      }
    });
    library_.defaults().setString("dataSets.currentSetId", "bench");
    web_ = std::make_unique<bench::BenchWebServer>(library_, main_.queue(), kPassword);
    cookie_ = bench::sessionCookieLine(web_->port(), kPassword);
  }

  // The whole answer for the note of that size, asked from 127.0.0.<from>.
  std::string page(std::int64_t bytes, int from = 2) const {
    return bench::exchangeOnce(web_->port(),
                               "GET /original/" + std::to_string(ids_.at(bytes)) +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_ + "\r\n",
                               from, std::chrono::minutes(5));
  }

 private:
  bench::ScopedBenchHome home_;
  bench::BenchMainQueue main_;
  bench::BenchDatabase library_{"folder", "notes", "Notes"};
  std::unique_ptr<bench::BenchWebServer> web_;
  std::map<std::int64_t, std::int64_t> ids_;
  std::string cookie_;
};

MarkdownOriginalWorld& world() {
  static MarkdownOriginalWorld shared;
  return shared;
}

void checkedPage(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 200") || !answer.ends_with("</html>\n"))
    throw std::runtime_error("the page did not come whole: " + answer.substr(0, 200));
}

void markdownOriginalPage(benchmark::State& state) {
  const std::int64_t bytes = state.range(0);
  MarkdownOriginalWorld& notes = world();
  std::size_t answered = 0;
  std::chrono::duration<double, std::milli> spent{0};
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const std::string answer = notes.page(bytes);
    spent += std::chrono::steady_clock::now() - started;
    checkedPage(answer);
    answered = answer.size();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["page_mb"] = static_cast<double>(answered) / 1e6;
  state.counters["ms_per_mib"] =
      spent.count() / static_cast<double>(state.iterations()) / (static_cast<double>(bytes) / kMiB);
}

void fourLargePagesAtOnce(benchmark::State& state) {
  MarkdownOriginalWorld& notes = world();
  double peak = 0;
  for (auto _ : state) {
    const double before = bench::residentMegabytes("VmRSS:");
    bench::resetPeakResidentSize();
    std::vector<std::future<std::string>> pages;
    for (int client = 0; client < 4; ++client) {
      pages.push_back(std::async(std::launch::async,
                                 [&notes, client] { return notes.page(kLargeNoteBytes, 10 + client); }));
    }
    for (auto& page : pages) checkedPage(page.get());
    peak = bench::residentMegabytes("VmHWM:") - before;
  }
  state.counters["peak_rss_mb"] = peak;
  state.counters["limit_mb"] = kFourAtOncePeakLimitMegabytes;
  std::printf("four 30 MB Markdown originals at once: peak %.1f MB above the start (limit %.0f MB)\n", peak,
              kFourAtOncePeakLimitMegabytes);
  std::fflush(stdout);
}

BENCHMARK(markdownOriginalPage)
    ->Arg(1 * kMiB)
    ->Arg(4 * kMiB)
    ->Arg(16 * kMiB)
    ->Arg(kLargeNoteBytes)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(fourLargePagesAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
