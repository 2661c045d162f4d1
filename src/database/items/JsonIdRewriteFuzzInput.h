// Arbitrary text as a stored JSON payload (chat context lists, citation tuples, item metadata)
// through the rewrites that move item row ids to a merged row, with the promises they keep
// checked: a text is rewritten or refused as invalid input, never anything else; a text with
// nothing to replace comes back byte for byte; a rewritten one is a container of the same shape
// in which the ids were replaced. The fuzz target and the corpus test both call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Ids 1 to 9 move to 101 to 109; 100 stays. Returns the first broken promise, none when all held.
std::optional<std::string> checkJsonIdRewriteInput(std::string_view input);

}  // namespace quorvel
