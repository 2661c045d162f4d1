// The program's processing pipeline put in place: the one orchestrator over the program's stage
// work, reached by the services below it through their installation points. Internal to src/app/.
#pragma once

namespace quorvel {

// Makes the orchestrator (which starts its bootstrap) and installs it as the pipeline control, the
// pipeline kick, the visible-item promotion of the processing queue manager and the receiver of
// the local helper failures of semantic search, and gives semantic search the chat engine's
// temporal-intent extractor. Main queue only; later calls install the same ones.
void startProgramPipeline();

}  // namespace quorvel
