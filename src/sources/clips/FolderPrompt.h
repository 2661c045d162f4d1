// Asks the user, in a modal folder dialog, to grant one folder: the host installer's way to a
// browser folder it could not write by itself. The Qt layer shows the dialog; tests answer from a
// script. Main queue only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel {

struct FolderPromptRequest {
  std::string title;
  // The line that tells the user what the folder is for.
  std::string message;
  // The title of the button that confirms the choice.
  std::string confirmButtonTitle;
  bool canChooseDirectories = true;
  bool canChooseFiles = false;
  bool allowsMultipleSelection = false;
  bool showsHiddenFiles = true;
  // The folder the dialog opens in.
  std::filesystem::path directory;
};

class FolderPrompt {
 public:
  virtual ~FolderPrompt() = default;
  // Returns when the user has answered: the chosen folder, or nothing when the user cancelled or
  // confirmed without one.
  virtual std::optional<std::filesystem::path> runModal(const FolderPromptRequest& request) = 0;
};

}  // namespace quorvel
