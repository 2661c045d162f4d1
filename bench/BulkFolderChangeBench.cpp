// The desktop program with its main window (BenchWindowedProgram.h, on Qt's offscreen platform or
// the display QT_QPA_PLATFORM names) watching an empty folder, into which 20,000 notes are written
// at once (TextFolderCorpus: 0.5 to 4 KB, 200 folders, dated a minute apart); once they are stored,
// 18,500 of them are deleted, and once the program has begun to remove them, 40 more are written
// and 40 of the rest deleted, a small batch that has to get through while the big one is applied. The tests'
// fake online service on 127.0.0.1 answers the pipeline, which works on the new items meanwhile.
//
// What it measures, for each phase (adding, deleting, then 30 s of settling):
//   - the longest main-thread stall: a timer on the main thread ticks every 5 ms and asks the
//     timeline's table to paint (at most every 16 ms); the longest gap between two ticks is the
//     longest the window went without answering (a frame's budget is 100 ms), with the number of
//     such gaps over 100 ms and the moment the longest ended, to find it in a profile;
//   - the longest wait of a job handed to the main queue from another thread (as the watcher's
//     and the coordinator's hops are), posted every 10 ms;
//   - the main thread's CPU seconds;
// and the seconds until the small batch was stored.
//
//   BulkFolderChangeBench                         20,000 added, 18,500 deleted
//   options: --files N (20000), --delete N (18500), --settle-seconds S (30), --limit-minutes M (20)
//
// The files, the program's home and its database live in a temporary folder removed at the end.
#include <pthread.h>
#include <time.h>

#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "BenchWindowedProgram.h"
#include "TemporaryFolder.h"
#include "TextFolderCorpus.h"
#include "support/FakeOpenRouterServer.h"
#include "support/HeadlessProgram.h"
#include "support/SystemRoadReplies.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::HeadlessProgram;

constexpr auto kFrameBudget = std::chrono::milliseconds(100);
constexpr auto kTick = std::chrono::milliseconds(5);
constexpr auto kFrame = std::chrono::milliseconds(16);
constexpr auto kProbeEvery = std::chrono::milliseconds(10);
constexpr int kSmallBatch = 40;

struct Settings {
  int files = 20'000;
  int deleted = 18'500;
  int settleSeconds = 30;
  int limitMinutes = 20;
};

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--files") {
      settings.files = std::max(1, value);
    } else if (name == "--delete") {
      settings.deleted = std::max(0, value);
    } else if (name == "--settle-seconds") {
      settings.settleSeconds = std::max(0, value);
    } else if (name == "--limit-minutes") {
      settings.limitMinutes = std::max(1, value);
    } else {
      throw std::invalid_argument("unknown option " + std::string(name));
    }
  }
  settings.deleted = std::min(settings.deleted, settings.files - kSmallBatch);
  return settings;
}

