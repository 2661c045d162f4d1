#include "support/HeadlessProgram.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#include "ai/online/OpenRouterEndpoint.h"
#include "app/composition/AppEnvironment.h"
#include "app/composition/ProgramComposition.h"
#include "app/delegate/AppDelegate.h"
#include "core/files/QuorvelPaths.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetManager.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/HelperProcess.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserActivity.h"
#include "platform/UserDefaults.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorVocabulary.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quorvel::testing_support {

namespace fs = std::filesystem;

// ---- ScriptedFolderPicker ---------------------------------------------------------------------

void ScriptedFolderPicker::answerNext(fs::path folder) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(folder));
}

std::vector<FolderPickerRequest> ScriptedFolderPicker::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The request is recorded even when no answer is queued; the caller then gets nullopt. Answers are
// used up in the order answerNext() queued them, one per request.
asio::awaitable<std::optional<fs::path>> ScriptedFolderPicker::chooseFolder(FolderPickerRequest request) {
  std::optional<fs::path> answer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  co_return answer;
}

// ---- RecordingAlertPresenter ------------------------------------------------------------------

std::vector<Alert> RecordingAlertPresenter::alerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}

void RecordingAlertPresenter::present(const Alert& alert, ChoiceHandler onChoice) {
  {
    std::lock_guard lock(mutex_);
    alerts_.push_back(alert);
  }
  // Takes the first choice at once, on the caller's thread. The lock is already released, so a
  // handler may present another alert or read alerts() without deadlocking on the non-recursive
  // mutex.
  if (onChoice) onChoice(0);
}

// The returned id is the one stored beside the title, and dismissNotice() needs it to take the
// notice down. Dismissing removes it from noticesUp() only; alerts() keeps the full history.
std::uint64_t RecordingAlertPresenter::presentNotice(const Alert& alert) {
  std::lock_guard lock(mutex_);
  alerts_.push_back(alert);
  noticesUp_.emplace_back(++lastNotice_, alert.title);
  return lastNotice_;
}

void RecordingAlertPresenter::dismissNotice(std::uint64_t noticeId) {
  std::lock_guard lock(mutex_);
  std::erase_if(noticesUp_, [noticeId](const auto& notice) { return notice.first == noticeId; });
}

std::vector<std::string> RecordingAlertPresenter::noticesUp() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> titles;
  for (const auto& notice : noticesUp_) titles.push_back(notice.second);
  return titles;
}

// ---- ProgramDatabaseReader --------------------------------------------------------------------

ProgramDatabaseReader::ProgramDatabaseReader(const fs::path& file, Access access) {
  // Recovery after a crash can require writing to the database, which a read-only connection may
  // not do. Neither mode includes SQLITE_OPEN_CREATE, so a missing file is an error instead of a
  // new empty database.
  const int mode = access == Access::recovering ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  // SQLITE_OPEN_FULLMUTEX serialises calls on the connection, because queries come from the test
  // thread as well as from predicates running on the main queue.
  const int opened = sqlite3_open_v2(file.c_str(), &connection_, mode | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (opened != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails. Its message has to be copied
    // before the close, and the close has to happen here because the destructor does not run for a
    // constructor that throws.
    const std::string message = connection_ != nullptr ? sqlite3_errmsg(connection_) : "out of memory";
    sqlite3_close(connection_);
    connection_ = nullptr;
    throw std::runtime_error("cannot open " + file.string() + ": " + message);
  }
  // The program's writes hold the lock only briefly.
  sqlite3_busy_timeout(connection_, 10'000);
}

ProgramDatabaseReader::~ProgramDatabaseReader() { sqlite3_close(connection_); }

// Returns each value as text, with SQL NULL as an empty optional, so a NULL stays distinct from an
// empty string. Only the first statement in sql is run. Throws if it cannot be prepared or stepped
// to its end.
std::vector<ProgramDatabaseReader::Row> ProgramDatabaseReader::rows(const std::string& sql) const {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string(sqlite3_errmsg(connection_)) + " in: " + sql);
  }
  std::vector<Row> result;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    Row row;
    const int columns = sqlite3_column_count(statement);
    for (int column = 0; column < columns; ++column) {
      const unsigned char* text = sqlite3_column_text(statement, column);
      if (text == nullptr) {
        row.emplace_back();
      } else {
        // The byte count is asked for after the text, since it then describes the converted UTF-8
        // value. Passing it on keeps text with embedded NUL bytes whole.
        row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                     static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
      }
    }
    result.push_back(std::move(row));
  }
  // Finalised before the error check, so a failed query leaves no statement open; an open one
  // would make sqlite3_close refuse to close the connection.
  sqlite3_finalize(statement);
  if (step != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errmsg(connection_)) + " in: " + sql);
  return result;
}

// Takes the first column of the first row. No row and NULL both give 0, so a caller that must tell
// them from a real 0 needs rows(). Text that does not start with a number makes stoll throw.
std::int64_t ProgramDatabaseReader::number(const std::string& sql) const {
  const std::vector<Row> found = rows(sql);
  if (found.empty() || found.front().empty() || !found.front().front()) return 0;
  return std::stoll(*found.front().front());
}

