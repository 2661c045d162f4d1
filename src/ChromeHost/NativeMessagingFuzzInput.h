// Arbitrary bytes as the browser's side of the native-messaging pipe through the host's message
// loop, with the promises it keeps checked: one reply frame for every whole frame up to the first
// length of 0, cut-short frame or length above the cap (which alone is answered "Invalid message"),
// every reply a well-formed frame holding a reply, and every clip file written readable by the
// main program's clip reader. The fuzz target and the corpus test both call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The input is the bytes the browser writes: 4-byte lengths in native byte order and the bodies.
// Clip files go to a folder of the process's own under TMPDIR, emptied after each input. Returns
// the first broken promise, none when all held.
std::optional<std::string> checkNativeMessagingInput(std::string_view input);

}  // namespace quorvel