double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }
double milliseconds(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

// The main thread's loop, watched from the main thread itself (the tick) and from another thread
// (the probe), phase by phase.
class MainThreadWatch {
 public:
  struct Phase {
    std::string name;
    Clock::duration longestGap{};
    // When it ended, on the monotonic clock (as "perf record -k CLOCK_MONOTONIC" stamps samples).
    Clock::time_point longestGapEnded{};
    Clock::duration longestWait{};
    std::int64_t gapsOverBudget = 0;
    Clock::duration timeOverBudget{};
    std::int64_t ticks = 0;
    double mainCpuSeconds = 0;
    Clock::duration length{};
  };

  explicit MainThreadWatch(bench::WindowedProgram& program) : program_(program) {
    program_.onMain([this] {
      pthread_getcpuclockid(pthread_self(), &mainCpuClock_);
      TimelineTableView* table = nullptr;
      for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* found = dynamic_cast<TimelineTableView*>(widget)) table = found;
      }
      timer_ = new QTimer();
      timer_->setTimerType(Qt::PreciseTimer);
      timer_->setInterval(static_cast<int>(kTick.count()));
      lastTick_ = Clock::now();
      QObject::connect(timer_, &QTimer::timeout, [this, table] {
        const auto now = Clock::now();
        noteGap(now - lastTick_, now);
        lastTick_ = now;
        // A frame: the table paints what it shows, as a window on screen does when rows change.
        if (table != nullptr && now - lastFrame_ >= kFrame) {
          table->viewport()->update();
          lastFrame_ = now;
        }
      });
      timer_->start();
    });
    probe_ = std::thread([this] {
      while (!stopping_.load()) {
        const auto posted = Clock::now();
        program_.mainQueue().post([this, posted] { noteWait(Clock::now() - posted); });
        std::this_thread::sleep_for(kProbeEvery);
      }
    });
  }
  ~MainThreadWatch() {
    stopping_.store(true);
    probe_.join();
  }
  MainThreadWatch(const MainThreadWatch&) = delete;
  MainThreadWatch& operator=(const MainThreadWatch&) = delete;

  void begin(std::string name) {
    const std::lock_guard lock(mutex_);
    closeCurrent();
    phases_.push_back(Phase{.name = std::move(name)});
    phaseStart_ = Clock::now();
    phaseCpuStart_ = mainCpuSeconds();
  }
  std::vector<Phase> end() {
    const std::lock_guard lock(mutex_);
    closeCurrent();
    open_ = false;
    return phases_;
  }

 private:
  double mainCpuSeconds() const {
    timespec spent{};
    clock_gettime(mainCpuClock_, &spent);
    return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
  }
  void closeCurrent() {
    if (phases_.empty() || !open_) {
      open_ = true;
      return;
    }
    phases_.back().length = Clock::now() - phaseStart_;
    phases_.back().mainCpuSeconds = mainCpuSeconds() - phaseCpuStart_;
  }
  void noteGap(Clock::duration gap, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    if (phases_.empty() || !open_) return;
    Phase& phase = phases_.back();
    ++phase.ticks;
    if (gap > phase.longestGap) {
      phase.longestGap = gap;
      phase.longestGapEnded = now;
    }
    if (gap > kFrameBudget) {
      ++phase.gapsOverBudget;
      phase.timeOverBudget += gap;
    }
  }
  void noteWait(Clock::duration wait) {
    const std::lock_guard lock(mutex_);
    if (phases_.empty() || !open_) return;
    phases_.back().longestWait = std::max(phases_.back().longestWait, wait);
  }

  bench::WindowedProgram& program_;
  clockid_t mainCpuClock_{};
  QTimer* timer_ = nullptr;
  Clock::time_point lastTick_;
  Clock::time_point lastFrame_;
  std::thread probe_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Phase> phases_;
  bool open_ = false;
  Clock::time_point phaseStart_;
  double phaseCpuStart_ = 0;
};

// The source's live items: those of the small batch's new files, those of the files it deletes, and
// the others.
struct Counts {
  std::int64_t late = 0;
  std::int64_t doomed = 0;
  std::int64_t others = 0;
};

Counts countsOf(bench::WindowedProgram& program, std::int64_t sourceId, const fs::path& lateFolder,
                const std::vector<fs::path>& doomed) {
  std::string names;
  for (const fs::path& file : doomed) names += (names.empty() ? "'" : ", '") + file.string() + "'";
  const std::string live =
      "SELECT COUNT(*) FROM items WHERE deleted = 0 AND source_id = " + std::to_string(sourceId);
  const std::int64_t all = program.database().number(live);
  const std::int64_t late =
      program.database().number(live + " AND display_name LIKE '" + lateFolder.string() + "/%'");
  const std::int64_t stillStored =
      names.empty() ? 0 : program.database().number(live + " AND display_name IN (" + names + ")");
  return {late, stillStored, all - late - stillStored};
}

