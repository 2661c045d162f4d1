// A soak of the folder watcher under steady change, through the whole program without its windows
// (HeadlessProgram: the real coordinator, watcher, batch steps and SQLite store; the pipeline
// paused, so that only the intake works). A folder of 2,000 notes in 20 subfolders is added and
// indexed; then, every second, 5 notes are edited (one in five saved as an editor saves, by a
// temporary file renamed over the note, the others rewritten in place), 2 notes are made and 2
// deleted, for the minutes asked. On ext4 the freed file numbers come back at once, so rows are
// re-bound under the watcher's feet all the time.
//
// It prints, every ten minutes of churn, the watcher batches taken in and those a step failed
// ("… persistence failed", any "… failed (…)" line of a re-bind or an alias), and at the end, once
// the library has been still for a while: the files on disk, the live items, the files without an
// item or with more than one, the items of files that are gone, the items whose text is not the
// file's last, the UUIDs the items had at the samples taken along the way that no longer lead to
// their item, and the UUIDs the items of deleted files had just before the deletion that now open
// another document (any live item: a deleted file's path is never used again). A sound run has 0
// of every one but the first two.
//
//   WatcherChurnSoakBench                  60 minutes of churn on 2,000 files
//   WatcherChurnSoakBench --away 1         the same, and in each ten minutes the folder taken away
//                                          for 30 s: renamed, swapped for an empty folder, deleted
//                                          and copied back in turn (churn halts meanwhile); the
//                                          alerts the program showed are counted too
//   options: --minutes M (60), --files N (2000), --settle-seconds S (120), --log FILE (the
//            program's whole output; in the temporary folder, removed at the end, when not given)
//
// The notes live in a temporary folder below TMPDIR (or /tmp): on a file system that reuses freed
// file numbers (ext4) the run meets what users meet.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "TemporaryFolder.h"
#include "ai/RuntimeGovernor.h"
#include "core/diagnostics/LogManager.h"
#include "support/FakeOpenRouterServer.h"
#include "support/HeadlessProgram.h"
#include "support/SystemRoadReplies.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::HeadlessProgram;

struct Settings {
  int minutes = 60;
  int files = 2000;
  int settleSeconds = 120;
  bool away = false;
  std::string logFile;
};

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--minutes") {
      settings.minutes = std::stoi(value);
    } else if (name == "--files") {
      settings.files = std::stoi(value);
    } else if (name == "--settle-seconds") {
      settings.settleSeconds = std::stoi(value);
    } else if (name == "--away") {
      settings.away = value == "1";
    } else if (name == "--log") {
      settings.logFile = value;
    } else {
      throw std::invalid_argument("unknown option " + std::string(name));
    }
  }
  if (argc % 2 == 0) throw std::invalid_argument("every option takes a value");
  return settings;
}

// The program's standard output (its log) read through a pipe: every line written to the log file,
// and the lines that tell of batches and of failed steps counted.
class OutputTap {
 public:
  explicit OutputTap(const fs::path& file) : log_(file, std::ios::trunc) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    console_ = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    reader_ = std::thread([this, in = ends[0]] { read(in); });
  }
  // The program still writes while the process ends without its destructors.
  ~OutputTap() { reader_.detach(); }
  OutputTap(const OutputTap&) = delete;
  OutputTap& operator=(const OutputTap&) = delete;

  // What the soak itself prints goes past the tap, to the console.
  void say(const std::string& text) const {
    const std::string line = text + "\n";
    (void)!::write(console_, line.data(), line.size());
  }

  std::int64_t batches() const { return batches_.load(); }
  // Batches a step failed in, and every line that told of a failed write (a batch's re-bind and its
  // step each write one).
  std::int64_t failedBatches() const { return failedBatches_.load(); }
  std::int64_t failures() const { return failures_.load(); }
  std::vector<std::string> failureSamples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  void read(int in) {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(in, buffer, sizeof buffer);
      if (got <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        take(std::string_view(pending).substr(start, end - start));
      }
      pending.erase(0, start);
    }
  }

  void take(std::string_view line) {
    log_ << line << '\n';
    if (line.find("[WatcherNormalize] namespace=") != std::string_view::npos) ++batches_;
    const bool failed = line.find("persistence failed namespace=") != std::string_view::npos ||
                        line.find("rebindFilesystemItemIdentity failed") != std::string_view::npos ||
                        line.find("Watcher identity rebind failed") != std::string_view::npos ||
                        line.find("alias is already owned") != std::string_view::npos;
    if (!failed) return;
    ++failures_;
    if (line.find("persistence failed namespace=") != std::string_view::npos) ++failedBatches_;
    std::lock_guard lock(mutex_);
    if (samples_.size() < 5) samples_.emplace_back(line);
  }

  std::ofstream log_;
  int console_ = -1;
  std::thread reader_;
  std::atomic<std::int64_t> batches_{0};
  std::atomic<std::int64_t> failedBatches_{0};
  std::atomic<std::int64_t> failures_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> samples_;
};

