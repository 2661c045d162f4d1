// The whole program without its windows, for the system tests, the crash helper and the ingestion
// bench. It builds the graph the desktop program builds (composeProgram), starts an
// AppDelegate from those options with no main window, and runs the launch on a real main queue
// whose loop has a thread of its own, over the system clock and real HTTP. What the drawing layer
// would be is played by a scripted folder picker and a recording alert presenter; the session
// keychain by an in-memory one that holds the OpenRouter key.
//
// Everything the program uses is process-wide (the shared main queue, database, Set manager,
// pipeline): one HeadlessProgram per process, made before anything asks for a shared service, and
// never torn down under work still in flight. Like the desktop program, a process that ran one
// ends with endProcess(), which runs no destructor. Every call that waits (launch, onMain, runTask,
// waitUntil and what builds on them) is made from another thread than the main queue's, which
// would wait for itself: the test's or the helper program's own.
//
// Typical use:
//   HeadlessProgram program({.openRouterBaseURL = server.baseURL()});
//   program.launch();
//   program.addFolder(folder);
//   program.waitUntilSettled(*program.folderSourceId(folder), expectedItems, std::chrono::minutes(2));
//   HeadlessProgram::endProcess(status);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/shell/AlertPresenter.h"
#include "core/shell/FolderPicker.h"
#include "platform/Keychain.h"

struct sqlite3;

namespace quorvel {
class AppDelegate;
namespace platform {
class MainQueue;
}
}  // namespace quorvel

namespace quorvel::testing_support {

// Answers each folder request with the next scripted folder, or as a cancel when none is left,
// and keeps every request it was asked.
class ScriptedFolderPicker final : public FolderPicker {
 public:
  void answerNext(std::filesystem::path folder);
  std::vector<FolderPickerRequest> requests() const;
  asio::awaitable<std::optional<std::filesystem::path>> chooseFolder(FolderPickerRequest request) override;

 private:
  mutable std::mutex mutex_;
  std::deque<std::filesystem::path> answers_;
  std::vector<FolderPickerRequest> requests_;
};

// Keeps every alert and closes it at once with its first button (the default one); a notice stays
// up until the program takes it back.
class RecordingAlertPresenter final : public AlertPresenter {
 public:
  std::vector<Alert> alerts() const;
  void present(const Alert& alert, ChoiceHandler onChoice) override;
  std::uint64_t presentNotice(const Alert& alert) override;
  void dismissNotice(std::uint64_t noticeId) override;
  // The titles of the notices still up.
  std::vector<std::string> noticesUp() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Alert> alerts_;
  std::vector<std::pair<std::uint64_t, std::string>> noticesUp_;
  std::uint64_t lastNotice_ = 0;
};

// A read connection of its own to the program's database file, as another process would read it:
// it sees what the program committed. Any one thread at a time.
class ProgramDatabaseReader {
 public:
  // `recovering` opens the file for writing too, so that its first read can recover the
  // write-ahead log a killed program left behind, as the program's next start would: a read-only
  // connection is refused ("attempt to write a readonly database") until some connection has.
  // Nothing else is written through it.
  enum class Access { readOnly, recovering };
  explicit ProgramDatabaseReader(const std::filesystem::path& file, Access access = Access::readOnly);
  ~ProgramDatabaseReader();
  ProgramDatabaseReader(const ProgramDatabaseReader&) = delete;
  ProgramDatabaseReader& operator=(const ProgramDatabaseReader&) = delete;

  using Row = std::vector<std::optional<std::string>>;
  // Every row of a query; the columns as text, NULL as nothing. Throws on an SQL error.
  std::vector<Row> rows(const std::string& sql) const;
  // The first column of the first row as a number; 0 when there is no row or it is NULL.
  std::int64_t number(const std::string& sql) const;

