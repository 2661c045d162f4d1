// The processing pipeline's wake-up call as the services below it see it: the pipeline installs
// its kick when it starts, and until then a kick asks nothing. Thread-safe.
#pragma once

#include <functional>

namespace quorvel::PipelineKick {

// Replaces the installed kick; an empty function removes it.
void install(std::function<void()> kick);
// Runs the installed kick on the calling thread, if there is one.
void kick();

}  // namespace quorvel::PipelineKick
