// What the application shell needs of services that other subsystems own, each as the narrow
// interface the shell calls. The program holds placeholders until their owners exist; tests pass
// recording fakes.
#pragma once

// The source coordinator's interface lives with the coordinator, the summary regeneration's with
// the summaries.
#include "knowledge/ManualSummaryRegenerationOrchestrating.h"
#include "sources/coordinator/SourcesCoordinating.h"
