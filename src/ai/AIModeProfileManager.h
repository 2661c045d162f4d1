// The former keeper of per-mode AI profiles: no state and no operation. Nothing uses it.
#pragma once

namespace quorvel {

class AIModeProfileManager {};

}  // namespace quorvel