// The notes and what each holds now; a note's text names it and counts its versions, so that an
// item holding an older text is told from one holding the last.
class Notes {
 public:
  Notes(fs::path root, std::uint32_t seed) : root_(std::move(root)), random_(seed) {}

  void writeInitial(int count) {
    for (int i = 0; i < count; ++i) make();
  }

  // One second of churn.
  void churn() {
    for (int edit = 0; edit < 5; ++edit) {
      if (live_.empty()) break;
      const std::string path = pick();
      if (edit == 0) {
        saveByRename(path);
      } else {
        rewrite(path);
      }
    }
    for (int i = 0; i < 2; ++i) make();
    for (int i = 0; i < 2 && !live_.empty(); ++i) remove(pick());
  }

  const std::map<std::string, std::string>& live() const { return live_; }
  // Called with each note's path just before it is deleted.
  void onRemove(std::function<void(const std::string&)> handler) { onRemove_ = std::move(handler); }

 private:
  std::string text(const std::string& path) {
    const std::int64_t version = ++versions_[path];
    std::ostringstream out;
    out << "# " << fs::path(path).stem().string() << "\n\nversion " << version << " of " << path << "\n\n";
    const int words = 20 + static_cast<int>(random_() % 200);
    for (int w = 0; w < words; ++w) out << "word" << (random_() % 5000) << ' ';
    out << '\n';
    return out.str();
  }

  std::string pick() {
    auto it = live_.begin();
    std::advance(it, static_cast<long>(random_() % live_.size()));
    return it->first;
  }

  void make() {
    const fs::path folder = root_ / ("folder-" + std::to_string(next_ % 20));
    fs::create_directories(folder);
    const std::int64_t number = next_++;
    const std::string path =
        (folder / ("note-" + std::to_string(number) + (number % 3 == 0 ? ".txt" : ".md"))).string();
    rewrite(path);
  }

