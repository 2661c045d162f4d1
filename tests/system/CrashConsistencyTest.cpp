// The headless program (CrashConsistencyProgram: the program's own composition, no window) adds a
// folder of generated notes and processes it against the fake online service in this process; it
// is killed with SIGKILL at moments drawn from a seed and started again each time, on the same
// home, settings and database file. After every kill the database must be sound, must hold every
// item a read before the kill saw committed, and must hold one item per file; each restart must
// carry the work on; at the end every item is complete.
//
// QUORVEL_CRASH_SEED=<n> replays the kill moments of a run (each run prints its seed). The program
// is a real process, so the test waits by looking at its database file every few milliseconds, with
// generous deadlines: nothing here measures speed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/TextFolderCorpus.h"
#include "platform/UserDefaults.h"
#include "support/FakeOpenRouterServer.h"
#include "support/HeadlessProgram.h"
#include "support/SystemRoadReplies.h"
#include "support/TempDir.h"

extern char** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeOpenRouterServer;
using testing_support::ProgramDatabaseReader;
using testing_support::TempDir;

// The sanitizer build runs the same kills over a smaller folder.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDocumentCount = 200;
#else
constexpr int kDocumentCount = 2000;
#endif
constexpr int kKillCount = 20;
constexpr const char* kSeedVariable = "QUORVEL_CRASH_SEED";
// The longest wait for one step of progress, and for the whole folder at the end: far above what a
// loaded machine needs, only there so that a stuck run fails instead of hanging.
constexpr std::chrono::seconds kStepDeadline{120};
constexpr std::chrono::seconds kFinishDeadline{300};
constexpr std::chrono::milliseconds kLookInterval{5};
constexpr int kCompleteState = 8;

// When to kill: once the program's progress (items stored plus items complete, so 0 to twice the
// folder's size) has reached the mark, after a further delay. Both are drawn from the seed.
struct KillMoment {
  int progress = 0;
  std::chrono::milliseconds delay{0};
};

std::vector<KillMoment> drawKillMoments(std::uint32_t seed, int documents) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> progress(1, 2 * documents - 1);
  std::uniform_int_distribution<int> delay(0, 40);
  std::vector<KillMoment> moments(kKillCount);
  for (KillMoment& moment : moments) {
    moment.progress = progress(random);
    moment.delay = std::chrono::milliseconds(delay(random));
  }
  std::sort(moments.begin(), moments.end(),
            [](const KillMoment& a, const KillMoment& b) { return a.progress < b.progress; });
  return moments;
}

std::uint32_t chosenSeed() {
  if (const char* given = std::getenv(kSeedVariable); given != nullptr && *given != '\0') {
    return static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
  }
  return std::random_device{}();
}

// ---- The database, as another process sees it -------------------------------------------------

struct ItemRow {
  std::int64_t sourceId = 0;
  std::string itemId;
  int state = 0;
};

// What one read saw: the live items by row id.
struct Look {
  std::map<std::int64_t, ItemRow> items;
  int complete = 0;
  int progress() const { return static_cast<int>(items.size()) + complete; }
};

// The text as an SQL string literal.
std::string sqlLiteral(std::string_view text) {
  std::string literal = "'";
  for (const char c : text) literal += c == '\'' ? std::string("''") : std::string(1, c);
  return literal + "'";
}

// The folder sources of the notes: the launch may add sources of its own (the help pages, a demo
// Set with a folder of its own once the program's resources are built), which are not counted.
std::string notesSources(const fs::path& notes) {
  return "SELECT id FROM sources WHERE type = 'folder' AND namespace = " + sqlLiteral(notes.string());
}

// The notes' items; nothing while the file or its items table does not exist yet.
std::optional<Look> look(const fs::path& database, const fs::path& notes) {
  if (!fs::exists(database)) return std::nullopt;
  std::vector<ProgramDatabaseReader::Row> rows;
  try {
    const ProgramDatabaseReader reader(database);
    rows = reader.rows(
        "SELECT id, source_id, item_id, processing_state FROM items WHERE deleted = 0 "
        "AND source_id IN (" +
        notesSources(notes) + ")");
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  Look seen;
  for (const ProgramDatabaseReader::Row& row : rows) {
    ItemRow item{std::stoll(row[1].value_or("0")), row[2].value_or(""), std::stoi(row[3].value_or("0"))};
    if (item.state == kCompleteState) ++seen.complete;
    seen.items.emplace(std::stoll(row[0].value_or("0")), std::move(item));
  }
  return seen;
}

// ---- The program ---------------------------------------------------------------------------------

// One start of the headless program, its output appended to the log; killed when it goes.
class ProgramRun {
 public:
  ProgramRun(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
             const fs::path& log) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = -1;
  }
  ~ProgramRun() { kill(); }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool started() const { return pid_ > 0; }
  // Whether it ended by itself (a crash or an exit): it is meant to run until killed.
  bool ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string lastLines(const fs::path& file, std::size_t count) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  std::ostringstream out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    out << lines[i] << '\n';
  return out.str();
}