std::optional<std::int64_t> folderSourceIdIn(const ProgramDatabaseReader& reader, const fs::path& folder) {
  std::string escaped;
  for (char c : folder.string()) {
    // Doubles each single quote for the SQL literal: /tmp/it's becomes /tmp/it''s. The path must
    // otherwise match the stored namespace exactly.
    escaped += c;
    if (c == '\'') escaped += '\'';
  }
  const std::vector<ProgramDatabaseReader::Row> found =
      reader.rows("SELECT id FROM sources WHERE type = 'folder' AND namespace = '" + escaped + "'");
  if (found.empty() || !found.front().front()) return std::nullopt;
  return std::stoll(*found.front().front());
}

SourceProgress sourceProgressIn(const ProgramDatabaseReader& reader, std::int64_t sourceId) {
  const std::vector<ProgramDatabaseReader::Row> found = reader.rows(
      "SELECT COUNT(*), COALESCE(SUM(processing_state = 8), 0), COALESCE(SUM(failure_kind = 2), 0), "
      "COALESCE(SUM(failure_kind = 1), 0) FROM items WHERE deleted = 0 AND source_id = " +
      std::to_string(sourceId));
  // An aggregate query without GROUP BY yields exactly one row, even for an unknown source, so
  // front() is valid. Each comparison is 1 or 0, so its SUM counts the matching items; COALESCE
  // turns the NULL sum of no items into 0.
  const ProgramDatabaseReader::Row& row = found.front();
  return SourceProgress{std::stoll(row[0].value_or("0")), std::stoll(row[1].value_or("0")),
                        std::stoll(row[2].value_or("0")), std::stoll(row[3].value_or("0"))};
}

