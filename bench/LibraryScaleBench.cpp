// A library of N text files (TextFolderCorpus: 0.5 to 4 KB, 200 folders) added through the Sources
// pane's own flow to the whole program without its windows (HeadlessProgram: the real coordinator,
// index sessions and pipeline), every item embedded, summarised, titled and tagged by the tests'
// fake online service on 127.0.0.1 in this process, which answers at once. It prints, while the run
// goes, the items completed per minute, and at the end the CPU seconds per item, the peak anonymous
// memory, the write-ahead log's size (at its largest, at rest and after the quit), the settings
// file's size after the quit with what the cost meter keeps there (a source's per-item accounting
// until its cost warning is answered, then only the answer), and the CPU used once nothing is left
// to do; beside them the raw cost of the same writes made straight into SQLite in the same
// process: per item one stored row with its full-text row, its chunks with their vectors, a
// summary, a title and five tags, each stage in a commit of its own. Then the program starts again
// on the library it left, in a process of its own, and builds the first page of its timeline as
// the timeline does once the sources are hydrated: the time to each is printed.
//
// With --windowed 1 the same run is made by the desktop program with its main window
// (BenchWindowedProgram.h: on Qt's offscreen platform, or the display QT_QPA_PLATFORM names), the
// folder added by the automation hook once the timeline first shows; each sample also gives the
// timeline's reloads scheduled (its whole-library builds), the table's whole resets and its row
// patches per minute, and the second start times the first page the window shows.
//
//   LibraryScaleBench                    1,000 then 20,000 files, each in a process of its own
//   LibraryScaleBench --files 100000     one size (repeat --files for more)
//   options: --idle-seconds S (30), --sample-seconds S (10), --limit-minutes M (120),
//            --keep-folders 1 (leaves the library and its home for another second start),
//            --windowed 1 (the program with its main window)
//
// The files, the program's home and its database live in a temporary folder removed at the end.
#include <malloc.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "BenchProcess.h"
#include "BenchSQLite.h"
#include "BenchWindowedProgram.h"
#include "TemporaryFolder.h"
#include "TextFolderCorpus.h"
#include <nlohmann/json.hpp>

#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "app/composition/AppEnvironment.h"
#include "app/delegate/AppDelegate.h"
#include "app/delegate/OnlineSourceCostWarningAlerts.h"
#include "core/diagnostics/LogManager.h"
#include "database/ItemNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "ui/timeline/TimelineDataBuilder.h"
#include "support/FakeOpenRouterServer.h"
#include "support/HeadlessProgram.h"
#include "support/SystemRoadReplies.h"

extern char** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using bench::execute;
using bench::RawStatement;
using Clock = std::chrono::steady_clock;
using testing_support::HeadlessProgram;

struct Settings {
  std::vector<int> sizes;
  int idleSeconds = 30;
  int sampleSeconds = 10;
  int limitMinutes = 120;
  // Leaves the library, the home and the database behind and prints how to start the program on
  // them again, for a profile of the second start.
  bool keepFolders = false;
  // The desktop program with its main window instead of the program without its windows.
  bool windowed = false;
};

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--files") {
      settings.sizes.push_back(value);
    } else if (name == "--idle-seconds") {
      settings.idleSeconds = value;
    } else if (name == "--sample-seconds") {
      settings.sampleSeconds = std::max(1, value);
    } else if (name == "--limit-minutes") {
      settings.limitMinutes = std::max(1, value);
    } else if (name == "--keep-folders") {
      settings.keepFolders = value != 0;
    } else if (name == "--windowed") {
      settings.windowed = value != 0;
    } else {
      throw std::invalid_argument("unknown option " + std::string(name));
    }
  }
  return settings;
}

// The process's user and system time so far, in seconds.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double fileMegabytes(const fs::path& file) {
  std::error_code missing;
  const auto size = fs::file_size(file, missing);
  return missing ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

// Runs this program again with the arguments, in the environment of this process (its home), and
// waits for it; whether it ended with success.
bool runSelf(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == EXIT_SUCCESS;
}

// What the cost meter keeps in the settings file: the sources it still accounts for item by item,
// and the sources whose warning was answered (only the answer stays).
struct MeterStore {
  bool present = false;
  std::size_t meteredSources = 0;
  std::size_t meteredItems = 0;
  std::size_t answeredSources = 0;
};

