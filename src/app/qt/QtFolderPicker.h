// The folder picker as a Qt file dialog for folders, or for one file to save. The dialog is opened with
// open(), modal to the main window, so asking never runs a loop of its own; the answer resumes the awaiting
// coroutine through its executor. A request without a start folder opens in the folder last chosen in
// the program's pickers (the folder of a file to save), else in the user's home, never in the working
// folder the program was started in. Main thread only.
#pragma once

#include "core/shell/FolderPicker.h"

#include <filesystem>
#include <functional>
#include <optional>

class QFileDialog;
class QWidget;

namespace quorvel {

class QtFolderPicker final : public FolderPicker {
 public:
  // The folder last chosen, shared by the pickers that hold it.
  struct Memory {
    std::optional<std::filesystem::path> lastFolder;
  };

  // parentWindow: the window the dialog is modal to, asked at each request; none, or a null
  // answer, makes the dialog a window of its own. memory: what the picker remembers, the program's
  // one when null.
  explicit QtFolderPicker(std::function<QWidget*()> parentWindow = {}, Memory* memory = nullptr);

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

  std::function<QWidget*()> parentWindow_;
  Memory& memory_;
};

}  // namespace quorvel