bool waitFor(bench::WindowedProgram& program, Clock::time_point deadline, const std::function<bool()>& done) {
  while (Clock::now() < deadline) {
    if (done()) return true;
    program.answerAlerts();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The note files the corpus wrote, by their number.
fs::path noteFile(const fs::path& root, int i) {
  return root / ("folder" + std::to_string(i % bench::TextFolderCorpus::kFolderCount)) /
         ("note" + std::to_string(i) + (i % 2 == 0 ? ".md" : ".txt"));
}

[[noreturn]] void measure(bench::WindowedProgram* program, const Settings& settings,
                          const bench::ScopedBenchHome& home, const bench::TemporaryFolder& work) {
  const fs::path notes = work.path() / "Library";
  if (!program->launch()) {
    std::printf("  the program did not launch\n");
    HeadlessProgram::endProcess(EXIT_FAILURE);
  }
  if (!program->addFolder(notes)) {
    std::printf("  the folder was not added\n");
    HeadlessProgram::endProcess(EXIT_FAILURE);
  }
  const std::int64_t sourceId = *program->folderSourceId(notes);
  const auto deadline = Clock::now() + std::chrono::minutes(settings.limitMinutes);
  MainThreadWatch watch(*program);
  bool complete = true;

  const fs::path lateFolder = notes / "late";
  std::vector<fs::path> doomed;
  for (int i = 0; i < kSmallBatch; ++i) doomed.push_back(noteFile(notes, settings.deleted + i));
  const auto counts = [&] { return countsOf(*program, sourceId, lateFolder, doomed); };

  watch.begin("adding");
  const auto addStart = Clock::now();
  bench::TextFolderCorpus::write(notes, bench::TextFolderCorpus::kDefaultSeed, settings.files);
  const auto written = Clock::now();
  complete &= waitFor(*program, deadline, [&] {
    const Counts now = counts();
    return now.others + now.doomed >= settings.files;
  });
  const auto stored = Clock::now();
  std::printf("  %d files written in %.1f s, stored %.1f s after the first\n", settings.files,
              seconds(written - addStart), seconds(stored - addStart));
  std::fflush(stdout);

  watch.begin("deleting");
  const auto deleteStart = Clock::now();
  std::error_code ignored;
  for (int i = 0; i < settings.deleted; ++i) fs::remove(noteFile(notes, i), ignored);
  // The small batch comes once the program has begun to apply the big one: new files in a folder
  // of their own and 40 of the files that stay deleted.
  complete &= waitFor(*program, deadline, [&] { return counts().others < settings.files - kSmallBatch; });
  const auto smallStart = Clock::now();
  fs::create_directories(lateFolder);
  for (int i = 0; i < kSmallBatch; ++i) {
    std::ofstream(lateFolder / ("late" + std::to_string(i) + ".md"), std::ios::binary)
        << "# Late " << i << "\n\nWritten while a large deletion is applied.\n";
    fs::remove(doomed[static_cast<std::size_t>(i)], ignored);
  }
  const std::int64_t left = settings.files - settings.deleted - kSmallBatch;
  Clock::time_point bigStored{};
  Clock::time_point smallDeleted{};
  Clock::time_point smallAdded{};
  Counts last;
  // The new files are given a minute after the rest is done: a file on the number of a note just
  // deleted may be taken for that note.
  const auto waitForNew = [&] {
    const Clock::time_point done = std::max(bigStored, smallDeleted);
    return bigStored == Clock::time_point{} || smallDeleted == Clock::time_point{} ||
           Clock::now() < done + std::chrono::minutes(1);
  };
  waitFor(*program, deadline, [&] {
    last = counts();
    const auto now = Clock::now();
    if (bigStored == Clock::time_point{} && last.others == left) bigStored = now;
    if (smallDeleted == Clock::time_point{} && last.doomed == 0) smallDeleted = now;
    if (smallAdded == Clock::time_point{} && last.late == kSmallBatch) smallAdded = now;
    return smallAdded != Clock::time_point{}
               ? bigStored != Clock::time_point{} && smallDeleted != Clock::time_point{}
               : !waitForNew();
  });
  complete &= bigStored != Clock::time_point{} && smallDeleted != Clock::time_point{};
  const auto after = [](Clock::time_point start, Clock::time_point end) {
    char text[64] = "not within the limit";
    if (end != Clock::time_point{}) std::snprintf(text, sizeof text, "%.1f s after", seconds(end - start));
    return std::string(text);
  };
  std::printf(
      "  %d files deleted: the %lld left stored %s the first deletion; the small batch, made %.1f s after "
      "it: "
      "its %d deletions stored %s it was made, its %d new files %s (%lld of them stored)\n",
      settings.deleted + kSmallBatch, static_cast<long long>(left), after(deleteStart, bigStored).c_str(),
      seconds(smallStart - deleteStart), kSmallBatch, after(smallStart, smallDeleted).c_str(), kSmallBatch,
      after(smallStart, smallAdded).c_str(), static_cast<long long>(last.late));
  std::fflush(stdout);

  watch.begin("settling");
  std::this_thread::sleep_for(std::chrono::seconds(settings.settleSeconds));
  std::int64_t rows = 0;
  program->onMain([&rows] {
    for (QWidget* widget : QApplication::allWidgets()) {
      if (auto* table = dynamic_cast<TimelineTableView*>(widget)) rows = table->numberOfRows();
    }
  });
  const std::vector<MainThreadWatch::Phase> phases = watch.end();

  Clock::duration longest{};
  for (const MainThreadWatch::Phase& phase : phases) {
    longest = std::max(longest, phase.longestGap);
    std::printf(
        "  %-9s %6.1f s: longest main-thread stall %7.1f ms (limit %lld ms; ended at monotonic %.3f s), %lld "
        "stalls over the limit (%.1f s in them), longest main-queue wait %7.1f ms, main thread CPU %.1f s\n",
        phase.name.c_str(), seconds(phase.length), milliseconds(phase.longestGap),
        static_cast<long long>(kFrameBudget.count()), seconds(phase.longestGapEnded.time_since_epoch()),
        static_cast<long long>(phase.gapsOverBudget), seconds(phase.timeOverBudget),
        milliseconds(phase.longestWait), phase.mainCpuSeconds);
  }
  const bench::WindowedProgram::TableChanges changes = program->tableChanges();
  const std::int64_t reloads = program->reloadsScheduled();
  std::printf(
      "BulkFolderChangeBench %d added, %d deleted: longest main-thread stall %.1f ms (limit %lld ms); the "
      "timeline shows %lld rows; %lld reloads scheduled (%s), %lld table resets, %lld row patches, %lld "
      "structural changes\n",
      settings.files, settings.deleted + kSmallBatch, milliseconds(longest),
      static_cast<long long>(kFrameBudget.count()), static_cast<long long>(rows),
      static_cast<long long>(reloads), program->reloadReasons().c_str(),
      static_cast<long long>(changes.resets), static_cast<long long>(changes.patches),
      static_cast<long long>(changes.structural));
  std::fflush(stdout);
  program->onMain([program] { program->delegate().applicationWillTerminate(); });
  program->delegate().waitForQuitWork(std::chrono::seconds(3));
  // No destructor runs (work may still be in flight on the program's threads): the folders go here.
  fs::remove_all(work.path(), ignored);
  fs::remove_all(home.path(), ignored);
  HeadlessProgram::endProcess(complete ? EXIT_SUCCESS : EXIT_FAILURE);
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  using namespace quorvel;
  Settings settings;
  try {
    settings = parse(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "BulkFolderChangeBench: %s\n", error.what());
    return EXIT_FAILURE;
  }
  const bench::ScopedBenchHome home;
  const bench::TemporaryFolder work;
  const fs::path notes = work.path() / "Library";
  fs::create_directories(notes);
  std::printf("BulkFolderChangeBench: %d files added, %d deleted\n", settings.files,
              settings.deleted + kSmallBatch);
  std::fflush(stdout);
  testing_support::FakeOpenRouterServer server;
  testing_support::SystemRoadReplies::install(server);
  server.keepRequests(false);
  auto* program = new bench::WindowedProgram({.openRouterBaseURL = server.baseURL(),
                                              .folderToAdd = notes,
                                              .automationLog = work.path() / "automation.jsonl"});
  // The loop on this thread, the run on another; measure() ends the process.
  std::thread([&] { measure(program, settings, home, work); }).detach();
  bench::WindowedProgram::exec();
  HeadlessProgram::endProcess(EXIT_FAILURE);
}