  void rewrite(const std::string& path) {
    std::string body = text(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
    live_[path] = std::move(body);
  }

  // A hidden temporary file beside the note, renamed over it: the note gets a new file number.
  void saveByRename(const std::string& path) {
    std::string body = text(path);
    const fs::path note(path);
    const fs::path temporary = note.parent_path() / ("." + note.filename().string() + ".swp");
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << body;
    fs::rename(temporary, note);
    live_[path] = std::move(body);
  }

  void remove(const std::string& path) {
    if (onRemove_) onRemove_(path);
    fs::remove(path);
    live_.erase(path);
  }

  fs::path root_;
  std::function<void(const std::string&)> onRemove_;
  std::mt19937 random_;
  std::int64_t next_ = 0;
  std::map<std::string, std::int64_t> versions_;
  std::map<std::string, std::string> live_;
};

std::string sql(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

// The UUID each live item of the source has now, by its file's path.
std::map<std::string, std::string> uuidsByPath(HeadlessProgram& program, std::int64_t sourceId) {
  std::map<std::string, std::string> uuids;
  for (const auto& row : program.database().rows(
           "SELECT json_extract(metadata_json, '$.filepath'), stable_uuid FROM items WHERE deleted = 0 AND "
           "source_id = " +
           std::to_string(sourceId))) {
    if (row[0] && row[1]) uuids[*row[0]] = *row[1];
  }
  return uuids;
}

// The UUIDs (its own and its aliases) of the live item stored for the path.
std::vector<std::string> uuidsOfPath(HeadlessProgram& program, std::int64_t sourceId,
                                     const std::string& path) {
  std::vector<std::string> uuids;
  for (const auto& row : program.database().rows(
           "SELECT stable_uuid FROM items WHERE deleted = 0 AND source_id = " + std::to_string(sourceId) +
           " AND json_extract(metadata_json, '$.filepath') = " + sql(path) +
           " UNION SELECT a.alias_uuid FROM stable_uuid_aliases a JOIN items i ON i.id = a.item_id WHERE "
           "i.deleted = 0 AND i.source_id = " +
           std::to_string(sourceId) + " AND json_extract(i.metadata_json, '$.filepath') = " + sql(path))) {
    if (row[0]) uuids.push_back(*row[0]);
  }
  return uuids;
}

// The live item a UUID leads to, as the program resolves it: the row holding it, else the row an
// alias of it names; 0 for none.
std::int64_t itemOfUuid(HeadlessProgram& program, const std::string& uuid) {
  const std::int64_t own = program.database().number(
      "SELECT id FROM items WHERE deleted = 0 AND stable_uuid = " + sql(uuid) + " LIMIT 1");
  if (own != 0) return own;
  return program.database().number(
      "SELECT a.item_id FROM stable_uuid_aliases a JOIN items i ON i.id = a.item_id WHERE i.deleted = 0 AND "
      "a.alias_uuid = " +
      sql(uuid) + " LIMIT 1");
}

struct Findings {
  std::int64_t files = 0;
  std::int64_t items = 0;
  std::int64_t filesWithoutItem = 0;
  std::int64_t filesWithSeveralItems = 0;
  std::int64_t itemsOfGoneFiles = 0;
  std::int64_t itemsWithOlderText = 0;
  std::int64_t uuidsLost = 0;
  std::int64_t deletedUuidsLeadingElsewhere = 0;

  bool sound() const {
    return filesWithoutItem == 0 && filesWithSeveralItems == 0 && itemsOfGoneFiles == 0 &&
           itemsWithOlderText == 0 && uuidsLost == 0 && deletedUuidsLeadingElsewhere == 0 && items == files;
  }
};

Findings compare(HeadlessProgram& program, std::int64_t sourceId, const Notes& notes,
                 const std::multimap<std::string, std::string>& sampledUuids,
                 const std::map<std::string, std::string>& deletedUuids) {
  Findings findings;
  findings.files = static_cast<std::int64_t>(notes.live().size());
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> itemsByPath;
  for (const auto& row : program.database().rows(
           "SELECT id, json_extract(metadata_json, '$.filepath'), content FROM items WHERE deleted = 0 AND "
           "source_id = " +
           std::to_string(sourceId))) {
    ++findings.items;
    itemsByPath[row[1].value_or("")].emplace_back(std::stoll(*row[0]), row[2].value_or(""));
  }
  for (const auto& [path, body] : notes.live()) {
    const auto found = itemsByPath.find(path);
    if (found == itemsByPath.end()) {
      ++findings.filesWithoutItem;
      continue;
    }
    if (found->second.size() > 1) ++findings.filesWithSeveralItems;
    if (found->second.front().second != body) ++findings.itemsWithOlderText;
  }
  for (const auto& [path, items] : itemsByPath) {
    if (!notes.live().contains(path)) findings.itemsOfGoneFiles += static_cast<std::int64_t>(items.size());
  }
  // Every UUID a live note's item had along the way still leads to that item.
  for (const auto& [path, uuid] : sampledUuids) {
    const auto found = itemsByPath.find(path);
    if (!notes.live().contains(path) || found == itemsByPath.end()) continue;
    if (itemOfUuid(program, uuid) != found->second.front().first) ++findings.uuidsLost;
  }
  // A deleted file's path is never written again: an item at another path that its UUIDs lead to is
  // another document (an item left at its own path counts among the items of files that are gone).
  for (const auto& [uuid, path] : deletedUuids) {
    const std::int64_t item = itemOfUuid(program, uuid);
    if (item == 0) continue;
    const auto row = program.database().rows(
        "SELECT json_extract(metadata_json, '$.filepath') FROM items WHERE id = " + std::to_string(item));
    if (row.empty() || row.front()[0] != path) ++findings.deletedUuidsLeadingElsewhere;
  }
  return findings;
}

std::string number(std::int64_t value) { return std::to_string(value); }

int run(const Settings& settings) {
  const bench::TemporaryFolder work;
  bench::ScopedBenchHome home;
  const fs::path notesFolder = work.path() / "Notes";
  fs::create_directories(notesFolder);
  const fs::path logFile =
      settings.logFile.empty() ? work.path() / "program.log" : fs::path(settings.logFile);
  OutputTap tap(logFile);
  // The batch lines are information lines: the level that writes them.
  LogManager::shared().setLogLevel(LogLevel::focused);

  Notes notes(notesFolder, 20240611);
  notes.writeInitial(settings.files);

  static testing_support::FakeOpenRouterServer server;
  testing_support::SystemRoadReplies::install(server);
  auto* program = new HeadlessProgram({.openRouterBaseURL = server.baseURL()});
  if (!program->launch()) {
    tap.say("the program did not launch");
    return EXIT_FAILURE;
  }
  program->onMain([] {
    if (RuntimeGovernor::shared().mode() != ThrottleMode::paused) RuntimeGovernor::shared().togglePause();
  });
  if (!program->addFolder(notesFolder)) {
    tap.say("the folder was not added");
    return EXIT_FAILURE;
  }
  const std::int64_t sourceId = *program->folderSourceId(notesFolder);
  if (!program->waitUntil([&] { return program->progress(sourceId).items >= settings.files; },
                          std::chrono::minutes(10), std::chrono::milliseconds(200))) {
    tap.say("the first index did not store every note");
    return EXIT_FAILURE;
  }
  // The watcher's first listing is its snapshot; changes before it are not reported.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  tap.say("WatcherChurnSoak: " + number(settings.files) + " notes indexed in " + notesFolder.string() +
          "; churn for " + number(settings.minutes) + " minutes; log " + logFile.string());

  std::multimap<std::string, std::string> sampledUuids;
  const auto sample = [&] {
    for (auto& [path, uuid] : uuidsByPath(*program, sourceId)) sampledUuids.emplace(path, std::move(uuid));
  };
  sample();
  // The UUIDs of each deleted note's item, with its path.
  std::map<std::string, std::string> deletedUuids;
  notes.onRemove([&](const std::string& path) {
    for (std::string& uuid : uuidsOfPath(*program, sourceId, path))
      deletedUuids.emplace(std::move(uuid), path);
  });
  const auto start = Clock::now();
  auto nextTick = start;
  std::int64_t batchesBefore = tap.batches();
  std::int64_t failuresBefore = tap.failedBatches();
  // The folder away for 30 s in the middle of each ten minutes, one way after another.
  int awayRound = 0;
  const auto takeAway = [&](int round) {
    const fs::path parked = notesFolder.string() + ".away";
    switch (round % 3) {
      case 0:
        fs::rename(notesFolder, parked);
        break;
      case 1:
        fs::rename(notesFolder, parked);
        fs::create_directory(notesFolder);
        break;
      default:
        fs::copy(notesFolder, parked, fs::copy_options::recursive);
        fs::remove_all(notesFolder);
        break;
    }
  };
  const auto bringBack = [&](int round) {
    const fs::path parked = notesFolder.string() + ".away";
    if (round % 3 == 1) fs::remove(notesFolder);
    if (round % 3 == 2) {
      fs::copy(parked, notesFolder, fs::copy_options::recursive);
      fs::remove_all(parked);
    } else {
      fs::rename(parked, notesFolder);
    }
  };
  std::int64_t itemsWhileAway = -1;
  for (int second = 1; second <= settings.minutes * 60; ++second) {
    const int inTen = second % 600;
    if (settings.away && inTen == 300) takeAway(awayRound);
    if (settings.away && inTen == 328)
      itemsWhileAway = std::min<std::int64_t>(itemsWhileAway < 0 ? INT64_MAX : itemsWhileAway,
                                              program->progress(sourceId).items);
    if (settings.away && inTen == 330) bringBack(awayRound++);
    if (!settings.away || inTen < 300 || inTen >= 340) notes.churn();
    nextTick += std::chrono::seconds(1);
    std::this_thread::sleep_until(nextTick);
    if (second % 300 == 0) sample();
    if (second % 600 == 0) {
      const std::int64_t batches = tap.batches();
      const std::int64_t failures = tap.failedBatches();
      tap.say("  minutes " + number(second / 60 - 10) + "-" + number(second / 60) + ": batches " +
              number(batches - batchesBefore) + ", failed " + number(failures - failuresBefore) + ", rss " +
              number(static_cast<std::int64_t>(bench::residentMegabytes("VmRSS:"))) + " MB");
      batchesBefore = batches;
      failuresBefore = failures;
    }
  }

  // Still until the watcher and the store have taken in the last of it.
  Findings findings;
  const auto settleStart = Clock::now();
  while (Clock::now() - settleStart < std::chrono::seconds(settings.settleSeconds)) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    findings = compare(*program, sourceId, notes, sampledUuids, deletedUuids);
    if (findings.sound()) break;
  }
  findings = compare(*program, sourceId, notes, sampledUuids, deletedUuids);
  tap.say("WatcherChurnSoak after " + number(settings.minutes) + " minutes:");
  tap.say("  watcher batches " + number(tap.batches()) + ", failed " + number(tap.failedBatches()) + " (" +
          number(tap.failures()) + " lines of failed writes)");
  for (const std::string& line : tap.failureSamples()) tap.say("    " + line);
  tap.say("  files " + number(findings.files) + ", live items " + number(findings.items));
  tap.say("  files without an item " + number(findings.filesWithoutItem) + ", with several " +
          number(findings.filesWithSeveralItems));
  tap.say("  items of files that are gone " + number(findings.itemsOfGoneFiles));
  tap.say("  items whose text is not the file's last " + number(findings.itemsWithOlderText));
  tap.say("  UUIDs given out that no longer lead to their item " + number(findings.uuidsLost) + " (of " +
          number(static_cast<std::int64_t>(sampledUuids.size())) + " sampled)");
  tap.say("  UUIDs of deleted files that open another document " +
          number(findings.deletedUuidsLeadingElsewhere) + " (of " +
          number(static_cast<std::int64_t>(deletedUuids.size())) + ")");
  if (settings.away) {
    tap.say("  folder taken away " + number(awayRound) + " times; fewest live items while away " +
            number(itemsWhileAway) + "; alerts shown " +
            number(static_cast<std::int64_t>(program->alerts().alerts().size())));
    for (const Alert& alert : program->alerts().alerts()) tap.say("    alert: " + alert.title);
  }
  tap.say("  peak rss " + number(static_cast<std::int64_t>(bench::residentMegabytes("VmHWM:"))) + " MB");
  return findings.sound() && tap.failures() == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  quorvel::Settings settings;
  try {
    settings = quorvel::parse(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "WatcherChurnSoakBench: %s\n", error.what());
    return EXIT_FAILURE;
  }
  int status = EXIT_FAILURE;
  try {
    status = quorvel::run(settings);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "WatcherChurnSoakBench: %s\n", error.what());
  }
  quorvel::testing_support::HeadlessProgram::endProcess(status);
}