class CrashConsistencyTest : public testing::Test {
 protected:
  CrashConsistencyTest() {
    // The program's item texts are read from the notes as the bench's corpus writes them.
    bench::TextFolderCorpus::write(notes_, bench::TextFolderCorpus::kDefaultSeed, kDocumentCount);
    testing_support::SystemRoadReplies::install(server_);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      if (text.starts_with("QUORVEL_DB_PATH=") || text.starts_with("QUORVEL_OPENROUTER_BASE_URL=")) continue;
      environment_.push_back(text);
    }
    environment_.push_back("QUORVEL_DB_PATH=" + database_.string());
    environment_.push_back("QUORVEL_OPENROUTER_BASE_URL=" + server_.baseURL());
  }

  // The first start adds the folder; every later one only launches.
  std::unique_ptr<ProgramRun> start(bool first) {
    return startWith(first ? std::vector<std::string>{"--add-folder"} : std::vector<std::string>{});
  }
  std::unique_ptr<ProgramRun> startWith(const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {QUORVEL_CRASH_PROGRAM, notes_.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    auto run = std::make_unique<ProgramRun>(arguments, environment_, log_);
    EXPECT_TRUE(run->started()) << "the program could not be started: " << QUORVEL_CRASH_PROGRAM;
    return run;
  }

  // Looks until done answers true; nothing when the deadline passed or the program ended first.
  std::optional<Look> waitFor(ProgramRun& run, const std::function<bool(const Look&)>& done,
                              std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (run.ended()) {
        ADD_FAILURE() << "the program ended by itself; its last lines:\n" << lastLines(log_, 40);
        return std::nullopt;
      }
      if (const std::optional<Look> seen = look(database_, notes_); seen && done(*seen)) return seen;
      std::this_thread::sleep_for(kLookInterval);
    }
    ADD_FAILURE() << "no progress before the deadline; the program's last lines:\n" << lastLines(log_, 40);
    return std::nullopt;
  }

  // What must hold of the database whenever no program runs, given what a read saw before.
  void expectSound(const Look& before, const std::string& when) {
    // The kill can leave the write-ahead log needing recovery, which only a writing connection runs.
    const ProgramDatabaseReader reader(database_, ProgramDatabaseReader::Access::recovering);
    const std::vector<ProgramDatabaseReader::Row> integrity = reader.rows("PRAGMA integrity_check");
    ASSERT_EQ(integrity.size(), 1u) << when;
    EXPECT_EQ(integrity.front().front(), "ok") << when;

    const std::optional<Look> after = look(database_, notes_);
    ASSERT_TRUE(after.has_value()) << when;
    int lost = 0;
    for (const auto& [id, item] : before.items) {
      const auto kept = after->items.find(id);
      if (kept == after->items.end() || kept->second.itemId != item.itemId) ++lost;
    }
    EXPECT_EQ(lost, 0) << when << ": items seen committed before the kill are gone";

    // One item per file, whether told by its item id or by the file path it records.
    for (const char* sql :
         {"SELECT item_id, COUNT(*) FROM items WHERE deleted = 0 GROUP BY item_id HAVING COUNT(*) > 1",
          "SELECT json_extract(metadata_json, '$.filepath') AS file, COUNT(*) FROM items WHERE deleted = 0 "
          "AND file IS NOT NULL GROUP BY file HAVING COUNT(*) > 1"}) {
      const std::vector<ProgramDatabaseReader::Row> twice = reader.rows(sql);
      EXPECT_TRUE(twice.empty()) << when << ": a file has two items, the first "
                                 << twice.front().front().value_or("");
    }
    EXPECT_LE(after->items.size(), static_cast<std::size_t>(kDocumentCount)) << when;
    EXPECT_EQ(reader.number("SELECT COUNT(*) FROM (" + notesSources(notes_) + ")"), 1)
        << when << ": the folder is registered more than once";
  }

  TempDir root_;
  fs::path notes_ = root_ / "notes";
  fs::path database_ = root_ / "sources.db";
  fs::path log_ = root_ / "program.log";
  FakeOpenRouterServer server_;
  std::vector<std::string> environment_;
};

