// The open actions of the original preview: what a press of the open button does, its menu, and
// showing the shown item's file in the file manager. Only a file inside the item's own source
// folder is ever shown; the folder access the lookup opens for it is given back once the file
// manager has been asked. Main queue; the file manager is asked off it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/FileRevealer.h"
#include "sources/coordinator/SourcesCoordinatorTypes.h"
#include "ui/preview/OriginalPreviewContent.h"
#include "ui/preview/OriginalPreviewCopy.h"

namespace quorvel {

class AlertPresenter;
class ItemOpening;
class Pasteboard;

// What the copy and open actions reach; each may be missing, and the action then does nothing.
struct OriginalPreviewActionServices {
  Pasteboard* pasteboard = nullptr;
  ItemOpening* opening = nullptr;
  // As for content: the file with its folder's access started.
  std::function<asio::awaitable<std::optional<SecuredFileURL>>(std::string filepath)> securedURLForFile;
  // platform::Bookmark::stopAccessing when empty.
  FolderAccess::Stop stopAccessing;
  // Shows the file selected in the file manager (platform::FileRevealer); may block, so it runs
  // on revealExecutor (the global queue when empty).
  std::function<platform::FileRevealer::Result(const std::filesystem::path& file)> revealFile;
  asio::any_io_executor revealExecutor;
  // Where a file that could not be shown is told; not told when null.
  AlertPresenter* alerts = nullptr;
};

// The alert of a file neither the file manager nor xdg-open showed.
inline constexpr std::string_view kShowFileInFolderFailedTitle = "Could not show the file in its folder";

inline constexpr std::string_view kOpenInDefaultAppTitle = "Open in default app";
inline constexpr std::string_view kShowFileInFolderTitle = "Show file in folder";

enum class OriginalOpenButtonAction { none, openItem, showMenu };

// The open menu for a file that may be shown: "Open in default app", then "Show file in folder"
// carrying the path.
std::vector<OriginalPreviewMenuEntry> originalOpenMenuEntries(const std::string& revealablePath);

// What a press of the open button does for the shown item: nothing without one; the menu when its
// file lies inside its source's folder; otherwise the item opens at once. One read for the check.
asio::awaitable<OriginalOpenButtonAction> originalOpenButtonAction(std::optional<std::int64_t> shownItemId,
                                                                   std::optional<std::string> revealFilePath,
                                                                   ItemOpening* opening);

// Shows the item's file selected in the file manager, when it passes the check: the secured file
// when the lookup finds its folder (the access stopped once the file manager was asked), else the
// path as it is. False when nothing was shown; a file whose folder xdg-open did not open either is
// told through the alerts, with what was tried.
asio::awaitable<bool> revealOriginalFile(std::int64_t itemId, std::string filepath,
                                         OriginalPreviewActionServices services);

}  // namespace quorvel
