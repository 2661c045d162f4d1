/*
 * Decides what the open button offers and carries out the reveal of an item's file. Both paths go
 * through ItemOpening::fileInsideItemSource, and the reveal repeats that check itself, so it does
 * not depend on what the button decided earlier. The checked path is then exchanged for a secured
 * one where a lookup is given. A FolderAccess holds the folder open while the reveal runs on
 * another executor, and is released before any alert is presented.
 */
#include "ui/preview/OriginalPreviewActions.h"

#include <utility>

#include "core/shell/AlertPresenter.h"
#include "core/shell/DesktopOpen.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "ui/ItemOpening.h"

namespace quorvel {

std::vector<OriginalPreviewMenuEntry> originalOpenMenuEntries(const std::string& revealablePath) {
  return {
      {std::string(kOpenInDefaultAppTitle), OriginalPreviewMenuAction::openInDefaultApp, true, std::nullopt},
      {std::string(kShowFileInFolderTitle), OriginalPreviewMenuAction::showFileInFolder, true,
       revealablePath}};
}

asio::awaitable<OriginalOpenButtonAction> originalOpenButtonAction(std::optional<std::int64_t> shownItemId,
                                                                   std::optional<std::string> revealFilePath,
                                                                   ItemOpening* opening) {
  if (!shownItemId) co_return OriginalOpenButtonAction::none;
  // With no path or no lookup there is nothing to check, so the item opens without a read.
  if (!revealFilePath || opening == nullptr) co_return OriginalOpenButtonAction::openItem;
  std::optional<std::string> inside = co_await opening->fileInsideItemSource(*shownItemId, *revealFilePath);
  co_return inside ? OriginalOpenButtonAction::showMenu : OriginalOpenButtonAction::openItem;
}

asio::awaitable<bool> revealOriginalFile(std::int64_t itemId, std::string filepath,
                                         OriginalPreviewActionServices services) {
  if (services.opening == nullptr || !services.revealFile) co_return false;
  const std::optional<std::string> inside = co_await services.opening->fileInsideItemSource(itemId, filepath);
  if (!inside) co_return false;
  // From here on the path returned by the check is used, not the caller's filepath. It stays in
  // use when no secured file is found, and access then holds nothing.
  std::filesystem::path shown = *inside;
  FolderAccess access;
  if (services.securedURLForFile) {
    std::optional<SecuredFileURL> secured;
    {
      auto securing = services.securedURLForFile(*inside);
      secured = co_await std::move(securing);
    }
    if (secured) {
      shown = secured->url;
      if (secured->accessURL) access = FolderAccess(*secured->accessURL, services.stopAccessing);
    }
  }
  asio::any_io_executor executor =
      services.revealExecutor ? services.revealExecutor : platform::GlobalQueue::shared().executor();
  struct Revealed {
    platform::FileRevealer::Result result;
    // What is gone, when xdg-open found nothing at the folder.
    std::optional<std::string> absent;
  };
  // Copies of the callback and the path travel with the lambda, so it reads nothing from this
  // coroutine while it runs on the other executor.
  auto reveal = [revealFile = services.revealFile, shown] {
    Revealed revealed{revealFile(shown), std::nullopt};
    const std::optional<platform::LaunchOutcome>& opened = revealed.result.folderOpen;
    if (revealed.result.outcome == platform::FileRevealer::Outcome::failed && opened &&
        opened->kind == platform::LaunchOutcome::Kind::exited && opened->status == kXdgOpenFoundNothing)
      revealed.absent = absentFileText(shown.lexically_normal());
    return revealed;
  };
  const Revealed revealed = co_await platform::runOn(executor, std::move(reveal));
  // The access ends here, once, whatever the file manager made of the call.
  access.release();
  // Only the failed outcome counts as not shown.
  if (revealed.result.outcome != platform::FileRevealer::Outcome::failed) co_return true;
  if (services.alerts != nullptr) {
    // Normalising comes before taking the parent: "/a/b/../c.md" gives "/a", where the raw path
    // would give "/a/b/..".
    const std::string folder = shown.lexically_normal().parent_path().string();
    services.alerts->present(
        Alert{Alert::Style::warning,
              std::string(kShowFileInFolderFailedTitle),
              revealed.absent.value_or(desktopOpenFailureText(
                  folder, revealed.result.folderOpen.value_or(platform::LaunchOutcome{}))),
              {"OK"}});
  }
  co_return false;
}

}  // namespace quorvel
