// Arbitrary text through the web server's readers of what a browser or client sends besides the
// request itself: form and query bodies, cookie and authorization headers, JSON request bodies,
// and the route paths of chat sessions, items and digests. The promises checked are the ones the
// handlers rely on: no empty form names, route pieces without "/", ids above 0, lists within their
// count. The fuzz target and the corpus test both call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Every reader sees the whole input; the route readers see it after each route's prefix too.
// Returns the first broken promise, none when all held.
std::optional<std::string> checkWebFormInput(std::string_view input);

}  // namespace quorvel