MeterStore meterStoreIn(const fs::path& settingsFile) {
  MeterStore found;
  std::ifstream in(settingsFile, std::ios::binary);
  const nlohmann::json settings = nlohmann::json::parse(in, nullptr, false);
  if (!settings.is_object() || !settings.contains(OnlineSourceCostWarningMeter::kStoreKey)) return found;
  const auto& text = settings.at(OnlineSourceCostWarningMeter::kStoreKey);
  if (!text.is_string()) return found;
  const auto bytes = platform::base64Decode(text.get_ref<const std::string&>());
  if (!bytes) return found;
  const auto store = OnlineSourceCostWarningMeter::decodeStore(nlohmann::json::parse(*bytes, nullptr, false));
  if (!store) return found;
  found.present = true;
  found.meteredSources = store->sources.size();
  for (const auto& [key, source] : store->sources) {
    for (const auto& [stage, state] : source.stageStates) found.meteredItems += state.itemCostsById.size();
  }
  found.answeredSources = store->decisions.size();
  return found;
}

// ---- Straight into SQLite -----------------------------------------------------------------------


struct RawCost {
  double cpuSecondsPerItem = 0;
  double itemsPerMinute = 0;
};

// The pipeline's writes for every file, without the program: the stored row and its full-text row
// (files committed 100 at a time, as an index session stores them), then per item its chunks of
// about 1,500 characters with their 256-number vectors, its summary, its title and its five tags,
// each stage one commit that also moves the item's state on.
RawCost rawWrites(const fs::path& notes, const fs::path& databaseFile) {
  const std::vector<fs::path> files = bench::TextFolderCorpus::files(notes);
  const bench::RawConnection connection = bench::openRaw(databaseFile);
  sqlite3* db = connection.get();
  execute(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 2000;");
  execute(db,
          "CREATE TABLE items (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, title TEXT, content TEXT, "
          "state INTEGER NOT NULL DEFAULT 0);"
          "CREATE INDEX items_state ON items(state);"
          "CREATE VIRTUAL TABLE items_fts USING fts5(title, content);"
          "CREATE TABLE chunks (id INTEGER PRIMARY KEY, item_id INTEGER, content TEXT, embedding BLOB);"
          "CREATE INDEX chunks_item ON chunks(item_id);"
          "CREATE TABLE summaries (item_id INTEGER, summary TEXT);"
          "CREATE TABLE tags (item_id INTEGER, tag TEXT);");
  RawStatement item(db, "INSERT INTO items (path, title, content) VALUES (?, ?, ?)");
  RawStatement indexed(db, "INSERT INTO items_fts (rowid, title, content) VALUES (?, ?, ?)");
  RawStatement chunk(db, "INSERT INTO chunks (item_id, content, embedding) VALUES (?, ?, ?)");
  RawStatement summary(db, "INSERT INTO summaries (item_id, summary) VALUES (?, ?)");
  RawStatement title(db, "UPDATE items SET title = ?, state = 6 WHERE id = ?");
  RawStatement tag(db, "INSERT INTO tags (item_id, tag) VALUES (?, ?)");
  RawStatement state(db, "UPDATE items SET state = ? WHERE id = ?");
  const std::vector<float> vector(testing_support::SystemRoadReplies::kDimensions, 0.0625f);
  const auto setState = [&](std::int64_t id, int value) {
    sqlite3_bind_int(state.get(), 1, value);
    sqlite3_bind_int64(state.get(), 2, id);
    state.run();
  };

  const double cpuBefore = cpuSeconds();
  const auto start = Clock::now();
  std::vector<std::pair<std::int64_t, std::string>> stored;
  for (std::size_t first = 0; first < files.size(); first += 100) {
    execute(db, "BEGIN");
    for (std::size_t i = first; i < std::min(files.size(), first + 100); ++i) {
      std::ifstream in(files[i], std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      item.text(1, files[i].string());
      item.text(2, files[i].stem().string());
      item.text(3, text);
      item.run();
      const std::int64_t id = sqlite3_last_insert_rowid(db);
      sqlite3_bind_int64(indexed.get(), 1, id);
      indexed.text(2, files[i].stem().string());
      indexed.text(3, text);
      indexed.run();
      stored.emplace_back(id, std::move(text));
    }
    execute(db, "COMMIT");
  }
  for (const auto& [id, text] : stored) {
    execute(db, "BEGIN");
    for (std::size_t at = 0; at < text.size(); at += 1500) {
      sqlite3_bind_int64(chunk.get(), 1, id);
      chunk.text(2, text.substr(at, 1500));
      sqlite3_bind_blob(chunk.get(), 3, vector.data(), static_cast<int>(vector.size() * sizeof(float)),
                        SQLITE_STATIC);
      chunk.run();
    }
    setState(id, 2);
    execute(db, "COMMIT");
    execute(db, "BEGIN");
    sqlite3_bind_int64(summary.get(), 1, id);
    summary.text(2, "## " + text.substr(0, 60) + "\n- a point\n- another point\n\nTakeaway.");
    summary.run();
    setState(id, 4);
    execute(db, "COMMIT");
    execute(db, "BEGIN");
    title.text(1, "A title of a few words");
    sqlite3_bind_int64(title.get(), 2, id);
    title.run();
    execute(db, "COMMIT");
    execute(db, "BEGIN");
    for (const char* name : {"notes", "archive", "review", "project", "garden"}) {
      sqlite3_bind_int64(tag.get(), 1, id);
      tag.text(2, name);
      tag.run();
    }
    setState(id, 8);
    execute(db, "COMMIT");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  RawCost cost;
  cost.cpuSecondsPerItem = (cpuSeconds() - cpuBefore) / static_cast<double>(std::max<std::size_t>(1, files.size()));
  cost.itemsPerMinute = static_cast<double>(files.size()) / seconds * 60.0;
  return cost;
}

// ---- Through the program ------------------------------------------------------------------------

// A passive checkpoint from a connection of the bench's own once the program is at rest: it gets
// through the whole log unless a reader of the program still holds an old snapshot.
struct RestingLog {
  bool complete = false;
  std::int64_t frames = 0;
  std::int64_t checkpointed = 0;
};

RestingLog checkpointAtRest(const fs::path& databaseFile) {
  sqlite3* db = nullptr;
  RestingLog resting;
  // The connection learns that the file keeps a write-ahead log from its first read.
  if (sqlite3_open_v2(databaseFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK) {
    int frames = 0;
    int checkpointed = 0;
    const int code = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &checkpointed);
    resting = {code == SQLITE_OK && frames == checkpointed, frames, checkpointed};
  }
  sqlite3_close(db);
  return resting;
}

// The stages the source's items have been through (embeddings, summary, title, tags: a state's
// number halved), read on a connection of the bench's own from the source's state index. The
// pipeline takes the stages in an order of its own (what the timeline shows first, then every
// item's embeddings, then the model stages), so completed items can come in waves while the
// stages go on at an even rate.
std::int64_t stagesDone(const fs::path& databaseFile, std::int64_t sourceId) {
  sqlite3* db = nullptr;
  std::int64_t stages = -1;
  if (sqlite3_open_v2(databaseFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT total(processing_state / 2) FROM items WHERE source_id = ?", -1,
                           &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(statement, 1, sourceId);
      if (sqlite3_step(statement) == SQLITE_ROW) stages = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return stages;
}

// The timeline's work so far: the reloads it scheduled (each a build of the whole snapshot unless a
// later request replaced it within the debounce) and its table's whole resets, row patches and
// structural changes. Only the windowed program has a timeline.
struct TimelineCounts {
  std::int64_t reloads = 0;
  // "reason=count" for each reason the timeline gave its reloads.
  std::string reloadReasons;
  std::int64_t resets = 0;
  std::int64_t patches = 0;
  std::int64_t structural = 0;
};

std::optional<TimelineCounts> timelineCounts(HeadlessProgram&) { return std::nullopt; }
std::optional<TimelineCounts> timelineCounts(bench::WindowedProgram& program) {
  const bench::WindowedProgram::TableChanges table = program.tableChanges();
  const std::int64_t reloads = program.reloadsScheduled();
  return TimelineCounts{reloads, program.reloadReasons(), table.resets, table.patches, table.structural};
}

// The titles of the alerts shown so far, each answered with its default button.
std::vector<std::string> alertTitles(HeadlessProgram& program) {
  std::vector<std::string> titles;
  for (const Alert& alert : program.alerts().alerts()) titles.push_back(alert.title);
  return titles;
}
std::vector<std::string> alertTitles(bench::WindowedProgram& program) { return program.answerAlerts(); }

// What glibc's allocator holds: the bytes in use against the bytes taken from the system, over how
// many arenas.
struct MallocFigures {
  double inUseMegabytes = 0;
  double takenMegabytes = 0;
  int arenas = 0;
};

MallocFigures mallocFigures() {
  const struct mallinfo2 info = mallinfo2();
  char* text = nullptr;
  std::size_t size = 0;
  int arenas = 0;
  if (FILE* stream = open_memstream(&text, &size)) {
    malloc_info(0, stream);
    std::fclose(stream);
    for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;) {
      rest.remove_prefix(rest.find("<heap nr=") + 1);
      ++arenas;
    }
    std::free(text);
  }
  constexpr double kMegabyte = 1024.0 * 1024.0;
  return {static_cast<double>(info.uordblks + info.hblkhd) / kMegabyte,
          static_cast<double>(info.arena + info.hblkhd) / kMegabyte, arenas};
}

// One line every sample: the time since the folder was added, the items completed, the rate of
// the last sample, the stages done in it, the CPU the sample used, the anonymous memory and the
// write-ahead log; for the windowed program the timeline's work per minute besides.
struct Sampler {
  Clock::time_point start;
  double lastSeconds = 0;
  std::int64_t lastDone = 0;
  std::int64_t lastStages = 0;
  double lastCpu = 0;
  double peakAnonymous = 0;
  double peakLog = 0;
  std::vector<double> rates;
  std::vector<std::pair<double, std::int64_t>> points;  // seconds since the start, items done
  TimelineCounts lastTimeline;

  void sample(std::int64_t done, std::int64_t stages, const fs::path& log,
              const std::optional<TimelineCounts>& timeline) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds();
    const double anonymous = bench::residentMegabytes("RssAnon:");
    const double wal = fileMegabytes(log);
    peakAnonymous = std::max(peakAnonymous, anonymous);
    peakLog = std::max(peakLog, wal);
    const double span = std::max(1e-3, seconds - lastSeconds);
    const double rate = static_cast<double>(done - lastDone) / span * 60.0;
    rates.push_back(rate);
    points.emplace_back(seconds, done);
    const double stageRate = static_cast<double>(stages - lastStages) / span * 60.0;
    std::printf(
        "  t=%6.0fs  done=%7lld  items/min=%7.0f  stages/min=%7.0f  cpu=%5.0f%%  anon=%6.0f MB  wal=%7.1f MB",
        seconds, static_cast<long long>(done), rate, stageRate, (cpu - lastCpu) / span * 100.0, anonymous,
        wal);
    if (timeline) {
      const auto perMinute = [span](std::int64_t now, std::int64_t last) {
        return static_cast<double>(now - last) / span * 60.0;
      };
      std::printf("  timeline/min: reloads=%5.0f resets=%5.0f patches=%6.0f structural=%5.0f",
                  perMinute(timeline->reloads, lastTimeline.reloads),
                  perMinute(timeline->resets, lastTimeline.resets),
                  perMinute(timeline->patches, lastTimeline.patches),
                  perMinute(timeline->structural, lastTimeline.structural));
      lastTimeline = *timeline;
    }
    std::printf("\n");
    std::fflush(stdout);
    lastSeconds = seconds;
    lastDone = done;
    lastStages = stages;
    lastCpu = cpu;
  }
};

// The run through the program, once it is made: the folder added, its items completed, the
// program at rest, its quit, and the second start in a process of its own. Ends the process.
template <class Program>
[[noreturn]] void measure(Program* program, int files, const Settings& settings, const RawCost& raw,
                          const fs::path& notes, const bench::ScopedBenchHome& home,
                          const bench::TemporaryFolder& work) {
  std::error_code ignored;
  if (!program->launch()) {
    std::printf("  the program did not launch\n");
    HeadlessProgram::endProcess(EXIT_FAILURE);
  }
  const fs::path log = program->databaseFile().string() + "-wal";
  // Items, not notices: an item may be announced complete more than once.
  static std::atomic<std::int64_t> completed{0};
  static std::mutex completedMutex;
  static std::unordered_set<std::int64_t> completedIds;
  const platform::NotificationCenter::Observation counting = platform::NotificationCenter::shared().addObserver(
      std::string(quorvelItemProcessingComplete), [](const platform::Notification& notice) {
        const auto* info = notice.payloadAs<nlohmann::json>();
        if (info == nullptr || !info->contains("itemId")) return;
        const std::lock_guard lock(completedMutex);
        if (completedIds.insert(info->at("itemId").get<std::int64_t>()).second) ++completed;
      });

  malloc_trim(0);
  Sampler sampler;
  sampler.start = Clock::now();
  sampler.lastCpu = cpuSeconds();
  const double cpuAtStart = sampler.lastCpu;
  if (!program->addFolder(notes)) {
    std::printf("  the folder was not added\n");
    HeadlessProgram::endProcess(EXIT_FAILURE);
  }
  const std::int64_t sourceId = *program->folderSourceId(notes);
  const auto deadline = sampler.start + std::chrono::minutes(settings.limitMinutes);
  auto nextSample = sampler.start + std::chrono::seconds(settings.sampleSeconds);
  while (completed.load() < files && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (Clock::now() >= nextSample) {
      sampler.sample(completed.load(), stagesDone(program->databaseFile(), sourceId), log,
                     timelineCounts(*program));
      nextSample += std::chrono::seconds(settings.sampleSeconds);
    }
  }
  // The built-in help pages are processed too and counted among the completions: the source's own
  // items are looked up once they are all in.
  program->waitUntilSettled(sourceId, files,
                            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  const std::int64_t done = completed.load();
  sampler.sample(done, stagesDone(program->databaseFile(), sourceId), log, timelineCounts(*program));
  const std::optional<TimelineCounts> timelineAtEnd = timelineCounts(*program);
  const double runSeconds = std::chrono::duration<double>(Clock::now() - sampler.start).count();
  const double cpuPerItem = (cpuSeconds() - cpuAtStart) / static_cast<double>(std::max<std::int64_t>(1, done));

  // The work the last completions still start (the timeline's refresh over the whole library, the
  // cost meter's delayed flush, the settings write) ends within these seconds: measured apart, so
  // that the idle window shows what waiting costs.
  constexpr int kSettleSeconds = 10;
  const double settleCpuBefore = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
  const double settleCpu = cpuSeconds() - settleCpuBefore;

  // Nothing left to do: what the program costs while it waits. The line lets a profiler attach to
  // this process for just that window.
  // The window's ends are on the monotonic clock (steady_clock here), which a profile recorded
  // with "perf record -k CLOCK_MONOTONIC" stamps its samples with.
  const auto monotonicSeconds = [] { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); };
  std::printf("  idle window of %d s begins (pid %d, monotonic %.3f s)\n", settings.idleSeconds,
              static_cast<int>(getpid()), monotonicSeconds());
  std::fflush(stdout);
  const double idleCpuBefore = cpuSeconds();
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(settings.idleSeconds));
  const double idleShare = (cpuSeconds() - idleCpuBefore) /
                           std::chrono::duration<double>(Clock::now() - idleStart).count() * 100.0;
  std::printf("  idle window ends (monotonic %.3f s)\n", monotonicSeconds());
  std::fflush(stdout);
  const double walAtRest = fileMegabytes(log);
  const double anonymousAtRest = bench::residentMegabytes("RssAnon:");
  const MallocFigures heapAtRest = mallocFigures();
  malloc_trim(0);
  const double anonymousTrimmed = bench::residentMegabytes("RssAnon:");
  const RestingLog resting = checkpointAtRest(program->databaseFile());
  sampler.peakAnonymous = std::max(sampler.peakAnonymous, bench::residentMegabytes("RssAnon:"));
  const testing_support::SourceProgress progress = program->progress(sourceId);
  // The quit as the desktop program makes it: the delegate's answer, then the wait for its work.
  program->onMain([program] { program->delegate().applicationWillTerminate(); });
  program->delegate().waitForQuitWork(std::chrono::seconds(3));
  const double walAfterQuit = fileMegabytes(log);
  const double settingsFile = fileMegabytes(platform::UserDefaults::standardFilePath());
  const MeterStore meter = meterStoreIn(platform::UserDefaults::standardFilePath());
  const std::vector<std::string> alerts = alertTitles(*program);
  const auto costWarnings = std::count(alerts.begin(), alerts.end(), OnlineSourceCostWarningAlerts::kTitle);

  // The slowest stretch of the run: the lowest rate over any span of at least 30 s between two
  // samples, from the first completion to the last (a dip the 10 s samples show only as noise).
  double slowestRate = 0;
  double slowestAt = 0;
  bool found = false;
  {
    const auto& points = sampler.points;
    std::size_t first = 0;
    while (first < points.size() && points[first].second == 0) ++first;
    // The first sample that saw the final count.
    std::size_t last = first;
    while (last < points.size() && points[last].second < points.back().second) ++last;
    for (std::size_t i = first; i < last; ++i) {
      std::size_t j = i + 1;
      while (j < points.size() && points[j].first - points[i].first < 30.0) ++j;
      if (j > last || j >= points.size()) break;
      const double rate = static_cast<double>(points[j].second - points[i].second) /
                          (points[j].first - points[i].first) * 60.0;
      if (!found || rate < slowestRate) {
        slowestRate = rate;
        slowestAt = points[i].first;
        found = true;
      }
    }
  }

  // A run shorter than the span has no such stretch.
  char slowest[64] = "none (the run is shorter than 30 s)";
  if (found) std::snprintf(slowest, sizeof slowest, "%.0f (from t=%.0f s)", slowestRate, slowestAt);

  // The rate of the first and of the last tenth of the samples that saw completions.
  std::vector<double> working;
  std::copy_if(sampler.rates.begin(), sampler.rates.end(), std::back_inserter(working),
               [](double rate) { return rate > 0; });
  const auto meanOf = [](auto begin, auto end) {
    return begin == end ? 0.0 : std::accumulate(begin, end, 0.0) / static_cast<double>(end - begin);
  };
  const std::size_t tenth = std::max<std::size_t>(1, working.size() / 10);
  const double firstRate = meanOf(working.begin(), working.begin() + std::min(tenth, working.size()));
  const double lastRate = meanOf(working.end() - std::min(tenth, working.size()), working.end());

  std::printf(
      "LibraryScaleBench %d files: %lld complete of %lld items (%lld failed) in %.0f s\n"
      "  items/min overall %.0f, first tenth %.0f, last tenth %.0f, slowest 30 s %s "
      "(raw writes %.0f)\n"
      "  CPU-s per item %.4f (raw writes %.5f)\n"
      "  peak anonymous memory %.0f MB\n"
      "  idle CPU %.2f%% over %d s from %d s after the last completion (%.2f CPU-s in those %d s)\n"
      "  WAL peak %.1f MB, at rest %.1f MB, after quit %.1f MB; a checkpoint at rest %s (%lld of %lld "
      "frames)\n"
      "  settings file after quit %.2f MB; the cost meter's store %s: %zu sources metered (%zu item "
      "costs), %zu answered; cost warnings shown %lld (each answered with its first button, "
      "Continue)\n",
      files, static_cast<long long>(progress.complete), static_cast<long long>(progress.items),
      static_cast<long long>(progress.failed), runSeconds, static_cast<double>(done) / runSeconds * 60.0,
      firstRate, lastRate, slowest, raw.itemsPerMinute, cpuPerItem, raw.cpuSecondsPerItem, sampler.peakAnonymous,
      idleShare, settings.idleSeconds, kSettleSeconds, settleCpu, kSettleSeconds, sampler.peakLog, walAtRest, walAfterQuit,
      resting.complete ? "completes" : "is held back by a reader", static_cast<long long>(resting.checkpointed),
      static_cast<long long>(resting.frames), settingsFile, meter.present ? "read" : "missing",
      meter.meteredSources, meter.meteredItems, meter.answeredSources, static_cast<long long>(costWarnings));
  std::printf(
      "  at rest: anonymous %.0f MB, malloc in use %.0f MB of %.0f MB taken over %d arenas; "
      "anonymous after malloc_trim(0) %.0f MB\n",
      anonymousAtRest, heapAtRest.inUseMegabytes, heapAtRest.takenMegabytes, heapAtRest.arenas,
      anonymousTrimmed);
  if (timelineAtEnd) {
    std::printf(
        "  timeline over the run: %lld reloads scheduled (%.1f a minute), %lld table resets, %lld row "
        "patches (%.0f a minute), %lld structural changes\n  reloads by reason: %s\n",
        static_cast<long long>(timelineAtEnd->reloads),
        static_cast<double>(timelineAtEnd->reloads) / runSeconds * 60.0,
        static_cast<long long>(timelineAtEnd->resets), static_cast<long long>(timelineAtEnd->patches),
        static_cast<double>(timelineAtEnd->patches) / runSeconds * 60.0,
        static_cast<long long>(timelineAtEnd->structural), timelineAtEnd->reloadReasons.c_str());
  }
  std::fflush(stdout);
  const bool secondStart = runSelf({"/proc/self/exe", "--second-start", std::to_string(files), "--windowed",
                                    settings.windowed ? "1" : "0"});
  // No destructor runs (work may still be in flight on the program's threads): the folders go here.
  if (settings.keepFolders) {
    std::printf("  folders kept: the library in %s; the second start again with\n"
                "  HOME=%s/HOME XDG_CONFIG_HOME=%s/XDG_CONFIG_HOME XDG_DATA_HOME=%s/XDG_DATA_HOME %s --second-start %d\n",
                work.path().c_str(), home.path().c_str(), home.path().c_str(), home.path().c_str(),
                fs::read_symlink("/proc/self/exe", ignored).c_str(), files);
    if (settings.windowed) std::printf("  --windowed 1\n");
  } else {
    fs::remove_all(work.path(), ignored);
    fs::remove_all(home.path(), ignored);
  }
  HeadlessProgram::endProcess(progress.complete == files && secondStart ? EXIT_SUCCESS : EXIT_FAILURE);
}

// The library, the raw writes beside it, then the run through the headless or the windowed program.
[[noreturn]] void runOne(int files, const Settings& settings) {
  const bench::ScopedBenchHome home;
  const bench::TemporaryFolder work;
  const fs::path notes = work.path() / "Library";
  std::printf("LibraryScaleBench: %d files\n", files);
  bench::TextFolderCorpus::write(notes, bench::TextFolderCorpus::kDefaultSeed, files);

  const RawCost raw = rawWrites(notes, work.path() / "raw.db");
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(work.path() / (std::string("raw.db") + suffix), ignored);
  std::printf("  raw SQLite writes: %.0f items/min, %.5f CPU-s per item\n", raw.itemsPerMinute,
              raw.cpuSecondsPerItem);
  std::fflush(stdout);

  // Only the answers: the run's many thousand request bodies are not kept.
  testing_support::FakeOpenRouterServer server;
  testing_support::SystemRoadReplies::install(server);
  server.keepRequests(false);
  // One program per process, never torn down: the process ends without destructors.
  if (!settings.windowed) {
    measure(new HeadlessProgram({.openRouterBaseURL = server.baseURL()}), files, settings, raw, notes, home,
            work);
  }
  auto* program = new bench::WindowedProgram({.openRouterBaseURL = server.baseURL(),
                                              .folderToAdd = notes,
                                              .automationLog = work.path() / "automation.jsonl"});
  // The loop on this thread, the run on another; measure() ends the process.
  std::thread([&] { measure(program, files, settings, raw, notes, home, work); }).detach();
  bench::WindowedProgram::exec();
  HeadlessProgram::endProcess(EXIT_FAILURE);
}

// The first page's build, as the timeline coordinator runs it.
asio::awaitable<void> buildFirstPage(TimelineQuery query, std::size_t* rows) {
  const TimelineDataBuilder builder;
  const TimelineDataBuilder::BuildResult result = co_await builder.buildSnapshot(std::move(query), std::nullopt,
                                                                                 std::nullopt);
  *rows = result.snapshot.rows.size();
}

// The program started again on the home and database the run left (this process inherits that
// home): the time until the active sources are hydrated, when the timeline asks for its first
// snapshot, and until that snapshot is built, with range "all" and the titles the settings choose.
// The start-up work the first-snapshot notice releases runs beside the build, as it would once the
// desktop's timeline has shown it. The windowed program's first page is the one its window shows.
std::chrono::steady_clock::time_point firstPage(HeadlessProgram& program, const TimelineQuery& query,
                                                std::size_t& rows) {
  program.runTask([&query, &rows] { return buildFirstPage(query, &rows); });
  return Clock::now();
}
std::chrono::steady_clock::time_point firstPage(bench::WindowedProgram& program, const TimelineQuery&,
                                                std::size_t& rows) {
  program.onMain([&rows] {
    for (QWidget* widget : QApplication::allWidgets()) {
      if (auto* table = dynamic_cast<TimelineTableView*>(widget))
        rows = static_cast<std::size_t>(table->numberOfRows());
    }
  });
  return program.firstPageAt();
}

// The gate's changes over the second start: only the windowed program's are read.
void printGateChanges(HeadlessProgram&) {}
void printGateChanges(bench::WindowedProgram& program) {
  for (const auto& [seconds, reason] : program.gateChanges()) {
    std::printf("  second start: gate at %.2f s: %s\n", seconds, reason.c_str());
  }
}

// When the active sources were hydrated: the headless program's launch returns then.
Clock::time_point hydratedAt(HeadlessProgram&, Clock::time_point launched) { return launched; }
Clock::time_point hydratedAt(bench::WindowedProgram& program, Clock::time_point) {
  return program.hydratedAt();
}

template <class Program>
[[noreturn]] void measureSecondStart(Program* program, int files, Clock::time_point start) {
  if (!program->launch(std::chrono::minutes(5))) {
    std::printf("  second start: the program did not launch\n");
    HeadlessProgram::endProcess(EXIT_FAILURE);
  }
  const auto launched = Clock::now();
  TimelineQuery query;
  program->onMain([&] {
    const SourcesCoordinating& sources = program->delegate().environment()->sourcesCoordinator();
    query = TimelineQuery(TimelineQuery::RangeKind::all, sources.activeSourceList(),
                          platform::UserDefaults::standard().boolean(AppDelegate::kUseAiTitlesKey));
  });
  std::size_t rows = 0;
  const auto built = firstPage(*program, query, rows);
  const auto hydrated = hydratedAt(*program, launched);
  const double anonymousAtFirstPage = bench::residentMegabytes("RssAnon:");
  // The same build once the start-up work has had its time: the builder's own cost, without the
  // start-up passes beside it (and on a warm page cache).
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const double anonymousLater = bench::residentMegabytes("RssAnon:");
  const MallocFigures heapLater = mallocFigures();
  const auto again = Clock::now();
  program->runTask([&query, &rows] { return buildFirstPage(query, &rows); });
  const auto builtAgain = Clock::now();
  const auto seconds = [](Clock::duration span) { return std::chrono::duration<double>(span).count(); };
  std::printf(
      "LibraryScaleBench %d files, second start: sources hydrated after %.2f s, first timeline page (%zu "
      "rows) built %.2f s later, %.2f s from the start; built again 30 s later in %.2f s\n"
      "  second start: anonymous %.0f MB at the first page, %.0f MB 30 s later (malloc in use %.0f MB of "
      "%.0f MB taken over %d arenas)\n",
      files, seconds(hydrated - start), rows, seconds(built - hydrated), seconds(built - start),
      seconds(builtAgain - again), anonymousAtFirstPage, anonymousLater, heapLater.inUseMegabytes,
      heapLater.takenMegabytes, heapLater.arenas);
  printGateChanges(*program);
  std::fflush(stdout);
  HeadlessProgram::endProcess(EXIT_SUCCESS);
}

[[noreturn]] void runSecondStart(int files, bool windowed) {
  LogManager::shared().setLogLevel(LogLevel::silent);
  testing_support::FakeOpenRouterServer server;
  testing_support::SystemRoadReplies::install(server);
  server.keepRequests(false);
  const auto start = Clock::now();
  if (!windowed)
    measureSecondStart(new HeadlessProgram({.openRouterBaseURL = server.baseURL()}), files, start);
  auto* program =
      new bench::WindowedProgram({.openRouterBaseURL = server.baseURL(),
                                  .automationLog = bench::makeTemporaryFolder() / "automation.jsonl"});
  std::thread([program, files, start] { measureSecondStart(program, files, start); }).detach();
  bench::WindowedProgram::exec();
  HeadlessProgram::endProcess(EXIT_FAILURE);
}

// Each size in a process of its own: the program is one per process.
int runEach(const char* self, const Settings& settings) {
  int status = EXIT_SUCCESS;
  for (const int files : settings.sizes) {
    if (!runSelf({self, "--files", std::to_string(files), "--idle-seconds",
                  std::to_string(settings.idleSeconds), "--sample-seconds",
                  std::to_string(settings.sampleSeconds), "--limit-minutes",
                  std::to_string(settings.limitMinutes), "--keep-folders", settings.keepFolders ? "1" : "0",
                  "--windowed", settings.windowed ? "1" : "0"})) {
      status = EXIT_FAILURE;
    }
  }
  return status;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--second-start") {
    quorvel::runSecondStart(std::atoi(argv[2]), argc == 5 && std::string_view(argv[4]) == "1");
  }
  quorvel::Settings settings;
  try {
    settings = quorvel::parse(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "LibraryScaleBench: %s\n", error.what());
    return EXIT_FAILURE;
  }
  if (settings.sizes.size() == 1) {
    try {
      quorvel::runOne(settings.sizes.front(), settings);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "LibraryScaleBench: %s\n", error.what());
    }
    quorvel::testing_support::HeadlessProgram::endProcess(EXIT_FAILURE);
  }
  if (settings.sizes.empty()) settings.sizes = {1'000, 20'000};
  return quorvel::runEach(argv[0], settings);
}
