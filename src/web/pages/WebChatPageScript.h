// The chat page's client script: a fixed program text, inserted into the page inside a script
// element that carries the answer's nonce. Message text reaches the page only through textContent
// or renderMarkdownInto.
#pragma once

#include <string_view>

namespace quorvel {

std::string_view webChatPageScript();

}  // namespace quorvel
