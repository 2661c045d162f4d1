// A full library disk in the middle of a user's first job: a folder of 2,000 notes added through
// the program's own composition (the headless program of the system tests, the fake online service
// answering every stage), the engine's file layer refusing every write below the library's folder
// as a full disk refuses them, twice for 20 s: once 500 items are stored, and again once 20 items
// are processed, the service then answering slowly so that stages are in flight as their writes
// begin to fail (a model writing summaries). Each time the disk then takes writes
// again ("space returns"). Reported: the items stored when the disk filled and while it was full,
// the seconds from the space's return until storing, and processing, went on (-1 when they did not
// within two minutes) and until every file was stored and every item processed, the stages in
// flight when the disk filled and the items left in progress, untouched since the space returned,
// half a minute later ("stuck"), and the alerts the user saw. The limits stand beside them: every file stored
// and processed, none stuck, one alert, each resume within the storage probe's longest wait, the
// index run's look and a second. Real time; run by hand.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "BenchProcess.h"
#include "HeadlessBenchMain.h"
#include "TemporaryFolder.h"
#include "app/delegate/StorageFaultAlerts.h"
#include "database/LibraryStorageHealth.h"
#include "database/SourcesDatabase.h"
#include "support/FakeOpenRouterServer.h"
#include "support/HeadlessProgram.h"
#include "support/SystemRoadReplies.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HeadlessProgram;
using Clock = std::chrono::steady_clock;

constexpr int kFileCount = 2000;
constexpr int kStoredWhenTheDiskFills = 500;
constexpr auto kFullFor = 20s;
// From the end of the first fault to 5 s into the second, the service answers each request this
// late; the second fault comes once this many items are processed.
constexpr auto kSlowReply = 100ms;
constexpr auto kSlowAfter = 5s;
constexpr int kProcessedWhenTheDiskFillsAgain = 20;
// How long a resume is waited for, and when the items left in progress are counted.
constexpr auto kResumeWait = 120s;
constexpr auto kStuckAfter = 30s;
constexpr auto kResumeLimit = std::chrono::duration_cast<std::chrono::seconds>(
    LibraryStorageHealth::kLongestProbeDelay + LibraryStorageHealth::kWaitPollInterval + 1s);

const bench::TemporaryFolder& notesRoot() {
  static const bench::TemporaryFolder folder;
  return folder;
}

bench::ScopedBenchHome& benchHome() {
  static bench::ScopedBenchHome home;
  return home;
}

