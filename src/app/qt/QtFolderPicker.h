// The folder picker as a Qt file dialog for folders, or for one file to save. The dialog is opened with
// open(), modal to the main window, so asking never runs a loop of its own; the answer resumes the awaiting
// coroutine through its executor. Main thread only.
#pragma once

#include "core/shell/FolderPicker.h"

#include <functional>

class QFileDialog;
class QWidget;

namespace quorvel {

class QtFolderPicker final : public FolderPicker {
 public:
  // parentWindow: the window the dialog is modal to, asked at each request; none, or a null
  // answer, makes the dialog a window of its own.
  explicit QtFolderPicker(std::function<QWidget*()> parentWindow = {});

  asio::awaitable<std::optional<std::filesystem::path>> chooseFolder(FolderPickerRequest request) override;
  asio::awaitable<std::optional<std::filesystem::path>> chooseSaveFile(
      SaveFilePickerRequest request) override;

  // The dialog for the request, configured but not yet opened; it deletes itself once closed.
  static QFileDialog* makeDialog(const FolderPickerRequest& request, QWidget* parent);
  static QFileDialog* makeSaveDialog(const SaveFilePickerRequest& request, QWidget* parent);
  // The object name of the label that shows the request's message.
  static constexpr const char* kMessageLabelName = "quorvel.folderPicker.message";

 private:
  // Opens the dialog and resumes with its first chosen path once it was accepted.
  static asio::awaitable<std::optional<std::filesystem::path>> run(QFileDialog* dialog);

  std::function<QWidget*()> parentWindow_;
};

}  // namespace quorvel
