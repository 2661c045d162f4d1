/*
 * Turns storage trouble into alerts along two paths. Library faults and room shortages come from
 * the database's storage health on the main queue, where the object's own members decide whether
 * an alert is due. Settings write failures arrive on the thread that writes, so that handler never
 * touches the object: it logs, then posts to the main queue a task that reaches the presenter
 * through a weak pointer to shared state. The static message functions only build text and read no
 * state. Nothing is watched until watchLibrary or watchSettings is called.
 */
#include "app/delegate/StorageFaultAlerts.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/shell/AlertPresenter.h"
#include "database/SourcesDatabase.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

// What the settings store's handler reaches from its writing thread: the alert presenter, until
// the alerts' owner goes.
struct StorageFaultAlerts::Shared {
  platform::MainQueue* mainQueue = nullptr;
  AlertPresenter* alerts = nullptr;
  std::function<bool()> restoreSettingsWritten;
};

// The three collaborators that the settings handler needs are copied into the shared state, so it
// can run without a pointer to this object. The pointers are borrowed: neither copy owns the queue
// or the presenter.
StorageFaultAlerts::StorageFaultAlerts(Collaborators collaborators)
    : collaborators_(collaborators), shared_(std::make_shared<Shared>()) {
  shared_->mainQueue = collaborators_.mainQueue;
  shared_->alerts = collaborators_.alerts;
  shared_->restoreSettingsWritten = collaborators_.restoreSettingsWritten;
}

StorageFaultAlerts::~StorageFaultAlerts() {
  // Detaching stops new calls from the store, but tasks already posted to the main queue may still
  // run later. Those find their weak pointer expired once shared_ is released, and do nothing. The
  // pointer is null when watchSettings was never called.
  if (watchedSettings_ != nullptr) watchedSettings_->setWriteFailureHandler(nullptr);
}

void StorageFaultAlerts::watchLibrary(SourcesDatabase& database) {
  library_ = &database;
  // Delivery on the main queue is what lets libraryFaultChanged read and change the members
  // without a lock.
  libraryObservation_ = database.storageHealth().observe(
      collaborators_.mainQueue->executor(),
      [this](std::optional<StorageFault> fault) { libraryFaultChanged(fault); });
  // Shortages bypass libraryFaultChanged: the quiet period does not hold them back, and they
  // neither set nor clear libraryFaultTold_, so no recovery alert follows from one.
  roomObservation_ = database.storageHealth().observeRoomShortages(
      collaborators_.mainQueue->executor(), [this](const LibraryStorageHealth::RoomShortage& shortage) {
        if (collaborators_.alerts == nullptr) return;
        collaborators_.alerts->present(
            Alert{Alert::Style::warning, std::string(kRoomTitle), roomMessage(shortage), {"OK"}});
      });
}

std::string StorageFaultAlerts::roomMessage(const LibraryStorageHealth::RoomShortage& shortage) {
  const auto megabytes = [](std::uintmax_t bytes) {
    // Adding half a unit before the division rounds to the nearest 1024 * 1024 bytes instead of
    // down: 1,572,864 bytes (one and a half) gives 2, while 500,000 bytes gives 0.
    return std::to_string((bytes + 512 * 1024) / (1024 * 1024));
  };
  return shortage.work + " needs about " + megabytes(shortage.neededBytes) +
         " MB free on the disk that holds your library, which has " + megabytes(shortage.freeBytes) +
         " MB free. It waits, and starts by itself once there is room; meanwhile search goes on with the "
         "index it has. Free some space on that disk.";
}

std::string StorageFaultAlerts::replacedMessage(std::string_view file) {
  return "The file of your library \"" + std::string(file) +
         "\" was replaced by another file, or removed, while tessaro had it open. So that neither the file "
         "it had open nor the one now in its place is damaged, tessaro stopped writing to both: what you do "
         "now is not stored. Start tessaro again to open the library now in that place.";
}

std::string StorageFaultAlerts::writtenOverMessage(std::string_view file) {
  return "The file of your library \"" + std::string(file) +
         "\" was written by another program while tessaro had it open (a copy put over it, say). So that the "
         "file as that program left it is not damaged, tessaro stopped writing to it, and nothing tessaro "
         "kept beside it will be applied to it: what you do now is not stored. Start tessaro again to open "
         "the library as it is now in that place.";
}

