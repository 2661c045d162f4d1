// The original preview's model bound to the program: descriptors and source namespaces read from
// the database, content resolved through the source coordinator's secured file lookup, the shared
// notification centre, main queue and clock, and the copy and open actions on the program's
// clipboard, item opening and file manager. The views build their model from these.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "sources/coordinator/SecuredFileURL.h"
#include "ui/preview/OriginalPreviewModel.h"

namespace quorvel {

class AlertPresenter;
class AppEnvironment;
class ItemOpening;
class Pasteboard;
class SourcesCoordinating;
class SourcesDatabase;

// The coordinator's lookup as the preview calls it: a file always comes back (the plain path,
// with no access, when no source folder holds it). The coordinator outlives every call.
std::function<asio::awaitable<std::optional<SecuredFileURL>>(std::string filepath)>
originalPreviewSecuredURLForFile(SourcesCoordinating& coordinator);

struct OriginalPreviewProgramParts {
  SourcesCoordinating& coordinator;
  SourcesDatabase& database;
  platform::MainQueue& mainQueue;
  platform::Clock& clock;
  platform::NotificationCenter& center;
  // Each may be missing: the copy or open actions then do nothing.
  ItemOpening* opening = nullptr;
  Pasteboard* pasteboard = nullptr;
  // Shows a file in the file manager: the system's FileRevealer when empty.
  std::function<platform::FileRevealer::Result(const std::filesystem::path&)> revealFile;
  // Where a file that could not be shown is told; not told when null.
  AlertPresenter* alerts = nullptr;
  // Where files are read and the file manager is asked: the global queue when empty.
  asio::any_io_executor fileExecutor;
  // The Full/Clean control's runs and stored modes; without them Clean is never offered.
  OriginalPreviewCleanServices clean = {};
  OriginalPreviewModel::PresentationMode presentationMode = OriginalPreviewModel::PresentationMode::standard;
};

OriginalPreviewModel::Services originalPreviewModelServices(const OriginalPreviewProgramParts& parts);
// The environment's coordinator over the shared database, main queue, clock and centre, with the
// shared clean-view run coordinator.
OriginalPreviewModel::Services originalPreviewModelServices(
    AppEnvironment& environment, ItemOpening* opening, Pasteboard* pasteboard, AlertPresenter* alerts,
    OriginalPreviewModel::PresentationMode presentationMode =
        OriginalPreviewModel::PresentationMode::standard);

}  // namespace quorvel
