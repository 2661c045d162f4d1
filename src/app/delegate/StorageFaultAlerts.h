// The alerts of the two stores that can fail under the program: the library's disk refusing
// writes, told once when the fault begins (not again for one that comes back within the quiet
// period, as a disk that takes a small write and refuses the next big one does), a library file
// replaced under the program, told once with the program's end once it is answered, and a settings
// file that cannot be written, told once per spell of failures, and one the settings store could
// not read at the start (set aside, the defaults in its place), told once. All are logged too. The
// launch makes one; it watches until it is destroyed. Main queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell/AlertPresenter.h"
#include "database/LibraryStorageHealth.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class UserDefaults;
}  // namespace platform

class SourcesDatabase;

class StorageFaultAlerts {
 public:
  static constexpr std::string_view kLibraryTitle = "tessaro cannot write to your library";
  static constexpr std::string_view kDiskFullMessage =
      "The disk that holds your library is full. tessaro has stopped storing and processing, and goes on "
      "by itself once it can write there again; nothing it stored is lost. Free some space on that disk.";
  // What the program does meanwhile: a disk that failed a flush still takes the writes themselves,
  // whose commits stay in the log until it can be folded into the library's file.
  static constexpr std::string_view kIOErrorMessage =
      "The disk that holds your library reported an error while tessaro wrote to it. What the disk still "
      "takes is stored, and kept in the library's log beside it until the error ends; processing waits "
      "meanwhile. tessaro goes on by itself once the disk takes writes again. Check that disk.";
  static constexpr std::string_view kReadOnlyMessage =
      "Your library is read-only: its folder, its files or the disk that holds them no longer take writes. "
      "tessaro has stopped storing and processing, and goes on by itself once it can write there again; "
      "nothing it stored is lost. Make the library's folder and its files writable again.";
  // A library file put in the place of the one open, removed or written over by another program:
  // the program must start again.
  static constexpr std::string_view kReplacedTitle = "Your library's file was replaced";
  // The library's log or shared memory removed, or replaced by another file, under it.
  static constexpr std::string_view kLogRemovedTitle = "A file of your library was removed";
  // The library's log or shared memory written by another program.
  static constexpr std::string_view kLogWrittenTitle =
      "A file of your library was written by another program";
  // Once the disk takes writes again after an alert of its fault, which may still be up.
  static constexpr std::string_view kLibraryRecoveredTitle = "tessaro can write to your library again";
  static constexpr std::string_view kLibraryRecoveredMessage =
      "The disk that holds your library takes writes again. Storing and processing have gone on where "
      "they stopped.";
  static constexpr std::string_view kRoomTitle = "tessaro needs more room on your library's disk";
  static constexpr std::string_view kSettingsTitle = "tessaro cannot save its settings";
  static constexpr std::string_view kUnreadableSettingsTitle = "tessaro could not read its settings";
  // A restore told not complete because its settings could not be written, once they are.
  static constexpr std::string_view kRestoreCompleteTitle = "Restore complete";
  static constexpr std::string_view kRestoreSettingsWrittenMessage =
      "The settings of the backup you restored are written now: the restore is complete.";
  static constexpr std::chrono::minutes kLibraryQuietPeriod{10};

  struct Collaborators {
    platform::MainQueue* mainQueue = nullptr;
    platform::Clock* clock = nullptr;
    AlertPresenter* alerts = nullptr;  // nothing is shown without one; the lines are still logged
    // Shows the alert of a library the program cannot go on with and ends the program once it is
    // answered; without one it is shown as any other.
    std::function<void(const Alert&)> presentAndQuit;
    // On the main queue, once the settings are written again after failing: true when a restore's
    // settings that waited to be written are among them (the restore is complete now).
    std::function<bool()> restoreSettingsWritten;
  };

  explicit StorageFaultAlerts(Collaborators collaborators);
  ~StorageFaultAlerts();
  StorageFaultAlerts(const StorageFaultAlerts&) = delete;
  StorageFaultAlerts& operator=(const StorageFaultAlerts&) = delete;

  // The database must outlive this object.
  void watchLibrary(SourcesDatabase& database);
  // The store must outlive this object. A file it set aside at its start is told at once.
  void watchSettings(platform::UserDefaults& defaults);

  // "Your settings could not be written to "<file>": <failure>. ..."
  static std::string settingsMessage(std::string_view file, std::string_view failure);
  // "Your settings file "<file>" could not be read. ... kept as "<aside>". ..."
  static std::string unreadableSettingsMessage(std::string_view file, std::string_view aside);
  // "<work> needs about <n> MB free on the disk that holds your library, which has <m> MB. ..."
  static std::string roomMessage(const LibraryStorageHealth::RoomShortage& shortage);
  // "The file of your library "<file>" was replaced ... start tessaro again ..."
  static std::string replacedMessage(std::string_view file);
  // "The file of your library "<file>" was written by another program ... start tessaro again ..."
  static std::string writtenOverMessage(std::string_view file);
  // "The file "<file>", which belongs to your library, was removed ..." with whether what it held was
  // folded into the library's file first.
  static std::string logRemovedMessage(std::string_view file, const LibraryFileChange& change);
  // "The file "<file>", which belongs to your library, was written by another program ..."
  static std::string logWrittenMessage(std::string_view file);
  // The alert of a change of the library's files that ended its writes; file: its path.
  static Alert libraryFileChangeAlert(std::string_view file, const LibraryFileChange& change);

 private:
  struct Shared;
  void libraryFaultChanged(std::optional<StorageFault> fault);

  Collaborators collaborators_;
  std::shared_ptr<Shared> shared_;
  LibraryStorageHealth::Observation libraryObservation_;
  LibraryStorageHealth::Observation roomObservation_;
  // A fault's alert was shown and the disk has not taken writes since.
  bool libraryFaultTold_ = false;
  // The watched library, whose file the words of its replacement name.
  SourcesDatabase* library_ = nullptr;
  platform::UserDefaults* watchedSettings_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> lastLibraryAlert_;
};

}  // namespace quorvel