std::string StorageFaultAlerts::logRemovedMessage(std::string_view file, const LibraryFileChange& change) {
  const std::string opening = "The file \"" + std::string(file) +
                              "\", which belongs to your library, was removed or replaced by another file "
                              "while tessaro had the library open. ";
  // Only a completed fold allows the words that nothing is lost. Otherwise the text carries the
  // reason of the failed fold, or "unknown error" when none was recorded, and warns that recent
  // work may be missing.
  if (change.folded) {
    return opening +
           "tessaro first wrote everything it had stored into the library's own file, so nothing is lost, "
           "then stopped writing to it: what you do now is not stored. Start tessaro again to go on with "
           "your library.";
  }
  return opening + "tessaro could not first write all it had stored into the library's own file (" +
         change.foldFailure.value_or("unknown error") +
         "), and stopped writing to it: what you do now is not stored, and what was stored since the "
         "library's file was last brought up to date may be missing. Start tessaro again to go on with "
         "your library.";
}

std::string StorageFaultAlerts::logWrittenMessage(std::string_view file) {
  return "The file \"" + std::string(file) +
         "\", which belongs to your library, was written by another program while tessaro had the library "
         "open. So that tessaro does not go on from what that program left there, it stopped writing to your "
         "library: what you do now is not stored. Start tessaro again to open your library.";
}

Alert StorageFaultAlerts::libraryFileChangeAlert(std::string_view file, const LibraryFileChange& change) {
  // The kind of file is told by the name's ending alone: "a.db-wal" and "a.db-shm" count as
  // companions of the library, and any other name as the library file itself. A library file that
  // was written over shares the title of a replaced one; only its message differs.
  const bool databaseFile = !change.name.ends_with("-wal") && !change.name.ends_with("-shm");
  const bool written = change.kind == LibraryFileChange::Kind::written;
  if (databaseFile) {
    return Alert{Alert::Style::critical,
                 std::string(kReplacedTitle),
                 written ? writtenOverMessage(file) : replacedMessage(file),
                 {"Quit"}};
  }
  if (written)
    return Alert{Alert::Style::critical, std::string(kLogWrittenTitle), logWrittenMessage(file), {"Quit"}};
  return Alert{
      Alert::Style::critical, std::string(kLogRemovedTitle), logRemovedMessage(file, change), {"Quit"}};
}

void StorageFaultAlerts::libraryFaultChanged(std::optional<StorageFault> fault) {
  // Final faults leave before the quiet period is looked at, so a recent alert cannot hold back
  // the one that ends the program.
  if (fault && isFinal(*fault)) {
    // A lost lock is the delegate's to tell, with its own words.
    if (*fault != StorageFault::replaced) return;
    // Told once the start-up has opened the library, whose place is known by then.
    const std::optional<std::filesystem::path> database =
        library_ != nullptr ? library_->databaseFileURL() : std::nullopt;
    const std::optional<LibraryFileChange> change =
        library_ != nullptr ? library_->storageHealth().libraryFileChange() : std::nullopt;
    std::string file = database ? database->string() : std::string();
    // The alert names the file that changed, not always the library: with the library at
    // "/data/a.db" and a change named "a.db-wal", the text shows "/data/a.db-wal". Without a
    // recorded change, the library's own path stays.
    if (database && change) file = (database->parent_path() / change->name).string();
    const Alert alert =
        change ? libraryFileChangeAlert(file, *change)
               : Alert{Alert::Style::critical, std::string(kReplacedTitle), replacedMessage(file), {"Quit"}};
    if (collaborators_.presentAndQuit) {
      collaborators_.presentAndQuit(alert);
    } else if (collaborators_.alerts != nullptr) {
      collaborators_.alerts->present(alert);
    }
    return;
  }
  if (!fault) {
    // The alert of the fault may still be up, saying the disk refuses writes: the change is told.
    if (!libraryFaultTold_) return;
    // Cleared before the alert, so each fault that was told gets at most one recovery message. A
    // fault kept silent by the quiet period never sets the flag, and its end stays silent too.
    libraryFaultTold_ = false;
    LogInfo("The disk that holds the library takes writes again", LogCategory::database);
    if (collaborators_.alerts != nullptr) {
      collaborators_.alerts->present(Alert{Alert::Style::informational,
                                           std::string(kLibraryRecoveredTitle),
                                           std::string(kLibraryRecoveredMessage),
                                           {"OK"}});
    }
    return;
  }
  const auto now = collaborators_.clock->steadyNow();
  // The period runs from the last fault that passed this check, and suppressed ones do not extend
  // it. With a fault let through at minute 0, one at minute 6 is dropped and one at minute 10
  // passes, since the comparison is strict. The steady clock keeps changes of the system time out
  // of this.
  if (lastLibraryAlert_ && now - *lastLibraryAlert_ < kLibraryQuietPeriod) return;
  lastLibraryAlert_ = now;
  if (collaborators_.alerts == nullptr) return;
  libraryFaultTold_ = true;
  // Any fault that is neither final, a full disk nor read-only gets the I/O error text, so a new
  // kind of fault would fall there unless given its own case.
  const std::string_view message = *fault == StorageFault::diskFull   ? kDiskFullMessage
                                   : *fault == StorageFault::readOnly ? kReadOnlyMessage
                                                                      : kIOErrorMessage;
  collaborators_.alerts->present(
      Alert{Alert::Style::critical, std::string(kLibraryTitle), std::string(message), {"OK"}});
}

