// How the program connects the AI rebuild services to the shell: their alerts go through the
// windows' presenter, a re-embed's reset reaches the timeline as the coordinator's items-mutated
// notice, and the main window's accepted re-embed offer starts the shared re-embed service.
#pragma once

#include <functional>

namespace quorvel {

class AlertPresenter;
struct ReembedResetMutation;

// The items-mutated notice of a re-embed reset (reason reembedReset, snapshot reload required),
// posted on the calling thread through the coordinator's writer.
void postReembedResetMutation(const ReembedResetMutation& mutation);

// Installs the presenter and postReembedResetMutation as the rebuild services' wiring; call once
// at start-up, before any of them is used.
void installAIRebuildHooks(AlertPresenter& alerts);

// The delegate's re-embed hook: a task on the main queue that re-embeds the current Set, keeping
// the AI pipeline's content, and drops the outcome (the service tells the user itself).
std::function<void()> reembedCurrentSetHook();

}  // namespace quorvel
