// Arbitrary bytes through the request parser and the request value helpers, with the promises
// they keep checked: the bounds of what is buffered, the body of exactly Content-Length bytes, the
// answers given and when, a head taken only when its own reading by HTTP/1.1's field rules allows
// it (and never refused when those rules and its length allow it), the same outcome however the
// bytes are cut into reads, and response heads that no header text can split. The fuzz target and
// the corpus test both call it, so every build runs the seeds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The input: an optional first line of comma-separated read sizes (each taken as 1 to 65536, in
// turn and again from the start), such as "5,1,300\n"; then the bytes a client sends. Without
// such a line every read is as large as allowed. Returns the first broken promise, none when all
// held.
std::optional<std::string> checkHTTPRequestInput(std::string_view input);

}  // namespace quorvel