std::string StorageFaultAlerts::settingsMessage(std::string_view file, std::string_view failure) {
  return "Your settings could not be written to \"" + std::string(file) + "\": " + std::string(failure) +
         ". The changes you make apply while tessaro runs; it keeps trying and writes them as soon as it "
         "can.";
}

std::string StorageFaultAlerts::unreadableSettingsMessage(std::string_view file, std::string_view aside) {
  std::string message = "Your settings file \"" + std::string(file) +
                        "\" could not be read, so tessaro started with its default settings.";
  // Equal paths mean the file was not moved elsewhere, so the sentence about a kept copy is left
  // out.
  if (aside != file) message += " The file was kept as \"" + std::string(aside) + "\".";
  return message;
}

void StorageFaultAlerts::watchSettings(platform::UserDefaults& defaults) {
  watchedSettings_ = &defaults;
  // Told directly, without a post, because this method already runs on the main queue.
  if (const std::optional<std::filesystem::path> aside = defaults.unreadableFileSetAside()) {
    const std::string file = defaults.filePath().string();
    LogError("[Settings] Could not read " + file + "; set aside as " + aside->string() + ", defaults used",
             LogCategory::error);
    if (collaborators_.alerts != nullptr) {
      collaborators_.alerts->present(Alert{Alert::Style::warning,
                                           std::string(kUnreadableSettingsTitle),
                                           unreadableSettingsMessage(file, aside->string()),
                                           {"OK"}});
    }
  }
  // The path is copied into the handler so that the writing thread need not ask the store for it.
  defaults.setWriteFailureHandler([weak = std::weak_ptr<Shared>(shared_),
                                   file = defaults.filePath().string()](
                                      const std::optional<std::string>& failure) {
    if (!failure) {
      LogInfo("[Settings] Written again to " + file, LogCategory::startup);
      const std::shared_ptr<Shared> shared = weak.lock();
      if (!shared || shared->mainQueue == nullptr) return;
      // The task captures the weak pointer, not the locked one: a strong reference would keep the
      // shared state alive in the queue and let the task use the presenter after the owner has
      // gone.
      shared->mainQueue->post([weak] {
        const std::shared_ptr<Shared> live = weak.lock();
        // The callback runs here, on the main queue, and its false answer is the ordinary case:
        // settings were written again with no restore waiting, which is logged but shows no alert.
        if (!live || !live->restoreSettingsWritten || !live->restoreSettingsWritten()) return;
        LogInfo("[Settings] The restore is complete now that its settings are written", LogCategory::startup);
        if (live->alerts == nullptr) return;
        live->alerts->present(Alert{Alert::Style::informational,
                                    std::string(kRestoreCompleteTitle),
                                    std::string(kRestoreSettingsWrittenMessage),
                                    {"OK"}});
      });
      return;
    }
    LogError("[Settings] Could not write " + file + ": " + *failure + "; trying again", LogCategory::error);
    const std::shared_ptr<Shared> shared = weak.lock();
    // The lock only serves to reach the queue; whether the owner still lives is asked again when
    // the task runs. The message is built before posting, as the failure text is only a reference
    // passed to this call.
    if (!shared || shared->mainQueue == nullptr) return;
    // The write runs off the main queue; the alert is shown on it.
    shared->mainQueue->post([weak, message = settingsMessage(file, *failure)] {
      const std::shared_ptr<Shared> live = weak.lock();
      if (!live || live->alerts == nullptr) return;
      live->alerts->present(Alert{Alert::Style::warning, std::string(kSettingsTitle), message, {"OK"}});
    });
  });
}

}  // namespace quorvel
