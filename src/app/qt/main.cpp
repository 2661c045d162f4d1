// The desktop program: the Qt application, the main queue on its loop, and the application delegate
// run from the first turn of that loop.
//
#include "app/composition/LibraryLock.h"
#include "app/delegate/AppDelegate.h"
#include "app/qt/QtAlertPresenter.h"
#include "app/qt/QtDeepLinkDelivery.h"
#include "app/qt/QtMainQueue.h"
#include "app/qt/QtProgram.h"
#include "app/qt/QtProgramStart.h"
#include "core/files/QuorvelPaths.h"
#include "core/settings/LaunchArguments.h"
#include "database/SourcesDatabase.h"
#include "platform/HelperProcess.h"
#include "platform/Keychain.h"
#include "platform/LogindPowerEvents.h"
#include "platform/MainQueue.h"
#include "platform/SystemPowerEvents.h"
#include "platform/UserActivity.h"
#include "platform/UserDefaults.h"

// QObjects: they bring Qt's headers in.
#include "app/qt/QtApplicationShell.h"
#include "ui/qt/WindowPlacement.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Set to "1" for a run that quits as soon as the launch's queued work has started: the smoke test.
constexpr const char* kQuitAfterLaunchVariable = "QUORVEL_QUIT_AFTER_LAUNCH";

bool quitAfterLaunch() {
  const char* value = std::getenv(kQuitAfterLaunchVariable);
  return value != nullptr && std::string_view(value) == "1";
}