// Must not be called from the queue's own thread: it would wait for a job that cannot start until
// it returns. That wait also keeps fn alive while the job holds it by reference.
void onMainQueue(platform::MainQueue& queue, const std::function<void()>& fn) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  queue.post([&fn, &done] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

// Returns when the coroutine has finished, not when it is first suspended, and rethrows what it
// threw. The queue stays free for other work while the task is suspended, but calling this from
// the queue's thread would deadlock.
void runTaskOnMainQueue(platform::MainQueue& queue, std::function<asio::awaitable<void>()> task) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  queue.post([&queue, task = std::move(task), done] {
    platform::coSpawn(queue.executor(), [task, done]() -> asio::awaitable<void> {
      try {
        auto running = task();
        co_await std::move(running);
        done->set_value();
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
  });
  finished.get();
}

// ---- HeadlessProgram --------------------------------------------------------------------------

HeadlessProgram::HeadlessProgram(Options options) : options_(std::move(options)) {
  // Read by the online client when it is first made.
  ::setenv(OpenRouterEndpoint::kBaseURLVariable, options_.openRouterBaseURL.c_str(), 1);
  // The key is stored through the same keychain object that is installed as the system's, before
  // launch() composes the program that will look for it.
  platform::Keychain::installSystem(keychain_);
  KeychainHelper(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain_)
      .storePassword(options_.apiKey, OpenRouterAPIKeyStore::kKeychainAccount);

  mainQueue_ = std::make_unique<platform::MainQueue>();
  // The queue is made the shared one before its thread starts, so no job can run while the shared
  // queue is still unset.
  platform::MainQueue::setShared(*mainQueue_);
  loop_ = std::thread([queue = mainQueue_.get()] { queue->run(); });
}

HeadlessProgram::~HeadlessProgram() {
  // The loop has to end before the members go: destroying a thread that is still joinable
  // terminates the process.
  mainQueue_->stop();
  loop_.join();
  // Work still in flight may reach the delegate and the queue: like the desktop program, nothing
  // is destroyed under it. endProcess() ends a process that ran a program.
  (void)delegate_.release();
  (void)mainQueue_.release();
}

void HeadlessProgram::onMain(const std::function<void()>& fn) { onMainQueue(*mainQueue_, fn); }

void HeadlessProgram::runTask(std::function<asio::awaitable<void>()> task) {
  runTaskOnMainQueue(*mainQueue_, std::move(task));
}

bool HeadlessProgram::waitUntil(std::function<bool()> predicate, std::chrono::milliseconds limit,
                                std::chrono::milliseconds poll) {
  auto held = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = held->get_future();
  // Fixed before the job is posted, so time spent waiting in a busy queue counts towards the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  mainQueue_->post([this, predicate = std::move(predicate), held, deadline, poll] {
    platform::coSpawn(mainQueue_->executor(),
                      [this, predicate, held, deadline, poll]() -> asio::awaitable<void> {
                        for (;;) {
                          bool holds = false;
                          try {
                            holds = predicate();
                          } catch (...) {
                            held->set_exception(std::current_exception());
                            co_return;
                          }
                          // The predicate is tested before the deadline, so it runs at least once
                          // and a late success still counts. With a limit of 250 ms and a poll of
                          // 100 ms, checks fall at about 0, 100, 200 and 300 ms, and the last one
                          // answers false if it still does not hold.
                          if (holds || std::chrono::steady_clock::now() >= deadline) {
                            held->set_value(holds);
                            co_return;
                          }
                          // Suspends the coroutine instead of blocking the thread, so the
                          // program's own work on the queue can proceed between polls.
                          auto pausing = platform::Clock::system().sleep(mainQueue_->executor(), poll);
                          co_await std::move(pausing);
                        }
                      });
  });
  return answer.get();
}

bool HeadlessProgram::launch(std::chrono::milliseconds limit) {
  onMain([this] {
    AppDelegate::Options options = composeProgram(ProgramParts{alerts_, folderPicker_});
    delegate_ = std::make_unique<AppDelegate>(std::move(options));
    delegate_->applicationDidFinishLaunching();
    // What the shell reports once the program's window is in front.
    platform::UserActivity::shared().setActive(true);
  });
  // The launch's queued start of the database, the Sets and the current Set's mode.
  runTask([]() -> asio::awaitable<void> {
    // The database must be ready before the Sets are bootstrapped, and both before the refusal
    // check below.
    auto ready = SourcesDatabase::shared().waitForStartupReady();
    co_await std::move(ready);
    auto sets = SetManager::shared().bootstrapIfNeeded();
    co_await std::move(sets);
  });
  if (SourcesDatabase::shared().startupRefusalState()) return false;
  reader_ = std::make_unique<ProgramDatabaseReader>(databaseFile());
  const bool hydrated = waitUntil(
      [this] {
        // An environment that does not exist yet counts as not hydrated, so polling goes on.
        const AppEnvironment* environment = delegate_->environment();
        return environment != nullptr && environment->sourcesCoordinator().hasHydratedActiveSources();
      },
      limit);
  if (!hydrated) return false;
  // The timeline's part: once the active sources are hydrated it shows its first snapshot and says
  // so, which lifts the pipeline's start-up gate and the coordinator's start-up wait.
  onMain([] {
    platform::NotificationCenter::shared().post(SourcesCoordinatorVocabulary::kTimelineFirstSnapshotRendered);
  });
  return true;
}

bool HeadlessProgram::addFolder(const fs::path& folder, std::chrono::milliseconds limit) {
  // Queued before the coordinator asks, because the picker does not wait for an answer. launch()
  // must have created the delegate by now.
  folderPicker_.answerNext(folder);
  onMain([this] {
    auto* coordinator = dynamic_cast<SourcesCoordinator*>(&delegate_->environment()->sourcesCoordinator());
    if (coordinator == nullptr)
      throw std::logic_error("the program's source coordinator is not the coordinator");
    coordinator->selectFolderSource();
  });
  // True means only that the source's row exists; its items may still be in progress, which
  // waitUntilSettled() covers. Capturing folder by reference works because waitUntil() blocks
  // until the last check is done.
  return waitUntil([this, &folder] { return folderSourceId(folder).has_value(); }, limit);
}

std::optional<std::int64_t> HeadlessProgram::folderSourceId(const fs::path& folder) {
  return folderSourceIdIn(database(), folder);
}

fs::path HeadlessProgram::databaseFile() const {
  const std::optional<fs::path> file = QuorvelPaths::resolveDatabaseFileURL();
  if (!file) throw std::runtime_error("the program has no database location");
  return *file;
}

ProgramDatabaseReader& HeadlessProgram::database() {
  if (!reader_) reader_ = std::make_unique<ProgramDatabaseReader>(databaseFile());
  return *reader_;
}

SourceProgress HeadlessProgram::progress(std::int64_t sourceId) {
  return sourceProgressIn(database(), sourceId);
}

bool HeadlessProgram::waitUntilSettled(std::int64_t sourceId, std::int64_t expectedItems,
                                       std::chrono::milliseconds limit) {
  return waitUntil(
      [this, sourceId, expectedItems] {
        const SourceProgress now = progress(sourceId);
        // The expected count keeps a half-scanned folder from passing: with 3 expected, 2 items of
        // which 2 are complete is not settled, nor is 4 with 3 complete, but 4 of 4 is. An item
        // that never completes makes the wait run to its limit and return false.
        return now.items >= expectedItems && now.complete == now.items;
      },
      limit, std::chrono::milliseconds(100));
}

void HeadlessProgram::endProcess(int status) {
  // As the desktop program quits: the settings changes still waiting for their write go first.
  platform::UserDefaults::standard().synchronize();
  platform::HelperProcess::endAll();
  // _Exit runs no destructors or atexit handlers and need not flush stdio, so buffered test output
  // has to be written here.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // LeakSanitizer normally checks at exit, which _Exit bypasses, so the check is called by hand;
  // if it finds leaks, it ends the process with its own failure status instead of the one given.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace quorvel::testing_support
