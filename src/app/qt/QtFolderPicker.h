// The folder picker as a Qt file dialog for folders only. The dialog is opened with open(), modal
// to the main window, so asking never runs a loop of its own; the answer resumes the awaiting
// coroutine through its executor. Main thread only.
#pragma once

#include "core/FolderPicker.h"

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

  // The dialog for the request, configured but not yet opened; it deletes itself once closed.
  static QFileDialog* makeDialog(const FolderPickerRequest& request, QWidget* parent);
  // The object name of the label that shows the request's message.
  static constexpr const char* kMessageLabelName = "quorvel.folderPicker.message";

 private:
  std::function<QWidget*()> parentWindow_;
};

}  // namespace quorvel
