// The desktop's fixed-width font, for the program's code, paths, counters and tags. Main thread only.
#pragma once

#include <QFont>

namespace quorvel {

// The desktop's fixed font, which also asks for fixed pitch and the typewriter hint: the desktop's
// "monospace" alias can lead to a family whose files do not declare their fixed pitch, and the
// request keeps fixed-pitch families first in the match, whichever fonts are installed.
QFont monospacedSystemFont();

}  // namespace quorvel