TEST_F(CrashConsistencyTest, KillsAtSeededMomentsLoseNothingAndTheFolderFinishes) {
  const std::uint32_t seed = chosenSeed();
  const std::vector<KillMoment> moments = drawKillMoments(seed, kDocumentCount);
  std::printf("crash consistency seed %u (%s=%u replays these kills); kill at progress:", seed, kSeedVariable,
              seed);
  for (const KillMoment& moment : moments)
    std::printf(" %d+%lldms", moment.progress, static_cast<long long>(moment.delay.count()));
  std::printf("\n");
  RecordProperty("seed", std::to_string(seed));

  int reached = 0;
  for (int kill = 0; kill < kKillCount; ++kill) {
    const std::string when =
        "after kill " + std::to_string(kill + 1) + " (seed " + std::to_string(seed) + ")";
    std::unique_ptr<ProgramRun> run = start(kill == 0);
    ASSERT_TRUE(run->started());
    // A mark already passed still asks for progress beyond the last kill: the restart carries on.
    const int mark = std::max(moments[kill].progress, reached + 1);
    const std::optional<Look> progressed = waitFor(
        *run, [mark](const Look& seen) { return seen.progress() >= std::min(mark, 2 * kDocumentCount); },
        kStepDeadline);
    ASSERT_TRUE(progressed.has_value()) << when << ": waiting for progress " << mark;
    std::this_thread::sleep_for(moments[kill].delay);
    const std::optional<Look> before = look(database_, notes_);
    ASSERT_TRUE(before.has_value()) << when;
    run->kill();
    ASSERT_NO_FATAL_FAILURE(expectSound(*before, when));
    reached = before->progress();
  }

  std::unique_ptr<ProgramRun> last = start(false);
  const std::optional<Look> finished = waitFor(
      *last,
      [](const Look& seen) {
        return seen.items.size() == static_cast<std::size_t>(kDocumentCount) &&
               seen.complete == kDocumentCount;
      },
      kFinishDeadline);
  ASSERT_TRUE(finished.has_value()) << "the folder did not finish (seed " << seed << ")";
  last->kill();
  expectSound(*finished, "at the end (seed " + std::to_string(seed) + ")");
}

// The value after "settings changed " in the log, once the line is whole; nothing before.
std::optional<std::string> changedSetId(const fs::path& log) {
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::string_view kMark = "settings changed ";
  const std::size_t at = text.rfind(kMark);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = text.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(at + kMark.size(), end - at - kMark.size());
}

// Settings are written shortly after a change, in one write for the changes of that window; those
// the program writes with synchronize() are on disk before it goes on. The program makes a new Set
// current (both written so) and changes one more setting without it, and is killed with SIGKILL
// the moment it says so: the Set's settings are in the file, which is whole. The unsynchronized
// setting tells whether the kill came within the window (it does not hold this run's value then);
// a kill after it proves less, so a run whose kill came late is made again.
TEST_F(CrashConsistencyTest, ASynchronizedSettingsChangeSurvivesAKillWithinTheCoalescingWindow) {
  const fs::path settings = platform::UserDefaults::standardFilePath();
  constexpr int kAttempts = 5;
  int withinWindow = 0;
  for (int attempt = 0; attempt < kAttempts && withinWindow == 0; ++attempt) {
    fs::remove(log_);
    std::unique_ptr<ProgramRun> run = startWith({"--new-set", "Crash Set " + std::to_string(attempt)});
    ASSERT_TRUE(run->started());
    std::optional<std::string> setId;
    const auto until = std::chrono::steady_clock::now() + kStepDeadline;
    while (!(setId = changedSetId(log_)) && std::chrono::steady_clock::now() < until) {
      ASSERT_FALSE(run->ended()) << "the program ended by itself; its last lines:\n" << lastLines(log_, 40);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run->kill();
    ASSERT_TRUE(setId.has_value()) << "no settings change; the program's last lines:\n"
                                   << lastLines(log_, 40);

    std::ifstream in(settings);
    const nlohmann::json stored = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(stored.is_object()) << "the settings file is not whole";
    EXPECT_EQ(stored.value("dataSets.currentSetId", ""), *setId) << "attempt " << attempt;
    bool languageKept = false;
    for (const auto& [key, value] : stored.items()) {
      if (key.find(*setId) != std::string::npos && value == "de") languageKept = true;
    }
    EXPECT_TRUE(languageKept) << "the new Set's output language is gone: " << stored.dump();
    if (stored.value("crashConsistency.unsynchronized", "") != *setId) ++withinWindow;
  }
  EXPECT_EQ(withinWindow, 1) << "no kill came within the " << platform::UserDefaults::kWriteDelay.count()
                             << " ms before the coalesced write";
}

}  // namespace
}  // namespace quorvel
