// The copy and open actions of OriginalPreviewModel, apart from its loading.
#include <utility>

#include "platform/Coroutines.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"
#include "ui/ItemOpening.h"
#include "ui/preview/OriginalPreviewModel.h"

namespace quorvel {

// Returns a default configuration while either the shown content or the descriptor is missing, so
// the callers here pass the result on without checking for an empty preview themselves.
OriginalCopyConfiguration OriginalPreviewModel::currentCopyConfiguration() const {
  if (!shownContent_ || !currentItemDescriptor_) return {};
  return originalCopyConfiguration(*shownContent_, *currentItemDescriptor_);
}

// The result names the action the press stood for, not whether anything reached the pasteboard:
// with a null pasteboard the copy is skipped and the same action is still returned.
OriginalCopyButtonAction OriginalPreviewModel::handleCopyButton() {
  if (!actionsAvailable()) return OriginalCopyButtonAction::none;
  const OriginalCopyConfiguration configuration = currentCopyConfiguration();
  const OriginalCopyButtonAction action = originalCopyButtonAction(configuration);
  Pasteboard* pasteboard = services_.actions.pasteboard;
  if (pasteboard != nullptr && action == OriginalCopyButtonAction::copyText)
    copyOriginalTextContent(configuration, *pasteboard);
  if (pasteboard != nullptr && action == OriginalCopyButtonAction::copyOriginal)
    copyOriginalContent(configuration, *pasteboard);
  return action;
}

std::vector<OriginalPreviewMenuEntry> OriginalPreviewModel::copyMenuEntries() const {
  return originalCopyMenuEntries(currentCopyConfiguration());
}

std::optional<std::string> OriginalPreviewModel::currentFinderRevealFilePath() const {
  if (!currentItemDescriptor_) return std::nullopt;
  return currentItemDescriptor_->finderRevealFilePath;
}

void OriginalPreviewModel::handleOpenButton(
    std::function<void(std::vector<OriginalPreviewMenuEntry>)> showMenu) {
  if (!actionsAvailable() || !currentItemId_) return;
  // A second press replaces the first one's pending decision, so two quick presses cannot both
  // open a menu or the item.
  if (openButtonTask_) openButtonTask_->cancel();
  // The coroutine gets the liveness token and copies of the press's item id, load generation and
  // path, so it can tell later whether the model still exists and still shows what was pressed.
  openButtonTask_ = platform::coSpawn(services_.mainQueue.executor(),
                                      decideOpenButton(liveness_, *currentItemId_, loadGeneration_,
                                                       currentFinderRevealFilePath(), std::move(showMenu)));
}

asio::awaitable<void> OriginalPreviewModel::decideOpenButton(
    Liveness liveness, std::int64_t itemId, std::uint64_t generation, std::optional<std::string> path,
    std::function<void(std::vector<OriginalPreviewMenuEntry>)> showMenu) {
  OriginalPreviewModel* self = platform::aliveObject(liveness);
  if (self == nullptr) co_return;
  ItemOpening* opening = self->services_.actions.opening;
  OriginalOpenButtonAction action = OriginalOpenButtonAction::none;
  {
    auto deciding = originalOpenButtonAction(itemId, path, opening);
    action = co_await std::move(deciding);
  }
  // A press answered after the preview moved on does nothing.
  self = platform::aliveObject(liveness);
  // The model may have been destroyed or reloaded during the await, so the pointer is looked up
  // anew and both marks are compared. A press on item 7 at generation 3 is dropped once the
  // generation is 4, even if item 7 is still the one shown.
  if (self == nullptr || self->loadGeneration_ != generation || self->currentItemId_ != itemId) co_return;
  // Cleared before the callback runs: a press made from inside showMenu then finds no task to
  // cancel, instead of cancelling this one.
  self->openButtonTask_.reset();
  if (action == OriginalOpenButtonAction::showMenu && showMenu) {
    showMenu(originalOpenMenuEntries(*path));
  } else if (action == OriginalOpenButtonAction::openItem && opening != nullptr) {
    opening->openItem(itemId);
  }
}

void OriginalPreviewModel::performMenuAction(const OriginalPreviewMenuEntry& entry) {
  if (!actionsAvailable()) return;
  // The configuration is worked out when the entry is chosen, not when the menu was built, so a
  // copy takes what the preview shows now.
  const OriginalCopyConfiguration configuration = currentCopyConfiguration();
  Pasteboard* pasteboard = services_.actions.pasteboard;
  switch (entry.action) {
    case OriginalPreviewMenuAction::copyTextContent:
      if (pasteboard != nullptr) copyOriginalTextContent(configuration, *pasteboard);
      break;
    case OriginalPreviewMenuAction::copyOriginal:
      if (pasteboard != nullptr) copyOriginalContent(configuration, *pasteboard);
      break;
    case OriginalPreviewMenuAction::openInDefaultApp:
      openInDefaultAppFromMenu();
      break;
    case OriginalPreviewMenuAction::showFileInFolder:
      showFileInFolderFromMenu(entry.path);
      break;
  }
}

void OriginalPreviewModel::openInDefaultAppFromMenu() {
  if (!currentItemId_ || services_.actions.opening == nullptr) return;
  services_.actions.opening->openItem(*currentItemId_);
}

void OriginalPreviewModel::showFileInFolderFromMenu(std::optional<std::string> path) {
  // The entry's own path comes first; the current item's path only fills in for an entry without
  // one.
  if (!path) path = currentFinderRevealFilePath();
  if (!path || !currentItemId_) return;
  // Holds no reference to the model: the services outlive it, and the reveal ends on its own.
  platform::coSpawn(services_.mainQueue.executor(),
                    [](std::int64_t itemId, std::string file,
                       OriginalPreviewActionServices actions) -> asio::awaitable<void> {
                      // The lambda captures nothing on purpose: parameters are kept in the
                      // coroutine frame, while captures would sit in the temporary lambda, which
                      // is gone before the coroutine finishes.
                      co_await revealOriginalFile(itemId, std::move(file), std::move(actions));
                    }(*currentItemId_, std::move(*path), services_.actions));
}

}  // namespace quorvel
