// Lets the user choose one folder, as the export of all items, the add-source flows and the
// re-authorisation of a source need it, or where to save one file, as the export of one item does,
// and where such a dialog opens for an export.
// The Qt layer shows a folder dialog; tests answer from a script. Main queue only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace quorvel {

struct FolderPickerRequest {
  std::string title;
  // The line that tells the user what the folder is for.
  std::string message;
  // The title of the button that confirms the choice.
  std::string prompt;
  bool canCreateDirectories = true;
  // The folder the dialog opens in; the dialog's own choice when none.
  std::optional<std::filesystem::path> startFolder;
  // What the name field holds when the dialog opens.
  std::string nameFieldValue;
  // The folder is where the program writes an export: the dialog opens where the last export went
  // (exportStartFolder), not in the folder last chosen for anything else.
  bool forExport = false;
};

// A file to save is always an export.
struct SaveFilePickerRequest {
  std::string title;
  std::string message;
  // The file name the dialog opens with.
  std::string nameFieldValue;
  // The extension a chosen file must carry, without its dot ("md"); any file when empty.
  std::string allowedExtension;
  std::string prompt;
  bool canCreateDirectories = true;
  // The folder the dialog opens in; the export's folder (exportStartFolder) when none.
  std::optional<std::filesystem::path> startFolder;
};

// Where a dialog that asks where to write an export opens: the first of the folder the last export
// went to, documents and home that is a folder (none when none is), moved up out of every watched
// folder it lies in (to the parent of the outermost one), so that a Return there never writes an
// export into a folder whose watcher makes an item of it. Choosing such a folder in the dialog still
// works. Looks at the file system.
std::optional<std::filesystem::path> exportStartFolder(const std::optional<std::filesystem::path>& lastExport,
                                                       const std::filesystem::path& documents,
                                                       const std::filesystem::path& home,
                                                       const std::vector<std::filesystem::path>& watched);

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Only folders can be chosen, one at a time. Resumes on the awaiting coroutine's executor with
  // the chosen folder, or nothing when the user cancelled. Never waits on the main queue itself.
  virtual asio::awaitable<std::optional<std::filesystem::path>> chooseFolder(FolderPickerRequest request) = 0;
  // One file to write, which may not exist yet; the answer as for chooseFolder. A picker that
  // cannot ask answers as if the user cancelled.
  virtual asio::awaitable<std::optional<std::filesystem::path>> chooseSaveFile(SaveFilePickerRequest request);
};

}  // namespace quorvel
