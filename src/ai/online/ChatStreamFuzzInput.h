// Arbitrary bytes as the body of a streamed chat completion through the stream's line splitter and
// event reader, the body cut into pieces of sizes the input chooses. The promises checked: the
// lines are those of the whole body (ends at LF, CR or CR LF wherever the pieces fall, a line above
// the cap dropped), reading stops at "[DONE]", and an event either gives its segments or is the
// service's error. The fuzz target and the corpus test both call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The input: an optional first line of comma-separated piece sizes (each 1 to 65536, used in turn
// and again from the start), such as "5,1,300\n"; then the body. Without such a line the pieces
// are 1, 2, ... 7 bytes in turn. Returns the first broken promise, none when all held.
std::optional<std::string> checkChatStreamInput(std::string_view input);

}  // namespace quorvel
