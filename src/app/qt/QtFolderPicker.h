// The folder picker as a Qt file dialog for folders, or for one file to save. The dialog is opened with
// open(), modal to the window it was asked from, so asking never runs a loop of its own; the answer
// resumes the awaiting coroutine through its executor. A request without a start folder opens in the
// folder last chosen in the program's pickers, else in the user's home, never in the working folder the
// program was started in; a file to save or a folder to export to opens where the last export went,
// else in the Documents folder, never in a folder the program watches (exportStartFolder). Main thread
// only.
#pragma once

#include "core/shell/FolderPicker.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <QPointer>

#include <asio/awaitable.hpp>

class QFileDialog;
class QWidget;

namespace quorvel {

class SourcesDatabase;

class QtFolderPicker final : public FolderPicker {
 public:
  // The folders last chosen, shared by the pickers that hold it.
  struct Memory {
    std::optional<std::filesystem::path> lastFolder;
    // Where the last export went: the folder chosen for it, or the folder of the file saved.
    std::optional<std::filesystem::path> lastExportFolder;
  };

  // The folders the program watches, read when an export asks where to go.
  using WatchedFolders = std::function<asio::awaitable<std::vector<std::filesystem::path>>()>;

  // parentWindow: the window the dialog is modal to when no window of the program is active as it is
  // asked (else the active one: Settings for its own requests), asked at each request; none, or a null
  // answer, makes the dialog a window of its own. memory: what the picker remembers, the program's
  // one when null. watchedFolders: none are kept out of when empty.
  explicit QtFolderPicker(std::function<QWidget*()> parentWindow = {}, Memory* memory = nullptr,
                          WatchedFolders watchedFolders = {});

  // The folders of the library's folder and vault sources, of every Set: those its watchers watch,
  // or will once their Set is chosen. One read.
  static WatchedFolders sourceFoldersOf(SourcesDatabase& database);
  // The same of the program's database, looked up only when an export asks.
  static WatchedFolders programSourceFolders();

  asio::awaitable<std::optional<std::filesystem::path>> chooseFolder(FolderPickerRequest request) override;
  asio::awaitable<std::optional<std::filesystem::path>> chooseSaveFile(
      SaveFilePickerRequest request) override;

  // The dialog for the request, configured but not yet opened; it deletes itself once closed.
  QFileDialog* makeDialog(const FolderPickerRequest& request, QWidget* parent) const;
  QFileDialog* makeSaveDialog(const SaveFilePickerRequest& request, QWidget* parent) const;
  // The object name of the label that shows the request's message.
  static constexpr const char* kMessageLabelName = "quorvel.folderPicker.message";

 private:
  // Opens the dialog and resumes with its first chosen path once it was accepted.
  static asio::awaitable<std::optional<std::filesystem::path>> run(QFileDialog* dialog);

  // Where a dialog without a start folder opens.
  std::filesystem::path defaultFolder() const;
  // Where an export's dialog opens, kept out of the folders given.
  std::filesystem::path exportFolder(const std::vector<std::filesystem::path>& watched) const;
  // The window the dialog of a request made now belongs to.
  QWidget* requestingWindow() const;
  // That window once a wait is over, or the one the picker was given when it went meanwhile.
  QWidget* ownerAfterWait(const QPointer<QWidget>& asker) const;
  asio::awaitable<std::vector<std::filesystem::path>> readWatchedFolders() const;

  std::function<QWidget*()> parentWindow_;
  Memory& memory_;
  WatchedFolders watchedFolders_;
};

}  // namespace quorvel