 private:
  sqlite3* connection_ = nullptr;
};

// Where the items of one source stand.
struct SourceProgress {
  std::int64_t items = 0;
  // processing_state complete: finished, with content or as an item without any.
  std::int64_t complete = 0;
  // Finished for want of content (failure_kind 2).
  std::int64_t noContent = 0;
  // Marked failed (failure_kind 1), whatever their state: for good, or until a retry is due.
  std::int64_t failed = 0;
};

// Runs fn on the queue and waits for it; an exception it throws is thrown here. Never from the
// queue's own thread.
void onMainQueue(platform::MainQueue& queue, const std::function<void()>& fn);
// Runs the task on the queue to its end and waits; its exception is thrown here.
void runTaskOnMainQueue(platform::MainQueue& queue, std::function<asio::awaitable<void>()> task);

// Where the source's items that are not deleted stand, read through reader.
SourceProgress sourceProgressIn(const ProgramDatabaseReader& reader, std::int64_t sourceId);
// The row id of the folder source of that folder; nothing when there is none.
std::optional<std::int64_t> folderSourceIdIn(const ProgramDatabaseReader& reader,
                                             const std::filesystem::path& folder);

class HeadlessProgram {
 public:
  struct Options {
    // Where the online client sends its requests (the fake service).
    std::string openRouterBaseURL;
    std::string apiKey = "sk-or-test-key";
  };

  // Sets the base URL variable, installs the in-memory keychain with the key as the system
  // keychain, makes the main queue the shared one and starts its loop on a thread of its own.
  explicit HeadlessProgram(Options options);
  // Stops the loop and joins its thread; the delegate and the shared services stay.
  ~HeadlessProgram();
  HeadlessProgram(const HeadlessProgram&) = delete;
  HeadlessProgram& operator=(const HeadlessProgram&) = delete;

  // The program's graph (composeProgram) and its delegate, made and launched on the main queue as
  // the desktop program's entry point does it, the application then active as when its window is
  // in front. Once the active sources are hydrated it posts the timeline's first-snapshot notice,
  // as the timeline would after showing its first snapshot. Returns then; false when the database
  // refused to start or the sources did not hydrate within the limit.
  bool launch(std::chrono::milliseconds limit = std::chrono::seconds(60));

  platform::MainQueue& mainQueue() { return *mainQueue_; }
  AppDelegate& delegate() { return *delegate_; }
  ScriptedFolderPicker& folderPicker() { return folderPicker_; }
  RecordingAlertPresenter& alerts() { return alerts_; }
  platform::InMemoryKeychain& keychain() { return keychain_; }

  // Runs fn on the main queue and waits for it; an exception it throws is thrown here.
  void onMain(const std::function<void()>& fn);
  // Runs the task on the main queue to its end and waits; its exception is thrown here.
  void runTask(std::function<asio::awaitable<void>()> task);
  // Asks predicate on the main queue, at once and then from a main-queue timer every poll, until
  // it holds or limit has passed; whether it held. The caller's thread waits meanwhile.
  bool waitUntil(std::function<bool()> predicate, std::chrono::milliseconds limit,
                 std::chrono::milliseconds poll = std::chrono::milliseconds(50));

  // The Sources pane's "add folder": the picker answers folder and the environment's coordinator
  // runs its own add-folder flow. True once the folder's source row exists, within the limit.
  bool addFolder(const std::filesystem::path& folder,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The row id of the folder source of that folder; nothing when there is none.
  std::optional<std::int64_t> folderSourceId(const std::filesystem::path& folder);

  // The program's database file and a reader of it.
  std::filesystem::path databaseFile() const;
  ProgramDatabaseReader& database();

  // The source's items that are not deleted.
  SourceProgress progress(std::int64_t sourceId);
  // Until the source has at least expectedItems items and every one of them is complete (with its
  // content processed, or finished as an item without any); whether that happened within the
  // limit. An item that failed for good never completes: the wait then runs out.
  bool waitUntilSettled(std::int64_t sourceId, std::int64_t expectedItems, std::chrono::milliseconds limit);

  // Ends the process as the desktop program does: output flushed, the leak check run while
  // everything is still reachable, and no destructor run.
  [[noreturn]] static void endProcess(int status);

 private:
  Options options_;
  platform::InMemoryKeychain keychain_;
  ScriptedFolderPicker folderPicker_;
  RecordingAlertPresenter alerts_;
  std::unique_ptr<platform::MainQueue> mainQueue_;
  std::thread loop_;
  std::unique_ptr<AppDelegate> delegate_;
  std::unique_ptr<ProgramDatabaseReader> reader_;
};

}  // namespace quorvel::testing_support
