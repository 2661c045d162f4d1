// Folder app/composition/: how the desktop program is put together: its services and their options, the
// pipeline, the maintenance, the source coordinator and the launch. It may include every library and the
// other app/ folders.
//
// The program's graph of services, put together in one place: the desktop program's entry point
// calls it, and so does the headless system test, so both run the same sources, watchers,
// pipeline, online client, routers and search. The drawing layer adds only what it draws.
#pragma once

#include "app/composition/ProgramOptions.h"
#include "app/delegate/AppDelegate.h"

namespace quorvel {

// Installs the process-wide connections between the shared services (the operational mode's
// change hook into the runtime governor, the governor's scroll clamp, the clean reading view's
// model request, the AI rebuilds' alerts and notices) and returns the delegate's options over
// them (programDelegateOptions). Call once, on the main thread, before the delegate is made.
AppDelegate::Options composeProgram(const ProgramParts& parts);

}  // namespace quorvel