fs::path writeNotes() {
  const fs::path folder = notesRoot().path() / "Notes";
  for (int i = 0; i < kFileCount; ++i) {
    const fs::path file = folder / ("folder-" + std::to_string(i % 40)) / ("note-" + std::to_string(i) + ".md");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "# Note " << i << "\n\nA note about the trip, day " << i % 30
                        << ", with enough words for a summary, a title and a few tags of its own.\n";
  }
  return folder;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_FullDiskWhileStoring2000Files(benchmark::State& state) {
  benchHome();
  const fs::path notes = writeNotes();
  static testing_support::FakeOpenRouterServer server;
  testing_support::SystemRoadReplies::install(server);
  // Around the moment the disk fills, the service answers slowly, as a model writing summaries
  // does: stages are in flight when their writes begin to fail.
  static std::atomic<bool> slowReplies{false};
  server.setRequestObserver([](const testing_support::FakeRequest&) {
    if (slowReplies.load()) std::this_thread::sleep_for(kSlowReply);
  });
  // One program per process, never torn down: main() ends the process without destructors.
  auto* program = new HeadlessProgram({.openRouterBaseURL = server.baseURL()});
  if (!program->launch()) {
    state.SkipWithError("the program did not launch");
    return;
  }
  SourcesDatabase& database = SourcesDatabase::shared();
  const fs::path libraryFolder = program->databaseFile().parent_path();
  const auto number = [&](const std::string& sql) { return program->database().number(sql); };

  for (auto _ : state) {
    if (!program->addFolder(notes)) {
      state.SkipWithError("the folder was not added");
      return;
    }
    const std::string source = std::to_string(*program->folderSourceId(notes));
    const std::string ofSource = " FROM items WHERE deleted = 0 AND source_id = " + source;
    const std::string items = "SELECT COUNT(*)" + ofSource;
    const std::string complete = "SELECT COUNT(*)" + ofSource + " AND processing_state = 8";
    const std::string inProgress = "SELECT COUNT(*)" + ofSource + " AND processing_state IN (1, 3, 5, 7)";
    const auto waitFor = [&](const std::string& count, std::int64_t atLeast, std::chrono::seconds limit) {
      const Clock::time_point start = Clock::now();
      while (number(count) < atLeast) {
        if (Clock::now() - start > limit) return false;
        std::this_thread::sleep_for(2ms);
      }
      return true;
    };
    // Seconds from `since` until the count grows past `from`; -1 when it does not within the limit.
    const auto secondsUntilMore = [&](const std::string& count, std::int64_t from, Clock::time_point since) {
      while (secondsSince(since) < kResumeWait.count()) {
        if (number(count) > from) return secondsSince(since);
        std::this_thread::sleep_for(10ms);
      }
      return -1.0;
    };

    // 1. The disk fills while the files are stored.
    waitFor(items, kStoredWhenTheDiskFills, 5min);
    database.failWritesBelowForTesting(libraryFolder, StorageFault::diskFull);
    const std::int64_t storedWhenFull = number(items);
    std::this_thread::sleep_for(kFullFor);
    const std::int64_t storedWhileFull = number(items) - storedWhenFull;
    // From here the service answers slowly, so that the stages are in flight when the disk fills again.
    slowReplies = true;
    database.stopFailingWritesForTesting();
    Clock::time_point spaceReturned = Clock::now();
    const double storingResume = secondsUntilMore(items, number(items), spaceReturned);
    double allStored = -1;
    if (storingResume >= 0 && waitFor(items, kFileCount, 10min)) allStored = secondsSince(spaceReturned);

    // 2. The disk fills again while summaries are written, with stages in flight.
    const std::int64_t stored = number(items);
    waitFor(complete, kProcessedWhenTheDiskFillsAgain, 10min);
    database.failWritesBelowForTesting(libraryFolder, StorageFault::diskFull);
    const std::int64_t inFlightWhenFull = number(inProgress);
    std::this_thread::sleep_for(kSlowAfter);
    slowReplies = false;
    std::this_thread::sleep_for(kFullFor - kSlowAfter);
    database.stopFailingWritesForTesting();
    spaceReturned = Clock::now();
    const double wallAtReturn =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double processingResume = secondsUntilMore(complete, number(complete), spaceReturned);
    // Still in progress and untouched since the space returned, half a minute later: what only a
    // restart (or, much later, the watchdog) moves.
    std::this_thread::sleep_until(spaceReturned + kStuckAfter);
    const std::int64_t stuck = number(inProgress + " AND COALESCE(processing_state_updated_at, 0) < " +
                                      std::to_string(wallAtReturn));
    double allProcessed = -1;
    if (program->waitUntilSettled(std::stoll(source), stored, 15min)) allProcessed = secondsSince(spaceReturned);
    std::int64_t alerts = 0;
    for (const Alert& alert : program->alerts().alerts()) {
      if (alert.title == StorageFaultAlerts::kLibraryTitle) ++alerts;
    }

    const std::int64_t storedAtEnd = number(items);
    state.counters["files"] = kFileCount;
    state.counters["stored_when_full"] = static_cast<double>(storedWhenFull);
    state.counters["stored_while_full"] = static_cast<double>(storedWhileFull);
    state.counters["stored"] = static_cast<double>(storedAtEnd);
    state.counters["storing_resume_s"] = storingResume;
    state.counters["all_stored_s"] = allStored;
    state.counters["in_flight_when_full"] = static_cast<double>(inFlightWhenFull);
    state.counters["stuck"] = static_cast<double>(stuck);
    state.counters["processing_resume_s"] = processingResume;
    state.counters["all_processed_s"] = allProcessed;
    state.counters["resume_limit_s"] = static_cast<double>(kResumeLimit.count());
    state.counters["alerts"] = static_cast<double>(alerts);
    // Also printed: a run that misses a limit shows no counters.
    std::printf(
        "%d files, the disk full while storing: stored when full %lld, while full %lld, in the end %lld; "
        "storing resumed %.1f s after space returned, all stored after %.1f s.\n"
        "The disk full while summaries were written: %lld in flight, %lld stuck; processing resumed %.1f s "
        "after space returned, all processed after %.1f s. Limit on resuming: %lld s. Alerts: %lld.\n",
        kFileCount, static_cast<long long>(storedWhenFull), static_cast<long long>(storedWhileFull),
        static_cast<long long>(storedAtEnd), storingResume, allStored, static_cast<long long>(inFlightWhenFull),
        static_cast<long long>(stuck), processingResume, allProcessed, static_cast<long long>(kResumeLimit.count()),
        static_cast<long long>(alerts));
    std::fflush(stdout);
    const double limit = static_cast<double>(kResumeLimit.count());
    if (storedAtEnd != kFileCount || allProcessed < 0 || stuck != 0 || alerts != 1 || storingResume < 0 ||
        storingResume > limit || processingResume < 0 || processingResume > limit) {
      state.SkipWithError("a limit was missed: see the figures printed");
    }
  }
}

BENCHMARK(BM_FullDiskWhileStoring2000Files)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  quorvel::bench::runHeadlessProgramBenchmarks(argc, argv,
                                               {quorvel::notesRoot().path(), quorvel::benchHome().path()});
}
