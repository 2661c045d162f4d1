// The Quick Look window's collaborators in the desktop program: the shared queues, clock and
// notices, an item opening of its own, and the window, made on the first show with an original
// preview over the shared database, the environment's source coordinator and the clean-view run
// coordinator. Main queue.
#pragma once

#include <memory>

#include "ui/preview/QuickLookWindowManager.h"

namespace quorvel {

class AlertPresenter;
class AppEnvironment;
class Pasteboard;

// The environment and the alerts outlive what is returned.
// Copies go to the pasteboard, when given.
std::shared_ptr<QuickLookEnvironment> makeQtQuickLookEnvironment(AppEnvironment& environment,
                                                                 AlertPresenter& alerts,
                                                                 Pasteboard* pasteboard);

}  // namespace quorvel