// Ends the process once the loop has returned, without destroying anything. Quitting does not wait
// for the work the launch started on other threads (the web server's stop, the help pages, the
// deferred full-text upkeep): those tasks may still be running or suspended, and they use shared
// singletons (the database, the log, the notification centre) that static destructors would pull
// away from under them. So no destructor runs: what must last was written before, as the window
// frame was saved by the delegate and the log writes each line through, or is written here: the
// settings changes still waiting for their coalesced write. The helper processes (the HTML parser's,
// the PDF text reader's) are killed and reaped, as the exit handlers would. Under LeakSanitizer the leak
// check runs here, as it would at a normal exit, with the singletons and the stack of main() still alive.
[[noreturn]] void endProcess(int status) {
  quorvel::platform::UserDefaults::standard().synchronize();
  // The helper processes end with the program, whatever request they are in the middle of.
  quorvel::platform::HelperProcess::endAll();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing has started yet: returning runs no destructor that work in flight could need.
  if (const std::optional<int> status = quorvel::QtProgramStart::answerInformationRequest(argc, argv)) {
    return *status;
  }
  // A mistyped option is the first thing to say, display or not.
  if (const std::optional<std::string> usage = quorvel::QtProgramStart::usageError(argc, argv)) {
    std::fputs(usage->c_str(), stderr);
    return quorvel::QtProgramStart::kUsageErrorStatus;
  }
  if (const std::optional<std::string> missing =
          quorvel::QtProgramStart::missingDisplay(quorvel::QtProgramStart::processEnvironment, argc, argv)) {
    std::fprintf(stderr, "%s\n", missing->c_str());
    return EXIT_FAILURE;
  }
  // Before the application, which takes it for this start's own first window.
  const std::string activationToken =
      quorvel::QtProgramStart::activationToken(quorvel::QtProgramStart::processEnvironment);
  std::optional<quorvel::QtProgramStart::PlatformStartWatch> platformStart(
      std::in_place,
      quorvel::QtProgramStart::unopenedDisplay(quorvel::QtProgramStart::processEnvironment, argc, argv));
  QApplication application(argc, argv);
  platformStart.reset();
  // Before any window: the window manager reads a window's class and icon when it is mapped.
  quorvel::QtProgramStart::nameApplication();
  // Every window opens within its screen's available area, whatever size it asks for.
  const quorvel::WindowAreaKeeper windowArea(&application);
  quorvel::LaunchArguments::storeShared(argc, argv);

  // Before anything asks for the shared main queue: the delegate, the alerts and the window
  // controllers all live on this one.
  quorvel::platform::MainQueue& mainQueue = quorvel::QtMainQueue::installShared();
  // The windows never wait for the keyring's unlock prompt: the key is read off the main queue.
  quorvel::platform::Keychain::system().keepPromptsOff(mainQueue);
  quorvel::QtApplicationShell shell(application, quorvel::platform::UserActivity::shared());

  // The delegate, the window and the program's Qt parts outlive the loop: endProcess() leaves
  // before main()'s locals go.
  std::unique_ptr<quorvel::AppDelegate> delegate;
  quorvel::QtProgram program(mainQueue, shell, delegate);
  // ---- Deep links ----
  // Before the launch is posted, so that the arguments' links are the delegate's before it starts.
  // The delivery outlives the loop like the delegate: endProcess() leaves before main()'s locals go.
  quorvel::QtDeepLinkDelivery linkDelivery(
      mainQueue, {[&delegate](const std::vector<quorvel::Url>& urls) { delegate->applicationOpenURLs(urls); },
                  [&delegate](const std::string& laterStartToken) {
                    // The reopen brings the window to the front with the later start's token.
                    quorvel::QtProgramStart::offerActivationToken(laterStartToken);
                    delegate->applicationShouldHandleReopen();
                  }});
  switch (linkDelivery.start(quorvel::QtDeepLinkDelivery::linksFromArguments(argc, argv), activationToken)) {
    case quorvel::QtDeepLinkDelivery::Role::handedOver:
      endProcess(EXIT_SUCCESS);
    case quorvel::QtDeepLinkDelivery::Role::unanswered:
      endProcess(EXIT_FAILURE);
    case quorvel::QtDeepLinkDelivery::Role::firstInstance:
    case quorvel::QtDeepLinkDelivery::Role::alone:
      break;
  }
  // ---- End of deep links ----
  // ---- One program per library ----
  // Before anything opens the library: a copy this start could not hand over to (one of another
  // runtime folder) may hold it. Held until the process ends.
  const std::optional<std::filesystem::path> ownSocket = linkDelivery.socketPath();
  quorvel::LibraryLock::Taken library =
      quorvel::LibraryLock::take(quorvel::QuorvelPaths::resolveDatabaseFileURL(), ownSocket);
  // The start goes on without a lock only when no other copy answers; the window says so.
  std::optional<std::string> unlocked;
  if (library.outcome == quorvel::LibraryLock::Outcome::unavailable) {
    std::fprintf(stderr, "The library's lock could not be taken (%s); starting without it\n",
                 library.failure.c_str());
    unlocked = quorvel::LibraryLock::unlockedMessage(library.libraryFolder, library.failure);
  }
  // Taken again at once when its file is removed while the program runs. Should another copy lock
  // the new file first, this one does not go on beside it: the window tells, and the program quits
  // once that is answered. Told on the keeper's thread, handed to the main queue, whose jobs run in
  // the loop, by when the delegate exists.
  std::unique_ptr<quorvel::platform::KeptFileLock> keptLock;
  if (library.lock) {
    keptLock = quorvel::LibraryLock::keep(
        std::move(*library.lock), ownSocket ? ownSocket->string() : "",
        [&mainQueue, &delegate, folder = library.libraryFolder](const std::optional<std::string>& failure) {
          if (failure) {
            std::fprintf(
                stderr,
                "The library's lock file could not be locked again (%s); this copy no longer holds it\n",
                failure->c_str());
          } else {
            std::fputs(
                "The library's lock file was replaced by another copy's; this copy no longer holds it\n",
                stderr);
          }
          // From this moment nothing more reaches the library: the other copy may write it.
          quorvel::SourcesDatabase::endSharedLibraryWrites(quorvel::StorageFault::lockLost);
          mainQueue.post([&delegate, folder, failure] {
            if (delegate) delegate->libraryTakenByAnotherCopy(folder, failure);
          });
        });
    library.lock.reset();
  }
  if (library.outcome == quorvel::LibraryLock::Outcome::inUse) {
    const std::string message = quorvel::LibraryLock::inUseMessage(library.libraryFolder);
    std::fprintf(stderr, "%s\n", message.c_str());
    // A smoke run answers no alert.
    if (quitAfterLaunch()) endProcess(EXIT_FAILURE);
    quorvel::QtAlertPresenter alerts(&mainQueue);
    alerts.present(quorvel::Alert{quorvel::Alert::Style::critical,
                                  std::string(quorvel::LibraryLock::kInUseTitle),
                                  message,
                                  {"Quit"}},
                   [](std::size_t) { QCoreApplication::exit(EXIT_FAILURE); });
    (void)QApplication::exec();
    endProcess(EXIT_FAILURE);
  }
  // ---- End of one program per library ----
  // Sleep, wake and session changes from logind (a start that handed over never gets here), for the
  // observers the launch registers; none where no system bus answers. Reports on its own thread
  // until the process ends.
  quorvel::platform::LogindPowerEvents powerEvents(quorvel::platform::SystemPowerEvents::shared());
  (void)powerEvents.start();

  // The program's graph of services (composeProgram) with the Qt parts; a start that handed its
  // links over never builds it.
  quorvel::AppDelegate::Options options = program.delegateOptions();
  const bool quitWhenLaunched = quitAfterLaunch();
  // Once the launch's steps have run, which a staged reset or restore defers to after its end.
  options.didFinishLaunch = [&program, &shell, &mainQueue, quitWhenLaunched, unlocked,
                             alerts = options.alertPresenter] {
    program.attachMenuBarToMainWindow();
    shell.mainWindowShown();
    if (unlocked && alerts != nullptr) {
      alerts->present(quorvel::Alert{quorvel::Alert::Style::warning,
                                     std::string(quorvel::LibraryLock::kUnlockedTitle),
                                     *unlocked,
                                     {"OK"}});
    }
    // Behind the launch's own queued jobs (the main queue is FIFO), so they have all started.
    if (quitWhenLaunched) mainQueue.post([&shell] { shell.requestQuit(); });
  };

  // ---- Walkthrough ----
  // Debian's Qt 6.4 tries its GStreamer media backend first, which decodes nothing without
  // GStreamer's plugin packages; its FFmpeg backend decodes the intro movie (H.264 in an .m4v file)
  // with the libraries Qt Multimedia already depends on. Read at the first use of a media object;
  // a backend named in the environment wins.
  if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
  // ---- End of walkthrough ----
  delegate = std::make_unique<quorvel::AppDelegate>(std::move(options));
  shell.setAnswers({[&delegate] { return delegate->applicationShouldTerminate(); },
                    [&delegate] { delegate->applicationWillTerminate(); },
                    [&delegate] { delegate->applicationDidBecomeActive(); }});

  mainQueue.post([&] { delegate->applicationDidFinishLaunching(); });
  int status = QApplication::exec();
  // The quit's last checkpoint of the database's log, on its own queue: a quit that could not fold
  // the log into the library (its disk refused it) is no success to whoever started the program.
  if (!delegate->waitForQuitWork(std::chrono::seconds(3)) && status == EXIT_SUCCESS) status = EXIT_FAILURE;
  endProcess(status);
}
